/*
 * Checks what starting and stopping the animation system sets up and takes down: the class
 * factories, the file type aliases, the tree allocator and the pose buffer. Assets are written to
 * the test's storage and loaded through the resource loader, so the registration is used for real.
 * The pose buffer is a linear allocator that many threads share and that one frame reset empties.
 * Trees are released into their own allocator, together with their evaluator root and the resource
 * they refer to.
 */
#include "animation/anim_set_resource.h"
#include "animation/anim_trigger.h"
#include "animation/anim_tree.h"
#include "animation/animation_system.h"
#include "animation/local_linear_allocator.h"
#include "animation/skeleton_resource.h"
#include "containers/small_block_allocator.h"
#include "resource/resource_instance.h"
#include "resource/tests/resource_test_support.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
// A resource test with the animation system started over its registry and path database.
class AnimationSystem : public CResourceTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because it provides the registry and path database that the
        // system registers with. TearDown stops the system while both still exist.
        CResourceTest::SetUp();
        ASSERT_EQ(StartAnimationSystem(), kOk);
    }
    void TearDown() override
    {
        EXPECT_EQ(StopAnimationSystem(), kOk);
        CResourceTest::TearDown();
    }
    template <class T> void Write(CSymbol64 name, const std::string& bytes)
    {
        // The file type and version come from the resource class itself, so the loader finds the
        // file under the values it looks for.
        WriteAsset(kAssetVariantPrimary, T::GetFileTypeOf(kAssetVariantPrimary), T::kAssetVersion, name, bytes);
    }
};

TEST_F(AnimationSystem, StartInstallsTheFourClassesAndStopRemovesThem)
{
    CFactoryRegistry* r = registry.get();
    const struct
    {
        CSymbol64 category;
        CSymbol64 cls;
    } pairs[] = {{CResource::kTypeSymbol, CSkeletonResource::kTypeSymbol},
                 {CResource::kTypeSymbol, CAnimSetResource::kTypeSymbol},
                 {ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger")},
                 {ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger")}};
    for (const auto& p : pairs)
    {
        ASSERT_NE(r->FindList(p.category, p.cls), nullptr);
        CFactoryBase* factory = r->FindList(p.category, p.cls)->GetHead();
        // One reference means that only the system's own installer holds the factory.
        EXPECT_EQ(factory->GetReferenceCount(), 1u);
        EXPECT_TRUE(factory->ProductIsKindOf(ZYR_SYM("CPresence"), ZYR_SYM("CPresence")));
    }
    CFactoryBase* light = r->FindList(ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger"))->GetHead();
    CFactoryBase* plain = r->FindList(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger"))->GetHead();
    EXPECT_TRUE(light->ProductIsKindOf(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger")));
    EXPECT_TRUE(light->ProductIsKindOf(ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger")));
    EXPECT_FALSE(plain->ProductIsKindOf(ZYR_SYM("AnimTrigger"), ZYR_SYM("LightQuantizerTrigger")));
    // A second installer shares the factory.
    {
        CFactoryInstaller<CAnimSetResource> second;
        EXPECT_EQ(second.GetFactory(), r->FindList(CResource::kTypeSymbol, CAnimSetResource::kTypeSymbol)->GetHead());
        EXPECT_EQ(second.GetFactory()->GetReferenceCount(), 2u);
    }
    // The second installer has gone out of scope and given up its reference. The factory must stay
    // installed, because the system still holds the first one.
    EXPECT_NE(r->FindList(CResource::kTypeSymbol, CAnimSetResource::kTypeSymbol), nullptr);
    // A trigger made from a record of its own takes the record's pointers.
    const u64 description[6] = {};
    CAnimTriggerInit init(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger"), description, nullptr, nullptr);
    CPresence* trigger = r->Create(ZYR_SYM("AnimTrigger"), ZYR_SYM("AnimTrigger"), &init);
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(static_cast<CAnimTrigger*>(trigger)->GetDescription(), description);
    EXPECT_EQ(static_cast<CAnimTrigger*>(trigger)->GetFlags(), 0u);
    trigger->DeleteThis(1);

    EXPECT_NE(db.FindAlias(CSkeletonResource::GetFileTypeOf(0)), nullptr);
    // This block is deliberately not freed: the stop below has to succeed even with tree memory
    // still handed out.
    EXPECT_NE(GetAnimTreesAllocator().Allocate(5000), nullptr);
    ASSERT_EQ(StopAnimationSystem(), kOk);
    for (const auto& p : pairs)
        EXPECT_EQ(r->FindList(p.category, p.cls), nullptr);
    EXPECT_EQ(db.FindAlias(CSkeletonResource::GetFileTypeOf(0)), nullptr);
    EXPECT_EQ(db.FindAlias(CAnimSetResource::GetFileTypeOf(0)), nullptr);
    EXPECT_EQ(GetPoseBufferAllocator().GetBase(), nullptr);
    // Started again because TearDown expects its own stop to succeed.
    ASSERT_EQ(StartAnimationSystem(), kOk);
}

TEST_F(AnimationSystem, AssetsLoadThroughTheResourceLoaderOrAreRefused)
{
    Write<CSkeletonResource>(ZYR_SYM("nu4"), WriteSkeleton(MakeNu4()));
    Write<CAnimSetResource>(ZYR_SYM("quant"), WriteAnimSet(MakeQuantSet()));
    Write<CAnimSetResource>(ZYR_SYM("blocksize0"), DamagedSets()[13].second);
    // Guards the fixed index 13: if the list of damaged sets changes order, the test ends here
    // instead of loading a different set.
    ASSERT_EQ(DamagedSets()[13].first, "blocksize 0");
    CResourceInstanceT<CSkeletonResource> skeleton;
    ASSERT_EQ(skeleton.Load(ZYR_SYM("nu4"), 0), kOk);
    EXPECT_EQ(skeleton.Get()->GetData().nonUniformJoints, 1u);
    CResourceInstanceT<CAnimSetResource> set;
    ASSERT_EQ(set.Load(ZYR_SYM("quant"), 0), kOk);
    EXPECT_EQ(set.Get()->GetClipCount(), 1u);
    CResourceInstanceT<CAnimSetResource> bad;
    // The loader reports the set's data error and fails the load with its own.
    EXPECT_NE(bad.Load(ZYR_SYM("blocksize0"), 0), kOk);
    EXPECT_EQ(bad.Get(), nullptr);
    // The loaded assets are given back while the system still runs, before TearDown stops it. The
    // refused set holds nothing to unload.
    EXPECT_EQ(skeleton.DeactivateAndUnload(), kOk);
    EXPECT_EQ(set.DeactivateAndUnload(), kOk);
}

TEST_F(AnimationSystem, TheFrameResetEmptiesThePoseBuffer)
{
    CLocalLinearAllocator& buffer = GetPoseBufferAllocator();
    ASSERT_EQ(buffer.GetCapacity(), kPoseBufferBytes);
    void* first = buffer.Allocate(1);
    void* second = buffer.AllocateAligned(256, 65);
    ASSERT_NE(first, nullptr);
    // Sizes are rounded up to multiples of 64. One byte takes 64, so the second block starts at
    // 64, and its 65 bytes take 128, which puts the offset at 64 + 128 = 192.
    EXPECT_EQ(static_cast<u8*>(second) - static_cast<u8*>(first), 64);
    EXPECT_EQ(buffer.GetOffset(), 192u);
    // The whole capacity no longer fits behind 192 used bytes. A failed request returns null and
    // must leave the offset as it was.
    EXPECT_EQ(buffer.Allocate(kPoseBufferBytes), nullptr);
    EXPECT_EQ(buffer.GetOffset(), 192u);
    ResetAnimationFrame();
    // After the reset the full capacity is available again from the same address, and then not
    // even one byte more.
    EXPECT_EQ(buffer.Allocate(kPoseBufferBytes), first);
    EXPECT_EQ(buffer.Allocate(1), nullptr);
}

// An evaluator root that counts its destructions.
class CCountingInstance : public CAnimTreeInstance
{
public:
    explicit CCountingInstance(int* destroyed) : m_destroyed(destroyed) {}
    ~CCountingInstance() override { ++*m_destroyed; }
    i32 Advance(i64, u64&) override { return 0; }
    i32 ComputeRootMotion(i32) override { return 0; }
    void Evaluate(SAnimEvalContext&) override {}

private:
    int* m_destroyed;
};

// A tree with its evaluator root in the same block.
struct STreeBlock
{
    // Has to stay the first member: ReleaseAnimTree receives the tree's address, and that must
    // also be the address the allocator handed out for the whole block.
    CAnimTree tree;
    CCountingInstance instance;
};

TEST_F(AnimationSystem, ReleasedTreesGoBackToTheTreeAllocatorWithTheirParts)
{
    Write<CAnimSetResource>(ZYR_SYM("quant"), WriteAnimSet(MakeQuantSet()));
    CSmallBlockAllocator& trees = GetAnimTreesAllocator();
    int destroyed = 0;
    void* memory = trees.Allocate(sizeof(STreeBlock));
    ASSERT_NE(memory, nullptr);
    auto* block = new (memory) STreeBlock{CAnimTree(), CCountingInstance(&destroyed)};
    // Drops anything counted while the block was being built, so the check below sees only the
    // release.
    destroyed = 0;
    CResourceInstanceT<CAnimSetResource> set;
    ASSERT_EQ(set.LoadAndActivate(ZYR_SYM("quant")), kOk);
    block->tree.resource = &set;
    block->tree.instance = &block->instance;
    // Releasing may switch the current allocator while it works, but has to leave the caller's one
    // in place.
    CAllocator* before = GetCurrentAllocator();
    ReleaseAnimTree(&block->tree);
    EXPECT_EQ(destroyed, 1);
    // The tree only points at this instance, so the release unloads the resource but leaves the
    // instance object itself to this function.
    EXPECT_EQ(set.Get(), nullptr);
    EXPECT_EQ(GetCurrentAllocator(), before);
    // The block is free again: the next one of its size takes the same place.
    void* again = trees.Allocate(sizeof(STreeBlock));
    EXPECT_EQ(again, memory);
    trees.Free(again);
    ReleaseAnimTree(nullptr);
}

TEST_F(AnimationSystem, ThreadsAllocateDisjointPoseBlocks)
{
    CLocalLinearAllocator& buffer = GetPoseBufferAllocator();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // Sized before the threads start, and each thread appends only to its own list, so the lists
    // need no lock and any clash comes from the buffer.
    std::vector<std::vector<u8*>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[static_cast<size_t>(t)].push_back(static_cast<u8*>(buffer.Allocate(100)));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<u8*> all;
    for (const auto& list : got)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    // Null sorts to the front, so this one check shows that none of the 8000 requests failed.
    ASSERT_NE(all.front(), nullptr);
    // A request of 100 bytes takes 128. Sorted neighbours exactly 128 apart mean that no two
    // threads got overlapping blocks and that no space was lost between them.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(all[i] - all[i - 1], 128) << i;
    // 4 threads times 2000 blocks times 128 bytes is 1024000, so every request was counted exactly
    // once.
    EXPECT_EQ(buffer.GetOffset(), u64{kThreads} * kEach * 128);
    ResetAnimationFrame();
}
} // namespace
