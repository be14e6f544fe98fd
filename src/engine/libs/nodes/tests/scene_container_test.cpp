/*
 * Tests how the scene container hands out rows, links them into a tree, compounds world matrices
 * and files nodes in slot tables. Most tests use the fixture's m_container and Tables(), some by
 * raw row indices and some through CNode3D objects; the last one builds its own containers under
 * an allocator that refuses requests. ChildRows reads the links back, while LocalMatrix gives the
 * matrix tests a result worked out apart from the container's pass. World matrices are stale until
 * UpdateWorldMatrices runs, so the matrix checks come after such a call.
 */
#include "nodes/scene_container.h"
#include "nodes/tests/scene_test_support.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
using CSceneContainerTest = CSceneTest;

// The row's children in sibling order.
std::vector<u16> ChildRows(const CSceneContainer& container, u16 row)
{
    std::vector<u16> out;
    // A childless row has kSceneRowNone as its firstChild, which gives an empty vector. The walk
    // ends only at that value, so siblings linked in a ring would keep it from returning.
    for (u16 c = container.GetRowLinks(row)->firstChild; c != kSceneRowNone; c = container.GetRowLinks(c)->nextSibling)
        out.push_back(c);
    return out;
}

void ExpectMatrixNear(const CMatrix34& a, const CMatrix34& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-4f) << "entry " << i;
}

// Converts the row's own transform and never reads its stored world matrix, so an expected product
// built from it does not depend on the pass under test.
CMatrix34 LocalMatrix(const CSceneContainer& container, u16 row)
{
    CMatrix34 m;
    CTransformRTS::ToMatrix34(container.GetRow(row)->transform, &m);
    return m;
}

TEST_F(CSceneContainerTest, RowsAreHandedOutInOrderAndAReleasedRowComesBackFirst)
{
    EXPECT_EQ(m_container.GetRootRow(), 0);
    EXPECT_EQ(m_container.AcquireRow(), 1);
    EXPECT_EQ(m_container.AcquireRow(), 2);
    EXPECT_EQ(m_container.AcquireRow(), 3);
    EXPECT_EQ(m_container.GetHighestRow(), 3);
    m_container.ReleaseRow(2);
    EXPECT_EQ(m_container.GetHighestRow(), 3);
    EXPECT_EQ(m_container.AcquireRow(), 2);
    m_container.ReleaseRow(3);
    EXPECT_EQ(m_container.GetHighestRow(), 2);
    // Row 1 is freed first, while row 2 is the highest. Freeing row 2 must then step over the free
    // row 1 and stop at the root, row 0.
    m_container.ReleaseRow(1);
    m_container.ReleaseRow(2);
    EXPECT_EQ(m_container.GetHighestRow(), 0);
    EXPECT_TRUE(m_container.IsRowUsed(0));
}

TEST_F(CSceneContainerTest, ReleasingARowTwiceOrPastTheRowsChangesNothing)
{
    const u16 a = m_container.AcquireRow();
    const u16 b = m_container.AcquireRow();
    const u32 freeBefore = m_container.GetFreeRowCount();
    m_container.ReleaseRow(a);
    m_container.ReleaseRow(a);
    m_container.ReleaseRow(kSceneRowNone);
    m_container.ReleaseRow(60000);
    EXPECT_EQ(m_container.GetFreeRowCount(), freeBefore + 1);
    EXPECT_EQ(m_container.AcquireRow(), a);
    // If the second release had entered the row as free twice, this acquire would return it again.
    EXPECT_NE(m_container.AcquireRow(), a);
    m_container.ReleaseRow(b);
}

TEST_F(CSceneContainerTest, AnExhaustedContainerRefusesRows)
{
    u32 taken = 0;
    while (m_container.AcquireRow() != kSceneRowNone)
        ++taken;
    EXPECT_EQ(taken, CSceneContainer::kRowCapacity - 1);
    EXPECT_EQ(m_container.GetFreeRowCount(), 0u);
    EXPECT_EQ(m_container.AcquireRow(), kSceneRowNone);
    EXPECT_EQ(m_container.GetHighestRow(), CSceneContainer::kRowCapacity - 1);
}

TEST_F(CSceneContainerTest, AttachedRowsGoToTheFrontAndUnlinkFromAnyPlace)
{
    const u16 root = m_container.GetRootRow();
    const u16 a = m_container.AcquireRow();
    const u16 b = m_container.AcquireRow();
    const u16 c = m_container.AcquireRow();
    m_container.ReparentRow(a, root);
    m_container.ReparentRow(b, root);
    m_container.ReparentRow(c, root);
    EXPECT_EQ(ChildRows(m_container, root), (std::vector<u16>{c, b, a}));
    // Row b sits between c and a, so its two neighbours have to be joined to each other.
    m_container.UnlinkRow(b);
    EXPECT_EQ(ChildRows(m_container, root), (std::vector<u16>{c, a}));
    EXPECT_EQ(m_container.GetRowLinks(b)->parent, kSceneRowNone);
    // Row a is still linked under the root here: reparenting takes it out of the old list before
    // it enters the new one.
    m_container.ReparentRow(a, c);
    EXPECT_EQ(ChildRows(m_container, root), (std::vector<u16>{c}));
    EXPECT_EQ(ChildRows(m_container, c), (std::vector<u16>{a}));
    // A row as its own parent would close a loop in the tree; the call is ignored and a stays
    // under c.
    m_container.ReparentRow(a, a);
    EXPECT_EQ(m_container.GetRowLinks(a)->parent, c);
    m_container.ReparentRow(a, kSceneRowNone);
    EXPECT_TRUE(ChildRows(m_container, c).empty());
}

TEST_F(CSceneContainerTest, ANodeAttachedUnderAParentComesFirstInTheParentsRow)
{
    CNode3D parent;
    CNode3D first;
    CNode3D second;
    first.SetParent(&parent);
    second.SetParent(&parent);
    EXPECT_EQ(ChildRows(m_container, parent.GetRow()), (std::vector<u16>{second.GetRow(), first.GetRow()}));
    EXPECT_EQ(parent.GetFirstChild(), &first);
    first.SetParent(nullptr);
    second.SetParent(nullptr);
}

TEST_F(CSceneContainerTest, WorldMatricesCompoundFromTheRootAndSkipDetachedRows)
{
    CNode3D child;
    CNode3D grandchild;
    CNode3D detached;
    CNode3D detachedChild;
    m_container.GetRow(m_container.GetRootRow())->transform.translation = {0, 0, 7};
    child.AttachToRoot();
    grandchild.SetParent(&child);
    detachedChild.SetParent(&detached);
    child.SetPosition({1, 2, 3});
    child.SetRotation({0.0f, 0.0f, 0.70710678f, 0.70710678f});
    // An uneven scale next to a rotation makes the product depend on the order of its factors.
    child.SetScale({2, 3, 4});
    grandchild.SetPosition({1, 0, 0});
    grandchild.SetScale({0.5f, 1, 1});
    detached.SetPosition({9, 9, 9});
    detachedChild.SetPosition({1, 1, 1});

    m_container.UpdateWorldMatrices(nullptr);
    CMatrix34 expected;
    CMatrix34 step;
    // The child's matrix stands left of its parent's: grandchild times child, then that times
    // root.
    CMatrix34::Multiply(&step, LocalMatrix(m_container, grandchild.GetRow()), LocalMatrix(m_container, child.GetRow()));
    CMatrix34::Multiply(&expected, step, LocalMatrix(m_container, m_container.GetRootRow()));
    ExpectMatrixNear(*grandchild.GetContainerWorldMatrix(), expected);

    // Both detached rows have positions set, yet the pass starts at the root and never reaches
    // them, so they keep the matrix of a default transform.
    CMatrix34 identity;
    CTransformRTS::ToMatrix34(CTransformRTS(), &identity);
    ExpectMatrixNear(*detached.GetContainerWorldMatrix(), identity);
    ExpectMatrixNear(*detachedChild.GetContainerWorldMatrix(), identity);

    // Moving the subtree out leaves its matrices as they were.
    const CMatrix34 before = *grandchild.GetContainerWorldMatrix();
    child.SetParent(nullptr);
    child.SetPosition({100, 0, 0});
    m_container.UpdateWorldMatrices(nullptr);
    ExpectMatrixNear(*grandchild.GetContainerWorldMatrix(), before);
    grandchild.SetParent(nullptr);
    detachedChild.SetParent(nullptr);
}

TEST_F(CSceneContainerTest, TheWorldPassFollowsADeepChainAndWideFans)
{
    // A chain as deep as the rows allow would overflow a recursive walk.
    std::vector<u16> chain;
    u16 parent = m_container.GetRootRow();
    for (u32 i = 0; i < 20000; ++i)
    {
        const u16 row = m_container.AcquireRow();
        m_container.GetRow(row)->transform.translation = {1, 0, 0};
        m_container.ReparentRow(row, parent);
        chain.push_back(row);
        parent = row;
    }
    // chain[99] already has chain[100] as its child, so it ends up with four children, one of
    // which leads 19,900 rows further down.
    for (u32 i = 0; i < 3; ++i)
    {
        const u16 row = m_container.AcquireRow();
        m_container.GetRow(row)->transform.translation = {0, 1, 0};
        m_container.ReparentRow(row, chain[99]);
    }
    m_container.UpdateWorldMatrices(nullptr);
    EXPECT_FLOAT_EQ(m_container.GetWorldMatrix(chain.back())->m[9], 20000.0f);
    // New children go to the front, so this is one of the three added rows. chain[99] is the 100th
    // step of 1 along x, and the row adds 1 along y, which gives 100 and 1.
    const u16 fan = m_container.GetRowLinks(chain[99])->firstChild;
    EXPECT_FLOAT_EQ(m_container.GetWorldMatrix(fan)->m[9], 100.0f);
    EXPECT_FLOAT_EQ(m_container.GetWorldMatrix(fan)->m[10], 1.0f);
}

TEST_F(CSceneContainerTest, AWorldPassWithoutScratchMemoryChangesNothing)
{
    CNode3D node;
    node.AttachToRoot();
    node.SetPosition({3, 0, 0});
    CTestAllocator failing;
    failing.failAllocate = true;
    failing.failAfter = 0;
    m_container.UpdateWorldMatrices(&failing);
    // The refused pass leaves the old matrix with x at 0 although the position is already 3; the
    // next pass catches up.
    EXPECT_EQ(node.GetContainerWorldMatrix()->m[9], 0.0f);
    m_container.UpdateWorldMatrices(nullptr);
    EXPECT_EQ(node.GetContainerWorldMatrix()->m[9], 3.0f);
}

TEST_F(CSceneContainerTest, NodeTablesHandOutTheLowestFreeSlot)
{
    CFakeModel models[3];
    CSceneNodeTable<ISceneModel>& table = Tables().GetModels();
    EXPECT_TRUE(table.IsEmpty());
    SSceneSlot slots[3];
    for (int i = 0; i < 3; ++i)
    {
        slots[i] = Tables().AcquireModel(&models[i]);
        EXPECT_EQ(slots[i].kind, static_cast<u32>(kSceneKindModel));
        EXPECT_EQ(slots[i].index, static_cast<u64>(i));
    }
    Tables().Release(slots[1]);
    std::vector<u64> visited;
    // The highest slot is inclusive and the range can have holes: slot 1 is free, so each index
    // needs the IsUsed check.
    for (u64 i = 0; i <= table.GetHighestSlot(); ++i)
    {
        if (table.IsUsed(i))
            visited.push_back(i);
    }
    EXPECT_EQ(visited, (std::vector<u64>{0, 2}));
    EXPECT_EQ(Tables().AcquireModel(&models[1]).index, 1u);

    Tables().Release(slots[2]);
    EXPECT_EQ(table.GetHighestSlot(), 1u);
    Tables().Release(slots[0]);
    Tables().Release(SSceneSlot{kSceneKindModel, 1});
    EXPECT_EQ(table.GetHighestSlot(), 0u);
    EXPECT_TRUE(table.IsEmpty());
}

TEST_F(CSceneContainerTest, ReleasingTheNoneSlotOrAFreeSlotChangesNothing)
{
    CFakeModel model;
    const SSceneSlot slot = Tables().AcquireModel(&model);
    const u64 freeBefore = Tables().GetModels().GetFreeCount();
    // In turn: no kind with a used index, a model without an index, an unknown kind, and a slot
    // that was never taken.
    const SSceneSlot cases[] = {
        {kSceneKindNone, slot.index}, {kSceneKindModel, kSceneSlotNone}, {42, slot.index}, {kSceneKindModel, 5}};
    for (const SSceneSlot& c : cases)
        Tables().Release(c);
    EXPECT_EQ(Tables().GetModels().GetFreeCount(), freeBefore);
    Tables().Release(slot);
    Tables().Release(slot);
    EXPECT_EQ(Tables().GetModels().GetFreeCount(), CSceneNodeTables::kTableCapacity);
    EXPECT_EQ(Tables().AcquireModel(&model).index, 0u);
    EXPECT_EQ(Tables().AcquireModel(&model).index, 1u) << "a slot released twice must not be handed out twice";
}

TEST_F(CSceneContainerTest, AFullNodeTableRefusesFurtherNodes)
{
    CFakeModel model;
    for (u64 i = 0; i < CSceneNodeTables::kTableCapacity; ++i)
        ASSERT_EQ(Tables().AcquireModel(&model).index, i);
    const SSceneSlot refused = Tables().AcquireModel(&model);
    EXPECT_EQ(refused.kind, static_cast<u32>(kSceneKindNone));
    EXPECT_EQ(refused.index, kSceneSlotNone);
    EXPECT_EQ(Tables().GetModels().GetHighestSlot(), CSceneNodeTables::kTableCapacity - 1);
}

TEST(SceneContainer, InitFailsCleanlyWithoutMemory)
{
    CTestAllocator allocator;
    for (i64 failAfter : {0, 2, 5, 9})
    {
        allocator.failAfter = failAfter;
        // Declared before the container so that it is destroyed after it: whatever a failed Init
        // still holds goes back while the test allocator is in force.
        CAllocatorScope scope(&allocator);
        CSceneContainer container;
        EXPECT_NE(container.Init(), kOk) << failAfter;
        EXPECT_EQ(container.GetNodeTables(), nullptr);
        EXPECT_EQ(container.GetRootRow(), kSceneRowNone);
    }
    allocator.failAfter = -1;
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
