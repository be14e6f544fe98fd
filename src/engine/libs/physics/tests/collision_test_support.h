#pragma once

#include "physics/tests/body_test_support.h"
#include "physics/tests/collision_scene.h"
#include "physics/tests/thread_ring.h"

#include "physics/body_step_harness.h"
#include "physics/collision_objects.h"
#include "physics/feature_bounds.h"

#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

namespace NZyrEngine
{
inline constexpr u32 kCollides = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;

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
        PhConnectTriangles(static_cast<u32>(mesh.rest.size()), &mesh.triangles, &mesh.edges, &particleOwners,
                           &edgeOwners);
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

    // Two groups of droppers that never pair with each other: *a a rising fan (first) and nine particles falling
    // above it, *b four particles falling onto the floor far off; all on the active list.
    void MakeTwoGroups(std::vector<CPhBody*>* a, std::vector<CPhBody*>* b)
    {
        a->push_back(MakeDropper({0.0f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}, CPhBody::kStateTrianglesCollide));
        for (u32 i = 0; i < 9; ++i)
        {
            const CVector3 at = {0.1f * f32(i % 3) - 0.1f, 1.2f - 0.05f * f32(i), 0.1f * f32(i / 3) - 0.1f};
            a->push_back(MakeDropper(at, at - CVector3{0.0f, 0.9f + 0.01f * f32(i), 0.0f}));
        }
        for (u32 i = 0; i < 4; ++i)
        {
            const CVector3 at = {1.0f + 0.2f * f32(i), 0.2f + 0.05f * f32(i), 1.5f};
            b->push_back(MakeDropper(at, at - CVector3{0.0f, 0.1f + 0.15f * f32(i), 0.0f}));
        }
    }

    // Bounds of the step (start, end, their union) and grid entry by the union; on the active list.
    void Activate(CPhBody* body)
    {
        PhEnterWithStepBounds(body);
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
} // namespace NZyrEngine
