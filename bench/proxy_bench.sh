#!/usr/bin/env bash
# Streaming throughput of /proxy against the strongest peer set-up, measured in the same run:
# a SIZE_MIB file read
#   1. directly from the origin (an nginx of its own), for reference,
#   2. through nginx as a buffered reverse proxy (8 x 64k buffers, no temporary file),
#   3. through the companion's /proxy,
# each once over a plain-HTTP upstream and once over an HTTPS upstream (a test CA made
# here; the peer proxy verifies it and reuses TLS sessions). Every read is timed with
# curl -o /dev/null in interleaved rounds; the median counts. The CPU seconds that the
# proxy process (all nginx proxy processes, or the companion) spent per GiB moved are read
# from /proc/PID/stat around each read.
#
# Needs: nginx, curl, openssl, python3, and a built companion binary.
#   QVX_BIN     the server binary (default: build/qvx-companion; QVX_BINARY works too);
#               it runs from a copy, so a rebuild during the run cannot swap it
#   REPS        rounds (default 5)
#   SIZE_MIB    file size in MiB (default 256)
#   QVX_BIN_BEFORE  another server binary (an earlier build) read in the same rounds, as
#               before_http and before_https, so that a change is measured against what it
#               changed in one run
#   READ_LOOP_PROBE=1  also reads the HTTPS file through a second companion, the same
#               binary with read_loop_probe.c preloaded (needs cc): libcurl's read loop there
#               reads on until the socket is empty instead of polling the socket after each
#               TLS record, so the difference between the two companions is what that poll
#               costs
# Everything listens on 127.0.0.1 only; every process started here is ended by its pid.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

QVX_BIN=${QVX_BIN:-${QVX_BINARY:-$ROOT/build/qvx-companion}}
REPS=${REPS:-5}
SIZE_MIB=${SIZE_MIB:-256}
BYTES=$((SIZE_MIB * 1024 * 1024))
TICKS=$(getconf CLK_TCK)

command -v nginx >/dev/null || die "nginx is not installed"
command -v curl >/dev/null || die "curl is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

WWW=$SCRATCH/www
mkdir -p "$WWW"
chmod 755 "$WWW"
head -c "$BYTES" /dev/urandom >"$WWW/big.bin"
chmod 644 "$WWW/big.bin"
make_test_ca "$SCRATCH/tls" bench.media.localhost

# --- the origin and the peer proxy: two nginx instances, so that the proxy's CPU is its own
PO=$(free_port)
POS=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$PO;
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        root $WWW;
    }"
ORIGIN_PID=$NGINX_PID
PP=$(free_port)
PPS=$(free_port)
start_nginx "$SCRATCH/proxy" "
    server {
        listen 127.0.0.1:$PP;
        location / {
            proxy_pass http://127.0.0.1:$PO;
            $(nginx_buffered_proxy)
        }
    }
    server {
        listen 127.0.0.1:$PPS;
        location / {
            proxy_pass https://127.0.0.1:$POS;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$SCRATCH/tls/ca.crt" bench.media.localhost)
        }
    }"
PROXY_PID=$NGINX_PID

# --- the companion ----------------------------------------------------------------------
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt"
PLAIN_PID=$COMPANION_PID
if [ -n "${QVX_BIN_BEFORE:-}" ]; then
    [ -x "$QVX_BIN_BEFORE" ] || die "no binary at $QVX_BIN_BEFORE"
    cp "$QVX_BIN_BEFORE" "$SCRATCH/bin/qvx-before"
    echo "before: $QVX_BIN_BEFORE (sha256 $(sha256sum "$SCRATCH/bin/qvx-before" | cut -c1-12))"
    AFTER_RUN=$QVX_RUN
    QVX_RUN=$SCRATCH/bin/qvx-before
    PC_BEFORE=$(free_port)
    start_companion "$SCRATCH/before" "$PC_BEFORE" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt"
    BEFORE_PID=$COMPANION_PID
    QVX_RUN=$AFTER_RUN
fi
if [ "${READ_LOOP_PROBE:-}" = 1 ]; then
    command -v cc >/dev/null || die "cc is not installed"
    cc -O2 -shared -fPIC -o "$SCRATCH/read_loop_probe.so" "$BENCH_DIR/read_loop_probe.c" -ldl
    PC_PROBED=$(free_port)
    start_companion "$SCRATCH/probed" "$PC_PROBED" fake SSL_CERT_FILE="$SCRATCH/tls/ca.crt" \
        LD_PRELOAD="$SCRATCH/read_loop_probe.so"
    PROBED_PID=$COMPANION_PID
fi

UP_HTTP="http://bench.media.localhost:$PO/big.bin"
UP_HTTPS="https://bench.media.localhost:$POS/big.bin"
declare -A URLS=(
    [direct_http]="http://127.0.0.1:$PO/big.bin"
    [nginx_http]="http://127.0.0.1:$PP/big.bin"
    [companion_http]="http://127.0.0.1:$PC/proxy?u=$(urlencode "$UP_HTTP")"
    [nginx_https]="http://127.0.0.1:$PPS/big.bin"
    [companion_https]="http://127.0.0.1:$PC/proxy?u=$(urlencode "$UP_HTTPS")"
)
declare -A CPU_OF=(
    [direct_http]="" [nginx_http]=proxy [companion_http]=companion
    [nginx_https]=proxy [companion_https]=companion
)
NAMES=(direct_http nginx_http companion_http nginx_https companion_https)
if [ -n "${BEFORE_PID:-}" ]; then
    URLS[before_http]="http://127.0.0.1:$PC_BEFORE/proxy?u=$(urlencode "$UP_HTTP")"
    URLS[before_https]="http://127.0.0.1:$PC_BEFORE/proxy?u=$(urlencode "$UP_HTTPS")"
    CPU_OF[before_http]=before
    CPU_OF[before_https]=before
    NAMES=(direct_http nginx_http before_http companion_http nginx_https before_https
           companion_https)
fi
if [ -n "${PROBED_PID:-}" ]; then
    URLS[probed_https]="http://127.0.0.1:$PC_PROBED/proxy?u=$(urlencode "$UP_HTTPS")"
    CPU_OF[probed_https]=probed
    NAMES+=(probed_https)
fi

# cpu_ticks WHICH: user+system clock ticks of the proxy process(es) so far.
cpu_ticks() {
    case $1 in
        companion) proc_ticks "$PLAIN_PID" ;;
        probed) proc_ticks "$PROBED_PID" ;;
        before) proc_ticks "$BEFORE_PID" ;;
        proxy) nginx_ticks "$PROXY_PID" ;;
        *) echo 0 ;;
    esac
}

# One timed read; prints "seconds cpu_seconds". Fails the run on a wrong status or size.
timed_read() {
    local name=$1 out code size secs before after
    before=$(cpu_ticks "${CPU_OF[$name]}")
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "${URLS[$name]}")
    after=$(cpu_ticks "${CPU_OF[$name]}")
    read -r code size secs <<<"$out"
    [ "$code" = 200 ] && [ "$size" = "$BYTES" ] ||
        die "bad read through $name: status $code, $size bytes"
    echo "$secs $(awk -v a="$before" -v b="$after" -v t="$TICKS" 'BEGIN { print (b - a) / t }')"
}

for n in "${NAMES[@]}"; do timed_read "$n" >/dev/null; done  # warm caches and code paths

declare -A SECS CPUS
echo
echo "$SIZE_MIB MiB file, $REPS interleaved rounds; CPU is the proxy's own (nginx: all its processes)"
for rep in $(seq "$REPS"); do
    for n in "${NAMES[@]}"; do
        read -r s c < <(timed_read "$n")
        SECS[$n]="${SECS[$n]:-} $s"
        CPUS[$n]="${CPUS[$n]:-} $c"
        printf '  round %d %-16s %7.3f s  %8.1f MiB/s  cpu %6.3f s\n' "$rep" "$n" "$s" \
            "$(awk -v m="$SIZE_MIB" -v s="$s" 'BEGIN { print m / s }')" "$c"
    done
done

echo
echo "medians (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A MIBS CPG
for n in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    s=$(median ${SECS[$n]})
    # shellcheck disable=SC2086
    c=$(median ${CPUS[$n]})
    MIBS[$n]=$(awk -v m="$SIZE_MIB" -v s="$s" 'BEGIN { printf "%.1f", m / s }')
    CPG[$n]=$(awk -v m="$SIZE_MIB" -v c="$c" 'BEGIN { printf "%.3f", c / (m / 1024) }')
    if [ -n "${CPU_OF[$n]}" ]; then
        printf '  %-16s %8.1f MiB/s  %6.3f CPU s/GiB\n' "$n" "${MIBS[$n]}" "${CPG[$n]}"
    else
        printf '  %-16s %8.1f MiB/s\n' "$n" "${MIBS[$n]}"
    fi
done
for p in http https; do
    echo "  ratio companion/nginx buffered over $p: MiB/s $(ratio "${MIBS[companion_$p]}" "${MIBS[nginx_$p]}")," \
         "CPU s/GiB $(ratio "${CPG[companion_$p]}" "${CPG[nginx_$p]}") (lower is better)"
done
if [ -n "${BEFORE_PID:-}" ]; then
    for p in http https; do
        echo "  ratio before/nginx buffered over $p: MiB/s $(ratio "${MIBS[before_$p]}" "${MIBS[nginx_$p]}")," \
             "CPU s/GiB $(ratio "${CPG[before_$p]}" "${CPG[nginx_$p]}")"
    done
fi
if [ -n "${PROBED_PID:-}" ]; then
    echo "  ratio probed companion/nginx buffered over https: MiB/s" \
         "$(ratio "${MIBS[probed_https]}" "${MIBS[nginx_https]}"), CPU s/GiB" \
         "$(ratio "${CPG[probed_https]}" "${CPG[nginx_https]}") (lower is better)"
fi
echo "  ratio companion/direct over http: $(ratio "${MIBS[companion_http]}" "${MIBS[direct_http]}")"
: "$ORIGIN_PID"
