#pragma once

#include "base/types.h"
#include "memory/allocator.h"
#include "memory/stack_allocator.h"

namespace NZyrEngine
{
// Temporary bytes for one call, given back when the scope ends. A request of at most kInline bytes takes the
// record's own 16-byte aligned storage (no allocator call); a larger one takes a block of the calling thread's
// stack allocator, else one of the fallback allocator when one is given. data is null when none of them has room.
// What the bytes are used for is the caller's: the storage they come from never changes a result.
template <u64 kInline> class CPhScratch
{
public:
    // Takes bytes bytes: the inline storage, the thread's stack, then fallback (may be null).
    CPhScratch(u64 bytes, CAllocator* fallback)
    {
        if (bytes <= kInline)
        {
            data = m_inline;
            return;
        }
        if (CStackAllocator* stack = GetThreadStackAllocator(); stack != nullptr)
        {
            data = stack->PushBlock(bytes, 0);
            m_stack = data != nullptr ? stack : nullptr;
        }
        if (data == nullptr && fallback != nullptr)
        {
            data = fallback->Allocate(bytes);
            m_fallback = data != nullptr ? fallback : nullptr;
        }
    }
    ~CPhScratch()
    {
        if (m_stack != nullptr)
            m_stack->Free(data);
        else if (m_fallback != nullptr)
            m_fallback->Free(data);
    }
    CPhScratch(const CPhScratch&) = delete;
    CPhScratch& operator=(const CPhScratch&) = delete;

    // True when the bytes are the record's own storage.
    bool IsInline() const { return data == static_cast<const void*>(m_inline); }

    void* data = nullptr;

private:
    alignas(16) u8 m_inline[kInline];
    CStackAllocator* m_stack = nullptr;
    CAllocator* m_fallback = nullptr;
};
} // namespace NZyrEngine
