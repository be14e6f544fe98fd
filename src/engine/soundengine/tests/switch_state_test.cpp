/*
 * Drives the switch and state managers directly and checks what their listeners and bound nodes
 * are told, in which order and how often. Switch values are set for one object or globally, or
 * follow a game parameter through a curve. A state change either fades a node's properties or,
 * with the transition skipped, waits for the next update, which Run performs. While a property
 * fades or waits, the node holds one activity for it, and the count must come back to 0. The later
 * tests bind, unbind, destroy or remove groups from inside the nodes' own calls, to check that a
 * walk over the bindings survives it. Triggers and preparations with their rollback close the
 * file.
 */
#include "game_sync_fixture.h"

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records the values it is told; an optional action runs inside the first notice.
struct SGroupRecorder : CAuGroupListener
{
    void GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck*) override
    {
        values.push_back(value);
        // Null for a global change, otherwise the object whose value changed.
        objects.push_back(key.gameObject);
        if (during)
        {
            // The action is moved out and the member cleared before the call. A notice that
            // arrives while the action runs therefore cannot start it again, and the action may
            // set a new one without destroying itself.
            auto action = std::move(during);
            during = nullptr;
            action();
        }
    }
    std::vector<u32> values;
    std::vector<CAuGameObject*> objects;
    std::function<void()> during;
};

// None of the values is 0, because GetSwitch and GetState return 0 when there is no value.
constexpr u32 kA = 0xA;
constexpr u32 kB = 0xB;
constexpr u32 kC = 0xC;

using Switches = AuGameSyncFixture;

TEST_F(Switches, ConstantSegmentsOfADrivenGroupPickTheLastPointAtOrBelow)
{
    // Each constant segment holds its value up to the next point: 49.9 still gives A, 50 gives B.
    // Below the first point the first value holds, so -10 gives A, and past the last point the
    // last one does, so 150 gives C.
    const AuSwitchBankPoint points[] = {{0, kA, kAuCurveConstant}, {50, kB, kAuCurveConstant},
                                        {100, kC, kAuCurveConstant}};
    ASSERT_EQ(m_switches.SetGameParamBinding(1, 30, 0, points, 3), kAuSuccess);
    const struct
    {
        // The inputs jump up and down on purpose, so a result that depended on the previous
        // segment would show.
        f32 value;
        u32 expected;
    } cases[] = {{49.9f, kA}, {50, kB}, {150, kC}, {-10, kA}, {100, kC}, {0, kA}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_params.SetValueNow(30, c.value, AuGameParamKey{}), kAuSuccess);
        EXPECT_EQ(m_switches.GetSwitch(1, AuGameParamKey{}), c.expected) << c.value;
    }
}

TEST_F(Switches, DrivenIndexChangesReachListenersOnlyWhenTheSwitchChanges)
{
    const AuSwitchBankPoint points[] = {{0, kA, kAuCurveConstant}, {50, kB, kAuCurveConstant}};
    ASSERT_EQ(m_switches.SetGameParamBinding(2, 31, 0, points, 2), kAuSuccess);
    SGroupRecorder listener;
    ASSERT_EQ(m_switches.SubscribeListener(&listener, 2), kAuSuccess);
    // 10 lies in the same segment as the starting value, so the parameter moves but the switch
    // index does not, and no notice goes out.
    ASSERT_EQ(m_params.SetValueNow(31, 10, AuGameParamKey{}), kAuSuccess);
    EXPECT_TRUE(listener.values.empty()) << "still A";
    // The parameter is set for one object only: the notice carries that object, and the other one
    // keeps reading A.
    ASSERT_EQ(m_params.SetValueNow(31, 60, AuGameParamKey::ForObject(m_x)), kAuSuccess);
    ASSERT_EQ(listener.values.size(), 1u);
    EXPECT_EQ(listener.values[0], kB);
    EXPECT_EQ(listener.objects[0], m_x);
    EXPECT_EQ(m_switches.GetSwitch(2, AuGameParamKey::ForObject(m_x)), kB);
    EXPECT_EQ(m_switches.GetSwitch(2, AuGameParamKey::ForObject(m_y)), kA);
    // A switch set on a driven group is kept but has no effect.
    ASSERT_EQ(m_switches.SetSwitch(2, kC, m_x), kAuSuccess);
    EXPECT_EQ(listener.values.size(), 1u);
    EXPECT_EQ(m_switches.GetSwitch(2, AuGameParamKey::ForObject(m_x)), kB);
    // The listener is local to the test while the manager belongs to the fixture, so it has to be
    // unsubscribed before it goes out of scope.
    m_switches.UnsubscribeListener(&listener);
}

TEST_F(Switches, ANonFiniteOutputNamesNoSwitchAndTellsNobody)
{
    // The segments are linear here, so that the output is computed from the input and a NaN can
    // come through.
    const AuSwitchBankPoint points[] = {{0, kA, kAuCurveLinear}, {50, kB, kAuCurveLinear}};
    ASSERT_EQ(m_switches.SetGameParamBinding(3, 32, 0, points, 2), kAuSuccess);
    SGroupRecorder listener;
    ASSERT_EQ(m_switches.SubscribeListener(&listener, 3), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(32, std::nanf(""), AuGameParamKey{}), kAuSuccess);
    EXPECT_EQ(m_switches.GetSwitch(3, AuGameParamKey{}), 0u);
    EXPECT_TRUE(listener.values.empty());
    // ~0u is the index that names no switch. Finite outputs are cut to whole numbers, not rounded:
    // 1.9 gives index 1.
    EXPECT_EQ(AuDrivenSwitchIndex(std::nanf("")), ~0u);
    EXPECT_EQ(AuDrivenSwitchIndex(INFINITY), ~0u);
    EXPECT_EQ(AuDrivenSwitchIndex(1.9f), 1u);
    m_switches.UnsubscribeListener(&listener);
}

TEST_F(Switches, ObjectSwitchBeatsTheGlobalOneAndSettingAgainNotifiesAgain)
{
    SGroupRecorder listener;
    ASSERT_EQ(m_switches.SubscribeListener(&listener, 4), kAuSuccess);
    ASSERT_EQ(m_switches.SetSwitch(4, kA, nullptr), kAuSuccess);
    ASSERT_EQ(m_switches.SetSwitch(4, kB, m_x), kAuSuccess);
    ASSERT_EQ(m_switches.SetSwitch(4, kB, m_x), kAuSuccess);
    EXPECT_EQ(m_switches.GetSwitch(4, AuGameParamKey::ForObject(m_x)), kB);
    EXPECT_EQ(m_switches.GetSwitch(4, AuGameParamKey::ForObject(m_y)), kA);
    // Both sets of B are told, although the second changes nothing. A driven group differs: it
    // stays silent while its index is the same.
    EXPECT_EQ(listener.values, (std::vector<u32>{kA, kB, kB}));
    EXPECT_EQ(m_switches.GetSwitch(99, AuGameParamKey{}), 0u);
    // Without a value of its own the object falls back to the global one, here A.
    m_switches.RemoveObjectValues(m_x);
    EXPECT_EQ(m_switches.GetSwitch(4, AuGameParamKey::ForObject(m_x)), kA);
    m_switches.UnsubscribeListener(&listener);
}

TEST_F(Switches, SubscriptionChangesDuringANoticeWaitForItsEnd)
{
    SGroupRecorder first;
    SGroupRecorder second;
    // Ordered by address: make "first" the one told first whatever the stack layout.
    SGroupRecorder* early = &first < &second ? &first : &second;
    SGroupRecorder* late = early == &first ? &second : &first;
    ASSERT_EQ(m_switches.SubscribeListener(early, 5), kAuSuccess);
    ASSERT_EQ(m_switches.SubscribeListener(late, 5), kAuSuccess);
    // The early one moves to group 6 and drops the late one: the late one is skipped at once, the move waits.
    early->during = [&] {
        // A listener has one subscription, so subscribing to group 6 replaces the one to group 5.
        // That is why one subscription is left afterwards and why the later change of group 5 to B
        // goes unheard.
        EXPECT_EQ(m_switches.SubscribeListener(early, 6), kAuSuccess);
        m_switches.UnsubscribeListener(late);
    };
    ASSERT_EQ(m_switches.SetSwitch(5, kA, nullptr), kAuSuccess);
    EXPECT_EQ(early->values.size(), 1u);
    // The late listener was still due in this same notice when it was dropped, and it must not be
    // called any more.
    EXPECT_TRUE(late->values.empty());
    EXPECT_EQ(m_switches.SubscriptionCount(), 1u);
    ASSERT_EQ(m_switches.SetSwitch(5, kB, nullptr), kAuSuccess);
    EXPECT_EQ(early->values.size(), 1u);
    ASSERT_EQ(m_switches.SetSwitch(6, kC, nullptr), kAuSuccess);
    EXPECT_EQ(early->values.back(), kC);
    m_switches.UnsubscribeListener(early);
    EXPECT_EQ(m_switches.SubscriptionCount(), 0u);
}

// A node bound to a state group: each state's values come from a table; activity is counted.
struct SBoundNode : CAuStateBinding
{
    // The first matching entry wins. When the state has no entry for the property, the result is
    // false and *value is left as it was; the tests below expect such a property to go to 0.
    bool StateValue(u32 state, u32 property, f32* value) const override
    {
        for (const auto& entry : table)
        {
            if (entry.state == state && entry.property == property)
            {
                *value = entry.value;
                return true;
            }
        }
        return false;
    }
    // A refusal counts nothing, so the caller must not answer it with a DecrementActivity; the
    // count would otherwise drop below 0 and the tests would see it.
    bool IncrementActivity() override
    {
        if (refuseActivity)
            return false;
        ++activity;
        return true;
    }
    void DecrementActivity() override { --activity; }
    void NotifyParamsChanged() override { ++refreshes; }
    struct SEntry
    {
        u32 state;
        u32 property;
        f32 value;
    };
    std::vector<SEntry> table;
    // One for each property that is fading or waiting, so 2 when both pitch and volume are under
    // way.
    int activity = 0;
    // Counts the notices of changed parameters. The tests compare it with an earlier reading to
    // prove that several properties arrive with a single notice.
    int refreshes = 0;
    bool refuseActivity = false;
};

class States : public AuGameSyncFixture
{
protected:
    static constexpr u32 kGroup = 40;
    void SetUp() override
    {
        AuGameSyncFixture::SetUp();
        ASSERT_EQ(m_states.AddStateGroup(kGroup), kAuSuccess);
        ASSERT_EQ(m_states.SetDefaultTransitionTime(kGroup, 500), kAuSuccess);
        // The last argument keeps the pair one-way: A to B takes 2000 ms, while B to A falls back
        // to the default of 500 ms.
        ASSERT_EQ(m_states.SetTransitionTime(kGroup, kA, kB, 2000, false), kAuSuccess);
        // Property 2 is the pitch and property 0 the volume. A has no volume entry, so going from
        // A to B moves two properties, the pitch from 100 to -100 and the volume from 0 to -6.
        m_node.table = {{kA, 2, 100.0f}, {kB, 2, -100.0f}, {kB, 0, -6.0f}};
        ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_node), kAuSuccess);
    }
    void TearDown() override
    {
        // The node is a member of the test, so it leaves the group while both still exist and
        // before the base fixture is torn down.
        m_states.UnregisterStateNode(kGroup, &m_node);
        AuGameSyncFixture::TearDown();
    }
    // Moves to state a at once, with every fade finished.
    void Settle(u32 state)
    {
        // The third argument skips the transition, the fourth the listeners and the hook. A test
        // can thus subscribe a listener before settling and still find it with no values.
        m_states.SetState(kGroup, state, true, true);
        Run(200);
    }
    SBoundNode m_node;
};

TEST_F(States, PairTimesApplyOneWayAndTheDefaultOtherwise)
{
    Settle(kA);
    EXPECT_EQ(m_node.Value(2).value, 100.0f);
    m_states.SetState(kGroup, kB, false, false);
    ASSERT_NE(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.Value(2).transition->Duration(), AuMsToFrames(2000));
    EXPECT_EQ(m_node.activity, 2) << "pitch and volume fade";
    Run(AuMsToFrames(2000));
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
    // Compared with a tolerance because the volume fades through decibel conversions, while the
    // pitch arrives exactly.
    EXPECT_NEAR(m_node.Value(0).value, -6.0f, 0.05f);
    EXPECT_EQ(m_node.activity, 0);
    m_states.SetState(kGroup, kA, false, false);
    ASSERT_NE(m_node.Value(2).transition, nullptr);
    // The pair time was set for A to B only, so the way back uses the group's default.
    EXPECT_EQ(m_node.Value(2).transition->Duration(), AuMsToFrames(500));
    Run(AuMsToFrames(500));
    EXPECT_EQ(m_node.Value(2).value, 100.0f);
    EXPECT_NEAR(m_node.Value(0).value, 0.0f, 0.05f) << "a property the state lacks reads 0 (dB, fast conversions)";
    EXPECT_EQ(m_states.GetState(kGroup), kA);
}

TEST_F(States, SettingTheCurrentStateAgainDoesNothing)
{
    SGroupRecorder listener;
    ASSERT_EQ(m_states.AddGroupListener(&listener, kGroup), kAuSuccess);
    Settle(kA);
    const int refreshes = m_node.refreshes;
    // Neither flag is set, so this would be an ordinary fade with notices if the state were a
    // different one.
    m_states.SetState(kGroup, kA, false, false);
    EXPECT_TRUE(listener.values.empty());
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.refreshes, refreshes);
    m_states.RemoveGroupListener(&listener);
}

TEST_F(States, SkippingExtraProcessingStillFadesButTellsNoListener)
{
    SGroupRecorder listener;
    ASSERT_EQ(m_states.AddGroupListener(&listener, kGroup), kAuSuccess);
    // The hook lambda captures nothing, so the counter must be static; it is reset by hand because
    // a static keeps its value when the test is repeated.
    static int hookCalls = 0;
    hookCalls = 0;
    // The comma expression counts the call and returns true, which would defer the change. The
    // state still becomes B below, so the hook was not asked.
    m_states.SetStateChangeHook([](u32, u32) { return ++hookCalls, true; });
    Settle(kA);
    m_states.SetState(kGroup, kB, false, true);
    EXPECT_TRUE(listener.values.empty());
    EXPECT_EQ(hookCalls, 0);
    ASSERT_NE(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_states.GetState(kGroup), kB);
    m_states.RemoveGroupListener(&listener);
}

TEST_F(States, AChangeTheMusicHookDefersKeepsTheOldStateAfterOneNotice)
{
    Settle(kA);
    SGroupRecorder listener;
    ASSERT_EQ(m_states.AddGroupListener(&listener, kGroup), kAuSuccess);
    // Returning true defers the change: the listeners have been told B, but the state stays A and
    // no fade starts.
    m_states.SetStateChangeHook([](u32, u32) { return true; });
    m_states.SetState(kGroup, kB, false, false);
    EXPECT_EQ(m_states.GetState(kGroup), kA);
    EXPECT_EQ(listener.values, (std::vector<u32>{kB}));
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    // The music side applies it later with skip transition: the listeners hear it a second time.
    m_states.SetState(kGroup, kB, true, false);
    EXPECT_EQ(m_states.GetState(kGroup), kB);
    EXPECT_EQ(listener.values.size(), 2u);
    Run(1);
    EXPECT_EQ(m_node.Value(2).value, -100.0f) << "skip transition applies in 0 frames at the next update";
    m_states.RemoveGroupListener(&listener);
}

TEST_F(States, AListenerRemovingItselfIsNotCalledAgain)
{
    SGroupRecorder leaving;
    SGroupRecorder staying;
    ASSERT_EQ(m_states.AddGroupListener(&leaving, kGroup), kAuSuccess);
    ASSERT_EQ(m_states.AddGroupListener(&staying, kGroup), kAuSuccess);
    // Also listed under a group that was never added, which listeners may do. RemoveGroupListener
    // names no group, so the removal does not depend on which one is being told.
    ASSERT_EQ(m_states.AddGroupListener(&leaving, kGroup + 1), kAuSuccess);
    leaving.during = [&] { m_states.RemoveGroupListener(&leaving); };
    m_states.SetState(kGroup, kA, false, false);
    m_states.SetState(kGroup, kB, false, false);
    EXPECT_EQ(leaving.values, (std::vector<u32>{kA}));
    // The listener that stays hears both changes: a removal during the notice must not make the
    // walk skip its neighbour.
    EXPECT_EQ(staying.values, (std::vector<u32>{kA, kB}));
    m_states.RemoveGroupListener(&staying);
}

TEST_F(States, ChangesOfNoTimeArriveTogetherAtTheNextUpdateWithTheirLastTarget)
{
    Settle(kA);
    const int refreshes = m_node.refreshes;
    // Skipping the transition: nothing moves before the update, and the activity is counted meanwhile.
    m_states.SetState(kGroup, kB, true, true);
    EXPECT_EQ(m_node.Value(2).value, 100.0f);
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    // Pitch and volume each hold one activity while they wait, although no transition exists yet.
    EXPECT_EQ(m_node.activity, 2);
    // A second change before the update takes the place of the first: only its values arrive, in one refresh.
    m_node.table.push_back({kC, 2, 50.0f});
    m_states.SetState(kGroup, kC, true, true);
    Run(1);
    EXPECT_EQ(m_node.Value(2).value, 50.0f);
    EXPECT_EQ(m_node.Value(0).value, 0.0f) << "C has no volume: B's -6 never arrives";
    EXPECT_EQ(m_node.activity, 0);
    EXPECT_EQ(m_node.refreshes, refreshes + 1);
    // A timed change after a waiting one fades from the value the node has, keeping the activity counted.
    m_states.SetState(kGroup, kB, true, true);
    // The node stands at pitch 50 and volume 0, since the waiting B never arrived. For A only the
    // pitch has to move, so the activity held for the volume is given back.
    m_states.SetState(kGroup, kA, false, false);
    ASSERT_NE(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.activity, 1) << "the pitch fades from 50 to 100; the volume's change to -6 is gone";
    Run(AuMsToFrames(500));
    EXPECT_EQ(m_node.Value(2).value, 100.0f);
    EXPECT_EQ(m_node.Value(0).value, 0.0f);
    EXPECT_EQ(m_node.activity, 0);
}

TEST_F(States, AChangeOfNoTimeReachesABindingStillListedWithNothingWaiting)
{
    Settle(kA);
    const int refreshes = m_node.refreshes;
    // A change of no time, then a timed one back to the values the node has: nothing waits or moves any more,
    // but the binding is still on the list of the coming update.
    m_states.SetState(kGroup, kB, true, true);
    // A's values, pitch 100 and volume 0, are those the node already has. Both waiting changes are
    // therefore dropped and both activities returned without any fade.
    m_states.SetState(kGroup, kA, false, false);
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.activity, 0);
    // Another change of no time before the update waits once and arrives once.
    m_states.SetState(kGroup, kB, true, true);
    // 2 and not more: the binding is still listed from the first change and must not be listed or
    // counted a second time.
    EXPECT_EQ(m_node.activity, 2);
    Run(1);
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
    EXPECT_EQ(m_node.Value(0).value, -6.0f);
    EXPECT_EQ(m_node.activity, 0);
    EXPECT_EQ(m_node.refreshes, refreshes + 1);
}

TEST_F(States, ABindingThatLeavesDropsItsWaitingChanges)
{
    Settle(kA);
    m_states.SetState(kGroup, kB, true, true);
    EXPECT_EQ(m_node.activity, 2);
    m_states.UnregisterStateNode(kGroup, &m_node);
    EXPECT_EQ(m_node.activity, 0) << "the activity held is given back";
    Run(1);
    // Leaving drops the waiting values and does not apply them, so the pitch keeps its old 100.
    EXPECT_EQ(m_node.Value(2).value, 100.0f);
    // Bound again, so that TearDown finds the node as SetUp left it.
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_node), kAuSuccess);
}

TEST_F(States, ARefusedActivityAppliesTheValueAtOnce)
{
    Settle(kA);
    m_node.refuseActivity = true;
    // A timed change that cannot hold an activity has nothing to keep a fade running, so its
    // values are taken on the spot.
    m_states.SetState(kGroup, kB, false, false);
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
    EXPECT_EQ(m_node.activity, 0) << "nothing counted, nothing given back";
    // Several updates with the activity still refused: a fade or a waiting change left behind
    // would move the value or unbalance the count.
    Run(5);
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
}

TEST_F(States, ARefusedActivityTakesAChangeOfNoTimeAtOnceWithOneNotice)
{
    Settle(kA);
    const int refreshes = m_node.refreshes;
    m_node.refuseActivity = true;
    m_states.SetState(kGroup, kB, true, true);
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
    EXPECT_EQ(m_node.Value(0).value, -6.0f);
    EXPECT_EQ(m_node.activity, 0);
    EXPECT_EQ(m_node.refreshes, refreshes + 1) << "one notice for both properties";
    Run(1);
    EXPECT_EQ(m_node.refreshes, refreshes + 1) << "nothing waited for the update";
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
}

TEST_F(States, AChangeOfNoTimeWaitsForSomePropertiesAndRetargetsTheMovingOnes)
{
    // Only the pitch fades from A to B; C changes the volume, which waits, and the pitch, which is moving.
    m_node.table = {{kA, 2, 100.0f}, {kB, 2, -100.0f}, {kC, 0, -6.0f}, {kC, 2, 50.0f}};
    Settle(kA);
    m_states.SetState(kGroup, kB, false, false);
    ASSERT_NE(m_node.Value(2).transition, nullptr);
    // B has no volume entry in this table and the volume is already 0, so the pitch alone moves.
    EXPECT_EQ(m_node.activity, 1);
    Run(10);
    // The volume starts waiting and adds an activity. The pitch already holds one for its fade and
    // keeps it, so the total is 2, not 3.
    m_states.SetState(kGroup, kC, true, true);
    EXPECT_EQ(m_node.activity, 2) << "the fade and the waiting volume";
    EXPECT_EQ(m_node.Value(0).value, 0.0f) << "the volume waits for the update";
    Run(1);
    EXPECT_EQ(m_node.Value(0).value, -6.0f);
    EXPECT_EQ(m_node.Value(2).value, 50.0f) << "the fade was retargeted to arrive at once";
    EXPECT_EQ(m_node.Value(2).transition, nullptr);
    EXPECT_EQ(m_node.activity, 0);
}

TEST_F(States, ChangesWaitingInARemovedGroupStillArriveAndGiveTheirActivityBack)
{
    Settle(kA);
    m_states.SetState(kGroup, kB, true, true);
    EXPECT_EQ(m_node.activity, 2);
    // The group goes while its change still waits. What waits belongs to the binding, so the next
    // update must deliver it without the group.
    m_states.RemoveStateGroups(false);
    Run(1);
    EXPECT_EQ(m_node.activity, 0);
    EXPECT_EQ(m_node.Value(2).value, -100.0f);
    EXPECT_EQ(m_node.Value(0).value, -6.0f);
}

// Three bound nodes whose calls can run an action, for the walks over a group's bindings.
struct SHookedNode : SBoundNode
{
    // The hook runs before this property is counted, so an unbinding made in the first call finds
    // nothing of the change to give back. std::exchange clears the hook first, so it runs once
    // even if the action leads back here.
    bool IncrementActivity() override
    {
        if (onIncrement)
            std::exchange(onIncrement, nullptr)();
        // Refuses a single call; the next property of the same change is accepted again.
        if (std::exchange(refuseNext, false))
            return false;
        return SBoundNode::IncrementActivity();
    }
    // Counts down before the hook runs, so the action sees the activity as already returned.
    void DecrementActivity() override
    {
        SBoundNode::DecrementActivity();
        if (onDecrement)
            std::exchange(onDecrement, nullptr)();
    }
    std::function<void()> onIncrement;
    std::function<void()> onDecrement;
    bool refuseNext = false;
};

class StateWalks : public AuGameSyncFixture
{
protected:
    static constexpr u32 kGroup = 41;
    void SetUp() override
    {
        AuGameSyncFixture::SetUp();
        ASSERT_EQ(m_states.AddStateGroup(kGroup), kAuSuccess);
        for (SHookedNode& node : m_nodes)
        {
            // B gives pitch and volume, A and C a pitch only. Going to B from A moves two
            // properties, and going on to C takes the volume back to 0.
            node.table = {{kA, 2, 100.0f}, {kB, 2, -100.0f}, {kB, 0, -6.0f}, {kC, 2, 50.0f}};
            ASSERT_EQ(m_states.RegisterStateNode(kGroup, &node), kAuSuccess);
        }
        // Delivered by the update that follows, so every test starts with the three nodes at pitch
        // 100, volume 0 and no activity.
        m_states.SetState(kGroup, kA, true, true);
        Run(1);
    }
    void TearDown() override
    {
        // Some tests leave a node unbound or remove the group altogether; the results are ignored
        // here because such an unbinding has nothing to do.
        for (SHookedNode& node : m_nodes)
            m_states.UnregisterStateNode(kGroup, &node);
        AuGameSyncFixture::TearDown();
    }
    // Bound in index order and walked newest first, that is 2, 1, 0, which makes m_nodes[1] the
    // second whichever end a walk starts from.
    SHookedNode m_nodes[3];
};

TEST_F(StateWalks, ANodeLeavingFromItsOwnCallEndsNoWalk)
{
    // The middle binding is walked second and unlinks itself from its first activity call.
    m_nodes[1].onIncrement = [&] { m_states.UnregisterStateNode(kGroup, &m_nodes[1]); };
    m_states.SetState(kGroup, kB, true, true);
    Run(1);
    // The node that left is included: its change was already being walked when it unlinked itself,
    // so it still receives B. Only the next change passes it by.
    for (const SHookedNode& node : m_nodes)
    {
        EXPECT_EQ(node.Value(2).value, -100.0f);
        EXPECT_EQ(node.Value(0).value, -6.0f);
        EXPECT_EQ(node.activity, 0) << "what was counted is given back";
    }
    m_states.SetState(kGroup, kA, true, true);
    Run(1);
    EXPECT_EQ(m_nodes[1].Value(2).value, -100.0f) << "the binding left the group";
    EXPECT_EQ(m_nodes[0].Value(2).value, 100.0f);
    EXPECT_EQ(m_nodes[2].Value(2).value, 100.0f);
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_nodes[1]), kAuSuccess);
}

TEST_F(StateWalks, ABindingGoneAfterLeavingFromItsOwnCallIsNotDelivered)
{
    // Left during its own walk, then destroyed before the update: it must be off every list by then.
    auto* gone = new SHookedNode;
    gone->table = m_nodes[0].table;
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, gone), kAuSuccess);
    // Bound last, this node is walked first. It unlinks itself before anything is counted, so the
    // unbinding has no waiting change to drop, and the walk then adds two.
    gone->onIncrement = [&] { m_states.UnregisterStateNode(kGroup, gone); };
    m_states.SetState(kGroup, kB, true, true);
    EXPECT_EQ(gone->activity, 2);
    // The node is no longer bound, so another unbinding would not be the way to reach its waiting
    // changes. This call takes them off the update's list and returns their activity, which has to
    // happen before the delete.
    m_states.ForgetPending(*gone);
    EXPECT_EQ(gone->activity, 0);
    delete gone;
    // The update must not touch the destroyed node, and the three others must still get their
    // values.
    Run(1);
    for (const SHookedNode& node : m_nodes)
    {
        EXPECT_EQ(node.Value(2).value, -100.0f);
        EXPECT_EQ(node.activity, 0);
    }
}

TEST_F(StateWalks, ABindingLeavingDuringTheDeliveryCutsNoOtherOff)
{
    // The middle binding is delivered second either way round: the first one's call unlinks it, and its waiting
    // changes go with it.
    bool left = false;
    auto leave = [&] {
        // Both outer nodes carry this action, so the flag lets only the first one delivered do the
        // unbinding.
        if (!std::exchange(left, true))
            m_states.UnregisterStateNode(kGroup, &m_nodes[1]);
    };
    m_nodes[0].onDecrement = leave;
    m_nodes[2].onDecrement = leave;
    m_states.SetState(kGroup, kB, true, true);
    for (const SHookedNode& node : m_nodes)
        EXPECT_EQ(node.activity, 2);
    const int refreshes = m_nodes[1].refreshes;
    Run(1);
    // The unbinding itself returned the two activities. The values were dropped, so the pitch
    // stays 100 and no notice is sent.
    EXPECT_EQ(m_nodes[1].activity, 0);
    EXPECT_EQ(m_nodes[1].Value(2).value, 100.0f);
    EXPECT_EQ(m_nodes[1].refreshes, refreshes);
    for (const SHookedNode* node : {&m_nodes[0], &m_nodes[2]})
    {
        EXPECT_EQ(node->activity, 0);
        EXPECT_EQ(node->Value(2).value, -100.0f);
        EXPECT_EQ(node->Value(0).value, -6.0f);
    }
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_nodes[1]), kAuSuccess);
}

TEST_F(StateWalks, ABindingUnboundAndDestroyedBeforeTheUpdateIsNotReached)
{
    // Bound oldest first; the one removed (by index) is destroyed before the update, which reaches only the others.
    constexpr u32 kOwnGroup = 42;
    ASSERT_EQ(m_states.AddStateGroup(kOwnGroup), kAuSuccess);
    // Takes out the oldest, the middle and the newest binding in turn, since each sits at a
    // different place in the lists.
    for (u32 gone = 0; gone < 3; ++gone)
    {
        SCOPED_TRACE(gone);
        std::vector<std::unique_ptr<SHookedNode>> nodes;
        for (u32 i = 0; i < 3; ++i)
        {
            nodes.push_back(std::make_unique<SHookedNode>());
            nodes.back()->table = m_nodes[0].table;
            ASSERT_EQ(m_states.RegisterStateNode(kOwnGroup, nodes.back().get()), kAuSuccess);
        }
        // The state alternates B, A, B over the three rounds, so each round moves to a state other
        // than the last.
        m_states.SetState(kOwnGroup, gone % 2 ? kA : kB, true, true);
        // Unbinding comes before the destruction: it is what takes the node off the list of the
        // coming update.
        m_states.UnregisterStateNode(kOwnGroup, nodes[gone].get());
        nodes[gone].reset();
        Run(1);
        for (const auto& node : nodes)
        {
            if (!node)
                continue;
            // The nodes are new in every round and start at 0, so this value can only come from
            // the change made in the same round.
            EXPECT_EQ(node->Value(2).value, gone % 2 ? 100.0f : -100.0f);
            EXPECT_EQ(node->activity, 0);
            // The group outlives the round, so the remaining nodes leave it before their vector
            // destroys them.
            m_states.UnregisterStateNode(kOwnGroup, node.get());
        }
    }
}

TEST_F(StateWalks, TwoChangesBeforeAnUpdateDeliverEachBindingOnce)
{
    int refreshes[3];
    for (u32 i = 0; i < 3; ++i)
        refreshes[i] = m_nodes[i].refreshes;
    m_states.SetState(kGroup, kB, true, true);
    // C replaces B before anything arrived. B's volume of -6 is therefore never seen, and the
    // pitch goes from 100 straight to 50.
    m_states.SetState(kGroup, kC, true, true);
    // Two updates, so that a binding listed twice would show up as a second refresh.
    Run(2);
    for (u32 i = 0; i < 3; ++i)
    {
        EXPECT_EQ(m_nodes[i].refreshes, refreshes[i] + 1);
        EXPECT_EQ(m_nodes[i].Value(2).value, 50.0f);
        EXPECT_EQ(m_nodes[i].Value(0).value, 0.0f);
        EXPECT_EQ(m_nodes[i].activity, 0);
    }
}

TEST_F(StateWalks, ARefusalPartWayThroughABindingTakesThatPropertyAtOnceAndTheRestWaits)
{
    // The volume (property 0) is walked before the pitch; only its activity is refused.
    m_nodes[1].refuseNext = true;
    const int refreshes = m_nodes[1].refreshes;
    m_states.SetState(kGroup, kB, true, true);
    // The refused volume is applied at once with a notice of its own, while the accepted pitch
    // keeps its old value and one activity until the update.
    EXPECT_EQ(m_nodes[1].Value(0).value, -6.0f);
    EXPECT_EQ(m_nodes[1].Value(2).value, 100.0f);
    EXPECT_EQ(m_nodes[1].activity, 1);
    EXPECT_EQ(m_nodes[1].refreshes, refreshes + 1);
    Run(1);
    EXPECT_EQ(m_nodes[1].Value(2).value, -100.0f);
    EXPECT_EQ(m_nodes[1].activity, 0);
    // One notice for the volume taken at once and one for the pitch delivered by the update.
    EXPECT_EQ(m_nodes[1].refreshes, refreshes + 2);
    EXPECT_EQ(m_nodes[0].Value(2).value, -100.0f);
    EXPECT_EQ(m_nodes[2].Value(2).value, -100.0f);
}

TEST_F(StateWalks, AChangeOfNoTimeAfterAFadeHasEndedStillWaitsForTheUpdate)
{
    ASSERT_EQ(m_states.SetDefaultTransitionTime(kGroup, 100), kAuSuccess);
    m_states.SetState(kGroup, kB, false, false);
    // One more than the length of the fade, so that the finished transition is also detached from
    // the node.
    Run(AuMsToFrames(100) + 1);
    ASSERT_EQ(m_nodes[0].Value(2).transition, nullptr);
    ASSERT_EQ(m_nodes[0].activity, 0);
    // From B the pitch goes from -100 to 50 and the volume from -6 to 0. The ended fade must not
    // make either look as if it were still moving, so both wait.
    m_states.SetState(kGroup, kC, true, true);
    EXPECT_EQ(m_nodes[0].Value(2).value, -100.0f);
    EXPECT_EQ(m_nodes[0].activity, 2);
    Run(1);
    EXPECT_EQ(m_nodes[0].Value(2).value, 50.0f);
    EXPECT_EQ(m_nodes[0].Value(0).value, 0.0f);
    EXPECT_EQ(m_nodes[0].activity, 0);
}

TEST_F(StateWalks, NodesBoundFromANodesCallWaitForTheNextChange)
{
    // The middle binding (walked second) binds enough nodes to make the group's table grow under the walk.
    std::vector<std::unique_ptr<SHookedNode>> added;
    m_nodes[1].onIncrement = [&] {
        // The nodes are held by pointer, so their addresses stay put while the vector grows; the
        // manager keeps those addresses.
        for (u32 i = 0; i < 40; ++i)
        {
            added.push_back(std::make_unique<SHookedNode>());
            added.back()->table = m_nodes[0].table;
            ASSERT_EQ(m_states.RegisterStateNode(kGroup, added.back().get()), kAuSuccess);
        }
    };
    m_states.SetState(kGroup, kB, true, true);
    Run(1);
    for (const SHookedNode& node : m_nodes)
    {
        EXPECT_EQ(node.Value(2).value, -100.0f);
        EXPECT_EQ(node.activity, 0);
    }
    for (const auto& node : added)
    {
        EXPECT_EQ(node->Value(2).value, 0.0f) << "bound after the change was walked";
        // The new nodes join while B is being handed out and get neither its values nor a notice.
        // C is the first change that reaches them.
        EXPECT_EQ(node->refreshes, 0);
    }
    m_states.SetState(kGroup, kC, true, true);
    Run(1);
    for (const auto& node : added)
    {
        EXPECT_EQ(node->Value(2).value, 50.0f);
        EXPECT_EQ(node->activity, 0);
        EXPECT_EQ(node->refreshes, 1);
        // They leave the group here because the vector destroys them at the end of the test,
        // before TearDown runs.
        m_states.UnregisterStateNode(kGroup, node.get());
    }
}

TEST_F(StateWalks, BindingsLeavingInAnyOrderLeaveTheOthersReachedOnce)
{
    // Of eight nodes bound oldest first, those of mask leave (in the order given) and are destroyed; each change
    // then reaches every node still bound once, and no node that left.
    constexpr u32 kOwnGroup = 43;
    ASSERT_EQ(m_states.AddStateGroup(kOwnGroup), kAuSuccess);
    // Indices into the eight nodes: oldest first, newest first, every other one, a mixed order,
    // the newest alone, and all but the newest. At least one node stays bound in every case.
    const std::vector<u32> orders[] = {
        {0, 1, 2, 3, 4, 5},
        {7, 6, 5, 4, 3, 2},
        {0, 2, 4, 6},
        {3, 4, 0, 7, 1},
        {7},
        {1, 0, 2, 6, 5, 4, 3},
    };
    for (const std::vector<u32>& order : orders)
    {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::vector<std::unique_ptr<SHookedNode>> nodes;
        for (u32 i = 0; i < 8; ++i)
        {
            nodes.push_back(std::make_unique<SHookedNode>());
            nodes.back()->table = m_nodes[0].table;
            ASSERT_EQ(m_states.RegisterStateNode(kOwnGroup, nodes.back().get()), kAuSuccess);
        }
        for (u32 gone : order)
        {
            ASSERT_EQ(m_states.UnregisterStateNode(kOwnGroup, nodes[gone].get()), kAuSuccess);
            // Destroyed right after it leaves, so a link still pointing to it would be followed by
            // the next unbinding or change.
            nodes[gone].reset();
        }
        for (u32 round = 0; round < 2; ++round)
        {
            const u32 state = round ? kC : kB;
            // After the first order the group is still in B from the clean-up below, so round 0
            // sets the state it already has. With the transition skipped, the newly bound nodes
            // are expected to take it all the same.
            m_states.SetState(kOwnGroup, state, true, true);
            Run(1);
            for (const auto& node : nodes)
            {
                if (!node)
                    continue;
                EXPECT_EQ(node->Value(2).value, state == kB ? -100.0f : 50.0f);
                EXPECT_EQ(node->activity, 0);
                // One notice for each change: 1 after B, 2 after C. A node reached twice would be
                // ahead, and one cut off from the list would be behind.
                EXPECT_EQ(node->refreshes, static_cast<int>(round) + 1);
            }
        }
        // Those left leave too: a change afterwards reaches none of them.
        for (auto& node : nodes)
        {
            if (!node)
                continue;
            ASSERT_EQ(m_states.UnregisterStateNode(kOwnGroup, node.get()), kAuSuccess);
            const int refreshes = node->refreshes;
            // The node is unbound but still alive, so a notice that reaches it by mistake can be
            // counted. Two changes follow, and it is destroyed only after both.
            m_states.SetState(kOwnGroup, kA, true, true);
            Run(1);
            EXPECT_EQ(node->refreshes, refreshes);
            m_states.SetState(kOwnGroup, kB, true, true);
            Run(1);
            node.reset();
        }
    }
}

TEST_F(StateWalks, UnbindingFromAGroupItIsNotBoundToChangesNothing)
{
    // The node is bound to another group, at the slot that the first node has in this one.
    constexpr u32 kOtherGroup = 44;
    ASSERT_EQ(m_states.AddStateGroup(kOtherGroup), kAuSuccess);
    SHookedNode other;
    other.table = m_nodes[0].table;
    ASSERT_EQ(m_states.RegisterStateNode(kOtherGroup, &other), kAuSuccess);
    // Succeeds without doing anything. If the unbinding went by slot alone, it would remove
    // m_nodes[0] from this group, and the check for pitch -100 below would fail.
    EXPECT_EQ(m_states.UnregisterStateNode(kGroup, &other), kAuSuccess);
    // Bound twice to the same group, a node leaves it with one unbinding.
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_nodes[2]), kAuSuccess);
    ASSERT_EQ(m_states.UnregisterStateNode(kGroup, &m_nodes[2]), kAuSuccess);
    m_states.SetState(kGroup, kB, true, true);
    m_states.SetState(kOtherGroup, kC, true, true);
    Run(1);
    for (const SHookedNode* node : {&m_nodes[0], &m_nodes[1]})
    {
        EXPECT_EQ(node->Value(2).value, -100.0f);
        EXPECT_EQ(node->activity, 0);
    }
    EXPECT_EQ(m_nodes[2].Value(2).value, 100.0f) << "it left the group";
    EXPECT_EQ(m_nodes[2].activity, 0);
    // The node still follows its own group, so the unbinding from the wrong one did not touch that
    // link either.
    EXPECT_EQ(other.Value(2).value, 50.0f);
    m_states.UnregisterStateNode(kOtherGroup, &other);
    ASSERT_EQ(m_states.RegisterStateNode(kGroup, &m_nodes[2]), kAuSuccess);
}

TEST_F(StateWalks, GroupsRemovedFromANodesCallStillDeliverWhatWaits)
{
    // The groups go from the middle binding's call, in the change's walk or in the delivery's; what waits arrives
    // and the activity is given back, and the walk under way reaches no further binding.
    for (const bool inDelivery : {false, true})
    {
        SCOPED_TRACE(inDelivery);
        // Run by hand to give each pass newly added groups. The nodes are members and keep their
        // values, but SetUp brings them back to pitch 100 and volume 0 through state A.
        TearDown();
        SetUp();
        auto remove = [&] { m_states.RemoveStateGroups(false); };
        if (inDelivery)
            m_nodes[1].onDecrement = remove;
        else
            m_nodes[1].onIncrement = remove;
        // In the first pass the groups vanish in the middle of this walk. Node 2 has been walked,
        // node 1 is being walked and still gets its change, and node 0 is not reached.
        m_states.SetState(kGroup, kB, true, true);
        Run(2);
        EXPECT_EQ(m_states.GroupCount(), 0u);
        for (u32 i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(m_nodes[i].activity, 0);
            // Newest first: the oldest node is reached by the change only when the groups go later.
            const bool changed = inDelivery || i > 0;
            EXPECT_EQ(m_nodes[i].Value(2).value, changed ? -100.0f : 100.0f);
        }
    }
}

// A node that takes its arrived changes in one call: the masks it was given, each bit giving back one activity.
struct SArrivingNode : SBoundNode
{
    void ChangesArrived(u32 mask) override
    {
        arrivals.push_back(mask);
        // walk & (walk - 1) clears the lowest set bit, so the loop runs once for each property.
        // The mask 0b10010 gives two activities back.
        for (u32 walk = mask; walk; walk &= walk - 1)
            DecrementActivity();
    }
    std::vector<u32> arrivals;
};

using StateDeliveries = AuGameSyncFixture;

TEST_F(StateDeliveries, EveryPropertyOfAChangeOfNoTimeArrivesOnceWithOneCallPerBinding)
{
    constexpr u32 kGroup = 42;
    // The properties the states give values to: each alone (decibel and linear ones, the first and the last), a
    // pair apart, and all six.
    const u32 cases[] = {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5, (1u << 1) | (1u << 4), 0x3Fu};
    for (const u32 properties : cases)
    {
        SCOPED_TRACE(properties);
        ASSERT_EQ(m_states.AddStateGroup(kGroup), kAuSuccess);
        // One node told through the default (one DecrementActivity per property, then one notice), one that
        // overrides the arrival.
        SBoundNode plain;
        SArrivingNode arriving;
        // The cast gives both elements the same pointer type, which the list needs to deduce one.
        for (SBoundNode* node : {&plain, static_cast<SBoundNode*>(&arriving)})
        {
            for (u32 p = 0; p < kAuStateProperties; ++p)
            {
                if ((properties >> p) & 1u)
                {
                    // Values differ by property and by state and are never 0, so a mix-up would
                    // show and every listed property moves. Property 4 gets 14 in A and -24 in B.
                    node->table.push_back({kA, p, 10.0f + static_cast<f32>(p)});
                    node->table.push_back({kB, p, -20.0f - static_cast<f32>(p)});
                }
            }
            ASSERT_EQ(m_states.RegisterStateNode(kGroup, node), kAuSuccess);
        }
        m_states.SetState(kGroup, kA, true, true);
        Run(1);
        const int refreshes = plain.refreshes;
        // The arrival of A is forgotten, so that only the change to B is judged.
        arriving.arrivals.clear();
        // One activity is expected for each property in the mask, so 0x3F gives 6.
        const int waiting = std::popcount(properties);

        m_states.SetState(kGroup, kB, true, true);
        for (SBoundNode* node : {&plain, static_cast<SBoundNode*>(&arriving)})
        {
            EXPECT_EQ(node->activity, waiting);
            for (u32 p = 0; p < kAuStateProperties; ++p)
            {
                if ((properties >> p) & 1u)
                {
                    EXPECT_EQ(node->Value(p).value, 10.0f + static_cast<f32>(p)) << "property " << p;
                }
            }
        }
        EXPECT_TRUE(arriving.arrivals.empty());
        // Two updates: the changes arrive at the first, and nothing arrives again at the second.
        Run(2);
        for (SBoundNode* node : {&plain, static_cast<SBoundNode*>(&arriving)})
        {
            EXPECT_EQ(node->activity, 0);
            for (u32 p = 0; p < kAuStateProperties; ++p)
            {
                // Properties outside the mask have no entry in either state and must stay at 0.
                const f32 expected = ((properties >> p) & 1u) ? -20.0f - static_cast<f32>(p) : 0.0f;
                EXPECT_EQ(node->Value(p).value, expected) << "property " << p;
            }
        }
        EXPECT_EQ(plain.refreshes, refreshes + 1);
        // A single call with the whole mask, whatever the number of properties.
        EXPECT_EQ(arriving.arrivals, std::vector<u32>{properties});
        EXPECT_EQ(arriving.refreshes, 0) << "the overriding node is told through its arrival only";
        // The group goes before the two local nodes do, and the next case can add the same id
        // again.
        m_states.RemoveStateGroups(false);
    }
}

// A node whose change of no time is taken over its own final calls, as the engine's node bindings take it.
struct SOwnStepNode final : SBoundNode
{
    u32 TakeState(u32 state, f32* targets) override { return TakeStateAs(*this, state, targets); }
};

TEST_F(StateDeliveries, ABindingTakingTheChangeOverItsOwnCallsGoesTheGeneralWayWhenBusyOrRefused)
{
    constexpr u32 kGroup = 43;
    ASSERT_EQ(m_states.AddStateGroup(kGroup), kAuSuccess);
    ASSERT_EQ(m_states.SetTransitionTime(kGroup, kB, kA, 100, false), kAuSuccess);
    SBoundNode plain;
    SOwnStepNode own;
    for (SBoundNode* node : {&plain, static_cast<SBoundNode*>(&own)})
    {
        node->table = {{kA, 2, 100.0f}, {kB, 2, -100.0f}, {kB, 0, -6.0f}, {kC, 2, 50.0f}};
        ASSERT_EQ(m_states.RegisterStateNode(kGroup, node), kAuSuccess);
    }
    // Both nodes, walked by the same changes, end every step alike and as expected.
    auto check = [&](const char* step, f32 volume, f32 pitch, int activity, int refreshes) {
        // The node without the override serves as the reference: both must show the same values,
        // activity and notices after each step.
        SCOPED_TRACE(step);
        for (SBoundNode* node : {&plain, static_cast<SBoundNode*>(&own)})
        {
            EXPECT_EQ(node->Value(0).value, volume);
            EXPECT_EQ(node->Value(2).value, pitch);
            EXPECT_EQ(node->activity, activity);
            EXPECT_EQ(node->refreshes, refreshes);
        }
    };
    m_states.SetState(kGroup, kA, true, true);
    // A gives only a pitch, so one activity is held, and the nodes still read 0.
    check("a change of no time waits", 0.0f, 0.0f, 1, 0);
    Run(1);
    check("and arrives", 0.0f, 100.0f, 0, 1);
    // The second change finds the binding busy with the first's waiting changes.
    m_states.SetState(kGroup, kB, true, true);
    m_states.SetState(kGroup, kC, true, true);
    // The volume was to go to -6 for B and is now to go to 0 for C. It keeps waiting with its
    // activity, although 0 is the value it already has, so the count stays 2.
    check("two changes wait", 0.0f, 100.0f, 2, 1);
    Run(1);
    check("the second arrives", 0.0f, 50.0f, 0, 2);
    // Refused activities take the values at once, the node told once.
    plain.refuseActivity = own.refuseActivity = true;
    m_states.SetState(kGroup, kB, true, true);
    // The two values come with one notice, which brings the total from 2 to 3.
    check("refused", -6.0f, -100.0f, 0, 3);
    plain.refuseActivity = own.refuseActivity = false;
    Run(1);
    check("nothing arrives after a refusal", -6.0f, -100.0f, 0, 3);
    // A fade under way: the change of no time retargets the moving properties.
    m_states.SetState(kGroup, kA, false, false);
    Run(1);
    // The fade from B to A, set to 100 ms above, has run for one step only, so pitch and volume
    // are both still moving when C arrives.
    m_states.SetState(kGroup, kC, true, true);
    Run(AuMsToFrames(100) + 1);
    // The number of notices depends on the fade, so it is taken from the reference node and only
    // equality is asked of the other.
    check("a fade retargeted", 0.0f, 50.0f, 0, plain.refreshes);
    EXPECT_EQ(own.refreshes, plain.refreshes);
    m_states.UnregisterStateNode(kGroup, &plain);
    m_states.UnregisterStateNode(kGroup, &own);
}

TEST_F(States, TriggersReachTheListenersOfTheirObject)
{
    struct STrigger : IAuTriggerListener
    {
        void Triggered(u32 id) override { got.push_back(id); }
        std::vector<u32> got;
    } onX, onY;
    ASSERT_EQ(m_states.AddTriggerListener(&onX, m_x), kAuSuccess);
    ASSERT_EQ(m_states.AddTriggerListener(&onY, m_y), kAuSuccess);
    m_states.PostTrigger(7, m_x);
    // A trigger posted without an object goes to the listeners of both objects; one posted for an
    // object reaches only its own.
    m_states.PostTrigger(8, nullptr);
    EXPECT_EQ(onX.got, (std::vector<u32>{7, 8}));
    EXPECT_EQ(onY.got, (std::vector<u32>{8}));
    m_states.RemoveTriggerListener(&onX);
    m_states.PostTrigger(9, nullptr);
    EXPECT_EQ(onX.got.size(), 2u);
    m_states.RemoveTriggerListener(&onY);
}

TEST_F(States, UnknownGroupsAreRefused)
{
    EXPECT_EQ(m_states.SetDefaultTransitionTime(999, 1), kAuStateGroupNotRegistered);
    EXPECT_EQ(m_states.RegisterStateNode(999, &m_node), kAuStateGroupNotRegistered);
    m_states.SetState(999, kA, false, false);
    // The call above has no result to check, so this shows that it did not create the group.
    EXPECT_EQ(m_states.GetState(999), 0u);
    EXPECT_EQ(m_states.AddGroupListener(nullptr, kGroup), kAuInvalidParameter);
}

TEST_F(States, PreparationsRollBackWhenAListenerFails)
{
    struct SPrep : IAuPreparationListener
    {
        AuResult ValuePrepared(u32 value, bool prepared) override
        {
            calls.push_back({value, prepared});
            // Only a preparation can fail. The rollback calls with prepared false, which succeeds
            // even while fail is set.
            return prepared && fail ? kAuInsufficientMemory : kAuSuccess;
        }
        std::vector<std::pair<u32, bool>> calls;
        bool fail = false;
    } older, newer;
    ASSERT_EQ(m_states.AddPreparationListener(0, 3, &older), kAuSuccess);
    ASSERT_EQ(m_states.AddPreparationListener(0, 3, &newer), kAuSuccess);
    EXPECT_EQ(m_states.PrepareValue(0, 3, kA, true), kAuSuccess);
    EXPECT_EQ(m_states.PrepareValue(0, 3, kA, true), kAuSuccess);
    EXPECT_EQ(newer.calls.size(), 1u) << "preparing twice calls once";
    EXPECT_EQ(m_states.PrepareValue(0, 3, kB, false), kAuSuccess);
    // B was never prepared, so there is nothing to undo. The request still succeeds.
    EXPECT_EQ(newer.calls.size(), 1u) << "unpreparing what was never prepared calls nobody";

    older.fail = true;
    EXPECT_EQ(m_states.PrepareValue(0, 3, kC, true), kAuInsufficientMemory);
    // Newest first: newer prepared C, older failed, newer was rolled back.
    EXPECT_EQ(newer.calls.back(), (std::pair<u32, bool>{kC, false}));
    // The failed value is not recorded as prepared, while A from the earlier call is left as it
    // was.
    EXPECT_FALSE(m_states.IsPrepared(0, 3, kC));
    EXPECT_TRUE(m_states.IsPrepared(0, 3, kA));
    m_states.RemovePreparationListener(0, 3, &older);
    m_states.RemovePreparationListener(0, 3, &newer);
}
} // namespace
} // namespace NZyrEngine
