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
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import ROOT, Scratch
from processes import end_group, wait_for_free_port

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


def install_browser_deps(*more):
    """playwright-core and the files `more` of node_modules (paths below it), installed
    from the lockfile when node_modules lacks them."""
    modules = BROWSER_DIR / 'node_modules'
    wanted = [modules / 'playwright-core' / 'package.json'] + [modules / m for m in more]
    if not all(p.is_file() for p in wanted):
        npm = shutil.which('npm')
        assert npm, 'node_modules is missing and npm is not installed'
        done = subprocess.run([npm, 'ci', '--no-audit', '--no-fund'], cwd=BROWSER_DIR,
                              capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, 'npm ci failed:\n' + done.stdout + done.stderr
    assert all(p.is_file() for p in wanted)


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
    # A page of the extension's own, for checks that run in an extension page.
    (folder / 'page.html').write_text('<!DOCTYPE html>\n<title>extension page</title>\n')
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
        end_group(p, grace=0)
    lines = out.strip().splitlines()
    assert lines, 'no result from the browser driver:\n' + err
    result = json.loads(lines[-1])
    assert result.get('ok'), json.dumps(result, indent=2) + '\n' + err
    return result


# --- the port ------------------------------------------------------------------------

def wait_for_free_launch_port():
    """Skips unless 127.0.0.1:47823 is free; connections that only linger after their
    close (left by other tests) are waited out."""
    wait_for_free_port(LAUNCH_PORT)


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
