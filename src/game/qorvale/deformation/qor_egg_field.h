// An egg field keeps the draped particles of a character outside an inner "egg" body: each physics step every
// particle of the "egg" particle set of the character's other bodies that has entered the egg is pushed back onto
// its surface along the egg's normal, and its sliding along the surface is damped by the particle body's friction.
// The egg follows the inner body's current position, rotation and stretch (the best-fit linear map A of its
// reference shape onto its particles); its shape is an ellipsoid with its own half-axis on each side of every axis
// (eight octants), fitted to the inner body's reference shape and widened by configured offsets.
//
// Halves without points, fits that are not positive and finite, and octants with a half-axis at or below 2^-23 are
// guarded: a bad fit falls back to the half's mean distance, and a flat octant pushes nothing.
#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
struct CPhBody;

// The real roots of a x^2 + b x + c in ascending order (unused roots +infinity); the count (0, 1 or 2).
u32 SolveQuadratic(f32 a, f32 b, f32 c, f32 roots[2]);

struct SQorEggField
{
    // Half-axes in the order -x, -y, -z, +x, +y, +z; offsets[0] widen the negative ones, offsets[1] the positive.
    SQorEggField(const SPhItemHandle& eggBody, const f32 offsets[2][3]);

    // Refreshes the frame fit from the egg body's particles (once per frame).
    void FitFrame();
    // Refreshes the step's maps from the egg body (kept from the previous step when the fit is degenerate).
    void PrepareStep();
    // Pushes body's "egg" particles that lie inside the egg onto its surface.
    void PushOut(CPhBody& body) const;
    // Octant of a local point: 4 (x > 0) + 2 (y > 0) + (z > 0).
    static u32 Octant(const CVector3& v) { return (v.x > 0.0f ? 4u : 0u) + (v.y > 0.0f ? 2u : 0u) + (v.z > 0.0f ? 1u : 0u); }

    SPhItemHandle eggBody = kPhNullHandle;
    f32 halfAxes[6] = {};
    CVector3 stepCentre = {0.0f, 0.0f, 0.0f};
    CMatrix34 frameFit = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CMatrix34 frameToStep = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CMatrix33 map = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix33 inverseMap = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector3 octantHalf[8] = {};
    CVector3 octantInverse[8] = {};
    CMatrix33 toWorld[8] = {};
    CMatrix33 toLocal[8] = {};
    CMatrix33 push[8] = {};
};
} // namespace NZyrEngine
