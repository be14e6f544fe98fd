// Light geometry shared by the light effects: bounding spheres, the sphere-cone test, camera-inside tests, distance
// fades and the shaft and air-light constant blocks, against values worked out by hand.
#include "gs/light_effect_geometry.h"
#include "gs/light_instance.h"
#include "gs/stored_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
using namespace NLightEffectField;

// A light record in raw bytes, as the functions under test take it. The tests write further fields
// by offset on top of the defaults.
struct SLightRecord
{
    u8 bytes[kLightRecordCopyBytes] = {};

    SLightRecord(u32 type, CVector3 position, f32 range)
    {
        // The defaults come first; run later, they could overwrite the type, position and range
        // stored below.
        InitDefaultLightRecord(bytes);
        ApplyLightRecordDefaults(bytes);
        StoreStored<u32>(bytes, kLightType, type);
        Put(kLightPosition, {position.x, position.y, position.z});
        Put(kLightRange, {range});
    }
    // Writes the floats one after another, 4 bytes apart, so six values at kFade fill 24 bytes.
    // Integer fields such as kShaftSteps need StoreStored<i32> instead, since this would store the
    // bits of a float.
    void Put(u64 offset, std::vector<f32> values)
    {
        for (f32 v : values)
        {
            StoreStored<f32>(bytes, offset, v);
            offset += 4;
        }
    }
};

f32 At(const u8* block, u64 offset)
{
    return LoadStored<f32>(block, offset);
}

// An inverse projection whose near-plane corner (1, -1, 0, 1) lands at (0.3, -0.4, -1.2): radius 1.3.
CMatrix44 NearRadius13()
{
    CMatrix44 m = IdentityMatrix44();
    m.m[0] = 0.3f;
    m.m[5] = 0.4f;
    // The corner has z = 0, so its depth comes from this translation element alone. Its length is
    // sqrt(0.09 + 0.16 + 1.44) = 1.3.
    m.m[14] = -1.2f;
    return m;
}

TEST(LightBoundingSphere, ByType)
{
    CVector3 centre;
    f32 radius = 0.0f;
    SLightRecord directional(kLightDirectional, {1, 2, 3}, 10.0f);
    GetLightBoundingSphere(directional.bytes, &centre, &radius);
    // A directional light has no bounds: the radius is the largest finite float, while the centre
    // stays at the stored position.
    EXPECT_EQ(radius, 3.4028235e38f);
    EXPECT_EQ(centre.z, 3.0f);

    SLightRecord spot(kLightSpot, {1, 2, 3}, 10.0f);
    spot.Put(kLightDirection, {0, 0, 1});
    spot.Put(kConeCos, {0.5f});
    GetLightBoundingSphere(spot.bytes, &centre, &radius);
    EXPECT_FLOAT_EQ(centre.x, 1.0f);
    EXPECT_FLOAT_EQ(centre.y, 2.0f);
    // The centre lies halfway along the cone, 3 + 10 / 2 = 8. The radius reaches the rim of the
    // end cap: a cosine of 0.5 is 60 degrees, the rim is 10 * tan 60 = 17.32 wide, and sqrt(5 * 5
    // + 17.32 * 17.32) = 18.0278.
    EXPECT_FLOAT_EQ(centre.z, 8.0f);
    EXPECT_NEAR(radius, 18.0278f, 1e-4f);

    SLightRecord point(kLightPoint, {4, 5, 6}, 7.5f);
    GetLightBoundingSphere(point.bytes, &centre, &radius);
    EXPECT_EQ(radius, 7.5f);
    EXPECT_EQ(centre.y, 5.0f);
}

TEST(SphereIntersectsCone, Cases)
{
    // At 45 degrees sine and cosine are equal, so one value serves for both arguments. The
    // distance from the slanted surface is then (x - z) * 0.7071: x = 5.2 at z = 5 gives 0.14,
    // more than the radius 0.1. One unit behind the apex gives 0.71, between the radii 0.5 and
    // 0.8.
    const f32 c = std::sqrt(0.5f);
    struct SCase
    {
        CVector3 axisEnd;
        CVector3 centre;
        f32 radius;
        bool expected;
    } cases[] = {
        {{0, 0, 10}, {0, 0, 5}, 0.1f, true},     // on the axis
        {{0, 0, 10}, {5.2f, 0, 5}, 0.1f, false}, // just off the surface (0.14 away)
        {{0, 0, 10}, {4.95f, 0, 5}, 0.1f, true}, // just inside the surface
        {{0, 0, 10}, {0, 0, -1}, 0.5f, false},   // behind the apex, 0.71 from the cone
        {{0, 0, 10}, {0, 0, -1}, 0.8f, true},
        {{0, 0, 10}, {0, 0, 10.6f}, 0.5f, false}, // past the end cap
        {{0, 0, 0}, {0, 0, 0.5f}, 1.0f, true},    // no length: the apex inside the sphere
        {{0, 0, 0}, {0, 0, 0.5f}, 0.4f, false},
    };
    for (const SCase& k : cases)
    {
        // Folds x, z and the radius into one number that names the failing case: 5.2, 5 and 0.1
        // give 1505.2.
        SCOPED_TRACE(k.centre.x + k.centre.z * 100 + k.radius * 10000);
        EXPECT_EQ(SphereIntersectsCone({0, 0, 0}, k.axisEnd, c, c, k.centre, k.radius), k.expected);
    }
}

TEST(CameraInLightVolume, ByTypeAndScale)
{
    // The near plane reaches 1.3 from the camera, and the volume counts as entered once that
    // sphere touches it. The point light's limit is thus 10 + 1.3 = 11.3 at scale 1 and 5 + 1.3 =
    // 6.3 at scale 0.5, with a case on either side of each.
    const CMatrix44 inverse = NearRadius13();
    EXPECT_NEAR(ClipCornerRadius(inverse, -1.0f), 1.3f, 1e-6f);
    SLightRecord point(kLightPoint, {0, 0, 0}, 10.0f);
    SLightRecord spot(kLightSpot, {0, 0, 0}, 10.0f);
    spot.Put(kLightDirection, {0, 0, 1});
    spot.Put(kConeCos, {0.5f});
    // Same length as the range, so the spot's end is at 10 and the camera limit on the axis at
    // 11.3: 11 is inside, 11.5 is not.
    spot.Put(kShaftLength, {10.0f});
    SLightRecord directional(kLightDirectional, {0, 0, 0}, 1.0f);
    // A type that is none of the three above has no volume: the camera is outside even at the
    // light's own position.
    SLightRecord other(3, {0, 0, 0}, 10.0f);
    struct SCase
    {
        const SLightRecord* light;
        CVector3 camera;
        f32 scale;
        bool inside;
    } cases[] = {
        {&point, {11.2f, 0, 0}, 1.0f, true},
        {&point, {11.4f, 0, 0}, 1.0f, false},
        {&point, {6.2f, 0, 0}, 0.5f, true},
        {&point, {6.4f, 0, 0}, 0.5f, false},
        {&spot, {0, 0, 5}, 1.0f, true},
        {&spot, {0, 20, 5}, 1.0f, false},
        {&spot, {0, 0, 11}, 1.0f, true},
        {&spot, {0, 0, 11.5f}, 1.0f, false},
        // A shaft scaled to no length: the near-plane sphere around the camera must hold the apex.
        {&spot, {0, 0, 1}, 0.0f, true},
        {&spot, {0, 0, 2}, 0.0f, false},
        {&directional, {1e30f, -1e30f, 5}, 1.0f, true},
        {&other, {0, 0, 0}, 1.0f, false},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.camera.x << "," << k.camera.y << "," << k.camera.z << " s " << k.scale);
        EXPECT_EQ(IsCameraInLightVolume(k.light->bytes, inverse, k.camera, k.scale), k.inside);
    }
}

TEST(DistanceFade, RampsFloorsAndSteps)
{
    // Near start, end and floor, then far start, end and floor. At 15 the near ramp is half way,
    // 0.25 + 0.75 * 0.5 = 0.625; at 150 the far one is, 0.5 + 0.5 * 0.5 = 0.75.
    const SGDistanceFade ramp{10.0f, 20.0f, 0.25f, 100.0f, 200.0f, 0.5f};
    // Start and end are equal, so both ramps become steps. The cases keep 0.01 or more away from
    // the edges, where the steep slope has already reached its limit.
    const SGDistanceFade step{5.0f, 5.0f, 0.0f, 1000.0f, 1000.0f, 0.0f};
    struct SCase
    {
        const SGDistanceFade* fade;
        f32 distance;
        f32 expected;
    } cases[] = {
        {&ramp, 0.0f, 0.25f},    {&ramp, 15.0f, 0.625f},  {&ramp, 50.0f, 1.0f},  {&ramp, 150.0f, 0.75f},
        {&ramp, 300.0f, 0.5f},   {&step, 4.99f, 0.0f},    {&step, 5.01f, 1.0f},  {&step, 999.0f, 1.0f},
        {&step, 1000.01f, 0.0f},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.distance);
        EXPECT_NEAR(EvaluateDistanceFade(k.distance, *k.fade), k.expected, 1e-5f);
    }
    f32 ramps[4];
    GetDistanceFadeRamps(step, ramps);
    // A ramp is stored as slope and offset. With no length to divide by, the slope is 100000, and
    // the offset is -5 * 100000 = -500000.
    EXPECT_EQ(ramps[0], 100000.0f);
    EXPECT_EQ(ramps[1], -500000.0f);
    EXPECT_EQ(ramps[2], -100000.0f);
    GetDistanceFadeRamps(ramp, ramps);
    // Near slope 1 / (20 - 10) = 0.1 with offset -10 * 0.1 = -1; far slope -1 / (200 - 100) =
    // -0.01 with offset 200 * 0.01 = 2. At 150 the far ramp gives -1.5 + 2 = 0.5.
    EXPECT_FLOAT_EQ(ramps[0], 0.1f);
    EXPECT_FLOAT_EQ(ramps[1], -1.0f);
    EXPECT_FLOAT_EQ(ramps[2], -0.01f);
    EXPECT_FLOAT_EQ(ramps[3], 2.0f);
}

TEST(DistanceFade, PointAndSegment)
{
    // Fades linearly from 1 at distance 0 to 0 at distance 10.
    const SGDistanceFade fade{0.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f};
    // The near floor is 1, so the near ramp changes nothing and only the far one acts. The
    // distance is 5 (sides 3 and 4), which gives 1 - 5 / 10.
    EXPECT_NEAR(PointDistanceFade({3, 4, 0}, {0, 0, 0}, fade), 0.5f, 1e-6f);
    // Beside the segment: the perpendicular distance 3; beyond its start: the distance to the start, 5.
    EXPECT_NEAR(SegmentDistanceFade({5, 3, 0}, {0, 0, 0}, {10, 0, 0}, fade), 0.7f, 1e-6f);
    EXPECT_NEAR(SegmentDistanceFade({-4, 3, 0}, {0, 0, 0}, {10, 0, 0}, fade), 0.5f, 1e-6f);
    // Beyond the end the distance is taken to the end point: (3, 4) from (10, 0, 0), again 5.
    EXPECT_NEAR(SegmentDistanceFade({13, 4, 0}, {0, 0, 0}, {10, 0, 0}, fade), 0.5f, 1e-6f);
    // A segment of no length is its start point, not NaN.
    EXPECT_NEAR(SegmentDistanceFade({3, 4, 0}, {0, 0, 0}, {0, 0, 0}, fade), 0.5f, 1e-6f);
}

TEST(LightShaftConstants, BlockFromRecord)
{
    SLightRecord light(kLightSpot, {1, 2, 3}, 10.0f);
    light.Put(kLightDirection, {0, 0, 1});
    light.Put(kConeCos, {0.5f});
    light.Put(kShaftFalloff, {20.0f});
    light.Put(kShaftQuality, {1.0f});
    light.Put(kShaftLength, {12.0f});
    light.Put(kShaftParamC, {0.75f});
    light.Put(kShaftOffset, {0.5f});
    light.Put(kShaftConstB, {3.0f});
    light.Put(kLightColour, {0.5f, 1.0f, 2.0f});
    light.Put(kIntensity, {4.0f});
    light.Put(kFade, {0.0f, 10.0f, 0.2f, 50.0f, 60.0f, 0.3f});
    StoreStored<i32>(light.bytes, kShaftSteps, 5);

    CMatrix44 world = IdentityMatrix44();
    // One odd value in each matrix marks where it lands: element 12 at byte 48, and element 1 of
    // the shadow matrix at 80 + 4. Both are copied in storage order, not transposed.
    world.m[12] = 7.0f;
    CMatrix44 shadow = IdentityMatrix44();
    shadow.m[1] = 9.0f;
    SGLightShaftConstants block;
    FillLightShaftConstants(&block, light.bytes, {1, 1, 1}, {2, 2, 2}, 3, shadow, 0.6f, world);
    const u8* b = block.bytes;
    EXPECT_FLOAT_EQ(At(b, 12 * 4), 7.0f);
    EXPECT_FLOAT_EQ(At(b, 64), 20.0f);
    EXPECT_FLOAT_EQ(At(b, 68), 0.6f);
    EXPECT_FLOAT_EQ(At(b, 80 + 4), 9.0f);
    EXPECT_FLOAT_EQ(At(b, 144), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 156), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 168), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 172), 0.0f);
    EXPECT_FLOAT_EQ(At(b, 176), 12.0f);
    EXPECT_FLOAT_EQ(At(b, 180), 0.5f);
    EXPECT_FLOAT_EQ(At(b, 224), 0.125f);
    // The step count is rounded up to a multiple of four, 5 to 8. Its reciprocal 0.125 stands
    // before it, and the range divided by it, 10 / 8 = 1.25, after it.
    EXPECT_FLOAT_EQ(At(b, 228), 8.0f);
    EXPECT_FLOAT_EQ(At(b, 232), 1.25f);
    EXPECT_FLOAT_EQ(At(b, 240), 0.5f);
    EXPECT_FLOAT_EQ(At(b, 248), 1.0f);
    // With quality 1 the block holds the reciprocal of the fall-off, 1 / 20.
    EXPECT_FLOAT_EQ(At(b, 252), 0.05f);
    EXPECT_FLOAT_EQ(At(b, 260), 0.5f);
    EXPECT_FLOAT_EQ(At(b, 264), 3.0f);
    EXPECT_FLOAT_EQ(At(b, 268), 0.2f);
    EXPECT_FLOAT_EQ(At(b, 272), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 284), 0.3f);
    EXPECT_FLOAT_EQ(At(b, 288), 2.0f);
    // The fade from 0 to 10 and from 50 to 60 as slope and offset pairs: 0.1 and 0, then -0.1 and
    // 60 * 0.1 = 6. The floors 0.2 and 0.3 are at bytes 268 and 284.
    EXPECT_FLOAT_EQ(At(b, 300), 0.1f);
    EXPECT_FLOAT_EQ(At(b, 304), -0.0f);
    EXPECT_FLOAT_EQ(At(b, 308), -0.1f);
    EXPECT_FLOAT_EQ(At(b, 312), 6.0f);
    // Colour times intensity: 0.5 * 4 = 2 for the first channel and 2 * 4 = 8 for the third.
    EXPECT_FLOAT_EQ(At(b, 544), 2.0f);
    EXPECT_FLOAT_EQ(At(b, 552), 8.0f);
    EXPECT_FLOAT_EQ(At(b, 556), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 560), 3.0f);

    // Quality 0 passes the fall-off through; steps already a multiple of four stay.
    light.Put(kShaftQuality, {0.0f});
    StoreStored<i32>(light.bytes, kShaftSteps, 16);
    FillLightShaftConstants(&block, light.bytes, {}, {}, -1, shadow, 0.6f, world);
    EXPECT_FLOAT_EQ(At(b, 252), 20.0f);
    EXPECT_FLOAT_EQ(At(b, 228), 16.0f);
    EXPECT_FLOAT_EQ(At(b, 560), -1.0f);
}

TEST(LightShaftConstants, Defaults)
{
    SGLightShaftConstants block;
    InitLightShaftConstants(&block);
    // Every fifth element of a 4 x 4 matrix is on its diagonal, so this expects identity both at
    // byte 0 and at byte 80.
    for (u64 i = 0; i < 16; ++i)
    {
        EXPECT_EQ(At(block.bytes, i * 4), i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(At(block.bytes, 80 + i * 4), i % 5 == 0 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(At(block.bytes, 68), 1.0f);
    EXPECT_EQ(At(block.bytes, 544 + 12), 1.0f);
    // The same -1 that the fill test passes as its index argument, as opposed to 3 for a real one.
    EXPECT_EQ(At(block.bytes, 560), -1.0f);
    EXPECT_EQ(At(block.bytes, 320), 0.0f);
}

TEST(AirLightConstants, BlockFromRecord)
{
    SLightRecord light(kLightPoint, {1, 2, 3}, 10.0f);
    light.Put(kLightDirection, {0, 1, 0});
    light.Put(kLightColour, {0.25f, 0.5f, 0.75f});
    light.Put(kAirLightParam, {0.9f});
    light.Put(kFade, {2.0f, 2.0f, 0.1f, 40.0f, 50.0f, 0.4f});
    CMatrix44 world = IdentityMatrix44();
    world.m[13] = -4.0f;
    SGAirLightConstants block;
    FillAirLightConstants(&block, light.bytes, world);
    const u8* b = block.bytes;
    EXPECT_FLOAT_EQ(At(b, 13 * 4), -4.0f);
    EXPECT_FLOAT_EQ(At(b, 64), 1.0f);
    EXPECT_FLOAT_EQ(At(b, 72), 3.0f);
    EXPECT_FLOAT_EQ(At(b, 76), 0.9f);
    EXPECT_FLOAT_EQ(At(b, 84), 1.0f);
    // The near floor takes the fourth float after the direction, and the far floor at 108 the one
    // after the colour.
    EXPECT_FLOAT_EQ(At(b, 92), 0.1f);
    EXPECT_FLOAT_EQ(At(b, 100), 0.5f);
    EXPECT_FLOAT_EQ(At(b, 108), 0.4f);
    // The near fade starts and ends at 2, so its slope is the capped 100000 with offset -2 *
    // 100000. The far fade from 40 to 50 gives -0.1 and 50 * 0.1 = 5.
    EXPECT_FLOAT_EQ(At(b, 112), 100000.0f);
    EXPECT_FLOAT_EQ(At(b, 116), -200000.0f);
    EXPECT_FLOAT_EQ(At(b, 120), -0.1f);
    EXPECT_FLOAT_EQ(At(b, 124), 5.0f);
}
} // namespace
} // namespace NZyrEngine
