"""A framed-message server on 127.0.0.1 for the TCP broadcaster's tests.

Frames are [u64 symbol][u64 length][payload], little-endian. Prints its port on
the first line of stdout (argument 1 picks the port, 0 or absent lets the OS
choose), serves every connection until it is stopped and exits by itself after
a bounded time. Every frame is sent back as it came, except a frame whose
payload is b"announce N": the server then sends a header announcing N payload
bytes and N bytes of 0x5A under the symbol of the request. With the arguments
--tls CERTIFICATE KEY after the port it serves TLS 1.2 with the one suite
AES128-SHA256.
"""
import asyncio
import ssl
import struct
import sys

LIFETIME_SECONDS = 300
HEADER = struct.Struct("<QQ")


async def serve(reader, writer):
    try:
        while True:
            header = await reader.readexactly(HEADER.size)
            symbol, length = HEADER.unpack(header)
            payload = await reader.readexactly(length)
            if payload.startswith(b"announce "):
                count = int(payload[len(b"announce "):])
                writer.write(HEADER.pack(symbol, count) + b"\x5a" * count)
            else:
                writer.write(header + payload)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    context = None
    if len(sys.argv) > 4 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-SHA256")
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    server = await asyncio.start_server(serve, "127.0.0.1", port, reuse_address=True, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await asyncio.sleep(LIFETIME_SECONDS)


asyncio.run(main())
