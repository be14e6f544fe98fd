/*
 * Reduces an image to exposure values on the GPU with a chain of compute passes. CreateResources
 * builds the shrinking targets, shaders and buffers, AddSphere collects spheres for the next
 * frame, and Render runs the first pass, the reductions and a final pass that writes the adapted,
 * exposure and sample buffers. Each viewport has its own frame counter and its own stretch of the
 * sample buffer, used as a ring. Spheres must be added before Render, which uses up the list.
 */
#include "gs/exposure.h"

#include "gs/half_vectors.h"
#include "gs/light_instance.h"
#include "gs/render_target_pool.h"

#include "containers/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
constexpr u8 kExposureConstantSlot = 3;
constexpr u8 kExposureViewSlot = 4;
constexpr f32 kSphereStrengthFloor = 4.7683716e-7f; // 2^-21
constexpr f32 kSphereFalloffBias = 16.118095f;
constexpr u32 kReductionBlock = 16;

// Names are compared as hashes, so the text used to register a resource and to find it must match
// exactly.
CSymbol64 Name(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}
} // namespace

// Fills the constants for one viewport and frame. The viewport owns kExposureSamplesPerViewport
// consecutive sample slots, and both slot indices are offset to the start of its stretch.
SExposureConstants MakeExposureConstants(const CExposureParams& params, f32 frameTime, u64 counter, u32 viewport,
                                         u32 sphereCount)
{
    SExposureConstants c{};
    c.frameTime = frameTime;
    c.parameterA = params.value5;
    // Bit 2 of the flags asks for adaptation, but a counter of 0 turns it off, as there is no
    // earlier frame to adapt from.
    c.adapt = counter == 0 ? 0u : (params.flags >> 2) & 1u;
    c.parameterB = params.minimum;
    c.parameterC = params.maximum;
    c.parameterD = params.value2;
    const u64 window = params.value6;
    // Until the ring has been filled once, the start is the current slot. After that it lies the
    // window's length behind, wrapping round: with a ring of 8, a window of 3 and counter 10, the
    // start is (10 + 8 − 3) % 8 = 7 while the current slot is 2.
    const u64 start = counter < kExposureSamplesPerViewport
                          ? counter
                          : (counter + kExposureSamplesPerViewport - window % kExposureSamplesPerViewport) %
                                kExposureSamplesPerViewport;
    c.windowStart = static_cast<u32>(viewport * kExposureSamplesPerViewport + start);
    c.current = static_cast<u32>(viewport * kExposureSamplesPerViewport + counter % kExposureSamplesPerViewport);
    c.sphereCount = sphereCount;
    c.viewport = viewport;
    return c;
}

SExposureSphere MakeExposureSphere(const CVector3& viewCentre, f32 radius, f32 strength)
{
    SExposureSphere s{};
    s.centre[0] = FloatToHalf(viewCentre.x);
    s.centre[1] = FloatToHalf(viewCentre.y);
    s.centre[2] = FloatToHalf(viewCentre.z);
    s.radius = FloatToHalf(radius);
    // The bias keeps the logarithm above 2.7 even for tiny strengths, so the square root is real.
    // Strength 1 and radius 2 give sqrt(ln 17.118) / 2, about 0.843. Only the magnitude counts
    // here; the sign survives in the strength field. The radius is a divisor and must not be zero.
    s.falloff = FloatToHalf(std::sqrt(std::log(std::fabs(strength) + kSphereFalloffBias)) / radius);
    s.strength = FloatToHalf(strength);
    return s;
}

// Writes the size of each reduction target and returns their number; sizes needs room for
// kExposureMaxTargets rows. Each step divides by 16 and rounds up, so edge blocks that are only
// partly filled still get a texel. From 1920 × 1080 come 120 × 68 and 8 × 5, and the next step, 1
// × 1, ends the chain.
u32 ExposureChainSizes(u32 width, u32 height, u32 (*sizes)[2])
{
    u32 count = 0;
    while (count < kExposureMaxTargets)
    {
        width = (width + kReductionBlock - 1) / kReductionBlock;
        height = (height + kReductionBlock - 1) / kReductionBlock;
        // The 1 × 1 size is not stored, because the final pass reads the last target itself. A
        // source of 16 × 16 or less therefore gives no targets, and Render then does nothing.
        if (width < 2 && height < 2)
            break;
        sizes[count][0] = width;
        sizes[count][1] = height;
        ++count;
    }
    return count;
}

CGExposure::CGExposure()
{
    m_sphereView = IdentityMatrix44();
    m_inverseProjection = IdentityMatrix44();
}

ErrCode CGExposure::CreateTargets(u32 outputWidth, u32 outputHeight, bool stereo)
{
    ReleaseTargets();
    u32 sizes[kExposureMaxTargets][2] = {};
    // Stereo halves the width first, so an output 3840 wide starts its chain from 1920.
    const u32 count = ExposureChainSizes(stereo ? outputWidth / 2 : outputWidth, outputHeight, sizes);
    for (u32 i = 0; i < count; ++i)
    {
        const std::string name = "k_luminance_reduction_target" + std::to_string(i);
        if (const ErrCode code = m_targets[i].Create(kEngineFormatR32Float, sizes[i][0], sizes[i][1], 1, 1,
                                                     Name(name.c_str()), 1, 0, 0, 0);
            code != kOk)
            return code;
        // Counted after each success, so ReleaseTargets gives back exactly the targets made if a
        // later one fails.
        m_targetCount = i + 1;
    }
    return kOk;
}

void CGExposure::ReleaseTargets()
{
    for (u32 i = 0; i < m_targetCount; ++i)
        m_targets[i].Release();
    m_targetCount = 0;
}

ErrCode CGExposure::CreateResources(u32 outputWidth, u32 outputHeight, bool stereo, CGRenderTexture* source,
                                    CGDepthBuffer* depth)
{
    ReleaseResources();
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // A texture passed by the caller wins over the pool's, and the pool may be null; the same goes
    // for the depth buffer below.
    m_source = source != nullptr ? source : (pool != nullptr ? pool->FindRenderTexture(Name("k_resolve_map")) : nullptr);
    m_depth = depth != nullptr ? depth : (pool != nullptr ? pool->FindDepthTarget(Name("k_default_depth")) : nullptr);
    if (const ErrCode code = CreateTargets(outputWidth, outputHeight, stereo); code != kOk)
        return code;
    const struct
    {
        CGStandaloneShader* shader;
        const char* name;
    } shaders[] = {{&m_reduce, "luminancereduction"},
                   {&m_first, "luminancereduction_firstpass"},
                   {&m_firstSpheres, "luminancereduction_firstpass_spheres"},
                   {&m_firstSpheresMsaa, "luminancereduction_firstpass_spheres_msaa"},
                   {&m_final, "luminancereduction_finalpass"}};
    for (const auto& entry : shaders)
        if (const ErrCode code = entry.shader->Load(entry.name, EGsStage::Compute); code != kOk)
            return code;
    m_constants.CreateConstantBuffer(sizeof(SExposureConstants), 1, 0, kExposureConstantSlot, nullptr,
                                     "Exposure constants");
    m_viewConstants.CreateConstantBuffer(sizeof(CMatrix44), 1, 0, kExposureViewSlot, nullptr,
                                         "Exposure view constants");
    // Holds one ring of samples per viewport, while the exposure and adapted buffers hold a single
    // value for each.
    m_samples.CreateTypedBuffer(kExposureSamplesPerViewport * kExposureMaxViewports, kEngineFormatR32Float, 0, 1, 0,
                                nullptr, "Exposure sample buffer");
    m_exposure.CreateTypedBuffer(kExposureMaxViewports, kEngineFormatR32Float, 0, 1, 0, nullptr, "Exposure buffer");
    m_adapted.CreateTypedBuffer(kExposureMaxViewports, kEngineFormatR32Float, 0, 1, 0, nullptr,
                                "Adapted luminance buffer");
    m_sphereBuffer.CreateStructuredBuffer(sizeof(SExposureSphere), kExposureMaxSpheres, 1, 0, 0, 0, 0, nullptr,
                                          "Exposure sphere buffer");
    if (pool != nullptr)
        pool->RegisterBuffer(Name("k_exposure_buffer"), &m_exposure);
    // Set last, so Render does nothing after a failed creation. ReleaseResources does not test it
    // and can still give back what was made.
    m_created = true;
    return kOk;
}

void CGExposure::ReleaseResources()
{
    ReleaseTargets();
    for (CGStandaloneShader* shader : {&m_reduce, &m_first, &m_firstSpheres, &m_firstSpheresMsaa, &m_final})
        if (const ErrCode code = shader->Release(); code != kOk)
            ReportError(code, kLogError);
    for (CGBuffer* buffer : {&m_constants, &m_viewConstants, &m_samples, &m_exposure, &m_adapted, &m_sphereBuffer})
        buffer->Release();
    m_created = false;
}

void CGExposure::AddSphere(const CVector3& worldCentre, f32 radius, f32 strength)
{
    // A NaN strength fails the comparison and is dropped with the weak ones.
    if (!(std::fabs(strength) > kSphereStrengthFloor) || m_sphereCount >= kExposureMaxSpheres)
        return;
    CVector3 view;
    // Transformed at once with the current matrix: changing m_sphereView later does not move
    // spheres already added.
    CMatrix44::TransformPoint(&view, worldCentre, m_sphereView);
    m_spheres[m_sphereCount++] = MakeExposureSphere(view, radius, strength);
}

void CGExposure::Render(u32 viewport, CGRawInterface* raw, const CExposureParams& params, f32 frameTime,
                        bool historyReset, bool multisampled)
{
    if (!m_enabled || m_targetCount == 0 || !m_created || viewport >= kExposureMaxViewports || raw == nullptr ||
        raw->context == nullptr)
        return;
    // A history reset makes this frame count as the first, and the counter is stored as 1 at the
    // end.
    const u64 counter = historyReset ? 0 : m_counters[viewport];
    m_lastConstants = MakeExposureConstants(params, frameTime, counter, viewport, m_sphereCount);
    if (void* mapped = m_constants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, &m_lastConstants, sizeof m_lastConstants);
        m_constants.Unmap();
    }
    if (void* mapped = m_viewConstants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, &m_inverseProjection, sizeof m_inverseProjection);
        m_viewConstants.Unmap();
    }
    m_constants.BindComputeConstantBuffer(raw);
    m_viewConstants.BindComputeConstantBuffer(raw);
    // Render targets are unbound because a texture still bound as output cannot be read by the
    // compute shader.
    raw->context->OMSetRenderTargets(0, nullptr, nullptr);

    // First pass: one group per 16 × 16 block of the source.
    CGStandaloneShader* first = &m_first;
    if (m_sphereCount > 0)
    {
        if (void* mapped = m_sphereBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, m_spheres, m_sphereCount * sizeof(SExposureSphere));
            m_sphereBuffer.Unmap();
        }
        first = multisampled ? &m_firstSpheresMsaa : &m_firstSpheres;
    }
    // Cleared only after the constants took the count and the spheres were copied, so the next
    // frame starts with an empty list.
    m_sphereCount = 0;
    raw->SetComputeShader(first->GetShader());
    IGsView* source = m_source != nullptr ? m_source->GetShaderReadableView() : nullptr;
    IGsView* depth = m_depth != nullptr ? m_depth->shaderResourceView : nullptr;
    raw->SetComputeShaderResources(0, source, static_cast<IGsView*>(nullptr), depth, m_sphereBuffer.srv);
    raw->SetComputeUAV(0, m_targets[0].unorderedAccessView);
    // Runs one thread group per texel of the target, as the later reductions do.
    raw->Dispatch(static_cast<u32>(m_targets[0].width), static_cast<u32>(m_targets[0].height), 1);
    raw->ClearComputeShaderResources(4);
    // The target must leave the output slot before the next pass can read it.
    raw->ClearComputeUAVs(1);

    // With a single target this loop does not run, and the final pass reads the first pass's
    // result directly.
    for (u32 i = 1; i < m_targetCount; ++i)
    {
        raw->SetComputeShader(m_reduce.GetShader());
        raw->SetComputeShaderResources(0, static_cast<IGsView*>(nullptr), m_targets[i - 1].shaderResourceView);
        raw->SetComputeUAV(0, m_targets[i].unorderedAccessView);
        raw->Dispatch(static_cast<u32>(m_targets[i].width), static_cast<u32>(m_targets[i].height), 1);
        raw->ClearComputeShaderResources(2);
        raw->ClearComputeUAVs(1);
    }

    raw->SetComputeShader(m_final.GetShader());
    raw->SetComputeShaderResources(0, static_cast<IGsView*>(nullptr), m_targets[m_targetCount - 1].shaderResourceView);
    IGsView* outputs[3] = {m_adapted.uav, m_exposure.uav, m_samples.uav};
    // The outputs start at slot 1, so clearing 4 slots afterwards covers them and slot 0.
    raw->SetComputeUAVs(1, 3, outputs, false);
    raw->Dispatch(1, 1, 1);
    raw->ClearComputeShaderResources(2);
    raw->ClearComputeUAVs(4);
    raw->SetComputeShader(nullptr);
    // Advanced only when the passes were issued; a call that returned early leaves the viewport's
    // counter as it was.
    m_counters[viewport] = counter + 1;
}
} // namespace NZyrEngine
