#!/usr/bin/python3
"""Ranged reads one after another on ONE kept-alive client connection; prints one JSON line.

Two shapes of reads:
  --reads N --chunk B --step S   N reads of B bytes at offsets 0, S, 2S, ... (first byte),
  --segments N --min-size A --max-size B --seed K
                                 N contiguous reads of A..B bytes each (sizes drawn with
                                 seed K, the same for every run), like the byte ranges of a
                                 media playlist's segments;
  --pieces B                     the whole file in consecutive reads of B bytes (the last
                                 one shorter), as a client of a host that serves at most B
                                 bytes at a time reads it.
For each read the client times the request from its send to the first byte of the body,
reads the whole body and compares it with --file. The total time runs from the connect to
the last byte of the last body. The connection must stay open: an answer that closes it is
an error. An https URL (for reading an origin directly) is verified against --cafile.

Only loopback targets: 127.0.0.0/8, ::1, localhost and names under .localhost (which are
connected to at 127.0.0.1). Bounded by the count of reads, a socket time-out and --deadline.
"""
import argparse
import ipaddress
import json
import mmap
import random
import socket
import ssl
import statistics
import sys
import time
from urllib.parse import urlsplit

HEAD_LIMIT = 64 * 1024


def loopback_address(host):
    if host == 'localhost' or host.endswith('.localhost'):
        return '127.0.0.1'
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    sys.exit('only loopback targets are measured, not %r' % host)


class Conn:
    def __init__(self, args):
        parts = urlsplit(args.url)
        if parts.scheme not in ('http', 'https'):
            sys.exit('http or https URLs only')
        self.host = parts.hostname
        self.port = parts.port or (443 if parts.scheme == 'https' else 80)
        self.address = loopback_address(self.host)
        self.path = parts.path + ('?' + parts.query if parts.query else '')
        self.tls = None
        if parts.scheme == 'https':
            self.tls = ssl.create_default_context(cafile=args.cafile)
        self.timeout = args.timeout
        self.sock = None
        self.connects = 0

    def open(self):
        sock = socket.create_connection((self.address, self.port), timeout=self.timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_hostname=self.host)
        self.sock = sock
        self.connects += 1

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def get(self, start, length, out):
        """One ranged GET; fills out[:length]; returns seconds to the first body byte."""
        if self.sock is None:
            self.open()
        end = start + length - 1
        request = ('GET %s HTTP/1.1\r\nHost: %s:%d\r\nRange: bytes=%d-%d\r\n\r\n'
                   % (self.path, self.host, self.port, start, end)).encode('ascii')
        head = bytearray()
        t0 = time.perf_counter()
        self.sock.sendall(request)
        while True:
            data = self.sock.recv(HEAD_LIMIT)
            if not data:
                raise RuntimeError('closed before the head')
            head += data
            stop = head.find(b'\r\n\r\n')
            if stop >= 0:
                break
            if len(head) > HEAD_LIMIT:
                raise RuntimeError('head too long')
        lines = bytes(head[:stop]).decode('latin-1').split('\r\n')
        status = int(lines[0].split(' ', 2)[1])
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(':')
            fields[k.strip().lower()] = v.strip()
        if status != 206:
            raise RuntimeError('status %d' % status)
        if int(fields.get('content-length', -1)) != length:
            raise RuntimeError('Content-Length %s, not %d' % (fields.get('content-length'), length))
        have = len(head) - (stop + 4)
        if have > length:
            raise RuntimeError('more bytes than Content-Length')
        view = memoryview(out)
        view[:have] = head[stop + 4:]
        while have == 0:
            n = self.sock.recv_into(view[:length])
            if n == 0:
                raise RuntimeError('closed before the body')
            have = n
        first_byte = time.perf_counter() - t0
        while have < length:
            n = self.sock.recv_into(view[have:length])
            if n == 0:
                raise RuntimeError('closed after %d of %d bytes' % (have, length))
            have += n
        if fields.get('connection', '').lower() == 'close':
            raise RuntimeError('the answer closed the connection')
        return first_byte


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--url', required=True)
    ap.add_argument('--name', default='')
    ap.add_argument('--file', required=True, help='the file the URL serves, to check bytes')
    ap.add_argument('--cafile', help='CA file for an https URL')
    ap.add_argument('--reads', type=int, default=30)
    ap.add_argument('--chunk', type=int, default=64 * 1024)
    ap.add_argument('--step', type=int, default=1 << 20)
    ap.add_argument('--segments', type=int, default=0)
    ap.add_argument('--min-size', type=int, default=64 * 1024)
    ap.add_argument('--max-size', type=int, default=200 * 1024)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--pieces', type=int, default=0)
    ap.add_argument('--timeout', type=float, default=15.0)
    ap.add_argument('--deadline', type=float, default=120.0)
    args = ap.parse_args()

    with open(args.file, 'rb') as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    if args.pieces:
        spans = [(at, min(args.pieces, len(data) - at)) for at in range(0, len(data), args.pieces)]
    elif args.segments:
        rng = random.Random(args.seed)
        spans, at = [], 0
        for _ in range(args.segments):
            size = rng.randint(args.min_size, args.max_size)
            spans.append((at, size))
            at += size
    else:
        spans = [(i * args.step, args.chunk) for i in range(args.reads)]
    if spans[-1][0] + spans[-1][1] > len(data):
        sys.exit('the file is too small for these reads')
    out = bytearray(max(size for _, size in spans))

    conn = Conn(args)
    first_bytes = []
    error = None
    t0 = time.perf_counter()
    stop_at = time.monotonic() + args.deadline
    try:
        for start, size in spans:
            if time.monotonic() >= stop_at:
                error = 'deadline'
                break
            first_bytes.append(conn.get(start, size, out))
            if out[:size] != data[start:start + size]:
                error = 'wrong bytes at %d' % start
                break
    except (OSError, RuntimeError, ValueError) as e:
        error = str(e) or type(e).__name__
    total = time.perf_counter() - t0
    conn.close()

    fb = sorted(first_bytes)
    result = {
        'name': args.name,
        'reads': len(fb),
        'bytes': sum(size for _, size in spans[:len(fb)]),
        'connects': conn.connects,
        'error': error,
        'total_s': round(total, 4),
        'first_byte_median_ms': round(statistics.median(fb) * 1000, 3) if fb else None,
        'first_byte_min_ms': round(fb[0] * 1000, 3) if fb else None,
        'first_byte_max_ms': round(fb[-1] * 1000, 3) if fb else None,
        'first_byte_first_ms': round(first_bytes[0] * 1000, 3) if fb else None,
    }
    print(json.dumps(result))
    return 0 if error is None and len(fb) == len(spans) else 1


if __name__ == '__main__':
    sys.exit(main())
