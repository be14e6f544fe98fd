/*
 * Implements the device and its immediate context on OpenGL, along with 2D texture creation and
 * readback. The device turns descriptions and shader blobs into GL objects. The context mostly
 * records what is set and turns it into GL bindings when a draw or dispatch comes. Each draw goes
 * through PrepareDraw, which finds or makes a program pipeline, binds the slots its shaders read
 * and updates the vertex array, and ends in FinishDraw. Dirty flags, object serials and a blend
 * key let repeated draws skip GL calls, so code that changes the same GL state elsewhere must also
 * invalidate these records.
 */
#include "gs/platform/gl_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Timestamps count nanoseconds.
constexpr u64 kGlTimestampFrequency = 1000000000;

// The table is indexed by the stage's value, so its order has to follow EGsStage, and the value
// must be below kGsStageCount.
GLenum GlStage(EGsStage stage)
{
    constexpr GLenum kStages[kGsStageCount] = {GL_VERTEX_SHADER,   GL_TESS_CONTROL_SHADER, GL_TESS_EVALUATION_SHADER,
                                               GL_GEOMETRY_SHADER, GL_FRAGMENT_SHADER,     GL_COMPUTE_SHADER};
    return kStages[static_cast<u32>(stage)];
}

// Same order as the table in GlStage. GraphicsPipeline turns its loop index into a stage and looks
// up the bit here, so the two must stay in step.
GLbitfield GlStageBit(EGsStage stage)
{
    constexpr GLbitfield kBits[kGsStageCount] = {GL_VERTEX_SHADER_BIT,   GL_TESS_CONTROL_SHADER_BIT,
                                                 GL_TESS_EVALUATION_SHADER_BIT, GL_GEOMETRY_SHADER_BIT,
                                                 GL_FRAGMENT_SHADER_BIT, GL_COMPUTE_SHADER_BIT};
    return kBits[static_cast<u32>(stage)];
}

// GL's primitive mode of a device topology, with the control points of a patch list; false without one.
bool GlPrimitive(u32 topology, GLenum* mode, GLint* patchPoints)
{
    // patchPoints is written for patch lists alone; for the other topologies the caller's value
    // stays. Nothing is written when the result is false.
    switch (topology)
    {
    case 1:
        *mode = GL_POINTS;
        return true;
    case 2:
        *mode = GL_LINES;
        return true;
    case 3:
        *mode = GL_LINE_STRIP;
        return true;
    case 4:
        *mode = GL_TRIANGLES;
        return true;
    case 5:
        *mode = GL_TRIANGLE_STRIP;
        return true;
    default:
        // Patch lists occupy 32 consecutive values, one for each number of control points from 1
        // to 32. The value kGsTopologyFirstPatchList + 2, for example, gives patches of 3 points.
        if (topology >= kGsTopologyFirstPatchList && topology < kGsTopologyFirstPatchList + 32)
        {
            *mode = GL_PATCHES;
            *patchPoints = static_cast<GLint>(topology - kGsTopologyFirstPatchList + 1);
            return true;
        }
        return false;
    }
}

// Owns a linked GL program and a copy of the blob's binding table. The copy is needed because the
// parsed blob is a local of the creating method and is gone once that returns.
class CGlShader : public TGsRefCounted<IGsShader>
{
public:
    CGlShader(EGsStage stage, GLuint program, std::string name, const SGsShaderBlob& blob, bool streamOutput = false)
        : m_stage(stage), m_program(program), m_name(name), m_bindingCount(blob.bindingCount),
          m_streamOutput(streamOutput)
    {
        // Copies just the used entries, so Binding must be asked for an index below BindingCount.
        // The count must not exceed kShaderBlobMaxBindings, the size of the array.
        for (u32 i = 0; i < m_bindingCount; ++i)
            m_bindings[i] = blob.bindings[i];
    }
    ~CGlShader() override
    {
        CGlThreadScope scope;
        glDeleteProgram(m_program);
    }
    EGsStage GetStage() const override { return m_stage; }
    const char* GetName() const override { return m_name.c_str(); }
    GLuint Program() const { return m_program; }
    // Where each slot the code reads is bound in GL.
    u32 BindingCount() const { return m_bindingCount; }
    const SGsBlobBinding& Binding(u32 i) const { return m_bindings[i]; }
    // A geometry stage made for stream output: a vertex program whose outputs transform feedback captures.
    bool IsStreamOutput() const { return m_streamOutput; }

private:
    EGsStage m_stage;
    GLuint m_program;
    std::string m_name;
    u32 m_bindingCount;
    SGsBlobBinding m_bindings[kShaderBlobMaxBindings];
    bool m_streamOutput;
};

// A timestamp query owns a GL query object. Other kinds keep the name 0 and have no GL object
// behind them; GetData answers the disjoint kind from a constant.
class CGlQuery : public TGsRefCounted<IGsQuery>
{
public:
    explicit CGlQuery(u32 kind) : m_kind(kind)
    {
        if (kind == kGsQueryTimestamp)
            glCreateQueries(GL_TIMESTAMP, 1, &m_name);
    }
    ~CGlQuery() override
    {
        if (m_name != 0)
            glDeleteQueries(1, &m_name);
    }
    u32 GetQueryKind() const override { return m_kind; }
    GLuint Name() const { return m_name; }
    // Set by the context's End; until then GetData refuses the query.
    bool m_ended = false;

private:
    u32 m_kind;
    GLuint m_name = 0;
};

// Binds the slots a shader reads at the GL bindings its table names: constant buffers as uniform buffers,
// structured and raw views as shader storage, typed buffer views as buffer textures (read) or images (written),
// each texture slot with the sampler of the same slot.
void BindGlShaderSlots(const CGlShader& shader, u32 stage, const SGsGlSlots& slots)
{
    // The table gives two numbers for each entry: slot indexes the device's slot arrays for this
    // stage, glBinding is the GL unit or index. Slots the shader doesn't list are left out,
    // whatever is set there.
    for (u32 i = 0; i < shader.BindingCount(); ++i)
    {
        const SGsBlobBinding& binding = shader.Binding(i);
        switch (binding.kind)
        {
        case EGsBindingKind::ConstantBuffer:
        {
            // The cast gives null for an empty slot as well as for a resource that is no buffer,
            // and both bind buffer 0.
            auto* buffer = dynamic_cast<CGlBuffer*>(slots.constants[stage][binding.slot]);
            glBindBufferBase(GL_UNIFORM_BUFFER, binding.glBinding, buffer != nullptr ? buffer->Name() : 0);
            break;
        }
        case EGsBindingKind::Texture:
        {
            // The object's kind is checked as well as the pointer. Anything but a sampler binds
            // sampler 0, which makes GL use the texture's own sampling parameters.
            auto* sampler = static_cast<CGlState*>(slots.samplers[stage][binding.slot]);
            glBindSampler(binding.glBinding,
                          sampler != nullptr && sampler->m_kind == EGsStateKind::Sampler ? sampler->m_sampler : 0);
            IGsView* view = slots.views[stage][binding.slot];
            if (auto* bufferView = dynamic_cast<CGlBufferView*>(view))
            {
                // A view with a texture is a typed one. Structured and raw views have none and are
                // bound as a byte range of shader storage, so the shader sees element 0 at the
                // view's first element.
                if (bufferView->m_texture != 0)
                    glBindTextureUnit(binding.glBinding, bufferView->m_texture);
                else
                    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding.glBinding, bufferView->m_buffer->Name(),
                                      static_cast<GLintptr>(bufferView->m_offset),
                                      static_cast<GLsizeiptr>(bufferView->m_size));
            }
            else if (auto* textureView = dynamic_cast<CGlView*>(view))
                glBindTextureUnit(binding.glBinding, textureView->Texture()->Name());
            else
                glBindTextureUnit(binding.glBinding, 0);
            break;
        }
        case EGsBindingKind::UnorderedAccess:
        {
            // A texture's unordered-access view is an image of its one mip (every layer of an array or a volume).
            if (auto* image = dynamic_cast<CGlView*>(slots.unordered[binding.slot]);
                image != nullptr && image->m_imageFormat != 0)
            {
                // The layered argument is true for targets other than the two plain 2D ones, so
                // the shader can address each layer; a plain 2D image has a single layer.
                const GLenum target = image->Texture()->Target();
                glBindImageTexture(binding.glBinding, image->Texture()->Name(), 0,
                                   target != GL_TEXTURE_2D && target != GL_TEXTURE_2D_MULTISAMPLE ? GL_TRUE : GL_FALSE,
                                   0, GL_READ_WRITE, image->m_imageFormat);
                break;
            }
            auto* bufferView = dynamic_cast<CGlBufferView*>(slots.unordered[binding.slot]);
            if (bufferView == nullptr)
                break;
            if (bufferView->m_texture != 0)
                glBindImageTexture(binding.glBinding, bufferView->m_texture, 0, GL_FALSE, 0, GL_READ_WRITE,
                                   bufferView->m_textureFormat);
            else
                glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding.glBinding, bufferView->m_buffer->Name(),
                                  static_cast<GLintptr>(bufferView->m_offset),
                                  static_cast<GLsizeiptr>(bufferView->m_size));
            // The counter uses the same binding number as the data. This does not clash, because
            // GL numbers atomic counter bindings and shader storage bindings separately.
            if (bufferView->m_counter != 0)
                glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, binding.glBinding, bufferView->m_counter);
            break;
        }
        }
    }
}

// Holds the state that device calls set and draws consume. Render and depth targets are referenced
// while set. Shaders, views, samplers, buffers and streams are stored as plain pointers, so their
// owners must keep them alive until they are replaced or ClearState runs.
class CGlContext : public TGsRefCounted<IGsContext>
{
public:
    // The pipeline made here serves the compute stage. The vertex array has no attributes; draws
    // without an input layout use it, since core-profile GL draws need some vertex array bound.
    CGlContext()
    {
        glCreateProgramPipelines(1, &m_pipeline);
        glCreateVertexArrays(1, &m_vertexArray);
    }
    ~CGlContext() override
    {
        glDeleteProgramPipelines(1, &m_pipeline);
        // Deletes the cached graphics pipelines, which the context owns.
        ForgetGraphicsPipelines();
        glDeleteVertexArrays(1, &m_vertexArray);
        if (m_multiTarget != 0)
            glDeleteFramebuffers(1, &m_multiTarget);
        if (m_depthClear != 0)
            glDeleteFramebuffers(1, &m_depthClear);
        ReleaseTargets();
    }

    // Resets both sides together: the recorded state and the GL state that setters change at once.
    // Clearing one without the other would let a later comparison skip a needed GL call.
    void ClearState() override
    {
        glUseProgramStages(m_pipeline, GL_ALL_SHADER_BITS, 0);
        m_topology = kGsTopologyUndefined;
        ReleaseTargets();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        m_layoutArray = 0;
        m_layoutSerial = 0;
        m_layoutPerVertex = false;
        // Forgetting what was bound makes the next draw set its streams and index buffer afresh.
        m_boundInput = SBoundInput{};
        for (GLuint unit = 0; unit < kGsMaxSamplerSlots; ++unit)
            glBindSampler(unit, 0);
        m_slots = SGsGlSlots{};
        std::fill(std::begin(m_streams), std::end(m_streams), SStream{});
        m_indexBuffer = nullptr;
        std::fill(std::begin(m_shaders), std::end(m_shaders), nullptr);
        std::fill(std::begin(m_streamTargets), std::end(m_streamTargets), nullptr);
        ApplyGlRasterizer(nullptr);
        // Must come before ApplyBlend. With the key still valid, a match would skip the GL calls
        // and the reset would rest on the old record.
        m_blendKnown = false;
        ApplyBlend(nullptr, nullptr, 0xFFFFFFFFu);
        ApplyGlDepthStencil(nullptr, 0);
        glViewport(0, 0, 0, 0);
        m_bindingsDirty = true;
    }
    void IASetPrimitiveTopology(u32 topology) override { m_topology = topology; }
    // A state of another kind counts as no layout, and draws then use the context's empty vertex
    // array. The serial identifies the layout's array to BindVertexInput.
    void IASetInputLayout(IGsState* layout) override
    {
        auto* gl = static_cast<CGlState*>(layout);
        const bool isLayout = gl != nullptr && gl->m_kind == EGsStateKind::InputLayout;
        m_layoutArray = isLayout ? gl->VertexArray() : 0;
        m_layoutSerial = isLayout ? gl->m_serial : 0;
        m_layoutPerVertex = isLayout;
        // One attribute with an instance step is enough to clear the flag. Moving a stream's
        // offset into the first vertex would shift per-vertex data but not per-instance data.
        // Testing isLayout first keeps a null layout from being read.
        for (u32 i = 0; isLayout && i < gl->m_attributes.size(); ++i)
            m_layoutPerVertex = m_layoutPerVertex && gl->m_attributes[i].divisor == 0;
    }
    // The input-assembly setters leave m_bindingsDirty alone. BindVertexInput runs for each draw
    // and finds changes to buffers, offsets and strides by itself.
    void IASetIndexBuffer(IGsResource* buffer, u32 format, u32 offset) override
    {
        m_indexBuffer = dynamic_cast<CGlBuffer*>(buffer);
        // Any format other than the 16-bit one is read as 32-bit indices. DrawIndexedInstanced
        // derives the index size from this type.
        m_indexType = format == kGsFormatR16Uint ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
        m_indexOffset = offset;
    }
    void IASetVertexBuffers(u32 start, u32 count, IGsResource* const* buffers, const u32* strides,
                            const u32* offsets) override
    {
        // Streams past the last slot are dropped. A null array clears the matching part of each
        // stream in the range, so null buffers unbind while other slots keep what they had.
        for (u32 i = 0; i < count && start + i < kGsMaxVertexStreams; ++i)
        {
            SStream& stream = m_streams[start + i];
            stream.buffer = buffers != nullptr ? dynamic_cast<CGlBuffer*>(buffers[i]) : nullptr;
            stream.stride = strides != nullptr ? strides[i] : 0;
            stream.offset = offsets != nullptr ? offsets[i] : 0;
        }
    }
    void SetShader(EGsStage stage, IGsShader* shader) override
    {
        // A null shader empties the stage.
        auto* gl = static_cast<CGlShader*>(shader);
        // The graphics stages are put together into a pipeline at the next draw; the compute stage lives in the
        // context's own pipeline.
        if (stage == EGsStage::Compute)
            glUseProgramStages(m_pipeline, GL_COMPUTE_SHADER_BIT, gl != nullptr ? gl->Program() : 0);
        // Recorded for the compute stage too, since ApplyBindings reads the binding table from
        // here.
        m_shaders[static_cast<u32>(stage)] = gl;
        m_bindingsDirty = true;
    }
    void SetShaderResources(EGsStage stage, u32 start, u32 count, IGsView* const* views) override
    {
        // The range is cut at the table's end and a null array clears it. GL is not called: the
        // views reach their units when a shader that reads them is next drawn or dispatched with.
        for (u32 i = 0; i < count && start + i < kGsGlTextureSlots; ++i)
            m_slots.views[static_cast<u32>(stage)][start + i] = views != nullptr ? views[i] : nullptr;
        m_bindingsDirty = true;
    }
    void SetSamplers(EGsStage stage, u32 start, u32 count, IGsState* const* samplers) override
    {
        for (u32 i = 0; i < count && start + i < kGsGlTextureSlots; ++i)
            m_slots.samplers[static_cast<u32>(stage)][start + i] = samplers != nullptr ? samplers[i] : nullptr;
        m_bindingsDirty = true;
    }
    void SetConstantBuffers(EGsStage stage, u32 start, u32 count, IGsResource* const* buffers) override
    {
        // Storing the pointers is enough; BindGlShaderSlots casts them and binds 0 for whatever is
        // not a GL buffer.
        for (u32 i = 0; i < count && start + i < kGsGlConstantSlots; ++i)
            m_slots.constants[static_cast<u32>(stage)][start + i] = buffers != nullptr ? buffers[i] : nullptr;
        m_bindingsDirty = true;
    }
    void SetUnorderedAccessViews(u32 start, u32 count, IGsView* const* views, const u32* counts) override
    {
        for (u32 i = 0; i < count && start + i < kGsGlUnorderedSlots; ++i)
            m_slots.unordered[start + i] = views != nullptr ? views[i] : nullptr;
        // Unlike the views, the counts take effect at once, written into each view's counter
        // buffer. SetGlStructureCount passes over null views and views without a counter.
        for (u32 i = 0; views != nullptr && counts != nullptr && i < count; ++i)
            SetGlStructureCount(views[i], counts[i]);
        m_bindingsDirty = true;
    }
    // One target draws through its texture's framebuffer; several through the context's own framebuffer with
    // each view's texture at its colour attachment (a null view leaves its attachment empty).
    void OMSetRenderTargets(u32 count, IGsView* const* views, IGsView* depth) override
    {
        ReleaseTargets();
        count = std::min(count, kGsMaxRenderTargets);
        for (u32 i = 0; i < count; ++i)
        {
            m_targets[i] = dynamic_cast<CGlView*>(views[i]);
            if (m_targets[i] != nullptr)
                m_targets[i]->AddRef();
        }
        // A view that was not made for depth is treated as no depth target.
        auto* depthView = dynamic_cast<CGlView*>(depth);
        if (depthView != nullptr && !depthView->IsDepth())
            depthView = nullptr;
        SafeRelease(&m_depthTarget);
        if (depthView != nullptr)
        {
            m_depthTarget = depthView;
            m_depthTarget->AddRef();
        }
        // The cheap path: a single colour target needs no attachment changes, because each texture
        // keeps a framebuffer of its own. Without a target, framebuffer 0 is bound.
        if (count <= 1 && depthView == nullptr)
        {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_targets[0] != nullptr ? m_targets[0]->Texture()->Framebuffer() : 0);
            return;
        }
        if (m_multiTarget == 0)
            glCreateFramebuffers(1, &m_multiTarget);
        // Detaching the combined point empties both depth and stencil. Otherwise, going from a
        // depth-stencil format to a depth-only one would leave the old texture on the stencil
        // point.
        glNamedFramebufferTexture(m_multiTarget, GL_DEPTH_STENCIL_ATTACHMENT, 0, 0);
        if (depthView != nullptr)
            glNamedFramebufferTexture(m_multiTarget, GlDepthAttachment(depthView->Texture()->Desc().format),
                                      depthView->Texture()->Name(), 0);
        GLenum buffers[kGsMaxRenderTargets] = {};
        // Runs over all attachments and not just the first count of them, to detach what a larger
        // earlier set left. After four targets, setting two gives attachments 2 and 3 texture 0
        // and GL_NONE.
        for (u32 i = 0; i < kGsMaxRenderTargets; ++i)
        {
            const GLuint texture = i < count && m_targets[i] != nullptr ? m_targets[i]->Texture()->Name() : 0;
            glNamedFramebufferTexture(m_multiTarget, GL_COLOR_ATTACHMENT0 + i, texture, 0);
            buffers[i] = texture != 0 ? GL_COLOR_ATTACHMENT0 + i : GL_NONE;
        }
        // At least one entry is passed. In a depth-only pass count is 0 and that entry is GL_NONE,
        // so no colour is written.
        glNamedFramebufferDrawBuffers(m_multiTarget, static_cast<GLsizei>(std::max(count, 1u)), buffers);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_multiTarget);
    }
    void RSSetState(IGsState* state) override { ApplyGlRasterizer(static_cast<CGlState*>(state)); }
    void OMSetBlendState(IGsState* state, const f32 factor[4], u32 sampleMask) override
    {
        ApplyBlend(static_cast<CGlState*>(state), factor, sampleMask);
    }
    void OMSetDepthStencilState(IGsState* state, u32 stencilReference) override
    {
        ApplyGlDepthStencil(static_cast<CGlState*>(state), stencilReference);
    }
    void RSSetViewports(u32 count, const SGsViewport* viewports) override
    {
        // An empty list keeps the viewport that is set. Of a longer list the first entry is used.
        if (count == 0)
            return;
        const SGsViewport& v = viewports[0];
        glViewportIndexedf(0, v.x, v.y, v.width, v.height);
        glDepthRangeIndexed(0, v.minDepth, v.maxDepth);
    }
    void RSSetScissorRects(u32 count, const SGsRect* rects) override
    {
        // GL takes a size where the device gives edges: left 10 and right 110 become a width of
        // 100.
        if (count > 0)
            glScissor(rects[0].left, rects[0].top, rects[0].right - rects[0].left, rects[0].bottom - rects[0].top);
    }
    void Draw(u32 vertexCount, u32 startVertex) override
    {
        // The start vertex goes in by pointer because PrepareDraw may raise it. With a stream of
        // stride 16 at offset 160 and start vertex 3, the stream is bound from byte 0 and the draw
        // starts at vertex 13.
        GLenum mode = 0;
        i64 first = startVertex;
        if (!PrepareDraw(&mode, &first))
            return;
        glDrawArrays(mode, static_cast<GLint>(first), static_cast<GLsizei>(vertexCount));
        FinishDraw();
    }
    void DrawIndexed(u32 indexCount, u32 startIndex, i32 baseVertex) override
    {
        // One instance starting at instance 0, so both indexed calls share the same path.
        DrawIndexedInstanced(indexCount, 1, startIndex, baseVertex, 0);
    }
    void DrawIndexedInstanced(u32 indexCount, u32 instanceCount, u32 startIndex, i32 baseVertex,
                              u32 startInstance) override
    {
        GLenum mode = 0;
        i64 base = baseVertex;
        // PrepareDraw has to be the last test. It may begin transform feedback, which FinishDraw
        // ends, so nothing may return between the two.
        if (m_indexBuffer == nullptr || !PrepareDraw(&mode, &base))
            return;
        // GL takes the place in the index buffer as a byte offset passed in a pointer argument.
        // With a buffer offset of 100 and start index 6, 16-bit indices give 100 + 6 * 2 = 112.
        const u64 first = m_indexOffset + static_cast<u64>(startIndex) * (m_indexType == GL_UNSIGNED_SHORT ? 2 : 4);
        glDrawElementsInstancedBaseVertexBaseInstance(mode, static_cast<GLsizei>(indexCount), m_indexType,
                                                      reinterpret_cast<const void*>(static_cast<uintptr_t>(first)),
                                                      static_cast<GLsizei>(instanceCount), static_cast<GLint>(base),
                                                      startInstance);
        FinishDraw();
    }
    void DrawInstanced(u32 vertexCount, u32 instanceCount, u32 startVertex, u32 startInstance) override
    {
        GLenum mode = 0;
        i64 first = startVertex;
        if (!PrepareDraw(&mode, &first))
            return;
        glDrawArraysInstancedBaseInstance(mode, static_cast<GLint>(first), static_cast<GLsizei>(vertexCount),
                                          static_cast<GLsizei>(instanceCount), startInstance);
        FinishDraw();
    }
    void SOSetTargets(u32 count, IGsResource* const* buffers, const u32* offsets) override
    {
        // Targets past count are cleared, so a shorter list fully replaces a longer one.
        for (u32 i = 0; i < kGsMaxStreamOutputTargets; ++i)
        {
            m_streamTargets[i] = i < count && buffers != nullptr ? dynamic_cast<CGlBuffer*>(buffers[i]) : nullptr;
            m_streamOffsets[i] = i < count && offsets != nullptr ? offsets[i] : 0;
        }
    }
    // The argument layouts of the device's indirect draws are GL's indirect commands.
    void DrawIndexedInstancedIndirect(IGsResource* arguments, u32 offset) override
    {
        // No first vertex is given to PrepareDraw: the base vertex lies in the argument buffer
        // where it cannot be adjusted, so the streams are bound at their real offsets.
        auto* buffer = dynamic_cast<CGlBuffer*>(arguments);
        GLenum mode = 0;
        // GL's indirect command has no index-buffer offset: only a buffer bound at offset 0 is drawn.
        if (buffer == nullptr || m_indexBuffer == nullptr || m_indexOffset != 0 || !PrepareDraw(&mode))
            return;
        // While a buffer is bound here GL reads the pointer argument as a byte offset into it. The
        // binding is removed again after the draw.
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffer->Name());
        glDrawElementsIndirect(mode, m_indexType, reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        FinishDraw();
    }
    void DrawInstancedIndirect(IGsResource* arguments, u32 offset) override
    {
        auto* buffer = dynamic_cast<CGlBuffer*>(arguments);
        GLenum mode = 0;
        if (buffer == nullptr || !PrepareDraw(&mode))
            return;
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffer->Name());
        glDrawArraysIndirect(mode, reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        FinishDraw();
    }
    void Dispatch(u32 x, u32 y, u32 z) override
    {
        // A program set by glUseProgram takes precedence over a bound pipeline, so it must be
        // cleared for the pipeline to have effect.
        glUseProgram(0);
        glBindProgramPipeline(m_pipeline);
        // Binds the compute shader's slots on every dispatch; no dirty flag is consulted on this
        // path.
        ApplyBindings(true);
        // The compute bindings share the texture, sampler and buffer units of the graphics stages.
        m_bindingsDirty = true;
        glDispatchCompute(x, y, z);
        // What the dispatch wrote is seen by the buffer copies, maps and draws after it.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
    }
    void DispatchIndirect(IGsResource* arguments, u32 offset) override
    {
        auto* buffer = dynamic_cast<CGlBuffer*>(arguments);
        if (buffer == nullptr)
            return;
        glUseProgram(0);
        glBindProgramPipeline(m_pipeline);
        ApplyBindings(true);
        // The compute bindings share the texture, sampler and buffer units of the graphics stages.
        m_bindingsDirty = true;
        // The arguments are read from this binding point, and the offset passed below counts bytes
        // into the buffer.
        glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, buffer->Name());
        glDispatchComputeIndirect(static_cast<GLintptr>(offset));
        glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
    }
    void ClearRenderTargetView(IGsView* view, const f32 colour[4]) override
    {
        auto* gl = static_cast<CGlView*>(view);
        if (gl == nullptr)
            return;
        // A clear covers the whole view whatever the scissor says.
        const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
        glDisable(GL_SCISSOR_TEST);
        // The texture's own framebuffer is cleared by name, so the targets bound for drawing stay
        // as they are.
        glClearNamedFramebufferfv(gl->Texture()->Framebuffer(), GL_COLOR, 0, colour);
        if (scissor == GL_TRUE)
            glEnable(GL_SCISSOR_TEST);
    }
    void ClearDepthStencilView(IGsView* view, u32 clearFlags, f32 depth, u8 stencil) override
    {
        auto* gl = dynamic_cast<CGlView*>(view);
        if (gl == nullptr || !gl->IsDepth())
            return;
        // A framebuffer kept apart from the drawing ones, so that a clear never disturbs their
        // attachments.
        if (m_depthClear == 0)
            glCreateFramebuffers(1, &m_depthClear);
        // Empties both points first, so that no stencil attachment of an earlier clear stays
        // beside a depth-only texture.
        glNamedFramebufferTexture(m_depthClear, GL_DEPTH_STENCIL_ATTACHMENT, 0, 0);
        glNamedFramebufferTexture(m_depthClear, GlDepthAttachment(gl->Texture()->Desc().format), gl->Texture()->Name(),
                                  0);
        // A clear writes whatever the depth and stencil masks and the scissor say.
        GLboolean depthMask = GL_TRUE;
        // The masks and the scissor switch are read back from GL and restored below, because later
        // draws still count on the values the depth-stencil and rasterizer states set.
        GLint stencilMask = 0;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        glGetIntegerv(GL_STENCIL_WRITEMASK, &stencilMask);
        const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
        glDisable(GL_SCISSOR_TEST);
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        // Depth and stencil are cleared in one call when both are asked for and present. On a
        // depth-only format the stencil flag is ignored: asking for both clears depth, asking for
        // stencil alone clears nothing.
        const bool hasStencil = IsGlDepthStencilFormat(gl->Texture()->Desc().format);
        if ((clearFlags & kGsClearDepth) != 0 && (clearFlags & kGsClearStencil) != 0 && hasStencil)
            glClearNamedFramebufferfi(m_depthClear, GL_DEPTH_STENCIL, 0, depth, stencil);
        else if ((clearFlags & kGsClearDepth) != 0)
            glClearNamedFramebufferfv(m_depthClear, GL_DEPTH, 0, &depth);
        else if ((clearFlags & kGsClearStencil) != 0 && hasStencil)
        {
            // The GL call reads an int through a pointer, so the byte is widened first instead of
            // passing its address.
            const GLint value = stencil;
            glClearNamedFramebufferiv(m_depthClear, GL_STENCIL, 0, &value);
        }
        glDepthMask(depthMask);
        glStencilMask(static_cast<GLuint>(stencilMask));
        if (scissor == GL_TRUE)
            glEnable(GL_SCISSOR_TEST);
    }
    void ClearUnorderedAccessViewUint(IGsView* view, const u32 values[4]) override
    {
        ClearGlUnorderedView(view, values);
    }
    void CopyResource(IGsResource* destination, IGsResource* source) override
    {
        // CopyGlBuffer returns false unless both resources are buffers; the pair is then tried as
        // textures.
        if (!CopyGlBuffer(destination, source))
            CopyGlTexture(destination, source);
    }
    void CopySubresourceRegion(IGsResource* destination, u32 destinationSubresource, u32 x, u32 y, u32 z,
                               IGsResource* source, u32 sourceSubresource, const SGsBox* box) override
    {
        CopyGlTextureRegion(destination, destinationSubresource, x, y, z, source, sourceSubresource, box);
    }
    // Resolves mip 0 of a multisampled texture into a texture of its size by a blit of their framebuffers.
    void ResolveSubresource(IGsResource* destination, u32 destinationSubresource, IGsResource* source,
                            u32 sourceSubresource, u32) override
    {
        // Both sides must be subresource 0, equal in size and have a usable framebuffer; otherwise
        // nothing is copied. GL asks for equal rectangles when a blit resolves samples.
        auto* to = dynamic_cast<CGlTexture*>(destination);
        auto* from = dynamic_cast<CGlTexture*>(source);
        if (to == nullptr || from == nullptr || destinationSubresource != 0 || sourceSubresource != 0 ||
            to->Desc().width != from->Desc().width || to->Desc().height != from->Desc().height ||
            to->Framebuffer() == 0 || from->Framebuffer() == 0)
            return;
        // Blits are cut by the scissor rectangle, so it is switched off for the copy and then put
        // back.
        const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
        glDisable(GL_SCISSOR_TEST);
        const GLint w = static_cast<GLint>(from->Desc().width);
        const GLint h = static_cast<GLint>(from->Desc().height);
        glBlitNamedFramebuffer(from->Framebuffer(), to->Framebuffer(), 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
        if (scissor == GL_TRUE)
            glEnable(GL_SCISSOR_TEST);
    }
    void CopyStructureCount(IGsResource* destination, u32 offset, IGsView* source) override
    {
        CopyGlStructureCount(destination, offset, source);
    }
    void GenerateMips(IGsView* view) override
    {
        if (view == nullptr)
            return;
        // GetResource hands out a reference, which is given back at the end whether or not the
        // resource was a texture.
        IGsResource* resource = nullptr;
        view->GetResource(&resource);
        if (auto* texture = dynamic_cast<CGlTexture*>(resource); texture != nullptr)
            glGenerateTextureMipmap(texture->Name());
        SafeRelease(&resource);
    }
    GsResult Map(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out) override
    {
        // What is not a texture goes to MapGlBuffer, null included, and is refused there with
        // kGsErrInvalidArg if it is no buffer either.
        if (dynamic_cast<CGlTexture*>(resource) != nullptr)
            return MapGlTexture(resource, subresource, mapKind, out);
        return MapGlBuffer(resource, subresource, mapKind, out);
    }
    void Unmap(IGsResource* resource, u32) override
    {
        // UnmapGlTexture reports whether it dealt with the resource; if not, the buffer path gets
        // it.
        if (!UnmapGlTexture(resource))
            UnmapGlBuffer(resource);
    }
    // Nothing to start: a timestamp is a single point in time, taken by End.
    void Begin(IGsQuery*) override {}
    void End(IGsQuery* query) override
    {
        auto* gl = static_cast<CGlQuery*>(query);
        if (gl == nullptr)
            return;
        // Asks GL to record the time once the commands before it have completed. A query without a
        // GL name is just marked as ended.
        if (gl->Name() != 0)
            glQueryCounter(gl->Name(), GL_TIMESTAMP);
        gl->m_ended = true;
    }
    // Does not wait for the GPU. The result is kGsErrInvalidCall before End, kGsErrInvalidArg for
    // a buffer too small, kGsFalse while the time is not ready and kGsOk once data is written.
    GsResult GetData(IGsQuery* query, void* data, u32 size, u32) override
    {
        auto* gl = static_cast<CGlQuery*>(query);
        if (gl == nullptr || !gl->m_ended)
            return kGsErrInvalidCall;
        if (gl->GetQueryKind() == kGsQueryTimestampDisjoint)
        {
            // Answered without GL: the frequency is the fixed nanosecond rate and the other field
            // is 0.
            if (size < sizeof(SGsTimestampDisjoint))
                return kGsErrInvalidArg;
            *static_cast<SGsTimestampDisjoint*>(data) = SGsTimestampDisjoint{kGlTimestampFrequency, 0};
            return kGsOk;
        }
        if (size < sizeof(u64))
            return kGsErrInvalidArg;
        // Reading GL_QUERY_RESULT before it is available would block until the GPU gets there, so
        // availability is asked first.
        GLint available = 0;
        glGetQueryObjectiv(gl->Name(), GL_QUERY_RESULT_AVAILABLE, &available);
        if (available == 0)
            return kGsFalse;
        GLuint64 value = 0;
        glGetQueryObjectui64v(gl->Name(), GL_QUERY_RESULT, &value);
        *static_cast<u64*>(data) = value;
        return kGsOk;
    }

private:
    // Sets a blend state unless it equals the one this context set last: runs of draws of one material set the
    // same state before each draw, and each setting is some forty GL calls. Nothing else in the device touches
    // the blend, colour-mask or sample-mask state, so the last setting is what GL holds.
    void ApplyBlend(const CGlState* state, const f32 factor[4], u32 sampleMask)
    {
        static constexpr f32 kWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        // Starts zeroed so that two settings without a blend state have equal bytes. The has
        // member keeps such a key apart from that of a state whose description is all zero.
        SBlendKey key{};
        key.has = state != nullptr && state->GetStateKind() == EGsStateKind::Blend ? 1 : 0;
        if (key.has != 0)
            key.desc = state->m_blend;
        // A missing factor is compared as white, so passing null and passing four ones give the
        // same key.
        std::memcpy(key.factor, factor != nullptr ? factor : kWhite, sizeof key.factor);
        key.sampleMask = sampleMask;
        if (m_blendKnown && std::memcmp(&key, &m_blend, sizeof key) == 0)
            return;
        ApplyGlBlend(state, factor, sampleMask);
        m_blend = key;
        m_blendKnown = true;
    }

    // Gives back the one reference held on each target. OMSetRenderTargets calls it before it
    // stores and references the new set.
    void ReleaseTargets()
    {
        for (CGlView*& target : m_targets)
            SafeRelease(&target);
        SafeRelease(&m_depthTarget);
    }
    // Binds the pipeline, what its shaders read and the vertex input; false (nothing to draw) without a topology.
    // With a first vertex (the base vertex of an indexed draw) the streams' offsets may move into it: see
    // BindVertexInput.
    bool PrepareDraw(GLenum* mode, i64* firstVertex = nullptr)
    {
        // Filled for patch lists only, and passed to GL for those alone.
        GLint patchPoints = 0;
        if (!GlPrimitive(m_topology, mode, &patchPoints))
            return false;
        if (*mode == GL_PATCHES)
            glPatchParameteri(GL_PATCH_VERTICES, patchPoints);
        // An input layout brings its own vertex array; without one the context's empty array is
        // used.
        const GLuint vertexArray = m_layoutArray != 0 ? m_layoutArray : m_vertexArray;
        // Nothing bound since the last draw: its pipeline, units and vertex array are still in place.
        if (m_bindingsDirty)
        {
            glUseProgram(0);
            // GraphicsPipeline may drop the whole cache, which resets m_graphicsPipeline and sets
            // the dirty flag. So its result is stored afterwards, and the flag is cleared as the
            // last step of this block.
            m_graphicsPipeline = GraphicsPipeline();
            glBindProgramPipeline(m_graphicsPipeline);
            ApplyBindings(false);
            m_bindingsDirty = false;
        }
        // Runs on every draw, dirty or not, since it keeps its own record of what is bound.
        BindVertexInput(vertexArray, firstVertex);
        glBindVertexArray(vertexArray);
        // Has to come last: while transform feedback is active GL refuses to switch the program or
        // the pipeline.
        BeginStreamOutput(*mode);
        return true;
    }
    // The vertex shift of the bound streams: when the layout reads every stream per vertex and each stream with a
    // buffer sits at the same whole number q of its strides, q (so the stream can be bound from its start and the
    // draw's first vertex moved by q instead), else 0. The moved first vertex must stay a GLint.
    u32 StreamVertexShift(i64 firstVertex) const
    {
        if (m_layoutArray == 0 || !m_layoutPerVertex)
            return 0;
        // The all-ones value means that no stream with a buffer has been seen yet.
        u64 shift = ~0ull;
        for (const SStream& stream : m_streams)
        {
            if (stream.buffer == nullptr)
                continue;
            // Also avoids a division by zero below.
            if (stream.stride == 0)
                return 0;
            // Streams bound from their start (the usual case) need no division.
            const u64 q = stream.offset != 0 ? stream.offset / stream.stride : 0;
            // Tests that the offset is a whole number of strides: offset 8 with stride 16 gives q
            // = 0 and 0 * 16 is not 8, so no shift is made.
            if (q * stream.stride != stream.offset)
                return 0;
            // All streams move by one first vertex, so they must agree. Strides 16 and 12 at
            // offsets 160 and 120 both give 10; with the second at 132 it gives 11 and the shift
            // is 0.
            if (shift != ~0ull && q != shift)
                return 0;
            shift = q;
        }
        // Covers the case of no stream with a buffer, and a sum that would no longer fit the GLint
        // the draw call takes.
        if (shift == ~0ull || firstVertex + static_cast<i64>(shift) > std::numeric_limits<GLint>::max())
            return 0;
        return static_cast<u32>(shift);
    }
    // Gives the vertex array the streams and the index buffer set now, calling GL only for the bindings that differ
    // from what the last draw left on it (recorded by object serials). With firstVertex, a common vertex shift of
    // the streams (StreamVertexShift) is moved into *firstVertex, so draws walking through one buffer change no
    // binding at all.
    void BindVertexInput(GLuint vertexArray, i64* firstVertex)
    {
        // The empty array gets a reserved serial, so that it is never taken for a layout's array
        // or for the unknown value 0.
        const u64 arraySerial = m_layoutArray != 0 ? m_layoutSerial : kOwnArraySerial;
        const bool known = m_boundInput.array == arraySerial;
        if (!known)
        {
            // The record describes one vertex array at a time. When another one is used its
            // contents are unknown, so all its streams and its index buffer are set again.
            m_boundInput = SBoundInput{};
            m_boundInput.array = arraySerial;
        }
        // Indirect draws pass null and get no shift.
        const u32 shift = firstVertex != nullptr ? StreamVertexShift(*firstVertex) : 0;
        if (firstVertex != nullptr)
            *firstVertex += shift;
        // Skipped for the empty array, which has no attributes to read streams. Its index buffer
        // is still set below.
        for (u32 i = 0; m_layoutArray != 0 && i < kGsMaxVertexStreams; ++i)
        {
            const SStream& stream = m_streams[i];
            // Serial 0 stands for an empty slot. Serials are compared, not GL names, because GL
            // may hand the name of a deleted buffer to a new one.
            const u64 serial = stream.buffer != nullptr ? stream.buffer->m_serial : 0;
            // Takes out what was moved into the first vertex: offset 160 with stride 16 and shift
            // 10 becomes 0. The next draw at offset 320 has shift 20 and also gives 0, so the
            // binding matches and GL is not called.
            const u64 offset = stream.buffer != nullptr ? stream.offset - static_cast<u64>(shift) * stream.stride : 0;
            SBoundStream& bound = m_boundInput.streams[i];
            if (known && bound.serial == serial && bound.offset == offset && bound.stride == stream.stride)
                continue;
            glVertexArrayVertexBuffer(vertexArray, i, stream.buffer != nullptr ? stream.buffer->Name() : 0,
                                      static_cast<GLintptr>(offset), static_cast<GLsizei>(stream.stride));
            bound = {serial, offset, stream.stride};
        }
        // The index buffer binding belongs to the vertex array in GL, so it is recorded together
        // with the streams.
        const u64 indexSerial = m_indexBuffer != nullptr ? m_indexBuffer->m_serial : 0;
        if (!known || m_boundInput.indexSerial != indexSerial)
        {
            glVertexArrayElementBuffer(vertexArray, m_indexBuffer != nullptr ? m_indexBuffer->Name() : 0);
            m_boundInput.indexSerial = indexSerial;
        }
    }
    // With a stream-output stage set: its program runs as the vertex stage, nothing is rasterized and transform
    // feedback captures its outputs into the targets from their offsets.
    void BeginStreamOutput(GLenum mode)
    {
        // A plain geometry shader or none leaves the draw as it is.
        const CGlShader* geometry = m_shaders[static_cast<u32>(EGsStage::Geometry)];
        if (geometry == nullptr || !geometry->IsStreamOutput())
            return;
        // This alters the cached pipeline in place, so it no longer matches the programs it is
        // stored under until FinishDraw puts the vertex program back.
        glUseProgramStages(m_graphicsPipeline, GL_VERTEX_SHADER_BIT, geometry->Program());
        for (u32 i = 0; i < kGsMaxStreamOutputTargets; ++i)
        {
            const CGlBuffer* target = m_streamTargets[i];
            const u64 offset = m_streamOffsets[i];
            // GL needs a range of more than 0 bytes, so an offset at or past the end binds
            // nothing. A 256-byte target at offset 64 can take 192 bytes.
            if (target != nullptr && offset < target->Desc().byteWidth)
                glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, i, target->Name(), static_cast<GLintptr>(offset),
                                  static_cast<GLsizeiptr>(target->Desc().byteWidth - offset));
            else
                glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, i, 0);
        }
        // The captured draw is made for its vertex outputs and should leave no pixels.
        glEnable(GL_RASTERIZER_DISCARD);
        // Transform feedback accepts just these three modes. Strips are captured as separate lines
        // or triangles, so the mode is reduced to its basic primitive.
        const GLenum primitive = mode == GL_POINTS ? GL_POINTS
                                 : mode == GL_LINES || mode == GL_LINE_STRIP ? GL_LINES
                                                                             : GL_TRIANGLES;
        glBeginTransformFeedback(primitive);
        m_streamingOut = true;
    }
    // Ends the capture a draw began and gives the vertex stage back.
    void FinishDraw()
    {
        // What a pixel shader wrote through unordered views is seen by the copies, maps and dispatches after it.
        if (const CGlShader* pixel = m_shaders[static_cast<u32>(EGsStage::Pixel)]; pixel != nullptr)
            for (u32 i = 0; i < pixel->BindingCount(); ++i)
                if (pixel->Binding(i).kind == EGsBindingKind::UnorderedAccess)
                {
                    glMemoryBarrier(GL_ALL_BARRIER_BITS);
                    break;
                }
        // Set by BeginStreamOutput; ordinary draws are finished here.
        if (!m_streamingOut)
            return;
        // The capture must end before the program stages change, as GL refuses to alter the
        // current pipeline while transform feedback is active.
        glEndTransformFeedback();
        glDisable(GL_RASTERIZER_DISCARD);
        const CGlShader* vertex = m_shaders[static_cast<u32>(EGsStage::Vertex)];
        // Restores the program the pipeline is cached under, or none, so that a later draw that
        // finds this entry gets the right vertex stage.
        glUseProgramStages(m_graphicsPipeline, GL_VERTEX_SHADER_BIT, vertex != nullptr ? vertex->Program() : 0);
        m_streamingOut = false;
    }
    // The pipeline of the five graphics stages set now (a stream-output stage counts as no geometry stage), made
    // on first use and kept by the programs' names: a program deleted while a pipeline holds it keeps its name, so
    // a name never stands for another program here. Past 256 pipelines all are let go and made again.
    GLuint GraphicsPipeline()
    {
        // The five program names in stage order are the cache key, with 0 for an empty stage.
        GLuint programs[kGraphicsStages] = {};
        for (u32 k = 0; k < kGraphicsStages; ++k)
        {
            const CGlShader* shader = m_shaders[k];
            programs[k] = shader != nullptr && !shader->IsStreamOutput() ? shader->Program() : 0;
        }
        // A plain search is enough, as the list is bounded and is walked only when a binding has
        // changed.
        for (const SPipelineEntry& entry : m_pipelines)
            if (std::equal(std::begin(programs), std::end(programs), std::begin(entry.programs)))
                return entry.pipeline;
        if (m_pipelines.size() >= kMaxGraphicsPipelines)
            ForgetGraphicsPipelines();
        SPipelineEntry entry;
        std::copy(std::begin(programs), std::end(programs), std::begin(entry.programs));
        glCreateProgramPipelines(1, &entry.pipeline);
        // A new pipeline starts with all stages empty, so stages without a program need no call.
        for (u32 k = 0; k < kGraphicsStages; ++k)
            if (programs[k] != 0)
                glUseProgramStages(entry.pipeline, GlStageBit(static_cast<EGsStage>(k)), programs[k]);
        m_pipelines.push_back(entry);
        return entry.pipeline;
    }
    // Also zeroes the current pipeline and sets the dirty flag; otherwise the next draw could skip
    // rebinding and go on with a deleted pipeline.
    void ForgetGraphicsPipelines()
    {
        for (const SPipelineEntry& entry : m_pipelines)
            glDeleteProgramPipelines(1, &entry.pipeline);
        m_pipelines.clear();
        m_graphicsPipeline = 0;
        m_bindingsDirty = true;
    }
    // Binds what the set shaders read, by their binding tables: the graphics stages, or the compute stage.
    void ApplyBindings(bool compute)
    {
        // The comparison picks one side: with compute true just the compute stage passes, with
        // false the others do. Unused stages are passed over.
        for (u32 stage = 0; stage < kGsStageCount; ++stage)
            if (m_shaders[stage] != nullptr && (stage == static_cast<u32>(EGsStage::Compute)) == compute)
                BindGlShaderSlots(*m_shaders[stage], stage, m_slots);
    }

    // The compute stage's pipeline.
    GLuint m_pipeline = 0;
    // Stages 0 to 4; compute is the last stage and has its own pipeline. The loops over programs
    // use this number as the stage value.
    static constexpr u32 kGraphicsStages = 5;
    static constexpr u64 kMaxGraphicsPipelines = 256;
    // A cache entry: the key and the pipeline made for it, which ForgetGraphicsPipelines deletes.
    struct SPipelineEntry
    {
        GLuint programs[kGraphicsStages] = {};
        GLuint pipeline = 0;
    };
    std::vector<SPipelineEntry> m_pipelines;
    // The graphics pipeline the last draw bound.
    GLuint m_graphicsPipeline = 0;
    GLuint m_vertexArray = 0;
    // Set by every call that changes what a draw binds (shaders, views, samplers, buffers, input assembly, a
    // dispatch's units); cleared when a draw has bound it all.
    bool m_bindingsDirty = true;
    // The blend state this context last set (description, factor, sample mask); all members 4 bytes, no padding.
    struct SBlendKey
    {
        // 1 with a blend state set, 0 without; in the second case desc stays zero.
        u32 has;
        SGsBlendDesc desc;
        f32 factor[4];
        u32 sampleMask;
    };
    SBlendKey m_blend{};
    // While false, m_blend means nothing and the next ApplyBlend calls GL whatever it is given.
    bool m_blendKnown = false;
    // The vertex array of the input layout set (0: the empty one), the layout's serial and whether it reads every
    // stream per vertex (no instance step).
    GLuint m_layoutArray = 0;
    // Kept beside the GL name so that a new layout whose array reuses a deleted name is not
    // mistaken for the old one.
    u64 m_layoutSerial = 0;
    bool m_layoutPerVertex = false;
    // What the last draw left bound on a vertex array: the array (a layout's serial, or kOwnArraySerial for the
    // context's empty one; 0 unknown), each stream's buffer serial, offset and stride, the index buffer's serial.
    static constexpr u64 kOwnArraySerial = ~0ull;
    struct SBoundStream
    {
        u64 serial = 0;
        u64 offset = 0;
        u32 stride = 0;
    };
    struct SBoundInput
    {
        u64 array = 0;
        SBoundStream streams[kGsMaxVertexStreams];
        u64 indexSerial = 0;
    };
    SBoundInput m_boundInput;
    u32 m_topology = kGsTopologyUndefined;
    // Each entry that is not null holds a reference.
    CGlView* m_targets[kGsMaxRenderTargets] = {};
    CGlView* m_depthTarget = nullptr;
    // A framebuffer that clears depth-stencil views (made on first use).
    GLuint m_depthClear = 0;
    // The framebuffer of several targets at once (made on first use).
    GLuint m_multiTarget = 0;
    // Indexed by stage value and not referenced. The geometry entry may be a stream-output shader,
    // which GraphicsPipeline leaves out and BeginStreamOutput runs as the vertex stage.
    CGlShader* m_shaders[kGsStageCount] = {};
    // The stream-output targets (unreferenced) and whether the draw under way captures into them.
    CGlBuffer* m_streamTargets[kGsMaxStreamOutputTargets] = {};
    // Byte offsets applied anew at every captured draw, so a second draw without a new
    // SOSetTargets writes from the same place again.
    u32 m_streamOffsets[kGsMaxStreamOutputTargets] = {};
    bool m_streamingOut = false;
    SGsGlSlots m_slots;
    // The vertex streams and the index buffer (unreferenced, as the other slots).
    struct SStream
    {
        CGlBuffer* buffer = nullptr;
        u32 stride = 0;
        u32 offset = 0;
    };
    SStream m_streams[kGsMaxVertexStreams];
    CGlBuffer* m_indexBuffer = nullptr;
    GLenum m_indexType = GL_UNSIGNED_INT;
    u32 m_indexOffset = 0;
};

// Creates the GL objects and owns the single context. Creating methods give back null in out on
// failure, so a caller may release the result either way.
class CGlDevice : public TGsRefCounted<IGsDevice>
{
public:
    CGlDevice() : m_context(new CGlContext) {}
    // Gives back the device's own reference; a caller that took one through GetImmediateContext
    // can keep the context alive longer.
    ~CGlDevice() override { m_context->Release(); }

    GsResult CreateShader(EGsStage stage, const void* blob, u64 size, IGsShader** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        SGsShaderBlob parsed;
        if (!ReadShaderBlob(blob, size, stage, &parsed))
            return kGsErrInvalidArg;
        // The parsed source points into the blob and carries its own length. The copy adds the
        // terminating zero that GL expects when no length is passed.
        const std::string text(parsed.glsl);
        const char* source = text.c_str();
        // Compiles and links in one step and makes a separable program, the kind that can be put
        // into a pipeline stage.
        const GLuint program = glCreateShaderProgramv(GlStage(stage), 1, &source);
        GLint linked = GL_FALSE;
        if (program != 0)
            glGetProgramiv(program, GL_LINK_STATUS, &linked);
        // Covers source that does not compile as well as a failed link. The program is deleted and
        // out stays null.
        if (linked != GL_TRUE)
        {
            if (program != 0)
                glDeleteProgram(program);
            return kGsErrInvalidArg;
        }
        *out = new CGlShader(stage, program, std::string(parsed.name), parsed);
        return kGsOk;
    }
    // The vertex code's outputs are captured by name: an entry of semantic S and index i is the output "S<i>"
    // (for example SO_POSITION0); target slots follow one another with gl_NextBuffer between them.
    GsResult CreateStreamOutputShader(const void* vertexBlob, u64 size, const SGsStreamOutputEntry* entries,
                                      u32 entryCount, const u32*, u32, u32, IGsShader** out) override
    {
        // The result is a geometry-stage shader built from vertex code. When set it sits in the
        // geometry slot, so its resources come from the geometry stage's slots, not the vertex
        // ones.
        CGlThreadScope scope;
        *out = nullptr;
        SGsShaderBlob parsed;
        if (!ReadShaderBlob(vertexBlob, size, EGsStage::Vertex, &parsed) || entryCount == 0)
            return kGsErrInvalidArg;
        std::vector<std::string> names;
        u32 slot = 0;
        for (u32 i = 0; i < entryCount; ++i)
        {
            // Entries must come in order of their slot, because gl_NextBuffer can only move
            // forward.
            if (entries[i].outputSlot >= kGsMaxStreamOutputTargets || entries[i].outputSlot < slot ||
                entries[i].semanticName == nullptr)
                return kGsErrInvalidArg;
            // Adds one marker for each slot stepped over. Entries A0 and B0 in slot 0 and C0 in
            // slot 2 give A0, B0, gl_NextBuffer, gl_NextBuffer, C0, so slot 1 stays empty.
            for (; slot < entries[i].outputSlot; ++slot)
                names.emplace_back("gl_NextBuffer");
            names.push_back(std::string(entries[i].semanticName) + std::to_string(entries[i].semanticIndex));
        }
        // The pointers are taken once names is complete; adding strings later could move them and
        // leave the pointers dangling.
        std::vector<const char*> varyings;
        for (const std::string& name : names)
            varyings.push_back(name.c_str());
        const std::string text(parsed.glsl);
        const char* source = text.c_str();
        // Built step by step instead of with glCreateShaderProgramv, because the captured outputs
        // and the separable flag must be set before the program is linked.
        const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint compiled = GL_FALSE;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        const GLuint program = compiled == GL_TRUE ? glCreateProgram() : 0;
        GLint linked = GL_FALSE;
        if (program != 0)
        {
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
            glAttachShader(program, shader);
            glTransformFeedbackVaryings(program, static_cast<GLsizei>(varyings.size()), varyings.data(),
                                        GL_INTERLEAVED_ATTRIBS);
            glLinkProgram(program);
            glDetachShader(program, shader);
            glGetProgramiv(program, GL_LINK_STATUS, &linked);
        }
        // The linked program no longer needs the shader object, so it is deleted on success and
        // failure alike.
        glDeleteShader(shader);
        if (linked != GL_TRUE)
        {
            if (program != 0)
                glDeleteProgram(program);
            return kGsErrInvalidArg;
        }
        *out = new CGlShader(EGsStage::Geometry, program, std::string(parsed.name), parsed, true);
        return kGsOk;
    }
    GsResult CreateTexture2D(const SGsTexture2DDesc& desc, const SGsSubresourceData* initial,
                             IGsResource** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        // Bad sizes, unknown formats and immutable textures without data are refused here, so that
        // a null from MakeGlTexture can be reported as lack of memory.
        if (desc.width == 0 || desc.height == 0 || GlInternalFormat(desc.format) == 0 ||
            (desc.usage == kGsUsageImmutable && (initial == nullptr || initial->data == nullptr)))
            return kGsErrInvalidArg;
        CGlTexture* texture = MakeGlTexture(desc, initial);
        if (texture == nullptr)
            return kGsErrOutOfMemory;
        *out = texture;
        return kGsOk;
    }
    GsResult CreateRenderTargetView(IGsResource* resource, IGsView** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        auto* texture = dynamic_cast<CGlTexture*>(resource);
        // Asking for the framebuffer builds it and tests it for completeness. A texture that GL
        // cannot render to gives 0 and is refused now, not at the first draw.
        if (texture == nullptr || texture->Framebuffer() == 0)
            return kGsErrInvalidArg;
        *out = new CGlView(texture);
        return kGsOk;
    }
    GsResult CreateQuery(u32 kind, IGsQuery** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        if (kind != kGsQueryTimestamp && kind != kGsQueryTimestampDisjoint)
            return kGsErrInvalidArg;
        *out = new CGlQuery(kind);
        return kGsOk;
    }
    GsResult CreateTexture(const SGsTextureDesc& desc, const SGsSubresourceData* initial, IGsResource** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlTextureOfShape(desc, initial);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateTextureView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc,
                               IGsView** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlTextureView(texture, kind, desc);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateDepthStencilView(IGsResource* resource, u32 flags, IGsView** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        auto* texture = dynamic_cast<CGlTexture*>(resource);
        // The texture must have been made for depth use and have a depth format. The view is
        // marked as depth, which OMSetRenderTargets and ClearDepthStencilView check.
        if (texture == nullptr || (texture->Desc().bindFlags & kGsBindDepthStencil) == 0 ||
            !IsGlDepthFormat(texture->Desc().format))
            return kGsErrInvalidArg;
        *out = new CGlView(texture, true, flags);
        return kGsOk;
    }
    GsResult CreateBuffer(const SGsBufferDesc& desc, const void* initial, IGsResource** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlBuffer(desc, initial);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateBufferShaderResourceView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                            IGsView** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlBufferView(buffer, desc, false);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateBufferUnorderedAccessView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                             IGsView** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlBufferView(buffer, desc, true);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateInputLayout(const SGsInputElementDesc* elements, u32 count, const void* blob, u64 size,
                               IGsState** out) override
    {
        CGlThreadScope scope;
        *out = nullptr;
        SGsShaderBlob parsed;
        // The layout is made against a vertex shader's blob, so the blob has to be readable as one
        // of that stage.
        if (!ReadShaderBlob(blob, size, EGsStage::Vertex, &parsed))
            return kGsErrInvalidArg;
        *out = MakeGlInputLayout(elements, count, parsed);
        return *out != nullptr ? kGsOk : kGsErrInvalidArg;
    }
    GsResult CreateSamplerState(const SGsSamplerDesc& desc, IGsState** out) override
    {
        CGlThreadScope scope;
        *out = MakeGlSampler(desc);
        return *out != nullptr ? kGsOk : kGsErrOutOfMemory;
    }
    GsResult CreateRasterizerState(const SGsRasterizerDesc& desc, IGsState** out) override
    {
        CGlThreadScope scope;
        // Just stores the description. The GL calls are made when RSSetState applies it, so
        // creating the state needs no GL object.
        auto* state = new CGlState(EGsStateKind::Rasterizer);
        state->m_rasterizer = desc;
        *out = state;
        return kGsOk;
    }
    GsResult CreateBlendState(const SGsBlendDesc& desc, IGsState** out) override
    {
        CGlThreadScope scope;
        auto* state = new CGlState(EGsStateKind::Blend);
        // Copied into the state, and from there into the key that ApplyBlend compares.
        state->m_blend = desc;
        *out = state;
        return kGsOk;
    }
    GsResult CreateDepthStencilState(const SGsDepthStencilDesc& desc, IGsState** out) override
    {
        CGlThreadScope scope;
        auto* state = new CGlState(EGsStateKind::DepthStencil);
        state->m_depthStencil = desc;
        *out = state;
        return kGsOk;
    }
    // Accepted and ignored, whatever the number.
    GsResult SetMaximumFrameLatency(u32) override { return kGsOk; }
    void GetImmediateContext(IGsContext** out) override { GiveReference(m_context, out); }
    GsResult CheckFormatSupport(u32 format, u32* support) override
    {
        *support = IsGlTextureFormat(format) ? kGsFormatSupportTexture2D : 0u;
        // A known format that cannot be a texture still succeeds, with support 0; the unknown
        // format alone is an error.
        return format != kGsFormatUnknown ? kGsOk : kGsErrInvalidArg;
    }

private:
    // Made with the device and held by one reference until the destructor.
    CGlContext* m_context;
};
} // namespace

GLenum GlInternalFormat(u32 format)
{
    // Any other format gives 0, which CreateTexture2D and MakeGlTexture take as unsupported. A
    // format added here must also suit the upload in MakeGlTexture, which knows float and byte
    // RGBA data.
    switch (format)
    {
    case kGsFormatR8G8B8A8Unorm:
        return GL_RGBA8;
    case kGsFormatR32G32B32A32Float:
        return GL_RGBA32F;
    case kGsFormatD24UnormS8Uint:
        return GL_DEPTH24_STENCIL8;
    case kGsFormatD32Float:
        return GL_DEPTH_COMPONENT32F;
    default:
        return 0;
    }
}

CGlTexture::~CGlTexture()
{
    CGlThreadScope scope;
    if (m_framebuffer != 0)
        glDeleteFramebuffers(1, &m_framebuffer);
    if (m_name != 0)
        glDeleteTextures(1, &m_name);
}

void CGlTexture::SetDebugName(const char* name)
{
    // The length -1 tells GL that the name ends with a zero.
    if (name != nullptr && m_name != 0)
        glObjectLabel(GL_TEXTURE, m_name, -1, name);
}

GLuint CGlTexture::Framebuffer()
{
    // Made on first use and then kept. After a failure the name stays 0, so the next call tries
    // again.
    if (m_framebuffer == 0 && m_name != 0)
    {
        glCreateFramebuffers(1, &m_framebuffer);
        glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_name, 0);
        if (glCheckNamedFramebufferStatus(m_framebuffer, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        {
            glDeleteFramebuffers(1, &m_framebuffer);
            // Deleting leaves the variable as it was, so it is zeroed by hand to report the
            // failure and to keep the destructor from deleting the name twice.
            m_framebuffer = 0;
        }
    }
    return m_framebuffer;
}

GLenum GlDepthAttachment(u32 format)
{
    return IsGlDepthStencilFormat(format) ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
}

CGlTexture* MakeGlTexture(const SGsTexture2DDesc& desc, const SGsSubresourceData* initial)
{
    const GLenum internalFormat = GlInternalFormat(desc.format);
    const bool depth = desc.format == kGsFormatD24UnormS8Uint || desc.format == kGsFormatD32Float;
    // Depth textures start cleared, never from data.
    if (internalFormat == 0 || desc.width == 0 || desc.height == 0 ||
        (depth && initial != nullptr && initial->data != nullptr))
        return nullptr;
    GLuint name = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &name);
    // A mip count of 0 is taken as 1. The storage is immutable, so size, format and mip count are
    // fixed from here on.
    glTextureStorage2D(name, static_cast<GLsizei>(std::max(1u, desc.mipLevels)), internalFormat,
                       static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height));
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    if (initial != nullptr && initial->data != nullptr)
    {
        const u32 texelBytes = GsFormatBytes(desc.format);
        // GL counts the row length in texels: a pitch of 1024 bytes at 4 bytes per texel gives
        // 256. The pitch should be a whole number of texels, since the division drops any rest.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(initial->rowPitch / texelBytes));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Fills mip 0 alone; further mips have storage but no data yet.
        glTextureSubImage2D(name, 0, 0, 0, static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height),
                            GL_RGBA, desc.format == kGsFormatR32G32B32A32Float ? GL_FLOAT : GL_UNSIGNED_BYTE,
                            initial->data);
        // Unpack settings are shared by all uploads of the GL context, so the row length goes back
        // to 0, which means tightly packed rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    return new CGlTexture(desc, name);
}

GsResult MakeGlDevice(SGsGlState*, IGsDevice** device, IGsContext** context)
{
    // The caller ends up with two references: the one the device was made with and one on the
    // context from GetImmediateContext.
    auto* made = new CGlDevice;
    made->GetImmediateContext(context);
    *device = made;
    return kGsOk;
}

bool CGsGlPlatform::ReadTextureFloats(IGsResource* resource, std::vector<f32>* out)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (texture == nullptr)
        return false;
    // Four floats per texel whatever the texture's channels, since GL is asked for RGBA: a 2 by 2
    // texture gives 16 floats, or 64 bytes.
    out->assign(static_cast<u64>(texture->Desc().width) * texture->Desc().height * 4, 0.0f);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTextureImage(texture->Name(), 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(out->size() * sizeof(f32)),
                      out->data());
    return glGetError() == GL_NO_ERROR;
}

bool CGsGlPlatform::ReadTexture(IGsResource* resource, std::vector<u8>* out)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (texture == nullptr)
        return false;
    // RGBA8 (also sRGB-encoded, as stored) as bytes, RGBA16F as halves.
    constexpr u32 kFormatRgba8Srgb = 29;
    const bool halves = texture->Desc().format == kGsFormatR16G16B16A16Float;
    // Other formats are refused before out is touched.
    if (!halves && texture->Desc().format != kGsFormatR8G8B8A8Unorm && texture->Desc().format != kFormatRgba8Srgb)
        return false;
    // Tightly packed rows of mip 0, with 8 bytes per texel for halves and 4 for bytes: 256 by 256
    // texels take 524288 or 262144 bytes.
    out->assign(static_cast<u64>(texture->Desc().width) * texture->Desc().height * (halves ? 8 : 4), 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(texture->Name(), 0, GL_RGBA, halves ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(out->size()), out->data());
    // The buffer is already sized at this point, so on false its contents are not to be relied on.
    return glGetError() == GL_NO_ERROR;
}
} // namespace NZyrEngine
