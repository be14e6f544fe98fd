#include "containers/deferred_delete.h"

#include "base/spin_word.h"
#include "containers/date_time.h"
#include "containers/presence.h"

namespace NZyrEngine
{
namespace
{
// Ticks per second of the performance counter, read once.
u64 TickFrequency()
{
    static const u64 frequency = []
    {
        const i64 value = GetPerformanceFrequency();
        return value > 0 ? static_cast<u64>(value) : 1ull;
    }();
    return frequency;
}

// Whole microseconds in ticks counter ticks, without overflowing for long spans.
u64 TicksToMicroseconds(u64 ticks, u64 frequency)
{
    return ticks / frequency * 1000000ull + ticks % frequency * 1000000ull / frequency;
}

// The first queued presence, read under the queue's lock.
CPresence* QueueHead(CLinkedList<CPresence>& queue)
{
    CSpinWordGuard guard(GetDeferredDeleteLock());
    return queue.GetHead();
}
} // namespace

void FlushDeferredDeletes(u64 budgetMicroseconds)
{
    const u64 frequency = TickFrequency();
    const i64 start = GetPerformanceCounter();
    CLinkedList<CPresence>& queue = GetDeferredDeleteList();
    for (CPresence* presence = QueueHead(queue); presence != nullptr; presence = QueueHead(queue))
    {
        // The presence's destructor leaves the queue under the queue's lock, so threads that queue meanwhile
        // never see a half-unlinked list.
        DestroyPresence(presence);
        const i64 now = GetPerformanceCounter();
        const u64 ticks = now > start ? static_cast<u64>(now - start) : 0;
        if (TicksToMicroseconds(ticks, frequency) > budgetMicroseconds)
            return;
    }
}
} // namespace NZyrEngine
