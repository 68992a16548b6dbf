"""Per-user files and logs, seen from outside: where the base directory lives, which states of
it are refused, how the files there are written, and logs that a value from outside cannot
forge, grow without end, or use to stall the start."""
import os
import re
import stat
import time

import pytest

from conftest import FAKE_VERSION, Server, free_port, wait_for
from test_update import NEWER, WHEEL, fake_index, index, point_at  # noqa: F401 (a fixture)

NOBODY = 65534
PLANTED = '6666.6.6'
MANIFEST = 'com.quorvex.qvxcompanion.json'
AS_ROOT = os.geteuid() == 0


def plant(directory, marker):
    """An extractor package in directory/yt_dlp that leaves `marker` behind when imported."""
    pkg = directory / 'yt_dlp'
    pkg.mkdir(parents=True)
    (pkg / 'version.py').write_text("__version__ = '%s'\n" % PLANTED)
    (pkg / '__init__.py').write_text(
        "open(%r, 'w').write('imported')\nfrom .version import __version__\n"
        "class YoutubeDL:\n    pass\n" % str(marker))


def snapshot(top):
    """Everything below `top` (links not followed): kind, content or target, mode, owner."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                what = ('link', os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                what = ('dir',)
            elif stat.S_ISREG(st.st_mode):
                with open(p, 'rb') as f:
                    what = ('file', f.read())
            else:
                what = ('other', stat.S_IFMT(st.st_mode))
            out[os.path.relpath(p, top)] = what + (stat.S_IMODE(st.st_mode), st.st_uid)
    return out


def health_version(server):
    status, _, body = server.get('/health')
    assert status == 200
    return body.decode().split('"ytdlp": "')[1].split('"')[0]


def lines_with(text, needle):
    return [line for line in text.splitlines() if needle in line]


# --- the base directory's place ---------------------------------------------------------

@pytest.mark.parametrize('case', ['XDG_DATA_HOME', 'HOME', 'relative XDG_DATA_HOME', 'APPDATA'])
def test_base_directory_without_overrides_is_the_users_data_directory(scratch, tmp_path, case):
    for name in ('LOCALAPPDATA', 'APPDATA', 'XDG_DATA_HOME'):
        scratch.env.pop(name, None)
    work = tmp_path / 'cwd'
    work.mkdir()
    if case == 'XDG_DATA_HOME':
        scratch.env['XDG_DATA_HOME'] = str(tmp_path / 'data')
        expected = tmp_path / 'data' / 'qvx-companion'
    elif case == 'HOME':
        expected = scratch.home / '.local' / 'share' / 'qvx-companion'
    elif case == 'relative XDG_DATA_HOME':
        scratch.env['XDG_DATA_HOME'] = 'rel/data'
        expected = scratch.home / '.local' / 'share' / 'qvx-companion'
    else:
        scratch.env['LOCALAPPDATA'] = ''
        scratch.env['APPDATA'] = str(tmp_path / 'roaming')
        expected = tmp_path / 'roaming' / 'qvx-companion'

    r = scratch.run('--register', cwd=work)
    assert r.stdout == b'registered\n', r.stderr
    assert (expected / MANIFEST).is_file()
    assert stat.S_IMODE(expected.stat().st_mode) == 0o700
    assert stat.S_IMODE((expected / 'ytdlp').stat().st_mode) == 0o700
    assert not (scratch.tmp / 'qvx-companion').exists(), 'never the temporary directory'
    assert list(work.iterdir()) == []


# --- refused states at start --------------------------------------------------------------

def make_base_link(scratch, elsewhere):
    (elsewhere / 'ytdlp').mkdir(parents=True)
    os.symlink(elsewhere, scratch.local / 'qvx-companion')
    return scratch.local / 'qvx-companion', 'is a symbolic link'


def make_base_foreign(scratch, elsewhere):
    base = scratch.local / 'qvx-companion'
    (base / 'ytdlp').mkdir(parents=True)
    os.chown(base, NOBODY, -1)
    return base, 'is not owned by the current user'


def make_base_open(scratch, elsewhere):
    base = scratch.local / 'qvx-companion'
    (base / 'ytdlp').mkdir(parents=True)
    base.chmod(0o777)
    return base, 'is writable by group or others'


def make_cache_link(scratch, elsewhere):
    elsewhere.mkdir()
    scratch.cache_dir.parent.mkdir(mode=0o700)
    os.symlink(elsewhere, scratch.cache_dir)
    return scratch.cache_dir, 'is a symbolic link'


def make_cache_foreign(scratch, elsewhere):
    scratch.cache_dir.mkdir(parents=True, mode=0o700)
    os.chown(scratch.cache_dir, NOBODY, -1)
    return scratch.cache_dir, 'is not owned by the current user'


BASE_STATES = [
    ('base directory is a link', make_base_link, False),
    ('base directory owned by another user', make_base_foreign, True),
    ('base directory writable by others', make_base_open, False),
    ('cache is a link', make_cache_link, False),
    ('cache owned by another user', make_cache_foreign, True),
]


@pytest.mark.parametrize('what, make, needs_root', BASE_STATES, ids=[s[0] for s in BASE_STATES])
def test_refused_base_directory_or_cache_is_neither_imported_nor_written(
        scratch, tmp_path, what, make, needs_root):
    if needs_root and not AS_ROOT:
        pytest.skip('only root can give a directory away')
    elsewhere = tmp_path / 'elsewhere'
    refused, reason = make(scratch, elsewhere)
    marker = tmp_path / 'imported'
    live_at = scratch.cache_dir if 'cache' in what else refused / 'ytdlp'
    plant(live_at, marker)
    # What the program must leave alone: the refused directory and whatever a link leads to.
    watched = elsewhere if elsewhere.exists() else refused
    before = snapshot(watched)

    srv = scratch.start_server()
    assert health_version(srv) == FAKE_VERSION
    srv.interrupt()
    refusal = 'extractor cache not used: %s %s' % (refused, reason)
    assert len(lines_with(scratch.log_text(), refusal)) == 1, scratch.log_text()
    reg = scratch.run('--register')
    unreg = scratch.run('--unregister')

    assert not marker.exists(), 'the planted copy was imported'
    assert snapshot(watched) == before
    log = scratch.log_text()
    assert len(lines_with(log, refusal)) == 3, 'one line at each start: ' + log
    if 'base' in what:
        refusal = ('[qvx-companion] native manifest write failed PermissionError: refusing to '
                   'write: %s %s' % (refused, reason))
        assert lines_with(log, 'native manifest write failed') == [refusal, refusal], log
        assert reg.stdout == b'registration failed\n'
        assert not (scratch.home / '.config').exists(), 'no browser points at a refused base'
    else:
        assert reg.stdout == b'registered\n'
    assert unreg.stdout == b'unregistered\n'


def test_link_planted_at_the_manifest_path_is_replaced_not_followed(scratch, tmp_path):
    victim = tmp_path / 'victim.txt'
    victim.write_text('precious\n')
    base = scratch.local / 'qvx-companion'
    base.mkdir(mode=0o700)
    os.symlink(victim, base / MANIFEST)

    srv = scratch.start_server()
    assert victim.read_text() == 'precious\n'
    manifest = base / MANIFEST
    assert not manifest.is_symlink() and manifest.is_file()
    assert '"type": "stdio"' in manifest.read_text()
    assert sorted(p.name for p in base.iterdir()) == [MANIFEST, 'ytdlp'], 'no temporary file left'
    srv.interrupt()


def test_cache_swapped_after_start_is_not_imported_by_a_forced_update(scratch, index, tmp_path):
    sha = fake_index.build_wheel({'version': NEWER}, index.root / 'site' / 'files' / WHEEL)
    index.offer(NEWER, WHEEL, sha)
    point_at(scratch, index)
    scratch.cache_dir.mkdir(parents=True, mode=0o700)
    (scratch.cache_dir / '.last-check').write_text(str(time.time()))  # no background check
    srv = scratch.start_server()

    # Someone swaps the cache for a link to a planted copy, then a resolution forces an update.
    marker = tmp_path / 'imported'
    elsewhere = tmp_path / 'elsewhere'
    plant(elsewhere, marker)
    scratch.cache_dir.rename(tmp_path / 'old-cache')
    os.symlink(elsewhere, scratch.cache_dir)
    before = snapshot(elsewhere)
    assert srv.get('/resolve?v=nothing-here', timeout=60)[0] == 502

    assert health_version(srv) == FAKE_VERSION
    assert not marker.exists(), 'the planted copy was imported'
    assert snapshot(elsewhere) == before
    log = scratch.log_text()
    assert ('[qvx-companion] yt-dlp update check failed PermissionError: refusing to write: '
            '%s is a symbolic link' % scratch.cache_dir) in log, log
    assert 'reloaded yt-dlp' not in log


# --- logs -----------------------------------------------------------------------------------

def test_values_from_outside_cannot_forge_a_log_line(scratch, server):
    forged = '[qvx-companion] reloaded yt-dlp 2099.1.1'
    server.get('/resolve?v=x%0A' + forged.replace(' ', '%20') + '%0D%1B%5B2J%C2%9B', timeout=60)
    log = scratch.log_text()
    assert not [line for line in log.splitlines() if line.startswith(forged)], log
    assert '\r' not in log and '\x1b' not in log and '\x9b' not in log
    escaped = 'x\\n' + forged + '\\r\\x1b[2J\\xc2\\x9b'
    assert lines_with(log, escaped), log
    assert all(line.startswith('[qvx-companion] ') for line in log.splitlines()), log


def test_relay_messages_are_one_line_each_and_cut(scratch, server):
    relay = scratch.tmp / 'qvx-reclaim.log'
    cases = [
        ('two%0Alines', 'two\\nlines'),
        ('cr%0Dlf%0D%0Atab%09esc%1B%5B31m', 'cr\\rlf\\r\\ntab\\tesc\\x1b[31m'),
        ('a' * 5000, 'a' * 4096),
        ('b' + '%C3%A9' * 3000, 'b' + '\u00e9' * 2047),  # a character across the bound is dropped
        ('%0A' * 4097, '\\n' * 4096),
    ]
    for sent, _ in cases:
        assert server.get('/log?m=' + sent)[0] == 204
    lines = relay.read_text(encoding='utf-8').split('\n')
    assert lines[-1] == ''
    assert len(lines) - 1 == len(cases)
    for line, (_, expected) in zip(lines, cases):
        assert re.fullmatch(r'\d\d:\d\d:\d\d ', line[:9]), line[:20]
        assert line[9:] == expected


def test_relay_log_rotates_past_one_mebibyte(scratch, server):
    relay = scratch.tmp / 'qvx-reclaim.log'
    older = scratch.tmp / 'qvx-reclaim.log.1'
    sent = 0
    while not older.exists():
        assert sent < 400, 'no rotation after %d bytes' % relay.stat().st_size
        assert server.get('/log?m=%04d-' % sent + 'x' * 4091)[0] == 204
        sent += 1
    assert older.stat().st_size <= 1024 * 1024
    assert relay.stat().st_size < 1024 * 1024
    kept = (older.read_text() + relay.read_text()).splitlines()
    assert [int(line[9:13]) for line in kept] == list(range(sent)), 'every line whole, once'
    assert stat.S_IMODE(relay.stat().st_mode) == 0o600


def plant_fifo(path, victim):
    os.mkfifo(path)


def plant_link(path, victim):
    os.symlink(victim, path)


def plant_foreign(path, victim):
    path.write_text('theirs\n')
    os.chown(path, NOBODY, -1)


def plant_directory(path, victim):
    path.mkdir()


LOG_PLANTS = [
    ('a FIFO', plant_fifo, False),
    ('a FIFO with a reader', plant_fifo, False),
    ('a link to another file', plant_link, False),
    ("another user's file", plant_foreign, True),
    ('a directory', plant_directory, False),
]


@pytest.mark.parametrize('what, make, needs_root', LOG_PLANTS, ids=[p[0] for p in LOG_PLANTS])
def test_planted_log_files_are_not_written_and_do_not_stall_the_start(
        scratch, tmp_path, what, make, needs_root):
    if needs_root and not AS_ROOT:
        pytest.skip('only root can give a file away')
    victim = tmp_path / 'victim.txt'
    victim.write_text('precious\n')
    paths = [scratch.tmp / 'qvx-companion.log', scratch.tmp / 'qvx-reclaim.log']
    for p in paths:
        make(p, victim)
    readers = [os.open(p, os.O_RDONLY | os.O_NONBLOCK) for p in paths] if 'reader' in what else []
    try:
        before = snapshot(scratch.tmp)
        port = free_port()
        srv = Server(scratch.spawn(str(port)), port)

        def answers():
            assert srv.proc.poll() is None, 'the server ended'
            try:
                return srv.get('/health', timeout=5)[0] == 200
            except OSError:
                return False
        # The log file cannot carry the listen line here: the answer is the sign of life.
        wait_for(answers, timeout=30, what='/health')
        assert srv.get('/log?m=hello', timeout=5)[0] == 204
        for fd in readers:
            try:
                assert os.read(fd, 100) == b'', 'something was written into the FIFO'
            except BlockingIOError:
                pass
        assert snapshot(scratch.tmp) == before
        assert victim.read_text() == 'precious\n'
    finally:
        for fd in readers:
            os.close(fd)
