"""A byte-level WebSocket server of our own for the odd cases of the client's tests.

It answers the opening handshake by hand and then sends exactly the bytes of
one case, chosen by the request path (/<case name>, see CASES). It prints its
port on the first line of stdout, serves until it is stopped and exits by
itself after a bounded time. Every send is flushed with TCP no-delay and
followed by a short pause, so that pieces reach the client in separate reads.
"""
import asyncio
import base64
import hashlib
import socket
import struct
import sys

LIFETIME_SECONDS = 300
PAUSE_SECONDS = 0.02
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def frame(opcode, payload=b"", fin=True, mask=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def response(key, status=b"HTTP/1.1 101 Switching Protocols", fields=None):
    if fields is None:
        fields = [b"Upgrade: websocket", b"Connection: Upgrade", b"Sec-WebSocket-Accept: " + accept_of(key)]
    return b"\r\n".join([status] + fields) + b"\r\n\r\n"


async def read_client_frame(reader):
    """Reads one masked client frame; returns (opcode, payload)."""
    head = await reader.readexactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4)
    payload = await reader.readexactly(n)
    return head[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def send(writer, *pieces):
    for piece in pieces:
        writer.write(piece)
        await writer.drain()
        await asyncio.sleep(PAUSE_SECONDS)


async def one_byte(key, reader, writer):
    data = response(key) + frame(2, b"hello bytes")
    await send(writer, *[data[i:i + 1] for i in range(len(data))])


async def masked(key, reader, writer):
    await send(writer, response(key) + frame(2, b"masked", mask=b"\x01\x02\x03\x04"))


async def reserved_data(key, reader, writer):
    await send(writer, response(key) + frame(3, b"reserved"))


async def reserved_control(key, reader, writer):
    await send(writer, response(key) + frame(11, b""))


async def ping_between_fragments(key, reader, writer):
    await send(writer, response(key) + frame(1, b"hel", fin=False) + frame(9, b"p") + frame(0, b"lo", fin=True))
    opcode, payload = await read_client_frame(reader)
    # The client's pong decides whether it gets the last piece.
    if opcode == 10 and payload == b"p":
        await send(writer, frame(2, b"!"))


async def empty_then_data(key, reader, writer):
    await send(writer, response(key) + frame(2, b"") + frame(2, b"data"))


async def split_crlf(key, reader, writer):
    data = response(key) + frame(2, b"split ok")
    pieces = data.replace(b"\r\n", b"\r\x00\n").split(b"\x00")
    await send(writer, *pieces)


async def bad_version(key, reader, writer):
    await send(writer, response(key, status=b"HTTP/1.0 101 Switching Protocols"))


async def forbidden(key, reader, writer):
    await send(writer, b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")


async def no_colon(key, reader, writer):
    await send(writer, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nthis line has no separator\r\n")


async def connection_list(key, reader, writer):
    fields = [b"Upgrade: websocket", b"Connection: keep-alive, Upgrade", b"Sec-WebSocket-Accept: " + accept_of(key)]
    await send(writer, response(key, fields=fields))


async def duplicate_field(key, reader, writer):
    fields = [b"Upgrade: websocket", b"Connection: Upgrade", b"upgrade: websocket"]
    await send(writer, response(key, fields=fields))


async def bad_accept(key, reader, writer):
    fields = [b"Upgrade: websocket", b"Connection: Upgrade", b"Sec-WebSocket-Accept: " + accept_of(key + b"x")]
    await send(writer, response(key, fields=fields))


async def close_after_handshake(key, reader, writer):
    await send(writer, response(key))
    writer.close()


async def server_close(key, reader, writer):
    await send(writer, response(key) + frame(8, b"\x03\xe8"))
    opcode, payload = await read_client_frame(reader)
    if opcode == 8 and payload == b"\x03\xe8":
        writer.close()


CASES = {f.__name__: f for f in [
    one_byte, masked, reserved_data, reserved_control, ping_between_fragments, empty_then_data, split_crlf,
    bad_version, forbidden, no_colon, connection_list, duplicate_field, bad_accept, close_after_handshake,
    server_close]}


async def serve(reader, writer):
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        request = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        lines = request.split(b"\r\n")
        path = lines[0].split(b" ")[1].decode()
        key = b""
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        await CASES[path.lstrip("/")](key, reader, writer)
        # Keep the connection until the client goes away.
        await asyncio.wait_for(reader.read(), 10)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, KeyError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await asyncio.sleep(LIFETIME_SECONDS)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
