#!/usr/bin/env bash
# What the upstream client's TLS read loop costs in HTTPS streaming, against the strongest
# peer set-up, in one run: a SIZE_MIB file from an HTTPS origin (an nginx of its own) read
#   1. through nginx as a buffered reverse proxy (the peer of proxy_bench.sh),
#   2. through the companion's /proxy, as built,
#   3. through a second companion, the same binary, with read_loop_probe.c preloaded: its
#      read loop no longer polls the socket after each TLS record, but reads on until a read
#      finds the socket empty.
# Rounds are interleaved; medians count. CPU is the proxy's own, from /proc/PID/stat.
#
# Needs: nginx, curl, openssl, cc, python3, and a built companion binary.
#   QVX_BIN     the server binary (default: build/qvx-companion)
#   REPS        rounds (default 9)
#   SIZE_MIB    file size in MiB (default 256)
# Everything listens on 127.0.0.1 only; every process started here is ended by its pid.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-9}
SIZE_MIB=${SIZE_MIB:-256}
BYTES=$((SIZE_MIB * 1024 * 1024))
TICKS=$(getconf CLK_TCK)

for tool in nginx curl openssl cc; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary
PROBE=$SCRATCH/read_loop_probe.so
cc -O2 -shared -fPIC -o "$PROBE" "$BENCH_DIR/read_loop_probe.c" -ldl

WWW=$SCRATCH/www
mkdir -p "$WWW"
chmod 755 "$WWW"
head -c "$BYTES" /dev/urandom >"$WWW/big.bin"
chmod 644 "$WWW/big.bin"
make_test_ca "$SCRATCH/tls" bench.media.localhost

POS=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        root $WWW;
    }"
PPS=$(free_port)
start_nginx "$SCRATCH/proxy" "
    server {
        listen 127.0.0.1:$PPS;
        location / {
            proxy_pass https://127.0.0.1:$POS;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$SCRATCH/tls/ca.crt" bench.media.localhost)
        }
    }"
PROXY_PID=$NGINX_PID

UP=$(urlencode "https://bench.media.localhost:$POS/big.bin")
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt"
PLAIN_PID=$COMPANION_PID
PP=$(free_port)
start_companion "$SCRATCH/probed" "$PP" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt" \
    LD_PRELOAD="$PROBE"
PROBED_PID=$COMPANION_PID

declare -A URLS=(
    [nginx]="http://127.0.0.1:$PPS/big.bin"
    [companion]="http://127.0.0.1:$PC/proxy?u=$UP"
    [companion_probed]="http://127.0.0.1:$PP/proxy?u=$UP"
)
NAMES=(nginx companion companion_probed)

cpu_ticks() {
    case $1 in
        nginx) nginx_ticks "$PROXY_PID" ;;
        companion) proc_ticks "$PLAIN_PID" ;;
        companion_probed) proc_ticks "$PROBED_PID" ;;
    esac
}

timed_read() {  # prints "seconds cpu_seconds"; fails the run on a wrong status or size
    local name=$1 out code size secs before after
    before=$(cpu_ticks "$name")
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "${URLS[$name]}")
    after=$(cpu_ticks "$name")
    read -r code size secs <<<"$out"
    [ "$code" = 200 ] && [ "$size" = "$BYTES" ] ||
        die "bad read through $name: status $code, $size bytes"
    echo "$secs $(awk -v a="$before" -v b="$after" -v t="$TICKS" 'BEGIN { print (b - a) / t }')"
}

for n in "${NAMES[@]}"; do timed_read "$n" >/dev/null; done  # warm caches and sessions

declare -A SECS CPUS
echo
echo "$SIZE_MIB MiB over HTTPS, $REPS interleaved rounds"
for _ in $(seq "$REPS"); do
    for n in "${NAMES[@]}"; do
        read -r s c < <(timed_read "$n")
        SECS[$n]="${SECS[$n]:-} $s"
        CPUS[$n]="${CPUS[$n]:-} $c"
    done
done

echo "medians (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A MIBS CPG
for n in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    s=$(median ${SECS[$n]})
    # shellcheck disable=SC2086
    c=$(median ${CPUS[$n]})
    MIBS[$n]=$(awk -v m="$SIZE_MIB" -v s="$s" 'BEGIN { printf "%.1f", m / s }')
    CPG[$n]=$(awk -v m="$SIZE_MIB" -v c="$c" 'BEGIN { printf "%.3f", c / (m / 1024) }')
    printf '  %-17s %8.1f MiB/s  %6.3f CPU s/GiB\n' "$n" "${MIBS[$n]}" "${CPG[$n]}"
done
for n in companion companion_probed; do
    echo "  ratio $n/nginx buffered: MiB/s $(ratio "${MIBS[$n]}" "${MIBS[nginx]}")," \
         "CPU s/GiB $(ratio "${CPG[$n]}" "${CPG[nginx]}") (lower is better)"
done
