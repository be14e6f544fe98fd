// Collapse bounds and the shared shape pass: the fitted sphere, collapsed rest shapes of bodies reaching out, the
// blend toward the rest shape placed in the root frame, exempt bodies, re-centring and the shaping forces.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrQorTest
{
namespace
{
class QorCollapseBounds : public CDeformTest
{
};

TEST(QorDeformFrame, ScratchIsAlignedOnTheThreadsStackWhateverItsTopAndGivenBack)
{
    // The thread's stack starts 0 to 3 bytes past an aligned address: every scratch must lie in the stack's block
    // with the vectors' alignment, and be given back whole, so that the next scratch starts at the same place.
    CStackAllocator* const previous = GetThreadStackAllocator();
    alignas(16) static u8 block[4096 + 16];
    for (u64 offset = 0; offset < 4; ++offset)
    {
        CStackAllocator stack;
        u8* const base = block + offset;
        ASSERT_TRUE(stack.Init(base, nullptr, GetStandardAllocator(0), 4096, "scratch", 16));
        ASSERT_TRUE(SetThreadStackAllocator(&stack));
        const CVector3* first = nullptr;
        for (int pass = 0; pass < 2; ++pass)
        {
            CQorDeformScratch scratch(10);
            const auto at = reinterpret_cast<uintptr_t>(scratch.Data());
            ASSERT_NE(scratch.Data(), nullptr) << offset;
            EXPECT_EQ(at % alignof(CVector3), 0u) << offset;
            EXPECT_GE(at, reinterpret_cast<uintptr_t>(base)) << offset;
            EXPECT_LE(at + 10 * sizeof(CVector3), reinterpret_cast<uintptr_t>(base) + 4096) << offset;
            for (int i = 0; i < 10; ++i)
                scratch.Data()[i] = {1.0f, 2.0f, 3.0f};
            if (pass == 0)
            {
                first = scratch.Data();
            }
            else
            {
                EXPECT_EQ(scratch.Data(), first) << offset;
            }
        }
        SetThreadStackAllocator(previous);
        stack.Release();
    }
}

TEST(QorDeformFrame, PerIterationWeightsCompoundToTheShapeWeight)
{
    const struct
    {
        f32 weight;
        u64 iterations;
        f32 want;
    } cases[] = {{1.0f, 4, 1.0f}, {2.0f, 4, 1.0f}, {0.5f, 4, 0.1591f}, {0.5f, 1, 0.5f}, {0.0f, 4, 0.0f},
                 {-1.0f, 4, 0.0f}, {std::nanf(""), 4, 0.0f}, {0.5f, 0, 0.5f}};
    for (const auto& c : cases)
        EXPECT_NEAR(QorPerIterationWeight(c.weight, c.iterations), c.want, 1e-4f) << c.weight << " " << c.iterations;
}

TEST_F(QorCollapseBounds, AnArmReachingOutIsRolledOntoTheSphereAndItsFarthestParticleLandsOnIt)
{
    CPhBody* root = MakeBody(RootMesh());
    CPhBody* arm = MakeBody(ArmMesh(0xFFFFFFFFu));
    SQorEntity* entity = Entity(root);
    entity->bodySet->bodies.Add(arm->self);
    SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
    EXPECT_NEAR(bounds.radius, std::sqrt(0.75f), 2e-3f);
    EXPECT_NEAR(Length(bounds.centre), 0.0f, 2e-3f);

    u64 count = 0;
    const CVector3* collapsed = bounds.FindCollapsed(*arm, &count);
    ASSERT_NE(collapsed, nullptr);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(bounds.FindCollapsed(*root, &count), nullptr) << "the root keeps its own rest shape";
    const STestMesh& mesh = m_meshes.back();
    // Particles strictly inside keep their rest positions; the farthest (3, 0.1, 0) lands on the sphere.
    EXPECT_EQ(collapsed[0].x, mesh.rest[0].x);
    EXPECT_EQ(collapsed[1].y, mesh.rest[1].y);
    EXPECT_NEAR(Distance(collapsed[3], bounds.centre), bounds.radius, 1e-4f);
    for (u32 i = 2; i < 5; ++i)
    {
        EXPECT_TRUE(std::isfinite(collapsed[i].x + collapsed[i].y + collapsed[i].z));
        EXPECT_LT(Distance(collapsed[i], bounds.centre), Distance(mesh.rest[i], bounds.centre)) << i;
    }
}

TEST_F(QorCollapseBounds, AParticleExactlyAtTheRadiusIsTransformed)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
    const f32 R = bounds.radius;
    const CVector3 c = bounds.centre;
    // Particle 1 sits on the sphere off the arm's axis, so rolling moves it.
    STestMesh& mesh = Mesh({c + CVector3{0.1f, 0.0f, 0.0f}, c + CVector3{0.0f, R, 0.0f}, c + CVector3{3.0f, 0.0f, 0.0f},
                            c + CVector3{2.0f, 0.5f, 0.0f}},
                           {{0, 2, 3}, {1, 2, 3}}, 0xFFFFFFFFu);
    CPhBody* body = MakeBody(mesh);
    bounds.CollapseBody(*body, R);
    u64 count = 0;
    const CVector3* collapsed = bounds.FindCollapsed(*body, &count);
    ASSERT_NE(collapsed, nullptr);
    EXPECT_EQ(Distance(collapsed[0], mesh.rest[0]), 0.0f);
    EXPECT_GT(Distance(collapsed[1], mesh.rest[1]), 1e-3f);
}

TEST_F(QorCollapseBounds, CollisionTypesCrossingsAndRadiusDecideWhoGetsAShape)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    const CVector3* none = nullptr;
    u64 count = 0;
    {
        // Entirely outside: no triangle crosses the sphere.
        CPhBody* body = MakeBody(Mesh({{2.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}, {2.0f, 1.0f, 0.0f}}, {{0, 1, 2}}));
        SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
        bounds.CollapseBody(*body, 0.866f);
        EXPECT_EQ(bounds.FindCollapsed(*body, &count), none);
    }
    {
        // NoCollapse never collapses.
        CPhBody* body = MakeBody(ArmMesh());
        body->collisionCategory = 1u << 8;
        SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
        bounds.CollapseBody(*body, 0.866f);
        EXPECT_EQ(bounds.FindCollapsed(*body, &count), none);
    }
    {
        // Within r0 + extent only ForceCollapse collapses.
        CPhBody* body = MakeBody(ArmMesh());
        SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
        bounds.CollapseBody(*body, 10.0f);
        EXPECT_EQ(bounds.FindCollapsed(*body, &count), none);
        body->collisionCategory = 1u << 9;
        bounds.CollapseBody(*body, 10.0f);
        EXPECT_NE(bounds.FindCollapsed(*body, &count), none);
    }
    {
        // Crossing triangles without the fourth index: the normal is Y's part across the edge sum; still a shape.
        CPhBody* body = MakeBody(ArmMesh(0));
        SQorCollapseBounds bounds(*entity, 0.0f, 0.0f);
        bounds.CollapseBody(*body, 0.866f);
        const CVector3* collapsed = bounds.FindCollapsed(*body, &count);
        ASSERT_NE(collapsed, none);
        EXPECT_NEAR(Distance(collapsed[3], bounds.centre), bounds.radius, 1e-4f);
    }
    {
        // A padding that cancels the radius makes no shapes and keeps the centre and radius.
        CPhBody* body = MakeBody(ArmMesh());
        entity->bodySet->bodies.Add(body->self);
        SQorCollapseBounds bounds(*entity, -std::sqrt(0.75f) + 1e-9f, 0.0f);
        EXPECT_TRUE(bounds.shapes.IsEmpty());
        EXPECT_LT(std::fabs(bounds.radius), 1e-3f);
        bounds.CollapseBody(*body, 0.0f);
        EXPECT_TRUE(bounds.shapes.IsEmpty());
        entity->bodySet->bodies.RemoveAt(entity->bodySet->bodies.Count() - 1);
    }
    {
        // Without a root body: origin, radius 0, no shapes.
        SQorEntity* bare = m_scene->CreateEntity(~0ull, nullptr);
        SQorCollapseBounds bounds(*bare, 1.0f, 0.0f);
        EXPECT_EQ(bounds.radius, 0.0f);
        EXPECT_TRUE(bounds.shapes.IsEmpty());
    }
}

// Pairwise distances of a body's particles, to compare shapes independently of where they are placed.
std::vector<f32> Shape(const CPhBody& body)
{
    std::vector<f32> out;
    for (u64 i = 0; i < body.GetParticleCount(); ++i)
        for (u64 j = i + 1; j < body.GetParticleCount(); ++j)
            out.push_back(Distance(body.positions[i], body.positions[j]));
    return out;
}

TEST_F(QorCollapseBounds, TheShapePassPullsTowardTheRestShapeByFidelityAndSparesExemptBodies)
{
    CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
    CPhBody* exempt = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
    exempt->collisionCategory = 1u << 6;
    SQorEntity* entity = Entity(root);
    entity->bodySet->bodies.Add(exempt->self);
    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    ASSERT_NE(entity->GetCollapseBounds(), nullptr);
    const std::vector<f32> rest = Shape(*root);

    // Squash the cube and move the exempt body's particles.
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        root->positions[i].y *= 0.5f;
    exempt->positions[0].x += 0.3f;
    const std::vector<CVector3> squashed(root->positions.begin(), root->positions.end());
    const std::vector<CVector3> moved(exempt->positions.begin(), exempt->positions.end());

    entity->fidelity = 1.0f;
    entity->ApplyCustomShape();
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        EXPECT_EQ(Distance(root->positions[i], squashed[i]), 0.0f) << "fidelity 1 leaves the pass without effect";

    entity->fidelity = 0.0f;
    entity->shapeMatching = 1.0f;
    entity->ApplyCustomShape();
    const std::vector<f32> after = Shape(*root);
    for (u64 k = 0; k < rest.size(); ++k)
        EXPECT_NEAR(after[k], rest[k], 1e-4f) << "weight 1 puts the rest shape back";
    for (u64 i = 0; i < exempt->GetParticleCount(); ++i)
        EXPECT_EQ(Distance(exempt->positions[i], moved[i]), 0.0f) << "the exempt body is untouched";
}

TEST_F(QorCollapseBounds, EveryComponentsShapePassLeavesAnExemptBodyAlone)
{
    // Each component in turn on a fresh character: a root, an exempt arm and an arm of the same shape that is not
    // exempt. The component must reshape the plain arm (so its pass really ran) and leave the exempt one untouched.
    const CJson& config = m_scene->commonConfig;
    const struct SCase
    {
        const char* name;
        void (*play)(SQorEntity*, const CJson&, const SPhItemHandle&);
    } cases[] = {
        {"collapse bounds", [](SQorEntity*, const CJson&, const SPhItemHandle&) {}},
        {"stretch",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle& carrier)
         { e->PlayStretch(c, "stretch_animations|pull", carrier, {1.0f, 0.0f, 0.0f}); }},
        {"block", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateBlockAnim();
             e->PlayBlock(c, "block_animations|shield", 0.0f);
         }},
        {"squish", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateSquishAnim();
             e->PlaySquish(c, "squish_animations|wide", 0);
         }},
        {"bend", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateBendAnim();
             e->PlayBend(c, "bend_animations|lean", 0);
         }},
        {"lumpy", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateRandomShape(c, "lumps|plain");
             e->SetRandomShapeLevel(1.0f);
         }},
        {"ripple", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         { e->PlayRipple(c, "ripple_animations|flat", {1.0f, 0.0f, 0.0f}); }},
    };
    for (const SCase& c : cases)
    {
        CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
        CPhBody* plain = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
        CPhBody* exempt = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
        exempt->collisionCategory = 1u << 6;
        CPhBody* carrier = MakeBody(RootMesh(), {5.0f, 4.0f, 0.0f});
        SQorEntity* entity = Entity(root);
        entity->bodySet->bodies.Add(plain->self);
        entity->bodySet->bodies.Add(exempt->self);
        entity->shapeMatching = entity->shapeMatching2 = 1.0f;
        entity->CreateCollapseBounds(config, "rigid_collapse");
        c.play(entity, config, carrier->self);
        // Both arms pushed off their rest pose by the same amount.
        for (CPhBody* arm : {plain, exempt})
            for (u64 i = 0; i < arm->GetParticleCount(); ++i)
                arm->positions[i] = arm->positions[i] + CVector3{0.05f * static_cast<f32>(i), 0.3f, -0.2f};
        const std::vector<CVector3> plainBefore(plain->positions.begin(), plain->positions.end());
        const std::vector<CVector3> exemptBefore(exempt->positions.begin(), exempt->positions.end());
        for (int step = 0; step < 3; ++step)
        {
            entity->UpdateDeformableShapes(0.1f);
            entity->PrepareCustomShape();
            entity->ApplyCustomShape();
        }
        f32 plainMoved = 0.0f;
        for (u64 i = 0; i < plain->GetParticleCount(); ++i)
            plainMoved = std::max(plainMoved, Distance(plain->positions[i], plainBefore[i]));
        EXPECT_GT(plainMoved, 1e-3f) << c.name << ": the pass ran on the plain arm";
        for (u64 i = 0; i < exempt->GetParticleCount(); ++i)
            EXPECT_EQ(Distance(exempt->positions[i], exemptBefore[i]), 0.0f) << c.name << " particle " << i;
    }
}

TEST_F(QorCollapseBounds, ThePassFramesTheRootLikeItsOwnFitFarFromWhereItWasLast)
{
    // A root turned and carried far from the centre it last had, its particles jittered off the rigid pose.
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    entity->shapeMatching = entity->shapeMatching2 = 0.0f;
    CVector4 turn;
    const CVector3 axis = {1.0f, 2.0f, -0.5f};
    QuatFromAxisAngle(&turn, 0.9f, axis * (1.0f / Length(axis)));
    u64 n = 0;
    const CVector3* rest = QorBodyRestPositions(*root, &n);
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 turned;
        QuatRotateVector(&turned, rest[i], turn);
        const f32 jitter = 0.02f * static_cast<f32>(static_cast<i64>(i % 5) - 2);
        root->positions[i] = turned + CVector3{120.0f + jitter, -35.0f, 64.0f - jitter};
    }
    const std::vector<CVector3> placed(root->positions.begin(), root->positions.end());
    const CMatrix44d coldStart = root->fitState;
    root->UpdateFrame();
    const CVector3 centre = root->centre;
    const CVector4 b = root->orientation;
    root->centre = root->referenceCentre = {0.0f, 0.0f, 0.0f};
    root->orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    root->fitState = coldStart;
    entity->GetCollapseBounds()->ApplyShape();
    EXPECT_NEAR(Distance(root->centre, centre), 0.0f, 1e-4f);
    EXPECT_NEAR(Distance(root->referenceCentre, centre), 0.0f, 1e-4f);
    const CVector4 a = root->orientation;
    EXPECT_NEAR(std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w), 1.0f, 1e-6f);
    for (u64 i = 0; i < n; ++i)
        EXPECT_EQ(Distance(root->positions[i], placed[i]), 0.0f) << "weight 0 moves nothing";
}

TEST_F(QorCollapseBounds, HalfWeightCompoundsOverTheZonesIterations)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    SQorCollapseBounds& bounds = *entity->GetCollapseBounds();
    const u64 n = QorZoneIterations(*root);
    entity->shapeMatching = 0.5f;
    // Each particle moves by the per-iteration weight from where it was toward its rest position in the frame.
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        root->positions[i] = root->positions[i] + CVector3{0.1f, -0.2f, 0.05f} * static_cast<f32>(i % 3);
    const std::vector<CVector3> before(root->positions.begin(), root->positions.end());
    bounds.ApplyShape();
    const f32 w = QorPerIterationWeight(0.5f, n);
    ASSERT_GT(w, 0.0f);
    ASSERT_LT(w, 0.5f);
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
    {
        const CVector3 want = before[i] * (1.0f - w) + QorPlacePoint(m_meshes.back().rest[i], bounds.frame) * w;
        EXPECT_NEAR(Distance(root->positions[i], want), 0.0f, 1e-5f) << i;
    }
}

// The pass runs four particles at a time and the last n % 4 one by one: both give every particle the bits of the
// one-particle rule, position (1 - w) + rest placed by the frame scaled by w, for a root of eleven particles.
TEST_F(QorCollapseBounds, FourAtATimeAndOneByOneGiveTheSameBits)
{
    std::vector<CVector3> points;
    for (u32 i = 0; i < 11; ++i)
        points.push_back({0.3f * std::cos(0.7f * static_cast<f32>(i)), 0.11f * static_cast<f32>(i) - 0.5f,
                          0.4f * std::sin(1.3f * static_cast<f32>(i))});
    STestMesh& mesh = Mesh(points, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {8, 9, 10}});
    CPhBody* root = MakeBody(mesh, {1.0f, 3.0f, -2.0f});
    SQorEntity* entity = Entity(root);
    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    SQorCollapseBounds& bounds = *entity->GetCollapseBounds();
    entity->shapeMatching = entity->shapeMatching2 = 0.3f;
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        root->positions[i] = root->positions[i] + CVector3{0.13f, -0.21f, 0.07f} * static_cast<f32>(i % 5);
    const std::vector<CVector3> before(root->positions.begin(), root->positions.end());
    bounds.ApplyShape();
    const f32 w = bounds.weight;
    ASSERT_GT(w, 0.0f);
    CMatrix34 scaled = bounds.frame;
    for (f32& x : scaled.m)
        x *= w;
    ASSERT_EQ(root->GetParticleCount(), 11u);
    for (u64 i = 0; i < 11; ++i)
    {
        const CVector3 target = QorPlacePoint(mesh.rest[i], scaled);
        const CVector3 p = before[i];
        const CVector3 want = {p.x * (1.0f - w) + target.x, p.y * (1.0f - w) + target.y,
                               p.z * (1.0f - w) + target.z};
        EXPECT_EQ(root->positions[i].x, want.x) << i;
        EXPECT_EQ(root->positions[i].y, want.y) << i;
        EXPECT_EQ(root->positions[i].z, want.z) << i;
    }
}

// Characters shaped in blocks (every fit, then every eigen solve, then every application) against the same
// characters shaped one by one, over two passes (the second warm-starts from the first): the same bits for every
// particle, centre and orientation. Block counts that fill a block, leave a tail and span several blocks; each
// character differs (skew, an arm that gets a collapsed shape, no bounds, full fidelity, a NaN particle, a
// running ripple), and the job, which prepares and applies in blocks over customShapeIds, must agree too.
TEST_F(QorCollapseBounds, ShapingInBlocksGivesTheBitsOfShapingOneByOne)
{
    STestMesh& rootMesh = RootMesh();
    STestMesh& armMesh = ArmMesh(0xFFFFFFFFu);
    struct SCharacter
    {
        SQorEntity* entity;
        std::vector<CPhBody*> bodies;
    };
    const auto make = [&](u32 i)
    {
        const CVector3 at = {0.5f * static_cast<f32>(i), 1.0f, -0.25f * static_cast<f32>(i)};
        SCharacter c;
        CPhBody* root = MakeBody(rootMesh, at);
        c.entity = Entity(root);
        c.bodies.push_back(root);
        if (i % 3 == 0)
        {
            CPhBody* arm = MakeBody(armMesh, at);
            c.entity->bodySet->bodies.Add(arm->self);
            c.bodies.push_back(arm);
        }
        for (u64 p = 0; p < root->GetParticleCount(); ++p)
            root->positions[p] = root->positions[p] + CVector3{0.03f, -0.05f, 0.02f} * static_cast<f32>((p + i) % 7);
        if (i % 5 == 2)
            root->positions[3].y = std::nanf("");
        c.entity->shapeMatching = 0.4f + 0.05f * static_cast<f32>(i % 4);
        c.entity->shapeMatching2 = 0.3f;
        c.entity->fidelity = i % 7 == 4 ? 1.0f : 0.25f;
        if (i % 4 != 1)
            c.entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
        if (i % 6 == 5)
            c.entity->PlayRipple(m_scene->commonConfig, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
        return c;
    };
    const auto state = [](const SCharacter& c)
    {
        std::vector<f32> out;
        for (const CPhBody* body : c.bodies)
        {
            for (u64 p = 0; p < body->GetParticleCount(); ++p)
                out.insert(out.end(), {body->positions[p].x, body->positions[p].y, body->positions[p].z});
            out.insert(out.end(), {body->centre.x, body->centre.y, body->centre.z, body->orientation.x,
                                   body->orientation.y, body->orientation.z, body->orientation.w});
        }
        return out;
    };
    for (const u32 count : {1u, 3u, kQorShapeBlock, kQorShapeBlock + 1, 2 * kQorShapeBlock + 3})
    {
        std::vector<SCharacter> single, blocked, job;
        std::vector<SQorEntity*> entities;
        m_scene->customShapeIds.Clear();
        for (u32 i = 0; i < count; ++i)
        {
            single.push_back(make(i));
            blocked.push_back(make(i));
            job.push_back(make(i));
            entities.push_back(blocked.back().entity);
            m_scene->customShapeIds.Add(job.back().entity->id);
        }
        const std::vector<f32> start = state(single[0]);
        for (int pass = 0; pass < 2; ++pass)
        {
            for (const SCharacter& c : single)
            {
                c.entity->PrepareCustomShape();
                c.entity->ApplyCustomShape();
            }
            for (SQorEntity* entity : entities)
                entity->PrepareCustomShape();
            QorApplyCustomShapes(entities.data(), count);
            m_scene->RunCustomShapeJob(nullptr);
        }
        for (u32 i = 0; i < count; ++i)
        {
            const std::vector<f32> want = state(single[i]);
            for (const std::vector<f32>& got : {state(blocked[i]), state(job[i])})
            {
                ASSERT_EQ(got.size(), want.size()) << count << " " << i;
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(f32)), 0) << count << " " << i;
            }
        }
        // The first character moved: the passes ran (ones that applied nothing would agree as well).
        EXPECT_NE(std::memcmp(state(single[0]).data(), start.data(), start.size() * sizeof(f32)), 0) << count;
    }
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// Placing four packed points at once spreads each point's x, y and z over the lanes its floats take: every float
// must carry the bits QorPlacePoint gives that point, whatever the matrix (a wrong lane pattern mixes points or
// components and shows up here, not as a small error).
TEST(QorDeformSimd, PackedPlacementGivesEachPointTheBitsOfThePointByPointMap)
{
    const CMatrix34 matrices[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {{0.36f, -0.48f, 0.8f, 0.8f, 0.6f, 0.0f, -0.48f, 0.64f, 0.6f, 1.5f, -2.25f, 3.125f}},
        {{2.0f, 3.0f, 5.0f, 7.0f, 11.0f, 13.0f, 17.0f, 19.0f, 23.0f, 29.0f, 31.0f, 37.0f}},
        {{-1e-3f, 1e3f, 0.1f, 0.3f, -7.5f, 1e-7f, 4.0f, 0.25f, -0.75f, 1e4f, -1e-4f, 0.0f}},
    };
    const CVector3 points[8] = {{0.1f, 0.2f, 0.3f},      {-1.7f, 2.9f, 0.01f}, {3.3f, -0.4f, 5.5f}, {0.7f, 0.11f, -9.0f},
                                {1e-5f, -1e5f, 2.5f},    {0.0f, -0.0f, 1.0f},  {6.1f, 6.2f, 6.3f}, {-0.3f, 0.9f, 0.27f}};
    for (const CMatrix34& m : matrices)
    {
        const SQorPackedMatrix packed = QorPackedMatrix(m);
        for (int first = 0; first <= 4; first += 4)
        {
            alignas(16) f32 out[12];
            const SQorPacked3 placed = QorPlacePacked(points + first, packed);
            _mm_store_ps(out, placed.a);
            _mm_store_ps(out + 4, placed.b);
            _mm_store_ps(out + 8, placed.c);
            for (int i = 0; i < 4; ++i)
            {
                const CVector3 want = QorPlacePoint(points[first + i], m);
                EXPECT_EQ(out[i * 3], want.x) << first + i;
                EXPECT_EQ(out[i * 3 + 1], want.y) << first + i;
                EXPECT_EQ(out[i * 3 + 2], want.z) << first + i;
            }
        }
    }
}
#endif

TEST_F(QorCollapseBounds, RecentringKeepsTheRootCentreAndNoBoundsMeansNoShapePass)
{
    CPhBody* root = MakeBody(RootMesh(), {1.0f, 2.0f, 3.0f});
    CPhBody* arm = MakeBody(ArmMesh(0xFFFFFFFFu), {1.0f, 2.0f, 3.0f});
    SQorEntity* entity = Entity(root);
    entity->bodySet->bodies.Add(arm->self);
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        root->positions[i].x += 0.1f * static_cast<f32>(i);
    const std::vector<CVector3> skewed(root->positions.begin(), root->positions.end());

    entity->ApplyCustomShape();
    for (u64 i = 0; i < root->GetParticleCount(); ++i)
        EXPECT_EQ(Distance(root->positions[i], skewed[i]), 0.0f) << "no collapse bounds, no shape pass";

    entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    root->UpdateCentre();
    const CVector3 before = root->centre;
    struct CPushRule final : IQorDeformRule
    {
        void WriteBody(CPhBody& body, const CVector3*, u64 n) override
        {
            for (u64 i = 0; i < n; ++i)
                body.positions[i] = body.positions[i] + CVector3{0.5f, -0.25f, 2.0f} * static_cast<f32>(i);
        }
    } push;
    QorApplyToEntityBodies(*entity->GetCollapseBounds(), push, true);
    root->UpdateCentre();
    EXPECT_NEAR(Distance(root->centre, before), 0.0f, 1e-5f);
}

TEST_F(QorCollapseBounds, TetherAndPlaneMoveTheBodiesByTheirStrength)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    auto centre = [&] { root->UpdateCentre(); return root->centre; };

    const struct
    {
        f32 distance, want;
    } tethers[] = {{4.0f, 1.0f}, {1.5f, 0.0f}};
    for (const auto& t : tethers)
    {
        const CVector3 start = centre();
        entity->tetherAnchor = start + CVector3{t.distance, 5.0f, 0.0f};
        entity->tetherSlack = 2.0f;
        entity->tetherStrength = 0.5f;
        entity->ApplyShapingForces();
        EXPECT_NEAR(centre().x - start.x, t.want, 1e-5f) << t.distance;
        EXPECT_NEAR(centre().y, start.y, 1e-5f) << "without the 3-D flag height is ignored";
    }
    entity->tetherStrength = 0.0f;

    const CVector3 start = centre();
    entity->planeStrength = 0.25f;
    entity->planeNormal = {0.0f, 1.0f, 0.0f};
    entity->planePoint = start - CVector3{0.0f, 2.0f, 0.0f};
    entity->planeMin = entity->planeMax = 0.0f;
    entity->ApplyShapingForces();
    EXPECT_NEAR(centre().y - start.y, -0.5f, 1e-5f) << "a window [0, 0] pulls the centre by the strength";
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorCollapseBounds, ANetworkedEntityBelowFullFidelityGetsBoundsAndJoinsTheCustomShapeJob)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    entity->fidelity = 1.0f;
    entity->SetFidelityTarget(1.0f, -1.0f);
    EXPECT_EQ(entity->GetCollapseBounds(), nullptr) << "full fidelity needs none";
    entity->SetFidelityTarget(0.0f, -1.0f);
    EXPECT_EQ(entity->GetCollapseBounds(), nullptr) << "only networked entities get them on demand";
    entity->flags |= SQorEntity::kFlagNetworked;
    entity->SetFidelityTarget(0.0f, -1.0f);
    ASSERT_NE(entity->GetCollapseBounds(), nullptr);
    ASSERT_EQ(m_scene->customShapeIds.Count(), 1u);
    EXPECT_EQ(m_scene->customShapeIds[0], entity->id);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST(QorCollapseNormal, WithoutANormalSumTheUpAxisAcrossTheEdgeSumServes)
{
    const f32 r = std::sqrt(0.5f);
    const struct
    {
        CVector3 m, e;
        bool ok;
        CVector3 want;
    } cases[] = {
        {{0, 0, 3}, {1, 0, 0}, true, {0, 0, 1}},     // the normal sum wins
        {{0, 0, 0}, {2, 0, 0}, true, {0, 1, 0}},     // (0, 1, 0) across x
        {{0, 0, 0}, {1, 1, 0}, true, {-r, r, 0}},    // its part across a diagonal edge sum
        {{0, 0, 0}, {0, 5, 0}, true, {0, 0, 1}},     // parallel to (0, 1, 0): (0, 0, 1) instead
        {{0, 0, 0}, {0, 0, 0}, false, {0, 0, 0}},    // nothing crosses
    };
    for (const auto& c : cases)
    {
        CVector3 n = {9, 9, 9};
        ASSERT_EQ(SQorCollapseBounds::CollapseNormal(c.m, c.e, &n), c.ok);
        if (c.ok)
        {
            EXPECT_NEAR(Distance(n, c.want), 0.0f, 1e-6f) << c.e.x << " " << c.e.y << " " << c.e.z;
        }
    }
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
// Moves every particle of body off where it is by an amount of its own.
void PushOff(CPhBody* body)
{
    for (u64 i = 0; i < body->GetParticleCount(); ++i)
        body->positions[i] = body->positions[i] + CVector3{0.05f * static_cast<f32>(i), 0.3f, -0.2f};
}

f32 LargestMove(const CPhBody* body, const std::vector<CVector3>& before)
{
    f32 moved = 0.0f;
    for (u64 i = 0; i < body->GetParticleCount(); ++i)
        moved = std::max(moved, Distance(body->positions[i], before[i]));
    return moved;
}

TEST_F(QorCollapseBounds, ThePassShapesEveryBodyItsListResolvesWhateverTheListsLengthAndSkipsTheRest)
{
    // For one arm and for twenty (more than the pass resolves up front): the same character built twice, the second
    // time with a handle of a body that is gone and an empty handle before the first arm and after the middle one.
    // Every arm must be shaped, and the handles that resolve to nothing must change no bit.
    for (const u32 arms : {1u, 20u})
    {
        std::vector<CVector3> shaped[2];
        for (int run = 0; run < 2; ++run)
        {
            CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
            SQorEntity* entity = Entity(root);
            entity->shapeMatching = entity->shapeMatching2 = 0.5f;
            std::vector<CPhBody*> bodies;
            for (u32 a = 0; a < arms; ++a)
            {
                bodies.push_back(MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f}));
                if (run == 1 && (a == 0 || a == arms / 2))
                {
                    SPhItemHandle gone = bodies.back()->self;
                    gone.serial += 1;
                    entity->bodySet->bodies.Add(gone);
                    entity->bodySet->bodies.Add(kPhNullHandle);
                }
                entity->bodySet->bodies.Add(bodies.back()->self);
            }
            entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
            ASSERT_NE(entity->GetCollapseBounds(), nullptr);
            for (CPhBody* arm : bodies)
                PushOff(arm);
            std::vector<std::vector<CVector3>> before;
            for (CPhBody* arm : bodies)
                before.emplace_back(arm->positions.begin(), arm->positions.end());
            entity->ApplyCustomShape();
            for (u32 a = 0; a < arms; ++a)
            {
                EXPECT_GT(LargestMove(bodies[a], before[a]), 1e-3f) << arms << " arms, run " << run << ", arm " << a;
                shaped[run].insert(shaped[run].end(), bodies[a]->positions.begin(), bodies[a]->positions.end());
            }
        }
        ASSERT_EQ(shaped[0].size(), shaped[1].size());
        for (u64 i = 0; i < shaped[0].size(); ++i)
            EXPECT_EQ(std::memcmp(&shaped[0][i], &shaped[1][i], sizeof(CVector3)), 0) << arms << " arms, particle " << i;
    }
}

TEST_F(QorCollapseBounds, TheExemptCategoryFollowsTheConfigurationWhenItIsRebuilt)
{
    // Two arms in categories 6 and 5; the exempt category switches between them (and back) with the configuration
    // rebuilt in between: each pass must spare the arm of the category in force and shape the other.
    CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
    CPhBody* six = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
    CPhBody* five = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
    six->collisionCategory = 1u << 6;
    five->collisionCategory = 1u << 5;
    SQorEntity* entity = Entity(root);
    entity->bodySet->bodies.Add(six->self);
    entity->bodySet->bodies.Add(five->self);
    entity->shapeMatching = entity->shapeMatching2 = 1.0f;
    CJson& config = m_scene->commonConfig;
    entity->CreateCollapseBounds(config, "rigid_collapse");
    ASSERT_NE(entity->GetCollapseBounds(), nullptr);
    const struct
    {
        i64 exemptBit;
        CPhBody* spared;
        CPhBody* shaped;
    } cases[] = {{6, six, five}, {5, five, six}, {6, six, five}};
    for (const auto& c : cases)
    {
        config.DropCache();
        ASSERT_EQ(config.SetInt("collisiontypes|RigidExempt", c.exemptBit), kOk);
        ASSERT_EQ(config.BuildCache(), kOk);
        PushOff(c.spared);
        PushOff(c.shaped);
        const std::vector<CVector3> spared(c.spared->positions.begin(), c.spared->positions.end());
        const std::vector<CVector3> shaped(c.shaped->positions.begin(), c.shaped->positions.end());
        entity->ApplyCustomShape();
        EXPECT_EQ(LargestMove(c.spared, spared), 0.0f) << "exempt bit " << c.exemptBit;
        EXPECT_GT(LargestMove(c.shaped, shaped), 1e-3f) << "exempt bit " << c.exemptBit;
    }
}

TEST_F(QorCollapseBounds, ARunningAnimationHoldsTheCollapsePassOffAndAnIdleComponentDoesNot)
{
    // One character per case with collapse bounds and one component just started: while the component deforms the
    // entity the collapse pass must leave a pushed-off root where it is; a component that is present but idle (a lumpy shape
    // below full level, a ripple) or none at all lets it pull the root back.
    const CJson& config = m_scene->commonConfig;
    const struct SCase
    {
        const char* name;
        void (*play)(SQorEntity*, const CJson&, const SPhItemHandle&);
        bool holdsOff;
    } cases[] = {
        {"none", [](SQorEntity*, const CJson&, const SPhItemHandle&) {}, false},
        {"stretch",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle& carrier)
         { e->PlayStretch(c, "stretch_animations|pull", carrier, {1.0f, 0.0f, 0.0f}); },
         true},
        {"block",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateBlockAnim();
             e->PlayBlock(c, "block_animations|shield", 0.0f);
         },
         true},
        {"squish",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateSquishAnim();
             e->PlaySquish(c, "squish_animations|wide", 0);
         },
         true},
        {"bend",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateBendAnim();
             e->PlayBend(c, "bend_animations|lean", 0);
         },
         true},
        {"lumpy at full level",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateRandomShape(c, "lumps|plain");
             e->SetRandomShapeLevel(1.0f);
         },
         true},
        {"lumpy at half level",
         [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         {
             e->CreateRandomShape(c, "lumps|plain");
             e->SetRandomShapeLevel(0.5f);
         },
         false},
        {"ripple", [](SQorEntity* e, const CJson& c, const SPhItemHandle&)
         { e->PlayRipple(c, "ripple_animations|flat", {1.0f, 0.0f, 0.0f}); },
         false},
    };
    for (const SCase& c : cases)
    {
        CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
        CPhBody* carrier = MakeBody(RootMesh(), {5.0f, 4.0f, 0.0f});
        SQorEntity* entity = Entity(root);
        entity->shapeMatching = entity->shapeMatching2 = 1.0f;
        entity->CreateCollapseBounds(config, "rigid_collapse");
        ASSERT_NE(entity->GetCollapseBounds(), nullptr);
        c.play(entity, config, carrier->self);
        EXPECT_EQ(SQorCollapseBounds::CanApplyTo(*entity, root), !c.holdsOff) << c.name;
        PushOff(root);
        const std::vector<CVector3> before(root->positions.begin(), root->positions.end());
        entity->ApplyCustomShape();
        if (c.holdsOff)
            EXPECT_EQ(LargestMove(root, before), 0.0f) << c.name;
        else
            EXPECT_GT(LargestMove(root, before), 1e-3f) << c.name;
    }
}
} // namespace
TEST_F(QorCollapseBounds, ThePassShapesABodyExactlyWhenThePhysicsSimulatesIt)
{
    // An arm set up each way beside the root (its parent, if any, a spare body outside the entity): the pass must
    // shape it exactly when the body's own simulated test says so, whichever way the answer is reached.
    enum EParent
    {
        kNoParent,
        kEnabledParent,
        kDisabledParent
    };
    const struct
    {
        const char* name;
        u32 behaviourFlags;
        bool enabled;
        EParent parent;
        bool zoneInFrame;
        bool shaped;
    } cases[] = {
        {"plain", 0, true, kNoParent, false, true},
        {"disabled behaviour", CPhBody::kBehaviourDisabled, true, kNoParent, false, false},
        {"not enabled", 0, false, kNoParent, false, false},
        {"under an enabled parent", 0, true, kEnabledParent, false, true},
        {"under a disabled parent", 0, true, kDisabledParent, false, false},
        {"in a frame", 0, true, kNoParent, true, true},
        {"weightless in a frame", CPhBody::kBehaviourWeightZero, true, kNoParent, true, false},
        {"weightless outside a frame", CPhBody::kBehaviourWeightZero, true, kNoParent, false, true},
    };
    for (const auto& c : cases)
    {
        CPhBody* root = MakeBody(RootMesh(), {0.0f, 4.0f, 0.0f});
        CPhBody* arm = MakeBody(ArmMesh(), {0.0f, 4.0f, 0.0f});
        CPhBody* spare = MakeBody(ArmMesh(), {0.0f, 9.0f, 0.0f});
        SQorEntity* entity = Entity(root);
        entity->bodySet->bodies.Add(arm->self);
        entity->shapeMatching = entity->shapeMatching2 = 0.5f;
        entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
        ASSERT_NE(entity->GetCollapseBounds(), nullptr);
        arm->params.behaviourFlags |= c.behaviourFlags;
        arm->SetEnabledFlag(c.enabled);
        if (c.parent != kNoParent)
        {
            arm->parent = spare->self;
            spare->SetEnabledFlag(c.parent == kEnabledParent);
        }
        if (c.zoneInFrame)
            m_zone->zoneFlags |= CPhZone::kZoneFlagInFrame;
        ASSERT_EQ(arm->IsSimulatedIn(m_zone), c.shaped) << c.name;
        PushOff(arm);
        const std::vector<CVector3> before(arm->positions.begin(), arm->positions.end());
        entity->ApplyCustomShape();
        m_zone->zoneFlags &= ~CPhZone::kZoneFlagInFrame;
        if (c.shaped)
        {
            EXPECT_GT(LargestMove(arm, before), 1e-3f) << c.name;
        }
        else
        {
            EXPECT_EQ(LargestMove(arm, before), 0.0f) << c.name;
        }
    }
}

} // namespace NZyrQorTest
