#!/usr/bin/env bash
# Kept-alive upstream connections over a path with a 20 ms round trip. A user-space relay
# (delay_relay.py) sits between each proxy and the origin and delays every piece of bytes by
# DELAY_MS in each direction (and a new connection by one round trip, as its handshake
# would). The origin is nginx serving a FILE_MIB file over plain HTTP and over HTTPS (a
# test CA made here, certificate for r1.media.localhost); the companion is given the CA
# with SSL_CERT_FILE and asks for http(s)://r1.media.localhost:RELAYPORT/file. Read through:
#   companion  /proxy, one client connection, so one reused upstream handle;
#   pool       nginx as a buffered reverse proxy with an upstream keep-alive pool
#              (keepalive 16, HTTP/1.1, Connection ""; for HTTPS verifying the upstream as
#              r1.media.localhost against the same CA, with TLS session reuse);
#   fresh      the same nginx proxy with its default, a new upstream connection per request;
#   direct     the relay itself, no proxy (the floor: one round trip per read).
# Every read is made on ONE kept-alive client connection by sequential_reads.py:
#   1. first byte: READS ranged reads of 64 KiB one after another at offsets 1 MiB apart,
#      the median per round; plain and HTTPS upstreams;
#   2. segments: SEGMENTS contiguous ranged reads of 64-200 KiB (the same sizes every run)
#      one after another from the HTTPS upstream, the total time.
# REPS rounds, interleaved; the median of the rounds counts. The relay counts the upstream
# connections each read series opened. Loopback only; every process is ended by its pid.
#
# Environment: REPS (3), READS (30), SEGMENTS (200), DELAY_MS (10), QVX_BIN,
#              COMPANION_PRIORITY (peer|shipped, see README).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-3}
READS=${READS:-30}
SEGMENTS=${SEGMENTS:-200}
DELAY_MS=${DELAY_MS:-10}
FILE_MIB=64
NAME=r1.media.localhost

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
make_test_ca "$SCRATCH/tls" "$NAME"
CA=$SCRATCH/tls/ca.crt

# --- the origin, and the relay in front of it ---------------------------------------------
PO=$(free_port)
POS=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$PO;
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        keepalive_timeout 300s;
        root $WWW;
    }"
RP=$(free_port)
RPS=$(free_port)
RELAY_LOG=$SCRATCH/relay.log
"$PY" "$BENCH_DIR/delay_relay.py" --delay-ms "$DELAY_MS" --pair "$RP:$PO" --pair "$RPS:$POS" \
    --lifetime 900 </dev/null >"$RELAY_LOG" 2>"$SCRATCH/relay.err" &
RELAY_PID=$!
STARTED_PIDS+=("$RELAY_PID")
relay_ready() { grep -q '^ready' "$RELAY_LOG" 2>/dev/null || ! kill -0 "$RELAY_PID" 2>/dev/null; }
wait_until 10 relay_ready || die "the relay did not start in 10 s"
kill -0 "$RELAY_PID" 2>/dev/null || die "the relay ended: $(cat "$SCRATCH/relay.err")"

# --- the peer proxies ---------------------------------------------------------------------
PKA=$(free_port)
PKAS=$(free_port)
PFR=$(free_port)
PFRS=$(free_port)
start_nginx "$SCRATCH/proxy" "
    upstream relay_plain { server 127.0.0.1:$RP; keepalive 16; }
    upstream relay_tls { server 127.0.0.1:$RPS; keepalive 16; }
    server {
        listen 127.0.0.1:$PKA;
        location / {
            proxy_pass http://relay_plain;
            $(nginx_buffered_proxy)
            proxy_set_header Connection \"\";
            proxy_set_header Host $NAME:$RP;
        }
    }
    server {
        listen 127.0.0.1:$PKAS;
        location / {
            proxy_pass https://relay_tls;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$CA" "$NAME")
            proxy_set_header Connection \"\";
            proxy_set_header Host $NAME:$RPS;
        }
    }
    server {
        listen 127.0.0.1:$PFR;
        location / {
            proxy_pass http://127.0.0.1:$RP;
            $(nginx_buffered_proxy)
            proxy_set_header Host $NAME:$RP;
        }
    }
    server {
        listen 127.0.0.1:$PFRS;
        location / {
            proxy_pass https://127.0.0.1:$RPS;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$CA" "$NAME")
            proxy_set_header Host $NAME:$RPS;
        }
    }"

# --- the companion ------------------------------------------------------------------------
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake SSL_CERT_FILE="$CA"

UP=http://$NAME:$RP/file
UPS=https://$NAME:$RPS/file
declare -A URLS=(
    [companion_http]="http://127.0.0.1:$PC/proxy?u=$(urlencode "$UP")"
    [pool_http]="http://127.0.0.1:$PKA/file"
    [fresh_http]="http://127.0.0.1:$PFR/file"
    [direct_http]="$UP"
    [companion_https]="http://127.0.0.1:$PC/proxy?u=$(urlencode "$UPS")"
    [pool_https]="http://127.0.0.1:$PKAS/file"
    [fresh_https]="http://127.0.0.1:$PFRS/file"
    [direct_https]="$UPS"
)
# The relay port whose accepts count as the upstream connections of each series.
declare -A RELAY_PORT_OF=(
    [companion_http]=$RP [pool_http]=$RP [fresh_http]=$RP [direct_http]=$RP
    [companion_https]=$RPS [pool_https]=$RPS [fresh_https]=$RPS [direct_https]=$RPS
)
FB_NAMES=(companion_http pool_http fresh_http direct_http
          companion_https pool_https fresh_https direct_https)
SEG_NAMES=(companion_https pool_https fresh_https direct_https)

accepts() { grep -c "^accept $1\$" "$RELAY_LOG" || true; }

# series NAME ARGS...: one sequential_reads.py run; prints "upstream_connections json".
series() {
    local n=$1 before line after; shift
    before=$(accepts "${RELAY_PORT_OF[$n]}")
    line=$("$PY" "$BENCH_DIR/sequential_reads.py" --name "$n" --url "${URLS[$n]}" \
           --file "$WWW/file" --cafile "$CA" "$@") ||
        { echo "$line" >&2; die "reads through $n failed"; }
    after=$(accepts "${RELAY_PORT_OF[$n]}")
    echo "$((after - before)) $line"
}
field() {  # field JSON KEY: one value of a JSON line (a string as it is, else as JSON)
    "$PY" -c 'import json, sys
v = json.loads(sys.argv[1])[sys.argv[2]]
print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"
}

# Warm up every path (TLS sessions, page cache, code paths); not measured.
for n in "${FB_NAMES[@]}"; do series "$n" --reads 3 >/dev/null; done

echo
echo "path: proxy -> relay (+$DELAY_MS ms each way) -> nginx origin; $FILE_MIB MiB file"
echo "1. first byte of $READS sequential 64 KiB ranged reads on one client connection," \
     "median per round; $REPS rounds, interleaved"
declare -A FB
for rep in $(seq "$REPS"); do
    for n in "${FB_NAMES[@]}"; do
        read -r conns line < <(series "$n" --reads "$READS")
        f=$(field "$line" first_byte_median_ms)
        FB[$n]="${FB[$n]:-} $f"
        printf '  round %d %-16s first byte %7.2f ms (first read %7.2f ms)  upstream connections %2d  (load %s)\n' \
            "$rep" "$n" "$f" "$(field "$line" first_byte_first_ms)" "$conns" \
            "$(cut -d' ' -f1 /proc/loadavg)"
    done
done

echo
echo "2. $SEGMENTS contiguous ranged reads of 64-200 KiB from the HTTPS upstream, one after" \
     "another on one client connection, total time; $REPS rounds, interleaved"
declare -A SEG
for rep in $(seq "$REPS"); do
    for n in "${SEG_NAMES[@]}"; do
        read -r conns line < <(series "$n" --segments "$SEGMENTS")
        s=$(field "$line" total_s)
        SEG[$n]="${SEG[$n]:-} $s"
        printf '  round %d %-16s total %7.3f s  (%6.2f ms per segment, first byte median %6.2f ms)  upstream connections %3d  (load %s)\n' \
            "$rep" "$n" "$s" "$(awk -v s="$s" -v k="$SEGMENTS" 'BEGIN { print s * 1000 / k }')" \
            "$(field "$line" first_byte_median_ms)" "$conns" "$(cut -d' ' -f1 /proc/loadavg)"
    done
done

echo
echo "medians of $REPS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A M_FB M_SEG
for n in "${FB_NAMES[@]}"; do
    # shellcheck disable=SC2086
    M_FB[$n]=$(median ${FB[$n]})
done
for p in http https; do
    printf '  first byte over %-5s companion %6.2f ms | nginx pool %6.2f ms | nginx fresh %6.2f ms | direct %6.2f ms | ratio companion/pool %s\n' \
        "$p" "${M_FB[companion_$p]}" "${M_FB[pool_$p]}" "${M_FB[fresh_$p]}" "${M_FB[direct_$p]}" \
        "$(ratio "${M_FB[companion_$p]}" "${M_FB[pool_$p]}")"
done
for n in "${SEG_NAMES[@]}"; do
    # shellcheck disable=SC2086
    M_SEG[$n]=$(median ${SEG[$n]})
done
printf '  %d segments over https: companion %6.3f s | nginx pool %6.3f s | nginx fresh %6.3f s | direct %6.3f s | ratio companion/pool %s\n' \
    "$SEGMENTS" "${M_SEG[companion_https]}" "${M_SEG[pool_https]}" "${M_SEG[fresh_https]}" \
    "${M_SEG[direct_https]}" "$(ratio "${M_SEG[companion_https]}" "${M_SEG[pool_https]}")"
echo "  (lower is better; goal: each ratio companion/pool at most 1.1)"
