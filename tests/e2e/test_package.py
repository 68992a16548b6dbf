"""The Debian package: built with cpack, installed, and smoke-tested as installed: the
program, the system-wide native-messaging manifests, a fresh user's Chromium that starts
the companion through them, and the removal."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BINARY
import native_browser as nb
from processes import end_pids, listener_pid, processes_of

BUILD_DIR = Path(os.environ.get('QVX_BUILD_DIR', BINARY.parent))
INSTALLED = Path('/usr/bin/qvx-companion')
# Chromium's, Google Chrome's (which Brave reads as well) and Microsoft Edge's system folders.
SYSTEM_DIRS = [Path('/etc/chromium/native-messaging-hosts'),
               Path('/etc/opt/chrome/native-messaging-hosts'),
               Path('/etc/opt/edge/native-messaging-hosts')]
# What the program needs at run time besides its shared libraries: the standard library of
# the embedded interpreter, the interpreter it names as its program, the extractor. The
# system's Python (this one) is the one the program embeds.
PYTHON_LIB = f'libpython{sys.version_info.major}.{sys.version_info.minor}'
RUNTIME_EXTRAS = {PYTHON_LIB + '-stdlib', 'python3', 'yt-dlp'}


@pytest.fixture(scope='module')
def deb(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip('installing a package needs root')
    if not (BUILD_DIR / 'CPackConfig.cmake').exists() or shutil.which('cpack') is None:
        pytest.skip('no configured build directory with cpack')
    out = tmp_path_factory.mktemp('pkg')
    done = subprocess.run(['cpack', '-G', 'DEB', '-B', str(out)], cwd=BUILD_DIR,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    debs = sorted(out.glob('qvx-companion_*.deb'))
    assert len(debs) == 1, list(out.iterdir())
    return debs[0]


@pytest.fixture
def installed(deb):
    subprocess.run(['dpkg', '-i', str(deb)], check=True, capture_output=True, timeout=120)
    try:
        yield
    finally:
        subprocess.run(['dpkg', '--purge', 'qvx-companion'], capture_output=True, timeout=120)


def package_names(depends):
    """The package names of a Depends field, without versions or alternatives."""
    names = set()
    for item in depends.split(','):
        for alternative in item.split('|'):
            names.add(alternative.split('(')[0].strip().split(':')[0])
    return names


def owning_package(path):
    # With the merged /usr, the loader's /lib paths are the packages' /usr/lib paths.
    for candidate in (path, '/usr' + path):
        r = subprocess.run(['dpkg', '-S', candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(':')[0]
    raise AssertionError('no package owns ' + path)


def shared_library_packages(binary):
    """The packages that own the shared libraries the program links directly."""
    dynamic = subprocess.run(['objdump', '-p', str(binary)], check=True, capture_output=True,
                             text=True).stdout
    needed = [line.split()[1] for line in dynamic.splitlines()
              if line.strip().startswith('NEEDED')]
    cache = subprocess.run(['ldconfig', '-p'], check=True, capture_output=True,
                           text=True).stdout
    paths = {}
    for line in cache.splitlines()[1:]:
        name, _, rest = line.strip().partition(' ')
        if 'x86-64' in rest or 'x86_64' in rest or name not in paths:
            paths[name] = rest.split('=>')[-1].strip()
    assert needed and all(n in paths for n in needed), (needed, paths)
    return {owning_package(paths[n]) for n in needed}


def test_package_installs_and_runs(deb, scratch):
    fields = subprocess.run(['dpkg-deb', '-f', str(deb), 'Package', 'Depends'], check=True,
                            capture_output=True, text=True).stdout
    depends = fields.split('Depends:', 1)[1]
    # Library packages by name with any soname and release suffix (libcurl4t64, libzip5).
    for needed in [r'yt-dlp', re.escape(PYTHON_LIB), r'libcurl4', r'libzip\d']:
        assert re.search(r'(^|[\s,])' + needed, depends), fields
    files = subprocess.run(['dpkg-deb', '-c', str(deb)], check=True, capture_output=True,
                           text=True).stdout
    assert './usr/bin/qvx-companion' in files
    # Nothing but what the program needs at run time.
    assert package_names(depends) == shared_library_packages(BINARY) | RUNTIME_EXTRAS, fields

    subprocess.run(['dpkg', '-i', str(deb)], check=True, capture_output=True, timeout=120)
    try:
        # The installed program with the system's own extractor copy.
        scratch.env.pop('PYTHONPATH', None)
        r = scratch.run('--register', binary=INSTALLED)
        assert (r.returncode, r.stdout) == (0, b'registered\n'), r.stderr
        manifest = scratch.local / 'qvx-companion' / 'com.quorvex.qvxcompanion.json'
        registered = manifest.read_bytes()
        assert json.loads(registered)['path'] == str(INSTALLED)

        # The system-wide manifests hold exactly what registering the installed program
        # writes, and belong to the package.
        for folder in SYSTEM_DIRS:
            system = folder / manifest.name
            assert system.read_bytes() == registered, system
            assert oct(system.stat().st_mode & 0o777) == oct(0o644), system
            assert owning_package(str(system)) == 'qvx-companion'

        srv = scratch.start_server(binary=INSTALLED)
        status, _, body = srv.get('/health')
        assert status == 200
        health = json.loads(body)
        assert health['ok'] is True and health['ytdlp'] not in ('', '0')
        srv.proc.kill()
        srv.proc.wait(timeout=10)

        # Removing the package takes the system-wide manifests with it.
        subprocess.run(['dpkg', '-r', 'qvx-companion'], check=True, capture_output=True,
                       timeout=120)
        assert not INSTALLED.exists()
        for folder in SYSTEM_DIRS:
            assert not (folder / manifest.name).exists(), folder
    finally:
        subprocess.run(['dpkg', '--purge', 'qvx-companion'], capture_output=True, timeout=120)


@pytest.mark.parametrize('server_running', [False, True], ids=['no-server', 'server-running'])
def test_fresh_users_chromium_starts_the_companion_through_the_system_manifest(
        installed, server_running):
    nb.skip_without_browser()
    nb.install_browser_deps()
    nb.wait_for_free_launch_port()
    exe = str(INSTALLED)
    with nb.short_scratch() as user:
        try:
            user.env.pop('PYTHONPATH', None)  # the system's extractor copy
            user.env['QVX_PACKAGE_INDEX'] = 'https://127.0.0.1:9'
            extension, ext_id = nb.make_extension(user.root)
            # All that differs from a real installation: the system manifest admits the
            # throw-away extension instead of the published one.
            [system] = SYSTEM_DIRS[0].glob('*.qvxcompanion.json')
            text = system.read_text()
            published = json.loads(text)['allowed_origins'][0]
            system.write_text(text.replace(published, nb.origin(ext_id)))
            host = json.loads(text)['name']
            server = None
            if server_running:
                # A server that registers itself per user would put a manifest with the
                # published id in front of the system one: this one registers in a
                # configuration folder of its own.
                browser_env = user.env
                user.env = dict(browser_env, XDG_CONFIG_HOME=str(user.root / 'server-config'))
                server = user.start_server(nb.LAUNCH_PORT, binary=exe)
                user.env = browser_env
            # A fresh user: no per-user manifest that the browser could find first.
            assert not (user.home / '.config').exists()

            seen = nb.connect_from_extension(user.env, extension, host)

            assert seen['id'] == ext_id
            assert seen['disconnect'] == nb.HOST_EXITED, seen
            assert seen['health'] and seen['health']['status'] == 200, seen
            assert json.loads(seen['health']['body'])['ok'] is True
            pids = processes_of(exe, user.local)
            if server_running:
                assert 'spawned' not in user.log_text()
                assert pids == [server.proc.pid]
            else:
                assert '[qvx-companion] spawned detached server %s \n' % exe in user.log_text()
                assert len(pids) == 1, pids
            # The browser is gone; the server serves on.
            assert listener_pid(nb.LAUNCH_PORT) == pids[0]
            assert nb.health_status() == 200
        finally:
            end_pids(processes_of(exe, user.local))
