#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
namespace
{
// The light-cluster vertex stage. Constants (slot 3): x the first index-buffer position of the draw, y the tiles
// across, then the view-projection of each eye (row vectors, as the engine keeps matrices: read column-major they
// multiply a column vector). Resources: slot 0 the 32-byte bounds records (rotation as four snorm16, scale across,
// scale along, position, slice range), slot 1 the 16-bit light indices, slot 2 the unit mesh's vertices as float
// triples fetched by vertex number. A vertex is the mesh vertex scaled (across, across, along), rotated by the
// quaternion (v + 2 q × (q × v + w v)), moved to the position and projected. STEREO draws two instances per light,
// the low bit picking the eye.
const char* const kClusterVertex = R"(out gl_PerVertex { vec4 gl_Position; };
layout(std140, binding = 3) uniform ClusterPass { uvec4 pass; mat4 viewProjection[2]; };
layout(std430, binding = 0) readonly buffer Bounds { uint bounds[]; };
layout(binding = 1) uniform usamplerBuffer lightIndices;
layout(std430, binding = 2) readonly buffer MeshVertices { float meshVertices[]; };
layout(location = 0) flat out uint lightRecord;
layout(location = 1) flat out uint sliceRange;
vec3 Rotate(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }
void main()
{
#if STEREO
    uint instance = uint(gl_InstanceID) >> 1;
    uint eye = uint(gl_InstanceID) & 1u;
#else
    uint instance = uint(gl_InstanceID);
    uint eye = 0u;
#endif
    uint r = texelFetch(lightIndices, int(pass.x + instance)).x;
    uint b = r * 8u;
    vec4 q = vec4(unpackSnorm2x16(bounds[b]), unpackSnorm2x16(bounds[b + 1u]));
    float across = uintBitsToFloat(bounds[b + 2u]);
    vec3 scale = vec3(across, across, uintBitsToFloat(bounds[b + 3u]));
    vec3 position = vec3(uintBitsToFloat(bounds[b + 4u]), uintBitsToFloat(bounds[b + 5u]), uintBitsToFloat(bounds[b + 6u]));
    uint v = uint(gl_VertexID) * 3u;
    vec3 local = vec3(meshVertices[v], meshVertices[v + 1u], meshVertices[v + 2u]) * scale;
    gl_Position = viewProjection[eye] * vec4(Rotate(q, local) + position, 1.0);
    lightRecord = r;
    sliceRange = bounds[b + 7u];
}
)";

// The light-cluster pixel stages (front faces, back faces, and lights holding the camera): one fragment per
// 16 × 16-pixel tile the light's volume covers. Light record r (slot s, type t = bit 5, number n = bits 0-4) is
// marked in bit n of word 2·z + t of the tile's 32 words (UAV 0, tile index y · tiles across + x) for every slice z
// of its depth-slice range. The three faces mark the same range, so a tile is named whenever either face of the
// volume covers it.
const char* const kClusterPixel = R"(layout(std140, binding = 3) uniform ClusterPass { uvec4 pass; mat4 viewProjection[2]; };
layout(std430, binding = 3) buffer Clusters { uint clusters[]; };
layout(location = 0) flat in uint lightRecord;
layout(location = 1) flat in uint sliceRange;
void main()
{
    uvec2 tile = uvec2(gl_FragCoord.xy);
    uint base = (tile.y * pass.y + tile.x) * 32u;
    uint type = (lightRecord >> 5) & 1u;
    uint bit = 1u << (lightRecord & 31u);
    uint last = min(sliceRange >> 16, 15u);
    for (uint z = sliceRange & 0xFFFFu; z <= last; ++z)
        atomicOr(clusters[base + 2u * z + type], bit);
}
)";

std::string Versioned(const char* defines, const char* body)
{
    return std::string("#version 450\n") + defines + body;
}
} // namespace

void AddLightingPassAssets(std::vector<SGfxAssetFiles>* assets)
{
    const std::vector<SGfxBlobBinding> vertexBindings = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2}};
    assets->push_back(StandaloneAsset("clustergen_vs", EGfxStage::Vertex, Versioned("#define STEREO 0\n", kClusterVertex),
                                      {}, vertexBindings));
    assets->push_back(StandaloneAsset("clustergen_vs_stereo", EGfxStage::Vertex,
                                      Versioned("#define STEREO 1\n", kClusterVertex), {}, vertexBindings));
    const std::vector<SGfxBlobBinding> pixelBindings = {{0, 3, 3}, {2, 0, 3}};
    for (const char* name : {"clustergen_ps_front", "clustergen_ps_back", "clustergen_ps_intersect"})
        assets->push_back(StandaloneAsset(name, EGfxStage::Pixel, Versioned("", kClusterPixel), {}, pixelBindings));
}
} // namespace NZyrEngine
