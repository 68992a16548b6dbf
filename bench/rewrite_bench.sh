#!/usr/bin/env bash
# The playlist rewrite against a plain Python rewrite of the same rules, on a generated
# media playlist of SEGMENTS segments (relative names with a query, an init-section tag and
# key tags), in interleaved rounds; the two outputs must be byte-identical. No network.
#
# Environment: SEGMENTS (10000), REPS (5 rounds), INNER (20 rewrites per round, median),
#              QVX_REWRITE_BENCH (default build/bench/qvx_rewrite_bench).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${QVX_REWRITE_BENCH:-$ROOT/build/bench/qvx_rewrite_bench}
SEGMENTS=${SEGMENTS:-10000}
REPS=${REPS:-5}
INNER=${INNER:-20}
PY=${PY:-/usr/bin/python3}
[ -x "$BIN" ] || { echo "no $BIN: build the target qvx_rewrite_bench" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvx-rewrite-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

BASE="https://r3---sn-abc.media.localhost/videoplayback/id/7/itag/137/source/yt/playlist/index.m3u8?sig=AB12&expire=1700000000"
"$PY" - "$SEGMENTS" >"$WORK/in.m3u8" <<'PYEOF'
import sys
n = int(sys.argv[1])
lines = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-TARGETDURATION:5',
         '#EXT-X-MAP:URI="init.mp4?range=0-740"']
for i in range(n):
    if i % 500 == 0:
        lines.append('#EXT-X-KEY:METHOD=AES-128,URI="https://k.media.localhost/key/%d?x=1"' % i)
    lines.append('#EXTINF:5.005,')
    lines.append('seg/%06d.ts?sq=%d&rn=%d&ct=abc%%2Fdef' % (i, i, i * 7))
lines.append('#EXT-X-ENDLIST')
sys.stdout.write('\r\n'.join(lines) + '\r\n')
PYEOF

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "playlist: $SEGMENTS segments, $(stat -c %s "$WORK/in.m3u8") bytes; $REPS rounds of $INNER rewrites each, interleaved"
CPP=() PYT=()
for r in $(seq "$REPS"); do
    c=$("$BIN" "$WORK/in.m3u8" "$BASE" "$INNER" "$WORK/out.cpp")
    p=$("$PY" "$ROOT/bench/rewrite_bench.py" "$WORK/in.m3u8" "$BASE" "$INNER" "$WORK/out.py")
    cmp -s "$WORK/out.cpp" "$WORK/out.py" || { echo "outputs differ" >&2; exit 1; }
    printf '  round %d  companion %8.3f ms   python %8.3f ms\n' "$r" "$c" "$p"
    CPP+=("$c"); PYT+=("$p")
done
med() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
MC=$(med "${CPP[@]}")
MP=$(med "${PYT[@]}")
echo "median: companion $MC ms, python $MP ms; ratio companion/python $(awk -v a="$MC" -v b="$MP" 'BEGIN { printf "%.3f", a / b }') (outputs byte-identical; load now $(cut -d' ' -f1 /proc/loadavg))"
