#include "tools/gfx_writer/engine_pass_assets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Positions through the first view-projection matrix of the pass constants (the engine's rows are the columns
// GLSL reads, so the product is matrix × column vector here).
const char* const kPositionVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = viewProjection[0] * vec4(position, 1.0); }
)";
// The same with the vertex normal passed on.
const char* const kNormalVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 0) out vec3 worldNormal;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    worldNormal = normal;
    gl_Position = viewProjection[0] * vec4(position, 1.0);
}
)";
// Vertex normals packed into [0, 1] for the normals target.
const char* const kNormalPixel = R"(#version 450
layout(location = 0) in vec3 worldNormal;
layout(location = 0) out vec4 target;
void main() { target = vec4(normalize(worldNormal) * 0.5 + 0.5, 1.0); }
)";
// The alternate-effects mask.
const char* const kMaskPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";
// No motion of its own: the velocity of still geometry.
const char* const kStillVelocityPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(0.0); }
)";
// The material's colour (its first four parameters, constant slot 7).
const char* const kMaterialColourPixel = R"(#version 450
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

struct SMaterialSpec
{
    const char* name;
    std::vector<u32> keys;
    bool normals;
    const char* pixel; // null: no pixel stage
    bool colourParameters;
    u16 type;
    u16 blendMode;
};

const SMaterialSpec kMaterials[] = {
    {"depthonly", {8}, false, nullptr, false, 1, 16},
    {"altfxdraw", {8}, false, kMaskPixel, false, 1, 0},
    {"prepass", {8}, true, kNormalPixel, false, 1, 0},
    {"velocity", {8}, false, kStillVelocityPixel, false, 1, 0},
    {"lightshaft", {8}, false, kMaterialColourPixel, true, 2, 1},
    {"volumelight", {8}, false, kMaterialColourPixel, true, 2, 1},
    {"airlight", {0x18, 0x28}, false, kMaterialColourPixel, true, 2, 1},
};

// A 32-bit device-object-cache key of a stage's code.
u32 CodeKey(u64 (*symbol)(const char*), const char* glsl)
{
    return static_cast<u32>(symbol(glsl));
}

std::string KeyedName(const char* material, u32 key)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_set%x", key);
    return std::string(material) + suffix;
}

// A mask of edge × edge texels: white where inside(x, y) holds for the texel centre in [−1, 1]², else black.
template <typename TInside> std::vector<u8> Mask(u32 edge, TInside inside)
{
    std::vector<u8> rgba(static_cast<u64>(edge) * edge * 4);
    for (u32 y = 0; y < edge; ++y)
        for (u32 x = 0; x < edge; ++x)
        {
            const f64 u = (2.0 * x + 1.0) / edge - 1.0;
            const f64 v = (2.0 * y + 1.0) / edge - 1.0;
            const u8 value = inside(u, v) ? 255 : 0;
            u8* texel = &rgba[(static_cast<u64>(y) * edge + x) * 4];
            texel[0] = texel[1] = texel[2] = texel[3] = value;
        }
    return rgba;
}

// Inside a regular polygon of n sides inscribed in the radius-0.95 circle, one vertex straight up.
bool InsidePolygon(f64 u, f64 v, u32 sides)
{
    const f64 pi = std::acos(-1.0);
    const f64 angle = std::atan2(u, -v);
    const f64 sector = 2.0 * pi / sides;
    const f64 local = std::fmod(angle + 2.0 * pi, sector) - sector / 2.0;
    const f64 apothem = 0.95 * std::cos(pi / sides);
    return std::hypot(u, v) * std::cos(local) <= apothem;
}

SGfxAssetFiles TextureAsset(const char* name, const std::vector<u8>& rgba, u32 edge, u32 mips)
{
    SGfxAssetFiles files{"CGTextureResource", name, {}, {}, true};
    CGfxBytes packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), edge, edge, mips, mips), &files.primary, &files.gpu, &packfile);
    return files;
}
} // namespace

std::vector<SGfxAssetFiles> WriteEnginePassAssets(u64 (*symbol)(const char* name))
{
    std::vector<SGfxAssetFiles> assets;
    for (const SMaterialSpec& spec : kMaterials)
    {
        SGfxMaterial material;
        material.type = spec.type;
        material.blendMode = spec.blendMode;
        if (spec.colourParameters)
            for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
                material.parameters.emplace_back(symbol(channel), 1.0f);
        for (u32 key : spec.keys)
        {
            const std::string setName = KeyedName(spec.name, key);
            SGfxShaderSet set;
            const char* vertex = spec.normals ? kNormalVertex : kPositionVertex;
            std::vector<SGfxBlobInput> inputs = {{"POSITION", 0, 0}};
            if (spec.normals)
                inputs.push_back({"NORMAL", 0, 1});
            set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", vertex, inputs, {{0, 2, 2}});
            set.hashes[0] = CodeKey(symbol, vertex);
            if (spec.pixel != nullptr)
            {
                set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", spec.pixel, {},
                                                spec.colourParameters ? std::vector<SGfxBlobBinding>{{0, 7, 7}}
                                                                      : std::vector<SGfxBlobBinding>{});
                set.hashes[4] = CodeKey(symbol, spec.pixel);
            }
            set.permutationKey = key;
            set.asset = symbol(setName.c_str());
            set.material = symbol(spec.name);
            SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
            WriteShaderSet(set, &files.primary, &files.gpu);
            assets.push_back(std::move(files));
            material.permutations.emplace_back(key, symbol(setName.c_str()));
        }
        SGfxAssetFiles files{"CGMaterialResource", spec.name, {}, {}, false};
        WriteMaterial(material, &files.primary);
        assets.push_back(std::move(files));
    }

    constexpr u32 kBokehEdge = 64;
    constexpr u32 kBokehMips = 7;
    const struct
    {
        const char* name;
        u32 sides; // 0: circle; 1: cross; 4: square (edge-on)
    } bokeh[] = {{"bokeh_circle", 0},   {"bokeh_nonagon", 9},  {"bokeh_octagon", 8}, {"bokeh_heptagon", 7},
                 {"bokeh_hex", 6},      {"bokeh_pentagon", 5}, {"bokeh_cross", 1},   {"bokeh_square", 4}};
    for (const auto& shape : bokeh)
    {
        const std::vector<u8> rgba = Mask(kBokehEdge, [&](f64 u, f64 v) {
            if (shape.sides == 0)
                return std::hypot(u, v) <= 0.95;
            if (shape.sides == 1)
                return (std::fabs(u) <= 0.25 && std::fabs(v) <= 0.95) || (std::fabs(v) <= 0.25 && std::fabs(u) <= 0.95);
            if (shape.sides == 4)
                return std::fabs(u) <= 0.8 && std::fabs(v) <= 0.8;
            return InsidePolygon(u, v, shape.sides);
        });
        assets.push_back(TextureAsset(shape.name, rgba, kBokehEdge, kBokehMips));
    }

    // The iris: full light at the centre falling smoothly to a quarter at the rim.
    constexpr u32 kIrisEdge = 32;
    std::vector<u8> iris(static_cast<u64>(kIrisEdge) * kIrisEdge * 4);
    for (u32 y = 0; y < kIrisEdge; ++y)
        for (u32 x = 0; x < kIrisEdge; ++x)
        {
            const f64 r = std::min(1.0, std::hypot((2.0 * x + 1.0) / kIrisEdge - 1.0, (2.0 * y + 1.0) / kIrisEdge - 1.0));
            const u8 value = static_cast<u8>(255.0 * (1.0 - 0.75 * r * r * (3.0 - 2.0 * r)));
            u8* texel = &iris[(static_cast<u64>(y) * kIrisEdge + x) * 4];
            texel[0] = texel[1] = texel[2] = value;
            texel[3] = 255;
        }
    assets.push_back(TextureAsset("iris_irradiance", iris, kIrisEdge, 6));

    // The 8 × 8 ordered-dither thresholds (i + 0.5) / 64, i the texel's place in the recursive Bayer order.
    std::vector<u8> dither(8 * 8 * 4);
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x)
        {
            u32 order = 0;
            // The finest level's 2 × 2 place is the most significant digit: 0 2 / 3 1.
            for (u32 bit = 0; bit < 3; ++bit)
            {
                const u32 xb = (x >> bit) & 1;
                const u32 yb = (y >> bit) & 1;
                order = order * 4 + (((xb ^ yb) << 1) | yb);
            }
            const u8 value = static_cast<u8>((order * 2 + 1) * 255 / 128);
            u8* texel = &dither[(y * 8 + x) * 4];
            texel[0] = texel[1] = texel[2] = texel[3] = value;
        }
    assets.push_back(TextureAsset("def_alpha_test_grad", dither, 8, 1));
    return assets;
}

std::vector<SGfxGlslSource> EnginePassGlsl()
{
    return {{"position_vs", EGfxStage::Vertex, kPositionVertex},
            {"normal_vs", EGfxStage::Vertex, kNormalVertex},
            {"normal_ps", EGfxStage::Pixel, kNormalPixel},
            {"mask_ps", EGfxStage::Pixel, kMaskPixel},
            {"still_velocity_ps", EGfxStage::Pixel, kStillVelocityPixel},
            {"material_colour_ps", EGfxStage::Pixel, kMaterialColourPixel}};
}
} // namespace NZyrEngine
