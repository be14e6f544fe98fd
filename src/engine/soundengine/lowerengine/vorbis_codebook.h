#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Reads a Vorbis bit stream: least significant bit first, within a byte budget. Reading past the budget gives
// zero bits and marks the reader exhausted.
class CAuVorbisBitReader
{
public:
    CAuVorbisBitReader(const u8* data, u32 bytes) : m_data(data), m_bytes(bytes) {}
    // The next n bits (0-32) as an unsigned value.
    u32 Read(u32 n);
    // The next n bits (0-24) without moving on; bits past the end read as 0.
    u32 Peek(u32 n) const;
    // Moves on by n bits (which must be left).
    void Skip(u32 n) { m_bit += n; }
    // Bits not read yet.
    u64 BitsLeft() const { return u64{m_bytes} * 8 > m_bit ? u64{m_bytes} * 8 - m_bit : 0; }
    void MarkExhausted() { m_exhausted = true; }
    bool Exhausted() const { return m_exhausted; }
    // Bits read so far.
    u64 BitsRead() const { return m_bit; }

private:
    const u8* m_data;
    u32 m_bytes;
    u64 m_bit = 0;
    bool m_exhausted = false;
};

// A bump allocator over one block: every piece rounded up to 4 bytes, null when the block is full.
struct AuVorbisArena
{
    u8* base;
    u32 size;
    u32 used;

    void* Carve(u64 bytes);
};

// One codebook of the packed library form: entry codeword lengths (0 unused), a code tree to decode entries, and
// for a lattice lookup the multiplicands with the minimum and delta values.
struct AuVorbisCodebook
{
    u32 dimensions;
    u32 entries;
    u8* lengths;
    // Tree nodes: two child words each; a child word of 0x80000000 | entry is a leaf, 0 an absent child, else the
    // index of the child node.
    u32* tree;
    u32 nodes;
    // The first 8 bits of a code at once: a leaf's 0x80000000 | length << 24 | entry, a deeper code's 8 << 24 |
    // the node reached, or 0xFFFFFFFF for bits that lead nowhere.
    u32* fast;
    bool lookup;
    f32 minimum;
    f32 delta;
    u32 valueBits;
    u32 lookupValues;
    u16* multiplicands;
    // The lattice values in fixed point (8 fractional bits): floor(minimum x 256), and per multiplicand
    // floor(delta x multiplicand x 256).
    i32 minimumFixed;
    i32* valuesFixed;
    // ceil(2^32 / lookupValues): entry / lookupValues as (entry x divideMagic) >> 32, exact for 14-bit entries.
    u32 divideMagic;
};

// The largest dimensions and entries the packed form holds.
constexpr u32 kAuVorbisMaxCodewordLength = 32;

// Reads one packed codebook (dimensions 4 bits, entries 14, ordered or width-coded lengths, an optional lattice
// lookup) into book, its arrays carved from arena: 1, or 2 when the data runs out, a length is out of range, the
// lengths over- or under-fill the code space (one used entry is allowed alone), or the arena is full.
AuResult AuVorbisUnpackCodebook(CAuVorbisBitReader& reader, AuVorbisArena& arena, AuVorbisCodebook* book);

// Decodes one entry with the book's tree: the entry, or -1 for a code that leads nowhere or data that ran out.
i32 AuVorbisDecodeEntry(const AuVorbisCodebook& book, CAuVorbisBitReader& reader);

// The number of bits of v (0 for 0).
u32 AuVorbisILog(u32 v);

// A Vorbis packed float: 21-bit mantissa, 10-bit exponent biased by 788, sign in the top bit.
f32 AuVorbisUnpackFloat(u32 bits);

// The number of values per dimension of a lattice: the largest v with v^dimensions <= entries.
u32 AuVorbisLookup1Values(u32 entries, u32 dimensions);
} // namespace NZyrEngine
