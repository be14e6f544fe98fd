#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "memory/allocator_set.h"

#include <new>
#include <type_traits>

namespace NZyrEngine
{
// The game's paged table keyed by a u64 (entity ids, configuration symbols).
// 4,096 buckets picked by the key's low 12 bits hold chains of 16-bit node
// indexes (0xFFFF ends a list); nodes live in pages of a fixed count and never
// move, so a value keeps its address until it is removed or the table is
// cleared. Free nodes form a free list (through the node's next word); live
// nodes a used list linked both ways (older / newer), walked from the newest.
// The bucket chains are kept in a dense array of {key, next} beside the pages,
// so that a lookup walks a few adjacent 16-byte records and touches a node only
// on a hit, however large the values are. Node indexes and the page index
// arithmetic are 16 bits wide, so the table holds at most 255 pages of 256
// nodes (kMaxNodes): an insertion beyond that is refused with null and the
// table stays as it was.
//
// Every operation that may allocate or free makes the table's allocator (the
// thread's current one at construction) current for its duration, so value
// constructors and destructors run under it. Removal and Clear take the node
// out of the table before the value's destructor runs, so a destructor that
// looks its own key (or, for Clear, any key) up finds nothing.
template <class T> class CQorPagedTable
{
public:
    static constexpr u16 kNone = 0xFFFF;
    static constexpr u32 kBucketCount = 4096;
    static constexpr u32 kMaxPages = 255;

    struct SNode
    {
        u16 next;
        u16 inUse;
        u16 older;
        u16 newer;
        u64 key;
        alignas(T) unsigned char storage[sizeof(T)];

        T* Value() { return std::launder(reinterpret_cast<T*>(storage)); }
    };

    // A table of nodesPerPage nodes a page (initialCount when 0, 1 when both are 0) with pages for initialCount
    // nodes made at once.
    CQorPagedTable(u32 initialCount, u32 nodesPerPage) : m_buckets(1), m_pages(32)
    {
        u32 perPage = nodesPerPage != 0 ? nodesPerPage : (initialCount != 0 ? initialCount : 1);
        m_nodesPerPage = perPage < kNone ? perPage : kNone;
        m_pageBytes = m_nodesPerPage * static_cast<u32>(sizeof(SNode));
        if ((m_nodesPerPage & (m_nodesPerPage - 1)) == 0)
            m_pageShift = static_cast<u32>(__builtin_ctz(m_nodesPerPage));
        const u64 capacity = static_cast<u64>(m_nodesPerPage) * kMaxPages;
        m_maxNodes = static_cast<u32>(capacity < kNone ? capacity : kNone);
        for (u32 made = 0; made < initialCount; made += m_nodesPerPage)
            if (!AddPage())
                break;
    }
    ~CQorPagedTable()
    {
        CAllocatorScope scope(m_pages.GetAllocator());
        DestroyFrom(m_usedHead);
        FreePages(m_pages.Data(), m_pages.Count());
    }
    CQorPagedTable(const CQorPagedTable&) = delete;
    CQorPagedTable& operator=(const CQorPagedTable&) = delete;

    // The value of key, or null.
    T* Find(u64 key)
    {
        if (m_buckets.Count() == 0)
            return nullptr;
        const SLink* links = m_links.Data();
        for (u16 i = m_buckets[key & (kBucketCount - 1)]; i != kNone; i = links[i].next)
            if (links[i].key == key)
                return NodeAt(i)->Value();
        return nullptr;
    }

    // The value of key (*existed 1), or a new default-constructed value linked at the end of its chain and at the
    // head of the used list (*existed 0); null when the table is full or out of memory (table unchanged).
    T* FindOrAdd(u64 key, int* existed = nullptr)
    {
        if (existed != nullptr)
            *existed = 0;
        if (m_buckets.Count() == 0)
        {
            // The buckets are made with the first insertion, so an unused table (an entity's parameters) costs none.
            CAllocatorScope scope(m_pages.GetAllocator());
            if (!m_buckets.Reset(kBucketCount))
                return nullptr;
            ResetBuckets();
        }
        u16* link = &m_buckets[key & (kBucketCount - 1)];
        while (*link != kNone)
        {
            if (m_links[*link].key == key)
            {
                if (existed != nullptr)
                    *existed = 1;
                return NodeAt(*link)->Value();
            }
            link = &m_links[*link].next;
        }
        CAllocatorScope scope(m_pages.GetAllocator());
        if (m_freeHead == kNone)
        {
            // A new page may move the link array: find the chain's end again afterwards.
            if (!AddPage())
                return nullptr;
            link = &m_buckets[key & (kBucketCount - 1)];
            while (*link != kNone)
                link = &m_links[*link].next;
        }
        const u16 index = m_freeHead;
        SNode* node = NodeAt(index);
        m_freeHead = node->next;
        *link = index;
        m_links[index] = SLink{key, kNone, {}};
        node->key = key;
        node->next = kNone;
        node->inUse = 1;
        node->older = m_usedHead;
        node->newer = kNone;
        if (m_usedHead != kNone)
            NodeAt(m_usedHead)->newer = index;
        m_usedHead = index;
        ++m_usedCount;
        --m_freeCount;
        new (node->storage) T();
        return node->Value();
    }

    // Adds pages until at least count nodes are free, so that as many insertions add none; the nodes of a page added
    // here are taken after those already free, in the order a page added on demand gives them. False when the node
    // limit or memory stopped it (the pages added so far stay).
    bool Reserve(u32 count)
    {
        if (m_freeCount >= count)
            return true;
        CAllocatorScope scope(m_pages.GetAllocator());
        u16 tail = m_freeHead;
        while (tail != kNone && NodeAt(tail)->next != kNone)
            tail = NodeAt(tail)->next;
        while (m_freeCount < count)
        {
            const u16 oldHead = m_freeHead;
            const u16 base = static_cast<u16>(m_pages.Count() * m_nodesPerPage);
            if (!AddPage())
                return false;
            const u16 last = static_cast<u16>(base + m_nodesPerPage - 1);
            if (oldHead != kNone)
            {
                // The page went on top of the free list: its chain moves behind the nodes that were free before.
                NodeAt(tail)->next = base;
                NodeAt(last)->next = kNone;
                m_freeHead = oldHead;
            }
            tail = last;
        }
        return true;
    }

    // Unlinks key's node, frees it and destroys the value; false when absent.
    bool Remove(u64 key)
    {
        if (m_buckets.Count() == 0)
            return false;
        u16* link = &m_buckets[key & (kBucketCount - 1)];
        while (*link != kNone && m_links[*link].key != key)
            link = &m_links[*link].next;
        if (*link == kNone)
            return false;
        const u16 index = *link;
        SNode* node = NodeAt(index);
        if (node->newer == kNone)
            m_usedHead = node->older;
        else
            NodeAt(node->newer)->older = node->older;
        if (node->older != kNone)
            NodeAt(node->older)->newer = node->newer;
        *link = m_links[index].next;
        node->next = m_freeHead;
        m_freeHead = index;
        node->inUse = 0;
        node->older = kNone;
        node->newer = kNone;
        --m_usedCount;
        ++m_freeCount;
        CAllocatorScope scope(m_pages.GetAllocator());
        node->Value()->~T();
        return true;
    }

    // Empties the table (the buckets stay), then destroys the former values newest first and frees every page; the next insertion
    // makes a fresh first page.
    void Clear()
    {
        CAllocatorScope scope(m_pages.GetAllocator());
        CArray<SNode*> oldPages(32);
        const u64 pageCount = m_pages.Count();
        if (pageCount != 0 && oldPages.Reset(pageCount))
            for (u64 p = 0; p < pageCount; ++p)
                oldPages[p] = m_pages[p];
        const u16 oldHead = m_usedHead;
        const bool copied = oldPages.Count() == pageCount;
        if (copied)
        {
            m_pages.Clear();
            m_links.Clear();
            ResetBuckets();
            m_freeHead = m_usedHead = kNone;
            m_freeCount = m_usedCount = 0;
            // Nodes are read through the saved page list while the table is already empty.
            for (u16 i = oldHead; i != kNone;)
            {
                SNode* node = oldPages[i / m_nodesPerPage] + i % m_nodesPerPage;
                i = node->older;
                node->Value()->~T();
            }
            FreePages(oldPages.Data(), pageCount);
            return;
        }
        // Without memory for the copy: destroy in place, then reset.
        DestroyFrom(oldHead);
        FreePages(m_pages.Data(), pageCount);
        m_pages.Clear();
        m_links.Clear();
        ResetBuckets();
        m_freeHead = m_usedHead = kNone;
        m_freeCount = m_usedCount = 0;
    }

    // The node of index (below the node slots).
    SNode* NodeAt(u16 index) const
    {
        if (m_pageShift != kNoShift)
            return m_pages.Data()[index >> m_pageShift] + (index & (m_nodesPerPage - 1));
        return m_pages.Data()[index / m_nodesPerPage] + index % m_nodesPerPage;
    }
    // Calls fn(key, value) for every live node, newest first; fn may not insert or remove.
    template <class TFn> void ForEach(TFn&& fn)
    {
        for (u16 i = m_usedHead; i != kNone;)
        {
            SNode* node = NodeAt(i);
            fn(node->key, *node->Value());
            i = node->older;
        }
    }

    u32 UsedCount() const { return m_usedCount; }
    u32 FreeCount() const { return m_freeCount; }
    // Live plus free nodes: the node slots a walk over every slot visits.
    u32 SlotCount() const { return static_cast<u32>(m_usedCount) + m_freeCount; }
    u64 PageCount() const { return m_pages.Count(); }
    u16 UsedHead() const { return m_usedHead; }
    u16 FreeHead() const { return m_freeHead; }
    u32 NodesPerPage() const { return m_nodesPerPage; }
    u32 PageBytes() const { return m_pageBytes; }
    // Most nodes the table can hold.
    u32 MaxNodes() const { return m_maxNodes; }
    // The value in slot index when that node is live, else null.
    T* LiveValueAt(u32 index)
    {
        SNode* node = NodeAt(static_cast<u16>(index));
        return node->inUse != 0 ? node->Value() : nullptr;
    }
    // Key of a live slot.
    u64 KeyAt(u32 index) const { return NodeAt(static_cast<u16>(index))->key; }

private:
    void ResetBuckets()
    {
        for (u64 b = 0; b < m_buckets.Count(); ++b)
            m_buckets[b] = kNone;
    }
    // Adds a page and pushes its nodes on the free list last to first; false (nothing changed) at the node
    // limit or without memory.
    bool AddPage()
    {
        const u64 base = m_pages.Count() * m_nodesPerPage;
        if (base + m_nodesPerPage > m_maxNodes)
            return false;
        CAllocator* allocator = m_pages.GetAllocator();
        auto* page = allocator != nullptr ? static_cast<SNode*>(allocator->Allocate(m_pageBytes)) : nullptr;
        if (page == nullptr)
            return false;
        if (!m_links.Reserve(m_nodesPerPage) || m_pages.Add(page) == nullptr)
        {
            allocator->Free(page);
            return false;
        }
        const SLink unused = {0, kNone, {}};
        m_links.AppendCopies(&unused, m_nodesPerPage);
        m_freeCount = static_cast<u16>(m_freeCount + m_nodesPerPage);
        for (u32 slot = m_nodesPerPage; slot-- > 0;)
        {
            SNode* node = page + slot;
            node->next = m_freeHead;
            node->inUse = 0;
            node->older = kNone;
            node->newer = kNone;
            node->key = 0;
            m_freeHead = static_cast<u16>(base + slot);
        }
        return true;
    }
    void DestroyFrom(u16 head)
    {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (u16 i = head; i != kNone;)
            {
                SNode* node = NodeAt(i);
                i = node->older;
                node->Value()->~T();
            }
    }
    void FreePages(SNode* const* pages, u64 count)
    {
        CAllocator* allocator = m_pages.GetAllocator();
        for (u64 p = 0; p < count; ++p)
            allocator->Free(pages[p]);
    }

    struct SLink
    {
        u64 key;
        u16 next;
        u16 reserved[3];
    };

    CArray<u16> m_buckets;
    CArray<SNode*> m_pages;
    // The chain record of every node index, {key, next in the bucket chain}.
    CArray<SLink> m_links{256};
    u16 m_freeHead = kNone;
    u16 m_usedHead = kNone;
    u16 m_freeCount = 0;
    u16 m_usedCount = 0;
    u32 m_nodesPerPage = 1;
    u32 m_pageBytes = 0;
    u32 m_maxNodes = 0;
    // log2 of the nodes per page when that is a power of two, else kNoShift.
    static constexpr u32 kNoShift = ~0u;
    u32 m_pageShift = kNoShift;
};
} // namespace NZyrEngine
