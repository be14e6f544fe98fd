#pragma once

#include "base/types.h"

// What the GUI needs of the window, display and graphics layers, as two small interfaces: the services used at
// start-up and per frame (display size, font texture, draw-data entry, system cursor), and the render pass's raw
// interface and buffers that NZyrGui::Render draws into. The graphics layer implements both; tests give stand-ins.
namespace NZyrGui
{
using NZyrEngine::f32;
using NZyrEngine::i32;
using NZyrEngine::i64;
using NZyrEngine::u32;
using NZyrEngine::u64;
using NZyrEngine::u8;

// Engine texture format code of 8-bit-per-channel RGBA (the font atlas's pixels).
constexpr u32 kFontTextureFormat = 9;
// Name of the global texture binding the GUI shaders read the font atlas from.
constexpr const char* kFontTextureBinding = "k_gui_font_map";
// Symbol of the draw-data entry the GUI acquires at start-up.
constexpr const char* kGuiDrawDataSymbol = "imgui";

class CGuiGraphics
{
public:
    virtual ~CGuiGraphics() = default;
    // The display's size in pixels; false while there is no display.
    virtual bool GetDisplaySize(u32* width, u32* height) = 0;
    // The graphics settings' display-mode value (1: non-square pixels may need correcting).
    virtual i32 GetDisplayMode() = 0;
    // The ratio (output resolution / largest mode of its monitor) per axis, for display mode 1; (1, 1) when unknown.
    virtual void GetResolutionRatio(f32* x, f32* y) = 0;
    // Creates a 2-D texture of format code, with the given RGBA pixels, under a debug name; null on failure.
    virtual void* CreateTexture(u32 width, u32 height, u32 format, const u8* pixels, const char* debugName) = 0;
    // Releases a texture made by CreateTexture; null is ignored.
    virtual void ReleaseTexture(void* texture) = 0;
    // Binds a texture under a global binding name for the shaders (null unbinds).
    virtual void SetGlobalTexture(const char* binding, void* texture) = 0;
    // Finds or creates the draw-data entry of symbol, raising its count; returns its handle.
    virtual i64 AcquireDrawData(const char* symbol) = 0;
    // Lowers the count of a draw-data entry, destroying it at zero.
    virtual void ReleaseDrawData(i64 handle) = 0;
    // True: the window hides the system cursor over its client area; false restores it.
    virtual void SetHideCursorInClient(bool hide) = 0;
    // True while the frame renders for a VR headset (every viewport then maps to the whole target).
    virtual bool IsVrEnabled() = 0;
};

// The GUI render pass's raw interface and buffers.
class CGuiRenderTarget
{
public:
    virtual ~CGuiRenderTarget() = default;
    // Makes what the pass needs before a frame is drawn (on the rendering thread); false: nothing is drawn this
    // frame. A target that needs nothing answers true.
    virtual bool PrepareDraw() { return true; }
    // Gives back what PrepareDraw made (before the graphics device goes).
    virtual void ReleaseDraw() {}
    // Capacities of the pass's vertex buffer (vertices) and index buffer (indices).
    virtual u64 GetVertexCapacity() = 0;
    virtual u64 GetIndexCapacity() = 0;
    // Bytes of one index of the index buffer (2 or 4).
    virtual u32 GetIndexSize() = 0;
    // Maps both buffers for writing, discarding their contents (each aligned to its element size); false when either
    // cannot be mapped.
    virtual bool MapBuffers(void** vertices, void** indices) = 0;
    virtual void UnmapBuffers() = 0;
    // Writes the 4 x 4 transform (row-major) into both transform slots of the pass's constant block.
    virtual void SetTransform(const f32 (&matrix)[16]) = 0;
    // Writes the vertex offset into the constant block and binds it to the vertex and pixel stages.
    virtual void SetVertexOffset(u32 offset) = 0;
    // Binds the pass's shaders, input layout, triangle lists, depth-stencil 0, rasterizer 2, blend 7, vertex buffer
    // and the GUI sampler, after clearing the input assembler.
    virtual void BeginPipeline() = 0;
    // Binds a texture to the pixel shader.
    virtual void SetTexture(void* texture) = 0;
    // Sets the scissor rectangle in target pixels.
    virtual void SetScissor(i32 x, i32 y, i32 width, i32 height) = 0;
    // Draws count indices from startIndex with baseVertex added, indices of indexSize bytes.
    virtual void DrawIndexed(u32 count, u32 startIndex, i32 baseVertex, u32 indexSize) = 0;
    // Sets the GPU viewport in pixels (depth range 0 to 1).
    virtual void SetViewport(f32 x, f32 y, f32 width, f32 height) = 0;
    // Resets the scissor to the whole target, unbinds the pass's resources and forgets cached bindings.
    virtual void EndPipeline() = 0;
};
} // namespace NZyrGui
