#include "gs/context_lock.h"
#include "gs/graphics_context.h"
#include "os/thread.h"
#include "vr/vr_state.h"

#include <cstring>

// Frame hand-over. The main thread owns the frame record while no submission is pending; SubmitVRFrame fills it,
// marks the frame pending and signals submit-request; the thread commits the chain, submits the layer, mirrors the
// canvas output into the window and signals submit-done. The next BeginVRFrame (or WaitVRSubmission) waits for
// submit-done before it touches the record or the chain again, so the two events order every access and at most
// one submission is in flight. The thread's copy and present use the device's immediate context, which the main
// thread goes on using for the next frame: the thread holds the context lock around them (and, on a device whose
// context is current on one thread at a time, makes it current here for that time and gives it back).
namespace NZyrEngine
{
class CVRSubmissionThread : public CThread
{
public:
    const char* GetName() const override { return "VR Submission Thread"; }
    void Run() override;
    // Set before the thread starts; cleared (then the thread woken) to end it.
    std::atomic<u32> running{0};
};

namespace
{
CVRSubmissionThread g_submissionThread;

void Mirror(const SVrFrameRecord& frame)
{
    IGsView* sourceView = nullptr;
    if (frame.mirrorSource != nullptr)
        sourceView = frame.mirrorSource->resolveView != nullptr ? frame.mirrorSource->resolveView
                                                                : frame.mirrorSource->mainView;
    else
        sourceView = frame.currentView;
    const CGsContextScope context;
    if (!context.IsUsable())
        return;
    if (sourceView != nullptr && frame.output.backBufferView != nullptr)
    {
        IGsContext* immediate = nullptr;
        if (gContext.device != nullptr)
            gContext.device->GetImmediateContext(&immediate);
        IGsResource* source = nullptr;
        IGsResource* backBuffer = nullptr;
        sourceView->GetResource(&source);
        frame.output.backBufferView->GetResource(&backBuffer);
        if (immediate != nullptr && source != nullptr && backBuffer != nullptr)
            immediate->CopyResource(backBuffer, source);
        SafeRelease(&source);
        SafeRelease(&backBuffer);
        SafeRelease(&immediate);
    }
    if (frame.output.swapChain != nullptr)
        frame.output.swapChain->Present(frame.syncInterval, 0);
}
} // namespace

void CVRSubmissionThread::Run()
{
    SVrState& s = VrState();
    while (running.load(std::memory_order_acquire) != 0)
    {
        CSysEvent::Wait(&s.submitRequest);
        if (running.load(std::memory_order_acquire) != 0)
        {
            const SVrFrameRecord& frame = s.frame;
            s.runtime.ovr_CommitTextureSwapChain(s.session, frame.layer.colorTexture[0]);
            const SVrViewScaleDesc scale{
                {frame.eyeRenderDesc[0].hmdToEyeOffset, frame.eyeRenderDesc[1].hmdToEyeOffset}, 1.0f};
            const SVrLayerHeader* layers[1] = {&frame.layer.header};
            s.runtime.ovr_SubmitFrame(s.session, frame.frameIndex, &scale, layers, 1);
            Mirror(frame);
        }
        CSysEvent::Set(&s.submitDone);
    }
}

bool StartVrSubmissionThread()
{
    g_submissionThread.running.store(1, std::memory_order_release);
    if (g_submissionThread.Start(0))
        return true;
    g_submissionThread.running.store(0, std::memory_order_release);
    return false;
}

void StopVrSubmissionThread()
{
    g_submissionThread.running.store(0, std::memory_order_release);
    CSysEvent::Set(&VrState().submitRequest);
    g_submissionThread.Stop(true);
}

void CVrHeadset::BeginVRFrame()
{
    SVrState& s = VrState();
    if (s.session == nullptr)
        return;
    WaitVRSubmission();
    s.runtime.ovr_SetBool(s.session, "QueueAheadEnabled", 1);
    if (s.chain == nullptr)
        return;
    i32 index = 0;
    // An index outside the chain keeps the previous buffer rather than reading past the view tables.
    if (s.runtime.ovr_GetTextureSwapChainCurrentIndex(s.session, s.chain, &index) == 0 && index >= 0 &&
        static_cast<u32>(index) < s.bufferCount)
        s.currentIndex = index;
    VrEyeTarget().mainView = s.renderViews[s.currentIndex];
}

void CVrHeadset::SubmitVRFrame()
{
    SVrState& s = VrState();
    if (s.session == nullptr || s.chain == nullptr || s.pending != 0)
        return;
    s.layer.renderPose[0] = s.poses.eye[0];
    s.layer.renderPose[1] = s.poses.eye[1];
    SVrFrameRecord& frame = s.frame;
    frame.frameIndex = s.frameCounter;
    frame.eyeRenderDesc[0] = s.eyeRenderDesc[0];
    frame.eyeRenderDesc[1] = s.eyeRenderDesc[1];
    frame.layer = s.layer;
    frame.output = s.output;
    frame.currentView = s.renderViews[s.currentIndex];
    frame.mirrorSource = s.mirrorSource;
    frame.syncInterval = s.canvas != nullptr && s.canvas->GetSyncSetting() != 0 ? 1 : 0;
    s.pending = 1;
    CSysEvent::Set(&s.submitRequest);
    ++s.frameCounter;
}

void CVrHeadset::WaitVRSubmission()
{
    SVrState& s = VrState();
    if (s.pending == 0)
        return;
    CSysEvent::Wait(&s.submitDone);
    s.pending = 0;
}

u32 CVrHeadset::GetFrameCounter()
{
    return VrState().frameCounter;
}
} // namespace NZyrEngine
