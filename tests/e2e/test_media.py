"""The media routes of the built binary, read end to end: an HLS stream and a fragmented MP4
made by ffmpeg at test time, served by a local upstream with range support on a
*.media.localhost name, and read through the companion as a player would."""
import json
import re
import shutil
import struct
import subprocess
import urllib.parse

import pytest

from fake_upstream import FakeUpstream, files

FFMPEG = shutil.which('ffmpeg')
pytestmark = pytest.mark.skipif(FFMPEG is None, reason='needs ffmpeg')

LAVFI_INPUTS = ['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25',
                '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100']


def ffmpeg(*args, cwd):
    subprocess.run([FFMPEG, '-v', 'error', '-nostdin', '-y', *args], cwd=cwd, check=True,
                   capture_output=True, timeout=120)


@pytest.fixture(scope='module')
def media(tmp_path_factory):
    """An HLS stream (master and two renditions of 3 s, 1 s segments) and a fragmented MP4
    of 4 s with a key frame every second."""
    root = tmp_path_factory.mktemp('media')
    hls = root / 'hls'
    hls.mkdir()
    ffmpeg(*LAVFI_INPUTS, '-t', '3',
           '-filter_complex', '[0:v]split=2[a][b];[b]scale=80:60[small]',
           '-map', '[a]', '-map', '1:a', '-map', '[small]', '-map', '1:a',
           '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p',
           '-b:v:0', '300k', '-b:v:1', '100k', '-c:a', 'aac',
           '-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod',
           '-master_pl_name', 'master.m3u8', '-var_stream_map', 'v:0,a:0 v:1,a:1',
           '-hls_segment_filename', 'v%v/seg%d.ts', 'v%v/index.m3u8', cwd=hls)
    ffmpeg(*LAVFI_INPUTS, '-t', '4',
           '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
           '-movflags', 'frag_keyframe+empty_moov+default_base_moof+global_sidx', 'frag.mp4', cwd=root)
    return root


class Upstream(FakeUpstream):
    def __init__(self, root):
        super().__init__(fallback=files(root))

    @property
    def seen(self):
        """(path, Range header) of every request, in arrival order."""
        return [(e['path'], e['range']) for e in self.log]


@pytest.fixture
def upstream(media):
    u = Upstream(media)
    yield u
    u.close()


def quoted(url):
    return urllib.parse.quote(url, safe='')


def uris_of(playlist):
    """Every address a player would read: the URI lines and the URI="..." attributes."""
    for line in playlist.split('\n'):
        line = line.strip()
        if not line:
            continue
        if line.startswith('#'):
            yield from re.findall(r'URI="([^"]+)"', line)
        else:
            yield line


def top_level_boxes(data):
    offset = 0
    while offset + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[offset:offset + 8])
        yield offset, kind
        if size == 0:
            break
        offset += size


def quiet_log(scratch):
    """The log lines that report an error: a clean run has none."""
    return [line for line in scratch.log_text().splitlines() if 'error' in line]


def test_hls_stream_is_read_whole_through_the_companion(scratch, media, upstream):
    server = scratch.start_server()
    local = server.base + '/'
    master = upstream.url('/hls/master.m3u8')

    # Follow every rewritten address, as a player would, and check each byte that comes back.
    queue = ['/hls?u=' + quoted(master)]
    playlists, segments = [], []
    while queue:
        target = queue.pop(0)
        status, headers, body = server.get(target)
        assert status == 200, (target, body)
        route, query = target.split('?', 1)
        upstream_url = urllib.parse.parse_qs(query)['u'][0]
        assert upstream_url.startswith(upstream.url('/hls/'))
        relative = upstream_url[len(upstream.url('/hls/')):]
        if route == '/hls':
            assert dict(headers)['Content-Type'] == 'application/vnd.apple.mpegurl'
            playlists.append(relative)
            for uri in uris_of(body.decode('utf-8')):
                assert uri.startswith((local + 'hls?u=', local + 'proxy?u=')), uri
                queue.append(uri[len(local) - 1:])
        else:
            assert route == '/proxy'
            assert body == (media / 'hls' / relative).read_bytes(), relative
            segments.append(relative)

    made = media / 'hls'
    assert sorted(playlists) == sorted(str(p.relative_to(made)) for p in made.rglob('*.m3u8'))
    assert sorted(segments) == sorted(str(p.relative_to(made)) for p in made.rglob('*.ts'))
    assert len(segments) >= 4

    # A real demuxer reads the stream from the companion's address alone and decodes it.
    before = len(upstream.seen)
    run = subprocess.run([FFMPEG, '-v', 'error', '-nostdin', '-i', server.base + '/hls?u=' + quoted(master),
                          '-f', 'null', '-'], capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode(errors='replace')
    assert run.stderr == b''
    read_by_ffmpeg = [path for path, _ in upstream.seen[before:]]
    assert '/hls/master.m3u8' in read_by_ffmpeg
    assert any(path.endswith('.ts') for path in read_by_ffmpeg)
    assert quiet_log(scratch) == []


def test_index_and_a_ranged_read_of_the_first_segment(scratch, media, upstream):
    server = scratch.start_server()
    data = (media / 'frag.mp4').read_bytes()
    url = upstream.url('/frag.mp4')

    status, headers, body = server.get('/index?u=' + quoted(url))
    assert status == 200, body
    assert dict(headers)['Content-Type'] == 'application/json'
    payload = json.loads(body)
    assert list(payload) == ['ok', 'initEnd', 'segments']
    assert payload['ok'] is True
    # The table, checked against the file's own layout: one fragment per key frame, each a
    # top-level moof box, the first right after the header part.
    moofs = [offset for offset, kind in top_level_boxes(data) if kind == b'moof']
    assert payload['initEnd'] == moofs[0]
    assert [start for _, start in payload['segments']] == moofs
    # A key frame every second; the encoder may shift later starts by a frame or so.
    times = [time for time, _ in payload['segments']]
    assert times[0] == 0.0
    assert [round(t) for t in times] == [0, 1, 2, 3]
    assert all(t == round(t, 2) and abs(t - round(t)) < 0.1 for t in times)
    assert upstream.seen[-1] == ('/frag.mp4', 'bytes=0-1500000')

    first, second = payload['segments'][0][1], payload['segments'][1][1]
    status, headers, body = server.get('/proxy?u=' + quoted(url),
                                       {'Range': 'bytes=%d-%d' % (first, second - 1)})
    assert status == 206
    h = dict(headers)
    assert h['Content-Range'] == 'bytes %d-%d/%d' % (first, second - 1, len(data))
    assert h['Content-Length'] == str(second - first)
    assert h['Accept-Ranges'] == 'bytes'
    assert h['Content-Type'] == 'video/mp4'
    assert body == data[first:second]
    assert body[4:8] == b'moof'
    assert upstream.seen[-1] == ('/frag.mp4', 'bytes=%d-%d' % (first, second - 1))

    # The header part, read as the player reads it before any segment.
    status, headers, body = server.get('/proxy?u=' + quoted(url), {'Range': 'bytes=0-%d' % (first - 1)})
    assert status == 206
    assert body == data[:first]
    assert quiet_log(scratch) == []
