// Compound damage, release, connections, fracture and dissolution over small compounds of unit boxes.
#include "physics/compound.h"
#include "physics/event_records.h"
#include "physics/tests/zone_scene_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The compound records of one event kind, in the order they arrived.
struct SEventLog
{
    std::vector<SPhCompoundEventRecord> records;

    static int Call(void** context, const void* payload)
    {
        SPhCompoundEventRecord record;
        std::memcpy(&record, payload, sizeof(record));
        static_cast<SEventLog*>(*context)->records.push_back(record);
        return 0;
    }
};

// A weld member record (child slot, particle) and a weld record (first member, count, identity rest frame).
SPhCompoundWeldMember WeldMember(u16 childSlot, u16 particle)
{
    SPhCompoundWeldMember m;
    std::memcpy(m.bytes, &childSlot, 2);
    std::memcpy(m.bytes + 2, &particle, 2);
    return m;
}
SPhCompoundWeld Weld(u16 first, u16 count)
{
    SPhCompoundWeld w = {};
    std::memcpy(w.bytes, &first, 2);
    std::memcpy(w.bytes + 2, &count, 2);
    const f32 identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(w.bytes + 4, identity, sizeof(identity));
    return w;
}

class CCompoundDamageTest : public CZoneSceneTest
{
protected:
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ASSERT_NE(GetOrCreateEventDatabase<SPhCompoundEventRecord>(world), nullptr);
        const char* kinds[5] = {"strain", "detached", "fractured", "connectionbroken", "alldetached"};
        for (u32 k = 0; k < 5; ++k)
        {
            i64 index = -1;
            ASSERT_EQ(SubscribePhysicsEvent(world, SPhCompoundEventRecord::kTypeSymbol,
                                            CSymbol64(CSymbol64::HashString(kinds[k])), {&events[k], &SEventLog::Call},
                                            &index),
                      kOk);
        }
    }

    // A unit box with its corner at (x, 0, z), in the grid with fresh bounds; its handle.
    SPhItemHandle PlacedBox(f32 x, f32 z = 0.0f)
    {
        const u32 index = Box(x, 0.0f, z);
        CPhBody* body = Zone()->bodies.At(index);
        body->InsertIntoGrid();
        return body->self;
    }
    CPhBody* Body(const SPhItemHandle& h) { return PhGetBody(h); }
    CPhCompound* Compound(const SPhItemHandle& h) { return PhGetCompound(h); }

    // A root compound of the given children (entry fields from proto), set up and posed; its handle.
    SPhItemHandle MakeCompound(const std::vector<SPhItemHandle>& items, const SPhCompoundChild& proto = {},
                               const SPhItemHandle& rootBody = kPhNullHandle)
    {
        CPhCompound* c = Zone()->compounds.At(Zone()->CreateCompound());
        c->ResetChildren(items.size());
        c->SetRootBody(rootBody);
        for (u64 i = 0; i < items.size(); ++i)
        {
            SPhCompoundChild entry = proto;
            entry.item = items[i];
            c->SetChild(i, entry);
        }
        c->FinishSetup();
        c->PreparePose();
        c->SetDynamicMode(false);
        return c->self;
    }
    // Delivers the recorded events.
    void Deliver() { world->RunAfterStepCallbacks(); }
    // Fills the compound pool to its capacity, so that the next creation moves every record.
    void FillCompoundPool()
    {
        while (Zone()->compounds.GetUsedCount() < Zone()->compounds.GetCapacity())
            (void)Zone()->CreateCompound();
    }

    SEventLog events[5];
    SEventLog& strain = events[0];
    SEventLog& detached = events[1];
    SEventLog& fractured = events[2];
    SEventLog& broken = events[3];
    SEventLog& allDetached = events[4];
};

TEST_F(CCompoundDamageTest, DamageGrowsByStressOverThresholdAndStaysFinite)
{
    const f32 inf = kPhInfinity;
    struct SCase
    {
        const char* name;
        f32 threshold, strength, impulse, steps;
        f32 damage;       // after the steps (before any release)
        bool released;
    };
    // One unit of mass; dt 0.1; stress = impulse / (0.1 x strength).
    const SCase cases[] = {
        {"stress 1 over 0.5 adds 0.1 a step", 0.5f, 1.0f, 0.1f, 2, 0.2f, false},
        {"infinite strength: stress 0, below 0.5", 0.5f, inf, 5.0f, 3, 0.0f, false},
        {"infinite strength, negative threshold", -0.5f, inf, 5.0f, 1, 0.5f * 0.1f / 1.5f, false},
        {"threshold 1: infinite increase reaches the limit", 1.0f, 1.0f, 0.2f, 1, 1.0f, true},
        {"strength 0, no motion: NaN adds nothing", 0.0f, 0.0f, 0.0f, 2, 0.0f, false},
        {"threshold above 1 never lowers the damage", 1.5f, 1.0f, 0.2f, 2, 0.0f, false},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        strain.records.clear();
        detached.records.clear();
        SPhCompoundChild proto;
        proto.damageThreshold = k.threshold;
        proto.strength = k.strength;
        const SPhItemHandle a = PlacedBox(0.0f);
        const SPhItemHandle c = MakeCompound({a}, proto);
        for (u32 s = 0; s < k.steps; ++s)
        {
            SPhCompoundChild& entry = Compound(c)->children[0];
            if (!entry.IsLive())
                break;
            entry.mass = 1.0f;
            entry.impulse = k.impulse;
            Compound(c)->UpdateDamage(0.1f, false);
        }
        Deliver();
        const SPhCompoundChild& entry = Compound(c)->children[0];
        EXPECT_EQ(!entry.IsLive(), k.released);
        if (k.released)
        {
            ASSERT_EQ(detached.records.size(), 1u);
            EXPECT_EQ(detached.records[0].damage, 1.0f);
            EXPECT_EQ(Body(a)->compound.index, kPhNoIndex);
        }
        else
            EXPECT_NEAR(entry.damage, k.damage, 1e-6f);
        // One strain event per step that added damage, carrying the increase.
        for (const SPhCompoundEventRecord& r : strain.records)
        {
            EXPECT_TRUE(std::isfinite(r.damageDelta));
            EXPECT_GT(r.damageDelta, 0.0f);
        }
        if (k.damage == 0.2f)
        {
            ASSERT_EQ(strain.records.size(), 2u);
            EXPECT_NEAR(strain.records[1].damageDelta, 0.1f, 1e-6f);
            EXPECT_NEAR(strain.records[1].damage, 0.2f, 1e-6f);
        }
        Zone()->RemoveItem(EPhItemKind::Compound, c.index);
    }
}

TEST_F(CCompoundDamageTest, AChildAtItsLimitReleasesEveryLowerLevelInTheSameCall)
{
    const f32 levels[] = {5.0f, 3.0f, 7.0f, 5.0f, 4.9f};
    std::vector<SPhItemHandle> boxes;
    for (u32 i = 0; i < 5; ++i)
        boxes.push_back(PlacedBox(3.0f * static_cast<f32>(i)));
    const SPhItemHandle c = MakeCompound(boxes);
    for (u32 i = 0; i < 5; ++i)
        Compound(c)->children[i].level = levels[i];
    Compound(c)->children[0].damage = 1.0f; // at its limit
    Compound(c)->UpdateDamage(0.1f, false);
    const bool live[] = {false, false, true, true, false};
    for (u32 i = 0; i < 5; ++i)
    {
        EXPECT_EQ(Compound(c)->children[i].IsLive(), live[i]) << i;
        EXPECT_EQ(Body(boxes[i])->compound.index == kPhNoIndex, !live[i]) << i;
    }
    Deliver();
    EXPECT_EQ(detached.records.size(), 3u);
    EXPECT_NE(Compound(c)->compoundFlags & CPhCompound::kFlagMembershipChanged, 0u);
}

TEST_F(CCompoundDamageTest, ConnectionsLinkTouchingChildrenAndBreakAtTheThresholdExactly)
{
    // Boxes 0.005 apart are linked at distance 0.01; the third is far away.
    const SPhItemHandle c =
        MakeCompound({PlacedBox(0.0f), PlacedBox(1.005f), PlacedBox(4.0f)});
    Compound(c)->BuildConnections(0.01f);
    ASSERT_EQ(Compound(c)->connections.Count(), 1u);
    EXPECT_EQ(Compound(c)->connections[0].a, 0u);
    EXPECT_EQ(Compound(c)->connections[0].b, 1u);
    EXPECT_TRUE(Compound(c)->connections[0].IsIntact());

    struct SCase
    {
        f32 damageA, damageB, threshold;
        bool breaks;
    };
    // Limits 2 and 4.
    const SCase cases[] = {{0.5f, 1.0f, 0.5f, true}, {0.5f, 0.99f, 0.5f, false}, {0.0f, 0.0f, 0.0f, true}};
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.damageB);
        CPhCompound* compound = Compound(c);
        compound->connections[0].brokenStamp = 0;
        compound->children[0].damageLimit = 2.0f;
        compound->children[1].damageLimit = 4.0f;
        compound->children[0].damage = k.damageA;
        compound->children[1].damage = k.damageB;
        compound->breakThreshold = k.threshold;
        broken.records.clear();
        EXPECT_EQ(compound->BreakConnections(), k.breaks);
        EXPECT_EQ(!compound->connections[0].IsIntact(), k.breaks);
        Deliver();
        ASSERT_EQ(broken.records.size(), k.breaks ? 1u : 0u);
        if (k.breaks)
        {
            // Midway between the facing faces at x = 1 and x = 1.005.
            EXPECT_NEAR(broken.records[0].point.x, 1.0025f, 1e-4f);
            EXPECT_EQ(broken.records[0].part.index, Compound(c)->children[0].item.index);
        }
    }
}

TEST_F(CCompoundDamageTest, SplittingFracturesGroupsReleasesSingleChildrenAndKeepsUnbreakableOnes)
{
    for (bool firstUnbreakable : {false, true})
    {
        SCOPED_TRACE(firstUnbreakable);
        fractured.records.clear();
        detached.records.clear();
        // A chain A-B-C-D-E 0.005 apart; the link B-C breaks, and so does D-E (E released by damage).
        std::vector<SPhItemHandle> boxes;
        for (u32 i = 0; i < 5; ++i)
            boxes.push_back(PlacedBox(1.005f * static_cast<f32>(i), firstUnbreakable ? 10.0f : 0.0f));
        const SPhItemHandle c = MakeCompound(boxes);
        Compound(c)->BuildConnections(0.01f);
        ASSERT_EQ(Compound(c)->connections.Count(), 4u);
        Compound(c)->children[1].damage = 0.6f;
        Compound(c)->children[2].damage = 0.6f;
        Compound(c)->children[4].damage = 0.96f;
        if (firstUnbreakable)
            Compound(c)->children[0].strength = kPhInfinity;
        // The next creation in the pool moves every record: the split must find its compound again.
        FillCompoundPool();
        Compound(c)->compoundFlags |= CPhCompound::kFlagMembershipChanged;
        Compound(c)->breakThreshold = 1.0f;
        // C-D: 0.6 + 0.05 holds; D-E: 0.05 + 0.96 breaks.
        Compound(c)->children[3].damage = 0.5f;
        Compound(c)->children[3].damageLimit = 10.0f;
        Zone()->ProcessChangedCompounds();
        Deliver();
        // Groups {A, B}, {C, D} and {E}: E is released, {C, D} fractures; {A, B} fractures too unless A is
        // unbreakable.
        ASSERT_EQ(fractured.records.size(), firstUnbreakable ? 1u : 2u);
        EXPECT_EQ(Body(boxes[4])->compound.index, kPhNoIndex);
        const CPhCompound* cd = Compound(fractured.records.back().part);
        ASSERT_NE(cd, nullptr);
        ASSERT_EQ(cd->children.Count(), 2u);
        EXPECT_TRUE(cd->children[0].item.IsSameItem(boxes[2]));
        EXPECT_TRUE(cd->children[1].item.IsSameItem(boxes[3]));
        EXPECT_TRUE(Body(boxes[2])->compound.IsSameItem(cd->self));
        ASSERT_EQ(cd->connections.Count(), 1u);
        EXPECT_EQ(cd->connections[0].a, 0u);
        EXPECT_EQ(cd->connections[0].b, 1u);
        EXPECT_NE(cd->compoundFlags & CPhCompound::kFlagDynamic, 0u);
        EXPECT_EQ(cd->children[0].damage, 0.6f);
        if (firstUnbreakable)
        {
            // The old compound keeps A and B and their link.
            ASSERT_NE(Compound(c), nullptr);
            EXPECT_TRUE(Compound(c)->children[0].IsLive());
            EXPECT_TRUE(Compound(c)->children[1].IsLive());
            EXPECT_TRUE(Body(boxes[1])->compound.IsSameItem(c));
        }
        else
        {
            // Nothing live is left in the old compound: it is removed.
            EXPECT_EQ(Compound(c), nullptr);
            EXPECT_TRUE(Body(boxes[0])->compound.IsSameItem(fractured.records[0].part));
        }
        // Only E was detached with an event; fracture moves children silently.
        ASSERT_EQ(detached.records.size(), 1u);
        EXPECT_EQ(detached.records[0].part.index, boxes[4].index);
    }
}

TEST_F(CCompoundDamageTest, ASplitIntoOneComponentChangesNothing)
{
    const SPhItemHandle c = MakeCompound({PlacedBox(0.0f), PlacedBox(1.005f), PlacedBox(2.01f)});
    Compound(c)->BuildConnections(0.01f);
    ASSERT_EQ(Compound(c)->connections.Count(), 2u);
    // A third link that breaks (0.3 + 0.3) leaves the other two (0.3 + 0 each) holding everything together.
    Compound(c)->connections.Add(SPhCompoundConnection{0, 2, 0});
    Compound(c)->breakThreshold = 0.5f;
    Compound(c)->children[0].damage = 0.3f;
    Compound(c)->children[2].damage = 0.3f;
    Compound(c)->SplitBroken();
    Deliver();
    EXPECT_EQ(broken.records.size(), 1u);
    EXPECT_TRUE(fractured.records.empty());
    EXPECT_TRUE(detached.records.empty());
    for (u32 i = 0; i < 3; ++i)
        EXPECT_TRUE(Compound(c)->children[i].IsLive());
}

TEST_F(CCompoundDamageTest, ALiveShareBelowTheMinimumDissolvesTheCompound)
{
    struct SCase
    {
        u32 entries, released;
        f32 minLive;
        bool dissolves;
    };
    const SCase cases[] = {{4, 2, 0.5f, false}, {4, 2, 0.6f, true}, {0, 0, 0.1f, true}, {2, 0, 1.0f, false}};
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.entries << " " << k.released << " " << k.minLive);
        allDetached.records.clear();
        std::vector<SPhItemHandle> boxes;
        for (u32 i = 0; i < k.entries; ++i)
            boxes.push_back(PlacedBox(3.0f * static_cast<f32>(i)));
        const SPhItemHandle c = MakeCompound(boxes);
        for (u32 i = 0; i < k.released; ++i)
            Compound(c)->ReleaseBody(i, false);
        Compound(c)->minLiveFraction = k.minLive;
        Compound(c)->compoundFlags &= ~CPhCompound::kFlagRemoveIfEmpty;
        Compound(c)->ProcessChanges();
        EXPECT_EQ(allDetached.records.size(), k.dissolves ? 1u : 0u);
        if (k.dissolves)
        {
            EXPECT_EQ(Compound(c)->children.Count(), 0u);
            for (const SPhItemHandle& b : boxes)
                EXPECT_EQ(Body(b)->compound.index, kPhNoIndex);
        }
        else
            EXPECT_EQ(Compound(c)->children.Count(), k.entries);
        Zone()->RemoveItem(EPhItemKind::Compound, c.index);
    }
}

TEST_F(CCompoundDamageTest, ReleasingTheRootBodyReplacesTheOthersAndDestroysIt)
{
    const SPhItemHandle a = PlacedBox(0.0f);
    const SPhItemHandle b = PlacedBox(2.0f);
    const SPhItemHandle root = PlacedBox(1.0f, 3.0f);
    const SPhItemHandle c = MakeCompound({a, b, root}, {}, root);
    ASSERT_EQ(Compound(c)->rootSlot, 2);
    EXPECT_FALSE(Body(a)->IsEnabled());
    // The root body moved 5 up and moves at 2 units per second along x; the others were left behind.
    const std::vector<CVector3> before(Body(b)->positions.begin(), Body(b)->positions.end());
    for (CVector3& p : Body(root)->positions)
        p.y += 5.0f;
    for (CVector3& v : Body(root)->velocities)
        v = {2.0f, 0.0f, 0.0f};
    EXPECT_EQ(Compound(c)->ReleaseBodyById(0xFFFF, true), -1);
    EXPECT_EQ(Compound(c)->ReleaseBodyById(root.index, true), 2);
    EXPECT_EQ(Body(root), nullptr);
    EXPECT_EQ(Compound(c)->rootBody.index, kPhNoIndex);
    ASSERT_TRUE(Body(b)->IsEnabled());
    for (u64 i = 0; i < before.size(); ++i)
    {
        EXPECT_NEAR(Body(b)->positions[i].x, before[i].x, 1e-4f);
        EXPECT_NEAR(Body(b)->positions[i].y, before[i].y + 5.0f, 1e-4f);
        EXPECT_NEAR(Body(b)->velocities[i].x, 2.0f, 1e-4f);
    }
    // The root entry is gone: the next pass dissolves the compound and removes it.
    Zone()->ProcessChangedCompounds();
    EXPECT_EQ(allDetached.records.size(), 1u);
    EXPECT_EQ(Compound(c), nullptr);
    EXPECT_EQ(Body(a)->compound.index, kPhNoIndex);
    EXPECT_FALSE(Body(a)->IsFixed());
}

TEST_F(CCompoundDamageTest, WeldDamageStampsHeldChildrenAndReleasesTheRest)
{
    const SPhItemHandle a = PlacedBox(0.0f);
    const SPhItemHandle b = PlacedBox(1.0f);
    const SPhItemHandle loose = PlacedBox(4.0f);
    CPhCompound* c0 = Zone()->compounds.At(Zone()->CreateCompound());
    c0->ResetChildren(3);
    SPhCompoundChild entry;
    entry.strength = 1.0f;
    entry.damageThreshold = 0.0f;
    entry.damageLimit = 1.0f;
    const SPhItemHandle items[3] = {a, b, loose};
    for (u64 i = 0; i < 3; ++i)
    {
        entry.item = items[i];
        c0->SetChild(i, entry);
    }
    CArray<SPhCompoundWeldMember> members{4};
    members.Add(WeldMember(0, 1));
    members.Add(WeldMember(1, 0));
    CArray<SPhCompoundWeld> welds{1};
    welds.Add(Weld(0, 2));
    c0->SetWelds(members, welds);
    c0->FinishSetup();
    c0->PreparePose();
    c0->SetDynamicMode(false);
    const SPhItemHandle c = c0->self;
    // Each member particle names its weld; the others none.
    ASSERT_EQ(Body(a)->weldIndices.Count(), 8u);
    EXPECT_EQ(Body(a)->weldIndices[1], 0);
    EXPECT_EQ(Body(a)->weldIndices[0], -1);
    EXPECT_EQ(Body(b)->weldIndices[0], 0);
    EXPECT_EQ(Body(loose)->weldIndices.Count(), 0u);

    // The stamp counter skips 0; the child no weld holds goes.
    Zone()->stampWords[1] = 0xFFFFFFFFu;
    Compound(c)->UpdateWeldDamage(0.1f);
    EXPECT_EQ(Zone()->stampWords[1], 1u);
    EXPECT_EQ(Compound(c)->children[0].stamp, 1u);
    EXPECT_TRUE(Compound(c)->children[1].IsLive());
    EXPECT_FALSE(Compound(c)->children[2].IsLive());

    // A mean correction of 0.05 per step at strength 1 over dt 0.1 is stress 0.5: 0.05 damage a step.
    SPhCompoundWeldState& state = Compound(c)->weldStates[0];
    state.correctionSum = 0.1f;
    state.correctionCount = 2.0f;
    Compound(c)->UpdateWeldDamage(0.1f);
    EXPECT_NEAR(Compound(c)->weldStates[0].damage, 0.05f, 1e-6f);
    Deliver();
    EXPECT_EQ(strain.records.size(), 2u); // one per member
    // Past its limit the weld breaks and both members go.
    Compound(c)->weldStates[0].correctionSum = 100.0f;
    Compound(c)->UpdateWeldDamage(0.1f);
    EXPECT_TRUE(Compound(c)->weldStates[0].IsBroken());
    EXPECT_FALSE(Compound(c)->children[0].IsLive());
    EXPECT_FALSE(Compound(c)->children[1].IsLive());
}

TEST_F(CCompoundDamageTest, TheHighestPriorityLevelShapesThePoseAndHoldsTheWelds)
{
    const SPhItemHandle low = PlacedBox(0.0f);
    const SPhItemHandle high = PlacedBox(5.0f);
    const SPhItemHandle fixed = PlacedBox(10.0f);
    Body(low)->compoundPriority = 1.0f;
    Body(high)->compoundPriority = 3.0f;
    const SPhItemHandle c = MakeCompound({low, high});
    EXPECT_EQ(Compound(c)->GetTopPriority(), 3.0f);
    // Only the high body's centre counts.
    Compound(c)->UpdatePose();
    EXPECT_NEAR(Compound(c)->centre.x, Body(high)->centre.x, 1e-5f);
    EXPECT_EQ(Compound(c)->topPriority, 3.0f);

    const SPhItemHandle withFixed = MakeCompound({low, fixed});
    Body(fixed)->ConvertToFixed();
    EXPECT_EQ(Compound(withFixed)->GetTopPriority(), kPhInfinity);
    const SPhItemHandle empty = MakeCompound({});
    EXPECT_EQ(Compound(empty)->GetTopPriority(), -kPhInfinity);
    const SPhItemHandle rooted = MakeCompound({low}, {}, low);
    EXPECT_EQ(Compound(rooted)->GetTopPriority(), 1.0f);

    // A weld holds at its highest member priority: the lower member is pulled onto the higher one's particle.
    const SPhItemHandle welded = MakeCompound({low, high});
    CArray<SPhCompoundWeldMember> members{4};
    members.Add(WeldMember(0, 3));
    members.Add(WeldMember(1, 5));
    CArray<SPhCompoundWeld> welds{1};
    welds.Add(Weld(0, 2));
    Compound(welded)->SetWelds(members, welds);
    Compound(welded)->PreparePose();
    Compound(welded)->UpdateWeldPriorities();
    EXPECT_EQ(Compound(welded)->weldStates[0].priority, 3.0f);
    const CVector3 target = Body(high)->positions[5];
    Compound(welded)->SolveWelds();
    EXPECT_EQ(Body(low)->positions[3].x, target.x);
    EXPECT_EQ(Body(high)->positions[5].x, target.x);
}
} // namespace

namespace
{
TEST_F(CCompoundDamageTest, InTheZoneFrameACompoundFallsRigidlyBreaksOnImpactAndDissolves)
{
    Floor();
    // Two boxes side by side, 2 units above the floor; unbreakable while falling freely (stress 0.5 at strength
    // 10 under gravity 10), broken by the impact.
    const SPhItemHandle a = Zone()->bodies.At(Box(0.0f, 2.0f, 0.0f))->self;
    const SPhItemHandle b = Zone()->bodies.At(Box(1.0f, 2.0f, 0.0f))->self;
    SPhCompoundChild proto;
    proto.strength = 10.0f;
    proto.damageThreshold = 0.9f;
    proto.damageLimit = 0.05f;
    const SPhItemHandle c = MakeCompound({a, b}, proto);
    Compound(c)->minLiveFraction = 0.75f;
    const f32 apart = Length(Body(b)->centre - Body(a)->centre);
    for (u32 k = 0; k < 20 && detached.records.empty(); ++k)
    {
        Frames(1, kStepUs);
        if (Compound(c) != nullptr && Compound(c)->children[0].IsLive() && Compound(c)->children[1].IsLive())
        {
            EXPECT_NEAR(Length(Body(b)->centre - Body(a)->centre), apart, 1e-3f) << k;
            EXPECT_EQ(Compound(c)->children[0].damage, 0.0f) << k;
        }
    }
    Frames(40, kStepUs);
    // The impact released the boxes; with less than 3/4 of it left the compound dissolved and was removed.
    EXPECT_FALSE(detached.records.empty());
    EXPECT_EQ(allDetached.records.size(), 1u);
    EXPECT_EQ(Compound(c), nullptr);
    EXPECT_EQ(Body(a)->compound.index, kPhNoIndex);
    EXPECT_EQ(Body(b)->compound.index, kPhNoIndex);
    EXPECT_GT(Lowest(a.index), -0.01f);
}
} // namespace

namespace
{
TEST_F(CCompoundDamageTest, TotalsSumTheForcedMotionThroughChildCompoundsAndReleasedCompoundsTakeTheirMode)
{
    const SPhItemHandle inner = PlacedBox(0.0f);
    const SPhItemHandle outer = PlacedBox(3.0f);
    const SPhItemHandle quiet = PlacedBox(6.0f);
    const SPhItemHandle sub = MakeCompound({inner});
    const SPhItemHandle c = MakeCompound({sub, outer, quiet});
    ASSERT_TRUE(Compound(sub)->parentCompound.IsSameItem(c));
    // Mass 1 over 8 particles: 0.5 x 1/8 x |dv| a particle. inner: dv 2 each; outer: dv 1 on one particle; quiet
    // takes no part in the totals.
    for (CVector3& v : Body(inner)->previousVelocities)
        v = {0.0f, 2.0f, 0.0f};
    Body(outer)->previousVelocities[3] = {1.0f, 0.0f, 0.0f};
    Body(quiet)->previousVelocities[0] = {5.0f, 0.0f, 0.0f};
    Body(quiet)->compoundLinkFlags &= ~CPhBody::kCompoundStrainTotals;
    Compound(c)->UpdateChildTotals();
    EXPECT_NEAR(Compound(sub)->children[0].impulse, 1.0f, 1e-6f);
    EXPECT_NEAR(Compound(c)->children[0].impulse, 1.0f, 1e-6f);
    EXPECT_EQ(Compound(c)->children[0].mass, 1.0f);
    EXPECT_NEAR(Compound(c)->children[1].impulse, 0.0625f, 1e-6f);
    EXPECT_EQ(Compound(c)->children[2].impulse, 0.0f);
    EXPECT_EQ(Compound(c)->children[2].mass, 0.0f);
    Compound(c)->ClearChildTotals();
    EXPECT_EQ(Compound(sub)->children[0].impulse, 0.0f);

    // A released child compound becomes a root of its own: kinematic when its entry asks for it.
    Compound(c)->children[0].flags = SPhCompoundChild::kFlagReleaseKinematic;
    Compound(c)->children[0].damage = 1.0f;
    Compound(c)->UpdateDamage(0.1f, false);
    EXPECT_FALSE(Compound(c)->children[0].IsLive());
    EXPECT_EQ(Compound(sub)->parentCompound.index, kPhNoIndex);
    EXPECT_EQ(Compound(sub)->GetRoot(), Compound(sub));
    EXPECT_NE(Compound(sub)->compoundFlags & CPhCompound::kFlagKinematic, 0u);
    EXPECT_TRUE(Body(inner)->IsKinematic());
    EXPECT_TRUE(Compound(c)->children[1].IsLive());
    // Released bodies go back to dynamic, or to fixed when their entry says so.
    Compound(c)->children[1].flags = SPhCompoundChild::kFlagReleaseFixed;
    EXPECT_EQ(Compound(c)->ReleaseBodyById(outer.index, false), 1);
    EXPECT_TRUE(Body(outer)->IsFixed());
    EXPECT_EQ(Compound(c)->ReleaseBodyById(quiet.index, false), 2);
    EXPECT_FALSE(Body(quiet)->IsFixed());
    EXPECT_FALSE(Body(quiet)->IsKinematic());
    // Every child gone: removed (kFlagRemoveIfEmpty), and with kFlagDestroyParentBody its parent body too.
    const SPhItemHandle parentBody = PlacedBox(9.0f);
    Compound(c)->parent = parentBody;
    Compound(c)->compoundFlags |= CPhCompound::kFlagDestroyParentBody;
    EXPECT_TRUE(Compound(c)->RemoveIfEmpty());
    EXPECT_EQ(Compound(c), nullptr);
    EXPECT_EQ(Body(parentBody), nullptr);
}
} // namespace

namespace
{
TEST_F(CCompoundDamageTest, AnImpulseShareMovesTheWholeCompoundAndAWakingBodyWakesIt)
{
    // a and b are linked; far is not.
    const SPhItemHandle a = PlacedBox(0.0f);
    const SPhItemHandle b = PlacedBox(1.005f);
    const SPhItemHandle far = PlacedBox(4.0f);
    const SPhItemHandle c = MakeCompound({a, b, far});
    Compound(c)->BuildConnections(0.01f);
    ASSERT_EQ(Compound(c)->connections.Count(), 1u);
    Body(a)->params.compoundShare = 1.0f;
    Body(a)->params.impulseScale = 1.0f;
    // Through the centre of the linked pair: both boxes take the same velocity change, J / their mass.
    const CVector3 mid = (Body(a)->centre + Body(b)->centre) * 0.5f;
    ASSERT_TRUE(Body(a)->ApplyImpulseAtPoint(mid, {0.0f, 4.0f, 0.0f}));
    for (const SPhItemHandle& h : {a, b})
        for (const CVector3& v : Body(h)->velocities)
            EXPECT_NEAR(v.y, 2.0f, 1e-4f);
    for (const CVector3& v : Body(far)->velocities)
        EXPECT_EQ(v.y, 0.0f);

    // Asleep together; one body woken from outside wakes the compound and the other body.
    Body(a)->sleepStamp = Body(b)->sleepStamp = Body(far)->sleepStamp = 7;
    ASSERT_TRUE(Compound(c)->UpdateSleep());
    Body(a)->Wake(false, false);
    EXPECT_EQ(Compound(c)->compoundFlags & CPhCompound::kFlagAsleep, 0u);
    EXPECT_FALSE(Body(b)->IsAsleep());

    // A kinematic member rests once its step counter passes its sleep delay.
    const SPhItemHandle driven = PlacedBox(8.0f);
    const SPhItemHandle k = MakeCompound({driven});
    Compound(k)->SetKinematicMode(false);
    ASSERT_TRUE(Body(driven)->IsKinematic());
    Body(driven)->params.sleepDelay = 100;
    Body(driven)->sleepTimer = 100;
    EXPECT_FALSE(Compound(k)->UpdateSleep());
    Body(driven)->sleepTimer = 101;
    EXPECT_TRUE(Compound(k)->UpdateSleep());
}
} // namespace

TEST_F(CCompoundDamageTest, AResetOrRemovedCompoundDropsItsConnections)
{
    // What a compound of two linked boxes leaves behind once removed (with its boxes), without and with links;
    // the first round, with links, only warms the pools up and finds the links' allocator.
    CAllocator* allocator = nullptr;
    u64 left[3] = {0, 0, 0};
    for (u32 round = 0; round < 3; ++round)
    {
        const u64 before = allocator != nullptr ? allocator->GetUsedBytes() : 0;
        const SPhItemHandle c = MakeCompound({PlacedBox(0.0f), PlacedBox(1.005f)});
        if (round != 1)
        {
            Compound(c)->BuildConnections(0.01f);
            ASSERT_EQ(Compound(c)->connections.Count(), 1u);
            if (allocator == nullptr)
                allocator = Compound(c)->connections.GetAllocator();
            ASSERT_NE(allocator, nullptr);
        }
        Zone()->RemoveItem(EPhItemKind::Compound, c.index);
        ASSERT_EQ(Compound(c), nullptr);
        left[round] = allocator->GetUsedBytes() - before;
    }
    EXPECT_EQ(left[2], left[1]);
    // A compound set up again starts without the links of its old children.
    const SPhItemHandle c = MakeCompound({PlacedBox(0.0f), PlacedBox(1.005f)});
    Compound(c)->BuildConnections(0.01f);
    ASSERT_EQ(Compound(c)->connections.Count(), 1u);
    Compound(c)->ResetChildren(2);
    EXPECT_TRUE(Compound(c)->connections.IsEmpty());
    Zone()->RemoveItem(EPhItemKind::Compound, c.index);
}

TEST_F(CCompoundDamageTest, TheRigidDriveTakesNoStiffnessOutsideZeroToOneAsAPull)
{
    // One particle of the first of two boxes is pulled 0.2 out; a step of the drive pulls it back by the
    // stiffness, and a stiffness that is not a number or below zero (asset data) pulls nothing, as zero does.
    struct SCase
    {
        f32 stiffness;
        bool pulls;
    };
    const SCase cases[] = {{std::nanf(""), false}, {-1.0f, false}, {0.0f, false}, {0.5f, true}, {1.0f, true}};
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.stiffness);
        const SPhItemHandle a = PlacedBox(0.0f);
        const SPhItemHandle c = MakeCompound({a, PlacedBox(1.005f)});
        Compound(c)->stiffness = k.stiffness;
        const CVector3 rest = Body(a)->positions[0];
        Body(a)->positions[0].y += 0.2f;
        const CVector3 moved = Body(a)->positions[0];
        Compound(c)->Step(1.0f / 60.0f);
        const CVector3 after = Body(a)->positions[0];
        ASSERT_TRUE(std::isfinite(after.x) && std::isfinite(after.y) && std::isfinite(after.z));
        if (k.pulls)
            EXPECT_LT(std::fabs(after.y - rest.y), 0.2f);
        else
        {
            EXPECT_EQ(after.x, moved.x);
            EXPECT_EQ(after.y, moved.y);
            EXPECT_EQ(after.z, moved.z);
        }
        Zone()->RemoveItem(EPhItemKind::Compound, c.index);
    }
}
