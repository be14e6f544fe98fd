/*
 * Keeps soft-body particles out of an ellipsoid carried by another body. The constructor sizes the
 * ellipsoid once from that body's rest points, FitFrame records the body's placement for the
 * frame, and PrepareStep refits it for a step and derives per-octant matrices between world space
 * and a space where the ellipsoid is the unit sphere. PushOut reads those shared matrices, moves
 * inside particles out along the normal and takes back part of their sliding. Its result is only
 * as current as the last PrepareStep, and its friction also depends on the last FitFrame.
 */
#include "game/qorvale/deformation/qor_egg_field.h"

#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/shape_match.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
const CSymbol64 kEggSet(CSymbol64::HashString("egg"));

// Treats v as a row vector, so in a product A * B the map A acts first. The matrix products below
// rely on this order.
CVector3 Times(const CVector3& v, const CMatrix33& m)
{
    return {v.x * m.m[0] + v.y * m.m[3] + v.z * m.m[6], v.x * m.m[1] + v.y * m.m[4] + v.z * m.m[7],
            v.x * m.m[2] + v.y * m.m[5] + v.z * m.m[8]};
}

CMatrix33 Transpose(const CMatrix33& a)
{
    CMatrix33 t;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t.m[i * 3 + j] = a.m[j * 3 + i];
    return t;
}

f32 Component(const CVector3& v, int axis)
{
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// The best-fit linear map of the body's reference shape onto its particles about centre.
CMatrix33 FitMap(const CPhBody& body, const CVector3& centre)
{
    const SPhVec3Span rest = body.ActiveFittingRest();
    // The fit reads both arrays in pairs, so the shorter one sets the count.
    const u64 n = rest.count < body.GetParticleCount() ? rest.count : body.GetParticleCount();
    CMatrix33 out = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if (n == 0)
        return out;
    BestFitLinearTransform(&out, centre, SPointArray{body.positions.Data(), sizeof(CVector3), n},
                           SRestArray{static_cast<const CVector3*>(rest.data), rest.stride}, SPointSelection{});
    return out;
}
} // namespace

u32 SolveQuadratic(f32 a, f32 b, f32 c, f32 roots[2])
{
    roots[0] = roots[1] = __builtin_inff();
    if (std::fabs(a) >= kQorTiny)
    {
        const f32 disc = b * b - 4.0f * a * c;
        if (disc < 0.0f)
            return 0;
        // Dividing by 2a gives root the sign of a, and the choice below uses that to keep the
        // order ascending. For a = -1, b = 3, c = -2, root is -0.5 and mid is 1.5, which gives 1
        // and then 2.
        const f32 root = std::sqrt(disc) / (2.0f * a);
        const f32 mid = -b / (2.0f * a);
        roots[0] = root >= 0.0f ? mid - root : mid + root;
        roots[1] = root >= 0.0f ? mid + root : mid - root;
        return 2;
    }
    if (std::fabs(b) >= kQorTiny)
    {
        roots[0] = -c / b;
        return 1;
    }
    if (std::fabs(c) >= kQorTiny)
        return 0;
    roots[0] = 0.0f;
    return 1;
}

SQorEggField::SQorEggField(const SPhItemHandle& body, const f32 offsets[2][3]) : eggBody(body)
{
    const CPhBody* egg = PhGetBody(body);
    // Per half (axis a, side s at 3 s + a): sums of (x^2, y^2, z^2), of their products, of |q|, and the count.
    CVector3 squares[6] = {};
    f64 products[6][9] = {};
    f32 distance[6] = {};
    u32 count[6] = {};
    if (egg != nullptr)
    {
        const SPhVec3Span rest = egg->ActiveFittingRest();
        for (u64 i = 0; i < rest.count; ++i)
        {
            const CVector3 q = rest.At(i);
            const f32 sq[3] = {q.x * q.x, q.y * q.y, q.z * q.z};
            for (int a = 0; a < 3; ++a)
            {
                // Each point counts in three halves, one per axis; a zero coordinate goes to the
                // positive side.
                const int h = (Component(q, a) >= 0.0f ? 3 : 0) + a;
                squares[h] = squares[h] + CVector3{sq[0], sq[1], sq[2]};
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        products[h][r * 3 + c] += static_cast<f64>(sq[r]) * sq[c];
                distance[h] += Length(q);
                ++count[h];
            }
        }
    }
    for (int h = 0; h < 6; ++h)
    {
        const f32 mean = count[h] != 0 ? distance[h] / static_cast<f32>(count[h]) : 0.0f;
        f32 half = mean;
        // A positive half solves the least-squares fit of w.x x^2 + w.y y^2 + w.z z^2 = 1 over its
        // points, and its half-axis is 1 / sqrt(w) for its own axis. Points on a sphere of radius
        // 2 give w = 0.25 and so a half-axis of 2. Negative halves keep the mean distance.
        if (h >= 3)
        {
            CMatrix33d b;
            for (int k = 0; k < 9; ++k)
                b.m[k] = products[h][k];
            const f64 det = CMatrix33d::Determinant(b);
            if (std::fabs(det) > kQorTiny)
            {
                CMatrix33d inverse;
                CMatrix33d::InverseWithDeterminant(b, &inverse, det);
                const int a = h - 3;
                const f64 w = inverse.m[a * 3 + 0] * squares[h].x + inverse.m[a * 3 + 1] * squares[h].y +
                              inverse.m[a * 3 + 2] * squares[h].z;
                const f32 fit = static_cast<f32>(1.0 / std::sqrt(w));
                // A fit that is not positive and finite (w <= 0 or none) keeps the mean distance.
                if (w > 0.0 && std::isfinite(fit) && fit > 0.0f)
                    half = fit;
            }
        }
        halfAxes[h] = half + offsets[h / 3][h % 3];
    }
    // The bits of k match Octant(): k = 5 is +x, -y, +z and takes half-axes 3, 1 and 5. A zero
    // half-axis has an infinite inverse, which PushOut's half-axis test keeps out of use.
    for (u32 k = 0; k < 8; ++k)
    {
        const f32 x = std::fabs(halfAxes[(k & 4) ? 3 : 0]);
        const f32 y = std::fabs(halfAxes[(k & 2) ? 4 : 1]);
        const f32 z = std::fabs(halfAxes[(k & 1) ? 5 : 2]);
        octantHalf[k] = {x, y, z};
        octantInverse[k] = {1.0f / x, 1.0f / y, 1.0f / z};
    }
}

void SQorEggField::FitFrame()
{
    CPhBody* egg = PhGetBody(eggBody);
    if (egg == nullptr)
        return;
    egg->UpdateCentre();
    const CMatrix33 a = FitMap(*egg, egg->centre);
    for (int i = 0; i < 9; ++i)
        frameFit.m[i] = a.m[i];
    frameFit.m[9] = egg->centre.x;
    frameFit.m[10] = egg->centre.y;
    frameFit.m[11] = egg->centre.z;
}

void SQorEggField::PrepareStep()
{
    CPhBody* egg = PhGetBody(eggBody);
    if (egg == nullptr)
        return;
    egg->UpdateCentre();
    stepCentre = egg->centre;
    const CMatrix33 a = FitMap(*egg, stepCentre);
    const f32 det = CMatrix33::Determinant(a);
    // The negated test rejects a NaN determinant as well as a flat or mirrored map. stepCentre is
    // already refreshed here, so the kept matrices then act about the new centre.
    if (!(det >= kQorTiny))
        return;
    map = a;
    CMatrix33::InverseWithDeterminant(a, &inverseMap, det);
    CMatrix34 back;
    for (int i = 0; i < 9; ++i)
        back.m[i] = inverseMap.m[i];
    // back undoes the step's placement: x goes to (x - stepCentre) * inverseMap. Followed by
    // frameFit, it takes a point on the egg now to where the same spot lay at the last FitFrame.
    const CVector3 t = Times(stepCentre, inverseMap) * -1.0f;
    back.m[9] = t.x;
    back.m[10] = t.y;
    back.m[11] = t.z;
    CMatrix34::Multiply(&frameToStep, back, frameFit);
    for (u32 k = 0; k < 8; ++k)
    {
        const f32 half[3] = {octantHalf[k].x, octantHalf[k].y, octantHalf[k].z};
        const f32 inverse[3] = {octantInverse[k].x, octantInverse[k].y, octantInverse[k].z};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
            {
                // toWorld scales rows and toLocal scales columns by the inverse, so the two undo
                // each other.
                toWorld[k].m[r * 3 + c] = map.m[r * 3 + c] * half[r];
                toLocal[k].m[r * 3 + c] = inverseMap.m[r * 3 + c] * inverse[c];
            }
        // With L = toLocal, push is L * transpose(L) * L. The first two factors turn an offset
        // into the world normal of the ellipsoid through it, and the last carries that normal into
        // unit-sphere space.
        CMatrix33 m;
        const CMatrix33 t2 = Transpose(toLocal[k]);
        CMatrix33::Multiply(&m, toLocal[k], t2);
        CMatrix33::Multiply(&push[k], m, toLocal[k]);
    }
}

void SQorEggField::PushOut(CPhBody& body) const
{
    const CPhBody* egg = PhGetBody(eggBody);
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (egg == nullptr || egg == &body || mesh == nullptr)
        return;
    const SPhParticleGroup* set = nullptr;
    for (u32 i = 0; i < mesh->groups.count; ++i)
        if (mesh->groups.data[i].name == kEggSet)
            set = &mesh->groups.data[i];
    if (set == nullptr)
        return;
    const CPhZone* zone = body.Zone();
    const f32 mu = body.dynamicFriction;
    const bool friction = mu > 0.0f && (zone == nullptr || (zone->bodyFlags & CPhZone::kBodyFlagFrictionless) == 0);
    const u64 particles = body.GetParticleCount();
    for (u32 j = 0; j < set->count; ++j)
    {
        const u64 at = static_cast<u64>(set->first) + j;
        if (at >= mesh->groupIndices.count)
            break;
        const u64 i = mesh->groupIndices.data[at];
        if (i >= particles)
            continue;
        CVector3& p = body.positions[i];
        const CVector3 d = p - stepCentre;
        const CVector3 v = Times(d, inverseMap);
        const u32 k = Octant(v);
        const CVector3& half = octantHalf[k];
        if (!(half.x > kQorTiny && half.y > kQorTiny && half.z > kQorTiny))
            continue;
        const CVector3 s = {v.x * octantInverse[k].x, v.y * octantInverse[k].y, v.z * octantInverse[k].z};
        if (!(LengthSquared(s) < 1.0f))
            continue;
        const CVector3 D = Times(d, push[k]);
        f32 roots[2];
        // Solves |s + D t| = 1. With half-axes 2, an identity map and a particle at (1, 0, 0) from
        // the centre, s.x is 0.5 and D.x is 0.125; the roots are -12 and 4, and t = 4 lands on (2,
        // 0, 0). At the exact centre D is zero, there is no root and the particle stays.
        const u32 n = SolveQuadratic(LengthSquared(D), 2.0f * Dot(D, s), LengthSquared(s) - 1.0f, roots);
        if (n == 0)
            continue;
        // Inside the sphere the constant term is negative, so two roots have opposite signs and
        // the larger one leads outward.
        const f32 t = n == 2 ? roots[1] : roots[0];
        const CVector3 surface = Times(s + D * t, toWorld[k]) + stepCentre;
        if (!std::isfinite(surface.x + surface.y + surface.z))
            continue;
        const CVector3 delta = surface - p;
        p = surface;
        if (!friction || i >= body.sweepStart.Count())
            continue;
        // Motion is measured in the egg's frame pose, so being carried along by the egg does not
        // count as sliding.
        const CVector3 moved = QorPlacePoint(surface, frameToStep) - body.sweepStart[i];
        const CVector3 g = Times(D, toWorld[k]);
        const f32 gg = LengthSquared(g);
        const CVector3 along = gg >= kQorTiny ? g * (Dot(moved, g) / gg) : CVector3{0.0f, 0.0f, 0.0f};
        CVector3 slide = along - moved;
        // The correction may be at most mu times the push depth. With mu = 0.5 and a push of 0.2,
        // a slide of 0.3 is reduced by 0.1, while one of 0.08 is cancelled.
        const f32 limit = mu * Length(delta);
        const f32 length = Length(slide);
        if (length > limit)
            slide = slide * (limit / length);
        p = surface + slide;
    }
}
} // namespace NZyrEngine
