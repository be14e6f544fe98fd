/*
 * Draws the shared viewport target into the output, one viewport per call, with a three-vertex
 * draw. CreateResources looks up the targets and loads the shaders; until that has succeeded
 * (m_ready), Render does no more than clear. Each Render call works out where the viewport lands,
 * fills ten floats for the pixel shader, draws and unbinds. Outside VR viewport 0 has to come
 * first, since its call clears the whole output.
 */
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kFinalDisplaySlot = 3;
// Ten 4-byte floats: must stay equal to the size of the values array that Render copies into the
// mapped buffer.
constexpr u32 kFinalDisplayBytes = 40;
} // namespace

ErrCode CGRenderPassViewport::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    m_viewportTarget = pool != nullptr ? pool->FindRenderTexture(ZYR_SYM("k_viewport_target")) : nullptr;
    m_backBuffer = pool != nullptr ? pool->FindTarget(ZYR_SYM("k_back_buffer")) : nullptr;
    // Each step runs only if the ones before it succeeded, so code keeps the first failure.
    ErrCode code = m_vertex.Load("dof_vs", EGsStage::Vertex);
    if (code == kOk)
        code = m_display.Load(IsVREnabled() != 0 ? "finaldisplay_vr_ps" : "finaldisplay_ps", EGsStage::Pixel);
    if (code == kOk)
        code = m_cubic.Load("finaldisplay_cubic_ps", EGsStage::Pixel);
    if (code == kOk)
    {
        m_constants.CreateConstantBuffer(kFinalDisplayBytes, 1, 0, kFinalDisplaySlot, nullptr,
                                         "Final Display Constant Buffer");
        // The creation call's outcome is read from the buffer pointer, which is null when no
        // buffer was made.
        if (m_constants.buffer == nullptr)
            code = ZYR_RAISE(kCodeError, "The final display constant buffer could not be made");
    }
    // Without its shaders the pass still clears the back buffer.
    m_ready = code == kOk;
    if (code != kOk)
        ReportError(code, kLogError);
    // A failed load is reported but not returned, so it does not fail the creation of the pass.
    return kOk;
}

ErrCode CGRenderPassViewport::ReleaseResources()
{
    // Cleared first, so that Render stops before it reaches a released shader or a null target.
    m_ready = false;
    for (CGStandaloneShader* shader : {&m_vertex, &m_display, &m_cubic})
        if (const ErrCode code = shader->Release(); code != kOk)
            ReportError(code, kLogError);
    m_constants.Release();
    m_viewportTarget = nullptr;
    m_backBuffer = nullptr;
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassViewport::Render(CGRenderer*, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    const CGRenderTarget* output = binding.GetColourTarget(0);
    if (raw == nullptr || raw->context == nullptr || output == nullptr || output->mainView == nullptr)
        return;
    const bool vr = IsVREnabled() != 0;
    // Only viewport 0 clears: a clear by a later viewport would wipe those already drawn.
    if (viewport == 0 && !vr)
        raw->context->ClearRenderTargetView(output->mainView, GetRenderSettings().clearColour);
    if (!m_ready || m_viewportTarget == nullptr)
        return;
    // Capped while still 64-bit, so the narrowing to i32 cannot change the value.
    const i32 width = static_cast<i32>(std::min<u64>(output->width, 16384));
    const i32 height = static_cast<i32>(std::min<u64>(output->height, 16384));
    const SGSize outputSize{width, height};
    // Slots 1 to 3 change only in VR and slots 6 to 9 only outside it; otherwise these defaults
    // reach the shader. Slot 4 is height over width: 1920 × 1080 gives 0.5625.
    f32 values[10] = {1.0f - 0.5f * GetRenderSettings().brightnessBias, 0.0f, 1.0f, 1.0f,
                      static_cast<f32>(height) / static_cast<f32>(std::max(width, 1)), GetViewportFade(viewport),
                      1.0f, 1.0f, 1.0f, 1.0f};
    bool cubic = false;
    if (vr)
    {
        raw->SetViewport(0, 0, static_cast<u32>(width), static_cast<u32>(height), 0.0f, 1.0f);
        values[1] = GetRenderSettings().vrCompositeOffset;
        // The eye target's aspect against the window's, through the composite scale.
        const f32 a = static_cast<f32>(height) / static_cast<f32>(std::max(width, 1));
        // Half the width, because the target holds both eyes side by side: a 4000 × 2000 target
        // gives b = 1.
        const f32 b = static_cast<f32>(m_viewportTarget->height) /
                      (0.5f * static_cast<f32>(std::max<u64>(m_viewportTarget->width, 1)));
        const f32 c = GetRenderSettings().compositeScale;
        // One axis gets 1 / c and the other is shrunk by the ratio of the aspects. With a =
        // 0.5625, b = 1 and c = 1, slot 2 is 1 and slot 3 is 0.5625.
        values[2] = a < b ? 1.0f / c : 1.0f / (a / b * c);
        values[3] = a < b ? 1.0f / (b / a * c) : 1.0f / c;
    }
    else
    {
        const SGRect rect = GetViewportRect(viewport, outputSize);
        const SGSize render = GetViewportRenderSize(viewport, outputSize);
        // The cubic shader is chosen only when the rendered size differs from the rectangle it
        // fills and the filter setting is on.
        cubic = (render.width != rect.width || render.height != rect.height) && GetRenderSettings().upscaleFilter != 0;
        const i32 x = rect.x;
        // Layout rectangles grow upwards from the bottom, the context's viewports downwards from
        // the top. At height 1080 a top half with y = 540 and height 540 lands at 0, the bottom
        // half at 540.
        const i32 y = std::max(0, height - rect.y - rect.height);
        const SGsViewport port{static_cast<f32>(x), static_cast<f32>(y), static_cast<f32>(rect.width),
                               static_cast<f32>(rect.height), 0.0f, 1.0f};
        raw->context->RSSetViewports(1, &port);
        SGsRect scissor{x, y, x + rect.width, y + rect.height};
        // A sub-rectangle can reach past the output. The right and bottom edges are then cut back:
        // x = 1000 and width 1200 in a 1920 output give 920, ending at 1920.
        if (x < 0 || y < 0 || x + rect.width > width || y + rect.height > height)
        {
            const i32 sx = std::min(x, width);
            const i32 sy = std::min(y, height);
            const i32 sw = std::min(width - sx, std::max(rect.width, 0));
            const i32 sh = std::min(height - sy, std::max(rect.height, 0));
            scissor = SGsRect{sx, sy, sx + sw, sy + sh};
        }
        raw->context->RSSetScissorRects(1, &scissor);
        m_lastScissor = scissor;
        f32 uvScale[2];
        GetViewportUVScale(viewport, outputSize, uvScale);
        values[6] = uvScale[0];
        values[7] = uvScale[1];
        const f32 targetWidth = static_cast<f32>(std::max<u64>(m_viewportTarget->width, 1));
        const f32 targetHeight = static_cast<f32>(std::max<u64>(m_viewportTarget->height, 1));
        if (static_cast<f32>(render.width) < targetWidth || static_cast<f32>(render.height) < targetHeight)
        {
            // The centre of the last rendered texel, as a coordinate in the target: 960 rendered
            // columns of 1920 give 959.5 / 1920. Both axes are written even if only one is
            // smaller.
            values[8] = (static_cast<f32>(render.width) - 0.5f) / targetWidth;
            values[9] = (static_cast<f32>(render.height) - 0.5f) / targetHeight;
        }
    }
    std::memcpy(m_values, values, sizeof values);
    m_lastCubic = cubic;

    raw->SetBlendState(0);
    raw->SetDepthStencilState(0);
    raw->SetRasterizerState(2, 0);
    raw->ClearInputAssembler();
    raw->SetPrimitiveTopology(4);
    raw->SetVertexShader(m_vertex.GetVertex());
    raw->SetPixelShader(cubic ? m_cubic.GetShader() : m_display.GetShader());
    raw->SetPixelShaderResource(0, m_viewportTarget->shaderResourceView);
    raw->SetPixelSamplers(0, gSamplerLinearClamp);
    if (void* mapped = m_constants.MapDiscard(); mapped != nullptr)
    {
        // The mapping discards the old contents, so all ten values are written each time.
        std::memcpy(mapped, values, sizeof values);
        m_constants.Unmap();
    }
    m_constants.BindConstantBuffer(raw, kStageBitPixel);
    raw->Draw(3);
    // Unbound because Direct3D does not allow a texture to be read by a shader while it is bound
    // as a render target.
    raw->SetPixelShaderResource(0, nullptr);
    binding.End(raw);
    raw->InvalidateStateCache();
    raw->ClearInputAssembler();
    raw->SetVertexShader(nullptr);
    raw->SetPixelShader(nullptr);
    raw->ForgetPixelShaderResources();
}
} // namespace NZyrEngine
