#pragma once

#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
// The debug GUI's programs in the engine's archive: the standalone shaders "imgui_vs" (positions through the
// row-major transform of constant slot 0, texture coordinates and the vertex colour of four normalised bytes passed
// on; inputs POSITION, TEXCOORD, COLOR at locations 0-2) and "imgui_ps" (the vertex colour times the texture of
// pixel slot 0).
void AddGuiAssets(std::vector<SGfxAssetFiles>* assets);
// The GUI's vertex and pixel GLSL.
const char* GuiVertexGlsl();
const char* GuiPixelGlsl();
} // namespace NZyrEngine
