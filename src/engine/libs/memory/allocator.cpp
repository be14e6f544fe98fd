/*
 * Keeps the informational tree of allocators and the owner of an aligned block. Children hang from
 * their parent in a singly linked list, in the order they were linked, and linking elsewhere first
 * takes an allocator out of its old list. The two virtual defaults answer 0 and false for
 * allocators that do not override them.
 */
#include "memory/allocator.h"

namespace NZyrEngine
{
u64 CAllocator::GetBlockSize(void*)
{
    return 0;
}

bool CAllocator::Owns(const void*, u64)
{
    return false;
}

void CAllocator::SetNameAndParent(CAllocator* parent, const char* name)
{
    m_name = name;
    LinkUnderParent(parent);
}

void CAllocator::LinkUnderParent(CAllocator* parent)
{
    if (parent == nullptr)
        return;
    // The old list has to be left before m_nextSibling is cleared below, because unlinking joins
    // the neighbours through that field.
    if (m_parent != nullptr)
        UnlinkFromParent(m_parent);
    m_parent = parent;
    m_nextSibling = nullptr;
    CAllocator** link = &parent->m_firstChild;
    while (*link != nullptr)
        link = &(*link)->m_nextSibling;
    *link = this;
}

void CAllocator::UnlinkFromParent(CAllocator* parent)
{
    if (parent == nullptr)
        return;
    for (CAllocator** link = &parent->m_firstChild; *link != nullptr; link = &(*link)->m_nextSibling)
    {
        if (*link == this)
        {
            *link = m_nextSibling;
            m_parent = nullptr;
            m_nextSibling = nullptr;
            return;
        }
    }
}

void CAllocator::Detach()
{
    m_name = nullptr;
    if (m_parent != nullptr)
        UnlinkFromParent(m_parent);
    m_parent = nullptr;
    m_firstChild = nullptr;
    m_nextSibling = nullptr;
    m_flags |= kFlagLocking;
}

CAlignedMemBlock::CAlignedMemBlock(CAllocator* owner, u64 alignment, u64 bytes) : allocator(owner)
{
    if (owner != nullptr && bytes != 0)
    {
        data = owner->AllocateAligned(alignment, bytes);
        // A failed allocation leaves size at 0, which makes the destructor skip the free.
        size = data != nullptr ? bytes : 0;
    }
}

CAlignedMemBlock::~CAlignedMemBlock()
{
    if (size != 0 && data != nullptr && allocator != nullptr)
        allocator->FreeAligned(data);
    data = nullptr;
    size = 0;
}
} // namespace NZyrEngine
