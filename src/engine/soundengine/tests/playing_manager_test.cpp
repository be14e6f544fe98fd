/*
 * Checks the bookkeeping behind a posted event: the playing manager, which counts a post's pending
 * work and active instances and sends its callbacks, and the position repository, which answers
 * how far a post's source has played. A record begins with one pending item for the post message
 * and ends when both counts reach 0; only then does the end callback run. When a post carrying the
 * position bit ends, its repository entry goes with it, reached through the global repository
 * pointer. Instances are needed here only as addresses that tell one owner from another.
 */
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/position_repository.h"
#include "engine/soundengine/tests/bounded_wait.h"
#include "engine/soundengine/tests/pool_fixture.h"
#include "os/thread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The info is copied by value and keeps the common fields only, so the one value needed from the
// larger marker and duration infos is stored beside it.
struct SCall
{
    u32 kind;
    AuCallbackInfo info;
    u32 extra; // marker identifier or duration node id
};
std::vector<SCall> g_calls;

// The kind decides which derived type the info really is, so each cast is made only under its own
// kind. For other kinds extra stays 0.
void Record(u32 kind, AuCallbackInfo* info)
{
    u32 extra = 0;
    if (kind == AuCallbackKind_Marker)
        extra = static_cast<AuMarkerCallbackInfo*>(info)->identifier;
    if (kind == AuCallbackKind_Duration)
        extra = static_cast<AuDurationCallbackInfo*>(info)->audioNodeId;
    g_calls.push_back({kind, *info, extra});
}

class PlayingManager : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        g_calls.clear();
        g_auPositionRepository = &m_positions;
    }
    // The manager goes first, because a post that ends may still reach the repository through the
    // global pointer. The pointer is cleared before the pool is torn down.
    void TearDown() override
    {
        m_playing.Term();
        m_positions.Term();
        g_auPositionRepository = nullptr;
        AuPoolFixture::TearDown();
    }
    CAuPlayingManager m_playing;
    CAuPositionRepository m_positions;
    int m_cookie = 0;
};

TEST_F(PlayingManager, TheEndCallbackWaitsForTheLastPendingItemAndTheLastInstance)
{
    // Adding the id counts the post message as one pending item. The delayed action makes it 2 and
    // the instance is one active; the removals leave 1 pending and 0 active, which is not yet the
    // end, and the last RemovePending is what fires the callback.
    ASSERT_EQ(m_playing.AddPlayingId(7, 0x55, 42, Record, &m_cookie, AuCallbackKind_EndOfEvent, nullptr), kAuSuccess);
    m_playing.AddPending(7); // a delayed action
    u32 flags = 0;
    EXPECT_EQ(m_playing.AddActive(7, &flags), kAuSuccess);
    EXPECT_EQ(flags, u32{AuCallbackKind_EndOfEvent});
    m_playing.RemovePending(7); // the post message
    m_playing.RemoveActive(7);  // the instance ended
    EXPECT_TRUE(g_calls.empty()) << "the delayed action is still pending";
    m_playing.RemovePending(7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, u32{AuCallbackKind_EndOfEvent});
    EXPECT_EQ(g_calls[0].info.cookie, &m_cookie);
    EXPECT_EQ(g_calls[0].info.gameObject, 42u);
    EXPECT_EQ(g_calls[0].info.playingId, 7u);
    EXPECT_EQ(g_calls[0].info.eventId, 0x55u);
    EXPECT_EQ(m_playing.ActiveCount(), 0u);
    // The ended id takes nothing more: counts of a gone record and late notices are dropped.
    m_playing.RemovePending(7);
    m_playing.NotifyPlain(7, AuCallbackKind_Starvation);
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(PlayingManager, AKindReachesOnlyPostsWhoseFlagsHoldIt)
{
    struct SCase
    {
        u32 flags;
        bool withCallback;
        u32 kind;
        bool delivered;
    };
    // Delivery needs both a callback and the matching flag: the fourth case has the flag without a
    // callback, the second and the sixth have a callback without the flag.
    const SCase cases[] = {
        {AuCallbackKind_Marker, true, AuCallbackKind_Marker, true},
        {AuCallbackKind_EndOfEvent | AuCallbackKind_Duration, true, AuCallbackKind_Marker, false},
        {AuCallbackKind_Duration, true, AuCallbackKind_Duration, true},
        {AuCallbackKind_Marker, false, AuCallbackKind_Marker, false},
        {AuCallbackKind_Starvation, true, AuCallbackKind_Starvation, true},
        {AuCallbackKind_Duration, true, AuCallbackKind_Starvation, false},
    };
    u32 id = 100;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.flags);
        g_calls.clear();
        ++id;
        ASSERT_EQ(m_playing.AddPlayingId(id, 1, 2, c.withCallback ? Record : nullptr, nullptr, c.flags, nullptr),
                  kAuSuccess);
        if (c.kind == AuCallbackKind_Marker)
            m_playing.NotifyMarker(id, 9, 480, "m");
        else if (c.kind == AuCallbackKind_Duration)
            m_playing.NotifyDuration(id, 100.0f, 50.0f, 9, false);
        else
            m_playing.NotifyPlain(id, c.kind);
        ASSERT_EQ(g_calls.size(), c.delivered ? 1u : 0u);
        if (c.delivered)
        {
            EXPECT_EQ(g_calls[0].kind, c.kind);
            EXPECT_EQ(g_calls[0].info.playingId, id);
            // A starvation notice carries no further fields, so there is no extra value to
            // compare.
            if (c.kind != AuCallbackKind_Starvation)
            {
                EXPECT_EQ(g_calls[0].extra, 9u);
            }
        }
        // Ends the post so that no record is left over. In the second case the end flag is set and
        // this adds one more call, which the next pass clears.
        m_playing.RemovePending(id);
    }
    EXPECT_EQ(m_playing.ActiveCount(), 0u);
}

TEST_F(PlayingManager, WithoutACallbackOnlyTheFeatureBitsStay)
{
    ASSERT_EQ(m_playing.AddPlayingId(3, 1, 0, nullptr, nullptr, 0xFFFFFFFF, nullptr), kAuSuccess);
    EXPECT_EQ(m_playing.GetFlags(3), kAuPostFlagsWithoutCallback);
    ASSERT_EQ(m_playing.AddPlayingId(4, 1, 0, Record, nullptr, 0xFFFFFFFF, nullptr), kAuSuccess);
    // Cancelling clears the callback bits and leaves the others. The record itself stays and still
    // has to be ended by RemovePending.
    m_playing.CancelCallbacks(4);
    EXPECT_EQ(m_playing.GetFlags(4), ~kAuPostCallbackBits);
    m_playing.RemovePending(4);
    EXPECT_TRUE(g_calls.empty()) << "a cancelled post ends without its callback";
    m_playing.RemovePending(3);
}

TEST_F(PlayingManager, TheRecordHoldsTheSourcesOfThePostUntilItEnds)
{
    const AuExternalSource external{1, 2, nullptr, nullptr, 0};
    AuPostSourceArray* sources = AuPostSourceArray::Create(&external, 1);
    ASSERT_NE(sources, nullptr);
    ASSERT_EQ(m_playing.AddPlayingId(5, 1, 0, nullptr, nullptr, 0, sources), kAuSuccess);
    sources->Release(); // the post message's reference
    // Create gave one reference and the record took a second, so releasing the message's share
    // leaves 1.
    EXPECT_EQ(sources->refCount, 1);
    m_playing.RemovePending(5); // frees the array: the pool fixture checks nothing is left
}

// Cancelling from a game thread while the audio thread is inside a marker callback of that playing id returns
// only after the callback has returned; no callback of the id runs afterwards.
TEST_F(PlayingManager, CancelFromAnotherThreadWaitsForTheRunningCallback)
{
    // The callback is handed over as a plain function, so the lambda cannot capture and has to
    // reach its flags as statics. Statics outlive a single run of the test, which is why they are
    // reset below.
    static std::atomic<bool> inside{false};
    static std::atomic<bool> release{false};
    static std::atomic<u32> calls{0};
    inside = false;
    release = false;
    calls = 0;
    auto slow = [](u32, AuCallbackInfo*)
    {
        calls.fetch_add(1);
        inside = true;
        // Holds the callback open until the test lets it go. A wait that gives up returns false
        // and fails the test here.
        EXPECT_TRUE(AuWaitUntil([] { return release.load(); }, [] { CSysThread::YieldSlice(); }));
    };
    ASSERT_EQ(
        m_playing.AddPlayingId(8, 1, 0, slow, nullptr, AuCallbackKind_Marker | AuCallbackKind_EndOfEvent, nullptr),
        kAuSuccess);
    std::thread audio([this] { m_playing.NotifyMarker(8, 1, 0, nullptr); });
    // The cancel may start only once the callback is known to be running; an earlier cancel would
    // find nothing to wait for and prove nothing.
    EXPECT_TRUE(AuWaitUntil([] { return inside.load(); }, [] { CSysThread::YieldSlice(); }));
    std::atomic<bool> cancelled{false};
    std::thread game(
        [&]
        {
            m_playing.CancelCallbacks(8);
            cancelled = true;
        });
    // Gives the game thread time to get into the cancel. If it has not started by then, the flag
    // is still false, so a slow machine cannot make this check fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelled.load()) << "the cancel returned while the callback was running";
    release = true;
    game.join();
    audio.join();
    EXPECT_TRUE(cancelled.load());
    // Neither this marker nor the end of the post may reach the callback now, so the count stays
    // at the single call made before the cancel.
    m_playing.NotifyMarker(8, 1, 0, nullptr);
    m_playing.RemovePending(8);
    EXPECT_EQ(calls.load(), 1u);
}

// Here the thread that cancels is the one running the callback. Waiting for that callback to
// return would never finish, so the cancel must not wait. The end of the post is then silent and
// the count stays 1.
TEST_F(PlayingManager, CancelFromInsideItsOwnCallbackReturnsAtOnce)
{
    static CAuPlayingManager* manager = nullptr;
    static u32 calls = 0;
    manager = &m_playing;
    calls = 0;
    auto cancelling = [](u32, AuCallbackInfo* info)
    {
        ++calls;
        manager->CancelCallbacks(info->playingId);
    };
    ASSERT_EQ(m_playing.AddPlayingId(9, 1, 0, cancelling, nullptr, AuCallbackKind_Marker | AuCallbackKind_EndOfEvent,
                                     nullptr),
              kAuSuccess);
    m_playing.NotifyMarker(9, 1, 0, nullptr);
    m_playing.RemovePending(9);
    EXPECT_EQ(calls, 1u);
}

class PositionRepository : public AuPoolFixture
{
protected:
    void TearDown() override
    {
        m_positions.Term();
        AuPoolFixture::TearDown();
    }
    CAuPositionRepository m_positions;
    const CAuSoundInstance* m_instance = reinterpret_cast<const CAuSoundInstance*>(&m_positions);
};

TEST_F(PositionRepository, PositionsInMillisecondsAndUnknownRates)
{
    struct SCase
    {
        AuSourcePosition position;
        AuResult result;
        u32 ms;
    };
    // Each position is the sample reached, the playback rate, the length in samples and the sample
    // rate. For example 47999 * 1000 / 48000 is 999.98 and gives 999, while 96000 is first limited
    // to the length of 48000 and gives 1000. Sample rates of 1 and 0 both count as unknown.
    const SCase cases[] = {
        {{48000, 1.0f, 96000, 48000}, kAuSuccess, 1000},
        {{44100, 1.0f, 88200, 44100}, kAuSuccess, 1000},
        {{47999, 1.0f, 96000, 48000}, kAuSuccess, 999},              // truncated
        {{96000, 1.0f, 48000, 48000}, kAuSuccess, 1000},             // never past the length
        {{48000, 1.0f, 96000, 1}, kAuFail, 0},                       // rate not known yet
        {{48000, 1.0f, 96000, 0}, kAuFail, 0},                       // a source reporting 0 is not known either
        {{0xFFFFFFFF, 1.0f, 0xFFFFFFFF, 2}, kAuSuccess, 0xFFFFFFFF}, // saturates instead of wrapping
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.position.sampleRate);
        m_positions.UpdatePosition(1, c.position, m_instance);
        // The odd starting value shows that a failed query writes 0 instead of leaving the
        // variable alone.
        u32 ms = 77;
        EXPECT_EQ(m_positions.GetPosition(1, &ms, false), c.result);
        EXPECT_EQ(ms, c.ms);
    }
    u32 ms = 77;
    EXPECT_EQ(m_positions.GetPosition(2, &ms, false), kAuFail);
    EXPECT_EQ(ms, 0u);
}

TEST_F(PositionRepository, ExtrapolationFollowsTheRateAndStopsAtTheLength)
{
    m_positions.AddEntry(1, m_instance);
    u32 ms = 77;
    EXPECT_EQ(m_positions.GetPosition(1, &ms, true), kAuFail) << "an added entry waits for its source's rate";
    m_positions.StampFrame(1);
    // 47904 samples at 48 per millisecond are 998 ms, only 2 ms short of the end. After the 5 ms
    // sleep, extrapolation would reach at least 1003 and is held at 1000, while the plain query
    // still answers 998.
    m_positions.UpdatePosition(1, {47904, 1.0f, 48000, 48000}, m_instance); // 998 ms of 1,000
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_positions.GetPosition(1, &ms, false), kAuSuccess);
    EXPECT_EQ(ms, 998u);
    EXPECT_EQ(m_positions.GetPosition(1, &ms, true), kAuSuccess);
    EXPECT_EQ(ms, 1000u) << "at least 5 ms later, held at the length";
    m_positions.SetRate(1, 0.0f); // paused from this frame's stamp on
    m_positions.StampFrame(2);
    // The rate of 0 multiplies the elapsed time away, so the sleep below adds nothing to the 500
    // ms that 24000 samples make.
    m_positions.UpdatePosition(1, {24000, 0.0f, 48000, 48000}, m_instance);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(m_positions.GetPosition(1, &ms, true), kAuSuccess);
    EXPECT_EQ(ms, 500u) << "a paused source does not move";
}

TEST_F(PositionRepository, AnEntryBelongsToTheInstanceThatMadeIt)
{
    // A second address, different from the first, plays the part of another instance. Its update
    // to 0 and its removal are both ignored, so the entry still reads 1000 ms until its own
    // instance removes it.
    const auto* other = reinterpret_cast<const CAuSoundInstance*>(&m_instance);
    m_positions.UpdatePosition(1, {48000, 1.0f, 96000, 48000}, m_instance);
    m_positions.UpdatePosition(1, {0, 1.0f, 96000, 48000}, other);
    m_positions.RemoveInstance(1, other);
    u32 ms = 0;
    EXPECT_EQ(m_positions.GetPosition(1, &ms, false), kAuSuccess);
    EXPECT_EQ(ms, 1000u);
    m_positions.RemoveInstance(1, m_instance);
    EXPECT_EQ(m_positions.PositionCount(), 0u);
}

TEST_F(PositionRepository, APostWithThePositionBitLosesItsEntryWhenItEnds)
{
    // This fixture has no playing manager of its own, so the test makes one and points the global
    // at the fixture's repository, through which the ending post drops its entry.
    CAuPlayingManager playing;
    g_auPositionRepository = &m_positions;
    ASSERT_EQ(playing.AddPlayingId(4, 1, 0, nullptr, nullptr, kAuPostFlagPlayPosition, nullptr), kAuSuccess);
    u32 flags = 0;
    playing.AddActive(4, &flags);
    EXPECT_EQ(flags, kAuPostFlagPlayPosition) << "the feature bit survives without a callback";
    m_positions.UpdatePosition(4, {4800, 1.0f, 48000, 48000}, m_instance);
    u32 ms = 0;
    EXPECT_EQ(m_positions.GetPosition(4, &ms, false), kAuSuccess);
    EXPECT_EQ(ms, 100u);
    // Takes pending from 1 to 0 while the active count is still 1, so the record and its position
    // stay until RemoveActive.
    playing.RemovePending(4);
    EXPECT_EQ(m_positions.PositionCount(), 1u) << "the instance still plays";
    playing.RemoveActive(4);
    EXPECT_EQ(m_positions.PositionCount(), 0u);
    playing.Term();
    g_auPositionRepository = nullptr;
}
} // namespace
} // namespace NZyrEngine
