// Characters held in shape by their collapse bounds through whole physics frames, on one worker and on four.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"
#include "os/task_kernel.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
class QorDeformScene : public CDeformTest
{
protected:
    // Stops a kernel that a test left running, as the floor test does. After Run there is none
    // left and StopKernel returns at once.
    void TearDown() override
    {
        StopKernel();
        CDeformTest::TearDown();
    }
    void StartKernel(u32 workers)
    {
        m_kernel = std::make_unique<CTaskScheduler>();
        // Init must succeed before the scheduler is made the current one; on failure the ASSERT
        // returns before SetTaskScheduler.
        ASSERT_EQ(m_kernel->Init(1024, 256, 256, 64, workers, true), kOk);
        SetTaskScheduler(m_kernel.get());
    }
    void StopKernel()
    {
        if (m_kernel == nullptr)
            return;
        // The global pointer is cleared before shutdown and release, so it never refers to a
        // destroyed scheduler. The null check above makes a repeated call harmless.
        SetTaskScheduler(nullptr);
        m_kernel->Shutdown();
        m_kernel.reset();
    }
    // Eight characters (a cube with an arm reaching out) fall for 60 frames at fidelity 0 with weights 1; every
    // particle's final position, characters in creation order.
    std::vector<CVector3> Run(u32 workers, f32* worst, bool collapseFields = false)
    {
        StartKernel(workers);
        m_scene = std::make_unique<CTestScene>();
        m_zone = m_scene->GetZone();
        m_scene->flags |= 1;
        std::vector<SQorEntity*> characters;
        for (u32 i = 0; i < 8; ++i)
        {
            // A grid of four by two, 6 units apart: character 5 stands at (6, 4, 6). An arm
            // reaches 3 units along x and the next cube starts at 5.5, so neighbours begin clear
            // of each other.
            const CVector3 at = {static_cast<f32>(i % 4) * 6.0f, 4.0f, static_cast<f32>(i / 4) * 6.0f};
            CPhBody* root = MakeBody(RootMesh(), at);
            CPhBody* arm = MakeBody(ArmMesh(0xFFFFFFFFu), at);
            SQorEntity* entity = Entity(root);
            // Makes the arm part of the character, so the body iteration below measures it as well
            // as the root.
            entity->bodySet->bodies.Add(arm->self);
            // The arm starts inside the cube: the two bodies of a character do not collide.
            root->collisionCategory = 1u << 1;
            arm->collisionMask = 1u << 1;
            entity->shapeMatching = entity->shapeMatching2 = 1.0f;
            entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
            // With the fields, the step also takes the bodies' deformation velocity away.
            if (collapseFields)
                entity->ApplyFidelity(entity->fidelity);
            // Disturb the shapes so that the pass has something to hold.
            for (u64 p = 0; p < root->GetParticleCount(); ++p)
                root->positions[p].y += 0.05f * static_cast<f32>(p % 3);
            characters.push_back(entity);
        }
        // One simulated second. The three calls keep the order of a game frame: entities, physics,
        // then the entities' work after physics.
        for (u32 frame = 0; frame < 60; ++frame)
        {
            m_scene->UpdateEntities(1.0f / 60.0f);
            m_scene->AdvancePhysics(1.0f / 60.0f);
            m_scene->UpdateEntitiesPost(1.0f / 60.0f);
        }
        std::vector<CVector3> out;
        *worst = 0.0f;
        for (SQorEntity* entity : characters)
        {
            CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
            root->UpdateFrame();
            // One frame, taken from the root, serves every body of the character. The arm must
            // therefore keep its place relative to the cube, not just its own shape.
            const CMatrix34 frame = QorBodyRestFrame(*root, root->orientation);
            for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            {
                CPhBody* body = it.Body();
                u64 n = 0;
                // A null result means the bounds hold no collapsed positions for this body; its
                // own rest positions are then the reference.
                const CVector3* rest = entity->GetCollapseBounds()->FindCollapsed(*body, &n);
                if (rest == nullptr)
                    rest = QorBodyRestPositions(*body, &n);
                for (u64 p = 0; p < body->GetParticleCount(); ++p)
                {
                    const CVector3& q = body->positions[p];
                    // The sum is not finite if any one component is not, so a single check covers
                    // all three. It is needed beside the worst distance: a NaN distance compares
                    // false there and would leave the maximum unchanged.
                    EXPECT_TRUE(std::isfinite(q.x + q.y + q.z));
                    const f32 off = Distance(q, QorPlacePoint(rest[p], frame));
                    *worst = off > *worst ? off : *worst;
                    // Characters, bodies and particles are visited in a fixed order, so equal
                    // indices in two runs name the same particle.
                    out.push_back(q);
                }
            }
        }
        // The cube's corners lie about 0.87 from its centre while the arm's rest mesh reaches 3
        // units, so a radius below 1 shows that the arm's full length is not counted.
        EXPECT_LT(characters[0]->GetCollapseBounds()->radius, 1.0f);
        // The entity pointers end with the scene; the returned positions are copies and outlive
        // it.
        m_scene.reset();
        StopKernel();
        return out;
    }

    std::unique_ptr<CTaskScheduler> m_kernel;
};

TEST_F(QorDeformScene, CharactersKeepTheirRestShapeAndWorkerCountsAgree)
{
    // Drops the scene from SetUp before a kernel starts; Run builds its own for each worker count.
    m_scene.reset();
    f32 worstOne = 0.0f;
    f32 worstFour = 0.0f;
    const std::vector<CVector3> one = Run(1, &worstOne);
    const std::vector<CVector3> four = Run(4, &worstFour);
    EXPECT_LT(worstOne, 0.05f);
    EXPECT_LT(worstFour, 0.05f);
    // Must hold before the loop, which uses the same index on both lists.
    ASSERT_EQ(one.size(), four.size());
    for (u64 i = 0; i < one.size(); ++i)
        EXPECT_NEAR(Distance(one[i], four[i]), 0.0f, 1e-3f) << i;
    // Shows that the shaping hook really ran, so the small distances are not the result of a pass
    // that never happened.
    EXPECT_GT(GetEntityHookCalls(EQorHook::CustomShapeApply), 0u);
}
TEST_F(QorDeformScene, TheStepReadingTheCollapseFieldsKeepsTheShapeTheCollapseBoundsHold)
{
    m_scene.reset();
    f32 worst = 0.0f;
    const std::vector<CVector3> collapsed = Run(1, &worst, true);
    EXPECT_LT(worst, 0.05f);
    // With no particles the worst distance would stay 0 and the check above would pass without
    // testing anything.
    ASSERT_FALSE(collapsed.empty());
}
TEST_F(QorDeformScene, CharactersLandOnAFloorAndRestThereInTheirShape)
{
    m_scene.reset();
    StartKernel(2);
    m_scene = std::make_unique<CTestScene>();
    m_zone = m_scene->GetZone();
    m_scene->flags |= 1;
    CFloorMaker floor;
    ASSERT_TRUE(floor.Make(m_zone));
    CCubeMaker cubes;
    std::vector<SQorEntity*> characters;
    for (u32 i = 0; i < 8; ++i)
    {
        const CVector3 at = {static_cast<f32>(i % 4) * 6.0f, 1.5f, static_cast<f32>(i / 4) * 6.0f};
        // The root: a falling unit cube (gravity through the force phase, no air or water to lift it).
        CPhBody* root = PhGetBody(cubes.Make(m_zone, at));
        CPhBody* arm = MakeBody(ArmMesh(0xFFFFFFFFu), at);
        SQorEntity* entity = Entity(root);
        entity->bodySet->bodies.Add(arm->self);
        // The cube meets the floor; the arm meets neither the floor nor its own cube.
        MakeStandingBox(root);
        root->InsertIntoGrid();
        root->collisionCategory = 1u << 1;
        arm->collisionMask = 1u << 1;
        entity->shapeMatching = entity->shapeMatching2 = 1.0f;
        entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
        entity->SetFidelityTarget(0.0f, -1.0f);
        characters.push_back(entity);
    }
    // Two simulated seconds, twice as long as in Run, to give the cubes time to fall and settle.
    for (u32 frame = 0; frame < 120; ++frame)
    {
        m_scene->UpdateEntities(1.0f / 60.0f);
        m_scene->AdvancePhysics(1.0f / 60.0f);
        m_scene->UpdateEntitiesPost(1.0f / 60.0f);
    }
    for (SQorEntity* entity : characters)
    {
        CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
        // Starting at infinity lets the first particle set the minimum. fmin passes over a NaN, so
        // broken positions are caught by the finite check further down.
        f32 lowest = SQorEntity::kInfinity;
        for (u64 p = 0; p < root->GetParticleCount(); ++p)
            lowest = std::fmin(lowest, root->positions[p].y);
        EXPECT_GT(lowest, -0.05f) << "the cube does not sink through the floor";
        // Together with the lower limit this forms a narrow band around the floor at height 0: a
        // lowest corner at 0.03 passes, one at 0.5 is still in the air. The speed check then rules
        // out a cube merely passing through the band.
        EXPECT_LT(lowest, 0.1f) << "the cube has landed";
        EXPECT_LT(Length(root->linearVelocity), 0.5f) << "and rests";
        root->UpdateFrame();
        const CMatrix34 frame = QorBodyRestFrame(*root, root->orientation);
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            CPhBody* body = it.Body();
            u64 n = 0;
            const CVector3* rest = entity->GetCollapseBounds()->FindCollapsed(*body, &n);
            if (rest == nullptr)
                rest = QorBodyRestPositions(*body, &n);
            // Also bounded by n, the number of reference positions reported for this body, so the
            // comparison stays inside that array.
            for (u64 p = 0; p < body->GetParticleCount() && p < n; ++p)
            {
                const CVector3& q = body->positions[p];
                ASSERT_TRUE(std::isfinite(q.x + q.y + q.z));
                EXPECT_LT(Distance(q, QorPlacePoint(rest[p], frame)), 0.05f) << "particle " << p;
            }
        }
    }
}
} // namespace
} // namespace NZyrQorTest
