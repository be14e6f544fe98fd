/*
 * Keeps the set of bodies inside a region made of spheres and boxes, and raises an event when one
 * enters or leaves. UpdateShape has to follow a change of volumes or transform: it enters them in
 * the zone's region grid and rebuilds the world spheres and inverse box frames that the tests
 * read. Offer then collects overlapping bodies in found, and UpdateMembership compares found with
 * inside, raises the differences and empties found for the next round. RemoveItem and RemoveAll
 * raise their leave events themselves, outside that cycle.
 */
#include "physics/region_event.h"

#include "containers/error.h"
#include "numerics/geometry.h"
#include "physics/dop18.h"
#include "physics/event_records.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/spatial_hash.h"
#include "physics/sweep_tests.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The region grid of the region's zone, null without zone or grids.
CPhSpatialHash* RegionGrid(const CPhRegionEvent& region)
{
    CPhZone* zone = region.GetZone();
    return zone != nullptr ? zone->grids.grids[SPhZoneHashSet::kRegions] : nullptr;
}

// The box placed under the region's rotation and translation (scale 1).
CTransformTRS PlacedBox(const CPhRegionEvent& region, const CTransformTRS& box)
{
    return PhPlaceBox(box, region.transform.rotation, region.transform.translation);
}

CVector3 ApplyRowMatrix(const CMatrix34& m, const CVector3& p)
{
    // p is a row vector: elements 0 to 8 are the three axis rows and 9 to 11 the translation, the
    // layout of the identity in AddBox.
    const f32* a = m.m;
    return {p.x * a[0] + p.y * a[3] + p.z * a[6] + a[9], p.x * a[1] + p.y * a[4] + p.z * a[7] + a[10],
            p.x * a[2] + p.y * a[5] + p.z * a[8] + a[11]};
}

// Corner i of a placed box: bits 0, 1, 2 select -1 along x, y, z.
CVector3 BoxCorner(const CTransformTRS& box, u32 i)
{
    const CVector3 local = {(i & 1) ? -box.scale.x : box.scale.x, (i & 2) ? -box.scale.y : box.scale.y,
                            (i & 4) ? -box.scale.z : box.scale.z};
    CVector3 r;
    QuatRotateVector(&r, local, box.rotation);
    return r + box.translation;
}

// The entry parameter of segment a..b into [-1, 1]^3, or a negative value when it misses.
f32 SlabEntry(const CVector3& a, const CVector3& b)
{
    f32 entry = 0.0f;
    f32 exit = 1.0f;
    const f32 from[3] = {a.x, a.y, a.z};
    const f32 to[3] = {b.x, b.y, b.z};
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const f32 d = to[axis] - from[axis];
        // A segment parallel to this slab would divide by 0. It misses when it lies outside the
        // slab and otherwise puts no limit on entry or exit.
        if (d == 0.0f)
        {
            if (from[axis] < -1.0f || from[axis] > 1.0f)
                return -1.0f;
            continue;
        }
        f32 t0 = (1.0f - from[axis]) / d;
        f32 t1 = (-1.0f - from[axis]) / d;
        if (t0 > t1)
            std::swap(t0, t1);
        // From x = -3 to x = 1 with y = z = 0, the x slab gives 0.5 and 1, so the entry is 0.5. A
        // start inside the box keeps entry at 0.
        entry = t0 > entry ? t0 : entry;
        exit = t1 < exit ? t1 : exit;
    }
    return entry <= exit ? entry : -1.0f;
}

// The first parameter in [0, 1] at which segment from..from+d meets the sphere; negative when it misses.
f32 SphereEntry(const CVector3& from, const CVector3& d, const CVector4& sphere)
{
    const CVector3 c = {sphere.x, sphere.y, sphere.z};
    const CVector3 m = from - c;
    const f32 cc = Dot(m, m) - sphere.w * sphere.w;
    if (cc <= 0.0f)
        return 0.0f;
    const f32 a = Dot(d, d);
    const f32 b = Dot(m, d);
    const f32 disc = b * b - a * cc;
    // From outside, a segment of no length (a = 0) or one heading away (b > 0) misses. From the
    // origin with d = (10, 0, 0), centre (5, 0, 0) and radius 1: cc = 24, a = 100, b = -50 and
    // disc = 100, so s = (50 - 10) / 100 = 0.4.
    if (a == 0.0f || disc < 0.0f || b > 0.0f)
        return -1.0f;
    const f32 s = (-b - std::sqrt(disc)) / a;
    return s <= 1.0f ? s : -1.0f;
}

// The event mode of removals: recorded while the zone solves.
u32 RemovalMode(const CPhRegionEvent& region)
{
    const CPhZone* zone = region.GetZone();
    return zone != nullptr && (zone->zoneFlags & CPhZone::kZoneFlagSolving) != 0 ? kPhEventRecorded : kPhEventImmediate;
}

// The callers below pass kind 0 for a body that enters and kind 1 for one that leaves.
void RaiseRegion(const CPhRegionEvent& region, const SPhItemHandle& item, u32 kind, u32 mode)
{
    SPhRegionEventRecord record;
    record.region = region.self;
    record.item = item;
    record.Raise(kind, mode);
}

} // namespace

CTransformTRS PhPlaceBox(const CTransformTRS& box, const CVector4& rotation, const CVector3& translation)
{
    CTransform parent;
    parent.rotation = rotation;
    parent.translation = translation;
    parent.scale = 1.0f;
    CTransformTRS placed;
    ComposeTransformTRS(parent, &placed, box);
    return placed;
}

void PhGrowBoundsByBox(CVector3* lo, CVector3* hi, const CTransformTRS& box)
{
    // Rotation can make any corner the extreme one, so all eight are tried. Bounds of +infinity
    // and -infinity, as Reset leaves them, become those of the first box.
    for (u32 i = 0; i < 8; ++i)
    {
        const CVector3 c = BoxCorner(box, i);
        *lo = {c.x < lo->x ? c.x : lo->x, c.y < lo->y ? c.y : lo->y, c.z < lo->z ? c.z : lo->z};
        *hi = {c.x > hi->x ? c.x : hi->x, c.y > hi->y ? c.y : hi->y, c.z > hi->z ? c.z : hi->z};
    }
}

ErrCode PhInsertVolumes(CPhSpatialHash* grid, u16 item, const CArray<CVector4>& spheres,
                        const CArray<CTransformTRS>& boxes, const CVector4& rotation, const CVector3& translation)
{
    ErrCode first = kOk;
    // A failed volume does not stop the others: the first error goes to the caller, and later ones
    // are released here because only one can be returned.
    auto keep = [&first](ErrCode code) {
        if (code != kOk && first == kOk)
            first = code;
        else if (code != kOk)
            ReleaseError(&code);
    };
    for (const CVector4& s : spheres)
    {
        const CVector3 centre = CVector3{s.x, s.y, s.z} + translation;
        keep(grid->InsertDopWithin(SPhDop18::FromSphere(centre, s.w), centre, s.w, centre, s.w, item));
    }
    for (const CTransformTRS& box : boxes)
    {
        const CTransformTRS placed = PhPlaceBox(box, rotation, translation);
        SPhDop18 dop;
        for (u32 c = 0; c < 8; ++c)
            dop.AddPoint(BoxCorner(placed, c));
        keep(grid->InsertDop(dop, item));
    }
    return first;
}

void CPhRegionEvent::Release()
{
    RemoveAll();
    Reset();
}

void CPhRegionEvent::AddSphere(const CVector3& centre, f32 radius)
{
    spheres.Add(CVector4{centre.x, centre.y, centre.z, radius});
}

void CPhRegionEvent::AddBox(const CVector3& centre, const CVector4& rotation, const CVector3& halfExtents)
{
    const CTransformTRS box(centre, rotation, halfExtents);
    boxes.Add(box);
    CMatrix34 identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    // boxFrames runs parallel to boxes; the identity holds the place until UpdateShape writes the
    // real inverse.
    boxFrames.Add(identity);
    PhGrowBoundsByBox(&boundsMin, &boundsMax, box);
}

ErrCode CPhRegionEvent::UpdateShape()
{
    CPhSpatialHash* grid = RegionGrid(*this);
    if (grid == nullptr)
        return kOk;
    // The grid item is taken once and kept: later calls only clear its old entries before the
    // volumes go in again, and Reset gives it back.
    if (gridItem == kNotRegistered)
    {
        gridItem = grid->AddItem(static_cast<u16>(self.index), 0xFFFF, 0xFFFF);
        if (gridItem == CPhSpatialHash::kNoItem)
            return ZYR_RAISE(kCodeError, "Region %u: the region grid holds no more items", self.index);
    }
    else
        grid->RemoveItems(gridItem);
    if (!worldSpheres.Reset(spheres.Count()))
        return ZYR_RAISE(kCodeError, "Region %u: no memory for its world spheres", self.index);
    const ErrCode first = PhInsertVolumes(grid, gridItem, spheres, boxes, transform.rotation, transform.translation);
    for (u64 i = 0; i < spheres.Count(); ++i)
    {
        const CVector4& s = spheres[i];
        worldSpheres[i] = CVector4{s.x + transform.translation.x, s.y + transform.translation.y,
                                   s.z + transform.translation.z, s.w};
    }
    for (u64 i = 0; i < boxes.Count(); ++i)
    {
        const CTransformTRS placed = PlacedBox(*this, boxes[i]);
        CTransformRTS frame;
        // The half extents are left out of this frame because Overlaps compares the mapped point
        // with them; RayCast puts them in and tests against a unit box instead.
        frame.rotation = placed.rotation;
        frame.translation = placed.translation;
        CTransformRTS::ToInverseMatrix34(frame, &boxFrames[i]);
    }
    return first;
}

bool CPhRegionEvent::Overlaps(const CPhBody& body) const
{
    // With either of the two low state flags set, the body itself is tested against volumes placed
    // from the current transform; otherwise only its centre is, against the data UpdateShape
    // stored.
    if ((body.params.stateFlags & 3u) != 0)
    {
        for (const CVector4& s : spheres)
        {
            CVector3 r;
            QuatRotateVector(&r, MulComponents(CVector3{s.x, s.y, s.z}, transform.scale), transform.rotation);
            const CSphere placed = {r + transform.translation, s.w};
            if (body.OverlapsSphere(placed))
                return true;
        }
        for (const CTransformTRS& box : boxes)
        {
            const CTransformTRS placed = PlacedBox(*this, box);
            const COrientedBox obb = {placed.translation, placed.rotation, placed.scale};
            if (body.OverlapsBox(obb))
                return true;
        }
        return false;
    }
    const CVector3 p = body.centre;
    for (const CVector4& s : worldSpheres)
        if (s.w * s.w > LengthSquared(p - CVector3{s.x, s.y, s.z}))
            return true;
    for (u64 i = 0; i < boxes.Count() && i < boxFrames.Count(); ++i)
    {
        const CVector3 q = ApplyRowMatrix(boxFrames[i], p);
        const CVector3& h = boxes[i].scale;
        if (-h.x < q.x && q.x < h.x && -h.y < q.y && q.y < h.y && -h.z < q.z && q.z < h.z)
            return true;
    }
    return false;
}

void CPhRegionEvent::Offer(const CPhBody& body)
{
    if (!IsActive() ||
        !CPhBody::CollisionMasksMatch(categoryBits, body.collisionCategory, static_cast<u32>(mask), body.collisionMask))
        return;
    // Only the last accepted handle is compared, so repeated offers of one body have to arrive in
    // a row to be kept once.
    if (!found.IsEmpty() && found.Last().IsSameItem(body.self))
        return;
    if (Overlaps(body))
        found.Add(body.self);
}

void CPhRegionEvent::UpdateMembership()
{
    // Walks down so that the last entry, which RemoveSwap puts in the hole, is one already
    // handled. With inside {A, B} and found {B, C}, all awake: B matches and is taken out of
    // found, A leaves with kind 1, and C, left over in found, enters with kind 0.
    for (u64 i = inside.Count(); i-- > 0;)
    {
        const SPhItemHandle entry = inside[i];
        const CPhBody* body = PhGetBody(entry);
        // A sleeping member stays without being looked up in found; a handle whose body is gone
        // goes on and leaves.
        if (body != nullptr && body->IsAsleep())
            continue;
        bool stays = false;
        if (body != nullptr)
            for (u64 j = 0; j < found.Count(); ++j)
                if (found[j].IsSameItem(entry))
                {
                    found.RemoveSwap(j);
                    stays = true;
                    break;
                }
        if (stays)
            continue;
        inside.RemoveSwap(i);
        RaiseRegion(*this, entry, 1, kPhEventRecorded);
    }
    for (const SPhItemHandle& entry : found)
    {
        inside.Add(entry);
        RaiseRegion(*this, entry, 0, kPhEventRecorded);
    }
    found.Clear();
}

void CPhRegionEvent::RemoveItem(const SPhItemHandle& handle)
{
    if (!IsActive())
        return;
    for (u64 i = 0; i < inside.Count(); ++i)
        if (inside[i].IsSameItem(handle))
        {
            // Copied before RemoveSwap overwrites the slot, as the event still needs the handle.
            // The body is already out of inside when the event is raised.
            const SPhItemHandle entry = inside[i];
            inside.RemoveSwap(i);
            RaiseRegion(*this, entry, 1, RemovalMode(*this));
            return;
        }
}

void CPhRegionEvent::RemoveAll()
{
    if (!IsActive())
        return;
    const u32 mode = RemovalMode(*this);
    for (u64 i = inside.Count(); i-- > 0;)
        RaiseRegion(*this, inside[i], 1, mode);
    inside.Clear();
}

void CPhRegionEvent::Reset()
{
    // The leave events go first because each record carries self, whose index is cleared at the
    // end.
    RemoveAll();
    inside.Free();
    spheres.Free();
    worldSpheres.Free();
    boxes.Free();
    boxFrames.Free();
    found.Free();
    boundsMin = {kPhInfinity, kPhInfinity, kPhInfinity};
    boundsMax = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    transform = CTransformRTS();
    if (gridItem != kNotRegistered)
    {
        if (CPhSpatialHash* grid = RegionGrid(*this))
        {
            grid->RemoveItems(gridItem);
            grid->FreeItems(gridItem);
        }
        gridItem = kNotRegistered;
    }
    self.index = kPhNoIndex;
    ownerValue = 0;
}

bool CPhRegionEvent::RayCast(const CVector3& from, const CVector3& to, f32* t) const
{
    bool hit = false;
    const CVector3 d = to - from;
    // *t is input as well as output: the caller sets the limit, and a hit counts only when
    // strictly nearer. Spheres are read as UpdateShape last left them, while boxes are placed from
    // the current transform.
    for (const CVector4& s : worldSpheres)
    {
        const f32 entry = SphereEntry(from, d, s);
        if (entry >= 0.0f && entry < *t)
        {
            *t = entry;
            hit = true;
        }
    }
    for (const CTransformTRS& box : boxes)
    {
        const CTransformTRS placed = PlacedBox(*this, box);
        CTransformRTS rts;
        rts.rotation = placed.rotation;
        rts.translation = placed.translation;
        // With the half extents as scale, the inverse takes the box to [-1, 1]^3. An affine map
        // keeps the parameter along a segment, so entry compares directly with the sphere hits.
        rts.scale = placed.scale;
        CMatrix34 inverse;
        CTransformRTS::ToInverseMatrix34(rts, &inverse);
        const f32 entry = SlabEntry(ApplyRowMatrix(inverse, from), ApplyRowMatrix(inverse, to));
        if (entry >= 0.0f && entry < *t)
        {
            *t = entry;
            hit = true;
        }
    }
    return hit;
}

bool PhTaperedCapsuleContains(const CVector4& a, const CVector4& b, const CVector3& p)
{
    const CVector3 ca = {a.x, a.y, a.z};
    const CVector3 cb = {b.x, b.y, b.z};
    f32 u = 0.0f;
    const CVector3 c = PhClosestPointOnSegment(ca, cb, p, &u);
    const f32 d = Length(cb - ca);
    // When one end sphere contains the other, the larger radius is used for the whole length;
    // otherwise the radius runs linearly with u. Radii 1 and 3 with d = 4 and u = 0.5 give r = 2;
    // radii 5 and 1 with d = 2 give f = 0 and r = 5.
    const f32 f = a.w > b.w + d ? 0.0f : (b.w > a.w + d ? 1.0f : u);
    const f32 r = (1.0f - f) * a.w + f * b.w;
    return r * r > LengthSquared(p - c);
}
} // namespace NZyrEngine
