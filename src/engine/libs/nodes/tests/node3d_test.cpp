/*
 * Checks 3-D nodes against a scene container: the row that holds a node's local transform, the
 * table slot a model takes when it joins an enabled tree, and the world transforms worked out
 * along the parent chain. A node asks for its row when it is constructed, so the container's state
 * at that moment decides whether its setters have anywhere to write. Linking and enabling then
 * register models; unlinking, disabling and destruction release them. Children on the stack are
 * unlinked by hand before their scope ends, because a parent that is destroyed also destroys the
 * linked children it owns.
 */
#include "nodes/node3d.h"
#include "nodes/tests/scene_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
using CNode3DTest = CSceneTest;

// A 3-D node that notes every push that reaches it.
class CPushRecorder : public CNode3D
{
public:
    // Notes the push before the base class handles it. The base call must stay, since it is what
    // carries the push on to the children; without it the nodes further down would record nothing.
    void UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass) override
    {
        forces.push_back(force);
        lastWorld = parentWorld;
        CNode3D::UpdateWorldTransform(parentWorld, force, pass);
    }
    // One entry per push received, so the length also tells how often the node was reached.
    std::vector<u32> forces;
    // The parent's world transform as it was handed in, not the result for this node.
    CTransform lastWorld;
};

// A turn of 90 degrees about z in x, y, z, w order: z and w are the sine and cosine of half the
// angle, 45 degrees, which keeps the quaternion at unit length.
constexpr CVector4 QuarterTurnZ()
{
    return {0.0f, 0.0f, 0.70710678f, 0.70710678f};
}

// A type is named by a category and a class together. The model keeps the category of CNode3D and
// differs from it by class, while CNode and CPresenceTagged each stand in a category of their own.
TEST_F(CNode3DTest, TypeRecordsFileEveryDerivedClassUnderCNode3D)
{
    CNode3D node;
    CFakeModel model;
    EXPECT_EQ(node.GetCategory(), CNode3D::kTypeSymbol);
    EXPECT_EQ(model.GetCategory(), CNode3D::kTypeSymbol);
    EXPECT_EQ(model.GetClass(), kFakeModelSymbol);
    EXPECT_TRUE(node.IsKindOf(CNode3D::kTypeSymbol, CNode3D::kTypeSymbol));
    EXPECT_TRUE(node.IsKindOf(CNode::kTypeSymbol, CNode::kTypeSymbol));
    EXPECT_TRUE(node.IsKindOf(CPresenceTagged::kTypeSymbol, CPresenceTagged::kTypeSymbol));
    CSymbol64 category;
    CSymbol64 cls;
    // Depth 0 is already the direct base, not the class itself: CNode at 0, then CPresenceTagged
    // at 1.
    node.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CNode::kTypeSymbol);
    EXPECT_EQ(cls, CNode::kTypeSymbol);
    node.GetBaseType(&category, &cls, 1);
    EXPECT_EQ(category, CPresenceTagged::kTypeSymbol);
}

TEST_F(CNode3DTest, ANodeTakesAnIdentityRowAndGivesItBack)
{
    u16 row = kSceneRowNone;
    {
        // The inner scope ends the node's life before the row is checked again, which is why the
        // row number is kept outside it.
        CNode3D node;
        row = node.GetRow();
        EXPECT_EQ(row, 1);
        EXPECT_TRUE(m_container.IsRowUsed(row));
        node.SetPosition({1, 2, 3});
        node.SetRotation(QuarterTurnZ());
        node.SetScale({2, 2, 2});
        // Translate adds to the position instead of replacing it: (1, 2, 3) plus (1, 1, 1) gives
        // the 2 and 4 expected for x and z below.
        node.Translate({1, 1, 1});
        const CTransformRTS* t = node.GetLocalTransform();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->translation.x, 2.0f);
        EXPECT_EQ(t->translation.z, 4.0f);
        EXPECT_EQ(t->scale.y, 2.0f);
        EXPECT_EQ(t->rotation.w, QuarterTurnZ().w);
        // The pointer taken before this call is read again after it, so it has to refer to the
        // live transform of the row and not to a copy.
        node.ResetTransform();
        EXPECT_EQ(t->translation.x, 0.0f);
        EXPECT_EQ(t->rotation.w, 1.0f);
        EXPECT_EQ(t->scale.z, 1.0f);
        EXPECT_FALSE(node.IsRegistered());
    }
    EXPECT_FALSE(m_container.IsRowUsed(row));
}

TEST(CNode3DWithoutContainer, HasNoRowAndItsSettersWriteNothing)
{
    // The test uses no fixture, so no container is current. A container left over from another
    // test would give the nodes rows and make the checks below meaningless, hence the assertion.
    ASSERT_EQ(GetSceneContainer(), nullptr);
    CNode3D parent;
    CNode3D child;
    EXPECT_EQ(child.GetRow(), kSceneRowNone);
    EXPECT_EQ(child.GetContainer(), nullptr);
    child.SetPosition({1, 2, 3});
    child.SetRotation(QuarterTurnZ());
    child.SetScale({2, 3, 4});
    child.Translate({1, 0, 0});
    child.ResetTransform();
    EXPECT_EQ(child.GetLocalTransform(), nullptr);
    // Tree links do not depend on rows: parent and child find each other, though neither has a
    // transform.
    child.SetParent(&parent);
    EXPECT_EQ(child.GetParent(), &parent);
    EXPECT_EQ(parent.GetFirstChild(), &child);
    EXPECT_FALSE(child.IsRegistered());
    // With no row anywhere in the chain the world transform still comes out with a scale of 1, not
    // 0.
    const CTransform world = CNode3D::GetWorldTransform(&child);
    EXPECT_EQ(world.scale, 1.0f);
    child.SetParent(nullptr);
}

TEST_F(CNode3DTest, ANodeMadeWhenEveryRowIsTakenHasNoneAndWritesNothing)
{
    std::vector<u16> rows;
    // AcquireRow answers kSceneRowNone once the container is full, which ends the loop. It yields
    // one row fewer than the capacity, so one row is out of reach here.
    for (u16 row = m_container.AcquireRow(); row != kSceneRowNone; row = m_container.AcquireRow())
        rows.push_back(row);
    EXPECT_EQ(rows.size(), CSceneContainer::kRowCapacity - 1);
    {
        CNode3D node;
        EXPECT_EQ(node.GetRow(), kSceneRowNone);
        node.SetPosition({5, 5, 5});
        node.SetScale({2, 2, 2});
        node.Translate({1, 1, 1});
        node.ResetTransform();
        EXPECT_EQ(node.GetLocalTransform(), nullptr);
    }
    // These rows belong to no node, so nothing else gives them back. With the last one released
    // the highest row in use falls to 0.
    for (u16 row : rows)
        m_container.ReleaseRow(row);
    EXPECT_EQ(m_container.GetHighestRow(), 0);
}

TEST_F(CNode3DTest, ANodeWithoutARowRegistersUnderAnyParentLikeOneWithARow)
{
    // Made when every row is taken, a model still takes its table entry when it joins a tree, whether its parent
    // is a plain node, a 3-D node without a row, or a 3-D node with one.
    CNode plain;
    // Must be constructed before the loop below takes the remaining rows, or it would have no row
    // either and the third case would repeat the second.
    CNode3D withRow;
    std::vector<u16> rows;
    for (u16 row = m_container.AcquireRow(); row != kSceneRowNone; row = m_container.AcquireRow())
        rows.push_back(row);
    {
        CNode3D rowless;
        CFakeModel a;
        CFakeModel b;
        CFakeModel c;
        ASSERT_EQ(a.GetRow(), kSceneRowNone);
        // None of the three parents is attached to the root, yet the models register: an enabled
        // parent is enough here.
        a.SetParent(&plain);
        b.SetParent(&rowless);
        c.SetParent(&withRow);
        EXPECT_TRUE(a.IsRegistered());
        EXPECT_TRUE(b.IsRegistered());
        EXPECT_TRUE(c.IsRegistered());
        a.SetParent(nullptr);
        EXPECT_FALSE(a.IsRegistered());
        b.SetParent(nullptr);
        c.SetParent(nullptr);
    }
    for (u16 row : rows)
        m_container.ReleaseRow(row);
    EXPECT_TRUE(m_container.GetNodeTables()->GetModels().IsEmpty());
}

TEST_F(CNode3DTest, EnablingAParentRegistersTheEnabledSubtreeChildrenFirst)
{
    CFakeModel parent;
    CFakeModel a;
    CFakeModel b;
    CFakeModel grandchild;
    // Disabled before anything is linked, so building the tree registers nothing and the slot
    // order seen later comes from the one enabling call.
    parent.SetEnabled(0);
    parent.AttachToRoot();
    a.SetParent(&parent);
    b.SetParent(&parent);
    grandchild.SetParent(&a);
    // The node is enabled from the start; the call shows that enabling it again does not get round
    // its disabled parent.
    b.SetEnabled(1);
    EXPECT_FALSE(b.IsRegistered());
    EXPECT_FALSE(parent.IsRegistered());
    EXPECT_TRUE(Tables().GetModels().IsEmpty());

    parent.SetEnabled(1);
    // Slots are handed out in order of registration, so the indices show the walk: down to the
    // grandchild (0), back to its parent a (1), then the sibling b (2), and the parent last (3).
    EXPECT_EQ(grandchild.GetSceneSlot().index, 0u);
    EXPECT_EQ(a.GetSceneSlot().index, 1u);
    EXPECT_EQ(b.GetSceneSlot().index, 2u);
    EXPECT_EQ(parent.GetSceneSlot().index, 3u);
    EXPECT_EQ(parent.GetSceneSlot().kind, static_cast<u32>(kSceneKindModel));
    // The table holds interface pointers. The cast is needed for a sound comparison, since the
    // interface part of an object may lie at another address than the object itself.
    EXPECT_EQ(Tables().GetModels().GetEntry(3), static_cast<ISceneModel*>(&parent));

    // Registering again keeps the slots.
    parent.RegisterSubtree();
    EXPECT_EQ(parent.GetSceneSlot().index, 3u);
    // Four models, four slots. Had the second call registered any of them again, the free count
    // would be lower.
    EXPECT_EQ(Tables().GetModels().GetFreeCount(), CSceneNodeTables::kTableCapacity - 4);
    grandchild.SetParent(nullptr);
    a.SetParent(nullptr);
    b.SetParent(nullptr);
}

TEST_F(CNode3DTest, AnOwnEnableNodeRegistersUnderADisabledParent)
{
    CFakeModel parent;
    CFakeModel own;
    parent.AttachToRoot();
    parent.SetEnabled(0);
    // Set before linking, because SetParent is the call that registers the node.
    own.SetFlags(CNode::kFlagOwnEnable);
    own.SetParent(&parent);
    EXPECT_TRUE(own.IsRegistered());
    EXPECT_FALSE(parent.IsRegistered());
    own.SetParent(nullptr);
}

// Disabling and detaching differ in reach: disabling passes over a child that has its own enable
// state, with what hangs below it, while detaching takes the whole subtree.
TEST_F(CNode3DTest, DisablingKeepsOwnEnableSubtreesAndDetachingReleasesAll)
{
    CFakeModel root;
    CFakeModel plain;
    CFakeModel plainChild;
    CFakeModel own;
    CFakeModel ownChild;
    root.AttachToRoot();
    plain.SetParent(&root);
    plainChild.SetParent(&plain);
    own.SetFlags(CNode::kFlagOwnEnable);
    own.SetParent(&root);
    ownChild.SetParent(&own);
    for (CFakeModel* m : {&root, &plain, &plainChild, &own, &ownChild})
        EXPECT_TRUE(m->IsRegistered());

    // ownChild does not carry the own-enable flag itself. It stays registered because the walk
    // stops at own and does not go below it.
    root.SetEnabled(0);
    EXPECT_FALSE(root.IsRegistered());
    EXPECT_FALSE(plain.IsRegistered());
    EXPECT_FALSE(plainChild.IsRegistered());
    EXPECT_TRUE(own.IsRegistered());
    EXPECT_TRUE(ownChild.IsRegistered());

    root.SetEnabled(1);
    EXPECT_TRUE(plainChild.IsRegistered());
    const u16 rootRow = m_container.GetRootRow();
    EXPECT_EQ(m_container.GetRowLinks(root.GetRow())->parent, rootRow);

    // Detaching releases the whole subtree, own-enable children included, and unlinks the row.
    root.SetParent(nullptr);
    EXPECT_EQ(m_container.GetRowLinks(root.GetRow())->parent, kSceneRowNone);
    for (CFakeModel* m : {&root, &plain, &plainChild, &own, &ownChild})
        EXPECT_FALSE(m->IsRegistered());
    EXPECT_TRUE(Tables().GetModels().IsEmpty());

    // The links among the five nodes survived the detaching, so attaching the top one is enough to
    // register them all again.
    root.AttachToRoot();
    for (CFakeModel* m : {&root, &plain, &plainChild, &own, &ownChild})
        EXPECT_TRUE(m->IsRegistered());
    // The own-enable flag guards against a disabled parent, not against having none: once
    // unlinked, the node and its child are released.
    own.SetParent(nullptr);
    EXPECT_FALSE(own.IsRegistered());
    EXPECT_FALSE(ownChild.IsRegistered());
    EXPECT_EQ(m_container.GetRowLinks(own.GetRow())->parent, kSceneRowNone);
    EXPECT_TRUE(root.IsRegistered());
    ownChild.SetParent(nullptr);
    plainChild.SetParent(nullptr);
    plain.SetParent(nullptr);
    EXPECT_FALSE(plain.IsRegistered());
    // By now root is the last model in the table, so disabling it empties the table although it is
    // still attached.
    root.SetEnabled(0);
    EXPECT_TRUE(Tables().GetModels().IsEmpty());
}

TEST_F(CNode3DTest, DestroyingARegisteredNodeReleasesItsSlotAndRow)
{
    CFakeModel* model = NewPresence<CFakeModel>();
    model->AttachToRoot();
    // Read before the node is destroyed; afterwards only the number may be used, not the pointer.
    const u16 row = model->GetRow();
    EXPECT_FALSE(Tables().GetModels().IsEmpty());
    DestroyPresence(model);
    EXPECT_TRUE(Tables().GetModels().IsEmpty());
    EXPECT_FALSE(m_container.IsRowUsed(row));
    // The root row must not keep a link to the released row, which could later be given to another
    // node.
    EXPECT_EQ(m_container.GetRowLinks(m_container.GetRootRow())->firstChild, kSceneRowNone);
}

TEST_F(CNode3DTest, WorldFormsUseScaleXUniformlyOrTheFullScale)
{
    CNode3D parent;
    CNode3D child;
    child.SetParent(&parent);
    parent.SetPosition({10, 0, 0});
    parent.SetScale({2, 3, 4});
    child.SetPosition({1, 1, 1});

    // CTransform has room for a single scale, and it takes the x part: (2, 3, 4) becomes 2.
    const CTransform parentWorld = CNode3D::GetWorldTransform(&parent);
    EXPECT_EQ(parentWorld.scale, 2.0f);
    // The child at (1, 1, 1) lands at x = 1 * 2 + 10 = 12 and y = 1 * 2 + 0 = 2. With the parent's
    // y scale of 3 the latter would be 3.
    const CTransform childWorld = CNode3D::GetWorldTransform(&child);
    EXPECT_FLOAT_EQ(childWorld.translation.x, 12.0f);
    EXPECT_FLOAT_EQ(childWorld.translation.y, 2.0f);
    EXPECT_FLOAT_EQ(CNode3D::GetParentWorldTransform(&child).translation.x, 10.0f);
    // Taking the child's world position through its own inverse must lead back to the origin.
    const CTransform inverse = CNode3D::GetInverseWorldTransform(&child);
    CVector3 back;
    CTransform::TransformPoint(&back, childWorld.translation, inverse);
    EXPECT_NEAR(back.x, 0.0f, 1e-5f);
    EXPECT_NEAR(back.y, 0.0f, 1e-5f);

    CMatrix34 m;
    CTransformRTS::ToMatrix34(CTransformRTS(), &m);
    // Unlike the CTransform form, the matrix keeps a scale for each axis: 2, 3 and 4 on the
    // diagonal at elements 0, 4 and 8.
    CNode3D::MulWorldMatrix(&parent, &m);
    EXPECT_FLOAT_EQ(m.m[0], 2.0f);
    EXPECT_FLOAT_EQ(m.m[4], 3.0f);
    EXPECT_FLOAT_EQ(m.m[8], 4.0f);
    CMatrix34 inv;
    CTransformRTS::ToMatrix34(CTransformRTS(), &inv);
    // The inverse divides by each scale, giving 1/3 for y. Element 9 is the x translation: the
    // parent's 10 undone and divided by 2 is -5.
    CNode3D::GetInverseWorldMatrix(&parent, &inv);
    EXPECT_FLOAT_EQ(inv.m[4], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(inv.m[9], -5.0f);
    child.SetParent(nullptr);
}

TEST_F(CNode3DTest, ThePushIgnoresLocalScalesAndBit7ForcesTheSubtreeOnce)
{
    CPushRecorder root;
    CPushRecorder mid;
    CPushRecorder leaf;
    CPushRecorder outside;
    mid.SetParent(&root);
    leaf.SetParent(&mid);
    outside.SetParent(&root);
    for (CPushRecorder* n : {&root, &mid, &leaf})
        n->SetFlags(CNode::kFlagPhysicsTransform);
    mid.SetScale({2, 3, 4});
    mid.SetPosition({0, 1, 0});
    // SetFlags adds to the bits already set. The push still has to pass through mid to reach leaf,
    // so the physics bit from the loop above must survive this call.
    mid.SetFlags(CNode::kFlagTransformChanged);
    CTransform top;
    top.scale = 5.0f;
    root.UpdateWorldTransform(top, 0, 1);
    EXPECT_EQ(root.forces, (std::vector<u32>{0}));
    EXPECT_EQ(mid.forces, (std::vector<u32>{0}));
    // The changed bit on mid turns into a force of 1 for what lies below it; mid itself received
    // the 0 that root passed on.
    EXPECT_EQ(leaf.forces, (std::vector<u32>{1}));
    // The 5 from the top arrives unchanged, so the (2, 3, 4) on mid was left out. The position
    // does use it: 1 * 5 gives y = 5.
    EXPECT_EQ(leaf.lastWorld.scale, 5.0f);
    EXPECT_FLOAT_EQ(leaf.lastWorld.translation.y, 5.0f);
    EXPECT_EQ(outside.forces, (std::vector<u32>{0})) << "a node without bit 4 is reached but stops the push";
    EXPECT_EQ(mid.GetFlags() & CNode::kFlagTransformChanged, 0u);
    // The first push cleared the changed bit, so the same call now reaches leaf with a force of 0.
    root.UpdateWorldTransform(top, 0, 1);
    EXPECT_EQ(leaf.forces, (std::vector<u32>{1, 0}));
    leaf.SetParent(nullptr);
    mid.SetParent(nullptr);
    outside.SetParent(nullptr);
}
} // namespace
