#!/usr/bin/env python3
"""A TCP proxy that makes a near server look far away: every piece of data
it passes on, in either direction, leaves DELAY milliseconds after it
arrived, in order, so that one exchange through it costs 2 x DELAY on top
of the server's own time. Pieces are not held back behind one another:
several in flight at once each wait only their own DELAY, as on a long
link.
   usage: delay_proxy.py LISTEN_PORT UPSTREAM_PORT DELAY_MS   (both on 127.0.0.1)
"""
import asyncio
import socket
import sys


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    due = asyncio.Queue()

    async def deliver():
        while True:
            at, data = await due.get()
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            due.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()


async def serve(upstream_port, delay, client_reader, client_writer):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    no_delay(client_writer)
    no_delay(up_writer)
    await asyncio.gather(pipe(client_reader, up_writer, delay), pipe(up_reader, client_writer, delay),
                         return_exceptions=True)
    client_writer.close()
    up_writer.close()


async def main():
    listen_port, upstream_port, delay_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    server = await asyncio.start_server(lambda r, w: serve(upstream_port, delay_ms / 1000, r, w),
                                        "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
