#!/usr/bin/env bash
# Short ranged reads from an HTTPS upstream, the player's real traffic: RANGE_THREADS
# clients each reading RANGE_PER_THREAD sequential 1 MiB ranges (range_reads.py), and the
# time to the first byte of one ranged read (curl, sequential, median of FIRST_BYTE_READS).
# The peer is nginx as an HTTPS reverse proxy with an upstream keep-alive pool (16 per
# worker) and TLS session reuse, buffered with 8 x 64k buffers and no temporary file. Both sides verify the upstream's certificate against
#   ca:     a one-certificate CA file,
#   bundle: the system's CA bundle with the test CA appended (what loading the system
#           bundle costs),
# and both variants are measured in the same run, rounds interleaved. Loopback only;
# every process started here is ended by its pid.
#
# Environment: REPS (3), RANGE_THREADS (16), RANGE_PER_THREAD (100), RANGE_PROCS (4: the
#              range client's processes, so that its interpreter lock is not what is
#              measured), FIRST_BYTE_READS (30), QVX_BIN.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-3}
RANGE_THREADS=${RANGE_THREADS:-16}
RANGE_PER_THREAD=${RANGE_PER_THREAD:-100}
RANGE_PROCS=${RANGE_PROCS:-4}
FIRST_BYTE_READS=${FIRST_BYTE_READS:-30}
FILE_MIB=64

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
NAME=r1.media.localhost
make_test_ca "$SCRATCH/tls" "$NAME"

POS=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        root $WWW;
    }"
PCA=$(free_port)
PBUNDLE=$(free_port)
start_nginx "$SCRATCH/proxy" "
    upstream origin_ca { server 127.0.0.1:$POS; keepalive 16; }
    upstream origin_bundle { server 127.0.0.1:$POS; keepalive 16; }
    server {
        listen 127.0.0.1:$PCA;
        location / {
            proxy_pass https://origin_ca;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$SCRATCH/tls/ca.crt" "$NAME")
            proxy_set_header Connection \"\";
        }
    }
    server {
        listen 127.0.0.1:$PBUNDLE;
        location / {
            proxy_pass https://origin_bundle;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$SCRATCH/tls/bundle.crt" "$NAME")
            proxy_set_header Connection \"\";
        }
    }"

CCA=$(free_port)
start_companion "$SCRATCH/companion-ca" "$CCA" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt"
PID_CA=$COMPANION_PID
CBUNDLE=$(free_port)
start_companion "$SCRATCH/companion-bundle" "$CBUNDLE" fake SSL_CERT_FILE="$SCRATCH/tls/bundle.crt"
PID_BUNDLE=$COMPANION_PID

ENC=$(urlencode "https://$NAME:$POS/file")
declare -A URLS=(
    [nginx_ca]="http://127.0.0.1:$PCA/file"
    [companion_ca]="http://127.0.0.1:$CCA/proxy?u=$ENC"
    [nginx_bundle]="http://127.0.0.1:$PBUNDLE/file"
    [companion_bundle]="http://127.0.0.1:$CBUNDLE/proxy?u=$ENC"
)
NAMES=(nginx_ca companion_ca nginx_bundle companion_bundle)
for n in "${NAMES[@]}"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -r 0-1023 "${URLS[$n]}")
    [ "$code" = 206 ] || die "$n answered $code to a ranged read"
done

# first_byte URL: median seconds to the first body byte of a 1 MiB ranged read.
first_byte() {
    local -a t=()
    local i
    for i in $(seq "$FIRST_BYTE_READS"); do
        t+=("$(curl -s -o /dev/null -r "$(( (i % 60) << 20 ))-$(( ((i % 60 + 1) << 20) - 1 ))" \
               -w '%{time_starttransfer}' "$1")")
    done
    median "${t[@]}"
}

declare -A RRPS RP99 FB
echo
echo "$RANGE_THREADS threads x $RANGE_PER_THREAD sequential 1 MiB ranges (keep-alive to the" \
     "proxy), and first byte of $FIRST_BYTE_READS sequential ranged reads; $REPS rounds, interleaved"
for rep in $(seq "$REPS"); do
    for n in "${NAMES[@]}"; do
        line=$("$PY" "$BENCH_DIR/range_reads.py" --name "$n" --url "${URLS[$n]}" --file "$WWW/file" \
               --threads "$RANGE_THREADS" --per-thread "$RANGE_PER_THREAD" --procs "$RANGE_PROCS") ||
            { echo "$line" >&2; die "range reads through $n failed"; }
        read -r r p < <("$PY" -c 'import json, sys; d = json.loads(sys.argv[1]); print(d["rps"], d["p99_ms"])' "$line")
        f=$(first_byte "${URLS[$n]}")
        RRPS[$n]="${RRPS[$n]:-} $r"
        RP99[$n]="${RP99[$n]:-} $p"
        FB[$n]="${FB[$n]:-} $f"
        printf '  round %d %-17s %8.1f req/s  p99 %8.2f ms  first byte %6.2f ms  (load %s)\n' \
            "$rep" "$n" "$r" "$p" "$(awk -v f="$f" 'BEGIN { print f * 1000 }')" \
            "$(cut -d' ' -f1 /proc/loadavg)"
    done
done

echo
echo "median of $REPS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A M_RPS M_FB
for n in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    M_RPS[$n]=$(median ${RRPS[$n]})
    # shellcheck disable=SC2086
    M_FB[$n]=$(median ${FB[$n]})
    # shellcheck disable=SC2086
    printf '  %-17s %8.1f req/s  p99 %8.2f ms  first byte %6.2f ms\n' "$n" "${M_RPS[$n]}" \
        "$(median ${RP99[$n]})" "$(awk -v f="${M_FB[$n]}" 'BEGIN { print f * 1000 }')"
done
for v in ca bundle; do
    echo "  ratio companion/nginx with the $v store: req/s $(ratio "${M_RPS[companion_$v]}" "${M_RPS[nginx_$v]}")," \
         "first byte $(ratio "${M_FB[companion_$v]}" "${M_FB[nginx_$v]}") (lower is better)"
done
: "$PID_CA" "$PID_BUNDLE"
