"""The built binary against hostile upstreams: playlists that never end or are far too large
must not grow its memory, and upstream URLs dressed up to pass the host suffix test reach
nothing."""
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

MIB = 1024 * 1024


class HostileHandler(BaseHTTPRequestHandler):
    """/big.m3u8: a 100 MiB playlist with its length; /endless.m3u8: a chunked playlist that
    goes on until the reader leaves (bounded at 2 GiB); anything else: a short playlist.
    Every request is recorded with the bytes of body that went out."""
    protocol_version = 'HTTP/1.1'
    log = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        entry = {'path': self.path, 'sent': 0, 'done': False}
        self.log.append(entry)
        line = b'#' + b'x' * (MIB - 2) + b'\n'
        try:
            if self.path == '/big.m3u8':
                self.send_response(200)
                self.send_header('Content-Length', str(100 * MIB))
                self.end_headers()
                for _ in range(100):
                    self.wfile.write(line)
                    entry['sent'] += len(line)
            elif self.path == '/endless.m3u8':
                self.send_response(200)
                self.send_header('Transfer-Encoding', 'chunked')
                self.end_headers()
                for _ in range(2048):
                    self.wfile.write(b'%x\r\n%s\r\n' % (len(line), line))
                    entry['sent'] += len(line)
            else:
                body = b'#EXTM3U\nseg.ts\n'
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                entry['sent'] += len(body)
        except OSError:
            pass
        entry['done'] = True
        self.close_connection = True


@pytest.fixture
def hostile_upstream():
    log = []
    handler = type('Handler', (HostileHandler,), {'log': log})
    httpd = ThreadingHTTPServer(('127.0.0.1', 0), handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd.server_address[1], log
    httpd.shutdown()
    httpd.server_close()
    thread.join(timeout=10)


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


HOSTILE = [
    'http://[::ffff:127.0.0.1%25.media.localhost]:{port}/x.m3u8',
    'http://x@r1.media.localhost:{port}/x.m3u8',
    'http://%31%32%37.0.0.1.media.localhost:{port}/x.m3u8',
    'http://r\u00e9.media.localhost:{port}/x.m3u8',
    'http://evil.localhost\\r1.media.localhost:{port}/x.m3u8',
    'http://r1.media.localhost.:{port}/x.m3u8',
]


def test_dressed_up_hosts_reach_nothing(scratch, hostile_upstream):
    port, log = hostile_upstream
    server = scratch.start_server()
    for name in ('proxy', 'hls', 'index'):
        for pattern in HOSTILE:
            status, _, body = server.get(route(name, pattern.format(port=port)))
            assert (status, json.loads(body)) == (403, {'ok': False, 'error': 'host not allowed'}), \
                (name, pattern)
    assert log == []
    # The same upstream under a plain allowed name is reached.
    status, _, _ = server.get(route('hls', 'http://r1.media.localhost:%d/x.m3u8' % port))
    assert status == 200
    assert [e['path'] for e in log] == ['/x.m3u8']
