#pragma once

#include "tools/gfx_writer/engine_pass_assets.h"

#include <string>
#include <vector>

// The scene assets of the program's default models, for the archive tool: each model archive holds, beside its
// physics asset, a scene asset of the model's name and the companions a scene loads with graphics (an empty mesh
// list, visibility, texture streaming and light maps). The scenes carry the model's asset flags (physics), its
// bounding sphere and its bounds shape, a box round the physics asset's shape; they draw nothing.
namespace NZyrEngine
{
// The models written: the test level (the walled arena, also the scene of its cosmetic rim part) and the player's
// ball.
inline constexpr const char* kModelSceneArena = "t_arena";
inline constexpr const char* kModelScenePlayer = "t_player";

// The scene and companion assets of both models, each named after its model.
std::vector<SGfxAssetFiles> WriteModelSceneAssets();
} // namespace NZyrEngine
