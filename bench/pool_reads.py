#!/usr/bin/python3
"""One player's first reads through a proxy, each on a NEW client connection; prints one
JSON line.

In order, each step optional but the last:
  --resolve URL       GET URL (the companion's /resolve) and read its whole answer, then
                      wait --pause-ms, as a player that builds itself from the answer;
  --prime URL         a ranged read of the first --bytes bytes, read to its end (a peer
                      proxy's pool then holds the upstream connection it used);
  --abandon URL       a read with "Range: bytes=0-" that takes --abandon-bytes bytes of the
                      body and closes its connection midway, as a player that seeks; then
                      --gap-ms of nothing;
  --url URL           the measured read: "Range: bytes=OFFSET-(OFFSET+--bytes-1)", timed
                      from its send to the first byte of the answer, read whole and compared
                      with the same bytes of --file.
Only loopback targets (127.0.0.0/8, localhost, *.localhost), plain HTTP; bounded by a
socket time-out and the size of each read.
"""
import argparse
import ipaddress
import json
import socket
import sys
import time
from urllib.parse import urlsplit

HEAD_LIMIT = 64 * 1024


def connect(url, timeout):
    parts = urlsplit(url)
    if parts.scheme != 'http':
        sys.exit('plain http client URLs only')
    host = parts.hostname
    if not (host == 'localhost' or host.endswith('.localhost')):
        try:
            if not ipaddress.ip_address(host).is_loopback:
                raise ValueError
        except ValueError:
            sys.exit('only loopback targets are measured, not %r' % host)
        address = host
    else:
        address = '127.0.0.1'
    sock = socket.create_connection((address, parts.port or 80), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    target = parts.path + ('?' + parts.query if parts.query else '')
    return sock, target, parts.netloc


def request(sock, target, netloc, range_value=None):
    lines = ['GET %s HTTP/1.1' % target, 'Host: %s' % netloc]
    if range_value:
        lines.append('Range: %s' % range_value)
    sock.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode())


def read_head(sock):
    """Reads up to the blank line; gives (status, headers dict, body bytes already read,
    seconds from the call to the first byte)."""
    start = time.monotonic()
    data = b''
    first = None
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit('the connection closed before the head')
        if first is None:
            first = time.monotonic() - start
        data += chunk
        if len(data) > HEAD_LIMIT:
            sys.exit('head too large')
    head, body = data.split(b'\r\n\r\n', 1)
    lines = head.decode('latin-1').split('\r\n')
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(':')
        headers[name.strip().lower()] = value.strip()
    return status, headers, body, first


def read_body(sock, headers, body):
    length = int(headers['content-length'])
    while len(body) < length:
        chunk = sock.recv(min(1 << 20, length - len(body)))
        if not chunk:
            sys.exit('the connection closed within the body')
        body += chunk
    return body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--resolve')
    ap.add_argument('--pause-ms', type=float, default=0)
    ap.add_argument('--prime')
    ap.add_argument('--abandon')
    ap.add_argument('--abandon-bytes', type=int, default=1 << 20)
    ap.add_argument('--gap-ms', type=float, default=0)
    ap.add_argument('--url', required=True)
    ap.add_argument('--offset', type=int, default=0)
    ap.add_argument('--bytes', type=int, default=65536)
    ap.add_argument('--file', required=True)
    ap.add_argument('--timeout', type=float, default=30)
    args = ap.parse_args()
    if args.bytes <= 0 or args.bytes > 64 << 20 or args.abandon_bytes > 64 << 20:
        sys.exit('reads of at most 64 MiB')

    out = {}
    if args.resolve:
        sock, target, netloc = connect(args.resolve, args.timeout)
        with sock:
            request(sock, target, netloc)
            status, headers, body, _ = read_head(sock)
            read_body(sock, headers, body)
            if status != 200:
                sys.exit('resolve answered %d' % status)
        time.sleep(args.pause_ms / 1000)
    if args.prime:
        sock, target, netloc = connect(args.prime, args.timeout)
        with sock:
            request(sock, target, netloc, 'bytes=0-%d' % (args.bytes - 1))
            status, headers, body, first = read_head(sock)
            read_body(sock, headers, body)
            out['prime_first_byte_ms'] = first * 1000
    if args.abandon:
        sock, target, netloc = connect(args.abandon, args.timeout)
        with sock:
            began = time.monotonic()
            request(sock, target, netloc, 'bytes=0-')
            status, headers, body, first = read_head(sock)
            out['abandoned_first_byte_ms'] = first * 1000
            got = len(body)
            while got < args.abandon_bytes:
                chunk = sock.recv(65536)
                if not chunk:
                    sys.exit('the abandoned read ended early')
                got += len(chunk)
            out['abandoned_after_ms'] = (time.monotonic() - began) * 1000
        time.sleep(args.gap_ms / 1000)

    last = args.offset + args.bytes - 1
    sock, target, netloc = connect(args.url, args.timeout)
    with sock:
        request(sock, target, netloc, 'bytes=%d-%d' % (args.offset, last))
        status, headers, body, first = read_head(sock)
        if status != 206:
            sys.exit('the read answered %d' % status)
        body = read_body(sock, headers, body)
    with open(args.file, 'rb') as f:
        f.seek(args.offset)
        if f.read(args.bytes) != body:
            sys.exit('the body differs from the file')
    out['first_byte_ms'] = first * 1000
    print(json.dumps(out))


if __name__ == '__main__':
    main()
