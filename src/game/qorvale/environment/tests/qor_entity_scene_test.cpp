// Whole frames of a headless environment with the entities' own updates: ground-filtered cubes fall onto a flat
// fixed floor and end standing on it, and events played from entity jobs on several workers reach each entity's
// emitter once.
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/tests/thread_ring.h"

#include <cmath>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Adds a task scheduler to the environment fixture. A test that needs workers calls StartKernel
// before it makes its scene, and TearDown takes the scheduler away again only if one was started.
class QorEntityScene : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        ASSERT_TRUE(m_ring.ok);
    }
    void TearDown() override
    {
        // The pointer published through SetTaskScheduler is cleared before the scheduler shuts
        // down, so GetTaskScheduler cannot hand out one that is going away. The base fixture is
        // torn down last, the reverse of the set-up.
        if (m_kernel != nullptr)
        {
            SetTaskScheduler(nullptr);
            m_kernel->Shutdown();
            m_kernel.reset();
        }
        CQorEnvTest::TearDown();
    }
    void StartKernel(u32 workers)
    {
        m_kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(m_kernel->Init(1024, 256, 256, 64, workers, true), kOk);
        SetTaskScheduler(m_kernel.get());
    }

    // Declared before the scheduler, so it is also destroyed after it.
    CThreadRing m_ring;
    std::unique_ptr<CTaskScheduler> m_kernel;
};

TEST_F(QorEntityScene, AHundredGroundFilteredModelsFallOntoTheFloorAndEndStandingOnIt)
{
    StartKernel(3);
    CTestScene scene;
    scene.flags |= 1;
    CFloorMaker floor;
    ASSERT_TRUE(floor.Make(scene.GetZone()));
    CCubeMaker cubes;
    std::vector<u64> ids;
    for (u32 i = 0; i < 100; ++i)
    {
        // A grid of ten by ten, 3 apart and 2 above the floor: i = 37 gives x = 7 * 3 = 21 and z =
        // 3 * 3 = 9.
        const CVector3 at = {f32(i % 10) * 3.0f, 2.0f, f32(i / 10) * 3.0f};
        SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), at, true));
        ASSERT_NE(entity, nullptr);
        entity->flags |= SQorEntity::kFlagGroundFilter;
        // A box that contacts move whole and whose shape keeps the rest.
        CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
        MakeStandingBox(body);
        // Ids are kept instead of pointers, and each entity is looked up again after the frames.
        ids.push_back(entity->id);
    }
    // One simulated second in 60 steps. Each frame keeps the order of entity update, physics, then
    // the update after physics.
    for (u32 frame = 0; frame < 60; ++frame)
    {
        scene.UpdateEntities(1.0f / 60.0f);
        scene.AdvancePhysics(1.0f / 60.0f);
        scene.UpdateEntitiesPost(1.0f / 60.0f);
    }
    for (u64 id : ids)
    {
        const SQorEntity* entity = scene.FindEntity(id);
        EXPECT_NE(entity->flags & SQorEntity::kFlagStanding, 0u) << id;
        EXPECT_NEAR(entity->groundNormal.x, 0.0f, 1e-3f) << id;
        EXPECT_NEAR(entity->groundNormal.y, 1.0f, 1e-3f) << id;
        EXPECT_NEAR(entity->groundNormal.z, 0.0f, 1e-3f) << id;
        EXPECT_NEAR(entity->groundPoint.y, 0.0f, 0.05f) << id;
        EXPECT_NEAR(entity->upVector.y, 1.0f, 1e-3f) << id;
        EXPECT_GT(entity->contactBlend, 0.0f) << id;
        EXPECT_EQ(entity->contactMix >> 16, 0xFFFFu) << "an actual contact alone";
    }
}

TEST_F(QorEntityScene, EventsPlayedFromJobsOnFourWorkersReachEachEmitterOnce)
{
    StartKernel(4);
    const std::string json = UseScratchData();
    // The nesting of this text is the path that the jobs play below, its levels joined by bars.
    WriteJson(json, "client_config.json", R"({"events": {"entity": {"bounce": {"sound": "boom"}}}})");
    CRecordingSound sound;
    sound.Install();
    CTestCommon server(1, kQorEnvServer);
    std::vector<SQorEntity*> entities;
    // Emitters are made here on one thread, so that the jobs only play events on emitters that
    // already exist.
    for (u32 i = 0; i < 200; ++i)
    {
        SQorEntity* entity = server.CreateEntity(~0ull, nullptr);
        entity->CreateSoundEmitter("e");
        entities.push_back(entity);
    }
    // The jobs read the array through a plain pointer, so the vector must not change until they
    // are done. Each index names a different entity.
    SQorEntity* const* list = entities.data();
    QorParallelFor(
        GetTaskScheduler(), [list](u32 i) { list[i]->PlayEventByName("events|entity|bounce"); },
        static_cast<u32>(entities.size()), 4, "UpdateEntities");
    // The results are read without any further wait, which relies on QorParallelFor returning only
    // after the last job.
    ASSERT_EQ(sound.emitters.size(), entities.size());
    for (const auto& emitter : sound.emitters)
        EXPECT_EQ(emitter->events, std::vector<u32>{MakeSoundSymbol("boom")});
    // All 200 plays share the single cache entry of their common event name, even when several
    // workers ask for it at once.
    EXPECT_EQ(server.eventCache.UsedCount(), 1u);
}
} // namespace
} // namespace NZyrQorTest
