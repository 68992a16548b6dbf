"""The built binary against hostile upstreams: playlists that never end or are far too large
must not grow its memory, and upstream URLs dressed up to pass the host suffix test reach
nothing."""
import json
import urllib.parse

import pytest

from conftest import ROOT
from fake_upstream import MIB, FakeUpstream, big_playlist, endless_playlist, short_playlist


@pytest.fixture
def hostile_upstream():
    """/big.m3u8: a 100 MiB playlist with its length; /endless.m3u8: a chunked playlist
    that goes on until the reader leaves; anything else: a short playlist. Every request is
    logged with the bytes of body that went out."""
    with FakeUpstream({'/big.m3u8': big_playlist, '/endless.m3u8': endless_playlist},
                      fallback=short_playlist, protocol='HTTP/1.1', close_each=True) as up:
        yield up.port, up.log


def status_kib(pid, field):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise AssertionError(field + ' missing')


def route(name, url):
    return '/%s?u=%s' % (name, urllib.parse.quote(url, safe=''))


def test_oversized_and_endless_playlists_are_refused_within_bounded_memory(scratch, hostile_upstream):
    port, log = hostile_upstream
    server = scratch.start_server()
    assert server.get('/health')[0] == 200
    idle_rss = status_kib(server.proc.pid, 'VmRSS')

    for path in ('/big.m3u8', '/endless.m3u8'):
        url = 'http://r1.media.localhost:%d%s' % (port, path)
        status, _, body = server.get(route('hls', url), timeout=120)
        assert status == 502, path
        assert json.loads(body) == {'ok': False, 'error': 'playlist too large'}

    peak = status_kib(server.proc.pid, 'VmHWM')
    assert peak - idle_rss < 64 * 1024, 'peak RSS %d KiB above idle' % (peak - idle_rss)
    # The companion stopped reading soon after the bound: neither upstream sent it all.
    assert [e['path'] for e in log] == ['/big.m3u8', '/endless.m3u8']
    for entry in log:
        assert entry['sent'] < 64 * MIB, entry
    assert scratch.log_text().count('hls fetch error ValueError: playlist too large') == 2
    # And the server goes on serving.
    assert server.get('/health')[0] == 200


# The addresses the unit tests of the host check refuse too; "{port}" becomes the port of
# the hostile upstream, so that a mistake would reach it and show in its log.
HOSTILE = [line for line in
           (ROOT / 'tests' / 'fixtures' / 'hostile_upstream_urls.txt').read_text(
               encoding='utf-8').splitlines()
           if line and not line.startswith('#')]


def test_dressed_up_hosts_reach_nothing(scratch, hostile_upstream):
    port, log = hostile_upstream
    server = scratch.start_server()
    for name in ('proxy', 'hls', 'index'):
        for pattern in HOSTILE:
            status, _, body = server.get(route(name, pattern.replace('{port}', ':%d' % port)))
            assert (status, json.loads(body)) == (403, {'ok': False, 'error': 'host not allowed'}), \
                (name, pattern)
    assert log == []
    # The same upstream under a plain allowed name is reached.
    status, _, _ = server.get(route('hls', 'http://r1.media.localhost:%d/x.m3u8' % port))
    assert status == 200
    assert [e['path'] for e in log] == ['/x.m3u8']
