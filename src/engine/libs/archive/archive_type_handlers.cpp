/*
 * Keeps activate and deactivate callbacks per asset type, ordered by type as a signed number, and
 * publishes one such list for the process through an atomic pointer. Add and Remove both go
 * through Search, which may reorder the entries and takes no lock.
 */
#include "archive/archive_type_handlers.h"

#include <algorithm>
#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CArchiveTypeHandlers*> g_handlers{nullptr};
} // namespace

CArchiveTypeHandlers::CArchiveTypeHandlers() : entries(kDefaultArrayGrowStep) {}

bool CArchiveTypeHandlers::Search(CSymbol64 type, u64* index)
{
    if ((flags & kArchiveHandlersUnsorted) != 0)
    {
        // Must use the same signed order as the bisection below: a type with its top bit set sorts
        // before 0.
        std::sort(entries.begin(), entries.end(),
                  [](const SArchiveTypeHandler& a, const SArchiveTypeHandler& b)
                  { return static_cast<i64>(a.type) < static_cast<i64>(b.type); });
        flags &= ~kArchiveHandlersUnsorted;
    }
    // Searching 25 in 10, 20, 30 ends with index 2, the place to insert it.
    u64 lo = 0;
    u64 hi = entries.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 key = static_cast<i64>(entries[mid].type);
        if (key < type.Signed())
            lo = mid + 1;
        else if (key > type.Signed())
            hi = mid;
        else
        {
            *index = mid;
            return true;
        }
    }
    *index = lo;
    return false;
}

void CArchiveTypeHandlers::Add(CSymbol64 type, ArchiveTypeHandlerFn activate, ArchiveTypeHandlerFn deactivate,
                               u64 userData)
{
    u64 index = 0;
    // A type already present keeps its first callbacks.
    if (Search(type, &index))
        return;
    entries.InsertAt(index, SArchiveTypeHandler{type.Value(), activate, deactivate, userData});
}

void CArchiveTypeHandlers::Remove(CSymbol64 type)
{
    u64 index = 0;
    if (Search(type, &index))
        entries.RemoveAt(index);
}

CArchiveTypeHandlers* GetArchiveTypeHandlers()
{
    return g_handlers.load(std::memory_order_acquire);
}

void SetArchiveTypeHandlers(CArchiveTypeHandlers* handlers)
{
    // Replaces the pointer only; the previous list is not freed.
    g_handlers.store(handlers, std::memory_order_release);
}
} // namespace NZyrEngine
