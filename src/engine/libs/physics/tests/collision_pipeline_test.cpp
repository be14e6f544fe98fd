#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/body_step_harness.h"
#include "physics/collision_objects.h"
#include "physics/feature_bounds.h"

#include <atomic>
#include <cmath>
#include <map>
#include <utility>

using namespace NZyrEngine;

namespace
{
constexpr u32 kCollides = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;

// Counts the blocks taken through it and passes everything to the standard allocator.
class CCountingAllocator : public CAllocator
{
public:
    void* Allocate(u64 size) override { return Count(Inner()->Allocate(size)); }
    void* Reallocate(void* block, u64 size) override { return Count(Inner()->Reallocate(block, size)); }
    void* AllocateZeroed(u64 count, u64 size) override { return Count(Inner()->AllocateZeroed(count, size)); }
    void* ReallocateZeroed(void* block, u64 count, u64 size) override
    {
        return Count(Inner()->ReallocateZeroed(block, count, size));
    }
    void* AllocateAligned(u64 alignment, u64 size) override { return Count(Inner()->AllocateAligned(alignment, size)); }
    void Free(void* block) override { Inner()->Free(block); }
    void FreeAligned(void* block) override { Inner()->FreeAligned(block); }
    u64 GetUsedBytes() override { return Inner()->GetUsedBytes(); }
    u64 GetFreeBytes() override { return Inner()->GetFreeBytes(); }
    const char* GetStats(SAllocatorStats* stats) override { return Inner()->GetStats(stats); }
    void Validate() override { Inner()->Validate(); }
    u64 GetBlockSize(void* block) override { return Inner()->GetBlockSize(block); }
    bool Owns(const void* pointer, u64 size) override { return Inner()->Owns(pointer, size); }
    std::atomic<u64> blocks{0};

private:
    static CAllocator* Inner() { return GetStandardAllocator(0); }
    void* Count(void* p)
    {
        blocks.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
};

// Fills in the sides of a mesh's triangles (an edge per distinct side, its adjacent triangles) and the owner maps
// (the first triangle that holds a particle or a side owns it). Called after STestMesh::Finish.
struct SConnectedMesh
{
    STestMesh mesh;
    std::vector<u32> particleOwners;
    std::vector<u32> edgeOwners;

    void Connect()
    {
        std::map<std::pair<u32, u32>, u32> sides;
        mesh.edges.clear();
        particleOwners.assign(mesh.rest.size(), 0xFFFFFFFFu);
        for (u32 t = 0; t < mesh.triangles.size(); ++t)
        {
            SPhMeshTriangle& tri = mesh.triangles[t];
            for (u32 k = 0; k < 3; ++k)
            {
                const u32 a = tri.vertex[k], b = tri.vertex[(k + 1) % 3];
                const std::pair<u32, u32> key = {a < b ? a : b, a < b ? b : a};
                auto it = sides.find(key);
                if (it == sides.end())
                {
                    it = sides.emplace(key, static_cast<u32>(mesh.edges.size())).first;
                    mesh.edges.push_back({{a, b}, {t, SPhMeshEdge::kNoTriangle}});
                    edgeOwners.push_back(t);
                }
                else
                    mesh.edges[it->second].triangle[1] = t;
                tri.edge[k] = it->second;
                if (particleOwners[tri.vertex[k]] == 0xFFFFFFFFu)
                    particleOwners[tri.vertex[k]] = t;
            }
        }
        mesh.Finish(0);
        mesh.desc.particleIndexTable = {particleOwners.data(), static_cast<u32>(particleOwners.size()), 0};
        mesh.desc.edgeIndexTable = {edgeOwners.data(), static_cast<u32>(edgeOwners.size()), 0};
    }
};

class CCollisionPipelineTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        scope = new CAllocatorScope(&counting);
        CBodyTest::SetUp();
        ASSERT_TRUE(stack.ok);
        // The floor: the square [-2, 2] x [-2, 2] at y = 0 in two triangles; triangle 0 holds x > z.
        floor.mesh.rest = {{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}};
        floor.mesh.AddTriangle(0, 1, 2);
        floor.mesh.AddTriangle(0, 2, 3);
        floor.Connect();
        // The dropper: a fan of two triangles around particle 0 (owned by triangle 0), the others a unit higher.
        dropper.mesh.rest = {{0, 0, 0}, {0.3f, 1, 0.2f}, {-0.3f, 1, 0.2f}, {0, 1, -0.3f}};
        dropper.mesh.AddTriangle(0, 1, 2);
        dropper.mesh.AddTriangle(0, 2, 3);
        dropper.Connect();
        CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.02f);
        pipeline = Zone()->pipelineA;
        pipeline.broad->SetOptions(CPhBroadPhase::kOptionSwept | CPhBroadPhase::kOptionSearchDynamic |
                                   CPhBroadPhase::kOptionSearchStatic);
    }
    void TearDown() override
    {
        CBodyTest::TearDown();
        delete scope;
    }

    // A fixed floor whose triangles meet particles.
    CPhBody* MakeFloor(u32 extraFlags = 0)
    {
        CPhBody* body = Body(MakeBody(floor.mesh, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide |
                                                           kCollides | extraFlags));
        // As body creation does: the cell grids are built, which bounds the triangles at the zone's stamp.
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return body;
    }

    // The dropper moving by its own particles' start and end: particle 0 from start0 to end0, the others from their
    // rest places moved by lift at the start and by lift + (end0 - start0) at the end; on the active list, in the
    // dynamic grid, with swept bounds.
    CPhBody* MakeDropper(const CVector3& start0, const CVector3& end0, u32 extraFlags = 0)
    {
        CPhBody* body = Body(MakeBody(dropper.mesh, CPhBody::kStateParticlesCollide | kCollides | extraFlags));
        const CVector3 lift = {start0.x, start0.y, start0.z};
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->sweepStart[i] = i == 0 ? start0 : dropper.mesh.rest[i] + lift;
            body->positions[i] = i == 0 ? end0 : body->sweepStart[i] + (end0 - start0);
        }
        Activate(body);
        return body;
    }

    // Bounds of the step (start, end, their union) and grid entry by the union; on the active list.
    void Activate(CPhBody* body)
    {
        SPhDop18 start, end;
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            start.AddPoint(body->sweepStart[i]);
            end.AddPoint(body->positions[i]);
        }
        start.Grow(CPhBody::kBoundsMargin);
        end.Grow(CPhBody::kBoundsMargin);
        body->RemoveFromGrid();
        body->stepStartBounds = start;
        body->previousBounds = end;
        body->bounds = SPhDop18::Merge(start, end);
        body->EnterGrid();
        Zone()->activeBodies.Add(body->self.index);
    }

    u64 Pass() { return pipeline.RunPass(); }

    CCountingAllocator counting;
    CAllocatorScope* scope = nullptr;
    CThreadStack stack;
    SConnectedMesh floor;
    SConnectedMesh dropper;
    SPhPipeline pipeline;
};
} // namespace

TEST_F(CCollisionPipelineTest, AParticleFallingOntoTheFloorIsMetAtItsTimeOfImpactAndLeftAbove)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    ASSERT_EQ(Pass(), 1u);
    CArray<SPhParticleTriangleContact>& records = pipeline.narrow->GetParticleTriangleContacts();
    SPhParticleTriangleContact& c = records[0];
    EXPECT_EQ(c.bodyA, drop);
    EXPECT_EQ(c.particleIndex, 0u);
    EXPECT_EQ(c.triangleIndex, 0u);
    EXPECT_EQ(c.flags & SPhParticleTriangleContact::kFlagFixedTriangle, SPhParticleTriangleContact::kFlagFixedTriangle);
    EXPECT_NEAR(c.startDistance * c.startDistance, 0.01f, 1e-6f);
    EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
    EXPECT_NE(c.flags & SPhParticleTriangleContact::kFlagImpact, 0u);
    c.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.5f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].z, -0.7f, 1e-6f);
    EXPECT_FLOAT_EQ(c.earliestTime, 0.5f);
    EXPECT_NEAR(drop->positions[1].y, 0.9f, 1e-6f) << "particle mode moves only the touching particle";
}

TEST_F(CCollisionPipelineTest, InfiniteFrictionStopsTheSlideAtTheContactPoint)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.1f, 0.1f, -0.5f}, {0.3f, -0.1f, -0.5f}, CPhBody::kStateInfiniteFriction);
    ASSERT_EQ(Pass(), 1u);
    SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
    EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
    c.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.2f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].z, -0.5f, 1e-6f);
    // Without friction the slide goes on to x = 0.3.
    drop->params.stateFlags &= ~CPhBody::kStateInfiniteFriction;
    drop->positions[0] = {0.3f, -0.1f, -0.5f};
    SPhParticleTriangleContact again = c;
    again.FindTimeOfImpact();
    again.Solve();
    EXPECT_NEAR(drop->positions[0].x, 0.3f, 1e-6f);
    EXPECT_NEAR(drop->positions[0].y, 0.0003f, 1e-6f);
}

TEST_F(CCollisionPipelineTest, TimesOfImpactAtRestAndAfterATeleport)
{
    MakeFloor();
    struct SCase
    {
        const char* name;
        f32 y0, y1;
        bool teleported;
        bool fullCorrection;
        f32 expected;
    };
    const f32 inf = HUGE_VALF;
    const SCase cases[] = {
        {"resting at the end is found at 1", 0.5f, 0.00005f, false, false, 1.0f},
        {"a crossing at 0.5", 0.4f, -0.4f, false, false, 0.5f},
        {"teleported: the search ends at the frame fraction 0.25", 0.4f, -0.4f, true, false, inf},
        {"teleported: on the plane at the frame fraction", 0.2f, -0.6f, true, false, 0.25f},
        {"teleported with full correction", 0.4f, -0.4f, true, true, 0.5f},
    };
    for (const SCase& s : cases)
    {
        CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.005f);
        Zone()->requestDt = 0.005f;
        Zone()->bodyFlags = s.fullCorrection ? CPhZone::kBodyFlagFullTeleportCorrection : 0u;
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        CPhBody* drop = MakeDropper({0.5f, s.y0, -0.7f}, {0.5f, s.y1, -0.7f},
                                    s.teleported ? CPhBody::kStatePreviousTeleported : 0u);
        ASSERT_EQ(Pass(), 1u) << s.name;
        SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
        EXPECT_FLOAT_EQ(c.FindTimeOfImpact(), s.expected) << s.name;
        drop->SetEnabled(false, true);
    }
}

TEST_F(CCollisionPipelineTest, DominanceDecidesWhichSideMoves)
{
    struct SCase
    {
        f32 dropper, floor;
        bool dropperMoves, floorMoves;
    };
    const SCase cases[] = {{1, 2, true, false}, {3, 2, false, true}, {2, 2, true, true}};
    for (const SCase& s : cases)
    {
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        // A movable floor that stays still in the step.
        CPhBody* ground = Body(MakeBody(floor.mesh, CPhBody::kStateTrianglesCollide | kCollides));
        Activate(ground);
        CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
        drop->params.dominance = s.dropper;
        ground->params.dominance = s.floor;
        ASSERT_EQ(Pass(), 1u);
        SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
        EXPECT_EQ(c.rawInverseMassA > 0.0f, s.dropperMoves) << s.dropper << " vs " << s.floor;
        EXPECT_EQ(c.rawInverseMassB > 0.0f, s.floorMoves) << s.dropper << " vs " << s.floor;
        EXPECT_EQ(c.flags & SPhParticleTriangleContact::kFlagFixedTriangle, 0u);
        ASSERT_FLOAT_EQ(c.FindTimeOfImpact(), 0.5f);
        c.Solve();
        if (!s.dropperMoves)
            EXPECT_FLOAT_EQ(drop->positions[0].y, -0.1f) << "wA <= 0 leaves A untouched";
        else
            EXPECT_GT(drop->positions[0].y, -0.1f);
        if (s.floorMoves)
            EXPECT_LT(ground->positions[1].y, 0.0f) << "the floor's corners are pushed down";
        else
            EXPECT_FLOAT_EQ(ground->positions[1].y, 0.0f);
        drop->SetEnabled(false, true);
        ground->SetEnabled(false, true);
    }
}

TEST_F(CCollisionPipelineTest, FeaturePairsAreMadeOnceThroughTheirOwnersAndOnlyWithCollisionFlags)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    ASSERT_EQ(Pass(), 1u) << "particle 0 sits in both dropper triangles but is tested through its owner";
    // A second pass of the step finds the same feature pair and makes no second record.
    EXPECT_EQ(Pass(), 0u);
    EXPECT_NE(pipeline.narrow->FindParticleTriangle(static_cast<u16>(drop->self.index), 0, 0, 0), SPhNarrowEntry::kNoEntry);
    // After the frame reset both tables are empty and the pair is found anew.
    pipeline.narrow->ResetFrame();
    EXPECT_EQ(pipeline.narrow->FindParticleTriangle(static_cast<u16>(drop->self.index), 0, 0, 0), SPhNarrowEntry::kNoEntry);
    EXPECT_EQ(Pass(), 1u);
    // Without the collision flags the triangles still pair up, but no record is made.
    pipeline.narrow->ResetFrame();
    drop->params.stateFlags &= ~CPhBody::kStateParticlesCollide;
    EXPECT_EQ(Pass(), 0u);
    ASSERT_EQ(pipeline.broad->GetCandidates().Count(), 1u);
    EXPECT_GT(pipeline.broad->GetPairLists()[0].List(SPhPairLists::kTrianglePairs).GetCount(), 0u);
}

TEST_F(CCollisionPipelineTest, EdgesMeetEdges)
{
    // A dropper edge falling across a floor edge: dropper side 1-2 (x from -0.3 to 0.3 at z 0.2) crosses the floor's
    // diagonal 0-2 (x = z) when lowered onto the floor.
    CPhBody* ground = MakeFloor(CPhBody::kStateEdgesCollide);
    (void)ground;
    CPhBody* drop = MakeDropper({0.5f, 0.1f, 0.5f}, {0.5f, -0.1f, 0.5f}, CPhBody::kStateEdgesCollide);
    for (u32 i = 1; i < drop->GetParticleCount(); ++i)
    {
        drop->sweepStart[i].y -= 0.95f;
        drop->positions[i].y -= 0.95f;
    }
    Zone()->activeBodies.Clear();
    Activate(drop);
    Pass();
    CArray<SPhEdgeEdgeContact>& edges = pipeline.narrow->GetEdgeEdgeContacts();
    ASSERT_GT(edges.Count(), 0u);
    u32 hits = 0;
    for (SPhEdgeEdgeContact& e : edges)
    {
        EXPECT_EQ(e.bodyA, ground) << "the smaller pool index first";
        if (e.FindTimeOfImpact() <= 1.0f)
        {
            ++hits;
            EXPECT_NE(e.mode & SPhEdgeEdgeContact::kModeImpact, 0u);
            EXPECT_LT(Length(e.closestA - e.closestB), 1e-4f);
        }
    }
    EXPECT_GT(hits, 0u);
}

TEST_F(CCollisionPipelineTest, EdgeContactWithoutANormalTakesItFromTheMotion)
{
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    SPhEdgeEdgeContact e;
    e.zone = Zone();
    e.bodyA = e.bodyB = drop;
    // Parallel edges: their cross product is zero.
    e.endsA[0] = {0, 0, 0};
    e.endsA[1] = {1, 0, 0};
    e.endsB[0] = {0, 1, 0};
    e.endsB[1] = {1, 1, 0};
    e.velocityA[0] = e.velocityA[1] = {0, 0, 2};
    e.s = e.t = 0.5f;
    e.Prepare();
    EXPECT_EQ(e.normal.x, 0.0f);
    EXPECT_EQ(e.normal.y, 0.0f);
    EXPECT_EQ(e.normal.z, -1.0f);
    EXPECT_EQ(e.kFull, 0.0f) << "no inverse mass on either side";
}

TEST_F(CCollisionPipelineTest, FeatureBoundsAreTheFeatureWidenedByTheContactTolerance)
{
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    drop->UpdateParticleState(0, 5);
    const SPhFeatureState& s = drop->particleStates[0];
    EXPECT_EQ(s.stamp, 5u);
    f32 axes[SPhDop18::kAxes];
    SPhDop18::Project(drop->positions[0], axes);
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        const f32 w = i < 3 ? 1e-4f : 1.4142135e-4f;
        EXPECT_EQ(s.bounds.min[i], axes[i] - w) << "axis " << i;
        EXPECT_EQ(s.bounds.max[i], axes[i] + w) << "axis " << i;
    }
    // A negative (swept) stamp also bounds the sweep start; a fixed body keeps its cell-grid stamp.
    drop->UpdateParticleState(0, -7);
    EXPECT_EQ(static_cast<i32>(drop->particleStates[0].stamp), -7);
    EXPECT_GE(drop->particleStates[0].bounds.max[1], 0.1f);
    CPhBody* ground = MakeFloor();
    ground->cellGridStamp = 42;
    ground->UpdateTriangleState(0, -7);
    EXPECT_EQ(ground->triangleStates[0].stamp, 42u);
    EXPECT_LT(ground->triangleStates[0].bounds.max[1], 0.001f);
    drop->ClearFeatureStates();
    EXPECT_EQ(drop->particleStates[0].stamp, 0u);
    EXPECT_EQ(drop->cellGridStamp, 0u);
}

TEST_F(CCollisionPipelineTest, ASteadyStatePassAllocatesNothing)
{
    MakeFloor();
    MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    for (u32 step = 0; step < 2; ++step)
    {
        pipeline.narrow->ResetFrame();
        ASSERT_EQ(Pass(), 1u);
    }
    const u64 before = counting.blocks.load();
    pipeline.narrow->ResetFrame();
    ASSERT_EQ(Pass(), 1u);
    SPhParticleTriangleContact& c = pipeline.narrow->GetParticleTriangleContacts()[0];
    c.FindTimeOfImpact();
    c.Solve();
    EXPECT_EQ(counting.blocks.load(), before);
}
