#!/usr/bin/python3
"""A plain Python playlist rewrite, the peer of qvx_rewrite_bench: the same rules (lines
split at Unicode line boundaries and trimmed, URI lines and URI="..." attributes resolved
against the base and routed to /hls or /proxy with the full URL percent-encoded). Prints
the median milliseconds of one rewrite and writes the rewritten text once.

    rewrite_bench.py PLAYLIST BASE REPS OUT
"""
import re
import sys
import time
from urllib.parse import quote, urljoin

PREFIX = 'http://127.0.0.1:47823/'
URI_ATTR = re.compile(r'URI="([^"]+)"')


def local(u, base):
    full = urljoin(base, u)
    playlist = ('hls_playlist' in full or 'hls_variant' in full
                or full.split('?')[0].lower().endswith('.m3u8'))
    return PREFIX + ('hls' if playlist else 'proxy') + '?u=' + quote(full, safe='')


def rewrite(text, base):
    out = []
    for line in text.splitlines():
        s = line.strip()
        if not s:
            out.append(line)
        elif s.startswith('#'):
            out.append(URI_ATTR.sub(lambda m: 'URI="' + local(m.group(1), base) + '"', s))
        else:
            out.append(local(s, base))
    return '\n'.join(out)


def main():
    path, base, reps, out_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    with open(path, encoding='utf-8') as f:
        text = f.read()
    times = []
    out = ''
    for _ in range(max(1, reps)):
        t0 = time.perf_counter()
        out = rewrite(text, base)
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    with open(out_path, 'w', encoding='utf-8', newline='') as f:
        f.write(out)
    print('%.3f' % times[len(times) // 2])


if __name__ == '__main__':
    main()
