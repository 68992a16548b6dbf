"""A local media host for the black-box tests: serves the files below a directory on
127.0.0.1, honours single byte ranges (206, Content-Range, 416), and logs every request."""
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit


class MediaHandler(BaseHTTPRequestHandler):
    """Serves files of `root` with single byte ranges and logs every request."""
    root: Path = None
    log: list = None
    types = {'.mp4': 'video/mp4', '.m3u8': 'application/vnd.apple.mpegurl',
             '.ts': 'video/mp2t'}

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        entry = {'t': time.time(), 'path': path, 'range': self.headers.get('Range'),
                 'ua': self.headers.get('User-Agent'), 'host': self.headers.get('Host')}
        self.log.append(entry)
        file = (self.root / path.lstrip('/')).resolve()
        if self.root.resolve() not in file.parents or not file.is_file():
            entry['status'] = 404
            self.send_error(404)
            return
        data = file.read_bytes()
        start, end = 0, len(data) - 1
        status = 200
        wanted = entry['range']
        if wanted and wanted.startswith('bytes=') and ',' not in wanted:
            first, _, last = wanted[6:].partition('-')
            if first:
                start = int(first)
                end = min(int(last), end) if last else end
            else:
                start = max(0, len(data) - int(last))
            if start >= len(data) or start > end:
                entry['status'] = 416
                self.send_response(416)
                self.send_header('Content-Range', 'bytes */%d' % len(data))
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            status = 206
        entry['status'] = status
        body = memoryview(data)[start:end + 1]
        self.send_response(status)
        self.send_header('Content-Type', self.types.get(file.suffix, 'application/octet-stream'))
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Accept-Ranges', 'bytes')
        if status == 206:
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, len(data)))
        self.end_headers()
        try:
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
        except (BrokenPipeError, ConnectionResetError):
            entry['aborted'] = True


class MediaUpstream:
    """MediaHandler on a free loopback port, addressed as r1.media.localhost:<port>."""

    def __init__(self, root: Path):
        self.log = []
        handler = type('Upstream', (MediaHandler,), {'root': Path(root).resolve(), 'log': self.log})
        self.httpd = ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = 'http://r1.media.localhost:%d' % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={'poll_interval': 0.05}, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.base + path

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)
