"""Load and faults: many clients at once, hostile clients and broken upstreams. The server
must answer everyone else meanwhile and give back every thread and descriptor."""
import os
import re
import shutil
import socket
import subprocess
from urllib.parse import quote

import pytest

from conftest import wait_for
from fake_upstream import FakeUpstream, content, reset_midway

BODY = os.urandom(256 * 1024)


def proc_status(pid):
    text = open('/proc/%d/status' % pid).read()
    threads = int(re.search(r'^Threads:\s+(\d+)', text, re.M).group(1))
    rss_kib = int(re.search(r'^VmRSS:\s+(\d+)', text, re.M).group(1))
    fds = len(os.listdir('/proc/%d/fd' % pid))
    return threads, fds, rss_kib


def pooled(pid, port):
    """The established connections of process `pid` to 127.0.0.1:`port`: the upstream
    connections its pool keeps idle."""
    out = subprocess.run(['ss', '-tnpH', 'state', 'established', '( dport = :%d )' % port],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if ('pid=%d,' % pid) in line)


def settle(pid, threads, fds, upstream_port=None, timeout=20):
    """Waits until the server is back to at most `threads` threads and `fds` descriptors,
    apart from what the upstream pool keeps: at most 6 idle connections to the one upstream
    at `upstream_port` (each with 3 descriptors: its socket and its handle's wake-up pair)
    and the pool's thread."""
    def back():
        t, f, _ = proc_status(pid)
        idle = pooled(pid, upstream_port) if upstream_port else 0
        return idle <= 6 and t <= threads + 1 and f - 3 * idle <= fds
    wait_for(back, timeout=timeout, what='threads and descriptors to return')


@pytest.fixture
def upstream():
    """A local media host with persistent connections: /file gives BODY (ranges honoured),
    /reset sends part of BODY and then resets the connection."""
    with FakeUpstream({'/file': content(BODY, 'video/mp4'), '/reset': reset_midway(BODY)},
                      protocol='HTTP/1.1') as u:
        yield u


def proxy_path(url):
    return '/proxy?u=' + quote(url, safe='')


def read_response(sock):
    """Reads one answer with Content-Length from a keep-alive socket; gives (status, body)."""
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError('closed')
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    length = int(re.search(rb'Content-Length: (\d+)', head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError('closed in body')
        rest += chunk
    return int(head.split()[1]), rest[:length]


def test_500_concurrent_keep_alive_connections(server):
    pid = server.proc.pid
    server.get('/health')
    threads0, fds0, rss0 = proc_status(pid)
    socks = [socket.create_connection(('127.0.0.1', server.port), timeout=30) for _ in range(500)]
    try:
        for rnd in range(2):
            for s in socks:
                s.sendall(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            for s in socks:
                status, body = read_response(s)
                assert status == 200 and body.startswith(b'{"ok": true')
        threads, fds, _ = proc_status(pid)
        assert threads > 500  # a thread per connection, all alive at once
    finally:
        for s in socks:
            s.close()
    settle(pid, threads0, fds0)
    # The 500 threads' stacks and buffers are given back: memory ends near its idle level
    # (the allocator keeps a few MiB of arenas).
    _, _, rss = proc_status(pid)
    assert rss < rss0 + 16 * 1024, (rss0, rss)


@pytest.mark.skipif(shutil.which('wrk') is None, reason='wrk is not installed')
@pytest.mark.parametrize('route', ['health', 'proxy'])
def test_bounded_wrk_run_without_errors(scratch, upstream, route):
    srv = scratch.start_server()
    pid = srv.proc.pid
    path = '/health' if route == 'health' else proxy_path(upstream.url('/file'))
    srv.get(path)
    threads0, fds0, rss0 = proc_status(pid)
    out = subprocess.run(['wrk', '-t2', '-c32', '-d3s', '--timeout', '10s',
                          'http://127.0.0.1:%d%s' % (srv.port, path)],
                         capture_output=True, text=True, timeout=60).stdout
    requests = int(re.search(r'(\d+) requests in', out).group(1))
    assert requests > 50, out
    assert 'Non-2xx' not in out and 'Socket errors' not in out, out
    settle(pid, threads0, fds0, upstream.port)
    _, _, rss = proc_status(pid)
    # Memory goes back near its idle level once the connections are gone.
    assert rss < rss0 + 64 * 1024, (rss0, rss)


def test_faulty_clients_and_upstreams_do_not_hold_up_others(scratch, upstream):
    srv = scratch.start_server()
    pid = srv.proc.pid
    srv.get('/health')
    threads0, fds0, _ = proc_status(pid)

    # A client that sends half a request and waits.
    half = socket.create_connection(('127.0.0.1', srv.port))
    half.sendall(b'GET /health HTTP/1.1\r\nHost:')
    # A client that asks for media and reads nothing (its buffers fill up).
    slow = socket.create_connection(('127.0.0.1', srv.port))
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.sendall(b'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
                 % proxy_path(upstream.url('/file')).encode())
    # An upstream that resets in the middle of a body.
    status, headers, body = None, None, b''
    with socket.create_connection(('127.0.0.1', srv.port), timeout=20) as s:
        s.sendall(b'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
                  % proxy_path(upstream.url('/reset')).encode())
        data = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b'\r\n\r\n')
    assert head.startswith(b'HTTP/1.1 200 OK')
    assert b'Content-Length: %d' % len(BODY) in head
    assert len(body) < len(BODY)  # the connection was closed: no 500 behind media bytes
    assert b'HTTP/1.1 500' not in body
    wait_for(lambda: 'handler error' in scratch.log_text(), what='handler error line: ' + scratch.log_text())

    # Everyone else is answered meanwhile.
    for _ in range(5):
        assert srv.get('/health')[0] == 200
        status, _, got = srv.get(proxy_path(upstream.url('/file')), headers={'Range': 'bytes=10-19'})
        assert (status, got) == (206, BODY[10:20])

    half.close()
    slow.close()
    settle(pid, threads0, fds0, upstream.port)
    log = scratch.log_text()
    assert 'proxy open error' not in log
