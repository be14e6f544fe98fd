// Box visits over the zone's body grids: candidates are collected in grid order with a visited bit per body (or
// level-body cluster), and the visitor runs only after the walk.
#include "containers/error.h"
#include "physics/body_grid_walk.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Sets bit in the visited words (growing them with zeros); true when it was already set.
bool TestAndSet(CArray<u64>* words, u64 bit)
{
    const u64 word = bit / 64;
    if (word >= words->Count())
    {
        const u64 zero = 0;
        words->AppendCopies(&zero, word + 1 - words->Count());
    }
    const u64 mask = 1ull << (bit % 64);
    const bool was = ((*words)[word] & mask) != 0;
    (*words)[word] |= mask;
    return was;
}

// The group and type tests of a body against the two query masks: bits 0-30 of the AND must be non-zero exactly
// when the deciding word's bit 31 is set.
bool PassesMasks(const CPhBody* body, u32 maskA, u32 maskB)
{
    const bool group = (body->collisionCategory & maskA & 0x7FFFFFFFu) != 0;
    if (group != ((body->collisionCategory >> 31) != 0))
        return false;
    const bool type = (body->collisionMask & maskB & 0x7FFFFFFFu) != 0;
    return type == ((maskB >> 31) != 0);
}
} // namespace

bool CPhZone::VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                               SPhBodyVisitBuffers* buffers, PhBodyVisitor visit, void* context)
{
    if (buffers == nullptr || visit == nullptr)
        return false;
    buffers->items.Clear();
    buffers->candidates.Clear();
    // The visited words cover every whole body up front (clusters' bits past them grow the words on demand) and
    // the candidates are written through local pointers: the walk's per-link work stays in registers.
    const u32 used = bodies.GetUsedCount();
    const u64 wholeWords = (static_cast<u64>(used) + 63) / 64;
    if (buffers->visited.Count() < wholeWords)
    {
        const u64 zero = 0;
        buffers->visited.AppendCopies(&zero, wholeWords - buffers->visited.Count());
    }
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    u64* words = buffers->visited.Data();
    u64 wordCount = buffers->visited.Count();
    u64 room = static_cast<u64>(used) + 64;
    u32* out = buffers->candidates.AppendUnwritten(room);
    u64 written = 0;
    // The walk only gathers each body (or cluster) once; the bodies are read afterwards, so that their records,
    // scattered over the pool, can be fetched ahead of the tests.
    const ErrCode walked = QueryBoxCollect(
        dop, categories,
        [&](const SPhGridCellKey&, u16 index, u16 part)
        {
            if (index >= used || out == nullptr)
                return;
            // A whole body's bit is its index (PhVisitedBit's own rule), found here without the call.
            const u64 bit = (part == 0 || part == 0xFFFF) ? index : PhVisitedBit(*this, index, part);
            if (bit / 64 >= wordCount)
            {
                const bool seen = TestAndSet(&buffers->visited, bit);
                words = buffers->visited.Data();
                wordCount = buffers->visited.Count();
                if (seen)
                    return;
            }
            else
            {
                const u64 mask = 1ull << (bit % 64);
                if ((words[bit / 64] & mask) != 0)
                    return;
                words[bit / 64] |= mask;
            }
            if (written == room)
            {
                // Only clusters can outnumber the bodies: double the room (a failure drops the rest).
                if (buffers->candidates.AppendUnwritten(room) == nullptr)
                {
                    out = nullptr;
                    return;
                }
                out = buffers->candidates.Data();
                room *= 2;
            }
            out[written++] = (static_cast<u32>(index) << 16) | part;
        });
    buffers->candidates.RemoveAt(written, buffers->candidates.Count() - written);
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    // Whole bodies whose packed bounds copy misses the query are dropped before any body record is read (the copy
    // equals the body's bounds; a clustered body's copy spans all space, so its cluster bounds decide below).
    u32* kept = buffers->candidates.Data();
    u64 count = 0;
    const SPhDop18* copies = bodyBoundsCopies.Data();
    const u64 copyCount = bodyBoundsCopies.Count();
    for (u64 i = 0; i < written; ++i)
    {
        const u32 candidate = kept[i];
        const u32 index = candidate >> 16;
        if ((candidate & 0xFFFF) == 0xFFFF && index < copyCount && !SPhDop18::Overlaps(copies[index], dop))
            continue;
        kept[count++] = candidate;
    }
    const u32* candidates = kept;
    const auto fetch = [this](u32 candidate)
    {
        const CPhBody* body = bodies.At(candidate >> 16);
        __builtin_prefetch(body);
        __builtin_prefetch(&body->params);
        __builtin_prefetch(&body->bounds);
        __builtin_prefetch(reinterpret_cast<const u8*>(&body->bounds) + sizeof(SPhDop18) - 1);
        __builtin_prefetch(&body->collisionCategory);
    };
    constexpr u64 kAhead = 8;
    for (u64 i = 0; i < count && i < kAhead; ++i)
        fetch(candidates[i]);
    for (u64 i = 0; i < count; ++i)
    {
        if (i + kAhead < count)
            fetch(candidates[i + kAhead]);
        const u16 part = static_cast<u16>(candidates[i] & 0xFFFF);
        const CPhBody* body = bodies.At(candidates[i] >> 16);
        // GetBounds returns a copy; only a fixed clustered body's bounds differ from the record's own.
        const bool overlaps = body->IsFixedClustered() ? SPhDop18::Overlaps(body->GetBounds(part), dop)
                                                       : SPhDop18::Overlaps(body->bounds, dop);
        if (overlaps && PassesMasks(body, maskA, maskB) && body->IsSimulated())
            buffers->items.Add(SPhBodyVisitItem{body->self, part});
    }
    for (u64 i = 0; i < buffers->items.Count(); ++i)
    {
        const SPhBodyVisitItem item = buffers->items[i];
        if (CPhBody* body = PhGetBody(item.body))
            visit(context, body, item.part);
    }
    return true;
}
} // namespace NZyrEngine
