#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"

namespace NZyrEngine
{
// A list of pending-action records sorted by a key, equal keys in insertion order. Nodes come from a block of 32
// made at Init; when the block is used up a node is allocated alone, and only those are freed one by one at Term.
class CAuPendingList
{
public:
    struct SNode
    {
        SNode* next;
        u32 key;
        AuPendingAction* record;
    };

    // Makes the node block: 1, or 52.
    AuResult Init();
    // Frees the block and every node allocated alone; the records are the caller's.
    void Term();
    // Inserts after every node whose key is less than or equal to key: false when no node can be had.
    bool Insert(u32 key, AuPendingAction* record);
    // Unlinks the node after prev (prev null: the head) and gives back its node; returns the record.
    AuPendingAction* Unlink(SNode* prev, SNode* node);
    SNode* Head() const { return m_head; }
    u32 Count() const { return m_count; }

private:
    SNode* TakeNode();
    void ReturnNode(SNode* node);
    bool InBlock(const SNode* node) const { return node >= m_block && node < m_block + kBlockNodes; }

    static constexpr u32 kBlockNodes = 32;
    SNode* m_head = nullptr;
    SNode* m_tail = nullptr;
    SNode* m_free = nullptr;
    u32 m_limit = ~0u;
    u32 m_count = 0;
    u32 m_allocated = 0;
    SNode* m_block = nullptr;
};
} // namespace NZyrEngine
