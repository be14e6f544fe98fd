// Which bodies a force field may act on and reach.
#include "physics/compound.h"
#include "physics/field_items.h"
#include "physics/ph_field_params.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <cstring>
#include <limits>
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

// A field of one sphere (capsule flag, both ends at centre) that acts on ordinary bodies.
SPhFieldParams SphereField(const CVector3& centre, f32 radius, f32 strength)
{
    SPhFieldParams field;
    field.sphereA = field.sphereB = {centre.x, centre.y, centre.z, radius};
    field.strength = strength;
    field.timeScale = 1.0f;
    field.linearRange[0] = field.linearRange[1] = 1.0f;
    field.flags = SPhFieldParams::kFlagCapsule | SPhFieldParams::kFlagOrdinaryBodies;
    return field;
}

TEST(FieldVelocity, StrengthDecayRangeAndDirection)
{
    struct SCase
    {
        const char* what;
        f32 strength;
        f32 decay;
        CVector3 point;
        f32 response;
        f32 massFactor;
        f32 scale;
        CVector3 want;
    };
    const SCase cases[] = {
        {"strength 0 changes nothing", 0.0f, 0.0f, {3, 0, 0}, 1, 1, 1, {0, 0, 0}},
        {"full strength without decay", 2.0f, 0.0f, {3, 0, 0}, 1, 1, 1, {2, 0, 0}},
        {"decay 1 at 0.75 of the range gives a quarter", 2.0f, 1.0f, {3, 0, 0}, 1, 1, 1, {0.5f, 0, 0}},
        {"decay 0.5 at 0.5 of the range: 1 - 0.25", 4.0f, 0.5f, {0, -2, 0}, 1, 1, 1, {0, -3, 0}},
        {"a negative strength pulls", -2.0f, 1.0f, {3, 0, 0}, 1, 1, 1, {-0.5f, 0, 0}},
        {"response, mass factor and scale multiply", 2.0f, 0.0f, {3, 0, 0}, 0.5f, 2.0f, 3.0f, {6, 0, 0}},
        {"beyond the range nothing", 2.0f, 0.0f, {4.5f, 0, 0}, 1, 1, 1, {0, 0, 0}},
    };
    for (const SCase& c : cases)
    {
        const SPhFieldParams field = SphereField({0, 0, 0}, 4.0f, c.strength);
        SPhFieldParams f = field;
        f.decay = c.decay;
        ExpectNear(CPhZone::FieldVelocityAt(c.point, f, c.response, c.massFactor, c.scale), c.want, c.what);
    }
    // On a capsule's axis there is no radial direction: only the linear part acts.
    SPhFieldParams capsule = SphereField({0, 0, 0}, 2.0f, 2.0f);
    capsule.sphereB = {0, 4, 0, 2};
    capsule.linear = {0, 0, 3};
    ExpectNear(CPhZone::FieldVelocityAt({0, 2, 0}, capsule, 1, 1, 1), {0, 0, 6}, "on the axis");
    // Off the axis the radial direction joins the linear part (unit linear direction times its strength).
    ExpectNear(CPhZone::FieldVelocityAt({1, 2, 0}, capsule, 1, 1, 1), {2, 0, 6}, "off the axis");
    // A directed field (no capsule flag) pushes along its axis wherever its range reaches.
    SPhFieldParams directed = capsule;
    directed.flags &= ~SPhFieldParams::kFlagCapsule;
    directed.linear = {0, 0, 0};
    ExpectNear(CPhZone::FieldVelocityAt({7, 7, 7}, directed, 1, 1, 1), {0, 2, 0}, "directed");
    // A spread keeps the magnitude and stays within its cone.
    SPhFieldParams spread = SphereField({0, 0, 0}, 4.0f, 1.0f);
    spread.spread = 0.3f;
    for (u32 k = 0; k < 16; ++k)
    {
        const CVector3 v = CPhZone::FieldVelocityAt({0, 0, 2}, spread, 1, 1, 1);
        EXPECT_NEAR(Length(v), 1.0f, 1e-5f);
        EXPECT_GE(v.z, std::cos(0.3f) - 1e-5f);
    }
    // Parameters out of all measure (an infinite strength or linear range) give no change rather than an infinite
    // or NaN one.
    {
        const f32 inf = std::numeric_limits<f32>::infinity();
        SPhFieldParams huge = SphereField({0, 0, 0}, 4.0f, inf);
        ExpectNear(CPhZone::FieldVelocityAt({3, 0, 0}, huge, 1, 1, 1), {0, 0, 0}, "infinite strength");
        SPhFieldParams endless = SphereField({0, 0, 0}, 4.0f, 1.0f);
        endless.linear = {0, 0, 1};
        endless.linearRange[0] = 0.0f;
        endless.linearRange[1] = inf;
        for (u32 k = 0; k < 8; ++k)
            ExpectNear(CPhZone::FieldVelocityAt({3, 0, 0}, endless, 1, 1, 1), {0, 0, 0}, "infinite linear range");
    }
    // A spread of a half turn or more (an infinite one included) covers the whole sphere and keeps the magnitude.
    for (const f32 angle : {3.14159265f, 4.0f, std::numeric_limits<f32>::infinity()})
    {
        SCOPED_TRACE(angle);
        SPhFieldParams wide = spread;
        wide.spread = angle;
        wide.linear = {0, 0, 1};
        wide.linearSpread = angle;
        for (u32 k = 0; k < 16; ++k)
        {
            const CVector3 v = CPhZone::FieldVelocityAt({0, 0, 2}, wide, 1, 1, 1);
            ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
            EXPECT_LE(Length(v), 2.0f + 1e-5f);
        }
    }
}

TEST_F(CFieldReachTest, AFieldPushesTheParticlesInsideItAndNotThoseOutside)
{
    const u32 index = Drop({0, 0, 0}, kReceptive);
    CPhBody* body = Zone()->bodies.At(index);
    ASSERT_EQ(body->GetParticleCount(), 8u);
    auto still = [&]()
    {
        for (CVector3& v : body->velocities)
            v = {0, 0, 0};
    };
    // A sphere about the corner (1, 1, 1): only particle 7 lies inside; it is pushed away from the centre.
    const CVector3 corner = body->positions[7];
    SPhFieldParams field = SphereField(corner + CVector3{0.1f, 0.1f, 0.1f}, 0.3f, 2.0f);
    still();
    body->params.stateFlags &= ~CPhBody::kStateTouched;
    Zone()->ApplyForceFieldToBody(field, body);
    const f32 mass = body->params.mass;
    ASSERT_GT(mass, 0.0f);
    const f32 each = 2.0f / mass / std::sqrt(3.0f);
    ExpectNear(body->velocities[7], {-each, -each, -each}, "the particle inside");
    for (u32 i = 0; i < 7; ++i)
        ExpectNear(body->velocities[i], {0, 0, 0}, "a particle outside");
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTouched, 0u);

    // Gain multiplies every change; a field whose box misses the body's bounds does nothing.
    still();
    body->zoneState.fieldGain = 0.5f;
    Zone()->ApplyForceFieldToBody(field, body);
    ExpectNear(body->velocities[7], {-each * 0.5f, -each * 0.5f, -each * 0.5f}, "gain");
    body->zoneState.fieldGain = 1.0f;
    still();
    Zone()->ApplyForceFieldToBody(SphereField({9, 9, 9}, 0.5f, 2.0f), body);
    for (const CVector3& v : body->velocities)
        ExpectNear(v, {0, 0, 0}, "out of reach");

    // Unit mass: the velocity along the change is raised to its size, never beyond.
    field.flags |= SPhFieldParams::kFlagUnitMass;
    const CVector3 dir = CVector3{-1, -1, -1} * (1.0f / std::sqrt(3.0f));
    for (f32 along : {0.5f, 3.0f})
    {
        still();
        body->velocities[7] = dir * along;
        Zone()->ApplyForceFieldToBody(field, body);
        ExpectNear(body->velocities[7], dir * std::fmax(along, 2.0f), "unit mass");
    }

    // Containment moves a particle inside toward the surface; with no time scale it changes nothing.
    SPhFieldParams containment = SphereField(corner, 0.5f, 0.0f);
    containment.flags |= SPhFieldParams::kFlagContainment;
    containment.sphereA.x = containment.sphereB.x = corner.x - 0.2f;
    for (f32 timeScale : {0.5f, 0.0f})
    {
        still();
        containment.timeScale = timeScale;
        Zone()->ApplyForceFieldToBody(containment, body);
        // The surface (radius grown by 0.02) lies 0.32 from the particle along +x: (0.32 - 0.02) / 0.5.
        ExpectNear(body->velocities[7], {timeScale > 0.0f ? 0.6f : 0.0f, 0, 0}, "containment");
    }
}

TEST_F(CFieldReachTest, FixedCompoundMembersCollectTheirShareOnTheRoot)
{
    const u32 index = Drop({0, 0, 0}, kReceptive | CPhBody::kStateFixed);
    CPhBody* body = Zone()->bodies.At(index);
    const u32 slot = Zone()->CreateCompound();
    CPhCompound* compound = Zone()->compounds.At(slot);
    compound->ResetChildren(1);
    SPhCompoundChild child;
    child.item = body->self;
    compound->SetChild(0, child);
    body->compound = compound->self;
    SPhFieldParams field = SphereField(body->positions[7] + CVector3{0.1f, 0.1f, 0.1f}, 0.3f, 2.0f);
    // A fixed body's mass is infinite: only a unit-mass field moves its share.
    field.flags |= SPhFieldParams::kFlagFixedBodies | SPhFieldParams::kFlagUnitMass;
    field.timeScale = 0.5f;
    // As the frame does before the body advance.
    Zone()->touchedCompounds.Clear();
    ASSERT_TRUE(Zone()->touchedCompounds.Reserve(1));
    Zone()->AdvanceFrameStamp();
    for (u32 k = 0; k < 2; ++k)
        Zone()->ApplyForceFieldToBody(field, body);
    const SPhCompoundChild& entry = Zone()->compounds.At(slot)->children[0];
    EXPECT_EQ(entry.mass, 2.0f) << "two samples";
    // Each sample adds the length of the mean change over the particles inside (one, changed by 2) times the time
    // scale.
    EXPECT_NEAR(entry.impulse, 2.0f * 2.0f * 0.5f, 1e-5f);
    ASSERT_EQ(Zone()->touchedCompounds.Count(), 1u) << "the root is touched once";
    EXPECT_EQ(Zone()->touchedCompounds[0], slot);
    // It joins the compounds in motion once, beside those already there.
    Zone()->compoundsInMotion.Clear();
    Zone()->compoundsInMotion.Add(slot);
    Zone()->MergeTouchedCompounds();
    EXPECT_EQ(Zone()->compoundsInMotion.Count(), 1u);
    Zone()->touchedCompounds.Add(slot);
    Zone()->compoundsInMotion.Clear();
    Zone()->MergeTouchedCompounds();
    EXPECT_EQ(Zone()->compoundsInMotion.Count(), 1u);
    EXPECT_TRUE(Zone()->touchedCompounds.IsEmpty());
    // A fixed body without a compound takes nothing.
    body->compound = kPhNullHandle;
    Zone()->ApplyForceFieldToBody(field, body);
    EXPECT_EQ(Zone()->compounds.At(slot)->children[0].mass, 2.0f);
}

TEST_F(CFieldReachTest, AFieldFollowsItsBodyAttachment)
{
    const u32 index = Drop({0, 0, 0}, kReceptive);
    CPhBody* body = Zone()->bodies.At(index);
    body->scale = 2.0f;
    CPhForceField* field = Zone()->forceFields.At(Zone()->CreateForceField());
    field->attachA = field->attachB = body->self;
    field->localTransformA.translation = {1, 0, 0};
    field->localTransformA.scale = 0.5f;
    field->localTransformB.translation = {0, 2, 0};
    field->localTransformB.scale = 0.25f;
    field->UpdateFrames();
    const CVector3 origin = body->GetOrigin();
    // The offsets are not scaled by the body's scale, the radii are.
    ExpectNear({field->params.sphereA.x, field->params.sphereA.y, field->params.sphereA.z},
                 origin + CVector3{1, 0, 0}, "end A");
    EXPECT_FLOAT_EQ(field->params.sphereA.w, 1.0f);
    ExpectNear({field->params.sphereB.x, field->params.sphereB.y, field->params.sphereB.z},
                 origin + CVector3{0, 2, 0}, "end B");
    EXPECT_FLOAT_EQ(field->params.sphereB.w, 0.5f);
    // The first update after a reset takes the previous state from the current one.
    ExpectNear(field->previousCentreA, origin + CVector3{1, 0, 0}, "previous A");
    field->CommitState();
    // Moved, the field follows; the previous centres stay where the commit left them.
    for (CVector3& p : body->positions)
        p.Add({3, 0, 0});
    body->centre.Add({3, 0, 0});
    body->referenceCentre.Add({3, 0, 0});
    const CVector3 moved = body->GetOrigin();
    ASSERT_NEAR(moved.x - origin.x, 3.0f, 1e-5f);
    field->UpdateFrames();
    ExpectNear({field->params.sphereA.x, field->params.sphereA.y, field->params.sphereA.z},
                 moved + CVector3{1, 0, 0}, "moved");
    ExpectNear(field->previousCentreA, origin + CVector3{1, 0, 0}, "previous kept");
    ExpectNear(field->transform.translation, moved, "end A's frame");
    // World-space spheres replace the attachments; a lost attachment keeps its sphere.
    field->stateFlags |= CPhForceField::kStateWorldSpace;
    field->directA = {5, 5, 5, 1};
    field->UpdateFrames();
    EXPECT_EQ(field->params.sphereA.x, 5.0f);
    field->stateFlags &= ~CPhForceField::kStateWorldSpace;
    field->attachA = kPhNullHandle;
    field->params.sphereA = {7, 7, 7, 1};
    field->UpdateFrames();
    EXPECT_EQ(field->params.sphereA.x, 7.0f);
}

TEST(FieldPassRecord, StepsMoveTheEndAlongTheSweep)
{
    SPhFieldPass pass;
    pass.start.translation = {0, 0, 0};
    pass.end.translation = {3, 0, 0};
    pass.startCentreA = {0, 0, 0};
    pass.startCentreB = {0, 1, 0};
    pass.sphereA = {3, 0, 0, 1};
    pass.sphereB = {3, 1, 0, 0.5f};
    // A third of the way for the first of three passes, then the factors 2 and 1.5 reach the end.
    pass.Interpolate(1.0f / 3.0f);
    EXPECT_FLOAT_EQ(pass.end.translation.x, 1.0f);
    EXPECT_FLOAT_EQ(pass.sphereA.x, 1.0f);
    EXPECT_FLOAT_EQ(pass.sphereB.x, 1.0f);
    EXPECT_EQ(pass.sphereA.w, 1.0f) << "radii stay";
    SPhHull hull;
    pass.Step(CPhZone::StepFieldsFactor(0), &hull);
    EXPECT_FLOAT_EQ(pass.sphereA.x, 2.0f);
    pass.Step(CPhZone::StepFieldsFactor(1), &hull);
    EXPECT_FLOAT_EQ(pass.sphereA.x, 3.0f);
    EXPECT_FLOAT_EQ(pass.sphereB.y, 1.0f);
    // The hull carries a point of the end placement back to the start: 3 back along x.
    EXPECT_FLOAT_EQ(hull.motion.m[9], -3.0f);
    EXPECT_FLOAT_EQ(hull.motion.m[0], 1.0f);
    CVector3 inside = {3.3f, 0.5f, 0};
    EXPECT_EQ(hull.capsule.PushOut(&inside), 1) << "the capsule of the end spheres";
    // A fraction of 0 puts the end on the start; 1 leaves it.
    pass.end.rotation = {0, 0, 0.70710677f, 0.70710677f};
    pass.Step(1.0f, &hull);
    EXPECT_FLOAT_EQ(pass.sphereA.x, 3.0f);
    pass.Step(0.0f, &hull);
    EXPECT_EQ(pass.sphereA.x, 0.0f);
    EXPECT_EQ(pass.end.translation.x, 0.0f);
    EXPECT_NEAR(pass.end.rotation.w, 1.0f, 1e-6f);
    EXPECT_NEAR(hull.motion.m[9], 0.0f, 1e-6f);
    EXPECT_NEAR(hull.motion.m[0], 1.0f, 1e-6f);
}

TEST_F(CFieldReachTest, PassRecordsListTheirFieldInTheBodiesInReach)
{
    const u32 inside = Drop({0, 0, 0}, kMeets | kInGrids | kReceptive);
    const u32 outside = Drop({12, 0, 0}, kMeets | kInGrids | kReceptive);
    Frames(1, kStepUs);
    CPhZone* zone = Zone();
    CPhForceField* field = zone->forceFields.At(zone->CreateForceField());
    const u32 slot = field->self.index;
    field->flags |= CPhForceField::kFlagSolverPass;
    field->params.flags = SPhFieldParams::kFlagCapsule | SPhFieldParams::kFlagOrdinaryBodies;
    field->stateFlags |= CPhForceField::kStateWorldSpace;
    field->directA = field->directB = {0.5f, 0.5f, 0.5f, 1.0f};
    zone->currentPassCount = 3;
    auto hullList = [&](u32 index)
    {
        const CPhBody* body = zone->bodies.At(index);
        return std::vector<u16>(body->hullList.begin(), body->hullList.end());
    };
    zone->PrepareForceFieldPass(1);
    ASSERT_EQ(zone->fieldPasses.Count(), 1u);
    EXPECT_EQ(hullList(inside), (std::vector<u16>{0}));
    EXPECT_EQ(zone->bodies.At(inside)->hulls, zone->fieldHulls.Data());
    EXPECT_EQ(zone->bodies.At(inside)->hullCount, 1u);
    EXPECT_TRUE(hullList(outside).empty());
    EXPECT_NE(zone->bodies.At(inside)->params.featureFlags & CPhBody::kFeatureFieldMarked, 0u);
    EXPECT_EQ(zone->bodies.At(outside)->params.featureFlags & CPhBody::kFeatureFieldMarked, 0u);
    // The first sweep after creation has no motion.
    EXPECT_FLOAT_EQ(zone->fieldPasses[0].sphereA.z, 0.5f);

    // Swept from a previous step: the first pass takes a third of the way, or all of it with fixed fields.
    field = zone->forceFields.At(slot);
    field->CommitState();
    field->previousCentreA = field->previousCentreB = {0.5f, 0.5f, -2.5f};
    zone->PrepareForceFieldPass(1);
    ASSERT_EQ(zone->fieldPasses.Count(), 1u);
    EXPECT_FLOAT_EQ(zone->fieldPasses[0].sphereA.z, -1.5f);
    EXPECT_LE(zone->fieldPasses[0].swept.min[2], -2.5f);
    EXPECT_EQ(hullList(inside), (std::vector<u16>{0})) << "listed once, not again";
    zone->zoneFlags |= CPhZone::kZoneFlagFixedFields;
    zone->PrepareForceFieldPass(1);
    EXPECT_FLOAT_EQ(zone->fieldPasses[0].sphereA.z, 0.5f);
    zone->zoneFlags &= ~CPhZone::kZoneFlagFixedFields;

    // Between passes the records step on; never after the last pass.
    zone->PrepareForceFieldPass(1);
    zone->currentPassIndex = 2;
    zone->StepFields();
    EXPECT_FLOAT_EQ(zone->fieldPasses[0].sphereA.z, -1.5f);
    zone->currentPassIndex = 0;
    zone->StepFields();
    EXPECT_NEAR(zone->fieldPasses[0].sphereA.z, -0.5f, 1e-5f);

    // A kinematic pass takes only fields that act on kinematic bodies; a disabled field takes no pass, and the
    // lists of the previous pass are cleared.
    zone->zoneFlags |= CPhZone::kZoneFlagKinematicPass;
    zone->PrepareForceFieldPass(0);
    EXPECT_EQ(zone->fieldPasses.Count(), 0u);
    zone->zoneFlags &= ~CPhZone::kZoneFlagKinematicPass;
    zone->PrepareForceFieldPass(1);
    ASSERT_EQ(hullList(inside).size(), 1u);
    // A sweep too large for the grids reaches nobody and leaves no error record behind.
    const u32 records = m_db->GetUsedCount();
    zone->forceFields.At(slot)->directA.w = 1e9f;
    zone->PrepareForceFieldPass(1);
    EXPECT_EQ(zone->fieldPasses.Count(), 1u);
    EXPECT_TRUE(hullList(inside).empty());
    EXPECT_EQ(m_db->GetUsedCount(), records);
    zone->forceFields.At(slot)->directA.w = 1.0f;
    zone->forceFields.At(slot)->flags |= CPhForceField::kFlagDisabled;
    zone->PrepareForceFieldPass(1);
    EXPECT_EQ(zone->fieldPasses.Count(), 0u);
    EXPECT_TRUE(hullList(inside).empty());
    EXPECT_EQ(zone->bodies.At(inside)->hulls, nullptr);
    EXPECT_EQ(zone->bodies.At(inside)->params.featureFlags & CPhBody::kFeatureFieldMarked, 0u) << "mark renewed";
}

TEST_F(CFieldReachTest, AnAdvanceFieldLiftsTheBoxesInsideItEveryFrame)
{
    const u32 inside = Drop({0, 0, 0}, kMeets | kInGrids | kReceptive);
    const u32 outside = Drop({20, 0, 0}, kMeets | kInGrids | kReceptive);
    CPhForceField* field = Zone()->forceFields.At(Zone()->CreateForceField());
    field->flags |= CPhForceField::kFlagAdvance;
    // The parameter block written through the field parameter record it begins.
    SPhFieldParams params = SphereField({0, 0, 0}, 0.0f, 60.0f);
    params.linearRange[0] = params.linearRange[1] = 0.0f;
    std::memcpy(static_cast<void*>(&field->params), &params, sizeof(field->params));
    field->stateFlags |= CPhForceField::kStateWorldSpace;
    field->directA = field->directB = {0.5f, -2.0f, 0.5f, 4.0f};
    const f32 start = Y(inside);
    ASSERT_EQ(start, Y(outside) - 0.0f);
    Frames(3, kStepUs);
    EXPECT_EQ(Zone()->fieldListA.Count(), 0u) << "the frame's lists are released after it";
    EXPECT_GT(Y(inside), start) << "pushed up, away from the centre below";
    EXPECT_LT(Y(outside), start) << "falls";
}
} // namespace
} // namespace NZyrEngine
