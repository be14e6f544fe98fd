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
// Collects the hits of the grid walk first and adds the exceptions afterwards, so the exception
// sets are not changed during the walk. The result counts successful AddPair calls, which can
// exceed the number of bodies when one is hit through several clusters.
u32 AddOverlapPairs(CPhZone* zone, const SPhDop18& dop, const CPhBody* queryBody, u16 mode, u32 category, u32 mask)
{
    if (zone == nullptr || queryBody == nullptr)
        return 0;
    // Every overlapping body cluster once: the cell walk meets an item in each cell it spans.
    struct SHit
    {
        // Index into the zone's bodies; value goes to GetBounds to select the part of the body
        // that was met.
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
    // Hits gathered before the failure are discarded, so a failed walk adds no exceptions. The
    // error is released rather than reported.
    if (walked != kOk)
    {
        ErrCode released = walked;
        ReleaseError(&released);
        return 0;
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first: (7,0), (3,1),
    // (7,0) becomes (3,1), (7,0). Two clusters of one body remain two hits.
    std::sort(hits.begin(), hits.end());
    SHit* end = std::unique(hits.begin(), hits.end());
    u32 added = 0;
    for (SHit* hit = hits.begin(); hit != end; ++hit)
    {
        if (hit->body >= zone->bodies.GetUsedCount())
            continue;
        const CPhBody* body = PhGetBody(zone->bodies.At(hit->body)->self);
        // Tests the bounds of the very part that was hit, so sharing a grid cell with the dop is
        // not enough. The query body can meet itself in the walk and is left out here.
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
        // The pair goes into the set of the found body's own zone. A failure is reported and the
        // loop carries on, so one refused pair does not cost the others theirs.
        ErrCode made = bodyZone->exceptionSet.AddPair(body->self, queryBody->self, mode, 0.0f);
        if (made != kOk)
            ReportError(made, kLogError);
        else
            ++added;
    }
    return added;
}

// The dop only selects candidates from the grid, while the sphere of centre and radius decides, so
// the dop must enclose the sphere or a blocking body can be missed.
bool SQorEnvironment::IsRegionClear(const SPhDop18& dop, const CVector3& centre, f32 radius, u32 category, u32 mask,
                                    u32 listA, u32 listB, u32 listC)
{
    const CPhZone* zone = GetZone();
    // Without a zone there is no body to block the region, whereas a failed query further down
    // counts as blocked.
    if (zone == nullptr)
        return true;
    // Only bit 0 of each list word is read. listB brings in the sleeping bodies with the dynamic
    // ones, so a body at rest still blocks.
    u32 grids = 0;
    grids |= (listA & 1u) != 0 ? CPhZone::kQueryStatic : 0u;
    grids |= (listB & 1u) != 0 ? CPhZone::kQueryDynamic | CPhZone::kQuerySleeping : 0u;
    grids |= (listC & 1u) != 0 ? CPhZone::kQueryKinematic : 0u;
    bool clear = true;
    const ErrCode walked = zone->QueryBoxCollect(
        dop, grids,
        [&](const SPhGridCellKey&, u16 id, u16 extra)
        {
            // The callback returns nothing and so cannot end the walk; after the first blocker the
            // remaining hits fall through here at no further cost.
            if (!clear || id >= zone->bodies.GetUsedCount())
                return;
            const CPhBody* body = PhGetBody(const_cast<CPhZone*>(zone)->bodies.At(id)->self);
            if (body == nullptr || !body->IsSimulated() || (body->params.stateFlags & CPhZone::kFilterCollides) == 0)
                return;
            // The first word filters the body's category by the body's sign bit, the second its mask by its own.
            const u32 w = body->collisionCategory;
            const u32 m = body->collisionMask;
            if (((w & category & 0x7FFFFFFFu) != 0) != ((w >> 31) != 0))
                return;
            if (((m & mask & 0x7FFFFFFFu) != 0) != ((mask >> 31) != 0))
                return;
            const SPhDop18 bounds = body->GetBounds(extra);
            f32 planes[18];
            // Lays the bounds out as nine minima followed by the nine maxima of the same axes, in
            // the one array handed to SphereOverlapsDop.
            for (u32 k = 0; k < 9; ++k)
            {
                planes[k] = bounds.min[k];
                planes[9 + k] = bounds.max[k];
            }
            if (SphereOverlapsDop(planes, centre, radius))
                clear = false;
        });
    if (walked != kOk)
    {
        // A query the grid refuses (bounds not finite, or spanning too many cells) finds no clear region.
        ErrCode released = walked;
        ReleaseError(&released);
        return false;
    }
    return clear;
}

u32 SQorEnvironment::ExceptOverlappingBodies(const CPhBody* body, u16 mode)
{
    if (body == nullptr)
        return 0;
    SPhDop18 dop = body->bounds;
    // For a fixed clustered body the query uses the union of its cluster bounds instead of
    // body->bounds. The mesh descriptor is read directly, so IsFixedClustered must hold only for
    // bodies that have one.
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
    // The body's own category and mask filter the candidates, and a body outside any zone yields
    // 0.
    return AddOverlapPairs(body->Zone(), dop, body, mode, body->collisionCategory, body->collisionMask);
}
} // namespace NZyrEngine
