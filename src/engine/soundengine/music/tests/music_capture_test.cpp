// Music heard: the engine over the lower engine with a recording sink, a bank of a switch container over two
// segments whose clips are tones, and a state change that moves the music to the other segment at the next bar,
// heard as the other pitch from that sample on.

#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/lowerengine/sound_voices.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/hierarchy/play_request.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/music/music_nodes.h"
#include "tools/bank_writer/container_writer.h"
#include "tools/bank_writer/music_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;
using NLowerEngineTest::MakeRecordingSink;
using NLowerEngineTest::SinkControl;

constexpr u64 kListenerObject = 90;
constexpr u32 kMoodGroup = 0x7101;
constexpr u32 kMoodCalm = 0x7102;
constexpr u32 kMoodAction = 0x7103;
constexpr u32 kLowTone = 0x7201;
constexpr u32 kHighTone = 0x7202;

AuResult g_loaded = 0;
void Loaded(u32, const void*, AuResult result, AuPoolId, void*) { g_loaded = result; }

class MusicCapture : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        ASSERT_NE(CAuStreamMgr::Create(), nullptr);
        AuInstallLowerEngine(AuLowerEnginePipeline());
        m_control.freeBuffers = 1;
        CAuLowerEngine::SetMainSinkFactory(&MakeRecordingSink, &m_control);
        AuEngineInitSettings settings{};
        AuEnginePlatformSettings platform{};
        AU::SoundEngine::GetDefaultInitSettings(&settings);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
        settings.bankThread = 0;
        settings.audioThread = 0;
        settings.mainOutputKind = kAuOutputCoreAudio;
        settings.defaultPoolSize = 4 << 20;
        platform.lowerEnginePoolSize = 4 << 20;
        ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), kAuSuccess);
        AuSetVoiceCommandSink(&m_voices);
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), kAuSuccess);
    }
    void TearDown() override
    {
        AU::SoundEngine::Term();
        AuSetVoiceCommandSink(nullptr);
        CAuLowerEngine::SetMainSinkFactory(nullptr, nullptr);
        CAuStreamMgr::Instance()->Destroy();
        AU::MemoryMgr::Term();
        AuInstallLowerEngine(nullptr);
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore);
    }
    // The left channel of everything the sink was handed since mark.
    std::vector<f32> Left(size_t mark) const
    {
        std::vector<f32> left;
        for (size_t b = mark; b < m_control.submitted.size(); ++b)
            for (size_t i = 0; i < m_control.submitted[b].size(); i += 2)
                left.push_back(m_control.submitted[b][i]);
        return left;
    }
    // Loads a bank of the items and media (kept until the test ends), the event playing node, and registers the
    // listener's object: the load's result.
    AuResult LoadMusic(std::vector<BW::SItem> items, const std::vector<BW::SMedia>& media, u32 node, u32 event)
    {
        items.push_back({BW::kItemAction, BW::ActionPayload({event + 1, 0x0403, node, 0, {}, {}, BW::PlayPart(0x7331)})});
        items.push_back({BW::kItemEvent, BW::EventPayload(event, {event + 1})});
        m_bank = std::make_unique<BW::CAlignedBank>(
            BW::CBankBuilder().Header(0x7331, BW::kBankVersion, 0).Media(media).Hierarchy(items).Aligned());
        u32 bankId = 0;
        g_loaded = 0;
        if (AU::SoundEngine::LoadBank(m_bank->Data(), m_bank->Size(), &Loaded, nullptr, &bankId) != kAuSuccess)
            return kAuFail;
        for (u32 i = 0; i < 10 && g_loaded == 0; ++i)
            AU::SoundEngine::RenderAudio();
        if (g_loaded == kAuSuccess)
            g_loaded = AU::SoundEngine::RegisterGameObj(kListenerObject);
        return g_loaded;
    }
    // Runs a pause, resume or stop with a fade of fadeMs on a loaded music node's plays, under the engine's lock.
    static void Act(u32 node, u32 kind, i32 fadeMs)
    {
        CCriticalSectionScope hold(AuGlobalLock());
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(node, false);
        ASSERT_NE(found, nullptr);
        AuActionParams params;
        params.kind = kind;
        params.fade.timeMs = fadeMs;
        static_cast<CAuHierarchyNode*>(found)->ExecuteAction(params);
        found->Release();
    }
    static void Render(u32 frames)
    {
        for (u32 i = 0; i < frames; ++i)
            AU::SoundEngine::RenderAudio();
    }
    // The largest magnitude of samples [from, to).
    static f32 Peak(const std::vector<f32>& samples, size_t from, size_t to)
    {
        f32 peak = 0.0f;
        for (size_t i = from; i < to && i < samples.size(); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }
    // Zero crossings per second of samples [from, to).
    static f64 CrossingRate(const std::vector<f32>& samples, size_t from, size_t to)
    {
        u32 crossings = 0;
        for (size_t i = from + 1; i < to; ++i)
            crossings += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f) ? 1u : 0u;
        return crossings * 48000.0 / static_cast<f64>(to - from) / 2.0;
    }

    SinkControl m_control;
    CAuSoundVoices m_voices;
    std::unique_ptr<BW::CAlignedBank> m_bank;
    i64 m_liveBefore = 0;
};

TEST_F(MusicCapture, AStateChangeIsHeardAsTheOtherSegmentsPitchFromTheNextBar)
{
    const std::vector<u8> low = BW::ToneWave(300.0f, 1000);
    const std::vector<u8> high = BW::ToneWave(1200.0f, 1000);
    // Calm: two tracks of the low tone, one in each half of its 2 s; action: the high tone throughout. 240 bpm:
    // a bar of 48,000 samples.
    auto clips = [](u32 source, std::vector<f64> starts) {
        BW::SMusicTrack track;
        track.sources = {{0x00010001, 0, source, 0, 0}};
        for (f64 start : starts)
            track.clips.push_back({0, source, start, 0, 0, 1000});
        return track;
    };
    BW::SMusicTrack first = clips(kLowTone, {0});
    first.id = 0x7301;
    first.sources[0].mediaSize = static_cast<u32>(low.size());
    BW::SMusicTrack second = clips(kLowTone, {1000});
    second.id = 0x7302;
    second.sources[0].mediaSize = static_cast<u32>(low.size());
    BW::SMusicTrack third = clips(kHighTone, {0, 1000});
    third.id = 0x7303;
    third.sources[0].mediaSize = static_cast<u32>(high.size());
    auto segment = [](u32 id, std::vector<u32> tracks) {
        BW::SMusicNode node;
        node.id = id;
        node.children = tracks;
        node.meter.tempo = 240.0f;
        node.meter.overrides = 1;
        return BW::MusicSegmentPayload(node, 2000, {{1, 0, ""}, {2, 2000, ""}});
    };
    BW::SMusicNode container;
    container.id = 0x7310;
    container.children = {0x7311, 0x7312};
    BW::SMusicRule rule;
    rule.syncKind = 2;
    BW::SMusicSwitch switching;
    switching.groups = {kMoodGroup};
    switching.groupTypes = {1};
    switching.tree = BW::TreeBytes({BW::Inner(0, 1, 2), BW::Leaf(kMoodCalm, 0x7311), BW::Leaf(kMoodAction, 0x7312)});
    const u32 event = 0x7320;
    m_bank = std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x7330, BW::kBankVersion, 0)
            .Media({{kLowTone, low}, {kHighTone, high}})
            .Hierarchy({{BW::kItemMusicTrack, BW::MusicTrackPayload(first)},
                        {BW::kItemMusicTrack, BW::MusicTrackPayload(second)},
                        {BW::kItemMusicTrack, BW::MusicTrackPayload(third)},
                        {BW::kItemMusicSegment, segment(0x7311, {0x7301, 0x7302})},
                        {BW::kItemMusicSegment, segment(0x7312, {0x7303})},
                        {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {rule}, switching)},
                        {BW::kItemAction, BW::ActionPayload({event + 1, 0x0403, 0x7310, 0, {}, {}, BW::PlayPart(0x7330)})},
                        {BW::kItemEvent, BW::EventPayload(event, {event + 1})}})
            .Aligned());
    ASSERT_EQ(g_auStateManager->AddStateGroup(kMoodGroup), kAuSuccess);
    u32 bankId = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(m_bank->Data(), m_bank->Size(), &Loaded, nullptr, &bankId), kAuSuccess);
    for (u32 i = 0; i < 10 && g_loaded == 0; ++i)
        AU::SoundEngine::RenderAudio();
    ASSERT_EQ(g_loaded, kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kListenerObject), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kMoodGroup, kMoodCalm), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kListenerObject), 0u);
    // The frame the event is posted in is the music's first.
    const size_t mark = m_control.submitted.size();
    AU::SoundEngine::RenderAudio();
    for (u32 i = 0; i < 19; ++i)
        AU::SoundEngine::RenderAudio();
    ASSERT_EQ(AU::SoundEngine::SetState(kMoodGroup, kMoodAction), kAuSuccess);
    for (u32 i = 0; i < 80; ++i)
        AU::SoundEngine::RenderAudio();
    const std::vector<f32> left = Left(mark);
    ASSERT_GE(left.size(), 96000u);
    // The low tone until the bar at 48,000, the high one from there.
    EXPECT_NEAR(CrossingRate(left, 2000, 46000), 300.0, 8.0);
    EXPECT_NEAR(CrossingRate(left, 50000, 94000), 1200.0, 8.0);
    // The high tone's first sample is at the bar: silence of it before, its level right after.
    f64 before = 0.0;
    f64 after = 0.0;
    for (size_t i = 47000; i < 48000; ++i)
        before += std::fabs(left[i] - left[i - 1]);
    for (size_t i = 48300; i < 49300; ++i)
        after += std::fabs(left[i] - left[i - 1]);
    EXPECT_GT(after, 2.5 * before);
    // The music still plays: the engine's end stops it and gives the bank back before the bank's bytes go.
}
// A one-segment play of a 300 Hz tone: a segment of 505 ms (its exit cue at sample 24,240, 688 samples into the
// frame of 23,552) over a 1 s clip of the tone.
std::vector<BW::SItem> ToneSegment(u32 segment, u32 track, f64 segmentMs, u32 toneSize)
{
    BW::SMusicTrack clip;
    clip.id = track;
    clip.sources = {{0x00010001, 0, kLowTone, toneSize, 0}};
    clip.clips = {{0, kLowTone, 0, 0, 0, 1000}};
    BW::SMusicNode node;
    node.id = segment;
    node.children = {track};
    node.meter.tempo = 120.0f;
    node.meter.overrides = 1;
    return {{BW::kItemMusicTrack, BW::MusicTrackPayload(clip)},
            {BW::kItemMusicSegment, BW::MusicSegmentPayload(node, segmentMs, {{1, 0, ""}, {2, segmentMs, ""}})}};
}

TEST_F(MusicCapture, ASegmentEndingInsideAFrameIsSilentFromItsLastSampleOn)
{
    const std::vector<u8> tone = BW::ToneWave(300.0f, 1000);
    ASSERT_EQ(LoadMusic(ToneSegment(0x7401, 0x7402, 505, static_cast<u32>(tone.size())), {{kLowTone, tone}}, 0x7401,
                        0x7410),
              kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x7410, kListenerObject), 0u);
    const size_t mark = m_control.submitted.size();
    const u32 silencesBefore = m_control.silences;
    Render(30);
    const std::vector<f32> left = Left(mark);
    constexpr size_t kStop = 24240;
    // The mix's valid samples end at the stop (the sink takes the rest of that frame as silence), and the six
    // frames after it are silence.
    ASSERT_EQ(left.size(), kStop);
    EXPECT_EQ(m_control.silences - silencesBefore, 6u);
    // The tone sounds up to the stop's sample, in the frame the stop falls in as well...
    EXPECT_GT(Peak(left, 23552, kStop), 0.3f);
    EXPECT_GT(Peak(left, kStop - 160, kStop), 0.3f);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicCapture, APauseFadesTheMusicOutLinearlyAndAResumeFadesItBackIn)
{
    const std::vector<u8> tone = BW::ToneWave(300.0f, 1000);
    ASSERT_EQ(LoadMusic(ToneSegment(0x7421, 0x7422, 1000, static_cast<u32>(tone.size())), {{kLowTone, tone}}, 0x7421,
                        0x7430),
              kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x7430, kListenerObject), 0u);
    const size_t mark = m_control.submitted.size();
    Render(4);
    // 100 ms fades: 4,800 samples each, from the frame after the call.
    Act(0x7421, AuNodeAction_Pause, 100);
    Render(10);
    Act(0x7421, AuNodeAction_Resume, 100);
    Render(10);
    const std::vector<f32> left = Left(mark);
    ASSERT_GE(left.size(), 24u * 1024u);
    // The level of each 160-sample period of the tone (its peak) relative to the full level before the pause.
    const f32 full = Peak(left, 1024, 4096);
    ASSERT_GT(full, 0.3f);
    auto level = [&](size_t at) { return Peak(left, at, at + 160) / full; };
    constexpr size_t kPause = 4 * 1024;
    constexpr size_t kResume = 14 * 1024;
    constexpr size_t kFade = 4800;
    // Out: falling all the way, halfway down in the middle, a straight line (within a frame's step).
    for (size_t at = kPause; at + 320 <= kPause + kFade; at += 160)
        EXPECT_GE(level(at) + 1e-3f, level(at + 160)) << at;
    EXPECT_NEAR(level(kPause + kFade / 4), 0.75f, 0.25f);
    EXPECT_NEAR(level(kPause + kFade / 2), 0.5f, 0.25f);
    EXPECT_NEAR(level(kPause + 3 * kFade / 4), 0.25f, 0.25f);
    // Paused: silence until the resume.
    EXPECT_EQ(Peak(left, kPause + kFade + 1024, kResume), 0.0f);
    // In: rising the same way back to full level.
    for (size_t at = kResume; at + 320 <= kResume + kFade; at += 160)
        EXPECT_LE(level(at), level(at + 160) + 1e-3f) << at;
    EXPECT_NEAR(level(kResume + kFade / 4), 0.25f, 0.25f);
    EXPECT_NEAR(level(kResume + kFade / 2), 0.5f, 0.25f);
    EXPECT_NEAR(level(kResume + 3 * kFade / 4), 0.75f, 0.25f);
    EXPECT_NEAR(level(kResume + kFade + 1024), 1.0f, 0.05f);
}
} // namespace
} // namespace NZyrEngine
