#!/usr/bin/env bash
# The server's memory under hostile upstream heads. An upstream on 127.0.0.1
# (hostile_upstream.py, asked for as r1.media.localhost) answers every request with a status
# line, HEADER_LINES header lines "X:" (240,000 bytes for 60,000 lines), a blank line and a
# 3-byte body. A fresh server is started, asked for /health, and its idle VmRSS read from
# /proc/PID/status after SETTLE seconds; then REQUESTS /proxy requests for that upstream are
# made, CONCURRENCY at a time, each on a connection of its own (parallel_gets.py, which also
# reads VmRSS every 10 ms while they run, for the peak), and VmRSS is read again SETTLE
# seconds after all have ended. The figures are the RSS added above idle, after the requests
# and at their peak (goal: at most 64 MiB). For comparison the same is done, with another
# fresh server, against an ordinary upstream (the same answer with 2 "X:" lines). REPS
# rounds, the two kinds interleaved; medians. Loopback only; every process is ended by its
# pid.
#
# Environment: REPS (3), REQUESTS (150), CONCURRENCY (30), HEADER_LINES (60000),
#              SETTLE (1 second), QVX_BIN, COMPANION_PRIORITY (peer|shipped, see README).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-3}
REQUESTS=${REQUESTS:-150}
CONCURRENCY=${CONCURRENCY:-30}
HEADER_LINES=${HEADER_LINES:-60000}
SETTLE=${SETTLE:-1}
NAME=r1.media.localhost

command -v curl >/dev/null || die "curl is not installed"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

HP=$(free_port)
BP=$(free_port)
UP_LOG=$SCRATCH/upstream.log
"$PY" "$BENCH_DIR/hostile_upstream.py" --listen "$HP:$HEADER_LINES" --listen "$BP:2" \
    --lifetime 600 </dev/null >"$UP_LOG" 2>"$SCRATCH/upstream.err" &
UP_PID=$!
STARTED_PIDS+=("$UP_PID")
up_ready() { grep -q '^ready' "$UP_LOG" 2>/dev/null || ! kill -0 "$UP_PID" 2>/dev/null; }
wait_until 10 up_ready || die "the upstream did not start in 10 s"
kill -0 "$UP_PID" 2>/dev/null || die "the upstream ended: $(cat "$SCRATCH/upstream.err")"

declare -A PORT_OF=([hostile]=$HP [ordinary]=$BP)
KINDS=(hostile ordinary)
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
field() {  # field JSON KEY: one value of a JSON line (a string as it is, else as JSON)
    "$PY" -c 'import json, sys
v = json.loads(sys.argv[1])[sys.argv[2]]
print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"
}

echo
echo "upstream: $HEADER_LINES header lines ($((HEADER_LINES * 4)) bytes of them) per answer" \
     "(hostile), or 2 (ordinary); $REQUESTS /proxy requests, $CONCURRENCY at a time, a" \
     "connection each; RSS read ${SETTLE}s after /health (idle) and ${SETTLE}s after the last" \
     "request ended; $REPS rounds, a fresh server for each kind and round"
declare -A ADDED PEAK
for rep in $(seq "$REPS"); do
    for kind in "${KINDS[@]}"; do
        port=$(free_port)
        dir=$SCRATCH/companion-$kind-$rep
        start_companion "$dir" "$port" fake
        curl -sf -o /dev/null "http://127.0.0.1:$port/health" || die "/health failed"
        sleep "$SETTLE"
        idle=$(status_kib "$COMPANION_PID" VmRSS)
        idle_hwm=$(status_kib "$COMPANION_PID" VmHWM)
        up_before=$(grep -c "^request ${PORT_OF[$kind]}\$" "$UP_LOG" || true)
        url="http://127.0.0.1:$port/proxy?u=$(urlencode "http://$NAME:${PORT_OF[$kind]}/seg.ts")"
        line=$("$PY" "$BENCH_DIR/parallel_gets.py" --url "$url" --requests "$REQUESTS" \
               --concurrency "$CONCURRENCY" --watch-pid "$COMPANION_PID") || { echo "$line" >&2; die "the requests failed"; }
        sleep "$SETTLE"
        after=$(status_kib "$COMPANION_PID" VmRSS)
        hwm=$(status_kib "$COMPANION_PID" VmHWM)
        peak=$(field "$line" peak_rss_kib)
        threads=$(status_kib "$COMPANION_PID" Threads)
        up_after=$(grep -c "^request ${PORT_OF[$kind]}\$" "$UP_LOG" || true)
        stop_pid "$COMPANION_PID" INT
        ADDED[$kind]="${ADDED[$kind]:-} $((after - idle))"
        PEAK[$kind]="${PEAK[$kind]:-} $((peak - idle))"
        printf '  round %d %-8s idle RSS %6d KiB | during: peak RSS %6d KiB | after: RSS %6d KiB, %s threads | added %6d KiB, peak added %6d KiB | VmHWM %d KiB idle, %d KiB after | %.2f s, upstream saw %d requests  (load %s)\n' \
            "$rep" "$kind" "$idle" "$peak" "$after" "$threads" "$((after - idle))" \
            "$((peak - idle))" "$idle_hwm" "$hwm" "$(field "$line" seconds)" "$((up_after - up_before))" \
            "$(cut -d' ' -f1 /proc/loadavg)"
        printf '           answered: statuses %s, first body: %s\n' \
            "$(field "$line" statuses)" "$(field "$line" first_body | head -c 200)"
    done
done

echo
echo "medians of $REPS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
for kind in "${KINDS[@]}"; do
    # shellcheck disable=SC2086
    a=$(median ${ADDED[$kind]})
    # shellcheck disable=SC2086
    p=$(median ${PEAK[$kind]})
    printf '  %-8s RSS added above idle %8.0f KiB = %6.2f MiB, peak (sampled every 10 ms) above idle %8.0f KiB = %6.2f MiB\n' \
        "$kind" "$a" "$(awk -v k="$a" 'BEGIN { print k / 1024 }')" "$p" \
        "$(awk -v k="$p" 'BEGIN { print k / 1024 }')"
done
echo "  (goal: the hostile RSS added at most 64 MiB)"
