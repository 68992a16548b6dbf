#!/usr/bin/env bash
# A real player over a 20 ms round trip to an HTTPS upstream: headless Chromium, the video
# element for a progressive MP4 and hls.js for an HLS ladder, as a new user's player meets
# each proxy (a new browser context per page: no cache, no browser connection left over).
#
#   origin  nginx serving the media over HTTPS (a test CA made here, a certificate for
#           r1.media.localhost) and the player page over plain HTTP;
#   relay   delay_relay.py between every proxy and the origin, DELAY_MS each way and one
#           round trip per new connection; one listening port per proxy, so the relay
#           counts the upstream connections each page made;
#   companion  the page asks /resolve (the fake extractor answers a record whose formats
#           and HLS master point at the origin through the relay; a new video id for every
#           page, so every answer is a fresh one), then plays the progressive format
#           through /proxy and the HLS master through /hls, as the extension's player does;
#           its trust in the test CA comes from SSL_CERT_FILE;
#   nginx_pool   nginx as a buffered reverse proxy with an upstream keep-alive pool
#           (keepalive 16, HTTP/1.1, Connection ""), verifying the upstream against the
#           test CA with TLS session reuse;
#   nginx_fresh  the same with nginx's default, a new upstream connection per request;
#   nginx_pool_head  nginx_pool whose answers carry the companion's head lines instead of
#           the upstream's validators: its CORS lines, "Cache-Control: no-store" and the
#           inert lines. The ratio to this peer tells what the proxies do apart from what
#           the browser does with the lines of a head.
# The proxying nginx runs PROXY_WORKERS workers (1): each worker keeps a pool and a TLS
# session of its own, so with one worker per core a new browser connection mostly lands on
# a worker with neither; one worker is the pool at its strongest for one player's traffic.
# nginx has no /resolve: its pages hand the element (or hls.js) nginx's own address of the
# same file directly. Every time is measured from the moment the address is handed over, so
# the companion's /resolve (printed apart) is not in its figures.
#
# Per proxy: PAGES pages of each kind, each with SEEKS seeks to a position not yet buffered;
# WARMUP rounds first, not counted. The browser reads about 4 MiB (15 s) ahead of a
# progressive file and then stops reading; a proxy can still finish an upstream read into
# the socket buffers on the way (several MiB on loopback) and keep its connection. With the
# default DURATION_S and seek targets (25% and 50% of the file) every read stops more than
# 60 s before the end of the file, so every progressive read is abandoned, by a seek or as
# the page closes, as in a video longer than what is watched. hls.js reads whole segments.
# By default (KIND_ORDER=mixed) each round plays a progressive page and then an HLS page
# through every proxy, so a pool holds for a progressive page the connections the HLS page
# before it left, and nothing the abandoned progressive reads used; with KIND_ORDER=apart
# every progressive round comes before the first HLS round, so the pool holds nothing for
# a progressive page.
#
# Figures: medians of the first frame, the first byte of each media request (the browser's
# own timing of it) and the seeks, and the ratios companion / nginx_pool (and to
# nginx_pool_head), printed and
# written to RESULTS_DIR/player_bench.json, with a plot of them in
# RESULTS_DIR/player_bench.png (drawn in the same Chromium). Loopback only; every process
# started here is ended by its pid (the driver and its browser by their process group).
#
# Environment: PAGES (6), SEEKS (2), WARMUP (1), DELAY_MS (10), DURATION_S (180),
#              TIMEOUT_MS (20000, each wait), RUN_LIMIT_S (1200, the whole driver),
#              HLS_BUFFER_S (15, hls.js's forward buffer, below the seek distance),
#              PROXY_WORKERS (1, the proxying nginx's workers), KIND_ORDER (mixed|apart),
#              RESULTS_DIR (bench/results), QVX_BIN, COMPANION_PRIORITY (peer|shipped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/routes_lib.sh"

PAGES=${PAGES:-6}
SEEKS=${SEEKS:-2}
WARMUP=${WARMUP:-1}
DELAY_MS=${DELAY_MS:-10}
DURATION_S=${DURATION_S:-180}
TIMEOUT_MS=${TIMEOUT_MS:-20000}
RUN_LIMIT_S=${RUN_LIMIT_S:-1200}
HLS_BUFFER_S=${HLS_BUFFER_S:-15}
PROXY_WORKERS=${PROXY_WORKERS:-1}
KIND_ORDER=${KIND_ORDER:-mixed}
case $KIND_ORDER in mixed | apart) ;; *) die "KIND_ORDER is mixed or apart" ;; esac
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
NAME=r1.media.localhost
CHROMIUM=/usr/bin/chromium
BROWSER_DIR=$ROOT/tests/browser

for tool in nginx openssl ffmpeg node; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done
[ -x "$CHROMIUM" ] || die "chromium is not installed ($CHROMIUM)"
host_line
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average before: $LOAD_BEFORE"
snapshot_binary

# playwright-core and hls.js, from the lockfile the browser tests use.
if [ ! -f "$BROWSER_DIR/node_modules/playwright-core/package.json" ] ||
   [ ! -f "$BROWSER_DIR/node_modules/hls.js/dist/hls.min.js" ]; then
    command -v npm >/dev/null || die "node_modules is missing and npm is not installed"
    (cd "$BROWSER_DIR" && timeout 600 npm ci --no-audit --no-fund </dev/null) ||
        die "npm ci failed in $BROWSER_DIR"
fi

# --- media, made here ---------------------------------------------------------------------
WWW=$SCRATCH/www
mkdir -p "$WWW/hls"
ff() { timeout 300 ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
H264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)
# Progressive H.264 + AAC, index up front, a key frame a second, about 2 Mbit/s of noise
# (so that the browser has not read ahead to the seek targets).
ff -f lavfi -i "testsrc2=size=640x360:rate=25,noise=alls=30:allf=t" \
   -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$DURATION_S" \
   "${H264[@]}" -g 25 -b:v 2M -maxrate 2M -bufsize 2M -c:a aac -b:a 64k \
   -movflags +faststart "$WWW/prog.mp4"
# The record's default video and audio formats (not played; they name the same host).
ff -i "$WWW/prog.mp4" -an -c copy -movflags +faststart "$WWW/video.mp4"
ff -i "$WWW/prog.mp4" -vn -c copy -movflags +faststart "$WWW/audio.m4a"
# HLS: a master and two renditions (800 and 300 kbit/s) of 2-second fMP4 segments.
(cd "$WWW" && ff -f lavfi -i "testsrc2=size=640x360:rate=25,noise=alls=20:allf=t" \
   -f lavfi -i "sine=frequency=660:sample_rate=44100" -t "$DURATION_S" \
   -filter_complex '[0:v]split=2[a][b];[b]scale=320:180[b2]' \
   -map '[a]' -map '[b2]' -map 1:a -map 1:a \
   "${H264[@]}" -g 50 -keyint_min 50 -sc_threshold 0 -b:v:0 800k -b:v:1 300k \
   -c:a aac -b:a 64k -var_stream_map 'v:0,a:0 v:1,a:1' -f hls -hls_time 2 \
   -hls_playlist_type vod -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
   -master_pl_name master.m3u8 -hls_segment_filename 'hls/v%v/seg%03d.m4s' 'hls/v%v/index.m3u8')
[ -s "$WWW/hls/master.m3u8" ] || die "ffmpeg made no HLS master"
chmod -R a+rX "$WWW"
PROG_SIZE=$(stat -c %s "$WWW/prog.mp4")
echo "media: progressive $((PROG_SIZE / 1024)) KiB over ${DURATION_S} s;" \
     "HLS $(find "$WWW/hls/v0" -name '*.m4s' | wc -l) segments per rendition"

# --- the page -----------------------------------------------------------------------------
PAGE=$SCRATCH/page
mkdir -p "$PAGE"
cp "$BENCH_DIR/player_bench.html" "$BENCH_DIR/player_bench_page.js" "$BROWSER_DIR/player.js" \
   "$BROWSER_DIR/node_modules/hls.js/dist/hls.min.js" "$PAGE/"
chmod -R a+rX "$PAGE"

# --- the origin, and the relay in front of it ---------------------------------------------
make_test_ca "$SCRATCH/tls" "$NAME"
CA=$SCRATCH/tls/ca.crt
MEDIA_TYPES="types { video/mp4 mp4 m4s; audio/mp4 m4a; application/vnd.apple.mpegurl m3u8;
                  text/html html; text/javascript js; }"
POS=$(free_port)
PPAGE=$(free_port)
start_nginx "$SCRATCH/origin" "
    server {
        listen 127.0.0.1:$POS ssl;
        ssl_certificate $SCRATCH/tls/server.crt;
        ssl_certificate_key $SCRATCH/tls/server.key;
        keepalive_timeout 300s;
        $MEDIA_TYPES
        root $WWW;
    }
    server {
        listen 127.0.0.1:$PPAGE;
        $MEDIA_TYPES
        root $PAGE;
    }"
RC=$(free_port)
RP=$(free_port)
RF=$(free_port)
RH=$(free_port)
RELAY_LOG=$SCRATCH/relay.log
"$PY" "$BENCH_DIR/delay_relay.py" --delay-ms "$DELAY_MS" \
    --pair "$RC:$POS" --pair "$RP:$POS" --pair "$RF:$POS" --pair "$RH:$POS" \
    --lifetime $((RUN_LIMIT_S + 120)) </dev/null >"$RELAY_LOG" 2>"$SCRATCH/relay.err" &
RELAY_PID=$!
STARTED_PIDS+=("$RELAY_PID")
relay_ready() { grep -q '^ready' "$RELAY_LOG" 2>/dev/null || ! kill -0 "$RELAY_PID" 2>/dev/null; }
wait_until 10 relay_ready || die "the relay did not start in 10 s"
kill -0 "$RELAY_PID" 2>/dev/null || die "the relay ended: $(cat "$SCRATCH/relay.err")"

# --- the nginx proxies --------------------------------------------------------------------
PPOOL=$(free_port)
PFRESH=$(free_port)
PHEAD=$(free_port)
CORS="add_header Access-Control-Allow-Origin * always;
            add_header Access-Control-Expose-Headers 'content-length, content-range, accept-ranges' always;"
# The companion's own head lines on a media answer, for the pool that gives nginx's answers
# the same head: its CORS lines, no-store and the inert lines, and none of the upstream's
# validators.
COMPANION_HEAD="proxy_hide_header ETag;
            proxy_hide_header Last-Modified;
            $CORS
            add_header Access-Control-Allow-Private-Network true always;
            add_header Access-Control-Allow-Headers 'range, content-type' always;
            add_header Access-Control-Allow-Methods 'GET, OPTIONS' always;
            add_header Cache-Control no-store always;
            add_header X-Content-Type-Options nosniff always;
            add_header Content-Security-Policy sandbox always;"
# A proxying server on port $1 with a keep-alive pool (upstream $2) to relay port $3, its
# answers given the head lines $4.
pool_server() {
    echo "upstream $2 { server 127.0.0.1:$3; keepalive 16; }
    server {
        listen 127.0.0.1:$1;
        location / {
            proxy_pass https://$2;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$CA" "$NAME")
            proxy_set_header Connection \"\";
            proxy_set_header Host $NAME:$3;
            $4
        }
    }"
}
NGINX_WORKERS=$PROXY_WORKERS start_nginx "$SCRATCH/proxy" "
    $(pool_server "$PPOOL" relay_pool "$RP" "$CORS")
    server {
        listen 127.0.0.1:$PFRESH;
        location / {
            proxy_pass https://127.0.0.1:$RF;
            $(nginx_buffered_proxy)
            $(nginx_tls_upstream "$CA" "$NAME")
            proxy_set_header Host $NAME:$RF;
            $CORS
        }
    }
    $(pool_server "$PHEAD" relay_pool_head "$RH" "$COMPANION_HEAD")"

# --- the companion ------------------------------------------------------------------------
UPSTREAM=https://$NAME:$RC
RECORDS=$SCRATCH/records.json
"$PY" - "$RECORDS" "$UPSTREAM" "$DURATION_S" "$PROG_SIZE" $((WARMUP + PAGES)) <<'EOF'
import json, sys
out, base, duration, size, rounds = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
record = {
    'title': 'Player benchmark', 'duration': duration, 'is_live': False,
    'manifest_url': base + '/hls/master.m3u8',
    'formats': [
        {'format_id': '18', 'protocol': 'https', 'url': base + '/prog.mp4',
         'vcodec': 'avc1.42c01e', 'acodec': 'mp4a.40.2', 'height': 360, 'fps': 25,
         'tbr': 2100, 'ext': 'mp4', 'filesize': size},
        {'format_id': '134', 'protocol': 'https', 'url': base + '/video.mp4',
         'vcodec': 'avc1.42c01e', 'acodec': 'none', 'height': 360, 'fps': 25,
         'tbr': 2000, 'ext': 'mp4'},
        {'format_id': '140', 'protocol': 'https', 'url': base + '/audio.m4a',
         'vcodec': 'none', 'acodec': 'mp4a.40.2', 'abr': 64, 'ext': 'm4a'},
    ],
}
# A video id per page (the driver's "pb<round><p|h>") and one for the check below.
ids = ['pbcheck'] + ['pb%d%s' % (r, k) for r in range(rounds) for k in 'ph']
json.dump({i: {'*': {'record': record}} for i in ids}, open(out, 'w'))
EOF
PC=$(free_port)
start_companion "$SCRATCH/companion" "$PC" fake SSL_CERT_FILE="$CA" QVX_FAKE_RECORDS="$RECORDS"
COMPANION=http://127.0.0.1:$PC
"$PY" - "$COMPANION/resolve?v=pbcheck" "$UPSTREAM" "$COMPANION" <<'EOF' || die "/resolve gave an unexpected answer"
import json, sys, urllib.request
body = json.load(urllib.request.urlopen(sys.argv[1], timeout=30))
assert body['progressive']['url'] == sys.argv[2] + '/prog.mp4', body
assert body['hls'].startswith(sys.argv[3] + '/hls?u='), body
EOF

# --- the player ---------------------------------------------------------------------------
NO_SANDBOX=false
[ "$(id -u)" = 0 ] && NO_SANDBOX=true
mkdir -p "$RESULTS_DIR"
CONFIG=$SCRATCH/player_bench.json
"$PY" - "$CONFIG" <<EOF
import json, sys
json.dump({
    'browserModules': '$BROWSER_DIR/node_modules',
    'pageUrl': 'http://127.0.0.1:$PPAGE/player_bench.html',
    'chromium': '$CHROMIUM', 'noSandbox': $([ "$NO_SANDBOX" = true ] && echo True || echo False),
    'timeoutMs': $TIMEOUT_MS, 'hlsBufferS': $HLS_BUFFER_S, 'pages': $PAGES, 'seeks': $SEEKS, 'warmup': $WARMUP,
    'rttMs': 2 * $DELAY_MS,
    'fractions': {'progressive': [0.25, 0.5, 0.75, 0.1], 'hls': [0.8, 0.6, 0.4, 0.9]},
    'media': {'durationS': $DURATION_S, 'progressiveBytes': $PROG_SIZE,
              'progressive': 'H.264 640x360 about 2 Mbit/s + AAC, faststart, key frame every 1 s',
              'hls': 'fMP4, 2 s segments, 800 and 300 kbit/s renditions; hls.js held at the top '
                     'one, its forward buffer capped at $HLS_BUFFER_S s'},
    'proxies': [
        {'name': 'companion', 'label': 'companion (/resolve, /proxy, /hls)',
         'companion': '$COMPANION', 'relayPort': $RC},
        {'name': 'nginx_pool', 'label': 'nginx, keep-alive pool',
         'progressiveSrc': 'http://127.0.0.1:$PPOOL/prog.mp4',
         'hlsSrc': 'http://127.0.0.1:$PPOOL/hls/master.m3u8', 'relayPort': $RP},
        {'name': 'nginx_fresh', 'label': 'nginx, fresh connections',
         'progressiveSrc': 'http://127.0.0.1:$PFRESH/prog.mp4',
         'hlsSrc': 'http://127.0.0.1:$PFRESH/hls/master.m3u8', 'relayPort': $RF},
        {'name': 'nginx_pool_head', 'label': "nginx pool, the companion's head",
         'progressiveSrc': 'http://127.0.0.1:$PHEAD/prog.mp4',
         'hlsSrc': 'http://127.0.0.1:$PHEAD/hls/master.m3u8', 'relayPort': $RH},
    ],
    'proxyWorkers': '$PROXY_WORKERS', 'kindOrder': '$KIND_ORDER',
    'ratioOf': 'companion', 'ratioTo': 'nginx_pool', 'sameHeadTo': 'nginx_pool_head',
    'relayLog': '$RELAY_LOG', 'cores': $(nproc), 'loadBefore': '$LOAD_BEFORE',
    'binary': 'binary sha256 $(sha256sum "$QVX_RUN" | cut -c1-12)',
    'outJson': '$RESULTS_DIR/player_bench.json', 'outPng': '$RESULTS_DIR/player_bench.png',
}, open(sys.argv[1], 'w'), indent=1)
EOF

echo
echo "path: proxy -> relay (+$DELAY_MS ms each way) -> nginx origin over HTTPS;" \
     "$PAGES pages x $SEEKS seeks per proxy and kind, $WARMUP warm-up round(s), interleaved"
# The driver and the browser it starts get a process group of their own (setsid), ended
# by its id if anything is left when this script exits.
DRIVER_PID=
end_driver() {
    if [ -n "$DRIVER_PID" ]; then
        kill -TERM -- "-$DRIVER_PID" 2>/dev/null || true
        sleep 0.5
        kill -KILL -- "-$DRIVER_PID" 2>/dev/null || true
    fi
}
trap 'end_driver; cleanup' EXIT
setsid timeout -k 10 "$RUN_LIMIT_S" node "$BENCH_DIR/player_bench.js" "$CONFIG" </dev/null &
DRIVER_PID=$!
rc=0
wait "$DRIVER_PID" || rc=$?
[ "$rc" = 0 ] || die "the driver failed (exit $rc)"
DRIVER_PID=
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
