#pragma once

#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <vector>

namespace NZyrEngine
{
// The source context a host gives: a loop count and a voice with a playing id.
class TestSourceContext : public CAuSourcePluginContext, public CAuVoiceInfo
{
public:
    u16 GetLoopCount() const override { return loopCount; }
    CAuVoiceInfo* GetVoiceInfo() override { return this; }
    u64 GetGameObjectId() const override { return 5; }
    u32 GetPlayingId() const override { return playingId; }

    u16 loopCount = 1;
    u32 playingId = 0;
};

// A source plug-in S with its parameter object P started the way the plug-in source host starts one (mono centre
// float planar at 48 kHz unless told otherwise), and a buffer of up to eight planes to pull it through.
template <typename S, typename P, CAuSourcePlugin* (*CreateSource)(CAuPluginAllocator&),
          CAuPluginParams* (*CreateParams)(CAuPluginAllocator&)>
struct SourceHost
{
    template <typename Setup> SourceHost(u16 loops, Setup setup, u32 rate = 48000, u32 playing = 0)
    {
        context.loopCount = loops;
        context.playingId = playing;
        params = static_cast<P*>(CreateParams(allocator));
        params->Init(allocator, nullptr, 0);
        setup(*params);
        source = static_cast<S*>(CreateSource(allocator));
        format = {rate, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar};
        result = source->Init(allocator, &context, params, &format);
    }
    ~SourceHost()
    {
        source->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    // One buffer of up to maxFrames frames in the format's layout.
    AuPluginBuffer& Pull(u16 maxFrames = 1024)
    {
        samples.assign(static_cast<size_t>(maxFrames) * 8, -7.0f);
        buffer = {samples.data(), format.layout, kAuNeedsMore, maxFrames, 0};
        source->Produce(buffer);
        return buffer;
    }

    TestAllocator allocator;
    TestSourceContext context;
    P* params = nullptr;
    S* source = nullptr;
    AuPcmFormat format{};
    AuResult result = 0;
    std::vector<f32> samples;
    AuPluginBuffer buffer{};
};
} // namespace NZyrEngine
