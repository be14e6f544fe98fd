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

void AddGuiAssets(std::vector<SGfxAssetFiles>* assets)
{
    assets->push_back(GuiShader("imgui_vs", EGfxStage::Vertex, kGuiVertex,
                                {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}, {"COLOR", 0, 2}}, {{0, 0, 0}}));
    assets->push_back(GuiShader("imgui_ps", EGfxStage::Pixel, kGuiPixel, {}, {{1, 0, 0}}));
}
} // namespace NZyrEngine
