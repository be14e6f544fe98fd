#pragma once

#include "base/types.h"
#include "containers/mem_block.h"

#include <atomic>

namespace NZyrEngine
{
// Bytes in front of the elements of every page: the two child page pointers.
constexpr u64 kPageHeaderBytes = 16;

// A block of memory cut into equal pages that paged lists take one at a time,
// possibly from several threads at once. Pages are never given back one by
// one: setting the arena up again, cutting it anew or releasing it discards
// all of them and advances the arena's generation, so that a list bound
// before knows its pages are gone (CPagedList::IsStale).
class CPageArena
{
public:
    // The generation of an arena never set up.
    static constexpr u64 kNoGeneration = ~0ull;

    CMemBlock memory;
    u64 payloadBytes = 0;
    u64 maxPages = 0;
    std::atomic<u64> taken{0};
    u64 reserved = 0;
    // Advanced by every Setup, Recut and Release: 0 after the first set-up, never kNoGeneration afterwards.
    u64 generation = kNoGeneration;

    CPageArena() = default;
    CPageArena(const CPageArena&) = delete;
    CPageArena& operator=(const CPageArena&) = delete;

    // Replaces the arena's memory with bytes bytes from allocator (the current one when null), cut into pages of
    // payload element bytes plus the header, and frees the old memory; false (arena unchanged) when the memory
    // cannot be had.
    bool Setup(u64 bytes, u64 payload, CAllocator* allocator);
    // Cuts the same memory anew into pages of payload bytes plus the header: no page taken, the generation
    // advanced.
    void Recut(u64 payload);
    // Frees the memory: no pages, the generation advanced.
    void Release();
    // Takes the next page (header not cleared); null once all maxPages pages are handed out.
    void* TakePage();
    // Distance in bytes between two pages: the payload plus the header.
    u64 GetPageStride() const { return payloadBytes + kPageHeaderBytes; }
};

// A list of fixed-size pages holding elements in place. Page k >= 1 hangs as
// child (k AND 1) of page (k - 1) / 2, so the pages form an implicit binary
// tree: elements never move and no page table is needed. Elements start right
// after the 16-byte page header and may need at most 16-byte alignment.
//
// Arena form: pages come from a CPageArena and are dropped with the list. The
// list records the arena's generation when it is made; once the arena is set
// up, cut or released again the list is stale: it holds no elements, and
// adds to it fail.
// Allocator form: pages of perPage elements are allocated through an
// allocator, kept by Reset for reuse and freed by FreeAll.
class CPagedList
{
public:
    // An empty list that takes its pages from arena.
    explicit CPagedList(CPageArena* arena);
    // An empty list whose pages hold perPage elements of elementBytes bytes each, allocated through allocator.
    CPagedList(CAllocator* allocator, u64 perPage, u64 elementBytes);
    // The allocator form frees its pages; the arena form only forgets them.
    ~CPagedList();
    CPagedList(const CPagedList&) = delete;
    CPagedList& operator=(const CPagedList&) = delete;

    // Arena form: true once the arena's pages were discarded after the list was made.
    bool IsStale() const { return m_arena != nullptr && m_generation != m_arena->generation; }
    // Page k of the list (0 is the root), null when k is not below the page count or the list is stale; O(log k).
    void* GetPage(u64 k) const;
    // Hangs a new (or, in the allocator form, a kept) page at the next tree position and makes it the last page;
    // null, with the list unchanged, when the arena is exhausted or the allocation fails.
    void* AppendPage();

    // Arena form: room for one more element of elementSize bytes, on a new page when the last one is full; null
    // when the element does not fit a page or no page is left.
    void* Add(u64 elementSize);
    // Arena form: element index of elementSize bytes, null past the count.
    void* GetElement(u64 index, u64 elementSize) const;

    // Allocator form: room for one more element, on a new page when the last one is full; null on failure.
    void* Add();
    // Allocator form: element index, null past the count.
    void* GetElement(u64 index) const;
    // Allocator form: empties the list but keeps every page in the tree for later appends.
    void Reset();
    // Allocator form: frees every page, children before their parent, and clears every field.
    void FreeAll();

    // Elements in the list (0 when stale).
    u64 GetCount() const;
    // Pages in the list (0 when stale).
    u64 GetPageCount() const { return IsStale() ? 0 : m_pageCount; }
    // The page that receives new elements, null when the list has none or is stale.
    void* GetLastPage() const { return IsStale() ? nullptr : m_last; }
    // Allocator form: bytes allocated per page, header included.
    u64 GetPageBytes() const { return m_pageBytes; }

private:
    struct SPageHeader
    {
        void* child[2];
    };
    static_assert(sizeof(SPageHeader) == kPageHeaderBytes);

    static SPageHeader* Header(void* page) { return static_cast<SPageHeader*>(page); }
    static u8* Elements(void* page) { return static_cast<u8*>(page) + kPageHeaderBytes; }
    // Where the next page hangs: the root pointer or a child pointer of its parent.
    void** NextPosition();
    void FreeTree(void* page);

    CPageArena* m_arena = nullptr;
    // The arena's generation when the list was made.
    u64 m_generation = 0;
    CAllocator* m_allocator = nullptr;
    void* m_root = nullptr;
    void* m_last = nullptr;
    u64 m_pageCount = 0;
    u64 m_count = 0;
    u64 m_pageBytes = 0;
    u64 m_perPage = 0;
    u64 m_lastCount = 0;
};
} // namespace NZyrEngine
