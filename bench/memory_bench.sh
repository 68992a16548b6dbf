#!/usr/bin/env bash
# Idle memory of the server with Debian's yt_dlp loaded (VmRSS from /proc/PID/status, Pss
# from /proc/PID/smaps_rollup), after start and after a short /health load, against
# `python3 -c 'import yt_dlp, time; ...; time.sleep(60)'` kept alive. The two never run
# at the same time, so neither's PSS is lowered by pages the other shares. Loopback only;
# every process is ended by its pid.
#
# Environment: REPS (3), SETTLE (2 seconds), LOAD (3s), QVX_BIN.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-3}
SETTLE=${SETTLE:-2}
LOAD=${LOAD:-3s}

command -v wrk >/dev/null || die "wrk is not installed"
"$PY" -c 'import yt_dlp' 2>/dev/null || die "$PY cannot import yt_dlp"
host_line
snapshot_binary

# mem PID: prints "rss_kib pss_kib"
mem() {
    local rss pss
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup")
    echo "$rss $pss"
}

declare -a C_RSS C_PSS L_RSS L_PSS P_RSS P_PSS
PEER_CODE='import yt_dlp, time; print("ready", flush=True); time.sleep(60)'
echo "companion: \$QVX_BIN PORT (real extractor), measured ${SETTLE}s after its listen line," \
     "then after wrk -t2 -c32 -d$LOAD http://127.0.0.1:PORT/health and ${SETTLE}s idle"
echo "peer: $PY -c '$PEER_CODE', measured ${SETTLE}s after it printed ready"
for rep in $(seq "$REPS"); do
    port=$(free_port)
    dir=$SCRATCH/companion$rep
    start_companion "$dir" "$port" real
    sleep "$SETTLE"
    read -r r p < <(mem "$COMPANION_PID")
    C_RSS+=("$r"); C_PSS+=("$p")
    wrk -t2 -c32 -d"$LOAD" "http://127.0.0.1:$port/health" >"$dir/wrk.txt"
    grep -q "Non-2xx\|Socket errors" "$dir/wrk.txt" && { cat "$dir/wrk.txt" >&2; die "wrk saw errors"; }
    sleep "$SETTLE"
    read -r lr lp < <(mem "$COMPANION_PID")
    L_RSS+=("$lr"); L_PSS+=("$lp")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$COMPANION_PID/status")
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$COMPANION_PID/status")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$dir/wrk.txt")
    stop_pid "$COMPANION_PID" INT

    companion_prefix "$dir" real
    "${ENV_PREFIX[@]}" "$PY" -c "$PEER_CODE" </dev/null >"$dir/peer.out" 2>"$dir/peer.err" &
    peer=$!
    STARTED_PIDS+=("$peer")
    peer_ready() { grep -q ready "$dir/peer.out" || ! kill -0 "$peer" 2>/dev/null; }
    wait_until 30 peer_ready || die "the peer did not import yt_dlp in 30 s"
    kill -0 "$peer" 2>/dev/null || die "the peer ended: $(cat "$dir/peer.err")"
    sleep "$SETTLE"
    read -r pr pp < <(mem "$peer")
    P_RSS+=("$pr"); P_PSS+=("$pp")
    stop_pid "$peer"
    printf '  round %d: companion start RSS %6d KiB PSS %6d KiB | after load RSS %6d KiB PSS %6d KiB' \
        "$rep" "$r" "$p" "$lr" "$lp"
    printf ' (HWM %d KiB, %s threads, %s req/s) | python3 RSS %6d KiB PSS %6d KiB\n' \
        "$hwm" "$threads" "$rps" "$pr" "$pp"
done

mc_rss=$(median "${C_RSS[@]}"); mc_pss=$(median "${C_PSS[@]}")
ml_rss=$(median "${L_RSS[@]}"); ml_pss=$(median "${L_PSS[@]}")
mp_rss=$(median "${P_RSS[@]}"); mp_pss=$(median "${P_PSS[@]}")
echo
echo "median of $REPS rounds (KiB):"
printf '  %-26s RSS %7.0f  PSS %7.0f\n' "companion after start" "$mc_rss" "$mc_pss"
printf '  %-26s RSS %7.0f  PSS %7.0f\n' "companion after /health" "$ml_rss" "$ml_pss"
printf '  %-26s RSS %7.0f  PSS %7.0f\n' "python3 import yt_dlp" "$mp_rss" "$mp_pss"
echo "  ratio companion/python3 after start:   RSS $(ratio "$mc_rss" "$mp_rss")  PSS $(ratio "$mc_pss" "$mp_pss")"
echo "  ratio companion/python3 after /health: RSS $(ratio "$ml_rss" "$mp_rss")  PSS $(ratio "$ml_pss" "$mp_pss")"
