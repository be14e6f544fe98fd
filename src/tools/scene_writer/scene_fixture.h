#pragma once

#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <string>
#include <vector>

// A small level and a small actor as asset files for the archive tool, with the description that packs them into
// the archive "scene_fixture". Every name below is an asset name (the engine hashes it into the asset's symbol).
namespace NZyrEngine
{
// The level "fixture/level": a scene with a point light, a spot light and a directional light that may be the main
// light (flag bit 20), two cull cells (scene set 1 on), a decal in each of the three decal lists (the
// texture decal names the scene's texture 0, the others name nothing) and one material; its companions under the
// same name: a mesh list of two quads of one sub-mesh each (the second skinned: skin indices and weights after
// the position), two box reflection probes, one light-map entry naming "fixture/texture" in slot 0, and empty
// visibility, texture streaming and static instance assets.
inline constexpr const char* kFixtureLevel = "fixture/level";
// The actor "fixture/actor": a scene whose bounds shape is a box at (1, 2, 3) with half extents (0.5, 1.5, 2.5),
// with an empty mesh list, visibility, texture streaming and light maps.
inline constexpr const char* kFixtureActor = "fixture/actor";
// The material of both meshes (type 1, no shader sets) and the 4 × 4 RGBA8 texture of the decal and light map.
inline constexpr const char* kFixtureMaterial = "fixture/stone";
inline constexpr const char* kFixtureTexture = "fixture/texture";
// The archive the description writes.
inline constexpr const char* kFixtureArchive = "scene_fixture";

// The fixture's assets; symbol hashes names as the engine does.
std::vector<SGfxAssetFiles> WriteSceneFixtureAssets(u64 (*symbol)(const char* name));
// The archive tool's description of those assets, each read from "<file>.primary" (and "<file>.gpu") beside it,
// where file is FixtureFileName of the asset.
std::string SceneFixtureDescription(const std::vector<SGfxAssetFiles>& assets);
// Appends the companions a scene named name loads with graphics: the mesh list of meshes, empty visibility and
// texture streaming assets, and the light map asset lightMaps.
void AddSceneCompanions(std::vector<SGfxAssetFiles>* out, const char* name, const SGfxMeshData& meshes,
                        const CGfxBytes& lightMaps);
// The file name (without extension) an asset is written under: its class and name, '/' replaced by '_'.
std::string FixtureFileName(const SGfxAssetFiles& asset);
} // namespace NZyrEngine
