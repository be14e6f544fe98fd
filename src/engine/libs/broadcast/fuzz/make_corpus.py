#!/usr/bin/env python3
"""Writes the seed corpus of receive_datagram_fuzz: records of [u8 source][u16 length][datagram]."""
import os
import struct

CONNECT = 3436472910277544594
BATCH = 16462808614619619910
PING_UPDATE = 16755084295557341305
RAW_PING_REQUEST = 17122555954820319558
RAW_PING_ACK = 6344947417126503903
CHAT = 11226762369609283207


def header(reliable, seq, ack=0, mb_ack=1023, part=None, last=0, tag=9, compressed=False):
    flags = (1 if reliable else 0) | (2 if part is not None else 0) | seq << 2 | ack << 12 | mb_ack << 22
    out = struct.pack('<IBBH', flags, tag, 0xFF, 1 if compressed else 0)
    if part is not None:
        out += struct.pack('<HH', part, last)
    return out


def message(symbol, body, key=None):
    out = struct.pack('<Q', symbol)
    if key is not None:
        out += struct.pack('<Q', key)
    out += struct.pack('<Q', len(body)) + body + b'\0' * (-len(body) % 8)
    return out


def bit_length(x):
    return x.bit_length()


def compressed_empty(symbols):
    """A compressed batch of one body-less message with a new dictionary pair (index 0)."""
    bits = []

    def put(v, n):
        bits.extend((v >> i) & 1 for i in range(n))

    def bounded(v, bound):
        n = bit_length(bound)
        if n <= 5:
            put(v, n)
        else:
            put(bit_length(v), bit_length(n))
            put(v, bit_length(v))

    top = 2 ** 64 - 1
    for v, bound in ((0, 255), (0, top), (0, top), (0, 63), (0, 63), (0, 0xFFFFF), (0, 0xFFFFF), (0, 8388600),
                     (0, 8388600), (0, 2 ** 32 - 1), (0, 2 ** 32 - 1), (0, 2 ** 32 - 1), (0, 2 ** 32 - 1)):
        bounded(v, bound)
    put(1, 1)  # literal
    for symbol in symbols:
        bounded(symbol, top)
    put(0b0100, 4)  # sub coding, no reference
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        out[i // 8] |= b << (i % 8)
    return bytes(out)


def record(source, datagram):
    return struct.pack('<BH', source, len(datagram)) + datagram


connect = message(CONNECT, b'\x7f\0\0\x01\x1b\x59\0\0' + b'\x7f\0\0\x01\x1b\x5a\0\0')
batch_tail = struct.pack('<QI', CHAT, 4) + b'abcd' + struct.pack('<QI', CHAT, 2) + b'xy'
batch = message(BATCH, struct.pack('<I', 2) + batch_tail)
seeds = {
    'header_only': record(0, header(True, 1023)),
    'connect_then_batch': record(0, header(True, 0) + connect) + record(0, header(True, 1) + batch)
    + record(0, header(False, 0) + message(PING_UPDATE, b'', key=PING_UPDATE)),
    'parts_reversed': record(0, header(True, 0, part=1, last=1) + (connect + message(CHAT, b'q' * 40))[24:])
    + record(0, header(True, 0, part=0, last=1) + (connect + message(CHAT, b'q' * 40))[:24]),
    'raw_pings': record(2, struct.pack('<QQ', RAW_PING_REQUEST, 7)) + record(2, struct.pack('<QQ', RAW_PING_ACK, 0)),
    'incoming_connect': record(2, header(True, 0) + connect) + record(2, header(False, 3) + message(CHAT, b'k', key=5)),
    'mailbox_gap': b''.join(record(0, header(False, s) + message(CHAT, bytes([s]), key=1)) for s in (0, 2, 5, 1)),
    'unreachable': record(0, header(True, 0) + connect) + record(0, b''),
    # Source bit 7: the peers' decoders take compressed batches.
    'compressed': record(0x80, header(True, 0) + connect)
    + record(0x80, header(True, 1, compressed=True) + compressed_empty([CHAT]))
    + record(0x80, header(False, 0, compressed=True) + compressed_empty([PING_UPDATE, PING_UPDATE])),
    'secured_garbage': record(1, b'\0' * 40 + struct.pack('<Q', 5) + b'\x11' * 32),
}
folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'receive_datagram')
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
