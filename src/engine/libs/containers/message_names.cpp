/*
 * Maps message symbols to names in a fixed array kept sorted by signed symbol value, so that
 * lookups can use binary search. The free functions work on one process-wide table and hold its
 * spin lock for the call. Table and lock are constant-initialised, so static initialisers can
 * register names in whatever order they run.
 */
#include "containers/message_names.h"

#include "base/spin_word.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
constexpr const char* kUnknownMessageName = "<unknown>";

constinit CMessageNameTable g_messageNames;
constinit std::atomic<u32> g_messageNamesLock{0};
} // namespace

bool CMessageNameTable::Register(u64 symbol, const char* name)
{
    if (name == nullptr || m_count >= kCapacity)
        return false;
    const i64 key = static_cast<i64>(symbol);
    u64 lo = 0;
    u64 hi = m_count;
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (m_entries[mid].symbol < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The search ended at the first entry not below key, so a repeated symbol goes in front of the
    // older entry and both stay. Moving from the end up avoids overwriting entries.
    for (u64 i = m_count; i > lo; --i)
        m_entries[i] = m_entries[i - 1];
    m_entries[lo] = {key, name};
    ++m_count;
    return true;
}

bool CMessageNameTable::Find(u64 symbol, const char** name) const
{
    // Must be the same signed conversion as in Register, or the search would disagree with the
    // order of the entries.
    const i64 key = static_cast<i64>(symbol);
    u64 lo = 0;
    u64 hi = m_count;
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (m_entries[mid].symbol < key)
            lo = mid + 1;
        else if (m_entries[mid].symbol > key)
            hi = mid;
        else
        {
            *name = m_entries[mid].name;
            return true;
        }
    }
    *name = kUnknownMessageName;
    return false;
}

bool RegisterMessageName(u64 symbol, const char* name)
{
    CSpinWordGuard guard(g_messageNamesLock);
    return g_messageNames.Register(symbol, name);
}

bool GetMessageName(u64 symbol, const char** name)
{
    CSpinWordGuard guard(g_messageNamesLock);
    return g_messageNames.Find(symbol, name);
}

const char* MessageNameOf(u64 symbol)
{
    const char* name = nullptr;
    GetMessageName(symbol, &name);
    return name;
}

u64 GetMessageNameCount()
{
    CSpinWordGuard guard(g_messageNamesLock);
    return g_messageNames.Count();
}
} // namespace NZyrEngine
