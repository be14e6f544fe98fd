// Bodies in and out of the physics world, gravity marks, ground filter and the release of an entity's assets.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Tests how entity calls switch bodies in and out of the physics world and change their gravity,
// filter and owner data. The fixture links two single-body entities as parent and child and starts
// both enabled, so a later change comes from the call under test. World membership is judged by
// the enabled flag of an entity's root body, and a missing body counts as not enabled. The last
// test releases the child's assets repeatedly.
bool Enabled(const SQorEntity* entity)
{
    const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    return body != nullptr && (body->flags & CPhItem::kFlagEnabled) != 0;
}

class CEntityActivityTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_scene = std::make_unique<CTestScene>();
        m_parent = AddBodyEntity(m_scene.get(), m_cubes.Make(m_scene->GetZone(), {0.0f, 0.0f, 0.0f}));
        m_child = AddBodyEntity(m_scene.get(), m_cubes.Make(m_scene->GetZone(), {4.0f, 0.0f, 0.0f}));
        ASSERT_NE(m_parent, nullptr);
        ASSERT_NE(m_child, nullptr);
        // The link is written on both sides: the parent lists the child's id and the child names
        // its parent.
        m_parent->children.Add(m_child->id);
        m_child->attachParent = m_parent->id;
        m_parent->SetActive(true);
        m_child->SetActive(true);
        // Later checks that a body is disabled mean nothing unless both start enabled.
        ASSERT_TRUE(Enabled(m_parent) && Enabled(m_child));
    }
    void TearDown() override
    {
        // The scene goes before the base fixture is torn down, the reverse of the order in SetUp.
        m_scene.reset();
        CQorEnvTest::TearDown();
    }
    CCubeMaker m_cubes;
    std::unique_ptr<CTestScene> m_scene;
    SQorEntity* m_parent = nullptr;
    SQorEntity* m_child = nullptr;
};
} // namespace

TEST_F(CEntityActivityTest, SetActiveSwitchesOnlyTheEntitysBodySet)
{
    m_parent->SetActive(false);
    EXPECT_EQ(m_parent->flags & SQorEntity::kFlagActive, 0u);
    EXPECT_FALSE(Enabled(m_parent));
    EXPECT_TRUE(Enabled(m_child));
    m_parent->SetActive(true);
    EXPECT_TRUE(Enabled(m_parent));
}

TEST_F(CEntityActivityTest, AttachedEntitiesWithoutWorldFlagAreNotAdded)
{
    SQorEntity* grandchild = AddBodyEntity(m_scene.get(), m_cubes.Make(m_scene->GetZone(), {8.0f, 0.0f, 0.0f}));
    grandchild->SetActive(true);
    // Only the child's list names the grandchild; its own attachParent is not set here.
    m_child->children.Add(grandchild->id);
    // Removing an attached entity removes it and the children that follow it.
    m_child->SetBodiesInWorld(false);
    EXPECT_FALSE(Enabled(m_child));
    EXPECT_FALSE(Enabled(grandchild));
    // Adding it back does nothing at all, children included, until flag 38 is set.
    m_child->SetBodiesInWorld(true);
    EXPECT_FALSE(Enabled(m_child));
    EXPECT_FALSE(Enabled(grandchild));
    m_child->flags |= SQorEntity::kFlagAttachedInWorld;
    m_child->SetBodiesInWorld(true);
    EXPECT_TRUE(Enabled(m_child));
    EXPECT_TRUE(Enabled(grandchild));
    // From the parent: a child without flag 35 keeps its state; one being released is not touched.
    m_child->flags &= ~SQorEntity::kFlagChildrenFollow;
    m_parent->RemoveBodiesFromWorld();
    EXPECT_FALSE(Enabled(m_parent));
    EXPECT_TRUE(Enabled(m_child));
    // Following is switched on again so that the release flag alone must keep the child in the
    // world.
    m_child->flags |= SQorEntity::kFlagChildrenFollow | SQorEntity::kFlagBeingReleased;
    m_parent->RemoveBodiesFromWorld();
    EXPECT_TRUE(Enabled(m_child));
}

TEST_F(CEntityActivityTest, BodiesMarkedSwitchGravityOfTheMaskedBodies)
{
    m_parent->bodySet->bodies.Add(m_cubes.Make(m_scene->GetZone(), {0.0f, 4.0f, 0.0f}));
    // Bit n of the mask selects body n, so this picks only the body just added.
    m_parent->gravityBodyMask = 1u << 1;
    // Set by hand on the unmasked body, so that the call would be caught if it cleared this bit
    // there too.
    m_parent->GetBodyByIndex(0)->params.stateFlags |= 0x10u;
    m_parent->SetBodiesMarked(false);
    EXPECT_NE(m_parent->flags & SQorEntity::kFlagGravityOff, 0u);
    EXPECT_EQ(m_parent->GetBodyByIndex(1)->params.stateFlags & 0x10u, 0u);
    EXPECT_NE(m_parent->GetBodyByIndex(0)->params.stateFlags & 0x10u, 0u); // not in the mask
    // Body 1 has just lost the bit, so finding it set afterwards shows that this call restored it.
    m_parent->SetBodiesMarked(true);
    EXPECT_EQ(m_parent->flags & SQorEntity::kFlagGravityOff, 0u);
    EXPECT_NE(m_parent->GetBodyByIndex(1)->params.stateFlags & 0x10u, 0u);
}

TEST_F(CEntityActivityTest, GroundFilterAndOwnerWords)
{
    m_parent->SetGroundFilter(true);
    const CPhBody* root = PhGetBody(m_parent->GetRootBodyHandle());
    // The configured value is a bit number: 5 would give category 1 << 5 = 32. Masking with 31
    // keeps the shift inside 32 bits, and an absent entry falls back to bit 0.
    const u64 inclusion = static_cast<u64>(
        m_scene->commonConfig.GetCachedInt(CJson::PathSymbol("collisiontypes|Inclusion"), 0)) & 31u;
    const u64 ground = static_cast<u64>(
        m_scene->commonConfig.GetCachedInt(CJson::PathSymbol("collisiontypes|Ground"), 0)) & 31u;
    EXPECT_EQ(root->collisionCategory, 1u << inclusion);
    // The category holds the inclusion bit alone, while the mask accepts both inclusion and
    // ground.
    EXPECT_EQ(root->collisionMask, (1u << inclusion) | (1u << ground));
    EXPECT_NE(m_parent->flags & SQorEntity::kFlagGroundFilter, 0u);
    m_parent->SetBodiesOwnerId(77);
    EXPECT_EQ(root->ownerWord, 77u);
}

TEST_F(CEntityActivityTest, ReleasingTwiceIsHarmlessAndCanKeepTheBodySet)
{
    std::strcpy(m_child->name, "crate");
    std::strcpy(m_child->category, "prop");
    // The second argument keeps the body set, yet the name is still cleared. Passing false later
    // drops the set.
    EXPECT_EQ(m_child->ReleaseAssets(true, true), kOk);
    EXPECT_NE(m_child->bodySet, nullptr);
    EXPECT_STREQ(m_child->name, "");
    EXPECT_EQ(m_child->ReleaseAssets(true, false), kOk);
    EXPECT_EQ(m_child->bodySet, nullptr);
    // This call finds no body set left and must still succeed.
    EXPECT_EQ(m_child->ReleaseAssets(true, false), kOk);
    EXPECT_EQ(m_child->bodySet, nullptr);
    EXPECT_EQ(m_child->flags & SQorEntity::kFlagBeingReleased, 0u);
    // The script hook runs once per call, including the one that had no body set to release.
    EXPECT_EQ(GetEntityHookCalls(EQorHook::ReleaseScripts), 3u);
}
