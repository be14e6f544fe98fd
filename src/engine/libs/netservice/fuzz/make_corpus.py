"""Writes the seed inputs of the online services' fuzz targets (run from this folder)."""
import os
import struct
import zlib


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def record(index, sender, payload):
    return struct.pack("<BBH", index, sender, len(payload)) + payload


# Lobby messages (indexes into the target's table).
JOIN_REQUEST, JOIN_SETUP, ENTRANT_STATE, JOIN_ACCEPTED, SMITE, PINGS, VOICE, ADD, ACCEPT = 0, 2, 3, 5, 15, 16, 18, 12, 22
entrant = struct.pack("<Q", 1) + struct.pack("<Qq", 4, 77) + b"ZYR|1".ljust(36, b"\0") + b"Guest".ljust(17, b"\0") + bytes(3)
texts = struct.pack("<III", 1, 0, 1) + struct.pack("<I", 0) + struct.pack("<I", 11) + b"deathmatch\0"
setup = struct.pack("<QQ", 8, 1) + struct.pack("<QQQ", 0x1234, 4, 0) + texts
write("corpus/lobby_messages", "host_join_and_state",
      b"\0" + record(JOIN_REQUEST, 2, struct.pack("<Q", 1) + bytes(16) + struct.pack("<Qq", 4, 5) + b"P" * 16)
      + record(ENTRANT_STATE, 2, entrant + b'{"readytoplay":true}\0'))
write("corpus/lobby_messages", "host_smite_and_voice",
      b"\0" + record(SMITE, 3, struct.pack("<Q", 0)) + record(VOICE, 2, struct.pack("<iI", 0, 0xFFFFFFFF) + b"pcm")
      + record(ADD, 3, b"\0" + b"T" * 16))
write("corpus/lobby_messages", "member_batch",
      b"\1" + record(JOIN_SETUP, 1, setup) + record(ENTRANT_STATE, 1, entrant)
      + record(JOIN_ACCEPTED, 1, struct.pack("<QQ", 1, 1)) + record(PINGS, 1, b"\1" + bytes(16) + b"owner"))
write("corpus/lobby_messages", "member_huge_counts",
      b"\1" + record(JOIN_SETUP, 1, struct.pack("<QQ", 2**64 - 1, 2**63) + bytes(16))
      + record(JOIN_ACCEPTED, 1, struct.pack("<Q", 2**61) + bytes(8)))
write("corpus/lobby_messages", "host_accept_huge_count",
      b"\0" + record(ACCEPT, 0, struct.pack("<Q", 2**60 + 1) + b"P" * 16))

SESSION_SUCCESS = 25
descriptor = 2 | (32 << 2) | (1 << 14) | (64 << 26)
session = bytes(56) + struct.pack("<QQ", descriptor, descriptor) + (struct.pack("<Q", 1) + bytes(64)) * 2
write("corpus/lobby_messages", "host_session_success", b"\0" + record(SESSION_SUCCESS, 0, session))

# Login and matchmaker answers.
profiles = b'{"displayname":"Ann"}\0{"level":3}'
write("corpus/login_messages", "login_accepted",
      b"\0" + bytes(16) + struct.pack("<Qq", 4, 4242) + struct.pack("<IB3xQ", 0, 9, len(profiles)) + zlib.compress(profiles))
write("corpus/login_messages", "login_huge_size",
      b"\0" + bytes(16) + struct.pack("<Qq", 4, 4242) + struct.pack("<IB3xQ", 0, 9, 2**64 - 1) + zlib.compress(profiles))
write("corpus/login_messages", "refresh", b"\1" + bytes(16) + struct.pack("<IB3x", 0, 9) + b'{"level":4}\0')
write("corpus/login_messages", "ping_request",
      b"\3" + struct.pack("<HHI", 2, 3, 100) + struct.pack("<IIHH", 0x0100007F, 0, 9, 0) + struct.pack("<IIHH", 0, 0, 0, 0))
write("corpus/login_messages", "ping_request_bad_tail", b"\3" + struct.pack("<HHI", 2, 3, 100) + bytes(13))
write("corpus/login_messages", "player_sessions",
      b"\6" + struct.pack("<Q", 1) + b"U" * 16 + b"T" * 16)
write("corpus/login_messages", "session_success", b"\4" + bytes(72) + b"keys")
