/*
 * Hands out shadow map slots to lights and turns rendered depth into filtered exponential variance
 * maps. CreateResources builds the CPU records, pool targets, shaders and buffers that the rest
 * relies on. Within a frame, BeginFrame empties the request lists, lights file requests, and
 * CollectShadowLights picks the lights, assigns slots and writes their matrices and biases into
 * CPU blocks; UploadViewConstants then copies those blocks to the GPU. After a depth map is drawn,
 * FilterLocalMap or FilterCascadeMap converts it to moments and blurs it. The slot owner table
 * outlives the frame, so a light can keep its map.
 */
#include "gs/shadow_system.h"

#include "gs/canvas.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
CGShadowSystem* g_currentShadowSystem = nullptr;

// Engine formats of the shadow targets: 32-bit float depth; four 32-bit floats or four 16-bit unorm channels.
constexpr u32 kShadowDepthFormat = 65;
constexpr u32 kShadowFullPrecisionFormat = 44;
constexpr u32 kShadowHalfPrecisionFormat = 28;

constexpr u32 kReductionShaderCount = 15;
// One shared vertex shader, then a pixel and a compute shader for each of the three MSAA levels: 1
// + 2 * 3.
constexpr u32 kConversionShaderCount = 7;
// Five kernels, 0 to 4, with four forms each. PlanEvsmFilter clamps its widths so that it never
// asks for a kernel above 4.
constexpr u32 kBlurShaderCount = 20;
constexpr u32 kShaderCount = kReductionShaderCount + kConversionShaderCount + kBlurShaderCount;
// Where each family starts in the shader table.
constexpr u32 kConvertVertexIndex = kReductionShaderCount;
constexpr u32 kBlurIndex = kConvertVertexIndex + kConversionShaderCount;

// The position in this table is also the index in m_shaders, so reordering the names changes which
// shader an index loads.
constexpr const char* kReductionShaderNames[kReductionShaderCount] = {
    "depthreduction_clear",        "depthreduction",
    "depthreduction_lag",          "depthreduction_clear_xy",
    "depthreduction_xy",           "depthreduction_lag_xy",
    "depthreduction_finalpass",    "depthreduction_msaa2x",
    "depthreduction_msaa4x",       "depthreduction_msaa2x_lag",
    "depthreduction_msaa4x_lag",   "depthreduction_msaa2x_xy",
    "depthreduction_msaa4x_xy",    "depthreduction_msaa2x_lag_xy",
    "depthreduction_msaa4x_lag_xy"};

// Copies bytes rather than writing through a cast pointer, so the offset into the block needs no
// particular alignment. The caller keeps offset + 4 inside the block.
void PutF32(u8* block, u32 offset, f32 value)
{
    std::memcpy(block + offset, &value, sizeof value);
}
void PutU32(u8* block, u32 offset, u32 value)
{
    std::memcpy(block + offset, &value, sizeof value);
}
// Reads a float at a byte offset of a light's record. A light without a record reads as 0, which
// lets callers add up fields without testing for null first.
f32 RecordF32(const u8* record, u64 offset)
{
    f32 value = 0.0f;
    if (record != nullptr)
        std::memcpy(&value, record + offset, sizeof value);
    return value;
}
u32 RecordU32(const u8* record, u64 offset)
{
    u32 value = 0;
    if (record != nullptr)
        std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The moment arrays and their scratch targets all take this one format, so the blur can go to
// scratch and back without changing precision.
u32 FilteredFormat()
{
    return GetFullPrecisionShadowMaps() ? kShadowFullPrecisionFormat : kShadowHalfPrecisionFormat;
}

// The slot the slot table gives a light, or -1.
i32 OwnedSlot(CGLightInstance* const* owners, const CGLightInstance* light)
{
    // Free slots hold null, so the light must not be null: a null light would match the first free
    // slot instead of giving -1.
    for (u32 s = 0; s < kShadowSlotCount; ++s)
        if (owners[s] == light)
            return static_cast<i32>(s);
    return -1;
}
} // namespace

// Works out blur widths, kernel indices and viewport side for one filtering run without touching
// the device. Filter keeps the result in m_lastPlan and uses it both for the constants and to pick
// shaders.
SGEvsmFilterPlan PlanEvsmFilter(f32 scaleX, f32 scaleY, f32 blurWidth, f32 resolutionScale, u32 filteredWidth)
{
    SGEvsmFilterPlan plan;
    const bool scaled = GetRenderSettings().cascadeBlurScaling != 0;
    // With cascade blur scaling switched off, both axes use a scale of 1 and every map gets the
    // same width from the global filter scale and blurWidth.
    const f32 sx = scaled ? scaleX : 1.0f;
    const f32 sy = scaled ? scaleY : 1.0f;
    const f32 filter = GetShadowFilterScale();
    // NaN widths (a degenerate scale) fall to the narrowest filter.
    const auto width = [](f32 w) { return std::isnan(w) ? 1.0f : std::clamp(w, 1.0f, 9.0f); };
    // Scale 2, filter scale 1.5 and blur width 1 give 3. The NaN test has to come before the
    // clamp, because clamp passes NaN through and the later cast to an integer would be undefined.
    plan.blurX = width(sx * filter * blurWidth);
    plan.blurY = width(sy * filter * blurWidth);
    // A width of exactly 1 on both axes means the converted moments are used as they are. One
    // wider axis is enough to run both blur passes.
    plan.blur = plan.blurX > 1.0f || plan.blurY > 1.0f;
    // Maps odd widths 1, 3, 5, 7, 9 to kernels 0 to 4: width 3 gives floor(1.5 + 0.499) = 1 and
    // width 9 gives floor(4.999) = 4. Adding 0.499 rather than 0.5 keeps width 9 from reaching 5,
    // which has no shader.
    plan.kernelX = static_cast<u32>(std::floor(plan.blurX * 0.5f + 0.499f));
    plan.kernelY = static_cast<u32>(std::floor(plan.blurY * 0.5f + 0.499f));
    // Rounds up so that a fractional size still covers its last partial pixel: 1024 * 0.3 = 307.2
    // becomes 308.
    plan.viewportSize = static_cast<u32>(std::ceil(static_cast<f32>(filteredWidth) * resolutionScale));
    return plan;
}

// Produces the five values that describe how stored depth relates to distance. For perspective,
// depth = out[0] + out[1] / z, which is 0 at the near distance and 1 at the far one. With near 1
// and far 101 that is 1.01 - 1.01 / z. The two distances must differ, since their difference is
// the divisor.
void MakeEvsmWarp(bool perspective, f32 nearDistance, f32 farDistance, f32 out[5])
{
    if (!perspective)
    {
        // Orthographic depth is already linear, so the distances are ignored and fixed values are
        // used; the last entry, 0 here and 1 for perspective, tells the two cases apart.
        const f32 linear[5] = {1.0f, 1.0f, 0.0f, 1.0f, 0.0f};
        std::memcpy(out, linear, sizeof linear);
        return;
    }
    const f32 range = farDistance - nearDistance;
    out[0] = farDistance / range;
    out[1] = -nearDistance * farDistance / range;
    out[2] = nearDistance;
    out[3] = farDistance;
    out[4] = 1.0f;
}

// Warps a depth t in 0 to 1 into two exponentials and their squares, the first and second moments
// for a variance test. The positive warp is shifted by -1 so that it peaks at 1 when t is 1, and
// the negative one peaks at 1 when t is 0; for a positive exponent neither exceeds 1 inside the
// range.
void EvsmMoments(f32 t, f32 out[4])
{
    const f32 positive = std::exp(kEvsmExponent * (t - 1.0f));
    const f32 negative = std::exp(-kEvsmExponent * t);
    out[0] = positive;
    out[1] = positive * positive;
    out[2] = negative;
    out[3] = negative * negative;
}

// Packs the constants at fixed byte offsets that have to match the shaders' constant block: scale
// at 0, widths at 12 and 16, slice at 20, warp at 24 to 43, sizes from 44.
void FillEvsmConstants(u8* out, const f32 filterScale[3], f32 blurX, f32 blurY, u32 slice, const f32 warp[5],
                       u32 filteredWidth, u32 filteredHeight, u32 depthWidth, u32 depthHeight)
{
    // The fields end at byte 60, so clearing first keeps whatever follows them from carrying stale
    // bytes to the GPU.
    std::memset(out, 0, kEvsmConstantBytes);
    for (u32 i = 0; i < 3; ++i)
        PutF32(out, i * 4, filterScale[i]);
    PutF32(out, 12, blurX);
    PutF32(out, 16, blurY);
    PutU32(out, 20, slice);
    for (u32 i = 0; i < 5; ++i)
        PutF32(out, 24 + i * 4, warp[i]);
    PutF32(out, 44, static_cast<f32>(filteredWidth));
    PutF32(out, 48, static_cast<f32>(filteredHeight));
    // Number of 8-pixel groups needed to cover the depth map, rounded up: a width of 1025 gives
    // 129 groups, so the last column is still covered.
    PutU32(out, 52, (depthWidth + 7) / 8);
    PutU32(out, 56, (depthHeight + 7) / 8);
}

// Side in pixels of the part of a map a light uses, rounded to nearest: 1024 * 0.3 = 307.2 gives
// 307. The result isn't limited to the map's side; WriteSlot does that itself.
u32 ShadowMapViewportSize(u64 mapSize, f32 shadowSize)
{
    return static_cast<u32>(std::floor(static_cast<f32>(mapSize) * shadowSize + 0.5f));
}

// Levels above 2 share the 4x suffix, in step with Filter, which caps the level at 2 before it
// picks a conversion shader.
const char* ShadowMsaaSuffix(u32 level)
{
    return level == 1 ? "_msaa2x" : level >= 2 ? "_msaa4x" : "";
}

CGShadowSystem* GetCurrentShadowSystem()
{
    return g_currentShadowSystem;
}

// Stores the pointer only. Ownership stays with the caller, who has to set another system or null
// before destroying this one.
void SetCurrentShadowSystem(CGShadowSystem* system)
{
    g_currentShadowSystem = system;
}

CGShadowSystem::CGShadowSystem() = default;

CGShadowSystem::~CGShadowSystem()
{
    ReleaseAll();
}

u32 CGShadowSystem::GetShaderNameCount()
{
    return kShaderCount;
}

// Turns a shader table index into an asset name. Fixed names come back as literals; the others are
// formatted into the caller's buffer, so such a result lasts only until that buffer is reused. An
// index past the end gives an empty string.
const char* CGShadowSystem::GetShaderName(u32 i, char* buffer, u32 bufferBytes)
{
    if (i < kReductionShaderCount)
        return kReductionShaderNames[i];
    i -= kReductionShaderCount;
    if (i == 0)
        return "evsmconvert_vs";
    if (i < kConversionShaderCount)
    {
        // Per MSAA level: the pixel shader, then the compute shader.
        const u32 level = (i - 1) / 2;
        // Index 19 is entry 4 of the conversion family: level (4 - 1) / 2 = 1 and an odd
        // remainder, so the name is "evsmconvert_cs_msaa2x".
        const bool compute = ((i - 1) & 1) != 0;
        std::snprintf(buffer, bufferBytes, "%s%s", compute ? "evsmconvert_cs" : "evsmconvert",
                      ShadowMsaaSuffix(level));
        return buffer;
    }
    i -= kConversionShaderCount;
    if (i >= kBlurShaderCount)
        return "";
    // Per kernel: horizontal pixel, horizontal compute, vertical pixel, vertical compute.
    constexpr const char* kForms[4] = {"evsmblur_horizontal_%u", "evsmblur_cs_horizontal_%u", "evsmblur_vertical_%u",
                                       "evsmblur_cs_vertical_%u"};
    // Index 33 is entry 11 of the blur family: 11 % 4 = 3 picks the vertical compute form and 11 /
    // 4 = 2 the kernel, giving "evsmblur_cs_vertical_2". Filter relies on this layout when it
    // computes blur indices.
    std::snprintf(buffer, bufferBytes, kForms[i % 4], i / 4);
    return buffer;
}

// Flattens viewport, light and cascade, with cascades adjacent and viewports furthest apart.
// Callers check light and cascade before calling, since too large a value would land in a
// neighbour's entries.
u32 CGShadowSystem::MatrixIndex(u32 viewport, u32 lightIndex, u32 cascade) const
{
    return (viewport * GetCascadeSetCount() + lightIndex) * kCascadesPerLight + cascade;
}

CMatrix44* CGShadowSystem::GetCascadeMatrix(u32 viewport, u32 lightIndex, u32 cascade)
{
    if (m_cascadeMatrices == nullptr || lightIndex >= GetCascadeSetCount() || cascade >= kCascadesPerLight)
        return nullptr;
    const u32 index = MatrixIndex(viewport, lightIndex, cascade);
    // The comparison with m_matrixCount is what rejects a viewport that is too large; light and
    // cascade were checked above.
    return index < m_matrixCount ? &m_cascadeMatrices[index] : nullptr;
}

const CMatrix44* CGShadowSystem::GetCascadeReferenceMatrix(u32 viewport, u32 lightIndex, u32 cascade) const
{
    if (m_referenceMatrices == nullptr || lightIndex >= GetCascadeSetCount() || cascade >= kCascadesPerLight)
        return nullptr;
    const u32 index = MatrixIndex(viewport, lightIndex, cascade);
    return index < m_matrixCount ? &m_referenceMatrices[index] : nullptr;
}

// Returns null for a viewport without a record, which also covers the time before CreateResources
// and after ReleaseAll, when m_viewCount is 0.
SGShadowViewConstants* CGShadowSystem::GetViewConstants(u32 viewport)
{
    return viewport < m_viewCount ? &m_views[viewport] : nullptr;
}

// Copies the CPU blocks to the GPU, so it has to run after CollectShadowLights for the shaders to
// see this frame's slots. A failed map skips that buffer and leaves the CPU block intact.
void CGShadowSystem::UploadViewConstants(CGRawInterface*, u32 viewport)
{
    SGShadowViewConstants* view = GetViewConstants(viewport);
    if (view == nullptr)
        return;
    if (void* bytes = view->buffer.MapDiscard(); bytes != nullptr)
    {
        std::memcpy(bytes, view->block, kShadowViewBytes);
        view->buffer.Unmap();
    }
    // The slot parameters are shared by all viewports, so each viewport's upload sends the same
    // whole array again.
    if (void* bytes = m_slotBuffer.MapDiscard(); bytes != nullptr)
    {
        std::memcpy(bytes, m_slotParams, sizeof m_slotParams);
        m_slotBuffer.Unmap();
    }
}

void CGShadowSystem::BindViewConstants(CGRawInterface* raw, u32 viewport) const
{
    if (raw != nullptr && viewport < m_viewCount)
        m_views[viewport].buffer.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
}

// Builds everything from scratch and may be called again, since it releases the previous set
// first. A failure while making the view constants or the pool targets releases what was made and
// returns the error; a missing shader does not. The pool may be null, in which case no targets are
// added.
ErrCode CGShadowSystem::CreateResources(CGRenderTargetPool* pool)
{
    ReleaseAll();
    m_pool = pool;
    // Records and matrices first: the collection and the cascades only need these.
    m_viewCount = GetMaxViewportCount();
    m_views = new SGShadowViewConstants[m_viewCount];
    for (u32 v = 0; v < m_viewCount; ++v)
    {
        m_views[v].buffer.CreateConstantBuffer(kShadowViewBytes, 1, 0, kShadowViewConstantSlot, m_views[v].block,
                                               "Shadow view constants");
        if (m_views[v].buffer.buffer == nullptr)
        {
            ReleaseAll();
            return ZYR_RAISE("ZYR:GRAPHICS", "Shadow view constants could not be created");
        }
    }
    // Fixes the matrix arrays' size from the current cascade set count. The lookup functions test
    // against m_matrixCount, so an index can't leave the arrays even if that count changes
    // afterwards.
    m_matrixSets = GetCascadeSetCount();
    m_matrixCount = m_matrixSets * m_viewCount * kCascadesPerLight;
    m_cascadeMatrices = new CMatrix44[m_matrixCount];
    m_referenceMatrices = new CMatrix44[m_matrixCount];
    for (u32 i = 0; i < m_matrixCount; ++i)
        m_cascadeMatrices[i] = m_referenceMatrices[i] = IdentityMatrix44();
    // Two copies per viewport, each with three groups of 16 floats: eight minima followed by eight
    // maxima.
    m_reduction = new f32[m_viewCount][2][48];
    // Every copy starts as a reduction that saw no depth (minima 1, maxima 0), which reads as the full range.
    for (u32 v = 0; v < m_viewCount; ++v)
        for (u32 c = 0; c < 2; ++c)
            for (u32 i = 0; i < 48; ++i)
                m_reduction[v][c][i] = (i % 16) < 8 ? 1.0f : 0.0f;

    // Targets: local depth, local array, local scratch, cascade depth, cascade array, cascade scratch.
    if (pool != nullptr)
    {
        const u32 res = GetShadowResolution();
        const u32 cres = GetCascadeResolution();
        const u32 msaa = GetShadowMsaa();
        const u32 filtered = FilteredFormat();
        // Each later call runs only while the code is still kOk, so the first failure is the one
        // that gets returned.
        ErrCode code = pool->AddFixedDepthTarget(ZYR_SYM("k_shadow_depth_map0"), res, res, 1, kShadowDepthFormat, msaa);
        if (code == kOk)
            code = pool->AddFixedTarget(ZYR_SYM("k_shadow_map"), res, res, kShadowSlotCount, filtered, 0, 0, 0, 0);
        if (code == kOk)
            code = pool->AddFixedTarget(ZYR_SYM("k_temp_evsm_texture"), res, res, 1, filtered, 0, 0, 0, 0);
        if (code == kOk)
            code = pool->AddFixedDepthTarget(ZYR_SYM("k_cascade_depth_map0"), cres, cres, 1, kShadowDepthFormat, msaa);
        if (code == kOk)
            code = pool->AddFixedTarget(ZYR_SYM("k_shadow_map_cascade"), cres, cres,
                                        kCascadesPerLight * GetCascadeSetCount(), filtered, 0, 0, 0, 0);
        if (code == kOk)
            code = pool->AddFixedTarget(ZYR_SYM("k_temp_cascade_evsm_texture"), cres, cres, 1, filtered, 0, 0, 0, 0);
        if (code != kOk)
        {
            ReleaseAll();
            return code;
        }
    }
    // Remembers the sizes the targets were made with. CheckResize compares the settings against
    // these, and WriteSlot uses the shadow resolution.
    m_madeShadowResolution = GetShadowResolution();
    m_madeCascadeResolution = GetCascadeResolution();
    m_madeShadowMsaa = GetShadowMsaa();

    // Shaders. A missing shader asset is reported and the system carries on without filtering or reduction (as
    // the canvas does for its other engine assets), so a host without the engine archive still renders.
    m_shaders = new CGStandaloneShader[kShaderCount];
    m_shadersMissing = false;
    m_shadersReported = false;
    char name[64];
    for (u32 i = 0; i < kShaderCount; ++i)
    {
        // The stage comes from the index for the reduction family and the shared vertex shader,
        // because their names don't contain "_cs". In the conversion and blur families that marker
        // separates compute from pixel.
        const EGsStage stage = i < kReductionShaderCount ? EGsStage::Compute
                               : i == kConvertVertexIndex ? EGsStage::Vertex
                               : std::strstr(GetShaderName(i, name, sizeof name), "_cs") != nullptr
                                   ? EGsStage::Compute
                                   : EGsStage::Pixel;
        if (ErrCode code = m_shaders[i].Load(GetShaderName(i, name, sizeof name), stage); code != kOk)
        {
            // Reported once, by the first filtering that needs them.
            ReleaseError(&code);
            m_shadersMissing = true;
            // Loading stops at the first failure, so all later entries stay unloaded. Filter
            // therefore tests IsLoaded on each shader it is about to use.
            break;
        }
    }

    // Buffers.
    m_evsmBuffer.CreateConstantBuffer(kEvsmConstantBytes, 1, 0, 2, m_evsmBlock, "EVSM constants");
    m_reductionConstants.CreateConstantBuffer(44, 1, 0, 2, nullptr, "Depth reduction constants");
    CreateReductionBuffers();
    std::memset(m_slotParams, 0, sizeof m_slotParams);
    m_slotBuffer.CreateStructuredBuffer(kShadowSlotParamBytes, kShadowSlotCount, 1, 0, 0, 0, 0, m_slotParams,
                                        "Shadow slot parameters");
    if (pool != nullptr && m_slotBuffer.buffer != nullptr)
        pool->RegisterBuffer(ZYR_SYM("k_shadow_slot_params"), &m_slotBuffer);

    m_slotCount = kShadowSlotCount;
    m_frameCascadeCount = 0;
    // Forgets owners from an earlier set of resources; the new maps hold nothing a cached light
    // could reuse.
    std::fill(std::begin(m_slotOwner), std::end(m_slotOwner), nullptr);
    return kOk;
}

// Frees everything CreateResources made and sets pointers and counts back to null or 0, so it can
// run again or after a partial creation. It leaves m_pool alone; ReleaseResources clears that too.
void CGShadowSystem::ReleaseAll()
{
    delete[] m_views;
    m_views = nullptr;
    m_viewCount = 0;
    delete[] m_cascadeMatrices;
    delete[] m_referenceMatrices;
    m_cascadeMatrices = m_referenceMatrices = nullptr;
    m_matrixCount = 0;
    ReleaseReductionBuffers();
    delete[] m_reduction;
    m_reduction = nullptr;
    // Shaders are released one by one before the array is deleted, so that each failure can be
    // reported instead of being lost.
    if (m_shaders != nullptr)
        for (u32 i = 0; i < kShaderCount; ++i)
            if (const ErrCode code = m_shaders[i].Release(); code != kOk)
                ReportError(code, kLogError);
    delete[] m_shaders;
    m_shaders = nullptr;
    m_evsmBuffer.Release();
    m_reductionConstants.Release();
    m_slotBuffer.Release();
    m_slotCount = 0;
    // These targets belong to the pool, so the pointers are only dropped here. The next filtering
    // looks them up again.
    m_cascadeDepth = m_cascadeArray = m_cascadeScratch = nullptr;
    m_localDepth = m_localArray = m_localScratch = nullptr;
}

ErrCode CGShadowSystem::ReleaseResources()
{
    ReleaseAll();
    m_pool = nullptr;
    return kOk;
}

// Resizes the pool's targets when resolution or MSAA differs from what they were made with, and
// returns 1 if so, 0 otherwise.
u32 CGShadowSystem::CheckResize()
{
    const u32 res = GetShadowResolution();
    const u32 cres = GetCascadeResolution();
    const u32 msaa = GetShadowMsaa();
    if (res == m_madeShadowResolution && cres == m_madeCascadeResolution && msaa == m_madeShadowMsaa)
        return 0;
    if (m_pool != nullptr)
    {
        // A missing target is reported and the rest are still resized, so one failure doesn't
        // leave the others at the old size.
        const auto report = [](bool ok) {
            if (!ok)
                ReportError(ZYR_RAISE("ZYR:GRAPHICS", "A shadow target is missing from the pool"), kLogError);
        };
        report(m_pool->SetFixedDepthSize(ZYR_SYM("k_shadow_depth_map0"), res, res, msaa));
        report(m_pool->SetFixedTargetSize(ZYR_SYM("k_shadow_map"), res, res, 0));
        report(m_pool->SetFixedTargetSize(ZYR_SYM("k_temp_evsm_texture"), res, res, 0));
        report(m_pool->SetFixedDepthSize(ZYR_SYM("k_cascade_depth_map0"), cres, cres, msaa));
        report(m_pool->SetFixedTargetSize(ZYR_SYM("k_shadow_map_cascade"), cres, cres, 0));
        report(m_pool->SetFixedTargetSize(ZYR_SYM("k_temp_cascade_evsm_texture"), cres, cres, 0));
    }
    // Updated even when a target was missing; otherwise the same error would be reported again on
    // every call.
    m_madeShadowResolution = res;
    m_madeCascadeResolution = cres;
    m_madeShadowMsaa = msaa;
    return 1;
}

// Clears the frame's lists and requests but not m_slotOwner: ownership has to survive from frame
// to frame, or cached lights would lose their maps.
void CGShadowSystem::BeginFrame()
{
    m_frameLocalCount = 0;
    m_frameCascadeCount = 0;
    std::fill(std::begin(m_pendingLocal), std::end(m_pendingLocal), nullptr);
    std::fill(std::begin(m_pendingCascade), std::end(m_pendingCascade), nullptr);
    m_pendingLocalCount.store(0, std::memory_order_relaxed);
    m_pendingCascadeCount.store(0, std::memory_order_relaxed);
    m_occupiedMask = 0;
}

// Files a light for a local slot and returns 1 if it was accepted. With light shadows disabled,
// only lights flagged as always shadowed get through; a light without a record reads flags of 0
// and is refused.
u32 CGShadowSystem::RequestLocalShadow(CGLightInstance* light)
{
    if (!AreLightShadowsEnabled() && (RecordU32(light->record, kLightFlags) & kLightFlagAlwaysShadows) == 0)
        return 0;
    // The increment reserves the entry; the collection runs after every request, behind the job graph's barrier.
    const u32 index = m_pendingLocalCount.fetch_add(1, std::memory_order_relaxed);
    // The counter keeps growing past the capacity when requests overflow, which is why
    // CollectShadowLights limits it before copying.
    if (index >= kShadowRequestCapacity)
        return 0;
    m_pendingLocal[index] = light;
    return 1;
}

// Works like the local request but has no enable test. Which of the accepted lights gets cascades
// is decided later, in CollectShadowLights.
u32 CGShadowSystem::RequestCascadeShadow(CGLightInstance* light)
{
    const u32 index = m_pendingCascadeCount.fetch_add(1, std::memory_order_relaxed);
    if (index >= kShadowRequestCapacity)
        return 0;
    m_pendingCascade[index] = light;
    return 1;
}

void CGShadowSystem::FrameTick()
{
    m_pendingLocalCount.store(0, std::memory_order_relaxed);
    m_pendingCascadeCount.store(0, std::memory_order_relaxed);
    // The dispatch count gathered under m_nextDispatchCount takes effect only here, so it stays
    // constant between ticks.
    m_dispatchCount = m_nextDispatchCount;
}

// A nonzero count set for the viewport wins; otherwise the current render parameters decide, or
// the default parameters if there are none. The result is held between 1 and kCascadesPerLight, so
// an override of 100 yields kCascadesPerLight.
u32 CGShadowSystem::GetCascadeCount(u32 viewport)
{
    u32 count = GetViewportCascadeCount(viewport);
    if (count == 0)
    {
        const SRenderParams* params = GetCurrentRenderParams();
        const i32 fromParams = params != nullptr ? params->shadow.cascadeCount : CShadowParams().cascadeCount;
        count = fromParams > 0 ? static_cast<u32>(fromParams) : 1u;
    }
    return std::clamp(count, 1u, kCascadesPerLight);
}

// Writes a light's matrix, bias and sampling parameters into the CPU records for its slot. Nothing
// reaches the GPU until UploadViewConstants runs.
void CGShadowSystem::WriteSlot(CGLightInstance* light, u32 slot)
{
    // The sum the shaders bias a slot's depth comparison by: the light's near offset and its extra bias.
    const f32 bias = RecordF32(light->record, kLightGpuValues) + RecordF32(light->record, kLightShadowBiasExtra);
    CMatrix44 transposed;
    CMatrix44::Transpose(light->viewProjection, &transposed);
    // Limited to m_viewCount, because records exist only for the viewports that were counted at
    // creation.
    const u32 viewports = std::min(GetViewportCount(), m_viewCount);
    for (u32 v = 0; v < viewports; ++v)
    {
        u8* block = m_views[v].block;
        std::memcpy(block + kShadowViewLocalMatrix + slot * 64, transposed.m, 64);
        // The same bias goes into all four floats of the slot's 16-byte entry.
        for (u32 i = 0; i < 4; ++i)
            PutF32(block, kShadowViewSlotBias + slot * 16 + i * 4, bias);
    }
    // The lit materials' view of the slot: the depth viewport the shadow pass draws into (ShadowMapViewportSize of
    // the map's side) and the warp distances it filters with.
    const u32 side = std::max(1u, m_madeShadowResolution != 0 ? m_madeShadowResolution : GetShadowResolution());
    // Dividing the rounded pixel size by the side gives the fraction really drawn: for side 1024
    // and size 0.3 it is 307 / 1024, not 0.3. The side is the one the targets were made with,
    // since the setting may already have changed, and is at least 1 so the division holds.
    m_slotParams[slot][0] = static_cast<f32>(std::min(ShadowMapViewportSize(side, light->shadowSize), side)) /
                            static_cast<f32>(side);
    m_slotParams[slot][1] = RecordF32(light->record, kLightShadowNear) + RecordF32(light->record, kLightGpuValues);
    m_slotParams[slot][2] = RecordF32(light->record, kLightShadowFar);
    m_slotParams[slot][3] = 0.0f;
}

// Cached lights that own a slot are set aside; the others are kept. The set-aside lights fill the keep list up to
// its capacity (at least 5, and always room for one of them); past it a light replaces the freshest one added in
// this pass that is fresher than itself, so the stalest cached maps are refreshed first. A dropped light keeps
// its slot reserved and its old map in use.
void CGShadowSystem::Prioritise(u32* reservedMask)
{
    CGLightInstance* keep[kShadowRequestCapacity];
    bool addedHere[kShadowRequestCapacity] = {};
    u32 keepCount = 0;
    CGLightInstance* aside[kShadowRequestCapacity];
    u32 asideCount = 0;
    for (u32 i = 0; i < m_frameLocalCount; ++i)
    {
        CGLightInstance* light = m_frameLocal[i];
        if ((light->flags & kLightInstanceShadowCached) != 0 && OwnedSlot(m_slotOwner, light) >= 0)
            aside[asideCount++] = light;
        else
            keep[keepCount++] = light;
    }
    // With 3 lights kept and a budget of 5, two cached lights can join. With 6 kept, the capacity
    // is 7, so one cached light is still refreshed even in a crowded frame.
    const u32 capacity = std::max(kShadowRefreshBudget, keepCount + 1);
    // Dropping a light leaves it pointing at its old slot and marks that slot reserved, which
    // stops CollectShadowLights from giving it away or freeing it.
    const auto drop = [&](CGLightInstance* light) {
        const i32 slot = OwnedSlot(m_slotOwner, light);
        light->shadowSlot = slot;
        if (slot >= 0)
            *reservedMask |= 1u << slot;
    };
    for (u32 a = 0; a < asideCount; ++a)
    {
        CGLightInstance* light = aside[a];
        if (keepCount < capacity)
        {
            addedHere[keepCount] = true;
            keep[keepCount++] = light;
            continue;
        }
        // Only lights added in this pass can be displaced, so uncached lights always stay. With
        // two places holding lights last drawn in frames 10 and 12, a light from frame 8 replaces
        // the one from 12. The comparison is strict, so on a tie the earlier light stays.
        i32 freshest = -1;
        for (u32 k = 0; k < keepCount; ++k)
            if (addedHere[k] && keep[k]->lastShadowFrame > light->lastShadowFrame &&
                (freshest < 0 || keep[k]->lastShadowFrame > keep[freshest]->lastShadowFrame))
                freshest = static_cast<i32>(k);
        if (freshest < 0)
        {
            drop(light);
            continue;
        }
        drop(keep[freshest]);
        // The entry keeps its addedHere mark, so a staler light further down the list can still
        // displace this one.
        keep[freshest] = light;
    }
    std::copy(keep, keep + keepCount, m_frameLocal);
    m_frameLocalCount = keepCount;
}

// 1. The pending lights become the frame lists. 2. The cascade lights: the primary alone (index 0) when it asked,
// else the first ones up to the cascade set count. 3. More than five local lights: prioritise. 4. Each local
// light takes its own slot or the lowest one neither owned, reserved nor taken, and its matrix and bias go into every active viewport's
// record. 5. Slots neither taken nor reserved are freed.
void CGShadowSystem::CollectShadowLights(CGLightInstance* primary, u64 frame)
{
    // The request counter may have run past the capacity, so it is limited here before it is used
    // as a copy length.
    m_frameLocalCount = std::min(m_pendingLocalCount.load(std::memory_order_relaxed), kShadowRequestCapacity);
    std::copy(m_pendingLocal, m_pendingLocal + m_frameLocalCount, m_frameLocal);
    const u32 cascadeRequests = std::min(m_pendingCascadeCount.load(std::memory_order_relaxed), kShadowRequestCapacity);
    std::copy(m_pendingCascade, m_pendingCascade + cascadeRequests, m_frameCascade);

    m_frameCascadeCount = 0;
    if (primary == nullptr)
    {
        const u32 keep = std::min(cascadeRequests, GetCascadeSetCount());
        // A cascade light's shadowSlot is its index among the cascade sets, not a local slot.
        // Lights past the limit get -1.
        for (u32 i = 0; i < cascadeRequests; ++i)
            m_frameCascade[i]->shadowSlot = i < keep ? static_cast<i32>(i) : -1;
        m_frameCascadeCount = keep;
    }
    else
    {
        // If the primary didn't file a request, no cascade light is used this frame and its own
        // shadowSlot is left as it was.
        bool found = false;
        for (u32 i = 0; i < cascadeRequests; ++i)
        {
            if (m_frameCascade[i] == primary)
                found = true;
            else
                m_frameCascade[i]->shadowSlot = -1;
        }
        if (found)
        {
            m_frameCascade[0] = primary;
            primary->shadowSlot = 0;
            m_frameCascadeCount = 1;
        }
    }

    // Bit s stands for slot s in this mask and in taken, so the slot count has to fit in 32 bits.
    u32 reserved = 0;
    if (m_frameLocalCount > kShadowRefreshBudget)
        Prioritise(&reserved);

    // Owned slots are marked first: a new light earlier in the list must not take the slot of an owner after it
    // (both would then draw into one slot).
    u32 taken = 0;
    i32 slots[kShadowRequestCapacity];
    for (u32 i = 0; i < m_frameLocalCount; ++i)
    {
        slots[i] = OwnedSlot(m_slotOwner, m_frameLocal[i]);
        if (slots[i] >= 0)
            taken |= 1u << slots[i];
    }
    for (u32 i = 0; i < m_frameLocalCount; ++i)
    {
        CGLightInstance* light = m_frameLocal[i];
        i32 slot = slots[i];
        if (slot < 0)
        {
            // The slot of an owner that made no request this frame isn't in either mask, so it may
            // be handed to a new light here.
            const u32 busy = taken | reserved;
            for (u32 s = 0; s < kShadowSlotCount && slot < 0; ++s)
                if ((busy & (1u << s)) == 0)
                    slot = static_cast<i32>(s);
        }
        light->shadowSlot = slot;
        // Prioritise compares this stamp in later frames; updating it for each light drawn is what
        // makes refreshes rotate among the cached lights.
        light->lastShadowFrame = frame;
        WriteSlot(light, static_cast<u32>(slot));
        m_slotOwner[slot] = light;
        taken |= 1u << slot;
    }
    const u32 occupied = taken | reserved;
    // Reserved slots keep their owner, so a dropped light finds its slot again next frame. A light
    // that stopped asking loses its slot here.
    for (u32 s = 0; s < kShadowSlotCount; ++s)
        if ((occupied & (1u << s)) == 0)
            m_slotOwner[s] = nullptr;
    m_occupiedMask = occupied;
}

// Converts one depth map to moments in a slice of the filtered array, then blurs it through the
// scratch target. The plan and the constant block are computed first, even when a missing device,
// shader array or target ends the call early.
void CGShadowSystem::Filter(CGRawInterface* raw, CGRenderTexture* depth, CGRenderTexture* filtered,
                            CGRenderTexture* scratch, u32 slice, const f32 filterScale[3], f32 blurWidth,
                            f32 resolutionScale, const f32 warp[5])
{
    const u32 filteredWidth = filtered != nullptr ? static_cast<u32>(filtered->width) : 0;
    const u32 filteredHeight = filtered != nullptr ? static_cast<u32>(filtered->height) : 0;
    m_lastPlan = PlanEvsmFilter(filterScale[0], filterScale[1], blurWidth, resolutionScale, filteredWidth);
    FillEvsmConstants(m_evsmBlock, filterScale, m_lastPlan.blurX, m_lastPlan.blurY, slice, warp, filteredWidth,
                      filteredHeight, depth != nullptr ? static_cast<u32>(depth->width) : 0,
                      depth != nullptr ? static_cast<u32>(depth->height) : 0);
    if (raw == nullptr || m_shaders == nullptr || depth == nullptr || filtered == nullptr || scratch == nullptr)
        return;
    const u32 msaa = std::min(GetShadowMsaa(), 2u);
    const CGStandaloneShader& vertex = m_shaders[kConvertVertexIndex];
    // Skips the vertex shader, then two entries per MSAA level: level 1 gives 15 + 1 + 2 = 18,
    // "evsmconvert_msaa2x". The depth target's sample count has to agree with this level.
    const CGStandaloneShader& convert = m_shaders[kConvertVertexIndex + 1 + msaa * 2];
    // The slice test guards the sliceViews lookup further down.
    if (!vertex.IsLoaded() || !convert.IsLoaded() || slice >= kRenderTargetMaxSlices)
    {
        if (m_shadersMissing && !m_shadersReported)
        {
            m_shadersReported = true;
            ReportError(ZYR_RAISE("ZYR:GRAPHICS", "Shadow filter shaders are missing: shadow maps stay unfiltered"),
                        kLogWarning);
        }
        return;
    }
    if (void* bytes = m_evsmBuffer.MapDiscard(); bytes != nullptr)
    {
        std::memcpy(bytes, m_evsmBlock, kEvsmConstantBytes);
        m_evsmBuffer.Unmap();
    }
    m_evsmBuffer.BindConstantBuffer(raw, kStageBitPixel);
    // The fixed filter state: no culling (the full-screen triangle's winding is not the front face's), no depth.
    raw->SetRasterizerState(2, 0);
    raw->SetDepthStencilState(0);
    raw->SetBlendState(0);
    raw->InvalidateStateCache();
    // No vertex buffer is bound, so the vertex shader has to build the triangle's three corners
    // itself.
    raw->ClearInputAssembler();
    raw->SetPrimitiveTopology(4);
    raw->ClearGeometryShader();
    raw->ClearTessellationShaders();
    raw->SetVertexShader(vertex.GetVertex());
    raw->SetPixelShader(convert.GetShader());

    const u32 size = m_lastPlan.viewportSize;
    // Draws one full-screen triangle from source to target. Both are unbound afterwards because
    // the next pass swaps their roles, and a texture must not be bound as source and target at
    // once.
    const auto pass = [&](IGsView* target, IGsView* source) {
        raw->SetRenderTarget(target);
        raw->SetPixelShaderResource(0, source);
        raw->SetViewport(0, 0, size, size, 0.0f, 1.0f);
        raw->Draw(3);
        raw->ClearRenderTargets(1);
        raw->ClearPixelShaderResources(2);
    };
    IGsView* sliceView = filtered->sliceViews[slice] != nullptr ? filtered->sliceViews[slice] : filtered->mainView;
    pass(sliceView, depth->GetShaderReadableView());
    if (m_lastPlan.blur)
    {
        // Four entries per kernel, with the vertical pixel form at offset 2: kernel 2 gives 22 + 8
        // = 30 for horizontal and 32 for vertical.
        const CGStandaloneShader& horizontal = m_shaders[kBlurIndex + m_lastPlan.kernelX * 4];
        const CGStandaloneShader& vertical = m_shaders[kBlurIndex + m_lastPlan.kernelY * 4 + 2];
        // If either blur shader is missing, both passes are skipped and the slice keeps its
        // unblurred moments, rather than being blurred along one axis only.
        if (horizontal.IsLoaded() && vertical.IsLoaded())
        {
            raw->SetPixelShader(horizontal.GetShader());
            pass(scratch->mainView, filtered->GetShaderReadableView());
            raw->SetPixelShader(vertical.GetShader());
            pass(sliceView, scratch->GetShaderReadableView());
        }
    }
    raw->InvalidateStateCache();
    raw->ClearVertexShader();
    raw->ClearPixelShader();
}

// Filters the local depth map into the light's slot, which is also the array slice. It uses a
// perspective warp, so the two distances must differ. The targets are looked up on each call, so
// pointers can't go stale after the pool changes them.
void CGShadowSystem::FilterLocalMap(CGRawInterface* raw, CGRawInterface*, u32 slot, f32 blurWidth,
                                    f32 resolutionScale, f32 nearDistance, f32 farDistance)
{
    const f32 scale[3] = {1.0f, 1.0f, 1.0f};
    f32 warp[5];
    MakeEvsmWarp(true, nearDistance, farDistance, warp);
    if (m_pool != nullptr)
    {
        m_localDepth = m_pool->FindDepthTarget(ZYR_SYM("k_shadow_depth_map0"));
        m_localArray = m_pool->FindRenderTexture(ZYR_SYM("k_shadow_map"));
        m_localScratch = m_pool->FindRenderTexture(ZYR_SYM("k_temp_evsm_texture"));
    }
    Filter(raw, m_localDepth, m_localArray, m_localScratch, slot, scale, blurWidth, resolutionScale, warp);
}

// Filters the cascade depth map with a linear warp over the full map size. Cascades of one light
// occupy consecutive slices, matching the k_shadow_map_cascade array made in CreateResources.
void CGShadowSystem::FilterCascadeMap(CGRawInterface* raw, CGRawInterface*, u32 viewport, u32 cascade,
                                      u32 lightIndex, f32 blurWidth, u32)
{
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    // Each cascade's scale takes 16 bytes, of which the first three floats are read. Without a
    // view record, or for a light index of 2 or more, the scale stays at 1.
    if (const SGShadowViewConstants* view = GetViewConstants(viewport); view != nullptr && lightIndex < 2)
        std::memcpy(scale, view->block + kShadowViewCascadeScales + lightIndex * 64 + cascade * 16, sizeof scale);
    f32 warp[5];
    MakeEvsmWarp(false, 0.0f, 0.0f, warp);
    if (m_pool != nullptr)
    {
        m_cascadeDepth = m_pool->FindDepthTarget(ZYR_SYM("k_cascade_depth_map0"));
        m_cascadeArray = m_pool->FindRenderTexture(ZYR_SYM("k_shadow_map_cascade"));
        m_cascadeScratch = m_pool->FindRenderTexture(ZYR_SYM("k_temp_cascade_evsm_texture"));
    }
    Filter(raw, m_cascadeDepth, m_cascadeArray, m_cascadeScratch, cascade + kCascadesPerLight * lightIndex, scale,
           blurWidth, 1.0f, warp);
}
} // namespace NZyrEngine
