#pragma once

#include "gs/gpu_buffer.h"
#include "gs/raw_interface.h"
#include "gs/standalone_shader.h"
#include "gui/gui_graphics.h"

// The GUI render pass on the graphics device: dynamic vertex and index buffers the GUI's draw data is uploaded
// into, a constant block with the transform, the GUI's programs and the predefined states it draws with. Textures
// the GUI hands over are shader-resource views (IGsView*). Rendering thread only.
namespace NZyrGui
{
class CGsGuiRenderTarget : public CGuiRenderTarget
{
public:
    // Bytes of the constant block: the 4 x 4 transform (row-major), then the vertex offset in a 16-byte row.
    static constexpr NZyrEngine::u32 kConstantBytes = 80;
    // Vertex layout: position (2 floats), texture coordinates (2 floats), colour (4 normalised bytes).
    static constexpr NZyrEngine::u32 kVertexBytes = 20;

    CGsGuiRenderTarget() = default;
    ~CGsGuiRenderTarget() override;
    CGsGuiRenderTarget(const CGsGuiRenderTarget&) = delete;
    CGsGuiRenderTarget& operator=(const CGsGuiRenderTarget&) = delete;

    // Makes the buffers for vertexCapacity vertices and indexCapacity 32-bit indices and the input layout of the
    // vertex program; draws go through raw (the default raw interface when null). The programs stay the caller's.
    // False, nothing kept, when an argument is missing or the device refuses a buffer or the layout.
    bool Create(u64 vertexCapacity, u64 indexCapacity, const NZyrEngine::SGVertexShaderObject* vertexShader,
                NZyrEngine::IGsShader* pixelShader, NZyrEngine::CGRawInterface* raw);
    // Loads the GUI's programs "imgui_vs" and "imgui_ps" from the selected archives and makes the pass over them as
    // Create does, with the default raw interface; the programs are then the pass's own. 0 or the first error
    // (nothing kept).
    NZyrEngine::ErrCode CreateFromEngineAssets(u64 vertexCapacity, u64 indexCapacity);
    // Makes the pass from the engine's programs at its first draw (PrepareDraw), and takes the target size from the
    // current canvas's output at every draw.
    void CreateOnFirstDraw(u64 vertexCapacity, u64 indexCapacity);
    // Releases the buffers and the layout (and the programs when they are the pass's own).
    void Release();
    // Size of the target in pixels (the scissor EndPipeline restores).
    void SetTargetSize(u32 width, u32 height);

    // With CreateOnFirstDraw: makes the pass when it does not exist yet (a failure is reported once) and takes the
    // output's size. Otherwise true when the pass exists.
    bool PrepareDraw() override;
    // Release.
    void ReleaseDraw() override;
    u64 GetVertexCapacity() override;
    u64 GetIndexCapacity() override;
    u32 GetIndexSize() override;
    bool MapBuffers(void** vertices, void** indices) override;
    void UnmapBuffers() override;
    void SetTransform(const f32 (&matrix)[16]) override;
    void SetVertexOffset(u32 offset) override;
    void BeginPipeline() override;
    void SetTexture(void* texture) override;
    void SetScissor(i32 x, i32 y, i32 width, i32 height) override;
    void DrawIndexed(u32 count, u32 startIndex, i32 baseVertex, u32 indexSize) override;
    void SetViewport(f32 x, f32 y, f32 width, f32 height) override;
    void EndPipeline() override;

private:
    // Releases the buffers and the layout, keeping the programs.
    void ReleaseBuffers();
    // Writes the constant block from its CPU copy and binds it to both stages.
    void UploadConstants();

    NZyrEngine::CGRawInterface* m_raw = nullptr;
    NZyrEngine::CGBuffer m_vertices;
    NZyrEngine::CGBuffer m_indices;
    NZyrEngine::CGBuffer m_constants;
    NZyrEngine::IGsState* m_layout = nullptr;
    const NZyrEngine::SGVertexShaderObject* m_vertexShader = nullptr;
    NZyrEngine::IGsShader* m_pixelShader = nullptr;
    u64 m_vertexCapacity = 0;
    u64 m_indexCapacity = 0;
    f32 m_block[kConstantBytes / 4] = {};
    u32 m_width = 0;
    u32 m_height = 0;
    bool m_mapped = false;
    // The engine's programs, loaded by CreateFromEngineAssets.
    NZyrEngine::CGStandaloneShader m_ownVertex;
    NZyrEngine::CGStandaloneShader m_ownPixel;
    // Capacities of the pass made at the first draw (0: not asked), and whether making it failed already.
    u64 m_deferredVertices = 0;
    u64 m_deferredIndices = 0;
    bool m_deferredFailed = false;
};
} // namespace NZyrGui
