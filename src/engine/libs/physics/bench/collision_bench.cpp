// The collision pipeline against Bullet: the broad phase over n boxes moving at random in a cube (grid re-entry and
// a search by activity, at 1..k task-kernel workers) against btDbvtBroadphase (setAabb per proxy, then its
// overlapping pairs); and contact records built and tested per second for 1,000 boxes falling onto a 2,000-triangle
// floor (a full pass and a time-of-impact test per record) against Bullet's discrete collision detection of the
// same boxes on a BVH triangle mesh.
#include "physics/collision_objects.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/collision_scene.h"
#include "physics/tests/thread_ring.h"

#include "memory/allocator_set.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>
#include <BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h>
#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Half the edge of every box in this benchmark, for the engine and for Bullet alike, so a box is
// 0.5 across.
constexpr f32 kHalf = 0.25f;
// The filter bits that every body of these scenes carries, floor and boxes.
constexpr u32 kCollides = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;

// A mesh built in code: particles and triangles, then (Connect) their sides, adjacency, owner maps and the
// descriptor over them.
struct SMesh
{
    // Call it once rest and triangles are complete. The descriptor stores pointers into the
    // vectors, so adding elements afterwards could leave it pointing at freed memory.
    void Connect()
    {
        PhConnectTriangles(static_cast<u32>(rest.size()), &triangles, &edges, &particleOwners, &edgeOwners);
        desc = {};
        desc.restPositions = {rest.data(), static_cast<u32>(rest.size()), 0};
        desc.fittingRestPositions = desc.restPositions;
        desc.restAboutCentre = desc.restPositions;
        desc.triangles = {triangles.data(), static_cast<u32>(triangles.size()), 0};
        desc.edges = {edges.data(), static_cast<u32>(edges.size()), 0};
        // The collision counts equal the full counts, so every particle, triangle and edge of the
        // mesh takes part.
        desc.collisionParticleCount = static_cast<u32>(rest.size());
        desc.collisionTriangleCount = static_cast<u32>(triangles.size());
        desc.collisionEdgeCount = static_cast<u32>(edges.size());
        desc.particleIndexTable = {particleOwners.data(), static_cast<u32>(particleOwners.size()), 0};
        desc.edgeIndexTable = {edgeOwners.data(), static_cast<u32>(edgeOwners.size()), 0};
    }
    std::vector<CVector3> rest;
    std::vector<SPhMeshTriangle> triangles;
    std::vector<SPhMeshEdge> edges;
    std::vector<u32> particleOwners;
    std::vector<u32> edgeOwners;
    SPhMeshDesc desc = {};
};

// A box of half-size kHalf: 8 particles, 12 triangles.
struct SBoxMesh : SMesh
{
    SBoxMesh()
    {
        // Bits 0, 1 and 2 of i choose the sign of x, y and z: corner 5 (binary 101) is (0.25,
        // -0.25, 0.25).
        for (u32 i = 0; i < 8; ++i)
            rest.push_back({(i & 1) ? kHalf : -kHalf, (i & 2) ? kHalf : -kHalf, (i & 4) ? kHalf : -kHalf});
        // The corners of each face run counter-clockwise seen from outside, so the right-hand
        // normals point out of the box. Keep that order when changing a row.
        const u32 faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        for (const auto& f : faces)
        {
            // Each face is split along the diagonal from its first to its third corner, which
            // keeps the winding: {0, 2, 3, 1} gives triangles 0-2-3 and 0-3-1.
            triangles.push_back(SPhMeshTriangle{{f[0], f[1], f[2]}, {}, {}});
            triangles.push_back(SPhMeshTriangle{{f[0], f[2], f[3]}, {}, {}});
        }
        Connect();
    }
};

// A world with one zone (cell size 1 unless given), current for its lifetime, and a task kernel of the given
// workers.
struct SScene
{
    // With 0 workers no kernel is made and no scheduler is set. Otherwise the kernel is in place
    // before the world and its zone are created.
    explicit SScene(u32 workers, f32 cellSize = 1.0f)
    {
        if (workers > 0)
        {
            kernel = std::make_unique<CTaskScheduler>();
            if (kernel->Init(4096, 1024, 256, 64, workers, true) == kOk)
                SetTaskScheduler(kernel.get());
        }
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        u32 slot = 0;
        world->CreateZone(&slot);
        zone = world->GetZoneAt(slot);
        (void)zone->Init(cellSize, 2.0f, GetCurrentAllocator());
    }
    // Takes things down in the reverse order: the world goes while the kernel still runs, and the
    // scheduler pointer is cleared before the kernel shuts down, so no one can fetch a stopped
    // one.
    ~SScene()
    {
        SetCurrentPhWorld(nullptr);
        world.reset();
        if (kernel != nullptr)
        {
            SetTaskScheduler(nullptr);
            kernel->Shutdown();
        }
    }
    // A body on mesh at at; null when the zone's pool is full (65,535 bodies).
    CPhBody* AddBody(const SPhMeshDesc* mesh, u32 flags, const CVector3& at)
    {
        const u32 index = zone->CreateBody();
        if (index == kPhNoIndex)
            return nullptr;
        CPhBody* body = zone->bodies.At(index);
        // Marks the body as being set up while its arrays, positions, masses and cell grids are
        // filled in. The mark is cleared before the body is enabled below.
        body->setupInProgress = 1;
        body->params.meshDescriptor = mesh;
        body->params.stateFlags = flags;
        body->AllocateParticleArrays();
        // Start and end of the sweep are the same point, so a new body has no motion until Move is
        // called.
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
            body->positions[i] = body->sweepStart[i] = mesh->restPositions.data[i] + at;
        // Copied before Freeze, so the saved values are the masses the params held before a fixed
        // body is frozen.
        body->savedMass = body->params.mass;
        body->savedInverseMass = body->params.inverseMass;
        if ((flags & CPhBody::kStateFixed) != 0)
            body->Freeze();
        body->CreateCellGrids();
        body->setupInProgress = 0;
        body->SetEnabledFlag(true);
        if ((flags & CPhBody::kStateFixed) != 0)
            body->RebuildCellGrids(-1);
        return body;
    }
    // Moves every particle of body by d over the step and re-enters the grid with the swept bounds.
    static void Move(CPhBody* body, const CVector3& d)
    {
        // The old position becomes the start of the sweep: a particle at x = 1 moved by 0.05
        // sweeps from 1 to 1.05. Each call begins a new step, so two calls do not add up to one
        // long sweep. A zero move gives an empty sweep and serves to enter the grid.
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->sweepStart[i] = body->positions[i];
            body->positions[i] = body->positions[i] + d;
        }
        // Has to follow the loop, because the bounds are to cover the new start and end positions
        // of all particles.
        PhEnterWithStepBounds(body);
    }
    std::unique_ptr<CTaskScheduler> kernel;
    std::unique_ptr<CPhWorld> world;
    CPhZone* zone = nullptr;
    // Members are constructed before the constructor's body and destroyed after the destructor's,
    // so the thread's ring and stack are there before the kernel and the world start and until
    // both have been taken down.
    CThreadRing ring;
    CThreadStack stack;
};

// The side of the cube that holds n boxes. For n = 1,000 it is 2 x 10 = 20, a volume of 8,000, so
// the density stays the same whatever n is.
f32 CubeSide(u32 n)
{
    // About one box per 8 cubic units.
    return 2.0f * std::cbrt(static_cast<f32>(n));
}

// Times one broad phase step over n boxes. The arguments are the number of boxes, the number of
// workers and whether the search is timed alone.
void BM_BroadPhase(benchmark::State& state)
{
    const u32 n = static_cast<u32>(state.range(0));
    SScene scene(static_cast<u32>(state.range(1)));
    SBoxMesh box;
    // The fixed seed makes every run draw the same numbers, and the Bullet counterpart uses the
    // same seed and ranges.
    std::mt19937 random(23);
    const f32 side = CubeSide(n);
    std::uniform_real_distribution<f32> place(0.0f, side);
    std::uniform_real_distribution<f32> step(-0.05f, 0.05f);
    // Pool indices: a creation may move the pool's records.
    for (u32 i = 0; i < n; ++i)
    {
        CPhBody* body = scene.AddBody(&box.desc, kCollides | CPhBody::kStateParticlesCollide |
                                                     CPhBody::kStateTrianglesCollide,
                                      {place(random), place(random), place(random)});
        // The registered size of 100,000 is past the pool's limit and ends here with an error
        // entry, while Bullet's benchmark has no such stop.
        if (body == nullptr)
        {
            state.SkipWithError("a zone holds at most 65,535 bodies");
            return;
        }
        // A zero move puts the box into the grid before the first step.
        scene.Move(body, {0, 0, 0});
        scene.zone->activeBodies.Add(body->self.index);
    }
    CPhBroadPhase* broad = scene.zone->pipelineA.broad;
    // The same options as in BM_ContactRecords. No body is fixed in this scene, so all pairs come
    // from moving boxes.
    broad->SetOptions(CPhBroadPhase::kOptionSwept | CPhBroadPhase::kOptionSearchDynamic |
                      CPhBroadPhase::kOptionSearchStatic);
    // Argument 2: 1 times the search alone (the grid re-entry of the moved bodies is the zone's work).
    const bool searchOnly = state.range(2) != 0;
    u64 pairs = 0;
    for (auto _ : state)
    {
        // The boxes move in every iteration either way; with searchOnly the clock is merely
        // stopped meanwhile, so both variants search the same kind of changing scene.
        if (searchOnly)
            state.PauseTiming();
        for (u32 index : scene.zone->activeBodies)
            scene.Move(scene.zone->bodies.At(index), {step(random), step(random), step(random)});
        if (searchOnly)
            state.ResumeTiming();
        broad->Run();
        pairs += broad->GetCandidates().Count();
    }
    // kAvgIterations divides the sum by the number of iterations: 1,500 pairs over 3 iterations
    // are shown as 500.
    state.counters["pairs/step"] = benchmark::Counter(static_cast<f64>(pairs), benchmark::Counter::kAvgIterations);
}

// The same load for Bullet: n boxes of the same size and density, each moved by up to 0.05 per
// axis in every step. The box updates are always timed, so the figures to compare with are those
// of BM_BroadPhase with its third argument 0.
void BM_BulletDbvtBroadphase(benchmark::State& state)
{
    const u32 n = static_cast<u32>(state.range(0));
    btDbvtBroadphase broadphase;
    btDispatcher* dispatcher = nullptr;
    std::mt19937 random(23);
    const f32 side = CubeSide(n);
    std::uniform_real_distribution<f32> place(0.0f, side);
    std::uniform_real_distribution<f32> step(-0.05f, 0.05f);
    std::vector<btBroadphaseProxy*> proxies;
    std::vector<btVector3> centres;
    // Sized in one go, because the proxies keep the addresses of these objects and a growing
    // vector would move them.
    std::vector<btCollisionObject> objects(n);
    for (u32 i = 0; i < n; ++i)
    {
        centres.emplace_back(place(random), place(random), place(random));
        const btVector3 h(kHalf, kHalf, kHalf);
        proxies.push_back(broadphase.createProxy(centres[i] - h, centres[i] + h, BOX_SHAPE_PROXYTYPE, &objects[i],
                                                 btBroadphaseProxy::DefaultFilter, btBroadphaseProxy::AllFilter,
                                                 dispatcher));
    }
    u64 pairs = 0;
    for (auto _ : state)
    {
        for (u32 i = 0; i < n; ++i)
        {
            // The swept box of the step, as the zone's bounds.
            const btVector3 start = centres[i];
            // The bounds cover the centre's start and end, widened by the half-size and 0.001: a
            // move in x from 1.00 to 1.05 gives 0.749 to 1.301.
            centres[i] += btVector3(step(random), step(random), step(random));
            const btVector3 h(kHalf + 0.001f, kHalf + 0.001f, kHalf + 0.001f);
            btVector3 lo = start, hi = start;
            lo.setMin(centres[i]);
            hi.setMax(centres[i]);
            broadphase.setAabb(proxies[i], lo - h, hi + h, dispatcher);
        }
        // Runs after all boxes are updated, so the pairs belong to the finished step.
        broadphase.calculateOverlappingPairs(dispatcher);
        // The cache keeps its pairs from step to step, so this adds all pairs that overlap now,
        // not just the new ones.
        pairs += static_cast<u64>(broadphase.getOverlappingPairCache()->getNumOverlappingPairs());
    }
    state.counters["pairs/step"] = benchmark::Counter(static_cast<f64>(pairs), benchmark::Counter::kAvgIterations);
    // Every proxy is given back before the broad phase itself goes out of scope.
    for (btBroadphaseProxy* p : proxies)
        broadphase.destroyProxy(p, dispatcher);
}

// A floor of 2,000 triangles: a 25 x 40 grid of squares over [0, side]^2 at y = 0.
struct SFloor : SMesh
{
    explicit SFloor(f32 side)
    {
        const u32 nx = 25, nz = 40;
        // Both loops include the last index, as 25 x 40 squares need 26 x 41 = 1,066 particles.
        for (u32 z = 0; z <= nz; ++z)
            for (u32 x = 0; x <= nx; ++x)
                rest.push_back({side * f32(x) / nx, 0.0f, side * f32(z) / nz});
        for (u32 z = 0; z < nz; ++z)
            for (u32 x = 0; x < nx; ++x)
            {
                // A row holds nx + 1 = 26 particles, so the square at x = 2, z = 1 has a = 28, b =
                // 29, c = 54 and d = 55. Both triangles below are wound so that their right-hand
                // normals point up y.
                const u32 a = z * (nx + 1) + x, b = a + 1, c = a + nx + 1, d = c + 1;
                triangles.push_back(SPhMeshTriangle{{a, c, b}, {}, {}});
                triangles.push_back(SPhMeshTriangle{{b, c, d}, {}, {}});
            }
        Connect();
    }
};

constexpr u32 kFallingBoxes = 1000;
// Shared by the engine's and Bullet's scenes. With 25 x 40 squares each one measures 1.6 x 1.
constexpr f32 kFloorSide = 40.0f;

// Times contact generation for one fixed step of 1,000 boxes falling onto the floor. The argument
// is the number of workers. The scene is built once, and the loop itself moves no body, so each
// iteration repeats the same step.
void BM_ContactRecords(benchmark::State& state)
{
    SScene scene(static_cast<u32>(state.range(0)));
    SBoxMesh box;
    SFloor floor(kFloorSide);
    CPhBody* ground =
        scene.AddBody(&floor.desc, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide | kCollides, {0, 0, 0});
    // The floor is never passed to Move, so it has to be put into the grid here. It is not added
    // to the active bodies either; only the boxes are.
    ground->InsertIntoGrid();
    std::mt19937 random(5);
    // Keeps the centres 1 unit away from the floor's edges, so no box of half-size 0.25 hangs over
    // the side.
    std::uniform_real_distribution<f32> place(1.0f, kFloorSide - 1.0f);
    for (u32 i = 0; i < kFallingBoxes; ++i)
    {
        // The boxes carry the particle flag alone and the floor the triangle flag, which sets up
        // box particles against floor triangles, the contacts read in the loop below.
        CPhBody* body = scene.AddBody(&box.desc, kCollides | CPhBody::kStateParticlesCollide,
                                      {place(random), kHalf + 0.02f, place(random)});
        // The underside goes from 0.02 above the floor to 0.08 below it, crossing y = 0 after a
        // fifth of the move.
        scene.Move(body, {0, -0.1f, 0});
        scene.zone->activeBodies.Add(body->self.index);
    }
    // A copy of the pipeline record, whose broad and narrow members are pointers, so the passes
    // still work on the zone's own phases.
    SPhPipeline pipeline = scene.zone->pipelineA;
    pipeline.broad->SetOptions(CPhBroadPhase::kOptionSwept | CPhBroadPhase::kOptionSearchDynamic |
                               CPhBroadPhase::kOptionSearchStatic);
    u64 records = 0;
    u64 impacts = 0;
    for (auto _ : state)
    {
        pipeline.narrow->ResetFrame();
        pipeline.RunPass();
        // Only a time of at most 1, the end of the step, counts as an impact. The test runs inside
        // the timed loop, so its cost is part of the result.
        for (SPhParticleTriangleContact& c : pipeline.narrow->GetParticleTriangleContacts())
            impacts += c.FindTimeOfImpact() <= 1.0f ? 1u : 0u;
        records += pipeline.narrow->GetContactCount();
    }
    // Gives the report a rate of records per second; the impacts appear separately as an average
    // per iteration.
    state.SetItemsProcessed(static_cast<i64>(records));
    state.counters["impacts/step"] = benchmark::Counter(static_cast<f64>(impacts), benchmark::Counter::kAvgIterations);
}

// Bullet's side of BM_ContactRecords, on the same floor triangles. It has no sweep, so the boxes
// stand at the end of their step, already inside the floor.
void BM_BulletDiscreteContacts(benchmark::State& state)
{
    SFloor floor(kFloorSide);
    btTriangleMesh mesh;
    for (const SPhMeshTriangle& t : floor.triangles)
    {
        const CVector3& a = floor.rest[t.vertex[0]];
        const CVector3& b = floor.rest[t.vertex[1]];
        const CVector3& c = floor.rest[t.vertex[2]];
        mesh.addTriangle({a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z});
    }
    // The second argument asks for quantised bounds in the tree, which is built here, before the
    // timing starts.
    btBvhTriangleMeshShape floorShape(&mesh, true);
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &configuration);
    btCollisionObject floorObject;
    floorObject.setCollisionShape(&floorShape);
    world.addCollisionObject(&floorObject);
    btBoxShape boxShape(btVector3(kHalf, kHalf, kHalf));
    // Sized in one go, since the world keeps a pointer to each box.
    std::vector<btCollisionObject> boxes(kFallingBoxes);
    // Seed, range and the order of drawing x before z match BM_ContactRecords, so the boxes stand
    // at the same places as there.
    std::mt19937 random(5);
    std::uniform_real_distribution<f32> place(1.0f, kFloorSide - 1.0f);
    for (btCollisionObject& o : boxes)
    {
        btTransform at;
        at.setIdentity();
        // The boxes' end positions of the step: sunk 0.08 into the floor.
        at.setOrigin({place(random), kHalf - 0.08f, place(random)});
        o.setWorldTransform(at);
        o.setCollisionShape(&boxShape);
        world.addCollisionObject(&o);
    }
    u64 contacts = 0;
    for (auto _ : state)
    {
        world.performDiscreteCollisionDetection();
        // Bullet keeps its manifolds between calls, so this adds the contact points standing after
        // each call. An item here is one such point, not one particle-triangle record, which
        // matters when the two rates are compared.
        for (int m = 0; m < dispatcher.getNumManifolds(); ++m)
            contacts += static_cast<u64>(dispatcher.getManifoldByIndexInternal(m)->getNumContacts());
    }
    state.SetItemsProcessed(static_cast<i64>(contacts));
}
// Box visits over zones of n boxes (one per 8 cubic units): 64 query boxes of 1% of the zone's volume each, the
// same for the zone's grid visit, Bullet's DBVT aabbTest over the same boxes and a plain loop over all bounds.
// The visit zone's cell size: twice the boxes' mean spacing of 2 units, as a zone of such bodies would be set up
// (with cell 1, a quarter of the mean spacing, a query of 1% of the zone walks 150 to 1,100 mostly empty cells).
constexpr f32 kVisitCellSize = 4.0f;

std::vector<std::pair<CVector3, CVector3>> VisitQueries(u32 n)
{
    const f32 side = CubeSide(n);
    // The cube root of 0.01 is about 0.215, so for n = 1,000 the side of 20 gives an edge of about
    // 4.31 and a volume of 80 out of 8,000.
    const f32 edge = side * std::cbrt(0.01f);
    std::mt19937 random(41);
    // The lowest corner stops at side - edge, so each query box lies wholly inside the cube.
    std::uniform_real_distribution<f32> place(0.0f, side - edge);
    std::vector<std::pair<CVector3, CVector3>> boxes;
    for (u32 i = 0; i < 64; ++i)
    {
        const CVector3 lo = {place(random), place(random), place(random)};
        boxes.push_back({lo, lo + CVector3{edge, edge, edge}});
    }
    return boxes;
}

// The seed is fixed, so for the same n every caller gets the same centres in the same order; the
// three visit benchmarks rely on this to search equal scenes.
std::vector<CVector3> VisitCentres(u32 n)
{
    std::mt19937 random(23);
    std::uniform_real_distribution<f32> place(0.0f, CubeSide(n));
    std::vector<CVector3> centres;
    for (u32 i = 0; i < n; ++i)
        centres.push_back({place(random), place(random), place(random)});
    return centres;
}

// The context must point to a u64, which goes up by one per body visited. The plain loop calls it
// directly, so both ways of searching count alike.
void CountVisit(void* context, CPhBody*, u16)
{
    ++*static_cast<u64*>(context);
}

// Puts the n boxes into the scene's zone grids; the query boxes as DOPs.
std::vector<SPhDop18> FillVisitScene(SScene* scene, const SBoxMesh& box, u32 n)
{
    // A box that finds the pool full is left out. The zero move enters each of the others into the
    // grid with its bounds.
    for (const CVector3& at : VisitCentres(n))
        if (CPhBody* body = scene->AddBody(&box.desc, kCollides | CPhBody::kStateParticlesCollide, at))
            SScene::Move(body, {0.0f, 0.0f, 0.0f});
    std::vector<SPhDop18> queries;
    for (const auto& [lo, hi] : VisitQueries(n))
        queries.push_back(SPhDop18::FromBox(lo, hi));
    return queries;
}

// Times 64 box queries through the zone's grids, without a kernel. The buffers are made once and
// handed to every query.
void BM_ZoneVisitBodiesInBox(benchmark::State& state)
{
    SScene scene(0, kVisitCellSize);
    SBoxMesh box;
    const std::vector<SPhDop18> queries = FillVisitScene(&scene, box, static_cast<u32>(state.range(0)));
    SPhBodyVisitBuffers buffers;
    u64 found = 0;
    for (auto _ : state)
        for (const SPhDop18& dop : queries)
            scene.zone->VisitBodiesInBox(dop, 0xF, 0, 0, &buffers, &CountVisit, &found);
    // One iteration runs 64 queries, so the sum is divided by 64 and then by the iterations: 704
    // bodies found in one iteration are 11 per query.
    state.counters["found/query"] =
        benchmark::Counter(static_cast<f64>(found) / 64.0, benchmark::Counter::kAvgIterations);
}

// The baseline without a grid: every query tests every used pool record, 64,000 tests per
// iteration for 1,000 boxes. The scene keeps the default cell size, as the timed loop does not use
// the grids.
void BM_ZonePlainBoundsLoop(benchmark::State& state)
{
    SScene scene(0);
    SBoxMesh box;
    const std::vector<SPhDop18> queries = FillVisitScene(&scene, box, static_cast<u32>(state.range(0)));
    u64 found = 0;
    for (auto _ : state)
        for (const SPhDop18& dop : queries)
            for (u32 i = 0; i < scene.zone->bodies.GetUsedCount(); ++i)
            {
                CPhBody* body = scene.zone->bodies.At(i);
                if (body->IsSimulated() && SPhDop18::Overlaps(body->bounds, dop))
                    CountVisit(&found, body, 0);
            }
    state.counters["found/query"] =
        benchmark::Counter(static_cast<f64>(found) / 64.0, benchmark::Counter::kAvgIterations);
}

// Counts the proxies that aabbTest reports. The count is not reset between queries, so it is a
// total over the whole run.
struct SCountProxies : btBroadphaseAabbCallback
{
    bool process(const btBroadphaseProxy*) override
    {
        ++found;
        return true;
    }
    u64 found = 0;
};

void BM_BulletDbvtAabbTest(benchmark::State& state)
{
    const u32 n = static_cast<u32>(state.range(0));
    btDbvtBroadphase broadphase;
    btDispatcher* dispatcher = nullptr;
    std::vector<btCollisionObject> objects(n);
    std::vector<btBroadphaseProxy*> proxies;
    const std::vector<CVector3> centres = VisitCentres(n);
    for (u32 i = 0; i < n; ++i)
    {
        const btVector3 c(centres[i].x, centres[i].y, centres[i].z);
        const btVector3 h(kHalf, kHalf, kHalf);
        proxies.push_back(broadphase.createProxy(c - h, c + h, BOX_SHAPE_PROXYTYPE, &objects[i],
                                                 btBroadphaseProxy::DefaultFilter, btBroadphaseProxy::AllFilter,
                                                 dispatcher));
    }
    // Done once before the timing, so that the work on overlapping pairs stays out of the queries'
    // figures.
    broadphase.calculateOverlappingPairs(dispatcher);
    std::vector<std::pair<btVector3, btVector3>> queries;
    // The same query boxes in the same order as for the zone, turned into Bullet's vectors.
    for (const auto& [lo, hi] : VisitQueries(n))
        queries.push_back({btVector3(lo.x, lo.y, lo.z), btVector3(hi.x, hi.y, hi.z)});
    SCountProxies count;
    for (auto _ : state)
        for (const auto& [lo, hi] : queries)
            broadphase.aabbTest(lo, hi, count);
    state.counters["found/query"] =
        benchmark::Counter(static_cast<f64>(count.found) / 64.0, benchmark::Counter::kAvgIterations);
    for (btBroadphaseProxy* p : proxies)
        broadphase.destroyProxy(p, dispatcher);
}
} // namespace

// Every combination is run: 4 sizes x 5 worker counts x 2 timing modes make 40 entries.
BENCHMARK(BM_BroadPhase)->ArgsProduct({{1000, 10000, 65000, 100000}, {0, 1, 2, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletDbvtBroadphase)->Arg(1000)->Arg(10000)->Arg(65000)->Arg(100000)->Unit(benchmark::kMillisecond);
// The argument is the number of workers; 0 runs without a kernel.
BENCHMARK(BM_ContactRecords)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletDiscreteContacts)->Unit(benchmark::kMillisecond);
// The three visit benchmarks take the same sizes so that their rows can be compared. A time is for
// one iteration, which is 64 queries.
BENCHMARK(BM_ZoneVisitBodiesInBox)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulletDbvtAabbTest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZonePlainBoundsLoop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
