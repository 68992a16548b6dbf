"""The browser starts the companion: a real Chromium, a throw-away extension registered
through `--register` with QVX_EXTENSION_ID, and the per-user manifest that it writes."""
import json
import os

import pytest

from conftest import BINARY
import native_browser as nb
from processes import end_pids, listener_pid, processes_of

EXE = os.path.realpath(BINARY)


@pytest.fixture
def browser_scratch():
    """A scratch home with a fresh extension registered as the host's only caller; no test
    here reaches a package index. Whatever ran with this scratch directory is ended by its
    pid afterwards."""
    nb.skip_without_browser()
    nb.install_browser_deps()
    nb.wait_for_free_launch_port()
    with nb.short_scratch() as scratch:
        try:
            scratch.env['QVX_PACKAGE_INDEX'] = 'https://127.0.0.1:9'
            extension, ext_id = nb.make_extension(scratch.root)
            scratch.env['QVX_EXTENSION_ID'] = ext_id
            r = scratch.run('--register')
            assert (r.returncode, r.stdout) == (0, b'registered\n'), r.stderr
            yield scratch, extension, ext_id
        finally:
            end_pids(processes_of(EXE, scratch.local))


def host_manifest(scratch):
    """The per-user manifest in the place where Chromium looks: its user-data folder."""
    [path] = (scratch.home / '.config' / 'chromium' / 'NativeMessagingHosts').glob(
        '*.qvxcompanion.json')
    return path


def test_register_takes_the_extension_id_from_the_environment(browser_scratch):
    scratch, _, ext_id = browser_scratch
    doc = json.loads(host_manifest(scratch).read_text())
    assert doc['allowed_origins'] == [nb.origin(ext_id)]
    assert doc['path'] == EXE


def test_browser_start_without_a_server_spawns_one_that_outlives_the_browser(browser_scratch):
    scratch, extension, ext_id = browser_scratch
    host = json.loads(host_manifest(scratch).read_text())['name']
    assert processes_of(EXE, scratch.local) == []

    seen = nb.connect_from_extension(scratch.env, extension, host)

    assert seen['id'] == ext_id, 'the browser derives the id from the key as the test does'
    assert seen['disconnect'] == nb.HOST_EXITED, seen
    assert seen['health'] and seen['health']['status'] == 200, seen
    assert json.loads(seen['health']['body'])['ok'] is True

    # The browser is gone; the server it caused to start serves on.
    line = '[qvx-companion] spawned detached server %s \n' % EXE
    assert line in scratch.log_text()
    [pid] = processes_of(EXE, scratch.local)
    assert listener_pid(nb.LAUNCH_PORT) == pid
    assert nb.health_status() == 200
    assert scratch.log_text().count('spawned detached server') == 1


def test_browser_start_with_a_server_running_spawns_nothing(browser_scratch):
    scratch, extension, _ = browser_scratch
    host = json.loads(host_manifest(scratch).read_text())['name']
    server = scratch.start_server(nb.LAUNCH_PORT)

    seen = nb.connect_from_extension(scratch.env, extension, host)

    assert seen['disconnect'] == nb.HOST_EXITED, seen
    assert seen['health'] and seen['health']['status'] == 200, seen
    assert 'spawned' not in scratch.log_text()
    assert processes_of(EXE, scratch.local) == [server.proc.pid]
    assert listener_pid(nb.LAUNCH_PORT) == server.proc.pid
