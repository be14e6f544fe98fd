// Which bodies a force field may act on and reach.
#include "physics/ph_field_params.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kReceptive = 0x100 | 0x200;

using CFieldReachTest = CZoneSceneTest;

TEST_F(CFieldReachTest, FieldsActOnTheBodiesTheirFlagsAndMasksAdmit)
{
    const u32 index = Drop({0, 0, 0}, kReceptive);
    CPhBody* body = Zone()->bodies.At(index);
    const u32 all = SPhFieldParams::kFlagOrdinaryBodies | SPhFieldParams::kFlagFixedBodies |
                    SPhFieldParams::kFlagKinematicBodies;
    struct SCase
    {
        u32 bodyState;
        u32 fieldFlags;
        u32 category;
        u32 mask;
        bool secondMode;
        bool affects;
    };
    const SCase cases[] = {
        {kReceptive, all, 0, 0, true, true},
        {0x200, all, 0, 0, false, false},                                       // not receptive in the first mode
        {0x100, all, 0, 0, true, false},                                        // nor in the second
        {kReceptive, SPhFieldParams::kFlagFixedBodies, 0, 0, true, false},      // ordinary bodies not admitted
        {kReceptive | CPhBody::kStateFixed, SPhFieldParams::kFlagOrdinaryBodies, 0, 0, true, false},
        {kReceptive | CPhBody::kStateFixed, all | SPhFieldParams::kFlagContainment, 0, 0, true, false},
        {kReceptive | CPhBody::kStateFixed, all, 0, 0, true, true},
        {kReceptive | CPhBody::kStateKinematic, SPhFieldParams::kFlagOrdinaryBodies, 0, 0, true, false},
        {kReceptive | CPhBody::kStateKinematic, SPhFieldParams::kFlagKinematicBodies, 0, 0, true, true},
        {kReceptive | CPhZone::kFilterEarlyEffect, all | SPhFieldParams::kFlagUnitMass, 0, 0, true, false},
        {kReceptive, all, 0x1, 0x80000002u, true, false},                       // the field's mask admits only 2
        {kReceptive, all, 0x1, 0x80000001u, true, true},
    };
    const u32 saved = body->params.stateFlags;
    body->collisionCategory = 0x1;
    for (const SCase& c : cases)
    {
        body->params.stateFlags = (saved & ~(kReceptive | CPhBody::kStateFixed | CPhBody::kStateKinematic)) |
                                  c.bodyState;
        SPhFieldParams field;
        field.flags = c.fieldFlags;
        field.category = c.category;
        field.mask = c.mask;
        EXPECT_EQ(Zone()->FieldAffectsBody(field, *body, c.secondMode), c.affects)
            << std::hex << c.bodyState << " " << c.fieldFlags << " " << c.mask;
    }
    body->params.stateFlags = saved;
}

TEST_F(CFieldReachTest, TheReachListsEachBodyOnceSkipsPairSetsAndDisturbs)
{
    // Boxes that straddle several unit cells, one outside the field, the owner's partners in the pair sets.
    const u32 owner = Drop({0, 0, 20}, kMeets | kInGrids | kReceptive);
    const u32 inside[4] = {Drop({0.5f, 0.5f, 0.5f}, kMeets | kInGrids | kReceptive),
                           Drop({3.5f, 0.5f, 0.5f}, kMeets | kInGrids | kReceptive),
                           Drop({0.5f, 3.5f, 0.5f}, kMeets | kInGrids | kReceptive),
                           Drop({3.5f, 3.5f, 0.5f}, kMeets | kInGrids | kReceptive)};
    const u32 outside = Drop({12, 0, 0}, kMeets | kInGrids | kReceptive);
    Frames(1, kStepUs);
    CPhZone* zone = Zone();
    const SPhItemHandle ownerHandle = zone->bodies.At(owner)->self;
    ASSERT_EQ(zone->exceptionSet.AddPair(zone->bodies.At(inside[2])->self, ownerHandle, CPhPairSet::kNone, 0.0f),
              kOk);
    ASSERT_EQ(zone->separationSet.AddPair(ownerHandle, zone->bodies.At(inside[3])->self, CPhPairSet::kNone, 0.0f),
              kOk);
    for (u32 index : {inside[0], inside[1], inside[2], inside[3], outside})
        zone->bodies.At(index)->params.stateFlags &= ~CPhBody::kStateTouched;
    SPhFieldParams field;
    field.flags = SPhFieldParams::kFlagOrdinaryBodies;
    SPhDop18 swept;
    for (u32 corner = 0; corner < 8; ++corner)
        swept.AddPoint({(corner & 1) != 0 ? 6.0f : -1.0f, (corner & 2) != 0 ? 6.0f : -1.0f,
                        (corner & 4) != 0 ? 3.0f : -1.0f});
    CArray<u32> reached{16};
    ASSERT_EQ(zone->CollectFieldReach(field, ownerHandle, swept, false, &reached), kOk);
    std::vector<u32> listed(reached.begin(), reached.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<u32>{inside[0], inside[1]}));
    for (u32 index : {inside[0], inside[1]})
        EXPECT_NE(zone->bodies.At(index)->params.stateFlags & CPhBody::kStateTouched, 0u);
    for (u32 index : {inside[2], inside[3], outside})
        EXPECT_EQ(zone->bodies.At(index)->params.stateFlags & CPhBody::kStateTouched, 0u);
    // Only early effect bodies for a containment-only field.
    reached.Clear();
    ASSERT_EQ(zone->CollectFieldReach(field, ownerHandle, swept, true, &reached), kOk);
    EXPECT_EQ(reached.Count(), 0u);
}
} // namespace
} // namespace NZyrEngine
