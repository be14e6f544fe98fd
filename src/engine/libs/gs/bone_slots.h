#pragma once

#include "base/types.h"
#include "gs/buffer_pool.h"
#include "numerics/vector.h"

#include <vector>

namespace NZyrEngine
{
// The three shared bone caches of skinned models: this frame's matrices, the previous frame's (motion vectors)
// and one vector set per bone. Each is a buffer pool; prepared draws bind their buffers by their global names.
struct SGBoneCaches
{
    CGBufferPool* current = nullptr;
    CGBufferPool* previous = nullptr;
    CGBufferPool* vector = nullptr;

    // The caches of the graphics globals.
    static SGBoneCaches FromGlobals();
    const CGBuffer& GetCurrentBuffer() const { return current->GetBuffer(); }
    const CGBuffer& GetPreviousBuffer() const { return previous->GetBuffer(); }
    const CGBuffer& GetVectorBuffer() const { return vector->GetBuffer(); }
};

// Rows of one bone: a 3 × 4 matrix as three CVector4 rows (48 bytes).
constexpr u64 kBoneRows = 3;

// A skinned model's ranges in the three bone caches and the matrices it uploaded last. Writes go into the pools'
// mappings (a pool that is not mapped takes nothing) and always pass count × the pool's own element size, so the
// 36-byte vector pool is written with 36 bytes a bone. Set-up and tear-down thread only: the pools have no lock.
class SGBoneSlots
{
public:
    SGBufferPoolAllocation* current = nullptr;
    SGBufferPoolAllocation* previous = nullptr;
    SGBufferPoolAllocation* vector = nullptr;
    std::vector<CVector4> matrices;
    u64 boneCount = 0;

    SGBoneSlots() = default;
    ~SGBoneSlots() { Free(); }
    SGBoneSlots(const SGBoneSlots&) = delete;
    SGBoneSlots& operator=(const SGBoneSlots&) = delete;

    // Takes boneCount elements in each cache (current, previous, vector) and sets the stored matrices to identity
    // rows; frees what it had first. False when a cache refused (nothing is kept then).
    bool Allocate(const SGBoneCaches& caches, u64 boneCount);
    // Returns the three ranges and empties the matrices.
    void Free();
    // The previous range receives the stored matrices, the new matrices (boneCount × 48 bytes) replace them and
    // go to the current range, and the vectors (boneCount × the vector pool's element size) to the vector range.
    void Upload(const CVector4* newMatrices, const void* newVectors);

private:
    static void WriteRange(const SGBufferPoolAllocation* range, const void* data);
};
} // namespace NZyrEngine
