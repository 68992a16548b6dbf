#!/usr/bin/env bash
# Throughput of /proxy against two peers measured in the same run: a 256 MiB file read
#   1. directly from a local nginx (the upstream),
#   2. through nginx as a streaming reverse proxy (proxy_buffering off),
#   3. through the companion's /proxy.
# Each is timed with curl -o /dev/null, REPS times in interleaved rounds; the median counts.
#
# Needs: nginx, curl, python3 (free ports), and a built companion binary.
#   QVX_BIN     the server binary (default: build/qvx-companion; QVX_BINARY works too);
#               it runs from a copy, so a rebuild during the run cannot swap it
#   REPS        repetitions per way (default 5)
#   SIZE_MIB    file size in MiB (default 256)
# Everything listens on 127.0.0.1 only; nginx runs as a user process with its own config in
# a temporary directory, and every process started here is ended by its pid.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${QVX_BIN:-${QVX_BINARY:-$ROOT/build/qvx-companion}}"
REPS="${REPS:-5}"
SIZE_MIB="${SIZE_MIB:-256}"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

[ -x "$BIN" ] || { echo "no companion binary at $BIN (set QVX_BINARY)" >&2; exit 1; }
[ -x "$NGINX" ] || { echo "nginx is not installed (apt-get install nginx)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qvx-proxy-bench.XXXXXX")"
NGINX_PID=""
COMPANION_PID=""
cleanup() {
    set +e
    if [ -n "$COMPANION_PID" ]; then kill "$COMPANION_PID" 2>/dev/null; wait "$COMPANION_PID" 2>/dev/null; fi
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/bin"
cp "$BIN" "$WORK/bin/qvx-companion"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls `url` until it answers (at most ~10 s); fails the run otherwise.
wait_ready() {
    for _ in $(seq 1 200); do
        curl -s -o /dev/null --max-time 1 "$1" && return 0
        sleep 0.05
    done
    echo "nothing answers at $1" >&2
    exit 1
}

# --- the file -------------------------------------------------------------------------
mkdir -p "$WORK/www" "$WORK/temp"
chmod 755 "$WORK" "$WORK/www"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"
BYTES=$((SIZE_MIB * 1024 * 1024))

# --- nginx: the upstream and the streaming reverse proxy ------------------------------
ORIGIN_PORT="$(free_port)"
NGINX_PROXY_PORT="$(free_port)"
cat > "$WORK/nginx.conf" <<EOF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/temp/body;
    proxy_temp_path $WORK/temp/proxy;
    fastcgi_temp_path $WORK/temp/fastcgi;
    uwsgi_temp_path $WORK/temp/uwsgi;
    scgi_temp_path $WORK/temp/scgi;
    sendfile on;
    tcp_nopush on;
    server {
        listen 127.0.0.1:$ORIGIN_PORT;
        root $WORK/www;
    }
    server {
        listen 127.0.0.1:$NGINX_PROXY_PORT;
        location / {
            proxy_pass http://127.0.0.1:$ORIGIN_PORT;
            proxy_http_version 1.1;
            proxy_buffering off;
        }
    }
}
EOF
"$NGINX" -p "$WORK" -e "$WORK/nginx-error.log" -c "$WORK/nginx.conf" -g 'daemon off;' \
    >"$WORK/nginx.out" 2>&1 </dev/null &
NGINX_PID=$!

# --- the companion ----------------------------------------------------------------------
COMPANION_PORT="$(free_port)"
mkdir -p "$WORK/c/tmp" "$WORK/c/local" "$WORK/c/home"
env -i PATH="$PATH" \
    TMPDIR="$WORK/c/tmp" LOCALAPPDATA="$WORK/c/local" HOME="$WORK/c/home" \
    XDG_CONFIG_HOME="$WORK/c/home/.config" \
    PYTHONPATH="$ROOT/tests/fixtures/fake_ytdlp" PYTHONDONTWRITEBYTECODE=1 \
    QVX_PROXY_SUFFIXES=.media.localhost \
    QVX_PACKAGE_INDEX="http://127.0.0.1:9" \
    "$WORK/bin/qvx-companion" "$COMPANION_PORT" >/dev/null 2>&1 </dev/null &
COMPANION_PID=$!

DIRECT="http://127.0.0.1:$ORIGIN_PORT/big.bin"
VIA_NGINX="http://127.0.0.1:$NGINX_PROXY_PORT/big.bin"
UPSTREAM="http://bench.media.localhost:$ORIGIN_PORT/big.bin"
VIA_COMPANION="http://127.0.0.1:$COMPANION_PORT/proxy?u=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$UPSTREAM")"

wait_ready "$DIRECT"
wait_ready "$VIA_NGINX"
wait_ready "http://127.0.0.1:$COMPANION_PORT/health"

# One timed read; prints the seconds. Fails the run when the status or the size is wrong.
timed_read() {
    local out code size secs
    out="$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")"
    read -r code size secs <<<"$out"
    if [ "$code" != 200 ] || [ "$size" != "$BYTES" ]; then
        echo "bad read of $1: status $code, $size bytes" >&2
        exit 1
    fi
    echo "$secs"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One untimed read of each warms the page cache and the code paths.
timed_read "$DIRECT" >/dev/null
timed_read "$VIA_NGINX" >/dev/null
timed_read "$VIA_COMPANION" >/dev/null

: > "$WORK/direct" ; : > "$WORK/nginx" ; : > "$WORK/companion"
for _ in $(seq 1 "$REPS"); do
    timed_read "$DIRECT" >> "$WORK/direct"
    timed_read "$VIA_NGINX" >> "$WORK/nginx"
    timed_read "$VIA_COMPANION" >> "$WORK/companion"
done

T_DIRECT="$(median < "$WORK/direct")"
T_NGINX="$(median < "$WORK/nginx")"
T_COMPANION="$(median < "$WORK/companion")"

awk -v mib="$SIZE_MIB" -v reps="$REPS" -v d="$T_DIRECT" -v n="$T_NGINX" -v c="$T_COMPANION" \
    -v bin="$BIN" 'BEGIN {
    printf "%d MiB file, median of %d reads each (%s)\n", mib, reps, bin
    printf "  %-28s %8.3f s  %9.1f MiB/s\n", "direct from nginx", d, mib / d
    printf "  %-28s %8.3f s  %9.1f MiB/s\n", "nginx streaming proxy", n, mib / n
    printf "  %-28s %8.3f s  %9.1f MiB/s\n", "companion /proxy", c, mib / c
    printf "  companion / direct:          %.2f\n", d / c
    printf "  companion / nginx streaming: %.2f\n", n / c
}'
echo "  all times (s): direct [$(tr '\n' ' ' < "$WORK/direct")] nginx [$(tr '\n' ' ' < "$WORK/nginx")] companion [$(tr '\n' ' ' < "$WORK/companion")]"
