/*
 * Connects the game's video settings to the graphics system's global setters and answers its
 * questions about scale, display and frame time. Most link methods forward to a free function,
 * while ApplyRendererVideoSettings pushes a whole settings record through the setters one by one.
 * Requests for features that are not available are noted in the log once per link object, using
 * flags kept in the object.
 */
#include "game/qorvale/graphics_link.h"

#include "containers/logging.h"
#include "engine/engine_settings.h"
#include "gs/canvas.h"
#include "gs/graphics_system.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/texture_resource.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace NZyrEngine
{
void CQorDeviceGraphicsLink::SetTextureStreaming(u32 enable, u32 second)
{
    // Streaming is not built: textures always load whole; the second value says whether a missing mip fails a load.
    NZyrEngine::SetTextureStreaming(0, second);
    // Only a request to enable streaming is worth a message, and the flag keeps repeated settings
    // changes from filling the log.
    if (enable != 0 && !m_streamingLogged)
    {
        m_streamingLogged = true;
        LogLevel(kLogInfo, "Texture streaming is not available: textures load whole");
    }
}

void CQorDeviceGraphicsLink::SetRenderPreset(const SRenderPreset& preset)
{
    ApplyRenderPreset(preset);
}

void ApplyRendererVideoSettings(const SQorRendererVideoSettings& settings)
{
    SetMsaa(settings.msaa);
    SetCustomResolve(settings.antialiasing);
    SetTemporalAA(settings.temporalAntialiasing);
    SetShadowResolution(settings.shadowResolution);
    SetCascadeResolution(settings.cascadeResolution);
    SetShadowMsaa(settings.shadowMsaa);
    SetShadowFilterScale(settings.shadowFilterScale);
    SetCascadeDistance(settings.cascadeDistance);
    SetLensFlares(settings.lensFlares);
    SetVolumetrics(settings.volumetrics);
    SetMotionBlur(settings.motionBlur);
    SetAOVolumes(settings.aoVolumes);
    SetBloom(settings.bloom);
    SetDepthOfField(settings.depthOfField);
    SetDepthOfFieldStrengthLimit(settings.depthOfFieldStrength);
    SetResolutionScale(settings.resolutionScale);
    // The bounds first, so that the scale the controller keeps stays within them.
    SetDynamicResolutionMin(settings.dynamicResolutionMinScale);
    SetDynamicResolutionMax(settings.dynamicResolutionMaxScale);
    SetDynamicResolutionScale(GetDynamicResolutionScale());
    SetDynamicResolutionTargetFps(settings.dynamicResolutionTargetFps);
    // Dynamic resolution is switched on or off only after its bounds, scale and target rate are in
    // place, so it does not start from the previous values.
    SetDynamicResolution(settings.dynamicResolution);
    SetDisplayIndex(settings.displayIndex);
    SetVSync(settings.vsync);
}

void CQorDeviceGraphicsLink::SetViewportScale(u32 viewport, f32 x, f32 y)
{
    // The namespace qualifier is essential: the bare name would find this method itself and
    // recurse without end.
    NZyrEngine::SetViewportScale(viewport, x, y);
}

f32 CQorDeviceGraphicsLink::GetViewportScale(u32 viewport, u32 axis) const
{
    f32 scale[2] = {};
    // Masking wraps the viewport into 0 to 3, so 5 reads viewport 1. The axis is masked likewise
    // below: even values give x, odd ones y.
    NZyrEngine::GetViewportScale(viewport & 3, &scale[0], &scale[1]);
    return scale[axis & 1];
}

void CQorDeviceGraphicsLink::SetStartupSwitches(const u32 (&values)[6])
{
    // The values are copied, so the caller's array need not outlive the call.
    std::copy(std::begin(values), std::end(values), m_startupSwitches);
}

void CQorDeviceGraphicsLink::ResetRenderDefaults(const f32 (&colour)[4])
{
    std::copy(std::begin(colour), std::end(colour), GetRenderSettings().clearColour);
    // The clear colour is stored in any case, but there may be no current render parameters, and
    // then there is nothing to reset.
    if (SRenderParams* params = GetCurrentRenderParams(); params != nullptr)
        params->SetDefaults();
}

u32 CQorDeviceGraphicsLink::GetDisplayIndexInUse()
{
    return GetDisplayIndex();
}

void CQorDeviceGraphicsLink::ReleaseGpuParticleSystems()
{
    if (!m_particlesLogged)
    {
        m_particlesLogged = true;
        LogLevel(kLogInfo, "GPU particle systems are not available: none to release");
    }
}

// The renderer's figure is multiplied by 1000 and rounded to nearest by adding 0.5 before
// truncation: 16.6667 becomes 16667. The clamp comes before the cast because converting an
// out-of-range floating-point value to u32 is undefined, and f64 is used because it holds the
// largest u32 exactly.
u32 CQorDeviceGraphicsLink::GetGraphicsFrameTime()
{
    // With a renderer the GPU's time for its last measured frame (0 until one is known).
    if (const CGRenderer* renderer = GetCurrentRenderer(); renderer != nullptr)
        return static_cast<u32>(std::clamp(static_cast<f64>(renderer->GetLastGpuTime()) * 1000.0 + 0.5, 0.0,
                                           static_cast<f64>(std::numeric_limits<u32>::max())));
    // Without a renderer the graphics system's own figure is used, capped as u64 first so that a
    // large value saturates instead of wrapping in the cast.
    return static_cast<u32>(std::min<u64>(NZyrEngine::GetGraphicsFrameTime(), std::numeric_limits<u32>::max()));
}
} // namespace NZyrEngine
