// Area queries over a zone's body grids and the cone distance.
#include "game/qorvale/server/rules/body_query.h"

#include "containers/error.h"
#include "numerics/vector.h"
#include "physics/body_grid_walk.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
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

f32 DistanceToSegment(const CVector3& p, const CVector3& a, const CVector3& b)
{
    const CVector3 ab = b - a;
    const f32 length2 = Dot(ab, ab);
    f32 t = length2 > kEps23 ? Dot(p - a, ab) / length2 : 0.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const CVector3 d = p - (a + ab * t);
    return std::sqrt(Dot(d, d));
}
} // namespace

bool QorVisitBodiesInBox(CPhZone* zone, const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                         SQorBodyQueryBuffers* buffers, void (*visit)(void* context, CPhBody* body, u16 part),
                         void* context)
{
    if (zone == nullptr)
        return false;
    buffers->items.Clear();
    if (!buffers->visited.IsEmpty())
        std::memset(buffers->visited.Data(), 0, buffers->visited.Count() * sizeof(u64));
    u32 grids = 0;
    grids |= (categories & kQorQueryStatic) != 0 ? CPhZone::kQueryStatic : 0u;
    grids |= (categories & kQorQueryDynamic) != 0 ? CPhZone::kQueryDynamic : 0u;
    grids |= (categories & kQorQuerySleeping) != 0 ? CPhZone::kQuerySleeping : 0u;
    grids |= (categories & kQorQueryKinematic) != 0 ? CPhZone::kQueryKinematic : 0u;
    const ErrCode walked = zone->QueryBoxCollect(
        dop, grids,
        [&](const SPhGridCellKey&, u16 index, u16 part)
        {
            if (index >= zone->bodies.GetUsedCount() || TestAndSet(&buffers->visited, PhVisitedBit(*zone, index, part)))
                return;
            const CPhBody* body = zone->bodies.At(index);
            if (!body->IsSimulated() || !SPhDop18::Overlaps(body->GetBounds(part), dop) ||
                !PassesMasks(body, maskA, maskB))
                return;
            buffers->items.Add(SQorBodyQueryItem{body->self, part});
        });
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    for (u64 i = 0; i < buffers->items.Count(); ++i)
    {
        const SQorBodyQueryItem item = buffers->items[i];
        if (CPhBody* body = PhGetBody(item.body))
            visit(context, body, item.part);
    }
    return true;
}

f32 QorConeDistance(const CVector3& origin, CVector3 axis, f32 apexOffset, f32 nearDistance, f32 farDistance,
                    f32 angle, const CVector3& point)
{
    const f32 axisLength = std::sqrt(Dot(axis, axis));
    axis = axisLength > kEps23 ? axis * (1.0f / axisLength) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 apex = origin + axis * apexOffset;
    const CVector3 v = point - apex;
    const f32 l = Dot(v, axis);
    const CVector3 p = v - axis * l;
    const f32 pLength = std::sqrt(Dot(p, p));
    const f32 t = std::tan(angle * 0.5f);
    const f32 nearFromApex = nearDistance - apexOffset;
    const f32 farFromApex = farDistance - apexOffset;
    if (pLength < l * t + kEps23)
    {
        if (l < nearFromApex)
            return nearFromApex - l;
        if (l > farFromApex)
            return l - farFromApex;
        return 0.0f;
    }
    const CVector3 side = pLength > kEps23 ? p * (1.0f / pLength) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 nearCentre = origin + axis * nearDistance;
    const CVector3 farCentre = origin + axis * farDistance;
    const CVector3 r1 = nearCentre + side * (nearFromApex * t);
    const CVector3 r2 = farCentre + side * (farFromApex * t);
    const CVector3 rim = r2 - r1;
    const f32 rim2 = Dot(rim, rim);
    const f32 q = rim2 > kEps23 ? Dot(point - r1, rim) / rim2 : 0.0f;
    if (q < 0.0f)
        return DistanceToSegment(point, nearCentre, r1);
    if (q >= 1.0f)
        return DistanceToSegment(point, r2, farCentre);
    return DistanceToSegment(point, r1, r2);
}
} // namespace NZyrEngine
