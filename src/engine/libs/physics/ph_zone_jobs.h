#pragma once

#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"

#include <initializer_list>
#include <type_traits>

namespace NZyrEngine
{
// The per-body loops of the zone frame: one HomedParallelFor over one or more of
// the zone's body lists walked as a single range (the lists in the order
// given), under the job's label. Each body's job touches that body alone, so
// which worker runs it, and in which order, changes nothing. A job taking
// (body, place) also gets the body's place in that range. A descending walk
// runs the range backwards (on one thread; per home block on several).
template <class TJob>
void PhForEachInLists(CPhZone* zone, std::initializer_list<const CArray<u32>*> lists, const char* label,
                      const TJob& job, bool descending = false)
{
    const CArray<u32>* parts[8] = {};
    u32 counts[8] = {};
    u32 n = 0;
    u32 total = 0;
    for (const CArray<u32>* list : lists)
    {
        if (n == 8)
            break;
        parts[n] = list;
        counts[n] = static_cast<u32>(list->Count());
        total += counts[n];
        ++n;
    }
    HomedParallelFor(
        GetTaskScheduler(),
        [&](u32 i)
        {
            u32 k = 0;
            const u32 place = i;
            while (i >= counts[k])
                i -= counts[k++];
            if constexpr (std::is_invocable_v<const TJob&, CPhBody*, u32>)
                job(zone->bodies.At((*parts[k])[i]), place);
            else
                job(zone->bodies.At((*parts[k])[i]));
        },
        total, PhBodyHomeBlock(total), label, kPhLoopJobColour, descending);
}

// The same over one list.
template <class TJob>
void PhForEachListed(CPhZone* zone, const CArray<u32>& list, const char* label, const TJob& job,
                     bool descending = false)
{
    PhForEachInLists(zone, {&list}, label, job, descending);
}
} // namespace NZyrEngine
