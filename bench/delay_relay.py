#!/usr/bin/python3
"""A TCP relay on loopback that delays every piece of bytes by --delay-ms in each direction.

Each --pair LISTEN_PORT:TARGET_PORT makes the relay accept on 127.0.0.1:LISTEN_PORT and
open, for every connection it accepts, one connection of its own to 127.0.0.1:TARGET_PORT.
The bytes of each direction are passed on in the order and the pieces they were read in,
each piece written --delay-ms after it was read, so a request and its answer cost twice the
delay on top of what the target takes. Nothing is parsed: TLS and HTTP pass through
untouched, and an end of stream (or a reset) on one side is passed to the other.

The relay streams: at most --queue pieces of at most 64 KiB wait in each direction, and a
full queue stops reading from that side (TCP flow control does the rest), so a body is
never held whole.

A new connection costs one round trip before its first bytes go on, as the TCP handshake
over such a path would: the client side is accepted at once by the kernel, so the relay
holds the bytes of the client's first piece until two delays after the accept, then delays
them as any other piece (--no-handshake-delay turns this off).

Every accepted connection is printed as "accept LISTEN_PORT" on stdout (flushed), so a
caller can count the upstream connections each proxy made. The relay ends by itself after
--lifetime seconds. Only loopback ports are used.
"""
import argparse
import asyncio
import signal
import socket
import sys

CHUNK = 64 * 1024


async def pump(reader, writer, delay, not_before, queue_size):
    """Copies reader to writer, each piece written `delay` seconds after it was read (and
    not before the loop time `not_before` + `delay`); passes on the end of the stream."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=queue_size)

    async def read_side():
        while True:
            data = await reader.read(CHUNK)
            await queue.put((max(loop.time(), not_before) + delay, data))
            if not data:
                return

    async def write_side():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    tasks = [asyncio.ensure_future(read_side()), asyncio.ensure_future(write_side())]
    try:
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        for t in done:
            t.result()  # raises the first error, which ends the whole connection
        await asyncio.gather(*tasks)
    finally:
        for t in tasks:
            t.cancel()


def nodelay(writer):
    sock = writer.get_extra_info('socket')
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def handler(listen_port, target_port, args):
    delay = args.delay_ms / 1000.0

    async def handle(creader, cwriter):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        print('accept', listen_port, flush=True)
        try:
            ureader, uwriter = await asyncio.open_connection('127.0.0.1', target_port)
        except OSError:
            cwriter.close()
            return
        nodelay(cwriter)
        nodelay(uwriter)
        first_out = accepted + (2 * delay if args.handshake_delay else 0.0)
        up = asyncio.ensure_future(pump(creader, uwriter, delay, first_out, args.queue))
        down = asyncio.ensure_future(pump(ureader, cwriter, delay, 0.0, args.queue))
        try:
            done, _ = await asyncio.wait([up, down], return_when=asyncio.FIRST_EXCEPTION)
            if any(t.exception() for t in done):
                # A reset or a failed write: the other side is reset too.
                for w in (cwriter, uwriter):
                    sock = w.get_extra_info('socket')
                    if sock is not None:
                        try:
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                            b'\x01\x00\x00\x00\x00\x00\x00\x00')
                        except OSError:
                            pass
            else:
                await asyncio.wait([up, down])
        finally:
            for t in (up, down):
                t.cancel()
            for w in (cwriter, uwriter):
                w.close()
    return handle


async def main_async(args):
    servers = []
    for pair in args.pair:
        listen, _, target = pair.partition(':')
        listen_port, target_port = int(listen), int(target)
        servers.append(await asyncio.start_server(handler(listen_port, target_port, args),
                                                  '127.0.0.1', listen_port, backlog=128))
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
    ap.add_argument('--pair', action='append', required=True,
                    help='LISTEN_PORT:TARGET_PORT, both on 127.0.0.1 (repeatable)')
    ap.add_argument('--delay-ms', type=float, default=10.0)
    ap.add_argument('--queue', type=int, default=64, help='pieces waiting per direction')
    ap.add_argument('--no-handshake-delay', dest='handshake_delay', action='store_false')
    ap.add_argument('--lifetime', type=float, default=900.0, help='seconds, then exit')
    args = ap.parse_args()
    asyncio.run(main_async(args))
    return 0


if __name__ == '__main__':
    sys.exit(main())
