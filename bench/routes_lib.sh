# shellcheck shell=bash disable=SC2317
# Shared helpers for routes_bench.sh, launch_bench.sh and memory_bench.sh (sourced, not run).
# Everything here targets 127.0.0.1 only; every process started is recorded and ended by
# its pid when the sourcing script exits.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
QVX_BIN=${QVX_BIN:-$ROOT/build/qvx-companion}
PY=${PY:-/usr/bin/python3}
FAKE_EXTRACTOR=$ROOT/tests/fixtures/fake_ytdlp

STARTED_PIDS=()
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qvx-bench.XXXXXX")
# nginx workers run as an unprivileged user when started by root: they must read the
# files served from here.
chmod 755 "$SCRATCH"

stop_pid() {  # stop_pid PID [SIGNAL]: signal one process we started, wait, then force
    local pid=$1 sig=${2:-TERM}
    if kill -0 "$pid" 2>/dev/null; then
        kill -"$sig" "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    wait "$pid" 2>/dev/null || true
    # Forget the pid, so that cleanup never signals a later process that reuses it.
    local -a left=()
    local p
    for p in "${STARTED_PIDS[@]}"; do [ "$p" = "$pid" ] || left+=("$p"); done
    STARTED_PIDS=("${left[@]}")
}

cleanup() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do stop_pid "$pid"; done
    [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "error: $*" >&2; exit 1; }

# snapshot_binary: copies the built binary into the scratch directory, so that a rebuild
# during the run cannot swap it under the benchmark; sets QVX_RUN to the copy.
snapshot_binary() {
    [ -x "$QVX_BIN" ] || die "no binary at $QVX_BIN"
    mkdir -p "$SCRATCH/bin"
    cp "$QVX_BIN" "$SCRATCH/bin/qvx-companion"
    QVX_RUN=$SCRATCH/bin/qvx-companion
    echo "binary: $QVX_BIN (built $(date -u -r "$QVX_BIN" +%Y-%m-%dT%H:%M:%SZ)," \
         "sha256 $(sha256sum "$QVX_RUN" | cut -c1-12)), run from a copy in the scratch directory"
}

free_port() {
    "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

port_listening() {  # true when something accepts on 127.0.0.1:PORT
    "$PY" -c 'import socket,sys
s=socket.socket(); s.settimeout(0.5)
sys.exit(0 if s.connect_ex(("127.0.0.1",int(sys.argv[1])))==0 else 1)' "$1"
}

wait_until() {  # wait_until SECONDS CMD...: polls CMD every 50 ms, bounded
    local end=$(( $(date +%s) + $1 )); shift
    while ! "$@"; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.05
    done
}

# companion_env DIR [fake]: prints env assignments for a companion in scratch DIR. With
# "fake" the fake extractor is put on PYTHONPATH; without it the real one loads.
companion_env() {
    local dir=$1 fake=${2:-}
    mkdir -p "$dir/local" "$dir/tmp" "$dir/home"
    echo "LOCALAPPDATA=$dir/local"
    echo "TMPDIR=$dir/tmp"
    echo "HOME=$dir/home"
    echo "XDG_CONFIG_HOME=$dir/home/.config"
    echo "QVX_PROXY_SUFFIXES=.media.localhost"
    echo "QVX_WATCH_HOST=watch.web.localhost"
    echo "QVX_PACKAGE_INDEX=https://index.web.localhost:1"
    if [ "$fake" = fake ]; then
        echo "PYTHONPATH=$FAKE_EXTRACTOR"
    fi
}

# companion_prefix DIR fake|real [VAR=value...]: sets the array ENV_PREFIX to an `env`
# command line giving a clean companion environment; "$ENV_PREFIX[@]" CMD then runs CMD
# in it (env execs CMD, so a background job's $! is CMD's own pid).
companion_prefix() {
    local dir=$1 mode=$2; shift 2
    local -a vars
    mapfile -t vars < <(companion_env "$dir" "$([ "$mode" = fake ] && echo fake)")
    ENV_PREFIX=(env -u PYTHONPATH -u APPDATA -u LOCALAPPDATA -u QVX_FAKE_RECORDS
                -u QVX_FAKE_CALLS "${vars[@]}" "$@")
}

# The server lowers its own priority by 10 niceness steps as it starts, so that it yields to
# the user's programs; the peers run at the shell's priority. With COMPANION_PRIORITY=peer
# (the default) the server is started 10 steps higher, so that both serve at the same
# priority and the figures compare the work done; COMPANION_PRIORITY=shipped leaves it as
# it is. Raising a priority needs root (or CAP_SYS_NICE); without it the script says so and
# measures as shipped.
COMPANION_PRIORITY=${COMPANION_PRIORITY:-peer}
COMPANION_NICE=()
if [ "$COMPANION_PRIORITY" = peer ]; then
    if nice -n -10 true 2>/dev/null && [ "$(nice -n -10 nice)" -lt "$(nice)" ]; then
        COMPANION_NICE=(nice -n -10)
    else
        COMPANION_PRIORITY=shipped
    fi
fi

# start_companion DIR PORT fake|real [VAR=value...]: starts the server, waits for its
# listen line, and sets COMPANION_PID.
start_companion() {
    local dir=$1 port=$2 mode=$3; shift 3
    mkdir -p "$dir"
    companion_prefix "$dir" "$mode" "$@"
    "${COMPANION_NICE[@]}" "${ENV_PREFIX[@]}" "$QVX_RUN" "$port" </dev/null >"$dir/stdout" \
        2>"$dir/stderr" &
    COMPANION_PID=$!
    STARTED_PIDS+=("$COMPANION_PID")
    local needle="listening on http://127.0.0.1:$port "
    companion_ready() {
        grep -qF "$needle" "$dir/tmp/qvx-companion.log" 2>/dev/null ||
            ! kill -0 "$COMPANION_PID" 2>/dev/null
    }
    wait_until 30 companion_ready || die "companion on $port gave no listen line in 30 s"
    kill -0 "$COMPANION_PID" 2>/dev/null ||
        die "companion on $port ended: $(cat "$dir/tmp/qvx-companion.log" "$dir/stderr" 2>/dev/null)"
}

# start_nginx DIR SERVER_BLOCKS: runs nginx in the foreground (daemon off) with its own
# config, pid file, logs and temp paths under DIR; sets NGINX_PID. Workers: one per core,
# or NGINX_WORKERS.
start_nginx() {
    local dir=$1 servers=$2 user_line=""
    mkdir -p "$dir/logs" "$dir/temp"
    chmod 755 "$dir"
    [ "$(id -u)" = 0 ] && user_line="user nobody nogroup;"
    cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes ${NGINX_WORKERS:-auto};
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    types { application/json json; application/octet-stream bin; }
    default_type application/octet-stream;
$servers
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" </dev/null \
        >"$dir/stdout" 2>"$dir/stderr" &
    NGINX_PID=$!
    STARTED_PIDS+=("$NGINX_PID")
    nginx_ready() { [ -s "$dir/nginx.pid" ] || ! kill -0 "$NGINX_PID" 2>/dev/null; }
    wait_until 10 nginx_ready || die "nginx wrote no pid file in 10 s"
    kill -0 "$NGINX_PID" 2>/dev/null ||
        die "nginx ended: $(cat "$dir/stderr" "$dir/logs/error.log" 2>/dev/null)"
    [ "$(cat "$dir/nginx.pid")" = "$NGINX_PID" ] || die "nginx pid file does not match"
}

median() {  # median NUMBER...
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {  # ratio A B: A/B with two decimals
    awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "nan"; else printf "%.2f\n", a / b }'
}

host_line() {
    echo "machine: $(nproc) cores ($(uname -m)), $(date -u +%Y-%m-%dT%H:%M:%SZ);" \
         "shared with other work, so figures are noisy"
    if [ "$COMPANION_PRIORITY" = peer ]; then
        echo "priority: the companion serves at the peers' niceness ($(nice)), started 10 steps" \
             "higher than the 10 it gives up (COMPANION_PRIORITY=shipped to measure it lowered)"
    else
        echo "priority: the companion serves 10 niceness steps below the peers, as shipped"
    fi
}

# make_test_ca DIR NAME [MORE...]: a throw-away CA (DIR/ca.crt) and a server certificate
# for NAME (and the names MORE) signed by it (DIR/server.crt, DIR/server.key); also
# DIR/bundle.crt, the system's CA bundle with the test CA appended, which costs what the
# system bundle costs to load.
make_test_ca() {
    local dir=$1 name=$2 alt
    alt=$(printf 'DNS:%s,' "${@:2}")
    alt=${alt%,}
    mkdir -p "$dir"
    chmod 755 "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qvx bench CA" \
        -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" \
        -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$alt" >"$dir/ext.cnf"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null
    cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.crt" >"$dir/bundle.crt"
    chmod 644 "$dir"/*.crt "$dir/server.key"
}

# The peer's strongest proxy set-up: buffered, 8 x 64k buffers, never a temporary file.
nginx_buffered_proxy() {
    echo "proxy_http_version 1.1;
            proxy_buffering on;
            proxy_buffer_size 64k;
            proxy_buffers 8 64k;
            proxy_busy_buffers_size 128k;
            proxy_max_temp_file_size 0;"
}

# nginx_tls_upstream CAFILE NAME: verify the HTTPS upstream as NAME against CAFILE and
# resume TLS sessions (a fresh upstream connection per request, as nginx does by default).
nginx_tls_upstream() {
    echo "proxy_ssl_trusted_certificate $1;
            proxy_ssl_verify on;
            proxy_ssl_verify_depth 3;
            proxy_ssl_name $2;
            proxy_ssl_server_name on;
            proxy_ssl_session_reuse on;"
}

# proc_ticks PID: user + system clock ticks of one process (all its threads).
proc_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# nginx_ticks MASTER_PID: clock ticks of the nginx master and all its workers.
nginx_ticks() {
    local total=0 pid
    for pid in $1 $(pgrep -P "$1"); do
        total=$((total + $(proc_ticks "$pid" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

urlencode() {
    "$PY" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}
