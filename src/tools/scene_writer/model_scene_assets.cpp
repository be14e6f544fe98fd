#include "tools/scene_writer/model_scene_assets.h"

#include "tools/physics_writer/arena_assets.h"
#include "tools/scene_writer/scene_fixture.h"
#include "tools/scene_writer/scene_writer.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Asset flag word of a model's scene: the model has physics.
constexpr u32 kSceneFlagPhysics = 0x2;

// A model's scene: the physics flag, the bounding sphere round the box and the box as the bounds shape (shape 0,
// no parent joint).
CGfxBytes ModelScene(const f32 centre[3], const f32 half[3])
{
    SGfxScene scene;
    scene.word1 = kSceneFlagPhysics;
    const f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    scene.shapeData = WriteShapeData({{0, 4u, BoxShapeRecord(~0ull, centre, rotation, half)}});
    scene.boundsShape = 0;
    std::memcpy(scene.bounds, centre, sizeof scene.bounds);
    const f32 radius = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    std::memcpy(&scene.boundsWord, &radius, sizeof radius);
    return WriteScene(scene).bytes;
}

void AddModel(std::vector<SGfxAssetFiles>* out, const char* name, const f32 centre[3], const f32 half[3])
{
    SGfxAssetFiles scene;
    scene.className = "CGSceneResource";
    scene.name = name;
    scene.primary = ModelScene(centre, half);
    out->push_back(std::move(scene));
    SGfxMeshData noMeshes;
    noMeshes.subMeshes = 0;
    AddSceneCompanions(out, name, noMeshes, WriteLightMapEntries({}));
}
} // namespace

std::vector<SGfxAssetFiles> WriteModelSceneAssets()
{
    using namespace NPhysicsWriter;
    std::vector<SGfxAssetFiles> out;
    // The arena: the floor at y = 0 inside walls of its height.
    const f32 arenaCentre[3] = {0.0f, 0.5f * kArenaWallHeight, 0.0f};
    const f32 arenaHalf[3] = {0.5f * kArenaWidth, 0.5f * kArenaWallHeight, 0.5f * kArenaWidth};
    AddModel(&out, kModelSceneArena, arenaCentre, arenaHalf);
    // The ball round its origin.
    const f32 playerCentre[3] = {0.0f, 0.0f, 0.0f};
    const f32 playerHalf[3] = {kPlayerRadius, kPlayerRadius, kPlayerRadius};
    AddModel(&out, kModelScenePlayer, playerCentre, playerHalf);
    return out;
}
} // namespace NZyrEngine
