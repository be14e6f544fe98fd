/*
 * Checks that a media source fed by a stream delivers the same samples as the same file read from
 * memory. A test builds a RIFF file, BufferStream hands it out in pieces of chosen sizes, and
 * CAuStreamedMediaSource parses and rejoins the pieces while ReadAll drains it. In the ramp files
 * a sample equals its frame number, so a lost, repeated or misplaced frame shows up as a wrong
 * value. The stream's held counter shows whether borrowed buffers are given back. The last test
 * runs both kinds of source through a voice and compares the output exactly.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"
#include "engine/soundengine/lowerengine/media_source.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"
#include "engine/soundengine/lowerengine/voice.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace NStreamedSourceTest
{
using namespace NRiffTest;

// A file handed out in buffers of the given sizes (the last size repeats), positioned at multiples of granularity.
class BufferStream : public CAuMediaStream
{
public:
    // The file is kept by reference and must outlive the stream; the sizes are the stream's own
    // copy.
    BufferStream(const std::vector<u8>& file, std::vector<u32> sizes, u32 granularity = 1)
        : m_file(file), m_sizes(std::move(sizes)), m_granularity(granularity)
    {
    }
    AuResult GetBuffer(const u8** data, u32* size) override
    {
        // Answered before anything moves, so the next call starts at the same byte with the same
        // size.
        if (!ready)
            return kAuNoDataReady;
        // Past the end nothing is lent: held stays as it is and there is no buffer to release.
        if (m_at >= m_file.size())
            return kAuNoMoreData;
        // The index counts buffers handed out and SetPosition leaves it alone, so after a jump the
        // sizes go on where they were.
        const u32 want = m_sizes[m_next < m_sizes.size() ? m_next : m_sizes.size() - 1];
        ++m_next;
        // One vector is reused for the bytes, so a pointer from an earlier call can't be relied on
        // after the next one.
        m_buffer.assign(m_file.begin() + m_at, m_file.begin() + std::min<size_t>(m_file.size(), m_at + want));
        m_at += static_cast<u32>(m_buffer.size());
        ++held;
        *data = m_buffer.data();
        *size = static_cast<u32>(m_buffer.size());
        // Unlike the early return above, this end-of-data answer comes with the last bytes, which
        // the source must still consume and release.
        return m_at >= m_file.size() ? kAuNoMoreData : kAuDataReady;
    }
    void ReleaseBuffer() override { --held; }
    u32 SetPosition(u32 offset) override
    {
        // Rounds down: with a granularity of 16, offset 250 gives 240 and the caller has to skip
        // the other 10 bytes itself.
        m_at = offset / m_granularity * m_granularity;
        return m_at;
    }
    bool ready = true;
    // Buffers lent minus buffers released; 0 means that none is outstanding.
    i32 held = 0;

private:
    const std::vector<u8>& m_file;
    std::vector<u32> m_sizes;
    u32 m_granularity;
    u32 m_next = 0;
    u32 m_at = 0;
    std::vector<u8> m_buffer;
};

// A 48 kHz mono file whose 16-bit sample k is k, low byte first. A loopEnd of 0 leaves out the
// smpl chunk, so a loop ending at frame 0 can't be asked for.
std::vector<u8> RampPcm(u32 frames, u32 loopStart = 0, u32 loopEnd = 0)
{
    std::vector<u8> samples(frames * 2);
    for (u32 k = 0; k < frames; ++k)
    {
        samples[2 * k] = static_cast<u8>(k);
        samples[2 * k + 1] = static_cast<u8>(k >> 8);
    }
    RiffWriter file;
    file.Chunk("fmt ", Format(0xFFFE, 1, 48000, 2, 16, 0x4));
    if (loopEnd)
        file.Chunk("smpl", Sampler(1, 0, loopStart, loopEnd));
    file.Chunk("data", samples);
    return file.bytes;
}

class StreamedSourceTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // Taken over after the base set-up and cleared before the base tear-down, so the engine
        // code doesn't name a pool outside the fixture's lifetime.
        g_auLowerEnginePool = AuEngine().defaultPool;
    }
    void TearDown() override
    {
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
    }
    // Every 16-bit sample delivered until the source ends (or 1000 deliveries), with each delivery's size.
    static std::vector<i16> ReadAll(CAuMediaSource& source, u32 channels, std::vector<u32>* sizes = nullptr)
    {
        std::vector<i16> out;
        for (u32 round = 0; round < 1000; ++round)
        {
            AuSourceBuffer buffer{};
            source.FetchFrames(400, buffer);
            const auto* samples = static_cast<const i16*>(buffer.data);
            out.insert(out.end(), samples, samples + buffer.validFrames * channels);
            if (sizes)
                sizes->push_back(buffer.validFrames);
            // Read before the buffer goes back, so the loop's end doesn't depend on what the
            // release leaves in it.
            const AuResult state = buffer.state;
            source.ReleaseBuffer(buffer);
            if (state != kAuDataReady)
                break;
        }
        return out;
    }
    static AuSourcePlayback Playback(CAuMediaStream* stream, u16 loops)
    {
        AuSourcePlayback play{};
        play.loopCount = loops;
        play.stream = stream;
        return play;
    }
};

TEST_F(StreamedSourceTest, FramesSplitBetweenBuffersAreJoinedAndDeliveredAlone)
{
    const std::vector<u8> file = RampPcm(2000);
    // 333 is odd and a frame has 2 bytes, so every other buffer boundary falls inside a frame.
    BufferStream stream(file, {333});
    AuSourcePlayback play = Playback(&stream, 1);
    CAuStreamedMediaSource source(&play, kAuFormatTagPcm);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    std::vector<u32> sizes;
    const std::vector<i16> samples = ReadAll(source, 1, &sizes);
    ASSERT_EQ(samples.size(), 2000u);
    for (u32 k = 0; k < 2000; ++k)
        ASSERT_EQ(samples[k], static_cast<i16>(k)) << k;
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 1u), sizes.end()); // a joined frame came alone
    EXPECT_EQ(stream.held, 0);
}

TEST_F(StreamedSourceTest, AdpcmBlocksSplitBetweenBuffersDecodeOnceAsInMemory)
{
    std::vector<u8> data(5 * 72);
    for (u32 i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i * 29 + 3);
    // Byte 2 of each 36-byte channel part gets a small value, 0 up to 45 over the ten parts,
    // instead of what the pattern put there.
    for (u32 b = 0; b < 10; ++b)
        data[b * 36 + 2] = static_cast<u8>(b * 5);
    RiffWriter file;
    file.Chunk("fmt ", Format(2, 2, 48000, 72, 4, 0x3)).Chunk("data", data);
    std::vector<i16> reference(5 * 64 * 2);
    // The reference is decoded one channel at a time: the second call reads from 36 bytes into the
    // block and writes from index 1, which interleaves the two channels.
    AuAdpcmDecodeBlocks(data.data(), reference.data(), 5, 72, 2);
    AuAdpcmDecodeBlocks(data.data() + 36, reference.data() + 1, 5, 72, 2);
    // 100 and 61 cut the 72-byte blocks at changing places; 4096 takes the whole file at once.
    for (const u32 size : {100u, 61u, 4096u})
    {
        BufferStream stream(file.bytes, {size});
        AuSourcePlayback play = Playback(&stream, 1);
        CAuStreamedMediaSource source(&play, kAuFormatTagAdpcm);
        ASSERT_EQ(source.Prepare(), kAuSuccess) << size;
        EXPECT_EQ(ReadAll(source, 2), reference) << size;
    }
}

TEST_F(StreamedSourceTest, PrepareWaitsForDataAndRefusesACutHeader)
{
    const std::vector<u8> file = RampPcm(100);
    BufferStream stream(file, {4096});
    stream.ready = false;
    AuSourcePlayback play = Playback(&stream, 1);
    CAuStreamedMediaSource source(&play, kAuFormatTagPcm);
    // 63 is the not-ready answer; it leaves the source usable, so the same object is prepared
    // again below.
    EXPECT_EQ(source.Prepare(), 63);
    stream.ready = true;
    EXPECT_EQ(source.Prepare(), kAuSuccess);
    EXPECT_EQ(source.TotalFrames(), 100u);

    // 12 bytes of RIFF header and 8 of chunk header leave 10 for the format, so the first buffer
    // ends before any data chunk. Prepare fails although the stream has more to give.
    BufferStream cut(file, {30});
    AuSourcePlayback cutPlay = Playback(&cut, 1);
    CAuStreamedMediaSource cutSource(&cutPlay, kAuFormatTagPcm);
    EXPECT_EQ(cutSource.Prepare(), kAuNoDataChunk);
    EXPECT_EQ(cut.held, 0);

    AuSourcePlayback none = Playback(nullptr, 1);
    CAuStreamedMediaSource noStream(&none, kAuFormatTagPcm);
    EXPECT_EQ(noStream.Prepare(), kAuFail);
}

TEST_F(StreamedSourceTest, LoopsGoBackInTheStreamAndSeeksSkipToTheFrame)
{
    const std::vector<u8> file = RampPcm(300, 100, 199);
    BufferStream stream(file, {150}, 16);
    AuSourcePlayback play = Playback(&stream, 2);
    CAuStreamedMediaSource source(&play, kAuFormatTagPcm);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    const std::vector<i16> samples = ReadAll(source, 1);
    // The loop end is inclusive: frames 0 to 199, then 100 to 199 again, then 200 to 299 make 200
    // + 100 + 100 = 400.
    ASSERT_EQ(samples.size(), 400u);
    EXPECT_EQ(samples[199], 199);
    EXPECT_EQ(samples[200], 100); // back at the loop start
    EXPECT_EQ(samples[399], 299);

    BufferStream seekStream(file, {128, 64}, 16); // the first buffer holds the header
    AuSourcePlayback seek = Playback(&seekStream, 1);
    seek.seekPending = true;
    // The stream may land up to 15 bytes before frame 123, so the source has to drop the frames in
    // between.
    seek.seekFrames = 123;
    CAuStreamedMediaSource seeking(&seek, kAuFormatTagPcm);
    ASSERT_EQ(seeking.Prepare(), kAuSuccess);
    const std::vector<i16> rest = ReadAll(seeking, 1);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], 123);
    EXPECT_EQ(rest.back(), 299);
}

TEST_F(StreamedSourceTest, AStreamedVoiceGivesTheSameSamplesAsInMemory)
{
    std::vector<u8> samples(44100 * 2);
    for (u32 k = 0; k < 44100; ++k)
    {
        const i16 v = static_cast<i16>(std::lround(12000.0 * std::sin(0.0627 * k)));
        samples[2 * k] = static_cast<u8>(v);
        samples[2 * k + 1] = static_cast<u8>(static_cast<u16>(v) >> 8);
    }
    RiffWriter file;
    file.Chunk("fmt ", Format(0xFFFE, 1, 44100, 2, 16, 0x4)).Chunk("data", samples);
    // The stream and the playback are locals that the voice's source points at, so the voice is
    // destroyed before the lambda returns.
    const auto render = [&](bool streamed) {
        BufferStream stream(file.bytes, {4095});
        AuSourcePlayback play{};
        play.loopCount = 1;
        play.media = file.bytes.data();
        play.mediaSize = static_cast<u32>(file.bytes.size());
        play.stream = streamed ? &stream : nullptr;
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuStreamedMediaSource));
        CAuMediaSource* source = streamed ? static_cast<CAuMediaSource*>(new (memory) CAuStreamedMediaSource(&play, kAuFormatTagPcm))
                                          : new (memory) CAuPcmMemorySource(&play);
        AuResult result = 0;
        CAuVoice* voice = CAuVoice::Create(source, &play, 0.0f, 0.0f, {0.5f, 1.0f, 0.0f, true}, AuStandardLayout(0x3), &result);
        EXPECT_EQ(result, kAuSuccess);
        std::vector<f32> out;
        std::vector<f32> mixSamples(2048);
        // One second of sound is about 47 frames of 1,024 at 48 kHz; 60 leaves room without
        // letting a voice that never ends hang the test.
        for (u32 frame = 0; frame < 60 && voice; ++frame)
        {
            std::fill(mixSamples.begin(), mixSamples.end(), 0.0f);
            AuPluginBuffer mix{mixSamples.data(), AuStandardLayout(0x3), kAuNeedsMore, 1024, 0};
            const bool more = voice->RenderFrame(mix);
            // The mix is planar, so its first validFrames floats are the left channel alone.
            out.insert(out.end(), mixSamples.begin(), mixSamples.begin() + mix.validFrames);
            if (!more)
                break;
        }
        CAuVoice::Destroy(voice);
        return out;
    };
    const std::vector<f32> inMemory = render(false);
    const std::vector<f32> streamed = render(true);
    EXPECT_NEAR(static_cast<f64>(inMemory.size()), 48000.0, 2.0);
    // Compared bit for bit: the way the stream cuts the file must not show even in the resampler's
    // rounding.
    EXPECT_EQ(inMemory, streamed);
}
} // namespace NStreamedSourceTest
} // namespace NZyrEngine
