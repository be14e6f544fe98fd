#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// The full-screen effects settings of one level as the renderer keeps them:
// a resource instance of the level's effects asset whose render parameters
// a level makes the renderer's current ones.
class ILevelEffects
{
public:
    // Loads and activates the settings of asset; 0 or an error code (nothing kept).
    virtual ErrCode Load(CSymbol64 asset) = 0;
    // Deactivates and unloads the settings; accepts settings that are not loaded. 0 or an error code.
    virtual ErrCode Unload() = 0;
    // True while the settings are loaded.
    virtual bool IsLoaded() const = 0;

protected:
    ~ILevelEffects() = default;
};

// The renderer's side of levels: it makes the levels' effects instances and
// owns the process-wide render parameters. Used on the thread that owns
// rendering, outside the render jobs.
class ILevelRenderer
{
public:
    // A new, empty effects instance; null when none can be made.
    virtual ILevelEffects* CreateEffects() = 0;
    // Destroys an instance made by CreateEffects.
    virtual void DestroyEffects(ILevelEffects* effects) = 0;
    // Copies the loaded settings' render parameters over the global ones, or with null resets the global ones
    // to their defaults; then hands the global parameters' two texture assets to the full-screen effects pass.
    virtual void ApplyRenderParams(const ILevelEffects* effects) = 0;

protected:
    ~ILevelRenderer() = default;
};

// The process's level renderer, null without graphics.
ILevelRenderer* GetLevelRenderer();
// Installs renderer (or null) as the process's level renderer.
void SetLevelRenderer(ILevelRenderer* renderer);
} // namespace NZyrEngine
