#pragma once

#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace NZyrEngine
{
// How many places ahead of a per-body walk that reads ahead it asks for a body's record lines; the body's particle
// arrays, whose addresses are read from those lines, are asked for half as far ahead.
constexpr u32 kPhFetchAhead = 8;

// Starts reading every cache line from first up to the byte before end (nothing when end is not past first).
inline void PhFetchLines(const void* first, const void* end)
{
    const auto stop = reinterpret_cast<std::uintptr_t>(end);
    for (auto line = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t{63}; line < stop; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// Starts reading the record lines of body that the step's start (forces and prediction) and its finalisation read:
// the force sums through the rigid state and the bounds to the orientation fit, the line of the centres, and the
// lines of params with the flag words and with the rest and sleep speeds. Only addresses are formed: nothing of the
// record is read.
inline void PhFetchBodyStepLines(const CPhBody* body)
{
    PhFetchLines(&body->forceSum, &body->zoneState);
    __builtin_prefetch(&body->centre);
    __builtin_prefetch(&body->params.stateFlags);
    __builtin_prefetch(&body->params.restSpeed);
}

// Starts reading the particle arrays of body that the step's start and finalisation walk (positions, sweep starts,
// velocities, their two previous values and the corrections); reads the arrays' pointers and counts from the record.
inline void PhFetchBodyParticles(const CPhBody* body)
{
    for (const CArray<CVector3>* array : {&body->positions, &body->sweepStart, &body->velocities, &body->olderVelocities,
                                          &body->previousVelocities, &body->velocityCorrections})
        PhFetchLines(array->Data(), array->Data() + array->iused);
}

// The per-body loops of the zone frame: one HomedParallelFor over one or more of
// the zone's body lists walked as a single range (the lists in the order
// given), under the job's label. Each body's job touches that body alone, so
// which worker runs it, and in which order, changes nothing. A job taking
// (body, place) also gets the body's place in that range. A descending walk
// runs the range backwards (on one thread; per home block on several). With
// fetchAhead the walk asks, a few places ahead of each body, for the record
// lines and particle arrays of the bodies it reaches next (what the step's
// start and finalisation read); it changes no value and calls job as without.
template <class TJob>
void PhForEachInLists(CPhZone* zone, std::initializer_list<const CArray<u32>*> lists, const char* label,
                      const TJob& job, bool descending = false, bool fetchAhead = false)
{
    // The range (a job closure holds a few words: the loop's body reads it through one pointer).
    struct
    {
        CPhZone* zone;
        const CArray<u32>* parts[8];
        u32 counts[8];
        u32 total;
        u32 block;
        bool descending;
        bool fetchAhead;
        // The body at place of the range.
        CPhBody* At(u32 place) const
        {
            u32 k = 0;
            while (place >= counts[k])
                place -= counts[k++];
            return zone->bodies.At((*parts[k])[place]);
        }
    } range = {zone, {}, {}, 0, 0, descending, fetchAhead};
    u32 n = 0;
    for (const CArray<u32>* list : lists)
    {
        if (n == 8)
            break;
        range.parts[n] = list;
        range.counts[n] = static_cast<u32>(list->Count());
        range.total += range.counts[n];
        ++n;
    }
    range.block = PhBodyHomeBlock(range.total);
    HomedParallelFor(
        GetTaskScheduler(),
        [&range, &job](u32 place)
        {
            if (range.fetchAhead)
            {
                // The places the walk reaches next (its direction). A record's lines are asked for whichever worker
                // takes it; the particle arrays, whose pointers are read from the record, only for a body of the
                // same home block, which the thread running this one runs too.
                const u32 far = range.descending ? place - kPhFetchAhead : place + kPhFetchAhead;
                const u32 near = range.descending ? place - kPhFetchAhead / 2 : place + kPhFetchAhead / 2;
                if (far < range.total)
                    PhFetchBodyStepLines(range.At(far));
                if (near < range.total && near / range.block == place / range.block)
                    PhFetchBodyParticles(range.At(near));
            }
            if constexpr (std::is_invocable_v<const TJob&, CPhBody*, u32>)
                job(range.At(place), place);
            else
                job(range.At(place));
        },
        range.total, range.block, label, kPhLoopJobColour, descending);
}

// The same over one list.
template <class TJob>
void PhForEachListed(CPhZone* zone, const CArray<u32>& list, const char* label, const TJob& job,
                     bool descending = false)
{
    PhForEachInLists(zone, {&list}, label, job, descending);
}
} // namespace NZyrEngine
