// Sphere-effect pairs: their contact records, contact generation per kind and the projection of a pair's contacts
// through the pair graph.
#include "physics/sphere_effect_pair.h"

#include "numerics/vector_axis.h"
#include "physics/distance_field.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_jobs.h"
#include "physics/secondary_constraints.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTiny = 1.1920929e-7f;
constexpr f32 kFrameDeterminant = 4.76837158e-7f;
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
// The distance beyond the contact range within which a grid contact is still made (units).
constexpr f32 kGridReach = 0.02f;
// Relaxation of grid and hull contacts; how far a direct contact leaves the particle beyond the face (units).
constexpr f32 kGridRelaxation = 0.9f;
constexpr f32 kHullRelaxation = 0.5f;
constexpr f32 kDirectClearance = 0.0003f;
// Conservative-advancement steps of the swept sphere-triangle test and its distance tolerance (units).
constexpr u32 kSweepSteps = 64;
constexpr f32 kSweepTolerance = 1e-5f;

CVector3 Times(const CVector3& v, const CMatrix33& m)
{
    CVector3 r = v;
    r.MulMatrix33(m);
    return r;
}

f32 ParticleRadius(const CPhBody& b)
{
    const SPhKinematicDesc* k = b.params.kinematicDescriptor;
    return k != nullptr ? k->particleRadius : 0.0f;
}

f32 MarginRadius(const CPhBody& b)
{
    const SPhKinematicDesc* k = b.params.kinematicDescriptor;
    return k != nullptr ? k->contactMargin : 0.0f;
}

bool IsResting(const CPhBody& b)
{
    return !PhMovesInSphereStage(b);
}

// The friction of a contact between X and Y from the chosen coefficients: 0 in a frictionless zone or when
// either side's no-friction mask meets the other's category, +inf when either has infinite friction.
f32 ContactFriction(const CPhZone* zone, const CPhBody& x, const CPhBody& y, f32 fx, f32 fy)
{
    if (zone != nullptr && (zone->bodyFlags & CPhZone::kBodyFlagFrictionless) != 0)
        return 0.0f;
    if (((x.params.stateFlags | y.params.stateFlags) & CPhBody::kStateInfiniteFriction) != 0)
        return kInf;
    if ((x.collisionCategory & y.noFrictionMask) != 0 || (x.noFrictionMask & y.collisionCategory) != 0)
        return 0.0f;
    return std::fmin(fx, fy);
}

// The body's signed distance grid, or null when it has none that can be read whole.
const SPhDistanceField* DistanceGrid(const CPhBody& b)
{
    const SPhKinematicDesc* k = b.params.kinematicDescriptor;
    if (k == nullptr)
        return nullptr;
    const SPhDistanceField* field = reinterpret_cast<const SPhDistanceField*>(k->distanceGrid);
    const u64 required = field->RequiredSamples();
    if (field->samples == nullptr || required == 0 || required > field->sampleCount)
        return nullptr;
    return field;
}

bool DopsOverlap(const SPhDop18& a, const SPhDop18& b)
{
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        if (!(a.max[i] >= b.min[i]) || !(b.max[i] >= a.min[i]))
            return false;
    }
    return true;
}

// The closest point of segment [a, b] to p.
CVector3 ClosestOnSegment(const CVector3& p, const CVector3& a, const CVector3& b)
{
    const CVector3 ab = b - a;
    const f32 l = Dot(ab, ab);
    if (!(l > kTiny))
        return a;
    f32 t = Dot(p - a, ab) / l;
    t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
    return a + ab * t;
}

// The length of v's part across unit normal n (v.n = along) and its direction; 0 and a zero direction when it is at
// most 2^-23 long.
f32 TangentialPart(const CVector3& v, const CVector3& n, f32 along, CVector3* direction)
{
    const CVector3 across = v - n * along;
    const f32 length = Length(across);
    if (length <= kTiny)
    {
        *direction = {0.0f, 0.0f, 0.0f};
        return 0.0f;
    }
    *direction = across * (1.0f / length);
    return length;
}

// The context of one pair's contact generation.
struct SCollide
{
    SPhSphereEffectPair* pair;
    const CPhZone* zone;
    u64 substep;
    u64 substeps;
    bool direct;
};

void AddParticleContact(const SCollide& c, CPhBody* x, CPhBody* y, const CVector3& p0, const CVector3& p,
                        const CVector3& n, f32 d, f32 t)
{
    // A body that does not move in the stage takes no correction: between two such bodies there is no contact.
    // (The colouring keeps only moving bodies single-writer, so a correction on a resting body could race.)
    const bool xRests = IsResting(*x);
    const bool yRests = IsResting(*y);
    if (xRests && yRests)
        return;
    const SPhSphereEffectState& ys = y->sphereEffect;
    const CVector3 v = (p - p0) - (ys.stepDisplacement + Cross(ys.stepRotation, p - y->centre));
    const f32 vn = Dot(n, v);
    CVector3 tangent;
    const f32 T = TangentialPart(v, n, vn, &tangent);
    const f32 depth = t - d;
    const CVector3 q = p + n * depth;
    CVector3 qf = q;
    if (std::fabs(vn) > kTiny)
    {
        f32 share = depth / std::fabs(vn);
        share = share > 0.0f ? (share < 1.0f ? share : 1.0f) : 0.0f;
        qf = q - tangent * (T * share);
    }
    const f32 mu = ContactFriction(c.zone, *x, *y, x->dynamicFriction, y->dynamicFriction);
    SPhEffectContact one;
    if (xRests)
    {
        one.Init(y, q, q - qf, mu, n * -1.0f, depth, kGridRelaxation, -1);
        c.pair->contacts.Add(one);
    }
    else if (yRests)
    {
        one.Init(x, p, qf - q, mu, n, depth, kGridRelaxation, -1);
        c.pair->contacts.Add(one);
    }
    else
    {
        SPhEffectPairContact two;
        two.Init(x, y, p, q, qf - q, mu, n, depth, kGridRelaxation);
        c.pair->pairContacts.Add(two);
    }
}

void CollideParticleField(const SCollide& c, CPhBody* x, CPhBody* y, u32 a)
{
    const SPhDistanceField* grid = DistanceGrid(*y);
    if (grid == nullptr || a >= x->positions.Count() || a >= x->sweepStart.Count())
        return;
    const CVector3 p = x->positions[a];
    CVector3 g;
    const f32 d = grid->Distance(y->sphereEffect.ToBody(p), &g, true);
    f32 t = ParticleRadius(*x) + MarginRadius(*y);
    if (!(d < t + kGridReach))
        return;
    // A flat spot of the grid gives no direction: no contact rather than a NaN normal.
    CVector3 n = Times(g, y->sphereEffect.bodyToWorldRotation);
    const f32 length = Length(n);
    if (!(length > kTiny))
        return;
    n = n * (1.0f / length);
    const SPhKinematicDesc* kx = x->params.kinematicDescriptor;
    if ((kx->shapeFlags & SPhKinematicDesc::kShapeEllipsoids) != 0 && a < kx->ellipsoidAxes.count &&
        a < kx->particleRotations.count)
    {
        CVector4 q;
        QuatMultiply(&q, x->orientation, kx->particleRotations.data[a]);
        CMatrix33 R;
        QuatToMatrix33Transposed(&R, q);
        const CVector3 axes = kx->ellipsoidAxes.data[a];
        const CVector3 m0 = Times(n, R);
        const CVector3 m = {axes.x > kTiny ? m0.x / axes.x : 0.0f, axes.y > kTiny ? m0.y / axes.y : 0.0f,
                            axes.z > kTiny ? m0.z / axes.z : 0.0f};
        const f32 lm = Length(m);
        if (lm > kTiny)
            t = ParticleRadius(*x) / lm + MarginRadius(*y);
    }
    AddParticleContact(c, x, y, x->sweepStart[a], p, n, d, t);
}

CVector3 FrameTimes(const CVector3& p, const CMatrix34& m)
{
    CVector3 r = p;
    r.MulMatrix34(m);
    return r;
}

// Walks the sphere tree of a body from node i: nodes that enter(node) accepts are opened, and each particle child
// goes to particle(index). A tree visits each node once, so the walk takes at most as many node visits as the tree
// has nodes (budget): a malformed tree whose nodes point back at each other ends there.
template <class TEnter, class TParticle>
void WalkSphereTree(const SPhKinematicDesc& k, u32 i, u32* budget, const TEnter& enter, const TParticle& particle)
{
    if (i >= k.sphereTree.count || *budget == 0)
        return;
    --*budget;
    const SPhSphereTreeNode& node = k.sphereTree.data[i];
    if (!enter(node))
        return;
    for (u32 j = node.FirstChild(); j < node.FirstChild() + node.ChildCount(); ++j)
    {
        if (node.HasParticleChildren())
            particle(j);
        else
            WalkSphereTree(k, j, budget, enter, particle);
    }
}

// X's tree against sphere s of the other body, down to X's particles against Y's grid.
void CollideSphereTree(const SCollide& c, CPhBody* x, CPhBody* y, const SPhSphere& s)
{
    const SPhKinematicDesc& k = *x->params.kinematicDescriptor;
    u32 budget = k.sphereTree.count;
    WalkSphereTree(
        k, 0, &budget,
        [&](const SPhSphereTreeNode& node)
        {
            const f32 reach = node.radius + s.radius;
            return LengthSquared(FrameTimes(node.centre, x->frame) - s.centre) < reach * reach;
        },
        [&](u32 a) { CollideParticleField(c, x, y, a); });
}

SPhSphere RootSphere(const CPhBody& b)
{
    const SPhKinematicDesc* k = b.params.kinematicDescriptor;
    const SPhSphereTreeNode& root = k->sphereTree.data[0];
    return {FrameTimes(root.centre, b.frame), root.radius + k->contactMargin};
}

void CollideSphereTrees(const SCollide& c)
{
    CPhBody* a = c.pair->bodyA;
    CPhBody* b = c.pair->other;
    const SPhKinematicDesc* ka = a->params.kinematicDescriptor;
    const SPhKinematicDesc* kb = b->params.kinematicDescriptor;
    if (ka == nullptr || kb == nullptr || ka->sphereTree.count == 0 || kb->sphereTree.count == 0)
        return;
    if (PhSeparatedAlongCentres(*a, *b) || !DopsOverlap(a->previousBounds, b->previousBounds))
        return;
    const SPhSphere sa = RootSphere(*a);
    const SPhSphere sb = RootSphere(*b);
    CollideSphereTree(c, a, b, sb);
    CollideSphereTree(c, b, a, sa);
}

SPhDop18 HullDop(const SPhHull& hull)
{
    return SPhDop18::Merge(SPhDop18::FromSphere(hull.capsule.sphereA.centre, hull.capsule.sphereA.radius),
                           SPhDop18::FromSphere(hull.capsule.sphereB.centre, hull.capsule.sphereB.radius));
}

void CollideHull(const SCollide& c)
{
    CPhBody* a = c.pair->bodyA;
    const SPhHull* hull = c.pair->hull;
    if (hull == nullptr || !DopsOverlap(HullDop(*hull), a->previousBounds))
        return;
    SPhTaperedCapsule grown = hull->capsule;
    const f32 r = ParticleRadius(*a);
    grown.sphereA.radius += r;
    grown.sphereB.radius += r;
    grown.Update();
    for (u64 k = 0; k < a->positions.Count(); ++k)
    {
        CVector3 v = a->positions[k];
        if (grown.PushOut(&v) == 0)
            continue;
        const CVector3 d = v - a->positions[k];
        const f32 b = Length(d);
        if (b > kTiny)
        {
            SPhEffectContact one;
            one.Init(a, a->positions[k], {0.0f, 0.0f, 0.0f}, 0.0f, d * (1.0f / b), b, kHullRelaxation, -1);
            c.pair->contacts.Add(one);
        }
    }
}

// The point with p's coordinates in the frame (e1, e2, e1 x e2) of triangle from, placed in triangle to; false
// when to's frame is degenerate.
bool CarryWithTriangle(const CVector3& p, const CVector3 from[3], const CVector3 to[3], CVector3* out)
{
    const CVector3 e1 = from[1] - from[0];
    const CVector3 e2 = from[2] - from[0];
    const CVector3 e3 = Cross(e1, e2);
    const CVector3 f1 = to[1] - to[0];
    const CVector3 f2 = to[2] - to[0];
    const CVector3 f3 = Cross(f1, f2);
    const CMatrix33 target = {{f1.x, f1.y, f1.z, f2.x, f2.y, f2.z, f3.x, f3.y, f3.z}};
    const CMatrix33 source = {{e1.x, e1.y, e1.z, e2.x, e2.y, e2.z, e3.x, e3.y, e3.z}};
    const f32 dt = CMatrix33::Determinant(target);
    const f32 ds = CMatrix33::Determinant(source);
    if (!(std::fabs(dt) > kFrameDeterminant) || !(std::fabs(ds) > kFrameDeterminant))
        return false;
    CMatrix33 inverse;
    CMatrix33::InverseWithDeterminant(source, &inverse, ds);
    const CVector3 coords = Times(p - from[0], inverse);
    *out = to[0] + Times(coords, target);
    return true;
}

// Barycentric weights of p's projection onto triangle t.
CVector3 Barycentric(const CVector3& p, const CVector3 t[3])
{
    const CVector3 e1 = t[1] - t[0];
    const CVector3 e2 = t[2] - t[0];
    const CVector3 w = p - t[0];
    const f32 d11 = Dot(e1, e1), d12 = Dot(e1, e2), d22 = Dot(e2, e2);
    const f32 denom = d11 * d22 - d12 * d12;
    if (!(std::fabs(denom) > kTiny))
        return {1.0f, 0.0f, 0.0f};
    const f32 u = (d22 * Dot(w, e1) - d12 * Dot(w, e2)) / denom;
    const f32 v = (d11 * Dot(w, e2) - d12 * Dot(w, e1)) / denom;
    return {1.0f - u - v, u, v};
}

CVector3 AtWeights(const CVector3& w, const CVector3 t[3])
{
    return t[0] * w.x + t[1] * w.y + t[2] * w.z;
}

void CollideParticleTriangle(const SCollide& c, u32 a, u32 triangle)
{
    CPhBody* body = c.pair->bodyA;
    CPhBody* other = c.pair->other;
    if (a >= body->positions.Count() || a >= body->sweepStart.Count())
        return;
    const SPhMeshTriangle& record = other->params.meshDescriptor->triangles.data[triangle];
    const CVector3 p0 = body->sweepStart[a];
    CVector3 p = body->positions[a];
    const f32 r = ParticleRadius(*body);
    CVector3 now[3];
    CVector3 start[3];
    for (u32 i = 0; i < 3; ++i)
    {
        now[i] = other->positions[record.vertex[i]];
        start[i] = record.vertex[i] < other->sweepStart.Count() ? other->sweepStart[record.vertex[i]] : now[i];
    }
    const bool still = other->IsFixed() || other->sleepTimer != 0;
    CVector3 tri[3] = {now[0], now[1], now[2]};
    CVector3 s = p0;
    if (!still)
    {
        const f32 f = static_cast<f32>(c.substep + 1) / static_cast<f32>(c.substeps != 0 ? c.substeps : 1);
        for (u32 i = 0; i < 3; ++i)
            tri[i] = start[i] * (1.0f - f) + now[i] * f;
        if (!CarryWithTriangle(p0, start, tri, &s))
            s = p0;
    }
    f32 tau;
    CVector3 point;
    CVector3 n;
    if (!PhSweepSphereTriangle(s, p - s, r, tri[0], tri[1], tri[2], &tau, &point, &n))
        return;
    tau = tau > 0.0f ? (tau < 1.0f ? tau : 1.0f) : 0.0f;
    const CVector3 h = p0 + (p - p0) * tau;
    const f32 floor = std::fmin(Dot(h, n), std::fmin(Dot(point, n), Dot(s, n)));
    CVector3 v = p - p0;
    if (!still)
    {
        const CVector3 w = Barycentric(h, tri);
        v = v - (AtWeights(w, tri) - AtWeights(w, start));
    }
    if (Dot(Cross(tri[1] - tri[0], tri[2] - tri[0]), v) > 0.0f)
        return;
    const f32 along = Dot(v, n);
    const f32 vn = std::fabs(along);
    CVector3 tangent;
    const f32 T = TangentialPart(v, n, along, &tangent);
    const f32 K = 1.0f - tau;
    const f32 muDynamic = ContactFriction(c.zone, *body, *other, body->dynamicFriction, other->dynamicFriction);
    if (c.direct)
    {
        const f32 muStatic = ContactFriction(c.zone, *body, *other, body->staticFriction, other->staticFriction);
        const f32 slide = T < vn * muStatic ? T : std::fmin(vn * muDynamic, T);
        p = h + (v + n * vn - tangent * slide) * K + n * ((Dot(point, n) - floor) + kDirectClearance);
        body->positions[a] = p;
        return;
    }
    // A particle that starts the sub-step already inside (pushed there by the later contacts of the last one)
    // is also taken out of the triangle, so that no overlap is carried from step to step.
    const f32 inside = std::fmax(r - Dot(h - point, n), 0.0f);
    SPhEffectContact one;
    one.Init(body, p, tangent * (-K * T), muDynamic, n, K * vn + inside, 1.0f, static_cast<i32>(triangle));
    c.pair->contacts.Add(one);
}

void CollideTriangles(const SCollide& c)
{
    CPhBody* a = c.pair->bodyA;
    CPhBody* other = c.pair->other;
    const SPhMeshDesc* mesh = other->params.meshDescriptor;
    if (mesh == nullptr)
        return;
    SPhDop18 bounds = other->bounds;
    if (other->IsFixedClustered())
        other->GetClusterDop(&bounds, static_cast<u32>(other->FindClusterOfTriangle(c.pair->first)));
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        if (!(std::fmin(bounds.max[i], a->bounds.max[i]) >= std::fmax(bounds.min[i], a->bounds.min[i])))
            return;
    }
    const SPhKinematicDesc* k = a->params.kinematicDescriptor;
    const bool tree = k != nullptr && k->sphereTree.count != 0;
    for (u32 t : c.pair->triangles)
    {
        const SPhMeshTriangle& record = mesh->triangles.data[t];
        if (c.direct || !tree)
        {
            for (u32 p = 0; p < a->positions.Count(); ++p)
                CollideParticleTriangle(c, p, t);
            continue;
        }
        const CVector3& c0 = other->positions[record.vertex[0]];
        const CVector3 raw = Cross(other->positions[record.vertex[1]] - c0, other->positions[record.vertex[2]] - c0);
        const f32 l = Length(raw);
        if (!(l > kTiny))
            continue;
        const CVector3 n = raw * (1.0f / l);
        // Nodes whose swept sphere lies wholly in front of the plane are passed over.
        const f32 offset = Dot(n, c0);
        u32 budget = k->sphereTree.count;
        WalkSphereTree(
            *k, 0, &budget,
            [&](const SPhSphereTreeNode& node)
            {
                const CVector3 p1 = FrameTimes(node.centre, a->frame);
                const CVector3 p0 = FrameTimes(node.centre, a->previousFrame);
                return !(Dot((p0 + p1) * 0.5f, n) - offset > Length(p1 - p0) * 0.5f + node.radius);
            },
            [&](u32 particle) { CollideParticleTriangle(c, particle, t); });
    }
}

// Whether triangle t of body (vertices in its positions) has a DOP, widened by the bounds margin, that overlaps a.
bool TriangleMeetsBounds(const CPhBody& body, const SPhMeshDesc& mesh, u32 t, const SPhDop18& a)
{
    const u32* v = mesh.triangles.data[t].vertex;
    const u64 n = body.positions.Count();
    if (v[0] >= n || v[1] >= n || v[2] >= n)
        return false;
    // The x, y and z ranges first, as the DOP would hold them (the same minimum and maximum choices and the same
    // widening): a triangle apart from A on one of them fails the whole test, so most triangles are passed over
    // without building their DOPs.
    const CVector3& p0 = body.positions[v[0]];
    const CVector3& p1 = body.positions[v[1]];
    const CVector3& p2 = body.positions[v[2]];
    const f32 margin = CPhBody::kBoundsMargin;
    for (u32 axis = 0; axis < 3; ++axis)
    {
        f32 lo = kPhInfinity;
        f32 hi = -kPhInfinity;
        for (const f32 c : {VectorAxis(p0, axis), VectorAxis(p1, axis), VectorAxis(p2, axis)})
        {
            lo = c < lo ? c : lo;
            hi = c > hi ? c : hi;
        }
        lo -= margin;
        hi += margin;
        if (!(a.max[axis] >= lo) || !(hi >= a.min[axis]))
            return false;
    }
    // The triangle's bounds are taken from the positions here: the stage writes no shared triangle state.
    SPhDop18 dop;
    for (u32 k = 0; k < 3; ++k)
        dop.AddPoint(body.positions[v[k]]);
    dop.Grow(margin);
    return DopsOverlap(a, dop);
}

// The triangle range [*first, *first + *count) that cell grid g of body holds.
void CellGridTriangles(const CPhBody& body, u32 g, u32* first, u32* count)
{
    const SPhMeshDesc& mesh = *body.params.meshDescriptor;
    if (body.IsFixedClustered())
    {
        *first = mesh.clusters.data[g].firstTriangle;
        *count = mesh.clusters.data[g].triangleCount;
        return;
    }
    CPhBody::CellGridRange(g, static_cast<u32>(body.cellGrids.Count()), mesh.collisionTriangleCount, first, count);
}

// Adds to out every triangle of [first, end) that a cell of body's grids met by a's box (widened past the bounds
// margin and its rounding) holds, unsorted and possibly twice: a superset of the triangles whose widened DOPs
// overlap a. False (out undefined) when the grids cannot answer for the whole range: the body is not fixed, its
// grids are stale, a grid holding part of the range missed an insert or a triangle, or a's box has no cell range.
bool NominateFromCellGrids(const CPhBody& body, u32 first, u32 end, const SPhDop18& a, CArray<u32>* out)
{
    const SPhMeshDesc& mesh = *body.params.meshDescriptor;
    const u32 grids = static_cast<u32>(body.cellGrids.Count());
    if (!body.IsFixed() || body.cellGridsValid == 0 || grids == 0 || (body.IsFixedClustered() && grids > mesh.clusters.count))
        return false;
    // Every triangle the grids were filled with has a state; none past them is held.
    const u32 held = static_cast<u32>(std::min<u64>(body.triangleStates.iused, mesh.triangles.count));
    if (end > held)
        return false;
    // The box of a, two ulps past the margin on each side, so that no rounding of the triangles' widening loses one.
    CVector3 lo;
    CVector3 hi;
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const f32 m = CPhBody::kBoundsMargin;
        const f32 l = std::nextafter(std::nextafter(a.min[axis] - m, -kPhInfinity), -kPhInfinity);
        const f32 h = std::nextafter(std::nextafter(a.max[axis] + m, kPhInfinity), kPhInfinity);
        if (!std::isfinite(l) || !std::isfinite(h))
            return false;
        (axis == 0 ? lo.x : axis == 1 ? lo.y : lo.z) = l;
        (axis == 0 ? hi.x : axis == 1 ? hi.y : hi.z) = h;
    }
    const SPhDop18 box = SPhDop18::FromBox(lo, hi);
    // The grids must hold the whole range: each triangle of it in a grid's range, and each such grid complete.
    u32 covered = 0;
    for (u32 g = 0; g < grids; ++g)
    {
        u32 gFirst;
        u32 gCount;
        CellGridTriangles(body, g, &gFirst, &gCount);
        const u32 from = std::max(first, gFirst);
        const u32 to = std::min(end, gFirst + gCount);
        if (from >= to)
            continue;
        const CPhSpatialHash* grid = body.cellGrids[g];
        const u32 filled = std::min(gFirst + gCount, held) - gFirst;
        if (grid == nullptr || grid->GetIncompleteInserts() != 0 || grid->GetItemCount() < filled)
            return false;
        covered += to - from;
        if (!SPhDop18::Overlaps(grid->GetInsertedBounds(), box))
            continue;
        // A box over more cells than the range has triangles is answered faster by the scan.
        const f64 size = grid->GetCellSize();
        f64 cells = 1.0;
        for (u32 axis = 0; axis < 3; ++axis)
            cells *= (f64(VectorAxis(hi, axis)) - f64(VectorAxis(lo, axis))) / size + 2.0;
        if (!(cells <= f64(end - first)))
            return false;
        const CArray<SPhGridLink>& links = grid->GetLinks();
        const ErrCode code = grid->VisitBoxCells(
            box,
            [&](const SPhGridCellKey& key)
            {
                const SPhGridCell* cell = grid->FindCell(key);
                for (u32 l = cell != nullptr ? cell->first : CPhSpatialHash::kNone; l != CPhSpatialHash::kNone;
                     l = links[l].next)
                {
                    // A grid item keeps the low 16 bits of its triangle, and a grid holds fewer than 65,536.
                    const u32 t = gFirst + static_cast<u16>(links[l].extra - static_cast<u16>(gFirst));
                    if (t >= from && t < to)
                        out->Add(t);
                }
                return true;
            });
        // Not expected after the span check above; the refusal is logged as a warning and its record released.
        if (code != kOk)
        {
            ReportError(code, kLogWarning);
            return false;
        }
    }
    return covered == end - first;
}
} // namespace

void SPhEffectContact::Init(CPhBody* b, const CVector3& p, const CVector3& target, f32 mu, const CVector3& n, f32 d,
                            f32 relax, i32 featureIndex)
{
    body = b;
    offset = p - b->centre;
    const CVector3 rn = Cross(offset, n);
    const CVector3 a = Times(rn, b->inverseInertia);
    const CVector3 direction = n + Cross(a, offset);
    const f32 denominator = Dot(n, direction);
    const f32 k = denominator > kTiny ? 1.0f / denominator : 0.0f;
    scaledNormal = n * k;
    scaledAngular = a * k;
    scaledDirection = direction * k;
    effectiveMass = projectionMass = k;
    torqueArm = Length(rn) * k;
    normal = n;
    depth = d;
    relaxation = relax;
    friction = mu;
    tangentTarget = target;
    feature = featureIndex;
    lambda = 0.0f;
    frictionLinear = frictionAngular = {0.0f, 0.0f, 0.0f};
}

void SPhEffectContact::Project()
{
    SPhSphereEffectState& s = body->sphereEffect;
    s.substepOffset = s.substepOffset - scaledNormal * lambda;
    s.substepRotation = s.substepRotation - scaledAngular * lambda;
    CVector3 d = Cross(s.substepRotation, offset) + s.substepOffset;
    lambda = std::fmax(depth - Dot(normal, d), 0.0f) * relaxation;
    s.substepOffset = s.substepOffset + scaledNormal * lambda;
    s.substepRotation = s.substepRotation + scaledAngular * lambda;
    if (!(friction > 0.0f))
        return;
    s.substepOffset = s.substepOffset - frictionLinear;
    s.substepRotation = s.substepRotation - frictionAngular;
    d = Cross(s.substepRotation, offset) + s.substepOffset;
    const CVector3 g = tangentTarget - (d - normal * Dot(normal, d));
    const f32 L = Length(g);
    if (L <= kTiny)
    {
        frictionLinear = frictionAngular = {0.0f, 0.0f, 0.0f};
        return;
    }
    const CVector3 t = g * (1.0f / L);
    const CVector3 a = Times(Cross(offset, t), body->inverseInertia);
    const f32 Q = Dot(t, Cross(a, offset) + t);
    const f32 limit = Q * lambda * projectionMass * friction;
    const f32 step = (L < limit ? L : limit) / Q;
    frictionLinear = t * step;
    frictionAngular = a * step;
    s.substepOffset = s.substepOffset + frictionLinear;
    s.substepRotation = s.substepRotation + frictionAngular;
}

void SPhEffectPairContact::Init(CPhBody* a, CPhBody* b, const CVector3& pA, const CVector3& pB,
                                const CVector3& target, f32 mu, const CVector3& n, f32 d, f32 relax)
{
    bodyA = a;
    bodyB = b;
    offsetA = pA - a->centre;
    offsetB = pB - b->centre;
    const f32 wA = a->params.inverseMass;
    const f32 wB = b->params.inverseMass;
    const CVector3 nA = n * wA;
    const CVector3 nB = n * -wB;
    const CVector3 angA = Times(Cross(offsetA, nA), a->inverseInertia);
    const CVector3 angB = Times(Cross(offsetB, nB), b->inverseInertia);
    const CVector3 direction = (nA + Cross(angA, offsetA)) - (nB + Cross(angB, offsetB));
    const f32 denominator = Dot(n, direction);
    const f32 k = denominator > kTiny ? 1.0f / denominator : 0.0f;
    scaledNormalA = nA * k;
    scaledNormalB = nB * k;
    scaledAngularA = angA * k;
    scaledAngularB = angB * k;
    scaledDirection = direction * k;
    effectiveMass = projectionMass = k;
    torqueSum = (Length(Cross(offsetB, nB)) * b->params.mass + Length(Cross(offsetA, nA)) * a->params.mass) * k;
    normal = n;
    depth = d;
    relaxation = relax;
    friction = mu;
    tangentTarget = target;
    lambda = 0.0f;
    frictionLinearA = frictionLinearB = frictionAngularA = frictionAngularB = {0.0f, 0.0f, 0.0f};
}

void SPhEffectPairContact::Project()
{
    SPhSphereEffectState& a = bodyA->sphereEffect;
    SPhSphereEffectState& b = bodyB->sphereEffect;
    a.substepOffset = a.substepOffset - scaledNormalA * lambda;
    a.substepRotation = a.substepRotation - scaledAngularA * lambda;
    b.substepOffset = b.substepOffset - scaledNormalB * lambda;
    b.substepRotation = b.substepRotation - scaledAngularB * lambda;
    auto relative = [&]
    { return (Cross(a.substepRotation, offsetA) + a.substepOffset) - (Cross(b.substepRotation, offsetB) + b.substepOffset); };
    lambda = std::fmax(depth - Dot(normal, relative()), 0.0f) * relaxation;
    a.substepOffset = a.substepOffset + scaledNormalA * lambda;
    a.substepRotation = a.substepRotation + scaledAngularA * lambda;
    b.substepOffset = b.substepOffset + scaledNormalB * lambda;
    b.substepRotation = b.substepRotation + scaledAngularB * lambda;
    if (!(friction > 0.0f))
        return;
    a.substepOffset = a.substepOffset - frictionLinearA;
    b.substepOffset = b.substepOffset - frictionLinearB;
    a.substepRotation = a.substepRotation - frictionAngularA;
    b.substepRotation = b.substepRotation - frictionAngularB;
    const CVector3 delta = relative();
    const CVector3 g = tangentTarget - (delta - normal * Dot(normal, delta));
    const f32 L = Length(g);
    if (L <= kTiny)
    {
        frictionLinearA = frictionLinearB = frictionAngularA = frictionAngularB = {0.0f, 0.0f, 0.0f};
        return;
    }
    const CVector3 t = g * (1.0f / L);
    const CVector3 tA = t * bodyA->params.inverseMass;
    const CVector3 tB = t * -bodyB->params.inverseMass;
    const CVector3 aA = Times(Cross(offsetA, tA), bodyA->inverseInertia);
    const CVector3 aB = Times(Cross(offsetB, tB), bodyB->inverseInertia);
    const f32 N = Dot(t, (Cross(aA, offsetA) + tA) - (Cross(aB, offsetB) + tB));
    if (!(N > kTiny))
    {
        frictionLinearA = frictionLinearB = frictionAngularA = frictionAngularB = {0.0f, 0.0f, 0.0f};
        return;
    }
    const f32 limit = N * lambda * projectionMass * friction;
    const f32 step = (L < limit ? L : limit) / N;
    frictionLinearA = tA * step;
    frictionLinearB = tB * step;
    frictionAngularA = aA * step;
    frictionAngularB = aB * step;
    a.substepOffset = a.substepOffset + frictionLinearA;
    b.substepOffset = b.substepOffset + frictionLinearB;
    a.substepRotation = a.substepRotation + frictionAngularA;
    b.substepRotation = b.substepRotation + frictionAngularB;
}

SPhSphereEffectPair::SPhSphereEffectPair(const SPhSphereEffectPair& o)
    : bodyA(o.bodyA), other(o.other), hull(o.hull), successorCount(o.successorCount),
      predecessorCount(o.predecessorCount), remainingPredecessors(o.remainingPredecessors.load()), flags(o.flags),
      triangles(o.triangles), contacts(o.contacts), pairContacts(o.pairContacts), sumPoint(o.sumPoint),
      sumNormal(o.sumNormal), sumRelativeVelocity(o.sumRelativeVelocity), sumWeight(o.sumWeight),
      lastFeature(o.lastFeature), first(o.first), end(o.end)
{
    successors[0] = o.successors[0];
    successors[1] = o.successors[1];
}

void SPhSphereEffectPair::InitBodyPair(CPhBody* a, CPhBody* b, u32 from, u32 to)
{
    bodyA = a;
    other = b;
    hull = nullptr;
    flags = 0;
    first = from;
    const SPhMeshDesc* mesh = b != nullptr ? b->params.meshDescriptor : nullptr;
    const u32 count = mesh != nullptr ? std::min(mesh->collisionTriangleCount, mesh->triangles.count) : 0;
    end = std::min(to, count);
}

void SPhSphereEffectPair::InitHullPair(CPhBody* a, const SPhHull* h)
{
    bodyA = a;
    other = nullptr;
    hull = h;
    flags = kHull;
    first = end = 0;
}

void SPhSphereEffectPair::AddSuccessor(SPhSphereEffectPair* next)
{
    if (next == nullptr || successorCount >= 2)
        return;
    successors[successorCount++] = next;
    ++next->predecessorCount;
    next->remainingPredecessors.fetch_add(1, std::memory_order_relaxed);
}

void SPhSphereEffectPair::GatherTriangles()
{
    triangles.Clear();
    flags |= kTriangles;
    if (other == nullptr || other->params.meshDescriptor == nullptr || first >= end)
        return;
    const SPhMeshDesc& mesh = *other->params.meshDescriptor;
    const SPhDop18& a = bodyA->bounds;
    if (NominateFromCellGrids(*other, first, end, a, &triangles))
    {
        // The nominees in index order, each once, then kept by the same test as the whole scan.
        std::sort(triangles.begin(), triangles.end());
        u64 kept = 0;
        for (u64 i = 0; i < triangles.Count(); ++i)
        {
            const u32 t = triangles[i];
            if ((i == 0 || t != triangles[i - 1]) && TriangleMeetsBounds(*other, mesh, t, a))
                triangles[kept++] = t;
        }
        triangles.RemoveAt(kept, triangles.Count() - kept);
        return;
    }
    triangles.Clear();
    for (u32 i = first; i < end; ++i)
    {
        if (TriangleMeetsBounds(*other, mesh, i, a))
            triangles.Add(i);
    }
}

bool PhMovesInSphereStage(const CPhBody& b)
{
    const CPhZone* zone = b.Zone();
    // The colouring finds a moving body by its place in the sphere list: a body stamped this frame by another
    // list is not one.
    return b.IsKinematicWithRadius() && !b.IsFixed() && b.sleepTimer <= b.params.sleepDelay && zone != nullptr &&
           b.listStamp == zone->frameNumber && b.listPosition < zone->sphereBodies.Count() &&
           zone->sphereBodies[b.listPosition] == b.self.index;
}

CPhBody* SPhSphereEffectPair::MovingOther() const
{
    if (other == nullptr || (flags & (kHull | kTriangles)) != 0 || IsResting(*other))
        return nullptr;
    return other;
}

void SPhSphereEffectPair::Evaluate()
{
    contacts.Clear();
    pairContacts.Clear();
    flags &= ~kHasContacts;
    const CPhZone* zone = bodyA->Zone();
    SCollide c = {this, zone, 0, 1, false};
    if (zone != nullptr)
    {
        c.substep = zone->sphereEffects.substepIndex;
        c.substeps = zone->sphereEffects.substepCount;
        c.direct = (zone->bodyFlags & CPhZone::kBodyFlagNoFrictionRemoval) != 0;
    }
    if ((flags & kHull) != 0)
        CollideHull(c);
    else if ((flags & kTriangles) != 0)
        CollideTriangles(c);
    else if (!c.direct && other != nullptr)
        CollideSphereTrees(c);
    if (contacts.Count() != 0 || pairContacts.Count() != 0)
        flags |= kHasContacts;
}

void PhProjectSphereEffectPair(SPhSphereEffectPair* pair, bool accumulate)
{
    while (pair != nullptr)
    {
        pair->remainingPredecessors.store(pair->predecessorCount, std::memory_order_relaxed);
        const CPhZone* zone = pair->bodyA->Zone();
        f32 scale = 1.0f;
        if (zone != nullptr)
        {
            const f32 rate = zone->dt > 0.0f ? 1.0f / zone->dt : 0.0f;
            const SPhSphereEffectStage& stage = zone->sphereEffects;
            scale = (zone->bodyFlags & CPhZone::kBodyFlagPlainSubSteps) != 0
                        ? rate
                        : rate * static_cast<f32>(stage.substepCount) / static_cast<f32>(stage.substepIndex + 1);
        }
        if (accumulate)
            pair->lastFeature = -1;
        if ((pair->flags & SPhSphereEffectPair::kHasContacts) != 0)
        {
            for (SPhEffectPairContact& contact : pair->pairContacts)
            {
                contact.Project();
                if (!accumulate)
                    continue;
                const CPhBody& a = *contact.bodyA;
                const CPhBody& b = *contact.bodyB;
                const f32 I = contact.lambda * contact.effectiveMass * scale;
                pair->sumPoint.Add(((a.centre + contact.offsetA) + (b.centre + contact.offsetB)) * (0.5f * I));
                pair->sumNormal.Add(contact.normal * I);
                const CVector3 va = a.kinematicLinearVelocity + Cross(a.kinematicAngularVelocity, contact.offsetA);
                const CVector3 vb = b.kinematicLinearVelocity + Cross(b.kinematicAngularVelocity, contact.offsetB);
                pair->sumRelativeVelocity.Add((va - vb) * I);
                pair->sumWeight += I;
            }
            for (SPhEffectContact& contact : pair->contacts)
            {
                contact.Project();
                if (!accumulate)
                    continue;
                const CPhBody& b = *contact.body;
                // The sums are kept from A's side: normal from the other toward A, velocity of A less the other's.
                const f32 E = contact.lambda * contact.effectiveMass;
                const f32 side = contact.body == pair->bodyA ? E : -E;
                pair->sumPoint.Add((b.centre + contact.offset) * E);
                pair->sumNormal.Add(contact.normal * side);
                pair->sumRelativeVelocity.Add(
                    (b.kinematicLinearVelocity + Cross(b.kinematicAngularVelocity, contact.offset)) * side);
                pair->sumWeight += E;
                pair->lastFeature = contact.feature;
            }
        }
        SPhSphereEffectPair* next = nullptr;
        if (pair->successorCount > 1)
        {
            SPhSphereEffectPair* second = pair->successors[1];
            if (second->remainingPredecessors.fetch_sub(1, std::memory_order_acq_rel) == 1)
            {
                CPhZone* owner = pair->bodyA->Zone();
                std::atomic<u64>* counter = owner != nullptr ? &owner->jobCounters[2] : nullptr;
                struct SProjectJob
                {
                    SPhSphereEffectPair* pair;
                    bool accumulate;
                    void operator()() const { PhProjectSphereEffectPair(pair, accumulate); }
                };
                if (counter != nullptr)
                    SpawnOrRunTask(SProjectJob{second, accumulate}, counter, "ph|zone|effr_project");
                else
                    PhProjectSphereEffectPair(second, accumulate);
            }
        }
        if (pair->successorCount > 0 &&
            pair->successors[0]->remainingPredecessors.fetch_sub(1, std::memory_order_acq_rel) == 1)
            next = pair->successors[0];
        pair = next;
    }
}

f32 PhMaxProjection(const CVector3& axis, const SPhVec3Span& points, const SPhIndexWeights& subset)
{
    f32 best = -kInf;
    const u64 n = subset.indices != nullptr ? subset.count : points.count;
    for (u64 i = 0; i < n; ++i)
        best = std::fmax(best, Dot(axis, points.At(subset.indices != nullptr ? subset.indices[i] : i)));
    return best;
}

f32 PhMinProjection(const CVector3& axis, const SPhVec3Span& points, const SPhIndexWeights& subset)
{
    f32 best = kInf;
    const u64 n = subset.indices != nullptr ? subset.count : points.count;
    for (u64 i = 0; i < n; ++i)
        best = std::fmin(best, Dot(axis, points.At(subset.indices != nullptr ? subset.indices[i] : i)));
    return best;
}

bool PhSeparatedAlongCentres(const CPhBody& a, const CPhBody& b)
{
    const CVector3 d = b.centre - a.centre;
    const f32 l = Length(d);
    if (!(l > kTiny))
        return false;
    const CVector3 u = d * (1.0f / l);
    const f32 reach = ParticleRadius(a) + MarginRadius(a) + ParticleRadius(b) + MarginRadius(b);
    return reach < PhMinProjection(u, b.PositionSpan(), {}) - PhMaxProjection(u, a.PositionSpan(), {});
}

CVector3 PhClosestPointOnTriangle(const CVector3& p, const CVector3& c0, const CVector3& c1, const CVector3& c2)
{
    const CVector3 n = Cross(c1 - c0, c2 - c0);
    const f32 nn = Dot(n, n);
    if (nn > kTiny * kTiny)
    {
        // Inside the prism of the triangle the closest point is the projection.
        const CVector3 q = p - n * (Dot(p - c0, n) / nn);
        if (Dot(Cross(c1 - c0, q - c0), n) >= 0.0f && Dot(Cross(c2 - c1, q - c1), n) >= 0.0f &&
            Dot(Cross(c0 - c2, q - c2), n) >= 0.0f)
            return q;
    }
    const CVector3 e[3] = {ClosestOnSegment(p, c0, c1), ClosestOnSegment(p, c1, c2), ClosestOnSegment(p, c2, c0)};
    CVector3 best = e[0];
    for (u32 i = 1; i < 3; ++i)
    {
        if (LengthSquared(e[i] - p) < LengthSquared(best - p))
            best = e[i];
    }
    return best;
}

bool PhSweepSphereTriangle(const CVector3& s, const CVector3& v, f32 r, const CVector3& c0, const CVector3& c1,
                           const CVector3& c2, f32* time, CVector3* point, CVector3* normal)
{
    const CVector3 face = Cross(c1 - c0, c2 - c0);
    const f32 faceLength = Length(face);
    if (!(faceLength > kTiny) || !std::isfinite(Dot(s, s) + Dot(v, v)))
        return false;
    const f32 speed = Length(v);
    // Conservative advancement: the distance to a convex triangle changes no faster than the centre moves, so
    // stepping by the gap never passes the first touch.
    f32 t = 0.0f;
    for (u32 step = 0; step < kSweepSteps; ++step)
    {
        const CVector3 centre = s + v * t;
        const CVector3 q = PhClosestPointOnTriangle(centre, c0, c1, c2);
        const f32 gap = Length(centre - q) - r;
        if (gap <= kSweepTolerance)
        {
            *time = t;
            *point = q;
            const CVector3 away = centre - q;
            const f32 l = Length(away);
            if (l > kTiny)
                *normal = away * (1.0f / l);
            else
            {
                // The centre lies on the triangle: the face normal toward the side the motion came from.
                const CVector3 n = face * (1.0f / faceLength);
                *normal = Dot(n, v) > 0.0f ? n * -1.0f : n;
            }
            return true;
        }
        if (!(speed > kTiny))
            return false;
        t += gap / speed;
        if (t > 1.0f)
            return false;
    }
    return false;
}
} // namespace NZyrEngine
