"""A python3-websockets server on 127.0.0.1 for the WebSocket client's tests.

Prints its port on the first line of stdout, serves until it is stopped and
exits by itself after a bounded time. The request path chooses what it does:
/echo sends every message back, /ping pings the client once a second and
sends b"pongs 2" after two pongs, /close closes with status 1000 after the
first message, /drop drops the TCP connection after the first message.

With the arguments --tls CERTIFICATE KEY it serves wss:// instead: TLS 1.2 at
most, with the one suite AES128-SHA256.
"""
import asyncio
import ssl
import sys

import websockets

LIFETIME_SECONDS = 300


async def handler(ws):
    try:
        await serve_path(ws)
    except websockets.ConnectionClosed:
        pass


async def serve_path(ws):
    path = ws.path
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/ping":
        for i in range(2):
            await asyncio.sleep(1)
            waiter = await ws.ping(b"zyr%d" % i)
            await asyncio.wait_for(waiter, 10)
        await ws.send(b"pongs 2")
        await ws.wait_closed()
    elif path == "/close":
        await ws.recv()
        await ws.close(1000, "bye")
    elif path == "/drop":
        await ws.recv()
        ws.transport.abort()


def tls_context():
    if len(sys.argv) < 4 or sys.argv[1] != "--tls":
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("AES128-SHA256")
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    return context


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                ssl=tls_context()) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(LIFETIME_SECONDS)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
