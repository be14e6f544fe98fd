// One whole frame of a headless environment (UpdateEntities, AdvancePhysics, UpdateEntitiesPost) of 1,000 and
// 10,000 awake ground-filtered models at 1, 2, 4 and all workers, against AdvancePhysics alone on the same scene in
// the same run: the share is what the entity passes add to the physics step. The two passes alone give their cost
// per entity.
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CFrameScene : public SQorEnvironment
{
public:
    CFrameScene() : SQorEnvironment(nullptr, 1, CSymbol64(CSymbol64::HashString("qor_frame_bench")), ~0u, nullptr) {}
};

// count unit cubes at rest a unit apart without gravity, awake and never sleeping, each the ground-filtered root of
// an entity: nothing moves, touches or settles, so every frame steps the same scene (a cache simulation counts the
// same instructions in every frame after the first).
class CFrameWorld
{
public:
    CFrameWorld(u32 count, u32 workers) : m_world(workers)
    {
        MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = 0x10000 | CPhBody::kStateNeverSleeps;
        scene = std::make_unique<CFrameScene>();
        CPhZone* zone = scene->GetZone();
        zone->medium.airDensity = zone->medium.waterDensity = 0.0f;
        GetCurrentPhWorld()->SetGravity({0.0f, 0.0f, 0.0f});
        for (u32 i = 0; i < count; ++i)
        {
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            if (body->Create(&m_desc) != kOk)
                std::abort();
            SPhPlacement place;
            place.transform.translation = {f32(i % 100) * 2.0f, 100.0f, f32(i / 100) * 2.0f};
            body->Place(&m_desc, place, false);
            body->Activate(false);
            SQorEntity* entity = scene->CreateEntity(~0ull, nullptr);
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            entity->bodySet->rootBody = zone->bodies.At(index)->self;
            entity->bodySet->bodies.Add(entity->bodySet->rootBody);
            entity->flags |= SQorEntity::kFlagGroundFilter;
        }
    }
    ~CFrameWorld() { scene.reset(); }

    std::unique_ptr<CFrameScene> scene;

private:
    CBenchWorld m_world;
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
};

constexpr f32 kStep = 1.0f / 60.0f;

// With QOR_FRAME_SEGMENTS set in the environment (off otherwise), the measured frames are cut at every point the
// physics dispatch shows its trace hook (each loop's label and each phase wait) and at the entity passes' bounds;
// the time of each cut goes to the label that opened it, and each run of the benchmark prints its table (ns per
// entity per frame) to stderr, the last one being the measured run. A label's time runs on to the next label, so
// it holds the serial work after its loop too. Meaningful on one worker only, where the segments follow one
// another on one thread.
class CFrameSegments
{
public:
    static CFrameSegments* Active()
    {
        static CFrameSegments* segments = std::getenv("QOR_FRAME_SEGMENTS") != nullptr ? new CFrameSegments : nullptr;
        return segments;
    }
    void Start()
    {
        m_label = nullptr;
        SetPhTraceHook(&CFrameSegments::OnTrace, this);
    }
    void Stop()
    {
        Mark(nullptr);
        SetPhTraceHook(nullptr, nullptr);
    }
    void Mark(const char* label)
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_label != nullptr)
        {
            auto found = m_index.find(m_label);
            if (found == m_index.end())
            {
                u32 k = 0;
                while (k < m_entries.size() && std::strcmp(m_entries[k].label.c_str(), m_label) != 0)
                    ++k;
                if (k == m_entries.size())
                    m_entries.push_back({m_label, 0.0, 0});
                found = m_index.emplace(m_label, k).first;
            }
            const u32 i = found->second;
            m_entries[i].seconds += std::chrono::duration<f64>(now - m_start).count();
            ++m_entries[i].count;
        }
        m_label = label;
        m_start = now;
    }
    void Print(u32 entities, u32 frames)
    {
        std::fprintf(stderr, "segments: %u entities, %u frames\n", entities, frames);
        for (const SEntry& e : m_entries)
            std::fprintf(stderr, "  %-28s %10.1f ns/entity %8.3f ms/frame %6.1f calls/frame\n", e.label.c_str(),
                         e.seconds * 1e9 / (f64(entities) * frames), e.seconds * 1e3 / frames, f64(e.count) / frames);
        Clear();
    }
    void Clear()
    {
        m_entries.clear();
        m_index.clear();
    }

private:
    struct SEntry
    {
        std::string label;
        f64 seconds;
        u64 count;
    };
    static void OnTrace(void* context, const char* text) { static_cast<CFrameSegments*>(context)->Mark(text); }
    std::vector<SEntry> m_entries;
    std::unordered_map<const char*, u32> m_index;
    const char* m_label = nullptr;
    std::chrono::steady_clock::time_point m_start;
};

void RunFrame(CFrameWorld& world)
{
    CFrameSegments* segments = CFrameSegments::Active();
    if (segments != nullptr)
    {
        segments->Start();
        segments->Mark("UpdateEntities");
    }
    world.scene->UpdateEntities(kStep);
    if (segments != nullptr)
        segments->Mark("AdvancePhysics");
    world.scene->AdvancePhysics(kStep);
    if (segments != nullptr)
        segments->Mark("UpdateEntitiesPost");
    world.scene->UpdateEntitiesPost(kStep);
    if (segments != nullptr)
        segments->Stop();
}

// Whole frames before the measured ones, so that even a one-iteration run (a cache simulation) measures a frame
// whose lists and caches are in their steady state rather than the first frames after the bodies were made.
void RunWarmUpFrames(CFrameWorld& world)
{
    for (u32 i = 0; i < 3; ++i)
        RunFrame(world);
}

// The clock of the measured frames: wall time, or with QOR_FRAME_CPU_TIME set in the environment the calling
// thread's processor time, which leaves out the time the thread waited for a core on a loaded machine (meaningful
// on one worker only, where the whole frame runs on the calling thread).
f64 FrameClockSeconds()
{
    static const bool cpuTime = std::getenv("QOR_FRAME_CPU_TIME") != nullptr;
    if (cpuTime)
    {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return f64(now.tv_sec) + f64(now.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each iteration times one whole frame (the measured time) and then AdvancePhysics alone on the same scene (the
// counter physics_ms), so that both see the same scene and the same machine load; passes_share is the whole frame
// over the physics step alone, minus one.
void BM_Frame_EntityPassesAndPhysics(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(1));
    CFrameWorld world(static_cast<u32>(state.range(0)), threads > 1 ? threads : 0);
    RunWarmUpFrames(world);
    if (CFrameSegments* segments = CFrameSegments::Active())
        segments->Clear();
    f64 frameSeconds = 0.0;
    f64 physicsSeconds = 0.0;
    for (auto _ : state)
    {
        const f64 frameStart = FrameClockSeconds();
        RunFrame(world);
        const f64 frame = FrameClockSeconds() - frameStart;
        const f64 physicsStart = FrameClockSeconds();
        world.scene->AdvancePhysics(kStep);
        physicsSeconds += FrameClockSeconds() - physicsStart;
        frameSeconds += frame;
        state.SetIterationTime(frame);
    }
    if (CFrameSegments* segments = CFrameSegments::Active())
        segments->Print(static_cast<u32>(state.range(0)), static_cast<u32>(state.iterations()));
    const f64 iterations = static_cast<f64>(state.iterations());
    state.counters["physics_ms"] = iterations > 0.0 ? physicsSeconds * 1000.0 / iterations : 0.0;
    state.counters["passes_share"] = physicsSeconds > 0.0 ? frameSeconds / physicsSeconds - 1.0 : 0.0;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The two entity passes without the physics step between them: their own cost per entity.
void BM_Frame_EntityPassesAlone(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(1));
    CFrameWorld world(static_cast<u32>(state.range(0)), threads > 1 ? threads : 0);
    RunWarmUpFrames(world);
    for (auto _ : state)
    {
        world.scene->UpdateEntities(kStep);
        world.scene->UpdateEntitiesPost(kStep);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void FrameArguments(benchmark::internal::Benchmark* b)
{
    const u32 cores = std::thread::hardware_concurrency();
    for (i64 count : {1000, 10000})
        for (i64 threads : {i64{1}, i64{2}, i64{4}, static_cast<i64>(cores > 1 ? cores : 2)})
            b->Args({count, threads});
}
} // namespace

BENCHMARK(BM_Frame_EntityPassesAndPhysics)->Apply(FrameArguments)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Frame_EntityPassesAlone)->Apply(FrameArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
