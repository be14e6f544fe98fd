/*
 * Builds two one-body assets in memory, which WriteAsset later turns into file bytes. Each pairs a
 * generated mesh with its own flag words, and one helper fills the body so both get the same root
 * mark and stiffness.
 */
#include "tools/physics_writer/arena_assets.h"

namespace NZyrEngine::NPhysicsWriter
{
namespace
{
constexpr u32 kStateFlagsOffset = 136;
constexpr u32 kFeatureFlagsOffset = 140;
constexpr u32 kPlainFeatures = 0x20u;
// Feature flag: the body keeps its rest shape through a whole-body shape set.
constexpr u32 kFeatureShapeWhole = 0x10u;
constexpr u32 kShapeStiffnessOffset = 224;
constexpr u64 kPresenceData = 1;

SAsset OneBodyAsset(const SCollisionMesh& mesh, u32 stateFlags, u32 featureFlags)
{
    SBody body;
    // Bit 0 makes WriteBody emit the data block; without it the mesh would be left out.
    body.presence = kPresenceData;
    body.data = CollisionMeshData(mesh);
    // The whole word is replaced, so a flag missing from stateFlags is clear in the stored body.
    PutImageU32(&body.image, kStateFlagsOffset, stateFlags | kStateEntityRoot);
    PutImageU32(&body.image, kFeatureFlagsOffset, featureFlags);
    PutImageF32(&body.image, kShapeStiffnessOffset, 1.0f);
    SAsset asset;
    asset.bodies.push_back(body);
    return asset;
}
} // namespace

SAsset ArenaAsset()
{
    return OneBodyAsset(OpenBoxMesh(kArenaWidth, kArenaWallHeight, kArenaWidth),
                        kStateMeetsEverything | kStateFixedBody | kStateTrianglesCollide, kPlainFeatures);
}

SAsset PlayerAsset()
{
    return OneBodyAsset(SphereMesh(kPlayerRadius),
                        kStateMeetsEverything | kStateParticlesCollide | kStateTrianglesCollide | kStateMediumForces,
                        kPlainFeatures | kFeatureShapeWhole);
}
} // namespace NZyrEngine::NPhysicsWriter
