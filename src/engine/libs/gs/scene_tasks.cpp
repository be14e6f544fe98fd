#include "gs/scene_tasks.h"

#include "containers/error.h"
#include "containers/shared_registry.h"
#include "gs/graphics_scene.h"
#include "memory/ring_buffer.h"
#include "os/asset_selection.h"
#include "os/scoped_handles.h"
#include "os/task_counter.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
enum ESceneJobKind : u32
{
    kSceneJobInit = 0,
    kSceneJobLoad = 1,
    kSceneJobUnload = 2,
};

enum ESceneJobState : u32
{
    kJobQueued = 0,
    kJobClaimed = 1,
    kJobRunning = 2,
    kJobFinished = 3,
};

constexpr u32 kSceneJobColour = 0x800000FFu;

// The payload the body copies out before it lets the ring have the record back.
struct SSceneJobPayload
{
    SAssetSelection selection;
    CGScene* scene;
    u64 asset;
    u32 kind;
    u32 flags;
    i32 drawFlag;
    f32 streamingArgument;
};

struct alignas(64) SSceneJobRecord
{
    SSceneJobPayload payload;
    STaskCounter* counter;
    SRingBufferFence* fence;
};
static_assert(sizeof(SSceneJobRecord) == 64);

void DropCounter(CTaskScheduler* scheduler, STaskCounter* counter)
{
    if (counter->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        TaskKernelFreeTaskCounter(scheduler, counter);
}

// Runs the payload's operation under its asset selection; the init and load jobs mark a failure with state 11.
void RunPayload(const SSceneJobPayload& payload)
{
    const SAssetSelection previous = GetCurrentAssetSelection();
    SetCurrentAssetSelection(payload.selection);
    CGScene* scene = payload.scene;
    ErrCode code = kOk;
    if (payload.kind == kSceneJobInit)
        code = scene->ActivateWith(payload.drawFlag, payload.streamingArgument);
    else if (payload.kind == kSceneJobLoad)
        code = scene->Load(CSymbol64(payload.asset), payload.flags);
    else
        code = scene->Unload(payload.flags);
    if (code != kOk)
    {
        ReportError(code, 8);
        if (payload.kind != kSceneJobUnload)
            scene->SetActivationState(kSceneJobFailed);
    }
    SetCurrentAssetSelection(previous);
    scene->PublishJobResult();
}

void SceneJobBody(CTaskKernel* kernel, STaskDesc* desc)
{
    auto* record = static_cast<SSceneJobRecord*>(desc->data);
    STaskCounter* counter = record->counter;
    SRingBufferFence* fence = record->fence;
    CTaskScheduler* scheduler = kernel != nullptr ? kernel->GetScheduler() : GetTaskScheduler();
    u32 expected = kJobQueued;
    while (!counter->state.compare_exchange_strong(expected, kJobClaimed, std::memory_order_acq_rel))
    {
        if (expected == kJobFinished || expected == kTaskCounterReturned)
        {
            ReleaseRingFence(fence);
            DropCounter(scheduler, counter);
            return;
        }
        if (kernel != nullptr)
            kernel->RunOne();
        expected = kJobQueued;
    }
    const SSceneJobPayload payload = record->payload;
    // From here on the ring may reuse the record.
    ReleaseRingFence(fence);
    counter->state.store(kJobRunning, std::memory_order_release);
    RunPayload(payload);
    counter->state.store(kJobFinished, std::memory_order_release);
    DropCounter(scheduler, counter);
}

// Queues the payload's job; an empty handle when the ring, the counter pool or the queue refused it.
STaskHandle SpawnSceneJob(CTaskScheduler* scheduler, const SSceneJobPayload& payload, const char* label)
{
    CRingBuffer* ring = GetSharedThreadRingBuffer();
    SRingBufferFence* fence = ring->AllocFence();
    if (fence == nullptr)
        return {};
    void* memory = (ring->GetStateFlags() & CRingBuffer::kStateScopeOpen) != 0
                       ? nullptr
                       : ring->Allocate(sizeof(SSceneJobRecord), alignof(SSceneJobRecord));
    if (memory == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    STaskCounter* counter = TaskKernelNewTaskCounter(scheduler);
    if (counter == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    auto* record = new (memory) SSceneJobRecord{payload, counter, fence};
    counter->data = record;
    // The counter starts with the body's reference; the handle takes one more.
    counter->refCount.fetch_add(1, std::memory_order_relaxed);
    CTaskKernel* kernel = GetThreadTaskKernel();
    const int queued = kernel != nullptr && !kernel->IsMainThread()
                           ? kernel->Submit(&SceneJobBody, record, sizeof(SSceneJobRecord), nullptr, nullptr,
                                            kTaskNoWorker, kTaskAnyWorker, 0, label, kSceneJobColour)
                           : scheduler->Submit(&SceneJobBody, record, sizeof(SSceneJobRecord), nullptr, nullptr,
                                               kTaskNoWorker, kTaskAnyWorker, 0, label, kSceneJobColour);
    if (queued != 0)
        return STaskHandle(scheduler, counter);
    // Refused: nobody runs the body, so its reference and the handle's go together.
    counter->refCount.store(1, std::memory_order_relaxed);
    DropCounter(scheduler, counter);
    ReleaseRingFence(fence);
    return {};
}

ErrCode StartSceneJob(const SSceneJobPayload& payload, const char* label)
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (scheduler == nullptr || GetSharedThreadRingBuffer() == nullptr)
    {
        RunPayload(payload);
        return kOk;
    }
    for (;;)
    {
        STaskHandle handle = SpawnSceneJob(scheduler, payload, label);
        if (handle.counter != nullptr)
            return kOk;
        // Help the kernel drain what holds the ring, the counters or the queue, then try again.
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel != nullptr)
            kernel->RunOne();
    }
}

SSceneJobPayload MakePayload(CGScene* scene, u32 kind)
{
    SSceneJobPayload payload{};
    payload.selection = GetCurrentAssetSelection();
    payload.scene = scene;
    payload.kind = kind;
    return payload;
}

void ShutdownBody(CTaskKernel*, STaskDesc* desc)
{
    auto* scene = static_cast<CGScene*>(desc->data);
    if (const ErrCode code = scene->Deactivate(); code != kOk)
        ReportError(code, 8);
    scene->PublishJobResult();
}
} // namespace

ErrCode StartSceneInitTask(CGScene* scene, i32 drawFlag, f32 streamingArgument)
{
    SSceneJobPayload payload = MakePayload(scene, kSceneJobInit);
    payload.drawFlag = drawFlag;
    payload.streamingArgument = streamingArgument;
    return StartSceneJob(payload, "Scene Init Task");
}

ErrCode StartSceneLoadTask(CGScene* scene, CSymbol64 asset, u32 flags)
{
    SSceneJobPayload payload = MakePayload(scene, kSceneJobLoad);
    payload.asset = asset.Value();
    payload.flags = flags;
    return StartSceneJob(payload, "Scene Load Task");
}

ErrCode StartSceneUnloadTask(CGScene* scene, u32 flags)
{
    SSceneJobPayload payload = MakePayload(scene, kSceneJobUnload);
    payload.flags = flags;
    return StartSceneJob(payload, "Scene Unload Task");
}

ErrCode StartSceneShutdownJob(CGScene* scene)
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    const int queued = scheduler != nullptr
                           ? scheduler->Submit(&ShutdownBody, scene, sizeof(CGScene), nullptr, nullptr, kTaskNoWorker,
                                               kTaskAnyWorker, 0, "CGScene::Shutdown", kSceneJobColour)
                           : 0;
    if (queued == 0)
    {
        STaskDesc desc{};
        desc.data = scene;
        ShutdownBody(nullptr, &desc);
    }
    return kOk;
}
} // namespace NZyrEngine
