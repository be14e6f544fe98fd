#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/gpu_buffer.h"
#include "gs/stored_fields.h"
#include "gs/vertex_layout.h"

#include <memory>

namespace NZyrEngine
{
class CStream;

// Stored records of mesh data, kept as their bytes (they lie at any byte position of an archive's memory).
// A mesh (128 bytes): vertex stream index at 8, index stream at 12, morph stream at 16 and morph index stream at
// 20 (~0: none), morph value at 24, first sub-mesh at 28, sub-mesh count at 32, flags at 76; the rest is carried.
struct SGMesh : SStoredRecord<128>
{
    static constexpr u64 kVertexStream = 8, kIndexStream = 12, kMorphStream = 16, kMorphIndexStream = 20,
                         kMorphValue = 24, kFirstSubMesh = 28, kSubMeshCount = 32, kFlags = 76;
};
// A sub-mesh (104 bytes), carried for the draw-data builder.
struct SGSubMesh : SStoredRecord<104>
{
};
// A vertex stream (304 bytes): its vertex layout (296 bytes), data offset at 296 and vertex count at 300.
struct SGVertexStream : SStoredRecord<304>
{
    static constexpr u64 kDataOffset = 296, kVertexCount = 300;
    // A copy of the stored layout.
    SGVertexLayout GetLayout() const;
};
// An index stream (16 bytes): data offset, index count, index format (2: 16-bit, else 32-bit), one unread word.
struct SGIndexStream : SStoredRecord<16>
{
};
// A morph index stream (16 bytes): data offset, element count, element stride, one unread word.
struct SGMorphIndexStream : SStoredRecord<16>
{
};
constexpr u32 kNoStream = ~0u;

// Mesh data shared by mesh lists and instances: records borrowed from the primary stream, the per-mesh constant
// blocks and the size of the GPU data block that every offset points into. Stored as a counted sequence: eight
// arrays (u32 count, then the records), then u32 constant count, u32 constant offset, u64 GPU data size.
struct SGMeshData
{
    CArray<SGMesh> meshes{32};
    CArray<SGSubMesh> subMeshes{32};
    CArray<SGVertexStream> vertexStreams{32};
    CArray<SGVertexStream> morphStreams{32};
    CArray<SGMorphIndexStream> morphIndexStreams{32};
    CArray<SGIndexStream> indexStreams{32};
    CArray<SStoredRecord<4>> carried{32};
    CArray<SStoredRecord<4>> meshConstantIndices{32};
    u32 constantCount = 0;
    u32 constantOffset = 0;
    u64 gpuDataSize = 0;

    // Reads the stored form; the first stream error is returned.
    ErrCode Read(CStream& stream);
    // Checks every index the meshes follow against its array, the mesh constant indices against the constant
    // count (when checkConstants), and, when the GPU data size is not 0, every stream's and the constants' byte
    // ranges against the GPU block. A data error naming the asset and the first fault.
    ErrCode Validate(CSymbol64 asset, bool checkConstants) const;
    // Every array empty (borrowed storage forgotten), the three scalars 0.
    void Clear();
};

// The view of one mesh the draw-data builder reads: its records and its buffers.
struct SGMeshView
{
    const SGMesh* mesh = nullptr;
    const SGVertexStream* vertexStream = nullptr;
    const SGIndexStream* indexStream = nullptr;
    const SGVertexStream* morphStream = nullptr;
    const SGMorphIndexStream* morphIndexStream = nullptr;
    const SGSubMesh* firstSubMesh = nullptr;
    const CGBuffer* vertexBuffer = nullptr;
    const CGBuffer* indexBuffer = nullptr;
    const CGBuffer* constantBuffer = nullptr;
};

// A counted row of GPU buffers.
struct SGBufferRow
{
    std::unique_ptr<CGBuffer[]> buffers;
    u64 count = 0;

    // count uncreated buffers (the old ones released).
    void Reset(u64 n);
    CGBuffer* At(u64 i) const { return buffers.get() + i; }
};

// The GPU buffers made from mesh data: one per vertex, index, morph and morph index stream, and one per
// constant block; the addresses of the vertex and index data inside the GPU block.
class CGMeshBuffers
{
public:
    // Which buffers Create makes beyond the four stream kinds.
    static constexpr u32 kWithConstants = 1u << 0;
    static constexpr u32 kWithDataAddresses = 1u << 1;

    // Makes the buffers of validated data from the GPU block at base; morphIndexName names the morph index
    // buffers. Buffers the device refuses stay uncreated.
    void Create(const SGMeshData& data, const u8* base, u32 what, const char* morphIndexName);
    // Releases every buffer and empties the rows.
    void Release();
    // Fills view entries 0-7 (and 8 when constants exist and the data lists constant indices) for mesh i.
    void GetMesh(const SGMeshData& data, u64 i, SGMeshView* view) const;

    SGBufferRow vertexBuffers;
    SGBufferRow indexBuffers;
    SGBufferRow morphBuffers;
    SGBufferRow morphIndexBuffers;
    SGBufferRow constantBuffers;
    CArray<const u8*> vertexData{32};
    CArray<const u8*> indexData{32};
};
} // namespace NZyrEngine
