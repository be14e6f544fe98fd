// The stretch of a carried character: every particle is carried along a path from the character's centre to a
// point that follows another body (the tracked body's reference centre plus an offset), so the character is drawn
// out toward it and folds along the path's curve. How far a particle has travelled depends on where it lies along
// the stretch direction (its projection damped by the square of its distance from the axis, normalised over the
// rest shapes to s in [0, 1], 0 at the far end) and on a rate quadratic q(s) = c0 + c1 s + c2 s^2 whose values at
// s = 0, 0.5 and 1 come from the rate spline at the animation's time, so the stretch can sweep through the body.
//
// Settings under "stretch_animations|<name>": "|duration" (s), "|path" ([time, distance] pairs, time clamped to
// [0, 1]) and "|rate" ([time, a, b, c], each clamped to [0, 1]); with fewer than two path or rate entries the
// animation stays finished.
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_curve_table.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CJson;

struct SQorStretchAnim
{
    explicit SQorStretchAnim(SQorEntity& entity);

    // Arms the stretch toward tracked's reference centre + offset from configuration under path.
    void Start(const CJson& configuration, const char* path, const SPhItemHandle& tracked, const CVector3& offset);
    // Advances by dt seconds and refreshes the rate quadratic; true once finished.
    bool Update(f32 dt);
    // The shape pass: shears the path toward the moving target and writes every body's particles.
    void ApplyShape();
    // The particle position of a rest position p (already placed).
    CVector3 DeformPoint(const CVector3& p) const;
    bool IsFinished() const { return elapsed == duration; }
    void Finish() { elapsed = duration; }

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    SPhItemHandle tracked = kPhNullHandle;
    f32 elapsed = 0.0f;
    f32 duration = 0.0f;
    // The root body's frame at the start.
    CMatrix34 referenceFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CVector3 direction = {0.0f, 0.0f, 0.0f};
    CVector3 endOffset = {0.0f, 0.0f, 0.0f};
    f32 c2 = 0.0f;
    f32 c1 = 0.0f;
    f32 c0 = 0.0f;
    CVector3 startCentre = {0.0f, 0.0f, 0.0f};
    f32 projectionMinimum = 0.0f;
    f32 projectionMaximum = 0.0f;
    SQorKeySpline path;
    SQorKeySpline rate;
};
} // namespace NZyrEngine
