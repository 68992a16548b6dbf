#!/usr/bin/python3
"""An upstream on 127.0.0.1 whose answers have very long heads.

Each --listen PORT:LINES makes it accept on 127.0.0.1:PORT and answer every request with
"HTTP/1.1 200 OK", "Content-Length", "Content-Type" and "Connection: close" lines, then
LINES header lines "X:" (4 bytes each with their line end, so 60000 lines are 240,000
bytes), then the blank line and a 3-byte body, and then close the connection. With a small
LINES it is an ordinary upstream, to compare with.

The head is written in 16 KiB pieces as the reader takes them; a reader that hangs up ends
the answer. Every request is printed as "request PORT" on stdout (flushed). A request head
must come within 10 s and fit in 64 KiB. The server ends by itself after --lifetime seconds.
"""
import argparse
import asyncio
import signal
import sys

PIECE = 16 * 1024


def handler(port, lines):
    head = (b'HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n'
            b'Connection: close\r\n' + b'X:\r\n' * lines + b'\r\nok\n')

    async def handle(reader, writer):
        try:
            await asyncio.wait_for(reader.readuntil(b'\r\n\r\n'), timeout=10)
            print('request', port, flush=True)
            for at in range(0, len(head), PIECE):
                writer.write(head[at:at + PIECE])
                await asyncio.wait_for(writer.drain(), timeout=10)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError):
            pass
        finally:
            writer.close()
    return handle


async def main_async(args):
    servers = []
    for item in args.listen:
        port, _, lines = item.partition(':')
        servers.append(await asyncio.start_server(handler(int(port), int(lines)), '127.0.0.1',
                                                  int(port), backlog=128, limit=64 * 1024))
    print('ready', flush=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    try:
        await asyncio.wait_for(stop, timeout=args.lifetime)
    except asyncio.TimeoutError:
        print('lifetime over', file=sys.stderr, flush=True)
    for s in servers:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--listen', action='append', required=True, help='PORT:LINES (repeatable)')
    ap.add_argument('--lifetime', type=float, default=600.0, help='seconds, then exit')
    asyncio.run(main_async(ap.parse_args()))
    return 0


if __name__ == '__main__':
    sys.exit(main())
