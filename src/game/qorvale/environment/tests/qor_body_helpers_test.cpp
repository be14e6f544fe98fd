// Body-level helpers: collision types, sphere against 18-DOP, riders and the platform tilt, jump normals and
// movement directions.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
using QorBodyHelpers = CQorEnvTest;

// The sphere is held against nine pairs of bounds, and reaching a bound exactly counts as overlap:
// from x = -1 a radius of 1 just gets to the face at 0, while 0.99 stops short of it.
TEST(QorSphereOverlapsDop, TouchingAFaceOverlaps)
{
    // The unit box [0, 1]^3: minima on x, y, z, x+y, x+z, y+z, x-y, x-z, y-z, then maxima.
    const f32 dop[18] = {0, 0, 0, 0, 0, 0, -1, -1, -1, 1, 1, 1, 2, 2, 2, 1, 1, 1};
    struct SCase
    {
        CVector3 centre;
        f32 radius;
        bool overlaps;
    };
    // The sphere at (2, 2, 0.5) with radius 1 shows why the diagonal bounds matter. It reaches
    // both x = 1 and y = 1, so the plain box axes would accept it, but its x+y is 4 against a
    // maximum of 2, which is 2 / sqrt(2) = 1.41 away along the diagonal and more than the radius.
    const SCase cases[] = {
        {{-1.0f, 0.5f, 0.5f}, 1.0f, true},   {{-1.0f, 0.5f, 0.5f}, 0.99f, false}, {{0.5f, 0.5f, 0.5f}, 0.0f, true},
        {{0.5f, 2.5f, 0.5f}, 1.5f, true},    {{2.0f, 2.0f, 0.5f}, 1.0f, false},   {{0.5f, 0.5f, 3.0f}, 1.0f, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(SphereOverlapsDop(dop, c.centre, c.radius), c.overlaps)
            << c.centre.x << ", " << c.centre.y << ", " << c.centre.z << " r " << c.radius;
}

// A name the configuration does not know falls back to the top category bit, so a body carrying
// that bit matches an unknown name, while a known name such as "Character" tests its own bit, here
// bit 1. A null body matches nothing.
TEST_F(QorBodyHelpers, CollisionTypesMissingFromTheConfigurationTestBit31)
{
    CTestScene scene;
    CCubeMaker cubes;
    CPhBody* body = PhGetBody(cubes.Make(scene.GetZone(), {0, 0, 0}));
    ASSERT_NE(body, nullptr);
    body->collisionCategory = 1u << 31;
    EXPECT_TRUE(scene.HasCollisionType(body, "NoSuchType"));
    EXPECT_FALSE(scene.HasCollisionType(body, "Character"));
    body->collisionCategory = 1u << 1;
    EXPECT_TRUE(scene.HasCollisionType(body, "Character"));
    EXPECT_FALSE(scene.HasCollisionType(nullptr, "Character"));
}

// Covers the platform with no mass and no riders first, then one entity before and after it counts
// as a rider.
TEST_F(QorBodyHelpers, RidersMoveTheCentreAndAMasslessPlatformKeepsItsPivot)
{
    CTestCommon common(1, 0);
    common.platformPivot = {1.0f, 2.0f, 3.0f};
    // Starts at 9 so that the zeros checked below must have been written by the call.
    CVector3 angular = {9, 9, 9};
    f64 inverse[9];
    const f64 identity[4] = {0, 0, 0, 1};
    common.GetTiltResponse(&angular, inverse, identity, 1.0f, 1.0f);
    EXPECT_EQ(angular.x, 0.0f) << "mass 0 gives no response";
    EXPECT_EQ(angular.y, 0.0f);
    EXPECT_EQ(inverse[0], 0.0);
    // With no riders and a mass of 0 there is nothing to average, so the centre passed in has to
    // come back unchanged.
    CVector3 centre = common.platformPivot;
    f32 mass = 0.0f;
    common.GetRiderCentre(&centre, &mass);
    EXPECT_EQ(centre.x, 1.0f);
    EXPECT_EQ(centre.z, 3.0f);
    EXPECT_EQ(mass, 0.0f);

    CCubeMaker cubes;
    SQorEntity* rider = AddBodyEntity(&common, cubes.Make(common.GetZone(), {3.0f, 1.5f, 2.5f}));
    ASSERT_NE(rider, nullptr);
    const CVector3 riderCentre = PhGetBody(rider->GetRootBodyHandle())->centre;
    // GetRiderCentre takes centre and mass as a running average. Starting from mass 3 at the
    // origin, a rider of mass 1 gives a total of 4 and a centre of (0 x 3 + riderCentre x 1) / 4.
    centre = {0.0f, 0.0f, 0.0f};
    mass = 3.0f;
    common.GetRiderCentre(&centre, &mass);
    EXPECT_EQ(mass, 3.0f) << "an entity that is not a form in contact does not ride";
    // Both flags are needed: the same call without them left the mass at 3.
    rider->flags |= SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact;
    common.GetRiderCentre(&centre, &mass);
    EXPECT_EQ(mass, 4.0f);
    EXPECT_FLOAT_EQ(centre.x, riderCentre.x / 4.0f);
    EXPECT_EQ(GetEntityHookCalls(EQorHook::AddRiderInertia), 1u);
}

TEST_F(QorBodyHelpers, ATiltedPlatformTurnsTowardItsRider)
{
    CTestCommon common(1, 0);
    // A mass above 0 is what makes the platform respond at all; the test above gets zeros from
    // mass 0.
    common.platformMass = 10.0f;
    common.platformPivot = {0.0f, 0.0f, 0.0f};
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, so the inertia is 10 about each axis
    // and no axis is coupled to another.
    for (u32 i = 0; i < 9; ++i)
        common.platformInertia[i] = i % 4 == 0 ? 10.0 : 0.0;
    CCubeMaker cubes;
    // The z of -0.5 puts the centre of the unit cube at z = 0. The torque of gravity about the
    // pivot is then (z g, 0, -x g) with z = 0, which leaves only a negative z part.
    SQorEntity* rider = AddBodyEntity(&common, cubes.Make(common.GetZone(), {2.0f, 0.0f, -0.5f}));
    rider->flags |= SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact;
    CVector3 angular;
    f64 inverse[9];
    const f64 identity[4] = {0, 0, 0, 1};
    common.GetTiltResponse(&angular, inverse, identity, 1.0f, 1.0f);
    // Gravity (0, -g, 0) on a rider at +x turns the platform about -z.
    EXPECT_LT(angular.z, 0.0f);
    EXPECT_NEAR(angular.x, 0.0f, 1e-5f);
    EXPECT_GT(inverse[0], 0.0);
    // Half a turn about y flips the response's z.
    const f64 halfTurn[4] = {0, 1, 0, 0};
    CVector3 turned;
    common.GetTiltResponse(&turned, inverse, halfTurn, 1.0f, 1.0f);
    EXPECT_NEAR(turned.z, -angular.z, 1e-4f);
}

// The ground's slope decides between straight up and the ground normal. Each change to the form's
// text takes effect only through another BuildPlayerConfig.
TEST_F(QorBodyHelpers, JumpNormalsBetweenUpAndTheGround)
{
    CTestCommon common(1, 0);
    // With slopemin equal to slopemax there is no range to blend over, so 30 degrees acts as a
    // step: 20 degrees gives up and 40 gives the ground normal.
    common.forms[0] = R"({"jump": {"slopemin": 30.0, "slopemax": 30.0, "slopelimit": 40.0}})";
    common.classes[0] = 7;
    // An empty class: the classes database overlays nothing of "jump".
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    SQorEntity* player = common.CreateEntity(~0ull, nullptr);
    // The calls below name player slot 0, and this ties the entity to that slot.
    common.playerIds[0] = player->id;
    const CVector3 none = {0, 0, 0};
    EXPECT_EQ(common.GetJumpNormal(0, none).y, 1.0f) << "not in contact: up";
    player->flags |= SQorEntity::kFlagInContact;
    const f32 s20 = std::sin(20.0f * kPi / 180.0f), c20 = std::cos(20.0f * kPi / 180.0f);
    const f32 s40 = std::sin(40.0f * kPi / 180.0f), c40 = std::cos(40.0f * kPi / 180.0f);
    player->groundNormal = {s20, c20, 0.0f};
    EXPECT_EQ(common.GetJumpNormal(0, none).y, 1.0f) << "below the limit: up";
    player->groundNormal = {s40, c40, 0.0f};
    const CVector3 steep = common.GetJumpNormal(0, none);
    EXPECT_NEAR(steep.x, s40, 1e-5f) << "above it: the ground normal";
    player->groundNormal = {0.0f, 1.0f, 0.0f};
    common.forms[0] = R"({"jump": {"slopemin": 0.0, "slopemax": 0.0}})";
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    const CVector3 flat = common.GetJumpNormal(0, none);
    EXPECT_EQ(flat.y, 1.0f) << "0 / 0 gives t = 0";
    EXPECT_FALSE(std::isnan(flat.x));

    // Walkable slopes need a standing player.
    common.forms[0] = R"({"jump": {"slopelimit": 40.0}})";
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    player->environment = &common;
    // The walkable test follows upVector; groundNormal stays straight up through all three checks.
    player->upVector = {s20, c20, 0.0f};
    EXPECT_FALSE(common.IsOnWalkableSlope(0));
    player->flags |= SQorEntity::kFlagStanding;
    EXPECT_TRUE(common.IsOnWalkableSlope(0));
    // The extra 0.1 makes the tilt atan(0.743 / 0.766), about 44 degrees, which is past the limit
    // of 40 even though the player still stands.
    player->upVector = {s40 + 0.1f, c40, 0.0f};
    EXPECT_FALSE(common.IsOnWalkableSlope(0));
}

TEST_F(QorBodyHelpers, MovementAndLaunchDirections)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    CVector3 forward = {0.0f, 1.0f, 1.0f};
    CVector3 side = {0.0f, 0.0f, 0.0f};
    // Both vectors are rewritten in place: forward becomes (0, 0, 1) and the empty side is filled
    // with (-1, 0, 0). As side has no z, the -2 comes from forward alone, scaled by 2 and
    // reversed.
    const CVector3 move = scene.ComposeMoveDirection(entity, &forward, &side, 1.0f, 2.0f);
    EXPECT_NEAR(forward.z, 1.0f, 1e-6f) << "forward loses its up part";
    EXPECT_NEAR(side.x, -1.0f, 1e-6f) << "forward x up";
    EXPECT_NEAR(move.z, -2.0f, 1e-6f);
    scene.flags &= ~kQorEnvSimulationActive;
    CVector3 keptForward = {0.0f, 1.0f, 1.0f};
    CVector3 keptSide = {0.0f, 0.0f, 3.0f};
    scene.ComposeMoveDirection(entity, &keptForward, &keptSide, 1.0f, 0.0f);
    EXPECT_EQ(keptForward.y, 1.0f) << "without simulation the vectors stay";

    const f32 inf = SQorEntity::kInfinity;
    CVector3 direction = {3.0f, 4.0f, 0.0f};
    // Infinity in the components marks the given direction as unset; a zero vector, as in the
    // second call, counts as set.
    CVector3 given = {inf, inf, inf};
    CVector3 out;
    scene.BlendLaunchDirection(&out, 0.0f, 0.0f, 1.0f, &direction, &given);
    EXPECT_NEAR(given.x, 0.6f, 1e-6f) << "an unset given direction is the direction itself";
    EXPECT_NEAR(direction.y, 0.8f, 1e-6f);
    // Fresh vectors are needed because the first call normalised its direction in place, from (3,
    // 4, 0) to (0.6, 0.8, 0).
    CVector3 direction2 = {3.0f, 4.0f, 0.0f};
    CVector3 given2 = {0.0f, 0.0f, 0.0f};
    scene.BlendLaunchDirection(&out, 1.0f, 1.0f, 5.0f, &direction2, &given2);
    EXPECT_NEAR(out.x, 1.0f, 1e-6f);
    EXPECT_NEAR(out.y, 1.0f, 1e-6f);
    // The direction comes back as the unit vector of out, (1, 1) / sqrt(2), while out itself keeps
    // its length.
    EXPECT_NEAR(direction2.x, std::sqrt(0.5f), 1e-6f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorBodyHelpers, OverlappingBodiesOfOtherCompoundsGetOneExceptionEach)
{
    CTestScene scene;
    CPhZone* zone = scene.GetZone();
    CCubeMaker cubes;
    const SPhItemHandle query = cubes.Make(zone, {0.0f, 0.0f, 0.0f}, true);
    const SPhItemHandle near = cubes.Make(zone, {0.5f, 0.5f, 0.0f}, true);
    // Shares only the plane y = 1 with the query cube.
    const SPhItemHandle touching = cubes.Make(zone, {0.0f, 1.0f, 0.0f}, true);
    const SPhItemHandle far = cubes.Make(zone, {5.0f, 0.0f, 0.0f}, true);
    const SPhItemHandle filtered = cubes.Make(zone, {-0.5f, 0.0f, 0.0f}, true);
    // A mask names the categories a body keeps away from.
    for (const SPhItemHandle& h : {query, near, touching, far})
        PhGetBody(h)->collisionCategory = 1;
    // The filtered cube does overlap the query, so this mask against its category 2 is the only
    // thing that keeps it out of the count.
    PhGetBody(query)->collisionMask = 2;
    PhGetBody(filtered)->collisionCategory = 2;
    EXPECT_EQ(scene.ExceptOverlappingBodies(PhGetBody(query), 3), 2u);
    // Pairs are looked up with the other body first, the query second, and the same key that was
    // passed to ExceptOverlappingBodies.
    EXPECT_TRUE(zone->exceptionSet.HasPair(near, query, 3));
    EXPECT_TRUE(zone->exceptionSet.HasPair(touching, query, 3)) << "touching bounds overlap";
    EXPECT_FALSE(zone->exceptionSet.HasPair(far, query, 3));
    EXPECT_FALSE(zone->exceptionSet.HasPair(filtered, query, 3)) << "their categories do not meet";
    EXPECT_FALSE(zone->exceptionSet.HasPair(query, query, 3));
    EXPECT_EQ(scene.ExceptOverlappingBodies(nullptr, 3), 0u);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorBodyHelpers, ARegionIsClearUnlessACollidingBodyOfASelectedGridMeetsTheSphere)
{
    CTestScene scene;
    CCubeMaker cubes;
    CPhBody* cube = PhGetBody(cubes.Make(scene.GetZone(), {0.0f, 0.0f, 0.0f}, true));
    ASSERT_NE(cube, nullptr);
    cube->params.stateFlags |= CPhZone::kFilterCollides;
    // The bounds and the sphere come from the same centre and radius, so they always agree. The
    // last three arguments select the grids to search, and the two zeros before them leave the
    // filter without a named bit.
    auto clear = [&](const CVector3& at, f32 radius, u32 a, u32 b, u32 c)
    { return scene.IsRegionClear(SPhDop18::FromSphere(at, radius), at, radius, 0, 0, a, b, c); };
    EXPECT_FALSE(clear({0.5f, 0.5f, 0.5f}, 0.25f, 1, 1, 1));
    EXPECT_TRUE(clear({6.0f, 0.5f, 0.5f}, 1.0f, 1, 1, 1));
    EXPECT_TRUE(clear({0.5f, 0.5f, 0.5f}, 0.25f, 0, 0, 0)) << "no grid selected";
    cube->params.stateFlags &= ~CPhZone::kFilterCollides;
    EXPECT_TRUE(clear({0.5f, 0.5f, 0.5f}, 0.25f, 1, 1, 1)) << "a body that does not collide";
    // Colliding is switched back on so that the category alone can explain the clear result below.
    cube->params.stateFlags |= CPhZone::kFilterCollides;
    cube->collisionCategory = 0x80000000u;
    EXPECT_TRUE(clear({0.5f, 0.5f, 0.5f}, 0.25f, 1, 1, 1)) << "a signed category needs a named filter bit";
}
} // namespace
} // namespace NZyrQorTest
