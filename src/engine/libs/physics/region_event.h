#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/medium_params.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
struct CPhBody;
class CPhSpatialHash;

// A trigger volume of a zone: a union of spheres and oriented boxes placed by
// the region's transform. Each zone step offers it the bodies whose bounds
// share a region-grid cell with it; UpdateMembership then raises "enter" for
// bodies that started to overlap and "exit" for bodies that stopped, keyed
// "region|<tag hex>|<index>|<serial>|<zone>|enter" (or "exit"). A sleeping
// body stays inside without an event until it wakes.
//
// Spheres are registered in the region grid at their translated (unrotated,
// unscaled) centres; bodies with a collision selector (flag word A bits 0-1)
// are tested against the spheres placed by the full transform and against the
// boxes by the body's own overlap tests; other bodies test their centre
// against the registered spheres and boxes, strictly (a centre on a surface or
// a face is outside).
struct CPhRegionEvent : CPhItem
{
    static constexpr u16 kNotRegistered = 0xFFFF;

    CPhRegionEvent() { InitHeader(kPhKindRegionEvent); }
    // Destruction by the pool: "exit" for every body inside, then Reset.
    void Release();

    CSymbol64 name;
    CSymbol64 tag;
    u64 reservedWord = 0;
    u64 ownerValue = 0;
    CTransformRTS transform;
    u32 categoryBits = 0;
    i32 mask = 0;
    u16 gridItem = kNotRegistered;
    CVector3 boundsMin = {kPhInfinity, kPhInfinity, kPhInfinity};
    CVector3 boundsMax = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    // Local spheres (centre, radius) and their registered world spheres.
    CArray<CVector4> spheres{1};
    CArray<CVector4> worldSpheres{1};
    // Boxes: the cube [-1, 1]^3 scaled by scale (the half extents), rotated and translated; and per box the
    // world-to-box matrix of its placed rotation and translation.
    CArray<CTransformTRS> boxes{1};
    CArray<CMatrix34> boxFrames{1};
    // Bodies inside, and bodies found during the current detection pass.
    CArray<SPhItemHandle> inside{32};
    CArray<SPhItemHandle> found{32};

    // Appends a local sphere (no grid registration until UpdateShape).
    void AddSphere(const CVector3& centre, f32 radius);
    // Appends a box of half extents at centre with rotation, and grows the bounds by its corners.
    void AddBox(const CVector3& centre, const CVector4& rotation, const CVector3& halfExtents);
    // Registers the shapes in the zone's region grid (again, when registered) and places them; an error when a
    // shape's bounds cannot be inserted (the shapes inserted so far stay), nothing for a region without zone.
    ErrCode UpdateShape();
    // True when body overlaps one of the shapes.
    bool Overlaps(const CPhBody& body) const;
    // The detection step for one body: an active region whose mask and categories admit the body appends it to
    // found when it overlaps (a body just appended is not tested again).
    void Offer(const CPhBody& body);
    // Turns found into the new inside list, raising "exit" and "enter" (recorded).
    void UpdateMembership();
    // "exit" for the body of handle when it is inside (active regions only).
    void RemoveItem(const SPhItemHandle& handle);
    // "exit" for every body inside, last first, and empties inside (active regions only).
    void RemoveAll();
    // RemoveAll, then every list emptied and freed, bounds empty, identity transform, out of the region grid,
    // the slot marked free.
    void Reset();
    // The first parameter in [0, *t) at which the segment from..to meets a shape; true (and *t lowered) on a hit.
    bool RayCast(const CVector3& from, const CVector3& to, f32* t) const;
};

// Inserts a union of volumes into grid as item: each sphere (centre, radius) moved by translation, by its DOP
// restricted to the sphere; each box composed with (rotation, translation), by the DOP of its corners. The first
// error of the grid (later ones are released); the other volumes are still inserted.
ErrCode PhInsertVolumes(CPhSpatialHash* grid, u16 item, const CArray<CVector4>& spheres,
                        const CArray<CTransformTRS>& boxes, const CVector4& rotation, const CVector3& translation);
// Grows the box [lo, hi] to hold the eight corners of box (half extents in its scale).
void PhGrowBoundsByBox(CVector3* lo, CVector3* hi, const CTransformTRS& box);
// The box composed with (rotation, translation), scale 1.
CTransformTRS PhPlaceBox(const CTransformTRS& box, const CVector4& rotation, const CVector3& translation);

// True when p lies strictly inside the tapered capsule between spheres a and b (centre, radius).
bool PhTaperedCapsuleContains(const CVector4& a, const CVector4& b, const CVector3& p);
} // namespace NZyrEngine
