/*
 * Keeps pending actions in a singly linked list sorted by key, with its nodes recycled through a
 * free list. Insert takes a node from the free list, or allocates one when it is empty, and Unlink
 * puts it back. Init must run first, since it builds the block that fills the free list.
 */
#include "engine/soundengine/core/pending_list.h"

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
AuResult CAuPendingList::Init()
{
    m_block = static_cast<SNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), kBlockNodes * sizeof(SNode)));
    if (!m_block)
        return kAuInsufficientMemory;
    for (u32 i = 0; i < kBlockNodes; ++i)
        m_block[i].next = i + 1 < kBlockNodes ? &m_block[i + 1] : nullptr;
    m_free = m_block;
    m_head = m_tail = nullptr;
    m_count = 0;
    m_allocated = kBlockNodes;
    return kAuSuccess;
}

void CAuPendingList::Term()
{
    // Nodes allocated alone may sit in either list, so both are walked. The block goes last
    // because InBlock compares against m_block.
    auto freeLoose = [this](SNode* list) {
        while (list)
        {
            SNode* next = list->next;
            if (!InBlock(list))
                AU::MemoryMgr::Free(AuDefaultPool(), list);
            list = next;
        }
    };
    freeLoose(m_head);
    freeLoose(m_free);
    AU::MemoryMgr::Free(AuDefaultPool(), m_block);
    m_block = m_head = m_tail = m_free = nullptr;
    m_count = 0;
    m_allocated = 0;
}

CAuPendingList::SNode* CAuPendingList::TakeNode()
{
    if (SNode* node = m_free)
    {
        m_free = node->next;
        return node;
    }
    if (m_allocated >= m_limit)
        return nullptr;
    auto* node = static_cast<SNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(SNode)));
    if (node)
        ++m_allocated;
    return node;
}

// Nodes allocated alone also stay here for reuse, so m_allocated doesn't fall.
void CAuPendingList::ReturnNode(SNode* node)
{
    node->next = m_free;
    m_free = node;
}

bool CAuPendingList::Insert(u32 key, AuPendingAction* record)
{
    SNode* node = TakeNode();
    if (!node)
        return false;
    node->key = key;
    node->record = record;
    SNode* prev = nullptr;
    SNode* at = m_head;
    // Passing equal keys keeps insertion order: a new 5 in 5, 5, 9 lands just before the 9.
    while (at && at->key <= key)
    {
        prev = at;
        at = at->next;
    }
    node->next = at;
    if (prev)
        prev->next = node;
    else
        m_head = node;
    if (!at)
        m_tail = node;
    ++m_count;
    return true;
}

// prev must be the node directly before node, or the links and m_tail go wrong.
AuPendingAction* CAuPendingList::Unlink(SNode* prev, SNode* node)
{
    if (prev)
        prev->next = node->next;
    else
        m_head = node->next;
    if (m_tail == node)
        m_tail = prev;
    --m_count;
    // Read before the node goes back, as it may then be reused.
    AuPendingAction* record = node->record;
    ReturnNode(node);
    return record;
}
} // namespace NZyrEngine
