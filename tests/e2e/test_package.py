"""The Debian package: built with cpack, installed, and smoke-tested as installed."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY

BUILD_DIR = Path(os.environ.get('QVX_BUILD_DIR', BINARY.parent))
INSTALLED = Path('/usr/bin/qvx-companion')


@pytest.fixture
def deb(tmp_path):
    if os.geteuid() != 0:
        pytest.skip('installing a package needs root')
    if not (BUILD_DIR / 'CPackConfig.cmake').exists() or shutil.which('cpack') is None:
        pytest.skip('no configured build directory with cpack')
    out = tmp_path / 'pkg'
    subprocess.run(['cpack', '-G', 'DEB', '-B', str(out)], cwd=BUILD_DIR, check=True,
                   capture_output=True, timeout=300)
    debs = sorted(out.glob('qvx-companion_*.deb'))
    assert len(debs) == 1, list(out.iterdir())
    return debs[0]


def test_package_installs_and_runs(deb, scratch):
    fields = subprocess.run(['dpkg-deb', '-f', str(deb), 'Package', 'Depends'], check=True,
                            capture_output=True, text=True).stdout
    depends = fields.split('Depends:', 1)[1]
    for needed in ['yt-dlp', 'libpython3.11', 'libcurl4', 'libzip4']:
        assert needed in depends, fields
    files = subprocess.run(['dpkg-deb', '-c', str(deb)], check=True, capture_output=True,
                           text=True).stdout
    assert './usr/bin/qvx-companion' in files

    subprocess.run(['dpkg', '-i', str(deb)], check=True, capture_output=True, timeout=120)
    try:
        # The installed program with the system's own extractor copy.
        scratch.env.pop('PYTHONPATH', None)
        r = scratch.run('--register', binary=INSTALLED)
        assert (r.returncode, r.stdout) == (0, b'registered\n'), r.stderr
        manifest = scratch.local / 'qvx-companion' / 'com.quorvex.qvxcompanion.json'
        assert json.loads(manifest.read_text())['path'] == str(INSTALLED)
        srv = scratch.start_server(binary=INSTALLED)
        status, _, body = srv.get('/health')
        assert status == 200
        health = json.loads(body)
        assert health['ok'] is True and health['ytdlp'] not in ('', '0')
    finally:
        subprocess.run(['dpkg', '-r', 'qvx-companion'], capture_output=True, timeout=120)
