#pragma once

#include "memory/allocator.h"

namespace NZyrEngine
{
// Sets the locking bit of an allocator while several workers allocate from it (the zone's allocator during its
// parallel grid entry and the resource instance's body jobs); gives the bit back its value at the end of the scope.
class CSharedUseScope
{
public:
    explicit CSharedUseScope(CAllocator* allocator) : m_allocator(allocator)
    {
        if (m_allocator != nullptr)
        {
            m_flags = m_allocator->GetFlags();
            m_allocator->SetFlags(m_flags | CAllocator::kFlagLocking);
        }
    }
    ~CSharedUseScope()
    {
        if (m_allocator != nullptr)
            m_allocator->SetFlags((m_allocator->GetFlags() & ~CAllocator::kFlagLocking) |
                                  (m_flags & CAllocator::kFlagLocking));
    }
    CSharedUseScope(const CSharedUseScope&) = delete;
    CSharedUseScope& operator=(const CSharedUseScope&) = delete;

private:
    CAllocator* m_allocator;
    u64 m_flags = 0;
};
} // namespace NZyrEngine
