// Benchmarks of the zone's deferred list and of pin constraints:
// - pushes from 1 to 16 threads, each with its own ring, against a mutex-guarded std::vector;
// - 1,000 pins (half to the world, half between two cube bodies) solved at 0 (one thread) to n workers.
#include "bench_kernel.h"

#include "memory/allocator_set.h"
#include "physics/body_descriptor.h"
#include "physics/deferred_list.h"
#include "physics/item_descriptors.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kPushesPerThread = 20000;

// Runs job(t) on threads fresh threads, each with a ring of its own, and waits for them.
template <class TJob> void RunOnThreads(u32 threads, const TJob& job)
{
    std::vector<std::thread> pool;
    // t is captured by value because the loop moves on while the threads run. job is captured by
    // reference, which holds because the threads are joined before this function returns.
    for (u32 t = 0; t < threads; ++t)
        pool.emplace_back([&job, t] {
            // One record serves all threads running the same job type, while the ring stored
            // through it belongs to a single thread.
            static SSharedTlsSlot record = {0, 0, 0};
            CRingBuffer ring;
            ring.Init(0x40000, 0);
            PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), &record, &ring);
            job(t);
            // Cleared before the ring is released, so the thread's slot does not point at a dead
            // ring.
            SetSharedTlsValue(record, nullptr);
            // Copies still queued keep their blocks until the drain below: the ring lives until the list is
            // drained by the caller, who joins first, so nothing is left queued here.
            ring.Release();
        });
    for (std::thread& thread : pool)
        thread.join();
}

void BM_DeferredPush_Ours(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    CPhDeferredList list;
    for (auto _ : state)
    {
        RunOnThreads(threads, [&list](u32 t) {
            SPhConstraintNotification item;
            item.kind = t;
            for (u32 i = 0; i < kPushesPerThread; ++i)
            {
                item.symbol = i;
                list.Push(item);
            }
            // The last pusher out takes the lock once more so that no copy outlives its ring.
            while (!list.TryLock())
                std::this_thread::yield();
            // Each thread does this, not just the last one: its ring is released soon after the
            // job returns, so its own copies have to be out of the queue by then.
            list.Drain();
            list.Unlock();
        });
        state.PauseTiming();
        // Emptied outside the timing, so the list does not grow from pass to pass.
        list.items.Clear();
        state.ResumeTiming();
    }
    // Four threads, for example, give 4 x 20,000 = 80,000 items per pass.
    state.SetItemsProcessed(state.iterations() * threads * kPushesPerThread);
}

void BM_DeferredPush_MutexVector(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    std::mutex lock;
    std::vector<SPhConstraintNotification> items;
    for (auto _ : state)
    {
        // Goes through the same helper as the deferred list, so both figures include the same
        // thread starts, ring setup and joins.
        RunOnThreads(threads, [&](u32 t) {
            SPhConstraintNotification item;
            item.kind = t;
            for (u32 i = 0; i < kPushesPerThread; ++i)
            {
                item.symbol = i;
                // Taken for each push, so threads contend once per item; the item is filled in
                // before the lock.
                std::lock_guard guard(lock);
                items.push_back(item);
            }
        });
        state.PauseTiming();
        // clear() keeps the vector's capacity, so later passes rarely pay for growth.
        items.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * threads * kPushesPerThread);
}

BENCHMARK(BM_DeferredPush_Ours)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeferredPush_MutexVector)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// A zone of 500 cube bodies (8 particles each) and 1,000 pins: one to the world and one to the next body per body.
class CPinScene
{
public:
    static constexpr u32 kBodies = 500;

    CPinScene()
    {
        // The low three bits of i are x, y and z: particle 5 rests at (1, 0, 1).
        for (u32 i = 0; i < 8; ++i)
            rest.push_back({f32(i & 1), f32((i >> 1) & 1), f32((i >> 2) & 1)});
        for (const CVector3& p : rest)
            fitting.push_back(p - CVector3{0.5f, 0.5f, 0.5f});
        mesh = {};
        // The descriptor points into the rest and fitting vectors, so neither may grow or shrink
        // after this.
        mesh.restPositions = {rest.data(), 8, 0};
        mesh.fittingRestPositions = {fitting.data(), 8, 0};
        mesh.restAboutCentre = mesh.fittingRestPositions;
        mesh.centreOfMassOffset = {0.5f, 0.5f, 0.5f};
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        u32 slot = 0;
        world->CreateZone(&slot);
        zoneSlot = slot;
        (void)Zone()->Init(1.0f, 2.0f, GetCurrentAllocator());
        for (u32 b = 0; b < kBodies; ++b)
        {
            CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
            // Stays set while the parameters and positions are filled in, and is cleared just
            // before the body is enabled.
            body->setupInProgress = 1;
            body->params.meshDescriptor = &mesh;
            // The arrays must exist before the loop below writes eight positions into them.
            body->AllocateParticleArrays();
            // Body b stands at x = 2b, so corner 1 of body 3 is at (7, 0, 0). Both arrays get the
            // same point, so the body starts without displacement.
            for (u32 i = 0; i < 8; ++i)
                body->positions[i] = body->sweepStart[i] = rest[i] + CVector3{2.0f * f32(b), 0.0f, 0.0f};
            body->params.featureFlags |= CPhBody::kFeatureMovedByPins;
            body->params.pinResponse = 1.0f;
            body->params.mass = 1.0f;
            body->params.dominance = 1.0f;
            body->setupInProgress = 0;
            body->SetEnabledFlag(true);
            handles.push_back(body->self);
        }
        // Sized once up front, so the references taken below stay valid. Body b owns entry 2b, its
        // world pin, and entry 2b + 1, its pin to the next body.
        descs.resize(2 * kBodies);
        for (u32 b = 0; b < kBodies; ++b)
        {
            // Hides the member of the same name inside this loop.
            SPhPinDesc& world = descs[2 * b];
            SPhPinDesc& pair = descs[2 * b + 1];
            for (SPhPinDesc* d : {&world, &pair})
            {
                // b is also the body's position in handles, the array given to Setup below.
                d->anchorsA.words[0] = b;
                for (u32 i = 0; i < 8; ++i)
                {
                    SPhPinAnchor a;
                    // The anchor stores raw bytes, so the centred corner is copied in with memcpy.
                    // The same eight points go into both lists of both sides.
                    std::memcpy(a.bytes, &fitting[i], sizeof(CVector3));
                    d->anchorsA.listA.Add(a);
                    d->anchorsA.listB.Add(a);
                    d->anchorsB.listA.Add(a);
                    d->anchorsB.listB.Add(a);
                }
            }
            world.anchorsB.words[0] = CPhPinConstraint::kNoBody;
            world.vectorA = {2.0f * f32(b), 1.0f, 0.0f};
            // The pairs form a ring: body 499 wraps round to body 0, so that one pin spans 998
            // units while the others span 2.
            pair.anchorsB.words[0] = (b + 1) % kBodies;
        }
        // Runs after all bodies are created, since a pair may name a body later in the array than
        // its own.
        for (const SPhPinDesc& d : descs)
        {
            CPhPinConstraint* pin = Zone()->pins.At(Zone()->CreatePinConstraint());
            (void)pin->Setup(&d, handles.data(), kBodies, CTransform());
        }
    }
    ~CPinScene()
    {
        // The world goes first, while the mesh data and descriptors its bodies and pins were set
        // up from are still alive. Only then are the current-world pointer and the descriptors
        // cleared.
        world.reset();
        SetCurrentPhWorld(nullptr);
        for (SPhPinDesc& d : descs)
            d.Clear();
    }
    CPhZone* Zone() { return world->GetZoneAt(zoneSlot); }

private:
    std::vector<CVector3> rest;
    std::vector<CVector3> fitting;
    SPhMeshDesc mesh;
    std::vector<SPhItemHandle> handles;
    std::vector<SPhPinDesc> descs;
    std::unique_ptr<CPhWorld> world;
    u32 zoneSlot = 0;
};

void BM_PinSolve(benchmark::State& state)
{
    const u32 workers = static_cast<u32>(state.range(0));
    // Here the argument is the number of workers besides the calling thread, so 0 solves on that
    // thread alone. The scope is declared before the scene and therefore outlives it.
    CKernelScope scope(workers);
    CPinScene scene;
    CPhZone* zone = scene.Zone();
    for (auto _ : state)
    {
        ParallelFor(
            GetTaskScheduler(), [zone](u32 i) { zone->pins.At(i)->Solve(0.25f); }, zone->pins.GetUsedCount(), 1,
            "ph|zone|pinconstr");
        state.PauseTiming();
        // Zeroes the sums and counts in the bodies' contact records outside the timing, so they do
        // not pile up over the passes. Bodies were created in a fresh zone, so slots 0 to 499 are
        // walked directly.
        for (u32 b = 0; b < CPinScene::kBodies; ++b)
            for (SPhContactRecord& r : zone->bodies.At(b)->contactRecords)
                r.count = r.sum[0] = r.sum[1] = r.sum[2] = 0.0f;
        state.ResumeTiming();
    }
    // The rate is pins solved per second, 1,000 for each pass.
    state.SetItemsProcessed(state.iterations() * zone->pins.GetUsedCount());
}

BENCHMARK(BM_PinSolve)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(FullWidth())->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
