#pragma once

#include "base/types.h"
#include "gs/lighting_manager.h"

namespace NZyrEngine
{
// The light-cluster grid: 16 × 16-pixel tiles, 16 equal depth slices between the near and far planes, and 32
// words per tile. Word 2·z + t of a tile holds, in bit n, light n of type t (0 point, 1 spot) of the viewport's
// clustered lists when that light reaches slice z of the tile.
constexpr u32 kClusterTileSize = 16;
constexpr u32 kClusterSlices = 16;
constexpr u32 kClusterWordsPerTile = 32;

// Per clustered light, as the cluster vertex shader reads it (32 bytes): the rotation quaternion in i16
// (clamped to [-1, 1] × 32767, truncated), the volume's scale across and along, its position, and the depth-slice
// range (last slice << 16 | first slice).
struct SClusterLightBounds
{
    i16 rotation[4];
    f32 scaleX;
    f32 scaleZ;
    f32 position[3];
    u32 slices;
};
static_assert(sizeof(SClusterLightBounds) == 32);

// The view-space depth extent of a light and whether its volume holds the camera's near-plane sphere.
struct SClusterDepthRange
{
    f32 minZ;
    f32 maxZ;
    bool inside;
};

// Tiles across and down for an output size (at least one each for a non-empty output).
u32 ClusterTileCount(u32 pixels);
// The slice of a view depth: min(15, trunc(16 · clamp((z − near) / (far − near), 0, 1))); 0 when far = near.
u32 ClusterSlice(f32 depth, f32 nearDistance, f32 farDistance);
// The radius of the sphere about the eye that holds the near plane (the clip corner (1, −1, 0) unprojected).
f32 NearPlaneRadius(const CMatrix44& inverseProjection);
// A spot light's depth extent under view V: apex and the far disc (radius scaled by the mesh scale), and whether
// the cone reaches the near-plane sphere.
SClusterDepthRange GetSpotLightDepthRange(const CGLightInstance& light, f32 spotMeshScale, const CMatrix44& view,
                                          f32 nearRadius);
// A point light's depth extent: the bounding sphere scaled by the mesh scale; inside when it reaches the
// near-plane sphere (strictly).
SClusterDepthRange GetPointLightDepthRange(const CGLightInstance& light, f32 pointMeshScale, const CMatrix44& view,
                                           f32 nearRadius);
// The bounds record of a clustered light with its slice range.
SClusterLightBounds MakeClusterLightBounds(const CGLightInstance& light, u32 firstSlice, u32 lastSlice);

// Writes viewport slot s's clustered lights: for type t and light n, record r = (2s + t)·32 + n of the GPU light
// records (48 bytes, faded for the slot's camera) and of the bounds; then, from (2s + t)·32 on, the indices r of
// the lights holding the camera followed by the others; the count of the former becomes the slot's camera-inside
// count. A null target is skipped.
void UploadClusteredLights(SLightingViewLists* lists, u32 slot, const SGLightingView& view, f32 pointMeshScale,
                           f32 spotMeshScale, u8* lightRecords, SClusterLightBounds* bounds, u16* indices);
} // namespace NZyrEngine
