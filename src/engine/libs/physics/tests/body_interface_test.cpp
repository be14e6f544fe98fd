/*
 * Checks single operations of a simulated body against numbers worked out by hand for a unit cube.
 * The fixture adjusts the descriptor, Make builds a body from it, and a test then writes fields of
 * the body or its zone directly, calls the method under test and reads the results back. Steps
 * that a running simulation would do, such as refreshing bounds or setting the step times, are
 * done by hand first. The last test works on a spatial hash alone, without a body.
 */
#include "physics/tests/body_test_support.h"

#include "physics/internal_constraints.h"
#include "physics/pressure_constraints.h"
#include "physics/shape_constraints.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
// An absolute bound for each component; checks on fitted or accumulated values pass a looser one.
constexpr f32 kTolerance = 1e-5f;

// Soft unit cubes: distance set 1 over the cube's edges, whole-body and neighbourhood shape sets, the pressure set.
class CBodyInterfaceTest : public CCubeDescriptorTest
{
protected:
    // The base runs first so that the assignments here have the last word on desc. The flags are
    // assigned, not or-ed in, so none the base may have set survive. A test that wants other
    // features changes desc again before it calls Make.
    void SetUp() override
    {
        CCubeDescriptorTest::SetUp();
        desc.params.featureFlags = 0x1 | 0x8 | 0x10 | 0x20;
        desc.params.constraintIterations = 1;
    }
    // Sets the translation only; the rest of the placement keeps its defaults.
    CPhBody* MakeAt(const CVector3& at)
    {
        SPhPlacement placement;
        placement.transform.translation = at;
        return Make(placement);
    }
};

// A unit quaternion in x, y, z, w order, built from the half angle: kPi / 2 gives y = w = 0.7071,
// and kPi gives y = 1 with w almost 0. A positive angle carries +z towards +x.
CVector4 TurnAboutY(f32 angle)
{
    return {0.0f, std::sin(angle * 0.5f), 0.0f, std::cos(angle * 0.5f)};
}

// Compares component by component, so a failure shows which axis is off; it does not stop the
// test.
void ExpectNear3(const CVector3& a, const CVector3& b, f32 tolerance = kTolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST_F(CBodyInterfaceTest, ResetToTransformLaysTheRestShapeOutAndStartsAFreshHistory)
{
    // The first place differs from the one the reset is given, so anything left over from it shows
    // up in the checks.
    CPhBody* body = MakeAt({5, 5, 5});
    // A deformed, moving body with a local frame.
    body->positions[3] = {9, 9, 9};
    body->params.behaviourFlags |= CPhBody::kBehaviourLocalFrame;
    body->localFrame.translation = {1, 0, 0};
    const CVector4 q = TurnAboutY(kPi * 0.5f);
    body->ResetToTransform({1, 2, 3}, q);
    for (u32 i = 0; i < 8; ++i)
    {
        // A quarter turn about y takes (x, y, z) to (z, y, -x).
        const CVector3& r = cube.rest[i];
        // For example, the corner (1, 0, 0) turns into (0, 0, -1) and lands at (1, 2, 2). The
        // displaced particle 3 has to fit as well, so positions must come from the rest shape and
        // not from a move of the current ones.
        ExpectNear3(body->positions[i], CVector3{1 + r.z, 2 + r.y, 3 - r.x});
        EXPECT_EQ(body->sweepStart[i].x, body->positions[i].x) << "no collapse without the teleported bit";
    }
    // The turn is about the rest shape's origin, not its centre: (0.5, 0.5, 0.5) becomes (0.5,
    // 0.5, -0.5), and adding (1, 2, 3) gives this point.
    ExpectNear3(body->centre, {1.5f, 2.5f, 2.5f});
    EXPECT_EQ(body->previousCentre.x, body->centre.x);
    EXPECT_EQ(body->previousReferenceCentre.z, body->referenceCentre.z);
    // q and -q are the same rotation and a fit may return either, hence the absolute value; sin(45
    // degrees) is the square root of 0.5.
    EXPECT_NEAR(std::fabs(body->orientation.y), std::sqrt(0.5f), 1e-4f) << "the fitted rotation";
    EXPECT_EQ(body->params.behaviourFlags & CPhBody::kBehaviourLocalFrame, 0u);
    EXPECT_EQ(body->localFrame.translation.x, 0.0f);

    // A teleported body's sweep starts collapse onto the placed centre of mass.
    body->params.stateFlags |= CPhBody::kStateTeleported;
    body->ResetToTransform({0, 0, 0}, {0, 0, 0, 1});
    for (u32 i = 0; i < 8; ++i)
        ExpectNear3(body->sweepStart[i], {0.5f, 0.5f, 0.5f});
}

TEST_F(CBodyInterfaceTest, ResetToTransformOfAFixedBodyTakesTheRotationAndRebuildsItsCellGrids)
{
    CPhBody* body = Body(MakeBody(cube, CPhBody::kStateFixed));
    body->RebuildCellGrids(1);
    const CVector4 q = TurnAboutY(kPi);
    body->ResetToTransform({10, 0, 0}, q);
    // Exact equality: a fixed body stores the quaternion it is given, where the dynamic body above
    // gets a fitted one.
    EXPECT_EQ(body->orientation.y, q.y);
    EXPECT_EQ(body->placementOrientation.w, q.w);
    EXPECT_EQ(&body->sweepStart[0], &body->positions[0]) << "a fixed body's sweep starts stay its positions";
    // Every triangle was bounded afresh at its new place.
    for (const SPhTriangleState& state : body->triangleStates)
    {
        // An empty box is ruled out first, since its minimum would say nothing about where the
        // triangle lies.
        ASSERT_FALSE(state.bounds.IsEmpty());
        // A half turn takes x from 0..1 to -1..0, so at 10 the cube spans 9..10. Bounds left from
        // the old place would start near 0 and fail.
        EXPECT_GE(state.bounds.min[0], 9.0f - 0.01f);
    }
}

TEST_F(CBodyInterfaceTest, NeighboursWakeOnlyWhenAsleepOverlappingAndAllowedToMeet)
{
    const u32 meet = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary;
    CPhBody* waker = Body(MakeBody(cube, meet));
    // The index is kept because making bodies can grow the pool and move its records; the pointer
    // is fetched again from it in every round.
    const u32 wakerIndex = waker->self.index;
    struct SCase
    {
        const char* name;
        CVector3 at;
        u32 flags;
        bool asleep;
        u32 mode;
        i32 setup;
        bool woken;
        bool timersReset;
    };
    // Each row differs from the first in one condition, so a failing row names the condition that
    // is mishandled.
    const SCase cases[] = {
        {"asleep and overlapping", {0.5f, 0, 0}, meet, true, 0, 0, true, true},
        {"awake", {0.5f, 0, 0}, meet, false, 0, 0, false, false},
        {"apart", {5, 0, 0}, meet, true, 0, 0, false, false},
        {"filtered out", {0.5f, 0, 0}, CPhZone::kFilterCollides, true, 0, 0, false, false},
        {"solver mode keeps the timers", {0.5f, 0, 0}, meet, true, 1, 0, true, false},
        {"being set up", {0.5f, 0, 0}, meet, true, 0, 1, false, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CPhBody* candidate = Body(MakeBody(cube, c.flags, c.at));
        waker = Zone()->bodies.At(wakerIndex);
        // No step runs here, so both bounds are computed by hand before the overlap is judged.
        waker->ComputeBounds(&waker->bounds, -1);
        candidate->ComputeBounds(&candidate->bounds, -1);
        // A stamp of 0 means awake; the 7 is just a value other than 0.
        candidate->sleepStamp = c.asleep ? 7 : 0;
        candidate->restTimer = 40;
        candidate->sleepTimer = 30;
        candidate->setupInProgress = c.setup;
        waker->neighbourWakeMode = c.mode;
        waker->WakeIfOverlapping(static_cast<u16>(candidate->self.index), -1);
        // The awake row has a stamp of 0 from the start, so a zero is expected there too although
        // nothing was woken.
        EXPECT_EQ(candidate->sleepStamp == 0, c.woken || !c.asleep);
        EXPECT_EQ(candidate->restTimer, c.timersReset ? 0u : 40u);
        EXPECT_EQ(candidate->sleepTimer, c.timersReset ? 0u : 30u);
        candidate->setupInProgress = 0;
        candidate->Destroy();
    }
    // The body itself and slots past the pool are passed by.
    waker->sleepStamp = 3;
    // The waker overlaps itself completely and its stamp marks it asleep, so if it were not passed
    // by, this call would set the stamp to 0.
    waker->WakeIfOverlapping(static_cast<u16>(wakerIndex), -1);
    waker->WakeIfOverlapping(0xFFFE, -1);
    EXPECT_EQ(waker->sleepStamp, 3u);
}

TEST_F(CBodyInterfaceTest, PressureQueriesWithAndWithoutAPressureSet)
{
    // Replaces the fixture's flags before Make, so the body starts without a pressure set and its
    // getter answers the neutral factor 1.
    desc.params.featureFlags = 0x1;
    CPhBody* plain = Make();
    EXPECT_EQ(plain->GetPressureVolumeFactor(), 1.0f);
    EXPECT_FALSE(plain->IsPressureEnabled());
    plain->SetPressureVolumeFactor(2.5f);
    EXPECT_EQ(plain->GetPressureVolumeFactor(), 2.5f) << "the setter reserves the set";
    EXPECT_TRUE(plain->IsPressureEnabled());
    // Having a set is not enough: the set's own flag also decides whether pressure counts as
    // enabled.
    Zone()->pressureConstraints.At(plain->pressureSet)->SetEnabledFlag(false);
    EXPECT_FALSE(plain->IsPressureEnabled());
}

TEST_F(CBodyInterfaceTest, RestStateRefreshFollowsTheRestPositionsAndResetReturnsToTheBuiltShape)
{
    // With rigid goals the rebuild renews only the shape offsets, while edge lengths and the rest
    // volume keep their built values; without them all three follow the rest positions.
    for (bool restricted : {false, true})
    {
        SCOPED_TRACE(restricted);
        CPhBody* body = Make();
        if (restricted)
            body->params.behaviourFlags |= CPhShapeConstraints::kBehaviourRigidGoals;
        CPhDistanceConstraints* distance = Zone()->distanceConstraints.At(body->distanceSet1);
        CPhShapeConstraints* whole = Zone()->shapeConstraints.At(body->shapeSet1);
        CPhPressureConstraints* pressure = Zone()->pressureConstraints.At(body->pressureSet);
        // Copied by value, because the rebuild overwrites these arrays in place.
        const f32 length = distance->restLengths[0];
        const CVector3 offset = whole->restOffsets[1];
        ASSERT_NEAR(pressure->restVolumes[0], 1.0f, kTolerance);
        // The rest shape grows to twice its size.
        for (CVector3& p : body->restPositions)
            p = p * 2.0f;
        body->RebuildRestState();
        ExpectNear3(whole->restOffsets[1], offset * 2.0f);
        EXPECT_NEAR(distance->restLengths[0], restricted ? length : 2.0f * length, kTolerance);
        // Doubling all three dimensions multiplies the volume by 2 x 2 x 2 = 8.
        EXPECT_NEAR(pressure->restVolumes[0], restricted ? 1.0f : 8.0f, 1e-4f);

        body->ResetRestShape();
        EXPECT_NEAR(distance->restLengths[0], length, kTolerance);
        ExpectNear3(whole->restOffsets[1], offset);
        EXPECT_NEAR(pressure->restVolumes[0], 1.0f, kTolerance);
        // The reset restores the fitting coordinates, which are relative to the centre of mass,
        // and not the corners as the mesh lists them.
        ExpectNear3(body->restPositions[7], cube.fitting[7]);
        body->Destroy();
    }
}

TEST_F(CBodyInterfaceTest, ContactSumsGiveTheContactNormalAndTheNormalContactVector)
{
    CPhBody* body = Make();
    // With no contacts the summed weight is 0; the result has to be a zero vector and not a
    // division by that weight.
    ExpectNear3(body->GetContactNormal(), {0, 0, 0});
    ExpectNear3(body->GetNormalContactVector(), {0, 0, 0});
    // Normals summed over both sets; the vector averaged by weight and kept along the normal only.
    body->AddContactReport(true, {0, 0, 0}, {0, 2, 0}, {4, 2, 0}, 1.0f);
    body->AddContactReport(false, {0, 0, 0}, {0, 1, 0}, {0, 4, 2}, 1.0f);
    // The normals add up to (0, 3, 0), which normalises to (0, 1, 0). The vectors average to (2,
    // 3, 1), and its part along that normal is (0, 3, 0).
    ExpectNear3(body->GetContactNormal(), {0, 1, 0});
    ExpectNear3(body->GetNormalContactVector(), {0, 3, 0});
    // Opposite normals cancel: no direction, no vector.
    body->AddContactReport(false, {0, 0, 0}, {0, -3, 0}, {0, 0, 0}, 1.0f);
    ExpectNear3(body->GetContactNormal(), {0, 0, 0});
    ExpectNear3(body->GetNormalContactVector(), {0, 0, 0});
    // The step's start clears the sums.
    body->AddContactReport(true, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}, 1.0f);
    // The report just added leaves a normal sum of (0, 1, 0), so the zero normal below can come
    // only from this call.
    body->BeginFrame();
    EXPECT_EQ(body->contactSums[CPhBody::kContactsWithFixed].weight, 0.0f);
    ExpectNear3(body->GetContactNormal(), {0, 0, 0});
}

TEST_F(CBodyInterfaceTest, TheFinalisationRemovesTheNormalContactVelocity)
{
    CPhBody* body = Make();
    // Step lengths and rates have to agree: 1 / 0.02 = 50.
    Zone()->dt = Zone()->elapsedSeconds = 0.02f;
    Zone()->stepRate = Zone()->elapsedRate = 50.0f;
    Zone()->elapsedRatio = 1.0f;
    body->contactVelocityRemoval = 0.5f;
    // Only the part along the normal counts: (1, 2, 0) gives (0, 2, 0), and -0.5 times that is the
    // (0, -1, 0) expected on each particle.
    body->AddContactReport(true, {0, 0, 0}, {0, 1, 0}, {1, 2, 0}, 1.0f);
    // The particles stand still over the step: what remains is -removal x the normal contact vector.
    body->FinalizeStep(false);
    for (u32 i = 0; i < 8; ++i)
        ExpectNear3(body->velocities[i], {0, -1, 0});
}

TEST_F(CBodyInterfaceTest, TriangleFlowDragOverARangeTouchesOnlyThatRangesCorners)
{
    // Both densities are equal, so the result does not hang on which medium a triangle is taken to
    // be in.
    Zone()->medium.airDensity = 1.0f;
    Zone()->medium.waterDensity = 1.0f;
    CPhBody* body = Make();
    body->dragArea = 1.0f;
    // Triangles 0 and 1 are the face z = 0 (corners 0, 1, 2, 3); the flow runs along z.
    body->ApplyTriangleFlowDragRange(0, 2, Zone(), {0, 0, 5}, {0, 1, 0}, -kPhInfinity);
    for (u32 i = 0; i < 8; ++i)
    {
        const bool corner = i < 4;
        EXPECT_EQ(body->contactRecords[i].count > 0.0f, corner) << i;
        if (corner)
        {
            EXPECT_GT(body->contactRecords[i].sum[2], 0.0f) << i;
        }
    }
    // A range past the mesh's end, or one whose end wraps, adds nothing.
    const f32 before = body->contactRecords[0].count;
    // The cube has 12 triangles, so index 12 is the first one past the end. In the second call
    // start plus count wraps to 0x10 in 32 bits, so the sum alone would look like an ordinary
    // small end.
    body->ApplyTriangleFlowDragRange(12, 5, Zone(), {0, 0, 5}, {0, 1, 0}, -kPhInfinity);
    body->ApplyTriangleFlowDragRange(0xFFFFFFF0u, 0x20, Zone(), {0, 0, 5}, {0, 1, 0}, -kPhInfinity);
    EXPECT_EQ(body->contactRecords[0].count, before);
}

TEST_F(CBodyInterfaceTest, ACandidateCellHandsEachTriangleOnceAcrossCells)
{
    // A local grid of unit cells with triangle 2 in two cells and triangle 5 in one of them.
    CPhSpatialHash grid(1.0f, 0, 4);
    // The items are stored under body 9, while the visits below pass 4 as the candidate; the
    // client must be handed the 4.
    const u16 two = grid.AddItem(9, 2, CPhSpatialHash::kNoItem);
    const u16 five = grid.AddItem(9, 5, CPhSpatialHash::kNoItem);
    const u32 a = grid.InsertAtCell(two, {0, 0, 0, -1});
    grid.InsertAtCell(five, {0, 0, 0, -1});
    const u32 b = grid.InsertAtCell(two, {1, 0, 0, -1});
    ASSERT_NE(a, CPhSpatialHash::kNone);
    ASSERT_NE(b, CPhSpatialHash::kNone);
    const SPhGridCell* cellA = grid.FindCell({0, 0, 0, -1});
    const SPhGridCell* cellB = grid.FindCell({1, 0, 0, -1});
    ASSERT_NE(cellA, nullptr);
    ASSERT_NE(cellB, nullptr);
    const u32 indexA = static_cast<u32>(cellA - grid.GetCells().Data());
    const u32 indexB = static_cast<u32>(cellB - grid.GetCells().Data());
    // The candidate's triangles start at bit 60, so triangle 5 lands in the second word.
    u64 visited[2] = {0, 0};
    std::vector<std::pair<u32, u32>> seen;
    auto client = [&](u32 body, u32 triangle) { seen.push_back({body, triangle}); };
    // The first visit reports both triangles, the second finds triangle 2 already marked, and the
    // repeat of the first cell adds nothing. The visited bits are shared by all three calls, which
    // is what removes the duplicates.
    CPhSpatialHash::VisitCandidateCell(4, 60, grid, indexA, visited, client);
    CPhSpatialHash::VisitCandidateCell(4, 60, grid, indexB, visited, client);
    CPhSpatialHash::VisitCandidateCell(4, 60, grid, indexA, visited, client);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 4u);
    // The order of items within a cell is not part of the contract, so either one is accepted.
    EXPECT_TRUE((seen[0].second == 2 && seen[1].second == 5) || (seen[0].second == 5 && seen[1].second == 2));
    // Triangle 2 sets bit 60 + 2 = 62 of the first word; triangle 5 is bit 65, which is bit 1 of
    // the second.
    EXPECT_EQ(visited[0], 1ull << 62);
    EXPECT_EQ(visited[1], 1ull << 1);
}
} // namespace
