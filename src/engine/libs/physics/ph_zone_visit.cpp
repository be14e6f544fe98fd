// Box visits over the zone's body grids: candidates are collected in grid order, kept once each by a visited bit per
// body (or level-body cluster), and the visitor runs only after the walk.
#include "containers/error.h"
#include "physics/body_grid_walk.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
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

// Sets bit in the visited words (growing them with zeros); true when it was already set, or when the words cannot
// grow (so the candidate is dropped).
bool TestAndSet(CArray<u64>* words, u64 bit)
{
    const u64 word = bit / 64;
    if (word >= words->Count())
    {
        const u64 zero = 0;
        if (!words->AppendCopies(&zero, word + 1 - words->Count()))
            return true;
    }
    const u64 mask = 1ull << (bit % 64);
    const bool was = ((*words)[word] & mask) != 0;
    (*words)[word] |= mask;
    return was;
}
} // namespace

bool CPhZone::VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                               SPhBodyVisitBuffers* buffers, PhBodyVisitor visit, void* context)
{
    if (buffers == nullptr || visit == nullptr)
        return false;
    buffers->items.Clear();
    buffers->candidates.Clear();
    const u32 used = bodies.GetUsedCount();
    // 1. The walk only lists the cells' link lists; the lists are then followed kChase at a time, one link of each
    // in turn, so that the reads of several lists are under way together (a list's links are scattered over the
    // grid's records, and following one alone waits on every read). Each link is noted with its list's number and
    // the notes are then put in list order (each list's links in its own order): the candidates come in the
    // walk's order, as a walk following one list after another gives them.
    buffers->chains.Clear();
    bool fits = true;
    const ErrCode walked = QueryBoxChains(dop, categories,
                                          [&](const SPhGridCellKey&, const SPhGridLink* links, u32 first)
                                          {
                                              const SPhBodyVisitChain chain = {links, first, 0};
                                              fits = buffers->chains.Add(&chain) != nullptr && fits;
                                          });
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    if (!fits)
        return false;
    SPhBodyVisitChain* chains = buffers->chains.Data();
    const u32 chainCount = static_cast<u32>(buffers->chains.Count());
    buffers->notes.Clear();
    constexpr u32 kChase = 8;
    u32 slotChain[kChase];
    u32 slotLink[kChase];
    u32 active = 0;
    u32 nextChain = 0;
    for (; active < kChase && nextChain < chainCount; ++active, ++nextChain)
    {
        slotChain[active] = nextChain;
        slotLink[active] = chains[nextChain].first;
    }
    while (active != 0)
    {
        for (u32 s = 0; s < active;)
        {
            SPhBodyVisitChain& chain = chains[slotChain[s]];
            const SPhGridLink& link = chain.links[slotLink[s]];
            const u64 note = static_cast<u64>(slotChain[s]) << 32 | (static_cast<u32>(link.id) << 16) | link.extra;
            if (buffers->notes.Add(&note) == nullptr)
                return false;
            ++chain.count;
            slotLink[s] = link.next;
            if (link.next != CPhSpatialHash::kNone)
            {
                ++s;
                continue;
            }
            // The list has ended: its slot takes the next list, or the last slot's list.
            if (nextChain < chainCount)
            {
                slotChain[s] = nextChain;
                slotLink[s] = chains[nextChain].first;
                ++nextChain;
                ++s;
                continue;
            }
            --active;
            slotChain[s] = slotChain[active];
            slotLink[s] = slotLink[active];
        }
    }
    // Each list's place in the candidates (its count turned into its start), then the notes put there.
    u32 start = 0;
    for (u32 c = 0; c < chainCount; ++c)
    {
        const u32 n = chains[c].count;
        chains[c].count = start;
        start += n;
    }
    const u64 met = buffers->notes.Count();
    u32* const out = buffers->candidates.AppendUnwritten(met);
    if (met != 0 && out == nullptr)
        return false;
    const u64* notes = buffers->notes.Data();
    for (u64 i = 0; i < met; ++i)
        out[chains[notes[i] >> 32].count++] = static_cast<u32>(notes[i]);
    // 2. Each body (or cluster) is kept once, by a visited bit per slot (the whole bodies' words, a bit per body, are
    // cleared per query: at 64 bodies a word this stays far below the walk's cost and in the first-level cache, where a
    // stamp per body would not), and whole bodies whose packed bounds copy misses the query are dropped before any
    // body record is read (the copy equals the body's bounds; a clustered body's copy spans all space, so its cluster
    // bounds decide below).
    const u64 wholeWords = (static_cast<u64>(used) + 63) / 64;
    if (buffers->visited.Count() < wholeWords)
    {
        const u64 zero = 0;
        if (!buffers->visited.AppendCopies(&zero, wholeWords - buffers->visited.Count()))
            return false;
    }
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    u32* kept = buffers->candidates.Data();
    u64* words = buffers->visited.Data();
    const SPhDop18* copies = bodyBoundsCopies.Data();
    const u64 copyCount = bodyBoundsCopies.Count();
    u64 count = 0;
    constexpr u64 kCopyAhead = 8;
    for (u64 i = 0; i < met; ++i)
    {
        if (i + kCopyAhead < met && (kept[i + kCopyAhead] >> 16) < copyCount)
        {
            const u8* copy = reinterpret_cast<const u8*>(copies + (kept[i + kCopyAhead] >> 16));
            __builtin_prefetch(copy);
            __builtin_prefetch(copy + sizeof(SPhDop18) - 1);
        }
        const u32 candidate = kept[i];
        const u16 index = static_cast<u16>(candidate >> 16);
        const u16 part = static_cast<u16>(candidate & 0xFFFF);
        if (index >= used)
            continue;
        if (part == 0 || part == 0xFFFF)
        {
            // A whole body's bit is its index (PhVisitedBit's own rule), inside the whole bodies' words.
            const u64 mask = 1ull << (index % 64);
            if ((words[index / 64] & mask) != 0)
                continue;
            words[index / 64] |= mask;
        }
        else
        {
            const bool seen = TestAndSet(&buffers->visited, PhVisitedBit(*this, index, part));
            words = buffers->visited.Data();
            if (seen)
                continue;
        }
        if (part == 0xFFFF && index < copyCount && !SPhDop18::Overlaps(copies[index], dop))
            continue;
        kept[count++] = candidate;
    }
    buffers->candidates.RemoveAt(count, buffers->candidates.Count() - count);
    // 3. The bodies left are read, their records (scattered over the pool) fetched ahead of the tests. A whole body
    // with a finite bounds copy has passed its bounds test already (the copy equals its bounds), so only the lines
    // of its header, its state and behaviour flags and its masks are wanted; others test their own (or their
    // cluster's) bounds.
    const u32* candidates = kept;
    const auto decided = [copies, copyCount](u32 candidate)
    {
        const u32 index = candidate >> 16;
        return (candidate & 0xFFFF) == 0xFFFF && index < copyCount && copies[index].min[0] > -kPhInfinity;
    };
    const auto fetch = [this, &decided](u32 candidate)
    {
        const CPhBody* body = bodies.At(candidate >> 16);
        __builtin_prefetch(body);
        __builtin_prefetch(&body->params.stateFlags);
        __builtin_prefetch(&body->collisionCategory);
        if (!decided(candidate))
        {
            __builtin_prefetch(&body->bounds);
            __builtin_prefetch(reinterpret_cast<const u8*>(&body->bounds) + sizeof(SPhDop18) - 1);
        }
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
        const bool overlaps =
            decided(candidates[i]) || (body->IsFixedClustered() ? SPhDop18::Overlaps(body->GetBounds(part), dop)
                                                                : SPhDop18::Overlaps(body->bounds, dop));
        if (overlaps && PassesMasks(body, maskA, maskB) && body->IsSimulatedIn(this))
            buffers->items.Add(SPhBodyVisitItem{body->self, part});
    }
    // 4. The visitor runs only after the walk; a body it removed on the way is skipped (its handle no longer
    // resolves in this zone's pool).
    for (u64 i = 0; i < buffers->items.Count(); ++i)
    {
        const SPhBodyVisitItem item = buffers->items[i];
        if (CPhBody* body = bodies.Resolve(item.body))
            visit(context, body, item.part);
    }
    return true;
}
} // namespace NZyrEngine
