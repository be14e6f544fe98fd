#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// A fixed-capacity ring of received bytes not yet consumed. The unconsumed bytes run from read for used bytes,
// wrapping at the end of the block; the write position is read + used, wrapped the same way. used <= capacity
// always, and a consume that empties the ring rewinds it (read = data).
class CNetStreamBuffer
{
public:
    u8* data = nullptr;
    u64 capacity = 0;
    CAllocator* allocator = nullptr;
    u8* read = nullptr;
    u64 used = 0;

    CNetStreamBuffer() = default;
    ~CNetStreamBuffer() { Release(); }
    CNetStreamBuffer(const CNetStreamBuffer&) = delete;
    CNetStreamBuffer& operator=(const CNetStreamBuffer&) = delete;

    // Takes a block of size bytes from the allocator (the current one when null), freeing a previous block; the ring
    // is empty. Fails with "failed to allocate %tu bytes for net stream buffer" (also for size 0), leaving no block.
    ErrCode Init(u64 size, CAllocator* owner = nullptr);
    // Appends size bytes at the write position; more than the free space fails with "unable to allocate %tu bytes
    // from net stream buffer" and writes nothing.
    ErrCode Write(const u8* bytes, u64 size);
    // Drops count bytes from the front (all of them when count >= used).
    void Consume(u64 count);
    // Copies count <= used bytes from the front without consuming them.
    void Peek(u8* dst, u64 count) const;
    // Frees the block and leaves the ring without one.
    void Release();

    // The contiguous free region at the write position, for receiving in place: its start and length in bytes.
    u8* WriteSpace(u64* outLength) const;
    // Bytes that can still be written.
    u64 FreeBytes() const { return capacity - used; }
};

// A parsing step: a context object and a function called as (context, bytes, in/out count). On entry count is the
// number of bytes offered, contiguous at bytes; a step that asked for whatever is available sets count to the bytes
// it consumed, a step that asked for N bytes consumes them without touching count. Non-zero return ends the pass.
struct SNetStreamStep
{
    void* context = nullptr;
    ErrCode (*function)(void* context, const u8* bytes, u64* inOutCount) = nullptr;

    // A step that calls object->*Method(bytes, inOutCount).
    template <auto Method, class T> static SNetStreamStep Of(T* object)
    {
        return {object, [](void* context, const u8* bytes, u64* inOutCount) -> ErrCode {
                    return (static_cast<T*>(context)->*Method)(bytes, inOutCount);
                }};
    }
};

// Needed count of a step that takes whatever bytes are available.
constexpr i64 kNetStreamAnyBytes = -1;

// Runs protocol code written as a chain of steps, each naming the byte count it needs next (or everything
// available), over a CNetStreamBuffer. Each pass hands the current step its bytes as one contiguous block: the
// caller's new bytes in place when the ring is empty; the ring's bytes in place when the new bytes that complete
// the step fit behind them before the end of the block (they are written into the ring first); otherwise a
// temporary copy from the thread's current allocator, freed after the call. A step may replace the step and the
// needed count while it runs; the next pass uses them. New bytes left over after the passes are kept in the ring.
class CNetStreamFramer
{
public:
    SNetStreamStep step;
    // Bytes the step needs: N >= 0, or kNetStreamAnyBytes.
    i64 needed = 0;
    CNetStreamBuffer buffer;

    // Replaces the current step and the count it needs.
    void SetStep(SNetStreamStep next, i64 count)
    {
        step = next;
        needed = count;
    }
    // Offers size new bytes (size 0 runs only steps that need nothing) and runs the steps while they have their bytes.
    ErrCode Feed(const u8* bytes, u64 size);
    // Accounts for count bytes just received into the ring's write space, then runs the steps; count 0 does nothing.
    ErrCode Commit(u64 count);

private:
    ErrCode Run(const u8* bytes, u64 size);
};
} // namespace NZyrEngine
