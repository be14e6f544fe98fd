// Collision exceptions between a body and the bodies of other compounds that overlap it.
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_overlap.h"

#include "physics/body_descriptor.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <algorithm>

namespace NZyrEngine
{
u32 AddOverlapPairs(CPhZone* zone, const SPhDop18& dop, const CPhBody* queryBody, u16 mode, u32 category, u32 mask)
{
    if (zone == nullptr || queryBody == nullptr)
        return 0;
    // Every overlapping body cluster once: the cell walk meets an item in each cell it spans.
    struct SHit
    {
        u32 body;
        u16 value;
        bool operator<(const SHit& other) const
        {
            return body != other.body ? body < other.body : value < other.value;
        }
        bool operator==(const SHit& other) const { return body == other.body && value == other.value; }
    };
    CArray<SHit> hits(64);
    const ErrCode walked = zone->QueryBoxCollect(
        dop, CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic,
        [&](const SPhGridCellKey&, u16 id, u16 extra) { hits.Add(SHit{id, extra}); });
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return 0;
    }
    std::sort(hits.begin(), hits.end());
    SHit* end = std::unique(hits.begin(), hits.end());
    u32 added = 0;
    for (SHit* hit = hits.begin(); hit != end; ++hit)
    {
        if (hit->body >= zone->bodies.GetUsedCount())
            continue;
        const CPhBody* body = PhGetBody(zone->bodies.At(hit->body)->self);
        if (body == nullptr || body == queryBody || !SPhDop18::Overlaps(dop, body->GetBounds(hit->value)))
            continue;
        // Parts of the query body's own compound never need an exception.
        if (queryBody->compound.index != kPhNoIndex && body->compound.IsSameItem(queryBody->compound))
            continue;
        if (!CPhBody::CollisionMasksMatch(category, body->collisionCategory, mask, body->collisionMask))
            continue;
        CPhZone* bodyZone = body->Zone();
        if (bodyZone == nullptr)
            continue;
        ErrCode made = bodyZone->exceptionSet.AddPair(body->self, queryBody->self, mode, 0.0f);
        if (made != kOk)
            ReportError(made, kLogError);
        else
            ++added;
    }
    return added;
}

u32 SQorEnvironment::ExceptOverlappingBodies(const CPhBody* body, u16 mode)
{
    if (body == nullptr)
        return 0;
    SPhDop18 dop = body->bounds;
    if (body->IsFixedClustered())
    {
        dop = SPhDop18();
        const u32 clusters = body->params.meshDescriptor->clusters.count;
        for (u32 c = 0; c < clusters; ++c)
        {
            SPhDop18 cluster;
            body->GetClusterDop(&cluster, c);
            dop = SPhDop18::Merge(dop, cluster);
        }
    }
    return AddOverlapPairs(body->Zone(), dop, body, mode, body->collisionCategory, body->collisionMask);
}
} // namespace NZyrEngine
