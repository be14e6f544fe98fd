#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "numerics/vector.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGMesh;
struct SGMeshQueueContext;

// A batch's 32-byte offsets record as the shaders read it: the batch's first word in the instance data, its first
// entry in the per-view visible-index lists, words per instance (11), 0, its first previous-transform record, its
// instance count, and 8 bytes not written.
struct SGDynInstanceOffsets
{
    u32 dataWord;
    u32 viewBase;
    u32 wordsPerInstance;
    u32 zero;
    u32 prevRecord;
    u32 count;
    u32 unused[2];
};

// One mesh draw of a batch: the mesh, the batch's sort centre and its view bits (the low 16 a viewport mask).
struct SGDynInstanceDraw
{
    CGMesh* mesh;
    CVector3 sortCentre;
    u32 viewBits;
};

// What the dynamic instance manager hands its batches to the GPU with: an offsets record per batch in a buffer of
// its own (each seen through a single-element view) and the meshes to draw with the shared instance buffers bound.
// Filled and uploaded once a frame by the manager under its lock; queued later by the render passes.
class CGDynInstanceOffsetTable
{
public:
    static constexpr u32 kFull = 0xFFFFFFFFu;

    CGDynInstanceOffsetTable() = default;
    ~CGDynInstanceOffsetTable() { Release(); }
    CGDynInstanceOffsetTable(const CGDynInstanceOffsetTable&) = delete;
    CGDynInstanceOffsetTable& operator=(const CGDynInstanceOffsetTable&) = delete;

    // Keeps the three shared buffers (the previous-transform one may be null) and makes the offsets buffer with a
    // view per batch slot; replaces what was there. False when the device refused the buffer or a view.
    bool Init(const CGBuffer* dataBuffer, const CGBuffer* prevBuffer, const CGBuffer* visibleIndexBuffer,
              u32 batchSlots, u32 maxDraws);
    // Appends a batch's record; its index, or kFull (nothing written) when every slot is taken.
    u32 PushOffsets(u32 dataWord, u32 prevRecord, u32 viewBase, u32 count);
    // Adds a mesh draw of batch index and binds the shared buffers and the batch's record on the mesh's draw data
    // sets; then indirect arguments (set i at argsOffset + argsStride × i, records of argsSize bytes) or, without
    // an arguments buffer, the batch's count. An index that names no pushed record, or a full draw table, adds
    // nothing: false.
    bool AddMeshDraw(CGMesh* mesh, u32 index, u32 viewBits, const CVector3& sortCentre, IGsResource* drawArgs,
                     u32 argsOffset, u32 argsStride, u32 argsSize);
    // Drops every draw of the mesh; the others keep their order.
    void RemoveMeshDraws(const CGMesh* mesh);
    // The meshes' main draws (layer-filtered, at the batch centre), shadow casters and pass draws.
    void QueueMainDraws(const SGMeshQueueContext& context);
    void QueueShadowDraws(const SGMeshQueueContext& context);
    void QueuePassDraws(const SGMeshQueueContext& context);
    // Both counts to 0, storage kept.
    void Clear();
    // Copies the records into the offsets buffer (map with discard); nothing without records.
    void Upload();
    void Release();

    u32 GetOffsetsCount() const { return static_cast<u32>(m_offsets.size()); }
    const SGDynInstanceOffsets& GetOffsets(u32 i) const { return m_offsets[i]; }
    u32 GetDrawCount() const { return static_cast<u32>(m_draws.size()); }
    const SGDynInstanceDraw& GetDraw(u32 i) const { return m_draws[i]; }
    const CGBuffer& GetOffsetsBuffer() const { return m_offsetsBuffer; }

private:
    const CGBuffer* m_data = nullptr;
    const CGBuffer* m_prev = nullptr;
    const CGBuffer* m_visible = nullptr;
    CGBuffer m_offsetsBuffer;
    std::unique_ptr<IGsView*[]> m_slotViews;
    u32 m_slots = 0;
    u32 m_maxDraws = 0;
    std::vector<SGDynInstanceOffsets> m_offsets;
    std::vector<SGDynInstanceDraw> m_draws;
};
} // namespace NZyrEngine
