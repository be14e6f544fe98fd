// Segment casts against a zone's bodies and regions.
#include "physics/ph_zone_query.h"

#include "containers/bit_array.h"
#include "memory/allocator_set.h"
#include "physics/body_grid_walk.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"
#include "physics/sweep_tests.h"

#include <cmath>
#include <utility>

namespace NZyrEngine
{
namespace
{
// Tolerance of the segment-triangle test.
constexpr f32 kRayTolerance = 1e-4f;

bool IsFinite(const CVector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The slab test of the segment against the first three axes of a DOP.
bool SegmentCrossesBox(const CVector3& s, const CVector3& e, const SPhDop18& box)
{
    const f32 start[3] = {s.x, s.y, s.z};
    const f32 delta[3] = {e.x - s.x, e.y - s.y, e.z - s.z};
    f32 t0 = 0.0f;
    f32 t1 = 1.0f;
    for (u32 a = 0; a < 3; ++a)
    {
        if (delta[a] == 0.0f)
        {
            if (start[a] < box.min[a] || start[a] > box.max[a])
                return false;
            continue;
        }
        const f32 inverse = 1.0f / delta[a];
        f32 near = (box.min[a] - start[a]) * inverse;
        f32 far = (box.max[a] - start[a]) * inverse;
        if (near > far)
            std::swap(near, far);
        t0 = near > t0 ? near : t0;
        t1 = far < t1 ? far : t1;
        if (t0 > t1)
            return false;
    }
    return true;
}

// Whether point lies in the cell of key, grown by 2^-17 on every side, so a hit on a border counts for both.
bool HitInCell(const CPhSpatialHash& lattice, const SPhGridCellKey& key, const CVector3& point)
{
    const f32 grow = 7.6293945e-6f;
    const f32 size = lattice.GetCellSize();
    const CVector3& o = lattice.GetOrigin();
    const f32 lo[3] = {o.x + static_cast<f32>(key.x) * size - grow, o.y + static_cast<f32>(key.y) * size - grow,
                       o.z + static_cast<f32>(key.z) * size - grow};
    const f32 p[3] = {point.x, point.y, point.z};
    for (u32 a = 0; a < 3; ++a)
    {
        if (p[a] < lo[a] || p[a] > lo[a] + size + 2.0f * grow)
            return false;
    }
    return true;
}

// Whether the zone holds a live body: stops at the first one.
bool HasLiveBody(const CPhZone& zone)
{
    for (u32 i = 0; i < zone.bodies.GetUsedCount(); ++i)
    {
        if (zone.bodies.At(i)->self.index != kPhNoIndex)
            return true;
    }
    return false;
}

// The bodies a cast has met, kept as a short list: a segment walks few cells, so the list stays short and its cost
// follows the bodies met, not the zone's size. Past its inline room it switches to a bit set over the zone's bodies.
class CCastVisits
{
public:
    explicit CCastVisits(u64 zoneBits) : zoneBits_(zoneBits) {}
    // Marks index met; false when it was met before or the overflow set cannot be had (then nothing is tested).
    bool FirstVisit(u16 index)
    {
        if (overflow_.words != nullptr)
            return MarkInSet(index);
        for (u32 i = 0; i < count_; ++i)
        {
            if (met_[i] == index)
                return false;
        }
        if (count_ < kInline)
        {
            met_[count_++] = index;
            return true;
        }
        if (!overflow_.Reset(GetCurrentAllocator(), zoneBits_))
            return false;
        for (u32 i = 0; i < count_; ++i)
            overflow_.Set(met_[i]);
        return MarkInSet(index);
    }

private:
    static constexpr u32 kInline = 64;
    bool MarkInSet(u16 index)
    {
        if (overflow_.Test(index))
            return false;
        overflow_.Set(index);
        return true;
    }
    u64 zoneBits_;
    u32 count_ = 0;
    u16 met_[kInline];
    CBitArray overflow_;
};

void ResetResult(SPhZoneQuery* query)
{
    query->hitBody = SPhZoneQuery::kNoBody;
    query->t = kPhInfinity;
    query->point = query->end;
    query->normal = {0.0f, 0.0f, 0.0f};
    query->feature = SPhFeatureRef();
}

// The finish of a cast that searched: a miss is t 1.0; a triangle hit gets its barycentric weights.
void FinishResult(SPhZoneQuery* query, const CPhZone& zone)
{
    if (query->hitBody == SPhZoneQuery::kNoBody)
    {
        query->t = 1.0f;
        return;
    }
    if (query->feature.kind != SPhFeatureRef::kKindTriangle)
        return;
    const CPhBody* body = zone.bodies.At(query->hitBody);
    const SPhMeshTriangle& triangle = body->params.meshDescriptor->triangles.data[query->feature.index];
    f32 w[3];
    CVector3::Barycentric(query->point, body->positions[triangle.vertex[0]], body->positions[triangle.vertex[1]],
                          body->positions[triangle.vertex[2]], &w[0], &w[1], &w[2]);
    query->feature.t = w[0];
    query->feature.w1 = w[1];
    query->feature.w2 = w[2];
}
} // namespace

bool PhBodyMatchesQuery(const SPhZoneQuery& query, const CPhBody& body)
{
    const bool layered = query.layer != 0 && body.collisionLayer == query.layer;
    const u32 category = layered ? query.layerCategory : query.category;
    const u32 mask = static_cast<u32>(layered ? query.layerMask : query.mask);
    return CPhBody::CollisionMasksMatch(body.collisionCategory, category, body.collisionMask, mask);
}

bool PhRayTestBody(SPhZoneQuery* query, const CPhBody& body, u32 bodyIndex)
{
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    bool hit = false;
    if (body.IsKinematicWithRadius())
    {
        const f32 r = body.params.kinematicDescriptor->particleRadius;
        for (u32 i = 0; i < body.GetParticleCount(); ++i)
        {
            const CVector3& centre = body.positions[i];
            f32 u = 0.0f;
            const CVector3 closest = PhClosestPointOnSegment(query->start, query->end, centre, &u);
            if (!(u < query->t) || !(Length(closest - centre) < r))
                continue;
            query->t = u;
            query->point = centre;
            const CVector3 back = query->start - centre;
            const f32 length = Length(back);
            query->normal = length > 0.0f ? back * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
            query->feature = SPhFeatureRef();
            query->feature.index = i;
            query->feature.kind = SPhFeatureRef::kKindParticle;
            query->hitBody = bodyIndex;
            hit = true;
        }
        return hit;
    }
    if (mesh == nullptr)
        return false;
    const u32 triangles = mesh->collisionTriangleCount < mesh->triangles.count ? mesh->collisionTriangleCount
                                                                                : mesh->triangles.count;
    const u64 particles = body.positions.Count();
    for (u32 k = 0; k < triangles; ++k)
    {
        const u32* v = mesh->triangles.data[k].vertex;
        if (v[0] >= particles || v[1] >= particles || v[2] >= particles)
            continue;
        SPhSegmentCrossing crossing;
        if (!PhSegmentTriangleCrossing(query->start, query->end, kRayTolerance, body.positions[v[0]],
                                       body.positions[v[1]], body.positions[v[2]], &crossing, true))
            continue;
        if (!(crossing.t < query->t))
            continue;
        query->t = crossing.t;
        query->point = crossing.point;
        query->normal = crossing.normal;
        query->feature = SPhFeatureRef();
        query->feature.index = k;
        query->feature.kind = SPhFeatureRef::kKindTriangle;
        query->hitBody = bodyIndex;
        hit = true;
    }
    return hit;
}

void CPhZone::RayCast(SPhZoneQuery* query)
{
    RayCastBody(query, SPhZoneQuery::kNoBody);
}

void CPhZone::RayCastBody(SPhZoneQuery* query, u32 only)
{
    ResetResult(query);
    if (!HasLiveBody(*this))
        return;
    // A segment with a non-finite end cannot be walked: it misses.
    const CPhSpatialHash* lattice = grids.grids[SPhZoneHashSet::kDynamic];
    if (!IsFinite(query->start) || !IsFinite(query->end) || lattice == nullptr)
    {
        query->t = 1.0f;
        return;
    }
    auto candidate = [&](u32 index)
    {
        const CPhBody* body = bodies.At(index);
        if (body->self.index == kPhNoIndex || !body->IsSimulated() || !PhBodyMatchesQuery(*query, *body))
            return false;
        return query->filter == nullptr || query->filter(&query->filterContext, body) != 0;
    };
    if (only != SPhZoneQuery::kNoBody)
    {
        // The one body is tested whole, without a bounds test.
        if (only < bodies.GetUsedCount() && candidate(only))
            PhRayTestBody(query, *bodies.At(only), only);
        FinishResult(query, *this);
        return;
    }
    CCastVisits visited(u64(bodies.GetUsedCount()) + 1);
    const u32 selected[4] = {
        (query->flags & (SPhZoneQuery::kFlagFixedBodies | SPhZoneQuery::kFlagStaticBodies)) != 0
            ? SPhZoneHashSet::kStatic
            : SPhZoneHashSet::kGridCount,
        (query->flags & SPhZoneQuery::kFlagMovingBodies) != 0 ? SPhZoneHashSet::kDynamic : SPhZoneHashSet::kGridCount,
        (query->flags & SPhZoneQuery::kFlagMovingBodies) != 0 ? SPhZoneHashSet::kSleeping : SPhZoneHashSet::kGridCount,
        (query->flags & SPhZoneQuery::kFlagMovingBodies) != 0 ? SPhZoneHashSet::kKinematic
                                                               : SPhZoneHashSet::kGridCount};
    // Cells are visited in order along the segment and each body is tested whole when it is first met. The walk
    // stops in the cell that holds the best hit point: every body that the segment could meet before that point
    // lies in one of the cells walked so far.
    auto visitCell = [&](const SPhGridCellKey& key)
    {
        for (u32 slot : selected)
        {
            const CPhSpatialHash* grid = slot < SPhZoneHashSet::kGridCount ? grids.grids[slot] : nullptr;
            const SPhGridCell* cell = grid != nullptr ? grid->FindCell(key) : nullptr;
            if (cell == nullptr)
                continue;
            for (u32 l = cell->first; l != CPhSpatialHash::kNone; l = grid->GetLinks()[l].next)
            {
                const u16 index = static_cast<u16>(grid->GetLinks()[l].id);
                if (index >= bodies.GetUsedCount())
                    continue;
                if (!visited.FirstVisit(index))
                    continue;
                const CPhBody* body = bodies.At(index);
                if (body->IsFixed() && (query->flags & SPhZoneQuery::kFlagFixedBodies) == 0 &&
                    body->compound.index == kPhNoIndex)
                    continue;
                if (candidate(index) && SegmentCrossesBox(query->start, query->end, body->GetBounds(0xFFFF)))
                    PhRayTestBody(query, *body, index);
            }
        }
        return query->hitBody == SPhZoneQuery::kNoBody || !HitInCell(*lattice, key, query->point);
    };
    // A segment the grid refuses (not finite, too many cells) hits nothing: logged as a warning, record released.
    const ErrCode walked = lattice->VisitRayCells(query->start, query->end - query->start, visitCell);
    if (walked != kOk)
        ReportError(walked, kLogWarning);
    FinishResult(query, *this);
}

CPhRegionEvent* CPhZone::RayCastRegions(const CVector3& start, const CVector3& end, f32* t,
                                        bool (*filter)(void* context, const CPhRegionEvent* region), void* context)
{
    *t = kPhInfinity;
    if (!IsFinite(start) || !IsFinite(end))
        return nullptr;
    CPhRegionEvent* nearest = nullptr;
    for (u32 i = 0; i < regionEvents.GetUsedCount(); ++i)
    {
        CPhRegionEvent* region = regionEvents.At(i);
        if (!region->IsActive() || (filter != nullptr && !filter(context, region)))
            continue;
        if (region->RayCast(start, end, t))
            nearest = region;
    }
    return nearest;
}
} // namespace NZyrEngine
