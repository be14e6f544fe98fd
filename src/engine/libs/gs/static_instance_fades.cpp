// LOD fades of static instances: camera distances of every instance, then per fade group of four entries the
// smaller of two linear ramps over the distances clamped to [0, 1] (one 4-wide operation a group, the ramps stored
// as rows of four lanes), then child ranges multiplied by their parent's fade. The two passes split into task-kernel
// jobs of 1,024 elements when more than one job results; every job writes a disjoint range, and the caller waits on
// the set's sync counter between the passes so that the fade jobs see every distance.
#include "gs/static_instance_set.h"

#include "memory/stack_allocator.h"
#include "memory/allocator_set.h"
#include "os/task_kernel.h"
#include "os/thread.h"

#include <immintrin.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kFadeTaskColour = 0x800000ffu;
constexpr const char* kDistanceLabel = "Instance Compute Cam Distance Task";
constexpr const char* kFadeLabel = "Instance Compute Cam Fade Task";
constexpr const char* kFadeSyncLabel = "<sync>";

// One job: a pass over [first, end) for the set's data.
struct SFadeJob
{
    const SGStaticInstanceArrays* data;
    f32* out;
    f32* distances;
    f32 camera[3];
    u32 first;
    u32 end;
};

void DistanceJobEntry(CTaskKernel*, STaskDesc* task)
{
    const SFadeJob& job = *static_cast<const SFadeJob*>(task->data);
    ComputeCamDistances(job.distances, job.first, job.end, job.camera, *job.data);
}

void FadeJobEntry(CTaskKernel*, STaskDesc* task)
{
    const SFadeJob& job = *static_cast<const SFadeJob*>(task->data);
    ComputeCamFades(job.out, job.first, job.end, job.distances, *job.data);
}

} // namespace

u32 GetLodFadeJobCount(u64 n)
{
    return static_cast<u32>((n + kLodFadeJobSize - 1) / kLodFadeJobSize);
}

SGLodFadeJobRange GetLodFadeJobRange(u64 n, u32 i)
{
    const u64 first = static_cast<u64>(i) * kLodFadeJobSize;
    const u64 end = first + kLodFadeJobSize < n ? first + kLodFadeJobSize : n;
    return {static_cast<u32>(first), static_cast<u32>(end)};
}

void ComputeCamDistances(f32* distances, u32 first, u32 end, const f32 camera[3], const SGStaticInstanceArrays& data)
{
    const __m128 c = _mm_setr_ps(camera[0], camera[1], camera[2], 0.0f);
    const u8* positions = data.positions;
    u32 i = first;
    // Four instances at a time: four squared differences each, summed by a transpose.
    for (; i + 4 <= end; i += 4)
    {
        __m128 d0 = _mm_sub_ps(c, _mm_loadu_ps(reinterpret_cast<const f32*>(positions + 16ull * i)));
        __m128 d1 = _mm_sub_ps(c, _mm_loadu_ps(reinterpret_cast<const f32*>(positions + 16ull * (i + 1))));
        __m128 d2 = _mm_sub_ps(c, _mm_loadu_ps(reinterpret_cast<const f32*>(positions + 16ull * (i + 2))));
        __m128 d3 = _mm_sub_ps(c, _mm_loadu_ps(reinterpret_cast<const f32*>(positions + 16ull * (i + 3))));
        d0 = _mm_mul_ps(d0, d0);
        d1 = _mm_mul_ps(d1, d1);
        d2 = _mm_mul_ps(d2, d2);
        d3 = _mm_mul_ps(d3, d3);
        _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
        const __m128 sum = _mm_add_ps(_mm_add_ps(d0, d1), _mm_add_ps(d2, d3));
        _mm_storeu_ps(distances + i, _mm_sqrt_ps(sum));
    }
    for (; i < end; ++i)
    {
        __m128 d = _mm_sub_ps(c, _mm_loadu_ps(reinterpret_cast<const f32*>(positions + 16ull * i)));
        d = _mm_mul_ps(d, d);
        f32 lanes[4];
        _mm_storeu_ps(lanes, d);
        distances[i] = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]))));
    }
}

void ComputeCamFades(f32* out, u32 first, u32 end, const f32* distances, const SGStaticInstanceArrays& data)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    for (u32 k = first; k < end; ++k)
    {
        u16 index[4];
        std::memcpy(index, data.groups + 8ull * k, sizeof index);
        const __m128 d =
            _mm_setr_ps(distances[index[0]], distances[index[1]], distances[index[2]], distances[index[3]]);
        const f32* ramp = reinterpret_cast<const f32*>(data.ramps + 64ull * k);
        const __m128 a = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(ramp), d), _mm_loadu_ps(ramp + 4));
        const __m128 b = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(ramp + 8), d), _mm_loadu_ps(ramp + 12));
        _mm_storeu_ps(out + 4ull * k, _mm_max_ps(zero, _mm_min_ps(one, _mm_min_ps(a, b))));
    }
}

void ApplyFadeParents(f32* out, const SGStaticInstanceArrays& data)
{
    for (u64 p = 0; p < data.parentCount; ++p)
    {
        u32 record[3];
        std::memcpy(record, data.parents + 12 * p, sizeof record);
        const f32 x = out[record[0]];
        f32* values = out + record[1];
        for (u32 i = 0; i < record[2]; ++i)
            values[i] *= x;
    }
}

void CGStaticInstanceSet::RunFadePass(u64 n, bool distances, f32* out, f32* distanceArray, const f32 camera[3])
{
    const u32 jobs = GetLodFadeJobCount(n);
    const bool parallel = jobs > 1 && m_sync != nullptr && m_scheduler != nullptr && m_scheduler->IsInitialised();
    if (!parallel)
    {
        if (distances)
            ComputeCamDistances(distanceArray, 0, static_cast<u32>(n), camera, m_data);
        else
            ComputeCamFades(out, 0, static_cast<u32>(n), distanceArray, m_data);
        return;
    }
    CAllocator* scratch = GetInstanceScratchAllocator();
    auto* records = static_cast<SFadeJob*>(scratch->AllocateAligned(alignof(SFadeJob), sizeof(SFadeJob) * jobs));
    auto* tasks = static_cast<STaskDesc*>(scratch->AllocateAligned(alignof(STaskDesc), sizeof(STaskDesc) * jobs));
    CTaskKernel* kernel = GetThreadTaskKernel();
    const bool onKernel = kernel != nullptr && kernel->GetScheduler() == m_scheduler;
    const TaskEntryFn entry = distances ? &DistanceJobEntry : &FadeJobEntry;
    const char* label = distances ? kDistanceLabel : kFadeLabel;
    u32 queued = 0;
    if (records != nullptr && tasks != nullptr)
    {
        for (u32 i = 0; i < jobs; ++i)
        {
            const SGLodFadeJobRange range = GetLodFadeJobRange(n, i);
            records[i] = {&m_data, out, distanceArray, {camera[0], camera[1], camera[2]}, range.first, range.end};
            tasks[i] = {entry, &records[i], 0, kTaskAnyWorker, kFadeTaskColour, label, nullptr, m_sync};
        }
        // A worker queues on its own context; any other thread hands the pass over in one batch (one wake-up).
        if (onKernel && !kernel->IsMainThread())
            while (queued < jobs && kernel->Submit(entry, &records[queued], 0, m_sync, nullptr, kTaskNoWorker,
                                                   kTaskAnyWorker, 1, label, kFadeTaskColour) != 0)
                ++queued;
        else
            queued = m_scheduler->SubmitBatch(tasks, jobs, kTaskNoWorker, 1);
    }
    // Jobs the queues (or the scratch memory) could not take run here.
    for (u32 i = queued; i < jobs; ++i)
    {
        const SGLodFadeJobRange range = GetLodFadeJobRange(n, i);
        SFadeJob job{&m_data, out, distanceArray, {camera[0], camera[1], camera[2]}, range.first, range.end};
        STaskDesc task{};
        task.data = &job;
        entry(kernel, &task);
    }
    if (onKernel)
        kernel->WaitForCounter(m_sync, kFadeSyncLabel);
    else
        while (m_sync->load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
    if (tasks != nullptr)
        scratch->FreeAligned(tasks);
    if (records != nullptr)
        scratch->FreeAligned(records);
}

void CGStaticInstanceSet::ComputeLodFades(SGLodFadeOutput& out, const f32 camera[3])
{
    if (m_state != kStateReady || out.values == nullptr || out.count < m_data.fadeValueCount)
        return;
    const u64 n = m_data.instanceCount;
    CAllocator* scratch = GetInstanceScratchAllocator();
    f32* distances = n != 0 ? static_cast<f32*>(scratch->AllocateAligned(16, sizeof(f32) * n)) : nullptr;
    if (n != 0 && distances == nullptr)
        return;
    RunFadePass(n, true, out.values, distances, camera);
    RunFadePass(m_data.groupCount, false, out.values, distances, camera);
    ApplyFadeParents(out.values, m_data);
    if (distances != nullptr)
        scratch->FreeAligned(distances);
}
} // namespace NZyrEngine
