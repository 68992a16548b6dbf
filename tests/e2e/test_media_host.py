"""The media-host emulator (tests/fixtures/media_host.py), first on its own and then behind
the companion's /proxy: every way a player asks for a file must come back whole and
byte-exact, while the host is only ever asked for bounded ranges of at most a piece."""
import hashlib
import http.client
import re
import sys
import time
from urllib.parse import quote

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / 'tests' / 'fixtures'))
from media_host import MIB, PIECE_BYTES, MediaHost  # noqa: E402

BIG = 2 * PIECE_BYTES + 5 * MIB + 12345  # three pieces and a bit
BOUNDED = re.compile(r'bytes=(\d+)-(\d+)')


def fetch(port, path, range_=None, timeout=60):
    """GET on a new connection; (status, headers dict, body, complete), where complete is
    False when the connection closed before the body's announced length."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=timeout)
    try:
        conn.request('GET', path, headers={'Range': range_} if range_ else {})
        r = conn.getresponse()
        headers = dict(r.getheaders())
        try:
            return r.status, headers, r.read(), True
        except http.client.IncompleteRead as e:
            return r.status, headers, e.partial, False
    finally:
        conn.close()


def local_path(host, url):
    return url[len(host.base):]


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- the emulator on its own

@pytest.fixture(scope='module')
def strict_host():
    with MediaHost(mode='strict') as host:
        host.add('big', size=BIG, seed=7)
        host.add('empty', data=b'')
        yield host


def test_emulator_answers_only_bounded_ranges(strict_host):
    host = strict_host
    host.reset()
    path = local_path(host, host.url('big'))
    expired = local_path(host, host.url('big', expire=int(time.time()) - 1))
    empty = local_path(host, host.url('empty'))
    cases = [
        # path, Range, status, reason, Content-Range
        (path, None, 403, 'no range', None),
        (path, 'bytes=0-', 403, 'open range', None),
        (path, 'bytes=-100', 403, 'suffix range', None),
        (path, 'bytes=0-9,20-29', 403, 'not one range', None),
        (path, 'bytes=0-%d' % PIECE_BYTES, 403, 'range too long', None),
        (path, 'bytes=%d-%d' % (BIG, BIG + 9), 416, 'past the end', 'bytes */%d' % BIG),
        (expired, 'bytes=0-9', 403, 'expired', None),
        ('/other?id=big', 'bytes=0-9', 404, 'no such file', None),
        (empty, 'bytes=0-9', 416, 'past the end', 'bytes */0'),
        (empty, None, 200, None, None),
        (path, 'bytes=0-%d' % (PIECE_BYTES - 1), 206, None, 'bytes 0-%d/%d' % (PIECE_BYTES - 1, BIG)),
        (path, 'bytes=%d-%d' % (BIG - 10, BIG + 99), 206, None, 'bytes %d-%d/%d' % (BIG - 10, BIG - 1, BIG)),
    ]
    for p, r, status, reason, content_range in cases:
        got, headers, body, complete = fetch(host.port, p, r)
        assert (got, headers.get('Content-Range')) == (status, content_range), (p, r, body[:40])
        assert complete and host.log[-1]['reason'] == reason, (p, r)
        if status == 206:
            first, last = map(int, re.match(r'bytes (\d+)-(\d+)', content_range).groups())
            assert sha(body) == host.sha256('big', first, last)
            assert headers['Content-Length'] == str(last - first + 1)
            assert headers['ETag'] and headers['Last-Modified'] and headers['Content-Type'] == 'video/mp4'
    conn = http.client.HTTPConnection('127.0.0.1', host.port, timeout=10)
    conn.request('HEAD', path, headers={'Range': 'bytes=0-9'})
    answer = conn.getresponse()
    assert (answer.status, answer.read()) == (403, b'') and host.log[-1]['reason'] == 'head'
    # Requests on one kept-alive connection carry its id; every fetch above had its own.
    conn.request('GET', path, headers={'Range': 'bytes=0-9'})
    assert conn.getresponse().read() == host.content('big', 0, 9)
    conn.close()
    assert host.log[-1]['conn'] == host.log[-2]['conn']
    assert len({e['conn'] for e in host.log}) == len(cases) + 1
    assert [e['sent'] for e in host.log[-2:]] == [0, 10]


def test_emulator_throttles_long_ranges_and_plays_its_faults():
    with MediaHost(mode='throttled', throttle_burst=MIB, throttle_rate=8 * MIB,
                   serve_open_ended=True) as host:
        host.add('f', size=PIECE_BYTES + 2 * MIB, seed=3)
        path = local_path(host, host.url('f'))
        # An open range, served here: past the burst, the other 11 MiB go at 8 MiB/s.
        started = time.monotonic()
        status, headers, body, _ = fetch(host.port, path, 'bytes=0-')
        assert status == 206 and host.log[-1]['throttled']
        assert time.monotonic() - started >= 10 / 8
        assert headers['Content-Range'] == 'bytes 0-%d/%d' % (PIECE_BYTES + 2 * MIB - 1,
                                                              PIECE_BYTES + 2 * MIB)
        assert sha(body) == host.sha256('f')
        started = time.monotonic()
        status, _, body, _ = fetch(host.port, path, 'bytes=0-%d' % (PIECE_BYTES - 1))
        assert status == 206 and not host.log[-1]['throttled']

        host.stall('f', at=MIB, seconds=0.5)
        started = time.monotonic()
        status, _, body, complete = fetch(host.port, path, 'bytes=100-%d' % (2 * MIB))
        assert complete and body == host.content('f', 100, 2 * MIB)
        assert time.monotonic() - started >= 0.5 and host.log[-1]['stalled'] == MIB
        # A body starting at the stalled byte is not stalled: the stall is mid-body only.
        host.stall('f', at=MIB, seconds=30)
        status, _, body, complete = fetch(host.port, path, 'bytes=%d-%d' % (MIB, 2 * MIB))
        assert complete and host.log[-1]['stalled'] is None
        host.files['f'].faults.clear()

        host.break_('f', at=MIB + 5)
        status, _, body, complete = fetch(host.port, path, 'bytes=5-%d' % (2 * MIB))
        assert status == 206 and not complete and body == host.content('f', 5, MIB + 4)
        host.files['f'].faults.clear()

        # From the request after the next on, another version with 3 bytes more.
        host.change('f', after=host.files['f'].requests + 1, grow=3)
        _, one, _, _ = fetch(host.port, path, 'bytes=0-0')
        _, two, _, _ = fetch(host.port, path, 'bytes=0-0')
        assert one['Content-Range'] == 'bytes 0-0/%d' % (PIECE_BYTES + 2 * MIB)
        assert two['Content-Range'] == 'bytes 0-0/%d' % (PIECE_BYTES + 2 * MIB + 3)
        assert one['ETag'] != two['ETag'] and one['Last-Modified'] != two['Last-Modified']

    with MediaHost(mode='no-ranges') as host:
        host.add('f', data=b'whole file')
        for r in (None, 'bytes=2-4', 'bytes=0-'):
            assert fetch(host.port, local_path(host, host.url('f')), r)[:3:2] == (200, b'whole file')


# ---------------------------------------------------------------- through the companion

def proxy(server, url, range_=None):
    return fetch(server.port, '/proxy?u=' + quote(url, safe=''), range_)


def upstream_ranges(entries):
    """(first, last) asked for by each request; fails on a request without a bounded
    Range or one longer than a piece, or on anything but a GET."""
    asked = []
    for e in entries:
        assert e['method'] == 'GET', e
        m = BOUNDED.fullmatch(e['range'] or '')
        assert m, 'unbounded upstream request: %r' % e['range']
        first, last = int(m.group(1)), int(m.group(2))
        assert last - first + 1 <= PIECE_BYTES, 'upstream range of more than a piece: %r' % e['range']
        asked.append((first, last))
    return asked


def at_most_two_at_once(entries):
    events = sorted([(e['t'], 1) for e in entries] + [(e['t_end'], -1) for e in entries])
    running = most = 0
    for _, step in events:
        running += step
        most = max(most, running)
    assert most <= 2, 'more than 2 upstream requests at once'


def served_in_order(entries, first, last):
    """The 206 answers cover [first, last] exactly, one after another (answers wholly
    before `first`, such as a probe for the total of a suffix range, aside)."""
    spans = sorted((e['first'], e['last']) for e in entries
                   if e['status'] == 206 and e['last'] >= first)
    assert spans and spans[0][0] == first and spans[-1][1] == last, spans
    assert all(a[1] + 1 == b[0] for a, b in zip(spans, spans[1:])), spans


T = BIG - 1
# Range the player sends, status it must get, the bytes [first, last] it must get, and
# whether the Range goes to the host unchanged.
READS = [
    ('no range', None, 200, 0, T, False),
    ('open from 0', 'bytes=0-', 206, 0, T, False),
    ('open from N', 'bytes=3000007-', 206, 3000007, T, False),
    ('suffix', 'bytes=-%d' % (PIECE_BYTES + 3), 206, BIG - PIECE_BYTES - 3, T, False),
    ('one piece', 'bytes=5-%d' % (5 + PIECE_BYTES - 1), 206, 5, 5 + PIECE_BYTES - 1, True),
    ('a byte more', 'bytes=5-%d' % (5 + PIECE_BYTES), 206, 5, 5 + PIECE_BYTES, False),
    ('several pieces', 'bytes=1000-%d' % (1000 + 5 * PIECE_BYTES // 2), 206, 1000,
     1000 + 5 * PIECE_BYTES // 2, False),
    ('a small range', 'bytes=100-1123', 206, 100, 1123, True),
]


@pytest.mark.parametrize('name,range_,status,first,last,unchanged', READS,
                         ids=[r[0] for r in READS])
def test_proxy_reads_in_bounded_pieces(scratch, strict_host, name, range_, status, first,
                                       last, unchanged):
    host = strict_host
    server = scratch.start_server()
    host.reset()
    got, headers, body, complete = proxy(server, host.url('big'), range_)

    assert got == status, (got, body[:80])
    assert complete and len(body) == last - first + 1
    assert sha(body) == host.sha256('big', first, last)
    assert headers['Content-Length'] == str(last - first + 1)
    assert headers['Content-Type'] == 'video/mp4'
    if status == 206:
        assert headers['Content-Range'] == 'bytes %d-%d/%d' % (first, last, BIG)
    else:
        assert 'Content-Range' not in headers
    entries = host.requests_for('big')
    upstream_ranges(entries)
    at_most_two_at_once(entries)
    served_in_order(entries, first, last)
    if unchanged:
        assert [e['range'] for e in entries] == [range_]


@pytest.mark.parametrize('range_', [None, 'bytes=0-'])
def test_proxy_empty_file(scratch, strict_host, range_):
    """A bounded range of an empty file meets a 416; asked again without Range, the empty
    200 reaches the player."""
    host = strict_host
    server = scratch.start_server()
    host.reset()
    got, headers, body, complete = proxy(server, host.url('empty'), range_)
    assert (got, body, complete) == (200, b'', True)
    assert headers['Content-Length'] == '0'
    entries = host.requests_for('empty')
    assert [e['status'] for e in entries] == [416, 200], entries
    upstream_ranges(entries[:1])
    assert entries[1]['range'] is None


@pytest.mark.parametrize('range_', [None, 'bytes=0-', 'bytes=10-'])
def test_proxy_host_without_ranges_relays_its_200(scratch, range_):
    with MediaHost(mode='no-ranges') as host:
        host.add('f', size=3 * MIB + 1, seed=5)
        server = scratch.start_server()
        got, headers, body, complete = proxy(server, host.url('f'), range_)
        assert (got, complete) == (200, True)
        assert sha(body) == host.sha256('f') and headers['Content-Length'] == str(3 * MIB + 1)
        assert len(host.log) == 1
        upstream_ranges(host.log)


@pytest.mark.parametrize('grow', [0, 1], ids=['etag changes', 'total changes'])
def test_proxy_cuts_when_a_later_piece_is_another_version(scratch, grow):
    with MediaHost(mode='strict') as host:
        host.add('f', size=PIECE_BYTES + 3 * MIB, seed=9)
        host.change('f', after=1, grow=grow)
        server = scratch.start_server()
        got, headers, body, complete = proxy(server, host.url('f'), 'bytes=0-')
        assert got == 206
        assert headers['Content-Range'] == 'bytes 0-%d/%d' % (PIECE_BYTES + 3 * MIB - 1,
                                                              PIECE_BYTES + 3 * MIB)
        assert not complete, 'a body joined from two versions'
        assert len(body) <= PIECE_BYTES and body == host.content('f', 0, len(body) - 1)
        upstream_ranges(host.log)


def test_proxy_halves_the_piece_for_a_host_that_refuses_large_ranges(scratch):
    limit = 3 * MIB
    with MediaHost(mode='strict', max_range=limit) as host:
        host.add('f', size=BIG, seed=11)
        server = scratch.start_server()
        got, headers, body, complete = proxy(server, host.url('f'), 'bytes=0-')
        assert (got, complete) == (206, True)
        assert headers['Content-Range'] == 'bytes 0-%d/%d' % (T, BIG)
        assert sha(body) == host.sha256('f')
        asked = upstream_ranges(host.log)
        # 10 MiB and 5 MiB are refused; the rest goes in pieces of 2.5 MiB.
        refused = [last - first + 1 for (first, last), e in zip(asked, host.log)
                   if e['status'] == 403]
        assert refused == [PIECE_BYTES, PIECE_BYTES // 2], refused
        assert all(e['status'] == 206 and last - first + 1 <= PIECE_BYTES // 4
                   for (first, last), e in zip(asked, host.log) if e['status'] != 403)
        served_in_order(host.log, 0, T)

        # The host keeps the smaller piece: a later read, and a player's own range larger
        # than it, are asked for in pieces of 2.5 MiB at once.
        host.reset()
        for r, status, first, last in ((None, 200, 0, T),
                                       ('bytes=100-%d' % (100 + 4 * MIB), 206, 100, 100 + 4 * MIB)):
            before = len(host.log)
            got, _, body, complete = proxy(server, host.url('f'), r)
            assert (got, complete) == (status, True) and sha(body) == host.sha256('f', first, last)
            later = host.log[before:]
            assert all(e['status'] == 206 for e in later), [e['status'] for e in later]
            assert all(b - a + 1 <= PIECE_BYTES // 4 for a, b in upstream_ranges(later))
            served_in_order(later, first, last)
