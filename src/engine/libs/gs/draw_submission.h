#pragma once

#include "gs/draw_records.h"
#include "gs/raw_interface.h"

namespace NZyrEngine
{
class CGBuffer;

// The index input of a draw: the index buffer (its element stride, 2 or 4 bytes, gives the format), the first index
// and the count.
struct SGIndexInput
{
    const CGBuffer* buffer = nullptr;
    u32 startIndex = 0;
    u32 indexCount = 0;
};

// The input-assembler block of a prepared draw, filled once and read at every submission.
struct SGInputAssembly
{
    // Null for a layout without elements.
    IGsState* inputLayout = nullptr;
    IGsResource* streams[kVertexLayoutMaxStreams] = {};
    IGsResource* indexBuffer = nullptr;
    u32 strides[kVertexLayoutMaxStreams] = {};
    u32 offsets[kVertexLayoutMaxStreams] = {};
    // The base vertex of indexed draws.
    u32 startVertex = 0;
    u32 vertexCount = 0;
    // kGsFormatR16Uint or kGsFormatR32Uint.
    u32 indexFormat = 0;
    u32 indexCount = 0;
    u32 startIndex = 0;
    // The device topology; −1 for a code without one, which never draws.
    i32 topology = -1;
};

// The device topology of an engine topology code (0-43): the plain table, or with a hull stage the tessellated one
// (patch lists); −1 where the table has none or for a code past 43.
i32 GetDrawTopology(u32 code, bool tessellated);

// Fills the block from a vertex input (counts[0] the vertex count, counts[1] the start vertex, streamValues the
// byte offsets), an index input (null: not indexed) and a topology code; the input layout comes from the device
// object cache for the vertex shader's code and permutation. A code past 43 fails (code error) and so does a
// refused input layout ("Failed to create input layout!"); the topology is then not set.
ErrCode PrepareInputAssembly(SGInputAssembly* assembly, const CGVertexInput& vertices, const SGIndexInput* indices,
                             u32 topologyCode, bool tessellated, const SGVertexShaderObject& vertexShader,
                             u32 permutation);

// How a prepared draw is issued: instance count 0 draws nothing; indirect draws read their arguments at
// argumentOffset + slot × argumentStride of the argument buffer.
enum class EGDrawMode : u32
{
    FixedInstances = 0,
    SlotInstances = 1,
    Indirect = 2,
};
struct SGDrawCall
{
    EGDrawMode mode = EGDrawMode::FixedInstances;
    u32 instanceCount = 1;
    IGsResource* arguments = nullptr;
    u32 argumentOffset = 0;
    u32 argumentStride = 0;
};

// Binds the block through the raw interface's caches (layout, the changed range of vertex streams, the index
// buffer of an indexed draw, the topology) and issues one draw: indexed or not, instanced or indirect. A block
// without a device topology binds and draws nothing.
void SubmitDraw(const SGInputAssembly& assembly, CGRawInterface* raw, const SGDrawCall& call, u32 drawSlot);
} // namespace NZyrEngine

namespace NZyrEngine
{
// The geometry stage of a draw that streams its vertices out: a pass-through stage made from the draw's vertex
// shader that writes the output vertex input's elements into its stream buffers, and the targets it binds.
struct CGStreamOutDraw
{
    IGsShader* geometryShader = nullptr;
    IGsResource* targets[kVertexLayoutMaxStreams] = {};
    u32 targetOffsets[kVertexLayoutMaxStreams] = {};
    u32 streamCount = 0;
    i32 streamOutput = 1;

    // One output entry per element of the output layout (stream, semantic, index, all its components, its stream
    // as the target slot), the strides of the streams in use, no rasterized stream; the targets are the output
    // input's buffers and offsets of those streams. A refused creation leaves the shader null (nothing reported).
    void CreateFromVertexShader(const SGVertexShaderObject& vertexShader, const CGVertexInput& output);
    // Binds the targets in one call.
    void SetTargets(CGRawInterface* raw) const;
    void ReleaseShader() { SafeRelease(&geometryShader); }
};
} // namespace NZyrEngine
