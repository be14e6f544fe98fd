#include "broadcast/message_codec.h"

#include "broadcast/broadcast_wire.h"
#include "codec_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
using NCodecStreams::SMessage;
using NCodecStreams::TBatch;

// An LSB-first bit writer and reader of our own, to build and inspect batches independently of the codec.
struct STestBitWriter
{
    std::vector<u8> bytes;
    u64 bits = 0;

    void Put(u64 v, u32 n)
    {
        for (u32 i = 0; i < n; ++i, ++bits)
        {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= static_cast<u8>(1u << (bits % 8));
        }
    }
};

struct STestBitReader
{
    const u8* bytes;
    u64 size;
    u64 bits = 0;

    u64 Get(u32 n)
    {
        u64 v = 0;
        for (u32 i = 0; i < n; ++i, ++bits)
            if (bits / 8 < size && ((bytes[bits / 8] >> (bits % 8)) & 1))
                v |= 1ull << i;
        return v;
    }
};

// Sends batches from one encoder to one decoder, as the channel code does.
struct SChannel
{
    bool reliable;
    CMessageEncoder encoder;
    CMessageDecoder decoder;

    explicit SChannel(bool reliable, u32 allowed = 0x1F) : reliable(reliable)
    {
        encoder.flags = CMessageEncoder::kCompressionEnabled | (allowed << 7);
        decoder.flags = CMessageDecoder::kCompressionEnabled;
    }

    std::vector<u8> Encode(const TBatch& batch)
    {
        encoder.Reset();
        for (const SMessage& m : batch)
            EXPECT_TRUE(encoder.AddMessage(m.message, reliable ? kNoSymbol : m.key, m.body.data(), m.body.size()));
        if (!encoder.Finish())
            return {};
        return std::vector<u8>(encoder.Output(), encoder.Output() + encoder.OutputBytes());
    }

    // Decoded messages (failures as a message with symbol 0 and an empty body).
    TBatch Decode(const std::vector<u8>& bytes, u32* failures = nullptr)
    {
        decoder.Reset();
        decoder.AppendBytes(bytes.data(), bytes.size());
        TBatch out;
        SEncodedMessage m;
        for (int r; (r = decoder.NextMessage(reliable, &m)) != 0;)
        {
            if (r < 0)
            {
                if (failures != nullptr)
                    ++*failures;
                out.push_back({0, 0, {}});
                continue;
            }
            out.push_back({m.message, m.key, std::vector<u8>(m.body, m.body + m.length)});
        }
        EXPECT_TRUE(decoder.IsBatchDone());
        return out;
    }

    void ExpectRoundTrip(const TBatch& batch)
    {
        if (batch.empty())
        {
            EXPECT_TRUE(Encode(batch).empty());
            return;
        }
        const TBatch got = Decode(Encode(batch));
        ASSERT_EQ(got.size(), batch.size());
        for (size_t i = 0; i < batch.size(); ++i)
        {
            EXPECT_EQ(got[i].message, batch[i].message);
            EXPECT_EQ(got[i].key, reliable ? kNoSymbol : batch[i].key);
            ASSERT_EQ(got[i].body, batch[i].body) << "message " << i;
        }
    }
};

std::vector<u8> Body(u32 words, u32 fill)
{
    std::vector<u8> body(words * 4);
    for (u32 i = 0; i < words; ++i)
    {
        const u32 v = fill + i;
        std::memcpy(body.data() + i * 4, &v, 4);
    }
    return body;
}

TEST(MessageCodecTest, BoundedIntegerAndXorWordSizes)
{
    struct SCase
    {
        u64 v, bound;
        u32 bits;
    } cases[] = {{5, 255, 7}, {5, 20, 5}, {0, 0, 0}, {0, 255, 4}, {0, ~0ull, 7}, {~0ull, ~0ull, 71}, {63, 63, 9},
                 {0xFFFFF, 0xFFFFF, 25}, {31, 31, 5}};
    for (const SCase& c : cases)
        EXPECT_EQ(BoundedBits(c.v, c.bound), c.bits) << c.v << " of " << c.bound;
    EXPECT_EQ(XorWordBits(0), 7u);
    EXPECT_EQ(XorWordBits(1u << 31), 6u);
    EXPECT_EQ(XorWordBits(3u << 30), 6u); // 30, continuation, 31 in no bits
    EXPECT_EQ(XorWordBits(1u), 6u);
    EXPECT_EQ(XorWordBits(3u), 5u + 1 + 5 + 1); // 0, continuation, 1 - 1 in BL(30) bits, end
}

u64 GetBounded(STestBitReader& in, u64 bound)
{
    const u32 n = BitLength(bound);
    return n <= 5 ? in.Get(n) : in.Get(static_cast<u32>(in.Get(BitLength(n))));
}

TEST(MessageCodecTest, SingleMessageHeaderFields)
{
    SChannel channel(true);
    const std::vector<u8> bytes = channel.Encode({{0x77, 0, Body(3, 9)}});
    STestBitReader in{bytes.data(), bytes.size()};
    EXPECT_EQ(in.Get(4), 0u); // count - 1 = 0: a zero length in 4 bits
    EXPECT_EQ(in.Get(7), 0u); // minimum index 0
    EXPECT_EQ(in.Get(7), 0u); // index difference: 7 zero bits
    EXPECT_EQ(in.Get(3), 0u); // minimum counter 0
    EXPECT_EQ(in.Get(3), 0u); // counter difference
    EXPECT_EQ(in.Get(5), 4u); // minimum length 12: its length 4 in 5 bits
    EXPECT_EQ(in.Get(4), 12u);
    EXPECT_EQ(in.bits, 33u);
}

// Reads a single-message batch's header and fields with our own reader; returns the body bit count and leaves
// the reader at the body.
u64 SkipToSingleBody(STestBitReader& in, bool keyed)
{
    u64 h[13];
    h[0] = GetBounded(in, 255);
    h[1] = GetBounded(in, ~0ull);
    h[2] = GetBounded(in, ~0ull - h[1]);
    h[3] = GetBounded(in, 63);
    h[4] = GetBounded(in, 63 - h[3]);
    h[5] = GetBounded(in, 0xFFFFF);
    h[6] = GetBounded(in, 0xFFFFF - h[5]);
    h[7] = GetBounded(in, 8388600);
    h[8] = GetBounded(in, 8388600 - h[7]);
    h[9] = GetBounded(in, 0xFFFFFFFFull);
    const u64 top = 0x7FFFFFFFull - (static_cast<i64>(h[9]) - 0x80000000ll);
    h[10] = GetBounded(in, top);
    h[11] = GetBounded(in, top);
    h[12] = GetBounded(in, top - h[11]);
    EXPECT_EQ(h[0], 0u);
    in.Get(0); // index difference: bound 0
    if (in.Get(1) != 0)
    {
        GetBounded(in, ~0ull);
        if (keyed)
            GetBounded(in, ~0ull);
    }
    const u64 modes = in.Get(4); // counter, length and bit-count differences take no bits
    if ((modes & 4) != 0)
        in.Get(0);
    return h[7];
}

TEST(MessageCodecTest, XorWordsOnTheWire)
{
    // Only xor allowed, no reference: the body is exactly the word's xor coding.
    struct SCase
    {
        u32 x;
        std::vector<std::pair<u64, u32>> fields;
    } cases[] = {
        {0, {{31, 5}, {1, 1}, {0, 1}}},
        {1u << 31, {{31, 5}, {0, 1}}},
        {3u << 30, {{30, 5}, {1, 1}}},
        {0x11, {{0, 5}, {1, 1}, {3, 5}, {0, 1}}},
        {0x80000001u, {{0, 5}, {1, 1}, {30, 5}}},
    };
    for (const SCase& c : cases)
    {
        CMessageEncoder encoder;
        encoder.flags = CMessageEncoder::kCompressionEnabled | CMessageEncoder::kAllowXor;
        encoder.Reset();
        encoder.AddMessage(1, kNoSymbol, &c.x, 4);
        ASSERT_TRUE(encoder.Finish());
        STestBitReader in{encoder.Output(), encoder.OutputBytes()};
        u64 total = 0;
        for (const auto& field : c.fields)
            total += field.second;
        EXPECT_EQ(SkipToSingleBody(in, false), total) << std::hex << c.x;
        for (const auto& [v, n] : c.fields)
            EXPECT_EQ(in.Get(n), v) << std::hex << c.x;
    }
}

TEST(MessageCodecTest, PartialRunsOnTheWire)
{
    // Partial sub against a reference: 6 words, only word 1 changes by +3. Word 0 is a run of one over R = 6
    // (W = BL(BL(5)) = 2: L = 0), word 1 a coded word (range 0: no bits), words 2-5 a run of 4 over R = 4
    // (W = 2: L = BL(3) = 2, then 3 in 2 bits).
    SChannel channel(true, (CMessageEncoder::kAllowRelative | CMessageEncoder::kAllowPartial |
                            CMessageEncoder::kAllowSub) >> 7);
    std::vector<u8> before = Body(6, 1000), after = before;
    after[4] += 3;
    channel.ExpectRoundTrip({{1, 0, before}});
    const std::vector<u8> bytes = channel.Encode({{1, 0, after}});
    STestBitReader in{bytes.data(), bytes.size()};
    EXPECT_EQ(SkipToSingleBody(in, false), 1u + 2 + 0 + 1 + 1 + 2 + 2u);
    const std::pair<u64, u32> fields[] = {{0, 1}, {0, 2}, {1, 1}, {0, 1}, {2, 2}, {3, 2}};
    for (const auto& [v, n] : fields)
        EXPECT_EQ(in.Get(n), v);
    channel.decoder.Reset();
    channel.decoder.AppendBytes(bytes.data(), bytes.size());
    SEncodedMessage m;
    ASSERT_EQ(channel.decoder.NextMessage(true, &m), 1);
    EXPECT_EQ(std::vector<u8>(m.body, m.body + m.length), after);
}

TEST(MessageCodecTest, RoundTripsSeededStreamsUnderEveryCodingMask)
{
    for (bool reliable : {true, false})
        for (u32 mask = 0; mask < 32; ++mask)
        {
            SCOPED_TRACE(testing::Message() << "reliable " << reliable << " mask " << mask);
            SChannel channel(reliable, mask);
            // Excluded pairs are never references; their messages still decode.
            *channel.encoder.exclusions.FindOrAdd(0x4001 + (reliable ? kNoSymbol : NCodecStreams::KeySymbol(0x801))) = 1;
            for (const auto& stream : {NCodecStreams::Mixed(mask, 12), NCodecStreams::BodyUpdates(mask, 4),
                                       NCodecStreams::States(mask, 3), NCodecStreams::Lobby(mask, 3)})
                for (const TBatch& batch : stream)
                {
                    channel.ExpectRoundTrip(batch);
                    if (testing::Test::HasFatalFailure())
                        return;
                }
        }
}

TEST(MessageCodecTest, CompressesSmallChangesWellBelowRaw)
{
    SChannel channel(false);
    u64 coded = 0, raw = 0;
    for (const TBatch& batch : NCodecStreams::BodyUpdates(7, 40))
    {
        coded += channel.Encode(batch).size();
        for (const SMessage& m : batch)
            raw += CMessageEncoder::RawMessageBytes(m.body.size(), true);
    }
    EXPECT_LT(coded * 4, raw);
}

TEST(MessageCodecTest, TheThousandTwentyFourthPairEvictsTheFirst)
{
    SChannel channel(false);
    const std::vector<u8> body = Body(2, 1);
    TBatch first;
    for (u64 key = 0; key < 1024; ++key)
        first.push_back({5, 100 + key, body});
    // Four batches of 256: the last insertion evicts pair 0.
    for (size_t at = 0; at < first.size(); at += 256)
        channel.ExpectRoundTrip(TBatch(first.begin() + at, first.begin() + at + 256));
    EXPECT_EQ(channel.encoder.dictionary.Count(), 1023u);
    EXPECT_FALSE(channel.encoder.dictionary.Contains(5, 100));
    EXPECT_FALSE(channel.decoder.dictionary.ContainsIndex(0));
    channel.ExpectRoundTrip({{5, 100, body}});
    EXPECT_TRUE(channel.encoder.dictionary.Contains(5, 100));
    u64 m, k;
    EXPECT_TRUE(channel.decoder.dictionary.Lookup(1024, &m, &k));
    EXPECT_EQ(k, 100u);

    channel.encoder.dictionary.Clear();
    EXPECT_EQ(channel.encoder.dictionary.Count(), 0u);
    EXPECT_EQ(channel.encoder.dictionary.FindOrAdd(5, 101), 1025u);
}

// A peer's stream names any symbols it likes, so a pair's sum can be every 64-bit value, the all-ones one too;
// the dictionary's order of insertion must hold up whatever the sums are.
TEST(MessageCodecTest, DictionaryKeepsItsOrderWhateverThePairsSumTo)
{
    constexpr u64 kAllOnes = ~0ull;
    SMessageDictionary dictionary;
    dictionary.Insert(0, kAllOnes, 0);
    dictionary.Insert(1, 5, 0);
    dictionary.Insert(2, kAllOnes - 7, 7);
    dictionary.Insert(3, 6, 0);
    EXPECT_EQ(dictionary.Count(), 3u);
    EXPECT_FALSE(dictionary.ContainsIndex(0));
    dictionary.Insert(1, 5, 0);
    dictionary.Remove(2);
    EXPECT_FALSE(dictionary.Contains(kAllOnes, 0));
    u64 message = 0, key = 0;
    ASSERT_TRUE(dictionary.Lookup(3, &message, &key));
    EXPECT_EQ(message, 6u);
    // Filling the dictionary drops pairs from the oldest on, the all-ones sum among them in its turn.
    dictionary.Insert(4, kAllOnes, 0);
    for (u64 index = 5; index < 5 + SMessageDictionary::kMaxPairs; ++index)
        dictionary.Insert(index, 1000 + index, 0);
    EXPECT_EQ(dictionary.Count(), SMessageDictionary::kMaxPairs);
    EXPECT_FALSE(dictionary.ContainsIndex(4));
    EXPECT_FALSE(dictionary.ContainsIndex(1));
    EXPECT_TRUE(dictionary.ContainsIndex(5 + SMessageDictionary::kMaxPairs - 1));
}

TEST(MessageCodecTest, LostBatchFailsItsIndicesUntilTheEncoderForgetsThem)
{
    SChannel channel(false);
    channel.ExpectRoundTrip({{9, 1, Body(8, 100)}, {9, 2, Body(8, 200)}});
    // Lost: pair 1 moves on (its counter too), pair 3 is introduced.
    channel.Encode({{9, 1, Body(8, 101)}, {9, 3, Body(8, 300)}});
    u32 failures = 0;
    const TBatch got = channel.Decode(channel.Encode({{9, 1, Body(8, 102)}, {9, 3, Body(8, 301)}, {9, 2, Body(8, 201)}}),
                                      &failures);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(got[2].body, Body(8, 201)); // the rest of the batch still decodes
    CSymbolHashTable<u8>& failed = channel.decoder.FailedIndices();
    ASSERT_EQ(failed.Count(), 2u);
    EXPECT_EQ(*failed.FindEntry(0), 1); // known index, stale reference
    EXPECT_EQ(*failed.FindEntry(2), 0); // unknown index
    EXPECT_NEAR(channel.decoder.FailureRatio(), 0.02f - 0.01f * 3 < 0 ? 0.01f : 0.01f, 0.011f);

    // Still failing until the encoder drops the reported indices; then literals without references.
    channel.Decode(channel.Encode({{9, 1, Body(8, 103)}}), &failures);
    EXPECT_EQ(failures, 3u);
    channel.encoder.dictionary.Remove(0);
    channel.encoder.dictionary.Remove(2);
    channel.ExpectRoundTrip({{9, 1, Body(8, 104)}, {9, 3, Body(8, 302)}});
    channel.ExpectRoundTrip({{9, 1, Body(8, 105)}, {9, 3, Body(8, 303)}});
}

TEST(MessageCodecTest, MoreFailedIndicesThanTheFailureSetHoldsAreStillCounted)
{
    // Batches that only reference pairs this decoder never saw, 256 new ones each: between two send steps a peer
    // can send more failing indices than the failure set has room for.
    SChannel channel(false);
    u32 failures = 0;
    for (u32 round = 0; round < 260; ++round)
    {
        TBatch batch;
        for (u32 i = 0; i < 256; ++i)
            batch.push_back({9, round * 256 + i, Body(1, i + 1)});
        channel.Encode(batch); // lost: the decoder never learns these pairs
        channel.Decode(channel.Encode(batch), &failures);
    }
    EXPECT_EQ(failures, 260u * 256u);
    EXPECT_GT(channel.decoder.FailedCount(), 60000u);
    EXPECT_EQ(channel.decoder.FailureRatio(), 1.0f);
}

TEST(MessageCodecTest, ZeroAndEmptyBodiesAreNotReferences)
{
    SChannel channel(true);
    channel.ExpectRoundTrip({{3, 0, std::vector<u8>(40, 0)}, {4, 0, {}}});
    channel.ExpectRoundTrip({{3, 0, Body(10, 5)}, {4, 0, Body(1, 1)}});
    channel.ExpectRoundTrip({{3, 0, Body(10, 6)}, {4, 0, {}}});
}

TEST(MessageCodecTest, BatchLimits)
{
    SChannel channel(true);
    channel.encoder.Reset();
    EXPECT_FALSE(channel.encoder.Finish()); // nothing to send
    channel.encoder.Reset();
    const std::vector<u8> body = Body(2, 3);
    for (u32 i = 0; i < 256; ++i)
        EXPECT_TRUE(channel.encoder.AddMessage(i, kNoSymbol, body.data(), body.size()));
    EXPECT_FALSE(channel.encoder.AddMessage(999, kNoSymbol, body.data(), body.size()));
    EXPECT_TRUE(channel.encoder.Finish());

    // The longest body whose worst-case coding stays within the format round-trips, whatever its bytes; bodies
    // beyond the batch's byte bound wait for the next batch, a single one is never refused.
    u64 longest = SMessageCodecLimits::kMaxLength;
    while (CMessageEncoder::WorstCaseBodyBits(longest) > SMessageCodecLimits::kMaxBodyBits)
        --longest;
    EXPECT_GT(longest, 800000u);
    std::vector<u8> big(longest);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<u8>(i * 2654435761u >> 13);
    channel.encoder.Reset();
    u32 taken = 0;
    while (channel.encoder.AddMessage(taken, kNoSymbol, big.data(), big.size()))
        ++taken;
    EXPECT_EQ(taken, SMessageCodecLimits::kMaxBatchBodyBytes / longest);
    channel.ExpectRoundTrip({{0x999, 0, big}});
    std::vector<u8> edge(longest, 0x5A); // a short last word: a 31-bit difference span
    channel.ExpectRoundTrip({{0x99A, 0, edge}});
}

// A batch header of our own making, for malformed input.
struct SHeader
{
    u64 countMinus1 = 0, minIndex = 0, indexSpan = 0, minCounter = 0, counterSpan = 0, minLength = 0,
        lengthSpan = 0, minBits = 0, bitsSpan = 0, minLoBiased = 0x80000000u, loSpan = 0, minRange = 0,
        rangeSpan = 0;
};

void PutBounded(STestBitWriter& w, u64 v, u64 bound, int forcedLength = -1)
{
    const u32 n = BitLength(bound);
    if (n <= 5)
        return w.Put(v, n);
    const u32 length = forcedLength >= 0 ? static_cast<u32>(forcedLength) : BitLength(v);
    w.Put(length, BitLength(n));
    w.Put(v, length > 64 ? 64 : length);
}

void PutHeader(STestBitWriter& w, const SHeader& h)
{
    PutBounded(w, h.countMinus1, 255);
    PutBounded(w, h.minIndex, ~0ull);
    PutBounded(w, h.indexSpan, ~0ull - h.minIndex);
    PutBounded(w, h.minCounter, 63);
    PutBounded(w, h.counterSpan, 63 - h.minCounter);
    PutBounded(w, h.minLength, 0xFFFFF);
    PutBounded(w, h.lengthSpan, 0xFFFFF - h.minLength);
    PutBounded(w, h.minBits, 8388600);
    PutBounded(w, h.bitsSpan, 8388600 - h.minBits);
    PutBounded(w, h.minLoBiased, 0xFFFFFFFFull);
    const u64 top = 0x7FFFFFFFull - (static_cast<i64>(h.minLoBiased) - 0x80000000ll);
    PutBounded(w, h.loSpan, top);
    PutBounded(w, h.minRange, top);
    PutBounded(w, h.rangeSpan, top - h.minRange);
}

// A literal message with no body bits under the given header (all per-message spans zero).
void PutLiteral(STestBitWriter& w, const SHeader& h, u64 index, u32 modes = 0)
{
    PutBounded(w, index - h.minIndex, h.indexSpan);
    w.Put(1, 1);
    PutBounded(w, 0x55, ~0ull);
    PutBounded(w, 0, h.counterSpan);
    PutBounded(w, 0, h.lengthSpan);
    PutBounded(w, 0, h.bitsSpan);
    w.Put(modes, 4);
}

TEST(MessageCodecTest, MalformedBatchesFailWithoutDecodingPastTheirBounds)
{
    struct SCase
    {
        const char* what;
        std::vector<u8> bytes;
        u32 successes;
    };
    std::vector<SCase> cases;
    {
        STestBitWriter w; // a 127-bit length for a 64-bit bound
        w.Put(0, 4);
        w.Put(127, 7);
        w.Put(~0ull, 64);
        w.Put(~0ull, 63);
        cases.push_back({"index length 127", w.bytes, 0});
    }
    {
        STestBitWriter w; // minimum counter 127 in a 3-bit length field
        PutBounded(w, 0, 255);
        PutBounded(w, 0, ~0ull);
        PutBounded(w, 0, ~0ull);
        w.Put(7, 3);
        w.Put(127, 7);
        cases.push_back({"counter above 63", w.bytes, 0});
    }
    {
        STestBitWriter w; // minimum length 2^20
        PutBounded(w, 0, 255);
        PutBounded(w, 0, ~0ull);
        PutBounded(w, 0, ~0ull);
        PutBounded(w, 0, 63);
        PutBounded(w, 0, 63);
        w.Put(21, 5);
        w.Put(1u << 20, 21);
        cases.push_back({"length above 1048575", w.bytes, 0});
    }
    {
        // 256 literal messages of 1,048,575 bytes in no body bits: the batch stops at the byte bound.
        SHeader h;
        h.countMinus1 = 255;
        h.indexSpan = 255;
        h.minLength = 0xFFFFF;
        STestBitWriter w;
        PutHeader(w, h);
        for (u64 i = 0; i < 256; ++i)
            PutLiteral(w, h, i);
        cases.push_back({"batch byte bound", w.bytes, 4});
    }
    {
        // One xor word (4 bytes, 7 body bits): position 16 then a gap of 15 reaching position 32.
        SHeader h;
        h.minLength = 4;
        h.minBits = 5 + 1 + 4;
        STestBitWriter w;
        PutHeader(w, h);
        PutLiteral(w, h, 0, 0b1000);
        w.Put(16, 5);
        w.Put(1, 1);
        w.Put(15, 4);
        cases.push_back({"xor position 32", w.bytes, 0});
    }
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CMessageDecoder decoder;
        decoder.flags = CMessageDecoder::kCompressionEnabled;
        decoder.Reset();
        decoder.AppendBytes(c.bytes.data(), c.bytes.size());
        u32 successes = 0, failures = 0;
        SEncodedMessage m;
        for (int r; (r = decoder.NextMessage(true, &m)) != 0;)
        {
            ASSERT_LT(successes + failures, 300u);
            if (r > 0)
            {
                ++successes;
                EXPECT_EQ(m.message, 0x55u);
            }
            else
                ++failures;
        }
        EXPECT_EQ(successes, c.successes);
        EXPECT_GE(failures, 1u);
    }
}

TEST(MessageCodecTest, HealthFollowsTheFailureRatio)
{
    SChannel channel(false);
    // 60 messages of never-seen references: the sender's dictionary knows them, the receiver's does not.
    TBatch batch;
    for (u64 key = 0; key < 60; ++key)
        batch.push_back({1, key, Body(2, 7)});
    channel.Encode(batch);
    for (TBatch& b : std::vector<TBatch>{batch})
        for (SMessage& m : b)
            m.body = Body(2, 8);
    u32 failures = 0;
    for (SMessage& m : batch)
        m.body = Body(2, 8);
    channel.Decode(channel.Encode(batch), &failures);
    EXPECT_EQ(failures, 60u);
    EXPECT_NEAR(channel.decoder.FailureRatio(), 0.6f, 1e-4f);
    channel.decoder.AdvanceHealth(0.5f);
    EXPECT_LT(channel.decoder.Health(), 1.0f);
    EXPECT_EQ(channel.decoder.flags & CMessageDecoder::kUnhealthy, 0u);
    for (int i = 0; i < 20; ++i)
        channel.decoder.AdvanceHealth(0.5f);
    EXPECT_NEAR(channel.decoder.Health(), 0.4f, 0.01f);
    EXPECT_NE(channel.decoder.flags & CMessageDecoder::kUnhealthy, 0u);

    channel.decoder.flags |= CMessageDecoder::kRecovering;
    const f32 health = channel.decoder.Health();
    channel.decoder.AdvanceHealth(2.0f);
    EXPECT_EQ(channel.decoder.Health(), health);
    EXPECT_FLOAT_EQ(channel.decoder.RecoveryTime(), 2.0f);

    // After a reset, failures of known indices below the threshold no longer count; others still do.
    channel.ExpectRoundTrip({{2, 1000, Body(2, 1)}}); // index 60, known to both ends
    channel.Encode({{2, 1000, Body(2, 2)}});          // lost
    channel.decoder.ResetHealth(61);
    EXPECT_EQ(channel.decoder.flags & (CMessageDecoder::kUnhealthy | CMessageDecoder::kRecovering), 0u);
    EXPECT_EQ(channel.decoder.Health(), 1.0f);
    EXPECT_EQ(channel.decoder.FailureRatio(), 0.0f);
    channel.Decode(channel.Encode({{2, 1000, Body(2, 3)}}), &failures);
    EXPECT_EQ(failures, 61u);
    EXPECT_EQ(channel.decoder.FailureRatio(), 0.0f);
    channel.Decode(channel.Encode({{1, 3, Body(2, 9)}}), &failures);
    EXPECT_EQ(failures, 62u);
    EXPECT_NEAR(channel.decoder.FailureRatio(), 0.01f, 1e-6f);
}

TEST(MessageCodecTest, CompactionKeepsCurrentReferencesAndShrinksTheHistory)
{
    SChannel channel(false);
    u32 batches = 0;
    for (const TBatch& batch : NCodecStreams::BodyUpdates(3, 60))
    {
        channel.ExpectRoundTrip(batch);
        ASSERT_FALSE(testing::Test::HasFailure());
        // The two ends compact at different moments; references stay in step.
        channel.encoder.CompactHistory();
        if (++batches % 3 == 0)
            channel.decoder.CompactHistory();
    }
    // Without new messages, passes end with only the current slots: at most 32 keys of 4 + 21 words.
    for (int i = 0; i < 100000 && channel.encoder.HistoryWords() > 32 * 25; ++i)
        channel.encoder.CompactHistory();
    EXPECT_LE(channel.encoder.HistoryWords(), 32u * 25);
    for (const TBatch& batch : NCodecStreams::Mixed(4, 30))
    {
        channel.ExpectRoundTrip(batch);
        channel.encoder.CompactHistory();
        channel.decoder.CompactHistory();
    }
}

} // namespace
} // namespace NZyrEngine
