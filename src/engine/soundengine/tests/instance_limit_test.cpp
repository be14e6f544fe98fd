/*
 * Checks which playing instance gives way, or whether a newcomer is refused, once a voice, node or
 * memory limit is reached. Fake instances with chosen priorities, serials and behaviours go into a
 * limiter, which keeps them ordered, and into the started list, which delivers queued events, runs
 * the limit pass and destroys what is left. The tests then read back what was stopped, made
 * virtual or destroyed. The started list is published through a global pointer, and limiters built
 * inside a test turn up in its counts without being handed over. An instance has to be out of both
 * before its memory goes.
 */
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/hierarchy/instance_limiter.h"
#include "engine/soundengine/tests/engine_fixture.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <deque>
#include <vector>

namespace NZyrEngine
{
namespace
{
// An instance with the fields limits read, recording what happens to it.
class CFakeInstance : public CAuLimitedInstance
{
public:
    // Writes the inherited fields directly, so a test can pick any ranking without loading a bank.
    // The defaults, game object 1 and no node, serve the tests that look at neither.
    CFakeInstance(f32 priority, u32 serial, AuBelowThresholdBehaviour behaviour, u64 gameObject = 1,
                  CAuHierarchyNode* node = nullptr)
    {
        m_priority = priority;
        m_serial = serial;
        m_behaviour = behaviour;
        m_gameObject = gameObject;
        m_node = node;
    }
    void SetVirtual(bool on) { m_virtual = on; }
    // Keeps the kind alone and drops the two arguments, so tests can compare kinds, their order
    // and their number.
    void HandleInstanceEvent(u32 kind, u32, f32) override { events.push_back(kind); }
    // Only sets a flag. The test owns the object, so it can still be inspected after the started
    // list has ended it.
    void DestroyStarted() override { destroyed = true; }

    std::vector<u32> events;
    bool destroyed = false;
};

// Turns a number into a pointer that serves as an identity to compare. There is no node behind it,
// so it must not be dereferenced.
CAuHierarchyNode* NodeTag(uintptr_t tag)
{
    return reinterpret_cast<CAuHierarchyNode*>(tag);
}

class InstanceLimits : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        AuResetBankLevelSettings();
        // Local limiters register here without being passed the list: LimitersInUse on m_started
        // changes as they fill and empty.
        g_auStartedInstances = &m_started;
        ASSERT_EQ(m_started.Init(), kAuSuccess);
    }
    void TearDown() override
    {
        // Runs while m_instances still exists, because Term calls DestroyStarted on whatever a
        // test left started. A test may already have called Term itself, so it has to cope with an
        // emptied list.
        m_started.Term();
        g_auStartedInstances = nullptr;
        // The voice limit is process state: leave the default behind for the next test.
        AuResetBankLevelSettings();
        AU::SoundEngine::SetMaxVoices(256, 3);
        AuResetBankLevelSettings();
        AuPoolFixture::TearDown();
    }
    // Starts an instance under the voice limit.
    CFakeInstance* Start(f32 priority, AuBelowThresholdBehaviour behaviour)
    {
        // Serials rise with every start, so of two instances with equal priority the one started
        // later has the higher serial and counts as the newer.
        m_instances.emplace_back(priority, ++m_serial, behaviour);
        CFakeInstance* instance = &m_instances.back();
        EXPECT_EQ(m_started.GlobalLimiter().AddInstance(instance), kAuSuccess);
        m_started.AppendStarted(instance);
        return instance;
    }
    // Undoes both registrations made by Start. The object stays in the deque, and its destroyed
    // flag is left as it was.
    void Finish(CFakeInstance* instance)
    {
        m_started.GlobalLimiter().RemoveInstance(instance);
        m_started.RemoveStarted(instance);
    }
    // Copies the list from its head, the highest priority, to its tail, where instances give way
    // first.
    std::vector<const CAuLimitedInstance*> Order(const CAuInstanceLimiter& limiter)
    {
        std::vector<const CAuLimitedInstance*> order;
        for (u32 i = 0; i < limiter.Count(); ++i)
            order.push_back(limiter.At(i));
        return order;
    }

    CAuStartedInstances m_started;
    // A deque keeps its elements in place when it grows at the end; in a vector, a later Start
    // could leave the pointers held by the limiter and the started list dangling.
    std::deque<CFakeInstance> m_instances;
    u32 m_serial = 0;
};

TEST_F(InstanceLimits, TheVoiceLimitDefaultsTo256)
{
    EXPECT_EQ(AU::SoundEngine::GetMaxVoices(), 256u);
}

TEST_F(InstanceLimits, VoiceLimitAdmission)
{
    struct SCase
    {
        AuBelowThresholdBehaviour playingBehaviour;
        f32 newcomer;
        AuResult result;
        bool lowestStopped;
    };
    const SCase cases[] = {
        {AuBelowThreshold_Kill, 50.0f, kAuNotAllowedToPlay, false}, // equal priority never displaces
        {AuBelowThreshold_Continue, 50.0f, kAuSuccess, false},      // tolerated beside instances that continue
        {AuBelowThreshold_Kill, 60.0f, kAuSuccess, true},
        {AuBelowThreshold_Virtual, 60.0f, kAuSuccess, false}, // admitted; the frame's pass virtualises
        {AuBelowThreshold_Kill, 40.0f, kAuNotAllowedToPlay, false},
    };
    // Two voices allowed and two playing at 50, so the newcomer would be the third. At 60 it
    // outranks them and the newer one is stopped if its behaviour is to kill; at 40 it is refused
    // and nothing playing is touched.
    ASSERT_EQ(AU::SoundEngine::SetMaxVoices(2, 2), kAuSuccess);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.newcomer);
        CFakeInstance* first = Start(50.0f, c.playingBehaviour);
        CFakeInstance* second = Start(50.0f, c.playingBehaviour);
        // Takes only the newcomer's priority and adds nothing to the list. Its one visible effect
        // on the playing instances is stopping the one that makes room.
        EXPECT_EQ(m_started.CheckVoiceLimit(c.newcomer), c.result);
        // The global list keeps the oldest first among equals: the newest gives way.
        EXPECT_FALSE(first->IsStopping());
        EXPECT_EQ(second->IsStopping(), c.lowestStopped);
        if (c.lowestStopped)
        {
            EXPECT_EQ(second->StopReason(), AuLimitStop_VoiceLimit);
        }
        // Both leave, stopped or not, so that the next case again starts with exactly two playing.
        Finish(first);
        Finish(second);
    }
}

TEST_F(InstanceLimits, VirtualInstancesLeaveRoomAndReapplyTheLimitOnTheirReturn)
{
    ASSERT_EQ(AU::SoundEngine::SetMaxVoices(2, 2), kAuSuccess);
    CFakeInstance* high = Start(90.0f, AuBelowThreshold_Kill);
    CFakeInstance* low = Start(20.0f, AuBelowThreshold_Kill);
    // The third start succeeds although the limit is two: AddInstance does not enforce the limit,
    // CheckVoiceLimit and the limit pass do.
    CFakeInstance* away = Start(70.0f, AuBelowThreshold_Kill);
    away->SetVirtual(true);
    // The instance's own flag and the list's count of virtual instances are separate, so the test
    // has to change both.
    m_started.EnterVirtual();
    // Three are started and one is virtual, so two count and the limit is just met. A newcomer at
    // 10 ranks below the lowest, at 20, and is refused.
    EXPECT_EQ(m_started.CheckVoiceLimit(10.0f), kAuNotAllowedToPlay);
    // Coming back at priority 101: the lowest instance that may give way is killed.
    away->SetVirtual(false);
    m_started.LeaveVirtual(true);
    EXPECT_EQ(m_started.VirtualCount(), 0u);
    EXPECT_TRUE(low->IsStopping());
    EXPECT_FALSE(high->IsStopping());
    EXPECT_FALSE(away->IsStopping());
}

TEST_F(InstanceLimits, TheListOrdersByPriorityThenBySerialByTheTieFlag)
{
    // The arguments after the kind are the limit, the tie flag and whether the instances' own
    // behaviour decides how they give way.
    CAuInstanceLimiter limiter(AuLimiterKind_Node, 3, false, false);
    CFakeInstance a(50.0f, 1, AuBelowThreshold_Kill), b(70.0f, 2, AuBelowThreshold_Kill),
        c(50.0f, 3, AuBelowThreshold_Kill);
    for (CFakeInstance* instance : {&a, &b, &c})
        ASSERT_EQ(limiter.AddInstance(instance), kAuSuccess);
    EXPECT_EQ(Order(limiter), (std::vector<const CAuLimitedInstance*>{&b, &c, &a})) << "newest first among equals";
    // Changing the flag reorders the instances already in the list: a with serial 1 now comes
    // before c with serial 3.
    limiter.SetTieFlag(true);
    EXPECT_EQ(Order(limiter), (std::vector<const CAuLimitedInstance*>{&b, &a, &c}));
    // NaN compares false with every number, so letting it into the list would leave the order
    // undefined.
    limiter.Resort(&c, std::numeric_limits<f32>::quiet_NaN());
    EXPECT_EQ(c.Priority(), 50.0f) << "a NaN priority counts as 50";
    limiter.Resort(&c, 80.0f);
    EXPECT_EQ(Order(limiter), (std::vector<const CAuLimitedInstance*>{&c, &b, &a}));
    EXPECT_EQ(m_started.LimitersInUse(AuLimiterKind_Node), 1u);
    for (CFakeInstance* instance : {&a, &b, &c})
        limiter.RemoveInstance(instance);
    EXPECT_EQ(m_started.LimitersInUse(AuLimiterKind_Node), 0u) << "an empty list leaves the in-use list";
}

TEST_F(InstanceLimits, NodeLimitOfOneAgainstAnEqualNewcomer)
{
    // Limit 1, one instance playing at 50, newcomer also at 50. With the tie flag set the older
    // one ranks higher and stays; without it the newer ranks higher and the playing one goes.
    // Using behaviour turns the plain failure into "not allowed to play" and lets an instance that
    // continues be tolerated. Without it, even one that continues is stopped.
    struct SCase
    {
        bool tieFlag;
        bool useBehaviour;
        AuBelowThresholdBehaviour playing;
        AuResult result;
        bool playingGivesWay;
    };
    const SCase cases[] = {
        {true, false, AuBelowThreshold_Kill, kAuFail, false},
        {true, true, AuBelowThreshold_Kill, kAuNotAllowedToPlay, false},
        {true, true, AuBelowThreshold_Virtual, kAuNotAllowedToPlay, false},
        {true, true, AuBelowThreshold_Continue, kAuSuccess, false}, // tolerated, nothing gives way
        {false, false, AuBelowThreshold_Continue, kAuSuccess, true},
        {false, true, AuBelowThreshold_Kill, kAuSuccess, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.tieFlag << c.useBehaviour << int{c.playing});
        CAuInstanceLimiter limiter(AuLimiterKind_Node, 1, c.tieFlag, c.useBehaviour);
        CFakeInstance playing(50.0f, 1, c.playing, 1, NodeTag(0x40));
        ASSERT_EQ(limiter.AddInstance(&playing), kAuSuccess);
        CAuHierarchyNode* displaced = nullptr;
        // The all-ones object id applies no filter, so the instance of game object 1 counts. The
        // last argument receives the node of the instance that gave way and stays null if none
        // did.
        EXPECT_EQ(limiter.CheckAdmission(50.0f, ~0ull, AuLimitStop_NodeOrBus, &displaced), c.result);
        EXPECT_EQ(playing.IsStopping(), c.playingGivesWay);
        EXPECT_EQ(displaced, c.playingGivesWay ? NodeTag(0x40) : nullptr);
        if (c.playingGivesWay)
        {
            EXPECT_EQ(playing.StopReason(), AuLimitStop_NodeOrBus);
        }
        limiter.RemoveInstance(&playing);
    }
}

TEST_F(InstanceLimits, LimitsOfZeroAndPerObjectFilters)
{
    CAuInstanceLimiter unlimited(AuLimiterKind_Node, 0, false, false);
    CFakeInstance one(90.0f, 1, AuBelowThreshold_Kill, 1);
    ASSERT_EQ(unlimited.AddInstance(&one), kAuSuccess);
    // A limit of zero means no limit: priority 1 gets in beside 90, with nothing stopped.
    EXPECT_EQ(unlimited.CheckAdmission(1.0f, ~0ull, AuLimitStop_NodeOrBus, nullptr), kAuSuccess);
    unlimited.RemoveInstance(&one);

    CAuInstanceLimiter limiter(AuLimiterKind_Node, 1, false, false);
    CFakeInstance other(90.0f, 2, AuBelowThreshold_Kill, 2);
    ASSERT_EQ(limiter.AddInstance(&one), kAuSuccess);
    // Two instances share a limiter with a limit of 1. That is fine for a limit counted per game
    // object, since they belong to objects 1 and 2.
    ASSERT_EQ(limiter.AddInstance(&other), kAuSuccess);
    // Game object 3 has nothing playing; game object 1 is at its limit with a higher priority.
    EXPECT_EQ(limiter.CheckAdmission(10.0f, 3, AuLimitStop_NodeOrBus, nullptr), kAuSuccess);
    EXPECT_EQ(limiter.CheckAdmission(10.0f, 1, AuLimitStop_NodeOrBus, nullptr), kAuFail);
    EXPECT_FALSE(one.IsStopping());
    limiter.RemoveInstance(&one);
    limiter.RemoveInstance(&other);
}

TEST_F(InstanceLimits, EnforceMakesTheTailGiveWay)
{
    // Limit 1 with four members leaves three too many. Each of them gives way in its own manner:
    // virt at 50 turns virtual, kill at 40 stops and cont at 30 plays on.
    CAuInstanceLimiter byBehaviour(AuLimiterKind_Node, 1, false, true);
    CFakeInstance keep(90.0f, 1, AuBelowThreshold_Kill), virt(50.0f, 2, AuBelowThreshold_Virtual),
        kill(40.0f, 3, AuBelowThreshold_Kill), cont(30.0f, 4, AuBelowThreshold_Continue);
    for (CFakeInstance* instance : {&keep, &virt, &kill, &cont})
    {
        ASSERT_EQ(byBehaviour.AddInstance(instance), kAuSuccess);
        m_started.AppendStarted(instance);
    }
    // The pass finds byBehaviour through the list of limiters in use. None of these instances is
    // in the global limiter, so the voice limit has no part in the outcome.
    m_started.EnforceLimits();
    EXPECT_FALSE(keep.IsStopping());
    EXPECT_TRUE(virt.IsMadeVirtualByLimit());
    EXPECT_FALSE(virt.IsStopping());
    EXPECT_TRUE(kill.IsStopping());
    EXPECT_EQ(kill.StopReason(), AuLimitStop_NodeOrBus);
    EXPECT_FALSE(cont.IsStopping());
    // The next pass moves the mark to the previous frame's flag.
    m_started.EnforceLimits();
    EXPECT_TRUE(virt.WasMadeVirtualLastFrame());
    // These instances live on the stack. Left in the started list, they would be destroyed by Term
    // in TearDown after their lifetime had ended.
    for (CFakeInstance* instance : {&keep, &virt, &kill, &cont})
    {
        byBehaviour.RemoveInstance(instance);
        m_started.RemoveStarted(instance);
    }
}

TEST_F(InstanceLimits, EventsReachTheirInstanceAndDestroyEndsIt)
{
    CFakeInstance* a = Start(50.0f, AuBelowThreshold_Kill);
    CFakeInstance* b = Start(50.0f, AuBelowThreshold_Kill);
    // A burst beyond the 64 preallocated nodes allocates more.
    for (u32 i = 0; i < 100; ++i)
        ASSERT_EQ(m_started.QueueInstanceEvent(b, 1, i, 0.0f), kAuSuccess);
    ASSERT_EQ(m_started.QueueInstanceEvent(a, kAuInstanceEventDestroy, 0, 0.0f), kAuSuccess);
    EXPECT_EQ(m_started.QueuedEvents(), 101u);
    // The fake's DestroyStarted does not leave the limiter, so it is taken out by hand before the
    // event ends it.
    m_started.GlobalLimiter().RemoveInstance(a);
    m_started.ProcessInstanceEvents();
    EXPECT_EQ(m_started.QueuedEvents(), 0u);
    EXPECT_EQ(b->events.size(), 100u);
    // The destroy event is also handed to the instance as an ordinary event, besides the call to
    // DestroyStarted.
    EXPECT_EQ(a->events, std::vector<u32>{kAuInstanceEventDestroy});
    EXPECT_TRUE(a->destroyed);
    EXPECT_FALSE(b->destroyed);
    EXPECT_EQ(m_started.StartedCount(), 1u);
    // Term destroys what is still started.
    m_started.GlobalLimiter().RemoveInstance(b);
    m_started.Term();
    EXPECT_TRUE(b->destroyed);
    EXPECT_EQ(m_started.StartedCount(), 0u);
}
// Uses the started list that the running engine owns, in place of one built by the test.
class StartedInstancesInTheEngine : public AuEngineFixture
{
};

// Each render step drains the instance events and runs the limit pass; Term destroys what is still started.
TEST_F(StartedInstancesInTheEngine, TheRenderStepDrainsEventsAndEnforcesTheVoiceLimit)
{
    ASSERT_NE(g_auStartedInstances, nullptr);
    ASSERT_EQ(AU::SoundEngine::SetMaxVoices(1, 2), kAuSuccess);
    CFakeInstance high(80.0f, 1, AuBelowThreshold_Kill), low(20.0f, 2, AuBelowThreshold_Kill);
    for (CFakeInstance* instance : {&high, &low})
    {
        ASSERT_EQ(g_auStartedInstances->GlobalLimiter().AddInstance(instance), kAuSuccess);
        g_auStartedInstances->AppendStarted(instance);
    }
    ASSERT_EQ(g_auStartedInstances->QueueInstanceEvent(&high, 1, 0, 0.0f), kAuSuccess);
    Render();
    EXPECT_EQ(high.events, std::vector<u32>{1});
    EXPECT_TRUE(low.IsStopping());
    EXPECT_EQ(low.StopReason(), AuLimitStop_VoiceLimit);
    EXPECT_FALSE(high.IsStopping());
    // They leave the limiter but stay in the started list, so that Term still finds them to
    // destroy.
    g_auStartedInstances->GlobalLimiter().RemoveInstance(&low);
    g_auStartedInstances->GlobalLimiter().RemoveInstance(&high);
    AU::SoundEngine::Term();
    EXPECT_TRUE(high.destroyed);
    EXPECT_TRUE(low.destroyed);
}
class MemoryThreshold : public AuEngineFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        settings.memoryThreshold = 0.0001f; // the engine's own blocks are above it
    }
};

TEST_F(MemoryThreshold, AboveItANewcomerMustOutrankTheLowestInstance)
{
    // Added to the started list alone, which shows that the memory check needs no limiter. It also
    // ignores their behaviour: an instance set to continue is stopped all the same.
    CFakeInstance first(40.0f, 1, AuBelowThreshold_Continue), second(40.0f, 2, AuBelowThreshold_Continue),
        high(60.0f, 3, AuBelowThreshold_Continue);
    for (CFakeInstance* instance : {&first, &second, &high})
        g_auStartedInstances->AppendStarted(instance);
    EXPECT_FALSE(g_auStartedInstances->CheckMemory(40.0f)) << "equal to every lowest instance: refused";
    EXPECT_TRUE(g_auStartedInstances->CheckMemory(50.0f));
    EXPECT_TRUE(second.IsStopping()) << "of equal priorities the later one goes";
    EXPECT_EQ(second.StopReason(), AuLimitStop_Memory);
    EXPECT_FALSE(first.IsStopping());
    for (CFakeInstance* instance : {&first, &second, &high})
        g_auStartedInstances->RemoveStarted(instance);
    EXPECT_FALSE(g_auStartedInstances->CheckMemory(90.0f)) << "nothing to displace";
}

TEST_F(StartedInstancesInTheEngine, WithTheDefaultThresholdMemoryNeverRefuses)
{
    // Even the lowest priority passes with nothing to displace, where the test above refuses 90
    // over an emptied list.
    EXPECT_TRUE(g_auStartedInstances->CheckMemory(0.0f));
}
} // namespace
} // namespace NZyrEngine
