/*
 * Checks the audio input source through a host that creates it and pulls buffers. The game is
 * played by one global record: a test fills in the bytes, frame count, format and gain, and the
 * callbacks hand them to the source and log the playing ids. Callback registration outlives a
 * test, so the first test depends on running before the others, while later ones register the full
 * set again and reset the record before they build a host.
 */
#include "engine/soundengine/plugins/audio_input_source.h"
#include "engine/soundengine/plugins/tests/source_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
using InputHost =
    SourceHost<CAuAudioInputSource, CAuAudioInputSourceParams, CreateAudioInputSource, CreateAudioInputSourceParams>;

// The game's side: the format it reports, the bytes it delivers each buffer, and the ids it was asked for.
struct FakeGame
{
    AuPcmFormat format{48000, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar};
    bool rewriteFormat = false;
    std::vector<u8> bytes;
    u16 frames = 0;
    f32 gain = 1.0f;
    std::vector<u32> ids;
};
FakeGame g_game;

void Execute(u32 playingId, AuPluginBuffer* buffer)
{
    g_game.ids.push_back(playingId);
    // Copies the whole byte vector whatever the frame count says, so a test must pull a buffer
    // large enough for it.
    std::memcpy(buffer->data, g_game.bytes.data(), g_game.bytes.size());
    buffer->validFrames = g_game.frames;
    buffer->state = kAuDataReady;
}
void Format(u32 playingId, AuPcmFormat* format)
{
    g_game.ids.push_back(playingId);
    // Without the rewrite the format stays as the source passed it in.
    if (g_game.rewriteFormat)
        *format = g_game.format;
}
f32 Gain(u32) { return g_game.gain; }
void OtherExecute(u32, AuPluginBuffer*) {}

// Float planar frames of value 1.
void DeliverOnes(u16 frames)
{
    // Counts single floats: for two planes a test delivers the total and then lowers the frame
    // count itself.
    g_game.bytes.resize(frames * sizeof(f32));
    const f32 one = 1.0f;
    for (u16 i = 0; i < frames; ++i)
        std::memcpy(g_game.bytes.data() + i * 4, &one, 4);
    g_game.frames = frames;
}

// Runs first in the binary: the process's slots start empty.
TEST(AudioInputSource, FailsEveryBufferUntilTheGameRegisters)
{
    g_game = {};
    // The host is built before any callback exists, yet a later pull reaches the game, so the
    // source has to look the callbacks up after Init.
    InputHost host(1, [](CAuAudioInputSourceParams&) {}, 48000, 9);
    AuPluginBuffer& b = host.Pull();
    EXPECT_EQ(b.state, kAuFail);
    EXPECT_EQ(b.validFrames, 0);
    // Half a set of callbacks changes nothing.
    RegisterAudioInputCallbacks(&OtherExecute, nullptr, nullptr);
    EXPECT_EQ(host.Pull().state, kAuFail);
    AU::SoundEngine::SetAudioInputCallbacks(&Execute, &Format, &Gain);
    DeliverOnes(16);
    EXPECT_EQ(host.Pull().state, kAuDataReady);
    EXPECT_EQ(host.buffer.validFrames, 16);
    // One entry only: Init had no format callback to call and the failed pulls never reached
    // Execute, so just the last pull logged the id.
    EXPECT_EQ(g_game.ids, std::vector<u32>{9});
    EXPECT_EQ(host.source->DurationMs(), 0.0f);
    EXPECT_EQ(host.source->EndLooping(), kAuFail);
}

TEST(AudioInputSource, GainToSilenceGlidesOverOneHundredMilliseconds)
{
    RegisterAudioInputCallbacks(&Execute, &Format, &Gain);
    g_game = {};
    InputHost host(1, [](CAuAudioInputSourceParams&) {});
    // Minus infinity dB is a linear gain of 0, a full-scale glide of 4800 frames at 48000 Hz. Six
    // buffers of 1024 give 6144 samples, enough to see it land.
    SetFloatParameter(*host.params, 1, -INFINITY);
    std::vector<f32> out;
    for (int b = 0; b < 6; ++b)
    {
        DeliverOnes(1024);
        AuPluginBuffer& buffer = host.Pull();
        out.insert(out.end(), buffer.data, buffer.data + buffer.validFrames);
        // Zero frames in between: the callback runs, the glide waits.
        g_game.frames = 0;
        host.Pull();
    }
    // The first frame has already moved one step, so index 2399 has taken 2400 steps and stands at
    // one half. Index 4790 is still about nine steps above zero.
    EXPECT_NEAR(out[0], 1.0f - 1.0f / 4800.0f, 1e-6f);
    EXPECT_NEAR(out[2399], 0.5f, 1e-3f);
    EXPECT_GT(out[4790], 0.0f);
    // Compared exactly: the glide has to land on 0 and not stop at a rounding residue.
    for (size_t i = 4801; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(AudioInputSource, FloatPlanesShareOneGlideAndTheGameGainMultiplies)
{
    RegisterAudioInputCallbacks(&Execute, &Format, &Gain);
    g_game = {};
    g_game.rewriteFormat = true;
    g_game.format = {48000, AuStandardLayout(0x3), kAuFormatFloatPlanar};
    InputHost host(1, [](CAuAudioInputSourceParams& p) { SetFloatParameter(p, 1, -6.0206f); });
    EXPECT_EQ(host.format.layout, AuStandardLayout(0x3));
    // The parameter's -6.0206 dB is a gain of 0.5, so with the game's 4 the target becomes 2.
    g_game.gain = 4.0f;
    // Two planes of 8 frames, 8 floats apart.
    DeliverOnes(16);
    g_game.frames = 8;
    AuPluginBuffer& b = host.Pull(8);
    // Both planes carry equal input, so they match only if the second repeats the first one's
    // gains instead of carrying the glide on.
    EXPECT_EQ(std::memcmp(b.Plane(0), b.Plane(1), 8 * sizeof(f32)), 0);
    EXPECT_NEAR(b.data[0], 0.5f + 1.0f / 4800.0f, 1e-5f); // gliding from 0.5 toward 2
}

TEST(AudioInputSource, IntegerSamplesAreScaledTruncatedAndSaturated)
{
    RegisterAudioInputCallbacks(&Execute, &Format, &Gain);
    struct Case
    {
        u32 bytesPerSample;
        f32 gain; // through the game's gain callback, exact
        std::vector<i32> in;
        std::vector<i32> out;
    };
    // Products are cut toward zero, so 3 and -3 at 0.5 give 1 and -1, and are held at the type's
    // limits: 20000 x 3.75 = 75000 becomes 32767. The 32-bit row also needs small values kept
    // exact, -5 to -10.
    const Case cases[] = {
        {1, 0.5f, {-128, 127, 3, -3}, {-64, 63, 1, -1}}, // 0x80 is -128
        {1, 2.0f, {-128, 127, 64, -65}, {-128, 127, 127, -128}},
        {2, 0.5f, {-32768, 32767, -3, 1001}, {-16384, 16383, -1, 500}},
        {2, 3.75f, {-32768, 20000, 100, 0}, {-32768, 32767, 375, 0}},
        {4, 2.0f, {-2147483647 - 1, 2147483647, 1 << 29, -5}, {-2147483647 - 1, 2147483647, 1 << 30, -10}},
    };
    for (const Case& c : cases)
    {
        g_game = {};
        g_game.rewriteFormat = true;
        // Interleaved stereo integers: block align = 2 x bytes per sample.
        g_game.format = {48000, AuStandardLayout(0x3), (c.bytesPerSample * 8) | ((2 * c.bytesPerSample) << 6)};
        g_game.gain = c.gain;
        InputHost host(1, [](CAuAudioInputSourceParams&) {});
        g_game.bytes.resize(c.in.size() * c.bytesPerSample);
        for (size_t i = 0; i < c.in.size(); ++i)
            std::memcpy(g_game.bytes.data() + i * c.bytesPerSample, &c.in[i], c.bytesPerSample); // little-endian
        // Two interleaved samples make one stereo frame.
        g_game.frames = static_cast<u16>(c.in.size() / 2);
        AuPluginBuffer& b = host.Pull(16);
        const u8* bytes = reinterpret_cast<const u8*>(b.data);
        for (size_t i = 0; i < c.out.size(); ++i)
        {
            i32 v = 0;
            std::memcpy(&v, bytes + i * c.bytesPerSample, c.bytesPerSample);
            // Extends the sign of a narrow sample by moving it to the top and shifting back: the
            // byte 0xC0 becomes 0xC0000000 and then -64. For four bytes the shift is 0.
            v = static_cast<i32>(static_cast<u32>(v) << (32 - 8 * c.bytesPerSample)) >> (32 - 8 * c.bytesPerSample);
            EXPECT_EQ(v, c.out[i]) << c.bytesPerSample << " " << c.gain << " " << i;
        }
    }
}

TEST(AudioInputSource, FormatWithoutChannelsOrRateIsSilent)
{
    RegisterAudioInputCallbacks(&Execute, &Format, &Gain);
    for (const AuPcmFormat format : {AuPcmFormat{48000, AuMakeLayout(0, 0, 0), kAuFormatFloatPlanar},
                                     AuPcmFormat{0, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar}})
    {
        g_game = {};
        g_game.rewriteFormat = true;
        g_game.format = format;
        InputHost host(1, [](CAuAudioInputSourceParams&) {});
        DeliverOnes(32);
        // The game still reports 32 valid frames here, so the 0 has to come from the source.
        EXPECT_EQ(host.Pull(32).validFrames, 0);
    }
}

TEST(AudioInputSource, ParametersTakeOnlyTheGain)
{
    TestAllocator allocator;
    CAuAudioInputSourceParams* params =
        static_cast<CAuAudioInputSourceParams*>(CreateAudioInputSourceParams(allocator));
    const f32 block = -3.0f;
    params->Init(allocator, &block, 4);
    // The block's value is kept in dB, not converted to a linear gain.
    EXPECT_EQ(params->gain, -3.0f);
    EXPECT_EQ(params->SetParameter(1, nullptr, 4), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameter(0, &block, 4), kAuInvalidParameter);
    CAuPluginParams* copy = params->Clone(allocator);
    EXPECT_EQ(static_cast<CAuAudioInputSourceParams*>(copy)->gain, -3.0f);
    copy->Term(allocator);
    params->Term(allocator);
    // The original and its clone are separate allocations, and each Term has to give back its own.
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
