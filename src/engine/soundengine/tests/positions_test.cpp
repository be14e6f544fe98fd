/*
 * Checks how emitter positions of a game object turn into rays to the listeners, and what is then
 * derived from those rays. Positions, a listener mask and scaling factors go into the object;
 * UpdatePosition builds the ray list, and the tests read distances, angles and the nearest ray
 * from it. The nearest ray also feeds game parameters bound as built-ins. Listeners are shared
 * state outside the object, so the fixture resets them around each test.
 */
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/listener.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kPi = 3.14159265f;

class Positions : public AuEngineFixture
{
protected:
    void SetUp() override
    {
        AuEngineFixture::SetUp();
        // Needs the running engine, so it follows the base set-up; the tear-down mirrors the
        // order. Without the resets, a listener moved or scaled by one test would change the
        // distances in the next.
        AuResetListeners();
    }
    void TearDown() override
    {
        AuResetListeners();
        AuEngineFixture::TearDown();
    }

    // One ray from the default listener 0 to an emitter at p facing back along -z.
    static AuRay RayTo(AuVector3 p)
    {
        AuRay ray{};
        AuComputeRay(AuListeners()[0], {p, {0, 0, -1}}, 1.0f, &ray);
        return ray;
    }
};

TEST_F(Positions, DirectionsFromTheDefaultListener)
{
    // The default listener sits at the origin facing +z with +y up; its side axis (top x front) is +x.
    struct SCase
    {
        const char* name;
        AuVector3 position;
        f32 distance;
        // Radians, positive towards +x; elevation is positive upwards.
        f32 azimuth;
        f32 elevation;
    };
    // For {3, 3, 0} the distance is sqrt(9 + 9), about 4.243. The horizontal part points straight
    // to the side, giving pi/2, and 3 up over 3 across gives pi/4. With no horizontal part the
    // azimuth is 0, and straight behind gives +pi, not -pi.
    const SCase cases[] = {
        {"at the listener", {0, 0, 0}, 0, 0, 0},
        {"straight above", {0, 5, 0}, 5, 0, kPi / 2},
        {"straight below", {0, -2, 0}, 2, 0, -kPi / 2},
        {"to the +x side", {3, 0, 0}, 3, kPi / 2, 0},
        {"to the -x side", {-3, 0, 0}, 3, -kPi / 2, 0},
        {"side and up, no forward part", {3, 3, 0}, std::sqrt(18.0f), kPi / 2, kPi / 4},
        {"ahead and up", {0, 4, 4}, std::sqrt(32.0f), 0, kPi / 4},
        {"behind", {0, 0, -7}, 7, kPi, 0},
    };
    for (const SCase& c : cases)
    {
        const AuRay ray = RayTo(c.position);
        EXPECT_NEAR(ray.distance, c.distance, 1e-5f) << c.name;
        EXPECT_NEAR(ray.azimuth, c.azimuth, 1e-5f) << c.name;
        EXPECT_NEAR(ray.elevation, c.elevation, 1e-5f) << c.name;
    }
}

TEST_F(Positions, AnObjectWithoutPositionsHearsTheDefaultEmitterOneUnitAhead)
{
    CAuGameObject* object = AuNew<CAuGameObject>(77ull);
    ASSERT_NE(object, nullptr);
    // No SetPositions call came before this, yet the update must still yield one ray.
    object->UpdatePosition();
    ASSERT_EQ(object->Rays().Count(), 1u);
    EXPECT_FLOAT_EQ(object->Rays()[0].distance, 1.0f);
    EXPECT_FLOAT_EQ(object->Rays()[0].azimuth, 0.0f);
    EXPECT_FLOAT_EQ(object->Rays()[0].coneAngle, 0.0f) << "the default emitter faces the listener";
    object->Release();
}

TEST_F(Positions, EveryPositionMeetsEveryListenerLowestListenerFirst)
{
    CAuGameObject* object = AuNew<CAuGameObject>(78ull);
    ASSERT_NE(object, nullptr);
    // The arguments are front, top and position: listener 2 stands at z = 100.
    AuSetListenerPosition(2, {0, 0, 1}, {0, 1, 0}, {0, 0, 100});
    const AuEmitterPosition three[3] = {{{1, 0, 0}, {0, 0, 1}}, {{2, 0, 0}, {0, 0, 1}}, {{0, 0, 97}, {0, 0, 1}}};
    ASSERT_EQ(object->SetPositions(three, 3, 2), kAuSuccess);
    // 0x5 sets bits 0 and 2, so listeners 0 and 2 hear the object: 3 positions x 2 listeners = 6
    // rays.
    object->SetListenerMask(0x5);
    object->UpdatePosition();
    const CAuArray<AuRay>& rays = object->Rays();
    ASSERT_EQ(rays.Count(), 6u);
    // The first three are measured from the origin, the rest from z = 100: position {1, 0, 0}
    // gives sqrt(1 + 10000), and {0, 0, 97} gives 3.
    const f32 expected[6] = {1, 2, 97, std::sqrt(10001.0f), std::sqrt(10004.0f), 3};
    for (u32 i = 0; i < 6; ++i)
    {
        EXPECT_EQ(rays[i].listenerBit, i < 3 ? 1u : 4u) << i;
        EXPECT_NEAR(rays[i].distance, expected[i], 1e-3f) << i;
    }
    // Distance 1 at index 0 beats distance 3 at index 5.
    EXPECT_EQ(object->NearestRay(), 0u);
    // Mode 0 uses only the first position.
    ASSERT_EQ(object->SetPositions(three, 3, 0), kAuSuccess);
    object->UpdatePosition();
    EXPECT_EQ(object->Rays().Count(), 2u);
    object->Release();
}

TEST_F(Positions, AScalingFactorThatIsNotPositiveAndFiniteIsRefusedAndTheOldOneStays)
{
    CAuGameObject* object = AuNew<CAuGameObject>(79ull);
    ASSERT_NE(object, nullptr);
    const AuEmitterPosition ahead{{0, 0, 8}, {0, 0, -1}};
    ASSERT_EQ(object->SetPositions(&ahead, 1, 0), kAuSuccess);
    // Valid factors go in first, so that the final distance can show whether a refused one
    // replaced them.
    ASSERT_EQ(object->SetScalingFactor(2.0f), kAuSuccess);
    ASSERT_EQ(AuSetListenerScaling(0, 4.0f), kAuSuccess);
    // Negative zero compares equal to zero, and NaN makes every ordered comparison false, so a
    // plain test for "not above zero" written as factor <= 0 would let NaN through.
    const f32 bad[] = {0.0f, -0.0f, -1.0f, std::numeric_limits<f32>::quiet_NaN(),
                       std::numeric_limits<f32>::infinity()};
    for (f32 factor : bad)
    {
        EXPECT_EQ(object->SetScalingFactor(factor), kAuInvalidParameter) << factor;
        EXPECT_EQ(AuSetListenerScaling(0, factor), kAuInvalidParameter) << factor;
    }
    // The factor is valid here; the listener index 8 is what gets refused.
    EXPECT_EQ(AuSetListenerScaling(8, 1.0f), kAuInvalidParameter);
    object->UpdatePosition();
    ASSERT_EQ(object->Rays().Count(), 1u);
    EXPECT_FLOAT_EQ(object->Rays()[0].distance, 1.0f) << "8 / (2 x 4): both old factors kept";
    EXPECT_TRUE(std::isfinite(object->Rays()[0].distance));
    object->Release();
}

TEST_F(Positions, TheNearestRayFeedsTheBuiltInGameParametersOfTheObject)
{
    ASSERT_NE(g_auGameParameterManager, nullptr);
    constexpr u32 kDistance = 500, kAzimuth = 501, kElevation = 502, kOcclusion = 503;
    ASSERT_EQ(g_auGameParameterManager->BindBuiltIn(1, kDistance), kAuSuccess);
    ASSERT_EQ(g_auGameParameterManager->BindBuiltIn(2, kAzimuth), kAuSuccess);
    ASSERT_EQ(g_auGameParameterManager->BindBuiltIn(3, kElevation), kAuSuccess);
    ASSERT_EQ(g_auGameParameterManager->BindBuiltIn(6, kOcclusion), kAuSuccess);
    CAuGameObject* object = AuNew<CAuGameObject>(80ull);
    ASSERT_NE(object, nullptr);
    // The second position is the nearer one: 2 units to the +x side.
    const AuEmitterPosition two[2] = {{{0, 0, 9}, {0, 0, -1}}, {{2, 0, 0}, {0, 0, 1}}};
    ASSERT_EQ(object->SetPositions(two, 2, 1), kAuSuccess);
    object->SetObstructionOcclusion(0, 0.0f, 1.0f);
    object->UpdatePosition();
    const auto stored = [&](u32 id) {
        AuGameParamKey key = AuGameParamKey::ForObject(object);
        // Starts as NaN, which fails the comparisons below if no value was stored for the object.
        f32 value = std::numeric_limits<f32>::quiet_NaN();
        g_auGameParameterManager->GetStoredValue(id, &key, &value);
        return value;
    };
    EXPECT_FLOAT_EQ(stored(kDistance), 2.0f);
    // Angles arrive in degrees, so pi/2 becomes 90. Occlusion arrives as a percentage, so the 1.0
    // set above becomes 100.
    EXPECT_NEAR(stored(kAzimuth), 90.0f, 1e-3f);
    EXPECT_NEAR(stored(kElevation), 0.0f, 1e-5f);
    EXPECT_NEAR(stored(kOcclusion), 100.0f, 1e-3f);
    // The update has used up the change made by SetPositions.
    EXPECT_FALSE(object->HasChanged());
    object->Release();
}

TEST_F(Positions, GameAuxSendsKeepOnlyRealSendsAndRefuseMoreThanFour)
{
    CAuGameObject* object = AuNew<CAuGameObject>(81ull);
    ASSERT_NE(object, nullptr);
    // The two real sends move up to slots 0 and 1, which leaves slot 2 with bus 0, the mark of an
    // empty slot.
    const AuAuxSend sends[4] = {{0, 0.5f}, {11, 0.0f}, {12, 0.25f}, {13, 1.0f}};
    ASSERT_EQ(object->SetAuxSends(sends, 4), kAuSuccess);
    EXPECT_EQ(object->AuxSend(0).busId, 12u) << "no bus, or no level, is no send";
    EXPECT_EQ(object->AuxSend(1).busId, 13u);
    EXPECT_EQ(object->AuxSend(2).busId, 0u);
    const AuAuxSend five[5] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
    EXPECT_EQ(object->SetAuxSends(five, 5), kAuFail);
    EXPECT_EQ(object->AuxSend(0).busId, 12u) << "a refused list changes nothing";
    object->Release();
}
} // namespace
} // namespace NZyrEngine
