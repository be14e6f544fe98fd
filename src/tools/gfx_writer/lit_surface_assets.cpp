#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
namespace
{
// The lit surface: a forward opaque material whose colour (parameters "colour_r" .. "colour_a", constant slot 7) is
// lit by the scene's ambient colour, the frame's primary directional light with its cascaded shadows and the
// clustered point and spot lights of the viewport with their shadow slots.
//
// Vertex stage: world positions and normals (locations 0 and 1) through the view constants (slot 1: the centre
// eye's view matrix and view-projection, the 1st and 5th of its matrices after the 80-byte head); the view depth goes
// on to the pixel stage.
const char* const kLitSurfaceVertex = R"(#version 450
layout(std140, binding = 1) uniform ViewConstants { vec4 head[5]; mat4 eyeMatrices[22]; };
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 0) out vec3 world;
layout(location = 1) out vec3 worldNormal;
layout(location = 2) out float viewDepth;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    world = position;
    worldNormal = normal;
    viewDepth = (eyeMatrices[0] * vec4(position, 1.0)).z;
    gl_Position = eyeMatrices[4] * vec4(position, 1.0);
}
)";

// Pixel stage. The light at a point p with normal N:
//   colour × (ambient + Σ lights: light colour × max(N·L, 0) × attenuation × visibility).
// - Ambient: the frame constants' first ambient colour × intensity (slot 0, bytes 20-31).
// - Primary light ("k_primary_light", one 48-byte GPU light record; all zero: none): L is its stored direction
//   normalised (the record keeps the negated travel direction), attenuation 1. Its shadow: when the record's shadow fade
//   (byte 38) is above 0 and its slot word (byte 42) names cascade light k (0 or 1), the viewport's shadow
//   constants (slot 5) give cascade 0's texture coordinates t0 = (p, 1) × the transposed matrix of light k;
//   cascade c takes t = (t0 + offset c) × scale c; the first cascade whose split distance the view depth does not
//   pass and whose t lands inside [0, 1)² is read from "k_shadow_map_cascade" at slice c + 4k; past the last split
//   the point is unshadowed.
// - Clustered lights ("k_light_clusters", 32 words per tile over a row of ceil(output width / 16) tiles): the tile
//   is the pixel's place (counted from the target's origin, where the viewport of a single view lies) scaled to
//   the cluster grid the cluster pass drew (ceil(viewport size / 16) tiles each way), the slice min(15, ⌊16 × (z − near) / (far − near)⌋) of the view depth z; bit n of word 2·slice + t
//   names record (2s + t)·32 + n of "k_clustered_lights" (s the viewport's index in the view constants, t 0 point
//   and 1 spot). L = (light position − p) / distance d; attenuation clamp(1 − d / range, 0, 1)² (the half range at
//   byte 28); a spot light also needs the angle to its axis within its cone: clamp((cos − c) / 0.02, 0, 1) with c
//   the cone cosine (the half at byte 46). A light whose shadow fade is above 0 and whose slot word names slot
//   0-15 is shadowed from "k_shadow_map" at that slice: the slot's view-projection (shadow constants, transposed)
//   gives clip coordinates; the map coordinates are ((x, −y) / w + 1) / 2 scaled by the share of the map the
//   slot's depth viewport covers, and the receiver's depth t = (w − near − bias) / (far − near), w the light-space
//   depth, near, far and the share from "k_shadow_slot_params" and bias the slot's value in the shadow constants.
// - Visibility from a filtered EVSM texel (bilinear over the moments, clamped to the slot's or cascade's region):
//   the receiver's warps exp(5 (t − 1)) and exp(−5 t), each against its moments by the one-sided Chebyshev bound
//   σ² / (σ² + (x − μ)²) (1 where the receiver is not behind the mean; σ² at least 1e-6), the smaller of the two,
//   with t lowered by 1/512 against self-shadowing; blended toward 1 as the shadow fade falls.
const char* const kLitSurfacePixel = R"(#version 450
layout(std140, binding = 0) uniform FrameConstants { vec4 frame[39]; };
layout(std140, binding = 1) uniform ViewConstants
{
    vec4 head[5];
    mat4 eyeMatrices[22];
    vec4 nearFar;
    vec4 renderSize;
    vec4 viewportSize;
};
layout(std140, binding = 5) uniform ShadowConstants
{
    mat4 cascadeTexture[2];
    mat4 localMatrix[16];
    vec4 splits[4];
    vec4 cascadeOffsets[8];
    vec4 cascadeScales[8];
    vec4 slotBias[16];
    uint reusedMask;
    uint cascadeCount;
};
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(binding = 0) uniform sampler2DArray cascadeMaps;
layout(binding = 1) uniform sampler2DArray localMaps;
layout(std430, binding = 2) readonly buffer ClusteredLights { uint lights[]; };
layout(std430, binding = 3) readonly buffer LightClusters { uint clusters[]; };
layout(std430, binding = 4) readonly buffer PrimaryLight { uint primary[12]; };
layout(std430, binding = 5) readonly buffer ShadowSlots { vec4 slotParams[16]; };
layout(location = 0) in vec3 world;
layout(location = 1) in vec3 worldNormal;
layout(location = 2) in float viewDepth;
layout(location = 0) out vec4 target;

const float kExponent = 5.0;
const float kSelfShadowBias = 1.0 / 512.0;

// Lit (1) unless the receiver value lies past the mean: the one-sided Chebyshev bound.
float Chebyshev(float mean, float square, float receiver)
{
    if (receiver <= mean)
        return 1.0;
    float variance = max(square - mean * mean, 1e-6);
    float d = receiver - mean;
    return variance / (variance + d * d);
}

float Visibility(vec4 moments, float t)
{
    t = clamp(t - kSelfShadowBias, 0.0, 1.0);
    float positive = Chebyshev(moments.x, moments.y, exp(kExponent * (t - 1.0)));
    // The negative warp falls with depth: its test runs on the negated values.
    float negative = Chebyshev(-moments.z, moments.w, -exp(-kExponent * t));
    return min(positive, negative);
}

// The moments at uv of a slice, bilinear over the texels of [0, extent) of the map.
vec4 Moments(sampler2DArray maps, vec2 uv, int slice, vec2 extent)
{
    ivec2 size = textureSize(maps, 0).xy;
    ivec2 last = max(ivec2(ceil(extent * vec2(size))) - 1, ivec2(0));
    vec2 at = uv * vec2(size) - 0.5;
    ivec2 base = ivec2(floor(at));
    vec2 f = at - vec2(base);
    vec4 m00 = texelFetch(maps, ivec3(clamp(base, ivec2(0), last), slice), 0);
    vec4 m10 = texelFetch(maps, ivec3(clamp(base + ivec2(1, 0), ivec2(0), last), slice), 0);
    vec4 m01 = texelFetch(maps, ivec3(clamp(base + ivec2(0, 1), ivec2(0), last), slice), 0);
    vec4 m11 = texelFetch(maps, ivec3(clamp(base + ivec2(1, 1), ivec2(0), last), slice), 0);
    return mix(mix(m00, m10, f.x), mix(m01, m11, f.x), f.y);
}

float CascadeVisibility(uint k, vec3 p)
{
    vec3 t0 = (vec4(p, 1.0) * cascadeTexture[k]).xyz;
    uint count = clamp(cascadeCount, 1u, 4u);
    for (uint c = 0u; c < count; ++c)
    {
        if (viewDepth > splits[c].x)
            continue;
        vec3 t = (t0 + cascadeOffsets[k * 4u + c].xyz) * cascadeScales[k * 4u + c].xyz;
        if (any(lessThan(t.xy, vec2(0.0))) || any(greaterThanEqual(t.xy, vec2(1.0))))
            continue;
        return Visibility(Moments(cascadeMaps, t.xy, int(c + 4u * k), vec2(1.0)), t.z);
    }
    return 1.0;
}

float LocalVisibility(uint slot, vec3 p)
{
    vec4 params = slotParams[slot];
    vec4 clip = vec4(p, 1.0) * localMatrix[slot];
    if (clip.w <= 0.0 || params.z <= params.y)
        return 1.0;
    vec2 ndc = clip.xy / clip.w;
    if (any(greaterThan(abs(ndc), vec2(1.0))))
        return 1.0;
    vec2 uv = (vec2(ndc.x, -ndc.y) * 0.5 + 0.5) * params.x;
    float t = (clip.w - params.y - slotBias[slot].x) / (params.z - params.y);
    return Visibility(Moments(localMaps, uv, int(slot), vec2(params.x)), t);
}

// The light of clustered record r at p.
vec3 ClusteredLight(uint r, uint type, vec3 p, vec3 n)
{
    uint b = r * 12u;
    vec3 at = vec3(uintBitsToFloat(lights[b]), uintBitsToFloat(lights[b + 1u]), uintBitsToFloat(lights[b + 2u]));
    vec2 rg = unpackHalf2x16(lights[b + 4u]);
    vec3 light = vec3(rg, unpackHalf2x16(lights[b + 5u]).x);
    float range = unpackHalf2x16(lights[b + 7u]).x;
    vec3 toLight = at - p;
    float d = length(toLight);
    if (range <= 0.0 || d >= range || d <= 0.0)
        return vec3(0.0);
    vec3 l = toLight / d;
    float falloff = clamp(1.0 - d / range, 0.0, 1.0);
    float amount = max(dot(n, l), 0.0) * falloff * falloff;
    vec2 dxy = unpackHalf2x16(lights[b + 8u]);
    vec2 dzFade = unpackHalf2x16(lights[b + 9u]);
    if (type == 1u)
    {
        float cone = unpackHalf2x16(lights[b + 11u]).y;
        amount *= clamp((dot(l, vec3(dxy, dzFade.x)) - cone) / 0.02, 0.0, 1.0);
    }
    uint slot = lights[b + 10u] >> 16;
    if (amount > 0.0 && dzFade.y > 0.0 && slot < 16u)
        amount *= mix(1.0, LocalVisibility(slot, p), clamp(dzFade.y, 0.0, 1.0));
    return light * amount;
}

void main()
{
    vec3 n = normalize(worldNormal);
    vec3 sum = frame[1].yzw;

    // The primary directional light (an all-zero record has no direction and adds nothing).
    vec2 dxy = unpackHalf2x16(primary[8]);
    vec2 dzFade = unpackHalf2x16(primary[9]);
    vec3 l = vec3(dxy, dzFade.x);
    if (dot(l, l) > 0.0)
    {
        vec2 rg = unpackHalf2x16(primary[4]);
        vec3 light = vec3(rg, unpackHalf2x16(primary[5]).x);
        float amount = max(dot(n, normalize(l)), 0.0);
        uint k = primary[10] >> 16;
        if (amount > 0.0 && dzFade.y > 0.0 && k < 2u)
            amount *= mix(1.0, CascadeVisibility(k, world), clamp(dzFade.y, 0.0, 1.0));
        sum += light * amount;
    }

    // The clustered lights of the pixel's tile and slice.
    uvec2 tiles = (uvec2(max(viewportSize.xy, vec2(1.0))) + 15u) / 16u;
    uvec2 tile = min(uvec2(gl_FragCoord.xy * vec2(tiles) / max(viewportSize.xy, vec2(1.0))), tiles - 1u);
    uint across = (uint(max(frame[38].y, 1.0)) + 15u) / 16u;
    float range = nearFar.y - nearFar.x;
    uint slice = range > 0.0 ? min(15u, uint(16.0 * clamp((viewDepth - nearFar.x) / range, 0.0, 1.0))) : 0u;
    uint viewport = floatBitsToUint(head[4].w);
    uint base = (tile.y * across + tile.x) * 32u + 2u * slice;
    for (uint type = 0u; type < 2u; ++type)
    {
        uint bits = clusters[base + type];
        while (bits != 0u)
        {
            uint light = uint(findLSB(bits));
            bits &= bits - 1u;
            sum += ClusteredLight((2u * viewport + type) * 32u + light, type, world, n);
        }
    }
    target = vec4(colour.rgb * sum, colour.a);
}
)";
} // namespace

void AddLitSurfaceAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name))
{
    constexpr u32 kKey = 8;
    const std::string setName = "litsurface_set8";
    SGfxShaderSet set;
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", kLitSurfaceVertex,
                                    {{"POSITION", 0, 0}, {"NORMAL", 0, 1}}, {{0, 1, 1}});
    set.hashes[0] = static_cast<u32>(symbol(kLitSurfaceVertex));
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", kLitSurfacePixel, {},
                                    {{0, 0, 0}, {0, 1, 1}, {0, 5, 5}, {0, 7, 7}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2},
                                     {1, 3, 3}, {1, 4, 4}, {1, 5, 5}});
    set.hashes[4] = static_cast<u32>(symbol(kLitSurfacePixel));
    // Pixel slots: the two shadow arrays, then the four buffers the lighting manager and the shadow system name.
    set.inputs[4] = {PoolInput(symbol("k_shadow_map_cascade"), 0), PoolInput(symbol("k_shadow_map"), 1)};
    u16 slot = 2;
    for (const char* buffer : {"k_clustered_lights", "k_light_clusters", "k_primary_light", "k_shadow_slot_params"})
    {
        SGfxShaderInput input = PoolInput(symbol(buffer), slot++);
        input.type = 9;
        set.inputs[4].push_back(input);
    }
    set.permutationKey = kKey;
    set.asset = symbol(setName.c_str());
    set.material = symbol("litsurface");
    SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
    WriteShaderSet(set, &files.primary, &files.gpu);
    assets->push_back(std::move(files));

    SGfxMaterial material;
    material.type = 1;
    for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
        material.parameters.emplace_back(symbol(channel), 1.0f);
    material.permutations.emplace_back(kKey, symbol(setName.c_str()));
    SGfxAssetFiles materialFiles{"CGMaterialResource", "litsurface", {}, {}, false};
    WriteMaterial(material, &materialFiles.primary);
    assets->push_back(std::move(materialFiles));
}

std::vector<SGfxGlslSource> LitSurfaceGlsl()
{
    return {{"litsurface_vs", EGfxStage::Vertex, kLitSurfaceVertex},
            {"litsurface_ps", EGfxStage::Pixel, kLitSurfacePixel}};
}
} // namespace NZyrEngine
