#include "tools/gfx_writer/engine_pass_assets.h"

#include <string>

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

// The AO constants (slot 3): volume count, first record of the viewport, the low-resolution size, and the
// viewport's inverse projection (row vectors).
const char* const kAOConstants = R"(layout(std140, binding = 3) uniform AOConstants
{
    uint volumeCount;
    uint firstVolume;
    float lowWidth;
    float lowHeight;
    mat4 inverseProjection;
};
)";

// The volume pass, 16 × 16 low-resolution texels a group. Each texel takes the depth (slot 1) at the centre of
// the full-resolution block it covers and goes back to view space p. A volume record (slot 2: view-space first
// corner, halves A and C, extent halves and B, then D and E times the fade) is the box spanned by the corner and
// corner + extent; at distance d of p from it (0 inside) it occludes o = D · clamp(1 − d / A, 0, 1). The AO is
// Π (1 − clamp(o, 0, 1)) into UAV 0's first channel, the depth into UAV 1. C, B and E are for materials of their
// own.
const char* const kAOVolumesCompute = R"(layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 1) uniform sampler2D depthMap;
layout(std430, binding = 2) readonly buffer Volumes { uint volumes[]; };
layout(binding = 0, rg8) writeonly uniform image2D lowResAO;
layout(binding = 1, rgba16) writeonly uniform image2D lowResDepth;
void main()
{
    ivec2 q = ivec2(gl_GlobalInvocationID.xy);
    if (q.x >= int(lowWidth) || q.y >= int(lowHeight))
        return;
    vec2 size = vec2(textureSize(depthMap, 0));
    ivec2 p = ivec2((vec2(q) + 0.5) * size / vec2(lowWidth, lowHeight));
    float depth = texelFetch(depthMap, p, 0).r;
    vec2 ndc = (vec2(p) + 0.5) / size * vec2(2.0, -2.0) + vec2(-1.0, 1.0);
    vec4 h = inverseProjection * vec4(ndc, depth, 1.0);
    vec3 position = h.xyz / h.w;
    float ao = 1.0;
    for (uint i = 0u; i < volumeCount; ++i)
    {
        uint r = (firstVolume + i) * 8u;
        vec3 corner = vec3(uintBitsToFloat(volumes[r]), uintBitsToFloat(volumes[r + 1u]), uintBitsToFloat(volumes[r + 2u]));
        vec2 ac = unpackHalf2x16(volumes[r + 3u]);
        vec2 exy = unpackHalf2x16(volumes[r + 4u]);
        vec2 ezb = unpackHalf2x16(volumes[r + 5u]);
        vec3 other = corner + vec3(exy, ezb.x);
        vec3 low = min(corner, other);
        vec3 high = max(corner, other);
        float d = length(max(low - position, vec3(0.0)) + max(position - high, vec3(0.0)));
        float o = uintBitsToFloat(volumes[r + 6u]) * clamp(1.0 - d / max(ac.x, 1.0e-4), 0.0, 1.0);
        ao *= 1.0 - clamp(o, 0.0, 1.0);
    }
    imageStore(lowResAO, q, vec4(ao, 1.0, 0.0, 0.0));
    imageStore(lowResDepth, q, vec4(depth, 0.0, 0.0, 1.0));
}
)";

// The upsample, 8 × 8 full-resolution texels a group: each takes the nearest low-resolution AO (slot 3) into UAV 0.
// The MSAA variants differ only in the multisampled default depth (slot 0) they are bound with.
const char* const kAOUpscaleCompute = R"(layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 3) uniform sampler2D lowResAO;
layout(binding = 0, rg8) writeonly uniform image2D ambientOcclusion;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(ambientOcclusion);
    if (any(greaterThanEqual(p, size)))
        return;
    ivec2 low = textureSize(lowResAO, 0);
    ivec2 q = min(p * low / size, low - 1);
    imageStore(ambientOcclusion, p, vec4(texelFetch(lowResAO, q, 0).r, 1.0, 0.0, 0.0));
}
)";

// The clear: no occlusion everywhere in UAV 0.
const char* const kAOClearCompute = R"(layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rg8) writeonly uniform image2D ambientOcclusion;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (all(lessThan(p, imageSize(ambientOcclusion))))
        imageStore(ambientOcclusion, p, vec4(1.0, 1.0, 0.0, 0.0));
}
)";

// The primary light's and the volume lights' part (see ParticleSceneLightGlsl), with the binding numbers as
// CONSTANTS_BINDING, VOLUMES_BINDING and PRIMARY_BINDING and the first texture unit of the volume lights' textures
// as VOLUME_TEXTURE_UNIT.
const char* const kSceneLight = R"(
layout(std140, binding = CONSTANTS_BINDING) uniform Lighting
{
    mat4 volumeTransforms[32];
    vec4 volumeExtents[32];
    vec3 sceneColour;
    uint flagB;
    uint flagA;
    uint volumeCount;
    uint countList0;
    uint countList2;
    uint countList1;
};
layout(std430, binding = VOLUMES_BINDING) readonly buffer VolumeLights { uint volumeLights[]; };
layout(std430, binding = PRIMARY_BINDING) readonly buffer PrimaryLight { uint primaryLight[]; };
// Each of the first VOLUME_TEXTURES volume lights filters its light by its two textures, read at the point's place
// across the volume's unit box (local x and y from -1..1 to texel 0..size - 1, nearest texel, row 0 at y = -1):
// texture A's red, green and blue tint it, texture B's red scales it (a mask). Lights past them are not filtered.
layout(binding = VOLUME_TEXTURE_UNIT) uniform sampler2D volumeTextureA[VOLUME_TEXTURES];
layout(binding = VOLUME_TEXTURE_UNIT + VOLUME_TEXTURES) uniform sampler2D volumeTextureB[VOLUME_TEXTURES];
ivec2 VolumeTexel(ivec2 size, vec3 local)
{
    vec2 at = clamp(local.xy * 0.5 + 0.5, 0.0, 1.0) * vec2(size);
    return clamp(ivec2(at), ivec2(0), max(size - 1, ivec2(0)));
}
vec3 VolumeTint(uint k, vec3 local)
{
    if (k >= uint(VOLUME_TEXTURES))
        return vec3(1.0);
    vec3 tint = texelFetch(volumeTextureA[k], VolumeTexel(textureSize(volumeTextureA[k], 0), local), 0).rgb;
    return tint * texelFetch(volumeTextureB[k], VolumeTexel(textureSize(volumeTextureB[k], 0), local), 0).r;
}
vec3 RecordColour(uint w4, uint w5) { return vec3(unpackHalf2x16(w4), unpackHalf2x16(w5).x); }
float Wrap(vec3 n, vec3 l) { return 0.5 + 0.5 * dot(n, l); }
float Falloff(vec3 p, vec3 at, float range)
{
    float f = range > 0.0 ? clamp(1.0 - length(p - at) / range, 0.0, 1.0) : 0.0;
    return f * f;
}
vec3 SceneLightAt(vec3 p, vec3 n)
{
    vec3 sum = vec3(0.0);
    vec3 primary = RecordColour(primaryLight[4], primaryLight[5]);
    if (any(greaterThan(primary, vec3(0.0))))
    {
        vec3 at = vec3(uintBitsToFloat(primaryLight[0]), uintBitsToFloat(primaryLight[1]),
                       uintBitsToFloat(primaryLight[2]));
        float range = unpackHalf2x16(primaryLight[7]).x;
        vec3 toward = vec3(unpackHalf2x16(primaryLight[8]), unpackHalf2x16(primaryLight[9]).x);
        vec3 l = range > 0.0 ? at - p : toward;
        l = dot(l, l) > 0.0 ? normalize(l) : n;
        sum += primary * Wrap(n, l) * (range > 0.0 ? Falloff(p, at, range) : 1.0);
    }
    for (uint k = 0u; k < min(volumeCount, 32u); ++k)
    {
        vec3 local = (volumeTransforms[k] * vec4(p, 1.0)).xyz;
        if (any(greaterThan(abs(local), vec3(1.0))))
            continue;
        uint b = k * 12u;
        vec3 toward = vec3(unpackHalf2x16(volumeLights[b + 8u]), unpackHalf2x16(volumeLights[b + 9u]).x);
        vec3 l = dot(toward, toward) > 0.0 ? normalize(toward) : n;
        sum += RecordColour(volumeLights[b + 4u], volumeLights[b + 5u]) * Wrap(n, l) * VolumeTint(k, local);
    }
    return sum;
}
)";

// Point-sprite lighting, 64 sprites a group, over the sprites of one particle type (the GPU particle manager's
// 36-byte sprite records, each naming its system slot). Constants (slot 3, 2,596 bytes): the volume lights'
// transforms (world to the volume's unit box, row vectors) and extents, the scene's directional colour, the volume
// flag masks and count, and the particle-light counts of lists 0, 2 and 1. Resources: slot 0 the system constants
// (304 words a slot: word 4 holds the block-list entries in its high half, word 11 the first sprite of the system,
// 0xFFFFFFFF none), slot 1 the sprites, slot 2 the sprite count of each system, slot 3 the viewport's particle
// lights, slot 4 the volume lights' 48-byte records, slot 5 the pass inputs (ambient light, then the direction the
// sprites face, then the slot count of the type), slot 9 the primary light's record. Light records (48 bytes):
// position at 0, colour halves at 16 and 20, range the low half of 28, the direction towards a directional light
// as halves at 32 and 36. A sprite at p facing n takes
//   ambient
//   + Σ particle lights colour · clamp(1 − |p − light| / range, 0, 1)²
//   + primary light colour · w(n · l) · (range > 0 ? clamp(1 − |p − light| / range, 0, 1)² : 1), l towards the
//     light (its position, or its stored direction when it has no range)
//   + Σ volume lights holding p (|p · transform| ≤ 1 on each axis) colour · w(n · l) · the light's texture filter
//     (VolumeTint: texture A's colour times texture B's red at the place across the box; slots 10 + k and 42 + k),
// with the wrapped cosine w(c) = (1 + c) / 2, so that sprites lit from behind keep half. The light goes to UAV 0,
// two words of halves (red and green, blue and 1) at the sprite's index; sprites past their system's count are
// left alone.
const char* const kPointSpriteCompute = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer SystemConstants { uint sc[]; };
layout(std430, binding = 1) readonly buffer Sprites { uint sprites[]; };
layout(std430, binding = 2) readonly buffer SystemCounts { uint systemCounts[]; };
layout(std430, binding = 3) readonly buffer Lights { uint lights[]; };
layout(std430, binding = 5) readonly buffer PassInputs { vec4 ambient; vec4 facing; uvec4 slots; };
layout(std430, binding = 6) writeonly buffer Output { uvec2 lit[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= uint(sprites.length()) / 9u)
        return;
    uint slot = sprites[i * 9u + 7u];
    if (slot >= slots.x || slot * 304u + 11u >= uint(sc.length()) || slot >= uint(systemCounts.length()))
        return;
    uint base = sc[slot * 304u + 11u];
    uint capacity = (sc[slot * 304u + 4u] >> 16) * 32u;
    if (base == 0xFFFFFFFFu || i < base || i - base >= min(systemCounts[slot], capacity))
        return;
    vec3 p = vec3(uintBitsToFloat(sprites[i * 9u]), uintBitsToFloat(sprites[i * 9u + 1u]),
                  uintBitsToFloat(sprites[i * 9u + 2u]));
    vec3 sum = ambient.rgb;
    uint total = min(countList0 + countList1 + countList2, 64u);
    for (uint r = 0u; r < total; ++r)
    {
        uint b = r * 12u;
        vec3 at = vec3(uintBitsToFloat(lights[b]), uintBitsToFloat(lights[b + 1u]), uintBitsToFloat(lights[b + 2u]));
        sum += RecordColour(lights[b + 4u], lights[b + 5u]) * Falloff(p, at, unpackHalf2x16(lights[b + 7u]).x);
    }
    sum += SceneLightAt(p, facing.xyz);
    lit[i] = uvec2(packHalf2x16(sum.rg), packHalf2x16(vec2(sum.b, 1.0)));
}
)";

std::string Versioned(const char* defines, const char* body)
{
    return std::string("#version 450\n") + defines + body;
}

// The point-sprite pass's bindings: constants at 3; the system constants, sprites, counts, particle lights, volume
// lights, pass inputs and primary light at storage bindings 0-5 and 7; the output at 6; the volume lights' textures
// at texture units 0 on.
std::vector<SGfxBlobBinding> PointSpriteLightingBindings()
{
    std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {1, 3, 3},
                                             {1, 4, 4}, {1, 5, 5}, {1, 9, 7}, {2, 0, 6}};
    AddVolumeTextureBindings(0, &bindings);
    return bindings;
}
} // namespace

std::string ParticleSceneLightGlsl(u32 constants, u32 volumes, u32 primary, u32 textureUnit)
{
    return "#define CONSTANTS_BINDING " + std::to_string(constants) + "\n#define VOLUMES_BINDING " +
           std::to_string(volumes) + "\n#define PRIMARY_BINDING " + std::to_string(primary) +
           "\n#define VOLUME_TEXTURES " + std::to_string(kGfxVolumeTexturedLights) + "\n#define VOLUME_TEXTURE_UNIT " +
           std::to_string(textureUnit) + "\n" + kSceneLight;
}

void AddVolumeTextureBindings(u32 textureUnit, std::vector<SGfxBlobBinding>* bindings)
{
    for (u32 k = 0; k < kGfxVolumeTexturedLights; ++k)
    {
        bindings->push_back({1, kGfxVolumeTextureSlotA + k, textureUnit + k});
        bindings->push_back({1, kGfxVolumeTextureSlotB + k, textureUnit + kGfxVolumeTexturedLights + k});
    }
}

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
    const std::string constants = kAOConstants;
    assets->push_back(StandaloneAsset("aovolumes", EGfxStage::Compute,
                                      Versioned("", (constants + kAOVolumesCompute).c_str()), {},
                                      {{0, 3, 3}, {1, 1, 1}, {1, 2, 2}, {2, 0, 0}, {2, 1, 1}}));
    assets->push_back(StandaloneAsset(
        "pointspritelighting_cs", EGfxStage::Compute,
        Versioned("", (ParticleSceneLightGlsl(3, 4, 7, 0) + kPointSpriteCompute).c_str()),
        {}, PointSpriteLightingBindings()));
    assets->push_back(StandaloneAsset("aoclear", EGfxStage::Compute, Versioned("", kAOClearCompute), {}, {{2, 0, 0}}));
    for (const char* name : {"aoupscale", "aoupscale_msaa2x", "aoupscale_msaa4x"})
        assets->push_back(StandaloneAsset(name, EGfxStage::Compute, Versioned("", kAOUpscaleCompute), {},
                                          {{1, 3, 3}, {2, 0, 0}}));
}
} // namespace NZyrEngine
