#pragma once

#include "containers/array.h"
#include "gs/draw_lists.h"
#include "gs/gpu_buffer.h"
#include "gs/shader_set.h"
#include "gs/texture_resource.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTexture;

// UI lists per view: 1, 2 and 0 are drawn in the view's transparent pass, 3 in its 2-D pass, 4 (of view 0 only)
// after it.
constexpr u32 kUIListsPerView = 5;
constexpr u32 kUIConstantBytes = 208;
constexpr u32 kUIConstantSlot = 3;
constexpr u32 kUIMaxVertices = 16000;
constexpr u32 kUIMaxIndices = 24000;
constexpr u32 kUIVertexBytes = 20;

// One UI batch: the target it renders into (null: the pass's own), its transform, parameters and textures, and
// its range of the shared UI index buffer.
struct SGUIBatch
{
    IGsView* renderTarget = nullptr;
    f32 transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Pixel-stage textures 1 to 4, and texture 0.
    IGsView* textures[4] = {};
    f32 parameters[4][4] = {};
    IGsView* firstTexture = nullptr;
    u32 indexCount = 0;
    u32 startIndex = 0;
    u32 parameterWord = 0;
};

// Draws the UI's batches from five lists per view with one constant buffer (208 bytes at slot 3), one structured
// vertex buffer of 16,000 20-byte vertices the vertex shader reads, one index buffer of 24,000 16-bit indices,
// the GUI programs ("gui_vs", "gui_ps", and "gui_stereo_vs", "gui_stereo_ps" for the headset) and the
// "common_white" texture. Batches rendering into their own targets clear them once when the list first switches
// to them; those targets' mips are made again after the 2-D pass. Rendering thread only.
class CGUIRenderer
{
public:
    CGBuffer constantBuffer;
    CGBuffer vertexBuffer;
    CGBuffer indexBuffer;
    CGTexture white;
    CResourceInstanceT<CGStandaloneShaderResource> shaderInstances[4];
    SGVertexShaderObject vertexShaders[2] = {};
    IGsShader* pixelShaders[2] = {};

    CGUIRenderer() = default;
    ~CGUIRenderer();
    CGUIRenderer(const CGUIRenderer&) = delete;
    CGUIRenderer& operator=(const CGUIRenderer&) = delete;

    // Makes the three buffers and views × 5 empty lists (what was there before is released first).
    void CreateBuffers(u32 views);
    // Loads and makes the GUI programs (the stereo pair while rendering for the headset) and loads and activates
    // the white texture, from the selected archive; the first failure's code.
    ErrCode LoadShaders();
    // Draws list n of a view when it holds batches; lists 3 and 4 always with the plain programs, one instance. A
    // batch whose indices pass the 24,000 of the index buffer is skipped.
    void DrawList(CGRawInterface* raw, u32 view, u32 list);
    // Makes again the mip chains of the registered render textures.
    void GenerateTargetMips(CGRawInterface* raw);
    // Releases the lists, buffers, programs and white texture; an error unloading the last is reported and
    // returned.
    ErrCode Release();

    // For the UI layer: appends a batch to list n of a view and answers it for filling (null past the lists).
    SGUIBatch* AddBatch(u32 view, u32 list);
    // For the UI layer: registers a render texture whose mips are made again after the 2-D pass (once each).
    void RegisterMipTarget(CGRenderTexture* texture);
    // Empties every list (at the end of a frame).
    void ClearLists();
    u32 GetViewCount() const { return m_views; }
    u64 GetBatchCount(u32 view, u32 list) const;

private:
    struct SList
    {
        CGDrawList order;
        std::vector<SGUIBatch> batches;
    };
    SList* FindList(u32 view, u32 list);

    std::unique_ptr<SList[]> m_lists;
    u32 m_views = 0;
    std::vector<CGRenderTexture*> m_mipTargets;
    bool m_stereoLoaded = false;
};

// The canvas's UI renderer while its resources exist (null otherwise).
CGUIRenderer* GetCurrentUIRenderer();
void SetCurrentUIRenderer(CGUIRenderer* renderer);
} // namespace NZyrEngine
