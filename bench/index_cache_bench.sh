#!/usr/bin/env bash
# Memory of the server as /index tables pile up: URLS distinct URLs (40) of a file whose
# index box holds 65,535 references, read one after another, and VmRSS above the idle
# figure after 10, 20 and 40 of them, then after the same 40 once more. The segment-table
# cache keeps at most 64 tables and 32 MiB of them, so the growth must stop below 48 MiB.
# The upstream is Python's http.server on 127.0.0.1 (it ignores the Range header, so every
# read gets the whole file); the server runs with the fake extractor. Loopback only; every
# process is ended by its pid.
#
# Environment: URLS (40), SETTLE (1 second), QVX_BIN.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

URLS=${URLS:-40}
SETTLE=${SETTLE:-1}
LIMIT_KIB=$((48 * 1024))

command -v curl >/dev/null || die "curl is not installed"
host_line
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

# ftyp, then a version-0 index box of 65,535 references (100 kB segments of 2 s each).
mkdir -p "$SCRATCH/media"
"$PY" - "$SCRATCH/media/v.mp4" <<'PY'
import struct, sys
refs = 65535
body = struct.pack('>B3xIIIIHH', 0, 1, 1000, 0, 0, 0, refs)
body += struct.pack('>III', 100000, 2000, 0x90000000) * refs
ftyp = struct.pack('>I4s4sI8s', 24, b'ftyp', b'isom', 0x200, b'isomiso6')
with open(sys.argv[1], 'wb') as f:
    f.write(ftyp + struct.pack('>I4s', 8 + len(body), b'sidx') + body)
PY
echo "media file: $(stat -c %s "$SCRATCH/media/v.mp4") bytes, 65535 references"

up_port=$(free_port)
(cd "$SCRATCH/media" && exec "$PY" -m http.server --bind 127.0.0.1 "$up_port") \
    </dev/null >"$SCRATCH/upstream.log" 2>&1 &
STARTED_PIDS+=("$!")
wait_until 10 port_listening "$up_port" || die "the upstream did not listen in 10 s"

port=$(free_port)
start_companion "$SCRATCH/companion" "$port" fake
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$COMPANION_PID/status"; }
sleep "$SETTLE"
idle=$(rss_kib)
echo "companion idle: VmRSS $idle KiB"

worst=0
read_tables() {  # read_tables ROUND: one /index read of each URL, RSS after 10, 20 and 40
    local round=$1 i url code above
    for i in $(seq 1 "$URLS"); do
        url="http://r1.media.localhost:$up_port/v.mp4?n=$i"
        code=$(curl -s -o "$SCRATCH/index.json" -w '%{http_code}' \
               "http://127.0.0.1:$port/index?u=$(urlencode "$url")")
        [ "$code" = 200 ] || die "/index answered $code for $url: $(cat "$SCRATCH/index.json")"
        if [ "$i" = 10 ] || [ "$i" = 20 ] || [ "$i" = "$URLS" ]; then
            sleep "$SETTLE"
            above=$(( $(rss_kib) - idle ))
            [ "$above" -gt "$worst" ] && worst=$above
            printf '  round %d, %2d URLs: VmRSS %6d KiB above idle (%.1f MiB)\n' \
                "$round" "$i" "$above" "$(awk -v k="$above" 'BEGIN { print k / 1024 }')"
        fi
    done
}

read_tables 1
echo "table text: $(stat -c %s "$SCRATCH/index.json") bytes each"
read_tables 2
echo "VmHWM $(awk '/^VmHWM:/ { print $2 }' "/proc/$COMPANION_PID/status") KiB;" \
     "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$worst" -gt "$LIMIT_KIB" ]; then
    echo "growth above idle reached $worst KiB, over the $LIMIT_KIB KiB bound"
    exit 1
fi
echo "growth above idle at most $worst KiB (bound $LIMIT_KIB KiB)"
