/*
 * Turns an engine draw description into device calls in two steps. PrepareInputAssembly flattens
 * vertex streams, index input, input layout and topology into a block that can be kept; SubmitDraw
 * later binds that block through the raw interface and issues one draw. The two meet in the
 * topology value: a negative one makes submission do nothing. CGStreamOutDraw serves draws that
 * write their vertices to buffers: CreateFromVertexShader makes the shader and records the
 * targets, and SetTargets then binds those targets.
 */
#include "gs/draw_submission.h"

#include "containers/error.h"
#include "gs/device_object_cache.h"
#include "gs/gpu_buffer.h"
#include "gs/graphics_context.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kTopologyCodeCount = 44;

// Device topologies by engine code without and with a hull stage; codes 11-42 are patch lists of 1-32 points.
constexpr i8 kPlainTopologies[11] = {1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1};
// With a hull stage the lists become patches: code 4 is 4 (triangle list) plain and 35 (3-point
// patch list) tessellated.
constexpr i8 kTessellatedTopologies[11] = {33, 34, -1, -1, 35, -1, -1, 36, -1, -1, 36};
} // namespace

i32 GetDrawTopology(u32 code, bool tessellated)
{
    if (code >= kTopologyCodeCount)
        return -1;
    // Code 43 gives 0, the undefined topology; it is not negative, so SubmitDraw does not skip it.
    if (code == 43)
        return 0;
    // Code 11 gives 33, the 1-point patch list, and code 42 gives 64, the 32-point one, whether or
    // not tessellated is set.
    if (code >= 11)
        return static_cast<i32>(code) + 22;
    return tessellated ? kTessellatedTopologies[code] : kPlainTopologies[code];
}

ErrCode PrepareInputAssembly(SGInputAssembly* assembly, const CGVertexInput& vertices, const SGIndexInput* indices,
                             u32 topologyCode, bool tessellated, const SGVertexShaderObject& vertexShader,
                             u32 permutation)
{
    // A code past the table would be read from memory after it.
    if (topologyCode >= kTopologyCodeCount)
        return ZYR_RAISE(kCodeError, "Topology code %u is not one of the %u draw topologies", topologyCode,
                         kTopologyCodeCount);
    for (u32 i = 0; i < kVertexLayoutMaxStreams; ++i)
    {
        assembly->streams[i] = vertices.streams[i];
        assembly->offsets[i] = vertices.streamValues[i];
        assembly->strides[i] = vertices.layout.GetStride(i);
    }
    assembly->vertexCount = vertices.counts[0];
    assembly->startVertex = vertices.counts[1];
    if (indices != nullptr && indices->buffer != nullptr)
    {
        assembly->indexBuffer = indices->buffer->buffer;
        // A stride other than 2 is taken as 32-bit indices.
        assembly->indexFormat = indices->buffer->stride == 2 ? kGsFormatR16Uint : kGsFormatR32Uint;
        assembly->indexCount = indices->indexCount;
        assembly->startIndex = indices->startIndex;
    }
    else
    {
        // SubmitDraw tests indexBuffer to pick the indexed path, so a reused block must have it
        // cleared; indexFormat keeps its old value, which is then not read.
        assembly->indexBuffer = nullptr;
        assembly->indexCount = 0;
        assembly->startIndex = 0;
    }
    assembly->inputLayout = nullptr;
    if (vertices.layout.GetElementCount() != 0)
    {
        // Without an object cache the layout stays null and takes the same error path as a refused
        // one.
        assembly->inputLayout = gContext.objectcache != nullptr
                                    ? gContext.objectcache->GetInputLayout(vertices.layout, vertexShader.bytecode,
                                                                           vertexShader.bytecodeSize, permutation)
                                    : nullptr;
        if (assembly->inputLayout == nullptr)
            return ZYR_RAISE(kCodeError, "Failed to create input layout!");
    }
    // Set last, so a freshly constructed block whose layout was refused still holds −1 and
    // SubmitDraw skips it.
    assembly->topology = GetDrawTopology(topologyCode, tessellated);
    return kOk;
}

void SubmitDraw(const SGInputAssembly& assembly, CGRawInterface* raw, const SGDrawCall& call, u32 drawSlot)
{
    // A topology the device has none of never reaches it.
    if (assembly.topology < 0 || raw == nullptr || raw->context == nullptr)
        return;
    raw->SetInputLayoutCached(assembly.inputLayout);
    raw->SetVertexBuffersCached(assembly.streams, assembly.offsets, assembly.strides);
    const bool indexed = assembly.indexBuffer != nullptr;
    if (indexed)
        raw->SetIndexBufferCached(assembly.indexBuffer, assembly.indexFormat);
    raw->SetTopologyCached(static_cast<u32>(assembly.topology));
    // The state above is already bound when the null-argument or zero-instance exits below are
    // taken.
    if (call.mode == EGDrawMode::Indirect)
    {
        if (call.arguments == nullptr)
            return;
        // With offset 64, stride 20 and slot 3 the arguments start at byte 64 + 3 × 20 = 124.
        const u32 offset = call.argumentOffset + drawSlot * call.argumentStride;
        if (indexed)
            raw->context->DrawIndexedInstancedIndirect(call.arguments, offset);
        else
            raw->context->DrawInstancedIndirect(call.arguments, offset);
        return;
    }
    // FixedInstances and SlotInstances are issued alike here; drawSlot matters to the indirect
    // offset alone.
    if (call.instanceCount == 0)
        return;
    if (indexed)
        raw->context->DrawIndexedInstanced(assembly.indexCount, call.instanceCount, assembly.startIndex,
                                           static_cast<i32>(assembly.startVertex), 0);
    else
        raw->context->DrawInstanced(assembly.vertexCount, call.instanceCount, assembly.startVertex, 0);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void CGStreamOutDraw::CreateFromVertexShader(const SGVertexShaderObject& vertexShader, const CGVertexInput& output)
{
    // Drops the shader of an earlier call first, since the creation below overwrites the pointer.
    ReleaseShader();
    SGsStreamOutputEntry entries[kVertexLayoutMaxElements];
    u32 entryCount = 0;
    bool used[kVertexLayoutMaxStreams] = {};
    for (u64 i = 0; i < output.layout.GetElementCount(); ++i)
    {
        SGVertexElement element;
        output.layout.GetElement(i, &element);
        if (element.semantic == kVertexNeverUsage || element.stream >= kVertexLayoutMaxStreams)
            continue;
        entries[entryCount++] = {element.stream,        SGVertexLayout::GetSemanticName(element.semantic),
                                 element.semanticIndex, 0,
                                 element.components,    element.stream};
        used[element.stream] = true;
    }
    u32 strides[kVertexLayoutMaxStreams] = {};
    u32 strideCount = 0;
    for (u32 stream = 0; stream < kVertexLayoutMaxStreams; ++stream)
    {
        // Clearing the slot first keeps a repeated call from holding on to a target of the earlier
        // layout.
        targets[stream] = nullptr;
        targetOffsets[stream] = 0;
        if (!used[stream])
            continue;
        strides[strideCount++] = output.layout.GetStride(stream);
        targets[stream] = output.streams[stream];
        targetOffsets[stream] = output.streamValues[stream];
    }
    // Target slots are the streams, so the bound range reaches the highest stream in use.
    streamCount = 0;
    // Streams 0 and 2 in use give 3, with a null target in slot 1.
    for (u32 stream = 0; stream < kVertexLayoutMaxStreams; ++stream)
        if (used[stream])
            streamCount = stream + 1;
    if (gContext.device == nullptr || GsFailed(gContext.device->CreateStreamOutputShader(
                                          vertexShader.bytecode, vertexShader.bytecodeSize, entries, entryCount,
                                          strides, strideCount, kGsNoRasterizedStream, &geometryShader)))
        geometryShader = nullptr;
}

void CGStreamOutDraw::SetTargets(CGRawInterface* raw) const
{
    if (raw != nullptr && raw->context != nullptr)
        raw->context->SOSetTargets(streamCount, targets, targetOffsets);
}
} // namespace NZyrEngine
