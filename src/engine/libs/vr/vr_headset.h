#pragma once

#include "containers/symbol64.h"
#include "gs/render_target.h"
#include "vr/vr_runtime_api.h"

namespace NZyrEngine
{
// The eye target the canvas renders into: the current buffer of the headset's swap chain, both eyes side by side.
class CVRTarget : public CGRenderTarget
{
public:
    // Word the eye target carries for the device layer.
    u32 flagsWord = 0;
    void* sharedHandle = nullptr;
    virtual void DeleteThis() {}
};

// What the headset layer asks of the canvas it renders for. The engine's canvas answers through a link over the
// current canvas; tests give a stand-in.
class IVrCanvas
{
public:
    virtual ~IVrCanvas() = default;
    // Registers an external target of the canvas's pool under a name.
    virtual void AddRenderTarget(CSymbol64 name, CGRenderTarget* target) = 0;
    // The canvas's target of a name, or null.
    virtual CGRenderTarget* FindOutputTarget(CSymbol64 name) const = 0;
    // The vsync setting (non-zero: present with interval 1).
    virtual u32 GetSyncSetting() const = 0;
    // Pixel density of the eye textures, in [0, 1].
    virtual f32 GetPixelDensity() const = 0;
};

// The window the submission thread mirrors into: its back-buffer view and swap chain.
struct SVrWindowOutput
{
    IGsView* backBufferView = nullptr;
    IGsSwapChain* swapChain = nullptr;
};

// 4×4 row-major matrix (rows are the engine's basis vectors).
struct SVrMatrix
{
    f32 m[4][4];
};

// Name of the canvas target mirrored into the window.
inline constexpr const char* kVrMirrorSourceName = "k_output_target";
// Name the eye target is registered under.
inline constexpr const char* kVrEyeTargetName = "k_viewport_target";
// Runtime module loaded when none was named.
inline constexpr const char* kVrDefaultRuntimeModule = "libzyr_vr_runtime.so";

// The process's headset: connection, eye targets, projections and frame submission. The runtime is reached
// through the entry table of the module named by SetRuntimeModule. Every runtime failure during start-up and
// target creation is raised as "ZYR:CODE ERROR" and its code returned; nothing half-made stays. Main thread, apart
// from the submission thread's own work (see vr_submission.cpp).
class CVrHeadset
{
public:
    // The runtime module to load (name or path); the text must outlive the headset's use of it.
    static void SetRuntimeModule(const char* module);
    // Connects to the headset and starts the submission thread; 0 or the raised error's code.
    static ErrCode InitVR();
    // Stops the submission thread (after any pending frame), releases the eye targets, disconnects, unloads.
    static void ShutdownVR();
    // True while a headset is connected.
    static bool IsVRActive();
    // The left eye's texture size at the canvas's pixel density; without a headset the fallback size.
    static SVrSize GetVREyeTextureSize(f32 density);
    // One eye's (0 left, 1 right) texture size at a pixel density (clamped to [0, 1]).
    static SVrSize GetEyeSize(u32 eye, f32 density);
    // Both eyes side by side: {w0 + w1, max (h0, h1)}.
    static SVrSize GetVRRenderTargetSize(f32 density);

    // Makes the swap chain, its views and the eye target for a canvas and its window output; 0 or an error code.
    static ErrCode CreateVREyeTargets(IVrCanvas* canvas, const SVrWindowOutput& output);
    // Waits for a pending submission, releases every view, destroys the chain and nulls the eye target's view;
    // nothing without a chain.
    static void ReleaseVREyeTargets();
    // The eye target (its view is the current swap-chain buffer's, null without a chain).
    static CVRTarget* GetEyeTarget();
    // Shader-resource view of the current swap-chain buffer, or null.
    static IGsView* GetVREyeTextureView();
    // Swap-chain buffers with views.
    static u32 GetEyeBufferCount();
    // The eye layer the frames submit.
    static const SVrLayerEyeFov& GetEyeLayer();

    // Projection of an eye (0 left, 1 right) for the near and far distances; the identity without a headset.
    static SVrMatrix GetVREyeProjection(u32 eye, f32 nearZ, f32 farZ);
    // Projection covering both eyes: each tangent the larger of the two eyes'.
    static SVrMatrix GetVRCombinedProjection(f32 nearZ, f32 farZ);
    // The eye's offset from the head centre in engine axes (x and z reversed), metres.
    static SVrVector3 GetVREyeOffset(u32 eye);
    // The engine's matrix for tangents (right-handed, depth 0 to 1, transposed with rows 0 and 2 negated).
    static SVrMatrix MakeProjection(const SVrFovPort& fov, f32 nearZ, f32 farZ);

    // Asks the headset for its audio device: on success *apiMask becomes 4 and *deviceId the id of its name;
    // otherwise both stay. Nothing without a headset.
    static void SelectHeadsetAudioOutput(u32* apiMask, u32* deviceId);

    // Frame start: waits for the previous submission and points the eye target at the current buffer.
    static void BeginVRFrame();
    // Frame end: hands the frame to the submission thread and returns at once.
    static void SubmitVRFrame();
    // Waits until a pending submission is done.
    static void WaitVRSubmission();
    // Frames submitted since start.
    static u32 GetFrameCounter();

    // Installs the graphics layer's hooks over this headset (eye targets of the current canvas, waits, sizes).
    static void InstallGraphicsHooks();
    // Installs the engine's VR link (connection, frames, shutdown) and the graphics hooks.
    static void InstallEngineLink();
};
} // namespace NZyrEngine
