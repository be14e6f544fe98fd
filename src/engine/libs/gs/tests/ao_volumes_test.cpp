/*
 * Checks how a lighting manager collects, fades, limits and uploads ambient occlusion boxes for
 * two views. AddAOVolume fades a box and stores it in one view's list as a view-space record, and
 * UploadFrameData later applies the limit and copies the lists into the caller's array. The three
 * arguments of SetAOVolumes act at different points: the first gates adding, the second gates
 * uploading and the third caps how many records a view uploads.
 */
#include "gs/half_vectors.h"
#include "gs/lighting_manager.h"

#include "lighting_test_lights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace NZyrEngine;

namespace
{
// A unit box at depth z ahead of the camera, fading out between 100 and 200.
SGAOVolumeSource Volume(f32 z, u32 tag = 0)
{
    SGAOVolumeSource v{};
    v.firstCorner[0] = -1.0f;
    v.firstCorner[1] = 0.0f;
    v.firstCorner[2] = z;
    v.secondCorner[0] = 1.0f;
    v.secondCorner[1] = 2.0f;
    v.secondCorner[2] = z + 1.0f;
    v.valueA = 0.5f;
    v.valueB = tag;
    v.valueC = 2.0f;
    v.valueD = 4.0f;
    v.valueE = 8.0f;
    v.fadeInStart = 0.0f;
    v.fadeInEnd = 0.0f;
    v.fadeOutStart = 100.0f;
    v.fadeOutEnd = 200.0f;
    return v;
}

class AOVolumeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.Resize(2, 64, 64);
        manager.SetAOVolumes(true, true, 128);
        SGLightingView view = TestView(1.0f, 500.0f);
        view.view.m[13] = 3.0f; // view space = world moved up by 3
        manager.SetView(0, view);
        manager.SetView(1, view);
        manager.ResetFrame();
    }
    CGLightingManager manager;
};

TEST_F(AOVolumeTest, TheRecordHoldsViewSpaceCornersHalvesAndFadedValues)
{
    manager.AddAOVolume(Volume(149.5f), 1); // centre 150 from the camera: fade 0.5
    const SLightingViewLists& lists = manager.GetLists(1);
    ASSERT_EQ(lists.aoVolumeCount, 1u);
    const SGAOVolumeRecord& r = lists.aoVolumes[0];
    EXPECT_EQ(r.corner[0], -1.0f);
    // The first corner's world y of 0 plus the view's shift of 3.
    EXPECT_EQ(r.corner[1], 3.0f);
    EXPECT_EQ(r.corner[2], 149.5f);
    EXPECT_EQ(r.valueA, 0x3800u) << "0.5";
    EXPECT_EQ(r.valueC, 0x4000u) << "2.0";
    // Extents are full edge lengths stored as half floats, not half sizes: 2, 2 and 1.
    EXPECT_EQ(r.extent[0], 0x4000u);
    EXPECT_EQ(r.extent[1], 0x4000u);
    EXPECT_EQ(r.extent[2], 0x3C00u);
    EXPECT_EQ(r.valueB, 0u);
    // The fade is (200 - 150) / (200 - 100) = 0.5. It scales valueD from 4 to 2 and valueE from 8
    // to 4, while valueA and valueC above keep their source values.
    EXPECT_NEAR(r.valueD, 2.0f, 1e-3f);
    EXPECT_NEAR(r.valueE, 4.0f, 2e-3f);
}

TEST_F(AOVolumeTest, FadedOutVolumesAreNeitherStoredNorCounted)
{
    manager.AddAOVolume(Volume(300.0f), 0);
    SGAOVolumeSource edge = Volume(10.0f);
    edge.fadeOutStart = 5.0f; // fully out before the camera's distance
    edge.fadeOutEnd = 6.0f;
    manager.AddAOVolume(edge, 0);
    EXPECT_EQ(manager.GetLists(0).aoVolumeCount, 0u);
    EXPECT_EQ(manager.GetLists(0).requestedAOVolumes, 0u);
}

TEST_F(AOVolumeTest, The129thIsCountedNotStoredAndUnsupportedAddsNothing)
{
    for (u32 i = 0; i < 129; ++i)
        manager.AddAOVolume(Volume(10.0f), 0);
    EXPECT_EQ(manager.GetLists(0).aoVolumeCount, 128u);
    EXPECT_EQ(manager.GetLists(0).requestedAOVolumes, 129u);
    // Clears the 129 requests counted above, so the 0 expected below covers just the box added
    // while unsupported.
    manager.ResetFrame();
    manager.SetAOVolumes(false, true, 128);
    manager.AddAOVolume(Volume(10.0f), 0);
    EXPECT_EQ(manager.GetLists(0).requestedAOVolumes, 0u);
}

TEST_F(AOVolumeTest, ALimitKeepsTheNearestFirstCorners)
{
    manager.SetAOVolumes(true, true, 50);
    std::mt19937 random(7);
    // Below 90 a box's centre stays short of the fade start at 100, so no box drops out by fading.
    std::uniform_real_distribution<f32> depth(1.0f, 90.0f);
    std::vector<f32> depths;
    for (u32 i = 0; i < 200; ++i)
    {
        depths.push_back(depth(random));
        manager.AddAOVolume(Volume(depths.back(), i), 0);
    }
    // Only the first 128 were stored: the nearest 50 of those reach the GPU.
    std::vector<f32> stored(depths.begin(), depths.begin() + 128);
    std::partial_sort(stored.begin(), stored.begin() + 50, stored.end());
    // Each view owns 128 consecutive records, so view 1 starts at index 128. The zeroed records
    // show what the upload left untouched.
    std::vector<SGAOVolumeRecord> gpu(2 * 128);
    SGLightingUploadTargets targets;
    targets.aoVolumes = gpu.data();
    manager.UploadFrameData(targets);
    EXPECT_EQ(manager.GetLists(0).aoVolumeCount, 50u);
    std::vector<f32> uploaded;
    for (u32 i = 0; i < 50; ++i)
        uploaded.push_back(gpu[i].corner[2]);
    // The check is on which boxes were kept, not on the order they were uploaded in.
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, std::vector<f32>(stored.begin(), stored.begin() + 50));
    EXPECT_EQ(gpu[128].corner[2], 0.0f) << "slot 1 had none";
}

TEST_F(AOVolumeTest, DisabledVolumesAreNotUploaded)
{
    manager.AddAOVolume(Volume(10.0f), 0);
    // The box is already stored by now, so this exercises the upload switch alone.
    manager.SetAOVolumes(true, false, 128);
    std::vector<SGAOVolumeRecord> gpu(2 * 128);
    SGLightingUploadTargets targets;
    targets.aoVolumes = gpu.data();
    manager.UploadFrameData(targets);
    EXPECT_EQ(gpu[0].corner[2], 0.0f);
}
} // namespace
