"""Registration, unregistration and the native-host launch mode, driven as a user or a
browser would start the program.

The launch mode always probes 127.0.0.1:47823, so the tests that reach it need that port
free when they start (they are skipped otherwise), and they end whatever they spawned by
its pid."""
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import BINARY, free_port, other_user, start_listener, wait_for
from native_browser import health_status as health
import processes
from processes import alive, fd_links, session_and_group, wait_for_free_port

ORIGIN = 'chrome-extension://lkbgfejcpinaodmegpcnlbefjacdpeim/'
LAUNCH_PORT = 47823
BROWSER_DIRS = ('google-chrome', 'BraveSoftware/Brave-Browser', 'microsoft-edge', 'chromium')


def exe_path():
    return os.path.realpath(BINARY)


def base_manifests(scratch):
    base = scratch.local / 'qvx-companion'
    return sorted(base.glob('*.qvxcompanion.json')) if base.is_dir() else []


def browser_manifests(scratch, name):
    config = scratch.home / '.config'
    return [config / d / 'NativeMessagingHosts' / name for d in BROWSER_DIRS]


def processes_of(scratch):
    """Pids of the program running with this scratch directory as its LOCALAPPDATA."""
    return processes.processes_of(exe_path(), scratch.local)


def pipe_name(fd):
    return 'pipe:[%d]' % os.fstat(fd).st_ino


@pytest.fixture(autouse=True)
def offline(scratch):
    """No test here reaches the real package index; whatever these tests started with the
    scratch environment (a spawned server above all) is ended by its pid afterwards."""
    scratch.env['QVX_PACKAGE_INDEX'] = 'https://127.0.0.1:9'
    yield
    for pid in processes_of(scratch):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for(lambda: not any(alive(p) for p in processes_of(scratch)), timeout=10,
             what='spawned processes to end')


@pytest.fixture
def launch_port():
    """Skips unless 127.0.0.1:47823 is free at the start of the test. Connections that
    only linger after their close (left by other tests) are waited out."""
    wait_for_free_port(LAUNCH_PORT)
    return LAUNCH_PORT


# --- registration and unregistration -------------------------------------------------

def test_register_prints_one_word_and_writes_the_manifest_everywhere(scratch):
    r = scratch.run('--register')
    assert r.returncode == 0, r.stderr
    assert r.stdout == b'registered\n'
    assert b'[qvx-companion] registered\n' in r.stderr
    assert '[qvx-companion] registered\n' in scratch.log_text()

    [manifest] = base_manifests(scratch)
    text = manifest.read_bytes()
    lines = text.split(b'\n')
    assert lines[0] == b'{' and lines[-1] == b'}', text
    assert all(b < 0x80 for b in text)
    doc = json.loads(text)
    assert list(doc) == ['name', 'description', 'path', 'type', 'allowed_origins']
    assert doc == {
        'name': manifest.name[:-len('.json')],
        'description': 'Quorvex YouTube companion launcher',
        'path': exe_path(),
        'type': 'stdio',
        'allowed_origins': [ORIGIN],
    }
    assert doc['name'].split('.')[-1] == 'qvxcompanion'
    for copy in browser_manifests(scratch, manifest.name):
        assert copy.read_bytes() == text, copy

    again = scratch.run('--register')
    assert again.stdout == b'registered\n'
    assert manifest.read_bytes() == text
    for copy in browser_manifests(scratch, manifest.name):
        assert copy.read_bytes() == text, copy


@pytest.mark.parametrize('args, word', [
    (('--register', ORIGIN), b'registered\n'),
    (('--unregister', ORIGIN), b'unregistered\n'),
    (('--register', 'chrome-extension://abcdefghijklmnopabcdefghijklmnop/', '47824'),
     b'registered\n'),
])
def test_first_argument_option_takes_precedence_over_an_origin(scratch, args, word):
    r = scratch.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout == word
    assert 'spawned' not in scratch.log_text()
    assert processes_of(scratch) == []


def test_unregister_with_nothing_registered_still_reports(scratch):
    r = scratch.run('--unregister')
    assert r.returncode == 0, r.stderr
    assert r.stdout == b'unregistered\n'
    assert b'[qvx-companion] unregistered\n' in r.stderr
    assert '[qvx-companion] unregistered\n' in scratch.log_text()
    assert base_manifests(scratch) == []
    assert not (scratch.home / '.config').exists()


def test_unregister_removes_only_this_hosts_manifests(scratch):
    assert scratch.run('--register').stdout == b'registered\n'
    [manifest] = base_manifests(scratch)
    copies = browser_manifests(scratch, manifest.name)
    other = copies[0].parent / 'org.example.other.json'
    other.write_text('{}')

    r = scratch.run('--unregister')
    assert r.stdout == b'unregistered\n'
    assert not manifest.exists()
    for copy in copies:
        assert not copy.exists(), copy
        assert copy.parent.is_dir()
    assert other.read_text() == '{}'


def test_register_in_second_place_is_server_mode(scratch):
    port = free_port()
    server = scratch.start_server(port, extra_args=('--register',))
    assert health(port) == 200
    server.proc.kill()
    server.proc.wait(timeout=10)
    assert server.proc.stdout.read() == b''
    # Server mode registers on its own at every start.
    assert len(base_manifests(scratch)) == 1


# --- native-host launch mode ---------------------------------------------------------

def test_capitalised_register_is_server_mode_on_the_default_port(scratch, launch_port):
    p = scratch.spawn('--Register')
    needle = 'listening on http://127.0.0.1:%d ' % launch_port
    wait_for(lambda: needle in scratch.log_text() or p.poll() is not None, what='listen line')
    assert p.poll() is None, scratch.log_text()
    assert health(launch_port) == 200


@pytest.mark.parametrize('args', [
    (ORIGIN,),
    ('47824x', ORIGIN),
    ('--Register', ORIGIN),
    ('chrome-extension://abcdefghijklmnopabcdefghijklmnop/', '--register'),
    ('chrome-extension://',),
])
def test_launch_with_a_listener_on_the_port_starts_nothing(scratch, launch_port, args):
    with socket.socket() as listener:
        listener.bind(('127.0.0.1', launch_port))
        listener.listen(8)
        r = scratch.run(*args)
        assert r.returncode == 0
        assert r.stdout == b''
        assert r.stderr == b''
        # The probe reached the listener and closed again without sending anything.
        listener.settimeout(5)
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(5)
            assert conn.recv(16) == b''
    assert scratch.log_text() == ''
    assert processes_of(scratch) == []


def test_launch_with_another_users_listener_on_the_port_names_it_and_starts_nothing(
        scratch, launch_port):
    uid = other_user()
    start_listener(scratch, launch_port, uid=uid)
    r = scratch.run(ORIGIN)
    assert r.returncode == 0
    assert r.stdout == b''
    line = ("[qvx-companion] port %d is held by another user's process (uid %d) - not a "
            "companion of this user. Exiting.\n" % (launch_port, uid))
    assert scratch.log_text() == line
    assert processes_of(scratch) == []


def test_launch_without_a_server_spawns_one_that_outlives_the_launcher(scratch, launch_port):
    extra_read, extra_write = os.pipe()
    try:
        # As a browser starts its host: message pipes on the standard streams, in a process
        # group of its own; one more inheritable descriptor that must not reach the server.
        launcher = subprocess.Popen(
            [str(BINARY), ORIGIN], env=scratch.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(extra_write,),
            start_new_session=True)
        scratch.procs.append(launcher)
        ours = {pipe_name(f) for f in (extra_read, extra_write, launcher.stdin.fileno(),
                                       launcher.stdout.fileno(), launcher.stderr.fileno())}
        # Standard input stays open and silent: a launcher that read it would never end.
        assert launcher.wait(timeout=30) == 0
        assert launcher.stdout.read() == b''

        line = '[qvx-companion] spawned detached server %s \n' % exe_path()
        wait_for(lambda: line in scratch.log_text(), what='spawn line')
        [pid] = wait_for(lambda: processes_of(scratch), what='spawned server')
        wait_for(lambda: health() == 200, what='the spawned server to answer')

        session, group = session_and_group(pid)
        assert session == pid and group == pid, 'leads a session of its own'
        assert session != os.getsid(0) and session != launcher.pid
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            assert f.read().split(b'\0')[:-1] == [exe_path().encode()], 'no arguments'
        links = fd_links(pid)
        assert [links.get(fd) for fd in (0, 1, 2)] == ['/dev/null'] * 3
        assert not ours & set(links.values()), links

        # Neither the launcher's end nor a signal to its whole process group reaches it.
        try:
            os.killpg(launcher.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # the group is empty: the server was never in it
        time.sleep(0.2)
        assert alive(pid)
        assert health() == 200
        assert line in scratch.log_text()
    finally:
        launcher.stdin.close()
        os.close(extra_read)
        os.close(extra_write)
