#!/usr/bin/python3
"""--requests GETs of one loopback URL, --concurrency at a time, each on a connection of its
own; prints one JSON line: the count of each status, the first answer's body (cut to 200
characters), the errors and the wall time. With --watch-pid, the highest VmRSS of that
process seen while the requests ran (read from /proc every 10 ms). Bounded by the count, a socket time-out and a
deadline after which no further request starts.
"""
import argparse
import collections
import http.client
import ipaddress
import json
import sys
import threading
import time
from urllib.parse import urlsplit


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--url', required=True)
    ap.add_argument('--requests', type=int, default=150)
    ap.add_argument('--concurrency', type=int, default=30)
    ap.add_argument('--timeout', type=float, default=30.0)
    ap.add_argument('--deadline', type=float, default=120.0)
    ap.add_argument('--watch-pid', type=int)
    args = ap.parse_args()

    parts = urlsplit(args.url)
    if parts.scheme != 'http' or not ipaddress.ip_address(parts.hostname).is_loopback:
        sys.exit('only loopback http URLs')
    path = parts.path + ('?' + parts.query if parts.query else '')

    lock = threading.Lock()
    statuses = collections.Counter()
    errors = []
    sample = {}
    left = [args.requests]
    stop_at = time.monotonic() + args.deadline

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            if time.monotonic() >= stop_at:
                with lock:
                    errors.append('deadline')
                return
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=args.timeout)
            try:
                conn.request('GET', path, headers={'Connection': 'close'})
                resp = conn.getresponse()
                body = resp.read(1 << 20)
                with lock:
                    statuses[resp.status] += 1
                    sample.setdefault('body', body[:200].decode('utf-8', 'replace'))
                    sample.setdefault('status', resp.status)
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    errors.append(type(e).__name__ + ': ' + str(e))
            finally:
                conn.close()

    done = threading.Event()
    peak = [0]

    def watch():
        while True:
            try:
                with open('/proc/%d/status' % args.watch_pid) as f:
                    for line in f:
                        if line.startswith('VmRSS:'):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                return
            if done.wait(0.01):
                return

    watcher = None
    if args.watch_pid:
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
    t0 = time.perf_counter()
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=args.deadline + args.timeout + 5)
    seconds = time.perf_counter() - t0
    done.set()
    if watcher:
        watcher.join(timeout=5)
    print(json.dumps({
        'statuses': {str(k): v for k, v in sorted(statuses.items())},
        'first_status': sample.get('status'),
        'first_body': sample.get('body'),
        'errors': len(errors),
        'first_error': errors[0] if errors else None,
        'seconds': round(seconds, 3),
        'peak_rss_kib': peak[0] if args.watch_pid else None,
    }))
    return 0 if not errors and sum(statuses.values()) == args.requests else 1


if __name__ == '__main__':
    sys.exit(main())
