/*
 * Plays known signals through the SDL sink and checks what arrives, by the sink's counters or by
 * reading back the file of SDL's disk driver. A mix enters through a device's TakeMix or the
 * sink's own MixIn, and EndFrame closes the frame so that it can go into the FIFO that the device
 * drains. SDL takes its driver and file from environment variables, so these must be set before
 * the engine or a sink opens the device. Further tests cover the layout chosen for a channel count
 * and the dummy sink that stands in when no device opens.
 */
#include "engine/soundengine/lowerengine/output_device.h"
#include "engine/soundengine/lowerengine/sdl_sink.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
namespace NSdlSinkTest
{
using NLowerEngineTest::LowerEngineTest;

// Counts of 8, 6, 4 and 2 get standard speaker masks, while 3 and 1 get a layout made from the
// count alone.
TEST(SdlSinkLayouts, ChannelCountsMapOntoSpeakerLayouts)
{
    const std::pair<u32, AuChannelLayout> cases[] = {
        {8, AuStandardLayout(0x63F)}, {6, AuStandardLayout(0x60F)}, {4, AuStandardLayout(0x603)},
        {2, AuStandardLayout(0x3)},   {3, AuMakeLayout(3, 0, 0)},   {1, AuMakeLayout(1, 0, 0)},
    };
    for (const auto& [channels, layout] : cases)
        EXPECT_EQ(AuLayoutForChannelCount(channels), layout) << channels;
}

// The main output on SDL's disk driver, which writes what the device plays into a file at a set pace.
class SdlSinkTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        // The process id keeps test processes that run side by side from writing to the same file.
        m_file = "/tmp/zyr_sdl_sink_" + std::to_string(::getpid()) + ".raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "10", 1); // ms per 1,024-frame callback: about twice real time
        AuEngine().settings.mainOutputKind = kAuOutputCoreAudio;
        AuEngine().settings.mainOutput.channelConfig = AuStandardLayout(0x3);
        ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
        CAuLowerEngine::StartSinks();
    }
    void TearDown() override
    {
        // The engine goes down before the file is removed, and the driver is then set back so that
        // later tests in this process don't open the disk driver.
        LowerEngineTest::TearDown();
        std::remove(m_file.c_str());
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    CAuSdlSink* MainSink()
    {
        CAuOutputSink* sink = CAuOutputDevice::Head()->Sink();
        // The SDL sink reports the kind kAuSinkWasapi, so this check makes the cast valid. With
        // any other sink the result is null, and the callers stop at their ASSERT_NE.
        return sink && sink->Kind() == kAuSinkWasapi ? static_cast<CAuSdlSink*>(sink) : nullptr;
    }
    std::string m_file;
};

TEST_F(SdlSinkTest, OneSecondOfA440HzToneReachesTheDevice)
{
    CAuSdlSink* sink = MainSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(CAuOutputDevice::Head()->State(), EAuDeviceState::Real);
    EXPECT_EQ(sink->Layout(), AuStandardLayout(0x3));
    ASSERT_EQ(sink->DeviceRate(), 48000u);
    EXPECT_EQ(sink->FifoFrames(), 4096u);
    // One second of a 440 Hz sine on both channels, at full scale, a buffer at a time as the FIFO has room.
    std::vector<f32> planes(2 * 1024);
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    u32 produced = 0;
    // The spin limit makes a device that never drains fail the test instead of hanging it.
    for (int spins = 0; produced < 48000 && spins < 100000; ++spins)
    {
        u32 free = 0;
        ASSERT_EQ(sink->CountFreeBuffers(&free), kAuSuccess);
        for (; free > 0 && produced < 48000; --free)
        {
            // 48,000 isn't a multiple of 1,024: after 46 full buffers (47,104 frames) the last one
            // carries 896.
            const u32 n = 48000 - produced < 1024 ? 48000 - produced : 1024;
            // The planes follow each other, left then right. The phase counts from produced, so
            // the sine runs on across buffer borders.
            for (u32 i = 0; i < n; ++i)
                planes[i] = planes[1024 + i] = static_cast<f32>(std::sin(2.0 * M_PI * 440.0 * (produced + i) / 48000.0));
            buffer.validFrames = static_cast<u16>(n);
            CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f});
            CAuOutputDevice::Head()->EndFrame();
            produced += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(produced, 48000u);
    // Read before the wait below, which lets the FIFO run dry on purpose and would itself count as
    // starvation.
    const bool starved = sink->HasStarved();
    // Closing the device with frames still queued could cut off the end of the tone.
    for (int spins = 0; sink->QueuedFrames() > 0 && spins < 5000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CAuLowerEngine::Term(); // closes the device, which flushes the file

    std::FILE* file = std::fopen(m_file.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<f32> samples;
    f32 frame[2];
    while (std::fread(frame, sizeof(f32), 2, file) == 2)
        samples.insert(samples.end(), frame, frame + 2);
    std::fclose(file);
    // The tone's frames (the first sample of a sine is 0) without the silence around them.
    std::vector<f32> left;
    size_t first = samples.size();
    for (size_t i = 0; i < samples.size(); i += 2)
        if (samples[i] != 0.0f)
        {
            // The tone's own first frame is exactly 0 and is passed over as silence, so the tone
            // starts one frame before the first nonzero sample. Until that is found, first holds
            // samples.size().
            if (first == samples.size())
                first = i / 2 - 1;
            left.push_back(samples[i]);
            ASSERT_EQ(samples[i], samples[i + 1]);
        }
    // Frames that are exactly 0, such as the first, are left out, so the count may fall a little
    // short of 48,000.
    ASSERT_GT(left.size(), 47990u);
    EXPECT_LE(left.size(), 48000u);
    u32 rising = 0;
    // Each period after the first begins with one step from negative to non-negative. The first
    // has no negative sample before it, so 440 periods give 439 steps, within the tolerance of
    // one.
    for (size_t i = 1; i < left.size(); ++i)
        rising += left[i - 1] < 0.0f && left[i] >= 0.0f;
    EXPECT_NEAR(rising, 440u, 1u);
    // A starved device puts silence inside the tone, after which frame positions no longer match;
    // only the checks above hold then.
    if (!starved)
    {
        // Played without a gap: exactly 48,000 frames of the tone, then silence.
        for (size_t i = 1; i < 48000; ++i)
            ASSERT_NEAR(samples[2 * (first + i)], std::sin(2.0 * M_PI * 440.0 * i / 48000.0), 1e-6) << i;
        for (size_t i = 2 * (first + 48000); i < samples.size(); ++i)
            ASSERT_EQ(samples[i], 0.0f) << i;
    }
}

TEST_F(SdlSinkTest, DevicesOnOneEndpointShareTheSinkAndSubmitOnceBothEnded)
{
    CAuSdlSink* sink = MainSink();
    ASSERT_NE(sink, nullptr);
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    // Passing the main sink's endpoint is what makes the new device join that sink instead of
    // opening another.
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, kAuOutputTypePerPlayer, sink->Endpoint(), 1, nullptr),
              kAuSuccess);
    CAuOutputDevice* second = CAuOutputDevice::Head()->Next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Sink(), sink);
    EXPECT_EQ(sink->Users(), 2u);
    const u64 before = sink->FramesWritten();
    std::vector<f32> planes(2 * 1024, 0.25f);
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f});
    CAuOutputDevice::Head()->EndFrame();
    // One of the two users hasn't ended its frame, so the sink holds the mix back; sent now, it
    // would lack the second device's sound.
    EXPECT_EQ(sink->FramesWritten(), before);
    second->TakeMix(buffer, {1.0f, 1.0f});
    second->EndFrame();
    // Both mixes go out together as one buffer of 1,024 frames, not as 2,048.
    EXPECT_EQ(sink->FramesWritten(), before + 1024);
    // Removing one device leaves the sink with the other.
    EXPECT_EQ(CAuOutputDevice::Remove(second->Key()), kAuSuccess);
    EXPECT_EQ(sink->Users(), 1u);
    EXPECT_EQ(CAuOutputDevice::Head()->Sink(), sink);
}
TEST_F(SdlSinkTest, RunningDryAfterPlaybackBeganIsStarvation)
{
    CAuSdlSink* sink = MainSink();
    ASSERT_NE(sink, nullptr);
    // Silence before the first submission is no starvation.
    for (int spins = 0; spins < 50; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(sink->HasStarved());
    std::vector<f32> planes(2 * 1024, 0.25f);
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f});
    CAuOutputDevice::Head()->EndFrame();
    // A single buffer lasts about 21 ms at 48 kHz, so the FIFO soon empties; the limit of about
    // five seconds only keeps a failure from hanging.
    for (int spins = 0; !sink->HasStarved() && spins < 5000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sink->HasStarved());
    EXPECT_EQ(sink->QueuedFrames(), 0u);
}

TEST_F(SdlSinkTest, TheRequestedLayoutOpensWhenTheDeviceTakesItsChannels)
{
    const AuChannelLayout layouts[] = {AuStandardLayout(0x60F), AuStandardLayout(0x63F), AuMakeLayout(3, 0, 0)};
    for (AuChannelLayout layout : layouts)
    {
        // This sink belongs to the test, not to an output device, so the test must end it with
        // Term and the allocator it came from.
        auto* sink = AuPluginNew<CAuSdlSink>(AuPluginAllocator());
        ASSERT_EQ(sink->Open(nullptr, 9, layout), kAuSuccess);
        EXPECT_EQ(sink->Layout(), layout);
        // A whole frame of every channel reaches the FIFO.
        std::vector<f32> planes(AuLayoutChannels(layout) * 1024, 0.5f);
        AuPluginBuffer buffer{planes.data(), layout, kAuDataReady, 1024, 1024};
        sink->MixIn(buffer, {1.0f, 1.0f});
        sink->EndFrame();
        // Frames are counted, not samples, so the figure is the same for 3, 6 and 8 channels.
        EXPECT_EQ(sink->FramesWritten(), 1024u);
        sink->Term(AuPluginAllocator());
    }
}

TEST_F(SdlSinkTest, AFrameWhoseLastVoiceStoppedInsideItReachesTheDeviceWhole)
{
    auto* sink = AuPluginNew<CAuSdlSink>(AuPluginAllocator());
    ASSERT_EQ(sink->Open(nullptr, 9, AuStandardLayout(0x3)), kAuSuccess);
    std::vector<f32> planes(2 * 1024, 0.5f);
    // 688 of 1,024 frames are valid. The planes hold 0.5 beyond that too, so validFrames alone
    // marks where the sound ends.
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 688};
    sink->MixIn(buffer, {1.0f, 1.0f});
    sink->EndFrame();
    // Its 336 silent frames are written too: the next frame starts at 1,024.
    EXPECT_EQ(sink->FramesWritten(), 1024u);
    sink->Term(AuPluginAllocator());
}

// Built on LowerEngineTest directly, because SdlSinkTest's SetUp would already have opened the
// disk driver before the test could take the device away.
class SdlSinkFallbackTest : public LowerEngineTest
{
};

TEST_F(SdlSinkFallbackTest, WithoutADeviceTheMainOutputRunsOnTheDummySink)
{
    // No driver of that name: SDL's audio can't start.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    AuEngine().settings.mainOutputKind = kAuOutputCoreAudio;
    // A missing device doesn't make Init fail: the engine starts and the main output gets the
    // dummy sink.
    EXPECT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_NE(CAuOutputDevice::Head(), nullptr);
    EXPECT_EQ(CAuOutputDevice::Head()->State(), EAuDeviceState::Dummy);
    EXPECT_EQ(CAuOutputDevice::Head()->Sink()->Kind(), kAuSinkDummy);

    // Once a device is there, the next retry window (the first frames of every 32) brings the system sink back.
    const std::string file = "/tmp/zyr_sdl_sink_retry_" + std::to_string(::getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    AuEngine().frameCount = 8; // outside the window: nothing is tried
    CAuLowerEngine::CountBuffersToRender();
    EXPECT_EQ(CAuOutputDevice::Head()->State(), EAuDeviceState::Dummy);
    // 32 is the first frame of the next group of 32, so this call to CountBuffersToRender tries
    // the system sink again and replaces the dummy.
    AuEngine().frameCount = 32;
    CAuLowerEngine::CountBuffersToRender();
    EXPECT_EQ(CAuOutputDevice::Head()->State(), EAuDeviceState::Real);
    EXPECT_EQ(CAuOutputDevice::Head()->Sink()->Kind(), kAuSinkWasapi);
    // Closes the disk driver's file before it is removed below.
    CAuLowerEngine::Term();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::remove(file.c_str());
}

TEST_F(SdlSinkTest, ADeviceAt44100HzConvertsInChunksOfHalfTheFifo)
{
    auto* sink = AuPluginNew<CAuSdlSink>(AuPluginAllocator());
    ASSERT_EQ(sink->Open(nullptr, 7, AuStandardLayout(0x3), 44100), kAuSuccess);
    EXPECT_EQ(sink->DeviceRate(), 44100u);
    EXPECT_EQ(sink->FifoFrames(), 3763u); // four 1,024-frame buffers at 44.1 kHz
    EXPECT_EQ(sink->ChunkFrames(), 1881u);
    u32 free = 0;
    ASSERT_EQ(sink->CountFreeBuffers(&free), kAuSuccess);
    // Free buffers are counted in chunks here: two of 1,881 frames fit into the 3,763 of the FIFO.
    EXPECT_EQ(free, 2u);
    // Paused, the FIFO only fills: a buffer is written each time a chunk is complete.
    std::vector<f32> planes(2 * 1024, 0.5f);
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    sink->MixIn(buffer, {1.0f, 1.0f});
    sink->EndFrame();
    // 1,024 frames at 48 kHz become about 940 at 44.1 kHz, less than a chunk, so they wait in the
    // sink.
    EXPECT_EQ(sink->FramesWritten(), 0u);
    sink->MixIn(buffer, {1.0f, 1.0f});
    sink->EndFrame();
    // The second buffer brings the total to about 1,881.6 frames, which completes one chunk and
    // takes one of the two free places.
    EXPECT_EQ(sink->FramesWritten(), 1881u);
    ASSERT_EQ(sink->CountFreeBuffers(&free), kAuSuccess);
    EXPECT_EQ(free, 1u);
    sink->Term(AuPluginAllocator());
}
} // namespace NSdlSinkTest
} // namespace NZyrEngine
