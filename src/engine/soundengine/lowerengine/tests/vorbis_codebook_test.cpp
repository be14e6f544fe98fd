/*
 * Feeds packed Vorbis codebook headers to the unpacker and checks the lengths, lookup parameters
 * and decoded entries that come out. A header is either a fixed byte array or written bit by bit
 * with BitWriter; a bit reader then supplies it to the unpacker, which takes its memory from an
 * arena. Bad length sets, short input and a small arena must each give a failure result.
 */
#include "engine/soundengine/lowerengine/vorbis_codebook.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// Packs values least significant bit first, as Vorbis streams are.
struct BitWriter
{
    std::vector<u8> bytes;
    u64 bits = 0;
    BitWriter& Put(u32 value, u32 n)
    {
        for (u32 i = 0; i < n; ++i, ++bits)
        {
            // A byte is added only when a bit needs it, so the spare top bits of the last one stay
            // 0. Putting 2 in 4 bits and then 4 in 14 bits makes the first byte 0x42.
            if ((bits & 7) == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<u8>(((value >> i) & 1u) << (bits & 7));
        }
        return *this;
    }
};

struct Arena
{
    // The arena points into block, so block has to be declared first, and a copied Arena would
    // still use the original's memory.
    std::vector<u8> block = std::vector<u8>(1 << 16);
    AuVorbisArena arena{block.data(), static_cast<u32>(block.size()), 0};
};

// A width-coded book: dimensions, then one length per entry (0 unused, so the book is sparse when any is 0).
BitWriter WidthCodedBook(u32 dimensions, const std::vector<u32>& lengths)
{
    bool sparse = false;
    for (u32 l : lengths)
        sparse |= l == 0;
    BitWriter w;
    // After the dimensions and entry count come the ordered flag (0), the width of a length field
    // (4 bits) and the sparse flag. The lookup bit that ends a header is left to the caller.
    w.Put(dimensions, 4).Put(static_cast<u32>(lengths.size()), 14).Put(0, 1).Put(4, 3).Put(sparse, 1);
    for (u32 l : lengths)
    {
        if (sparse)
            w.Put(l != 0, 1);
        // Lengths are stored less one, so 4 bits cover 1 to 16. An unused entry has only its 0
        // flag.
        if (l)
            w.Put(l - 1, 4);
    }
    return w;
}

TEST(VorbisCodebook, TheLibrarysFirstBookUnpacks)
{
    const u8 packed[] = {0x91, 0x00, 0x58, 0x53, 0x55, 0x75, 0x75, 0x00};
    CAuVorbisBitReader reader(packed, sizeof(packed));
    Arena a;
    AuVorbisCodebook book{};
    ASSERT_EQ(AuVorbisUnpackCodebook(reader, a.arena, &book), kAuSuccess);
    EXPECT_EQ(book.dimensions, 1u);
    EXPECT_EQ(book.entries, 9u);
    EXPECT_FALSE(book.lookup);
    // 23 bits of fixed fields, 1 for the unused entry 0, 8 x 4 for the used entries and 1 for the
    // lookup flag make 57.
    EXPECT_EQ(reader.BitsRead(), 57u);
    const u8 expected[9] = {0, 2, 3, 3, 3, 3, 4, 3, 4};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_EQ(book.lengths[i], expected[i]) << i;
    // Codewords by lowest free code: 1 -> 00, 2 -> 010, 3 -> 011, 4 -> 100, 5 -> 101, 6 -> 1100, 7 -> 111, 8 -> 1101.
    BitWriter stream;
    // Entry 6 takes 1100, which blocks the 3-bit code 110, so entry 7 gets 111 and entry 8 returns
    // to the gap at 1101.
    const std::pair<u32, u32> codes[] = {{0b00, 2},   {0b010, 3}, {0b011, 3},  {0b100, 3},
                                         {0b101, 3}, {0b1100, 4}, {0b111, 3}, {0b1101, 4}};
    // Put sends the lowest bit first and would reverse a codeword, so its bits go in one at a time
    // from the top.
    for (const auto& [code, length] : codes)
        for (u32 bit = length; bit > 0; --bit) // codewords go out first bit first
            stream.Put((code >> (bit - 1)) & 1u, 1);
    CAuVorbisBitReader codes_reader(stream.bytes.data(), static_cast<u32>(stream.bytes.size()));
    for (i32 entry = 1; entry <= 8; ++entry)
        EXPECT_EQ(AuVorbisDecodeEntry(book, codes_reader), entry);
    CAuVorbisBitReader empty(stream.bytes.data(), 0);
    EXPECT_EQ(AuVorbisDecodeEntry(book, empty), -1); // no data
}

TEST(VorbisCodebook, OrderedLengthsAndALatticeLookup)
{
    // Ordered: 1 entry of length 1, 2 of length 2... here lengths 1, 2, 3, 3 for 4 entries.
    BitWriter w;
    w.Put(2, 4).Put(4, 14).Put(1, 1).Put(0, 5); // first length 1
    // The width of each count follows the entries still without a length: 4, then 3, then 2. The
    // list ends when none are left.
    w.Put(1, 3);                                // ilog(4) = 3 bits: one entry of length 1
    w.Put(1, 2);                                // ilog(3) = 2 bits: one of length 2
    w.Put(2, 2);                                // ilog(2) = 2 bits: two of length 3
    w.Put(1, 1);                                // lattice lookup
    // The exponent starts at bit 21: 0x60000000 >> 21 is 768, and the delta's extra 0x00200000
    // makes it 769.
    w.Put(0x60000000u | 1u, 32);                // minimum: mantissa 1, exponent 768 - 788 = -20 -> 2^-20
    w.Put(0x60200000u | 3u, 32);                // delta: 3 x 2^(769 - 788)
    // The value width is stored less one, so 3 means 4 bits.
    w.Put(3, 4).Put(0, 1);                      // 4 value bits, sequence flag
    for (u32 m : {5u, 9u})                      // lookup1_values(4, 2) = 2
        w.Put(m, 4);
    CAuVorbisBitReader reader(w.bytes.data(), static_cast<u32>(w.bytes.size()));
    Arena a;
    AuVorbisCodebook book{};
    ASSERT_EQ(AuVorbisUnpackCodebook(reader, a.arena, &book), kAuSuccess);
    const u8 expected[4] = {1, 2, 3, 3};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(book.lengths[i], expected[i]);
    ASSERT_TRUE(book.lookup);
    EXPECT_EQ(book.lookupValues, 2u);
    EXPECT_EQ(book.valueBits, 4u);
    EXPECT_EQ(book.multiplicands[0], 5u);
    EXPECT_EQ(book.multiplicands[1], 9u);
    EXPECT_FLOAT_EQ(book.minimum, 1.0f / 1048576.0f);
    EXPECT_FLOAT_EQ(book.delta, 3.0f / 524288.0f);
}

// A code of length n takes 1 / 2^n of the space, and the shares must add up to 1. Lengths 1, 2, 2
// give 1/2 + 1/4 + 1/4 = 1, while 1, 1, 1 give 3/2 and 1, 2 give 3/4. A lone used entry is
// accepted although its length 3 fills only 1/8.
TEST(VorbisCodebook, LengthsMustFillTheCodeSpaceExactly)
{
    struct Case
    {
        std::vector<u32> lengths;
        AuResult result;
    };
    const Case cases[] = {
        {{1, 1}, kAuSuccess},
        {{1, 2, 2}, kAuSuccess},
        {{1, 1, 1}, kAuFail},    // over-filled
        {{1, 2}, kAuFail},       // under-filled
        {{0, 3, 0}, kAuSuccess}, // a single used entry stands alone
        {{0, 0}, kAuFail},       // nothing used
    };
    for (const Case& c : cases)
    {
        BitWriter w = WidthCodedBook(1, c.lengths);
        // No lookup; this bit completes the header.
        w.Put(0, 1);
        CAuVorbisBitReader reader(w.bytes.data(), static_cast<u32>(w.bytes.size()));
        Arena a;
        AuVorbisCodebook book{};
        EXPECT_EQ(AuVorbisUnpackCodebook(reader, a.arena, &book), c.result) << c.lengths.size();
    }
}

TEST(VorbisCodebook, RunningOutOfDataOrArenaFails)
{
    const u8 packed[] = {0x91, 0x00, 0x58, 0x53, 0x55, 0x75, 0x75, 0x00};
    // The header needs 57 bits, so even 7 bytes fall short, by just the lookup flag.
    for (u32 size = 0; size < sizeof(packed); ++size)
    {
        CAuVorbisBitReader reader(packed, size);
        Arena a;
        AuVorbisCodebook book{};
        EXPECT_EQ(AuVorbisUnpackCodebook(reader, a.arena, &book), kAuFail) << size;
    }
    // The input is complete this time, which leaves the 16-byte arena as the cause of the failure.
    std::vector<u8> small(16);
    AuVorbisArena arena{small.data(), 16, 0};
    CAuVorbisBitReader reader(packed, sizeof(packed));
    AuVorbisCodebook book{};
    EXPECT_EQ(AuVorbisUnpackCodebook(reader, arena, &book), kAuFail);
}

TEST(VorbisCodebook, LatticeSizes)
{
    // The result is the largest n whose power n^dimensions does not exceed the entries. The pairs
    // sit on either side of a step: 9^2 = 81 gives 9 but 80 gives 8, and 3^8 = 6561 gives 3 but
    // 6560 gives 2.
    const u32 cases[][3] = {{9, 1, 9}, {81, 2, 9}, {80, 2, 8}, {6561, 8, 3}, {6560, 8, 2}, {1, 4, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(AuVorbisLookup1Values(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}
} // namespace
} // namespace NZyrEngine
