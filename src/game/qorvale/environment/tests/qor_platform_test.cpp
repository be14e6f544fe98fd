// The platform: keyframe tracks written into the zone, the tilt with its limit, pull and spring, and the throw
// animation paths.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "game/qorvale/environment/qor_match_physics.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Moves one match environment's zone through UpdatePlatform with hand-picked times and steps, and
// checks the pose, flags and key that come back. A track is built first and kept as platformKeys
// in the environment, while the tilt lives in the caller's SQorPlatformState, which has to be
// passed in again for the next step. SetUp builds a new environment for each test, so keys and
// flags do not carry over. The tests of the throw paths and of rider inertia call their functions
// directly, without a step.
class QorPlatform : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_common = std::make_unique<CTestCommon>(1, 0);
        m_zone = m_common->GetZone();
        ASSERT_NE(m_zone, nullptr);
    }
    void TearDown() override
    {
        m_common.reset();
        CQorEnvTest::TearDown();
    }
    f32 Height() const { return m_zone->transform.transform.translation.y; }
    // A rider standing at x on the platform.
    void AddRider(f32 x)
    {
        SQorEntity* rider = AddBodyEntity(m_common.get(), m_cubes.Make(m_zone, {x, 0.0f, 0.0f}));
        // Both flags are set by hand because no test here steps the physics. The x given is the
        // cube's low corner, not its centre, so a rider at 2 spans 2 to 3.
        rider->flags |= SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact;
    }
    static f64 TiltDegrees(const f64* q)
    {
        f64 r[9];
        QuatToMatrix33d(q, r);
        // r[4] is the y part of the turned up axis, the cosine of the tilt: 10 degrees gives about
        // 0.985, and a turn about y alone leaves it 1. The clamp keeps a value rounded past 1 from
        // making acos return NaN.
        return std::acos(std::fmax(-1.0, std::fmin(1.0, r[4]))) * 180.0 / 3.14159265358979323846;
    }

    std::unique_ptr<CTestCommon> m_common;
    CPhZone* m_zone = nullptr;
    CCubeMaker m_cubes;
};

TEST_F(QorPlatform, AVerticalTrackLiftsTheZoneAndStopsAtItsEnd)
{
    const f32 heights[3] = {0.0f, 2.0f, 2.0f};
    // Three keys over 3 seconds from time 10 stand 1 second apart, so the climb from 0 to 2 has
    // speed 2. At 10.5 half of it is done, height 1; at 12.5 the third key is current and holds 2.
    ASSERT_TRUE(m_common->SetVerticalTrack(10.0f, 3.0f, heights, 3));
    EXPECT_NEAR(m_common->platformKeys[0].speed, 2.0f, 1e-6f);
    SQorPlatformState state;
    SQorPlatformSettings settings;
    SQorPlatformKey key;
    struct SCase
    {
        f32 time;
        f32 height;
    };
    for (const SCase& c : {SCase{10.5f, 1.0f}, SCase{12.5f, 2.0f}})
    {
        m_common->UpdatePlatform(&state, settings, 1.0f / 60.0f, c.time, &key);
        EXPECT_NEAR(Height(), c.height, 1e-5f) << c.time;
        EXPECT_NE(m_common->flags & kQorEnvPlatformMoved, 0u);
        EXPECT_NE(m_zone->zoneFlags & CPhZone::kZoneFlagMovingZone, 0u);
    }
    EXPECT_EQ(key.position.y, 2.0f) << "the current key";
    // 13 is the start plus the duration, and the end itself already counts as over: the keys are
    // dropped and the moved flag is cleared. The null key pointer is allowed.
    m_common->UpdatePlatform(&state, settings, 1.0f / 60.0f, 13.0f, nullptr);
    EXPECT_EQ(m_common->platformKeys.Count(), 0u);
    EXPECT_EQ(m_common->flags & kQorEnvPlatformMoved, 0u);
}

TEST_F(QorPlatform, TrackBuildersSetTheirSpeedsAndRefuseNonFiniteValues)
{
    const f32 angles[2] = {0.0f, 90.0f};
    ASSERT_TRUE(m_common->SetRotationTrack(0.0f, 2.0f, angles, 2));
    EXPECT_NEAR(m_common->platformKeys[0].speed, 90.0f, 1e-3f);
    EXPECT_EQ(m_common->platformKeys[1].speed, 0.0f);
    const f32 path[4] = {0.0f, 0.0f, 3.0f, 4.0f};
    ASSERT_TRUE(m_common->SetPathTrack(0.0f, 2.0f, path, 4));
    ASSERT_EQ(m_common->platformKeys.Count(), 2u);
    EXPECT_NEAR(m_common->platformKeys[0].speed, 5.0f * 4.0f / 2.0f, 1e-5f);
    const f32 bad[2] = {0.0f, NAN};
    EXPECT_FALSE(m_common->SetVerticalTrack(0.0f, 2.0f, bad, 2));
    EXPECT_FALSE(m_common->SetVerticalTrack(INFINITY, 2.0f, angles, 2));
    // The path track's two keys are gone as well: a refused track does not leave the earlier one
    // in place.
    EXPECT_EQ(m_common->platformKeys.Count(), 0u);
    EXPECT_TRUE(m_common->SetVerticalTrack(0.0f, 1e-9f, angles, 2));
    EXPECT_EQ(m_common->platformKeys.Count(), 0u) << "too short a track leaves none";
}

TEST_F(QorPlatform, JustBeforeTheEndTheLastKeyIsRead)
{
    const f32 heights[7] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
    SQorPlatformState state;
    for (u64 n = 1; n <= 7; ++n)
        for (f32 duration : {0.3f, 0.7f, 1.1f, 3.3f, 1e3f})
        {
            ASSERT_TRUE(m_common->SetVerticalTrack(0.1f, duration, heights, n));
            SQorPlatformKey key;
            key.position.y = -1.0f;
            // nextafter gives the last float before the end, where rounding in the elapsed time
            // over the key interval could pick index n, one past the last key. The key's y starts
            // at -1, a value no height has, so a key left unwritten fails too.
            m_common->UpdatePlatform(&state, {}, 0.01f, std::nextafter(0.1f + duration, 0.0f), &key);
            EXPECT_EQ(key.position.y, heights[n - 1]) << n << " keys over " << duration;
            EXPECT_TRUE(std::isfinite(Height()));
        }
}

TEST_F(QorPlatform, TheTiltNeverPassesItsLimitAndItsVelocityIsTheClampedStep)
{
    m_common->platformMass = 1.0f;
    for (u32 i : {0u, 4u, 8u})
        m_common->platformInertia[i] = 1.0;
    AddRider(5.0f);
    SQorPlatformState state;
    const SQorPlatformSettings settings = {10.0f, 1000.0f, 0.0f, 0.0f};
    const f32 dt = 1.0f / 60.0f;
    bool reached = false;
    for (u32 step = 0; step < 60; ++step)
    {
        const f64 before[4] = {state.rotation[0], state.rotation[1], state.rotation[2], state.rotation[3]};
        m_common->UpdatePlatform(&state, settings, dt, 0.0f, nullptr);
        const f64 tilt = TiltDegrees(state.rotation);
        ASSERT_LE(tilt, 10.0 + 1e-3) << step;
        // Without this the limit check would pass for a platform that barely moves; at least one
        // of the 60 steps has to get past 9.99 degrees.
        reached = reached || tilt > 9.99;
        // The stored velocity turns the old rotation into the new one over dt.
        const f64 dot = std::fabs(before[0] * state.rotation[0] + before[1] * state.rotation[1] +
                                  before[2] * state.rotation[2] + before[3] * state.rotation[3]);
        // The angle between two unit quaternions is 2 acos |dot|; the absolute value is there
        // since q and -q are the same rotation. On the step that meets the limit the turn is cut
        // short, and a velocity kept from before the cut would miss this angle.
        const f64 angle = 2.0 * std::acos(std::fmin(1.0, dot));
        EXPECT_NEAR(Length(state.angularVelocity) * dt, angle, 1e-4) << step;
        EXPECT_TRUE(std::isfinite(m_zone->transform.transform.rotation.w));
    }
    EXPECT_TRUE(reached) << "a large torque drives the platform to its limit";
}

TEST_F(QorPlatform, PullSpringAndAZeroStepHoldThePlatform)
{
    m_common->platformMass = 1.0f;
    for (u32 i : {0u, 4u, 8u})
        m_common->platformInertia[i] = 1.0;
    AddRider(5.0f);
    const f32 dt = 1.0f / 60.0f;
    SQorPlatformState pulled;
    for (u32 step = 0; step < 10; ++step)
        m_common->UpdatePlatform(&pulled, {10.0f, 1000.0f, 0.0f, 1.0f}, dt, 0.0f, nullptr);
    EXPECT_NEAR(std::fabs(pulled.rotation[3]), 1.0, 1e-9) << "uprightPull 1 snaps upright";
    SQorPlatformState stiff;
    m_common->UpdatePlatform(&stiff, {10.0f, 1000.0f, 0x1p21f, 0.0f}, dt, 0.0f, nullptr);
    EXPECT_EQ(Length(stiff.angularVelocity), 0.0f) << "a spring rate of 2^21 stops the platform";
    SQorPlatformState moving;
    m_common->UpdatePlatform(&moving, {10.0f, 1000.0f, 0.0f, 0.0f}, dt, 0.0f, nullptr);
    const SQorPlatformState kept = moving;
    const CTransformRTS zoneBefore = m_zone->transform.transform;
    // A step of 2^-23 seconds, about 1.2e-7, counts as zero. The state is set moving first, so
    // that comparing it with the copy would show any further turn.
    m_common->UpdatePlatform(&moving, {10.0f, 1000.0f, 0.0f, 0.0f}, 0x1p-23f, 0.0f, nullptr);
    EXPECT_EQ(std::memcmp(&kept, &moving, sizeof(kept)), 0) << "a zero step keeps the tilt state";
    EXPECT_EQ(m_zone->transform.transform.rotation.x, zoneBefore.rotation.x);
    EXPECT_EQ(m_common->flags & kQorEnvPlatformMoved, 0u);
    m_common->ResetPlatform(&moving);
    EXPECT_EQ(m_zone->transform.transform.rotation.w, 1.0f);
    EXPECT_EQ(moving.rotation[3], 1.0);
}

TEST_F(QorPlatform, ThrowAnimationsAreChosenByGroundTargetAndLength)
{
    EXPECT_STREQ(GetThrowAnimPath(false, false, false), "throw|long|anim|air|object");
    EXPECT_STREQ(GetThrowAnimPath(true, true, true), "throw|short|anim|ground|player");
    EXPECT_EQ(GetThrowAnimSymbol(true, false, true), CJson::PathSymbol("throw|short|anim|ground|object"));
}

TEST_F(QorPlatform, RidersAddTheirInertiaAboutThePoint)
{
    AddRider(2.0f);
    f64 inertia[9] = {};
    AddRiderInertia(m_common.get(), {0.0f, 0.0f, 0.0f}, inertia);
    // The corners (x in {2, 3}, y and z in {0, 1}) about the origin: Ixx = mean(y^2 + z^2) = 1 and
    // Iyy = mean(x^2 + z^2) = 7 for mass 1.
    EXPECT_NEAR(inertia[0], 1.0, 1e-5);
    EXPECT_NEAR(inertia[4], 7.0, 1e-5);
}
TEST_F(QorPlatform, PlayersFollowAnActiveTrackAndFixedPiecesKeepTheirWorldPose)
{
    SQorEntity* player = AddBodyEntity(m_common.get(), m_cubes.Make(m_zone, {0.0f, 0.0f, 0.0f}));
    m_common->playerIds[0] = player->id;
    SQorEntity* piece = AddBodyEntity(m_common.get(), m_cubes.Make(m_zone, {3.0f, 0.0f, 0.0f}));
    std::snprintf(piece->category, sizeof(piece->category), "level|fixed|pillar");
    piece->spawnPosition = {3.0f, 0.0f, 0.0f};
    CPhBody* body = PhGetBody(player->GetRootBodyHandle());
    const f32 transfer = body->frameTransferFactor;
    const f32 heights[2] = {0.0f, 4.0f};
    ASSERT_TRUE(m_common->SetVerticalTrack(0.0f, 2.0f, heights, 2));
    SQorPlatformState state;
    m_common->UpdatePlatform(&state, {}, 0.01f, 0.5f, nullptr);
    EXPECT_NE(body->params.behaviourFlags & (1u << 21), 0u);
    EXPECT_TRUE(body->IsZoneConstraintEnabled());
    EXPECT_EQ(body->frameTransferFactor, 1.0f) << "the body takes the zone's whole motion";
    // The fixed piece's reference undoes the zone's lift (read before this step's write).
    m_common->UpdatePlatform(&state, {}, 0.01f, 1.0f, nullptr);
    const CPhBody* pillar = PhGetBody(piece->GetRootBodyHandle());
    // The track climbs 4 per second, so the step at 0.5 left the zone at 2 and this one writes 4.
    // The piece is placed from the value before the write, hence -2 and not -4.
    EXPECT_NEAR(pillar->placement.translation.y, -2.0f, 1e-5f);
    EXPECT_NEAR(pillar->placement.translation.x, 3.0f, 1e-5f);
    m_common->UpdatePlatform(&state, {}, 0.01f, 2.5f, nullptr);
    EXPECT_EQ(body->params.behaviourFlags & (1u << 21), 0u) << "the track ran out";
    EXPECT_FALSE(body->IsZoneConstraintEnabled());
    EXPECT_EQ(body->frameTransferFactor, transfer);
}

TEST_F(QorPlatform, AHostingClientNeverWritesTheSharedZone)
{
    m_common->flags |= kQorEnvClient | kQorEnvHosting;
    const f32 heights[2] = {0.0f, 4.0f};
    ASSERT_TRUE(m_common->SetVerticalTrack(0.0f, 2.0f, heights, 2));
    SQorPlatformState state;
    SQorPlatformKey key;
    // At time 1 the second key is current. The motion is reported through the key and the moved
    // flag, but the zone stays at 0.
    m_common->UpdatePlatform(&state, {}, 0.01f, 1.0f, &key);
    EXPECT_EQ(Height(), 0.0f);
    EXPECT_NE(m_common->flags & kQorEnvPlatformMoved, 0u);
    EXPECT_EQ(key.position.y, 4.0f) << "the current key is still reported";
}
} // namespace
} // namespace NZyrQorTest
