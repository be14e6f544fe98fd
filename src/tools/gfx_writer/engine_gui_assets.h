#pragma once

#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
// The debug GUI's programs in the engine's archive: the standalone shaders "imgui_vs" (positions through the
// row-major transform of constant slot 0, texture coordinates and the vertex colour of four normalised bytes passed
// on; inputs POSITION, TEXCOORD, COLOR at locations 0-2) and "imgui_ps" (the vertex colour times the texture of
// pixel slot 0);
// - the pointer's 2-D material "cursor_arrow" (type 7, alpha blending) with its shader set "cursor_arrow_set8"
//   (sprite vertices through the 2-D pass's projection, the first matrix of the pass constants at slot 2; the
//   texture "image" at pixel slot 0 times the vertex colour) and its texture "cursor_arrow_image", a 32 x 32 white
//   arrow in a black rim, tip at the top left, transparent around it.
// symbol hashes names as the engine does.
void AddGuiAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name));
// Edge of the arrow's image in texels, and the sprite permutation key of its material.
constexpr u32 kCursorEdge = 32;
constexpr u32 kCursorPermutation = 8;
// The arrow's texels, RGBA8 rows from the top.
std::vector<u8> CursorArrowTexels();
// The GUI's vertex and pixel GLSL.
const char* GuiVertexGlsl();
const char* GuiPixelGlsl();
// The pointer's sprite GLSL.
const char* CursorVertexGlsl();
const char* CursorPixelGlsl();
} // namespace NZyrEngine
