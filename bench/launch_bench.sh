#!/usr/bin/env bash
# Wall time of the launch mode (`qvx-companion chrome-extension://x/`) while a companion
# already listens on 127.0.0.1:47823, against `python3 -c 'import yt_dlp'`: the floor set
# by loading the extractor. Both load Debian's yt_dlp (no fake extractor on PYTHONPATH).
# The server on 47823 is started here only when nothing listens there, and ended by its pid.
#
# Environment: RUNS (15), WARMUP (2), QVX_BIN.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

RUNS=${RUNS:-15}
WARMUP=${WARMUP:-2}
LAUNCH_PORT=47823

command -v hyperfine >/dev/null || die "hyperfine is not installed"
"$PY" -c 'import yt_dlp' 2>/dev/null || die "$PY cannot import yt_dlp"
if port_listening "$LAUNCH_PORT"; then
    echo "skipped: something already listens on 127.0.0.1:$LAUNCH_PORT; this benchmark" \
         "only runs against a server it started itself"
    exit 0
fi
host_line
snapshot_binary

DIR=$SCRATCH/companion
start_companion "$DIR" "$LAUNCH_PORT" real
SERVER_PID=$COMPANION_PID
echo "companion: pid $SERVER_PID on 127.0.0.1:$LAUNCH_PORT (real extractor: $("$PY" -c 'import yt_dlp.version as v; print(v.__version__)'))"
curl -sf "http://127.0.0.1:$LAUNCH_PORT/health" >/dev/null || die "/health failed"

# Safety net: a launch run that found no listener would spawn a detached server from the
# scratch copy of the binary. Such a server is found by its executable and ended by pid.
end_spawned_servers() {
    local exe pid
    for exe in /proc/[0-9]*/exe; do
        pid=${exe#/proc/}; pid=${pid%/exe}
        [ "$pid" = "$SERVER_PID" ] && continue
        if [ "$(readlink "$exe" 2>/dev/null)" = "$QVX_RUN" ]; then
            echo "ending a server spawned by a launch run: pid $pid" >&2
            kill -INT "$pid" 2>/dev/null || true
        fi
    done
}
trap 'end_spawned_servers; cleanup' EXIT

# The launch runs and the peer share the companion's scratch environment. Before every
# run hyperfine checks that the server started here still lives (else it stops).
companion_prefix "$DIR" real
LAUNCH_CMD="$QVX_RUN chrome-extension://x/"
PEER_CMD="$PY -c 'import yt_dlp'"
echo "hyperfine -N --warmup $WARMUP --runs $RUNS '$LAUNCH_CMD' \"$PEER_CMD\""
"${ENV_PREFIX[@]}" hyperfine -N --style basic --warmup "$WARMUP" --runs "$RUNS" \
    --prepare "/bin/kill -0 $SERVER_PID" \
    --export-json "$SCRATCH/launch.json" -n launch "$LAUNCH_CMD" -n import_yt_dlp "$PEER_CMD"

kill -0 "$SERVER_PID" 2>/dev/null || die "the companion on $LAUNCH_PORT ended during the runs"
if grep -q "spawned detached server" "$DIR/tmp/qvx-companion.log"; then
    die "a launch run spawned a server although one was listening"
fi

echo
"$PY" - "$SCRATCH/launch.json" <<'EOF'
import json, sys
r = {x['command']: x for x in json.load(open(sys.argv[1]))['results']}
launch, peer = r['launch'], r['import_yt_dlp']
for name, x in (('launch', launch), ('import_yt_dlp', peer)):
    print('  %-14s median %7.1f ms  mean %7.1f ms +- %5.1f  min %7.1f  max %7.1f  (%d runs)' % (
        name, x['median'] * 1e3, x['mean'] * 1e3, x['stddev'] * 1e3, x['min'] * 1e3,
        x['max'] * 1e3, len(x['times'])))
print('  ratio launch/import_yt_dlp (median wall time): %.2f' % (launch['median'] / peer['median']))
EOF

stop_pid "$SERVER_PID" INT
port_closed() { ! port_listening "$LAUNCH_PORT"; }
wait_until 10 port_closed || echo "warning: 127.0.0.1:$LAUNCH_PORT still answers after the server ended" >&2
