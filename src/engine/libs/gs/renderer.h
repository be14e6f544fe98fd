#pragma once

#include "containers/array.h"
#include "gs/draw_lists.h"
#include "gs/frame_capture.h"
#include "gs/raw_interface.h"
#include "gs/render_pass.h"
#include "gs/render_work_records.h"

#include <atomic>

namespace NZyrEngine
{
struct SGSwapChain;

// Matrix arrays of a view record (each for the left, right and centre eye).
enum EGViewMatrix : u32
{
    kViewMatrixView = 0,
    kViewMatrixCameraToWorld = 1,
    kViewMatrixProjection = 2,
    kViewMatrixInverseProjection = 3,
    kViewMatrixViewProjection = 4,
    kViewMatrixInverseViewProjection = 5,
    kViewMatrixFullScreenViewProjection = 6,
    kViewMatrixPrevView = 7,
    kViewMatrixPrevCameraToWorld = 8,
    kViewMatrixPrevProjection = 9,
    kViewMatrixPrevInverseProjection = 10,
    kViewMatrixPrevViewProjection = 11,
    kViewMatrixPrevInverseViewProjection = 12,
};

// Offsets in the per-frame constant block the renderer writes.
constexpr u32 kFrameTimeFraction = 0;
constexpr u32 kFrameTime = 4;
constexpr u32 kFrameVrFlag = 408;
constexpr u32 kFrameLightCounts = 412;
constexpr u32 kFrameAltFxPresent = 600;
constexpr u32 kFrameOutputSize = 612;
constexpr u32 kFrameShadowConstant = 684;
// Offsets in a view's constant block: eye positions (16 bytes each), camera axes, viewport index, the eleven
// matrices of each eye, clip planes and sizes.
constexpr u32 kViewEyePositions = 0;
constexpr u32 kViewCameraAxes = 32;
constexpr u32 kViewIndex = 76;
constexpr u32 kViewEyeMatrices = 80;
constexpr u32 kViewEyeMatrixCount = 11;
constexpr u32 kViewNearFar = 1488;
constexpr u32 kViewRenderSize = 1504;
constexpr u32 kViewViewportSize = 1520;
constexpr u32 kViewAspect = 1536;
constexpr u32 kViewScaled = 1544;
// Constant-buffer slots of the frame block and of the view block.
constexpr u8 kFrameConstantSlot = 0;
constexpr u8 kViewConstantSlot = 1;

// An object whose GPU data the renderer uploads once in the frame it was queued for.
class CGFrameUpdateObject
{
public:
    virtual ~CGFrameUpdateObject() = default;
    virtual void Upload(CGRawInterface* raw) = 0;
};

// The renderer core: views, draw lists, job records and the ordered pass list. Each frame BeginFrame fills and
// uploads the frame and view constants, RenderFrame distributes the job records' items into the draw lists, sorts
// the back-to-front lists and runs the passes (stage 0 once, stage 1 per viewport after binding that view's
// constants, stage 2 once), and EndFrame keeps this frame's matrices as the next frame's previous ones and resets
// the job records. Main thread only, apart from the sort tasks RenderFrame waits for.
class CGRenderer
{
public:
    CGRenderer() = default;
    ~CGRenderer() { Release(); }
    CGRenderer(const CGRenderer&) = delete;
    CGRenderer& operator=(const CGRenderer&) = delete;

    // Releases, then makes the draw lists, views and their constant buffers for the maximum viewport count.
    ErrCode Create(bool stereo);
    // Sorts the passes by stage (stable), creates each pass's resources (first error returned) and the job records.
    ErrCode CreatePassResources();
    // Releases each pass's resources (first error returned) and deletes the job records.
    ErrCode ReleasePassResources();
    // Empties the pass and frame-update lists, releases views, draw lists and the sort counter.
    void Release();

    // Inserts a pass: first for the anchor "RP_Begin", right behind the first pass of the anchor's class symbol,
    // else at the end. A null pass is ignored.
    void AddRenderPass(CGRenderPass* pass, CSymbol64 after);
    // Each pass's resize notification; the first error.
    ErrCode NotifyOutputResized();
    u32 GetPassCount() const { return static_cast<u32>(m_passes.Count()); }
    CGRenderPass* GetPass(u32 i) const { return i < m_passes.Count() ? m_passes[i] : nullptr; }

    // The frame: constants, then distribution, sort and passes, then end-of-frame bookkeeping.
    void BeginFrame(u64 outputWidth, u64 outputHeight);
    void RenderFrame(const SGSwapChain* output);
    void EndFrame();

    // Views of viewport 0 to M − 1 (calls for another viewport are ignored).
    void SetMonoView(u32 viewport, const CMatrix44& view, const CMatrix44& projection, f32 nearPlane, f32 farPlane);
    void SetStereoView(u32 viewport, const CMatrix44& viewLeft, const CMatrix44& projectionLeft,
                       const CMatrix44& viewRight, const CMatrix44& projectionRight, const CMatrix44& viewCentre,
                       const CMatrix44& projectionCentre, f32 nearPlane, f32 farPlane);
    void ResetViewHistory(u32 viewport);
    // A matrix of a view and eye (0-2), or null.
    const CMatrix44* GetMatrix(u32 viewport, u32 matrix, u32 eye) const;
    const CMatrix44* GetViewMatrix(u32 viewport, u32 eye) const { return GetMatrix(viewport, kViewMatrixView, eye); }
    // Camera to world.
    const CMatrix44* GetCameraMatrix(u32 viewport, u32 eye) const
    {
        return GetMatrix(viewport, kViewMatrixCameraToWorld, eye);
    }
    const CMatrix44* GetProjectionMatrix(u32 viewport, u32 eye) const
    {
        return GetMatrix(viewport, kViewMatrixProjection, eye);
    }
    const CMatrix44* GetInverseProjectionMatrix(u32 viewport, u32 eye) const
    {
        return GetMatrix(viewport, kViewMatrixInverseProjection, eye);
    }
    const CMatrix44* GetViewProjectionMatrix(u32 viewport, u32 eye) const
    {
        return GetMatrix(viewport, kViewMatrixViewProjection, eye);
    }
    f32 GetNearPlane(u32 viewport) const;
    f32 GetFarPlane(u32 viewport) const;
    SGViewData* GetViewData(u32 viewport) const;
    u32 GetViewCount() const { return static_cast<u32>(m_views.Count()); }
    // The history flag of a view: set after creation and ResetViewHistory, cleared by EndFrame.
    bool GetViewHistoryReset(u32 viewport) const;

    void AddFrameUpdateObject(CGFrameUpdateObject* object);
    void ClearFrameUpdateObjects();

    // Draw lists and job records.
    CGDrawJob* AcquireJobRecord() { return m_jobs.Acquire(); }
    // Appends a cull record (min x, y, z, max x, y, z) and gives its index; -1 when the records cannot grow (a
    // draw carrying -1 is drawn in every cascade, so a caster is never lost to a full table).
    i32 AddCullRecord(const f32 box[6]);
    u64 GetCullRecordCount() const { return m_cullRecords.Count() / 6; }
    // The cull records' boxes (min x, y, z, max x, y, z each).
    const f32* GetCullRecords() const { return m_cullRecords.Data(); }
    CGDrawList* GetDrawList(u32 id, u32 viewport) { return m_lists.Get(id, viewport); }
    u64 GetDrawListCount(u32 id, u32 viewport) { return m_lists.GetCount(id, viewport); }
    u32 GetDrawListTableSize() const { return m_lists.GetListCount(); }
    // Waits for the sort of a back-to-front list (a no-op once RenderFrame has passed its sort).
    void WaitForDrawListSort(u32 id);
    void ClearDrawLists() { m_lists.Clear(); }
    CGDrawJobPool& GetJobPool() { return m_jobs; }

    void GetOutputSize(u64* width, u64* height) const
    {
        *width = m_outputWidth;
        *height = m_outputHeight;
    }
    u64 GetFrameCounter() const { return m_frameCounter; }
    // Starts the frame count again from 0 (the next frame counts as the first: no GPU time until two have ended).
    void ResetFrameCounter();
    // Milliseconds the GPU took for the previous frame (0 until the second EndFrame, or when it cannot tell).
    f32 GetLastGpuTime() const { return m_lastGpuTime; }
    // The same in seconds, as the dynamic-resolution controller last saw it.
    f32 GetLastGpuSeconds() const { return m_lastGpuSeconds; }
    // Asks for a copy of a pool target right after the pass of that name symbol has run in the next frame,
    // written into the stream as an image of the kind at the end of that frame; "Too many capture requests"
    // past 16 in one frame.
    ErrCode RequestCapture(CStream* stream, CSymbol64 passName, CSymbol64 targetName, u32 kind);
    const CGFrameCaptures& GetCaptures() const { return m_captures; }
    // Steers the render settings' dynamic scale from a frame's GPU time in seconds: towards the time of the
    // target frame rate less its headroom by the gain, quantised down to the steps, clamped to the scale range;
    // with dynamic resolution off the scale is the fixed resolution scale.
    void UpdateDynamicResolution(f32 gpuSeconds);
    bool IsStereo() const { return m_stereo; }
    // While set, the frame block's random values keep the previous frame's (the simulation is paused).
    void SetSimulationPaused(bool paused) { m_simulationPaused = paused; }

private:
    void UpdateFrameConstants();
    void UpdateViewConstants(u32 viewport, SGViewData* view);
    void RunStage(u32 stage, CGRawInterface* raw, u32 viewport);

    CArray<CGRenderPass*> m_passes{16};
    CArray<CGFrameUpdateObject*> m_frameUpdates{32};
    CArray<SGViewData*> m_views{4};
    CArray<u8> m_historyReset{4};
    CArray<f32> m_cullRecords{4096 * 6};
    CGDrawListSet m_lists;
    CGDrawJobPool m_jobs;
    std::atomic<u64>* m_sortCounter = nullptr;
    CTaskScheduler* m_sortScheduler = nullptr;
    u64 m_outputWidth = 0;
    u64 m_outputHeight = 0;
    u64 m_frameCounter = 0;
    // One timer per frame parity: a frame's time is read while the next one is built.
    SGGpuTimer m_frameTimers[2] = {};
    f32 m_lastGpuTime = 0.0f;
    f32 m_lastGpuSeconds = 0.0f;
    CGFrameCaptures m_captures;
    bool m_stereo = false;
    bool m_simulationPaused = false;
};

// The canvas's renderer while its resources exist (null otherwise).
CGRenderer* GetCurrentRenderer();
void SetCurrentRenderer(CGRenderer* renderer);
} // namespace NZyrEngine
