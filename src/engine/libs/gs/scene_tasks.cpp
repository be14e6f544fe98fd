#include "gs/scene_tasks.h"

#include "containers/error.h"
#include "containers/shared_registry.h"
#include "gs/graphics_scene.h"
#include "gs/single_runner_job.h"
#include "memory/ring_buffer.h"
#include "os/asset_selection.h"
#include "os/scoped_handles.h"
#include "os/task_counter.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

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
        STaskHandle handle =
            SpawnSingleRunnerJob<SSceneJobPayload, &RunPayload>(scheduler, payload, nullptr, label, kSceneJobColour);
        if (handle.counter != nullptr)
            return kOk;
        // A scope open on this thread's ring closes only when the caller returns: no retry can get a record, so
        // the job runs here and now rather than never.
        if (const CRingBuffer* ring = GetSharedThreadRingBuffer();
            ring != nullptr && (ring->GetStateFlags() & CRingBuffer::kStateScopeOpen) != 0)
        {
            RunPayload(payload);
            return kOk;
        }
        // Help the kernel drain what holds the ring, the counters or the queue, then try again.
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel == nullptr || kernel->RunOne() == 0)
            std::this_thread::yield();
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
