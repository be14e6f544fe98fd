#pragma once

#include "os/sync.h"
#include "vr/vr_headset.h"

#include <atomic>

namespace NZyrEngine
{
class CVRSubmissionThread;

// Eye poses handed with each frame (zero: tracking is not read).
struct SVrEyePoses
{
    SVrPose eye[2];
};

// What the main thread hands the submission thread for one frame.
struct SVrFrameRecord
{
    u32 frameIndex;
    SVrEyeRenderDesc eyeRenderDesc[2];
    SVrLayerEyeFov layer;
    SVrWindowOutput output;
    IGsView* currentView;
    CGRenderTarget* mirrorSource;
    u32 syncInterval;
};

// The process's headset state. Written by the main thread; the frame record is read by the submission thread
// only between the submit-request and submit-done events, which order every access.
struct SVrState
{
    SVrRuntimeTable runtime{};
    void* module = nullptr;
    void* session = nullptr;
    SVrHmdDesc hmd{};
    SVrEyeRenderDesc eyeRenderDesc[2]{};
    void* chain = nullptr;
    u32 bufferCount = 0;
    // One entry per swap-chain buffer (sized to the chain's length).
    IGsView** renderViews = nullptr;
    IGsView** shaderViews = nullptr;
    i32 currentIndex = 0;
    SVrLayerEyeFov layer{};
    SVrWindowOutput output{};
    CGRenderTarget* mirrorSource = nullptr;
    IVrCanvas* canvas = nullptr;
    SVrEyePoses poses{};

    SysEventHandle submitRequest = nullptr;
    SysEventHandle submitDone = nullptr;
    u32 pending = 0;
    u32 frameCounter = 0;
    SVrFrameRecord frame{};
};

SVrState& VrState();
// The static eye target.
CVRTarget& VrEyeTarget();

// Starts the submission thread (after the events exist); false when it cannot start.
bool StartVrSubmissionThread();
// Clears the running flag, wakes the thread and joins it.
void StopVrSubmissionThread();
} // namespace NZyrEngine
