#include "game/qorvale/deformation/qor_collapse_bounds.h"

#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_rest_lanes.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "memory/object_new.h"
#include "numerics/geometry.h"
#include "numerics/shape_match.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The triangle record's fourth index word: 0xFFFFFFFF marks a triangle whose winding gives its outward normal.
constexpr u32 kNoFourthIndex = 0xFFFFFFFFu;
constexpr f32 kSphereTolerance = 1e-4f;

f32 Sign(f32 x)
{
    return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

// position := position (1 - w) + (rest x frame) w.
class CCollapseRule final : public IQorDeformRule
{
public:
    explicit CCollapseRule(const SQorCollapseBounds& bounds) : m_bounds(bounds), m_kernel(QorWidestLaneKernel()) {}
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override { Write(body, rest, n, false); }
    void WriteBodyFromLayout(CPhBody& body, const CVector3* rest, u64 n) override { Write(body, rest, n, true); }

private:
    // held: rest is the body's rest layout, which QorBlendTowardHeld may read through the thread's kept lane form
    // (one per asset, where a collapsed shape would take one per entity).
    void Write(CPhBody& body, const CVector3* rest, u64 n, bool held)
    {
        const f32 w = m_bounds.weight;
        // The frame scaled by the weight once, so that each particle costs one affine map and one blend.
        CMatrix34 scaled = m_bounds.frame;
        for (f32& x : scaled.m)
            x *= w;
        if (held)
            QorBlendTowardHeld(body.positions.Data(), rest, n, scaled, 1.0f - w);
        else
            QorBlendToward(body.positions.Data(), rest, n, scaled, 1.0f - w, m_kernel);
    }

    const SQorCollapseBounds& m_bounds;
    const EQorLaneKernel m_kernel;
};


// The root body's centre (the mean of its particles) and the covariance of its best-fit orientation against the
// rest positions its own fit uses, from one read of the particles: sums about the previous centre o, with
// q = p - o, of q, of the rest positions r and of the rows r_a q; the covariance about the new centre
// c = o + mean q is then sum r_a q - (sum r_a)(c - o), and its cross part sum r x (p - c) is the covariance's
// antisymmetric part. The same centre and orientation as the body's UpdateFrame up to rounding, with half the
// passes over the particles. The sums are kept by particle index modulo 4 and added up after, then the last n % 4
// particles one by one. Returns true when the orientation is left to the eigen solve of *out; false when the body
// fitted its frame whole (no particles, or a rest shape of another count or stride).
bool FitRootCovariance(CPhBody& root, CMatrix34* out)
{
    const SPhVec3Span rest = root.ActiveFittingRest();
    const u64 n = root.positions.iused;
    if (n == 0 || rest.count != n || rest.stride != sizeof(CVector3))
    {
        root.UpdateFrame();
        return false;
    }
    const CVector3* P = root.positions.Data();
    const CVector3* R = static_cast<const CVector3*>(rest.data);
    const CVector3 o = root.centre;
    f32 totals[16];
    // The kept lane form serves the eight-lane kernel alone; a wider kernel spreads the rest as it goes.
    const EQorLaneKernel kernel = QorWidestLaneKernel();
    QorFitTotals(P, R, n, o, totals, kernel,
                 kernel == EQorLaneKernel::kEightLanes ? QorThreadKeptFitLanes(R, n) : nullptr);
    f32 sumQ[3];
    f32 sumR[3];
    f32 rows[9];
    const auto total = [&](int k) { return totals[k]; };
    for (int a = 0; a < 3; ++a)
    {
        sumQ[a] = total(a);
        sumR[a] = total(3 + a);
    }
    for (int k = 0; k < 9; ++k)
        rows[k] = total(6 + k);
    for (u64 i = n / 4 * 4; i < n; ++i)
    {
        const f32 r[3] = {R[i].x, R[i].y, R[i].z};
        const f32 q[3] = {P[i].x - o.x, P[i].y - o.y, P[i].z - o.z};
        for (int a = 0; a < 3; ++a)
        {
            sumQ[a] += q[a];
            sumR[a] += r[a];
            for (int b = 0; b < 3; ++b)
                rows[a * 3 + b] += r[a] * q[b];
        }
    }
    const f32 inverse = 1.0f / static_cast<f32>(n);
    const f32 d[3] = {sumQ[0] * inverse, sumQ[1] * inverse, sumQ[2] * inverse};
    CMatrix34& covariance = *out;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            covariance.m[a * 3 + b] = rows[a * 3 + b] - sumR[a] * d[b];
    const f32* c = covariance.m;
    covariance.m[9] = c[5] - c[7];
    covariance.m[10] = c[6] - c[2];
    covariance.m[11] = c[1] - c[3];
    root.centre = root.centre + CVector3{d[0], d[1], d[2]};
    root.referenceCentre = root.centre;
    return true;
}

// Brings a second primary body s into the root's frame: mirrored through its centre when the best fit of its rest
// shape onto its particles turns it inside out, then mapped from its own frame into frame.
void FollowRootFrame(CPhBody& s, const CMatrix34& frame)
{
    s.UpdateCentre();
    u64 restCount = 0;
    const CVector3* rest = QorBodyRestPositions(s, &restCount);
    const u64 n = restCount < s.GetParticleCount() ? restCount : s.GetParticleCount();
    if (n == 0)
        return;
    CVector3 mean = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < n; ++i)
        mean = mean + rest[i];
    mean = mean * (1.0f / static_cast<f32>(n));
    CMatrix33 apq = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 p = s.positions[i] - s.centre;
        const CVector3 r = rest[i] - mean;
        const f32 pv[3] = {p.x, p.y, p.z};
        const f32 rv[3] = {r.x, r.y, r.z};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                apq.m[a * 3 + b] += pv[a] * rv[b];
    }
    if (CMatrix33::Determinant(apq) < 0.0f)
        for (u64 i = 0; i < s.GetParticleCount(); ++i)
            s.positions[i] = s.centre * 2.0f - s.positions[i];
    s.FitOrientation();
    CMatrix34 own = QorBodyRestFrame(s, s.orientation);
    CMatrix34 inverse;
    CMatrix34::Inverse(own, &inverse);
    CMatrix34 map;
    CMatrix34::Multiply(&map, inverse, frame);
    for (u64 i = 0; i < s.GetParticleCount(); ++i)
        s.positions[i] = QorPlacePoint(s.positions[i], map);
}
} // namespace

SQorCollapseBounds* SQorCollapseBounds::CreateFromConfig(SQorEntity& entity, const CJson& configuration,
                                                         const char* path)
{
    const f32 extent = QorDeformSetting(configuration, path, "extent");
    const f32 padding = QorDeformSetting(configuration, path, "padding");
    return NewWith<SQorCollapseBounds>(QorDefaultAllocator(), entity, padding, extent);
}

SQorCollapseBounds::SQorCollapseBounds(SQorEntity& entity, f32 padding, f32 extent)
    : environment(entity.environment), entityId(entity.id)
{
    CPhBody* root = PhGetBody(entity.GetRootBodyHandle());
    if (root == nullptr)
        return;
    u64 count = 0;
    const CVector3* rest = QorBodyRestPositions(*root, &count);
    if (rest == nullptr || count == 0)
        return;
    CSphere sphere;
    CSphere::FromPointsIterative(&sphere, rest, count, kSphereTolerance);
    centre = sphere.centre;
    radius = sphere.radius + padding;
    if (!(radius > kQorTiny))
        return;
    const f32 threshold = sphere.radius + extent;
    for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body != nullptr && body != root)
            CollapseBody(*body, threshold);
    }
}

void SQorCollapseBounds::CollapseBody(CPhBody& body, f32 threshold)
{
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (environment == nullptr || mesh == nullptr || body.IsFixed() || body.IsKinematicWithRadius() ||
        environment->HasCollisionType(&body, "NoCollapse") || !(radius > kQorTiny))
        return;
    const u64 n = mesh->restPositions.count;
    const CVector3* P = mesh->restPositions.data;
    if (n == 0 || P == nullptr)
        return;
    const CVector3 C = centre;
    const f32 R = radius;
    CQorDeformScratch distances(n);
    f32* d = reinterpret_cast<f32*>(distances.Data());
    if (d == nullptr)
        return;
    f32 c = 0.0f;
    CVector3 F = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < n; ++i)
    {
        d[i] = Length(P[i] - C);
        if (d[i] > c)
        {
            c = d[i];
            F = P[i];
        }
    }
    if (c < threshold && !environment->HasCollisionType(&body, "ForceCollapse"))
        return;

    CVector3 S = {0.0f, 0.0f, 0.0f};
    CVector3 E = {0.0f, 0.0f, 0.0f};
    CVector3 M = {0.0f, 0.0f, 0.0f};
    const SPhMeshTriangle* triangles = mesh->triangles.data;
    for (u64 t = 0; t < mesh->triangles.count; ++t)
    {
        const SPhMeshTriangle& tri = triangles[t];
        const u32 i0 = tri.vertex[0];
        const u32 i1 = tri.vertex[1];
        const u32 i2 = tri.vertex[2];
        if (i0 >= n || i1 >= n || i2 >= n)
            continue;
        const bool out0 = d[i0] > R;
        const bool out1 = d[i1] > R;
        if (out0 == out1)
            continue;
        const CVector3 q0 = P[i0] - C;
        const CVector3 q1 = P[i1] - C;
        const CVector3 q2 = P[i2] - C;
        const CVector3 g = (q0 + q1 + q2) * (1.0f / 3.0f);
        S = S + g;
        E = E + (out0 ? q0 - q1 : q1 - q0);
        if (tri.edge[0] == kNoFourthIndex)
        {
            const CVector3 normal = Cross(q1 - q0, q2 - q0);
            M = M + normal * Sign(Dot(normal, g));
        }
    }
    if (Length(S) < kQorTiny)
    {
        S = QorBodyReferencePoint(body) - C;
        if (Length(S) < kQorTiny)
            return;
    }
    const CVector3 dir = S * (1.0f / Length(S));
    CVector3 nrm;
    if (!CollapseNormal(M, E, &nrm))
        return;
    const CVector3 u = QorPerpendicular(nrm);
    const CVector3 w = Cross(nrm, u);
    const CVector3 T = C + dir * R;
    CVector4 q0;
    QuatFromToRotation(&q0, nrm, dir);
    const f32 hF = Dot(nrm, F - T);

    const u64 first = positions.Count();
    if (!positions.Reserve(first + n))
        return;
    for (u64 i = 0; i < n; ++i)
    {
        if (d[i] < R)
        {
            positions.Add(P[i]);
            continue;
        }
        const CVector3 rel = P[i] - T;
        const f32 a = Dot(u, rel);
        const f32 b = Dot(w, rel);
        f32 h = Dot(nrm, rel);
        if (d[i] > R)
            h -= QorClamp((d[i] - R) / (c - R), 0.0f, 1.0f) * hF;
        CVector3 r;
        QuatRotateVector(&r, w * a - u * b, q0);
        r = r * (1.0f / R);
        CVector4 qi;
        QuatFromRotationVector(&qi, r);
        CVector3 placed;
        QuatRotateVector(&placed, dir * (R + h), qi);
        positions.Add(C + placed);
    }
    shapes.Add(SShape{QorBodyKey(body), static_cast<u32>(first), static_cast<u32>(n)});
}

bool SQorCollapseBounds::CollapseNormal(const CVector3& M, const CVector3& E, CVector3* normal)
{
    CVector3 m = M;
    if (Length(m) < kQorTiny)
        m = Cross(Cross(E, CVector3{0.0f, 1.0f, 0.0f}), E);
    if (Length(m) < kQorTiny)
        m = Cross(Cross(E, CVector3{0.0f, 0.0f, 1.0f}), E);
    const f32 length = Length(m);
    if (!(length >= kQorTiny))
        return false;
    *normal = m * (1.0f / length);
    return true;
}

const CVector3* SQorCollapseBounds::FindCollapsed(const CPhBody& body, u64* count) const
{
    return FindCollapsedByKey(QorBodyKey(body), count);
}

SQorEntity* SQorCollapseBounds::FindEntity() const
{
    return environment != nullptr ? environment->FindEntity(entityId) : nullptr;
}

bool SQorCollapseBounds::CanApply() const
{
    const SQorEntity* entity = FindEntity();
    return entity != nullptr && CanApplyTo(*entity, PhGetBody(entity->GetRootBodyHandle()));
}

bool SQorCollapseBounds::CanApplyTo(const SQorEntity& entity, const CPhBody* root)
{
    if (root == nullptr || root->IsAsleep() || !(entity.fidelity < 1.0f))
        return false;
    // Without a stretch, block, squish, bend or random shape the entity cannot be deforming, whatever the charge
    // collisions: the common character answers without the query.
    const bool mayDeform = entity.GetStretchAnim() != nullptr || entity.GetBlockAnim() != nullptr ||
                           entity.GetSquishAnim() != nullptr || entity.GetSecondSquishAnim() != nullptr ||
                           entity.GetBendAnim() != nullptr || entity.GetRandomShape() != nullptr;
    return !mayDeform || !entity.IsDeforming();
}

void SQorCollapseBounds::ApplyShape()
{
    if (SQorEntity* entity = FindEntity())
        ApplyShapeTo(*entity);
}

void SQorCollapseBounds::ApplyShapeTo(SQorEntity& owner)
{
    SQorShapeFit fit;
    if (!BeginShapeTo(owner, &fit))
        return;
    SolveShape(fit);
    FinishShapeTo(owner, fit);
}

bool SQorCollapseBounds::BeginShapeTo(SQorEntity& owner, SQorShapeFit* fit)
{
    SQorEntity* entity = &owner;
    // The root as PhGetBody finds it, through its zone, which the pass then shares.
    const SPhItemHandle rootHandle = entity->GetRootBodyHandle();
    CPhWorld* world = GetCurrentPhWorld();
    CPhZone* rootZone = world != nullptr ? world->GetZoneAt(rootHandle.zone) : nullptr;
    CPhBody* root = rootZone != nullptr ? rootZone->bodies.Resolve(rootHandle) : nullptr;
    if (root == nullptr)
        return false;
    if (root->self.zone != rootHandle.zone)
        rootZone = nullptr;
    // With a body set the primary body is its root body whenever that resolves, as it just did.
    CPhBody* second = entity->bodySet != nullptr ? root : PhGetBody(entity->GetPrimaryBodyHandle());
    if (second == root)
        second = nullptr;
    const bool allowed = CanApplyTo(*entity, root);
    if (!allowed && second == nullptr)
        return false;
    fit->root = root;
    fit->rootZone = rootZone;
    fit->second = second;
    fit->allowed = allowed;
    fit->solve = FitRootCovariance(*root, &fit->covariance);
    return true;
}

void SQorCollapseBounds::SolveShape(SQorShapeFit& fit)
{
    // A resting or slowly turning root leaves the basis of its last fit nearly diagonal: the warm form answers
    // those from it without the Jacobi sweeps.
    if (fit.solve)
        QuatFromMatrix34EigenWarm(&fit.root->orientation, fit.covariance, &fit.root->fitState);
}

void SQorCollapseBounds::FinishShapeTo(SQorEntity& owner, const SQorShapeFit& fit)
{
    SQorEntity* entity = &owner;
    CPhBody* root = fit.root;
    frame = QorBodyRestFrame(*root, root->orientation);
    CCollapseRule rule(*this);
    const bool recentre = entity->HasRunningRipples();
    if (fit.second != nullptr)
    {
        if (entity->fidelity <= kQorTiny && fit.allowed)
        {
            QorApplyToEntityBodies(*this, rule, recentre, entity, root, fit.rootZone);
            return;
        }
        FollowRootFrame(*fit.second, frame);
    }
    if (fit.allowed)
        QorApplyToEntityBodies(*this, rule, recentre, entity, root, fit.rootZone);
}
} // namespace NZyrEngine
