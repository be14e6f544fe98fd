#pragma once

#include "animation/animation_system.h"
#include "animation/skeleton_resource.h"
#include "containers/presence_tagged.h"
#include "features/model_feature_factory.h"
#include "memory/stack_allocator.h"
#include "nodes/model_node.h"
#include "nodes/scene_container.h"
#include "nodes/testing/headless_scene.h"
#include "os/frame_clock.h"
#include "resource/tests/resource_test_support.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
// Symbols of the chain skeleton's joints.
constexpr u64 kChainJoint0 = NAnimWriter::kTopBitSymbol;
constexpr u64 kChainJoint1 = 0x1001;
constexpr u64 kChainJoint2 = 0x1002;

// A three-joint chain along y written as a skeleton asset: joint 0 at the origin, each later joint step above
// its parent, no rotations.
inline NAnimWriter::SSkeleton ChainSkeleton(f32 step, i32 rootMotionJoint = -1)
{
    NAnimWriter::SSkeleton s = NAnimWriter::MakeChain3();
    s.links.clear();
    s.curves.clear();
    s.rootMotionJoint = rootMotionJoint;
    for (u32 i = 0; i < 3; ++i)
        s.transforms[i] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, i == 0 ? 0.0f : step, 0.0f, 1.0f};
    return s;
}

// Expects two vectors to agree within tolerance.
inline void ExpectNear3(const CVector3& actual, const CVector3& expected, f32 tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// The world of a feature test: loose skeleton assets, the animation system,
// a stack allocator on the thread, a current scene container and clock,
// headless scenes for the models and the engine's feature factory.
class CFeatureTest : public CResourceTest
{
protected:
    void SetUp() override
    {
        CResourceTest::SetUp();
        ASSERT_NE(AttachPresenceReg(), nullptr);
        ASSERT_EQ(StartAnimationSystem(), kOk);
        ASSERT_TRUE(stack.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(), "features", 64));
        ASSERT_TRUE(SetThreadStackAllocator(&stack));
        ASSERT_EQ(container.Init(), kOk);
        SetSceneContainer(&container);
        previousClock = GetProcessClock();
        SetProcessClock(&clock);
        SetModelSceneFactory(&scenes);
        CModelFeatureFactory::Install(&features);
    }
    void TearDown() override
    {
        CModelFeatureFactory::Uninstall(&features);
        SetModelSceneFactory(nullptr);
        SetProcessClock(previousClock);
        SetSceneContainer(nullptr);
        container.Shutdown();
        SetThreadStackAllocator(nullptr);
        EXPECT_EQ(StopAnimationSystem(), kOk);
        DetachPresenceReg();
        EXPECT_EQ(scenes.alive, 0);
        CResourceTest::TearDown();
    }

    // Writes skeleton as the skeleton asset of symbol.
    void WriteSkeletonAsset(CSymbol64 symbol, const NAnimWriter::SSkeleton& skeleton)
    {
        WriteAsset(kAssetVariantPrimary, CSkeletonResource::GetFileTypeOf(kAssetVariantPrimary),
                   CSkeletonResource::kAssetVersion, symbol, NAnimWriter::WriteSkeleton(skeleton));
    }
    // Registers the scene values of asset and hands them back for changes.
    SHeadlessSceneAsset& SceneAsset(CSymbol64 asset, u32 flags)
    {
        SHeadlessSceneAsset& entry = scenes.assets[asset.Value()];
        entry.flags = flags;
        return entry;
    }
    static CHeadlessScene* SceneOf(const CModel& model) { return static_cast<CHeadlessScene*>(model.GetScene()); }

    std::vector<u8> stackBytes = std::vector<u8>(1 << 18);
    CStackAllocator stack;
    CSceneContainer container;
    CClock clock;
    CClock* previousClock = nullptr;
    CHeadlessSceneFactory scenes;
    CModelFeatureFactory features;
};
} // namespace NZyrEngine
