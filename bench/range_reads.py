#!/usr/bin/python3
"""Parallel range reads against one loopback URL; prints one JSON line of figures.

Each of --threads threads keeps its own keep-alive connection and issues --per-thread
sequential GETs with a Range header of --chunk bytes. The client is a minimal HTTP/1.1
reader that fills a buffer allocated once, so it costs little beside the servers. At any
moment the threads read distinct ranges: thread i's request j covers chunk
(i + j) mod (size / chunk). Every answer must be 206 with exactly the asked bytes (its
first and last 64 bytes are compared with --file, and the whole body on each thread's first
measured request). The run is bounded: --per-thread requests per thread, a socket
time-out, and a --deadline after which no further request starts.

With --procs P the threads are spread over P forked processes, so that the client's own
interpreter lock does not cap what is measured; they all start on one shared barrier.
"""
import argparse
import json
import mmap
import multiprocessing
import socket
import statistics
import sys
import threading
import time
from urllib.parse import urlsplit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--url', required=True, help='http://127.0.0.1:PORT/path?query')
    ap.add_argument('--name', default='')
    ap.add_argument('--file', required=True, help='the file the URL serves, to check bytes')
    ap.add_argument('--threads', type=int, default=64)
    ap.add_argument('--per-thread', type=int, default=20)
    ap.add_argument('--chunk', type=int, default=1 << 20)
    ap.add_argument('--timeout', type=float, default=15.0)
    ap.add_argument('--deadline', type=float, default=60.0)
    ap.add_argument('--procs', type=int, default=1)
    ap.add_argument('--lat-out', help='a file for every latency (ms), for a closer look')
    args = ap.parse_args()
    if not 1 <= args.procs <= args.threads:
        sys.exit('--procs is between 1 and --threads')

    parts = urlsplit(args.url)
    if parts.scheme != 'http' or parts.hostname not in ('127.0.0.1', 'localhost', '::1'):
        sys.exit('only loopback http URLs are measured')
    path = parts.path + ('?' + parts.query if parts.query else '')
    with open(args.file, 'rb') as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    chunks = len(data) // args.chunk
    if chunks < args.threads:
        sys.exit('file too small for distinct ranges')

    latencies = [[] for _ in range(args.threads)]
    errors = [[] for _ in range(args.threads)]
    mp = multiprocessing.get_context('fork')
    ready = mp.Barrier(args.threads + 1)
    go = mp.Event()
    stop_at = mp.Value('d', 0.0)

    host = parts.hostname
    port = parts.port or 80
    head_limit = 64 * 1024

    class Conn:
        """One keep-alive connection reading bodies into a buffer allocated once."""

        def __init__(self):
            self.sock = None
            self.body = bytearray(args.chunk)
            self.view = memoryview(self.body)
            self.head = bytearray(head_limit)

        def close(self):
            if self.sock:
                self.sock.close()
                self.sock = None

        def get(self, start, end):
            if self.sock is None:
                self.sock = socket.create_connection((host, port), timeout=args.timeout)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.sendall(('GET %s HTTP/1.1\r\nHost: %s:%d\r\nRange: bytes=%d-%d\r\n\r\n'
                               % (path, host, port, start, end)).encode('ascii'))
            got = 0
            while True:
                n = self.sock.recv_into(memoryview(self.head)[got:])
                if n == 0:
                    raise RuntimeError('closed before the head')
                got += n
                stop = self.head.find(b'\r\n\r\n', 0, got)
                if stop >= 0:
                    break
                if got == head_limit:
                    raise RuntimeError('head too long')
            lines = bytes(self.head[:stop]).decode('latin-1').split('\r\n')
            status = int(lines[0].split(' ', 2)[1])
            fields = {}
            for line in lines[1:]:
                k, _, v = line.partition(':')
                fields[k.strip().lower()] = v.strip()
            if 'content-length' not in fields:
                raise RuntimeError('status %d without Content-Length' % status)
            length = int(fields['content-length'])
            if length > args.chunk:
                raise RuntimeError('status %d with %d bytes' % (status, length))
            have = got - (stop + 4)
            if have > length:
                raise RuntimeError('more bytes than Content-Length')
            self.body[:have] = self.head[stop + 4:got]
            while have < length:
                n = self.sock.recv_into(self.view[have:length])
                if n == 0:
                    raise RuntimeError('closed after %d of %d bytes' % (have, length))
                have += n
            if fields.get('connection', '').lower() == 'close':
                self.close()
            return status, length

    def fetch(conn, index, full_check):
        start = index * args.chunk
        end = start + args.chunk - 1
        status, length = conn.get(start, end)
        if status != 206:
            raise RuntimeError('status %d' % status)
        if length != args.chunk:
            raise RuntimeError('got %d bytes' % length)
        body = conn.body
        if body[:64] != data[start:start + 64] or body[-64:] != data[end - 63:end + 1]:
            raise RuntimeError('wrong bytes')
        if full_check and body != data[start:end + 1]:
            raise RuntimeError('wrong bytes')

    def worker(i):
        conn = Conn()
        try:
            try:
                fetch(conn, (i + chunks - 1) % chunks, True)  # warm-up, not measured
            except Exception as e:  # noqa: BLE001 - counted and reported
                errors[i].append('warm-up: %s' % e)
                conn.close()
            ready.wait()
            go.wait()
            for j in range(args.per_thread):
                if time.monotonic() >= stop_at.value:
                    errors[i].append('deadline')
                    break
                t0 = time.perf_counter()
                try:
                    fetch(conn, (i + j) % chunks, j == 0)
                except Exception as e:  # noqa: BLE001
                    errors[i].append(str(e))
                    conn.close()
                    continue
                latencies[i].append(time.perf_counter() - t0)
        finally:
            conn.close()

    def run_threads(indices):
        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in indices]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=args.deadline * 2 + args.timeout + 5)

    # Thread i runs in process i mod procs; each process sends back its threads' figures.
    results = mp.Queue()

    def run_process(p):
        mine = range(p, args.threads, args.procs)
        run_threads(mine)
        results.put([(i, latencies[i], errors[i]) for i in mine])

    procs = [mp.Process(target=run_process, args=(p,), daemon=True) for p in range(args.procs)]
    for proc in procs:
        proc.start()
    ready.wait(timeout=args.deadline)
    t0 = time.perf_counter()
    stop_at.value = time.monotonic() + args.deadline
    go.set()
    for _ in procs:
        for i, lat_i, err_i in results.get(timeout=args.deadline * 2 + args.timeout + 10):
            latencies[i], errors[i] = lat_i, err_i
    wall = time.perf_counter() - t0
    for proc in procs:
        proc.join(timeout=5)

    lat = sorted(x for per in latencies for x in per)
    errs = [e for per in errors for e in per]
    ok = len(lat)
    out = {
        'name': args.name,
        'requests': ok,
        'errors': len(errs),
        'first_error': errs[0] if errs else None,
        'seconds': round(wall, 3),
        'rps': round(ok / wall, 1) if wall > 0 else None,
        'mib_per_s': round(ok * args.chunk / (1 << 20) / wall, 1) if wall > 0 else None,
        'p50_ms': round(statistics.median(lat) * 1000, 2) if lat else None,
        'p99_ms': round(lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000, 2) if lat else None,
    }
    if args.lat_out:
        with open(args.lat_out, 'w') as f:
            json.dump([round(x * 1000, 3) for x in lat], f)
    print(json.dumps(out))
    return 0 if ok and not errs else 1


if __name__ == '__main__':
    sys.exit(main())
