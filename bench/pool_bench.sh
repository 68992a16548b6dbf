#!/usr/bin/env bash
# A player's first read and its first seek over a 20 ms round trip to an HTTPS upstream,
# each on a NEW client connection, as a new user's player meets them. The relay of
# rtt_bench.sh (delay_relay.py: DELAY_MS each way, one more round trip for a new
# connection) sits between each proxy and an nginx origin serving a FILE_MIB file; the
# certificate names r1..rN.media.localhost, and every round reads from a host name of its
# own, so that no proxy holds a connection to it from an earlier round.
#   1. first read: the companion answers /resolve for a video whose progressive format is
#      on the round's host, the player waits PAUSE_MS (building itself from the answer),
#      then reads 64 KiB through /proxy on a new connection; nginx (an upstream keep-alive
#      pool, restarted for the round, so its pool is empty as for a new user) reads the same
#      on a new connection. Goal: the companion's first byte within 1.3 round trips, the
#      round trip being the relay's own, measured on a kept connection read directly.
#   2. seek: after /resolve (the companion) or a first 64 KiB read (nginx, which so holds
#      one upstream connection in its pool), a read of "bytes=0-" takes ABANDON_MIB and
#      closes its client connection midway; GAP_MS later a new client connection reads
#      64 KiB at 32 MiB. Goal: the companion's first byte at most 0.5x nginx's.
# REPS rounds, interleaved, medians compared; the load average is printed with each round.
# Loopback only; every process is ended by its pid.
#
# Environment: REPS (5), DELAY_MS (10), PAUSE_MS (100), ABANDON_MIB (32: midway), GAP_MS (10),
#              QVX_BIN, COMPANION_PRIORITY (peer|shipped, see README).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-5}
DELAY_MS=${DELAY_MS:-10}
PAUSE_MS=${PAUSE_MS:-100}
ABANDON_MIB=${ABANDON_MIB:-32}
GAP_MS=${GAP_MS:-10}
FILE_MIB=64
HOSTS=$((4 * REPS + 2))

command -v nginx >/dev/null || die "nginx is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

WWW=$SCRATCH/www
mkdir -p "$WWW"
chmod 755 "$WWW"
head -c $((FILE_MIB << 20)) /dev/urandom >"$WWW/file"
chmod 644 "$WWW/file"
mapfile -t NAMES < <(for i in $(seq "$HOSTS"); do echo "r$i.media.localhost"; done)
make_test_ca "$SCRATCH/tls" "${NAMES[@]}"
CA=$SCRATCH/tls/ca.crt

# --- the origin, and the relay in front of it ---------------------------------------------
POS=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        keepalive_timeout 300s;
        root $WWW;
    }"
RPS=$(free_port)
RELAY_LOG=$SCRATCH/relay.log
"$PY" "$BENCH_DIR/delay_relay.py" --delay-ms "$DELAY_MS" --pair "$RPS:$POS" \
    --lifetime 1800 </dev/null >"$RELAY_LOG" 2>"$SCRATCH/relay.err" &
RELAY_PID=$!
STARTED_PIDS+=("$RELAY_PID")
relay_ready() { grep -q '^ready' "$RELAY_LOG" 2>/dev/null || ! kill -0 "$RELAY_PID" 2>/dev/null; }
wait_until 10 relay_ready || die "the relay did not start in 10 s"
kill -0 "$RELAY_PID" 2>/dev/null || die "the relay ended: $(cat "$SCRATCH/relay.err")"
accepts() { grep -c "^accept $RPS\$" "$RELAY_LOG" || true; }

# --- the companion, with a video per host ---------------------------------------------------
RECORDS=$SCRATCH/records.json
"$PY" - "$RECORDS" "$RPS" "${NAMES[@]}" <<'EOF'
import json, sys
path, port, names = sys.argv[1], sys.argv[2], sys.argv[3:]
records = {}
for i, name in enumerate(names, 1):
    fmt = {'protocol': 'https', 'url': 'https://%s:%s/file' % (name, port), 'ext': 'mp4',
           'vcodec': 'avc1.42001E', 'acodec': 'mp4a.40.2', 'height': 360}
    records['v%d' % i] = {'*': {'record': {'title': 'T', 'duration': 60, 'formats': [fmt]}}}
open(path, 'w').write(json.dumps(records))
EOF
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake SSL_CERT_FILE="$CA" QVX_FAKE_RECORDS="$RECORDS"

# nginx_for HOST: (re)starts the peer proxy with an empty upstream keep-alive pool towards
# HOST on the relay; sets PKAS to its port.
PEER_PID=
nginx_for() {
    local name=$1
    [ -n "$PEER_PID" ] && stop_pid "$PEER_PID"
    PKAS=$(free_port)
    rm -rf "$SCRATCH/proxy"
    start_nginx "$SCRATCH/proxy" "
    upstream relay_tls { server 127.0.0.1:$RPS; keepalive 16; }
    server {
        listen 127.0.0.1:$PKAS;
        location / {
            proxy_pass https://relay_tls;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$CA" "$name")
            proxy_set_header Connection \"\";
            proxy_set_header Host $name:$RPS;
        }
    }"
    PEER_PID=$NGINX_PID
}

field() {  # field JSON KEY
    "$PY" -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"
}
proxy_url() { echo "http://127.0.0.1:$PC/proxy?u=$(urlencode "https://$1:$RPS/file")"; }
load() { cut -d' ' -f1 /proc/loadavg; }

# Warm up the code paths, TLS sessions and page cache on the last host name; not measured.
WARM=${NAMES[$((HOSTS - 1))]}
"$PY" "$BENCH_DIR/pool_reads.py" --url "$(proxy_url "$WARM")" --file "$WWW/file" >/dev/null
nginx_for "$WARM"
"$PY" "$BENCH_DIR/pool_reads.py" --url "http://127.0.0.1:$PKAS/file" --file "$WWW/file" >/dev/null

echo
echo "path: proxy -> relay (+$DELAY_MS ms each way, +1 round trip per new connection) -> nginx" \
     "HTTPS origin; $FILE_MIB MiB file; $REPS rounds, interleaved"
declare -a RTT C_FIRST N_FIRST C_SEEK N_SEEK
host=0
next_host() { host=$((host + 1)); NAME=${NAMES[$((host - 1))]}; }
for rep in $(seq "$REPS"); do
    # The round trip: reads on one kept connection straight to the relay.
    line=$("$PY" "$BENCH_DIR/sequential_reads.py" --name direct --url "https://${NAMES[0]}:$RPS/file" \
           --file "$WWW/file" --cafile "$CA" --reads 5)
    rtt=$(field "$line" first_byte_median_ms)
    RTT+=("$rtt")

    next_host
    before=$(accepts)
    line=$("$PY" "$BENCH_DIR/pool_reads.py" --resolve "http://127.0.0.1:$PC/resolve?v=v$host" \
           --pause-ms "$PAUSE_MS" --url "$(proxy_url "$NAME")" --file "$WWW/file")
    c=$(field "$line" first_byte_ms)
    C_FIRST+=("$c")
    cc=$(($(accepts) - before))

    next_host
    nginx_for "$NAME"
    before=$(accepts)
    line=$("$PY" "$BENCH_DIR/pool_reads.py" --url "http://127.0.0.1:$PKAS/file" --file "$WWW/file")
    n=$(field "$line" first_byte_ms)
    N_FIRST+=("$n")
    nc=$(($(accepts) - before))
    printf '  round %d first read: round trip %6.2f ms | companion %6.2f ms (%.2f round trips, %d upstream connections) | nginx pool %6.2f ms (%.2f) (load %s)\n' \
        "$rep" "$rtt" "$c" "$(ratio "$c" "$rtt")" "$cc" "$n" "$(ratio "$n" "$rtt")" "$(load)"

    next_host
    before=$(accepts)
    line=$("$PY" "$BENCH_DIR/pool_reads.py" --resolve "http://127.0.0.1:$PC/resolve?v=v$host" \
           --pause-ms "$PAUSE_MS" --abandon "$(proxy_url "$NAME")" \
           --abandon-bytes $((ABANDON_MIB << 20)) --gap-ms "$GAP_MS" \
           --url "$(proxy_url "$NAME")" --offset $((32 << 20)) --file "$WWW/file")
    c=$(field "$line" first_byte_ms)
    ca=$(field "$line" abandoned_after_ms)
    C_SEEK+=("$c")
    cc=$(($(accepts) - before))

    next_host
    nginx_for "$NAME"
    before=$(accepts)
    url="http://127.0.0.1:$PKAS/file"
    line=$("$PY" "$BENCH_DIR/pool_reads.py" --prime "$url" --abandon "$url" \
           --abandon-bytes $((ABANDON_MIB << 20)) --gap-ms "$GAP_MS" \
           --url "$url" --offset $((32 << 20)) --file "$WWW/file")
    n=$(field "$line" first_byte_ms)
    na=$(field "$line" abandoned_after_ms)
    N_SEEK+=("$n")
    nc=$(($(accepts) - before))
    printf '  round %d seek:       companion %6.2f ms (abandoned after %4.0f ms, %d upstream connections) | nginx pool %6.2f ms (%4.0f ms, %d) | ratio %s (load %s)\n' \
        "$rep" "$c" "$ca" "$cc" "$n" "$na" "$nc" "$(ratio "$c" "$n")" "$(load)"
done

m_rtt=$(median "${RTT[@]}")
m_cf=$(median "${C_FIRST[@]}")
m_nf=$(median "${N_FIRST[@]}")
m_cs=$(median "${C_SEEK[@]}")
m_ns=$(median "${N_SEEK[@]}")
echo
echo "medians of $REPS rounds ($(nproc) cores, load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  round trip of the relay: %6.2f ms\n' "$m_rtt"
printf '  first read after /resolve: companion %6.2f ms = %s round trips | nginx pool %6.2f ms = %s round trips  (goal: companion at most 1.3)\n' \
    "$m_cf" "$(ratio "$m_cf" "$m_rtt")" "$m_nf" "$(ratio "$m_nf" "$m_rtt")"
printf '  read after an abandoned one: companion %6.2f ms | nginx pool %6.2f ms | ratio %s  (goal: at most 0.5)\n' \
    "$m_cs" "$m_ns" "$(ratio "$m_cs" "$m_ns")"
