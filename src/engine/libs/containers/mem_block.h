#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// The pointer value that marks a block without storage.
inline void* EmptyBlockMarker()
{
    return reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
}

// A raw block of bytes that remembers the allocator that made it and frees through it.
class CMemBlock
{
public:
    void* mem;
    u64 size;
    CAllocator* allocator;

    // An empty block owned by the thread's current allocator.
    CMemBlock();
    // An empty block owned by the given allocator (the current one when null).
    explicit CMemBlock(CAllocator* owner);
    // A block of bytes bytes from the given allocator (the current one when null).
    explicit CMemBlock(u64 bytes, CAllocator* owner = nullptr);
    // A copy through the same allocator as the source.
    CMemBlock(const CMemBlock& other);
    ~CMemBlock();
    CMemBlock& operator=(const CMemBlock& other) { return Assign(other); }

    // Copies other's bytes, resizing this block through its own allocator when the sizes differ.
    CMemBlock& Assign(const CMemBlock& other);
    // Discards the contents and takes n bytes of fresh storage; on failure the block is left empty.
    void Reset(u64 n);
    // Resizes to n bytes keeping the contents and zero-filling a grown tail; false (block unchanged) on failure.
    bool Resize(u64 n);
    // True when the block has storage of its own to read and write.
    bool HasStorage() const { return size != 0 && mem != nullptr && mem != EmptyBlockMarker(); }
    // Frees the storage (if any) and leaves the block without storage.
    void Release();
};
} // namespace NZyrEngine
