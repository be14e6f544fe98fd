#pragma once

#include "gs/graphics_resources.h"
#include "nodes/level_effects.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
// A level's full-screen effects settings: an instance of its effects asset.
class CEngineLevelEffects final : public ILevelEffects
{
public:
    ~CEngineLevelEffects();

    // Loads and activates the asset; on failure nothing stays loaded.
    ErrCode Load(CSymbol64 asset) override;
    ErrCode Unload() override { return m_instance.DeactivateAndUnload(); }
    // Loaded with a parameter block.
    bool IsLoaded() const override { return GetParams() != nullptr; }
    // The asset's block, null when not loaded.
    const SRenderParams* GetParams() const;

private:
    CResourceInstanceT<CGFSEffectsResource> m_instance;
};

// Levels' side of the renderer: effects instances over full-screen-effects assets, and applying a level's
// parameters to the canvas's current block with its fog curves (ApplyLevelRenderParams).
class CEngineLevelRenderer final : public ILevelRenderer
{
public:
    ILevelEffects* CreateEffects() override;
    void DestroyEffects(ILevelEffects* effects) override;
    void ApplyRenderParams(const ILevelEffects* effects) override;
};
} // namespace NZyrEngine
