/*
 * Unpacks Vorbis codebooks into code trees and decodes entries with them from a bit stream.
 * Codeword lengths come in through the bit reader, the builder turns them into a tree, and a
 * 256-word table is derived from that tree so that decoding can settle the first eight bits in one
 * step and walk the tree just for longer codes. The arrays are carved from the caller's arena. The
 * reader's exhausted mark, once set, stays set, so unpacking may test it once after a group of
 * reads.
 */
#include "engine/soundengine/lowerengine/vorbis_codebook.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Entries have 14 bits and node indices stay below 2^15, so the top bit is free to tell a leaf
// from a node.
constexpr u32 kLeaf = 0x80000000u;

// Builds the code tree of the lengths: entry by entry, each takes the lowest free codeword of its length (the
// leftmost free place at that depth, a 0 bit going left). full[i] marks a node whose subtree has no free place.
class CodeTreeBuilder
{
public:
    // Node 0 is the root and nobody's child, which lets a child word of 0 mean absent.
    CodeTreeBuilder(u32* tree, u8* full, u32 capacity) : m_tree(tree), m_full(full), m_capacity(capacity)
    {
        m_tree[0] = m_tree[1] = 0;
        m_full[0] = 0;
        m_nodes = 1;
    }
    // Places entry at depth length: false when no free codeword of that length is left or nodes ran out.
    bool Place(u32 entry, u32 length) { return Insert(0, 1, entry, length); }
    bool Full() const { return m_full[0] != 0; }
    u32 Nodes() const { return m_nodes; }

private:
    // depth is the codeword length that a child of node would have, so the root call passes 1. The
    // left side is tried first: lengths 1, 2, 2 become the codes 0, 10 and 11.
    bool Insert(u32 node, u32 depth, u32 entry, u32 length)
    {
        for (u32 side = 0; side < 2; ++side)
        {
            u32& child = m_tree[2 * node + side];
            if (child & kLeaf)
                continue;
            // At the wanted depth just an absent child will do: an inner node there already leads
            // to longer codewords, which a leaf would cut off.
            if (depth == length)
            {
                if (child != 0)
                    continue;
                child = kLeaf | entry;
                UpdateFull(node);
                return true;
            }
            if (child == 0)
            {
                if (m_nodes >= m_capacity)
                    return false;
                child = m_nodes++;
                m_tree[2 * child] = m_tree[2 * child + 1] = 0;
                m_full[child] = 0;
            }
            // A subtree that is not full can still refuse, when its free places all lie deeper
            // than length; the search then goes on to the right side.
            if (!m_full[child] && Insert(child, depth + 1, entry, length))
            {
                UpdateFull(node);
                return true;
            }
        }
        return false;
    }
    void UpdateFull(u32 node)
    {
        // A leaf counts as full and an absent child does not. Insert calls this while unwinding,
        // so a child's mark is settled before its parent's is derived from it.
        const auto done = [&](u32 child) { return (child & kLeaf) || (child != 0 && m_full[child]); };
        m_full[node] = done(m_tree[2 * node]) && done(m_tree[2 * node + 1]);
    }

    u32* m_tree;
    u8* m_full;
    u32 m_capacity;
    u32 m_nodes = 0;
};
} // namespace

u32 CAuVorbisBitReader::Peek(u32 n) const
{
    // After the shift of up to 7 bits at least 57 remain, more than the 24 a caller may ask for.
    // Running short does not mark the reader, since the bits may not all belong to the code.
    const u64 byte = m_bit >> 3;
    u64 word = 0;
    if (byte + 8 <= m_bytes)
        std::memcpy(&word, m_data + byte, 8);
    else
        for (u64 i = byte; i < m_bytes; ++i)
            word |= u64{m_data[i]} << (8 * (i - byte));
    return static_cast<u32>((word >> (m_bit & 7)) & ((u64{1} << n) - 1));
}

u32 CAuVorbisBitReader::Read(u32 n)
{
    // Whole words while eight bytes are left (n + 7 bits fit in 64).
    const u64 byte = m_bit >> 3;
    if (n && byte + 8 <= m_bytes)
    {
        u64 word;
        std::memcpy(&word, m_data + byte, 8);
        m_bit += n;
        return static_cast<u32>((word >> ((m_bit - n) & 7)) & ((u64{1} << n) - 1));
    }
    // Near the end the bits come one at a time, so that a read that runs out keeps those it got as
    // the low bits of value.
    u32 value = 0;
    for (u32 i = 0; i < n; ++i)
    {
        const u64 byte = m_bit >> 3;
        if (byte >= m_bytes)
        {
            m_exhausted = true;
            return value;
        }
        value |= static_cast<u32>((m_data[byte] >> (m_bit & 7)) & 1u) << i;
        ++m_bit;
    }
    return value;
}

void* AuVorbisArena::Carve(u64 bytes)
{
    // Five bytes take up eight, which keeps the next piece on a 4-byte step from base. Comparing
    // with size - used avoids an overflowing sum but needs used <= size.
    const u64 rounded = (bytes + 3) & ~u64{3};
    if (rounded > size - used)
        return nullptr;
    void* piece = base + used;
    used += static_cast<u32>(rounded);
    return piece;
}

u32 AuVorbisILog(u32 v)
{
    // 5 (binary 101) gives 3, and 8 gives 4.
    u32 n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

f32 AuVorbisUnpackFloat(u32 bits)
{
    // The mantissa is a plain integer without a hidden bit: 0x62800001 has mantissa 1 and exponent
    // 788 - 788 = 0, so it is 1.0.
    const f64 mantissa = static_cast<f64>(bits & 0x1FFFFF);
    const i32 exponent = static_cast<i32>((bits >> 21) & 0x3FF) - 788;
    const f64 value = std::ldexp(mantissa, exponent);
    return static_cast<f32>(bits & 0x80000000u ? -value : value);
}

u32 AuVorbisLookup1Values(u32 entries, u32 dimensions)
{
    if (dimensions == 0 || entries == 0)
        return 0;
    // Start from the floating estimate and correct it with exact integer powers.
    u32 v = static_cast<u32>(std::floor(std::pow(static_cast<f64>(entries), 1.0 / dimensions)));
    const auto fits = [&](u64 base) {
        u64 power = 1;
        for (u32 d = 0; d < dimensions; ++d)
        {
            // power is at most entries before each product, so 64 bits hold it. 81 entries in 4
            // dimensions give 3, while 80 give 2.
            power *= base;
            if (power > entries)
                return false;
        }
        return true;
    };
    while (v > 0 && !fits(v))
        --v;
    while (fits(u64{v} + 1))
        ++v;
    return v;
}

AuResult AuVorbisUnpackCodebook(CAuVorbisBitReader& reader, AuVorbisArena& arena, AuVorbisCodebook* book)
{
    AuVorbisCodebook b{};
    b.dimensions = reader.Read(4);
    b.entries = reader.Read(14);
    if (b.dimensions == 0 || b.entries == 0)
        return kAuFail;
    b.lengths = static_cast<u8*>(arena.Carve(b.entries));
    if (!b.lengths)
        return kAuFail;
    std::memset(b.lengths, 0, b.entries);
    if (reader.Read(1))
    {
        // Ordered: runs of entries for each length from the first one up.
        u32 length = reader.Read(5) + 1;
        for (u32 current = 0; current < b.entries; ++length)
        {
            // The width of a run shrinks with the entries left: with 10 left it is 4 bits, which
            // can also say 15, hence the check against the rest. A run of 0 just moves to the next
            // length.
            const u32 run = reader.Read(AuVorbisILog(b.entries - current));
            if (reader.Exhausted() || length > kAuVorbisMaxCodewordLength || run > b.entries - current)
                return kAuFail;
            std::memset(b.lengths + current, static_cast<int>(length), run);
            current += run;
        }
    }
    else
    {
        const u32 width = reader.Read(3);
        const bool sparse = reader.Read(1) != 0;
        for (u32 i = 0; i < b.entries; ++i)
        {
            if (sparse && !reader.Read(1))
                continue;
            b.lengths[i] = static_cast<u8>(reader.Read(width) + 1);
        }
    }
    if (reader.Exhausted())
        return kAuFail;

    // The code tree: at most twice the entries in nodes; the lengths must fill the code space exactly, except a
    // book of a single used entry.
    u32 used = 0;
    for (u32 i = 0; i < b.entries; ++i)
        used += b.lengths[i] != 0;
    if (used == 0)
        return kAuFail;
    // A code that fills its space with n leaves has n - 1 inner nodes, so four entries of length 2
    // need 3 of the 9 nodes allowed here.
    const u32 capacity = 2 * used + 1;
    b.tree = static_cast<u32*>(arena.Carve(u64{capacity} * 2 * sizeof(u32)));
    // Taken between the two pieces, so that going back to it gives up the fill marks and keeps the
    // tree. The fast table then reuses that space, so the builder must be finished by then.
    const u32 mark = arena.used;
    u8* full = static_cast<u8*>(arena.Carve(capacity));
    if (!b.tree || !full)
        return kAuFail;
    CodeTreeBuilder builder(b.tree, full, capacity);
    for (u32 i = 0; i < b.entries; ++i)
    {
        if (b.lengths[i] && !builder.Place(i, b.lengths[i]))
            return kAuFail;
    }
    if (!builder.Full() && used != 1)
        return kAuFail;
    b.nodes = builder.Nodes();
    arena.used = mark; // the fill marks are only needed while building
    b.fast = static_cast<u32*>(arena.Carve(256 * sizeof(u32)));
    if (!b.fast)
        return kAuFail;
    // Bit 0 of prefix is the first bit read. A code of length 3 therefore fills the 32 words whose
    // low three bits match it.
    for (u32 prefix = 0; prefix < 256; ++prefix)
    {
        u32 node = 0;
        u32 word = 0xFFFFFFFFu;
        for (u32 depth = 1; depth <= 8; ++depth)
        {
            const u32 child = b.tree[2 * node + ((prefix >> (depth - 1)) & 1)];
            if (child == 0)
                break;
            if (child & kLeaf)
            {
                word = kLeaf | (depth << 24) | (child & ~kLeaf);
                break;
            }
            node = child;
            if (depth == 8)
                word = (8u << 24) | node;
        }
        b.fast[prefix] = word;
    }

    b.lookup = reader.Read(1) != 0;
    if (b.lookup)
    {
        b.minimum = AuVorbisUnpackFloat(reader.Read(32));
        b.delta = AuVorbisUnpackFloat(reader.Read(32));
        b.valueBits = reader.Read(4) + 1;
        reader.Read(1); // sequence flag: read, not applied
        b.lookupValues = AuVorbisLookup1Values(b.entries, b.dimensions);
        b.multiplicands = static_cast<u16*>(arena.Carve(u64{b.lookupValues} * sizeof(u16)));
        if (!b.multiplicands)
            return kAuFail;
        b.valuesFixed = static_cast<i32*>(arena.Carve(u64{b.lookupValues} * sizeof(i32)));
        if (!b.valuesFixed)
            return kAuFail;
        // Fixed-point values (8 fraction bits) that do not fit 32 bits make the book unusable: refused.
        const auto toFixed = [](f32 value, i32* out) {
            // Rounds down, so 1.5 becomes 384 and -0.3 becomes -77. The range test is written
            // negated so that NaN is refused too.
            const f32 scaled = std::floor(value * 256.0f);
            if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f))
                return false;
            *out = static_cast<i32>(scaled);
            return true;
        };
        if (!toFixed(b.minimum, &b.minimumFixed))
            return kAuFail;
        // For 3 values this is 1431655766, and entry 7 gives (7 x 1431655766) >> 32 = 2. For a
        // single value the quotient would be 2^32, which 32 bits cannot hold.
        b.divideMagic = b.lookupValues > 1 ? static_cast<u32>(((u64{1} << 32) + b.lookupValues - 1) / b.lookupValues)
                                           : 0;
        for (u32 i = 0; i < b.lookupValues; ++i)
        {
            b.multiplicands[i] = static_cast<u16>(reader.Read(b.valueBits));
            if (!toFixed(b.delta * static_cast<f32>(b.multiplicands[i]), &b.valuesFixed[i]))
                return kAuFail;
        }
    }
    if (reader.Exhausted())
        return kAuFail;
    *book = b;
    return kAuSuccess;
}

i32 AuVorbisDecodeEntry(const AuVorbisCodebook& book, CAuVorbisBitReader& reader)
{
    u32 node = 0;
    u32 depth = 0;
    if (book.fast)
    {
        const u32 word = book.fast[reader.Peek(8)];
        if (word == 0xFFFFFFFFu)
            return -1;
        // The mask drops the leaf bit. Peek pads with zeros past the end, so a match may rest on
        // bits that are not there: a length of 5 with 3 bits left counts as running out.
        const u32 length = (word >> 24) & 0x3F;
        if (length > reader.BitsLeft())
        {
            reader.MarkExhausted();
            return -1;
        }
        reader.Skip(length);
        if (word & kLeaf)
            return static_cast<i32>(word & 0xFFFFFF);
        // The first eight bits led to an inner node, so the walk below resumes there with the
        // ninth bit.
        node = word & 0xFFFFFF;
        depth = 8;
    }
    for (; depth < kAuVorbisMaxCodewordLength; ++depth)
    {
        const u32 child = book.tree[2 * node + reader.Read(1)];
        if (reader.Exhausted() || child == 0)
            return -1;
        if (child & kLeaf)
            return static_cast<i32>(child & ~kLeaf);
        node = child;
    }
    return -1;
}
} // namespace NZyrEngine
