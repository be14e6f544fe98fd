/*
 * Loads a small tree of one sound, its actor-mixer and three buses, and checks the activity
 * records kept while sounds play. IncrementPlayCount on the sound walks up the parent chain and
 * the bus chain, where it counts the play, starts ducking and picks the limiters that apply;
 * DecrementPlayCount takes the same path back until the records are empty and freed. Every
 * increment here is matched by a decrement for the same game object before the bank is unloaded.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/parent_node.h"

#include <gtest/gtest.h>

#include <deque>

namespace NZyrEngine
{
namespace
{
constexpr u32 kActivityTone = 0x7777;

// A bare limiter entry with no sound behind it. Tests keep it on the stack, so it has to be
// removed from each limiter before it goes out of scope.
class CCountedInstance : public CAuLimitedInstance
{
public:
    CCountedInstance(f32 priority, u32 serial)
    {
        m_priority = priority;
        m_serial = serial;
        m_behaviour = AuBelowThreshold_Kill;
    }
};

// Buses 10 (master), 20 (ducks 30 by -6 dB) and 30 under it; an actor-mixer 60 with sound 51 under it, the sound
// routed into bus 20. Each test sets the limits through the records.
class NodeActivity : public AuBankFixture
{
protected:
    // Zero flags and limits leave a node unlimited. The values travel through the bank records, so
    // the reading of those fields is tested along with the counting.
    void LoadTree(u8 soundAdvanced, u16 soundLimit, u8 mixerAdvanced, u16 mixerLimit, u8 busFlags, u16 busLimit)
    {
        BW::SActorMixer mixer{.id = 60, .children = {51}};
        mixer.node.advancedFlags = mixerAdvanced;
        mixer.node.instanceLimit = mixerLimit;
        m_bank = BW::CBankBuilder()
                     .Header(1, BW::kBankVersion, 0)
                     .Media({{kActivityTone, BW::ToneWave(440.0f, 20)}})
                     .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10})},
                                 {BW::kItemBus, BW::BusPayload({.id = 30, .parent = 10})},
                                 {BW::kItemBus, BW::BusPayload({.id = 20,
                                                                .parent = 10,
                                                                .flagsB = busFlags,
                                                                .instanceLimit = busLimit,
                                                                .ducks = {{30, -6.0f, 0, 0, 4, 0}}})},
                                 {BW::kItemSound, BW::SoundPayload({.id = 51,
                                                                    .sourceId = kActivityTone,
                                                                    .outputBus = 20,
                                                                    .advancedFlags = soundAdvanced,
                                                                    .instanceLimit = soundLimit})},
                                 {BW::kItemActorMixer, BW::ActorMixerPayload(mixer)}})
                     .Aligned();
        // On a failed load the assertion returns from this helper with m_sound still null, which
        // tells TearDown that there is no bank to unload.
        ASSERT_EQ(Load(m_bank), kAuSuccess);
        m_sound = Node(51, false);
        m_mixer = Node(60, false);
        m_bus = static_cast<CAuBus*>(Node(20, true));
        m_ducked = static_cast<CAuBus*>(Node(30, true));
    }
    void TearDown() override
    {
        if (m_sound)
        {
            EXPECT_EQ(Unload(1, m_bank.Data()), kAuSuccess);
        }
        AuBankFixture::TearDown();
    }
    static CAuHierarchyNode* Node(u32 id, bool bus)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, bus);
        if (found)
            found->Release();
        return static_cast<CAuHierarchyNode*>(found);
    }
    // The request points at the fixture's two limiter members, which the walk fills in with the
    // limiters it chose. Both are set to null here, so after a call they show only what that call
    // found, and building a new request forgets the earlier answer.
    AuPlayCountRequest Request(u64 gameObject, f32 priority = 50.0f)
    {
        AuPlayCountRequest request;
        request.priority = priority;
        request.gameObject = gameObject;
        request.nodeList = &m_nodeList;
        request.busList = &m_busList;
        m_nodeList = nullptr;
        m_busList = nullptr;
        return request;
    }
    BW::CAlignedBank m_bank;
    CAuHierarchyNode* m_sound = nullptr;
    CAuHierarchyNode* m_mixer = nullptr;
    CAuBus* m_bus = nullptr;
    CAuBus* m_ducked = nullptr;
    CAuInstanceLimiter* m_nodeList = nullptr;
    CAuInstanceLimiter* m_busList = nullptr;
};

TEST_F(NodeActivity, CountsWalkBothChainsAndABusDucksWhileItPlays)
{
    LoadTree(0, 0, 0, 0, 0, 0);
    AuPlayCountRequest up = Request(7);
    EXPECT_EQ(m_sound->IncrementPlayCount(up), kAuSuccess);
    // The play counts on 51 and its parent 60, then on bus 20 and its parent 10. Bus 30 hangs
    // beside that path and stays at 0, though it is the one being ducked.
    for (CAuHierarchyNode* node : {m_sound, m_mixer, static_cast<CAuHierarchyNode*>(m_bus), Node(10, true)})
        EXPECT_EQ(node->PlayingCount(), 1) << node->Id();
    EXPECT_EQ(m_ducked->PlayingCount(), 0);
    // The duck is in full force as soon as the play is counted, with no render step in between.
    EXPECT_EQ(m_bus->DuckState(), AuDuckState_Ducking);
    EXPECT_FLOAT_EQ(m_ducked->GetDuckSum(0), -6.0f);
    // The sound is an active child of its parent and of its bus.
    ASSERT_NE(m_mixer->Activity(), nullptr);
    EXPECT_EQ(m_mixer->Activity()->activeChildren.Count(), 1u);
    AuPlayCountRequest down = Request(7);
    m_sound->DecrementPlayCount(down);
    for (CAuHierarchyNode* node : {m_sound, m_mixer, static_cast<CAuHierarchyNode*>(m_bus), Node(10, true)})
        EXPECT_EQ(node->Activity(), nullptr) << "an emptied record is freed: " << node->Id();
    EXPECT_EQ(m_bus->DuckState(), AuDuckState_Idle);
    EXPECT_FLOAT_EQ(m_ducked->GetDuckSum(0), 0.0f);
}

TEST_F(NodeActivity, TheLimitAppliesOncePerChain)
{
    // Sound and mixer each limit to 1 themselves; bus 20 limits to 1 too (flags B bit 2: its own limit).
    LoadTree(0x0C, 1, 0x0C, 1, 0x04, 1);
    AuPlayCountRequest first = Request(7);
    ASSERT_EQ(m_sound->IncrementPlayCount(first), kAuSuccess);
    ASSERT_NE(m_nodeList, nullptr);
    ASSERT_NE(m_busList, nullptr);
    EXPECT_EQ(m_nodeList, &m_sound->Activity()->limiter) << "the sound's own limit counts it";
    EXPECT_EQ(m_busList, &m_bus->Activity()->limiter) << "and the bus chain applies its own";
    EXPECT_EQ(m_mixer->Activity()->limited, 0u) << "the parent above a limiting child does not count it again";
    // The walk only hands back the limiters. An instance has to be added to both by hand, or the
    // second play would find nothing to displace.
    CCountedInstance playing(50.0f, 1);
    ASSERT_EQ(m_nodeList->AddInstance(&playing), kAuSuccess);
    ASSERT_EQ(m_busList->AddInstance(&playing), kAuSuccess);
    // A newcomer of higher priority: the playing instance gives way once, and the bus spares its own check.
    AuPlayCountRequest second = Request(7, 60.0f);
    EXPECT_EQ(m_sound->IncrementPlayCount(second), kAuSuccess);
    EXPECT_TRUE(playing.IsStopping());
    EXPECT_EQ(playing.StopReason(), AuLimitStop_NodeOrBus);
    // Sound and bus both allow one play and now face two. The instance stopped for the sound's
    // limit also makes room on the bus, so the count ends at 1 and not 2.
    EXPECT_EQ(second.displaced, 1u);
    // The second increment filled both pointers again, and they must be used before the next
    // Request sets them to null.
    m_nodeList->RemoveInstance(&playing);
    m_busList->RemoveInstance(&playing);
    for (u32 i = 0; i < 2; ++i)
    {
        AuPlayCountRequest down = Request(7);
        m_sound->DecrementPlayCount(down);
    }
    EXPECT_EQ(m_sound->Activity(), nullptr);
    EXPECT_EQ(m_bus->Activity(), nullptr);
}

TEST_F(NodeActivity, PerObjectEntriesGoWithTheirLastInstance)
{
    // The mixer limits itself per game object (own limit, scope bit clear).
    LoadTree(0, 0, 0x08, 2, 0, 0);
    AuPlayCountRequest a = Request(1);
    AuPlayCountRequest b = Request(2);
    AuPlayCountRequest c = Request(2);
    // One play on object 1 and two on object 2. The limit of 2 holds for each object separately,
    // so all three get in and make two entries, not three.
    ASSERT_EQ(m_sound->IncrementPlayCount(a), kAuSuccess);
    ASSERT_EQ(m_sound->IncrementPlayCount(b), kAuSuccess);
    ASSERT_EQ(m_sound->IncrementPlayCount(c), kAuSuccess);
    ASSERT_NE(m_mixer->Activity(), nullptr);
    EXPECT_EQ(m_mixer->Activity()->perObject.Count(), 2u);
    // The first pass takes object 2 from two plays to one, so its entry stays. The second takes
    // object 1 from one to none, and its entry goes.
    for (u64 object : {2ull, 1ull})
    {
        AuPlayCountRequest down = Request(object);
        m_sound->DecrementPlayCount(down);
    }
    EXPECT_EQ(m_mixer->Activity()->perObject.Count(), 1u) << "object 1's entry went with its only instance";
    // This was the last play of all, so the mixer's whole record is freed and not just object 2's
    // entry.
    AuPlayCountRequest last = Request(2);
    m_sound->DecrementPlayCount(last);
    EXPECT_EQ(m_mixer->Activity(), nullptr);
}
} // namespace
} // namespace NZyrEngine
