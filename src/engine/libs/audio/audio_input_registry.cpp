/*
 * Keeps callbacks, formats and delivery states in three parallel tables, where one index addresses
 * the same input in each. Registering and unregistering take the spin lock themselves. The lookups
 * and the delivery mark do not, so their caller must hold it until it has finished with the
 * returned pointer.
 */
#include "audio/audio_input_registry.h"

#include "containers/sort.h"
#include "memory/allocator_set.h"
#include "os/scoped_handles.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAudioInputCallbackRegistry)

namespace
{
// The first index whose id is not below id (a bisection); entries are sorted by unsigned id.
template <class TEntry> u64 LowerBound(const CArray<TEntry>& entries, u32 id)
{
    u64 low = 0;
    u64 high = entries.Count();
    while (low < high)
    {
        // With ids 3, 7, 9 and id 7, the range 0..3 shrinks to 0..1, then 1..1, giving 1. An id
        // above all entries gives Count().
        const u64 middle = low + (high - low) / 2;
        if (entries[middle].id < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

template <class TEntry> i64 Find(const CArray<TEntry>& entries, u32 id)
{
    const u64 at = LowerBound(entries, id);
    return at < entries.Count() && entries[at].id == id ? static_cast<i64>(at) : -1;
}

template <class TEntry> void SortById(CArray<TEntry>* entries, u64* unsortedFlag)
{
    if ((*unsortedFlag & 1) == 0)
        return;
    // Widening the u32 id to i64 keeps it non-negative, so this order agrees with the unsigned
    // comparison in LowerBound.
    SortRecordsByKey(entries->Data(), entries->Count(), [](const TEntry& e) { return static_cast<i64>(e.id); });
    *unsortedFlag &= ~1ull;
}
} // namespace

CAudioInputCallbackRegistry::CAudioInputCallbackRegistry(const CPresenceInit& init)
    : CPresence(init), m_lock(GetCurrentAllocator())
{
}

CAudioInputCallbackRegistry::~CAudioInputCallbackRegistry() = default;

void CAudioInputCallbackRegistry::Register(u32 id, const SAudioInputCallback& callback,
                                           const SAudioInputFormat& format)
{
    CSpinLockScope lock(m_lock);
    SortById(&m_callbacks, &m_callbacksUnsorted);
    // A repeated id lands in front of its earlier entry, so lookups and Unregister meet the newest
    // registration first.
    const u64 at = LowerBound(m_callbacks, id);
    m_callbacks.InsertAt(at, SAudioInputCallbackEntry{id, 0, callback});
    m_formats.InsertAt(at, SAudioInputFormatEntry{id, format});
    m_states.InsertAt(at, SAudioInputStateEntry{id, 0});
}

void CAudioInputCallbackRegistry::Unregister(u32 id)
{
    CSpinLockScope lock(m_lock);
    SortById(&m_callbacks, &m_callbacksUnsorted);
    const i64 at = Find(m_callbacks, id);
    if (at < 0)
        return;
    m_callbacks.RemoveAt(static_cast<u64>(at));
    m_formats.RemoveAt(static_cast<u64>(at));
    m_states.RemoveAt(static_cast<u64>(at));
}

SAudioInputCallback* CAudioInputCallbackRegistry::FindCallback(u32 id)
{
    const i64 at = Find(m_callbacks, id);
    // The pointer goes straight into the array; an insertion or removal can leave it pointing at
    // another entry or at freed storage.
    return at >= 0 ? &m_callbacks[static_cast<u64>(at)].callback : nullptr;
}

SAudioInputFormat* CAudioInputCallbackRegistry::FindFormat(u32 id)
{
    const i64 at = Find(m_formats, id);
    return at >= 0 ? &m_formats[static_cast<u64>(at)].format : nullptr;
}

void CAudioInputCallbackRegistry::MarkFormatDelivered(u32 id)
{
    SortById(&m_states, &m_statesUnsorted);
    const i64 at = Find(m_states, id);
    if (at >= 0)
        m_states[static_cast<u64>(at)].formatDelivered = 1;
}
} // namespace NZyrEngine
