// The music context tree: pause counting, stops (at once, at an offset, after a fade-out), fades reaching the leaves
// as keyed volume factors, the play fade's offset, and the release of a tree from its last leaf. The engine runs so
// that the fades run in its transition list, one step per rendered frame.

#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/music/music_context.h"
#include "engine/soundengine/music/music_segment_context.h"
#include "engine/soundengine/music/music_sound_instance.h"
#include "music_fixture.h"

#include <map>
#include <string>
#include <tuple>

namespace NZyrEngine
{
namespace
{
// A leaf that records what reaches it.
class CRecordingLeaf final : public CAuMusicContextLeaf
{
public:
    void StopAtOffset(u32 offset) override { stops.push_back(offset); }
    void OnFrameEnd() override { ++frameEnds; }
    void OnStopped(u32 offset) override { stops.push_back(offset); }
    void OnPaused() override { ++pauses; }
    void OnResumed() override { ++resumes; }
    void OnVolumeChanged(const void* key, f32 value) override { factors[key] = value; }
    void OnParameterChanged(u32 id, f32 value) override { parameters[id] = value; }
    void AddRef() override {}
    void Release() override {}
    // The product of the factors.
    f32 Gain() const
    {
        f32 gain = 1.0f;
        for (const auto& [key, value] : factors)
            gain *= value;
        return gain;
    }

    std::vector<u32> stops;
    std::map<const void*, f32> factors;
    std::map<u32, f32> parameters;
    u32 pauses = 0;
    u32 resumes = 0;
    u32 frameEnds = 0;
};

// A context that notes its destruction.
class CNotedContext final : public CAuMusicContext
{
public:
    CNotedContext(CAuMusicContext* parent, std::vector<std::string>* gone, const char* name)
        : CAuMusicContext(parent), m_gone(gone), m_name(name)
    {
    }
    ~CNotedContext() override { m_gone->push_back(m_name); }

private:
    std::vector<std::string>* m_gone;
    const char* m_name;
};

class MusicContext : public MusicFixture
{
protected:
    void SetUp() override
    {
        MusicFixture::SetUp();
        m_root = AuNew<CNotedContext>(nullptr, &m_gone, "root");
        m_root->AddRef();
        m_leaf.Connect(m_root);
    }
    void TearDown() override
    {
        m_leaf.Disconnect();
        if (m_root)
            m_root->Release();
        MusicFixture::TearDown();
    }

    std::vector<std::string> m_gone;
    CAuMusicContext* m_root = nullptr;
    CRecordingLeaf m_leaf;
};

TEST_F(MusicContext, TwoPausesNeedTwoResumesOrOneMasterResume)
{
    m_root->Play({});
    m_root->Pause({});
    m_root->Pause({});
    EXPECT_TRUE(m_root->IsPaused());
    EXPECT_EQ(m_leaf.pauses, 1u);
    m_root->Resume({}, false);
    EXPECT_TRUE(m_root->IsPaused());
    EXPECT_EQ(m_root->PauseCount(), 1u);
    EXPECT_EQ(m_leaf.resumes, 0u);
    m_root->Resume({}, false);
    EXPECT_FALSE(m_root->IsPaused());
    EXPECT_EQ(m_leaf.resumes, 1u);

    m_root->Pause({});
    m_root->Pause({});
    m_root->Resume({}, true);
    EXPECT_FALSE(m_root->IsPaused());
    EXPECT_EQ(m_root->PauseCount(), 0u);
    EXPECT_EQ(m_leaf.resumes, 2u);
    // A resume with nothing paused does nothing.
    m_root->Resume({}, true);
    EXPECT_EQ(m_leaf.resumes, 2u);
}

TEST_F(MusicContext, APauseFadeLowersTheLeavesThenPausesAndAResumeOfZeroMsRestoresAtOnce)
{
    m_root->Play({});
    m_root->Pause({100, 4, 0});
    EXPECT_FALSE(m_root->IsPaused());
    std::vector<f32> gains;
    for (u32 i = 0; i < 8 && !m_root->IsPaused(); ++i)
    {
        Render();
        gains.push_back(m_leaf.Gain());
    }
    // About five frames of 1,024 samples fall from 1 to 0, then the pause.
    ASSERT_GE(gains.size(), 4u);
    EXPECT_LT(gains[1], gains[0]);
    EXPECT_LT(gains[0], 1.0f);
    EXPECT_TRUE(m_root->IsPaused());
    EXPECT_EQ(m_leaf.pauses, 1u);
    EXPECT_NEAR(m_leaf.Gain(), 0.0f, 1e-6f);
    m_root->Resume({0, 4, 0}, false);
    EXPECT_FALSE(m_root->IsPaused());
    EXPECT_EQ(m_leaf.resumes, 1u);
    EXPECT_NEAR(m_leaf.Gain(), 1.0f, 1e-6f);
}

TEST_F(MusicContext, AResumeWithAFadeResumesAtOnceAndFadesBackIn)
{
    m_root->Play({});
    m_root->Pause({});
    ASSERT_TRUE(m_root->IsPaused());
    m_root->Resume({100, 4, 0}, false);
    EXPECT_EQ(m_leaf.resumes, 1u);
    Render(2);
    const f32 early = m_leaf.Gain();
    Render(8);
    EXPECT_GT(early, 0.0f);
    EXPECT_LT(early, 1.0f);
    EXPECT_NEAR(m_leaf.Gain(), 1.0f, 1e-6f);
}

TEST_F(MusicContext, AStopWhilePausedIsImmediateAndAFadedStopEndsWhenTheFadeEnds)
{
    m_root->Play({});
    m_root->Pause({});
    m_root->Stop({100, 4, 0}, 0);
    EXPECT_EQ(m_root->State(), CAuMusicContext::kStopped);
    EXPECT_EQ(m_leaf.stops, (std::vector<u32>{0}));

    auto* second = AuNew<CNotedContext>(nullptr, &m_gone, "second");
    second->AddRef();
    CRecordingLeaf leaf;
    leaf.Connect(second);
    second->Play({});
    second->Stop({100, 4, 0}, kAuMusicNoOffset);
    EXPECT_EQ(second->State(), CAuMusicContext::kPlaying);
    u32 frames = 0;
    while (second->State() == CAuMusicContext::kPlaying && frames < 10)
    {
        Render();
        ++frames;
    }
    // The fade's end stops the children now and the context at the end of the frame.
    EXPECT_GE(frames, 4u);
    EXPECT_EQ(second->State(), CAuMusicContext::kStopping);
    EXPECT_EQ(leaf.stops, (std::vector<u32>{kAuMusicNoOffset}));
    EXPECT_NEAR(leaf.Gain(), 0.0f, 1e-6f);
    second->OnFrameEnd();
    EXPECT_EQ(second->State(), CAuMusicContext::kStopped);
    leaf.Disconnect();
    second->Release();
}

TEST_F(MusicContext, TheEarliestStopOffsetOfTheBufferWinsAndOffsetZeroStopsAtOnce)
{
    m_root->Play({});
    m_root->OnStopped(300);
    m_root->OnStopped(200);
    m_root->OnStopped(kAuMusicNoOffset);
    EXPECT_EQ(m_root->StopOffset(), 200u);
    EXPECT_EQ(m_root->State(), CAuMusicContext::kStopping);
    EXPECT_EQ(m_leaf.stops, (std::vector<u32>{300, 200, kAuMusicNoOffset}));
    m_root->OnFrameEnd();
    EXPECT_EQ(m_root->State(), CAuMusicContext::kStopped);
    EXPECT_EQ(m_leaf.frameEnds, 1u);

    auto* idle = AuNew<CNotedContext>(nullptr, &m_gone, "idle");
    idle->AddRef();
    idle->OnStopped(kAuMusicNoOffset);
    EXPECT_EQ(idle->State(), CAuMusicContext::kStopped);
    auto* playing = AuNew<CNotedContext>(nullptr, &m_gone, "playing");
    playing->AddRef();
    playing->Play({});
    playing->Stop({0, 4, 0}, 0);
    EXPECT_EQ(playing->State(), CAuMusicContext::kStopped);
    idle->Release();
    playing->Release();
    EXPECT_EQ(m_gone, (std::vector<std::string>{"idle", "playing"}));
}

TEST_F(MusicContext, APlayFadeStartsLaterByWholeBuffersOrHasRunForEarlierOnes)
{
    // 3,000 samples later: two whole buffers of silence, then the fade-in.
    m_root->Play({100, 4, 3000});
    EXPECT_EQ(m_root->State(), CAuMusicContext::kPlaying);
    EXPECT_NEAR(m_leaf.Gain(), 0.0f, 1e-6f);
    for (u32 i = 0; i < 2; ++i)
    {
        Render();
        m_root->OnFrameEnd();
        EXPECT_NEAR(m_leaf.Gain(), 0.0f, 1e-6f) << i;
    }
    Render(2);
    EXPECT_GT(m_leaf.Gain(), 0.0f);
    Render(8);
    EXPECT_NEAR(m_leaf.Gain(), 1.0f, 1e-6f);

    // Earlier by more buffers than the fade lasts: it has run out and the level is full at once.
    auto* early = AuNew<CNotedContext>(nullptr, &m_gone, "early");
    early->AddRef();
    CRecordingLeaf leaf;
    leaf.Connect(early);
    early->Play({100, 4, -48000});
    EXPECT_NEAR(leaf.Gain(), 1.0f, 1e-6f);
    EXPECT_FALSE(early->Fading());
    // Earlier by half the fade: it starts half way up.
    auto* half = AuNew<CNotedContext>(nullptr, &m_gone, "half");
    half->AddRef();
    CRecordingLeaf halfLeaf;
    halfLeaf.Connect(half);
    half->Play({100, 4, -2 * 1024});
    Render();
    EXPECT_GT(halfLeaf.Gain(), 0.4f);
    EXPECT_LT(halfLeaf.Gain(), 1.0f);
    leaf.Disconnect();
    halfLeaf.Disconnect();
    early->Release();
    half->Release();
}

TEST_F(MusicContext, ALeafJoiningLaterTakesTheFactorsOfEveryAncestor)
{
    auto* item = AuNew<CNotedContext>(m_root, &m_gone, "item");
    item->AddRef();
    item->Connect(m_root);
    m_root->Play({});
    m_root->Pause({100, 4, 0});
    item->Play({100, 4, 0});
    Render(2);
    CRecordingLeaf late;
    late.Connect(item);
    // One factor for the root's pause volume and one for the item's fade volume, both between 0 and 1.
    ASSERT_EQ(late.factors.size(), 2u);
    for (const auto& [key, value] : late.factors)
    {
        EXPECT_GT(value, 0.0f);
        EXPECT_LT(value, 1.0f);
    }
    m_root->OnParameterChanged(54, 2.0f);
    EXPECT_EQ(late.parameters[54], 2.0f);
    late.Disconnect();
    item->Release();
}

TEST_F(MusicContext, TheLastLeafGoingTakesItsIdleAncestorsWithIt)
{
    auto* item = AuNew<CNotedContext>(m_root, &m_gone, "item");
    item->AddRef();
    item->Connect(m_root);
    CRecordingLeaf clip;
    clip.Connect(item);
    EXPECT_EQ(m_root->References(), 3); // the test, the fixture's leaf and the item
    // The creators let go: the clip still holds the item, which holds the root.
    item->Release();
    m_root->Release();
    EXPECT_TRUE(m_gone.empty());
    m_leaf.Disconnect();
    EXPECT_TRUE(m_gone.empty());
    clip.Disconnect();
    EXPECT_EQ(m_gone, (std::vector<std::string>{"item", "root"}));
    m_root = nullptr;
}

TEST_F(MusicContext, ASegmentsClipsHangUnderOneContextPerSubTrackWhichGoesWithItsLastClip)
{
    auto* segment = AuNew<CAuMusicSegmentContext>(m_root, nullptr, 0);
    segment->AddRef();
    segment->Connect(m_root);
    m_root->Play({});
    segment->Play({});
    const auto* trackA = reinterpret_cast<const CAuMusicTrackNode*>(&m_gone);
    const auto* trackB = reinterpret_cast<const CAuMusicTrackNode*>(&m_leaf);
    CRecordingLeaf first;
    CRecordingLeaf second;
    CRecordingLeaf other;
    CRecordingLeaf otherSubTrack;
    for (auto [leaf, track, subTrack] : {std::tuple{&first, trackA, 0u}, std::tuple{&second, trackA, 0u},
                                         std::tuple{&other, trackB, 0u}, std::tuple{&otherSubTrack, trackA, 1u}})
    {
        CAuMusicTrackContext* context = segment->AcquireTrackContext(track, subTrack);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->State(), CAuMusicContext::kPlaying);
        leaf->Connect(context);
        context->Release();
    }
    // Three track contexts; the two clips of one sub-track share one.
    EXPECT_EQ(first.Parent(), second.Parent());
    EXPECT_NE(first.Parent(), other.Parent());
    EXPECT_NE(first.Parent(), otherSubTrack.Parent());
    u32 tracks = 0;
    for (CAuMusicContextLeaf* child = segment->FirstChild(); child; child = child->nextSibling)
        ++tracks;
    EXPECT_EQ(tracks, 3u);
    // A stop of the segment at an offset reaches every clip through its track context.
    segment->Stop({0, 4, 0}, 300);
    for (const CRecordingLeaf* leaf : {&first, &second, &other, &otherSubTrack})
        EXPECT_EQ(leaf->stops, (std::vector<u32>{300}));
    // A track context goes with its last clip; the others stay.
    first.Disconnect();
    EXPECT_EQ(second.Parent()->FirstChild(), &second);
    second.Disconnect();
    tracks = 0;
    for (CAuMusicContextLeaf* child = segment->FirstChild(); child; child = child->nextSibling)
        ++tracks;
    EXPECT_EQ(tracks, 2u);
    other.Disconnect();
    otherSubTrack.Disconnect();
    EXPECT_EQ(segment->FirstChild(), nullptr);
    segment->Release();
}

TEST_F(MusicContext, AClipInstanceKeepsOneFactorPerKeyAndStopsAtItsOffset)
{
    CAuMusicSoundInstance instance(nullptr, 1, 7, 50.0f, nullptr);
    int a = 0;
    int b = 0;
    instance.OnVolumeChanged(&a, 0.5f);
    instance.OnVolumeChanged(&b, 0.5f);
    EXPECT_FLOAT_EQ(instance.ExtraGain(), 0.25f);
    instance.OnVolumeChanged(&a, 1.0f);
    EXPECT_FLOAT_EQ(instance.ExtraGain(), 0.5f);
    EXPECT_FLOAT_EQ(instance.VolumeFactor(&a), 1.0f);
    // Speed 2 through the tree: an octave up.
    instance.OnParameterChanged(54, 2.0f);
    EXPECT_NEAR(instance.ExtraPitchCents(), 1200.0f, 1e-3f);
    // A stop at a sample offset waits for the voice, in output frames at the playback rate, the earliest first.
    instance.OnStopped(600);
    instance.OnStopped(900);
    EXPECT_EQ(instance.PendingStopFrames(), 300);
    EXPECT_EQ(instance.TakeStopFrames(), 300);
    EXPECT_EQ(instance.TakeStopFrames(), -1);
    // Automation: a volume value of 0 is full level, filters add to the gathered values.
    instance.ApplyAutomation(0, 0.0f);
    EXPECT_FLOAT_EQ(instance.ExtraGain(), 0.5f);
    instance.ApplyAutomation(0, -0.5f);
    EXPECT_FLOAT_EQ(instance.ExtraGain(), 0.25f);
    instance.ApplyAutomation(1, 30.0f);
    instance.ApplyAutomation(2, 12.0f);
    EXPECT_FLOAT_EQ(instance.ExtraLowPass(), 30.0f);
    EXPECT_FLOAT_EQ(instance.ExtraHighPass(), 12.0f);
}
} // namespace
} // namespace NZyrEngine
