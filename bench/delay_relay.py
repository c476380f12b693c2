#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that holds every chunk it reads for a fixed time before passing it on,
in both directions: a link with a round trip of twice that time, for benchmarks on a kernel without
netem. It delays and never limits the rate: chunks read while earlier ones wait are queued behind
them, so a stream keeps flowing a delay late instead of being paced.

    delay_relay.py --to HOST:PORT [--delay-ms 20] [--port 0]

Prints "PORT <n>" once it accepts connections; exits when its stdin closes, or on SIGTERM/SIGINT.
"""
import argparse
import asyncio
import signal
import sys

CHUNK = 256 * 1024


async def carry(reader, writer, delay):
    """Copies one direction, each chunk `delay` seconds after it was read; ends with the sender."""
    loop = asyncio.get_running_loop()
    held = asyncio.Queue()

    async def take():
        while True:
            try:
                data = await reader.read(CHUNK)
            except (ConnectionError, OSError):
                data = b""
            await held.put((loop.time() + delay, data))
            if not data:
                return

    async def give():
        while True:
            due, data = await held.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
            except (ConnectionError, OSError):
                return

    await asyncio.gather(take(), give())


async def relay(client_reader, client_writer, target, delay):
    host, port = target
    try:
        server_reader, server_writer = await asyncio.open_connection(host, port)
    except OSError:
        client_writer.close()
        return
    # The connection's own set-up crosses the link too: one round trip before the first byte.
    await asyncio.sleep(2 * delay)
    try:
        await asyncio.gather(carry(client_reader, server_writer, delay), carry(server_reader, client_writer, delay))
    finally:
        for w in (server_writer, client_writer):
            w.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--to", required=True, help="HOST:PORT to relay to")
    parser.add_argument("--delay-ms", type=float, default=20.0, help="delay each way (default 20)")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    host, _, port = args.to.rpartition(":")
    target = (host, int(port))
    delay = args.delay_ms / 1000.0

    server = await asyncio.start_server(lambda r, w: relay(r, w, target, delay), "127.0.0.1", args.port)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)

    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    # Whoever started us holds our stdin: when it goes away, so do we.
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read1(4096) or done.set())
    async with server:
        await done.wait()


if __name__ == "__main__":
    asyncio.run(main())
