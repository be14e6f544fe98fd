/*
 * Drives the lighting manager through the calls of a frame and checks what it keeps. Lights,
 * volume lights, primary light candidates and area lights are added first, SelectPrimaryLight then
 * settles the candidates, and UploadFrameData copies the result into the buffers named by the
 * targets. The lists have fixed capacities: surplus entries are dropped, while for clustered and
 * particle lights the requested counters go on counting. ResetFrame empties the lists between
 * frames, but the primary choice carries over because the next selection prefers it.
 */
#include "gs/lighting_manager.h"

#include "lighting_test_lights.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace NZyrEngine;

namespace
{
constexpr u32 kClustered = 0x20;
constexpr u32 kParticles = 0x80;

class LightingManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two view slots; bit i of the mask given to AddLight names slot i.
        manager.Resize(2, 64, 64);
        manager.ResetFrame();
    }
    CGLightingManager manager;
};

TEST_F(LightingManagerTest, TheThirtyThirdClusteredPointLightIsDroppedButRequested)
{
    // The lists store pointers to the instances, so each light is a separate heap object that
    // stays put while the vector grows and outlives the checks.
    std::vector<std::unique_ptr<STestLight>> lights;
    for (u32 i = 0; i < 33; ++i)
    {
        lights.push_back(MakeTestLight(kClustered, kLightPoint, {0.0f, 0.0f, 10.0f}, 1.0f));
        manager.AddLight(&lights.back()->instance, 1);
    }
    const SLightingViewLists& lists = manager.GetLists(0);
    EXPECT_EQ(lists.clusteredCount[0], 32u);
    EXPECT_EQ(lists.requestedClusteredLights[0], 33u);
    EXPECT_EQ(lists.clustered[0][31], &lights[31]->instance);
    EXPECT_EQ(manager.GetLists(1).clusteredCount[0], 0u) << "slot 1's bit was not set";
}

TEST_F(LightingManagerTest, FlagsAndTypeChooseTheLists)
{
    struct SCase
    {
        u32 flags;
        u32 type;
        u32 clustered;
        u32 particles;
    };
    // For a directional light the 0x20 bit keeps it out of the particle list even when 0x80 is
    // set, and no flag here puts it in a clustered one. A point light can be in both. Types 7 and
    // 0xFFFFFFFF must be turned away before they index a list.
    const SCase cases[] = {
        {kParticles | kClustered, kLightDirectional, 0, 0}, {kParticles, kLightDirectional, 0, 1},
        {kClustered, kLightDirectional, 0, 0},              {0x40, kLightSpot, 1, 0},
        {kParticles | 0x40, kLightPoint, 1, 1},             {0x1, kLightPoint, 0, 0},
        {kParticles | kClustered, 7, 0, 0},                 {kParticles | kClustered, 0xFFFFFFFFu, 0, 0},
    };
    for (const SCase& c : cases)
    {
        manager.ResetFrame();
        auto light = MakeTestLight(c.flags, c.type, {0.0f, 0.0f, 5.0f}, 1.0f);
        manager.AddLight(&light->instance, 1);
        const SLightingViewLists& lists = manager.GetLists(0);
        // For types 2 and above list 0 is read instead, where these cases expect 0.
        const u32 type = c.type < 2 ? c.type : 0;
        EXPECT_EQ(lists.clusteredCount[type], c.clustered) << "flags " << c.flags << " type " << c.type;
        EXPECT_EQ(lists.particleCount[0] + lists.particleCount[1] + lists.particleCount[2], c.particles)
            << "flags " << c.flags << " type " << c.type;
        EXPECT_EQ(lists.requestedParticleLights, c.particles) << "records of other types are not counted";
    }
}

TEST_F(LightingManagerTest, MaskBitsPastTheSlotsAddNothing)
{
    auto light = MakeTestLight(kClustered | kParticles, kLightPoint, {0.0f, 0.0f, 5.0f}, 1.0f);
    // Bits 2 to 31 name slots that do not exist here.
    manager.AddLight(&light->instance, 0xFFFFFFFFu);
    EXPECT_EQ(manager.GetLists(0).clusteredCount[0], 1u);
    EXPECT_EQ(manager.GetLists(1).clusteredCount[0], 1u);
    EXPECT_EQ(manager.GetLists(1).requestedParticleLights, 1u);
}

TEST_F(LightingManagerTest, TheThreeParticleListsShareSixtyFourRecords)
{
    std::vector<std::unique_ptr<STestLight>> lights;
    for (u32 i = 0; i < 90; ++i)
    {
        // This gives 30 lights of each type, so a limit of 64 per type would keep all 90.
        lights.push_back(MakeTestLight(kParticles, i % 3, {0.0f, 0.0f, 5.0f}, 1.0f));
        manager.AddLight(&lights.back()->instance, 1);
    }
    const SLightingViewLists& lists = manager.GetLists(0);
    EXPECT_EQ(lists.particleCount[0] + lists.particleCount[1] + lists.particleCount[2], 64u);
    EXPECT_EQ(lists.requestedParticleLights, 90u);

    // The upload writes exactly the 64 records of the slot's region and nothing past it.
    std::vector<u8> records(2 * 64 * kGpuLightBytes + kGpuLightBytes, 0xEE);
    SGLightingUploadTargets targets;
    targets.particleLights = records.data();
    manager.UploadFrameData(targets);
    EXPECT_EQ(records[64 * kGpuLightBytes - 1], 0) << "slot 0's last record written";
    EXPECT_EQ(records[64 * kGpuLightBytes], 0xEE) << "slot 1 untouched";
}

TEST_F(LightingManagerTest, VolumeLightsKeepDescendingPriorityEqualOnesInArrivalOrder)
{
    // flagA tags the arrival order: priorities 2, 5, 5 come back as tags 1, 2, 0.
    const f32 priorities[] = {2.0f, 5.0f, 5.0f};
    for (i32 i = 0; i < 3; ++i)
    {
        SGVolumeDirLight light;
        light.priority = priorities[i];
        light.flagA = i;
        manager.AddVolumeDirLight(light);
    }
    ASSERT_EQ(manager.GetVolumeDirLightCount(), 3u);
    EXPECT_EQ(manager.GetVolumeDirLight(0).flagA, 1);
    EXPECT_EQ(manager.GetVolumeDirLight(1).flagA, 2);
    EXPECT_EQ(manager.GetVolumeDirLight(2).flagA, 0);
    for (u32 i = 0; i < 40; ++i)
        manager.AddVolumeDirLight(SGVolumeDirLight{});
    EXPECT_EQ(manager.GetVolumeDirLightCount(), 32u);
}

TEST_F(LightingManagerTest, TheFifteenthCandidateIsIgnoredAndAPreviousChoiceStays)
{
    std::vector<std::unique_ptr<STestLight>> lights;
    for (u32 i = 0; i < 15; ++i)
        lights.push_back(MakeTestLight(kClustered, kLightDirectional, {0.0f, 0.0f, 0.0f}, 1.0f));
    // Selecting uses up the candidates gathered so far, which is why each round below adds its
    // own.
    manager.AddPrimaryLightCandidate(&lights[3]->instance);
    EXPECT_EQ(manager.SelectPrimaryLight(), &lights[3]->instance);

    // Next frame: 15 candidates, the previous choice among the first 14 after an earlier qualifying one.
    for (u32 i = 0; i < 15; ++i)
        manager.AddPrimaryLightCandidate(&lights[i]->instance);
    EXPECT_EQ(manager.SelectPrimaryLight(), &lights[3]->instance);

    // The previous choice only as the 15th: ignored, so the first qualifying candidate wins.
    auto plain = MakeTestLight(0, kLightDirectional, {0.0f, 0.0f, 0.0f}, 1.0f);
    // i = 1 gives lights[4 + 1], the first candidate with the flag, so lights[5] wins. These 14
    // fill the room, and lights[3] comes too late.
    for (u32 i = 0; i < 14; ++i)
        manager.AddPrimaryLightCandidate(i == 0 ? &plain->instance : &lights[4 + (i % 5)]->instance);
    manager.AddPrimaryLightCandidate(&lights[3]->instance);
    EXPECT_EQ(manager.SelectPrimaryLight(), &lights[5]->instance);

    // No candidate with a clustered flag: the previous choice stays; none at all: no primary light.
    manager.AddPrimaryLightCandidate(&plain->instance);
    EXPECT_EQ(manager.SelectPrimaryLight(), &lights[5]->instance);
    EXPECT_EQ(manager.SelectPrimaryLight(), nullptr);
}

TEST_F(LightingManagerTest, CandidatesFromManyThreadsTakeDistinctSlots)
{
    std::vector<std::unique_ptr<STestLight>> lights;
    for (u32 i = 0; i < 32; ++i)
        lights.push_back(MakeTestLight(i == 20 ? kClustered : 0u, kLightDirectional, {0.0f, 0.0f, 0.0f}, 1.0f));
    std::vector<std::thread> threads;
    // t is captured by value, since the loop changes it while the threads run. The joins come
    // before the selection, so no add is still running then.
    for (u32 t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (u32 i = 0; i < 8; ++i)
                    manager.AddPrimaryLightCandidate(&lights[t * 8 + i]->instance);
            });
    for (std::thread& thread : threads)
        thread.join();
    // 14 of the 32 stored; the one clustered light is chosen only when it got a slot.
    const CGLightInstance* chosen = manager.SelectPrimaryLight();
    // Which 14 of the 32 adds get a slot depends on timing, so both outcomes are valid; null is
    // possible because there is no earlier choice to fall back on.
    EXPECT_TRUE(chosen == nullptr || chosen == &lights[20]->instance);
}

TEST_F(LightingManagerTest, AreaLightCountsFormThePermutation)
{
    std::vector<u8> description(96, 0);
    // Three of kind 0, one of kind 1 and two of kind 2; kind 3 is not counted. The permutation
    // holds one byte per kind, kind 0 lowest: 3 | 1 << 8 | 2 << 16 = 0x020103.
    const u32 kinds[] = {0, 0, 0, 1, 2, 2, 3};
    for (u32 kind : kinds)
        manager.AddAreaLight(description.data(), kind);
    EXPECT_EQ(manager.GetAreaLightPermutation(), 0x020103u);
    // Six of 256 places are taken, so 250 of these 300 fit and kind 1 reaches 251.
    for (u32 i = 0; i < 300; ++i)
        manager.AddAreaLight(description.data(), 1);
    EXPECT_EQ(manager.GetAreaLightCount(0) + manager.GetAreaLightCount(1) + manager.GetAreaLightCount(2), 256u);
    EXPECT_EQ(manager.GetAreaLightPermutation(), (3u | 251u << 8 | 2u << 16));
}

TEST(AreaLightRecord, PacksTheDescriptionFields)
{
    u8 description[96];
    // Float i sits at byte 4i, so a value in the output tells where it came from. The word at 12
    // is then replaced by a bit pattern that must pass through unconverted.
    for (u32 i = 0; i < 24; ++i)
        WriteAt<f32>(description, 4 * i, static_cast<f32>(i));
    WriteAt<u32>(description, 12, 0xABCD1234u);
    u8 out[80];
    // The 0xEE fill shows that the zero at offset 22 was written rather than left over.
    std::memset(out, 0xEE, sizeof out);
    PackClusteredLight(out, description);
    EXPECT_EQ(ReadAt<f32>(out, 8), 2.0f);
    EXPECT_EQ(ReadAt<u32>(out, 12), 0xABCD1234u);
    // As a half, 4.0 is 1.0 · 2^2 with exponent 2 + 15 = 17, and 17 << 10 = 0x4400.
    EXPECT_EQ(ReadAt<u16>(out, 16), 0x4400u) << "4.0 as a half";
    EXPECT_EQ(ReadAt<u16>(out, 22), 0u);
    EXPECT_EQ(ReadAt<u16>(out, 28), 0x4700u) << "7.0";
    EXPECT_EQ(ReadAt<u16>(out, 36), 0x4980u) << "11.0";
    EXPECT_EQ(ReadAt<f32>(out, 44), 15.0f);
    EXPECT_EQ(ReadAt<f32>(out, 76), 23.0f);
}

TEST_F(LightingManagerTest, ResetFrameEmptiesTheListsButKeepsThePrimaryChoice)
{
    auto light = MakeTestLight(kClustered | kParticles, kLightPoint, {0.0f, 0.0f, 5.0f}, 1.0f);
    manager.AddLight(&light->instance, 3);
    manager.AddPrimaryLightCandidate(&light->instance);
    manager.SelectPrimaryLight();
    manager.AddVolumeDirLight(SGVolumeDirLight{});
    manager.ResetFrame();
    for (u32 slot = 0; slot < 2; ++slot)
    {
        EXPECT_EQ(manager.GetLists(slot).clusteredCount[0], 0u);
        EXPECT_EQ(manager.GetLists(slot).requestedClusteredLights[0], 0u);
        EXPECT_EQ(manager.GetLists(slot).particleCount[0], 0u);
    }
    EXPECT_EQ(manager.GetVolumeDirLightCount(), 0u);
    EXPECT_EQ(manager.GetPrimaryLight(), &light->instance);
}

TEST_F(LightingManagerTest, UploadWritesThePrimaryLightAndVolumeParameters)
{
    std::vector<u8> primary(48, 0xEE);
    std::vector<u8> volumes(32 * 48, 0xEE);
    SGLightingUploadTargets targets;
    targets.primaryLight = primary.data();
    targets.volumeDirLights = volumes.data();
    SGVolumeDirLight volume;
    volume.parameters[0] = 3.0f;
    manager.AddVolumeDirLight(volume);
    manager.UploadFrameData(targets);
    EXPECT_EQ(primary, std::vector<u8>(48, 0)) << "no primary light: the zero record";
    EXPECT_EQ(ReadAt<f32>(volumes.data(), 0), 3.0f);
    // The second record has no light and held 0xEE before, so this zero was written by the upload.
    EXPECT_EQ(ReadAt<u32>(volumes.data(), 48), 0u);

    auto light = MakeTestLight(kClustered, kLightDirectional, {1.0f, 2.0f, 3.0f}, 1.0f);
    manager.AddPrimaryLightCandidate(&light->instance);
    manager.SelectPrimaryLight();
    manager.UploadFrameData(targets);
    EXPECT_EQ(ReadAt<f32>(primary.data(), 4), 2.0f);
    EXPECT_EQ(ReadAt<u16>(primary.data(), 16), 0x3C00u) << "white at fade 1";
}
} // namespace
