#!/usr/bin/env bash
# A real player against the strict media host (tests/fixtures/media_host.py --mode strict:
# 403 to a request without Range, to an open-ended Range and to any range over 10 MiB):
# headless Chromium (tests/browser/play.js, check "seeks") gives a progressive MP4 to a
# <video> element as its src, plays it and seeks 4 times (to 80%, 30%, 60% and 10% of its
# duration), each time until playback has gone on 1 s past the target. The address is
#   companion  the companion's /proxy address of the host's file;
#   nginx      nginx as a buffered reverse proxy in front of the host, which forwards the
#              player's Range as it came (the peer set-up that meets this host).
# The MP4 (DURATION s at BITRATE, so well over 10 MiB) is made by ffmpeg here. For each run
# the script prints whether it played, the time to the first second of playback and to
# each seek's, the first error, and what the host was asked (statuses, the largest range,
# the requests without a bounded range). REPS interleaved rounds. The goal: through the
# companion every run plays with no error; through nginx it fails (recorded, not a goal of
# ours). Loopback only; every process started here is ended by its pid.
#
# Environment: REPS (2), DURATION (60), BITRATE (3M), QVX_BIN, COMPANION_PRIORITY.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-2}
DURATION=${DURATION:-60}
BITRATE=${BITRATE:-3M}
NAME=r1.media.localhost
BROWSER_DIR=$ROOT/tests/browser
CHROMIUM=/usr/bin/chromium

for tool in nginx ffmpeg node; do command -v $tool >/dev/null || die "$tool is not installed"; done
[ -x "$CHROMIUM" ] || die "chromium is not installed at $CHROMIUM"
[ -f "$BROWSER_DIR/node_modules/playwright-core/package.json" ] ||
    die "tests/browser/node_modules lacks playwright-core: run 'npm ci' in tests/browser"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i 'testsrc2=size=640x360:rate=25,noise=alls=30:allf=t' \
    -f lavfi -i 'sine=frequency=440:sample_rate=44100' -t "$DURATION" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 \
    -b:v "$BITRATE" -maxrate "$BITRATE" -bufsize "$BITRATE" -c:a aac -b:a 64k \
    -movflags +faststart "$SCRATCH/prog.mp4"
SIZE=$(stat -c %s "$SCRATCH/prog.mp4")

HOST_DIR=$SCRATCH/host
mkdir -p "$HOST_DIR"
"$PY" "$ROOT/tests/fixtures/media_host.py" --port 0 --mode strict --name "$NAME" \
    --file "prog=$SCRATCH/prog.mp4" --log "$HOST_DIR/log.jsonl" --lifetime 3600 \
    </dev/null >"$HOST_DIR/out" 2>"$HOST_DIR/err" &
HOST_PID=$!
STARTED_PIDS+=("$HOST_PID")
host_ready() { grep -q '^ready' "$HOST_DIR/out" 2>/dev/null || ! kill -0 "$HOST_PID" 2>/dev/null; }
wait_until 30 host_ready || die "the media host did not start"
kill -0 "$HOST_PID" 2>/dev/null || die "the media host ended: $(cat "$HOST_DIR/err")"
HP=$(awk '$1 == "port" { print $2 }' "$HOST_DIR/out")
URL=$(awk '$1 == "url" && $2 == "prog" { print $3 }' "$HOST_DIR/out")

# The page, from a loopback port of its own.
PAGE_PORT=$(free_port)
"$PY" -m http.server --bind 127.0.0.1 --directory "$BROWSER_DIR" "$PAGE_PORT" \
    </dev/null >"$SCRATCH/pages.out" 2>&1 &
STARTED_PIDS+=("$!")
wait_until 10 port_listening "$PAGE_PORT" || die "the page server did not start"

PN=$(free_port)
start_nginx "$SCRATCH/nginx" "
    server {
        listen 127.0.0.1:$PN;
        location / {
            proxy_pass http://127.0.0.1:$HP;
            $(nginx_buffered_proxy)
            proxy_set_header Host $NAME:$HP;
        }
    }"
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake

declare -A SRC=(
    [companion]="http://127.0.0.1:$PC/proxy?u=$(urlencode "$URL")"
    [nginx]="http://127.0.0.1:$PN${URL#*:"$HP"}"
)

# summary RESULT_JSON LOG FROM_LINE: one line about a run and the host requests it made.
summary() {
    tail -n +"$(($3 + 1))" "$2" | "$PY" -c '
import json, re, sys
r = json.loads(sys.argv[1])
entries = [e for e in map(json.loads, sys.stdin) if e.get("event") == "done"]
statuses = {}
largest = unbounded = 0
for e in entries:
    statuses[e["status"]] = statuses.get(e["status"], 0) + 1
    m = re.fullmatch(r"bytes=(\d+)-(\d+)", e["range"] or "")
    if m:
        largest = max(largest, int(m.group(2)) - int(m.group(1)) + 1)
    else:
        unbounded += 1
asked = "host: %d requests (%s), largest bounded %.1f MiB, %d without a bounded range" % (
    len(entries), ", ".join("%s: %d" % kv for kv in sorted(statuses.items())),
    largest / 1048576, unbounded)
if r.get("ok"):
    errors = r["last"]["errors"]
    seeks = " ".join("%.2f" % s["seconds"] for s in r["seeks"])
    print("%s  first second after %.2f s, seeks %s s; %s" % (
        "PLAYED, errors: %s" % errors if errors else "played with no error", r["firstS"],
        seeks, asked))
else:
    error = (r.get("error") or "").splitlines()[0][:160]
    snap = r.get("snapshot") or {}
    print("FAILED: %s; element errors %s; %s" % (error, snap.get("errors"), asked))
' "$1"
}

echo
echo "a ${DURATION} s progressive MP4 ($SIZE bytes) from the strict host, played in headless" \
     "Chromium with 4 seeks; $REPS rounds, interleaved"
declare -A PLAYED=()
for rep in $(seq "$REPS"); do
    for n in companion nginx; do
        profile=$SCRATCH/profile-$n-$rep
        mkdir -p "$profile"
        cfg=$("$PY" -c 'import json, sys
print(json.dumps({"check": "seeks", "src": sys.argv[1], "seeks": [0.8, 0.3, 0.6, 0.1],
                  "pageUrl": sys.argv[2], "companion": sys.argv[3], "id": "",
                  "profileDir": sys.argv[4], "chromium": sys.argv[5], "timeoutMs": 20000}))' \
              "${SRC[$n]}" "http://127.0.0.1:$PAGE_PORT/player.html" "http://127.0.0.1:$PC" \
              "$profile" "$CHROMIUM")
        before=$(wc -l <"$HOST_DIR/log.jsonl" 2>/dev/null || echo 0)
        result=$(cd "$BROWSER_DIR" && timeout 300 node play.js "$cfg" 2>"$SCRATCH/play-$n-$rep.err" |
                 tail -n 1) || true
        [ -n "$result" ] || result='{"ok": false, "error": "play.js printed nothing"}'
        sleep 0.5  # the host writes a request's line once it has been answered
        printf '  round %d %-10s %s  (load %s)\n' "$rep" "$n" \
            "$(summary "$result" "$HOST_DIR/log.jsonl" "$before")" "$(cut -d' ' -f1 /proc/loadavg)"
        if "$PY" -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r.get("ok") and not r["last"]["errors"] else 1)' "$result"; then
            PLAYED[$n]=$(( ${PLAYED[$n]:-0} + 1 ))
        fi
    done
done
echo
echo "played with no error: companion ${PLAYED[companion]:-0} of $REPS, nginx ${PLAYED[nginx]:-0} of $REPS" \
     "(goal: companion every run; load average now $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
