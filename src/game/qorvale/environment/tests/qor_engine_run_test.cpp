// A common environment inside a running game without graphics: the engine's world, task kernel and root node.
#include "engine/testing/engine_test_capacities.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "memory/stack_allocator.h"
#include "nodes/node3d.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"
#include "physics/tests/thread_ring.h"

#include <thread>

namespace NZyrQorTest
{
namespace
{
class QorEngineRun : public CQorGameSuiteTest
{
};

// A match environment of the running game that records its solver stages.
class CStageCommon : public TStageRecorder<CTestCommon>
{
public:
    explicit CStageCommon(CQorvale* game) : TStageRecorder<CTestCommon>(1, 0, nullptr, 33333, game) {}
    // The simple-collision slot runs its job too here.
    void RunSimpleCollisionJob(const void* record) override
    {
        Record(&precol);
        CTestCommon::RunSimpleCollisionJob(record);
    }
};

TEST_F(QorEngineRun, EntitiesOfARootCommonEnvironmentFallUnderTheDataTreesGravity)
{
    SetSourceDbRoot(ZYR_SOURCE_DB_DIR);
    ResetEntityHooks();
    CQorvale game;
    game.GetMainArgs().Parse("qorclient -synthetic_test");
    ASSERT_EQ(CQorvale::Initialize(&game, 0, 0, 1), kOk) << CLogCapture::All(kLogError);
    ASSERT_NE(GetCurrentPhWorld(), nullptr);
    ASSERT_NE(GetTaskScheduler(), nullptr);
    {
        CStageCommon common(&game);
        EXPECT_EQ(common.environmentIndex, 0) << "the start-up made the environment registry";
        ASSERT_NE(common.GetZone(), nullptr);
        EXPECT_EQ(common.GetPhysicsNode()->GetParent(), game.GetRootNode());
        CCubeMaker cubes;
        std::vector<u64> ids;
        for (u32 i = 0; i < 100; ++i)
        {
            SQorEntity* entity =
                AddBodyEntity(&common, cubes.Make(common.GetZone(), {f32(i % 10) * 3.0f, 20.0f, f32(i / 10) * 3.0f}));
            ASSERT_NE(entity, nullptr);
            ids.push_back(entity->id);
        }
        for (u32 frame = 0; frame < 60; ++frame)
        {
            common.UpdateEntities(1.0f / 60.0f);
            common.AdvancePhysics(1.0f / 60.0f);
            common.UpdateEntitiesPost(1.0f / 60.0f);
            CQorvale::RunFrame(&game);
        }
        // The zone raises both stages once per pass of its main solve.
        EXPECT_EQ(common.preext, 60u * common.GetZone()->passCounts[0]);
        EXPECT_EQ(common.precol, 60u * common.GetZone()->passCounts[0]);
        EXPECT_TRUE(common.stepBitSet);
        EXPECT_TRUE(common.onCaller);
        EXPECT_EQ(GetEntityHookCalls(EQorHook::FrameUpdate), 6000u);
        // 60 frames of 1/60 s (each stepped at the zone's own 33,333 us, of which the frame's share is taken):
        // about g t^2 / 2 with t = 1 s.
        for (u64 id : ids)
        {
            const CPhBody* body = PhGetBody(common.FindEntity(id)->GetRootBodyHandle());
            ASSERT_NE(body, nullptr);
            const f32 fallen = 20.5f - body->centre.y;
            EXPECT_GT(fallen, 4.5f) << id;
            EXPECT_LT(fallen, 5.5f) << id;
        }
    }
    EXPECT_EQ(CQorvale::FindEnvironment(0), nullptr);
    EXPECT_EQ(game.Shutdown(), kOk);
    ResetEntityHooks();
}
TEST_F(QorEngineRun, ASecondGameOfTheProcessStepsItsBodiesOnItsOwnStackAllocator)
{
    SetSourceDbRoot(ZYR_SOURCE_DB_DIR);
    // A harness of the test thread published the ring slot before any game and keeps its record.
    {
        CThreadRing harness;
        ASSERT_TRUE(harness.ok);
    }
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        ResetEntityHooks();
        CQorvale game;
        game.GetMainArgs().Parse("qorclient -synthetic_test");
        ASSERT_EQ(CQorvale::Initialize(&game, 0, 0, 1), kOk) << CLogCapture::All(kLogError);
        CStackAllocator* stack = GetThreadStackAllocator();
        ASSERT_NE(stack, nullptr);
        EXPECT_STREQ(stack->GetName(), "System.GlobalStack1");
        if (run == 1)
        {
            CStageCommon common(&game);
            ASSERT_NE(common.GetZone(), nullptr);
            CCubeMaker cubes;
            SQorEntity* entity = AddBodyEntity(&common, cubes.Make(common.GetZone(), {0.0f, 20.0f, 0.0f}));
            ASSERT_NE(entity, nullptr);
            const u64 id = entity->id;
            for (u32 frame = 0; frame < 30; ++frame)
            {
                common.UpdateEntities(1.0f / 60.0f);
                common.AdvancePhysics(1.0f / 60.0f);
                common.UpdateEntitiesPost(1.0f / 60.0f);
                CQorvale::RunFrame(&game);
            }
            EXPECT_EQ(GetThreadStackAllocator(), stack) << "the stack slot still holds this game's stack allocator";
            const CPhBody* body = PhGetBody(common.FindEntity(id)->GetRootBodyHandle());
            ASSERT_NE(body, nullptr);
            EXPECT_LT(body->centre.y, 19.5f) << "the body fell";
        }
        EXPECT_EQ(game.Shutdown(), kOk);
        ResetEntityHooks();
    }
}
} // namespace
} // namespace NZyrQorTest
