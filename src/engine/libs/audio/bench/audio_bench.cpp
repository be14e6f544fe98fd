// The sound player's frame update (1,024 emitters and 8 locators placed among 150 zones) against a plain loop of
// the same point-in-zone tests, and taking and returning a pooled sound against a mutex-guarded std::deque free
// list, at 1, 2 and 4 threads.
#include "audio/sound_listener.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "audio/stub_backend.h"
#include "containers/error_db.h"
#include "nodes/level_node.h"
#include "nodes/scene_container.h"
#include "numerics/geometry.h"
#include "resource/factory_registry.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kZoneCount = 150;

// One level of 150 box volumes over a 100 x 100 floor, the stub player with every emitter and 8 locators taken
// and scattered over the floor.
struct SAudioWorld
{
    // The factory registry, stub back-end and level source are installed before the player,
    // because the player is created through that registry.
    SAudioWorld()
    {
        CreateThreadErrorDb();
        AttachPresenceReg();
        SetFactoryRegistry(&registry);
        (void)container.Init();
        SetSceneContainer(&container);
        InstallStubBackEnd();
        SetSoundLevelSource(&source);
        player = static_cast<CSoundPlayer*>(registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol));
        SetCurrentSoundPlayer(player);
        level = NewPresence<CLevel>();
        // The fixed seed repeats the same draws on each run with a given standard library, so both
        // frame benchmarks work on the same layout. Adding or reordering a draw moves everything
        // placed after it.
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> place(-50.0f, 50.0f);
        std::uniform_real_distribution<f32> size(2.0f, 8.0f);
        for (u64 i = 0; i < kZoneCount; ++i)
        {
            CSoundVolume* volume = NewPresence<CSoundVolume>();
            volume->SetLevel(level);
            // Priorities cycle through 0 to 6, so volumes 0, 7 and 14 all share priority 0.
            volume->priority = static_cast<i32>(i % 7);
            SVolumeShape shape;
            shape.offset = {place(random), 0.0f, place(random)};
            shape.halfExtents = {size(random), 4.0f, size(random)};
            volume->shapes.Add(shape);
            volumes.push_back(volume);
        }
        // The volume list is complete by now. The source hands out a pointer into this vector, and
        // a later push_back could reallocate it and leave that pointer dangling.
        player->AddLevel(level);
        for (u64 i = 0; i < CSoundPlayer::kEmitterPoolSize; ++i)
        {
            SEmitterEntry* entry = player->AcquireEmitter();
            entry->object->Setup(nullptr, 0, 1);
            entry->object->SetPosition(CVector3{place(random), 0.0f, place(random)});
        }
        for (u64 i = 0; i < CSoundPlayer::kLocatorPoolSize; ++i)
            player->AcquireLocator()->object->SetPosition(CVector3{place(random), 0.0f, place(random)});
    }
    ~SAudioWorld()
    {
        // The player lets go of the level and is destroyed while the volumes still exist. The
        // volumes and the level follow, and the services they were created under go last.
        player->RemoveLevel(level);
        (void)player->Shutdown();
        DestroyPresence(player);
        SetCurrentSoundPlayer(nullptr);
        for (CSoundVolume* volume : volumes)
            DestroyPresence(volume);
        DestroyPresence(level);
        SetSoundLevelSource(nullptr);
        UninstallStubBackEnd();
        SetSceneContainer(nullptr);
        container.Shutdown();
        SetFactoryRegistry(nullptr);
        DetachPresenceReg();
        ReleaseThreadErrorDb();
    }

    // Serves the world's single level, so the level argument is ignored. With no portals, no sound
    // sources and rays that hit nothing, the volumes are the only level data it supplies.
    class CSource : public ISoundLevelSource
    {
    public:
        SAudioWorld* world = nullptr;
        CSoundVolume* const* GetVolumes(CLevel*, u64* count) override
        {
            *count = world->volumes.size();
            return world->volumes.data();
        }
        CSoundPortal* const* GetPortals(CLevel*, u64* count) override
        {
            *count = 0;
            return nullptr;
        }
        const SLevelSoundSource* GetSoundSources(CLevel*, u64* count) override
        {
            *count = 0;
            return nullptr;
        }
        bool CastRay(CLevel*, const SAcousticRay&, SAcousticHit*) override { return false; }
        i32 FindHitMaterial(CLevel*, const SAcousticHit&) override { return -1; }
        bool GetAcousticProperty(CLevel*, i32, u32, u32*, u32*) override { return false; }
    };

    CFactoryRegistry registry;
    CSceneContainer container;
    // Only the world's address is stored here, since volumes is declared later and is not yet
    // constructed. A copied world's source would still point at the original.
    CSource source = [this] {
        CSource s;
        s.world = this;
        return s;
    }();
    CSoundPlayer* player = nullptr;
    CLevel* level = nullptr;
    std::vector<CSoundVolume*> volumes;
};

void BM_FrameUpdate_SoundPlayer(benchmark::State& state)
{
    SAudioWorld world;
    for (auto _ : state)
        benchmark::DoNotOptimize(world.player->Update(0.016f));
    // An inverted rate turns the count into time per frame: 1,000 iterations in 0.05 s give 0.001
    // / 0.05 = 0.02, inverted to 50 microseconds.
    state.counters["us_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameUpdate_SoundPlayer)->Unit(benchmark::kMicrosecond);

// The same point-in-zone tests as a plain loop: every object's position against the zones in order, with the
// bounding-sphere rejection before the oriented-box test.
void BM_FrameUpdate_PlainZoneLoop(benchmark::State& state)
{
    SAudioWorld world;
    struct SZone
    {
        COrientedBox box;
        f32 radiusSquared;
    };
    std::vector<SZone> zones;
    for (CSoundVolume* volume : world.player->Volumes())
    {
        const SVolumeShape& shape = volume->shapes[0];
        // The squared length of the half extents is the squared radius of the sphere through the
        // box's corners: (2, 4, 4) gives 4 + 16 + 16 = 36, a radius of 6. Reading shapes[0] relies
        // on the world giving each volume exactly one shape.
        zones.push_back({{shape.offset, shape.rotation, shape.halfExtents}, LengthSquared(shape.halfExtents)});
    }
    std::vector<CVector3> points;
    // Positions are read once, before timing, so the loop below measures the zone tests without
    // the cost of fetching transforms. With 1,032 points and 150 zones, one pass makes at most
    // 154,800 sphere tests.
    for (CSoundEmitter* emitter : world.player->ActiveEmitters())
        points.push_back(CNode3D::GetWorldTransform(emitter).translation);
    for (CSoundListenerLocator* locator : world.player->ActiveLocators())
        points.push_back(CNode3D::GetWorldTransform(locator).translation);
    std::vector<i64> found(points.size());
    for (auto _ : state)
    {
        for (u64 p = 0; p < points.size(); ++p)
        {
            found[p] = -1;
            for (u64 z = 0; z < zones.size(); ++z)
            {
                // Comparing squares avoids a square root. With a squared radius of 36, a point 7
                // away (49) is rejected, while one 5 away (25) still needs the box test.
                if (LengthSquared(points[p] - zones[z].box.centre) > zones[z].radiusSquared)
                    continue;
                if (COrientedBox::ContainsPoint(zones[z].box, points[p]))
                {
                    // The first containing zone in list order wins, and -1 remains when none
                    // contains the point.
                    found[p] = static_cast<i64>(z);
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_FrameUpdate_PlainZoneLoop)->Unit(benchmark::kMicrosecond);

SAudioWorld* g_poolWorld = nullptr;

void BM_AcquireRelease_SoundPool(benchmark::State& state)
{
    if (state.thread_index() == 0)
        g_poolWorld = new SAudioWorld();
    // The other threads wait at the first iteration's barrier for the world.
    for (auto _ : state)
    {
        // Each thread holds at most one sound at a time, so the pool is never more than four
        // entries down.
        SSoundEntry* entry = g_poolWorld->player->AcquireSound();
        g_poolWorld->player->ReleaseSoundEntry(entry);
    }
    if (state.thread_index() == 0)
    {
        // The benchmark library lets no thread leave the loop until all have finished it, so no
        // other thread is still using the world here.
        delete g_poolWorld;
        g_poolWorld = nullptr;
    }
}
// Wall-clock time is used because a thread blocked on a lock uses no CPU time, which would hide
// contention.
BENCHMARK(BM_AcquireRelease_SoundPool)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

std::mutex g_dequeLock;
std::deque<u32>* g_freeList = nullptr;

void BM_AcquireRelease_MutexDeque(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        g_freeList = new std::deque<u32>();
        for (u32 i = 0; i < CSoundPlayer::kSoundPoolSize; ++i)
            g_freeList->push_back(i);
    }
    for (auto _ : state)
    {
        u32 taken = 0;
        {
            // The inner scope drops the lock before the index is returned, so taking and returning
            // lock separately, as two independent calls would.
            std::lock_guard<std::mutex> lock(g_dequeLock);
            taken = g_freeList->front();
            g_freeList->pop_front();
        }
        benchmark::DoNotOptimize(taken);
        std::lock_guard<std::mutex> lock(g_dequeLock);
        // Returning to the front makes the list last in, first out: a single thread takes and
        // returns index 0 on each iteration.
        g_freeList->push_front(taken);
    }
    if (state.thread_index() == 0)
    {
        delete g_freeList;
        g_freeList = nullptr;
    }
}
BENCHMARK(BM_AcquireRelease_MutexDeque)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
} // namespace
