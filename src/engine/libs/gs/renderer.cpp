/*
 * Builds each frame's constants from the stored cameras, sorts recorded draws into lists and runs
 * the registered passes in three stages. Create comes first, since it empties the pass list;
 * passes are then added, and CreatePassResources orders them and makes the job pool. In a frame,
 * the cameras must be set before BeginFrame, which uploads their constants, and jobs recorded
 * before RenderFrame, which distributes them. EndFrame then rolls the matrices into history, reads
 * an older GPU timer and adjusts the resolution scale. The views, their history flags and the
 * frame counter's lowest bit are the state that links these steps.
 */
#include "gs/renderer.h"

#include "containers/error.h"
#include "gs/canvas.h"
#include "gs/frame_constants.h"
#include "io/render_params_clamp.h"
#include "gs/graphics_globals.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target_pool.h"
#include "gs/viewport_layout.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "os/task_kernel.h"
#include "os/time_source.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Plain pointer without ownership or synchronisation; whoever sets it must replace it before that
// renderer dies.
CGRenderer* g_currentRenderer = nullptr;

constexpr u32 kAllStages = 0x3F;
// A byte offset, not a size: the place in the view block where the first eye's matrices start.
constexpr u32 kEyeMatrixBytes = kViewEyeMatrices;
// The matrices a view's constants carry per eye: six current, then five previous-frame ones.
constexpr u32 kConstantMatrices[kViewEyeMatrixCount] = {kViewMatrixView,
                                                        kViewMatrixCameraToWorld,
                                                        kViewMatrixProjection,
                                                        kViewMatrixInverseProjection,
                                                        kViewMatrixViewProjection,
                                                        kViewMatrixInverseViewProjection,
                                                        kViewMatrixPrevView,
                                                        kViewMatrixPrevProjection,
                                                        kViewMatrixPrevInverseProjection,
                                                        kViewMatrixPrevViewProjection,
                                                        kViewMatrixPrevInverseViewProjection};
// The current matrix each previous-frame matrix copies.
constexpr u32 kPreviousOf[][2] = {{kViewMatrixPrevView, kViewMatrixView},
                                  {kViewMatrixPrevCameraToWorld, kViewMatrixCameraToWorld},
                                  {kViewMatrixPrevProjection, kViewMatrixProjection},
                                  {kViewMatrixPrevInverseProjection, kViewMatrixInverseProjection},
                                  {kViewMatrixPrevViewProjection, kViewMatrixViewProjection},
                                  {kViewMatrixPrevInverseViewProjection, kViewMatrixInverseViewProjection}};

// Does no bounds check, so the caller must keep offset + bytes inside the block. The memcpy lets
// values of any type land at any offset without alignment or aliasing trouble.
void Put(u8* block, u32 offset, const void* data, u32 bytes)
{
    std::memcpy(block + offset, data, bytes);
}

void PutF32(u8* block, u32 offset, f32 value)
{
    Put(block, offset, &value, 4);
}

// Halves clip x and moves it by t × w: the packing of one eye into half of a side-by-side target.
CMatrix44 EyePacking(f32 t)
{
    CMatrix44 s{};
    s.m[0] = 0.5f;
    s.m[5] = 1.0f;
    s.m[10] = 1.0f;
    s.m[15] = 1.0f;
    s.m[12] = t;
    return s;
}

// The order matters: vectors are rows here, with translation in m[12] to m[14], so a is applied
// first and b second.
CMatrix44 Product(const CMatrix44& a, const CMatrix44& b)
{
    CMatrix44 out;
    CMatrix44::Multiply(&out, a, b);
    return out;
}

CMatrix44 InverseOf(const CMatrix44& a)
{
    CMatrix44 out;
    CMatrix44::Inverse(a, &out);
    return out;
}

// Fills only the current matrices of one eye; the previous-frame ones are left for EndFrame. p may
// carry the side-by-side packing, whereas fullScreenP is the same projection without it, so the
// full-screen product covers a whole target in stereo too.
void FillEye(SGViewData* view, u32 eye, const CMatrix44& v, const CMatrix44& p, const CMatrix44& fullScreenP)
{
    auto& m = view->matrices;
    m[kViewMatrixView][eye] = v;
    m[kViewMatrixCameraToWorld][eye] = InverseOf(v);
    m[kViewMatrixProjection][eye] = p;
    m[kViewMatrixInverseProjection][eye] = InverseOf(p);
    m[kViewMatrixViewProjection][eye] = Product(v, p);
    m[kViewMatrixInverseViewProjection][eye] = InverseOf(m[kViewMatrixViewProjection][eye]);
    m[kViewMatrixFullScreenViewProjection][eye] = Product(v, fullScreenP);
}
} // namespace

CGRenderer* GetCurrentRenderer()
{
    return g_currentRenderer;
}

void SetCurrentRenderer(CGRenderer* renderer)
{
    g_currentRenderer = renderer;
}

// Starting with Release makes a repeated call possible, but it also drops passes and frame-update
// objects registered earlier. An error return leaves whatever was already built in the members,
// where the next Release or the destructor frees it.
ErrCode CGRenderer::Create(bool stereo)
{
    Release();
    const u32 maxViewports = GetMaxViewportCount() != 0 ? GetMaxViewportCount() : 1;
    if (!m_lists.Create(maxViewports))
        return ZYR_RAISE(kCodeError, "Renderer: out of memory for the draw lists");
    m_stereo = stereo;
    m_frameCounter = 0;
    m_lastGpuTime = 0.0f;
    for (SGGpuTimer& timer : m_frameTimers)
        if (const ErrCode code = CGRawInterface::CreateGpuTimer(&timer); code != kOk)
            return code;
    // Room for 4096 boxes of six floats, which is 24576 floats.
    m_cullRecords.Reserve(4096 * 6);
    for (u32 i = 0; i < maxViewports; ++i)
    {
        SGViewData* view = NewWith<SGViewData>(GetStandardAllocator(0));
        // m_views and m_historyReset grow in step, because a viewport number indexes both. The
        // flag starts at 1, as a new view has no previous frame.
        if (view == nullptr || m_views.Add(view) == nullptr || m_historyReset.Add(static_cast<u8>(1)) == nullptr)
        {
            // Deletes the view only if it never got into m_views. When just the history flag
            // failed to append, the array already holds the view and Release will delete it;
            // deleting it here too would free it twice.
            if (view != nullptr && (m_views.IsEmpty() || m_views.Last() != view))
                DeleteWith(GetStandardAllocator(0), view);
            return ZYR_RAISE(kCodeError, "Renderer: out of memory for the views");
        }
        view->constantBuffer.CreateConstantBuffer(kViewConstantBytes, 1, 0, kViewConstantSlot, view->constants.values,
                                                  "View Constants");
    }
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (scheduler != nullptr && scheduler->IsInitialised())
    {
        m_sortCounter = scheduler->AllocSyncCounter();
        // The scheduler is kept only along with a counter, so a non-null m_sortScheduler implies a
        // counter to free. Without a running scheduler both stay null, and WaitForDrawListSort
        // returns at once.
        m_sortScheduler = m_sortCounter != nullptr ? scheduler : nullptr;
    }
    return kOk;
}

// Passes are created in their sorted order, and the first failure returns before the job pool is
// made. A pass added after this call gets no CreateResources from here.
ErrCode CGRenderer::CreatePassResources()
{
    // Stable by stage: passes of one stage keep their list order.
    CGRenderPass** passes = m_passes.Data();
    const u64 count = m_passes.Count();
    for (u64 i = 1; i < count; ++i)
    {
        CGRenderPass* pass = passes[i];
        u64 j = i;
        // The strict comparison is what keeps equal phases in order. With A1 B0 C1 D0, B moves
        // ahead of A, C stays, and D moves past C and A but stops at B, giving B0 D0 A1 C1.
        for (; j > 0 && passes[j - 1]->phase > pass->phase; --j)
            passes[j] = passes[j - 1];
        passes[j] = pass;
    }
    for (CGRenderPass* pass : m_passes)
        if (const ErrCode code = pass->CreateResources(); code != kOk)
            return code;
    if (!m_jobs.Create(kDrawJobPoolSize))
        return ZYR_RAISE(kCodeError, "Renderer: out of memory for the job records");
    return kOk;
}

// Call this before Release, which forgets the pass pointers without calling ReleaseResources on
// them. After an error the remaining passes and the job pool are left as they were.
ErrCode CGRenderer::ReleasePassResources()
{
    for (CGRenderPass* pass : m_passes)
        if (const ErrCode code = pass->ReleaseResources(); code != kOk)
            return code;
    m_jobs.Release();
    return kOk;
}

// Passes and frame-update objects are only forgotten, as the renderer holds plain pointers to
// them; the views are its own and are deleted. The members are left empty or null, so the
// destructor can run this again after an explicit call.
void CGRenderer::Release()
{
    m_captures.Clear();
    m_passes.Free();
    m_frameUpdates.Free();
    for (SGGpuTimer& timer : m_frameTimers)
        CGRawInterface::ReleaseGpuTimer(&timer);
    // The counter has to go back to the scheduler that allocated it, so this comes before both
    // pointers are cleared.
    if (m_sortScheduler != nullptr)
        m_sortScheduler->FreeSyncCounter(m_sortCounter);
    m_sortScheduler = nullptr;
    m_sortCounter = nullptr;
    for (SGViewData* view : m_views)
    {
        view->constantBuffer.Release();
        DeleteWith(GetStandardAllocator(0), view);
    }
    m_views.Free();
    m_historyReset.Free();
    m_cullRecords.Free();
    m_lists.Release();
    m_jobs.Release();
}

// The anchor decides the order only among passes of one phase, because CreatePassResources later
// sorts by phase. An anchor that is not in the list yet puts the pass at the end, so the anchor
// pass must be added first.
void CGRenderer::AddRenderPass(CGRenderPass* pass, CSymbol64 after)
{
    if (pass == nullptr)
        return;
    if (after == ZYR_SYM("RP_Begin"))
    {
        m_passes.InsertAt(0, &pass, 1);
        return;
    }
    if (!after.IsEmpty())
        for (u64 i = 0; i < m_passes.Count(); ++i)
            if (m_passes[i]->GetClassSymbol() == after)
            {
                // The newest pass lands directly behind its anchor: adding B after A and then C
                // after A gives A, C, B.
                m_passes.InsertAt(i + 1, &pass, 1);
                return;
            }
    m_passes.Add(pass);
}

ErrCode CGRenderer::NotifyOutputResized()
{
    for (CGRenderPass* pass : m_passes)
        if (const ErrCode code = pass->OnOutputResized(); code != kOk)
            return code;
    return kOk;
}

// Gives all eyes the same matrices, so code that reads the centre eye, as RenderFrame does for its
// sort cameras, works without knowing whether the view is stereo.
void CGRenderer::SetMonoView(u32 viewport, const CMatrix44& view, const CMatrix44& projection, f32 nearPlane,
                             f32 farPlane)
{
    SGViewData* data = GetViewData(viewport);
    if (data == nullptr)
        return;
    for (u32 eye = 0; eye < kViewEyes; ++eye)
        FillEye(data, eye, view, projection, projection);
    data->nearClip = nearPlane;
    data->farClip = farPlane;
}

void CGRenderer::SetStereoView(u32 viewport, const CMatrix44& viewLeft, const CMatrix44& projectionLeft,
                               const CMatrix44& viewRight, const CMatrix44& projectionRight,
                               const CMatrix44& viewCentre, const CMatrix44& projectionCentre, f32 nearPlane,
                               f32 farPlane)
{
    SGViewData* data = GetViewData(viewport);
    if (data == nullptr)
        return;
    // With t = -0.5, clip x = -w becomes -0.5w - 0.5w = -w and x = w becomes 0, so the left eye
    // fills the left half. The right eye's +0.5 maps the same range to 0 to w.
    FillEye(data, 0, viewLeft, Product(projectionLeft, EyePacking(-0.5f)), projectionLeft);
    FillEye(data, 1, viewRight, Product(projectionRight, EyePacking(0.5f)), projectionRight);
    // The centre eye is never packed, so its projection and full-screen projection are the same.
    FillEye(data, 2, viewCentre, projectionCentre, projectionCentre);
    data->nearClip = nearPlane;
    data->farClip = farPlane;
}

// Takes effect in the next BeginFrame, where the constants are built. A call between BeginFrame
// and EndFrame is lost, because EndFrame clears the flag.
void CGRenderer::ResetViewHistory(u32 viewport)
{
    if (viewport < m_historyReset.Count())
        m_historyReset[viewport] = 1;
}

bool CGRenderer::GetViewHistoryReset(u32 viewport) const
{
    return viewport < m_historyReset.Count() && m_historyReset[viewport] != 0;
}

// The pointer refers to the live view record: the next Set call or EndFrame changes the matrix
// behind it, and Release ends its life.
const CMatrix44* CGRenderer::GetMatrix(u32 viewport, u32 matrix, u32 eye) const
{
    const SGViewData* data = GetViewData(viewport);
    if (data == nullptr || matrix >= kViewMatrixArrays || eye >= kViewEyes)
        return nullptr;
    return &data->matrices[matrix][eye];
}

f32 CGRenderer::GetNearPlane(u32 viewport) const
{
    const SGViewData* data = GetViewData(viewport);
    return data != nullptr ? data->nearClip : 0.0f;
}

f32 CGRenderer::GetFarPlane(u32 viewport) const
{
    const SGViewData* data = GetViewData(viewport);
    return data != nullptr ? data->farClip : 0.0f;
}

SGViewData* CGRenderer::GetViewData(u32 viewport) const
{
    return viewport < m_views.Count() ? m_views[viewport] : nullptr;
}

// The queue holds plain pointers, so an object must live until the queue is cleared. RenderFrame
// uploads in queue order and leaves the queue filled; only ClearFrameUpdateObjects and Release
// empty it. An object added twice is uploaded twice.
void CGRenderer::AddFrameUpdateObject(CGFrameUpdateObject* object)
{
    if (object != nullptr)
        m_frameUpdates.Add(object);
}

void CGRenderer::ClearFrameUpdateObjects()
{
    m_frameUpdates.Clear();
}

// The index counts boxes, not floats: with 12 floats stored, the next box gets index 2. Indices
// hold until EndFrame clears the records.
i32 CGRenderer::AddCullRecord(const f32 box[6])
{
    const u64 index = m_cullRecords.Count() / 6;
    // Keeps every index within a positive i32, so -1 can only mean failure.
    if (index >= 0x7FFFFFFFu)
        return -1;
    f32* slot = m_cullRecords.AppendUnwritten(6);
    if (slot == nullptr)
        return -1;
    std::memcpy(slot, box, 6 * sizeof(f32));
    return static_cast<i32>(index);
}

// One counter covers all sorted lists, so this waits for every pending sort and not just the list
// asked for. Lists that are not sorted return at once.
void CGRenderer::WaitForDrawListSort(u32 id)
{
    if (m_sortCounter == nullptr || !IsSortedDrawList(id))
        return;
    CTaskKernel* kernel = GetThreadTaskKernel();
    // Only a thread whose kernel belongs to the sort's own scheduler can wait through it. Any
    // other thread yields in a loop, and the acquire load keeps its later reads of the list from
    // moving ahead of the zero it saw.
    if (kernel != nullptr && kernel->GetScheduler() == m_sortScheduler)
        kernel->WaitForCounter(m_sortCounter, "<sync>");
    else
        while (m_sortCounter->load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
}

// Writes only the CPU copy of the block; BeginFrame uploads it. The pool and output size must
// therefore be current before this runs.
void CGRenderer::UpdateViewConstants(u32 viewport, SGViewData* view)
{
    u8* block = view->constants.values;
    const CMatrix44& cameraToWorld = view->matrices[kViewMatrixCameraToWorld][0];
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const f32 row[4] = {cameraToWorld.m[axis * 4], cameraToWorld.m[axis * 4 + 1], cameraToWorld.m[axis * 4 + 2],
                            0.0f};
        Put(block, kViewCameraAxes + axis * 16, row, sizeof row);
    }
    const u32 index = viewport;
    // Must follow the axis loop. The third axis row covers bytes 64 to 79, so its padding zero
    // falls on byte 76, which is where the index belongs.
    Put(block, kViewIndex, &index, 4);
    PutF32(block, kViewNearFar, view->nearClip);
    PutF32(block, kViewNearFar + 4, view->farClip);
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    const f32 renderW = pool != nullptr ? static_cast<f32>(pool->GetRenderWidth()) : static_cast<f32>(m_outputWidth);
    const f32 renderH = pool != nullptr ? static_cast<f32>(pool->GetRenderHeight()) : static_cast<f32>(m_outputHeight);
    // The reciprocals fall back to 0 for an empty size, which keeps infinities out of the
    // constants.
    const f32 renderSize[4] = {renderW, renderH, renderW > 0.0f ? 1.0f / renderW : 0.0f,
                               renderH > 0.0f ? 1.0f / renderH : 0.0f};
    Put(block, kViewRenderSize, renderSize, sizeof renderSize);
    const SGSize output{static_cast<i32>(m_outputWidth), static_cast<i32>(m_outputHeight)};
    SGSize size{};
    f32 ratio[2] = {};
    GetViewportRenderSizeAndUVScale(viewport, output, &size, ratio);
    const f32 w = static_cast<f32>(size.width);
    const f32 h = static_cast<f32>(size.height);
    const f32 viewportSize[4] = {w, h, w > 0.0f ? 1.0f / w : 0.0f, h > 0.0f ? 1.0f / h : 0.0f};
    Put(block, kViewViewportSize, viewportSize, sizeof viewportSize);
    Put(block, kViewAspect, ratio, sizeof ratio);
    const u32 scaled = IsViewportRenderSizeReduced(viewport, output) ? 1 : 0;
    Put(block, kViewScaled, &scaled, 4);
    const bool reset = GetViewHistoryReset(viewport);
    // The block has room for two eyes only: positions fill bytes 0 to 31, and 2 × 11 matrices of
    // 64 bytes run from 80 to 1488, where the clip planes start. The centre eye is not written.
    const u32 eyes = m_stereo ? 2 : 1;
    for (u32 eye = 0; eye < eyes; ++eye)
    {
        const CMatrix44& toWorld = view->matrices[kViewMatrixCameraToWorld][eye];
        const f32 position[4] = {toWorld.m[12], toWorld.m[13], toWorld.m[14], 1.0f};
        Put(block, kViewEyePositions + eye * 16, position, sizeof position);
        for (u32 slot = 0; slot < kViewEyeMatrixCount; ++slot)
        {
            u32 matrix = kConstantMatrices[slot];
            // After a reset each previous-frame slot gets the current matrix instead, so a
            // comparison of the two frames shows no camera motion. Slot 6, for example, switches
            // from kViewMatrixPrevView to kViewMatrixView. The replacements are never themselves
            // on the left of a pair, so the loop cannot replace twice.
            if (reset)
                for (const auto& pair : kPreviousOf)
                    if (pair[0] == matrix)
                        matrix = pair[1];
            // Matrices are grouped by eye and then by slot: eye 1, slot 4 lies at 80 + (11 + 4) ×
            // 64 = 1040.
            Put(block, kEyeMatrixBytes + (eye * kViewEyeMatrixCount + slot) * 64, view->matrices[matrix][eye].m, 64);
        }
    }
}

void CGRenderer::UpdateFrameConstants()
{
    SGRenderConstants* constants = GetRenderConstants();
    if (constants != nullptr)
    {
        u8* block = constants->values;
        // Kept in f64 so the fraction is taken before narrowing. Around 100000 seconds an f32
        // moves in steps of 1/128 second, which would make the fraction jump.
        const f64 t = static_cast<f64>(GetTimeMicroseconds()) * 1e-6;
        PutF32(block, kFrameTime, static_cast<f32>(t));
        PutF32(block, kFrameTimeFraction, static_cast<f32>(t - std::floor(t)));
        PutF32(block, 16, 0.0f);
        PutF32(block, kFrameOutputSize, static_cast<f32>(m_outputWidth));
        PutF32(block, kFrameOutputSize + 4, static_cast<f32>(m_outputHeight));
        PutF32(block, kFrameVrFlag, IsVREnabled() != 0 ? 1.0f : 0.0f);
        PutF32(block, kFrameShadowConstant, static_cast<f32>(GetRenderSettings().shadowConstant));
        const u32 lightCounts = 0;
        Put(block, kFrameLightCounts, &lightCounts, 4);
    }
    // The viewport count can differ from the number of views made in Create; the smaller one keeps
    // the indexing of m_views in range.
    const u32 active = std::min(GetViewportCount(), GetViewCount());
    f32 largestNear = 0.0f;
    for (u32 i = 0; i < active; ++i)
    {
        UpdateViewConstants(i, m_views[i]);
        UpdateViewDepthConstants(m_views[i]);
        largestNear = std::max(largestNear, m_views[i]->nearClip);
    }
    if (SRenderParams* params = GetCurrentRenderParams(); params != nullptr)
    {
        // Needs the largest near plane of all active views, so it runs after the view loop, and
        // before BuildFrameConstants reads the clamped parameters.
        ClampRenderParams(params, largestNear);
        if (constants != nullptr)
            BuildFrameConstants(constants, *params, m_simulationPaused);
    }
}

void CGRenderer::ResetFrameCounter()
{
    m_frameCounter = 0;
    m_lastGpuTime = 0.0f;
    m_lastGpuSeconds = 0.0f;
}

void CGRenderer::BeginFrame(u64 outputWidth, u64 outputHeight)
{
    // The limit also keeps the later casts exact: 16384 fits an i32 and is held by an f32 without
    // rounding.
    m_outputWidth = std::min<u64>(outputWidth, 16384);
    m_outputHeight = std::min<u64>(outputHeight, 16384);
    if (CGRenderTargetPool* pool = GetCurrentRenderTargetPool())
        pool->SwapLowResDepth();
    // Comes before the passes run, since RunStage copies into the captures as it goes.
    m_captures.AcquireSurfaces(GetCurrentRenderTargetPool());
    UpdateFrameConstants();
    if (SGRenderConstants* constants = GetRenderConstants(); constants != nullptr)
        if (void* mapped = constants->buffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, constants->values, kRenderConstantBytes);
            constants->buffer.Unmap();
        }
    // Covers every view, also those beyond the active count, whose blocks keep their earlier
    // values. The whole block is copied because a discarding map does not preserve the old
    // contents. If mapping fails, that upload is skipped.
    for (SGViewData* view : m_views)
        if (void* mapped = view->constantBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, view->constants.values, kViewConstantBytes);
            view->constantBuffer.Unmap();
        }
}

// Scans the whole list and picks by phase, so passes run in list order within a stage. In the
// per-view stage a pass goes through Begin, Render and End once for each active viewport.
void CGRenderer::RunStage(u32 stage, CGRawInterface* raw, u32 viewport)
{
    for (CGRenderPass* pass : m_passes)
    {
        if (pass->phase != stage)
            continue;
        pass->Begin(this, raw, viewport);
        // No asynchronous context exists on this device layer: passes that ask for one get none.
        pass->Render(this, raw, nullptr, viewport);
        pass->End(this, raw, viewport);
        // The copy follows End, when the pass has finished with its targets. Capture requests
        // match the hash of pass->name, whereas AddRenderPass matches the class symbol. The count
        // check avoids hashing names when nothing was requested.
        if (m_captures.GetCount() != 0)
            m_captures.CopyAfterPass(raw, GetCurrentRenderTargetPool(),
                                     CSymbol64(CSymbol64::HashString(pass->name)));
    }
}

void CGRenderer::RenderFrame(const SGSwapChain* output)
{
    const u32 active = std::min(GetViewportCount(), GetViewCount());
    SGDrawCamera cameras[kRenderMaxViewports] = {};
    for (u32 v = 0; v < active; ++v)
    {
        // The centre eye gives one sort camera per viewport, even in stereo: m[12] to m[14] are
        // its position and m[8] to m[10] its third axis.
        const CMatrix44& toWorld = m_views[v]->matrices[kViewMatrixCameraToWorld][2];
        cameras[v] = {{toWorld.m[12], toWorld.m[13], toWorld.m[14]},
                      {toWorld.m[8], toWorld.m[9], toWorld.m[10]},
                      m_views[v]->farClip};
    }
    // Distribution must come first: it fills the lists that Sort orders and whose counts are read
    // below.
    m_lists.Distribute(m_jobs.GetRecords(), m_jobs.GetUsedCount(), active, cameras);
    m_lists.Sort(active, m_sortScheduler, m_sortCounter);

    SGRenderConstants* constants = GetRenderConstants();
    if (constants != nullptr)
    {
        // Known only after distribution, so BeginFrame could not include it and the frame block is
        // uploaded a second time. One viewport with such draws sets the flag for the whole frame.
        u32 altFx = 0;
        for (u32 v = 0; v < active; ++v)
            altFx |= m_lists.GetCount(kDrawListAlternateFxGeo, v) != 0 ? 1u : 0u;
        Put(constants->values, kFrameAltFxPresent, &altFx, 4);
        if (void* mapped = constants->buffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, constants->values, kRenderConstantBytes);
            constants->buffer.Unmap();
        }
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    // Uploads come before the passes that may read the data, and before the GPU timer starts, so
    // they are not part of the measured time.
    for (CGFrameUpdateObject* object : m_frameUpdates)
        object->Upload(raw);
    if (raw->context != nullptr)
        raw->BeginFrame(output, true);
    if (constants != nullptr)
        constants->buffer.BindConstantBuffer(raw, kAllStages);
    // EndFrame picks its timer by the same parity, so m_frameCounter must not change between the
    // two calls.
    if (raw->context != nullptr)
        raw->BeginGpuTimer(&m_frameTimers[m_frameCounter & 1]);
    RunStage(kPassPhaseBeforeViews, raw, 0);
    for (u32 v = 0; v < active; ++v)
    {
        // Each viewport's block replaces the one before it. The stage after the loop starts with
        // the last active viewport's block still bound.
        m_views[v]->constantBuffer.BindConstantBuffer(raw, kAllStages);
        RunStage(kPassPhasePerView, raw, v);
    }
    RunStage(kPassPhaseAfterViews, raw, 0);
}

void CGRenderer::EndFrame()
{
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw->context != nullptr)
        raw->EndGpuTimer(&m_frameTimers[m_frameCounter & 1]);
    // Flips the parity, so the timer must be ended first. Frame 0 uses timer 0 and leaves the
    // counter at 1, so nothing is read; frame 1 uses timer 1, the counter becomes 2, and timer 0
    // is read before frame 2 starts it again.
    ++m_frameCounter;
    // The other timer holds the previous frame, whose results have had a frame to arrive.
    if (m_frameCounter > 1 && raw->context != nullptr)
        m_lastGpuTime = raw->ReadGpuTimer(&m_frameTimers[m_frameCounter & 1]);
    // Milliseconds to seconds, the unit the controller works in.
    UpdateDynamicResolution(m_lastGpuTime * 0.001f);
    m_captures.WriteAndClear(GetCurrentRenderTargetPool());
    m_cullRecords.Clear();
    for (u32 i = 0; i < m_views.Count(); ++i)
    {
        m_historyReset[i] = 0;
        auto& m = m_views[i]->matrices;
        // Runs after the passes, which still needed the old history, and before the next Set calls
        // overwrite the current matrices. All eyes are copied, including the centre one that the
        // constants leave out.
        for (const auto& pair : kPreviousOf)
            for (u32 eye = 0; eye < kViewEyes; ++eye)
                m[pair[0]][eye] = m[pair[1]][eye];
    }
    m_jobs.ResetAll();
}

ErrCode CGRenderer::RequestCapture(CStream* stream, CSymbol64 passName, CSymbol64 targetName, u32 kind)
{
    return m_captures.Request(stream, passName, targetName, kind);
}

// A proportional step on the relative error. At 60 fps with headroom 0.1 the target is 15 ms; a
// frame of 18 ms at scale 0.8 and gain 0.5 gives 0.8 + 0.8 × 0.5 × (15 - 18) / 15 = 0.72. The
// target is a divisor, so the frame rate must be above 0 and the headroom below 1.
void CGRenderer::UpdateDynamicResolution(f32 gpuSeconds)
{
    SRenderSettings& settings = GetRenderSettings();
    const f32 fps = static_cast<f32>(settings.dynamicResolutionTargetFps);
    const f32 target = (1.0f / fps) * (1.0f - settings.dynamicResolutionHeadroom);
    const f32 scale = settings.dynamicScale;
    f32 next = scale + scale * settings.dynamicResolutionGain * (target - gpuSeconds) / target;
    if (settings.dynamicResolutionSteps != 0)
    {
        const f32 steps = static_cast<f32>(settings.dynamicResolutionSteps);
        // Rounds down to a multiple of 1/steps: with 20 steps, 0.72 becomes 14/20 = 0.70. A rise
        // smaller than one step is rounded away again.
        next = std::floor(next * steps) / steps;
    }
    // Clamping comes after the rounding, so the result can be a limit that is not on a step. With
    // the feature off, the computed value is dropped.
    if (settings.dynamicResolution != 0)
        settings.dynamicScale =
            std::min(std::max(next, settings.dynamicResolutionMinScale), settings.dynamicResolutionMaxScale);
    else
        settings.dynamicScale = settings.resolutionScale;
    m_lastGpuSeconds = gpuSeconds;
}
} // namespace NZyrEngine
