/*
 * Keeps received bytes in a fixed ring and hands them to protocol steps as contiguous blocks. Feed
 * and Commit share one loop, Run, which measures what the current step wants against the ring plus
 * the caller's new bytes, picks where the block comes from, calls the step and removes what it
 * consumed, first from the ring and then from the new bytes. What no step took is written to the
 * ring on the way out, so the next call sees it first.
 */
#include "network/net_stream_buffer.h"

#include "containers/error.h"
#include "memory/allocator_set.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kAllocationFailure = "allocation failure";

// A block of the thread's current allocator, freed when the scope ends.
class CStepCopy
{
public:
    ~CStepCopy()
    {
        if (m_data != nullptr)
            m_allocator->Free(m_data);
    }
    u8* Take(u64 size)
    {
        m_allocator = GetCurrentAllocator();
        m_data = static_cast<u8*>(m_allocator->Allocate(size));
        return m_data;
    }

private:
    CAllocator* m_allocator = nullptr;
    u8* m_data = nullptr;
};
} // namespace

ErrCode CNetStreamBuffer::Init(u64 size, CAllocator* owner)
{
    // Release comes first because it frees the old block through the allocator that made it,
    // before that pointer is replaced.
    Release();
    allocator = owner != nullptr ? owner : GetCurrentAllocator();
    if (size != 0)
        data = static_cast<u8*>(allocator->Allocate(size));
    if (data == nullptr)
        return ZYR_RAISE(kAllocationFailure, "failed to allocate %tu bytes for net stream buffer",
                         static_cast<ptrdiff_t>(size));
    capacity = size;
    read = data;
    used = 0;
    return kOk;
}

ErrCode CNetStreamBuffer::Write(const u8* bytes, u64 size)
{
    if (size > capacity - used)
        return ZYR_RAISE(kCodeError, "unable to allocate %tu bytes from net stream buffer",
                         static_cast<ptrdiff_t>(size));
    // An empty write has to leave before the modulo below, since a ring without a block has
    // capacity 0.
    if (size == 0)
        return kOk;
    // With capacity 8, read at offset 6 and used 1, a write of 3 starts at 7: one byte goes there
    // and two go to offset 0.
    const u64 writeOffset = (static_cast<u64>(read - data) + used) % capacity;
    const u64 first = std::min(size, capacity - writeOffset);
    std::memcpy(data + writeOffset, bytes, first);
    std::memcpy(data, bytes + first, size - first);
    used += size;
    return kOk;
}

void CNetStreamBuffer::Consume(u64 count)
{
    if (count < used)
    {
        used -= count;
        read = data + (static_cast<u64>(read - data) + count) % capacity;
    }
    else
    {
        used = 0;
        read = data;
    }
}

void CNetStreamBuffer::Peek(u8* dst, u64 count) const
{
    const u64 tail = capacity - static_cast<u64>(read - data);
    const u64 first = std::min(count, tail);
    std::memcpy(dst, read, first);
    std::memcpy(dst + first, data, count - first);
}

void CNetStreamBuffer::Release()
{
    if (data != nullptr && capacity != 0)
        allocator->Free(data);
    data = nullptr;
    capacity = 0;
    allocator = nullptr;
    read = nullptr;
    used = 0;
}

u8* CNetStreamBuffer::WriteSpace(u64* outLength) const
{
    const u64 tail = capacity - static_cast<u64>(read - data);
    // Free space runs to the end of the block until the unread bytes reach it; after that it has
    // wrapped and stops at read. Capacity 10, read at 5 and used 5 give offset 0 and length 5.
    if (used < tail)
    {
        *outLength = tail - used;
        return read + used;
    }
    *outLength = capacity - used;
    return read + used - capacity;
}

ErrCode CNetStreamFramer::Feed(const u8* bytes, u64 size)
{
    return Run(bytes, size);
}

ErrCode CNetStreamFramer::Commit(u64 count)
{
    if (count == 0)
        return kOk;
    if (count > buffer.FreeBytes())
        return ZYR_RAISE(kCodeError, "unable to allocate %tu bytes from net stream buffer",
                         static_cast<ptrdiff_t>(count));
    buffer.used += count;
    return Run(nullptr, 0);
}

ErrCode CNetStreamFramer::Run(const u8* bytes, u64 size)
{
    while (step.function != nullptr)
    {
        // Saved before the call, because the step may set a new count through SetStep while it
        // runs.
        const i64 neededNow = needed;
        const u64 want = neededNow == kNetStreamAnyBytes ? buffer.used + size : static_cast<u64>(neededNow);
        u64 fromRing = std::min(buffer.used, want);
        const u64 fromNew = want - fromRing;
        // A needed count of 0 runs even without bytes, so such a step has to install another or
        // return an error for the loop to end.
        if (fromNew > size || (neededNow != 0 && want == 0))
            break;

        // Make the want bytes contiguous.
        CStepCopy copy;
        const u8* offered = bytes;
        const u64 tail = buffer.capacity - static_cast<u64>(buffer.read - buffer.data);
        if (buffer.used == 0)
        {
            offered = bytes;
        }
        else if (tail < want)
        {
            u8* block = copy.Take(want);
            if (block == nullptr)
                return ZYR_RAISE(kAllocationFailure, "failed to allocate %tu bytes for net stream buffer",
                                 static_cast<ptrdiff_t>(want));
            buffer.Peek(block, fromRing);
            if (fromNew != 0)
                std::memcpy(block + fromRing, bytes, fromNew);
            offered = block;
        }
        else
        {
            if (fromNew != 0)
            {
                if (ErrCode err = buffer.Write(bytes, fromNew))
                    return err;
                bytes += fromNew;
                size -= fromNew;
            }
            offered = buffer.read;
            // The new bytes now belong to the ring, so the whole block is consumed from there.
            fromRing = want;
        }

        u64 consumed = want;
        if (ErrCode err = step.function(step.context, offered, &consumed))
            return err;
        if (neededNow == kNetStreamAnyBytes && consumed == 0)
            break;
        consumed = std::min(consumed, want);
        // Ring bytes precede new ones in the block: with 1 in the ring and 3 new, consuming 4
        // takes 1 from the ring and advances bytes by 3.
        const u64 ringPart = std::min(fromRing, consumed);
        buffer.Consume(ringPart);
        if (consumed != ringPart)
        {
            bytes += consumed - ringPart;
            size -= consumed - ringPart;
        }
    }
    return buffer.Write(bytes, size);
}
} // namespace NZyrEngine
