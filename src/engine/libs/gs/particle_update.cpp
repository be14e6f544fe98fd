/*
 * Runs a particle system's update for the frame, either as a scheduler job or on the calling
 * thread. UpdateParticleSystem queues RunParticleSystemUpdate on the counter that
 * SParticleUpdateSync took in Create, and Wait holds the caller until that counter drains. When no
 * job can be queued the same function runs inline, so callers need no fallback of their own.
 */
#include "gs/particle_update.h"

#include "gs/single_runner_job.h"
#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kUpdateColour = 0x800000ffu;
const char* const kUpdateLabel = "CGParticleSystemUpdate::Main";
} // namespace

void SParticleUpdateSync::Create(CTaskScheduler* owner)
{
    Release();
    scheduler = owner;
    if (owner != nullptr && owner->IsInitialised())
        counter = owner->AllocSyncCounter();
    created = 1;
}

void SParticleUpdateSync::Release()
{
    if (counter != nullptr && scheduler != nullptr)
    {
        // Queued jobs were given the counter's address, so it may go back to the scheduler only
        // after they have finished.
        Wait();
        scheduler->FreeSyncCounter(counter);
    }
    counter = nullptr;
    scheduler = nullptr;
    created = 0;
}

void SParticleUpdateSync::Wait()
{
    if (counter == nullptr)
        return;
    CTaskKernel* kernel = GetThreadTaskKernel();
    // A thread without a kernel of this scheduler cannot use the kernel's wait, so it polls and
    // yields; the acquire load keeps its later reads behind the one that saw zero.
    if (kernel != nullptr && kernel->GetScheduler() == scheduler)
        kernel->WaitForCounter(counter, "<sync>");
    else
        while (counter->load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
}

void RunParticleSystemUpdate(const SGParticleSystemUpdateJob& job)
{
    CMatrix44 world;
    CMatrix44::Multiply(&world, job.local, job.parent);
    job.system->SetWorldTransform(world);
    job.system->Update(job.seconds, job.local, job.parent);
    job.system->PostUpdate();
}

STaskHandle SpawnParticleSystemUpdate(CTaskScheduler* scheduler, const SGParticleSystemUpdateJob& job,
                                      std::atomic<u64>* sync)
{
    return SpawnSingleRunnerJob<SGParticleSystemUpdateJob, &RunParticleSystemUpdate>(scheduler, job, sync,
                                                                                     kUpdateLabel, kUpdateColour);
}

void UpdateParticleSystem(SParticleUpdateSync& sync, const SGParticleSystemUpdateJob& job)
{
    if (sync.counter == nullptr || sync.scheduler == nullptr || !sync.scheduler->IsInitialised() ||
        GetSharedThreadRingBuffer() == nullptr)
    {
        RunParticleSystemUpdate(job);
        return;
    }
    for (;;)
    {
        if (SpawnParticleSystemUpdate(sync.scheduler, job, sync.counter).counter != nullptr)
            return;
        // Refused (ring full or locked, no counter, queue full): help the kernel drain and try again; when there
        // is nothing this thread can run, the update runs here rather than wait on itself.
        CTaskKernel* kernel = GetThreadTaskKernel();
        // Nothing was queued by the refused try, so running inline here cannot update the system
        // twice.
        if (kernel == nullptr || kernel->RunOne() == 0)
        {
            RunParticleSystemUpdate(job);
            return;
        }
    }
}
} // namespace NZyrEngine
