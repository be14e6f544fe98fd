#include "tools/physics_writer/arena_assets.h"

namespace NZyrEngine::NPhysicsWriter
{
namespace
{
constexpr u32 kStateFlagsOffset = 136;
constexpr u32 kFeatureFlagsOffset = 140;
constexpr u32 kPlainFeatures = 0x20u;
constexpr u64 kPresenceData = 1;

SAsset OneBodyAsset(const SCollisionMesh& mesh, u32 stateFlags)
{
    SBody body;
    body.presence = kPresenceData;
    body.data = CollisionMeshData(mesh);
    PutImageU32(&body.image, kStateFlagsOffset, stateFlags);
    PutImageU32(&body.image, kFeatureFlagsOffset, kPlainFeatures);
    SAsset asset;
    asset.bodies.push_back(body);
    return asset;
}
} // namespace

SAsset ArenaAsset()
{
    return OneBodyAsset(OpenBoxMesh(kArenaWidth, kArenaWallHeight, kArenaWidth),
                        kStateMeetsEverything | kStateFixedBody | kStateTrianglesCollide);
}

SAsset PlayerAsset()
{
    return OneBodyAsset(SphereMesh(kPlayerRadius),
                        kStateMeetsEverything | kStateParticlesCollide | kStateTrianglesCollide | kStateMediumForces);
}
} // namespace NZyrEngine::NPhysicsWriter
