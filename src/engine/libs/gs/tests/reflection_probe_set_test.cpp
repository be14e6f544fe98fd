/*
 * Checks how a probe set turns a loaded probe resource into a shader binding and how it finds the
 * probe for a point. The resource-based tests write asset data, load it, bind the set to it and
 * read back the binding, the box buffer and the lookup result. The null device's call log and live
 * object count show what the set creates for itself and what it leaves to the resource.
 */
#include "gs/reflection_probe_set.h"
#include "gs_asset_test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
using ReflectionProbeSetTest = CGraphicsAssetTest;

TEST_F(ReflectionProbeSetTest, NoProbesGiveTheDefaultBindingAndNoBoxBuffer)
{
    SLoadedAsset<CGReflectionProbeResource> asset;
    WriteProbes({}, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    CGReflectionProbeSet set;
    // Clearing the log after the load leaves only what Bind does, so the zero below speaks for the
    // set alone.
    m_null.ClearCalls();
    ASSERT_EQ(set.Bind(asset.resource), kOk);
    EXPECT_EQ(m_null.CountCalls("CreateBuffer"), 0u);
    EXPECT_EQ(set.GetBoxBuffer().buffer, nullptr);
    EXPECT_EQ(set.GetBinding().cubeMap, GetDefaultProbeBinding()->cubeMap);
    EXPECT_EQ(set.GetBinding().boxes, GetDefaultProbeBinding()->boxes);
    // A marker value: a lookup that finds nothing leaves it as it was, so callers must test the
    // returned pointer, not the index.
    u32 index = 77;
    f32 best = 3.4e38f;
    EXPECT_EQ(set.FindReflectionProbe({0, 0, 0}, &index, &best), nullptr);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(set.Release(), kOk);
    asset.resource.Unload();
}

TEST_F(ReflectionProbeSetTest, WithoutDataNothingIsFoundAndTheIndexIsLeft)
{
    CGReflectionProbeSet set;
    u32 index = 5;
    f32 best = 3.4e38f;
    EXPECT_EQ(set.FindReflectionProbe({1, 2, 3}, &index, &best), nullptr);
    EXPECT_EQ(index, 5u);
    // Unlike a failed lookup, asking for the default probe does write the index: 9 becomes 0.
    index = 9;
    EXPECT_EQ(CGReflectionProbeSet::GetDefaultReflectionProbe(&index), GetDefaultProbeBinding());
    EXPECT_EQ(index, 0u);
}

TEST_F(ReflectionProbeSetTest, ASetBoundFromAResourceKeepsItsCubeMapsOnRelease)
{
    SGfxProbes probes;
    probes.probeCount = 2;
    SGfxProbeSphere sphere;
    sphere.pos[0] = 10.0f;
    sphere.radius = 5.0f;
    // The sphere is entry 0 of its list but names probe 1, so the index 1 found below is the
    // probe's number, not the sphere's.
    sphere.probe = 1;
    probes.spheres = {sphere};
    SLoadedAsset<CGReflectionProbeResource> asset;
    WriteProbes(probes, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    ASSERT_NE(asset.resource.GetTexture(), nullptr);
    // Counted after the load, so the cube maps are included and only the set's own objects can
    // change the number.
    const i64 live = m_null.LiveObjects();
    {
        CGReflectionProbeSet set;
        ASSERT_EQ(set.Bind(asset.resource), kOk);
        EXPECT_TRUE(set.IsBoundFromResource());
        ASSERT_NE(set.GetBoxBuffer().buffer, nullptr);
        EXPECT_EQ(set.GetBoxBuffer().stride, 152u);
        EXPECT_EQ(set.GetBoxBuffer().count, 2u);
        EXPECT_EQ(set.GetBinding().cubeMap, asset.resource.GetTexture());
        EXPECT_EQ(set.GetBinding().boxes, set.GetBoxBuffer().srv);
        u32 index = 0;
        f32 best = 3.4e38f;
        EXPECT_EQ(set.FindReflectionProbe({10, 0, 0}, &index, &best), &set.GetBinding());
        EXPECT_EQ(index, 1u);
        CMatrix44 world{};
        world.m[0] = world.m[5] = world.m[10] = world.m[15] = 1.0f;
        world.m[12] = 3.0f;
        m_null.ClearCalls();
        set.UpdateBoxes(world);
        EXPECT_EQ(set.GetBinding().boxes, set.GetBoxBuffer().srv);
        ASSERT_EQ(set.Release(), kOk);
        EXPECT_EQ(set.GetBinding().cubeMap, nullptr);
    }
    EXPECT_EQ(m_null.LiveObjects(), live) << "the box buffer went, the resource's cube maps stayed";
    asset.resource.Unload();
}
} // namespace
