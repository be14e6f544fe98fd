#pragma once

#include "containers/array.h"
#include "gs/gpu_buffer.h"

namespace NZyrEngine
{
class CGBufferPool;

// One range of a pool's elements with a shader-resource view over exactly those elements.
struct SGBufferPoolAllocation
{
    CGBufferPool* pool = nullptr;
    u64 first = 0;
    u64 count = 0;
    IGsView* srv = nullptr;

    // Copies min(bytes, count × stride) bytes to the range in the pool's mapping; nothing when it is not mapped.
    void Write(const void* data, u64 bytes) const;
};

// A free span of a pool: count elements from offset.
struct SGBufferPoolRange
{
    u64 offset = 0;
    u64 count = 0;
};

// Ranges of one dynamic structured buffer handed out first fit from a list of free ranges kept in offset order and
// merged on free. When no range fits but the free total does, the allocations are packed to the front (each keeps
// its record, so callers' pointers stay valid, and gets a new view); when the free total is too small the buffer is
// made again at exactly used + n elements. Neither copies contents: packed or regrown ranges must be rewritten.
// Records come from the allocator given at construction (the current one when null). One thread at a time.
class CGBufferPool
{
public:
    explicit CGBufferPool(CAllocator* recordAllocator = nullptr);
    ~CGBufferPool() { Release(); }
    CGBufferPool(const CGBufferPool&) = delete;
    CGBufferPool& operator=(const CGBufferPool&) = delete;

    // capacity elements of stride bytes under a debug name; false when the device refuses the buffer (the pool
    // then has no buffer and every Allocate answers null).
    bool Init(u64 elementStride, u64 elementCapacity, const char* debugName);
    // A range of n elements, or null (nothing changed) when n is 0, the buffer or its view cannot be made, or no
    // record memory is left.
    SGBufferPoolAllocation* Allocate(u64 n);
    // Returns a range to the free list; null and records of other pools are ignored.
    void Free(SGBufferPoolAllocation* allocation);
    // Maps the whole buffer for writing with discard; false when it cannot be mapped.
    bool Map();
    void Unmap();
    // Releases the buffer, every allocation's view and record, and both lists.
    void Release();

    u8* GetMapped() const { return m_mapped; }
    u64 GetStride() const { return m_stride; }
    u64 GetCapacity() const { return m_capacity; }
    u64 GetUsed() const { return m_used; }
    const CGBuffer& GetBuffer() const { return m_buffer; }
    const CArray<SGBufferPoolRange>& GetFreeRanges() const { return m_free; }
    const CArray<SGBufferPoolAllocation*>& GetAllocations() const { return m_allocations; }

private:
    bool MakeBuffer(CGBuffer& target, u64 elementCapacity, const char* debugName) const;
    // Lays the allocations out from element 0 in their order with new views; the packed element total.
    u64 Pack();
    // Index of the first free range holding n elements, or the range count.
    u64 FindFit(u64 n) const;
    // Remakes the buffer at used + n elements and packs; false (pool unchanged) when the device refuses it.
    bool Grow(u64 n);

    CGBuffer m_buffer;
    CArray<SGBufferPoolAllocation*> m_allocations;
    CArray<SGBufferPoolRange> m_free;
    CAllocator* m_recordAllocator = nullptr;
    u8* m_mapped = nullptr;
    u64 m_stride = 0;
    u64 m_capacity = 0;
    u64 m_used = 0;
};

// Buffer helpers of mesh, instance and particle code.
// A vertex buffer of size bytes.
void InitVertexBuffer(CGBuffer* buffer, u32 size, u8 isDynamic, const char* debugName, const void* initial,
                      u8 gpuWritable);
// An index buffer of count indices (index-format code 2: 16-bit, else 32-bit).
void InitIndexBuffer(CGBuffer* buffer, u32 indexFormat, u32 indexCount, u8 isDynamic, const char* debugName,
                     const void* initial, u8 gpuWritable);
// Releases the buffer when it holds elements.
void ReleaseIfCreated(CGBuffer* buffer);
// Maps with discard; the address byteOffset bytes in, or null when the map fails.
void* MapAt(CGBuffer* buffer, u64 byteOffset);
// Maps with discard; the address of element index (× the buffer's stride), or null when the map fails.
void* MapElement(CGBuffer* buffer, u64 index);
void UnmapBuffer(CGBuffer* buffer);
} // namespace NZyrEngine
