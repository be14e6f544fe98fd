#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace NZyrEngine
{
// Construction settings of a CSymbolHashTable: entries to make room for at once, and nodes per
// page (the expected count when 0, or 1 when both are 0).
struct SSymbolHashTableSettings
{
    u32 expectedCount = 0;
    u32 nodesPerPage = 0;
};

// A hash map keyed by 64-bit symbols: a power-of-two bucket table (4,096 buckets at first, doubled
// whenever the entries pass half the buckets, up to 131,072), chains of 16-bit node indexes, and nodes
// in pages that never move, so a value keeps its address while its entry exists and a growing bucket
// table only relinks the chains. At most 65,535 nodes (indexes 0..0xFFFE); 0xFFFF ends every list.
template <class T> class CSymbolHashTable
{
public:
    static constexpr u16 kNone = 0xFFFF;
    static constexpr u32 kMinBucketBits = 12;
    static constexpr u32 kMaxBucketBits = 17;
    static constexpr u32 kMinBucketCount = 1u << kMinBucketBits;
    static constexpr u32 kMaxNodes = 0xFFFF;

    // The bucket of a key in a table of 2^bucketBits buckets. Symbols of names that differ only in their last
    // characters (array paths such as "a[0]", "a[1]", ...) share most of their low bits, so the key is
    // multiplied by a 64-bit odd constant and the top bits of the product pick the bucket.
    static u32 BucketOf(u64 key, u32 bucketBits = kMinBucketBits)
    {
        return static_cast<u32>((key * kBucketMultiplier) >> (64 - bucketBits));
    }

    // One entry: a 16-byte header followed by the value.
    struct SNode
    {
        u16 chainNext;
        u16 inUse;
        u16 listNext;
        u16 listPrev;
        u64 key;
        alignas(T) unsigned char storage[sizeof(T)];

        // The entry's value (constructed while inUse is 1).
        T* Value() { return std::launder(reinterpret_cast<T*>(storage)); }
        const T* Value() const { return std::launder(reinterpret_cast<const T*>(storage)); }
    };

    // What Find returns: the stored pointer for pointer values, a pointer to the value otherwise.
    using FindResult = std::conditional_t<std::is_pointer_v<T>, T, T*>;

    // Walks the used list, newest entry first; removing the current entry while walking is safe.
    class CIterator
    {
    public:
        // Starts at node index (kNone for the end).
        CIterator(CSymbolHashTable* table, u16 index) : m_table(table), m_index(index) { LoadNext(); }
        SNode& operator*() const { return *m_table->NodeAt(m_index); }
        SNode* operator->() const { return m_table->NodeAt(m_index); }
        CIterator& operator++()
        {
            m_index = m_next;
            LoadNext();
            return *this;
        }
        bool operator==(const CIterator& other) const { return m_index == other.m_index; }

    private:
        void LoadNext() { m_next = m_index != kNone ? m_table->NodeAt(m_index)->listNext : kNone; }

        CSymbolHashTable* m_table;
        u16 m_index;
        u16 m_next = kNone;
    };

    // Builds the 4,096 empty buckets and the pages for settings.expectedCount entries, all from the
    // thread's current allocator, which stays the map's allocator.
    explicit CSymbolHashTable(const SSymbolHashTableSettings& settings = {}) : m_pages(kPageGrowStep)
    {
        u32 perPage = settings.nodesPerPage != 0 ? settings.nodesPerPage : settings.expectedCount;
        if (perPage == 0)
            perPage = 1;
        // A page never holds more nodes than one map can index, nor more than 4 GB.
        const u32 maxPerPage = static_cast<u32>(0xFFFFFFFFull / sizeof(SNode));
        if (perPage > maxPerPage)
            perPage = maxPerPage;
        m_nodesPerPage = perPage < kMaxNodes ? perPage : kMaxNodes;
        m_pageBytes = m_nodesPerPage * static_cast<u32>(sizeof(SNode));
        m_pageReciprocal = 0xFFFFFFFFull / m_nodesPerPage + 1;
        if ((m_nodesPerPage & (m_nodesPerPage - 1)) == 0)
            m_pageShift = static_cast<u32>(__builtin_ctz(m_nodesPerPage));
        CreateBuckets();
        const u64 pagesWanted = (static_cast<u64>(settings.expectedCount) + m_nodesPerPage - 1) / m_nodesPerPage;
        for (u64 p = 0; p < pagesWanted; ++p)
            if (!AddPage())
                break;
    }

    // Destroys every value (newest first) and frees every page through the map's allocator.
    ~CSymbolHashTable()
    {
        CAllocatorScope scope(GetAllocator());
        DestroyValuesAndPages();
    }

    CSymbolHashTable(const CSymbolHashTable&) = delete;
    CSymbolHashTable& operator=(const CSymbolHashTable&) = delete;

    // The value of key (the stored pointer for pointer values), or null when the key is absent.
    FindResult Find(u64 key)
    {
        T* value = FindEntry(key);
        if constexpr (std::is_pointer_v<T>)
            return value != nullptr ? *value : nullptr;
        else
            return value;
    }
    FindResult Find(CSymbol64 key) { return Find(key.Value()); }

    // The address of key's value slot, or null when the key is absent (also for pointer values).
    T* FindEntry(u64 key)
    {
        if (m_buckets.iused == 0)
            return nullptr;
        u16 i = m_buckets.Data()[(key * kBucketMultiplier) >> m_bucketShift];
        while (i != kNone)
        {
            SNode* node = NodeAt(i);
            if (node->key == key)
                return node->Value();
            i = node->chainNext;
        }
        return nullptr;
    }

    // The value of key, added (zeroed or default-constructed) when absent; *existed (when given)
    // is 1 for a hit and 0 for a new entry. Null when no node or page can be had (map unchanged).
    T* FindOrAdd(u64 key, int* existed = nullptr)
    {
        if (existed != nullptr)
            *existed = 0;
        if (m_buckets.iused == 0)
        {
            CAllocatorScope scope(GetAllocator());
            if (!CreateBuckets())
                return nullptr;
        }
        u16* link = &m_buckets.Data()[(key * kBucketMultiplier) >> m_bucketShift];
        while (*link != kNone)
        {
            SNode* node = NodeAt(*link);
            if (node->key == key)
            {
                if (existed != nullptr)
                    *existed = 1;
                return node->Value();
            }
            link = &node->chainNext;
        }

        CAllocatorScope scope(GetAllocator());
        if (m_freeHead == kNone && !AddPage())
            return nullptr;
        const u16 index = m_freeHead;
        SNode* node = NodeAt(index);
        // The value is built before the node is linked, so a throwing constructor changes nothing.
        new (node->storage) T();
        m_freeHead = node->chainNext;
        --m_freeCount;
        *link = index;
        node->chainNext = kNone;
        node->inUse = 1;
        node->listPrev = kNone;
        node->listNext = m_usedHead;
        if (m_usedHead != kNone)
            NodeAt(m_usedHead)->listPrev = index;
        m_usedHead = index;
        ++m_usedCount;
        node->key = key;
        if (m_usedCount * 2u > m_buckets.iused && m_buckets.iused < (1u << kMaxBucketBits))
            GrowBuckets();
        return node->Value();
    }
    T* FindOrAdd(CSymbol64 key, int* existed = nullptr) { return FindOrAdd(key.Value(), existed); }

    // Removes key's entry and destroys its value; false when the key was absent.
    bool Remove(u64 key)
    {
        if (m_buckets.iused == 0)
            return false;
        CAllocatorScope scope(GetAllocator());
        u16* link = &m_buckets.Data()[(key * kBucketMultiplier) >> m_bucketShift];
        while (*link != kNone)
        {
            const u16 index = *link;
            SNode* node = NodeAt(index);
            if (node->key != key)
            {
                link = &node->chainNext;
                continue;
            }
            *link = node->chainNext;
            if (node->listPrev != kNone)
                NodeAt(node->listPrev)->listNext = node->listNext;
            else
                m_usedHead = node->listNext;
            if (node->listNext != kNone)
                NodeAt(node->listNext)->listPrev = node->listPrev;
            node->chainNext = m_freeHead;
            m_freeHead = index;
            node->inUse = 0;
            node->listNext = kNone;
            node->listPrev = kNone;
            --m_usedCount;
            ++m_freeCount;
            node->Value()->~T();
            return true;
        }
        return false;
    }
    bool Remove(CSymbol64 key) { return Remove(key.Value()); }

    // Destroys every value (newest first) and frees all pages; the page-pointer array keeps its storage.
    void Clear()
    {
        CAllocatorScope scope(GetAllocator());
        DestroyValuesAndPages();
        m_pages.Clear();
        if (m_buckets.iused != 0)
            std::memset(m_buckets.Data(), 0xFF, m_buckets.iused * sizeof(u16));
        m_freeHead = kNone;
        m_usedHead = kNone;
        m_freeCount = 0;
        m_usedCount = 0;
    }

    // The node with index i (i below the node capacity): page i / nodesPerPage, slot i mod nodesPerPage.
    SNode* NodeAt(u16 i) const
    {
        if (m_pageShift != kNoPageShift)
            return m_pages.Data()[i >> m_pageShift] + (i & (m_nodesPerPage - 1));
        // i * reciprocal / 2^32 is exact for 16-bit i and divisors up to 2^16.
        const u32 page = static_cast<u32>((static_cast<u64>(i) * m_pageReciprocal) >> 32);
        return m_pages.Data()[page] + (i - page * m_nodesPerPage);
    }

    // Iteration over the entries' nodes, newest first (range-for yields SNode&).
    CIterator begin() { return CIterator(this, m_usedHead); }
    // The end of iteration.
    CIterator end() { return CIterator(this, kNone); }

    // Calls fn(key, value) for every entry, newest first.
    template <class TFn> void ForEach(TFn&& fn)
    {
        for (SNode& node : *this)
            fn(node.key, *node.Value());
    }

    // Buckets in the head table (0 while it could not be made).
    u32 BucketCount() const { return static_cast<u32>(m_buckets.iused); }
    // Entries in the map.
    u32 Count() const { return m_usedCount; }
    // Nodes on the free list.
    u32 FreeNodeCount() const { return m_freeCount; }
    // Nodes in one page.
    u32 NodesPerPage() const { return m_nodesPerPage; }
    // Bytes in one page (nodes per page times the node size).
    u32 PageBytes() const { return m_pageBytes; }
    // Pages allocated.
    u64 PageCount() const { return m_pages.Count(); }
    // Index of the newest entry's node, kNone when the map is empty.
    u16 UsedHead() const { return m_usedHead; }
    // Index of the next node to be taken, kNone when no free node is left.
    u16 FreeHead() const { return m_freeHead; }
    // The allocator the map was made with; it makes and frees pages and runs value construction.
    CAllocator* GetAllocator() const { return m_pages.GetAllocator(); }

private:
    static constexpr u64 kPageGrowStep = 32;
    static constexpr u32 kNoPageShift = ~0u;
    static constexpr u64 kBucketMultiplier = 0x9E3779B97F4A7C15ull;

    bool CreateBuckets()
    {
        if (!m_buckets.Reset(kMinBucketCount))
            return false;
        std::memset(m_buckets.Data(), 0xFF, kMinBucketCount * sizeof(u16));
        m_bucketShift = 64 - kMinBucketBits;
        return true;
    }

    // Doubles the bucket table and relinks every entry's node into its new chain; nodes stay where they
    // are. When the larger table cannot be had the map keeps its current one (longer chains, same entries).
    void GrowBuckets()
    {
        CAllocatorScope scope(GetAllocator());
        CArray<u16> grown;
        const u64 count = m_buckets.iused * 2;
        if (!grown.Reset(count))
            return;
        u16* heads = grown.Data();
        std::memset(heads, 0xFF, count * sizeof(u16));
        const u32 shift = m_bucketShift - 1;
        for (u16 i = m_usedHead; i != kNone;)
        {
            SNode* node = NodeAt(i);
            u16* head = &heads[(node->key * kBucketMultiplier) >> shift];
            node->chainNext = *head;
            *head = i;
            i = node->listNext;
        }
        m_buckets = std::move(grown);
        m_bucketShift = shift;
    }

    // Adds one page and threads its usable nodes (those with an index below 0xFFFF) onto the front
    // of the free list in ascending order; false when no index is left or no memory (map unchanged).
    bool AddPage()
    {
        const u64 base = m_pages.Count() * m_nodesPerPage;
        if (base >= kMaxNodes)
            return false;
        CAllocator* allocator = GetAllocator();
        if (allocator == nullptr)
            return false;
        CAllocatorScope scope(allocator);
        auto* page = static_cast<SNode*>(allocator->Allocate(m_pageBytes));
        if (page == nullptr)
            return false;
        if (m_pages.Add(page) == nullptr)
        {
            allocator->Free(page);
            return false;
        }
        const u32 usable = base + m_nodesPerPage <= kMaxNodes ? m_nodesPerPage : static_cast<u32>(kMaxNodes - base);
        m_freeCount = static_cast<u16>(m_freeCount + usable);
        for (u32 slot = usable; slot-- > 0;)
        {
            SNode* node = page + slot;
            node->chainNext = m_freeHead;
            node->inUse = 0;
            node->listNext = kNone;
            node->listPrev = kNone;
            node->key = 0;
            m_freeHead = static_cast<u16>(base + slot);
        }
        return true;
    }

    // Runs the value destructors in used-list order and frees every page; the caller installs the allocator.
    void DestroyValuesAndPages()
    {
        if constexpr (!std::is_trivially_destructible_v<T>)
        {
            for (u16 i = m_usedHead; i != kNone;)
            {
                SNode* node = NodeAt(i);
                i = node->listNext;
                node->Value()->~T();
            }
        }
        CAllocator* allocator = GetAllocator();
        for (u64 p = 0; p < m_pages.Count(); ++p)
            allocator->Free(m_pages.Data()[p]);
    }

    CArray<u16> m_buckets;
    CArray<SNode*> m_pages;
    u16 m_freeHead = kNone;
    u16 m_usedHead = kNone;
    u16 m_freeCount = 0;
    u16 m_usedCount = 0;
    u32 m_nodesPerPage = 1;
    u32 m_pageBytes = 0;
    // Page of a node index without a division: a shift when nodesPerPage is a power of two,
    // otherwise a multiply by ceil(2^32 / nodesPerPage).
    u64 m_pageReciprocal = 0;
    u32 m_pageShift = kNoPageShift;
    // 64 minus the bucket table's bit count: the shift that takes a multiplied key to its bucket.
    u32 m_bucketShift = 64 - kMinBucketBits;
};
} // namespace NZyrEngine
