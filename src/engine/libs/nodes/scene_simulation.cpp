#include "nodes/node3d.h"
#include "nodes/scene_node_tables.h"

#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/frame_clock.h"
#include "os/scoped_handles.h"
#include "os/task_kernel.h"
#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
// Colour word of the simulation jobs.
constexpr u32 kSimulationJobColour = 0x80ff0000u;
constexpr const char* kSyncLabel = "<sync>";
// Task-counter states of a job.
constexpr u32 kJobQueued = 0;
constexpr u32 kJobClaimed = 1;
constexpr u32 kJobRunning = 2;
constexpr u32 kJobFinished = 3;

// The record one simulation job works on, in the submitting thread's ring.
struct alignas(64) SSceneListJob
{
    void* list;
    f32 dt;
    u32 first;
    u32 last;
    u32 zero;
    STaskCounter* counter;
    SRingBufferFence* fence;
};

// Runs an operation over the entries first to last of one list.
using RangeFn = void (*)(void* list, f32 dt, u32 first, u32 last);

// A node table: only used slots, and only when the table has storage.
template <class T, void (*Op)(T*, f32)> void RunTableRange(void* list, f32 dt, u32 first, u32 last)
{
    CSceneNodeTable<T>* table = static_cast<CSceneNodeTable<T>*>(list);
    if (!table->HasStorage())
        return;
    for (u64 i = first; i <= last; ++i)
    {
        // A slot being filed or released may show its bit without its entry.
        if (T* entry = table->IsUsed(i) ? table->GetEntry(i) : nullptr)
            Op(entry, dt);
    }
}

// A per-frame list: every entry.
template <class T, void (*Op)(T*, f32)> void RunListRange(void* list, f32 dt, u32 first, u32 last)
{
    CScratchArray<T*>* array = static_cast<CScratchArray<T*>*>(list);
    for (u64 i = first; i <= last; ++i)
        Op(array->data[i], dt);
}

// Drops the job's reference to its task counter, returning the counter at the last one.
void DropReference(CTaskKernel* kernel, STaskCounter* counter)
{
    STaskHandle reference(kernel != nullptr ? kernel->GetScheduler() : GetTaskScheduler(), counter);
}

// The entry of the jobs of one (list, operation) pair.
template <RangeFn Run> void ListJobEntry(CTaskKernel* kernel, STaskDesc* task)
{
    SSceneListJob* job = static_cast<SSceneListJob*>(task->data);
    STaskCounter* counter = job->counter;
    u32 expected = kJobQueued;
    while (!counter->state.compare_exchange_strong(expected, kJobClaimed, std::memory_order_acq_rel))
    {
        // Another runner claimed the job and released its record; only the reference is left to drop.
        if (expected == kJobFinished || expected == kTaskCounterReturned)
        {
            DropReference(kernel, counter);
            return;
        }
        if (kernel == nullptr || kernel->RunOne() == 0)
            CSysThread::YieldSlice();
        expected = kJobQueued;
    }
    void* list = job->list;
    const f32 dt = job->dt;
    const u32 first = job->first;
    const u32 last = job->last;
    ReleaseRingFence(job->fence);
    counter->state.store(kJobRunning, std::memory_order_release);
    Run(list, dt, first, last);
    counter->state.store(kJobFinished, std::memory_order_release);
    DropReference(kernel, counter);
}

// Waits for counter on the calling thread, running queued tasks meanwhile when the thread has a context.
void WaitForCounter(CTaskKernel* kernel, const std::atomic<u64>* counter)
{
    if (counter == nullptr)
        return;
    if (kernel != nullptr)
    {
        kernel->WaitForCounter(counter, kSyncLabel);
        return;
    }
    while (counter->load(std::memory_order_acquire) != 0)
        CSysThread::YieldSlice();
}

// What a phase's spawners share: the kernel, the calling thread's context and ring.
struct SSpawner
{
    CTaskScheduler* scheduler;
    CTaskKernel* kernel;
    CRingBuffer* ring;

    // Jobs that go to the kernel in one submission at most.
    static constexpr u32 kSubmitBatch = 32;

    // Builds the record of a job for [first, last] with its fence and task counter (taskCounter when given, else a
    // new one); null when that failed, with *closed set when the ring refused fences. A given counter stays the
    // caller's on failure.
    SSceneListJob* Prepare(void* list, f32 dt, u32 first, u32 last, STaskCounter* taskCounter, bool* closed) const
    {
        if (ring == nullptr)
        {
            *closed = true;
            return nullptr;
        }
        i32 status = kRingStatusDone;
        SRingBufferFence* fence = ring->AllocFence(&status);
        if (fence == nullptr)
        {
            *closed = status == kRingStatusClosed;
            return nullptr;
        }
        SSceneListJob* job = static_cast<SSceneListJob*>(ring->Allocate(sizeof(SSceneListJob), 64, &status));
        if (job != nullptr && taskCounter == nullptr)
            taskCounter = scheduler->NewTaskCounter();
        if (job == nullptr || taskCounter == nullptr)
        {
            ReleaseRingFence(fence);
            return nullptr;
        }
        *job = {list, dt, first, last, 0, taskCounter, fence};
        taskCounter->data = job;
        return job;
    }

    // Gives back what Prepare took for a job the kernel did not queue.
    void Unprepare(SSceneListJob* job) const
    {
        scheduler->FreeTaskCounter(job->counter);
        ReleaseRingFence(job->fence);
    }

    // The kernel's description of a prepared job.
    static STaskDesc Describe(TaskEntryFn entry, SSceneListJob* job, std::atomic<u64>* counter,
                              std::atomic<u64>* waitCounter, const char* label)
    {
        return {entry, job, 64, kTaskAnyWorker, kSimulationJobColour, label, waitCounter, counter};
    }

    // One attempt to queue [first, last] as a job; false when it failed, *closed when the ring refused fences.
    bool TrySubmit(TaskEntryFn entry, void* list, f32 dt, u32 first, u32 last, std::atomic<u64>* counter,
                   std::atomic<u64>* waitCounter, const char* label, bool* closed) const
    {
        SSceneListJob* job = Prepare(list, dt, first, last, nullptr, closed);
        if (job == nullptr)
            return false;
        const STaskDesc task = Describe(entry, job, counter, waitCounter, label);
        if (scheduler->Submit(task.entry, task.data, task.argument, counter, waitCounter, kTaskNoWorker,
                              task.workerMask, 0, label, task.tagWord) == 0)
        {
            Unprepare(job);
            return false;
        }
        return true;
    }

    // Queues [first, last] as a job. A failed attempt helps with one queued task and tries again; when nothing
    // can be helped with, or the ring takes no fence, the batch runs here (after its wait counter).
    void Spawn(RangeFn run, TaskEntryFn entry, void* list, f32 dt, u32 first, u32 last, std::atomic<u64>* counter,
               std::atomic<u64>* waitCounter, const char* label) const
    {
        for (;;)
        {
            bool closed = false;
            if (TrySubmit(entry, list, dt, first, last, counter, waitCounter, label, &closed))
                return;
            if (closed || kernel == nullptr || kernel->RunOne() == 0)
                break;
        }
        WaitForCounter(kernel, waitCounter);
        run(list, dt, first, last);
    }

    // Queues the jobs [first, first + step - 1], ... up to end (inclusive) in order, up to kSubmitBatch of them to
    // the kernel at once (one raise of the counter, one wake), their task counters taken from the kernel's pool a
    // batch at a time. A job that cannot be prepared, or that the kernel does not take, goes through Spawn on its
    // own, with its retries.
    void SpawnRanges(RangeFn run, TaskEntryFn entry, void* list, f32 dt, u64 end, u64 step, std::atomic<u64>* counter,
                     std::atomic<u64>* waitCounter, const char* label) const
    {
        STaskDesc tasks[kSubmitBatch];
        SSceneListJob* jobs[kSubmitBatch];
        STaskCounter* stock[kSubmitBatch];
        u32 stocked = 0;
        u32 prepared = 0;
        auto flush = [&]
        {
            const u32 queued = prepared != 0 ? scheduler->SubmitBatch(tasks, prepared, kTaskNoWorker, 0) : 0;
            for (u32 i = queued; i < prepared; ++i)
            {
                const u32 first = jobs[i]->first;
                const u32 last = jobs[i]->last;
                Unprepare(jobs[i]);
                Spawn(run, entry, list, dt, first, last, counter, waitCounter, label);
            }
            prepared = 0;
        };
        for (u64 first = 0; first <= end; first += step)
        {
            const u32 last = static_cast<u32>(first + step - 1 < end ? first + step - 1 : end);
            if (stocked == 0)
            {
                const u64 jobsLeft = (end - first) / step + 1;
                stocked = scheduler->NewTaskCounters(stock, jobsLeft < kSubmitBatch ? static_cast<u32>(jobsLeft)
                                                                                    : kSubmitBatch);
            }
            bool closed = false;
            SSceneListJob* job =
                stocked != 0 ? Prepare(list, dt, static_cast<u32>(first), last, stock[stocked - 1], &closed) : nullptr;
            if (job == nullptr)
            {
                flush();
                Spawn(run, entry, list, dt, static_cast<u32>(first), last, counter, waitCounter, label);
                continue;
            }
            --stocked;
            jobs[prepared] = job;
            tasks[prepared++] = Describe(entry, job, counter, waitCounter, label);
            if (prepared == kSubmitBatch)
                flush();
        }
        flush();
        for (u32 i = 0; i < stocked; ++i)
            scheduler->FreeTaskCounter(stock[i]);
    }

    // The jobs of a node table in batches of batch slots (0: one job up to the highest used slot).
    template <class T, void (*Op)(T*, f32)>
    void SpawnTable(CSceneNodeTable<T>* table, f32 dt, std::atomic<u64>* counter, const char* label, u32 batch) const
    {
        if (table->IsEmpty())
            return;
        const u32 highest = static_cast<u32>(table->GetHighestSlot());
        if (counter == nullptr)
        {
            RunTableRange<T, Op>(table, dt, 0, highest);
            return;
        }
        const u64 step = batch != 0 ? batch : static_cast<u64>(highest) + 1;
        SpawnRanges(&RunTableRange<T, Op>, &ListJobEntry<&RunTableRange<T, Op>>, table, dt, highest, step, counter,
                    nullptr, label);
    }

    // The jobs of a per-frame list in batches of batch entries (0: one job), each after waitCounter.
    template <class T, void (*Op)(T*, f32)>
    void SpawnList(CScratchArray<T*>* list, f32 dt, std::atomic<u64>* counter, std::atomic<u64>* waitCounter,
                   const char* label, u32 batch) const
    {
        const u64 n = list->count;
        if (counter == nullptr)
        {
            if (n != 0)
                RunListRange<T, Op>(list, dt, 0, static_cast<u32>(n - 1));
            return;
        }
        if (n == 0)
            return;
        const u64 step = batch != 0 ? batch : n;
        SpawnRanges(&RunListRange<T, Op>, &ListJobEntry<&RunListRange<T, Op>>, list, dt, n - 1, step, counter,
                    waitCounter, label);
    }
};

SSpawner MakeSpawner(CTaskScheduler* scheduler)
{
    SSpawner spawner = {scheduler, GetThreadTaskKernel(), nullptr};
    if (scheduler != nullptr)
        spawner.ring = GetSharedThreadRingBuffer();
    return spawner;
}

// The per-entry operations of the phases.
void LevelSimulationBefore(ISceneLevel* level, f32)
{
    level->SimulationBefore();
}
void ModelSimulationBefore(ISceneModel* model, f32)
{
    model->SimulationBefore();
}
void AudioShapeSimulationBefore(ISceneAudioShape* shape, f32 dt)
{
    shape->SimulationBefore(dt);
}
void EmitterSimulationBefore(ISceneSoundEmitter* emitter, f32 dt)
{
    emitter->SimulationBefore(dt);
}
void LevelSimulation(ISceneLevel* level, f32 dt)
{
    level->Simulation(dt);
}
void ModelSimulation(ISceneModel* model, f32 dt)
{
    model->Simulation(dt);
}
void FeatureSimulationAfter(ISceneModelFeature* feature, f32)
{
    feature->SimulationAfter();
}
void EmitterSimulationAfter(ISceneSoundEmitter* emitter, f32 dt)
{
    emitter->SimulationAfter(dt);
}
void GpuParticleSimulationAfter(ISceneGpuParticleSystem* system, f32 dt)
{
    system->SimulationAfter(dt);
}
void ModelSimulationAfter(ISceneModel* model, f32 dt)
{
    model->SimulationAfter(dt);
}
void ListenerSimulationAfter(ISceneSoundListener* listener, f32 dt)
{
    listener->SimulationAfter(dt);
}
void LocatorSimulationAfter(ISceneSoundListener* locator, f32 dt)
{
    locator->ListenerSimulationAfter(dt);
}

// The row of a node as a 4x4 matrix; the identity without a row.
void RowMatrix(const CNode3D* node, CMatrix44* out)
{
    CTransformRTS::ToMatrix44(node->GetLocalTransform() != nullptr ? *node->GetLocalTransform() : CTransformRTS(), out);
}

// The particle-system node's after-step: its world matrix from its own row and those of its ancestors of class
// CNode3D, the unscaled frame time for a node with the unscaled-time flag, then its instance's advance.
void ParticleSystemSimulationAfter(ISceneParticleSystem* system, f32 dt)
{
    const CNode3D* node = system->GetSceneNode();
    CMatrix44 world;
    CTransformRTS::ToMatrix44(CTransformRTS(), &world);
    if (node != nullptr)
        RowMatrix(node, &world);
    for (const CNode* ancestor = node != nullptr ? node->GetParent() : nullptr;
         ancestor != nullptr && ancestor->GetClass() == CNode3D::kTypeSymbol; ancestor = ancestor->GetParent())
    {
        CMatrix44 rowMatrix;
        RowMatrix(static_cast<const CNode3D*>(ancestor), &rowMatrix);
        CMatrix44::Multiply(&world, world, rowMatrix);
    }
    system->StoreWorldMatrix(world);
    if (node != nullptr && (node->GetFlags() & CNode::kFlagUnscaledTime) != 0)
    {
        if (const CClock* clock = GetProcessClock())
            dt = clock->cappedRealStepSeconds;
    }
    system->AdvanceInstance(dt, world);
}
} // namespace

void CSceneNodeTables::SimulationBefore(f32 dt)
{
    m_views.count = 0;
    const SSpawner spawner = MakeSpawner(m_scheduler);
    spawner.SpawnTable<ISceneLevel, &LevelSimulationBefore>(&m_levels, dt, m_phaseCounter, "Levels Simulation Before",
                                                            1);
    spawner.SpawnTable<ISceneModel, &ModelSimulationBefore>(&m_models, dt, m_phaseCounter, "Models Simulation Before",
                                                            25);
    spawner.SpawnTable<ISceneAudioShape, &AudioShapeSimulationBefore>(&m_audioShapes, dt, m_phaseCounter,
                                                                      "AudioShapes Simulation Before", 1);
    spawner.SpawnTable<ISceneSoundEmitter, &EmitterSimulationBefore>(&m_soundEmitters, dt, m_phaseCounter,
                                                                     "SEmitter Simulation Before", 0);
    WaitForCounter(spawner.kernel, m_phaseCounter);
}

void CSceneNodeTables::Simulation(f32 dt)
{
    const SSpawner spawner = MakeSpawner(m_scheduler);
    spawner.SpawnTable<ISceneLevel, &LevelSimulation>(&m_levels, dt, m_phaseCounter, "Levels Simulation", 1);
    spawner.SpawnTable<ISceneModel, &ModelSimulation>(&m_models, dt, m_phaseCounter, "Models Simulation", 25);
    WaitForCounter(spawner.kernel, m_phaseCounter);
}

void CSceneNodeTables::SimulationAfter(f32 dt)
{
    RebuildFrameLists();
    const SSpawner spawner = MakeSpawner(m_scheduler);
    spawner.SpawnList<ISceneModelFeature, &FeatureSimulationAfter>(&m_animationFeatures, dt, m_animationCounter,
                                                                   nullptr, "AnimationFeature Simulation After", 25);
    spawner.SpawnTable<ISceneSoundEmitter, &EmitterSimulationAfter>(&m_soundEmitters, dt, m_phaseCounter,
                                                                    "SEmitter Simulation After", 0);
    spawner.SpawnTable<ISceneParticleSystem, &ParticleSystemSimulationAfter>(&m_particleSystems, dt, m_phaseCounter,
                                                                             "PSystems Simulation After", 0);
    spawner.SpawnTable<ISceneGpuParticleSystem, &GpuParticleSimulationAfter>(&m_gpuParticleSystems, dt, m_phaseCounter,
                                                                             "GPUPSystem Simulation After", 25);
    spawner.SpawnList<ISceneModel, &ModelSimulationAfter>(&m_simulatedModels, dt, m_phaseCounter, nullptr,
                                                          "Models Simulation After", 10);
    spawner.SpawnTable<ISceneSoundListener, &ListenerSimulationAfter>(&m_soundListeners, dt, m_phaseCounter,
                                                                      "SoundListener Simulation After", 25);
    spawner.SpawnTable<ISceneSoundListener, &LocatorSimulationAfter>(&m_listenerLocators, dt, m_phaseCounter,
                                                                     "SoundListenerLocator Simulation After", 25);
    // The physics features write the same scene bounds as the animation features' events: they wait for them, as
    // the skinning features do.
    spawner.SpawnList<ISceneModelFeature, &FeatureSimulationAfter>(
        &m_physicsFeatures, dt, m_phaseCounter, m_animationCounter, "PhysicsFeature Simulation After", 25);
    spawner.SpawnList<ISceneModelFeature, &FeatureSimulationAfter>(
        &m_skinningFeatures, dt, m_phaseCounter, m_animationCounter, "SkinningFeature Simulation After", 25);
    // The animation jobs may have no skinning job behind them: the phase ends only when they have finished too.
    WaitForCounter(spawner.kernel, m_phaseCounter);
    WaitForCounter(spawner.kernel, m_animationCounter);
    if (m_gpuParticleSystems.HasStorage() && !m_gpuParticleSystems.IsEmpty())
    {
        for (u64 i = 0; i <= m_gpuParticleSystems.GetHighestSlot(); ++i)
        {
            if (!m_gpuParticleSystems.IsUsed(i))
                continue;
            if (ISceneGpuParticleSystem* system = m_gpuParticleSystems.GetEntry(i))
                system->EndEffectSimulation();
        }
    }
}
} // namespace NZyrEngine
