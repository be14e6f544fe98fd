/*
 * Runs the bloom blur as a separable Gaussian on the compute stage. Create resolves the targets by
 * name in the current pool, loads both shaders and makes the constant buffer; until that has
 * succeeded, Render returns at once. Within a pass the horizontal shader writes the temporary
 * target and the vertical one reads it back, both using weights that are uploaded once per Render
 * call.
 */
#include "gs/bloom_blur.h"

#include "gs/lens_flares.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kGroupSize = 128;
constexpr u32 kTaps = 17;
} // namespace

CGBloomBlur::~CGBloomBlur()
{
    Release();
}

ErrCode CGBloomBlur::Create(const char* source, const char* temporary, const char* destination)
{
    Release();
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    const auto find = [pool](const char* name) {
        return pool != nullptr ? pool->FindRenderTexture(CSymbol64(CSymbol64::HashString(name))) : nullptr;
    };
    // A name the pool does not know gives null here and is no error; Render tests the three
    // pointers and does nothing when one is missing.
    m_source = find(source);
    m_temporary = find(temporary);
    m_destination = find(destination);
    if (const ErrCode code = m_horizontal.Load("gaussianblur_h", EGsStage::Compute); code != kOk)
        return code;
    if (const ErrCode code = m_vertical.Load("gaussianblur_v", EGsStage::Compute); code != kOk)
        return code;
    m_constants.CreateConstantBuffer(sizeof(SGBloomBlurConstants), 1, 0, kBloomBlurConstantSlot, nullptr,
                                     "Bloom Blur Constants");
    if (m_constants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Bloom blur: the constant buffer could not be made");
    // Set last, so a failure above leaves Render idle. What was already loaded stays until the
    // next Create or Release.
    m_created = true;
    return kOk;
}

void CGBloomBlur::Release()
{
    m_created = false;
    // A failed unload is reported and the loop goes on, so the other shader and the buffer are
    // still released.
    for (CGStandaloneShader* shader : {&m_horizontal, &m_vertical})
        if (const ErrCode code = shader->Release(); code != kOk)
            ReportError(code, kLogError);
    m_constants.Release();
}

void CGBloomBlur::Render(CGRawInterface* raw, u32 passes, f32 sigma, u32 width, u32 height)
{
    if (passes == 0 || !m_created || raw == nullptr || raw->context == nullptr || m_source == nullptr ||
        m_temporary == nullptr || m_destination == nullptr || width == 0 || height == 0)
        return;
    // Pixel-stage views go first: a texture cannot stay bound for reading while a compute shader
    // writes it through a UAV.
    raw->ClearShaderResources(EGsStage::Pixel, 16);
    raw->ForgetPixelShaderResources();
    f32 weights[kTaps];
    GaussianWeights(sigma, kTaps, weights);
    for (u32 i = 0; i < kTaps; ++i)
        for (f32& component : m_values.weights[i])
            component = weights[i];
    m_values.width = width;
    m_values.height = height;
    if (void* mapped = m_constants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, &m_values, sizeof m_values);
        m_constants.Unmap();
    }
    m_constants.BindConstantBuffer(raw, kStageBitCompute);
    raw->ClearRenderTargets(1);
    for (u32 pass = 0; pass < passes; ++pass)
    {
        raw->SetComputeShader(m_horizontal.GetShader());
        raw->SetComputeShaderResource(0, m_source->shaderResourceView);
        raw->SetComputeUAV(0, m_temporary->unorderedAccessView);
        // Rounds up so that a last, partly used group covers the remaining texels: width 1920
        // gives 2047 / 128 = 15 groups, 1921 gives 16.
        raw->Dispatch((width + kGroupSize - 1) / kGroupSize, height, 1);
        // The temporary target turns from output into input for the vertical dispatch, so its UAV
        // must be unbound before it is bound as a resource.
        raw->SetComputeShaderResource(0, nullptr);
        raw->SetComputeUAV(0, nullptr);
        raw->SetComputeShader(m_vertical.GetShader());
        raw->SetComputeShaderResource(0, m_temporary->shaderResourceView);
        raw->SetComputeUAV(0, m_destination->unorderedAccessView);
        raw->Dispatch(width, (height + kGroupSize - 1) / kGroupSize, 1);
        raw->SetComputeShaderResource(0, nullptr);
        raw->SetComputeUAV(0, nullptr);
    }
    raw->SetComputeShader(nullptr);
}
} // namespace NZyrEngine
