/*
 * Holds a level's full-screen effects as one resource instance and hands its parameter block, or
 * null, to the shared apply function when the level asks.
 */
#include "engine/level_renderer.h"

#include "gs/fog_tables.h"

namespace NZyrEngine
{
CEngineLevelEffects::~CEngineLevelEffects()
{
    if (const ErrCode code = m_instance.DeactivateAndUnload(); code != kOk)
        ReportError(code, kLogError);
}

ErrCode CEngineLevelEffects::Load(CSymbol64 asset)
{
    // The caller gets this code even when the clean-up unload fails too; that second failure is
    // only logged.
    const ErrCode code = m_instance.LoadAndActivate(asset);
    if (code != kOk)
        if (const ErrCode unload = m_instance.DeactivateAndUnload(); unload != kOk)
            ReportError(unload, kLogError);
    return code;
}

const SRenderParams* CEngineLevelEffects::GetParams() const
{
    // Get is asked only once the instance is loaded.
    const CGFSEffectsResource* resource = m_instance.IsLoaded() ? m_instance.Get() : nullptr;
    return resource != nullptr ? resource->GetParams() : nullptr;
}

ILevelEffects* CEngineLevelRenderer::CreateEffects()
{
    return new CEngineLevelEffects();
}

void CEngineLevelRenderer::DestroyEffects(ILevelEffects* effects)
{
    // The cast assumes the concrete type, so effects must come from CreateEffects.
    delete static_cast<CEngineLevelEffects*>(effects);
}

void CEngineLevelRenderer::ApplyRenderParams(const ILevelEffects* effects)
{
    // Only instances this renderer made reach it (CLevel passes its own or null).
    const auto* own = static_cast<const CEngineLevelEffects*>(effects);
    ApplyLevelRenderParams(own != nullptr ? own->GetParams() : nullptr);
}
} // namespace NZyrEngine
