// Static interpenetration of two bodies: edges through triangles, and edges that nearly touch.
#include "numerics/geometry.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/sweep_tests.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kPenetrationTolerance = 1e-4f;
constexpr f32 kUnitNormalSlack = 4.7683716e-7f;   // 2^-21
constexpr f32 kParallelLimit = 1.1920929e-7f;     // FLT_EPSILON
constexpr f32 kShortestSegment = 2.3841858e-7f;   // 2^-22

// The ranges of a body's collision edges and triangles: a fixed clustered body's cluster, else all of them.
struct SFeatureRanges
{
    u32 firstEdge = 0;
    u32 edgeCount = 0;
    u32 firstTriangle = 0;
    u32 triangleCount = 0;
};

// The cluster number counts only for a fixed clustered body; any other body gives its full
// collision ranges. Without a mesh both ranges are empty, so the loops over them do nothing.
SFeatureRanges RangesOf(const CPhBody& body, u16 cluster)
{
    SFeatureRanges r;
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (mesh == nullptr)
        return r;
    if (body.IsFixedClustered() && cluster < mesh->clusters.count)
    {
        const SPhMeshCluster& c = mesh->clusters.data[cluster];
        r = {c.firstEdge, c.edgeCount, c.firstTriangle, c.triangleCount};
    }
    else
        r = {0, mesh->collisionEdgeCount, 0, mesh->collisionTriangleCount};
    // Never past the lists themselves.
    r.edgeCount = r.firstEdge >= mesh->edges.count ? 0 : std::min(r.edgeCount, mesh->edges.count - r.firstEdge);
    // The start is checked first, because the unsigned difference would wrap to a huge count if it
    // lay past the end.
    r.triangleCount = r.firstTriangle >= mesh->triangles.count
                          ? 0
                          : std::min(r.triangleCount, mesh->triangles.count - r.firstTriangle);
    return r;
}

// The positions a body is tested at: its sweep start when teleported this step.
const CArray<CVector3>& TestedPositions(const CPhBody& body)
{
    return (body.params.stateFlags & CPhBody::kStateTeleported) != 0 ? body.sweepStart : body.positions;
}

// Measures the signed distances d0 and d1 of the two ends from the triangle's plane and takes the
// point where the segment meets it. With d0 = 1 and d1 = -3, s is 1 / 4, a quarter of the way from
// p0. That point must lie within the tolerance of the plane and, once projected onto it, inside
// the triangle.
bool SegmentCrossesTriangle(const CVector3& p0, const CVector3& p1, const CVector3& a, const CVector3& b,
                            const CVector3& c)
{
    CVector3 n = Cross(b - a, c - a);
    const f32 length = Length(n);
    if (!(length > 0.0f))
        return false;
    n = n * (1.0f / length);
    // Catches a cross product so small or so large that scaling by 1 / length does not give a unit
    // normal; distances measured with it would be wrong.
    if (std::fabs(LengthSquared(n) - 1.0f) > kUnitNormalSlack)
        return false;
    const f32 d = Dot(n, a);
    const f32 d0 = Dot(n, p0) - d;
    const f32 d1 = Dot(n, p1) - d;
    f32 s = 1.0f;
    if (std::fabs(d0 - d1) > kParallelLimit)
        s = std::fmin(std::fmax(d0 / (d0 - d1), 0.0f), 1.0f);
    // The first comparison holds when both ends lie on the same side: distances 2 and 5 give 3 <
    // 7, while 2 and -5 give 7 against 3.
    if (std::fabs(d0 - d1) < std::fabs(d0 + d1) && std::fabs(d0) < std::fabs(d1))
        return false;
    const CVector3 q = p0 + (p1 - p0) * s;
    const f32 h = Dot(n, q) - d;
    if (!(std::fabs(h) < kPenetrationTolerance))
        return false;
    return PointInTriangle(q - n * h, a, b, c);
}

// Works on the closest points of the two infinite lines and accepts them only if both fall within
// their segments. Very short segments are turned away first, as they give no usable direction.
bool SegmentsNear(const CVector3& p0, const CVector3& p1, const CVector3& q0, const CVector3& q1)
{
    const CVector3 u = p1 - p0;
    const CVector3 v = q1 - q0;
    if (Length(u) < kShortestSegment || Length(v) < kShortestSegment)
        return false;
    CVector3 x, y;
    f32 s = 0.0f, t = 0.0f;
    PhClosestPointsOfLines(p0, u, q0, v, &x, &y, &s, &t);
    if (!(s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f))
        return false;
    return LengthSquared(x - y) < kPenetrationTolerance * kPenetrationTolerance;
}
} // namespace

// Covers one direction only: this body's edges against the other's triangles. A crossing made by
// the other body's edges needs a second call with the roles swapped.
bool CPhBody::EdgesPenetrate(const CPhBody* other, u16 cluster, bool testEdgePairs) const
{
    const SPhMeshDesc* mine = params.meshDescriptor;
    const SPhMeshDesc* theirs = other->params.meshDescriptor;
    if (mine == nullptr || theirs == nullptr)
        return false;
    const SFeatureRanges a = RangesOf(*this, cluster);
    const SFeatureRanges b = RangesOf(*other, cluster);
    const CArray<CVector3>& pa = TestedPositions(*this);
    const CArray<CVector3>& pb = TestedPositions(*other);
    const u64 na = pa.Count();
    const u64 nb = pb.Count();
    for (u32 e = a.firstEdge; e < a.firstEdge + a.edgeCount; ++e)
    {
        const SPhMeshEdge& edge = mine->edges.data[e];
        // Mesh indices need not fit the tested array, so edges that point past it are skipped
        // rather than read.
        if (edge.particle[0] >= na || edge.particle[1] >= na)
            continue;
        const CVector3& p0 = pa[edge.particle[0]];
        const CVector3& p1 = pa[edge.particle[1]];
        for (u32 t = b.firstTriangle; t < b.firstTriangle + b.triangleCount; ++t)
        {
            const u32* v = theirs->triangles.data[t].vertex;
            if (v[0] >= nb || v[1] >= nb || v[2] >= nb)
                continue;
            if (SegmentCrossesTriangle(p0, p1, pb[v[0]], pb[v[1]], pb[v[2]]))
                return true;
        }
        if (!testEdgePairs)
            continue;
        for (u32 f = b.firstEdge; f < b.firstEdge + b.edgeCount; ++f)
        {
            const SPhMeshEdge& partner = theirs->edges.data[f];
            if (partner.particle[0] >= nb || partner.particle[1] >= nb)
                continue;
            if (SegmentsNear(p0, p1, pb[partner.particle[0]], pb[partner.particle[1]]))
                return true;
        }
    }
    return false;
}

bool CPhBody::TestPenetration(const CPhBody* other, bool checkBounds, u16 cluster) const
{
    CPhZone* z = Zone();
    const i32 kind = cluster == kWholeBody ? -1 : i32(cluster);
    if (z == nullptr || !z->CanCollide(this, other, kind))
        return false;
    if (checkBounds)
    {
        SPhDop18 mine, theirs;
        ComputeBounds(&mine, IsFixedClustered() ? kind : -1);
        other->ComputeBounds(&theirs, other->IsFixedClustered() ? kind : -1);
        // One axis on which the intervals are apart proves that the bodies are separate. Intervals
        // that just touch count as overlapping, and a NaN bound counts as apart because the
        // comparison is negated.
        for (u32 k = 0; k < SPhDop18::kAxes; ++k)
            if (!(theirs.max[k] >= mine.min[k] && mine.max[k] >= theirs.min[k]))
                return false;
    }
    // Triangles have to be tested both ways, but edge against edge is symmetric, so the second
    // call leaves those pairs out.
    return EdgesPenetrate(other, cluster, true) || other->EdgesPenetrate(this, cluster, false);
}
} // namespace NZyrEngine
