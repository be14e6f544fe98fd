/*
 * Builds a flare map from an input texture through a fixed chain of full-screen passes. Gather
 * filters with Gaussian weights, first from the input into the temporary texture and then from
 * there into the splat texture, and Splat draws that result tinted into the flare map. Render does
 * this for three glows, then runs a pentagon and flood-fill pair for the ghosts. Create must
 * succeed before Render does anything. The passes share textures and constant buffers that are
 * rewritten in between, so their order matters.
 */
#include "gs/lens_flares.h"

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
// Pixel-shader slots of the gathers.
constexpr u32 kGatherH65 = 16;
constexpr u32 kGatherV65 = 17;
constexpr u32 kGatherH129 = 18;
constexpr u32 kGatherV5 = 19;
constexpr u32 kGatherH33 = 20;
constexpr u32 kGatherV17 = 21;
// Room for 256 entries of 16 bytes, matching the entries array in Gather.
constexpr u32 kWeightBytes = 4096;
constexpr u32 kSplatBytes = 64;
constexpr u32 kSizeBytes = 32;
constexpr u32 kBlendOpaque = 0;
constexpr u32 kBlendAdd = 1;

constexpr f32 kIntensityA = 10.23f;
constexpr f32 kIntensityB = 10.23f;
constexpr f32 kIntensityC = 15.75f;
constexpr f32 kTintA[3] = {0.584313f, 0.921568f, 0.972590f};
constexpr f32 kTintB[3] = {0.584313f, 0.921568f, 0.972590f};
constexpr f32 kTintC[3] = {0.768627f, 0.984313f, 0.952941f};
constexpr CGLensFlares::SSplat kGhosts[4] = {{{0.6f, 0.6f, 0.6f, -1.8f}},
                                              {{0.74f, 0.504939f, 0.177015f, -0.84f}},
                                              {{1.111972f, 0.376092f, 0.474212f, -0.56f}},
                                              {{0.82f, 0.598116f, 0.244385f, -1.21f}}};

CGLensFlares::SSplat Glow(f32 intensity, const f32 tint[3])
{
    // The red of glow C becomes 15.75 × 0.768627, about 12.11, so these colours go well above 1.
    return {{intensity * tint[0], intensity * tint[1], intensity * tint[2], 1.0f}};
}

void Upload(const CGBuffer& buffer, const void* bytes, u64 size)
{
    if (void* mapped = buffer.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, bytes, size);
        buffer.Unmap();
    }
}
} // namespace

void GaussianWeights(f32 sigma, u32 taps, f32* out)
{
    // Half the taps lie on each side of the centre. An odd count yields exactly that many weights:
    // 23 gives half = 11 and indices 0 to 22. Sigma must not be 0, as its square is a divisor
    // below.
    const i32 half = static_cast<i32>(std::min(taps, 256u) / 2);
    const f64 s2 = static_cast<f64>(sigma) * sigma;
    const f64 norm = std::sqrt(2.0 * 3.14159265358979323846 * s2);
    f64 sum = 0.0;
    f64 weights[256];
    for (i32 i = -half; i <= half; ++i)
    {
        weights[i + half] = std::exp(-static_cast<f64>(i) * i / (2.0 * s2)) / norm;
        sum += weights[i + half];
    }
    // Dividing by the sum makes the weights add up to 1 although the curve is cut off at both
    // ends; norm cancels out. Sigma 0.45 with 3 taps gives about 0.072, 0.855 and 0.072.
    for (i32 i = 0; i <= 2 * half; ++i)
        out[i] = static_cast<f32>(weights[i] / sum);
}

CGLensFlares::~CGLensFlares()
{
    Release();
}

ErrCode CGLensFlares::Create(const char* input, const char* temporary, const char* splat, const char* flareMap)
{
    Release();
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // The textures are looked up once and Release does not free them, so they must stay alive
    // while Render uses them. Without a pool the pointers are null and the passes bind null views.
    const auto find = [pool](const char* name) {
        return pool != nullptr ? pool->FindRenderTexture(CSymbol64(CSymbol64::HashString(name))) : nullptr;
    };
    m_input = find(input);
    m_temporary = find(temporary);
    m_splat = find(splat);
    m_flareMap = find(flareMap);
    if (const ErrCode code = m_vertex.Load("fullscreentri", EGsStage::Vertex); code != kOk)
        return code;
    if (const ErrCode code = m_pentagon.Load("pentagongather", EGsStage::Pixel); code != kOk)
        return code;
    if (const ErrCode code = m_floodFill.Load("floodfill", EGsStage::Pixel); code != kOk)
        return code;
    // Shader n goes to slot n - 1, which lets Splat pick the variant by its entry count.
    for (u32 n = 1; n <= 4; ++n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%s_%u", "flaresplat", n);
        if (const ErrCode code = m_pixel[n - 1].Load(name, EGsStage::Pixel); code != kOk)
            return code;
    }
    const std::pair<u32, const char*> gathers[6] = {{kGatherH65, "gatherh65"},   {kGatherV65, "gatherv65"},
                                                    {kGatherH129, "gatherh129"}, {kGatherV5, "gatherv5"},
                                                    {kGatherH33, "gatherh33"},   {kGatherV17, "gatherv17"}};
    for (const auto& [slot, name] : gathers)
        if (const ErrCode code = m_pixel[slot].Load(name, EGsStage::Pixel); code != kOk)
            return code;
    m_weights.CreateConstantBuffer(kWeightBytes, 1, 0, kFlareWeightSlot, nullptr, "Flare Gather Weights");
    m_splatConstants.CreateConstantBuffer(kSplatBytes, 1, 0, kFlareSplatSlot, nullptr, "Flare Splat Constants");
    m_size.CreateConstantBuffer(kSizeBytes, 1, 0, kFlareSizeSlot, nullptr, "Flare Target Size");
    if (m_weights.buffer == nullptr || m_splatConstants.buffer == nullptr || m_size.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lens flares: the constant buffers could not be made");
    // Set last, so after an earlier return Render does nothing; what was loaded until then stays
    // until Release.
    m_created = 1;
    return kOk;
}

void CGLensFlares::Release()
{
    m_created = 0;
    // A shader that fails to release is reported, and the remaining ones are still released.
    const auto unload = [](CGStandaloneShader& shader) {
        if (const ErrCode code = shader.Release(); code != kOk)
            ReportError(code, kLogError);
    };
    unload(m_vertex);
    unload(m_pentagon);
    unload(m_floodFill);
    for (CGStandaloneShader& shader : m_pixel)
        unload(shader);
    m_weights.Release();
    m_splatConstants.Release();
    m_size.Release();
}

void CGLensFlares::BindTarget(CGRawInterface* raw, const CGRenderTexture* target)
{
    raw->SetRenderTarget(target != nullptr ? target->mainView : nullptr);
}

void CGLensFlares::SetTargetSize(CGRawInterface* raw, const CGRenderTexture* target)
{
    struct
    {
        i32 width;
        i32 height;
        f32 inverse[2];
        f32 one[4];
    } values{};
    // Sizes are raised to at least 1 so that the inverses stay finite. A 1920 × 1080 target gives
    // about 0.000521 and 0.000926.
    const u64 w = target != nullptr ? std::max<u64>(target->width, 1) : 1;
    const u64 h = target != nullptr ? std::max<u64>(target->height, 1) : 1;
    values.width = static_cast<i32>(w);
    values.height = static_cast<i32>(h);
    values.inverse[0] = 1.0f / static_cast<f32>(w);
    values.inverse[1] = 1.0f / static_cast<f32>(h);
    std::fill(std::begin(values.one), std::end(values.one), 1.0f);
    static_assert(sizeof values == kSizeBytes);
    Upload(m_size, &values, sizeof values);
    m_size.BindConstantBuffer(raw, kStageBitPixel);
}

void CGLensFlares::Gather(CGRawInterface* raw, u32 shader, const CGRenderTexture* source,
                          const CGRenderTexture* destination, f32 sigma, u32 taps)
{
    GaussianWeights(sigma, taps, m_lastWeights);
    m_lastTaps = taps;
    f32 entries[256][4];
    // Each weight fills a whole four-component entry because array elements in a constant buffer
    // start on 16-byte boundaries. 23 taps upload 368 bytes.
    for (u32 i = 0; i < taps; ++i)
        std::fill(std::begin(entries[i]), std::end(entries[i]), m_lastWeights[i]);
    Upload(m_weights, entries, static_cast<u64>(taps) * 16);
    m_weights.BindConstantBuffer(raw, kStageBitPixel);
    raw->SetPixelShader(m_pixel[shader].GetShader());
    raw->SetPixelShaderResource(0, source != nullptr ? source->shaderResourceView : nullptr);
    raw->SetPixelSamplers(0, gSamplerLinearBorder);
    BindTarget(raw, destination);
    raw->Draw(3);
    // The destination is the source of the pass that follows, and Direct3D does not let a texture
    // be bound as target and shader input at once.
    raw->ClearRenderTargets(1);
}

void CGLensFlares::Splat(CGRawInterface* raw, const SSplat* entries, u32 count, u32 blend)
{
    // The count must be 1 to 4, as it sizes this copy and selects shader count - 1. Unused entries
    // stay zero, and the full 64 bytes are uploaded.
    SSplat constants[4] = {};
    std::memcpy(constants, entries, sizeof(SSplat) * count);
    std::memcpy(m_lastSplat, constants, sizeof constants);
    m_lastSplatCount = count;
    m_lastSplatBlend = blend;
    Upload(m_splatConstants, constants, sizeof constants);
    // The blend state stays as set here, so Render has to return to opaque before its next gather.
    raw->SetBlendState(blend);
    raw->SetPixelShaderResource(0, m_splat != nullptr ? m_splat->shaderResourceView : nullptr);
    raw->SetPixelSamplers(0, gSamplerLinearBorder);
    m_splatConstants.BindConstantBuffer(raw, kStageBitPixel);
    BindTarget(raw, m_flareMap);
    raw->SetPixelShader(m_pixel[count - 1].GetShader());
    raw->SetDepthStencilState(0);
    raw->SetRasterizerState(2, 0);
    raw->Draw(3);
}

void CGLensFlares::Render(CGRawInterface* raw)
{
    if (m_created == 0 || raw == nullptr || raw->context == nullptr)
        return;
    raw->ClearRenderTargets(8);
    raw->ClearShaderResources(EGsStage::Pixel, 16);
    raw->SetPixelShader(nullptr);
    const u32 width = m_temporary != nullptr ? static_cast<u32>(m_temporary->width) : 1;
    const u32 height = m_temporary != nullptr ? static_cast<u32>(m_temporary->height) : 1;
    // Render sets the viewport this once, from the temporary texture, and not again for the splat
    // texture or the flare map.
    raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);
    SetTargetSize(raw, m_temporary);
    raw->SetDepthStencilState(0);
    raw->SetRasterizerState(2, 0);
    raw->SetBlendState(kBlendOpaque);
    // The passes draw three vertices without a vertex buffer, so the vertex shader has to supply
    // the positions itself.
    raw->ClearInputAssembler();
    raw->SetPrimitiveTopology(4);
    raw->SetVertexShader(m_vertex.GetVertex());

    // Glow C replaces the flare map.
    Gather(raw, kGatherH65, m_input, m_temporary, 3.6f, 23);
    SetTargetSize(raw, m_splat);
    Gather(raw, kGatherV65, m_temporary, m_splat, 8.6f, 65);
    SetTargetSize(raw, m_flareMap);
    const SSplat glowC = Glow(kIntensityC, kTintC);
    // This splat has to stay ahead of the additive ones, whose results it would overwrite.
    Splat(raw, &glowC, 1, kBlendOpaque);
    // Glows A and B add to it.
    SetTargetSize(raw, m_temporary);
    raw->SetBlendState(kBlendOpaque);
    Gather(raw, kGatherH129, m_input, m_temporary, 8.5f, 51);
    Gather(raw, kGatherV5, m_temporary, m_splat, 0.45f, 3);
    const SSplat glowA = Glow(kIntensityA, kTintA);
    Splat(raw, &glowA, 1, kBlendAdd);
    // With the additive state of the last splat still set, the gather would add to the old
    // contents of the temporary texture.
    raw->SetBlendState(kBlendOpaque);
    Gather(raw, kGatherH33, m_input, m_temporary, 2.3f, 33);
    Gather(raw, kGatherV17, m_temporary, m_splat, 2.0f, 17);
    const SSplat glowB = Glow(kIntensityB, kTintB);
    Splat(raw, &glowB, 1, kBlendAdd);
    // The ghosts: a pentagon gather and a flood fill, splatted at four places along the axis.
    raw->SetBlendState(kBlendOpaque);
    SetTargetSize(raw, m_temporary);
    raw->SetPixelShader(m_pentagon.GetShader());
    raw->SetPixelShaderResource(0, m_input != nullptr ? m_input->shaderResourceView : nullptr);
    raw->SetPixelSamplers(0, gSamplerLinearBorder);
    BindTarget(raw, m_temporary);
    raw->Draw(3);
    // The flood fill reads the temporary texture next, so it must no longer be bound as the
    // target.
    raw->ClearRenderTargets(1);
    SetTargetSize(raw, m_splat);
    raw->SetPixelShader(m_floodFill.GetShader());
    raw->SetPixelShaderResource(0, m_temporary != nullptr ? m_temporary->shaderResourceView : nullptr);
    BindTarget(raw, m_splat);
    raw->Draw(3);
    raw->ClearRenderTargets(1);
    SetTargetSize(raw, m_flareMap);
    // Four entries select the shader in slot 3, which draws the ghosts in a single pass.
    Splat(raw, kGhosts, 4, kBlendAdd);
    raw->ClearRenderTargets(8);

    // The splat texture was the last shader input; dropping it lets later passes use it as a
    // target again.
    raw->ClearShaderResources(EGsStage::Pixel, 16);
    raw->SetBlendState(kBlendOpaque);
    raw->InvalidateStateCache();
    raw->SetPixelShader(nullptr);
    raw->ForgetPixelShaderResources();
}
} // namespace NZyrEngine
