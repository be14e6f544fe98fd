/*
 * Drives the lower engine through its voice command list and checks what reaches the sink. A test
 * makes TestInstance objects over in-memory media, enqueues commands for them and calls Render,
 * which advances the engine by a frame of 1,024 samples; the interleaved stereo mixes collect in
 * m_control.submitted. Voices ask the instance for its values as they go, so a test steers a voice
 * by changing public fields between renders, and reads startedAt, ended and failed to see the
 * notices. The test plug-ins log to globals, since the engine creates and deletes the plug-in
 * objects itself.
 */
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/lowerengine/modulator_links.h"
#include "engine/soundengine/lowerengine/voice_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
using NLowerEngineTest::LowerEngineTest;
using NLowerEngineTest::SinkControl;

// frames of a constant 16-bit value, 48 kHz, mono (centre) or stereo.
std::vector<u8> ConstantMedia(u32 frames, i16 value, u16 channels = 1)
{
    // Samples are interleaved and both channels of a stereo file carry the same value: 16384 is
    // 0.5 of full scale and 8192 is 0.25.
    std::vector<u8> samples(frames * 2 * channels);
    for (u32 k = 0; k < frames * channels; ++k)
    {
        samples[2 * k] = static_cast<u8>(value);
        samples[2 * k + 1] = static_cast<u8>(static_cast<u16>(value) >> 8);
    }
    NRiffTest::RiffWriter file;
    // The block size and the speaker mask follow the channel count: 2 bytes and 0x4 for mono, 4
    // bytes and 0x3 for stereo.
    file.Chunk("fmt ", NRiffTest::Format(0xFFFE, channels, 48000, static_cast<u16>(2 * channels), 16,
                                         channels == 1 ? 0x4 : 0x3))
        .Chunk("data", samples);
    return file.bytes;
}

// frames whose sample k is k (48 kHz mono).
std::vector<u8> RampMedia(u32 frames)
{
    // Good for up to 32,768 frames; beyond that the 16-bit sample turns negative and no longer
    // names its frame. The tests use at most 10,000.
    std::vector<u8> samples(frames * 2);
    for (u32 k = 0; k < frames; ++k)
    {
        samples[2 * k] = static_cast<u8>(k);
        samples[2 * k + 1] = static_cast<u8>(k >> 8);
    }
    NRiffTest::RiffWriter file;
    file.Chunk("fmt ", NRiffTest::Format(0xFFFE, 1, 48000, 2, 16, 0x4)).Chunk("data", samples);
    return file.bytes;
}

// A PCM source that answers "not ready yet" until its flag says otherwise.
class GatedSource : public CAuPcmMemorySource
{
public:
    GatedSource(AuSourcePlayback* playback, const bool* ready) : CAuPcmMemorySource(playback), m_ready(ready) {}
    // 63 makes the engine try again in a later frame. The flag is read through the pointer at each
    // call, so a test can open the gate after the source was made.
    AuResult Prepare() override { return *m_ready ? CAuPcmMemorySource::Prepare() : 63; }

private:
    const bool* m_ready;
};

// A playing instance of our own over in-memory media, recording the notices it gets.
class TestInstance : public CAuVoiceInstance
{
public:
    // Keeps a pointer to the media's bytes, not a copy, so the vector must stay alive and
    // unchanged while a voice may read it. Instances left at sequence 0 get voices of their own in
    // these tests; equal ids above 0 chain them.
    explicit TestInstance(const std::vector<u8>& media, u32 sequence = 0) : m_sequence(sequence)
    {
        m_playback.media = media.data();
        m_playback.mediaSize = static_cast<u32>(media.size());
        m_playback.loopCount = 1;
    }
    CAuMediaSource* CreateSource() override
    {
        // The source is built in the engine's pool but points at this object's playback and ready
        // flag, so the instance must neither move nor die before it.
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(GatedSource));
        return memory ? new (memory) GatedSource(&m_playback, &ready) : nullptr;
    }
    AuSourcePlayback* Playback() override { return &m_playback; }
    bool IsStopped() const override { return stopped; }
    u32 SequenceId() const override { return m_sequence; }
    EAuBelowThreshold BelowThresholdBehaviour() const override { return behaviour; }
    bool IsBelowThreshold() const override { return inaudible; }
    void OnPlayFailed() override { ++failed; }
    // Stores the number of the frame being rendered, so a test can tell in which render the start
    // came; -1 means not yet.
    void OnStarted() override { startedAt = static_cast<i32>(AuEngine().frameCount); }
    void OnEnded(bool) override { ++ended; }
    f32 VolumeDb() const override { return volume; }
    f32 LowPass() const override { return lowPass; }
    u32 InsertEffects(AuInsertEffectEntry* out, u32 max) override
    {
        // The caller's array has room for max entries, so a longer list is cut off and the count
        // returned says how many were written.
        const u32 n = static_cast<u32>(effects.size()) < max ? static_cast<u32>(effects.size()) : max;
        for (u32 i = 0; i < n; ++i)
            out[i] = effects[i];
        return n;
    }
    // Slots beyond the end of the vector count as not bypassed, so a test needs to fill it only as
    // far as the slot it wants.
    bool EffectBypassed(u32 slot) const override { return slot < bypass.size() && bypass[slot]; }
    f32 HighPass() const override { return highPass; }
    u32 AuxSends(AuVoiceAuxSend* out, u32 max) override
    {
        const u32 n = static_cast<u32>(sends.size()) < max ? static_cast<u32>(sends.size()) : max;
        for (u32 i = 0; i < n; ++i)
            out[i] = sends[i];
        return n;
    }
    bool Direction(AuVoiceDirection* out) const override
    {
        *out = direction;
        // The direction is written either way; this answer says whether it counts.
        return positioned;
    }
    u32 Rays(AuVoiceRay* out, u32 max) const override
    {
        // An instance without rays gives the base class's answer, which keeps the tests that set
        // only a direction, or nothing at all, on the default path.
        if (rays.empty())
            return CAuVoiceInstance::Rays(out, max);
        const u32 n = static_cast<u32>(rays.size()) < max ? static_cast<u32>(rays.size()) : max;
        for (u32 i = 0; i < n; ++i)
            out[i] = rays[i];
        return n;
    }
    f32 LinearGain() const override { return linearGain; }
    CAuModulatorList* ModulatorLinks() override { return modulators; }
    // An offset is handed out once: the field goes back to -1, the value for none, so it isn't
    // applied again in the next frame.
    i32 TakeStartOffset() override
    {
        const i32 offset = startOffset;
        startOffset = -1;
        return offset;
    }
    i32 TakeStopOffset() override
    {
        const i32 offset = stopOffset;
        stopOffset = -1;
        return offset;
    }

    bool ready = true;
    std::vector<AuVoiceAuxSend> sends;
    bool positioned = false;
    AuVoiceDirection direction{};
    std::vector<AuVoiceRay> rays;
    f32 linearGain = 1.0f;
    // Not owned: the test that sets it clears it again and releases the list itself.
    CAuModulatorList* modulators = nullptr;
    f32 volume = 0.0f;
    f32 lowPass = 0.0f;
    f32 highPass = 0.0f;
    std::vector<AuInsertEffectEntry> effects;
    std::vector<bool> bypass;
    i32 startOffset = -1;
    i32 stopOffset = -1;
    bool stopped = false;
    bool inaudible = false;
    EAuBelowThreshold behaviour = EAuBelowThreshold::Continue;
    // Counters rather than flags, so a notice that comes twice fails a test just as a missing one
    // does.
    u32 failed = 0;
    u32 ended = 0;
    i32 startedAt = -1;

private:
    AuSourcePlayback m_playback{};
    u32 m_sequence;
};

class VoiceCommandsTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        // Filled in before the engine gets the control. The tests count on a playing voice adding
        // one mix for each Render.
        m_control.freeBuffers = 1;
        InitWithFactory(m_control);
    }
    CAuVoiceCommandList& Commands() { return AuVoiceLists::Commands(); }
    // Instances and their media outlive the engine's tear-down, which destroys the voices that point at them.
    TestInstance& Make(std::vector<u8> media, u32 sequence = 0)
    {
        // A deque doesn't move its elements when it grows at the end, so the byte pointers of
        // earlier instances stay valid. The instance is built from the stored vector, since the
        // parameter has just been moved from.
        m_media.push_back(std::move(media));
        m_instances.push_back(std::make_unique<TestInstance>(m_media.back(), sequence));
        return *m_instances.back();
    }
    SinkControl m_control;
    std::deque<std::vector<u8>> m_media;
    std::vector<std::unique_ptr<TestInstance>> m_instances;
};

TEST_F(VoiceCommandsTest, PlaysOfOneFrameStampStartTogetherOnceAllAreReady)
{
    const std::vector<u8> media = ConstantMedia(4800, 1000);
    TestInstance& ready = Make(media);
    TestInstance& late = Make(media);
    // Both plays are enqueued before any Render and so share one frame stamp, which ties their
    // starts together.
    late.ready = false;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &ready), kAuSuccess);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &late), kAuSuccess);
    Render();
    Render();
    EXPECT_EQ(ready.startedAt, -1);
    EXPECT_EQ(late.startedAt, -1);
    // The pending one is late, whose source still answers 63. The other voice is complete but
    // waits for it, or two sounds triggered together would be heard apart.
    EXPECT_EQ(AuVoiceLists::PendingCount(), 1u);
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 1u); // ready, but held by its group
    // A command of a later frame that is ready runs in the meantime.
    TestInstance& other = Make(media);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &other), kAuSuccess);
    Render();
    // Frames count from 0, so the third Render is frame 2. Once late is ready, the waiting pair
    // starts in the fourth, frame 3.
    EXPECT_EQ(other.startedAt, 2);
    EXPECT_EQ(ready.startedAt, -1);
    late.ready = true;
    Render();
    EXPECT_EQ(ready.startedAt, 3);
    EXPECT_EQ(late.startedAt, 3);
    EXPECT_EQ(Commands().Count(), 0u);
}

TEST_F(VoiceCommandsTest, PendingVoiceStartsWhenItsDelayIsWithinTheLookAhead)
{
    const std::vector<u8> media = ConstantMedia(4800, 1000);
    TestInstance& instance = Make(media);
    instance.ready = false;
    // The delay runs down by 1,024 in each render even while the source isn't ready, so the time
    // spent loading is part of the wait and not added to it.
    instance.initialDelay = 5000;
    // A look-ahead of 1 puts the limit at two frames, 2,048 samples: a voice starts once its
    // remaining delay is below that.
    AuEngine().settings.continuousLookAhead = 1;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render(); // pending, not ready: 5000 -> 3976
    instance.ready = true;
    Render(); // ready, but 3976 >= 2048: -> 2952
    Render(); // 2952 -> 1928
    EXPECT_EQ(instance.startedAt, -1);
    EXPECT_EQ(instance.initialDelay, 1928);
    Render(); // 1928 < 2 x 1024
    EXPECT_EQ(instance.startedAt, 3);
    EXPECT_EQ(AuVoiceLists::PendingCount(), 0u);
}

TEST_F(VoiceCommandsTest, InaudibleInstanceWithTheKillBehaviourFailsWithoutAVoice)
{
    const std::vector<u8> media = ConstantMedia(480, 1000);
    TestInstance& instance = Make(media);
    instance.inaudible = true;
    instance.behaviour = EAuBelowThreshold::Kill;
    AuResult result = 0;
    // Called directly, CreateFor shows its result code, 3. It sends no notice of its own: failed
    // is still 1 after the Play command below has failed too.
    EXPECT_EQ(CAuVoice::CreateFor(&instance, AuStandardLayout(0x3), &result), nullptr);
    EXPECT_EQ(result, 3);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    EXPECT_EQ(instance.failed, 1u);
    EXPECT_EQ(instance.voice, nullptr);
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
    // A stopped instance's pending voice is destroyed with its commands.
    TestInstance& pending = Make(media);
    pending.ready = false;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &pending), kAuSuccess);
    // The pause can't act on a voice that isn't playing yet, so it waits in the list behind the
    // play. Stopping the instance has to remove both, which the final count of 0 shows.
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Pause, &pending), kAuSuccess);
    Render();
    EXPECT_EQ(AuVoiceLists::PendingCount(), 1u);
    pending.stopped = true;
    Render();
    EXPECT_EQ(AuVoiceLists::PendingCount(), 0u);
    EXPECT_EQ(Commands().Count(), 0u);
}

TEST_F(VoiceCommandsTest, PauseAndResumeHoldTheVoiceWhereItIs)
{
    // Four frames' worth of media, of which two are played, so instance.voice still exists when
    // the last check reads it.
    const std::vector<u8> media = ConstantMedia(4096, 1000);
    TestInstance& instance = Make(media);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    ASSERT_NE(instance.voice, nullptr);
    const u64 after = instance.voice->FramesProduced();
    EXPECT_EQ(after, 1024u);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Pause, &instance), kAuSuccess);
    Render();
    // Two paused frames, to catch a voice that holds still for just the first one.
    Render();
    EXPECT_EQ(instance.voice->FramesProduced(), after);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Resume, &instance), kAuSuccess);
    Render();
    EXPECT_EQ(instance.voice->FramesProduced(), after + 1024);
}

TEST_F(VoiceCommandsTest, SequenceGoesOnInTheSameVoiceWithoutAGap)
{
    const std::vector<u8> first = ConstantMedia(1500, 8192);  // 0.25
    const std::vector<u8> second = ConstantMedia(1500, 16384); // 0.5
    // The shared id 7 is what lets b go on in the voice that a started.
    TestInstance& a = Make(first, 7);
    TestInstance& b = Make(second, 7);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &a), kAuSuccess);
    Render();
    // After one render a has 1,500 - 1,024 = 476 frames left, so b arrives in time for the voice
    // to change sources in the middle of the second frame.
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &b), kAuSuccess);
    for (u32 i = 0; i < 5; ++i)
        Render();
    // Each instance learns that it ended: the first when the voice goes on to the second, the second at the end.
    EXPECT_EQ(a.ended, 1u);
    EXPECT_EQ(b.ended, 1u);
    EXPECT_GE(b.startedAt, 1);
    std::vector<f32> left;
    for (const std::vector<f32>& mix : m_control.submitted)
        for (size_t i = 0; i < mix.size(); i += 2)
            left.push_back(mix[i]);
    // Two full mixes and one of 952 frames; the remaining renders add nothing. Silence put in at
    // the join would make the count larger.
    ASSERT_EQ(left.size(), 3000u);
    // The master's own factor of 0.999039 is left out here. At a level of about 0.353 that is a
    // difference of 0.0003, within the tolerance of 1e-3.
    const f32 g = 0.999039f * std::sqrt(0.5f);
    EXPECT_NEAR(left[1499], 0.25f * g, 1e-3f);
    EXPECT_NEAR(left[1500], 0.5f * g, 1e-3f);
    EXPECT_NEAR(left[2999], 0.5f * g, 1e-3f);
}

TEST_F(VoiceCommandsTest, ANextSourceWithOtherChannelsEndsTheSequence)
{
    TestInstance& a = Make(ConstantMedia(1500, 8192), 9);
    // Same sequence id but two channels: the voice was set up for a's mono source and can't take
    // this one over.
    TestInstance& b = Make(ConstantMedia(1500, 8192, 2), 9);
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &a), kAuSuccess);
    Render();
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &b), kAuSuccess);
    for (u32 i = 0; i < 4; ++i)
        Render();
    EXPECT_EQ(a.ended, 1u);
    // b is told that it failed, while a, which played to its end, gets the normal notice.
    EXPECT_EQ(b.failed, 1u);
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AnInaudibleVirtualVoiceSkipsTimeAndComesBackWhereTheTimeWent)
{
    TestInstance& instance = Make(RampMedia(10000));
    instance.behaviour = EAuBelowThreshold::Virtual;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    // The first frame was heard. The next three pass while the instance is below the threshold,
    // and the voice stays alive as a virtual one.
    instance.inaudible = true;
    Render();
    Render();
    Render();
    EXPECT_TRUE(instance.voice->IsVirtual());
    instance.inaudible = false;
    // 10,000 - 4,096 = 5,904 frames are left, which takes six renders; the limit of 10 is there so
    // that a voice that never ends can't hang the test.
    for (u32 i = 0; i < 10 && CAuLowerEngine::VoiceCount(); ++i)
        Render();
    EXPECT_EQ(instance.ended, 1u);
    std::vector<f32> left;
    for (const std::vector<f32>& mix : m_control.submitted)
        for (size_t i = 0; i < mix.size(); i += 2)
            left.push_back(mix[i]);
    // Three frames of 1,024 were skipped, not heard: the rest of the 10,000 follows.
    ASSERT_EQ(left.size(), 10000u - 3 * 1024);
    // Sample 1 of the ramp is 1 / 32768, so its level times 32768 is the whole gain from the media
    // to the sink. Dividing by it turns a level back into a media frame number.
    const f32 gain = left[1] * 32768.0f;
    // Index 1,024 is the first frame heard after the return: 1,024 played and 3,072 skipped make
    // media frame 4,096. The narrow tolerance also rules out a fade-in there.
    EXPECT_NEAR(left[1024] / gain * 32768.0f, 4096.0f, 0.5f);
    EXPECT_NEAR(left.back() / gain * 32768.0f, 9999.0f, 0.5f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AStartOffsetBeyondABufferPassesWholeBuffersSilentAndAStopOffsetEndsTheSoundAtItsSample)
{
    // The sound begins 2,500 frames in (two silent buffers, then 452 into the third) and is stopped 1,000 frames
    // into the fourth buffer.
    TestInstance& instance = Make(ConstantMedia(20000, 16384));
    instance.startOffset = 2500;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    // The left channel of what each render submitted (nothing for a silent frame).
    auto render = [this] {
        // Mixes submitted earlier are passed over, so the result holds what this one render added,
        // which may be nothing.
        const size_t before = m_control.submitted.size();
        Render();
        std::vector<f32> left;
        for (size_t b = before; b < m_control.submitted.size(); ++b)
            for (size_t i = 0; i < m_control.submitted[b].size(); i += 2)
                left.push_back(m_control.submitted[b][i]);
        return left;
    };
    // A silent frame may come as zeros or not be submitted at all; the loop accepts both.
    for (u32 i = 0; i < 2; ++i)
        for (f32 sample : render())
            ASSERT_EQ(sample, 0.0f) << i;
    const std::vector<f32> third = render();
    ASSERT_EQ(third.size(), 1024u);
    // 2,500 - 2 x 1,024 = 452, so index 451 is the last silent sample. The full level is 0.5 x
    // sqrt(0.5), about 0.35, which is why 0.3 serves as the limit.
    EXPECT_EQ(third[451], 0.0f);
    EXPECT_GT(third[452], 0.3f);
    // Set between two renders, so it counts from the beginning of the fourth frame.
    instance.stopOffset = 1000;
    const std::vector<f32> fourth = render();
    ASSERT_GE(fourth.size(), 1000u);
    EXPECT_GT(fourth[999], 0.3f);
    // The mix may end at frame 1,000 or be filled up with zeros; what matters is that no sound
    // follows the stop.
    for (size_t i = 1000; i < fourth.size(); ++i)
        ASSERT_EQ(fourth[i], 0.0f) << i;
    for (f32 sample : render())
        ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(instance.ended, 1u);

    // A stop that comes before a late start ends the sound unheard.
    TestInstance& unheard = Make(ConstantMedia(20000, 16384));
    // Both offsets are longer than a frame and have to be carried over: the stop falls due in the
    // second frame, while the start would come 3,000 - 2,048 = 952 samples into the third.
    unheard.startOffset = 3000;
    unheard.stopOffset = 2000;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &unheard), kAuSuccess);
    for (u32 i = 0; i < 4; ++i)
        for (f32 sample : render())
            ASSERT_EQ(sample, 0.0f) << i;
    EXPECT_EQ(unheard.ended, 1u);
}

TEST_F(VoiceCommandsTest, AStartOffsetPutsTheSoundThatManyFramesIntoItsFirstFrame)
{
    TestInstance& instance = Make(ConstantMedia(2000, 16384));
    instance.startOffset = 448;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    for (u32 i = 0; i < 4; ++i)
        Render(); // 2,448 frames: three frames, then silence
    std::vector<f32> left;
    for (const std::vector<f32>& mix : m_control.submitted)
        for (size_t i = 0; i < mix.size(); i += 2)
            left.push_back(mix[i]);
    // The offset lengthens the output and doesn't cut the sound: 2,448 is two full mixes and one
    // of 400, with the media's last frame still at full level.
    ASSERT_EQ(left.size(), 448u + 2000u);
    EXPECT_EQ(left[447], 0.0f);
    EXPECT_GT(left[448], 0.3f);
    EXPECT_GT(left.back(), 0.3f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AnHdrBusBringsItsLoudestVoiceIntoItsWindow)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    // Threshold 0 dB, ratio 2 and release 0. The ratio halves what lies above the threshold, so a
    // voice at 10 dB puts the window's top at 5 dB.
    master->EnableHdr(0.0f, 2.0f, 0.0f, true);
    // A voice 10 dB over the threshold (ratio 2) is heard 5 dB over it; a quiet one beside it comes down alike.
    TestInstance& loud = Make(ConstantMedia(3000, 8192));
    loud.volume = 10.0f;
    TestInstance& quiet = Make(ConstantMedia(3000, 8192, 2));
    quiet.volume = -20.0f;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &loud), kAuSuccess);
    Render();
    ASSERT_EQ(m_control.submitted.size(), 1u);
    const f32 pan = std::sqrt(0.5f);
    const f32 master0 = 0.999039f;
    // The voice's +10 dB is the factor 10^0.5 and the window takes 5 dB off with 10^-0.25, which
    // leaves +5 dB. The factor 0.999039 counts once here: a second one would shift the level by
    // 0.0003, more than the tolerance allows.
    EXPECT_NEAR(m_control.submitted[0][200], 0.25f * AuFastPow10(0.5f) * AuFastPow10(-0.25f) * pan * master0, 1e-4f);
    EXPECT_NEAR(master->Hdr()->TopDb(), 5.0f, 1e-4f);
    // With release 0 the window falls back at once when only quiet sounds remain.
    loud.stopped = true;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &quiet), kAuSuccess);
    Render();
    EXPECT_NEAR(master->Hdr()->TopDb(), 0.0f, 1e-4f);
    Render();
    // The third mix is the one checked, as the loud voice was stopped and the window came down
    // during the second.
    ASSERT_GE(m_control.submitted.size(), 3u);
    // Stereo at the centre: each side 3 dB down; the bus's window at 0 dB leaves the voice alone.
    EXPECT_NEAR(m_control.submitted[2][200], 0.25f * AuFastPow10(-1.0f) * pan * master0 * master0, 1e-4f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, APositionedSoundIsPannedByItsDirection)
{
    // Straight to the left: only the left speaker; straight ahead: both at -3 dB.
    TestInstance& left = Make(ConstantMedia(3000, 16384));
    left.positioned = true;
    // Angles are in radians: minus a quarter turn is straight to the left.
    left.direction = {-1.5707964f, 0.0f, 0.0f};
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &left), kAuSuccess);
    Render();
    ASSERT_EQ(m_control.submitted.size(), 1u);
    const f32 level = 0.5f * 0.999039f * 0.999039f;
    // Mixes are interleaved, so 200 and 201 are the left and right samples of frame 100.
    EXPECT_NEAR(m_control.submitted[0][200], level, 1e-3f);
    EXPECT_NEAR(m_control.submitted[0][201], 0.0f, 1e-3f);
    left.direction = {0.0f, 0.0f, 0.0f};
    Render(); // ramps to the new direction across this frame
    // Measured in the third frame, where the ramp is over; the 3,000 frames of media still fill
    // the first 952 samples of it.
    Render();
    EXPECT_NEAR(m_control.submitted[2][200], level * std::sqrt(0.5f), 1e-3f);
    EXPECT_NEAR(m_control.submitted[2][201], level * std::sqrt(0.5f), 1e-3f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AnAuxSendFeedsItsBusAndARemovedOneFadesOverAFrameThenGoes)
{
    TestInstance& instance = Make(ConstantMedia(8000, 16384));
    // Sends half of the voice to bus 77, which the engine creates when the voice first needs it:
    // the bus count goes from the master alone to 2.
    instance.sends = {{0.5f, 0.0f, 77, 1}};
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    ASSERT_NE(CAuMixBus::Find(77, kAuMainOutputKey), nullptr);
    EXPECT_EQ(CAuMixBus::Count(), 2u);
    const f32 g = 0.999039f;
    const f32 dry = 0.5f * g * std::sqrt(0.5f) * g; // voice, centre pan, master
    // The aux bus passes its half into the master with its own 0 dB.
    EXPECT_NEAR(m_control.submitted[0][200], dry * (1.0f + 0.5f * g), 1e-4f);
    instance.sends.clear();
    Render(); // fades out across this frame
    // The fade starts from the last frame's level, so the first sample still has the whole send.
    EXPECT_NEAR(m_control.submitted[1][0], dry * (1.0f + 0.5f * g), 1e-4f);
    // The send falls in equal steps over 1,024 samples. At sample 1,023 one step is left: 0.5 /
    // 1,024 of the dry level, times the bus's own factor.
    EXPECT_NEAR(m_control.submitted[1][2 * 1023], dry * (1.0f + 0.5f * g / 1024.0f), 1e-4f);
    // The faded connection is still counted after its last frame and goes in the next one, and the
    // bus that nothing feeds any more goes with it.
    EXPECT_EQ(instance.voice->AuxConnectionCount(), 1u);
    Render(); // gone: the aux context goes at the end of this frame
    EXPECT_EQ(instance.voice->AuxConnectionCount(), 0u);
    EXPECT_EQ(CAuMixBus::Find(77, kAuMainOutputKey), nullptr);
    EXPECT_NEAR(m_control.submitted[2][200], dry, 1e-4f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AVoiceFiltersWithItsInstancesValues)
{
    // A constant: a high-pass takes it away within a frame; raised later by the instance, the low-pass glides in.
    TestInstance& filtered = Make(ConstantMedia(8192, 16384));
    filtered.highPass = 60.0f;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &filtered), kAuSuccess);
    Render();
    Render();
    ASSERT_EQ(m_control.submitted.size(), 2u);
    const std::vector<f32>& second = m_control.submitted[1];
    // The last left sample of the second mix, which gives the high-pass two frames to settle.
    EXPECT_NEAR(second[second.size() - 2], 0.0f, 1e-3f);
    // A low-pass value of 0 leaves that filter bypassed; the 50 set below has to switch it on
    // while the voice is playing.
    EXPECT_TRUE(filtered.voice->Filter().LowPassControl().bypassed);
    filtered.highPass = 0.0f;
    filtered.lowPass = 50.0f;
    Render();
    EXPECT_FALSE(filtered.voice->Filter().LowPassControl().bypassed);
    // Compared exactly: after one frame the glide must have arrived at the target, not just close
    // to it.
    EXPECT_EQ(filtered.voice->Filter().LowPassControl().current, 50.0f);
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
// An in-place effect that halves its input and, once its input ended, plays a tail of tailBuffers buffers of
// 0.25 before it answers 17; it counts its resets.
struct HalfEffectLog
{
    u32 resets = 0;
    u32 tailBuffers = 0;
};
// Global, since the tests have no pointer to the effect that the engine made. Decimator counts its
// resets here as well.
HalfEffectLog g_halfLog;

class HalfEffect : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator&, CAuEffectPluginContext*, CAuPluginParams*, AuPcmFormat*) override
    {
        // Read when the effect is created, so a test has to set tailBuffers before the voice
        // starts.
        m_tail = g_halfLog.tailBuffers;
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        // The effect frees itself with the allocator it is given, so nothing may use it after
        // Term.
        AuPluginDelete(allocator, this);
        return kAuSuccess;
    }
    AuResult Reset() override
    {
        ++g_halfLog.resets;
        return kAuSuccess;
    }
    AuResult QueryInfo(AuPluginInfoRecord* info) override
    {
        *info = {kAuPluginTypeEffect, 1, 0};
        return kAuSuccess;
    }
    void Process(AuPluginBuffer& buffer) override
    {
        // Halves the valid frames alone; the tail written below them keeps its 0.25.
        for (u32 c = 0; c < buffer.Channels(); ++c)
            for (u32 i = 0; i < buffer.validFrames; ++i)
                buffer.Plane(c)[i] *= 0.5f;
        // The test for 0 ends the tail and also keeps the unsigned counter from wrapping when it
        // is decremented below.
        if (buffer.state != kAuNoMoreData || m_tail == 0)
            return;
        // Starts right behind the last valid frame, so the first tail buffer is shared with the
        // end of the sound. Once the source is used up validFrames is 0 and the tail fills the
        // whole buffer.
        for (u32 c = 0; c < buffer.Channels(); ++c)
            for (u32 i = buffer.validFrames; i < buffer.maxFrames; ++i)
                buffer.Plane(c)[i] = 0.25f;
        buffer.validFrames = buffer.maxFrames;
        // With tailBuffers at 3 the first two calls answer that more follows and the third answers
        // the end, which lets the voice finish.
        buffer.state = --m_tail ? kAuDataReady : kAuNoMoreData;
    }

private:
    u32 m_tail = 0;
};

// Made from the same three numbers as the registration below; a key that was not registered, such
// as 901, finds no effect.
constexpr u32 kHalfKey = AuPluginKey(3, 0, 900);

class InsertEffectTest : public VoiceCommandsTest
{
protected:
    void SetUp() override
    {
        VoiceCommandsTest::SetUp();
        // The log outlives a fixture, so each test clears it before its first voice can count a
        // reset.
        g_halfLog = {};
        ASSERT_EQ(AuPluginRegistry::RegisterPlugin(
                      3, 0, 900, [](void* a) -> void* { return AuPluginNew<HalfEffect>(*static_cast<CAuPluginAllocator*>(a)); },
                      nullptr),
                  kAuSuccess);
    }
    void TearDown() override
    {
        // The engine goes first: its voices and buses still hold effects that came from the
        // registry.
        CAuLowerEngine::Term();
        AuPluginRegistry::Term();
        VoiceCommandsTest::TearDown();
    }
    // The left channel of each submitted frame.
    std::vector<std::vector<f32>> LeftFrames() const
    {
        // One vector for each mix, so the index equals the render's number as long as each render
        // submitted one.
        std::vector<std::vector<f32>> frames;
        for (const std::vector<f32>& mix : m_control.submitted)
        {
            frames.emplace_back();
            for (size_t i = 0; i < mix.size(); i += 2)
                frames.back().push_back(mix[i]);
        }
        return frames;
    }
};

TEST_F(InsertEffectTest, ABypassedEffectIsResetOnceAndPassesItsInput)
{
    TestInstance& instance = Make(ConstantMedia(48000, 16384));
    instance.effects = {{kHalfKey, nullptr}};
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    Render();
    const u32 resetsAtStart = g_halfLog.resets; // the reset of its start
    instance.bypass = {true};
    Render();
    Render();
    Render();
    // Three bypassed frames cost one reset: it happens on entering the bypass, not in each frame
    // of it.
    EXPECT_EQ(g_halfLog.resets, resetsAtStart + 1);
    instance.bypass = {false};
    Render();
    instance.bypass = {true};
    Render();
    EXPECT_EQ(g_halfLog.resets, resetsAtStart + 2);
    const std::vector<std::vector<f32>> left = LeftFrames();
    ASSERT_EQ(left.size(), 7u);
    // Taken from the second frame as the reference level, about 0.177, for the frames compared
    // below.
    const f32 processed = left[1][512];
    EXPECT_NEAR(processed, 0.5f * 0.5f * std::sqrt(0.5f), 1e-3f);
    // Frames 2, 3, 4 and 6 were rendered with the bypass on and carry the input at twice the
    // halved level; frame 5 was processed again.
    for (u32 frame : {2u, 3u, 4u, 6u})
        EXPECT_NEAR(left[frame][512], 2.0f * processed, 1e-6f) << frame;
    EXPECT_NEAR(left[5][512], processed, 1e-6f);
}

TEST_F(InsertEffectTest, ATailPlaysOnAfterTheSourceUntilTheEffectEnds)
{
    g_halfLog.tailBuffers = 3;
    TestInstance& instance = Make(ConstantMedia(1000, 16384));
    instance.effects = {{kHalfKey, nullptr}, {AuPluginKey(3, 0, 901), nullptr}}; // the second isn't registered
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    for (int i = 0; i < 8; ++i)
        Render();
    EXPECT_EQ(instance.ended, 1u);
    const std::vector<std::vector<f32>> left = LeftFrames();
    // The source's 1,000 frames, then the tail from there on: three buffers of it, the first shared with the sound.
    ASSERT_GE(left.size(), 3u);
    // The tail's 0.25 equals the halved sound, 0.5 x 0.5, so the level is the same on both sides
    // of the seam and a gap would show as a drop.
    const f32 tail = 0.25f * std::sqrt(0.5f);
    EXPECT_NEAR(left[0][999], 0.5f * 0.5f * std::sqrt(0.5f), 1e-3f);
    // Frame 1,000 is the first of the tail: 24 frames of it share the first mix, and two whole
    // mixes follow.
    EXPECT_NEAR(left[0][1000], tail, 1e-3f);
    EXPECT_NEAR(left[1][0], tail, 1e-3f);
    EXPECT_NEAR(left[2][1023], tail, 1e-3f);
    // The voice may add silent mixes after the tail, but no fourth buffer of 0.25.
    for (size_t f = 3; f < left.size(); ++f)
        for (f32 v : left[f])
            ASSERT_EQ(v, 0.0f) << f;
}
TEST_F(InsertEffectTest, ABusSlotBypassedByItsParameterIsResetOnceThenSkipped)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(master->SetEffect(1, {kHalfKey, nullptr}), kAuSuccess);
    // The key isn't registered: the call fails and the slot stays inactive, while the effect in
    // slot 1 is not disturbed.
    EXPECT_EQ(master->SetEffect(2, {AuPluginKey(3, 0, 901), nullptr}), kAuFail);
    EXPECT_FALSE(master->Effect(2).Active());
    TestInstance& instance = Make(ConstantMedia(48000, 16384));
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    const u32 resets = g_halfLog.resets;
    // Parameter 25 bypasses slot 1, where the effect sits, and takes hold in the next render.
    master->SetBusParameter(25, 1.0f, 0.0f);
    Render();
    Render();
    EXPECT_EQ(g_halfLog.resets, resets + 1);
    master->SetBusParameter(25, 0.0f, 0.0f);
    Render();
    master->SetBusParameter(28, 1.0f, 0.0f); // every slot
    Render();
    Render();
    // The bypass through parameter 28 is a second entry into the bypass, so it brings a second
    // reset, and again just one for two frames.
    EXPECT_EQ(g_halfLog.resets, resets + 2);
    const std::vector<std::vector<f32>> left = LeftFrames();
    ASSERT_EQ(left.size(), 6u);
    const f32 halved = 0.5f * 0.5f * std::sqrt(0.5f);
    // In the order of the renders: processed, two bypassed by 25, processed again, two bypassed by
    // 28.
    const f32 levels[6] = {halved, 2 * halved, 2 * halved, halved, 2 * halved, 2 * halved};
    for (u32 frame = 0; frame < 6; ++frame)
        EXPECT_NEAR(left[frame][512], levels[frame], 1e-3f) << frame;
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, TheInstancesFadeFactorIsHeardAndGlidesAcrossAFrame)
{
    TestInstance& instance = Make(ConstantMedia(8000, 16384));
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    const f32 full = 0.5f * 0.999039f * std::sqrt(0.5f) * 0.999039f; // voice, centre pan, master
    EXPECT_NEAR(m_control.submitted[0][200], full, 1e-4f);
    instance.linearGain = 0.25f; // a fade a quarter of the way in
    Render();
    EXPECT_NEAR(m_control.submitted[1][0], full, 1e-4f) << "the change glides from the last frame's level";
    // The gain falls from 1 to 0.25 in 1,024 steps, so the last sample is still one step, 0.75 /
    // 1,024, above the target.
    EXPECT_NEAR(m_control.submitted[1][2 * 1023], full * (0.25f + 0.75f / 1024.0f), 1e-4f);
    Render();
    EXPECT_NEAR(m_control.submitted[2][200], full * 0.25f, 1e-4f);
    instance.linearGain = 0.0f;
    // The first of these two renders glides from 0.25 down to 0; the second is at 0 throughout, so
    // its samples can be compared exactly.
    Render();
    Render();
    EXPECT_EQ(m_control.submitted[4][200], 0.0f) << "a fade at 0 is silent";
}

TEST_F(VoiceCommandsTest, RaysAreHeardOnlyOnTheDeviceOfTheirListener)
{
    // A second device takes listener 7 from the main device, which keeps listener 0.
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    // The mask 0x80 is listener 7. It leaves the main device's mask, which drops from 0xFF to
    // 0x7F, so a listener belongs to one device at a time.
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 5, 0x80, nullptr), kAuSuccess);
    ASSERT_EQ(CAuOutputDevice::Find(kAuMainOutputKey)->ListenerMask(), 0x7Fu);
    const u8 own = 0x1;
    const u8 other = 0x80;
    const f32 level = 0.5f * 0.999039f * 0.999039f; // voice and master at 0 dB
    const f32 half = std::sqrt(0.5f);
    // left and right are factors on level, the output of one speaker at full gain.
    struct SCase
    {
        const char* name;
        // In the cases below the first value of a ray is its angle to the side, the fourth its
        // gain, the seventh its listener mask, and the last says whether that listener is
        // spatialised.
        std::vector<AuVoiceRay> rays;
        f32 left;
        f32 right;
    };
    const SCase cases[] = {
        {"ahead, attenuated to a half", {{0, 0, 0, 0.5f, 1, 1, own, 1}}, 0.5f * half, 0.5f * half},
        {"on another device's listener only", {{0, 0, 0, 1, 1, 1, other, 1}}, 0, 0},
        {"two rays: each speaker takes the louder",
         {{-1.5707964f, 0, 0, 1.0f, 1, 1, own, 1}, {1.5707964f, 0, 0, 0.5f, 1, 1, own, 1}}, 1.0f, 0.5f},
        {"a ray of another device's listener is left out",
         {{-1.5707964f, 0, 0, 0.25f, 1, 1, own, 1}, {1.5707964f, 0, 0, 1.0f, 1, 1, other, 1}}, 0.25f, 0},
        {"a listener that is not spatialised hears the sound spread evenly", {{-1.5707964f, 0, 0, 1, 1, 1, own, 0}},
         1.0f, 1.0f},
    };
    for (const SCase& c : cases)
    {
        // A new instance for each case, so no ramp from the last case's directions gets into the
        // measured frame.
        TestInstance& instance = Make(ConstantMedia(3000, 16384));
        instance.rays = c.rays;
        ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
        const size_t first = m_control.submitted.size();
        Render();
        // The case without an audible ray must submit a mix too: its zeros are checked, not the
        // lack of output.
        ASSERT_EQ(m_control.submitted.size(), first + 1) << c.name;
        EXPECT_NEAR(m_control.submitted[first][200], level * c.left, 1e-4f) << c.name;
        EXPECT_NEAR(m_control.submitted[first][201], level * c.right, 1e-4f) << c.name;
        instance.stopped = true;
        // Two renders let the stopped voice go, so it doesn't sound in the next case's mix.
        Render();
        Render();
    }
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
// A mixer plug-in that mixes its inputs at twice their gain and logs every call it gets.
std::vector<std::string> g_mixerLog;
// What DoublingMixer reports as its type. Changing it lets one registered plug-in play both the
// fitting and the unfitting kind.
u32 g_mixerType = kAuPluginTypeMixer;

class DoublingMixer : public CAuMixerPlugin
{
public:
    AuResult Init(CAuPluginAllocator&, CAuMixerPluginContext* context, CAuPluginParams*, AuPcmFormat*) override
    {
        // Kept for MixInput, which leaves the actual summing to the bus's context.
        m_context = context;
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        AuPluginDelete(allocator, this);
        return kAuSuccess;
    }
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override
    {
        *info = {g_mixerType, 1, 0};
        return kAuSuccess;
    }
    void InputAdded(CAuMixerInputContext*) override { g_mixerLog.push_back("added"); }
    void InputRemoved(CAuMixerInputContext*) override { g_mixerLog.push_back("removed"); }
    void MixInput(CAuMixerInputContext* input, f32 start, f32 end, f32 secondStart, f32 secondEnd,
                  const AuPluginBuffer& in, AuPluginBuffer& mix) override
    {
        g_mixerLog.push_back("mix");
        // The input says how many floats its matrices take, so the vectors are sized anew for each
        // call.
        std::vector<f32> current(input->MatrixFloats()), previous(input->MatrixFloats());
        input->GetVolumeMatrices(current.data(), previous.data());
        // Each end of the ramp is the product of its two gains, doubled once, so a fade keeps its
        // shape at twice the level.
        m_context->MixMatrix(in, mix, 2.0f * start * secondStart, 2.0f * end * secondEnd, current.data(),
                             previous.data());
    }
    void MixFinished(AuPluginBuffer&) override { g_mixerLog.push_back("mixed"); }
    void EffectsFinished(AuPluginBuffer&) override { g_mixerLog.push_back("effects"); }
    void FrameFinished(AuPluginBuffer&, const CAuBusMeter*) override { g_mixerLog.push_back("frame"); }

private:
    CAuMixerPluginContext* m_context = nullptr;
};

TEST_F(VoiceCommandsTest, AMixerPluginMixesTheBussInputsAndOneOfAnotherTypeIsDropped)
{
    // The log is global and must be empty for the exact comparison below.
    g_mixerLog.clear();
    ASSERT_EQ(AuPluginRegistry::RegisterPlugin(
                  kAuPluginTypeMixer, 0, 950,
                  [](void* a) -> void* { return AuPluginNew<DoublingMixer>(*static_cast<CAuPluginAllocator*>(a)); },
                  nullptr),
              kAuSuccess);
    const u32 key = AuPluginKey(kAuPluginTypeMixer, 0, 950);
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    // Reported as an effect: dropped, the bus mixes by itself.
    g_mixerType = kAuPluginTypeEffect;
    // The type is checked when the mixer is set; after the refusal the bus has no mixer, and the
    // same key can be tried again.
    EXPECT_EQ(master->SetMixer(key, nullptr), kAuFail);
    EXPECT_EQ(master->Mixer(), nullptr);
    g_mixerType = kAuPluginTypeMixer;
    ASSERT_EQ(master->SetMixer(key, nullptr), kAuSuccess);

    TestInstance& instance = Make(ConstantMedia(3000, 16384));
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    const f32 plain = 0.5f * 0.999039f * std::sqrt(0.5f) * 0.999039f; // voice, centre pan, master
    ASSERT_EQ(m_control.submitted.size(), 1u);
    // Twice the plain level means that the plug-in mixed the input and the bus didn't add it a
    // second time, which would give three times.
    EXPECT_NEAR(m_control.submitted[0][200], 2.0f * plain, 1e-4f) << "the mixer did the summing";
    // One voice and one render give exactly these calls: the input is announced before it is
    // mixed, then the bus reports the end of the mixing, of the effects and of the frame.
    const std::vector<std::string> frame = {"added", "mix", "mixed", "effects", "frame"};
    EXPECT_EQ(g_mixerLog, frame);
    // The voice ends: the mixer is told, and the idle context goes with its mixer at the end of the frame.
    instance.stopped = true;
    // Two renders: the stopped voice leaves the bus, then the bus that nothing feeds is removed.
    Render();
    Render();
    EXPECT_NE(std::find(g_mixerLog.begin(), g_mixerLog.end(), "removed"), g_mixerLog.end());
    EXPECT_EQ(CAuMixBus::Find(0xFFFFFFFFu, kAuMainOutputKey), nullptr);
    // The bus with the mixer is gone by now, so the registry can go before the fixture's
    // tear-down.
    AuPluginRegistry::Term();
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
TEST_F(VoiceCommandsTest, AVolumeModulatorRampsTheVoiceAndStepsOnAfterTheFrame)
{
    CAuModulatorList* list = CAuModulatorList::Create();
    ASSERT_NE(list, nullptr);
    auto* lfo = AuNew<CAuLfoInstance>(false); // control rate
    // The test keeps no reference of its own: the count starts at 0 and the modulator is handed to
    // the list, which is all that is released at the end.
    lfo->references = 0;
    const AuModulatorContribution volume{0.0f, 1.0f, 0};
    ASSERT_EQ(list->Add(lfo, &volume, 1), kAuSuccess);
    // The current value of 1 and the pending one of 0.25 are the two ends of the ramp across the
    // first frame.
    lfo->SetCurrentValue(1.0f);
    lfo->SetPending(true);
    lfo->SetNextValue(0.25f);
    TestInstance& instance = Make(ConstantMedia(5000, 16384));
    instance.modulators = list;
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    const f32 plain = 0.5f * 0.999039f * std::sqrt(0.5f) * 0.999039f;
    EXPECT_NEAR(m_control.submitted[0][0], plain, 1e-4f);
    // Halfway through the frame the factor is 1 - 0.75 x 0.5 = 0.625.
    EXPECT_NEAR(m_control.submitted[0][2 * 512], plain * (1.0f - 0.75f * 512.0f / 1024.0f), 1e-4f);
    EXPECT_EQ(lfo->CurrentValue(), 0.25f) << "latched once the voice's frame was done";
    Render();
    // The pending value has become the current one and no new one was set, so the second frame
    // stays level at 0.25.
    EXPECT_NEAR(m_control.submitted[1][2 * 700], plain * 0.25f, 1e-4f);
    instance.stopped = true;
    Render();
    Render();
    // Cleared after the voice had two renders to go, and before the release, so that nothing
    // reaches the list through the instance.
    instance.modulators = nullptr;
    list->Release();
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace NVoiceCommandsTest
{
// An out-of-place effect that keeps every second input frame: 2,048 input frames for each 1,024 it gives.
class Decimator : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator&, CAuEffectPluginContext*, CAuPluginParams*, AuPcmFormat*) override
    {
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        AuPluginDelete(allocator, this);
        return kAuSuccess;
    }
    AuResult Reset() override
    {
        ++g_halfLog.resets;
        return kAuSuccess;
    }
    // The second value is 0 here and 1 in HalfEffect: this effect can't work in place, so a voice
    // runs it through ProcessOutOfPlace and a bus refuses it.
    AuResult QueryInfo(AuPluginInfoRecord* info) override
    {
        *info = {kAuPluginTypeEffect, 0, 0};
        return kAuSuccess;
    }
    void Process(AuPluginBuffer&) override {}
    void ProcessOutOfPlace(const AuPluginBuffer& input, u32* offset, AuPluginBuffer& output) override
    {
        // The offset is the caller's read position in the input and moves by whole pairs. The
        // first frame of a pair is kept, so output frame n is input frame 2n.
        while (output.validFrames < output.maxFrames && *offset + 1 < input.validFrames)
        {
            for (u32 c = 0; c < output.Channels(); ++c)
                output.Plane(c)[output.validFrames] = input.Plane(c)[*offset];
            ++output.validFrames;
            *offset += 2;
        }
        const bool ended = input.state == kAuNoMoreData;
        if (ended)
            *offset = input.validFrames; // an odd last frame is dropped
        // Input that is used up without having ended asks for more: a buffer of 1,024 frames fills
        // just 512 output frames, so two of them go into each output buffer.
        output.state = output.validFrames == output.maxFrames ? kAuDataReady
                                                              : (ended ? kAuNoMoreData : kAuNeedsMore);
    }
};

TEST_F(InsertEffectTest, AnOutOfPlaceEffectTakesTheInputItNeedsForEachOutputBuffer)
{
    ASSERT_EQ(AuPluginRegistry::RegisterPlugin(
                  3, 0, 902,
                  [](void* a) -> void* { return AuPluginNew<Decimator>(*static_cast<CAuPluginAllocator*>(a)); },
                  nullptr),
              kAuSuccess);
    // Sample k of the media is k / 32768, so an output frame tells which input frame it came from.
    TestInstance& instance = Make(RampMedia(5000));
    // The decimator comes first and the halving effect works on its output, so the chain mixes an
    // out-of-place effect with an in-place one.
    instance.effects = {{AuPluginKey(3, 0, 902), nullptr}, {kHalfKey, nullptr}};
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    Render();
    Render();
    const auto left = LeftFrames();
    ASSERT_EQ(left.size(), 3u);
    const f32 unit = left[0][1] / 2.0f; // output frame 1 is input frame 2, halved by the effect after it
    // Guards the divisions below: a silent output would give a unit of 0.
    ASSERT_GT(unit, 0.0f);
    // The tolerances grow with the frame number, as the rounding error in unit is multiplied by
    // it.
    EXPECT_NEAR(left[0][300] / unit, 600.0f, 1e-2f);
    EXPECT_NEAR(left[1][0] / unit, 2048.0f, 0.1f) << "the second buffer starts 2,048 input frames in";
    EXPECT_NEAR(left[1][1000] / unit, 2.0f * (1024 + 1000), 0.2f);
    // 5,000 input frames give 2,500 output frames: the third buffer holds the last 452 and the voice ends.
    ASSERT_GE(left[2].size(), 452u);
    // Output frame 2 x 1,024 + 451 = 2,499 comes from input frame 4,998, the last one that is
    // kept.
    EXPECT_NEAR(left[2][451] / unit, 4998.0f, 0.5f);
    // The last mix is cut to the frames there are and not filled up, and the instance hears of its
    // end in that same render.
    EXPECT_EQ(left[2].size(), 452u);
    EXPECT_EQ(instance.ended, 1u);
    // A bus runs its effects in place only.
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->SetEffect(0, {AuPluginKey(3, 0, 902), nullptr}), kAuFail);
}

TEST_F(InsertEffectTest, ABypassedOutOfPlaceEffectPassesItsInputFrameForFrame)
{
    ASSERT_EQ(AuPluginRegistry::RegisterPlugin(
                  3, 0, 902,
                  [](void* a) -> void* { return AuPluginNew<Decimator>(*static_cast<CAuPluginAllocator*>(a)); },
                  nullptr),
              kAuSuccess);
    TestInstance& instance = Make(RampMedia(5000));
    instance.effects = {{AuPluginKey(3, 0, 902), nullptr}};
    // Bypassed from the first frame on, so the decimator never processes anything.
    instance.bypass = {true};
    ASSERT_EQ(Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    Render();
    Render();
    const auto left = LeftFrames();
    // No halving follows here, so output frame 1 is input frame 1 and its level is the unit
    // itself.
    const f32 unit = left[0][1];
    ASSERT_GT(unit, 0.0f);
    // 700 and not 1,400: while bypassed the effect takes one input frame for each output frame,
    // and the second buffer starts at 1,024 instead of 2,048.
    EXPECT_NEAR(left[0][700] / unit, 700.0f, 1e-2f);
    EXPECT_NEAR(left[1][0] / unit, 1024.0f, 0.1f);
    EXPECT_EQ(g_halfLog.resets, 2u) << "once when it started, once on entering the bypass";
}
} // namespace NVoiceCommandsTest
} // namespace NZyrEngine
