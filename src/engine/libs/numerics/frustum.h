#pragma once

#include "base/types.h"
#include "numerics/geometry.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A cone: apex, unit axis, length along the axis and the radius of its base disc.
struct CCone
{
    CVector3 apex;
    CVector3 axis;
    f32 length;
    f32 radius;
};

// The view volume of a camera as six unit-normal planes (nx, ny, nz, w): the signed distance of p is n·p − w,
// positive inside. Built from a row-vector view-projection matrix whose clip depth runs from 0 (near) to w (far).
// Box tests use each plane's precomputed component signs to pick the box vertex farthest along (or against) the
// normal, so a box costs a centre, a half extent and one dot product per plane, with no branch per plane.
class alignas(16) CFrustum
{
public:
    enum EPlane : u32
    {
        kNear = 0,
        kFar = 1,
        kLeft = 2,
        kRight = 3,
        kBottom = 4,
        kTop = 5
    };

    // Planes in the order near, far, left, right, bottom, top.
    CVector4 planes[6] = {};
    // Per plane and component +1 where the plane component is above 0, else −1; order left, right, bottom, top,
    // near, far.
    CVector4 signs[6] = {};
    // (near.w, far.w, near.w, far.w) and (left.w, right.w, bottom.w, top.w).
    CVector4 nearFarConstants = {};
    CVector4 sideConstants = {};
    // World-space corners (x, y, z, 0): near top-left, top-right, bottom-right, bottom-left, then the far four.
    CVector4 corners[8] = {};
    // 1 when left/right and bottom/top are opposite pairs (an orthographic projection).
    i32 orthographic = 0;
    // The corners flag of the last build, and 1 once built.
    i32 cornersRequested = 0;
    i32 valid = 0;

    // Builds every field from a view-projection matrix; with withCorners also the eight corners (by the cofactor
    // inverse, no singularity test: a singular matrix gives non-finite corners). Without it the corners are kept.
    void SetFromMatrix(const CMatrix44& viewProjection, bool withCorners);

    // 1 when the box is not wholly outside any plane; a box that only touches a plane from outside is outside.
    i32 TestBox(const CAabb& box) const;
    // TestBox's result in intersects, and in inside whether the box also lies wholly within every plane.
    void ClassifyBox(const CAabb& box, i32* intersects, i32* inside) const;
    // The same two tests over far, left, right, bottom and top (the near plane ignored).
    i32 TestBoxNoNear(const CAabb& box) const;
    void ClassifyBoxNoNear(const CAabb& box, i32* intersects, i32* inside) const;
    // 1 when the centre lies at most radius outside every plane (touching from outside is inside).
    i32 TestSphere(const CSphere& sphere) const;
    // 1 when for every plane the nearer end of the segment ab lies at most radius outside (conservative).
    i32 TestCapsule(const CVector3& a, const CVector3& b, f32 radius) const;
    // 1 when for every plane the apex or the base disc's point farthest towards it lies inside.
    i32 TestCone(const CCone& cone) const;
    // The planes for shader constants: near, far, left, right, top, bottom.
    void ExportPlanes(CVector4 out[6]) const;

    // The signed distance of p from plane (n·p − w).
    static f32 Distance(const CVector4& plane, const CVector3& p)
    {
        return plane.x * p.x + plane.y * p.y + plane.z * p.z - plane.w;
    }

private:
    void Classify(const CAabb& box, u32 firstPlane, i32* intersects, i32* inside) const;
};
} // namespace NZyrEngine
