"""Playback in a real browser: Chromium, driven by tests/browser/play.js, plays media that a
local upstream serves through the companion's /proxy, /hls and /index routes.

Media are made by ffmpeg at test time. The upstream is an HTTP server with Range support on
127.0.0.1, addressed as r1.media.localhost; the page (tests/browser/player.html, with hls.js
from node_modules) is served from another loopback port and learns every media address from
/resolve, where the fake extractor answers a record that points at the upstream.

The last checks show the browser's local-network rules in three contexts: the page server
counted as a public address, with the loopback permission granted to the page and with it
denied, and a page of the native-messaging checks' extension."""
import json
import os
import struct
import subprocess
import sys
from urllib.parse import quote, unquote, urlsplit

import pytest

from conftest import ROOT, free_port
from fake_upstream import FakeUpstream, files
sys.path.insert(0, str(ROOT / 'tests' / 'fixtures'))
from media_host import MediaHost  # noqa: E402
from native_browser import (BROWSER_DIR, CHROMIUM, NODE,  # noqa: E402
                            install_browser_deps, make_extension, origin)
from processes import end_group
VIDEO_ID = 'playback01'
UPSTREAM_UA = 'Mozilla/5.0'
WAIT_MS = 20000

if not (os.path.isfile(CHROMIUM) and os.access(CHROMIUM, os.X_OK)):
    pytest.skip('chromium is not installed (%s)' % CHROMIUM, allow_module_level=True)
if NODE is None:
    pytest.skip('node is not installed', allow_module_level=True)


# ---------------------------------------------------------------- media made by ffmpeg

def ffmpeg(*args, cwd):
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', *args],
                   cwd=cwd, check=True, timeout=120)


def top_level_boxes(data):
    """(offset, size, type) of each top-level ISO BMFF box."""
    boxes, offset = [], 0
    while offset + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[offset:offset + 8])
        if size == 1:
            size = struct.unpack('>Q', data[offset + 8:offset + 16])[0]
        if size == 0:
            size = len(data) - offset
        boxes.append((offset, size, kind.decode('latin-1')))
        offset += size
    return boxes


def avc_codec(data):
    """The RFC 6381 codec text of the first avcC box: avc1.PPCCLL."""
    at = data.find(b'avcC')
    assert at > 0, 'no avcC box'
    return 'avc1.' + data[at + 5:at + 8].hex()


@pytest.fixture(scope='module')
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp('media')
    h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25']
    # Progressive H.264 + AAC with the index up front, noisy enough (about 2 Mbit/s) that
    # the browser cannot have read the last quarter by the time it seeks there.
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25,noise=alls=30:allf=t',
           '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '40',
           *h264, '-b:v', '2M', '-maxrate', '2M', '-bufsize', '2M',
           '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', 'prog.mp4', cwd=root)
    # Video-only fragmented MP4 with a global index: one fragment per second.
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25', '-t', '10', *h264, '-an',
           '-movflags', 'frag_keyframe+empty_moov+default_base_moof+global_sidx',
           'frag.mp4', cwd=root)
    # HLS: a master and two renditions of 2-second MPEG-TS segments.
    (root / 'hls').mkdir()
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25',
           '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100', '-t', '12',
           '-filter_complex', '[0:v]split=2[a][b];[b]scale=320:180[b2]',
           '-map', '[a]', '-map', '[b2]', '-map', '1:a', '-map', '1:a',
           *h264, '-b:v:0', '800k', '-b:v:1', '300k', '-c:a', 'aac', '-b:a', '64k',
           '-var_stream_map', 'v:0,a:0 v:1,a:1', '-f', 'hls', '-hls_time', '2',
           '-hls_playlist_type', 'vod', '-master_pl_name', 'master.m3u8',
           '-hls_segment_filename', 'hls/v%v/seg%03d.ts', 'hls/v%v/index.m3u8', cwd=root)
    frag = (root / 'frag.mp4').read_bytes()
    boxes = top_level_boxes(frag)
    return {
        'root': root,
        'prog_size': (root / 'prog.mp4').stat().st_size,
        'prog_codec': avc_codec((root / 'prog.mp4').read_bytes()[:200000]),
        'frag': frag,
        'frag_codec': avc_codec(frag),
        'frag_kinds': [k for _, _, k in boxes],
        'moofs': [o for o, _, k in boxes if k == 'moof'],
    }


# ---------------------------------------------------------------- loopback HTTP servers

@pytest.fixture
def upstream(media):
    with FakeUpstream(fallback=files(media['root'])) as host:
        yield {'base': host.base, 'port': host.port, 'log': host.log}


@pytest.fixture(scope='module')
def page_server(browser_deps):
    with FakeUpstream(fallback=files(BROWSER_DIR), name='127.0.0.1') as pages:
        yield pages.base


@pytest.fixture(scope='module')
def browser_deps():
    """playwright-core and hls.js, installed from the lockfile when node_modules lacks them."""
    install_browser_deps(os.path.join('hls.js', 'dist', 'hls.min.js'))


# ---------------------------------------------------------------- the companion

@pytest.fixture
def companion(scratch, tmp_path, upstream, media):
    base = upstream['base']
    record = {
        'title': 'Playback check',
        'duration': 40.0,
        'is_live': False,
        'manifest_url': base + '/hls/master.m3u8',
        'formats': [
            {'format_id': '18', 'protocol': 'https', 'url': base + '/prog.mp4',
             'vcodec': media['prog_codec'], 'acodec': 'mp4a.40.2', 'height': 360,
             'fps': 25, 'tbr': 2100, 'ext': 'mp4', 'filesize': media['prog_size']},
            {'format_id': '160', 'protocol': 'https', 'url': base + '/frag.mp4',
             'vcodec': media['frag_codec'], 'acodec': 'none', 'height': 180, 'fps': 25,
             'tbr': 600, 'ext': 'mp4', 'filesize': len(media['frag'])},
        ],
    }
    records = tmp_path / 'records.json'
    records.write_text(json.dumps({VIDEO_ID: {'*': {'record': record}}}), encoding='utf-8')
    scratch.env['QVX_FAKE_RECORDS'] = str(records)
    # Nothing answers here: the background update check fails at once, on loopback.
    scratch.env['QVX_PACKAGE_INDEX'] = 'https://index.web.localhost:%d' % free_port()
    server = scratch.start_server()
    status, _, body = server.get('/resolve?v=' + VIDEO_ID)
    assert status == 200, body
    payload = json.loads(body)
    assert payload['progressive']['url'] == base + '/prog.mp4', payload
    assert payload['video']['url'] == base + '/frag.mp4', payload
    assert payload['hls'].startswith(server.base + '/hls?u='), payload
    return server


# ---------------------------------------------------------------- the browser

def run_play_js(procs, tmp_path, page_server, check, **cfg):
    """Runs one check of play.js in a fresh browser profile (its process goes into
    `procs`, for the caller to end); answers its result, which must be ok."""
    profile = tmp_path / ('profile-' + check)
    profile.mkdir()
    cfg = dict(dict(check=check, pageUrl=page_server + '/player.html', profileDir=str(profile),
                    chromium=CHROMIUM, timeoutMs=WAIT_MS), **cfg)
    p = subprocess.Popen([NODE, str(BROWSER_DIR / 'play.js'), json.dumps(cfg)],
                         cwd=BROWSER_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    procs.append(p)
    out, err = p.communicate(timeout=90)
    lines = out.strip().splitlines()
    assert lines, 'play.js printed nothing; stderr:\n' + err
    result = json.loads(lines[-1])
    assert result['ok'], 'browser check failed: %s\nsnapshot: %s\nstderr:\n%s' % (
        result.get('error'), json.dumps(result.get('snapshot')), err[-4000:])
    return result


@pytest.fixture
def play(companion, page_server, tmp_path):
    """Runs one check of play.js in a fresh browser profile; ends it by its pid."""
    procs = []

    def run(check, **extra):
        return run_play_js(procs, tmp_path, page_server, check, companion=companion.base,
                           id=VIDEO_ID, **extra)

    yield run
    for p in procs:
        # Its own process group: the browser it started goes with it.
        end_group(p)


def companion_requests(result, companion, page_base):
    """The page's network requests, split into those to the companion and those elsewhere
    (the page's own files, and blob: and data: addresses, left out)."""
    mine, others = [], []
    for r in result['requests']:
        if r['url'].startswith((page_base + '/', 'blob:', 'data:')):
            continue
        (mine if r['url'].startswith(companion.base + '/') else others).append(r)
    return mine, others


def bounded_range_len(value):
    first, _, last = value[len('bytes='):].partition('-')
    return int(last) - int(first) + 1 if first and last else float('inf')


def range_start(value):
    return int(value[len('bytes='):].split('-')[0])


# ---------------------------------------------------------------- the checks

def upstream_reads(upstream):
    """The upstream's log without the companion's warm-ups of its connection pool (each asks
    for the first byte of an address the page was given or read, as a media request does)."""
    log = list(upstream['log'])
    warm = [e for e in log if e['range'] == 'bytes=0-0']
    assert all(e['ua'] == UPSTREAM_UA for e in warm), 'a request bypassed the companion'
    return [e for e in log if e['range'] != 'bytes=0-0']


def test_progressive_mp4_through_proxy_plays_and_seeks(play, upstream, media, companion,
                                                       page_server):
    result = play('progressive')

    assert result['first']['currentTime'] > 1.0
    assert result['started']['src'].startswith(companion.base + '/proxy?u=')
    assert result['duration'] == pytest.approx(40.0, abs=0.5)
    target = result['target']
    assert target >= 25
    # The seek went past everything that had been read, then playback went on from there.
    assert all(end < target for _, end in result['before']['buffered']), result['before']
    assert result['after']['currentTime'] > target + 1.0
    assert not result['after']['errors']

    log = upstream_reads(upstream)
    assert log and all(e['path'] == '/prog.mp4' for e in log), log
    assert all(e['ua'] == UPSTREAM_UA for e in log), 'a request bypassed the companion'
    after_seek = [e for e in log if e['t'] >= result['seekWall'] and e['range']
                  and range_start(e['range']) > 0]
    assert after_seek, 'no Range request after the seek: %s' % log
    # Three quarters into a file of nearly constant bit rate lies well past its middle.
    assert max(range_start(e['range']) for e in after_seek) > media['prog_size'] // 2, log
    assert all(e['status'] == 206 for e in after_seek)

    mine, others = companion_requests(result, companion, page_server)
    assert not others, others
    media_reads = [r for r in mine if r['type'] == 'media']
    assert media_reads and all('/proxy?u=' in r['url'] for r in media_reads), mine


def test_hls_through_companion_with_hls_js(play, upstream, companion, page_server):
    result = play('hls')

    levels = result['started']['levels']
    assert sorted(l['height'] for l in levels) == [180, 360]
    assert all(l['url'].startswith(companion.base + '/hls?u=') for l in levels), levels
    assert result['first']['currentTime'] > 1.0
    assert result['switchedTo'] != result['firstLevel']
    assert result['after']['currentTime'] > result['atSwitch']['currentTime'] + 1.0
    assert not result['after']['errors'], result['after']

    # Every request the page made, apart from its own files, went to the companion.
    mine, others = companion_requests(result, companion, page_server)
    assert not others, others
    paths = [urlsplit(r['url']).path for r in mine]
    assert paths.count('/resolve') == 1
    assert paths.count('/hls') >= 3, paths       # the master and both renditions
    assert paths.count('/proxy') >= 2, paths     # segments
    assert set(paths) == {'/resolve', '/hls', '/proxy'}, paths

    # And the upstream was read by the companion only, for every playlist and segment.
    log = upstream_reads(upstream)
    assert all(e['ua'] == UPSTREAM_UA for e in log), 'a request bypassed the companion'
    seen = {e['path'] for e in log}
    assert {'/hls/master.m3u8', '/hls/v0/index.m3u8', '/hls/v1/index.m3u8'} <= seen, seen
    assert any(p.startswith('/hls/v0/seg') for p in seen), seen
    assert any(p.startswith('/hls/v1/seg') for p in seen), seen
    # Playlists are read whole; segments through /proxy as one bounded range of at most a
    # piece each.
    assert all(e['status'] == (206 if e['range'] else 200) for e in log), log
    assert all(bounded_range_len(e['range']) <= 10485760 for e in log if e['range']), log
    # Each segment the page read through /proxy was fetched from the upstream.
    proxied = {unquote(r['url'].split('/proxy?u=', 1)[1]) for r in mine
               if '/proxy?u=' in r['url']}
    assert {urlsplit(u).path for u in proxied} <= seen


def test_fragmented_mp4_segments_into_media_source(play, upstream, media, companion,
                                                    page_server):
    assert media['frag_kinds'][:3] == ['ftyp', 'moov', 'sidx'], media['frag_kinds']
    result = play('mse', segments=3)
    started = result['started']

    assert started['supported'] is True
    assert started['mime'] == 'video/mp4; codecs="%s"' % media['frag_codec']
    # The table from /index matches the file: segments begin where its fragments do.
    index = started['index']
    moofs = media['moofs']
    assert index['initEnd'] == moofs[0]
    assert [s[1] for s in index['segments']] == moofs
    assert index['segments'][0][0] == 0.0 and index['segments'][3][0] == 3.0

    size = len(media['frag'])
    bounds = [0] + moofs[:4]
    expected = [(bounds[i], bounds[i + 1]) for i in range(4)]
    assert [f['range'] for f in started['fetches']] == [
        'bytes=%d-%d' % (s, e - 1) for s, e in expected]
    for f, (s, e) in zip(started['fetches'], expected):
        assert f['status'] == 206, f
        assert f['contentRange'] == 'bytes %d-%d/%d' % (s, e - 1, size), f
        assert f['length'] == e - s, f

    assert result['first']['currentTime'] > 1.0
    assert not result['first']['errors']
    buffered = result['first']['buffered']
    assert len(buffered) == 1 and buffered[0][1] == pytest.approx(3.0, abs=0.1), buffered

    # The companion forwarded each Range as the page sent it (and read the index once).
    log = upstream_reads(upstream)
    assert all(e['ua'] == UPSTREAM_UA and e['path'] == '/frag.mp4' for e in log), log
    ranges = [e['range'] for e in log]
    assert ranges[0] == 'bytes=0-1500000'
    assert ranges[1:] == [f['range'] for f in started['fetches']], ranges
    mine, others = companion_requests(result, companion, page_server)
    assert not others, others


# ---------------------------------------------------------------- local-network rules
#
# Chromium asks the user before a public page may reach a loopback address, and answers its
# fetch with a failure of its own when the user says no; extension pages are exempt. The
# page server is on loopback, so Chromium is told to count it as a public address.

def public(page_server):
    return urlsplit(page_server).port


def test_public_page_with_the_loopback_permission_resolves_and_plays_hls(play, upstream,
                                                                       companion, page_server):
    result = play('hls', publicPagePort=public(page_server), loopbackPermission='granted')

    assert result['first']['currentTime'] > 1.0
    assert result['after']['currentTime'] > result['atSwitch']['currentTime'] + 1.0
    assert not result['after']['errors'], result['after']
    assert result['blocked'] == []
    mine, others = companion_requests(result, companion, page_server)
    assert not others, others
    assert {urlsplit(r['url']).path for r in mine} == {'/resolve', '/hls', '/proxy'}, mine
    assert all(e['ua'] == UPSTREAM_UA for e in upstream['log'])


def test_public_page_without_the_permission_cannot_fetch_from_the_companion(play, companion,
                                                                          page_server):
    # The browser's rule, not the companion's: the request fails in the browser.
    path = '/resolve?v=' + VIDEO_ID
    result = play('fetch', path=path, publicPagePort=public(page_server),
                  loopbackPermission='denied')

    assert result['fetched'] == {'error': 'TypeError: Failed to fetch'}, result['fetched']
    assert result['blocked'] == [{'url': companion.base + path,
                                  'corsError': 'LocalNetworkAccessPermissionDenied'}]


def test_extension_page_fetches_from_the_companion_without_a_permission(play, companion,
                                                                       page_server, tmp_path):
    # The test extension of the native-messaging checks, in a browser that counts the page
    # server as public (as above), with nothing set for the local-network permission.
    folder, ext_id = make_extension(tmp_path)
    result = play('fetch', path='/health', pageUrl=origin(ext_id) + 'page.html',
                  extensionDir=str(folder), publicPagePort=public(page_server))

    assert result['origin'] == origin(ext_id).rstrip('/')
    assert result['fetched']['status'] == 200, result['fetched']
    assert json.loads(result['fetched']['body'])['app'] == 'qvx-companion'
    assert result['blocked'] == []


def test_progressive_mp4_from_a_strict_media_host_plays_through_four_seeks(
        scratch, media, page_server, tmp_path):
    """The host refuses what a player asks of it by itself (an open range, more than a
    piece): through the companion the element still plays and seeks."""
    procs = []
    try:
        with MediaHost(mode='strict') as host:
            host.add('prog', path=media['root'] / 'prog.mp4')
            server = scratch.start_server()
            src = server.base + '/proxy?u=' + quote(host.url('prog'), safe='')
            result = run_play_js(procs, tmp_path, page_server, 'seeks', src=src,
                                 seeks=[0.8, 0.3, 0.6, 0.1], companion=server.base, id='')
            log = list(host.log)
    finally:
        for p in procs:
            end_group(p)
    assert [s['target'] for s in result['seeks']] == [32, 12, 24, 4]
    assert all(s['currentTime'] > s['target'] + 1.0 for s in result['seeks'])
    assert not result['last']['errors']
    # The strict host served every request: none was open, unbounded or above a piece.
    assert log and all(e['status'] == 206 for e in log), [(e['range'], e['status']) for e in log]
