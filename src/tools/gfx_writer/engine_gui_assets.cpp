/*
 * Holds the GLSL of the debug GUI and of the pointer, draws the pointer's arrow in code, and turns
 * both into archive assets. AddGuiAssets appends five assets to the caller's list: two standalone
 * shaders, the arrow texture, the shader set that samples it and the material that lists the set.
 * Set and material reach what they use through hashes of names, so each name given to symbol must
 * match the string its asset is filed under. The texels come from CursorArrowTexels, which asks
 * InsideArrow about a texel and its four neighbours.
 */
#include "tools/gfx_writer/engine_gui_assets.h"

namespace NZyrEngine
{
namespace
{
// The constant block is the 4 x 4 transform the GUI writes row by row, then the vertex offset in its own row.
const char* const kGuiVertex = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(std140, row_major, binding = 0) uniform GuiConstants { mat4 transform; uvec4 vertexOffset; };
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec2 vUv;
layout(location = 1) out vec4 vColour;
void main()
{
    vUv = uv;
    vColour = colour;
    gl_Position = transform * vec4(position, 0.0, 1.0);
}
)";
const char* const kGuiPixel = R"(#version 450
layout(binding = 0) uniform sampler2D guiTexture;
layout(location = 0) in vec2 vUv;
layout(location = 1) in vec4 vColour;
layout(location = 0) out vec4 colour;
void main() { colour = vColour * texture(guiTexture, vUv); }
)";

// The pointer's sprite programs: sprite vertices (position, texture coordinates, the colour word 0xAARRGGBB
// arriving as the bytes B, G, R, A) through the 2-D pass's projection, the first matrix of the pass constants
// (constant slot 2); the texture times the colour.
const char* const kCursorVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 tint;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    uv = texcoord;
    tint = colour.zyxw;
    gl_Position = viewProjection[0] * vec4(position.xy, 0.0, 1.0);
}
)";
const char* const kCursorPixel = R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 tint;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, uv) * tint; }
)";

// The arrow's outline in texels of its 32 x 32 image, tip at the top left, rows downward.
constexpr f64 kArrow[][2] = {{0, 0}, {0, 25}, {6, 19}, {11, 30}, {15, 28}, {10, 18}, {18, 18}};

// Counts the outline edges that a ray going right from (x, y) crosses; an odd count is inside. For
// the centre (0.5, 1.5) only the left edge (at x = 0) and the diagonal (at x = 1.5) span that row,
// and only the diagonal lies to the right, so one toggle gives true.
bool InsideArrow(f64 x, f64 y)
{
    // Even-odd rule over the outline's edges.
    bool inside = false;
    const u64 n = sizeof kArrow / sizeof kArrow[0];
    for (u64 i = 0, j = n - 1; i < n; j = i++)
    {
        const f64 xi = kArrow[i][0], yi = kArrow[i][1], xj = kArrow[j][0], yj = kArrow[j][1];
        // The first test takes an edge only when its ends lie on different sides of y, which also
        // rules out yi == yj, so the divisor is never zero. The strict comparison on both ends
        // counts a corner shared by two edges once.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
            inside = !inside;
    }
    return inside;
}

SGfxAssetFiles GuiShader(const char* name, EGfxStage stage, const char* glsl, const std::vector<SGfxBlobInput>& inputs,
                         const std::vector<SGfxBlobBinding>& bindings)
{
    SGfxAssetFiles files{"CGStandaloneShaderResource", name, {}, {}, true};
    WriteStandaloneShader(WriteShaderBlob(stage, name, glsl, inputs, bindings), static_cast<u8>(stage), true,
                          &files.primary, &files.gpu);
    return files;
}
} // namespace

const char* GuiVertexGlsl()
{
    return kGuiVertex;
}

const char* GuiPixelGlsl()
{
    return kGuiPixel;
}

std::vector<u8> CursorArrowTexels()
{
    std::vector<u8> rgba(static_cast<u64>(kCursorEdge) * kCursorEdge * 4, 0);
    // Neighbours at -1 or kCursorEdge count as outside, so arrow texels in column 0 become rim.
    const auto inside = [](i32 x, i32 y) {
        return x >= 0 && y >= 0 && x < static_cast<i32>(kCursorEdge) && y < static_cast<i32>(kCursorEdge) &&
               InsideArrow(x + 0.5, y + 0.5);
    };
    for (i32 y = 0; y < static_cast<i32>(kCursorEdge); ++y)
        for (i32 x = 0; x < static_cast<i32>(kCursorEdge); ++x)
        {
            if (!inside(x, y))
                continue;
            // White inside a black rim: texels with a neighbour outside the arrow.
            const bool rim = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
            u8* texel = &rgba[(static_cast<u64>(y) * kCursorEdge + static_cast<u64>(x)) * 4];
            texel[0] = texel[1] = texel[2] = rim ? 0 : 255;
            texel[3] = 255;
        }
    return rgba;
}

void AddGuiAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name))
{
    // An input ends with its GLSL location. A binding is the kind (0 constants, 1 texture), the
    // engine's slot and the GLSL binding number.
    assets->push_back(GuiShader("imgui_vs", EGfxStage::Vertex, kGuiVertex,
                                {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}, {"COLOR", 0, 2}}, {{0, 0, 0}}));
    assets->push_back(GuiShader("imgui_ps", EGfxStage::Pixel, kGuiPixel, {}, {{1, 0, 0}}));

    SGfxAssetFiles texture{"CGTextureResource", "cursor_arrow_image", {}, {}, true};
    CGfxBytes packfile;
    const std::vector<u8> texels = CursorArrowTexels();
    WriteTexture(MakeRgba8Texture(texels.data(), kCursorEdge, kCursorEdge, 1, 1), &texture.primary, &texture.gpu,
                 &packfile);
    assets->push_back(std::move(texture));

    // Stages, hashes and inputs share one index: 0 is the vertex stage, 4 the pixel stage. The
    // hashes are the low 32 bits of symbol applied to the GLSL text itself, so they follow the
    // source.
    SGfxShaderSet set;
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "cursor_arrow_vs", kCursorVertex,
                                    {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}, {"COLOR", 0, 2}}, {{0, 2, 2}});
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "cursor_arrow_ps", kCursorPixel, {}, {{1, 0, 0}});
    set.hashes[0] = static_cast<u32>(symbol(kCursorVertex));
    set.hashes[4] = static_cast<u32>(symbol(kCursorPixel));
    SGfxShaderInput image;
    image.inputName = symbol("image");
    image.textureAsset = symbol("cursor_arrow_image");
    set.inputs[4].push_back(image);
    set.permutationKey = kCursorPermutation;
    set.asset = symbol("cursor_arrow_set8");
    SGfxAssetFiles setFiles{"CGShaderSetResource", "cursor_arrow_set8", {}, {}, true};
    WriteShaderSet(set, &setFiles.primary, &setFiles.gpu);
    assets->push_back(std::move(setFiles));

    // The key and name listed here must equal the set's permutationKey and asset, since that pair
    // is the material's link to the set. Only a primary part is written, hence the false flag
    // where the other assets pass true.
    SGfxMaterial material;
    material.type = 7;
    material.blendMode = 7;
    material.permutations = {{kCursorPermutation, symbol("cursor_arrow_set8")}};
    SGfxAssetFiles materialFiles{"CGMaterialResource", "cursor_arrow", {}, {}, false};
    WriteMaterial(material, &materialFiles.primary);
    assets->push_back(std::move(materialFiles));
}

const char* CursorVertexGlsl()
{
    return kCursorVertex;
}

const char* CursorPixelGlsl()
{
    return kCursorPixel;
}
} // namespace NZyrEngine
