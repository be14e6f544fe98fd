#pragma once

#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
class CPhZone;
struct CPhRegionEvent;

// A segment cast against a zone's bodies: the segment, the collision words
// that select the bodies, which grids to search, an optional body filter, and
// the result (the nearest hit).
//
// Casts (CPhZone::RayCast, CPhZone::RayCastBody) search the body grids along
// the segment for candidate bodies (each body once; fixed bodies outside a
// compound only with kFlagFixedBodies), then test the candidates' triangles
// (and, for kinematic bodies with a particle radius, their particles as
// spheres) and keep the hit of smallest t. A miss leaves hitBody kNoBody and t
// 1.0; in a zone without live bodies t stays +infinity. A segment with a
// non-finite end is a miss without searching.
struct SPhZoneQuery
{
    static constexpr u32 kNoBody = 0xFFFFFFFFu;
    // Query flags: dynamic and sleeping bodies; static bodies (also fixed bodies outside a compound); static
    // bodies; the default also sets bit 4, which casts do not read.
    static constexpr u32 kFlagMovingBodies = 0x1;
    static constexpr u32 kFlagFixedBodies = 0x2;
    static constexpr u32 kFlagStaticBodies = 0x4;
    static constexpr u32 kDefaultFlags = 0x17;
    // Optional filter: a body is a candidate only when it returns non-zero.
    using FilterFn = int (*)(void** context, const CPhBody* body);

    SPhZoneQuery(const CVector3& from, const CVector3& to) : start(from), end(to) {}

    CVector3 start;
    CVector3 end;
    i32 spare = -1;
    CArray<u32> results{64};
    u32 category = 0;
    i32 mask = 0;
    // Bodies of this (non-zero) collision layer are tested with layerCategory and layerMask instead.
    u32 layer = 0;
    u32 layerCategory = 0;
    i32 layerMask = 0;
    u32 flags = kDefaultFlags;
    void* filterContext = nullptr;
    FilterFn filter = nullptr;
    // Results: the body hit (pool index), the segment fraction at the hit, the point and the surface normal
    // there, and the feature (a triangle with its barycentric weights t, w1, w2, or a particle).
    u32 hitBody = kNoBody;
    f32 t = __builtin_huge_valf();
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    SPhFeatureRef feature;
    i32 spare2 = -1;
};

// Whether body passes the query's collision words (the layer pair for a body of the query's non-zero layer).
bool PhBodyMatchesQuery(const SPhZoneQuery& query, const CPhBody& body);
// Tests every triangle of body (every particle as a sphere for a kinematic body with a particle radius) against
// the query's segment; a hit nearer than the query's t becomes its result. True when it did.
bool PhRayTestBody(SPhZoneQuery* query, const CPhBody& body, u32 bodyIndex);
} // namespace NZyrEngine
