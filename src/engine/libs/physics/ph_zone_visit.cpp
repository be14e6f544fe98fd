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
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    const ErrCode walked = QueryBoxCollect(
        dop, categories,
        [&](const SPhGridCellKey&, u16 index, u16 part)
        {
            if (index >= bodies.GetUsedCount() || TestAndSet(&buffers->visited, PhVisitedBit(*this, index, part)))
                return;
            const CPhBody* body = bodies.At(index);
            if (!body->IsSimulated() || !SPhDop18::Overlaps(body->GetBounds(part), dop) ||
                !PassesMasks(body, maskA, maskB))
                return;
            buffers->items.Add(SPhBodyVisitItem{body->self, part});
        });
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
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
