"""Black-box harness: starts the built binary as a user would, in scratch directories."""
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get('QVX_BINARY', ROOT / 'build' / 'qvx-companion'))
FAKE_EXTRACTOR = ROOT / 'tests' / 'fixtures' / 'fake_ytdlp'
FAKE_VERSION = '2000.01.01'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, what='condition'):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError('timed out waiting for ' + what)


class Scratch:
    """Fresh LOCALAPPDATA, TMPDIR, HOME and XDG_CONFIG_HOME, and the fake extractor."""

    def __init__(self, root: Path):
        self.root = root
        self.local = root / 'local'
        self.tmp = root / 'tmp'
        self.home = root / 'home'
        for d in (self.local, self.tmp, self.home):
            d.mkdir()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith('QVX_') and k not in ('APPDATA', 'LOCALAPPDATA')}
        self.env.update({
            'LOCALAPPDATA': str(self.local),
            'TMPDIR': str(self.tmp),
            'HOME': str(self.home),
            'XDG_CONFIG_HOME': str(self.home / '.config'),
            'PYTHONPATH': str(FAKE_EXTRACTOR),
            'PYTHONDONTWRITEBYTECODE': '1',
            'QVX_PROXY_SUFFIXES': '.media.localhost,.web.localhost',
            'QVX_WATCH_HOST': 'watch.web.localhost',
            # Tests never reach outside the machine: an update check by default meets a
            # closed local port.
            'QVX_PACKAGE_INDEX': 'https://index.web.localhost:1',
        })
        self.procs = []

    @property
    def log_path(self):
        return self.tmp / 'qvx-companion.log'

    @property
    def cache_dir(self):
        return self.local / 'qvx-companion' / 'ytdlp'

    def log_text(self):
        try:
            return self.log_path.read_text(encoding='utf-8')
        except FileNotFoundError:
            return ''

    def run(self, *args, timeout=60, binary=None, **kw):
        return subprocess.run([str(binary or BINARY), *args], env=self.env, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, **kw)

    def spawn(self, *args, binary=None, **kw):
        kw.setdefault('stdout', subprocess.PIPE)
        kw.setdefault('stderr', subprocess.PIPE)
        p = subprocess.Popen([str(binary or BINARY), *args], env=self.env, stdin=subprocess.DEVNULL,
                             **kw)
        self.procs.append(p)
        return p

    def start_server(self, port=None, extra_args=(), binary=None, **kw):
        """Starts a server on a free port and waits for its listen line; `kw` goes to Popen."""
        port = port or free_port()
        p = self.spawn(str(port), *extra_args, binary=binary, **kw)
        needle = 'listening on http://127.0.0.1:%d ' % port
        wait_for(lambda: needle in self.log_text() or p.poll() is not None,
                 what='listen line')
        assert p.poll() is None, 'server ended: ' + self.log_text()
        return Server(p, port)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for s in (p.stdout, p.stderr):
                if s:
                    s.close()


# A plain listener that accepts nothing: argv[1] the port, argv[2] the address.
LISTENER_CODE = """
import socket, sys, time
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[2] else socket.AF_INET)
s.bind((sys.argv[2], int(sys.argv[1])))
s.listen(8)
print('ready', flush=True)
time.sleep(120)
"""


def other_user():
    """The uid of `nobody`, whose processes a test may start as root; skips the test when
    this process cannot start one."""
    if os.geteuid() != 0 or not shutil.which('setpriv'):
        pytest.skip('starting a process of another user needs root and setpriv')
    return pwd.getpwnam('nobody').pw_uid


def start_listener(scratch, port, address='127.0.0.1', uid=None):
    """A listener on `address`:`port`, run as user `uid` (through setpriv) or as this user;
    returned once it listens, and ended by its pid with the scratch directory."""
    cmd = ['/usr/bin/python3', '-c', LISTENER_CODE, str(port), address]
    if uid is not None:
        gid = pwd.getpwuid(uid).pw_gid
        cmd = ['setpriv', '--reuid=%d' % uid, '--regid=%d' % gid, '--clear-groups', '--'] + cmd
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    scratch.procs.append(p)
    ready, _, _ = select.select([p.stdout], [], [], 20)
    assert ready and p.stdout.readline() == b'ready\n', 'listener did not start'
    return p


class Server:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.base = 'http://127.0.0.1:%d' % port

    def get(self, path, headers=None, timeout=30):
        """GET path; returns (status, headers list, body bytes), also for error statuses."""
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.getheaders(), r.read()
        except urllib.error.HTTPError as e:
            with e:
                return e.code, e.headers.items(), e.read()

    def raw(self, data: bytes, timeout=10):
        """Sends raw bytes; returns everything read until the server closes or times out."""
        with socket.create_connection(('127.0.0.1', self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
            except socket.timeout:
                pass
            return b''.join(chunks)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=10)


@pytest.fixture
def scratch(tmp_path):
    s = Scratch(tmp_path)
    yield s
    s.close()


@pytest.fixture
def server(scratch):
    return scratch.start_server()
