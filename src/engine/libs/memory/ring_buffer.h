#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;

// Results of ring requests, written to the optional status out parameter.
constexpr i32 kRingStatusDone = 0;
// The request does not fit before the end of the ring; the cursor must wrap to the start.
constexpr i32 kRingStatusWrap = 1;
// The request would run into memory that an unreleased fence still keeps alive.
constexpr i32 kRingStatusFull = 2;
// The request (with its alignment padding) is at least as large as the whole ring.
constexpr i32 kRingStatusTooLarge = 3;
// A fence was requested while a ring scope is open.
constexpr i32 kRingStatusClosed = 4;

// A marker placed in the ring before a group of allocations: everything from
// the oldest fence onwards stays alive until that fence's count drops to 0.
struct alignas(64) SRingBufferFence
{
    // 1 when made; whoever finishes with the fence decrements it atomically.
    std::atomic<i32> refCount;
    // The ring's fence id when the fence was made.
    u32 id;
    // Free for the owner of the fence.
    u8 user[48];
    // The next fence in allocation order.
    SRingBufferFence* next;
};
static_assert(sizeof(SRingBufferFence) == 64);

// Gives up one reference to a fence; any thread may call it.
inline void ReleaseRingFence(SRingBufferFence* fence)
{
    fence->refCount.fetch_sub(1, std::memory_order_release);
}

// Allocates from one block used as a ring. Allocations only move a cursor
// forward; memory comes back in allocation order once the fences placed
// before it are released. Allocation, fences, scopes, Reset and Release belong
// to the owning thread; other threads only release fences.
class CRingBuffer
{
public:
    // Bit 0 of the state flags: a scope is open and no fence can be made.
    static constexpr u32 kStateScopeOpen = 1;

    CRingBuffer() = default;
    ~CRingBuffer();
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Takes size bytes (rounded up to a multiple of 64) from the default allocator, releasing any earlier memory;
    // false when none can be had.
    bool Init(u64 size, u32 flags);
    // Returns the memory to the default allocator and empties the ring.
    void Release();
    // Abandons every fence and restarts the ring at its start.
    void Reset();
    // Returns size bytes at a power-of-two alignment (0 or 1 for none), or null with the reason in *outStatus.
    void* Allocate(u64 size, u64 alignment, i32* outStatus = nullptr);
    // Places a new fence (count 1) at the cursor, or returns null with the reason in *outStatus.
    SRingBufferFence* AllocFence(i32* outStatus = nullptr);

    // The flags word given to Init (stored only).
    u32 GetFlags() const { return m_flags; }
    // Ring size in bytes.
    u64 GetSize() const { return m_size; }
    // First byte of the ring, and the byte past its last.
    u8* GetBase() const { return m_base; }
    u8* GetEnd() const { return m_end; }
    // Start of the live region: the oldest unreleased fence, or the base when none.
    u8* GetOldest() const { return m_oldest; }
    // Where the next allocation begins.
    u8* GetCursor() const { return m_cursor; }
    // The oldest and the newest fence still in the list, null when none.
    SRingBufferFence* GetFirstFence() const { return m_firstFence; }
    SRingBufferFence* GetLastFence() const { return m_lastFence; }
    // The id the next fence gets.
    u32 GetNextFenceId() const { return m_nextFenceId; }
    // kStateScopeOpen while a scope is open.
    u32 GetStateFlags() const { return m_stateFlags; }

private:
    friend class CRingBufferScope;

    void Reclaim();
    void* TryAllocate(u64 size, u64 alignment, i32* status);

    u32 m_flags = 0;
    u64 m_size = 0;
    u8* m_base = nullptr;
    u8* m_end = nullptr;
    u8* m_oldest = nullptr;
    u8* m_cursor = nullptr;
    SRingBufferFence* m_firstFence = nullptr;
    SRingBufferFence* m_lastFence = nullptr;
    u32 m_nextFenceId = 0;
    u32 m_stateFlags = 0;
    // The default allocator that gave the memory; Release returns it there.
    CAllocator* m_allocator = nullptr;
};

// A stack object that places a fence, lets its owner allocate a record behind
// it, and either keeps the record (committed) or rolls the ring back to the
// fence when it closes. While open, no other fence can be made in the ring.
class CRingBufferScope
{
public:
    CRingBufferScope() = default;
    // Closes the scope when its owner did not.
    ~CRingBufferScope() { Close(); }
    CRingBufferScope(const CRingBufferScope&) = delete;
    CRingBufferScope& operator=(const CRingBufferScope&) = delete;

    // Places the scope's fence in ring and closes the ring to other fences; the reason of a failure stays in status.
    void Open(CRingBuffer* ring);
    // Keeps what was allocated since Open and returns the start of the scope's data (its fence), or null after a
    // failure.
    void* Commit();
    // Keeps a committed scope; otherwise discards its fence and everything allocated since Open.
    void Close();

    // 0 while everything went well; the status of the failed ring request otherwise. Requests made inside the
    // scope may report into it.
    i32 status = 0;
    // Bytes from the fence to the cursor when committed; 0 while not committed.
    u32 committedSize = 0;
    CRingBuffer* ring = nullptr;
    // The ring's last fence when the scope opened.
    SRingBufferFence* previousLastFence = nullptr;
    SRingBufferFence* fence = nullptr;
};
} // namespace NZyrEngine
