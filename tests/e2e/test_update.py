"""The extractor's self-update, seen from outside: a server started with the old fake
extractor and a fake package index that offers a newer release."""
import json
import subprocess
import sys
import time

import pytest

from conftest import FAKE_VERSION, ROOT, wait_for

FIXTURES = ROOT / 'tests' / 'fixtures'
sys.path.insert(0, str(FIXTURES))
import fake_index  # noqa: E402

NEWER = '2099.1.1'
WHEEL = 'yt_dlp-%s-py3-none-any.whl' % NEWER


class Index:
    def __init__(self, root, port):
        self.root = root
        self.base = 'https://%s:%d' % (fake_index.HOST, port)
        self.ca = root / 'certs' / 'ca.pem'

    def offer(self, version, filename, sha256):
        files = [{'filename': filename, 'url': self.base + '/files/' + filename,
                  'digests': {'sha256': sha256}}]
        index = {'info': {'version': version}, 'releases': {version: files}}
        (self.root / 'site' / 'index.json').write_text(json.dumps(index), encoding='utf-8')

    def requests(self):
        try:
            text = (self.root / 'requests.jsonl').read_text(encoding='utf-8')
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line]


@pytest.fixture
def index(tmp_path):
    root = tmp_path / 'index'
    root.mkdir()
    proc = subprocess.Popen([sys.executable, str(FIXTURES / 'fake_index.py'), 'serve', str(root)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        port = int(proc.stdout.readline())  # written once the server accepts connections
        yield Index(root, port)
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()


def point_at(scratch, index):
    scratch.env['QVX_PACKAGE_INDEX'] = index.base
    scratch.env['SSL_CERT_FILE'] = str(index.ca)


def health_version(server):
    status, _, body = server.get('/health')
    assert status == 200
    return json.loads(body)['ytdlp']


def test_background_update_swaps_in_newer_release_without_restart(scratch, index):
    sha = fake_index.build_wheel({'version': NEWER}, index.root / 'site' / 'files' / WHEEL)
    index.offer(NEWER, WHEEL, sha)
    point_at(scratch, index)

    server = scratch.start_server()
    wait_for(lambda: health_version(server) == NEWER, what='the new version in /health')
    stamp = scratch.cache_dir / '.last-check'
    wait_for(stamp.exists, what='the stamp')

    log = scratch.log_text()
    assert 'listening on http://127.0.0.1:%d  (yt-dlp %s,' % (server.port, FAKE_VERSION) in log
    assert '[qvx-companion] staged newer yt-dlp %s (was %s)\n' % (NEWER, FAKE_VERSION) in log
    assert '[qvx-companion] reloaded yt-dlp %s\n' % NEWER in log
    assert 'update check failed' not in log
    assert [r['path'] for r in index.requests()] == ['/pypi/yt-dlp/json', '/files/' + WHEEL]
    assert {r['user_agent'] for r in index.requests()} == {'qvx-companion'}

    cache = scratch.cache_dir
    assert sorted(p.name for p in cache.iterdir()) == ['.last-check', 'yt_dlp']
    assert (cache / 'yt_dlp' / 'version.py').read_text() == '__version__ = %r\n' % NEWER
    text = stamp.read_text()
    assert abs(float(text) - time.time()) < 600 and text == text.strip()


def test_failed_check_keeps_old_copy_and_stamps(scratch, index):
    # No index document: the index answers 404.
    point_at(scratch, index)
    server = scratch.start_server()
    stamp = scratch.cache_dir / '.last-check'
    wait_for(stamp.exists, what='the stamp')

    assert ('[qvx-companion] yt-dlp update check failed HTTPError: HTTP Error 404'
            in scratch.log_text())
    assert health_version(server) == FAKE_VERSION
    assert sorted(p.name for p in scratch.cache_dir.iterdir()) == ['.last-check']
