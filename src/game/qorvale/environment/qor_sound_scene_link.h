#pragma once

#include "game/qorvale/environment/qor_scene_link.h"

namespace NZyrEngine
{
// The scene link of a run without a graphics scene of the game's own: levels
// register with the engine's current sound player (AddLevel when an entity's
// level has loaded, RemoveLevel when the entity releases it); no dynamic
// instance is made and there is no fog ramp to clear. Without a player the
// registration does nothing. A level's placed models are read from its scene
// asset alone (no graphics device is needed). Main thread.
class CQorSoundSceneLink final : public IQorSceneLink
{
public:
    SQorSceneInstance CreateDynamicInstance(SQorEnvironment* environment, u64 slot) override;
    void ReleaseDynamicInstance(const SQorSceneInstance& instance) override;
    // The models level's scene asset places (asset, rotation, position), from a graphics scene loaded without its
    // companions for the call and unloaded after it; the load's error when the scene cannot be loaded.
    ErrCode ReadSceneInstances(CSymbol64 level, std::vector<SQorSceneInstanceRecord>* records) override;
    void RegisterLevel(CLevel* level) override;
    void UnregisterLevel(CLevel* level) override;
    void ClearFogRamp() override {}
};

// The game's one such link.
CQorSoundSceneLink& GetSoundSceneLink();
// Installs that link when no scene link is installed; every environment does on construction.
void PublishSoundSceneLink();
} // namespace NZyrEngine
