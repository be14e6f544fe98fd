// The entity-load fiber: request order, cancellation, removal, visibility and world membership after creation,
// and finishing with requests pending.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// What the test's creation step does: records the ids, gives the entity one body in its own (enabled) set, and
// yields once inside the creation when asked to.
struct SCreation
{
    std::vector<u64> ids;
    CCubeMaker* cubes = nullptr;
    bool yieldInside = false;
};
SCreation* g_creation = nullptr;

void CreateForTest(SQorEntity* entity, const void* request)
{
    const auto* r = static_cast<const SQorEntityLoadRequest*>(request);
    g_creation->ids.push_back(r->id);
    if (g_creation->cubes != nullptr)
    {
        entity->bodySet = NewFromCurrent<SQorBodySet>();
        const SPhItemHandle body = g_creation->cubes->Make(entity->environment->GetZone(), r->position);
        entity->bodySet->bodies.Add(body);
        entity->bodySet->rootBody = body;
        entity->SetActive(true);
    }
    if (g_creation->yieldInside)
        CFiber::Yield(true);
}

bool InWorld(const SQorEntity* entity)
{
    const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    return body != nullptr && (body->flags & CPhItem::kFlagEnabled) != 0;
}

class CLoadFiberTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        g_creation = &m_creation;
        GetEntityHooks().createFromRequest = &CreateForTest;
    }
    void TearDown() override
    {
        g_creation = nullptr;
        CQorEnvTest::TearDown();
    }
    SCreation m_creation;
};
} // namespace

TEST_F(CLoadFiberTest, FinishRunsEveryPendingRequestNewestFirst)
{
    CTestScene scene;
    u64 ids[3];
    for (u64& id : ids)
        scene.RequestLevel(&id, CSymbol64(CSymbol64::HashString("arena")));
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 3u);
    scene.entityLoadFiber.Finish();
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 0u);
    EXPECT_EQ(m_creation.ids, (std::vector<u64>{ids[2], ids[1], ids[0]}));
    for (u64 id : ids)
    {
        const SQorEntity* entity = scene.FindEntity(id);
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(entity->flags & SQorEntity::kFlagBeingCreated, 0u);
        EXPECT_EQ(entity->environment, &scene);
    }
}

TEST_F(CLoadFiberTest, RemovingAPendingRequestCancelsIt)
{
    CTestScene scene;
    u64 id = 0;
    scene.RequestModel(&id, CSymbol64(CSymbol64::HashString("crate")), {}, kQuatIdentity, "crate", true, true);
    u64 removal = id;
    scene.RequestRemoval(&removal);
    EXPECT_EQ(removal, ~0ull);
    scene.entityLoadFiber.Finish();
    EXPECT_TRUE(m_creation.ids.empty());
    EXPECT_EQ(scene.FindEntity(id), nullptr);
}

TEST_F(CLoadFiberTest, RemovalOfALiveEntityReleasesIt)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    const u64 id = entity->id;
    u64 removal = id;
    scene.RequestRemoval(&removal);
    EXPECT_NE(removal, ~0ull);
    u64 missing = 999;
    scene.RequestRemoval(&missing); // no such entity: dropped
    scene.entityLoadFiber.Finish();
    EXPECT_EQ(scene.FindEntity(id), nullptr);
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 0u);
}

TEST_F(CLoadFiberTest, AskingTwiceForARemovalStillRemoves)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    const u64 id = entity->id;
    u64 first = id;
    scene.RequestRemoval(&first);
    EXPECT_NE(first, ~0ull);
    u64 second = id;
    scene.RequestRemoval(&second); // the pending removal stays; nothing more is queued
    EXPECT_EQ(second, ~0ull);
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 1u);
    scene.entityLoadFiber.Finish();
    EXPECT_EQ(scene.FindEntity(id), nullptr);
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 0u);
}

TEST_F(CLoadFiberTest, ModelsEndVisibleOrHiddenAndInOrOutOfTheWorld)
{
    CTestScene scene;
    CCubeMaker cubes;
    m_creation.cubes = &cubes;
    const struct
    {
        bool visible;
        bool inWorld;
        u32 flags;
    } cases[] = {{true, false, 8}, {false, false, 12}, {true, true, 0}, {false, true, 4}};
    u64 ids[4];
    for (u32 i = 0; i < 4; ++i)
    {
        scene.RequestModel(&ids[i], CSymbol64(CSymbol64::HashString("crate")), {4.0f * static_cast<f32>(i), 0.0f, 0.0f},
                           kQuatIdentity, "crate", cases[i].visible, cases[i].inWorld);
        EXPECT_EQ(scene.entityLoadFiber.requests.Find(ids[i])->requestFlags, cases[i].flags);
    }
    scene.entityLoadFiber.Finish();
    for (u32 i = 0; i < 4; ++i)
    {
        const SQorEntity* entity = scene.FindEntity(ids[i]);
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(InWorld(entity), cases[i].inWorld) << i;
    }
}

TEST_F(CLoadFiberTest, ACreationCancelledWhileItYieldsIsReleased)
{
    CTestScene scene;
    m_creation.yieldInside = true;
    u64 id = 0;
    scene.RequestModel(&id, CSymbol64(CSymbol64::HashString("crate")), {}, kQuatIdentity, "crate", true, true);
    scene.entityLoadFiber.Resume();
    ASSERT_EQ(m_creation.ids.size(), 1u);
    const SQorEntity* building = scene.FindEntity(id);
    ASSERT_NE(building, nullptr);
    EXPECT_NE(building->flags & SQorEntity::kFlagBeingCreated, 0u);
    u64 removal = id;
    scene.RequestRemoval(&removal);
    EXPECT_EQ(removal, ~0ull);
    scene.entityLoadFiber.Resume();
    EXPECT_EQ(scene.FindEntity(id), nullptr);
    scene.entityLoadFiber.Finish();
    EXPECT_EQ(scene.entityLoadFiber.PendingCount(), 0u);
}
