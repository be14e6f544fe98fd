/*
 * Keeps elements in equal-sized pages that form a binary tree, page k hanging from page (k - 1) /
 * 2 through links in the page headers. A list draws its pages either from a CPageArena, which cuts
 * one block into pages and keeps ownership, or from an allocator, in which case the list frees
 * them itself. Setup, Recut and Release move the arena to a new generation, and lists made under
 * an earlier one then refuse access.
 */
#include "containers/paged_list.h"

#include "memory/allocator_set.h"

namespace NZyrEngine
{
namespace
{
// The generation after g: one more, skipping kNoGeneration.
u64 NextGeneration(u64 g)
{
    const u64 next = g + 1;
    return next == CPageArena::kNoGeneration ? 0 : next;
}
} // namespace

bool CPageArena::Setup(u64 bytes, u64 payload, CAllocator* allocator)
{
    u64 stride = 0;
    if (__builtin_add_overflow(payload, kPageHeaderBytes, &stride))
        return false;
    // Taking the new storage before releasing the old leaves the arena unchanged on failure, at
    // the price of holding both blocks for a moment.
    CMemBlock fresh(allocator);
    fresh.Reset(bytes);
    if (bytes != 0 && !fresh.HasStorage())
        return false;
    memory.Release();
    memory.allocator = fresh.allocator;
    memory.mem = fresh.mem;
    memory.size = fresh.size;
    // The arena owns the storage now; otherwise the destructor of fresh would free it.
    fresh.mem = EmptyBlockMarker();
    fresh.size = 0;
    payloadBytes = payload;
    // Rounds down: 1000 bytes at a stride of 64 give 15 pages and leave 40 bytes unused.
    maxPages = bytes / stride;
    taken.store(0, std::memory_order_relaxed);
    generation = NextGeneration(generation);
    return true;
}

void CPageArena::Recut(u64 payload)
{
    u64 stride = 0;
    const bool fits = !__builtin_add_overflow(payload, kPageHeaderBytes, &stride);
    payloadBytes = payload;
    maxPages = fits && memory.HasStorage() ? memory.size / stride : 0;
    taken.store(0, std::memory_order_relaxed);
    generation = NextGeneration(generation);
}

void CPageArena::Release()
{
    memory.Release();
    payloadBytes = 0;
    maxPages = 0;
    taken.store(0, std::memory_order_relaxed);
    generation = NextGeneration(generation);
}

void* CPageArena::TakePage()
{
    // A compare-and-exchange instead of a plain add, so that the count never runs past the arena.
    u64 k = taken.load(std::memory_order_relaxed);
    do
    {
        // A failed exchange reloads k, so the limit is checked again against the current count.
        if (k >= maxPages)
            return nullptr;
    } while (!taken.compare_exchange_weak(k, k + 1, std::memory_order_relaxed));
    return static_cast<u8*>(memory.mem) + k * GetPageStride();
}

CPagedList::CPagedList(CPageArena* arena) : m_arena(arena), m_generation(arena != nullptr ? arena->generation : 0) {}

CPagedList::CPagedList(CAllocator* allocator, u64 perPage, u64 elementBytes) : m_allocator(allocator)
{
    u64 payload = 0;
    if (perPage == 0 || __builtin_mul_overflow(perPage, elementBytes, &payload) ||
        __builtin_add_overflow(payload, kPageHeaderBytes, &m_pageBytes))
    {
        m_pageBytes = 0;
        return;
    }
    m_perPage = perPage;
}

CPagedList::~CPagedList()
{
    if (m_arena == nullptr)
        FreeAll();
}

void* CPagedList::GetPage(u64 k) const
{
    if (k >= m_pageCount || IsStale())
        return nullptr;
    if (k == 0)
        return m_root;
    // Odd pages sit in child[1] and even ones in child[0]: page 5 is child[1] of page 2, which is
    // child[0] of the root.
    return Header(GetPage((k - 1) / 2))->child[k & 1];
}

void** CPagedList::NextPosition()
{
    if (m_pageCount == 0)
        return &m_root;
    return &Header(GetPage((m_pageCount - 1) / 2))->child[m_pageCount & 1];
}

void* CPagedList::AppendPage()
{
    // A stale list's pages belong to the arena's new cut: nothing may hang from them.
    if (IsStale())
        return nullptr;
    void** position = NextPosition();
    void* page = nullptr;
    if (m_arena != nullptr)
    {
        page = m_arena->TakePage();
        if (page == nullptr)
            return nullptr;
        Header(page)->child[0] = nullptr;
        Header(page)->child[1] = nullptr;
        *position = page;
    }
    else
    {
        // After Reset the old pages are still linked, so one may already wait here. It is reused
        // with its child links intact, since clearing them would lose the pages below it.
        page = *position;
        if (page == nullptr)
        {
            if (m_allocator == nullptr || m_pageBytes == 0)
                return nullptr;
            page = m_allocator->Allocate(m_pageBytes);
            if (page == nullptr)
                return nullptr;
            Header(page)->child[0] = nullptr;
            Header(page)->child[1] = nullptr;
            *position = page;
        }
        m_lastCount = 0;
    }
    m_last = page;
    ++m_pageCount;
    return page;
}

void* CPagedList::Add(u64 elementSize)
{
    if (m_arena == nullptr || elementSize == 0 || IsStale())
        return nullptr;
    const u64 perPage = m_arena->payloadBytes / elementSize;
    if (perPage == 0)
        return nullptr;
    // With 4 elements per page and 2 pages, a count of 8 means full, and the next element gets
    // slot 0 of a new page. Calls on one list must keep to one elementSize, as positions are
    // computed from it.
    if (m_count == perPage * m_pageCount && AppendPage() == nullptr)
        return nullptr;
    const u64 slot = m_count % perPage;
    ++m_count;
    return Elements(m_last) + slot * elementSize;
}

void* CPagedList::GetElement(u64 index, u64 elementSize) const
{
    if (m_arena == nullptr || elementSize == 0 || index >= m_count || IsStale())
        return nullptr;
    const u64 perPage = m_arena->payloadBytes / elementSize;
    if (perPage == 0)
        return nullptr;
    return Elements(GetPage(index / perPage)) + (index % perPage) * elementSize;
}

void* CPagedList::Add()
{
    if (m_arena != nullptr || m_perPage == 0)
        return nullptr;
    if ((m_pageCount == 0 || m_lastCount == m_perPage) && AppendPage() == nullptr)
        return nullptr;
    // Divides exactly, because the constructor made m_pageBytes from perPage * elementBytes plus
    // the header.
    const u64 elementBytes = (m_pageBytes - kPageHeaderBytes) / m_perPage;
    return Elements(m_last) + (m_lastCount++) * elementBytes;
}

void* CPagedList::GetElement(u64 index) const
{
    if (m_arena != nullptr || index >= GetCount())
        return nullptr;
    const u64 elementBytes = (m_pageBytes - kPageHeaderBytes) / m_perPage;
    return Elements(GetPage(index / m_perPage)) + (index % m_perPage) * elementBytes;
}

u64 CPagedList::GetCount() const
{
    if (m_arena != nullptr)
        return IsStale() ? 0 : m_count;
    // Pages before the last are full: 3 pages of 4 with 2 in the last make 10.
    return m_pageCount == 0 ? 0 : (m_pageCount - 1) * m_perPage + m_lastCount;
}

void CPagedList::Reset()
{
    if (m_arena != nullptr || m_pageCount == 0)
        return;
    // Only the counters go back; the other pages stay linked below the root for AppendPage to
    // reuse.
    m_last = m_root;
    m_pageCount = 1;
    m_lastCount = 0;
}

void CPagedList::FreeTree(void* page)
{
    if (page == nullptr)
        return;
    // Children go first, as their links live in the page being freed. Following links instead of
    // m_pageCount also reaches pages left over from a Reset.
    FreeTree(Header(page)->child[0]);
    FreeTree(Header(page)->child[1]);
    m_allocator->Free(page);
}

void CPagedList::FreeAll()
{
    if (m_arena != nullptr)
        return;
    if (m_allocator != nullptr)
        FreeTree(m_root);
    // Without an allocator or page size the list cannot grow again, so Add returns null from here
    // on.
    m_allocator = nullptr;
    m_root = nullptr;
    m_last = nullptr;
    m_pageCount = 0;
    m_count = 0;
    m_pageBytes = 0;
    m_perPage = 0;
    m_lastCount = 0;
}
} // namespace NZyrEngine
