#pragma once

#include "gs/bound_state_cache.h"
#include "gs/graphics_context.h"

#include <initializer_list>

namespace NZyrEngine
{
// A vertex shader with the code it was made from (input layouts are matched against it).
struct SGVertexShaderObject
{
    IGsShader* data;
    const void* bytecode;
    u32 bytecodeSize;
    // Set by the device object cache.
    u32 key;
};

// The three queries of a GPU timer: the disjoint query that gives the frequency, the start and end timestamps.
struct SGGpuTimer
{
    IGsQuery* disjoint;
    IGsQuery* start;
    IGsQuery* end;
};

struct SGSwapChain;

// Engine topology codes: 0 point list, 1 line list, 3 line strip, 4 triangle list, 5 triangle strip, 11-42 patch
// lists of (code − 10) control points, 43 undefined; 2 and 6-10 have no device topology.
constexpr u32 kTopologyTriangleList = 4;
// Index-format code of 16-bit indices; every other code means 32-bit.
constexpr u32 kIndexFormat16 = 2;

// The wrapper through which every draw, dispatch, binding, clear and copy reaches a device context. It caches
// the input-assembler bindings (layout, index buffer, topology, vertex buffers) and the constant buffers bound to
// the vertex and pixel stages, so rebinding the same object issues no call; BeginFrame clears the context and
// forgets all of them, keeping cache and context consistent. One thread at a time; the shader creators use the
// free-threaded device and may run on loading threads.
class CGRenderTargetSet;

class CGRawInterface
{
public:
    static constexpr u32 kConstantSlots = 8;
    static constexpr u32 kVertexStreams = 4;
    // Most views a clear binds.
    static constexpr u32 kMaxClearViews = 84;
    static constexpr u32 kMaxUavs = 8;

    IGsContext* context = nullptr;
    // The target set between its Begin and End on this context.
    const CGRenderTargetSet* currentTargetSet = nullptr;
    IGsResource* vertexConstantBuffers[kConstantSlots] = {};
    IGsResource* pixelConstantBuffers[kConstantSlots] = {};
    // Shaders, views and samplers bound by draw bindings (see SGBoundStateCache).
    SGBoundStateCache boundState;

    // Shader creation from a stage's code on gContext's device: 0, or the code of the reported failure
    // ("device->Create<Stage>Shader(header, headersize, nullptr, &shader.data)"). A malformed code blob fails with
    // E_INVALIDARG.
    static ErrCode CreateVertexShader(const void* header, u64 headersize, SGVertexShaderObject* shader);
    static ErrCode CreateHullShader(const void* header, u64 headersize, IGsShader** shader);
    static ErrCode CreateDomainShader(const void* header, u64 headersize, IGsShader** shader);
    static ErrCode CreateGeometryShader(const void* header, u64 headersize, IGsShader** shader);
    static ErrCode CreatePixelShader(const void* header, u64 headersize, IGsShader** shader);
    static ErrCode CreateComputeShader(const void* header, u64 headersize, IGsShader** shader);

    // Wraps a context (null: none) whose state is as made: every cache starts again from the empty state, so
    // that nothing cached for an earlier context skips a call on this one.
    void Attach(IGsContext* wrapped);

    // Draws vertexCount vertices from vertex 0 (inline: the hot path of every draw).
    void Draw(u32 vertexCount) { context->Draw(vertexCount, 0); }
    // Sets the index buffer, then draws from base vertex 0.
    void DrawIndexed(u32 indexCount, IGsResource* indexBuffer, u32 indexFormat, u32 startIndex = 0);
    void DrawIndexedInstanced(u32 indexCount, IGsResource* indexBuffer, u32 indexFormat, u32 instanceCount,
                              u32 startIndex);
    void DrawIndexedInstancedIndirect(IGsResource* arguments, IGsResource* indexBuffer, u32 indexFormat,
                                      u32 argumentOffset);
    void DrawInstancedIndirect(IGsResource* arguments, u32 argumentOffset);
    void Dispatch(u32 x, u32 y, u32 z);
    void DispatchIndirect(IGsResource* arguments, u32 offset);

    void SetVertexShader(const SGVertexShaderObject* shader);
    void ClearVertexShader();
    void SetPixelShader(IGsShader* shader);
    void ClearPixelShader();
    void SetGeometryShader(IGsShader* shader);
    void ClearGeometryShader();
    void SetComputeShader(IGsShader* shader);
    // Binds vertex, hull and domain shaders together.
    void SetTessellationShaders(const SGVertexShaderObject* vertex, IGsShader* hull, IGsShader* domain);
    void ClearTessellationShaders();
    // Binds views to a stage from a start slot.
    void SetShaderResources(EGsStage stage, u32 start, std::initializer_list<IGsView*> views);
    void SetShaderResourceArray(EGsStage stage, u32 start, u32 count, IGsView* const* views);
    // Binds count (at most 84) null views from slot 0.
    void ClearShaderResources(EGsStage stage, u32 count);
    // Binds null to the shader-resource slots the engine uses in the pixel or the vertex stage (its 57 and the
    // volume-light textures of lit particle draws, through kVolumeTextureSlotEnd) and to its 16 sampler slots.
    void UnbindPixelStage() { UnbindStage(EGsStage::Pixel); }
    void UnbindVertexStage() { UnbindStage(EGsStage::Vertex); }
    void UnbindStage(EGsStage stage);
    void SetSamplers(EGsStage stage, u32 start, std::initializer_list<IGsState*> samplers);
    // The per-stage forms: views or samplers of one stage from a start slot, as many as given.
    void SetVertexShaderResource(u32 slot, IGsView* view) { SetShaderResources(EGsStage::Vertex, slot, {view}); }
    template <typename... TViews> void SetVertexShaderResources(u32 start, TViews*... views)
    {
        SetShaderResources(EGsStage::Vertex, start, {static_cast<IGsView*>(views)...});
    }
    void ClearVertexShaderResources(u32 count) { ClearShaderResources(EGsStage::Vertex, count); }
    template <typename... TSamplers> void SetVertexSamplers(u32 start, TSamplers*... samplers)
    {
        SetSamplers(EGsStage::Vertex, start, {static_cast<IGsState*>(samplers)...});
    }
    void SetHullShaderResource(u32 slot, IGsView* view) { SetShaderResources(EGsStage::Hull, slot, {view}); }
    void ClearHullShaderResources(u32 count) { ClearShaderResources(EGsStage::Hull, count); }
    template <typename... TViews> void SetDomainShaderResources(u32 start, TViews*... views)
    {
        SetShaderResources(EGsStage::Domain, start, {static_cast<IGsView*>(views)...});
    }
    void ClearDomainShaderResources(u32 count) { ClearShaderResources(EGsStage::Domain, count); }
    template <typename... TSamplers> void SetDomainSamplers(u32 start, TSamplers*... samplers)
    {
        SetSamplers(EGsStage::Domain, start, {static_cast<IGsState*>(samplers)...});
    }
    void SetPixelShaderResource(u32 slot, IGsView* view) { SetShaderResources(EGsStage::Pixel, slot, {view}); }
    template <typename... TViews> void SetPixelShaderResources(u32 start, TViews*... views)
    {
        SetShaderResources(EGsStage::Pixel, start, {static_cast<IGsView*>(views)...});
    }
    void SetPixelShaderResourceArray(u32 start, u32 count, IGsView* const* views)
    {
        SetShaderResourceArray(EGsStage::Pixel, start, count, views);
    }
    void ClearPixelShaderResources(u32 count) { ClearShaderResources(EGsStage::Pixel, count); }
    void SetPixelSampler(u32 slot, IGsState* sampler) { SetSamplers(EGsStage::Pixel, slot, {sampler}); }
    template <typename... TSamplers> void SetPixelSamplers(u32 start, TSamplers*... samplers)
    {
        SetSamplers(EGsStage::Pixel, start, {static_cast<IGsState*>(samplers)...});
    }
    void SetComputeShaderResource(u32 slot, IGsView* view) { SetShaderResources(EGsStage::Compute, slot, {view}); }
    template <typename... TViews> void SetComputeShaderResources(u32 start, TViews*... views)
    {
        SetShaderResources(EGsStage::Compute, start, {static_cast<IGsView*>(views)...});
    }
    void ClearComputeShaderResources(u32 count) { ClearShaderResources(EGsStage::Compute, count); }
    template <typename... TSamplers> void SetComputeSamplers(u32 start, TSamplers*... samplers)
    {
        SetSamplers(EGsStage::Compute, start, {static_cast<IGsState*>(samplers)...});
    }

    // Compute views from a start slot; with resetCounters every hidden counter becomes 0.
    void SetComputeUAVs(u32 start, u32 count, IGsView* const* views, bool resetCounters);
    void SetComputeUAV(u32 slot, IGsView* view);
    // count (at most 8) null compute views from slot 0.
    void ClearComputeUAVs(u32 count);

    // One render target, no depth.
    void SetRenderTarget(IGsView* view);
    void SetRenderTargets2(IGsView* view0, IGsView* view1);
    // count (at most 8) null targets, no depth.
    void ClearRenderTargets(u32 count);
    // One viewport and the scissor rectangle over it.
    void SetViewport(u32 x, u32 y, u32 width, u32 height, f32 minDepth, f32 maxDepth);
    void SetScissor(u32 x, u32 y, u32 width, u32 height);
    // Sets the device topology of an engine topology code (cached).
    void SetPrimitiveTopology(u32 code);
    // No input layout, no index buffer, no vertex buffers, topology 0, through the caches.
    void ClearInputAssembler();
    void SetInputLayoutCached(IGsState* layout);
    void SetIndexBufferCached(IGsResource* buffer, u32 format);
    void SetTopologyCached(u32 topology);
    void ClearVertexBuffers();
    // Binds four vertex streams: the slots whose buffer, offset or stride differ from what is bound form one range
    // from the lowest to the highest, bound in one call; nothing is called when none differs.
    void SetVertexBuffersCached(IGsResource* const buffers[kVertexStreams], const u32 offsets[kVertexStreams],
                                const u32 strides[kVertexStreams]);

    void ClearRenderTargetView(IGsView* view, f32 red, f32 green, f32 blue, f32 alpha);
    void ClearUAVUint(IGsView* view, u32 value);
    void CopyResource(IGsResource* destination, IGsResource* source);
    // Copies between the resources behind two views.
    void CopyViewResource(IGsView* destination, IGsView* source);
    void CopyToResource(IGsResource* destination, IGsView* source);
    void CopyStructureCount(IGsResource* destination, u32 offset, IGsView* source);
    // Copies one whole subresource (mip + slice × the texture's mip count, for each texture) from a texture into
    // the texture behind a view.
    void CopySubresource(IGsResource* source, IGsView* destination, u32 sourceSlice, u32 sourceMip,
                         u32 destinationSlice, u32 destinationMip);
    // Does nothing here: a hook around the use of a render target.
    void TouchRenderTarget(IGsView*) {}

    // The start of a frame: clears the context and every cache; with copyFlag and a swap chain (and no VR frame)
    // copies texel (0, 0) of the 1 × 1 black texture into the back buffer.
    void BeginFrame(const SGSwapChain* swapChain, bool copyFlag);
    // Forgets the renderer's cached bindings: the constant buffers of both stages and the draw bindings' shaders,
    // views and samplers.
    void InvalidateStateCache();
    // Forgets the draw bindings' pixel-stage views only (the next draw rebinds them).
    void ForgetPixelShaderResources();

    // The predefined blend, rasterizer and depth-stencil states, then the six standard samplers on gContext's
    // device: 0, or the code of the first sampler that failed (reported; the samplers before it stay).
    static ErrCode CreateStandardSamplers();
    // Releases the predefined states and the standard samplers. 0.
    static ErrCode ReleaseStandardSamplers();
    // Fills the 18 blend states, the 4 rasterizer pairs and the 13 depth-stencil entries (a state the device
    // refuses stays null and binds the device default).
    static void CreatePredefinedStates();
    static void ReleasePredefinedStates();
    // Binds predefined blend state index (0-17) with blend factor (1, 1, 1, 1) and every sample.
    void SetBlendState(u32 index);
    // Binds a blend state object with blend factor (1, 1, 1, 1) and every sample.
    void SetBlendStateObject(IGsState* state);
    // Binds the wireframe or the solid rasterizer state of predefined pair index (0-3).
    void SetRasterizerState(u32 index, u32 wireframe);
    // Binds predefined depth-stencil entry index (0-12) with its stencil reference.
    void SetDepthStencilState(u32 index);
    static ErrCode CreateGpuTimer(SGGpuTimer* timer);
    static void ReleaseGpuTimer(SGGpuTimer* timer);
    void BeginGpuTimer(SGGpuTimer* timer);
    void EndGpuTimer(SGGpuTimer* timer);
    // Milliseconds between the timer's two timestamps; 0 when data does not come within about a second per
    // query, when the interval was disjoint, when the frequency is 0 or the end lies before the start.
    f32 ReadGpuTimer(SGGpuTimer* timer);

private:
    IGsState* m_inputLayout = nullptr;
    IGsResource* m_indexBuffer = nullptr;
    u32 m_indexFormat = 0;
    u32 m_topology = 0;
    // The bound vertex streams; a buffer of 1 stands for "unknown" and matches nothing.
    IGsResource* m_vertexBuffers[kVertexStreams] = {};
    u32 m_vertexOffsets[kVertexStreams] = {};
    u32 m_vertexStrides[kVertexStreams] = {};
};

// Width and height of the 2-D texture behind a view; a null view writes nothing.
void GetTextureSize(IGsView* view, u32* width, u32* height);
// The same and the sample code: 4 for 16 samples, 3 for 8, 2 for 4, 1 for 2, 0 otherwise.
void GetTextureSizeAndSamples(IGsView* view, u32* width, u32* height, u32* sampleCode);

// ⌈n ÷ d⌉ in unsigned arithmetic, for thread-group counts.
constexpr u32 DivRoundUp(u32 d, u32 n)
{
    return (n + d - 1) / d;
}

// Device topology of an engine topology code; −1 for a code without one.
i32 TopologyOfCode(u32 code);

// The process-wide raw interface of the immediate context.
CGRawInterface* GetDefaultRawInterface();
} // namespace NZyrEngine
