#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Statistics record that CAllocator::GetStats fills; implementations write
// only the fields they know and leave the others untouched.
struct SAllocatorStats
{
    u64 baseAddress;
    u64 usedBytes;
    u64 freeBytes;
    u64 liveAllocations;
    u64 peakUsedBytes;
    u64 peakLiveAllocations;
    u64 largestFreeBlock;
    u64 totalBytes;
    u64 maxAllocationSize;
    u64 minAllocationSize;
    u64 granularity;
    u64 reserved;
    const char* name;
};

// The allocator interface every allocation of the engine goes through, with
// a name and a place in an informational tree of allocators.
class CAllocator
{
public:
    static constexpr u64 kFlagLocking = 1;

    CAllocator() = default;
    virtual ~CAllocator() = default;
    CAllocator(const CAllocator&) = delete;
    CAllocator& operator=(const CAllocator&) = delete;

    // Returns a block of at least size bytes, or null.
    virtual void* Allocate(u64 size) = 0;
    // Resizes a block keeping its contents up to the smaller size; null block allocates.
    virtual void* Reallocate(void* block, u64 size) = 0;
    // Returns a zeroed block of count * size bytes, or null where unsupported.
    virtual void* AllocateZeroed(u64 count, u64 size) = 0;
    // Reallocates to count * size bytes with the grown tail zeroed, or null where unsupported.
    virtual void* ReallocateZeroed(void* block, u64 count, u64 size) = 0;
    // Returns a block whose address is a multiple of alignment (a power of two).
    virtual void* AllocateAligned(u64 alignment, u64 size) = 0;
    // Returns a block from Allocate/Reallocate/AllocateZeroed/ReallocateZeroed; null is ignored.
    virtual void Free(void* block) = 0;
    // Returns a block from AllocateAligned; null is ignored.
    virtual void FreeAligned(void* block) = 0;
    // Bytes in use, 0 where not tracked.
    virtual u64 GetUsedBytes() = 0;
    // Bytes still available, 0 where not tracked.
    virtual u64 GetFreeBytes() = 0;
    // Fills the fields of the record this allocator knows and returns its name.
    virtual const char* GetStats(SAllocatorStats* stats) = 0;
    // Runs the allocator's integrity check, where it has one.
    virtual void Validate() = 0;
    // Usable size in bytes of an allocated block, 0 where not recorded.
    virtual u64 GetBlockSize(void* block);
    // True when [pointer, pointer + size) lies inside the memory this allocator manages.
    virtual bool Owns(const void* pointer, u64 size);

    // Stores the name (kept by the caller) and links this allocator under parent.
    void SetNameAndParent(CAllocator* parent, const char* name);
    // Appends this allocator to parent's children, moving it from any old parent.
    void LinkUnderParent(CAllocator* parent);
    // Removes this allocator from parent's child list when it is there.
    void UnlinkFromParent(CAllocator* parent);
    // Clears the name and every link and turns locking back on; the end of every release path.
    void Detach();

    const char* GetName() const { return m_name; }
    CAllocator* GetParent() const { return m_parent; }
    CAllocator* GetFirstChild() const { return m_firstChild; }
    CAllocator* GetNextSibling() const { return m_nextSibling; }
    u64 GetFlags() const { return m_flags; }
    void SetFlags(u64 flags) { m_flags = flags; }
    bool IsLocking() const { return (m_flags & kFlagLocking) != 0; }

protected:
    const char* m_name = nullptr;
    CAllocator* m_parent = nullptr;
    CAllocator* m_firstChild = nullptr;
    CAllocator* m_nextSibling = nullptr;
    u64 m_flags = kFlagLocking;
};

// Owner of a block taken with CAllocator::AllocateAligned; gives it back
// through FreeAligned of the same allocator.
struct CAlignedMemBlock
{
    void* data = nullptr;
    u64 size = 0;
    CAllocator* allocator = nullptr;

    CAlignedMemBlock() = default;
    // Takes size bytes at alignment from allocator; data stays null on failure.
    CAlignedMemBlock(CAllocator* owner, u64 alignment, u64 bytes);
    ~CAlignedMemBlock();
    CAlignedMemBlock(const CAlignedMemBlock&) = delete;
    CAlignedMemBlock& operator=(const CAlignedMemBlock&) = delete;
};
} // namespace NZyrEngine
