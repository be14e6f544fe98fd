/*
 * Drives the ring and the framer with small hand-built layouts, then with a long random stream. A
 * recording step notes each block it is offered, so a test can compare the calls with the bytes
 * left in the ring afterwards. Layouts are made by writing and consuming on the ring directly,
 * which moves the read position before the framer gets to work. A chain of two steps parses
 * length-prefixed records, fed once from caller memory and once through the ring's own write
 * space.
 */
#include "network/net_stream_buffer.h"

#include "containers/testing/test_support.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
using NetStreamTest = CErrorDbTest;

std::string Text(const u8* bytes, u64 size)
{
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

const u8* Bytes(const char* text)
{
    return reinterpret_cast<const u8*>(text);
}

// A step that records each call's bytes and, for needed -1, consumes up to and including the first '.'.
struct SRecorder
{
    CNetStreamFramer* framer = nullptr;
    std::vector<std::string> calls;
    ErrCode result = kOk;

    ErrCode OnBytes(const u8* bytes, u64* inOutCount)
    {
        calls.push_back(Text(bytes, *inOutCount));
        if (framer->needed == kNetStreamAnyBytes)
        {
            // Without a dot the count becomes 0, which tells the framer to stop and keep the
            // bytes; the dot at index 3 of "abc.de" gives 4.
            const void* dot = std::memchr(bytes, '.', *inOutCount);
            *inOutCount = dot != nullptr ? static_cast<u64>(static_cast<const u8*>(dot) - bytes) + 1 : 0;
        }
        return result;
    }
};

class FramerTest : public NetStreamTest
{
protected:
    void Start(u64 capacity, i64 needed)
    {
        ASSERT_EQ(framer.buffer.Init(capacity), kOk);
        // OnBytes reads the needed count through this pointer, so it is set before any bytes can
        // arrive.
        recorder.framer = &framer;
        framer.SetStep(SNetStreamStep::Of<&SRecorder::OnBytes>(&recorder), needed);
    }
    std::string RingText() const
    {
        // Peek copies without consuming, so looking at the ring leaves the test's state as it was.
        std::string out(framer.buffer.used, '\0');
        framer.buffer.Peek(reinterpret_cast<u8*>(out.data()), out.size());
        return out;
    }

    CNetStreamFramer framer;
    SRecorder recorder;
};

TEST_F(FramerTest, AStepNeedingTwoBytesFedOneAtATimeRunsOnceWithBothContiguous)
{
    Start(16, 2);
    ASSERT_EQ(framer.Feed(Bytes("a"), 1), kOk);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(RingText(), "a");
    ASSERT_EQ(framer.Feed(Bytes("b"), 1), kOk);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], "ab");
    EXPECT_EQ(framer.buffer.used, 0u);
}

TEST_F(FramerTest, BytesThatWrapTheRingReachTheStepAsOneBlock)
{
    Start(8, 4);
    // Leave one unconsumed byte at offset 6 of the 8-byte block.
    ASSERT_EQ(framer.buffer.Write(Bytes("xxxxxxW"), 7), kOk);
    framer.buffer.Consume(6);
    ASSERT_EQ(framer.buffer.read, framer.buffer.data + 6);
    // The step wants 4 bytes but only 2 positions remain to the end of the block, so 1 ring byte
    // and 3 new ones are joined in a temporary copy.
    ASSERT_EQ(framer.Feed(Bytes("XYZ"), 3), kOk);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], "WXYZ");
    EXPECT_EQ(framer.buffer.used, 0u);
}

TEST_F(FramerTest, RingBytesThatWrapAreCopiedTogetherWithoutNewBytes)
{
    Start(8, 4);
    ASSERT_EQ(framer.buffer.Write(Bytes("xxxxxxAB"), 8), kOk);
    framer.buffer.Consume(6);
    // Read is at 6 with 2 bytes used, so the write lands at (6 + 2) % 8 = 0.
    ASSERT_EQ(framer.buffer.Write(Bytes("CD"), 2), kOk);
    // The four unconsumed bytes lie at offsets 6, 7, 0, 1; committing nothing runs nothing, a feed of 0 runs the step.
    ASSERT_EQ(framer.Commit(0), kOk);
    EXPECT_TRUE(recorder.calls.empty());
    ASSERT_EQ(framer.Feed(nullptr, 0), kOk);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], "ABCD");
}

TEST_F(NetStreamTest, WritingOneBytePastTheFreeSpaceFailsAndLeavesTheRingUnchanged)
{
    CNetStreamBuffer ring;
    ASSERT_EQ(ring.Init(8), kOk);
    ASSERT_EQ(ring.Write(Bytes("abcde"), 5), kOk);
    ring.Consume(3);
    // "de" sits at offsets 3 and 4, so the six new bytes fill 5 to 7 and then 0 to 2, which makes
    // the ring full.
    ASSERT_EQ(ring.Write(Bytes("fghijk"), 6), kOk);
    EXPECT_EQ(ring.used, 8u);
    ring.Consume(2);
    const u8* read = ring.read;
    // Six of eight bytes are in use, so 3 exceeds the 2 that are free.
    ErrCode err = ring.Write(Bytes("lmn"), 3);
    ASSERT_TRUE(IsError(err, kCodeError, "unable to allocate 3 bytes from net stream buffer"));
    ReleaseError(&err);
    EXPECT_EQ(ring.read, read);
    EXPECT_EQ(ring.used, 6u);
    char out[7] = {};
    ring.Peek(reinterpret_cast<u8*>(out), 6);
    EXPECT_STREQ(out, "fghijk");
    ASSERT_EQ(ring.Write(Bytes("lm"), 2), kOk);
    EXPECT_EQ(ring.FreeBytes(), 0u);
}

TEST_F(NetStreamTest, InitOfZeroBytesFailsWithTheAllocationMessage)
{
    CNetStreamBuffer ring;
    ErrCode err = ring.Init(0);
    ASSERT_TRUE(IsError(err, "allocation failure", "failed to allocate 0 bytes for net stream buffer"));
    ReleaseError(&err);
    EXPECT_EQ(ring.data, nullptr);
    EXPECT_EQ(ring.capacity, 0u);
}

TEST_F(NetStreamTest, WriteSpaceIsTheContiguousFreeRegionAtTheWritePosition)
{
    CNetStreamBuffer ring;
    ASSERT_EQ(ring.Init(10), kOk);
    u64 length = 0;
    EXPECT_EQ(ring.WriteSpace(&length), ring.data);
    EXPECT_EQ(length, 10u);
    ASSERT_EQ(ring.Write(Bytes("abcdefg"), 7), kOk);
    ring.Consume(5);
    // Unconsumed bytes at 5..6: the free region runs from 7 to the end of the block.
    EXPECT_EQ(ring.WriteSpace(&length), ring.data + 7);
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(ring.Write(Bytes("hij"), 3), kOk);
    // Now the write position has wrapped to 0 and runs up to the read position.
    EXPECT_EQ(ring.WriteSpace(&length), ring.data);
    EXPECT_EQ(length, 5u);
}

TEST_F(FramerTest, AStepTakingWhatIsAvailableThatConsumesNothingWaitsForMoreBytes)
{
    Start(32, kNetStreamAnyBytes);
    ASSERT_EQ(framer.Feed(Bytes("ab"), 2), kOk);
    // The ring's "ab" and the new bytes are offered as six; four are consumed, and the loop offers
    // the remaining "de" at once, which is the third call.
    ASSERT_EQ(framer.Feed(Bytes("c.de"), 4), kOk);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0], "ab");
    EXPECT_EQ(recorder.calls[1], "abc.de");
    EXPECT_EQ(recorder.calls[2], "de");
    EXPECT_EQ(RingText(), "de");
}

// A first step that needs nothing and hands over to a step that needs three bytes.
struct SStarter
{
    CNetStreamFramer* framer = nullptr;
    SRecorder* next = nullptr;
    // Starts nonzero, so that a later 0 must have come from the call.
    u64 offered = ~0ull;
    int runs = 0;

    ErrCode OnStart(const u8*, u64* inOutCount)
    {
        ++runs;
        offered = *inOutCount;
        framer->SetStep(SNetStreamStep::Of<&SRecorder::OnBytes>(next), 3);
        return kOk;
    }
};

TEST_F(FramerTest, AStepNeedingNothingRunsOnAFeedOfNoBytes)
{
    Start(16, 0);
    SStarter starter{&framer, &recorder};
    framer.SetStep(SNetStreamStep::Of<&SStarter::OnStart>(&starter), 0);
    ASSERT_EQ(framer.Feed(nullptr, 0), kOk);
    EXPECT_EQ(starter.runs, 1);
    EXPECT_EQ(starter.offered, 0u);
    EXPECT_TRUE(recorder.calls.empty());
    ASSERT_EQ(framer.Feed(Bytes("xyz"), 3), kOk);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], "xyz");
}

// A step chain that reads records of one length byte and that many payload bytes, collecting the payloads.
struct SRecordReader
{
    CNetStreamFramer* framer = nullptr;
    std::string payloads;
    u32 records = 0;

    ErrCode OnLength(const u8* bytes, u64*)
    {
        // A length byte of 0 asks for no bytes, so the payload step then runs within the same
        // feed, without waiting for the next read.
        framer->SetStep(SNetStreamStep::Of<&SRecordReader::OnPayload>(this), bytes[0]);
        return kOk;
    }
    ErrCode OnPayload(const u8* bytes, u64* inOutCount)
    {
        payloads.append(reinterpret_cast<const char*>(bytes), *inOutCount);
        ++records;
        framer->SetStep(SNetStreamStep::Of<&SRecordReader::OnLength>(this), 1);
        return kOk;
    }
};

TEST_F(NetStreamTest, RecordsCutIntoRandomReadsAreParsedTheSameThroughFeedAndCommit)
{
    // The fixed seed gives the same stream on every run; the generator goes on between the two
    // rounds, so each draws its own cuts.
    std::mt19937 random(29);
    std::string stream;
    std::string expected;
    for (int i = 0; i < 200; ++i)
    {
        const u8 length = static_cast<u8>(random() % 40);
        stream.push_back(static_cast<char>(length));
        for (u8 j = 0; j < length; ++j)
        {
            const char ch = static_cast<char>('a' + random() % 26);
            stream.push_back(ch);
            expected.push_back(ch);
        }
    }
    for (int viaCommit = 0; viaCommit < 2; ++viaCommit)
    {
        SCOPED_TRACE(viaCommit != 0 ? "commit" : "feed");
        CNetStreamFramer framer;
        ASSERT_EQ(framer.buffer.Init(48), kOk);
        SRecordReader reader;
        reader.framer = &framer;
        framer.SetStep(SNetStreamStep::Of<&SRecordReader::OnLength>(&reader), 1);
        u64 at = 0;
        while (at < stream.size())
        {
            u64 piece = 1 + random() % 13;
            piece = std::min<u64>(piece, stream.size() - at);
            if (viaCommit != 0)
            {
                u64 space = 0;
                u8* target = framer.buffer.WriteSpace(&space);
                // At most 38 payload bytes can be waiting in the 48-byte ring, so some space is
                // always free, but its contiguous part may be shorter than the piece.
                piece = std::min(piece, space);
                ASSERT_GT(piece, 0u);
                std::memcpy(target, stream.data() + at, piece);
                ASSERT_EQ(framer.Commit(piece), kOk);
            }
            else
            {
                ASSERT_EQ(framer.Feed(reinterpret_cast<const u8*>(stream.data()) + at, piece), kOk);
            }
            at += piece;
        }
        EXPECT_EQ(reader.records, 200u);
        EXPECT_EQ(reader.payloads, expected);
        // The stream ends on a record boundary, so nothing may be left waiting.
        EXPECT_EQ(framer.buffer.used, 0u);
    }
}

TEST_F(FramerTest, AStepErrorEndsTheFeedAndDropsTheNewBytes)
{
    Start(16, 2);
    recorder.result = ZYR_RAISE(kDataError, "step failed");
    const ErrCode raised = recorder.result;
    // The step's error is passed on as the same value, and Run returns before its closing write,
    // so the unoffered "cd" is not stored either.
    EXPECT_EQ(framer.Feed(Bytes("abcd"), 4), raised);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(framer.buffer.used, 0u);
}

TEST_F(FramerTest, BytesBeyondTheRingWhileAStepWaitsFailTheFeed)
{
    Start(4, 6);
    ASSERT_EQ(framer.Feed(Bytes("abc"), 3), kOk);
    // Five bytes are still fewer than the six wanted, so the two new ones go to the ring, which
    // has room for one; the refused write keeps "abc".
    ErrCode err = framer.Feed(Bytes("de"), 2);
    ASSERT_TRUE(IsError(err, kCodeError, "unable to allocate 2 bytes from net stream buffer"));
    ReleaseError(&err);
    EXPECT_EQ(RingText(), "abc");
}
} // namespace
