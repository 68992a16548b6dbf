"""The process, its modes and start-up, and the HTTP front end, driven as a user would."""
import re
import socket
import time

import pytest

from conftest import FAKE_VERSION, free_port, other_user, start_listener, wait_for

CORS = [
    ('Access-Control-Allow-Origin', '*'),
    ('Access-Control-Allow-Private-Network', 'true'),
    ('Access-Control-Allow-Headers', 'range, content-type'),
    ('Access-Control-Allow-Methods', 'GET, OPTIONS'),
    ('Access-Control-Expose-Headers', 'content-length, content-range, accept-ranges'),
]


def parse_response(raw: bytes):
    head, _, body = raw.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    status = lines[0]
    headers = [tuple(line.split(': ', 1)) for line in lines[1:]]
    return status, headers, body


def write_live_copy(scratch, version, broken=False):
    pkg = scratch.cache_dir / 'yt_dlp'
    pkg.mkdir(parents=True)
    (pkg / 'version.py').write_text("__version__ = '%s'\n" % version)
    init = "raise ImportError('broken live copy')\n" if broken else \
        "from .version import __version__\nclass YoutubeDL:\n    pass\n"
    (pkg / '__init__.py').write_text(init)


def test_listen_line_and_health(scratch):
    srv = scratch.start_server()
    line = '[qvx-companion] v0.4.0 listening on http://127.0.0.1:%d  (yt-dlp %s, clients=[\'android_vr\']+fallback)' % (
        srv.port, FAKE_VERSION)
    assert line in scratch.log_text().splitlines()
    status, headers, body = srv.get('/health?x=1')
    assert status == 200
    assert body == b'{"ok": true, "app": "qvx-companion", "version": "0.4.0", "ytdlp": "%s"}' % FAKE_VERSION.encode()
    names = [k for k, _ in headers]
    assert names[:2] == ['Server', 'Date']
    assert dict(headers)['Server'] == 'qvx-companion/0.4.0'
    assert headers[2:7] == CORS
    assert headers[7:] == [('Content-Type', 'application/json'), ('Content-Length', str(len(body))),
                           ('Cache-Control', 'no-store')]


def test_live_copy_preferred_and_broken_copy_falls_back_with_one_line(scratch, tmp_path):
    write_live_copy(scratch, '2100.01.01')
    srv = scratch.start_server()
    assert srv.get('/health')[2].endswith(b'"ytdlp": "2100.01.01"}')
    srv.proc.kill()
    srv.proc.wait()

    (scratch.cache_dir / 'yt_dlp' / '__init__.py').write_text("raise ImportError('broken live copy')\n")
    before = scratch.log_text()
    srv = scratch.start_server()
    assert srv.get('/health')[2].endswith(b'"ytdlp": "%s"}' % FAKE_VERSION.encode())
    # The fall-back says so in one line, and the update check runs at once (whatever the
    # stamp of the first start says); here it meets the closed index port.
    wait_for(lambda: 'update check failed' in scratch.log_text()[len(before):],
             what='the check that the broken live copy brings forward')
    new_lines = scratch.log_text()[len(before):].splitlines()
    assert len(new_lines) == 3, new_lines
    assert sum('listening on' in line for line in new_lines) == 1
    assert new_lines.count('[qvx-companion] live yt-dlp copy failed to load at start - checking '
                           'for a release now: ImportError: broken live copy') == 1
    assert (scratch.cache_dir / 'yt_dlp' / '__init__.py').exists()  # left as it was


def test_live_copy_in_shared_writable_cache_is_not_loaded(scratch):
    write_live_copy(scratch, '2100.01.01')
    scratch.cache_dir.chmod(0o777)
    srv = scratch.start_server()
    assert srv.get('/health')[2].endswith(b'"ytdlp": "%s"}' % FAKE_VERSION.encode())
    assert 'extractor cache not used: ' in scratch.log_text()


@pytest.mark.parametrize('args', [[], ['--register'], ['--unregister'], ['chrome-extension://x/']])
def test_no_loadable_extractor_is_fatal_in_every_mode(scratch, tmp_path, args):
    broken = tmp_path / 'broken'
    (broken / 'yt_dlp').mkdir(parents=True)
    (broken / 'yt_dlp' / '__init__.py').write_text("raise ImportError('cannot load me')\n")
    scratch.env['PYTHONPATH'] = str(broken)
    r = scratch.run(*args)
    assert r.returncode == 1
    assert r.stderr == b'FATAL: yt-dlp not importable: cannot load me\n'
    assert r.stdout == b''
    assert scratch.log_text() == ''


def test_unregister_prints_even_with_nothing_registered(scratch):
    r = scratch.run('--unregister')
    assert r.returncode == 0
    assert r.stdout == b'unregistered\n'
    assert r.stderr == b'[qvx-companion] unregistered\n'
    assert scratch.log_text() == '[qvx-companion] unregistered\n'


def test_second_server_cannot_bind_and_first_serves_on(scratch):
    srv = scratch.start_server()
    r = scratch.run(str(srv.port))
    assert r.returncode == 0
    assert ('[qvx-companion] could not bind 127.0.0.1:%d (Address already in use) - another companion '
            'is probably already running. Exiting.' % srv.port) in scratch.log_text()
    assert srv.get('/health')[0] == 200


HELD_LINE = ("[qvx-companion] port %d is held by another user's process (uid %d) - not a "
             "companion of this user. Exiting.")
BIND_LINE = ('[qvx-companion] could not bind 127.0.0.1:%d (Address already in use) - another '
             'companion is probably already running. Exiting.')


@pytest.mark.parametrize('address, foreign', [
    ('127.0.0.1', True),
    ('::ffff:127.0.0.1', True),  # an IPv6 socket on the mapped address holds it as well
    ('127.0.0.1', False),
])
def test_a_listener_of_another_user_on_the_port_is_named(scratch, address, foreign):
    uid = other_user() if foreign else None
    port = free_port()
    start_listener(scratch, port, address, uid)
    r = scratch.run(str(port))
    assert r.returncode == 0
    log = scratch.log_text().splitlines()
    if foreign:
        assert HELD_LINE % (port, uid) in log
        assert not [line for line in log if 'could not bind' in line]
    else:
        assert BIND_LINE % port in log
        assert not [line for line in log if 'is held by' in line]
    assert 'listening on' not in scratch.log_text()


@pytest.mark.parametrize('port', ['0', '65536', '-5'])
def test_port_out_of_range_is_refused_like_a_failed_bind(scratch, port):
    r = scratch.run(port)
    assert r.returncode == 0
    assert re.search(r'could not bind 127\.0\.0\.1:%s \(port %s is out of range 1-65535\) - another '
                     r'companion is probably already running\. Exiting\.' % (port, port), scratch.log_text())


def test_interrupt_logs_and_exits_zero(scratch):
    srv = scratch.start_server()
    # An idle keep-alive connection must not keep the process from ending.
    with socket.create_connection(('127.0.0.1', srv.port)):
        assert srv.interrupt() == 0
    assert scratch.log_text().splitlines()[-1] == '[qvx-companion] shutting down'


def test_relay_log(scratch, server):
    relay = scratch.tmp / 'qvx-reclaim.log'
    for q in ['', '?m=', '?m', '?x=1']:
        status, headers, body = server.get('/log' + q)
        assert (status, body) == (204, b'')
        assert headers[2:] == CORS + [('Content-Length', '0')]
    assert not relay.exists()
    server.get('/log?m=&m=first+one%20%C3%A9&m=second')
    server.get('/log?m=two%0Alines')
    lines = relay.read_text(encoding='utf-8').split('\n')
    assert re.fullmatch(r'\d\d:\d\d:\d\d first one é', lines[0])
    # A line end inside a message is escaped: one message, one line.
    assert re.fullmatch(r'\d\d:\d\d:\d\d two\\nlines', lines[1])
    assert lines[2:] == ['']
    assert relay.stat().st_mode & 0o077 == 0


def test_preflight_and_not_found(server):
    raw = server.raw(b'OPTIONS /nowhere?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n'
                     b'Connection: close\r\n\r\n')
    status, headers, body = parse_response(raw)
    assert status == 'HTTP/1.1 204 No Content'
    assert headers[2:] == CORS + [('Content-Length', '0')]
    assert body == b''
    for path in ['/nowhere', '/health/', '/HEALTH', '/Health', '/%68ealth']:
        status, headers, body = server.get(path)
        assert (status, body) == (404, b'{"ok": false, "error": "not found"}'), path
    for path in ['/health;x', '/health?', '/health#frag', 'http://other/health']:
        raw = server.raw(b'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'
                         % path.encode())
        assert parse_response(raw)[0] == 'HTTP/1.1 200 OK', path



def test_only_loopback_host_names_are_served(scratch, server):
    """A page whose name was pointed at 127.0.0.1 after it loaded sends its own name as the
    Host: it gets 403 on every route and on the preflight, no route runs, and the
    diagnostic log stays quiet."""
    def quiet_log():
        return [line for line in scratch.log_text().splitlines() if 'update check' not in line]

    before = quiet_log()
    served_logs = 0
    for method, path in [(b'GET', b'/health'), (b'GET', b'/log?m=seen'), (b'OPTIONS', b'/log')]:
        for host, served in [(b'127.0.0.1:%d' % server.port, True), (b'Localhost', True),
                             (b'rebound.example:%d' % server.port, False),
                             (b'127.0.0.1:%d' % free_port(), False)]:
            raw = server.raw(b'%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n'
                             % (method, path, host))
            status, headers, body = parse_response(raw)
            if served:
                assert status != 'HTTP/1.1 403 Forbidden', (method, path, host)
                served_logs += path.startswith(b'/log?') and method == b'GET'
            else:
                assert status == 'HTTP/1.1 403 Forbidden', (method, path, host)
                assert headers[2:7] == CORS
                assert body == b'{"ok": false, "error": "host not allowed"}'
    relay = (scratch.tmp / 'qvx-reclaim.log').read_text(encoding='utf-8').splitlines()
    assert len(relay) == served_logs == 2, relay
    assert quiet_log() == before


# Every method but GET and OPTIONS: the method, and whether the answer has a body.
NOT_IMPLEMENTED = [
    (b'POST', True),
    (b'HEAD', False),
    (b'PUT', True),
    (b'DELETE', True),
    (b'BREW', True),
]


@pytest.mark.parametrize('method, with_body', NOT_IMPLEMENTED)
def test_other_methods_get_501_without_cors_and_close(server, method, with_body):
    raw = server.raw(method + b' /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n')
    status, headers, body = parse_response(raw)
    assert status == 'HTTP/1.1 501 Not Implemented'
    assert not any(k.startswith('Access-Control') for k, _ in headers)
    # raw() returned, so the server closed the connection although keep-alive was asked for.
    length = int(dict(headers)['Content-Length'])
    if with_body:
        assert len(body) == length and body.startswith(b'<!DOCTYPE html>')
    else:
        # The head still tells the length of the page that a GET would have had.
        assert body == b'' and length > 0


@pytest.mark.parametrize('request_bytes', [
    b'GARBAGE\r\n\r\n',
    b'GET /health HTTP/9\r\n\r\n',
    b'GET /health HTTP/1.1\r\nBad Header\r\n\r\n',
    b'GET /health HTTP/1.1\r\nX: ' + b'a' * 100000 + b'\r\n\r\n',
])
def test_unreadable_requests_get_400(server, request_bytes):
    raw = server.raw(request_bytes)
    assert parse_response(raw)[0] == 'HTTP/1.1 400 Bad Request'
    assert server.get('/health')[0] == 200


def test_unparsable_target_closes_without_answer(scratch, server):
    raw = server.raw(b'GET http://[::1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
    assert raw == b''
    assert 'handler error' not in scratch.log_text()


def test_persistent_connections(server):
    with socket.create_connection(('127.0.0.1', server.port), timeout=10) as s:
        for _ in range(3):
            s.sendall(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            data = b''
            while b'}' not in data:
                data += s.recv(4096)
            assert data.startswith(b'HTTP/1.1 200 OK')
    # HTTP/1.0 without keep-alive: the server closes after the answer.
    raw = server.raw(b'GET /health HTTP/1.0\r\n\r\n')
    assert raw.startswith(b'HTTP/1.1 200 OK') and raw.endswith(b'}')


def test_log_file_is_private_and_not_followed_through_a_link(scratch, tmp_path):
    target = tmp_path / 'elsewhere.txt'
    target.write_text('')
    scratch.log_path.symlink_to(target)
    r = scratch.run('--unregister')
    assert r.stdout == b'unregistered\n'
    assert target.read_text() == ''
    scratch.log_path.unlink()
    scratch.run('--unregister')
    assert scratch.log_path.stat().st_mode & 0o777 == 0o600
