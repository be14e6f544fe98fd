// The GPU depth reduction behind the cascades: three compute dispatches over a viewport's scene depth (clear the
// atomic words, reduce 8 × 8 pixel groups into them, fold them into the viewport's 48 final values), then a copy
// into one of the viewport's two CPU-readable copies, read back L frames later by the split computation.

#include "gs/raw_interface.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kAtomicWords = 3072;
constexpr u32 kFinalWords = 48;
// 48 words of 4 bytes make 192 bytes. This sizes each CPU-readable copy and is also what
// PullReadback copies out, so each destination in m_reduction must hold at least that much.
constexpr u32 kFinalBytes = kFinalWords * 4;
constexpr u32 kUintFormat = 33;
// Eight floats (32 bytes) followed by three u32 (12 bytes). ReduceOnce fills the block in that
// order, so a new constant has to change this size too.
constexpr u32 kReductionConstantBytes = 44;
constexpr u32 kReductionEye = 2;
// Indexes into the shader table of the clears, the final pass and each reduction variant (MSAA level × 4 + lag × 2
// + xy).
constexpr u32 kClearShader = 0;
constexpr u32 kClearXyShader = 3;
constexpr u32 kFinalShader = 6;
// Together with the clears (0 and 3) and the final pass (6) these entries use slots 0 to 14 once
// each, so the shader table needs at least 15 entries. The order must match kVariantNames, because
// one variant index reads both arrays.
constexpr u32 kVariantShader[12] = {1, 4, 2, 5, 7, 11, 9, 13, 8, 12, 10, 14};
constexpr const char* kVariantNames[12] = {"depthreduction",
                                           "depthreduction_xy",
                                           "depthreduction_lag",
                                           "depthreduction_lag_xy",
                                           "depthreduction_msaa2x",
                                           "depthreduction_msaa2x_xy",
                                           "depthreduction_msaa2x_lag",
                                           "depthreduction_msaa2x_lag_xy",
                                           "depthreduction_msaa4x",
                                           "depthreduction_msaa4x_xy",
                                           "depthreduction_msaa4x_lag",
                                           "depthreduction_msaa4x_lag_xy"};

// Packs the three choices into an index from 0 to 11; clamping the MSAA level to 2 keeps it inside
// both tables. Level 1 with lag and without xy gives 1 × 4 + 2 + 0 = 6, which is
// depthreduction_msaa2x_lag in shader slot 9.
u32 VariantIndex(u32 msaa, bool lag, bool xy)
{
    return std::min(msaa, 2u) * 4 + (lag ? 2u : 0u) + (xy ? 1u : 0u);
}

// Takes a clip-space point at depth 1 back through the inverse projection. The result is
// homogeneous until it is divided by w, so w must not be zero.
CVector3 FarCorner(const CMatrix44& inverseProjection, f32 x, f32 y)
{
    CVector4 v{x, y, 1.0f, 1.0f};
    CMatrix44::TransformVector4(&v, v, inverseProjection);
    return {v.x / v.w, v.y / v.w, v.z / v.w};
}
} // namespace

const char* CGShadowSystem::DepthReductionShaderName(u32 msaa, bool lag, bool xy)
{
    return kVariantNames[VariantIndex(msaa, lag, xy)];
}

// Releases first, so a repeated call does not leak the earlier buffers. The atomic buffer is
// shared by the viewports, which works because ReduceOnce clears it before each reduction.
void CGShadowSystem::CreateReductionBuffers()
{
    ReleaseReductionBuffers();
    m_reductionAtoms.CreateTypedBuffer(kAtomicWords, kUintFormat, 0, 1, 1, nullptr, "Depth reduction atomic buffer");
    // Kept apart from m_viewCount so that the release loop and the bounds checks follow the count
    // these arrays were allocated with.
    m_reductionViews = m_viewCount;
    m_reductionFinal = new CGBuffer[m_reductionViews];
    // The trailing parentheses zero the arrays: a null staging pointer means there is no copy to
    // fill, and a false pending flag means there is nothing to read back yet.
    m_reductionStaging = new IGsResource* [m_reductionViews][2]();
    m_reductionPending = new bool[m_reductionViews][2]();
    for (u32 v = 0; v < m_reductionViews; ++v)
    {
        m_reductionFinal[v].CreateTypedBuffer(kFinalWords, kUintFormat, 0, 1, 1, nullptr, "Depth reduction final buffer");
        for (u32 c = 0; c < 2; ++c)
            CreateStagingBuffer(&m_reductionStaging[v][c], kFinalBytes);
    }
}

void CGShadowSystem::ReleaseReductionBuffers()
{
    m_reductionAtoms.Release();
    delete[] m_reductionFinal;
    m_reductionFinal = nullptr;
    if (m_reductionStaging != nullptr)
        for (u32 v = 0; v < m_reductionViews; ++v)
            for (IGsResource*& staging : m_reductionStaging[v])
                SafeRelease(&staging);
    delete[] m_reductionStaging;
    m_reductionStaging = nullptr;
    delete[] m_reductionPending;
    m_reductionPending = nullptr;
    // Reset last, since the loop above needs the old count. With zero views,
    // DispatchDepthReduction and PullReadback reject any viewport index.
    m_reductionViews = 0;
}

// Clear, reduce and final pass for a viewport, then the copy into copy.
void CGShadowSystem::ReduceOnce(CGRawInterface* raw, u32 viewport, u32 copy)
{
    const bool xy = IsDepthReductionXy();
    const u32 groups = xy ? 48u : 16u;
    IGsView* const* depthSlot = m_pool != nullptr ? m_pool->FindTextureSlot(ZYR_SYM("k_default_depth")) : nullptr;
    const CGRenderTarget* depth = m_pool != nullptr ? m_pool->FindTarget(ZYR_SYM("k_default_depth")) : nullptr;
    const CGStandaloneShader& clear = m_shaders[xy ? kClearXyShader : kClearShader];
    const CGStandaloneShader& reduce =
        m_shaders[kVariantShader[VariantIndex(GetMsaa(), GetReadbackLatency() > 1, xy)]];
    const CGStandaloneShader& final = m_shaders[kFinalShader];
    // Leaves before any GPU state is touched, so a shader that is not loaded or an absent depth
    // target also leaves the pending flag as it was.
    if (depthSlot == nullptr || depth == nullptr || !clear.IsLoaded() || !reduce.IsLoaded() || !final.IsLoaded())
        return;

    // Constants of the view's centre eye.
    u8 constants[kReductionConstantBytes] = {};
    const CMatrix44* inverseProjection = m_renderer->GetInverseProjectionMatrix(viewport, kReductionEye);
    const f32 nearPlane = m_renderer->GetNearPlane(viewport);
    const CVector3 low = FarCorner(*inverseProjection, -1.0f, -1.0f);
    const CVector3 high = FarCorner(*inverseProjection, 1.0f, 1.0f);
    // In VR the depth target is twice as wide as one eye, so the constants carry half its width:
    // 1920 becomes 960, and the group count below becomes 120. The reduce dispatch still covers
    // the full width with 240 groups.
    const u32 width = static_cast<u32>(depth->width) / (IsVREnabled() != 0 ? 2u : 1u);
    const u32 height = static_cast<u32>(depth->height);
    // Lower bounds come first, then reciprocals of the extents, so (value - low) × reciprocal runs
    // from 0 to 1 across the volume. With x from -50 to 50 the scale is 1 / 100.
    const f32 floats[8] = {low.x,
                           low.y,
                           nearPlane,
                           1.0f,
                           1.0f / (high.x - low.x),
                           1.0f / (high.y - low.y),
                           1.0f / (high.z - nearPlane),
                           1.0f};
    std::memcpy(constants, floats, sizeof floats);
    const u32 words[3] = {width, height, (width + 7) / 8};
    std::memcpy(constants + 32, words, sizeof words);
    if (void* mapped = m_reductionConstants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, constants, sizeof constants);
        m_reductionConstants.Unmap();
    }
    m_reductionConstants.BindComputeConstantBuffer(raw);

    raw->SetComputeShader(clear.GetShader());
    // Stays bound through the reduce dispatch as well, which writes into the words just cleared.
    raw->SetComputeUAV(0, m_reductionAtoms.uav);
    raw->Dispatch(groups, 1, 1);

    raw->SetComputeShader(reduce.GetShader());
    raw->SetComputeShaderResource(0, *depthSlot);
    // Adding 7 before dividing rounds up, so a partly filled group at the right or bottom edge is
    // still reduced: 1080 rows need 135 groups, 1081 need 136.
    raw->Dispatch((static_cast<u32>(depth->width) + 7) / 8, (static_cast<u32>(depth->height) + 7) / 8, 1);
    raw->ClearComputeShaderResources(1);
    // The atomic buffer has to leave the UAV slot before the final pass binds it as a shader
    // resource; a buffer cannot be bound for writing and reading at once.
    raw->ClearComputeUAVs(1);

    raw->SetComputeShader(final.GetShader());
    raw->SetComputeShaderResource(0, m_reductionAtoms.srv);
    raw->SetComputeUAV(0, m_reductionFinal[viewport].uav);
    raw->Dispatch(groups, 1, 1);
    raw->ClearComputeShaderResources(1);
    raw->ClearComputeUAVs(1);

    if (IGsResource* staging = m_reductionStaging[viewport][copy]; staging != nullptr)
    {
        raw->CopyResource(staging, m_reductionFinal[viewport].buffer);
        // Tells PullReadback that this copy has new contents to fetch.
        m_reductionPending[viewport][copy] = true;
    }
}

void CGShadowSystem::DispatchDepthReduction(CGRawInterface* raw, u32 viewport)
{
    if (raw == nullptr || m_renderer == nullptr || !IsDepthReductionActive() || m_frameCascadeCount == 0 ||
        m_shaders == nullptr || viewport >= m_reductionViews || m_reductionAtoms.uav == nullptr ||
        m_reductionFinal[viewport].uav == nullptr)
        return;
    // Must be 1 or 2: it divides the dispatch count, and the remainder picks one of two copies.
    // Latency 1 always gives copy 0, latency 2 alternates between 0 and 1.
    const u32 latency = GetReadbackLatency();
    ReduceOnce(raw, viewport, static_cast<u32>(m_dispatchCount % latency));
    m_nextDispatchCount = m_dispatchCount + 1;
    // A history reset under a lag of 2: fill the second copy too, so the next frame (lagged again) reads this one.
    if (latency == 1 && std::clamp(GetDepthReductionLatency(), 1u, 2u) == 2)
    {
        ReduceOnce(raw, viewport, 1);
        // Under a latency of 2, a count of 1 selects copy 1 (1 % 2), which leaves copy 0 from this
        // dispatch untouched.
        m_nextDispatchCount = 1;
    }
}

// Maps the copies the GPU has written into the CPU copies the splits read.
void CGShadowSystem::PullReadback(u32 viewport)
{
    if (m_reductionStaging == nullptr || viewport >= m_reductionViews || m_reduction == nullptr)
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return;
    for (u32 c = 0; c < 2; ++c)
    {
        if (!m_reductionPending[viewport][c] || m_reductionStaging[viewport][c] == nullptr)
            continue;
        SGsMapped mapped{};
        // A failed map leaves the pending flag set and the CPU values unchanged, so the next call
        // tries this copy again.
        if (GsFailed(raw->context->Map(m_reductionStaging[viewport][c], 0, kGsMapRead, &mapped)))
            continue;
        std::memcpy(m_reduction[viewport][c], mapped.data, kFinalBytes);
        raw->context->Unmap(m_reductionStaging[viewport][c], 0);
        m_reductionPending[viewport][c] = false;
    }
}
} // namespace NZyrEngine
