"""The one fake upstream host of the black-box tests: an HTTP server on a free 127.0.0.1 port
whose paths are answered by routes, and a log of every request it was sent.

A route is a callable given the request (a BaseHTTPRequestHandler with `entry`, its log
entry); the answers below make the routes the tests use: files or bytes with single byte
ranges, bodies that never end or stop half-way with a reset, playlists far too large, and
silence."""
import mimetypes
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

MIB = 1024 * 1024
TYPES = {'.mp4': 'video/mp4', '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t'}


class _Handler(BaseHTTPRequestHandler):
    upstream = None  # the FakeUpstream, set on the subclass each host makes

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        self.entry = {'t': time.time(), 'path': path, 'range': self.headers.get('Range'),
                      'ua': self.headers.get('User-Agent'), 'host': self.headers.get('Host'),
                      'sent': 0, 'done': False}
        self.upstream.log.append(self.entry)
        route = self.upstream.routes.get(path, self.upstream.fallback)
        try:
            route(self)
        except OSError:
            self.entry['aborted'] = True
            self.close_connection = True
        self.entry['done'] = True
        if self.upstream.close_each:
            self.close_connection = True

    def answer(self, status, headers=(), body=b''):
        """Sends a head with `headers` and `body` with its length."""
        self.entry['status'] = status
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.write(body)

    def write(self, data):
        """Writes body bytes and counts them in the log entry."""
        view = memoryview(data)
        for at in range(0, len(view), 65536):
            self.wfile.write(view[at:at + 65536])
            self.entry['sent'] += len(view[at:at + 65536])


class FakeUpstream:
    """Answers `routes` (path -> route) and sends every other path to `fallback` (a 404 by
    default); every request goes into `log` as a dict of t, path (decoded, without the
    query), range, ua, host, status, sent (body bytes written), done and, when the peer
    went away, aborted. `protocol` is the version of the answers: with 'HTTP/1.0' every
    connection carries one request; with 'HTTP/1.1' they persist unless `close_each`. The
    host is addressed by `name`, a name the companion lets through to loopback."""

    def __init__(self, routes=None, fallback=None, protocol='HTTP/1.0', close_each=False,
                 name='r1.media.localhost'):
        self.log = []
        self.routes = dict(routes or {})
        self.fallback = fallback or (lambda request: request.answer(404))
        self.close_each = close_each
        # Set when the host closes: routes that hold a connection open end then.
        self.closing = threading.Event()
        handler = type('Handler', (_Handler,), {'upstream': self, 'protocol_version': protocol})
        self.httpd = ThreadingHTTPServer(('127.0.0.1', 0), handler, bind_and_activate=False)
        self.httpd.request_queue_size = 128
        self.httpd.daemon_threads = True
        self.httpd.server_bind()
        self.httpd.server_activate()
        self.port = self.httpd.server_address[1]
        self.base = 'http://%s:%d' % (name, self.port)
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={'poll_interval': 0.05}, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.base + path

    @property
    def paths(self):
        return [e['path'] for e in self.log]

    def close(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------------------
# Answers

def send_bytes(request, data, content_type='application/octet-stream'):
    """`data` as a 200, or the one byte range asked for as a 206 (a 416 when it starts past
    the end); a list of ranges gets the whole body."""
    start, end, status = 0, len(data) - 1, 200
    wanted = request.entry['range']
    if wanted and wanted.startswith('bytes=') and ',' not in wanted:
        first, _, last = wanted[6:].partition('-')
        if first:
            start = int(first)
            end = min(int(last), end) if last else end
        else:
            start = max(0, len(data) - int(last))
        if start >= len(data) or start > end:
            request.answer(416, [('Content-Range', 'bytes */%d' % len(data))])
            return
        status = 206
    headers = [('Content-Type', content_type), ('Accept-Ranges', 'bytes')]
    if status == 206:
        headers.append(('Content-Range', 'bytes %d-%d/%d' % (start, end, len(data))))
    request.answer(status, headers, memoryview(data)[start:end + 1])


def content(data, content_type='application/octet-stream'):
    """A route that answers `data` with single byte ranges."""
    return lambda request: send_bytes(request, data, content_type)


def files(root):
    """A route that answers the files below `root` by their path, with single byte ranges
    and a content type by suffix (media types first); a 404 for what is not a file there."""
    root = Path(root).resolve()

    def route(request):
        file = (root / request.entry['path'].lstrip('/')).resolve()
        if root not in file.parents or not file.is_file():
            request.answer(404)
            return
        kind = TYPES.get(file.suffix) or mimetypes.guess_type(file.name)[0]
        send_bytes(request, file.read_bytes(), kind or 'application/octet-stream')
    return route


def endless(closed, size=1 << 30):
    """A route that sends a head claiming `size` bytes and then body as fast as it is taken;
    sets the event `closed` when the reader closes the transfer."""
    def route(request):
        request.entry['status'] = 200
        request.send_response(200)
        request.send_header('Content-Type', 'video/mp4')
        request.send_header('Content-Length', str(size))
        request.end_headers()
        piece = b'x' * 65536
        try:
            for _ in range(size // len(piece)):
                request.write(piece)
        except OSError:
            closed.set()
            raise
    return route


def reset_midway(data, sent=65536):
    """A route that sends the head of `data` and its first `sent` bytes, then resets the
    connection."""
    def route(request):
        request.entry['status'] = 200
        request.wfile.write(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(data))
        request.write(data[:sent])
        time.sleep(0.2)
        request.close_connection = True
        conn = request.connection
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        # The reader holds a reference that would put the close off until after a FIN.
        request.rfile.close()
        conn.close()
    return route


def silent(request):
    """A route that never answers: it holds the connection until the host closes."""
    request.upstream.closing.wait()
    request.close_connection = True


def big_playlist(request):
    """A 100 MiB playlist sent with its length."""
    line = b'#' + b'x' * (MIB - 2) + b'\n'
    request.entry['status'] = 200
    request.send_response(200)
    request.send_header('Content-Length', str(100 * MIB))
    request.end_headers()
    for _ in range(100):
        request.write(line)


def endless_playlist(request):
    """A chunked playlist that goes on until the reader leaves (bounded at 2 GiB)."""
    line = b'#' + b'x' * (MIB - 2) + b'\n'
    request.entry['status'] = 200
    request.send_response(200)
    request.send_header('Transfer-Encoding', 'chunked')
    request.end_headers()
    for _ in range(2048):
        request.wfile.write(b'%x\r\n%s\r\n' % (len(line), line))
        request.entry['sent'] += len(line)


def short_playlist(request):
    request.answer(200, body=b'#EXTM3U\nseg.ts\n')
