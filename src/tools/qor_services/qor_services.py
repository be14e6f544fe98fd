"""The online services the game talks to, as a stand-in on 127.0.0.1: the
login service (accounts, sessions, the two profiles) and the matchmaker
(lobbies registered by their hosts, found and joined by others, player
sessions whose tokens only the lobby they were issued for accepts). Used by
the tests; started with python3.

Messages are framed as [u64 symbol][u64 length][payload], little-endian, the
symbol being the game's 64-bit hash of the message's name (computed here by
symbol()). Prints the port it listens on as the first line of stdout and
serves until it is stopped (and at most LIFETIME_SECONDS).

Arguments: [--port N] [--accounts FILE] [--tls CERTIFICATE KEY] [--ws]
  --accounts  JSON account store {"name": {"secret", "account", "rw", "ro"}};
              written back on every profile change. Without it accounts live
              in memory. An unknown name signs up with the secret it gives.
  --tls       serve TLS 1.2 (AES128-SHA256) on the same stream framing.
  --ws        serve WebSocket (binary messages carry the stream), with --tls wss.
  --print-symbols  prints "name hash" for every message name and exits.
"""
import asyncio
import json
import os
import secrets
import ssl
import struct
import sys
import zlib

LIFETIME_SECONDS = 600
HEADER = struct.Struct("<QQ")
MASK = (1 << 64) - 1
MULTIPLIER = 0x95AC9329AC4BC9B5


def _table_entry(index):
    value = 0
    for bit in range(8):
        if (index >> bit) & 1:
            value ^= (MULTIPLIER << (bit + 1)) & MASK
    return value


TABLE = [_table_entry(i) for i in range(256)]


def symbol(text, seed=MASK):
    """The 64-bit symbol of a name: the ASCII capitals fold to lower case."""
    h = seed
    for ch in text.encode():
        if 0x41 <= ch <= 0x5A:
            ch += 0x20
        folded = ch if ch < 0x80 else (ch - 0x100) & MASK
        h = ((h << 8) & MASK) ^ TABLE[h >> 56] ^ folded
    return h


NAMES = [
    "SNSLoginRequest", "SNSLoginProfileResult", "SNSLogout", "SNSRefreshProfile", "SNSRefreshProfileResult",
    "SNSUpdateProfile", "SNSPlayerSessionsRequestv2", "SNSPlayerSessionsSuccess", "SNSPlayerSessionsFailure",
    "SNSServiceLobbyRegister", "SNSServiceLobbyRegistered", "SNSServiceLobbyCommand", "SNSServiceLobbyAccept",
    "SNSServiceLobbyAccepted", "SNSLobbyFindSessionRequestv2", "SNSLobbyJoinSessionRequestv2",
    "SNSLobbySessionSuccess", "SNSLobbySessionFailure",
]
UNREGISTER, CLOSE, LOCK, UNLOCK, REMOVE_PLAYER = 1, 2, 3, 4, 5
NOT_ISSUED = 5
SYM = {name: symbol(name) for name in NAMES}
ACCEPTED = 9
REFUSED = 1
MAX_PAYLOAD = 16384


class Store:
    """Accounts by name, kept in a JSON file when one is given."""

    def __init__(self, path):
        self.path = path
        self.accounts = {}
        if path and os.path.exists(path):
            with open(path) as f:
                self.accounts = json.load(f)
        self.sessions = {}
        self.lobbies = {}
        self.next_lobby = 1

    def save(self):
        if self.path:
            temporary = self.path + ".tmp"
            with open(temporary, "w") as f:
                json.dump(self.accounts, f, indent=1)
            os.replace(temporary, self.path)

    def login(self, name, secret):
        """The account record and a new session token, or None for a wrong secret."""
        record = self.accounts.get(name)
        if record is None:
            record = {"secret": secret.hex(), "rw": {"displayname": name}, "ro": {"level": 1}}
            self.accounts[name] = record
            self.save()
        elif record["secret"] != secret.hex():
            return None, None
        token = secrets.token_bytes(16)
        self.sessions[token] = name
        return record, token


def frame(name, payload):
    return HEADER.pack(SYM[name], len(payload)) + payload


def dump(document):
    return json.dumps(document, separators=(",", ":")).encode() + b"\0"


class Connection:
    """One client connection: its address and the lobby it hosts."""

    def __init__(self, address):
        self.address = address
        self.lobby = None


def session_success(lobby):
    address = bytes(int(part) for part in lobby["address"].split("."))
    fixed = address + address + struct.pack("<H6xQQ24xQQ", lobby["port"], lobby["id"], 0, 0, 0)
    return frame("SNSLobbySessionSuccess", fixed)


def handle_lobby(store, connection, symbol_value, payload):
    """Matchmaker messages of lobbies; None when the message is not one of them."""
    if symbol_value == SYM["SNSServiceLobbyRegister"] and len(payload) >= 24:
        _region, version, port = struct.unpack_from("<QQQ", payload)
        lobby = {"id": store.next_lobby, "address": connection.address, "port": port, "version": version,
                 "issued": set(), "accepted": set(), "locked": False, "closed": False, "owner": connection}
        store.next_lobby += 1
        store.lobbies[lobby["id"]] = lobby
        connection.lobby = lobby
        return [frame("SNSServiceLobbyRegistered", struct.pack("<q", lobby["id"]))]
    if symbol_value == SYM["SNSServiceLobbyCommand"] and len(payload) >= 16:
        lobby_id, command = struct.unpack_from("<qQ", payload)
        lobby = store.lobbies.get(lobby_id)
        if lobby is None or lobby["owner"] is not connection:
            return []
        if command == UNREGISTER:
            del store.lobbies[lobby_id]
        elif command == CLOSE:
            lobby["closed"] = True
        elif command in (LOCK, UNLOCK):
            lobby["locked"] = command == LOCK
        elif command == REMOVE_PLAYER and len(payload) >= 32:
            lobby["accepted"].discard(payload[16:32])
        return []
    if symbol_value == SYM["SNSServiceLobbyAccept"] and len(payload) >= 16:
        lobby_id, count = struct.unpack_from("<qQ", payload)
        tokens = [payload[16 + 16 * i:32 + 16 * i] for i in range(count)] if len(payload) >= 16 + 16 * count else []
        lobby = store.lobbies.get(lobby_id)
        good = lobby is not None and lobby["owner"] is connection and len(tokens) == count and all(
            token in lobby["issued"] and token not in lobby["accepted"] for token in tokens)
        if good:
            lobby["accepted"].update(tokens)
        code = 0 if good else NOT_ISSUED
        return [frame("SNSServiceLobbyAccepted", struct.pack("<QQ", code, len(tokens)) + b"".join(tokens))]
    if symbol_value == SYM["SNSLobbyFindSessionRequestv2"] and len(payload) >= 40:
        version = struct.unpack_from("<Q", payload)[0]
        for lobby in store.lobbies.values():
            if lobby["version"] == version and not lobby["closed"] and not lobby["locked"]:
                return [session_success(lobby)]
        return [frame("SNSLobbySessionFailure", bytes([1]))]
    if symbol_value == SYM["SNSLobbyJoinSessionRequestv2"] and len(payload) >= 32:
        lobby = store.lobbies.get(struct.unpack_from("<q", payload)[0])
        if lobby is None or lobby["closed"] or lobby["locked"]:
            return [frame("SNSLobbySessionFailure", bytes([1]))]
        return [session_success(lobby)]
    if symbol_value == SYM["SNSPlayerSessionsRequestv2"] and len(payload) >= 32:
        lobby_id, _provider, count = struct.unpack_from("<qQQ", payload)
        # A host's own request names no lobby: it is the lobby that host registered.
        lobby = connection.lobby if lobby_id == -1 else store.lobbies.get(lobby_id)
        if count == 0 or count > 8 or len(payload) < 32 + 16 * count:
            return [frame("SNSPlayerSessionsFailure", bytes([3]))]
        tokens = [secrets.token_bytes(16) for _ in range(count)]
        if lobby is not None:
            lobby["issued"].update(tokens)
        return [frame("SNSPlayerSessionsSuccess", struct.pack("<Q", count) + secrets.token_bytes(16)
                      + b"".join(tokens))]
    return None


def handle(store, connection, symbol_value, payload):
    """The frames answering one message (possibly none)."""
    lobby_answers = handle_lobby(store, connection, symbol_value, payload)
    if lobby_answers is not None:
        return lobby_answers
    if symbol_value == SYM["SNSLoginRequest"] and len(payload) >= 120:
        online_id = payload[0:16]
        name = payload[16:80].split(b"\0", 1)[0].decode(errors="replace")
        size = struct.unpack_from("<I", payload, 112)[0]
        secret = payload[80:80 + min(size, 32)]
        record, token = store.login(name, secret)
        if record is None:
            fixed = bytes(16) + online_id + struct.pack("<IB3xQ", 0, REFUSED, 0)
            return [frame("SNSLoginProfileResult", fixed)]
        text = json.dumps(record["rw"]).encode() + b"\0" + json.dumps(record["ro"]).encode()
        fixed = token + online_id + struct.pack("<IB3xQ", 0, ACCEPTED, len(text))
        return [frame("SNSLoginProfileResult", fixed + zlib.compress(text))]
    if symbol_value == SYM["SNSUpdateProfile"] and len(payload) >= 32:
        name = store.sessions.get(payload[0:16])
        if name is not None:
            text = payload[32:].split(b"\0", 1)[0]
            try:
                store.accounts[name]["rw"] = json.loads(text)
                store.save()
            except ValueError:
                pass
        return []
    if symbol_value == SYM["SNSRefreshProfile"] and len(payload) >= 40:
        name = store.sessions.get(payload[0:16])
        result = ACCEPTED if name is not None else REFUSED
        fixed = payload[16:32] + struct.pack("<IB3x", 0, result)
        tail = dump(store.accounts[name]["ro"]) if name is not None else b""
        return [frame("SNSRefreshProfileResult", fixed + tail)]
    if symbol_value == SYM["SNSLogout"] and len(payload) >= 32:
        store.sessions.pop(payload[0:16], None)
        return []
    return []


def forget(store, connection):
    """A host's connection is gone: its lobby goes with it."""
    if connection.lobby is not None:
        store.lobbies.pop(connection.lobby["id"], None)


class Stream:
    """Reassembles frames from stream bytes."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        frames = []
        while len(self.buffer) >= HEADER.size:
            symbol_value, length = HEADER.unpack_from(self.buffer)
            if length > MAX_PAYLOAD:
                raise ConnectionError("frame too large")
            if len(self.buffer) < HEADER.size + length:
                break
            frames.append((symbol_value, self.buffer[HEADER.size:HEADER.size + length]))
            self.buffer = self.buffer[HEADER.size + length:]
        return frames


async def serve_stream(store, reader, writer):
    stream = Stream()
    connection = Connection(writer.get_extra_info("peername")[0])
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            for symbol_value, payload in stream.feed(data):
                for answer in handle(store, connection, symbol_value, payload):
                    writer.write(answer)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        forget(store, connection)
        writer.close()


async def serve_websocket(store, ws):
    import websockets
    stream = Stream()
    connection = Connection(ws.remote_address[0])
    try:
        async for message in ws:
            data = message.encode() if isinstance(message, str) else message
            for symbol_value, payload in stream.feed(data):
                for answer in handle(store, connection, symbol_value, payload):
                    await ws.send(answer)
    except (websockets.ConnectionClosed, ConnectionError):
        pass
    finally:
        forget(store, connection)


def tls_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("AES128-SHA256")
    context.load_cert_chain(certificate, key)
    return context


async def main(arguments):
    port = 0
    store_path = None
    context = None
    websocket = False
    i = 0
    while i < len(arguments):
        if arguments[i] == "--port":
            port = int(arguments[i + 1])
            i += 2
        elif arguments[i] == "--accounts":
            store_path = arguments[i + 1]
            i += 2
        elif arguments[i] == "--tls":
            context = tls_context(arguments[i + 1], arguments[i + 2])
            i += 3
        elif arguments[i] == "--ws":
            websocket = True
            i += 1
        else:
            raise SystemExit("unknown argument " + arguments[i])
    store = Store(store_path)
    if websocket:
        import websockets
        server = await websockets.serve(lambda ws, *rest: serve_websocket(store, ws), "127.0.0.1", port,
                                        ssl=context, max_size=None)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(LIFETIME_SECONDS)
        return
    server = await asyncio.start_server(lambda r, w: serve_stream(store, r, w), "127.0.0.1", port,
                                        reuse_address=True, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await asyncio.sleep(LIFETIME_SECONDS)


if __name__ == "__main__":
    if sys.argv[1:] == ["--print-symbols"]:
        for name in NAMES:
            print(name, "%016x" % SYM[name])
        sys.exit(0)
    asyncio.run(main(sys.argv[1:]))
