#include "tools/gfx_writer/engine_pass_assets.h"

#include <cstdio>
#include <string>

// The light-effect materials "lightshaft", "airlight" and "volumelight" with every permutation the light effects
// ask for, one GLSL source each whose variant is a define. Both stages read the pass constants (slot 2) and the
// effect's own block (slot 3); the pixel stages state their formula so tests can compute the pixels on the CPU:
// - light shaft (the cone mesh through the block's world matrix): colour × (1 − the fragment's distance to the
//   light over the cone's slant length, clamped to [0, 1]); the gobo variants (key bit 0x20) also multiply by
//   "k_gobo_texture" (pixel slot 0) at the fragment's place through the block's shadow matrix: p = shadowMatrix ×
//   world position, uv = (p.x / p.w × 0.5 + 0.5, 0.5 − p.y / p.w × 0.5); the shadowed variants (0x10) draw as
//   the unshadowed ones, since these draws are given no shadow atlas;
// - air light (a point light's sphere through the world matrix; a directional light's quad as it is, in clip
//   space at depth 0): colour × airLightParam, alpha 1;
// - volumetric light (the box's world corners, vertex i at corner i): colour × the length of the pixel's view ray
//   inside the box (from the near plane on) over the box's diagonal, clamped to 1.
// Also the "proceduralparticle" material (keys 8 and 0x100008, alpha blended) of the procedural particle grids:
// its vertex stage reads their camera-space POSITION (location 0), TEXCOORD (location 1) and COLOR (location 2,
// the particle state's colour bytes red, green, blue, alpha) and puts the position through the projection matrix of the draw's own block
// (slot 3, a mat4 in the engine's row-vector order); the pixel is the vertex colour.
namespace NZyrEngine
{
namespace
{
const char* const kPassConstants = R"(layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
)";

// The 564-byte block of shafts and volumes up to its colour (the shadow-map index after it is not read).
const char* const kShaftBlock = R"(layout(std140, binding = 3) uniform ShaftConstants
{
    mat4 world;
    float slantLength;
    float constA;
    float constC;
    float constD;
    mat4 shadowMatrix;
    vec4 lightPosition;
    vec4 lightDirection;
    vec4 shape;
    vec4 volumeAxis2;
    vec4 volumeAxis1;
    float stepScale;
    float stepCount;
    float offsetSum;
    float parameterA;
    float coneCos;
    float parameterB;
    float quality;
    float falloff;
    float unused256;
    float offset;
    float constB;
    float fadeInFloor;
    vec3 fadeStart;
    float fadeOutFloor;
    vec3 fadeEnd;
    vec4 fadeRamps;
    vec4 planes[6];
    vec4 corners[8];
    vec4 colour;
};
)";

// The 128-byte block of air lights.
const char* const kAirBlock = R"(layout(std140, binding = 3) uniform AirConstants
{
    mat4 world;
    vec3 lightPosition;
    float airLightParam;
    vec3 lightDirection;
    float fadeInFloor;
    vec3 colour;
    float fadeOutFloor;
    vec4 fadeRamps;
};
)";

// The world position of the vertex goes on to the pixel stage. EFFECT 1 shaft, 2 point air light, 3 directional
// air light, 4 volume.
const char* const kEffectVertexMain = R"(layout(location = 0) in vec3 position;
layout(location = 0) out vec3 worldPosition;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
#if EFFECT == 3
    worldPosition = position;
    gl_Position = vec4(position.xy, 0.0, 1.0);
#else
#if EFFECT == 4
    vec4 placed = vec4(corners[gl_VertexID & 7].xyz, 1.0);
#else
    vec4 placed = world * vec4(position, 1.0);
#endif
    worldPosition = placed.xyz;
    gl_Position = viewProjection[0] * placed;
#endif
}
)";

const char* const kEffectPixelMain = R"(layout(location = 0) in vec3 worldPosition;
layout(location = 0) out vec4 target;
#if GOBO
layout(binding = 0) uniform sampler2D gobo;
#endif
#if EFFECT == 4
// The world point under the pixel at clip depth z (0 the near plane, 1 the far one).
vec3 Unproject(float z)
{
    vec2 ndc = vec2(gl_FragCoord.x * targetSize.z * 2.0 - 1.0, 1.0 - gl_FragCoord.y * targetSize.w * 2.0);
    vec4 p = inverse(viewProjection[0]) * vec4(ndc, z, 1.0);
    return p.xyz / p.w;
}
#endif
void main()
{
#if EFFECT == 1
    float along = slantLength > 0.0 ? distance(worldPosition, lightPosition.xyz) / slantLength : 1.0;
    target = colour * (1.0 - clamp(along, 0.0, 1.0));
#if GOBO
    vec4 p = shadowMatrix * vec4(worldPosition, 1.0);
    vec2 uv = vec2(p.x / p.w * 0.5 + 0.5, 0.5 - p.y / p.w * 0.5);
    target.rgb *= texture(gobo, uv).rgb;
#endif
#elif EFFECT == 2 || EFFECT == 3
    target = vec4(colour * airLightParam, 1.0);
#else
    vec3 a = Unproject(0.0);
    vec3 b = Unproject(1.0);
    float t0 = 0.0;
    float t1 = 1.0;
    for (int i = 0; i < 6; ++i)
    {
        // Inside is the side of each face plane that holds the box's centre.
        float side = dot(planes[i].xyz, lightPosition.xyz) - planes[i].w < 0.0 ? -1.0 : 1.0;
        float fa = side * (dot(planes[i].xyz, a) - planes[i].w);
        float fb = side * (dot(planes[i].xyz, b) - planes[i].w);
        if (fa < 0.0 && fb < 0.0)
            t1 = -1.0;
        else if (fa < 0.0)
            t0 = max(t0, fa / (fa - fb));
        else if (fb < 0.0)
            t1 = min(t1, fa / (fa - fb));
    }
    float diagonal = 0.0;
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j)
            diagonal = max(diagonal, distance(corners[i].xyz, corners[j].xyz));
    float inside = max(t1 - t0, 0.0) * distance(a, b);
    target = colour * (diagonal > 0.0 ? min(inside / diagonal, 1.0) : 0.0);
#endif
}
)";

const char* const kParticleVertex = R"(#version 450
layout(std140, binding = 3) uniform ParticleConstants { mat4 projection; };
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 tint;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    uv = texcoord;
    tint = colour;
    gl_Position = projection * vec4(position, 1.0);
}
)";
const char* const kParticlePixel = R"(#version 450
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 tint;
layout(location = 0) out vec4 target;
void main() { target = tint; }
)";

std::string EffectGlsl(u32 effect, bool pixel, bool gobo = false)
{
    return "#version 450\n#define EFFECT " + std::to_string(effect) + "\n#define GOBO " + (gobo ? "1" : "0") +
           "\n" + kPassConstants +
           (effect == 2 || effect == 3 ? kAirBlock : kShaftBlock) + (pixel ? kEffectPixelMain : kEffectVertexMain);
}

std::string SetName(const char* material, u32 key)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_set%x", key);
    return std::string(material) + suffix;
}

// The 32-byte record of the gobo's own sampler at slot 0: bilinear, no mips, border addressing (black outside
// the light's projection).
CGfxBytes GoboSamplerRecord()
{
    constexpr u32 kBorder = 1;
    CGfxByteWriter out;
    out.U64(0).U32(kBorder).U32(kBorder).U32(kBorder);
    out.U8(0).U8(12).U8(1).U8(0).F32(0.0f).U8(1).U8(1).U8(0).U8(0);
    return out.bytes;
}

struct SEffectKey
{
    u32 key;
    u32 effect;
    bool gobo = false;
};

// effect 0: the procedural particles.
void AddEffectMaterial(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char*), const char* name,
                       const std::vector<SEffectKey>& keys)
{
    SGfxMaterial material;
    material.type = 2;
    material.blendMode = keys.front().effect == 0 ? 7 : 1;
    for (const SEffectKey& entry : keys)
    {
        const bool particle = entry.effect == 0;
        const std::vector<SGfxBlobBinding> bindings =
            particle ? std::vector<SGfxBlobBinding>{{0, 3, 3}} : std::vector<SGfxBlobBinding>{{0, 2, 2}, {0, 3, 3}};
        std::vector<SGfxBlobInput> inputs = {{"POSITION", 0, 0}};
        if (particle)
        {
            inputs.push_back({"TEXCOORD", 0, 1});
            inputs.push_back({"COLOR", 0, 2});
        }
        const std::string setName = SetName(name, entry.key);
        const std::string vertex = particle ? kParticleVertex : EffectGlsl(entry.effect, false);
        const std::string pixel = particle ? kParticlePixel : EffectGlsl(entry.effect, true, entry.gobo);
        SGfxShaderSet set;
        set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", vertex, inputs, bindings);
        set.hashes[0] = static_cast<u32>(symbol(vertex.c_str()));
        // A stage lists only the blocks and textures its GLSL declares: the particles' pixel stage none, a gobo
        // shaft's also the gobo texture with its sampler.
        std::vector<SGfxBlobBinding> pixelBindings = particle ? std::vector<SGfxBlobBinding>{} : bindings;
        if (entry.gobo)
        {
            pixelBindings.push_back({1, 0, 0});
            set.inputs[4] = {PoolInput(symbol("k_gobo_texture"), 0)};
            set.samplers[4] = {GoboSamplerRecord()};
        }
        set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", pixel, {}, pixelBindings);
        set.hashes[4] = static_cast<u32>(symbol(pixel.c_str()));
        set.permutationKey = entry.key;
        set.asset = symbol(setName.c_str());
        set.material = symbol(name);
        SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
        WriteShaderSet(set, &files.primary, &files.gpu);
        assets->push_back(std::move(files));
        material.permutations.emplace_back(entry.key, set.asset);
    }
    SGfxAssetFiles files{"CGMaterialResource", name, {}, {}, false};
    WriteMaterial(material, &files.primary);
    assets->push_back(std::move(files));
}
} // namespace

void AddLightEffectPassAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name))
{
    constexpr u32 kBase = 0x8, kVr = 0x100000;
    std::vector<SEffectKey> shaft, air, volume;
    for (u32 vr : {0u, kVr})
    {
        // Shafts: the quality tier (none, 1, 2, 3), the shadowed bit and the gobo bit.
        for (u32 tier : {0u, 0x1000u, 0x2000u, 0x8000u})
            for (u32 shadowed : {0u, 0x10u})
                for (u32 gobo : {0u, 0x20u})
                    shaft.push_back({kBase | tier | shadowed | gobo | vr, 1, gobo != 0});
        air.push_back({kBase | 0x10 | vr, 2});
        air.push_back({kBase | 0x20 | vr, 3});
        // Volumes: outside, inside and just outside.
        for (u32 variant : {0u, 0x10u, 0x20u})
            volume.push_back({kBase | variant | vr, 4});
    }
    AddEffectMaterial(assets, symbol, "lightshaft", shaft);
    AddEffectMaterial(assets, symbol, "airlight", air);
    AddEffectMaterial(assets, symbol, "volumelight", volume);
    AddEffectMaterial(assets, symbol, "proceduralparticle", {{kBase, 0}, {kBase | kVr, 0}});
}

std::vector<SGfxGlslSource> LightEffectPassGlsl()
{
    std::vector<SGfxGlslSource> sources;
    const char* const names[4] = {"lightshaft", "airlight_point", "airlight_directional", "volumelight"};
    for (u32 effect = 1; effect <= 4; ++effect)
    {
        sources.push_back({std::string(names[effect - 1]) + "_vs", EGfxStage::Vertex, EffectGlsl(effect, false)});
        sources.push_back({std::string(names[effect - 1]) + "_ps", EGfxStage::Pixel, EffectGlsl(effect, true)});
    }
    sources.push_back({"lightshaft_gobo_ps", EGfxStage::Pixel, EffectGlsl(1, true, true)});
    sources.push_back({"proceduralparticle_vs", EGfxStage::Vertex, kParticleVertex});
    sources.push_back({"proceduralparticle_ps", EGfxStage::Pixel, kParticlePixel});
    return sources;
}
} // namespace NZyrEngine
