"""Connections as a hostile or unlucky client makes them: slow and silent clients, clients
that stop reading, more connections than the server takes, a restart right after a stop,
and a storm of short connections."""
import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from urllib.parse import quote

import pytest

from conftest import free_port, wait_for
from fake_upstream import FakeUpstream, content, endless, silent
from test_spine import CORS, parse_response

# The shortened time-out (QVX_TEST_IO_TIMEOUT) the tests run the server with, in seconds.
T = 2.0
# How much later than the time-out a close may come on a busy machine.
SLACK = 6.0


@pytest.fixture
def short(scratch):
    scratch.env['QVX_TEST_IO_TIMEOUT'] = str(T)
    return scratch.start_server()


def read_until_closed(sock, limit):
    """Reads until the peer closes or `limit` seconds pass; gives (bytes, how), where how is
    'eof', 'reset' or 'open'."""
    end = time.monotonic() + limit
    data = b''
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return data, 'open'
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, 'open'
        except ConnectionResetError:
            return data, 'reset'
        if not chunk:
            return data, 'eof'
        data += chunk


def read_answer(sock):
    """One keep-alive answer with Content-Length; gives (status line, headers, body)."""
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(65536)
        assert chunk, 'closed before an answer'
        data += chunk
    status, headers, body = parse_response(data)
    length = int(dict(headers)['Content-Length'])
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, 'closed in the body'
        body += chunk
    return status, headers, body


def log_after_listen_line(scratch):
    """The log lines written after the listen line, except the update check's (it runs on
    its own thread and may finish late)."""
    text = scratch.log_text()
    lines = text[text.index('listening on'):].split('\n')[1:]
    return [line for line in lines if line and 'update check' not in line]


def open_descriptors(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


# ---------------------------------------------------------------------------------------
# Time-outs

HEAD = b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'


def silent(sock):
    pass


def partial_head(sock):
    sock.sendall(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n')


def idle_after_answer(sock):
    # The time-out counts again from the end of the answer.
    sock.sendall(HEAD)
    status, _, _ = read_answer(sock)
    assert status == 'HTTP/1.1 200 OK'


@pytest.mark.parametrize('client', [silent, partial_head, idle_after_answer])
def test_client_without_a_complete_head_is_closed_silently_at_the_time_out(scratch, short, client):
    with socket.create_connection(('127.0.0.1', short.port)) as s:
        client(s)
        start = time.monotonic()
        data, how = read_until_closed(s, T + SLACK)
        elapsed = time.monotonic() - start
    assert (data, how) == (b'', 'eof')
    assert T - 0.2 <= elapsed <= T + SLACK, elapsed
    assert log_after_listen_line(scratch) == []
    assert short.get('/health')[0] == 200


def test_head_trickled_byte_by_byte_is_cut_at_the_total_deadline(scratch, short):
    # One byte every T/5: a time-out per read would never fire; the head's deadline must.
    with socket.create_connection(('127.0.0.1', short.port)) as s:
        start = time.monotonic()
        endless = b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + b'a' * 1000
        closed = False
        for byte in endless:
            if select.select([s], [], [], T / 5)[0]:
                data, how = read_until_closed(s, 1)
                closed = (data, how) in [(b'', 'eof'), (b'', 'reset')]
                break
            try:
                s.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            if time.monotonic() - start > T + SLACK:
                break
        elapsed = time.monotonic() - start
    assert closed, 'the trickling client was never cut off'
    assert T - 0.2 <= elapsed <= T + SLACK, elapsed
    assert log_after_listen_line(scratch) == []


def test_client_that_reads_nothing_is_dropped_and_its_upstream_closed(scratch, short):
    # A media host that answers a 1 GiB body as fast as it is taken, and tells when the
    # companion closes the transfer.
    closed = threading.Event()
    upstream = FakeUpstream({'/v': endless(closed)})
    pid = short.proc.pid
    assert short.get('/health')[0] == 200
    fds0 = open_descriptors(pid)
    try:
        url = upstream.url('/v')
        with socket.create_connection(('127.0.0.1', short.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b'GET /proxy?u=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
                      % quote(url, safe='').encode())
            # Nothing is read: the companion's writes stall, and after T it gives up. The
            # upstream sees its connection closed...
            assert closed.wait(T + 30), 'the upstream transfer was never closed'
            assert upstream.paths == ['/v']
            # ...and the client's connection is let go (what is queued for it still drains).
            wait_for(lambda: open_descriptors(pid) <= fds0, timeout=10,
                     what='the dropped connection to be closed')
    finally:
        upstream.close()
    assert log_after_listen_line(scratch) == []
    assert short.get('/health')[0] == 200


def held_by(pid, client_port):
    """True when process `pid` still has the socket of the connection from `client_port`."""
    out = subprocess.run(['ss', '-tnpH', 'state', 'all', '( dport = :%d )' % client_port],
                         capture_output=True, text=True, check=True).stdout
    return ('pid=%d,' % pid) in out


def test_resolve_client_that_reads_nothing_is_dropped_silently(scratch, tmp_path):
    # A payload far larger than the socket buffers, so that its write stalls.
    record = {'title': 'x' * (16 << 20), 'duration': 1, 'is_live': False,
              'formats': [{'protocol': 'https', 'url': 'https://r1.media.localhost/p',
                           'vcodec': 'avc1.42001E', 'acodec': 'mp4a.40.2', 'height': 360,
                           'ext': 'mp4'}]}
    path = tmp_path / 'records.json'
    path.write_text(json.dumps({'big': {'*': {'record': record}}}), encoding='utf-8')
    scratch.env['QVX_FAKE_RECORDS'] = str(path)
    scratch.env['QVX_TEST_IO_TIMEOUT'] = str(T)
    srv = scratch.start_server()
    with socket.create_connection(('127.0.0.1', srv.port)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b'GET /resolve?v=big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
        # The answer has begun once its first bytes wait in the socket; nothing is read.
        s.settimeout(60)
        assert s.recv(1, socket.MSG_PEEK), 'closed before the answer began'
        client_port = s.getsockname()[1]
        assert held_by(srv.proc.pid, client_port)
        # The companion lets go of the connection: what it had queued may still drain,
        # but no thread of it waits on the socket any more.
        wait_for(lambda: not held_by(srv.proc.pid, client_port), timeout=T + SLACK,
                 what='the stalled connection to be dropped')
    assert log_after_listen_line(scratch) == []
    assert srv.get('/health')[0] == 200


def test_idle_connection_is_closed_at_the_real_time_out_of_60_seconds(server):
    with socket.create_connection(('127.0.0.1', server.port)) as s:
        start = time.monotonic()
        # Others are served meanwhile.
        assert server.get('/health')[0] == 200
        data, how = read_until_closed(s, 80)
        elapsed = time.monotonic() - start
    assert (data, how) == (b'', 'eof')
    assert 59.5 <= elapsed <= 60 + SLACK, elapsed


# ---------------------------------------------------------------------------------------
# The connection cap

def limit_descriptors(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def expected_cap(limit):
    """The connection cap under descriptor limit `limit`: 64 descriptors are kept apart,
    then the upstream pool's (one idle connection of 3 descriptors for each 32 beyond those,
    at most 32 connections, and 6 for each of its 1 or 2 warm-up threads), and each
    connection is counted at the 17 it can hold; never more than 512."""
    idle = min(32, max(0, limit - 64) // 32)
    warm_threads = 2 if idle >= 4 else (1 if idle else 0)
    return max(1, min(512, (limit - 64 - 3 * idle - 6 * warm_threads) // 17))


@pytest.mark.parametrize('soft, hard, cap', [
    (128, 128, 3),       # 2 idle pool connections and one warm-up thread: (128 - 64 - 12) / 17
    (128, 256, 9),       # the soft limit is raised to the hard one first: (256 - 64 - 30) / 17
    (16384, 16384, 512),  # never more than 512
])
def test_connections_past_the_cap_get_503_and_later_ones_are_served(scratch, soft, hard, cap):
    assert expected_cap(hard) == cap
    srv = scratch.start_server(preexec_fn=limit_descriptors(soft, hard))
    held = []
    try:
        for _ in range(cap):
            s = socket.create_connection(('127.0.0.1', srv.port), timeout=30)
            held.append(s)
            s.sendall(HEAD)
            assert read_answer(s)[0] == 'HTTP/1.1 200 OK'
        # One asks, one says nothing: both get the 503 at once, and the connection ends.
        for request in [HEAD, b'']:
            with socket.create_connection(('127.0.0.1', srv.port)) as s:
                s.sendall(request)
                data, how = read_until_closed(s, 10)
            assert how in ('eof', 'reset') and data, (how, data)
            status, headers, body = parse_response(data)
            assert status == 'HTTP/1.1 503 Service Unavailable'
            assert headers[2:] == CORS + [('Content-Type', 'application/json'),
                                          ('Content-Length', str(len(body))),
                                          ('Cache-Control', 'no-store')]
            assert body == b'{"ok": false, "error": "too many connections"}'
        # A held connection is still served, one after another.
        held[0].sendall(HEAD)
        assert read_answer(held[0])[0] == 'HTTP/1.1 200 OK'
        # One ends: a new one is served right after.
        held.pop().close()
        wait_for(lambda: srv.get('/health')[0] == 200, timeout=5, what='a served /health')
    finally:
        for s in held:
            s.close()
    assert srv.get('/health')[0] == 200
    assert srv.proc.poll() is None


def test_with_the_cap_taken_by_upstream_fetches_every_new_connection_gets_an_answer(scratch):
    # 9 connections fit under 256 descriptors beside the pool, each holding what a fetch in
    # flight holds.
    cap = expected_cap(256)
    srv = scratch.start_server(preexec_fn=limit_descriptors(256, 256))
    # A media host that takes every connection and never answers.
    up = FakeUpstream(fallback=silent)
    held = []
    try:
        target = '/proxy?u=' + quote(up.url('/v.mp4'), safe='')
        for _ in range(cap):
            s = socket.create_connection(('127.0.0.1', srv.port), timeout=30)
            held.append(s)
            s.sendall(b'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' % target.encode())
        wait_for(lambda: len(up.log) == cap, timeout=10, what='%d upstream connections' % cap)
        for _ in range(3):
            with socket.create_connection(('127.0.0.1', srv.port)) as s:
                s.settimeout(8)
                s.sendall(HEAD)
                data, how = read_until_closed(s, 8)
            assert data.startswith(b'HTTP/1.1 503 '), (how, data[:200])
    finally:
        for s in held:
            s.close()
        up.close()
    wait_for(lambda: srv.get('/health')[0] == 200, timeout=10, what='a served /health')
    assert srv.proc.poll() is None


def upstream_connections(pid, port):
    """The established connections of process `pid` to 127.0.0.1:`port`."""
    out = subprocess.run(['ss', '-tnpH', 'state', 'established', '( dport = :%d )' % port],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if ('pid=%d,' % pid) in line)


def test_under_a_low_descriptor_limit_a_full_pool_leaves_health_its_answer(scratch):
    # Under 128 descriptors the pool keeps at most 2 idle upstream connections, and the cap
    # leaves room for them.
    cap = expected_cap(128)
    srv = scratch.start_server(preexec_fn=limit_descriptors(128, 128))
    up = FakeUpstream({'/v': content(b'x' * 1000)}, protocol='HTTP/1.1')
    held = []
    try:
        # Reads from four hosts, each on a connection of its own, leave their upstream
        # connections to the pool, which keeps two.
        for n in range(1, 5):
            url = up.url('/v').replace('r1.media.localhost', 'r%d.media.localhost' % n)
            status, _, body = srv.get('/proxy?u=' + quote(url, safe=''))
            assert (status, len(body)) == (200, 1000)
        wait_for(lambda: upstream_connections(srv.proc.pid, up.port) == 2, timeout=10,
                 what='the pool to keep two upstream connections')
        # Every connection the cap allows is served beside them, /health among them.
        for _ in range(cap):
            s = socket.create_connection(('127.0.0.1', srv.port), timeout=30)
            held.append(s)
            s.sendall(HEAD)
            assert read_answer(s)[0] == 'HTTP/1.1 200 OK'
        assert len(os.listdir('/proc/%d/fd' % srv.proc.pid)) < 128
        held.pop().close()
        wait_for(lambda: srv.get('/health')[0] == 200, timeout=5, what='a served /health')
    finally:
        for s in held:
            s.close()
        up.close()
    assert srv.proc.poll() is None


# ---------------------------------------------------------------------------------------
# Restart

def time_wait_entries(port):
    count = 0
    for name in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            lines = open(name).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(':', 1)[1], 16) == port and fields[3] == '06':
                count += 1
    return count


def test_restart_right_after_a_stop_binds_and_a_second_server_is_still_refused(scratch):
    port = free_port()
    srv = scratch.start_server(port=port)
    for _ in range(20):
        raw = srv.raw(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
        assert raw.startswith(b'HTTP/1.1 200 OK')
    # The server closed those connections first, so they wait in TIME-WAIT on its port.
    assert time_wait_entries(port) > 0
    assert srv.interrupt() == 0
    needle = 'listening on http://127.0.0.1:%d ' % port
    again = scratch.spawn(str(port))
    wait_for(lambda: scratch.log_text().count(needle) == 2 or again.poll() is not None,
             what='second listen line')
    assert again.poll() is None, scratch.log_text()
    assert 'could not bind' not in scratch.log_text()
    assert time_wait_entries(port) > 0
    # Address reuse covers TIME-WAIT only: a concurrent second server is refused.
    r = scratch.run(str(port))
    assert r.returncode == 0
    assert ('could not bind 127.0.0.1:%d (Address already in use)' % port) in scratch.log_text()
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        s.sendall(HEAD)
        assert read_answer(s)[0] == 'HTTP/1.1 200 OK'


# ---------------------------------------------------------------------------------------
# Churn

def answered(port):
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        s.sendall(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
        data, how = read_until_closed(s, 30)
    if how == 'eof' and data.startswith(b'HTTP/1.1 200 OK'):
        return 200
    # Hang-ups can pile up faster than a starved server closes them: then the cap answers
    # (and past its refusal threads, the close may come as a reset).
    if data.startswith(b'HTTP/1.1 503 ') and data.endswith(b'"too many connections"}'):
        return 503
    return (data[:40], how)


def hung_up_at_once(port):
    socket.create_connection(('127.0.0.1', port), timeout=30).close()
    return None


def reset_after_request(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.sendall(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
    return None


def test_server_lives_through_a_storm_of_short_connections(scratch):
    # Each reset answer is a "handler error" line on standard error too: nobody reads a pipe
    # here, so it would fill up and stall the writers.
    srv = scratch.start_server(stderr=subprocess.DEVNULL)
    # The other core is kept busy, so that connection threads are preempted at any point.
    busy = subprocess.Popen([sys.executable, '-c', 'while True: pass'])
    try:
        kinds = [answered, hung_up_at_once, reset_after_request]
        for _ in range(6):
            failures, statuses = [], []

            def client(n):
                for i in range(n):
                    kind = kinds[i % len(kinds)]
                    try:
                        outcome = kind(srv.port)
                    except OSError as e:
                        failures.append((kind.__name__, repr(e)))
                        continue
                    if outcome in (200, 503):
                        statuses.append(outcome)
                    elif outcome is not None:
                        failures.append((kind.__name__, outcome))

            threads = [threading.Thread(target=client, args=(300,)) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert srv.proc.poll() is None, 'the server died in the storm'
            assert failures == []
            assert len(statuses) == 800 and 200 in statuses
    finally:
        busy.kill()
        busy.wait()
    assert srv.get('/health')[0] == 200
