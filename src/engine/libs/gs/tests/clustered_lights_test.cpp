/*
 * Checks how clustered lighting sorts lights into screen tiles and depth slices, and how distance
 * fades and cone tests arrive at their values. The free functions are tested with small cases
 * worked out by hand. The upload fixture puts lights into lists by type, runs
 * UploadClusteredLights into plain arrays and compares the light records, bounds and index lists.
 * Each view slot has 32 places for point lights followed by 32 for spots, so a record number is (2
 * * slot + type) * 32 + position in the list.
 */
#include "gs/clustered_lights.h"

#include "gs/dynamic_instance_data.h"
#include "gs/light_fades.h"
#include "lighting_test_lights.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
TEST(ClusterGrid, TileCountsAndSlices)
{
    EXPECT_EQ(ClusterTileCount(1), 1u);
    EXPECT_EQ(ClusterTileCount(16), 1u);
    EXPECT_EQ(ClusterTileCount(17), 2u);
    // Tiles are 16 pixels wide and a partial one counts: 1080 / 16 = 67.5 gives 68.
    EXPECT_EQ(ClusterTileCount(1080), 68u);
    struct SCase
    {
        f32 depth;
        f32 nearDistance;
        f32 farDistance;
        u32 slice;
    };
    // Sixteen equal slices: (depth - near) / (far - near) * 16, rounded down and held within 0 to
    // 15. Depth 45 gives 44 / 100 * 16 = 7.04, slice 7; depth 101 gives 16, held at 15. An empty
    // range and NaN fall into slice 0, so even they give a usable index.
    const SCase cases[] = {
        {45.0f, 1.0f, 101.0f, 7},   {55.0f, 1.0f, 101.0f, 8},        {-3.0f, 1.0f, 101.0f, 0},
        {500.0f, 1.0f, 101.0f, 15}, {101.0f, 1.0f, 101.0f, 15},      {7.0f, 5.0f, 5.0f, 0},
        {NAN, 1.0f, 101.0f, 0},     {INFINITY, 1.0f, 101.0f, 15},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(ClusterSlice(c.depth, c.nearDistance, c.farDistance), c.slice)
            << c.depth << " in [" << c.nearDistance << ", " << c.farDistance << "]";
    }
}

TEST(ClusterGrid, NearPlaneRadiusOfASquareFrustum)
{
    // The near plane's corner (n, −n, n) lies n·√3 from the eye.
    EXPECT_NEAR(NearPlaneRadius(TestView(2.0f, 100.0f).inverseProjection), 2.0f * std::sqrt(3.0f), 1e-4f);
}

TEST(ClusterGrid, QuaternionComponentsClampAndTruncate)
{
    EXPECT_EQ(PackQuaternionComponent(1.5f), 32767);
    EXPECT_EQ(PackQuaternionComponent(-2.0f), -32767);
    // Scaled by 32,767 and cut towards zero: 23,169.8 becomes 23,169, and -0.5 gives -16,383.5,
    // which becomes -16,383.
    EXPECT_EQ(PackQuaternionComponent(0.70710678f), 23169);
    EXPECT_EQ(PackQuaternionComponent(-0.5f), -16383);
}

TEST(SpotDepthRange, AxisAlongAndAcrossTheView)
{
    // Apex 10 ahead, range 10, cosine 0.8: tangent 0.75, end radius 7.5.
    auto ahead = MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, 10.0f}, 10.0f, {0.0f, 0.0f, 1.0f}, 0.8f);
    const SClusterDepthRange a = GetSpotLightDepthRange(ahead->instance, 1.0f, Identity44(), 0.1f);
    EXPECT_NEAR(a.minZ, 10.0f, 1e-5f);
    EXPECT_NEAR(a.maxZ, 20.0f, 1e-5f);
    EXPECT_FALSE(a.inside);
    // The axis now stays at depth 10 and only the end disc spreads along the view: 10 - 7.5 = 2.5
    // to 10 + 7.5 = 17.5.
    auto across = MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, 10.0f}, 10.0f, {1.0f, 0.0f, 0.0f}, 0.8f);
    const SClusterDepthRange b = GetSpotLightDepthRange(across->instance, 1.0f, Identity44(), 0.1f);
    EXPECT_NEAR(b.minZ, 2.5f, 1e-5f);
    EXPECT_NEAR(b.maxZ, 17.5f, 1e-5f);
    // A spot whose cone holds the eye.
    auto behind = MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, -2.0f}, 10.0f, {0.0f, 0.0f, 1.0f}, 0.8f);
    EXPECT_TRUE(GetSpotLightDepthRange(behind->instance, 1.0f, Identity44(), 0.1f).inside);
}

class ClusteredUploadTest : public ::testing::Test
{
protected:
    void Upload(u32 slot, const SGLightingView& view)
    {
        // Two view slots of 64 places each. The index list is filled with 0xFFFF, which is no
        // record number here, so entries the upload did not write can be recognised.
        records.assign(2 * 64 * kGpuLightBytes, 0);
        bounds.assign(2 * 64, SClusterLightBounds{});
        indices.assign(2 * 64, 0xFFFF);
        UploadClusteredLights(&lists, slot, view, 1.0f, 1.0f, records.data(), bounds.data(), indices.data());
    }
    void Add(const STestLight& light, u32 type)
    {
        // The list keeps only the address, so the light has to stay alive until Upload has run.
        lists.clustered[type][lists.clusteredCount[type]++] = &light.instance;
    }
    SLightingViewLists lists;
    std::vector<u8> records;
    std::vector<SClusterLightBounds> bounds;
    std::vector<u16> indices;
};

TEST_F(ClusteredUploadTest, APointLightAtFiftyWithRadiusFiveTakesSlicesSevenToEight)
{
    // Spans depths 45 to 55, slices 7 and 8. The packed value holds the first slice in its low
    // half and the last in its high half.
    auto light = MakeTestLight(0x20, kLightPoint, {3.0f, -2.0f, 50.0f}, 5.0f);
    Add(*light, 0);
    Upload(1, TestView(1.0f, 101.0f));
    // Slot 1, point lights: record (2·1 + 0)·32 + 0 = 64.
    EXPECT_EQ(bounds[64].slices, 0x00080007u);
    EXPECT_EQ(bounds[64].scaleX, 5.0f);
    EXPECT_EQ(bounds[64].position[0], 3.0f);
    // A point light has no rotation: the w of 1 in the identity quaternion packs to 32,767.
    EXPECT_EQ(bounds[64].rotation[3], 32767);
    EXPECT_EQ(indices[64], 64u);
    EXPECT_EQ(ReadAt<f32>(records.data(), 64 * kGpuLightBytes + 8), 50.0f) << "the light record's position";
    EXPECT_EQ(ReadAt<f32>(records.data(), 0), 0.0f) << "slot 0's records untouched";
}

TEST_F(ClusteredUploadTest, LightsBeforeNearAndBeyondFarClampToTheEndSlices)
{
    auto before = MakeTestLight(0x20, kLightPoint, {40.0f, 0.0f, -20.0f}, 2.0f);
    auto beyond = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 500.0f}, 2.0f);
    Add(*before, 0);
    Add(*beyond, 0);
    Upload(0, TestView(1.0f, 101.0f));
    EXPECT_EQ(bounds[0].slices & 0xFFFFu, 0u);
    // First and last slice are both 15, so a light past the far plane stays in the grid.
    EXPECT_EQ(bounds[1].slices, 0x000F000Fu);
}

TEST_F(ClusteredUploadTest, LightsHoldingTheCameraComeFirstInTheIndexList)
{
    auto farPoint = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 30.0f}, 2.0f);
    // Its centre is 2.5 from the eye, less than its radius of 1 plus the near-plane radius of
    // 1.73, so it counts as holding the camera.
    auto nearPoint = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 2.5f}, 1.0f); // reaches the near sphere
    auto farSpot = MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, 30.0f}, 5.0f);
    auto coveringSpot = MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, -3.0f}, 20.0f);
    Add(*farPoint, 0);
    Add(*nearPoint, 0);
    Add(*farSpot, 1);
    Add(*coveringSpot, 1);
    Upload(0, TestView(1.0f, 101.0f)); // near-plane radius √3
    // This count splits the index list: that many lights holding the camera come first, then the
    // others. The spot list starts at entry 32 and is split in the same way.
    EXPECT_EQ(lists.cameraInsideCount[0], 1u);
    EXPECT_EQ(indices[0], 1u);
    EXPECT_EQ(indices[1], 0u);
    EXPECT_EQ(lists.cameraInsideCount[1], 1u);
    EXPECT_EQ(indices[32], 33u);
    EXPECT_EQ(indices[33], 32u);
    EXPECT_EQ(indices[2], 0xFFFFu) << "nothing past the list";
}

TEST_F(ClusteredUploadTest, TheRecordCarriesTheCameraDistanceFade)
{
    auto light = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 30.0f}, 2.0f);
    WriteAt<f32>(light->record.data(), 20, 2.0f); // red 2
    light->instance.fadeStart = {0.0f, 0.0f, 30.0f};
    light->instance.fadeEnd = {0.0f, 0.0f, 40.0f};
    // The fade falls from 1 at 20 to 0 at 40, so a distance of 30 gives 0.5.
    light->instance.distanceFade.fadeOutStart = 20.0f;
    light->instance.distanceFade.fadeOutEnd = 40.0f;
    light->instance.distanceFade.fadeOutFloor = 0.0f;
    Add(*light, 0);
    Upload(0, TestView(1.0f, 101.0f)); // camera 30 from the segment: half faded
    // 0x3C00 is 1.0 as a 16-bit float.
    EXPECT_EQ(ReadAt<u16>(records.data(), 16), 0x3C00u) << "red 2 × fade 0.5";
}

TEST(DistanceFade, RampsFloorsAndHardSwitches)
{
    // Rises from the floor of 0.25 at 10 to 1 at 20, then falls from 1 at 50 to 0 at 70. Distance
    // 15 is halfway up: 0.25 + 0.5 * 0.75 = 0.625.
    SGDistanceFade fade{10.0f, 20.0f, 0.25f, 50.0f, 70.0f, 0.0f};
    struct SCase
    {
        f32 distance;
        f32 value;
    };
    const SCase cases[] = {{0.0f, 0.25f}, {15.0f, 0.625f}, {30.0f, 1.0f}, {60.0f, 0.5f}, {90.0f, 0.0f}, {NAN, 0.0f}};
    for (const SCase& c : cases)
    {
        EXPECT_NEAR(EvaluateDistanceFade(c.distance, fade), c.value, 1e-6f) << c.distance;
    }
    // Equal start and end leave no ramp to divide by, so the value switches at 10.
    const SGDistanceFade hard{10.0f, 10.0f, 0.0f, 3.4e38f, 3.4e38f, 0.0f};
    EXPECT_EQ(EvaluateDistanceFade(9.9f, hard), 0.0f);
    EXPECT_EQ(EvaluateDistanceFade(10.1f, hard), 1.0f);
    EXPECT_EQ(EvaluateDistanceFade(1.0e6f, SGDistanceFade{}), 1.0f) << "the default never fades";
}

TEST(DistanceFade, SegmentDistanceIsToTheNearestPointOfTheSegment)
{
    const SGDistanceFade linear{0.0f, 100.0f, 0.0f, 3.4e38f, 3.4e38f, 0.0f}; // fade = distance / 100
    const CVector3 a{0.0f, 0.0f, 0.0f};
    const CVector3 b{10.0f, 0.0f, 0.0f};
    EXPECT_NEAR(SegmentDistanceFade({5.0f, 30.0f, 0.0f}, a, b, linear), 0.30f, 1e-6f);
    EXPECT_NEAR(SegmentDistanceFade({-40.0f, 0.0f, 0.0f}, a, b, linear), 0.40f, 1e-6f);
    // Past the end of the segment, so the distance is taken to b: (3, 4) is 5 long, which gives
    // 0.05.
    EXPECT_NEAR(SegmentDistanceFade({13.0f, 4.0f, 0.0f}, a, b, linear), 0.05f, 1e-6f);
    EXPECT_NEAR(SegmentDistanceFade({3.0f, 4.0f, 0.0f}, a, a, linear), 0.05f, 1e-6f) << "a point segment";
}

TEST(DistanceFade, SphereAgainstCone)
{
    const CVector3 apex{0.0f, 0.0f, 0.0f};
    const CVector3 end{0.0f, 0.0f, 10.0f};
    // Half angle 0.5 radians. A point at (x, 0, z) lies x * c - z * s from the cone's side. For x
    // = 4, z = 5 that is 3.51 - 2.40 = 1.11, within the radius of 1.5; for x = 9 it is 5.50, well
    // beyond the radius of 1.
    const f32 c = std::cos(0.5f);
    const f32 s = std::sin(0.5f);
    EXPECT_TRUE(SphereIntersectsCone(apex, end, c, s, {0.0f, 0.0f, 5.0f}, 0.1f));
    EXPECT_FALSE(SphereIntersectsCone(apex, end, c, s, {0.0f, 0.0f, 12.0f}, 1.0f)) << "beyond the end";
    EXPECT_FALSE(SphereIntersectsCone(apex, end, c, s, {9.0f, 0.0f, 5.0f}, 1.0f)) << "beside the cone";
    EXPECT_TRUE(SphereIntersectsCone(apex, end, c, s, {4.0f, 0.0f, 5.0f}, 1.5f)) << "touching its side";
}
} // namespace
