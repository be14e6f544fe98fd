/*
 * Covers the evaluator lookup tables and the tree groups that own them. The lookups hash a symbol
 * into buckets of limited size, separately for each kind, and search by key and owner. A group
 * takes over the trees added to it and releases them on purge, clear or destruction, while its
 * main tree is only named by a presence handle and may live elsewhere. Trees come from the
 * animation system's allocator, so that system has to run for as long as a group still holds any.
 */
#include "animation/anim_tree.h"
#include "animation/anim_tree_group.h"
#include "animation/animation_system.h"
#include "animation/evaluator_lookups.h"
#include "animation/tests/anim_tree_fixtures.h"
#include "containers/small_block_allocator.h"
#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using namespace NZyrEngine;

namespace
{
class Lookups : public CErrorDbTest
{
};

TEST_F(Lookups, FindGivesTheNewestEntryOfTheKeyAndOwner)
{
    CCharacterEvaluatorLookups lookups;
    const CSymbol64 key(0x1234);
    ASSERT_EQ(lookups.Add(key, 10, kLookupJointOffset, 1), kOk);
    ASSERT_EQ(lookups.Add(key, 20, kLookupJointOffset, 2), kOk);
    ASSERT_EQ(lookups.Add(CSymbol64(0x1234 + 32), 30, kLookupJointOffset, 1), kOk);
    // Owner 0 matches entries of any owner, so the newest, 20, wins. Owner 1 gets 10 and not 30,
    // which has the same owner but another key, and owner 3 gets 0 for nothing found.
    EXPECT_EQ(lookups.Find(key, kLookupJointOffset, 0), 20u);
    EXPECT_EQ(lookups.Find(key, kLookupJointOffset, 1), 10u);
    EXPECT_EQ(lookups.Find(key, kLookupJointOffset, 3), 0u);
    // Another kind's table holds nothing of it.
    EXPECT_EQ(lookups.Find(key, kLookupAnimNode, 0), 0u);
}

TEST_F(Lookups, RemoveTakesOnlyTheFirstEqualValue)
{
    CAttachOnlyEvaluatorLookups lookups;
    const CSymbol64 a(5);
    const CSymbol64 b(5 + 16);
    ASSERT_EQ(lookups.Add(a, 7, kLookupAttachment, 0), kOk);
    ASSERT_EQ(lookups.Add(b, 7, kLookupAttachment, 0), kOk);
    ASSERT_EQ(lookups.Add(a, 8, kLookupAttachment, 0), kOk);
    // Same bucket, value 7 twice: the first one (under key a) goes, the key is not compared.
    EXPECT_EQ(lookups.Remove(b, 7, kLookupAttachment), 0u);
    EXPECT_EQ(lookups.Find(b, kLookupAttachment, 0), 7u);
    EXPECT_EQ(lookups.Find(a, kLookupAttachment, 0), 8u);
    // No entry has the value 99. The result 2 equals the number of entries left in the bucket,
    // where the successful removal gave 0, the position of its match.
    EXPECT_EQ(lookups.Remove(a, 99, kLookupAttachment), 2u);
}

TEST_F(Lookups, KindsWithoutATableDoNothing)
{
    CAttachOnlyEvaluatorLookups lookups;
    // Adding to a kind this class has no table for still reports success, so callers need not
    // check the kind first. The value is dropped, as the lookup below shows.
    EXPECT_EQ(lookups.Add(CSymbol64(1), 5, kLookupAnimNode, 0), kOk);
    EXPECT_EQ(lookups.Find(CSymbol64(1), kLookupAnimNode, 0), 0u);
    EXPECT_EQ(lookups.Remove(CSymbol64(1), 5, kLookupAnimNode), 0u);
}

TEST_F(Lookups, TheMostNegativeKeyLandsInBucketZero)
{
    CAttachOnlyEvaluatorLookups lookups;
    // INT64_MIN has no positive counterpart in 64 bits, so taking its absolute value needs a
    // special case. For -17 the absolute value 17 modulo 16 gives bucket 1.
    const CSymbol64 lowest(static_cast<u64>(INT64_MIN));
    const CSymbol64 minusOne(static_cast<u64>(-17));
    ASSERT_EQ(lookups.Add(lowest, 1, kLookupAttachment, 0), kOk);
    ASSERT_EQ(lookups.Add(minusOne, 2, kLookupAttachment, 0), kOk);
    // Bucket 0 also holds key 0 and key 16; bucket 1 holds |-17|.
    for (u64 k : {0u, 16u, 32u, 48u, 64u, 80u, 96u})
        ASSERT_EQ(lookups.Add(CSymbol64(k), 10 + k, kLookupAttachment, 0), kOk);
    // Bucket 0 is full with eight entries: the lowest key and the seven multiples of 16 up to 96.
    // Key 112 is the ninth and gets an error, while key 1 still fits because bucket 1 has its own
    // room.
    EXPECT_NE(lookups.Add(CSymbol64(112), 3, kLookupAttachment, 0), kOk);
    EXPECT_EQ(lookups.Add(CSymbol64(1), 4, kLookupAttachment, 0), kOk);
    EXPECT_EQ(lookups.Find(lowest, kLookupAttachment, 0), 1u);
    EXPECT_EQ(lookups.Find(minusOne, kLookupAttachment, 0), 2u);
    EXPECT_EQ(lookups.Find(CSymbol64(112), kLookupAttachment, 0), 0u);
    EXPECT_EQ(lookups.Find(CSymbol64(96), kLookupAttachment, 0), 106u);
}

class TreeGroup : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        // The registry must exist before any tree is made, since trees are presences found through
        // handles. TearDown goes the opposite way and stops the system first.
        ASSERT_NE(AttachPresenceReg(), nullptr);
        ASSERT_EQ(StartAnimationSystem(), kOk);
    }
    void TearDown() override
    {
        EXPECT_EQ(StopAnimationSystem(), kOk);
        DetachPresenceReg();
        CErrorDbTest::TearDown();
    }
    // A tree in the trees' allocator, as ReleaseAnimTree expects.
    CTestTree* MakeTree()
    {
        void* memory = GetAnimTreesAllocator().Allocate(sizeof(CTestTree));
        return memory != nullptr ? new (memory) CTestTree(&destroyed) : nullptr;
    }

    // Raised by the destructor of each tree from MakeTree, which is how the tests see a release.
    int destroyed = 0;
};

TEST_F(TreeGroup, PurgeReleasesOnlyFinishedTrees)
{
    CAnimTreeGroup group;
    CTestTree* running = MakeTree();
    CTestTree* finished = MakeTree();
    CTestTree* ranOut = MakeTree();
    CTestTree* stillRunningOut = MakeTree();
    // A tree can be purged in two ways: by its finished flag, or by being in the running out state
    // with its root instance done. The fourth tree is running out but its instance is not done, so
    // it stays.
    finished->flags |= CAnimTree::kFinished;
    ranOut->state = CAnimTree::kRunningOut;
    ranOut->root.flags |= CAnimTreeInstance::kDone;
    stillRunningOut->state = CAnimTree::kRunningOut;
    for (CTestTree* t : {running, finished, ranOut, stillRunningOut})
        ASSERT_NE(group.AddTree(t), CPool<CAnimTree*>::kNone);
    group.PurgeFinished();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(group.GetTreeCount(), 2u);
    group.PurgeFinished();
    EXPECT_EQ(destroyed, 2);
    // Clear releases trees whatever their state, which adds the remaining two to the two already
    // purged.
    group.Clear();
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(group.GetTreeCount(), 0u);
}

TEST_F(TreeGroup, AGroupHoldsAtMost32Trees)
{
    CAnimTreeGroup group;
    for (u32 i = 0; i < CAnimTreeGroup::kTreeLimit; ++i)
        ASSERT_NE(group.AddTree(MakeTree()), CPool<CAnimTree*>::kNone);
    CTestTree* extra = MakeTree();
    EXPECT_EQ(group.AddTree(extra), CPool<CAnimTree*>::kNone);
    // A refused tree still belongs to the caller, so it is released by hand. That makes 32 trees
    // from the group plus this one, 33 in all.
    ReleaseAnimTree(extra);
    group.Clear();
    EXPECT_EQ(destroyed, 33);
}

TEST_F(TreeGroup, TheMainTreeAdvancesWhileItsPresenceLives)
{
    CAnimTreeGroup group;
    EXPECT_EQ(group.Advance(1000), 0);
    CTestTree* main = MakeTree();
    group.AddTree(main);
    group.SetMainTree(main->GetHandle());
    main->root.result = 1;
    EXPECT_EQ(group.MainTree(), main);
    EXPECT_EQ(group.Advance(1000), 1);
    // A step of zero still reaches the main tree: the time stays at 1000 but the call count
    // becomes 2. The return value is the root instance's own result.
    EXPECT_EQ(group.Advance(0), 1);
    EXPECT_EQ(main->root.advanced, 1000);
    EXPECT_EQ(main->root.advances, 2);
    group.Clear();
    // The presence is gone: the handle no longer resolves.
    EXPECT_EQ(group.MainTree(), nullptr);
    EXPECT_EQ(group.Advance(1000), 0);
}

TEST_F(TreeGroup, DestroyingAGroupMarksARunningOutsideMainTreeFinished)
{
    int outsideDestroyed = 0;
    // This tree is on the stack and is never added to the group, so the group may mark it but must
    // not release it. The inner scope ends the group while the tree is still alive to be checked.
    CTestTree outside(&outsideDestroyed);
    {
        CAnimTreeGroup group;
        group.AddTree(MakeTree());
        group.SetMainTree(outside.GetHandle());
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(outside.flags & CAnimTree::kFinished, CAnimTree::kFinished);
}

TEST_F(TreeGroup, LookupsFollowTheKindAndGoWithClear)
{
    CAnimTreeGroup group;
    ASSERT_EQ(group.CreateLookups(kLookupsNone), kOk);
    EXPECT_EQ(group.GetLookups(), nullptr);
    ASSERT_EQ(group.CreateLookups(kLookupsAttachOnly), kOk);
    ASSERT_NE(group.GetLookups(), nullptr);
    EXPECT_EQ(group.GetCharacterScratch(), nullptr);
    // Creating lookups again replaces the earlier kind; the character kind also brings the scratch
    // data, which the attach-only kind lacks.
    ASSERT_EQ(group.CreateLookups(kLookupsCharacter), kOk);
    ASSERT_NE(group.GetCharacterScratch(), nullptr);
    EXPECT_EQ(group.GetCharacterScratch()->marker, -1);
    ASSERT_EQ(group.GetLookups()->Add(CSymbol64(3), 9, kLookupAutoLayer, 0), kOk);
    EXPECT_EQ(group.GetLookups()->Find(CSymbol64(3), kLookupAutoLayer, 0), 9u);
    group.Clear();
    EXPECT_EQ(group.GetLookups(), nullptr);
    EXPECT_EQ(group.GetCharacterScratch(), nullptr);
}
} // namespace
