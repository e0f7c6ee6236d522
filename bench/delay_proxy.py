#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that gives loopback the round trip of a real link.

Every byte is held for half the round trip in each direction before it goes on, and a new
connection reaches the target only after one whole round trip (the handshake a real link
costs). Throughput is not limited: bytes that arrive together leave together. Several
connections are independent, as on a real network.

    delay_proxy.py --listen-port-file FILE --target-port PORT [--rtt-ms 50]

Prints nothing; writes the port it listens on to FILE once it accepts connections. Runs until
killed.
"""
import argparse
import asyncio
import os
import time


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk leaving `delay` seconds after it arrived."""
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            try:
                await writer.drain()
            except OSError:
                return

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((time.monotonic() + delay, data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((time.monotonic() + delay, None))
    await sender


async def serve(args):
    one_way = args.rtt_ms / 2000.0

    async def handle(client_reader, client_writer):
        try:
            await asyncio.sleep(2 * one_way)  # the handshake's round trip
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, one_way),
                             pump(server_reader, client_writer, one_way),
                             return_exceptions=True)
        for w in (client_writer, server_writer):
            try:
                w.close()
            except OSError:
                pass

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=256)
    port = server.sockets[0].getsockname()[1]
    tmp = args.listen_port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, args.listen_port_file)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen-port-file", required=True)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
