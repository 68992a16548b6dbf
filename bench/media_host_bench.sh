#!/usr/bin/env bash
# The companion against a media host that behaves like the video service's
# (tests/fixtures/media_host.py), in three parts (PARTS picks them):
#
#   read     a FILE_MIB (64) MiB read with "Range: bytes=0-" from the throttled host (more
#            than 10 MiB asked at once: the first 1 MiB at full speed, the rest at 1 MiB/s;
#            an open-ended range counts as such a range here, not as a 403),
#            with delay_relay.py between proxy and host (DELAY_MS, 10 ms each way):
#              companion  /proxy on the relay's address;
#              pieces     the relay read directly in consecutive 10 MiB ranges on one
#                         kept-alive connection (sequential_reads.py --pieces), the floor;
#              nginx      a buffered reverse proxy with an upstream keep-alive pool
#                         (keepalive 16, HTTP/1.1, Connection ""), forwarding the open Range
#                         as it came, so the host throttles it.
#            REPS interleaved rounds; the medians and the ratios companion/pieces (goal at
#            most 1.2) and companion/nginx (goal at most 0.2). The host's log tells what the
#            companion asked for: the largest range and the count without a bounded one.
#   refresh  an address handed out by /resolve whose expire= has passed (the fake extractor
#            answers an address EXPIRE_S seconds from expiring, then a fresh one), read
#            through /proxy as a 1 MiB range, against the sum of one /resolve of a video not
#            resolved before and one read of the same range from a live address (goal: at
#            most 1.2 of that sum). The fake extraction sleeps EXTRACT_S seconds.
#   stall    a 4 MiB body through /proxy whose host stops sending for 60 s at its middle,
#            with the companion's default settings: the time from the stall's start (as the
#            host logged it) to the last byte at the client (goal: within 6 s).
#
# Environment: PARTS ("read refresh stall"), REPS (3), FILE_MIB (64), DELAY_MS (10),
#              THROTTLE_RATE (1M, the host's paced bytes per second), EXPIRE_S (3),
#              EXTRACT_S (0.3), STALL_REPS (3), QVX_BIN, COMPANION_PRIORITY (see README).
# Loopback only; every process started here is ended by its pid.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

PARTS=${PARTS:-read refresh stall}
REPS=${REPS:-3}
FILE_MIB=${FILE_MIB:-64}
DELAY_MS=${DELAY_MS:-10}
THROTTLE_RATE=${THROTTLE_RATE:-1M}
EXPIRE_S=${EXPIRE_S:-3}
EXTRACT_S=${EXTRACT_S:-0.3}
STALL_REPS=${STALL_REPS:-3}
PIECE=10485760
NAME=r1.media.localhost
HOST_PY=$ROOT/tests/fixtures/media_host.py

command -v nginx >/dev/null || die "nginx is not installed"
command -v curl >/dev/null || die "curl is not installed"
host_line
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_binary
load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
# Rounds of the part running now whose read failed; the figures then are no result.
FAILED=0
failed_note() {
    [ "$FAILED" = 0 ] || echo "  (NOT A RESULT: $FAILED read(s) of the companion failed)"
}

# start_host DIR ARGS...: a media host; sets HOST_PORT and, per file id, URL_OF and PATH_OF.
declare -A URL_OF PATH_OF
start_host() {
    local dir=$1 pid; shift
    mkdir -p "$dir"
    "$PY" "$HOST_PY" --port 0 --dir "$dir" --log "$dir/log.jsonl" --lifetime 3600 "$@" \
        </dev/null >"$dir/out" 2>"$dir/err" &
    pid=$!
    STARTED_PIDS+=("$pid")
    host_ready() { grep -q '^ready' "$dir/out" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; }
    wait_until 60 host_ready || die "the media host did not start in 60 s"
    kill -0 "$pid" 2>/dev/null || die "the media host ended: $(cat "$dir/err")"
    HOST_PORT=$(awk '$1 == "port" { print $2 }' "$dir/out")
    local kind id value rest
    while read -r kind id value rest; do
        case $kind in
            url) URL_OF[$id]=$value ;;
            file) PATH_OF[$id]=$rest ;;  # "file ID SIZE PATH"
        esac
    done <"$dir/out"
}
# on_port URL PORT: URL with its port replaced (to go through the relay).
on_port() { echo "$1" | sed -E "s#^(https?://[^/:]+):[0-9]+#\\1:$2#"; }

# curl_read URL RANGE OUT: one read; prints "status bytes seconds".
curl_read() {
    local -a range=()
    [ -n "$2" ] && range=(-H "Range: $2")
    curl -s --max-time 600 "${range[@]}" -o "$3" -w '%{http_code} %{size_download} %{time_total}\n' "$1"
}

# ==========================================================================================
part_read() {
    FAILED=0
    local dir=$SCRATCH/read bytes=$((FILE_MIB << 20))
    start_host "$dir/host" --mode throttled --serve-open-ended --file "big=${FILE_MIB}M" \
        --throttle-rate "$THROTTLE_RATE"
    local hp=$HOST_PORT rp url file_sha
    rp=$(free_port)
    "$PY" "$BENCH_DIR/delay_relay.py" --delay-ms "$DELAY_MS" --pair "$rp:$hp" --lifetime 3600 \
        </dev/null >"$dir/relay.log" 2>"$dir/relay.err" &
    local relay=$!
    STARTED_PIDS+=("$relay")
    relay_ready() { grep -q '^ready' "$dir/relay.log" 2>/dev/null || ! kill -0 "$relay" 2>/dev/null; }
    wait_until 10 relay_ready || die "the relay did not start in 10 s"
    url=$(on_port "${URL_OF[big]}" "$rp")
    file_sha=$(sha256sum "${PATH_OF[big]}" | cut -d' ' -f1)

    local pn
    pn=$(free_port)
    start_nginx "$dir/nginx" "
    upstream media_pool { server 127.0.0.1:$rp; keepalive 16; }
    server {
        listen 127.0.0.1:$pn;
        location / {
            proxy_pass http://media_pool;
            $(nginx_buffered_proxy)
            proxy_set_header Connection \"\";
            proxy_set_header Host $NAME:$rp;
        }
    }"
    local pc
    pc=$(free_port)
    start_companion "$dir/companion" "$pc" fake

    local -A READ_URL=(
        [companion]="http://127.0.0.1:$pc/proxy?u=$(urlencode "$url")"
        [nginx]="http://127.0.0.1:$pn${url#*:"$rp"}"
    )
    echo
    echo "1. a $FILE_MIB MiB read with 'Range: bytes=0-' from the throttled host (ranges over" \
         "10 MiB: 1 MiB at full speed, then $THROTTLE_RATE/s), relay +$DELAY_MS ms each way;" \
         "$REPS rounds, interleaved"
    local -A SECS=()
    local rep n out status size secs line
    for rep in $(seq "$REPS"); do
        for n in pieces companion nginx; do
            if [ "$n" = pieces ]; then
                line=$("$PY" "$BENCH_DIR/sequential_reads.py" --name pieces --url "$url" \
                       --file "${PATH_OF[big]}" --pieces "$PIECE" --timeout 60 --deadline 900) ||
                    die "reading the host in pieces failed: $line"
                secs=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["total_s"])' "$line")
                printf '  round %d %-10s %8.3f s  (%s reads of at most 10 MiB, bytes checked)  (load %s)\n' \
                    "$rep" "$n" "$secs" "$(( (bytes + PIECE - 1) / PIECE ))" "$(load)"
            else
                out=$dir/out.bin
                local before
                before=$(wc -l <"$dir/host/log.jsonl")
                read -r status size secs < <(curl_read "${READ_URL[$n]}" "bytes=0-" "$out")
                local verdict="bytes checked"
                if [ "$status" != 206 ] || [ "$size" != "$bytes" ]; then
                    verdict="FAILED: status $status, $size bytes"
                elif [ "$(sha256sum "$out" | cut -d' ' -f1)" != "$file_sha" ]; then
                    verdict="FAILED: wrong bytes"
                fi
                [ "$verdict" = "bytes checked" ] || [ "$n" = nginx ] || FAILED=$((FAILED + 1))
                printf '  round %d %-10s %8.3f s  %s; the host saw %s  (load %s)\n' "$rep" "$n" \
                    "$secs" "$verdict" "$(asked_of "$dir/host/log.jsonl" "$before")" "$(load)"
            fi
            SECS[$n]="${SECS[$n]:-} $secs"
        done
    done
    local mc mp mn
    # shellcheck disable=SC2086
    mc=$(median ${SECS[companion]})
    # shellcheck disable=SC2086
    mp=$(median ${SECS[pieces]})
    # shellcheck disable=SC2086
    mn=$(median ${SECS[nginx]})
    echo "  medians (load average now: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores):"
    printf '    companion %.3f s | pieces %.3f s | nginx pool %.3f s\n' "$mc" "$mp" "$mn"
    printf '    ratio companion/pieces %s (goal <= 1.2), companion/nginx %s (goal <= 0.2)\n' \
        "$(ratio "$mc" "$mp")" "$(ratio "$mc" "$mn")"
    failed_note
    stop_pid "$COMPANION_PID"
    stop_pid "$NGINX_PID"
    stop_pid "$relay"
}

# asked_of LOG FROM_LINE: what the requests logged after FROM_LINE asked for.
asked_of() {
    tail -n +"$(($2 + 1))" "$1" | "$PY" -c '
import json, re, sys
n = unbounded = largest = 0
statuses = {}
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") != "done":
        continue
    n += 1
    statuses[e["status"]] = statuses.get(e["status"], 0) + 1
    m = re.fullmatch(r"bytes=(\d+)-(\d+)", e["range"] or "")
    if not m:
        unbounded += 1
    else:
        largest = max(largest, int(m.group(2)) - int(m.group(1)) + 1)
print("%d requests (%s), largest bounded range %.2f MiB, %d without a bounded range" % (
    n, ", ".join("%s: %d" % kv for kv in sorted(statuses.items())), largest / 1048576, unbounded))'
}

# ==========================================================================================
# records_json FILE ID URL ID URL ...: the fake extractor's records, one progressive format
# of the host's file per video.
records_json() {
    local file=$1; shift
    "$PY" - "$file" "$EXTRACT_S" "$@" <<'EOF'
import json, sys
from urllib.parse import parse_qs, urlsplit
out, sleep, pairs = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
records = {}
for vid, url in zip(pairs[::2], pairs[1::2]):
    q = parse_qs(urlsplit(url).query)
    fmt = {'format_id': q['itag'][0], 'protocol': 'https', 'url': url, 'ext': 'mp4',
           'vcodec': 'avc1.42001E', 'acodec': 'mp4a.40.2', 'height': 360, 'fps': 25,
           'tbr': 600, 'filesize': int(q['clen'][0])}
    records[vid] = {'*': {'sleep': sleep, 'record': {
        'title': 'refresh check', 'duration': 60.0, 'is_live': False, 'formats': [fmt]}}}
tmp = out + '.tmp'
with open(tmp, 'w') as f:
    json.dump(records, f)
import os
os.replace(tmp, out)
EOF
}

# with_expire URL EPOCH TAG: the address with another expire= and a field telling it apart.
with_expire() { echo "$1" | sed -E "s/expire=[0-9]+/expire=$2/; s/\$/\&n=$3/"; }

progressive_url() {
    "$PY" -c 'import json,sys; p=json.load(sys.stdin); print(p["progressive"]["url"] if p.get("ok") else "")'
}

part_refresh() {
    FAILED=0
    local dir=$SCRATCH/refresh
    start_host "$dir/host" --mode strict --file "v=16M"
    local base=${URL_OF[v]} records=$dir/records.json pc
    records_json "$records"
    pc=$(free_port)
    start_companion "$dir/companion" "$pc" fake QVX_FAKE_RECORDS="$records" \
        QVX_FAKE_CALLS="$dir/calls.jsonl"
    local c=http://127.0.0.1:$pc span="bytes=0-1048575" want=1048576
    echo
    echo "2. a 1 MiB read through /proxy of an address whose expire= has passed, against one" \
         "/resolve of a new video plus one read of a live address (extraction ${EXTRACT_S} s);" \
         "$REPS rounds"
    local -A T=()
    local rep old live fresh ts tr tx status size secs s1 s2 verdict calls_before calls_after
    for rep in $(seq "$REPS"); do
        local expire=$(( $(date +%s) + EXPIRE_S ))
        old=$(with_expire "$base" "$expire" "a$rep")
        live=$(with_expire "$base" "$(( $(date +%s) + 21600 ))" "r$rep")
        records_json "$records" "rf$rep" "$old" "ref$rep" "$live"
        [ "$(curl -s "$c/resolve?v=rf$rep" | progressive_url)" = "$old" ] ||
            die "/resolve did not hand out the expiring address"
        # Wait until the address has expired, then the extractor hands out a new one.
        while [ "$(date +%s)" -le "$expire" ]; do sleep 0.1; done
        fresh=$(with_expire "$base" "$(( $(date +%s) + 21600 ))" "b$rep")
        records_json "$records" "rf$rep" "$fresh" "ref$rep" "$live"

        s1=$(now)
        [ "$(curl -s "$c/resolve?v=ref$rep" | progressive_url)" = "$live" ] ||
            die "/resolve of the reference video failed"
        s2=$(now)
        ts=$(awk -v a="$s1" -v b="$s2" 'BEGIN { print b - a }')
        read -r status size tr < <(curl_read "$c/proxy?u=$(urlencode "$live")" "$span" "$dir/ref.bin")
        [ "$status" = 206 ] && [ "$size" = "$want" ] || die "the reference read failed: $status"

        calls_before=$(wc -l <"$dir/calls.jsonl" 2>/dev/null || echo 0)
        read -r status size tx < <(curl_read "$c/proxy?u=$(urlencode "$old")" "$span" "$dir/old.bin")
        calls_after=$(wc -l <"$dir/calls.jsonl" 2>/dev/null || echo 0)
        verdict="answered $status, $size bytes"
        if [ "$status" = 206 ] && cmp -s "$dir/old.bin" "$dir/ref.bin"; then
            verdict="$verdict, bytes checked"
        else
            verdict="$verdict: FAILED"
            FAILED=$((FAILED + 1))
        fi
        local sum
        sum=$(awk -v a="$ts" -v b="$tr" 'BEGIN { print a + b }')
        printf '  round %d  expired read %.3f s (%s, %d extraction(s))  | /resolve %.3f s + read %.3f s = %.3f s  ratio %s  (load %s)\n' \
            "$rep" "$tx" "$verdict" "$((calls_after - calls_before))" "$ts" "$tr" "$sum" \
            "$(ratio "$tx" "$sum")" "$(load)"
        T[x]="${T[x]:-} $tx"
        T[sum]="${T[sum]:-} $sum"
    done
    local mx ms
    # shellcheck disable=SC2086
    mx=$(median ${T[x]})
    # shellcheck disable=SC2086
    ms=$(median ${T[sum]})
    printf '  medians: expired read %.3f s, /resolve + read %.3f s, ratio %s (goal <= 1.2; load %s, %d cores)%s\n' \
        "$mx" "$ms" "$(ratio "$mx" "$ms")" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$(failed_note)"
    grep -E 'proxy refresh' "$dir/companion/tmp/qvx-companion.log" | sed 's/^/  log: /' | head -5 || true
    stop_pid "$COMPANION_PID"
}

# ==========================================================================================
part_stall() {
    FAILED=0
    local dir=$SCRATCH/stall size=$((4 << 20)) half=$((2 << 20))
    start_host "$dir/host" --mode strict --file "s=4M" --stall "s:$half:60:$STALL_REPS"
    local url=${URL_OF[s]} pc file_sha
    file_sha=$(sha256sum "${PATH_OF[s]}" | cut -d' ' -f1)
    pc=$(free_port)
    start_companion "$dir/companion" "$pc" fake
    echo
    echo "3. a 4 MiB body through /proxy whose host stops sending for 60 s at 2 MiB; the" \
         "companion's default settings; $STALL_REPS rounds"
    local rep status size secs end stall_t took verdict
    local -a TOOK=()
    for rep in $(seq "$STALL_REPS"); do
        local before
        before=$(wc -l <"$dir/host/log.jsonl")
        read -r status size secs < <(curl_read "http://127.0.0.1:$pc/proxy?u=$(urlencode "$url")" \
                                     "bytes=0-$((size - 1))" "$dir/out.bin")
        end=$(now)
        stall_t=$(tail -n +"$((before + 1))" "$dir/host/log.jsonl" | "$PY" -c '
import json, sys
t = [e["stall_t"] for e in map(json.loads, sys.stdin) if e.get("event") == "stall"]
print(t[0] if t else "")')
        [ -n "$stall_t" ] || die "the host logged no stall in round $rep"
        verdict="status $status, $size bytes"
        if [ "$status" = 206 ] && [ "$(sha256sum "$dir/out.bin" | cut -d' ' -f1)" = "$file_sha" ]; then
            verdict="$verdict, bytes checked"
        else
            verdict="$verdict: FAILED"
            FAILED=$((FAILED + 1))
        fi
        took=$(awk -v a="$stall_t" -v b="$end" 'BEGIN { print b - a }')
        TOOK+=("$took")
        printf '  round %d  whole body %.2f s after the stall began (read %.2f s in all; %s)  (load %s)\n' \
            "$rep" "$took" "$secs" "$verdict" "$(load)"
    done
    printf '  median %.2f s after the stall began (goal <= 6 s; load %s, %d cores)%s\n' \
        "$(median "${TOOK[@]}")" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$(failed_note)"
    stop_pid "$COMPANION_PID"
}

for part in $PARTS; do
    case $part in
        read) part_read ;;
        refresh) part_refresh ;;
        stall) part_stall ;;
        *) die "unknown part $part (read, refresh, stall)" ;;
    esac
done
