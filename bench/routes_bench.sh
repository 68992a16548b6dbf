#!/usr/bin/env bash
# Requests per second of /health and cached /resolve against nginx answering the same JSON
# bytes (/health: `return 200` with the body in the configuration, nginx's fastest answer;
# /resolve: a static file), with keep-alive connections (WRK_CONNS, then WIDE_CONNS) and
# with a new connection per request; then 64 parallel 1 MiB range reads through /proxy
# against nginx directly and nginx as a buffered reverse proxy (8 x 64k buffers, no
# temporary file, an upstream keep-alive pool of 16 connections per worker). Loopback only;
# every process started here is ended by its pid.
#
# Environment: REPS (3), DURATION (5s), WRK_THREADS (2), WRK_CONNS (32), WIDE_CONNS (256),
#              RANGE_THREADS (64), RANGE_PER_THREAD (100), RANGE_PROCS (4: the client's
#              processes, so that its interpreter lock is not what is measured, while most
#              cores are left to the servers), SKIP_RANGES (unset),
#              ONLY_RANGES (unset: set, the wrk rounds are skipped), QVX_BIN.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

REPS=${REPS:-3}
DURATION=${DURATION:-5s}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-32}
WIDE_CONNS=${WIDE_CONNS:-256}
RANGE_THREADS=${RANGE_THREADS:-64}
RANGE_PER_THREAD=${RANGE_PER_THREAD:-100}
RANGE_PROCS=${RANGE_PROCS:-4}
FILE_MIB=64

command -v wrk >/dev/null || die "wrk is not installed"
command -v nginx >/dev/null || die "nginx is not installed"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary

# --- the companion, with the fake extractor and one canned record ---------------------
WWW=$SCRATCH/www
mkdir -p "$WWW"
chmod 755 "$WWW"
cat >"$SCRATCH/records.json" <<'EOF'
{"abc": {"*": {"record": {
  "title": "Bench video", "duration": 212.5, "is_live": false,
  "manifest_url": "https://m.media.localhost/api/manifest/hls_variant/master.m3u8",
  "subtitles": {"de": [{"ext": "vtt", "url": "https://w.web.localhost/t?l=de&fmt=vtt", "name": "Deutsch"}]},
  "automatic_captions": {"en": [{"ext": "json3", "url": "https://w.web.localhost/t?l=en", "name": ""}]},
  "formats": [
    {"protocol": "https", "url": "https://r1.media.localhost/a", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 129.5, "ext": "m4a", "filesize_approx": 1000},
    {"protocol": "https", "url": "https://r1.media.localhost/v", "vcodec": "avc1.64001f", "acodec": "none", "height": 720, "fps": 29.97, "tbr": 1500, "ext": "mp4", "filesize_approx": 5000},
    {"protocol": "https", "url": "https://r1.media.localhost/v2", "vcodec": "vp09.00.40.08", "acodec": "none", "height": 1080, "fps": 30, "tbr": 2500, "ext": "webm", "filesize": 90000},
    {"protocol": "https", "url": "https://r1.media.localhost/p", "vcodec": "avc1.42001E", "acodec": "mp4a.40.2", "height": 360, "fps": 30, "tbr": 600, "ext": "mp4", "filesize": 123456}
  ]}}}}
EOF
CALLS=$SCRATCH/calls.jsonl
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake \
    QVX_FAKE_RECORDS="$SCRATCH/records.json" QVX_FAKE_CALLS="$CALLS"
echo "companion: pid $COMPANION_PID on 127.0.0.1:$PC (fake extractor)"

# Warm-up calls; their bodies become nginx's static files.
curl -sf -o "$WWW/health.json" "http://127.0.0.1:$PC/health" || die "/health failed"
curl -sf -o "$WWW/resolve.json" "http://127.0.0.1:$PC/resolve?v=abc" || die "/resolve failed"
chmod 644 "$WWW"/*.json
echo "bodies: /health $(stat -c %s "$WWW/health.json") bytes, /resolve $(stat -c %s "$WWW/resolve.json") bytes"

# --- nginx: static server (also the media upstream) and a reverse proxy to it ---------
head -c $((FILE_MIB << 20)) /dev/urandom >"$WWW/file"
chmod 644 "$WWW/file"
PN=$(free_port)
PR=$(free_port)
HEALTH_BODY=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$WWW/health.json")
start_nginx "$SCRATCH/nginx" "
    server {
        listen 127.0.0.1:$PN;
        root $WWW;
        location = /health {
            default_type application/json;
            return 200 '$HEALTH_BODY';
        }
    }
    upstream origin { server 127.0.0.1:$PN; keepalive 16; }
    server {
        listen 127.0.0.1:$PR;
        location / {
            proxy_pass http://origin;
            $(nginx_buffered_proxy)
            proxy_set_header Connection \"\";
        }
    }"
echo "nginx: pid $NGINX_PID ($(nproc) workers), static and \`return 200\` on 127.0.0.1:$PN," \
     "buffered reverse proxy (8 x 64k, no temporary file, an upstream keep-alive pool of 16)" \
     "on 127.0.0.1:$PR"
wait_until 10 port_listening "$PN" || die "nginx does not listen on $PN"
wait_until 10 port_listening "$PR" || die "nginx does not listen on $PR"
cmp -s "$WWW/health.json" <(curl -sf "http://127.0.0.1:$PN/health") ||
    die "nginx's /health answer differs from the companion's"
cmp -s "$WWW/resolve.json" <(curl -sf "http://127.0.0.1:$PC/resolve?v=abc") ||
    die "cached /resolve differs from the first answer"

# --- wrk rounds -----------------------------------------------------------------------
# run_wrk CONNS URL [wrk args...]: prints "rps p99_ms"; fails on socket errors (other than
# the reads that end a closed connection) or non-2xx answers.
run_wrk() {
    local conns=$1 url=$2 out rps p99 bad
    shift 2
    out=$(wrk -t"$WRK_THREADS" -c"$conns" -d"$DURATION" --latency "$@" "$url")
    bad=$(awk '/Non-2xx/ || (/Socket errors/ && !/connect 0, read [0-9]+, write 0, timeout 0/)' <<<"$out")
    [ -z "$bad" ] || { echo "$out" >&2; die "wrk saw errors for $url"; }
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
        print v }' <<<"$out")
    echo "$rps $p99"
}

declare -A RPS P99
if [ -z "${ONLY_RANGES:-}" ]; then
# name: "server route conns mode" (mode: ka = keep-alive, new = a new connection per request)
declare -A CASES=(
    [health_ka_companion]="companion /health $WRK_CONNS ka"
    [health_ka_nginx]="nginx /health $WRK_CONNS ka"
    [health_wide_companion]="companion /health $WIDE_CONNS ka"
    [health_wide_nginx]="nginx /health $WIDE_CONNS ka"
    [health_new_companion]="companion /health $WRK_CONNS new"
    [health_new_nginx]="nginx /health $WRK_CONNS new"
    [resolve_ka_companion]="companion /resolve?v=abc $WRK_CONNS ka"
    [resolve_ka_nginx]="nginx /resolve.json $WRK_CONNS ka"
)
NAMES=(health_ka_companion health_ka_nginx health_wide_companion health_wide_nginx
       health_new_companion health_new_nginx resolve_ka_companion resolve_ka_nginx)
echo
echo "wrk -t$WRK_THREADS -cCONNS -d$DURATION --latency URL (new: -H 'Connection: close')," \
     "$REPS rounds, targets alternating"
for rep in $(seq "$REPS"); do
    for n in "${NAMES[@]}"; do
        read -r who route conns mode <<<"${CASES[$n]}"
        port=$PC; [ "$who" = nginx ] && port=$PN
        extra=(); [ "$mode" = new ] && extra=(-H 'Connection: close')
        read -r r p < <(run_wrk "$conns" "http://127.0.0.1:$port$route" "${extra[@]}")
        RPS[$n]="${RPS[$n]:-} $r"
        P99[$n]="${P99[$n]:-} $p"
        printf '  round %d %-22s %10.0f req/s  p99 %7.2f ms  (load %s)\n' "$rep" "$n" "$r" "$p" \
            "$(cut -d' ' -f1 /proc/loadavg)"
    done
done

[ "$(wc -l <"$CALLS")" = 1 ] || die "the extractor ran more than once: /resolve was not cached"

echo
echo "median of $REPS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A MED_RPS MED_P99
for n in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    MED_RPS[$n]=$(median ${RPS[$n]})
    # shellcheck disable=SC2086
    MED_P99[$n]=$(median ${P99[$n]})
    printf '  %-22s %10.0f req/s  p99 %7.2f ms  (%s)\n' "$n" "${MED_RPS[$n]}" "${MED_P99[$n]}" "${CASES[$n]}"
done
for c in health_ka health_wide health_new resolve_ka; do
    printf '  ratio %-12s companion/nginx: %s (req/s)\n' "$c" \
        "$(ratio "${MED_RPS[${c}_companion]}" "${MED_RPS[${c}_nginx]}")"
done

fi

# --- range reads ----------------------------------------------------------------------
[ -z "${SKIP_RANGES:-}" ] || exit 0
UPSTREAM="http://r1.media.localhost:$PN/file"
ENC=$("$PY" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$UPSTREAM")
RNAMES=(nginx_direct nginx_proxy companion_proxy)
declare -A RURLS=(
    [nginx_direct]="http://127.0.0.1:$PN/file"
    [nginx_proxy]="http://127.0.0.1:$PR/file"
    [companion_proxy]="http://127.0.0.1:$PC/proxy?u=$ENC"
)
declare -A RRPS RP99 RMIB
echo
echo "range reads: $RANGE_THREADS threads x $RANGE_PER_THREAD sequential 1 MiB ranges each (keep-alive," \
     "distinct ranges of a $FILE_MIB MiB file), $REPS rounds, targets alternating"
echo "  client: $PY bench/range_reads.py --url URL --file FILE --threads $RANGE_THREADS --per-thread $RANGE_PER_THREAD --procs $RANGE_PROCS"
for rep in $(seq "$REPS"); do
    for n in "${RNAMES[@]}"; do
        line=$("$PY" "$BENCH_DIR/range_reads.py" --name "$n" --url "${RURLS[$n]}" --file "$WWW/file" \
               --threads "$RANGE_THREADS" --per-thread "$RANGE_PER_THREAD" --procs "$RANGE_PROCS") ||
            { echo "$line" >&2; die "range reads through $n failed"; }
        read -r r p m < <("$PY" -c 'import json, sys; d = json.loads(sys.argv[1]); print(d["rps"], d["p99_ms"], d["mib_per_s"])' "$line")
        RRPS[$n]="${RRPS[$n]:-} $r"
        RP99[$n]="${RP99[$n]:-} $p"
        RMIB[$n]="${RMIB[$n]:-} $m"
        printf '  round %d %-16s %8.1f req/s  %7.1f MiB/s  p99 %8.2f ms\n' "$rep" "$n" "$r" "$m" "$p"
    done
done
echo
echo "median of $REPS rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
declare -A MRPS MP99
for n in "${RNAMES[@]}"; do
    # shellcheck disable=SC2086
    MRPS[$n]=$(median ${RRPS[$n]})
    # shellcheck disable=SC2086
    MP99[$n]=$(median ${RP99[$n]})
    # shellcheck disable=SC2086
    printf '  %-16s %8.1f req/s  %7.1f MiB/s  p99 %8.2f ms  (%s)\n' "$n" "${MRPS[$n]}" "$(median ${RMIB[$n]})" "${MP99[$n]}" "${RURLS[$n]}"
done
for peer in nginx_proxy nginx_direct; do
    printf '  ratio companion_proxy/%-16s req/s %s   p99 %s (lower is better)\n' "$peer" \
        "$(ratio "${MRPS[companion_proxy]}" "${MRPS[$peer]}")" "$(ratio "${MP99[companion_proxy]}" "${MP99[$peer]}")"
done
