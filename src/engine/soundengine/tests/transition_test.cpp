/*
 * Drives a list of timed value transitions frame by frame and checks what its users are told. A
 * test adds transitions to the fixture's list, steps the engine's frame counter with Run, and
 * reads the values, done flags and frames that the recorders collected. Between updates it may
 * pause, retarget or steal transitions, or drop their users. Recorders must stay alive until the
 * list is terminated, because Term still sends final values to them.
 */
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/transition.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// Records every value it receives, with the frame it came in.
struct SRecorder : IAuTransitionUser
{
    struct SValue
    {
        u64 word;
        f32 value;
        bool done;
        u32 frame;
    };
    void ReceiveValue(u64 word, f32 value, bool done) override { values.push_back({word, value, done, AuCurrentFrame()}); }
    std::vector<SValue> values;
};

class Transitions : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // The stealing tests rely on this capacity: they add exactly four transitions, so the next
        // Add finds the list full.
        ASSERT_EQ(m_list.Init(4), kAuSuccess);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the list ends while the base fixture is still up, and while
        // m_users can still take the final values.
        m_list.Term();
        AuPoolFixture::TearDown();
    }
    // Runs frames updates, advancing the frame counter first as the render step does.
    void Run(u32 frames)
    {
        for (u32 i = 0; i < frames; ++i)
            m_list.Update(++AuEngine().frameCount);
    }
    // Curve 4 is a straight line: one frame out of five gives 0.2 of the way. The trailing zeros
    // leave decibels and mirrorWhenFalling off, so a test that wants them sets them on the
    // returned struct.
    static AuTransitionParams Params(IAuTransitionUser* user, f32 start, f32 target, u32 ms, u32 curve = 4)
    {
        return AuTransitionParams{user, 0x77, start, target, ms, curve, 0, 0, 0};
    }
    // Declared before the list's users need it: they outlive the list's Term in TearDown.
    SRecorder m_users[5];
    CAuTransitionList m_list;
};

TEST_F(Transitions, HundredMillisecondsLastFiveFrames)
{
    EXPECT_EQ(AuMsToFrames(100), 5u);
    EXPECT_EQ(AuMsToFrames(0), 0u);
    SRecorder& user = m_users[0];
    ASSERT_NE(m_list.Add(Params(&user, 0, 1, 100), true, 0), nullptr);
    // One update more than the duration: the sixth must send nothing, because the transition
    // finished at frame 5 and left the list.
    Run(6);
    ASSERT_EQ(user.values.size(), 5u);
    EXPECT_FLOAT_EQ(user.values[0].value, 0.2f);
    EXPECT_TRUE(user.values[4].done);
    EXPECT_EQ(user.values[4].frame, 5u);
    EXPECT_EQ(user.values[4].value, 1.0f);
    EXPECT_EQ(m_list.Count(0), 0u);
}

TEST_F(Transitions, ZeroDurationReachesItsTargetAtTheFirstUpdate)
{
    SRecorder& user = m_users[0];
    m_list.Add(Params(&user, 3, 7, 0), true, 0);
    // No start value is sent first; the single update delivers 7 and the done flag together.
    Run(1);
    ASSERT_EQ(user.values.size(), 1u);
    EXPECT_EQ(user.values[0].value, 7.0f);
    EXPECT_TRUE(user.values[0].done);
}

TEST_F(Transitions, NotStartedTransitionsWaitInStateCreated)
{
    SRecorder& user = m_users[0];
    CAuTransition* transition = m_list.Add(Params(&user, 0, 1, 100), false, 0);
    // Ten updates are twice the duration, so a transition that ran without being started would
    // have finished by now.
    Run(10);
    EXPECT_TRUE(user.values.empty());
    EXPECT_EQ(transition->State(), EAuTransitionState::Created);
}

TEST_F(Transitions, DecibelModeMovesInLinearGainAndReportsDecibels)
{
    SRecorder& user = m_users[0];
    AuTransitionParams params = Params(&user, -6, 0, 100);
    params.decibels = 1;
    m_list.Add(params, true, 0);
    Run(5);
    ASSERT_EQ(user.values.size(), 5u);
    // Halfway in gain between 0.5007 and 0.999 is about 0.70, i.e. about -3.1 dB, not the -3.6 dB of a decibel ramp.
    EXPECT_NEAR(user.values[1].value, AuLinToDb(0.500668f + (0.999039f - 0.500668f) * 0.4f), 1e-4f);
    // The tolerance is wide because the target gain above is 0.999039 rather than 1, which is
    // about -0.008 dB.
    EXPECT_NEAR(user.values[4].value, 0.0f, 0.05f);
}

TEST_F(Transitions, MirrorFlagTurnsFallingCurves)
{
    struct SCase
    {
        u32 curve;
        f32 start;
        f32 target;
        u32 expected;
    };
    // Of the falling cases, curves 0, 2 and 4 become 8 minus the curve, so 4 maps to itself, while
    // 3 and 5 are left as they are. The last case rises from 0 to 1 and keeps its curve despite
    // the flag.
    const SCase cases[] = {{0, 1, 0, 8}, {2, 1, 0, 6}, {4, 1, 0, 4}, {3, 1, 0, 3}, {5, 1, 0, 5}, {0, 0, 1, 0}};
    for (const SCase& c : cases)
    {
        SRecorder& user = m_users[0];
        AuTransitionParams params = Params(&user, c.start, c.target, 100, c.curve);
        params.mirrorWhenFalling = 1;
        CAuTransition* transition = m_list.Add(params, true, 0);
        ASSERT_NE(transition, nullptr);
        EXPECT_EQ(transition->Curve(), c.expected) << c.curve;
        // Dropping the only user finishes the transition, and the update after it clears it from
        // the list. Six cases pass through four slots, so without this a later Add would meet a
        // full list.
        m_list.RemoveUser(transition, &user);
        Run(1);
    }
}

TEST_F(Transitions, DownwardRetargetMirrorsTheCurve)
{
    SRecorder& user = m_users[0];
    CAuTransition* transition = m_list.Add(Params(&user, 0, 10, 100, 2), true, 0);
    Run(2);
    // The value is on its way up to 10 and now has to fall to 1, so curve 2 turns into 8 - 2 = 6,
    // although mirrorWhenFalling was never set here. The new run starts at the current frame, 2,
    // and lasts five frames, so Run(5) just reaches its end at frame 7.
    m_list.Retarget(transition, 0x77, 1, 100, 2, 0);
    EXPECT_EQ(transition->Curve(), 6u);
    EXPECT_EQ(transition->StartFrame(), 2u);
    Run(5);
    EXPECT_EQ(user.values.back().value, 1.0f);
    EXPECT_TRUE(user.values.back().done);
}

TEST_F(Transitions, RetargetOfAFadeWordNeverExtendsItsEnd)
{
    SRecorder& user = m_users[0];
    AuTransitionParams params = Params(&user, 0, 1, 100);
    params.word = kAuTransitionFadeWordA;
    CAuTransition* transition = m_list.Add(params, true, 0);
    Run(3);
    m_list.Retarget(transition, kAuTransitionFadeWordA, 0.5f, 1000, 4, 0);
    // Three of the five frames have passed, so two remain, and the fade word keeps that end
    // although 1000 ms was asked for. The same request with an ordinary word takes the full new
    // duration.
    EXPECT_EQ(transition->Duration(), 2u);
    m_list.Retarget(transition, 0x77, 0.5f, 1000, 4, 0);
    EXPECT_EQ(transition->Duration(), AuMsToFrames(1000));
}

TEST_F(Transitions, RelativeRetargetInDecibelsAddsDecibels)
{
    SRecorder& user = m_users[0];
    AuTransitionParams params = Params(&user, -6, -6, 0);
    params.decibels = 1;
    CAuTransition* transition = m_list.Add(params, true, 0);
    // Start and target are both -6, so the sum is -12 whether the offset builds on the current
    // value or on the old target.
    m_list.Retarget(transition, 0x77, -6, 0, 4, CAuTransitionList::kRelative);
    Run(1);
    ASSERT_EQ(user.values.size(), 1u);
    EXPECT_NEAR(user.values[0].value, -12.0f, 0.05f);
}

TEST_F(Transitions, PausedTenFramesFinishesTenFramesLater)
{
    SRecorder& user = m_users[0];
    CAuTransition* transition = m_list.Add(Params(&user, 0, 1, 100), true, 0);
    Run(2);
    m_list.Pause(transition);
    Run(10);
    m_list.Resume(transition);
    Run(10);
    // Frames 1 and 2 ran, 3 to 12 were spent paused, and the three frames still owed are 13, 14
    // and 15.
    EXPECT_EQ(user.values.back().frame, 15u);
    EXPECT_TRUE(user.values.back().done);
    for (size_t i = 0; i + 1 < user.values.size(); ++i)
        EXPECT_FALSE(user.values[i].done);
    // A resume before the pause was applied cancels it, and the reverse.
    CAuTransition* other = m_list.Add(Params(&user, 0, 1, 100), true, 0);
    m_list.Pause(other);
    // Pause only files a request, which the next update would apply. Resume returns the state it
    // found, not the new one, so the result is PauseRequested while State() already reads Running.
    EXPECT_EQ(m_list.Resume(other), EAuTransitionState::PauseRequested);
    EXPECT_EQ(other->State(), EAuTransitionState::Running);
}

TEST_F(Transitions, AFullListStealsTheGreatestProgressEarlierOfEquals)
{
    SRecorder* users = m_users;
    CAuTransition* transitions[4];
    const u32 durations[] = {1000, 100, 100, 1000};
    for (int i = 0; i < 4; ++i)
    {
        // Each target is 10 plus the index, so the final value a user receives tells which
        // transition was stolen: 11 belongs to index 1.
        AuTransitionParams params = Params(&users[i], 0, 10.0f + i, durations[i]);
        transitions[i] = m_list.Add(params, true, 0);
        ASSERT_NE(transitions[i], nullptr);
    }
    Run(2);
    // The two 100 ms transitions are at equal progress (2/5); the earlier one, index 1, is stolen.
    CAuTransition* reused = m_list.Add(Params(&users[4], 0, 1, 100), true, 0);
    EXPECT_EQ(reused, transitions[1]);
    ASSERT_FALSE(users[1].values.empty());
    EXPECT_EQ(users[1].values.back().value, 11.0f);
    EXPECT_TRUE(users[1].values.back().done);
    // The stolen object is reused in place: its old user was told the target with done set and
    // then dropped, leaving just the new one.
    EXPECT_EQ(reused->UserCount(), 1u);
    EXPECT_EQ(m_list.Count(0), 4u);
}

TEST_F(Transitions, StealsOfOneFrameTakeTheFirstOfTheFreshOnesAndAfterAnUpdateTheFurthestOn)
{
    SRecorder extra[2];
    CAuTransition* transitions[4];
    const u32 durations[] = {1000, 1000, 100, 1000};
    for (int i = 0; i < 4; ++i)
    {
        transitions[i] = m_list.Add(Params(&m_users[i], 0, 10.0f + i, durations[i]), true, 0);
        ASSERT_NE(transitions[i], nullptr);
    }
    // Nothing has moved yet: the first item goes, and the last takes its place.
    EXPECT_EQ(m_list.Add(Params(&m_users[4], 0, 1, 1000), true, 0), transitions[0]);
    // After the first steal the order is 3, 1, 2 and then the new one, so the first item is now
    // the transition added last in the loop.
    EXPECT_EQ(m_list.Add(Params(&extra[0], 0, 1, 1000), true, 0), transitions[3]);
    ASSERT_FALSE(m_users[3].values.empty());
    EXPECT_TRUE(m_users[3].values.back().done);
    // Once the list has moved on, the furthest on goes again: the 100 ms one, not the first.
    Run(2);
    EXPECT_EQ(m_list.Add(Params(&extra[1], 0, 1, 1000), true, 0), transitions[2]);
    ASSERT_FALSE(m_users[2].values.empty());
    EXPECT_EQ(m_users[2].values.back().value, 12.0f);
    EXPECT_TRUE(m_users[2].values.back().done);
    EXPECT_TRUE(m_users[1].values.empty() || !m_users[1].values.back().done);
    // The extra recorders are locals and die with the test body, before TearDown runs. The list
    // has to send its final values while they still exist.
    m_list.Term();
}

TEST_F(Transitions, RemovingTheLastUserEndsTheTransitionSilently)
{
    SRecorder& a = m_users[1];
    SRecorder& b = m_users[2];
    CAuTransition* transition = m_list.Add(Params(&a, 0, 1, 100), true, 0);
    EXPECT_EQ(m_list.AddUser(transition, &b), kAuSuccess);
    // A user can be registered only once per transition, so the second attempt fails and one
    // RemoveUser is enough to take b off.
    EXPECT_EQ(m_list.AddUser(transition, &b), kAuFail);
    EXPECT_EQ(m_list.RemoveUser(transition, &a), kAuSuccess);
    EXPECT_EQ(m_list.RemoveUser(transition, &a), kAuNotThere);
    EXPECT_EQ(m_list.RemoveUser(transition, &b), kAuSuccess);
    // The state changes as soon as the last user leaves, without waiting for an update. The update
    // that follows clears the item and sends no final value, unlike a steal or Term.
    EXPECT_EQ(transition->State(), EAuTransitionState::Finished);
    Run(1);
    EXPECT_TRUE(a.values.empty());
    EXPECT_TRUE(b.values.empty());
    EXPECT_EQ(m_list.Count(0), 0u);
}

TEST_F(Transitions, StateListPausesAsAGroupAndTermDeliversTargets)
{
    SRecorder& user = m_users[0];
    // The last argument selects list 1, while the other tests use list 0.
    CAuTransition* state = m_list.Add(Params(&user, 0, 5, 100), true, 1);
    m_list.PauseAll();
    Run(3);
    // The pause takes hold before the first value goes out, so three updates leave the recorder
    // empty.
    EXPECT_EQ(state->State(), EAuTransitionState::Paused);
    EXPECT_TRUE(user.values.empty());
    m_list.ResumeAll();
    Run(1);
    ASSERT_EQ(user.values.size(), 1u);
    // Only one of five frames has run, so the 5 comes from Term jumping to the target, not from
    // the curve.
    m_list.Term();
    EXPECT_EQ(user.values.back().value, 5.0f);
    EXPECT_TRUE(user.values.back().done);
    // Gives TearDown an initialised list to terminate.
    ASSERT_EQ(m_list.Init(4), kAuSuccess);
}
} // namespace
} // namespace NZyrEngine
