"""The extractor's self-update, seen from outside: a server started with the old fake
extractor and a fake package index that offers a newer release."""
import json
import os
import shutil
import subprocess
import sys
import threading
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
        self.offer_releases(version, {version: [self.file_entry(filename, sha256)]})

    def file_entry(self, filename, sha256, requires_python=None, query=''):
        entry = {'filename': filename, 'url': self.base + '/files/' + filename + query,
                 'digests': {'sha256': sha256}}
        if requires_python is not None:
            entry['requires_python'] = requires_python
        return entry

    def offer_releases(self, latest, releases):
        index = {'info': {'version': latest}, 'releases': releases}
        (self.root / 'site' / 'index.json').write_text(json.dumps(index), encoding='utf-8')

    def build(self, version, members=()):
        """A release archive of the fake extractor in the site's files; gives name and digest."""
        name = 'yt_dlp-%s-py3-none-any.whl' % version
        sha = fake_index.build_wheel({'version': version, 'members': list(members)},
                                     self.root / 'site' / 'files' / name)
        return name, sha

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


BROKEN = [{'name': 'yt_dlp/__init__.py', 'text': "raise ImportError('this release is broken')\n"}]


def place_live_copy(scratch, version=None, broken=False):
    """Puts a copy of the fake extractor into the extractor cache as its live copy."""
    base = scratch.local / 'qvx-companion'
    for d in (base, scratch.cache_dir):
        d.mkdir(mode=0o700, exist_ok=True)
        os.chmod(d, 0o700)
    live = scratch.cache_dir / 'yt_dlp'
    shutil.copytree(FIXTURES / 'fake_ytdlp' / 'yt_dlp', live)
    if version:
        (live / 'version.py').write_text('__version__ = %r\n' % version, encoding='utf-8')
    if broken:
        (live / '__init__.py').write_text("raise ImportError('the live copy is broken')\n",
                                          encoding='utf-8')


def write_fresh_stamp(scratch):
    place = scratch.cache_dir
    place.parent.mkdir(mode=0o700, exist_ok=True)
    place.mkdir(mode=0o700, exist_ok=True)
    (place / '.last-check').write_text(repr(time.time()), encoding='utf-8')


def listen_version(scratch, server):
    line = [l for l in scratch.log_text().splitlines()
            if 'listening on http://127.0.0.1:%d ' % server.port in l]
    assert len(line) == 1, scratch.log_text()
    return line[0].split('(yt-dlp ', 1)[1].split(',', 1)[0]


def test_release_needing_a_newer_python_is_passed_over(scratch, index):
    newest, newest_sha = index.build('2099.2.2')
    fitting, fitting_sha = index.build(NEWER)
    older, older_sha = index.build('1999.1.1')
    index.offer_releases('2099.2.2', {
        '1999.1.1': [index.file_entry(older, older_sha)],
        '2099.2.2': [index.file_entry(newest, newest_sha, '>=3.99')],
        NEWER: [index.file_entry(fitting, fitting_sha, '>=3.8, <4')],
    })
    point_at(scratch, index)

    server = scratch.start_server()
    wait_for(lambda: health_version(server) == NEWER, what='the fitting release in /health')
    wait_for((scratch.cache_dir / '.last-check').exists, what='the stamp')
    assert [r['path'] for r in index.requests()] == ['/pypi/yt-dlp/json', '/files/' + fitting]
    log = scratch.log_text()
    assert '[qvx-companion] staged newer yt-dlp %s (was %s)\n' % (NEWER, FAKE_VERSION) in log
    assert 'update check failed' not in log
    assert (scratch.cache_dir / 'yt_dlp' / 'version.py').read_text() == '__version__ = %r\n' % NEWER


def test_release_that_fails_to_import_is_rolled_back(scratch, index):
    place_live_copy(scratch, '2098.1.1')
    name, sha = index.build(NEWER, BROKEN)
    index.offer(NEWER, name, sha)
    point_at(scratch, index)

    server = scratch.start_server()
    assert listen_version(scratch, server) == '2098.1.1'
    wait_for((scratch.cache_dir / '.last-check').exists, what='the stamp')
    log = scratch.log_text()
    assert '[qvx-companion] staged newer yt-dlp %s (was 2098.1.1)\n' % NEWER in log
    assert ('[qvx-companion] yt-dlp reload failed ImportError: this release is broken\n'
            in log)
    assert ('[qvx-companion] rolled back yt-dlp %s - the previous live copy is back\n' % NEWER
            in log)
    # The running process kept its copy, and the working copy is the live one again.
    assert health_version(server) == '2098.1.1'
    assert sorted(p.name for p in scratch.cache_dir.iterdir()) == ['.last-check', 'yt_dlp']
    assert ((scratch.cache_dir / 'yt_dlp' / 'version.py').read_text()
            == "__version__ = '2098.1.1'\n")

    # The next start loads the working copy (the stamp is fresh: no second check).
    server.proc.kill()
    server.proc.wait(timeout=10)
    again = scratch.start_server()
    assert listen_version(scratch, again) == '2098.1.1'
    assert health_version(again) == '2098.1.1'
    assert len(index.requests()) == 2


def test_start_with_a_broken_live_copy_checks_whatever_the_stamp(scratch, index):
    place_live_copy(scratch, '2098.1.1', broken=True)
    write_fresh_stamp(scratch)
    name, sha = index.build(NEWER)
    index.offer(NEWER, name, sha)
    point_at(scratch, index)

    server = scratch.start_server()
    assert listen_version(scratch, server) == FAKE_VERSION  # the packaged copy
    wait_for(lambda: health_version(server) == NEWER, what='the fixed release in /health')
    log = scratch.log_text()
    line = ('[qvx-companion] live yt-dlp copy failed to load at start - checking for a release '
            'now: ImportError: the live copy is broken\n')
    assert log.count(line) == 1, log
    assert [r['path'] for r in index.requests()] == ['/pypi/yt-dlp/json', '/files/' + name]
    assert '[qvx-companion] reloaded yt-dlp %s\n' % NEWER in log


def test_resolutions_that_find_nothing_share_one_forced_update(scratch, index, tmp_path):
    records = tmp_path / 'records.json'
    records.write_text('{}', encoding='utf-8')  # every video is unavailable
    scratch.env['QVX_FAKE_RECORDS'] = str(records)
    write_fresh_stamp(scratch)  # no background check
    name, sha = index.build(NEWER)
    # A slow download keeps the forced attempt in flight while the other requests come.
    index.offer_releases(NEWER, {NEWER: [index.file_entry(name, sha, query='?delay=1')]})
    point_at(scratch, index)
    server = scratch.start_server()

    answers = []

    def ask(i):
        answers.append(server.get('/resolve?v=gone%d' % i, timeout=60)[::2])

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=90)
    failed = (502, b'{"ok": false, "error": "extraction failed on all clients"}')
    assert answers == [failed] * 8
    assert [r['path'] for r in index.requests()] == ['/pypi/yt-dlp/json',
                                                   '/files/%s?delay=1' % name]
    log = scratch.log_text()
    assert log.count('staged newer yt-dlp') == 1
    assert log.count('[qvx-companion] reloaded yt-dlp %s\n' % NEWER) == 1
    skipped = '[qvx-companion] forced yt-dlp update skipped - the last one ended '
    late = log.count(skipped)
    assert late < 8
    assert health_version(server) == NEWER

    # Within ten minutes of that attempt, the next one is skipped with one line.
    assert server.get('/resolve?v=gone-again')[::2] == failed
    assert scratch.log_text().count(skipped) == late + 1
    assert len(index.requests()) == 2
