#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "os/scoped_handles.h"

#include <atomic>

namespace NZyrEngine
{
class CTaskScheduler;

// What the update job needs of a CPU particle system: where its world transform goes, its update step (seconds)
// and the step after it.
class IGParticleSimulation
{
public:
    virtual ~IGParticleSimulation() = default;
    virtual void SetWorldTransform(const CMatrix44& world) = 0;
    virtual void Update(f32 seconds, const CMatrix44& local, const CMatrix44& parent) = 0;
    virtual void PostUpdate() = 0;
};

// One instance's update as a job carries it: the system, its parent and local transforms and the time step.
struct SGParticleSystemUpdateJob
{
    IGParticleSimulation* system;
    CMatrix44 parent;
    CMatrix44 local;
    f32 seconds;
    u32 unused;
};

// The frame's update counter: every particle-system update of a frame is a job on it, and drawing waits for it.
struct SParticleUpdateSync
{
    std::atomic<u64>* counter = nullptr;
    CTaskScheduler* scheduler = nullptr;
    u32 created = 0;

    // Frees a previous counter and takes a new one from a running scheduler (none without one); created set.
    void Create(CTaskScheduler* owner);
    // Waits for the jobs, then gives the counter back; created cleared.
    void Release();
    // Waits until every update queued on the counter has run ("<sync>"), helping the kernel when this thread has
    // a context of the scheduler.
    void Wait();
};

// The job's work: world := local × parent, then the update and post-update steps.
void RunParticleSystemUpdate(const SGParticleSystemUpdateJob& job);
// Queues one update as a single-runner job in this thread's ring on the frame's counter; an empty handle (nothing
// queued) when the thread has no ring, the ring is locked or full, or the kernel refuses the job.
STaskHandle SpawnParticleSystemUpdate(CTaskScheduler* scheduler, const SGParticleSystemUpdateJob& job,
                                      std::atomic<u64>* sync);
// An instance's update for the frame: at once without a scheduler, a ring or a counter; otherwise as a job
// ("CGParticleSystemUpdate::Main"), helping the kernel run a task between refused tries.
void UpdateParticleSystem(SParticleUpdateSync& sync, const SGParticleSystemUpdateJob& job);
} // namespace NZyrEngine
