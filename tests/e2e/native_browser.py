"""A real Chromium that starts the companion as its native-messaging host.

A throw-away unpacked extension, whose id follows from a key made at test time, opens a
native-messaging connection from its service worker (tests/browser/native_launch.js) and
then reads /health from the companion. The browser runs in the scratch home: its user-data
folder is XDG_CONFIG_HOME/chromium, where it looks for per-user host manifests under
NativeMessagingHosts; the system-wide ones it reads from /etc/chromium/native-messaging-hosts.

The launch mode always probes 127.0.0.1:47823, so the tests need that port free when they
start (`wait_for_free_launch_port` skips otherwise). Every process they start, the detached
server included, is ended by its pid."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import ROOT, Scratch

BROWSER_DIR = ROOT / 'tests' / 'browser'
CHROMIUM = '/usr/bin/chromium'
NODE = shutil.which('node')
LAUNCH_PORT = 47823
HEALTH_URL = 'http://127.0.0.1:%d/health' % LAUNCH_PORT
# What Chromium reports when the host it started ends without a message: the launch mode's
# normal end. A host that is not found or not allowed gives another message.
HOST_EXITED = 'Native host has exited.'


def skip_without_browser():
    if not (os.path.isfile(CHROMIUM) and os.access(CHROMIUM, os.X_OK)):
        pytest.skip('chromium is not installed (%s)' % CHROMIUM)
    if NODE is None:
        pytest.skip('node is not installed')


def install_browser_deps():
    """playwright-core, installed from the lockfile when node_modules lacks it."""
    wanted = BROWSER_DIR / 'node_modules' / 'playwright-core' / 'package.json'
    if not wanted.is_file():
        npm = shutil.which('npm')
        assert npm, 'node_modules is missing and npm is not installed'
        done = subprocess.run([npm, 'ci', '--no-audit', '--no-fund'], cwd=BROWSER_DIR,
                              capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, 'npm ci failed:\n' + done.stdout + done.stderr
    assert wanted.is_file()


@contextmanager
def short_scratch():
    """A scratch home under a short path: Chromium puts its singleton socket into TMPDIR,
    and a socket path has a small limit (about 107 bytes)."""
    root = Path(tempfile.mkdtemp(prefix='qvx-', dir='/tmp'))
    scratch = Scratch(root)
    try:
        yield scratch
    finally:
        scratch.close()
        shutil.rmtree(root, ignore_errors=True)


# --- the throw-away extension ----------------------------------------------------------

def extension_id(public_key_der: bytes) -> str:
    """The id a Chromium-family browser gives an extension with this public key (a DER
    SubjectPublicKeyInfo): the first 32 hex digits of its SHA-256, each 0-f written a-p."""
    digest = hashlib.sha256(public_key_der).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def make_extension(root: Path):
    """Writes an unpacked extension with a fresh key into root/extension; returns its
    folder and its id."""
    keys = root / 'extension-key'
    keys.mkdir()
    subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt',
                    'rsa_keygen_bits:2048', '-out', 'key.pem'],
                   cwd=keys, check=True, capture_output=True, timeout=60)
    der = subprocess.run(['openssl', 'pkey', '-in', 'key.pem', '-pubout', '-outform', 'DER'],
                         cwd=keys, check=True, capture_output=True, timeout=60).stdout
    folder = root / 'extension'
    folder.mkdir()
    manifest = {
        'manifest_version': 3,
        'name': 'companion launch probe',
        'version': '1.0',
        'key': base64.b64encode(der).decode('ascii'),
        'background': {'service_worker': 'background.js'},
        'permissions': ['nativeMessaging'],
        'host_permissions': ['http://127.0.0.1/*'],
    }
    (folder / 'manifest.json').write_text(json.dumps(manifest, indent=2))
    # The test drives the worker; it only has to exist.
    (folder / 'background.js').write_text('// driven by tests/browser/native_launch.js\n')
    return folder, extension_id(der)


def origin(ext_id: str) -> str:
    return 'chrome-extension://%s/' % ext_id


def connect_from_extension(env, extension: Path, host_name: str, timeout_ms=20000):
    """Runs Chromium with the extension in the scratch home of `env` until the extension
    has connected to the host and read /health (or given up); returns what it saw. The
    browser and its helpers, in a process group of their own, are ended by that group's
    id before this returns."""
    config_home = Path(env['XDG_CONFIG_HOME'])
    cfg = {
        'extensionDir': str(extension),
        'profileDir': str(config_home / 'chromium'),
        'host': host_name,
        'healthUrl': HEALTH_URL,
        'chromium': CHROMIUM,
        'timeoutMs': timeout_ms,
    }
    p = subprocess.Popen([NODE, str(BROWSER_DIR / 'native_launch.js'), json.dumps(cfg)],
                         cwd=BROWSER_DIR, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout_ms / 1000 * 3 + 60)
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if p.poll() is None:
            p.kill()
            p.communicate(timeout=10)
    lines = out.strip().splitlines()
    assert lines, 'no result from the browser driver:\n' + err
    result = json.loads(lines[-1])
    assert result.get('ok'), json.dumps(result, indent=2) + '\n' + err
    return result


# --- processes and the port ------------------------------------------------------------

def processes_of(exe: str, local: Path):
    """Pids of the program `exe` running with `local` as its LOCALAPPDATA."""
    needle = ('LOCALAPPDATA=%s' % local).encode()
    pids = []
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            if os.readlink('/proc/%s/exe' % name) != exe:
                continue
            with open('/proc/%s/environ' % name, 'rb') as f:
                environ = f.read().split(b'\0')
        except OSError:
            continue  # gone, or a zombie
        if needle in environ and alive(int(name)):
            pids.append(int(name))
    return pids


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            text = f.read()
        return text[text.rindex(')') + 2:].split()[0] != 'Z'
    except OSError:
        return False


def listener_pid(port):
    """The pid of the process that listens on 127.0.0.1:`port`, found through the
    socket's inode; None when nothing listens."""
    inodes = set()
    with open('/proc/net/tcp') as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(':')[1], 16) == port and fields[3] == '0A':
                inodes.add('socket:[%s]' % fields[9])
    if not inodes:
        return None
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            for fd in os.listdir('/proc/%s/fd' % name):
                if os.readlink('/proc/%s/fd/%s' % (name, fd)) in inodes:
                    return int(name)
        except OSError:
            continue
    return None


def end_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.05)


def sockets_on(port):
    states = []
    with open('/proc/net/tcp') as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(':')[1], 16) == port:
                states.append(fields[3])
    return states


def wait_for_free_launch_port():
    """Skips unless 127.0.0.1:47823 is free; connections that only linger after their
    close (left by other tests) are waited out."""
    LISTEN = '0A'
    end = time.monotonic() + 75
    while True:
        states = sockets_on(LAUNCH_PORT)
        if LISTEN in states:
            pytest.skip('port %d is in use on this machine' % LAUNCH_PORT)
        if not states or time.monotonic() >= end:
            break
        time.sleep(0.5)
    with socket.socket() as s:
        try:
            s.bind(('127.0.0.1', LAUNCH_PORT))
        except OSError:
            pytest.skip('port %d is in use on this machine' % LAUNCH_PORT)


def health_status(port=LAUNCH_PORT):
    """The status of GET /health, or None. The client closes first, so that no TIME-WAIT
    entry is left on the server's port to block the next test's bind."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=5)
    try:
        conn.request('GET', '/health')
        r = conn.getresponse()
        r.read()
        return r.status
    except OSError:
        return None
    finally:
        conn.close()
