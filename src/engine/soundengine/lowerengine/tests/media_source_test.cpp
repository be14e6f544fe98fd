/*
 * Drives the PCM and ADPCM memory sources through Prepare, FetchFrames, ReleaseBuffer and
 * SkipFrames on small files built in memory. Prepare reads the file, writes the format back into
 * the playback and applies a pending seek, so it comes before fetching or skipping. In the PCM
 * files a sample's value is its own index, so the first sample of a buffer tells where it was
 * read. Playback and media are passed by pointer and stay alive as long as the source does.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"
#include "engine/soundengine/lowerengine/media_source.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace NMediaSourceTest
{
using namespace NRiffTest;

// Mono 16-bit PCM at 48 kHz whose sample k is k, with an optional loop, markers and trailing bytes.
std::vector<u8> PcmFile(u32 frames, u32 loopStart, u32 loopEnd, std::initializer_list<std::pair<u32, u32>> cues = {},
                        bool trailing = false, u16 tag = 0xFFFE)
{
    std::vector<u8> samples(frames * 2);
    for (u32 k = 0; k < frames; ++k)
    {
        samples[2 * k] = static_cast<u8>(k);
        samples[2 * k + 1] = static_cast<u8>(k >> 8);
    }
    RiffWriter file;
    file.Chunk("fmt ", Format(tag, 1, 48000, 2, 16, 0x4));
    // The optional chunks are written only on request, and a loopEnd of 0 means no loop. The data
    // chunk is the last one unless trailing is set.
    if (cues.size())
        file.Chunk("cue ", Cues(cues));
    if (loopEnd)
        file.Chunk("smpl", Sampler(1, 0, loopStart, loopEnd));
    file.Chunk("data", samples);
    if (trailing)
        file.Chunk("JUNK", {0, 0});
    return file.bytes;
}

class MediaSourceTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // The sources work with the lower engine's pool; these tests run without Init, so the
        // default pool stands in for it.
        g_auLowerEnginePool = AuEngine().defaultPool;
    }
    void TearDown() override
    {
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
    }
    // The result points into the vector it is given, so the caller has to keep that vector alive
    // and unchanged.
    AuSourcePlayback Playback(const std::vector<u8>& media, u16 loops)
    {
        AuSourcePlayback play{};
        play.media = media.data();
        play.mediaSize = static_cast<u32>(media.size());
        play.loopCount = loops;
        return play;
    }
};

TEST_F(MediaSourceTest, LoopPassesDeliverTheLoopAndEndWithNoMoreData)
{
    // The loop runs from frame 100 to frame 199 with both ends included, so it is 100 frames long.
    const std::vector<u8> media = PcmFile(300, 100, 199);
    AuSourcePlayback play = Playback(media, 3);
    CAuPcmMemorySource source(&play);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    EXPECT_EQ(play.format.layout, AuStandardLayout(0x4));
    // The low 6 bits hold the bits per sample, and the bytes per frame sit above them.
    EXPECT_EQ(play.format.formatBits, 16u | (2u << 6));
    // Three passes play the loop twice more than the file alone: 2 * 100 + 300 = 500 frames, about
    // 10.42 ms.
    EXPECT_NEAR(source.QueryDurationMs(), (100.0f * 2 + 300) * 1000 / 48000, 1e-3f);
    struct Delivery
    {
        u32 first;
        u32 count;
        AuResult state;
    };
    // A buffer stops at the loop end even though 1024 frames were asked for. The passes deliver 0
    // to 199, 100 to 199 and 100 to 299: 500 frames, matching the duration. Only the last one
    // reports the end.
    const Delivery expected[] = {{0, 200, kAuDataReady}, {100, 100, kAuDataReady}, {100, 200, kAuNoMoreData}};
    for (const Delivery& d : expected)
    {
        AuSourceBuffer buffer{};
        source.FetchFrames(1024, buffer);
        EXPECT_EQ(buffer.validFrames, d.count);
        EXPECT_EQ(buffer.position, d.first);
        EXPECT_EQ(buffer.state, d.state);
        EXPECT_EQ(static_cast<const i16*>(buffer.data)[0], static_cast<i16>(d.first));
        source.ReleaseBuffer(buffer);
    }
}

TEST_F(MediaSourceTest, SourceOffsetsFoldIntoTheLoopPasses)
{
    const std::vector<u8> media = PcmFile(300, 100, 199);
    struct Case
    {
        u32 offset;
        AuResult result;
        u32 position;
        u16 remaining;
    };
    // An offset past the loop end goes back by one loop of 100 frames for each pass used up. 250
    // becomes 150 with 2 passes left; 450 becomes 350, then 250 with 1 left. 600 ends at 400 on
    // the last pass, beyond the 300 frames of the file, and fails.
    const Case cases[] = {{250, kAuSuccess, 150, 2}, {450, kAuSuccess, 250, 1}, {600, kAuFail, 400, 1}, {50, kAuSuccess, 50, 3}};
    for (const Case& c : cases)
    {
        AuSourcePlayback play = Playback(media, 3);
        play.seekPending = true;
        play.seekFrames = c.offset;
        CAuPcmMemorySource source(&play);
        EXPECT_EQ(source.Prepare(), c.result) << c.offset;
        EXPECT_EQ(source.Position(), c.position) << c.offset;
        EXPECT_EQ(source.LoopsRemaining(), c.remaining) << c.offset;
        // The request is used up by Prepare even when the seek fails.
        EXPECT_FALSE(play.seekPending);
    }
}

TEST_F(MediaSourceTest, SnapChoosesTheFirstNearestMarkerAndMarkersRideTheirBuffers)
{
    const std::vector<u8> media = PcmFile(100, 0, 0, {{1, 10}, {2, 30}});
    AuSourcePlayback play = Playback(media, 1);
    play.seekPending = true;
    play.seekSnaps = true;
    // Frame 20 is equally far from the markers at 10 and 30, so the first one has to win.
    play.seekFrames = 20;
    play.wantsMarkers = true;
    CAuPcmMemorySource source(&play);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    EXPECT_EQ(source.Position(), 10u);
    AuSourceBuffer buffer{};
    // This buffer covers frames 10 to 24 and so carries the marker at 10. The next one covers 25
    // to 39, which puts the marker at 30 at offset 5: offsets count from the start of the buffer.
    source.FetchFrames(15, buffer);
    ASSERT_EQ(buffer.markerCount, 1u);
    EXPECT_EQ(buffer.markers[0].offset, 0u);
    EXPECT_EQ(buffer.markers[0].marker.cueId, 1u);
    source.ReleaseBuffer(buffer);
    source.FetchFrames(15, buffer);
    ASSERT_EQ(buffer.markerCount, 1u);
    EXPECT_EQ(buffer.markers[0].offset, 5u);
    source.ReleaseBuffer(buffer);
}

TEST_F(MediaSourceTest, BadMediaFailsPrepare)
{
    struct Case
    {
        const char* name;
        std::vector<u8> media;
        AuResult expected;
    };
    // The loop end is an included frame: 10 lies past the last frame, 9, of a ten-frame file,
    // while a loop from 4 to 4 is one frame long and valid. The PCM source also wants the data
    // chunk to end the file.
    const Case cases[] = {
        {"pcm tag 1", PcmFile(10, 0, 0, {}, false, 1), kAuInvalidFile},
        {"chunk after data", PcmFile(10, 0, 0, {}, true), kAuFail},
        {"loop past the end", PcmFile(10, 2, 10), kAuFail},
        {"one-frame loop", PcmFile(10, 4, 4), kAuSuccess},
        {"not a file", {1, 2, 3}, kAuInvalidFile},
    };
    for (const Case& c : cases)
    {
        AuSourcePlayback play = Playback(c.media, 2);
        CAuPcmMemorySource source(&play);
        EXPECT_EQ(source.Prepare(), c.expected) << c.name;
    }
    // A playback without media gives a plain failure, not the result for an invalid file.
    AuSourcePlayback none{};
    CAuPcmMemorySource source(&none);
    EXPECT_EQ(source.Prepare(), kAuFail);
}

TEST_F(MediaSourceTest, SkippingWhileVirtualStopsAtTheLoopEndAndTheEnd)
{
    const std::vector<u8> media = PcmFile(300, 100, 199);
    AuSourcePlayback play = Playback(media, 2);
    CAuPcmMemorySource source(&play);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    // The count goes in as the frames wanted and comes back as the frames skipped.
    u32 frames = 150;
    EXPECT_EQ(source.SkipFrames(&frames), kAuDataReady);
    EXPECT_EQ(source.Position(), 150u);
    frames = 150;
    EXPECT_EQ(source.SkipFrames(&frames), kAuDataReady);
    // Only frames 150 to 199 were left before the loop end. The skip stops there, jumps back to
    // 100 and uses up one pass.
    EXPECT_EQ(frames, 50u); // the rest of the pass is dropped
    EXPECT_EQ(source.Position(), 100u);
    EXPECT_EQ(source.LoopsRemaining(), 1u);
    frames = 1000;
    EXPECT_EQ(source.SkipFrames(&frames), kAuNoMoreData);
    // On the last pass the loop end no longer counts, so the skip runs from 100 to the end of the
    // file at 300.
    EXPECT_EQ(frames, 200u);
}

TEST_F(MediaSourceTest, AdpcmDeliversWholeBlocksOfSixtyFourFramesDecoded)
{
    // Stereo, three blocks of 72 bytes: 192 frames.
    std::vector<u8> data(3 * 72);
    for (u32 i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i * 37 + 11);
    // Each block has two channel headers, so there are six in all, and byte 2 of each is the step
    // index. The largest one written is 35, well under the last index of 88.
    for (u32 b = 0; b < 6; ++b)
        data[b * 36 + 2] = static_cast<u8>(b * 7); // step indexes in range
    RiffWriter file;
    file.Chunk("fmt ", Format(2, 2, 48000, 72, 4, 0x3)).Chunk("data", data);
    AuSourcePlayback play = Playback(file.bytes, 1);
    CAuAdpcmMemorySource source(&play);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    EXPECT_EQ(source.TotalFrames(), 192u);
    // The format describes the decoded output: 16 bits and 4 bytes per stereo frame, not the 4-bit
    // codes of the file.
    EXPECT_EQ(play.format.formatBits, 16u | (4u << 6));
    std::vector<i16> reference(192 * 2);
    // The expected samples come straight from the block decoder, one channel per call, so this
    // test covers how the source cuts and delivers blocks.
    AuAdpcmDecodeBlocks(data.data(), reference.data(), 3, 72, 2);
    AuAdpcmDecodeBlocks(data.data() + 36, reference.data() + 1, 3, 72, 2);
    AuSourceBuffer buffer{};
    // A second block would need room for 128 frames, so a request for 100 yields 64.
    source.FetchFrames(100, buffer); // one whole block fits
    ASSERT_EQ(buffer.validFrames, 64);
    EXPECT_EQ(buffer.state, kAuDataReady);
    for (u32 i = 0; i < 128; ++i)
        ASSERT_EQ(static_cast<const i16*>(buffer.data)[i], reference[i]) << i;
    source.ReleaseBuffer(buffer);
    source.FetchFrames(1024, buffer);
    ASSERT_EQ(buffer.validFrames, 128);
    EXPECT_EQ(buffer.state, kAuNoMoreData);
    // The first 64 frames are 128 samples of the reference, so the comparison goes on from there.
    for (u32 i = 0; i < 256; ++i)
        ASSERT_EQ(static_cast<const i16*>(buffer.data)[i], reference[128 + i]) << i;
    source.ReleaseBuffer(buffer);
    // Block align other than 36 per channel is refused.
    RiffWriter bad;
    // 36 bytes would be right for one channel, but this format has two and needs 72.
    bad.Chunk("fmt ", Format(2, 2, 48000, 36, 4, 0x3)).Chunk("data", data);
    AuSourcePlayback badPlay = Playback(bad.bytes, 1);
    CAuAdpcmMemorySource badSource(&badPlay);
    EXPECT_EQ(badSource.Prepare(), kAuInvalidFile);
}
} // namespace NMediaSourceTest
} // namespace NZyrEngine
