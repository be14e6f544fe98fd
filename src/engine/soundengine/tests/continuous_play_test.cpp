// Continuous random and sequence containers of banks written by our tool: items follow one another on the null
// voices with the container's transition.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/hierarchy/continuous_instance.h"
#include "engine/soundengine/hierarchy/layer_container.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"

#include <limits>

namespace NZyrEngine::ContainerTest
{
namespace
{
// Play-mode bits passed to Sequence(); the loop-count test ORs 0x02 onto them, the other tests
// pass them alone.
constexpr u8 kContinuous = 0x08;

// One voice's life in the log: its sound, first frame and start offset, last frame.
struct SLife
{
    u32 sound;
    u32 first;
    // Samples into the frame named by first. It is not negative here, because Lives() opens a life
    // only on a log entry whose startOffset is zero or more.
    i32 offset;
    // Equal to first when the life opens, then moved on one frame at a time by Lives().
    u32 last;
};

class ContinuousPlay : public ContainerPlay
{
protected:
    // Builds the sequence item without loading it; the caller hands it to LoadWith. The loop count
    // is the number of passes over the list, so the default of 1 gives each item one turn.
    static BW::SItem Chain(u8 transitionMode, f32 transitionMs, u16 loops = 1)
    {
        BW::SRandomSequence sequence = Sequence(kContinuous);
        sequence.transitionMode = transitionMode;
        sequence.transitionMs = transitionMs;
        sequence.loopCount = loops;
        return Container(sequence);
    }
    // Every voice of the log in start order (a voice is told apart by its instance's first frame).
    std::vector<SLife> Lives() const
    {
        std::vector<SLife> lives;
        for (const SAuNullVoiceFrame& frame : m_voices.Log())
        {
            // A start offset of zero or more marks a voice's first frame and opens a new life. An
            // entry with a negative offset falls through to the loop below and only extends a life
            // already open.
            if (frame.startOffset >= 0)
            {
                lives.push_back({frame.node->Id(), frame.frame, frame.startOffset, frame.frame});
                continue;
            }
            // A later frame belongs to the life of the same sound that ended exactly one frame
            // earlier: a life with last 7 takes frame 8, but not frame 9. This keeps the two turns
            // of sound 51 in a looped sequence apart, as long as other items play between them.
            for (SLife& life : lives)
                if (life.sound == frame.node->Id() && life.last + 1 == frame.frame)
                    life.last = frame.frame;
        }
        return lives;
    }
    static std::vector<u32> Sounds(const std::vector<SLife>& lives)
    {
        // Keeps start order and repeats, so two passes over the list read as 51, 52, 53, 51, 52,
        // 53.
        std::vector<u32> sounds;
        for (const SLife& life : lives)
            sounds.push_back(life.sound);
        return sounds;
    }
    // The sample at which a voice starts, counted from frame 0.
    static i64 StartSample(const SLife& life) { return i64{life.first} * 1024 + life.offset; }
    // Posts the play with an end callback and renders until the post ends (or the frame budget runs out).
    u32 PlayToTheEnd(u32 budget = 400)
    {
        // RecordEnd is what fills g_ends, and the loop below waits on that list. If an earlier end
        // is still in it, the loop stops before the first frame, so a test that posts more than
        // once has to clear it first.
        const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
        EXPECT_NE(playing, 0u);
        // Running out of budget is not reported here. A test that cares checks g_ends or the
        // recorded lives afterwards.
        for (u32 i = 0; i < budget && g_ends.empty(); ++i)
            Render();
        return playing;
    }
};

TEST_F(ContinuousPlay, ASequenceWithoutTransitionPlaysItsItemsOneAfterAnotherAndEndsThePostOnce)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionNone, 0.0f)), kAuSuccess);
    m_voices.SetDefaultLength(4800); // 100 ms
    const u32 playing = PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    EXPECT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53}));
    // Starts at 1 because each item is compared with the one before. The strict comparison also
    // refuses a shared frame, where one item ends and the next begins.
    for (size_t i = 1; i < lives.size(); ++i)
        EXPECT_GT(lives[i].first, lives[i - 1].last) << "items do not overlap without a cross-fade";
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
    // Thirty more frames give a second end callback, or a voice that lingers, the chance to show
    // up.
    Render(30);
    EXPECT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
}

TEST_F(ContinuousPlay, ALoopedSequenceWalksItsListAgain)
{
    // A loop count of 2 means two passes in total, not two repeats after the first, hence six
    // lives from three items.
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionNone, 0.0f, 2)), kAuSuccess);
    m_voices.SetDefaultLength(2400);
    PlayToTheEnd();
    EXPECT_EQ(Sounds(Lives()), (std::vector<u32>{51, 52, 53, 51, 52, 53}));
}

TEST_F(ContinuousPlay, ALoopCountWithOffsetsPlaysTwoToFourPasses)
{
    // Restarting at each play, so that every post walks whole passes from the first item.
    BW::SRandomSequence sequence = Sequence(kContinuous | 0x02);
    sequence.loopCount = 3;
    // The offsets are relative to the loop count: 3 - 1 = 2 passes at the least and 3 + 1 = 4 at
    // the most, which is 6 to 12 voices for each post.
    sequence.loopMin = -1;
    sequence.loopMax = 1;
    ASSERT_EQ(LoadWith(Container(sequence)), kAuSuccess);
    m_voices.SetDefaultLength(1200);
    std::vector<size_t> passes;
    for (int post = 0; post < 12; ++post)
    {
        // Without this, the end recorded for the previous post would make PlayToTheEnd return
        // before rendering anything.
        g_ends.clear();
        // The voice log keeps growing over the posts, so the items of one post are found as the
        // difference between two counts.
        const size_t before = Lives().size();
        PlayToTheEnd(600);
        ASSERT_EQ(g_ends.size(), 1u);
        const size_t items = Lives().size() - before;
        ASSERT_EQ(items % 3, 0u) << "whole passes";
        passes.push_back(items / 3);
    }
    // Only the bounds are checked. Twelve random draws need not include each of 2, 3 and 4, so the
    // test does not ask for that.
    for (size_t count : passes)
    {
        EXPECT_GE(count, 2u);
        EXPECT_LE(count, 4u);
    }
}

TEST_F(ContinuousPlay, ACrossFadeLongerThanHalfTheItemStartsTheNextHalfwayWithHalfTheItemAsFade)
{
    // 2,000 ms cross-fade over items of 1,000 ms: the next item comes 500 ms before the end with a 500 ms fade.
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionCrossFadeLinear, 2000.0f)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    const CAuSound* second = Find<CAuSound>(52);
    u32 frames = 0;
    // Renders frame by frame to catch the first one in which the second item exists, while the
    // first is still fading. The overlap is expected after 24,000 samples, about 24 frames, so 80
    // is only a guard against a chain that does not move on.
    while (!second->FirstInstance() && frames < 80)
    {
        Render();
        ++frames;
    }
    ASSERT_NE(second->FirstInstance(), nullptr);
    const CAuSoundInstance* fadingOut = Find<CAuSound>(51)->FirstInstance();
    ASSERT_NE(fadingOut, nullptr) << "the first item still plays";
    // The outgoing item is already marked as stopping yet still has an instance, since the stop
    // runs through the fade checked next.
    EXPECT_TRUE(fadingOut->StopRequested());
    ASSERT_NE(fadingOut->PlayFade(), nullptr);
    EXPECT_TRUE(second->FirstInstance()->IsFadingIn());
    ASSERT_NE(second->FirstInstance()->PlayFade(), nullptr);
    // One more frame lets the second item's voice reach the log, from which the start samples
    // below are read.
    Render();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(lives.size(), 2u);
    const i64 gap = StartSample(lives[1]) - StartSample(lives[0]);
    EXPECT_GE(gap, 24000 - 1024) << "half of the item (500 ms) after it started, to within a frame";
    EXPECT_LE(gap, 24000 + 1024);
    // The fade-out ends the first item about 500 ms later, while the second plays on.
    Render(30);
    // Thirty frames are 30,720 samples, or 640 ms: longer than the 500 ms fade of the first item,
    // yet short enough that the second, 1,000 ms long, has not run out.
    EXPECT_EQ(Find<CAuSound>(51)->FirstInstance(), nullptr);
    EXPECT_NE(second->FirstInstance(), nullptr);
}

TEST_F(ContinuousPlay, AnItemPausedBeforeItsCrossFadeStartsTheNextItemPaused)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionCrossFadeLinear, 2000.0f)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    // Three frames are 3,072 samples, well before the cross-fade point at 24,000, so only the
    // first item exists when the pause arrives.
    Render(3);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPauseEvent, kObjectA), 0u);
    // Brings the total to 33 frames, or 33,792 samples, past the cross-fade point. The next item
    // appearing at all shows that the pause does not hold back the chain's timing.
    Render(30);
    const CAuSoundInstance* next = Find<CAuSound>(52)->FirstInstance();
    ASSERT_NE(next, nullptr) << "the next item came on time";
    EXPECT_TRUE(next->IsPaused());
    // The next item has to begin in the paused state through a single command, rather than start
    // playing and be paused afterwards.
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_PlayPaused), 1u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kResumeEvent, kObjectA), 0u);
    Render();
    // The same instance is checked before and after the resume, so the resume must also reach an
    // item that did not exist when the pause was posted.
    EXPECT_FALSE(next->IsPaused());
}

TEST_F(ContinuousPlay, ACrossFadeWithUnder50MsLeftChainsWhenTheItemEnds)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionCrossFadeLinear, 1000.0f)), kAuSuccess);
    // The item's whole length is below the 50 ms limit, so the 1,000 ms fade asked for is not used
    // and the items run as without a transition.
    m_voices.SetDefaultLength(1920); // 40 ms
    PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53}));
    for (size_t i = 1; i < lives.size(); ++i)
        EXPECT_GT(lives[i].first, lives[i - 1].last);
}

TEST_F(ContinuousPlay, ADelayTransitionWaitsItsTimeBetweenItems)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionDelay, 1000.0f)), kAuSuccess);
    m_voices.SetDefaultLength(4800);
    // Three items and two delays come to 3 * 4,800 + 2 * 48,000 = 110,400 samples, about 108
    // frames, well inside the default budget of 400.
    PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(lives.size(), 3u);
    // The least distance is 4,800 + 48,000 - 1,024 = 51,776 samples, which allows one frame of
    // rounding. There is no upper bound.
    for (size_t i = 1; i < lives.size(); ++i)
        EXPECT_GE(StartSample(lives[i]) - StartSample(lives[i - 1]), 4800 + 48000 - 1024)
            << "the item's 100 ms and the 1,000 ms delay";
}

TEST_F(ContinuousPlay, ASampleAccurateChainPlaysEachItemFromTheSampleThePreviousEnded)
{
    // Items of 100 ms (4,800 samples, not a whole number of frames): each is queued as soon as the one before knows
    // its length, shares its chain, and starts exactly where it ended.
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionSampleAccurate, 0.0f)), kAuSuccess);
    m_voices.SetDefaultLength(4800);
    const u32 playing = PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53}));
    // Exact equality is the point: 4,800 is 4 * 1,024 + 704, so after an item that starts at
    // offset 0 the next starts four frames later at offset 704. A start rounded to a frame edge
    // would fail.
    for (size_t i = 1; i < lives.size(); ++i)
        EXPECT_EQ(StartSample(lives[i]) - StartSample(lives[i - 1]), 4800) << "item " << i;
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
    Render(30);
    EXPECT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
}

TEST_F(ContinuousPlay, TheItemsOfASampleAccurateChainShareItsIdAndTheNextWaitsForThePrevious)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionSampleAccurate, 0.0f)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    Render(3);
    const CAuSoundInstance* first = Find<CAuSound>(51)->FirstInstance();
    // The second item has an instance long before its turn, while the log still holds one life:
    // being queued and being heard are separate steps.
    const CAuSoundInstance* second = Find<CAuSound>(52)->FirstInstance();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr) << "queued as soon as the first knew its length";
    // A chain id of 0 means no sample-accurate chain, so two zeros would pass the comparison below
    // without this check.
    EXPECT_NE(first->SampleAccurateChain(), 0u);
    EXPECT_EQ(second->SampleAccurateChain(), first->SampleAccurateChain());
    EXPECT_EQ(Lives().size(), 1u) << "the second waits for the first to end";
    // A stop ends both, the waiting one too.
    ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, kObjectA), 0u);
    Render(10);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
    EXPECT_EQ(Find<CAuSound>(52)->FirstInstance(), nullptr);
}

TEST_F(ContinuousPlay, ItemsOfOtherChainsBelongToNoSampleAccurateChain)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionNone, 0.0f)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    // Only 3,072 of 48,000 samples have played, so a second instance at this point could only come
    // from queueing ahead, which this mode must not do.
    Render(3);
    const CAuSoundInstance* first = Find<CAuSound>(51)->FirstInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->SampleAccurateChain(), 0u);
    EXPECT_EQ(Find<CAuSound>(52)->FirstInstance(), nullptr) << "the next comes when the first ends";
}

TEST_F(ContinuousPlay, ATriggerRateChainWithAnUnknownPlaybackSpeedStillTriggers)
{
    // Items whose pitch is not a number have no playback speed: the rate counts at speed 1.
    BW::SRandomSequence sequence = Sequence(kContinuous);
    sequence.transitionMode = BW::kTransitionTriggerRate;
    sequence.transitionMs = 100.0f;
    // Set before LoadWith, so that the child sounds are loaded with this property.
    m_childProperties = {{2, BW::FloatBits(std::numeric_limits<f32>::quiet_NaN())}};
    ASSERT_EQ(LoadWith(Container(sequence)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    // Twenty frames are 20,480 samples. Even with the largest gap accepted below, 7,872 samples,
    // the third item starts by about 15,744, and no item of 48,000 samples has ended by then.
    Render(20);
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53})) << "each item triggers the next, overlapping";
    // 100 ms (4,800 samples) plus the frame of look-ahead and the start offset.
    const i64 gap = StartSample(lives[1]) - StartSample(lives[0]);
    EXPECT_GE(gap, 4800);
    EXPECT_LE(gap, 4800 + 3 * 1024);
}

TEST_F(ContinuousPlay, ALayerInsideAChainPlaysAllItsChildrenAndOneOfThemCarriesTheChainOn)
{
    // The sequence's items: layer 74 (sounds 51 and 52 at once), then sound 53.
    BW::SRandomSequence sequence = Sequence(kContinuous);
    // Only the direct children are listed; sounds 51 and 52 belong to the layer. The playlist, not
    // this list, sets the order, so 74 plays before 53.
    sequence.children = {53, 74};
    sequence.playlist = {{74, 50}, {53, 50}};
    ASSERT_EQ(LoadWith({BW::kItemLayer, BW::LayerPayload({.id = 74, .children = {51, 52}})},
                       {Container(sequence)}),
              kAuSuccess);
    m_voices.SetDefaultLength(4800);
    PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    // Both layer sounds could carry the chain on when they end; if both did, the list would read
    // 51, 52, 53, 53.
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53})) << "the last item once, not once per layer child";
    // The same first frame shows that the layer starts its children together rather than in turn.
    EXPECT_EQ(lives[0].first, lives[1].first);
    EXPECT_GT(lives[2].first, lives[1].last);
    EXPECT_EQ(g_ends.size(), 1u);
}

TEST_F(ContinuousPlay, TheLongestChildOfALayerInsideAChainCarriesTheChainOn)
{
    BW::SRandomSequence sequence = Sequence(kContinuous);
    sequence.children = {53, 74};
    sequence.playlist = {{74, 50}, {53, 50}};
    ASSERT_EQ(LoadWith({BW::kItemLayer, BW::LayerPayload({.id = 74, .children = {51, 52}})}, {Container(sequence)}),
              kAuSuccess);
    m_voices.SetDefaultLength(4800);
    m_voices.SetNodeLength(51, 4800);  // 100 ms
    m_voices.SetNodeLength(52, 48000); // 1 s: longer than the 100 ms and the chain margin together
    PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53}));
    // Sound 51 ends after 100 ms and must not start sound 53, although it too is a branch of the
    // chain.
    EXPECT_GT(lives[2].first, lives[1].last) << "the next item waits for the longer branch";
    EXPECT_EQ(g_ends.size(), 1u);
    // The layer counts the chains split over its children. The count has to return to 0 once the
    // branches are done, or the layer would go on tracking a finished chain.
    EXPECT_EQ(Find<CAuLayerContainer>(74)->BranchedChains(), 0u);
}

TEST_F(ContinuousPlay, ASwitchValueWithSeveralChildrenInsideAChainBranchesLikeALayer)
{
    BW::SRandomSequence sequence = Sequence(kContinuous);
    sequence.children = {53, 75};
    sequence.playlist = {{75, 50}, {53, 50}};
    // No value set: the default value's two children play.
    ASSERT_EQ(LoadWith({BW::kItemSwitch, BW::SwitchPayload({.id = 75, .group = 0x70, .defaultValue = 1,
                                                            .children = {51, 52}, .entries = {{1, {51, 52}}}})},
                       {Container(sequence)}),
              kAuSuccess);
    m_voices.SetDefaultLength(4800);
    // Overrides the length of sound 52 alone; 51 keeps the default 4,800, so the branches end far
    // apart and the test can tell which one carried the chain.
    m_voices.SetNodeLength(52, 48000);
    PlayToTheEnd();
    const std::vector<SLife> lives = Lives();
    ASSERT_EQ(Sounds(lives), (std::vector<u32>{51, 52, 53}));
    EXPECT_GT(lives[2].first, lives[1].last);
    EXPECT_EQ(g_ends.size(), 1u);
}

TEST_F(ContinuousPlay, AStopWhileALayersBranchesPlayEndsTheChain)
{
    BW::SRandomSequence sequence = Sequence(kContinuous);
    sequence.children = {53, 74};
    sequence.playlist = {{74, 50}, {53, 50}};
    ASSERT_EQ(LoadWith({BW::kItemLayer, BW::LayerPayload({.id = 74, .children = {51, 52}})}, {Container(sequence)}),
              kAuSuccess);
    m_voices.SetDefaultLength(48000);
    // Posted directly rather than through PlayToTheEnd, because the stop has to come while the
    // post is still running.
    const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    Render(3);
    ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, kObjectA), 0u);
    // With the three frames before, 43 frames or 44,032 samples are rendered, less than the 48,000
    // of one item. The end recorded below can therefore only come from the stop.
    Render(40);
    EXPECT_EQ(Sounds(Lives()), (std::vector<u32>{51, 52}));
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
    // A stop leaves by another path than a natural end, and must bring the count of split chains
    // back to 0 as well.
    EXPECT_EQ(Find<CAuLayerContainer>(74)->BranchedChains(), 0u);
}

TEST_F(ContinuousPlay, AStopEndsTheChain)
{
    ASSERT_EQ(LoadWith(Chain(BW::kTransitionNone, 0.0f)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    Render(3);
    ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, kObjectA), 0u);
    Render(40);
    // Ending the first item early must not count as its turn being over, or sound 52 would follow.
    EXPECT_EQ(Sounds(Lives()), (std::vector<u32>{51}));
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
}

struct SSeekCase
{
    u8 transitionMode;
    // Whether the playing item should hold a pending seek after the container is asked to seek.
    bool seeks;
};
class ContinuousSeek : public ContinuousPlay, public testing::WithParamInterface<SSeekCase>
{
};

TEST_P(ContinuousSeek, SeeksReachItemsOfPlainChainsButNotOfCrossFadingOnes)
{
    ASSERT_EQ(LoadWith(Chain(GetParam().transitionMode, 1000.0f)), kAuSuccess);
    // 480,000 samples are 10 s, so after a single frame the first item is far from its transition
    // and is the only one the seek can concern.
    m_voices.SetDefaultLength(480000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    Render();
    const CAuSoundInstance* item = Find<CAuSound>(51)->FirstInstance();
    ASSERT_NE(item, nullptr);
    {
        // The action is run on the container directly, not through a posted event, so the test
        // takes the global lock itself. The braces release it before the result is read.
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams seek;
        seek.kind = AuNodeAction_Seek;
        seek.seekValue = 1000.0f;
        Find<CAuRandomSequenceContainer>(kContainer)->ExecuteAction(seek);
    }
    // Read without another Render in between, so that no frame can use up the request first.
    EXPECT_EQ(item->SeekPending(), GetParam().seeks);
}

// The modes that let items overlap, the cross-fades and the trigger rate, expect no seek. The two
// that play one item at a time expect it.
INSTANTIATE_TEST_SUITE_P(Transitions, ContinuousSeek,
                         testing::Values(SSeekCase{BW::kTransitionNone, true}, SSeekCase{BW::kTransitionDelay, true},
                                         SSeekCase{BW::kTransitionCrossFadeLinear, false},
                                         SSeekCase{BW::kTransitionCrossFadeSine, false},
                                         SSeekCase{BW::kTransitionTriggerRate, false}));
} // namespace
} // namespace NZyrEngine::ContainerTest
