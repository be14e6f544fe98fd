/*
 * Checks the pool of nodes that an attachment feature hangs under a model, each following a
 * skeleton joint or a physics body. A test loads a model, places attachments, gives their nodes
 * children and calls Update, which moves the nodes and retires those without a child. The fixture
 * keeps the children itself, so that a test can detach one and see its slot become free. Children
 * therefore have to be added before the first Update if an attachment is to survive it.
 */
#include "features/attachment_feature.h"
#include "features/animation_feature.h"
#include "features/tests/feature_test_support.h"

#include "nodes/node3d.h"
#include "nodes/testing/fake_physics_world.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kChain = ZYR_SYM("attach_chain");
// The same chain as the other asset, but with joint 1 declared as its root motion joint.
constexpr CSymbol64 kRooted = ZYR_SYM("attach_rooted");
constexpr u32 kHasAnimation = 0x1;

class AttachmentFeature : public CFeatureTest
{
protected:
    void SetUp() override
    {
        CFeatureTest::SetUp();
        WriteSkeletonAsset(kChain, ChainSkeleton(1.0f));
        WriteSkeletonAsset(kRooted, ChainSkeleton(1.0f, 1));
        SceneAsset(kChain, kHasAnimation);
        SceneAsset(kRooted, kHasAnimation);
    }
    // The children go before the base tears its world down. By now the test's models are gone, and
    // with them the pool nodes the children hung under.
    void TearDown() override
    {
        for (CNode3D* child : children)
            delete child;
        children.clear();
        CFeatureTest::TearDown();
    }
    CAttachmentFeature* Load(CModel* model, CSymbol64 asset)
    {
        EXPECT_EQ(model->Load(asset, CModelLoadOptions()), kOk);
        return static_cast<CAttachmentFeature*>(model->GetAttachmentFeature());
    }
    // A child node under node, so that the attachment is kept.
    CNode3D* AddChild(CNode3D* node)
    {
        children.push_back(new CNode3D());
        // The fixture deletes the children in TearDown, so the flag keeps the pool node above from
        // counting as their owner.
        children.back()->SetFlags(CNode::kFlagNotOwned);
        children.back()->SetParent(node);
        return children.back();
    }
    // Detaches the child at index.
    void Orphan(size_t index) { children[index]->SetParent(nullptr); }

    std::vector<CNode3D*> children;
};

TEST_F(AttachmentFeature, JointNodesTakeTheirJointsPoseAndTheRootMotionJointStaysAtTheIdentity)
{
    CModel model;
    CAttachmentFeature* feature = Load(&model, kRooted);
    ASSERT_NE(feature, nullptr);
    CNode3D* onTip = nullptr;
    CNode3D* onRoot = nullptr;
    // The joints are placed out of order, tip before root motion joint, so the slot number differs
    // from the joint number.
    ASSERT_EQ(feature->AddJointAttachment(2, &onTip), kOk);
    ASSERT_EQ(feature->AddJointAttachment(1, &onRoot), kOk);
    EXPECT_EQ(onTip->GetParent(), &model);
    AddChild(onTip);
    AddChild(onRoot);
    // A position set by hand shows that Update really writes the identity, although joint 1 itself
    // sits at y = 1 in the pose.
    onRoot->SetPosition({4.0f, 4.0f, 4.0f});
    feature->Update();
    // Joint 2 is two steps of 1 above the origin, and the node is a direct child of the model, so
    // its local position is the joint's model-space position.
    ExpectNear3(onTip->GetLocalTransform()->translation, {0.0f, 2.0f, 0.0f});
    EXPECT_NE(onTip->GetFlags() & CNode::kFlagTransformChanged, 0u);
    ExpectNear3(onRoot->GetLocalTransform()->translation, {0.0f, 0.0f, 0.0f});

    // An unchanged pose leaves the moved flag clear.
    onTip->ClearFlags(CNode::kFlagTransformChanged);
    feature->Update();
    EXPECT_EQ(onTip->GetFlags() & CNode::kFlagTransformChanged, 0u);
    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(AttachmentFeature, BodyNodesFollowTheirBodyIntoTheModelsSpaceAndStayWhenItIsGone)
{
    CFakeWorld world;
    const SPhItemHandle handle = world.AddBody(nullptr);
    CFakeBody& body = world.Body(handle);
    body.origin = {12.0f, 3.0f, 0.0f};
    const f32 h = std::sqrt(0.5f);
    // A turn of 90 degrees about y. The model is not rotated, so the same value must appear in the
    // node's local rotation.
    body.shapeFit = {0.0f, h, 0.0f, h};
    CModel model;
    model.AttachToRoot();
    model.SetPosition({10.0f, 0.0f, 0.0f});
    CAttachmentFeature* feature = Load(&model, kChain);
    ASSERT_NE(feature, nullptr);
    CNode3D* follower = nullptr;
    CNode3D* orphan = nullptr;
    ASSERT_EQ(feature->AddBodyAttachment(handle, &follower), kOk);
    // An empty handle is accepted when placing; it finds no body, so Update leaves the node where
    // it was put.
    ASSERT_EQ(feature->AddBodyAttachment(SPhItemHandle(), &orphan), kOk);
    AddChild(follower);
    AddChild(orphan);
    orphan->SetPosition({1.0f, 1.0f, 1.0f});
    feature->Update();
    // The body's world position less the model's: (12, 3, 0) - (10, 0, 0).
    ExpectNear3(follower->GetLocalTransform()->translation, {2.0f, 3.0f, 0.0f});
    EXPECT_NEAR(follower->GetLocalTransform()->rotation.y, h, 1e-6f);
    ExpectNear3(orphan->GetLocalTransform()->translation, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(AttachmentFeature, PlacingRefusesAFullPoolAndAJointOutsideThePose)
{
    CModel model;
    CAttachmentFeature* feature = Load(&model, kChain);
    ASSERT_NE(feature, nullptr);
    CNode3D* node = nullptr;
    // The pose has joints 0 to 2, so 3 is the first index out of range. The refusal must leave the
    // out pointer untouched.
    EXPECT_TRUE(IsError(feature->AddJointAttachment(3, &node), kCodeError, "joint 3", "not in the model's pose"));
    EXPECT_EQ(node, nullptr);
    // Nothing calls Update during the filling, because it would retire these childless nodes.
    // Several attachments may share a joint, so i % 3 keeps the index valid.
    for (u32 i = 0; i < CAttachmentFeature::kPoolCapacity; ++i)
    {
        ASSERT_EQ(feature->AddJointAttachment(i % 3, &node), kOk);
        EXPECT_EQ(node, feature->GetNode(i)) << "the lowest free slot comes first";
    }
    EXPECT_EQ(feature->GetFreeCount(), 0u);
    // Joint and body attachments draw on one pool: joints alone have filled it, and a body is
    // refused.
    EXPECT_TRUE(IsError(feature->AddBodyAttachment(SPhItemHandle(), &node), kCodeError, "in use"));
    EXPECT_EQ(feature->GetJointAttachments().Count(), CAttachmentFeature::kPoolCapacity);
    // Unloading the model destroys every pool node.
    EXPECT_EQ(model.Unload(), kOk);
    EXPECT_EQ(model.GetFirstChild(), nullptr);
}

TEST_F(AttachmentFeature, ChildlessNodesRetireInOneUpdateAndTheRestKeepTheirOrder)
{
    CModel model;
    CAttachmentFeature* feature = Load(&model, kChain);
    ASSERT_NE(feature, nullptr);
    CNode3D* nodes[5] = {};
    for (u32 i = 0; i < 5; ++i)
    {
        // Slots are handed out lowest first, so slot i, nodes[i] and children[i] belong together
        // here, which the Orphan calls below rely on.
        ASSERT_EQ(feature->AddJointAttachment(i % 3, &nodes[i]), kOk);
        AddChild(nodes[i]);
    }
    // Slots 1 and 2 lose their children: both go in one update; 0, 3 and 4 stay in order.
    Orphan(1);
    Orphan(2);
    feature->Update();
    ASSERT_EQ(feature->GetJointAttachments().Count(), 3u);
    const u32 kept[3] = {0, 3, 4};
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(feature->GetJointAttachments()[i].slot, kept[i]);
    EXPECT_EQ(feature->GetFreeCount(), CAttachmentFeature::kPoolCapacity - 3);
    EXPECT_EQ(feature->GetHighestSlot(), 4u);
    // The freed slots are taken again, lowest first.
    CNode3D* again = nullptr;
    ASSERT_EQ(feature->AddJointAttachment(0, &again), kOk);
    EXPECT_EQ(again, feature->GetNode(1));
    // This child is number 5 in the vector although its node sits in slot 1, hence Orphan(5)
    // further down.
    AddChild(again);

    // Retiring the highest slot lowers it to the nearest used one: 4 goes, 3 is next.
    Orphan(4);
    feature->Update();
    EXPECT_EQ(feature->GetHighestSlot(), 3u);
    Orphan(3);
    Orphan(0);
    feature->Update();
    // Slots 4, 3 and 0 are now free, so the search for the highest used slot has to pass over 3
    // and 2 to reach 1.
    EXPECT_EQ(feature->GetHighestSlot(), 1u);
    Orphan(5);
    feature->Update();
    // Zero is also the answer for an empty pool, so only the free count tells it from a pool with
    // slot 0 in use.
    EXPECT_EQ(feature->GetHighestSlot(), 0u);
    EXPECT_EQ(feature->GetFreeCount(), CAttachmentFeature::kPoolCapacity);
    EXPECT_EQ(model.Unload(), kOk);
}
} // namespace
