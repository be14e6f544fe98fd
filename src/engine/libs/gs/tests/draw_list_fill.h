#pragma once

// A 2-D draw list holding a collector's draws in the order they were queued, as the renderer hands its buckets to
// the sprite renderer, for tests and benchmarks.
#include "gs/render_work_records.h"

namespace NZyrEngine
{
inline void FillDrawListInQueueOrder(const CGDrawCollector& queue, CGDrawList* list)
{
    list->items.Clear();
    list->orderA.Clear();
    for (const SGDrawEntry& entry : queue.entries)
    {
        const u32 index = static_cast<u32>(list->items.Count());
        list->items.Add(&entry.item);
        list->orderA.Add(&index);
    }
    list->currentOrder = &list->orderA;
}
} // namespace NZyrEngine
