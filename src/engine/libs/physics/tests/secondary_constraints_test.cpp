/*
 * Checks tether batching, tapered capsule push-out and the constraint passes that use a body's
 * secondary data. The first two are called directly on hand-made input. The rest go through a
 * fixture that owns one secondary descriptor: a test usually fills it, makes a body that refers to
 * it, sets flags and zone sub-step state, then calls one pass and compares particle positions. Two
 * tests run a complete world step instead, to show that the passes are reached from there.
 * Positions are chosen so that a wrong order, limit or stiffness gives a visibly different number.
 */
#include "physics/tests/skeleton_test_support.h"

#include "physics/secondary_constraints.h"
#include "physics/tapered_capsule.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Batch sizes of an order.
std::vector<u32> Sizes(const CArray<u32>& ends)
{
    // Each entry of ends is the exclusive end of a batch in the order, so a size is the difference
    // to the entry before: ends 128, 256, 300 give 128, 128, 44.
    std::vector<u32> out;
    u32 start = 0;
    for (u32 e : ends)
    {
        out.push_back(e - start);
        start = e;
    }
    return out;
}

// Tethers are written anchor first, then the particle they move. The sizes pin down how batches
// fill; the pairwise check below them pins down which tethers may be split.
TEST(CTetherBatchTest, BatchesKeepEveryMovedParticleWithItsReaders)
{
    struct SCase
    {
        const char* name;
        std::vector<SPhTether> tethers;
        std::vector<u32> sizes;
    };
    std::vector<SPhTether> distinct, chain, mixed;
    for (u32 i = 0; i < 300; ++i)
        distinct.push_back({1000 + i, i, 1.0f, 1.0f});
    // Particle i hangs from particle i - 1, itself tethered: all in one batch, however long.
    for (u32 i = 1; i <= 300; ++i)
        chain.push_back({i - 1, i, 1.0f, 1.0f});
    // Two tethers on one particle, one reading it as anchor, 130 independent ones in between; one out of range.
    mixed.push_back({2000, 5, 1.0f, 1.0f});
    // These share anchor 2000 but move different particles. Nothing moves the anchor, so sharing
    // it does not tie them together and they may be split between batches.
    for (u32 i = 0; i < 130; ++i)
        mixed.push_back({2000, 100 + i, 1.0f, 1.0f});
    mixed.push_back({2001, 5, 1.0f, 1.0f});
    mixed.push_back({5, 6, 1.0f, 1.0f});
    // Particle 99999 is past the 3000 passed as particle count, so this tether must be left out of
    // the order while the build still succeeds.
    mixed.push_back({0, 99999, 1.0f, 1.0f});
    // 300 unlinked tethers split as 128 + 128 + 44, while the linked chain stays whole at 300,
    // past 128. The mixed list has 134 tethers, of which 133 are in range: 128 + 5.
    const SCase cases[] = {{"distinct", distinct, {128, 128, 44}},
                           {"chain", chain, {300}},
                           {"mixed", mixed, {128, 5}}};
    for (const SCase& c : cases)
    {
        CArray<u32> order(32), ends(32);
        ASSERT_TRUE(PhBuildTetherBatches(c.tethers.data(), c.tethers.size(), 3000, &order, &ends)) << c.name;
        EXPECT_EQ(Sizes(ends), c.sizes) << c.name;
        // The invariant: a particle's tethers and the tethers reading it share one batch.
        std::vector<u32> batchOf(c.tethers.size(), ~0u);
        u32 b = 0;
        for (u64 k = 0; k < order.Count(); ++k)
        {
            // Batch b covers the order up to but not including ends[b]. The walk stays inside ends
            // only if the last end equals the order's count.
            while (k >= ends[b])
                ++b;
            batchOf[order[k]] = b;
        }
        for (u64 i = 0; i < c.tethers.size(); ++i)
            for (u64 j = 0; j < c.tethers.size(); ++j)
            {
                const SPhTether& a = c.tethers[i];
                const SPhTether& o = c.tethers[j];
                // A tether that kept ~0u never appeared in the order, as the out-of-range one, and
                // has no batch to compare.
                if (batchOf[i] == ~0u || batchOf[j] == ~0u)
                    continue;
                // Tether j moves o.particle. Tether i must share its batch if it moves the same
                // particle or reads it as anchor; two tethers that only read the same anchor are
                // free to part.
                if (a.particle == o.particle || a.anchor == o.particle)
                {
                    EXPECT_EQ(batchOf[i], batchOf[j]) << c.name << " " << i << " " << j;
                }
            }
    }
}

TEST(CTaperedCapsuleTest, ModesAndPushOut)
{
    SPhTaperedCapsule equal;
    equal.sphereA = {{0, 0, 0}, 1.0f};
    equal.sphereB = {{4, 0, 0}, 1.0f};
    equal.Update();
    EXPECT_EQ(equal.mode, SPhTaperedCapsule::kModeCylinder);
    CVector3 p = {2, 0.5f, 0};
    EXPECT_EQ(equal.PushOut(&p), 1);
    // The surface is the radius 1 grown by 0.02, so a point inside at height 0.5 ends at 1.02.
    EXPECT_NEAR(p.y, 1.02f, 1e-6f);
    CVector3 outside = {2, 3, 0};
    EXPECT_EQ(equal.PushOut(&outside), 0);
    EXPECT_EQ(outside.y, 3.0f);

    SPhTaperedCapsule nested;
    // Sphere A reaches 0.5 + 1 = 1.5 from B's centre, inside B's radius of 2, so there is no
    // slanted side between the two.
    nested.sphereA = {{0.5f, 0, 0}, 1.0f};
    nested.sphereB = {{0, 0, 0}, 2.0f};
    nested.Update();
    EXPECT_EQ(nested.mode, SPhTaperedCapsule::kModeNested);

    SPhTaperedCapsule cone;
    cone.sphereA = {{0, 0, 0}, 0.5f};
    // The radii differ by 1 over a distance of 4, so neither sphere holds the other and a real
    // cone joins them.
    cone.sphereB = {{4, 0, 0}, 1.5f};
    cone.Update();
    EXPECT_EQ(cone.mode, SPhTaperedCapsule::kModeTapered);
    CVector3 q = {2, 0.2f, 0};
    ASSERT_EQ(cone.PushOut(&q), 1);
    // On the cone line: distance from the axis grows linearly between the grown radii along the slant.
    const CVector3 v = q - cone.apex;
    // The quotient is the cosine of the angle between the axis and the line from the apex to the
    // pushed point. It equals cosHalfAngle exactly when the point lies on the cone's side.
    EXPECT_NEAR(Dot(v, cone.axis) / Length(v), cone.cosHalfAngle, 1e-5f);
}

// The descriptor belongs to the fixture because bodies are given its address: it must outlive the
// passes, and a change made to it after Line still reaches the body.
class CSecondaryPassTest : public CSkeletonTest
{
protected:
    // A body of n particles on the x axis, 1 apart, secondary data set.
    CPhBody* Line(u32 n, u32 surfaceFlags = 0)
    {
        STestMesh& mesh = meshes.emplace_back();
        for (u32 i = 0; i < n; ++i)
            mesh.rest.push_back({f32(i), 0, 0});
        mesh.Finish(surfaceFlags);
        CPhBody* b = Body(MakeBody(mesh, 0));
        b->SetSecondaryConstraints(&desc);
        return b;
    }
    SPhSecondaryDesc desc;
};

TEST_F(CSecondaryPassTest, ATetherShorterThanItsSlackPullsOntoTheAnchor)
{
    // The first limit is 0.1 less the slack of 0.2, which is below zero and counts as 0. The
    // second tether is 5 long with its particle only 2 away, so it is loose.
    const SPhTether tethers[2] = {{0, 1, 0.5f, 0.1f}, {0, 2, 1.0f, 5.0f}};
    desc.tethers = tethers;
    desc.tetherCount = 2;
    desc.tetherStrength = 1.0f;
    desc.tetherSlack = 0.2f;
    CPhBody* b = Line(3);
    b->params.featureFlags |= 0x4000;
    b->ProjectLongRangeDistConstraints();
    // Limit 0: half way (stiffness 0.5) onto the anchor; the other is inside its length and stays.
    EXPECT_NEAR(b->positions[1].x, 0.5f, 1e-6f);
    // Exact comparisons: a loose tether must not touch its particle at all, and a pulling one
    // moves its particle but not its anchor.
    EXPECT_EQ(b->positions[2].x, 2.0f);
    EXPECT_EQ(b->positions[0].x, 0.0f);
}

TEST_F(CSecondaryPassTest, TheTargetBlendRunsAfterTheSkinAndBeforeTheTethers)
{
    // Particle 2 is tethered onto particle 0 (limit 0); every particle blends fully onto the placed rest shape.
    const SPhTether tethers[1] = {{0, 2, 1.0f, 0.0f}};
    desc.tethers = tethers;
    desc.tetherCount = 1;
    desc.tetherStrength = 1.0f;
    CPhBody* b = Line(3);
    b->params.featureFlags |= 0x4000;
    b->params.behaviourFlags |= CPhBody::kBehaviourTargetBlendAll;
    b->params.targetBlendWeight = 1.0f;
    b->placement.translation = {0, 0, 4};
    Zone()->stepRatio = 1.0f;
    for (u32 i = 0; i < 3; ++i)
        b->positions[i] = b->sweepStart[i] = {f32(i), 5.0f, 0.0f};
    // The order shows in particle 2. Were the tether first, it would go to (0, 5, 0) and the full
    // blend would then carry it to (2, 0, 4); blend first leaves it at x = 0.
    b->ProjectSecondaryConstraints(1.0f);
    // Blend first (all onto z = 4, y = 0), then the tether pulls particle 2 onto particle 0's blended place.
    const CVector3 expected[3] = {{0, 0, 4}, {1, 0, 4}, {0, 0, 4}};
    for (u32 i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(b->positions[i].x, expected[i].x, 1e-5f) << i;
        EXPECT_NEAR(b->positions[i].y, expected[i].y, 1e-5f) << i;
        EXPECT_NEAR(b->positions[i].z, expected[i].z, 1e-5f) << i;
    }
}

TEST_F(CSecondaryPassTest, AZoneStepBlendsABodyWithoutSecondaryDataOntoItsTargetShape)
{
    STestMesh& mesh = meshes.emplace_back();
    MakeUnitCube(&mesh);
    SPhBodyDescriptor bd;
    bd.params.meshDescriptor = &mesh.desc;
    bd.params.stateFlags = 0;
    bd.params.featureFlags = 0;
    bd.params.behaviourFlags |= CPhBody::kBehaviourTargetBlendAll;
    bd.params.targetBlendWeight = 1.0f;
    bd.params.mass = bd.params.inverseMass = 1.0f;
    bd.params.timeScale = 1.0f;
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    ASSERT_EQ(body->Create(&bd), kOk);
    SPhPlacement placement;
    placement.transform.translation = {0, 3, 0};
    body->Place(&bd, placement, false);
    body->Activate(false);
    // The premise of the test: the blend has to run in the step even though the body was never
    // given secondary data.
    ASSERT_EQ(body->secondary, nullptr);
    const SPhItemHandle h = body->self;
    // Pushes one corner out of the cube, so that the step has something to restore.
    body->positions[5].Add({0.25f, 0.5f, 0.0f});
    // With no air, water or gravity acting, the target blend is left to decide where the particles
    // end.
    Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
    world->SetGravity({0.0f, 0.0f, 0.0f});
    world->Step(16667);
    body = PhGetBody(h);
    // The targets use the placement as it is after the step, so the check does not assume that the
    // body stayed at its starting place.
    CMatrix44 T;
    CTransform::ToMatrix44(body->placement, &T);
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 target;
        CMatrix44::TransformPoint(&target, mesh.desc.restPositions.data[i], T);
        EXPECT_LT(Length(body->positions[i] - target), 1e-4f) << i;
    }
}

TEST_F(CSecondaryPassTest, SkinTargetsUseTheBonesUntilAZeroWeight)
{
    // In the first record the zero in the second slot ends the list, so the 200 for bone 1 behind
    // it must not count and the particle follows bone 0 alone.
    const SPhSkinRecord skin[2] = {{{0, 1, 1, 0}, {255, 0, 200, 0}}, {{0, 1, 0, 0}, {128, 127, 0, 0}}};
    desc.skin = skin;
    desc.skinCount = 2;
    desc.skinStiffness = 1.0f;
    CPhBody* b = Line(2, SPhMeshDesc::kFlagSkinData);
    ASSERT_GE(b->skinTargets.Count(), 2u);
    SPhSkeletonDesc sd;
    sd.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
    sd.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
    sd.order.Add(0u);
    sd.order.Add(1u);
    CPhSkeleton* s = MakeSkeleton(sd);
    s->skeletonFlags |= CPhSkeleton::kFlagSkinPrepared;
    // Bone 0 moves up by 1, bone 1 up by 3.
    for (u32 k = 0; k < 2; ++k)
    {
        // Nine rotation values, here the identity, then the translation, of which only y differs
        // between the bones.
        s->skinOutput[k] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, k == 0 ? 1.0f : 3.0f, 0}};
    }
    b->skeleton = s->self;
    b->ApplySkinTargets();
    EXPECT_NEAR(b->positions[0].y, 1.0f, 1e-6f);
    // Weights are parts of 255: (128 * 1 + 127 * 3) / 255 is about 1.996.
    EXPECT_NEAR(b->positions[1].y, (128.0f * 1.0f + 127.0f * 3.0f) / 255.0f, 1e-5f);
    // The sweep start moves along with the particle, so being put on the target leaves no travel
    // between the two.
    EXPECT_EQ(b->sweepStart[0].y, b->positions[0].y);
    EXPECT_EQ(b->skinTargets[1].y, b->positions[1].y);
}

TEST_F(CSecondaryPassTest, ASkinPeriodSpreadsTheFramesStiffnessOverItsSubStepsAtAnySubStepCount)
{
    // One skinned particle at the origin, its bone moved up by 1; stiffness 0.5 per frame, the skin constraint run
    // in the last 2 sub-steps. Each of them pulls by 1 - 0.5^(1/2) of the gap, whatever the zone's sub-step count.
    const SPhSkinRecord skin[1] = {{{0, 0, 0, 0}, {255, 0, 0, 0}}};
    desc.skin = skin;
    desc.skinCount = 1;
    desc.skinStiffness = 0.5f;
    desc.skinPeriod = 2;
    SPhSkeletonDesc sd;
    sd.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
    sd.order.Add(0u);
    // About 0.293 per pull. Two pulls leave 0.707 * 0.707 = 0.5 of the gap, which is the stiffness
    // of 0.5 asked for the frame.
    const f32 expected = 1.0f - std::sqrt(0.5f);
    for (u64 subSteps : {6u, 12u, 3u})
    {
        CPhBody* b = Line(1, SPhMeshDesc::kFlagSkinData);
        CPhSkeleton* s = MakeSkeleton(sd);
        s->skeletonFlags |= CPhSkeleton::kFlagSkinPrepared;
        s->skinOutput[0] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1.0f, 0}};
        // The body is looked up again by index after the skeleton is made, instead of going on
        // with the earlier pointer.
        b = Zone()->bodies.At(b->self.index);
        b->skeleton = s->self;
        Zone()->passCounts[0] = subSteps;
        Zone()->subStepCount = static_cast<u32>(subSteps);
        const f32 phaseStep = 1.0f / static_cast<f32>(subSteps);
        // Before the last two sub-steps the particle stays.
        Zone()->subStepIndex = static_cast<u32>(subSteps) - 3;
        // With 6 sub-steps this is index 3, just before the active 4 and 5; with 3 sub-steps it is
        // index 0, before 1 and 2.
        b->ProjectSkinConstraints(phaseStep);
        EXPECT_EQ(b->positions[0].y, 0.0f) << subSteps;
        // The last sub-step, called once and without the one before it, so exactly one pull is
        // measured over a gap of 1.
        Zone()->subStepIndex = static_cast<u32>(subSteps) - 1;
        b->ProjectSkinConstraints(phaseStep);
        EXPECT_NEAR(b->positions[0].y, expected, 1e-6f) << subSteps;
    }
}

TEST_F(CSecondaryPassTest, AZoneStepPutsAHitBodyOnItsSkinTargetsAndBoundsThem)
{
    // A hit-detection body of two skinned particles, each on its own bone, placed away from its targets.
    STestMesh& mesh = meshes.emplace_back();
    mesh.rest = {{0, 0, 0}, {1, 0, 0}};
    mesh.Finish(SPhMeshDesc::kFlagSkinData);
    const SPhSkinRecord skin[2] = {{{0, 0, 0, 0}, {255, 0, 0, 0}}, {{1, 0, 0, 0}, {255, 0, 0, 0}}};
    desc.skin = skin;
    desc.skinCount = 2;
    SPhBodyDescriptor bd;
    bd.params.meshDescriptor = &mesh.desc;
    bd.params.stateFlags = 0;
    bd.params.featureFlags = CPhBody::kFeatureOwnCategory;
    bd.params.mass = bd.params.inverseMass = 1.0f;
    bd.params.timeScale = 1.0f;
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    ASSERT_EQ(body->Create(&bd), kOk);
    body->Place(&bd, SPhPlacement(), false);
    body->Activate(false);
    ASSERT_EQ(body->category, 8u);
    ASSERT_TRUE(body->SetSecondaryConstraints(&desc));
    for (u32 i = 0; i < 2; ++i)
        body->positions[i].Add({5, 5, 5});
    const SPhItemHandle h = body->self;
    SPhSkeletonDesc sd;
    sd.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
    sd.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
    sd.order.Add(0u);
    sd.order.Add(1u);
    CPhSkeleton* s = MakeSkeleton(sd);
    s->skeletonFlags |= CPhSkeleton::kFlagSkinPrepared;
    for (u32 k = 0; k < 2; ++k)
        s->skinOutput[k] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, k == 0 ? 1.0f : 3.0f, 0}};
    const SPhItemHandle skeleton = s->self;
    // The link is a handle, and both objects are fetched again through their handles after the
    // step.
    PhGetBody(h)->skeleton = skeleton;
    world->SetGravity({0.0f, 0.0f, 0.0f});
    world->Step(16667);
    body = PhGetBody(h);
    s = PhGetSkeleton(skeleton);
    for (u32 i = 0; i < 2; ++i)
    {
        // The expected place is the rest position carried by the particle's own bone: (0, 1, 0)
        // and (1, 3, 0).
        CVector3 target = body->ActiveRestLayout().At(i);
        target.MulMatrix34(s->skinOutput[i]);
        EXPECT_LT(Length(body->positions[i] - target), 1e-5f) << i;
        EXPECT_EQ(body->sweepStart[i].y, body->positions[i].y) << i;
        for (u32 axis = 0; axis < 3; ++axis)
        {
            EXPECT_LE(body->bounds.min[axis], (&body->positions[i].x)[axis]) << i;
            EXPECT_GE(body->bounds.max[axis], (&body->positions[i].x)[axis]) << i;
        }
    }
    // The displaced particles stood at x = 5 and 6 and their targets are at 0 and 1, so a maximum
    // below 4 excludes bounds taken before the skin pass.
    EXPECT_LT(body->bounds.max[0], 4.0f) << "the bounds follow the targets, not the old places";
}

TEST_F(CSecondaryPassTest, SelfCollisionPairsOnlyParticlesApartInTheRestShape)
{
    desc.selfCollisionStiffness = 1.0f;
    desc.selfCollisionRadius = 0.25f;
    desc.selfCollisionIterations = 1;
    CPhBody* b = Line(3);
    b->params.featureFlags |= 0x2000;
    // Rest distances 1 and 2 exceed two radii (0.5): the crowded particles are pushed apart.
    b->positions[1] = {0.1f, 0, 0};
    b->positions[2] = {0.2f, 0, 0};
    b->ProjectSelfCollision(1.0f);
    EXPECT_GT(Length(b->positions[2] - b->positions[0]), 0.2f);
    // The same body sees the new radius. The limit is now 2, and the rest distance of particles 0
    // and 2 is exactly 2, so a distance equal to the limit still means no pair.
    desc.selfCollisionRadius = 1.0f;
    b->positions[0] = {0, 0, 0};
    b->positions[1] = {0.1f, 0, 0};
    b->positions[2] = {0.2f, 0, 0};
    b->ProjectSelfCollision(1.0f);
    // Rest distances 1 and 2 are within two radii (2): no pair, nothing moves.
    EXPECT_EQ(b->positions[1].x, 0.1f);
    EXPECT_EQ(b->positions[2].x, 0.2f);
}

TEST_F(CSecondaryPassTest, DegenerateCellSizesAndFarPositionsStayDefined)
{
    // Both coordinates are far beyond any 16-bit cell index and must end in the same cell rather
    // than depend on an out-of-range conversion.
    EXPECT_EQ(PhSelfCollisionCell(1e30f, 0.5f), PhSelfCollisionCell(1e31f, 0.5f));
    EXPECT_EQ(PhSelfCollisionCell(std::numeric_limits<f32>::quiet_NaN(), 0.5f), 0u);
    // A small negative coordinate belongs to the cell below zero, index -1, which is 0xFFFF in 16
    // bits.
    EXPECT_EQ(PhSelfCollisionCell(-0.25f, 0.5f), 0xFFFFu);
    desc.selfCollisionStiffness = 1.0f;
    desc.selfCollisionRadius = 1.0f;
    CPhBody* b = Line(3);
    b->params.featureFlags |= 0x2000;
    b->scale = 0.0f;
    b->positions[2] = {0, 0, 0};
    b->ProjectSelfCollision(1.0f);
    // Particles 0 and 2 coincide and the scale is 0, so there is no direction to part them in. The
    // comparison also fails if the pass wrote a NaN.
    EXPECT_EQ(b->positions[2].x, 0.0f);
}

TEST_F(CSecondaryPassTest, HullSlopShrinksOverTheSubStepsAndStretchOnlyShortens)
{
    SPhHull hull;
    hull.capsule.sphereA = {{0, -1, 0}, 0.98f};
    hull.capsule.sphereB = {{0, -1, 0}, 0.98f};
    // Both ends are the same sphere, so the hull is a ball; Update has to follow any change to the
    // spheres.
    hull.capsule.Update();
    desc.hullStiffness = 1.0f;
    desc.hullIterations = 1;
    struct SCase
    {
        u32 index;
        f32 depth;
    };
    // Both depths fit 0.02 * (index + 1) / 4 over the 4 sub-steps: 0.005 at index 0, where the
    // slop is still 0.015, and 0.02 at index 3, where it is gone.
    for (const SCase& c : {SCase{0, 0.005f}, SCase{3, 0.02f}})
    {
        CPhBody* b = Line(1);
        b->hulls = &hull;
        b->hullCount = 1;
        b->hullList.Clear();
        b->hullList.Add(u16{0});
        b->innerFriction = 0.0f;
        Zone()->subStepCount = 4;
        Zone()->subStepIndex = c.index;
        b->positions[0] = {0, -0.5f, 0};
        b->sweepStart[0] = b->positions[0];
        b->ProjectHullCollision();
        // The hull's surface is at y = 0 (radius grown to 1): the particle keeps 0.02 less the slop inside.
        EXPECT_NEAR(b->positions[0].y, -c.depth, 1e-5f) << c.index;
    }
    Zone()->subStepCount = 1;
    Zone()->subStepIndex = 0;
    // Particle 0 is moved to x = -1 below, which stretches the first edge to 2 against its length
    // of 1. The second edge is shorter than its 3 and must not be lengthened.
    const SPhStretchEdge edges[2] = {{0, 1, 1.0f}, {1, 2, 3.0f}};
    desc.stretchEdges = edges;
    desc.stretchEdgeCount = 2;
    desc.stretchStiffness = 1.0f;
    // Takes the hull push out of the second half, so that only the stretch edges act in the same
    // call.
    desc.hullStiffness = 0.0f;
    CPhBody* b = Line(3);
    b->params.behaviourFlags |= 0x800;
    b->positions[0] = {-1, 0, 0};
    b->ProjectHullCollision();
    EXPECT_NEAR(b->positions[1].x - b->positions[0].x, 1.0f, 1e-6f);
    EXPECT_EQ(b->positions[2].x, 2.0f);
}
} // namespace
