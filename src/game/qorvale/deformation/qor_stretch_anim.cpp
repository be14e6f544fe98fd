/*
 * Bends a character's bodies along a keyed path toward a tracked body. Start fixes a reference
 * frame, centre and direction, measures how far the rest points reach along that direction, and
 * loads the path and rate splines. Update turns the rate spline at the current time into three
 * coefficients, so it has to run before ApplyShape for the shape to match the elapsed time.
 * ApplyShape shears the path toward its target, then overwrites positions through DeformPoint,
 * which maps each rest point's projection to a path parameter and turns its offset to the path's
 * tangent.
 */
#include "game/qorvale/deformation/qor_stretch_anim.h"

#include "containers/fixed_string.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "json/json.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Tangents closer than this to the opposite of the direction turn the offset half a turn instead.
constexpr f32 kOppositeDot = -0.9999999f;

u64 Entries(const CJson& configuration, const char* path, const char* key)
{
    char full[512];
    FormatString512(full, "%s|%s", path, key);
    return configuration.GetCachedCount(CJson::PathSymbol(full));
}

// The damped projection of a point's offset from the start centre: e / (|perp|^2 + 1).
f32 Projection(const CVector3& rel, const CVector3& direction)
{
    // Expects a unit or zero direction. Points off the axis are drawn toward 0: e = 2 gives 2 on
    // the axis but 1 at distance 1 from it.
    const f32 e = Dot(rel, direction);
    const CVector3 perp = rel - direction * e;
    return e / (LengthSquared(perp) + 1.0f);
}

class CStretchRule final : public IQorDeformRule
{
public:
    explicit CStretchRule(const SQorStretchAnim& stretch) : m_stretch(stretch) {}
    // Positions are replaced outright, with no blend from the current ones, so the result depends
    // on the rest points alone.
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override
    {
        for (u64 i = 0; i < n; ++i)
            body.positions[i] = m_stretch.DeformPoint(rest[i]);
    }

private:
    const SQorStretchAnim& m_stretch;
};

CVector3 Eval(const SQorKeySpline& spline, f32 t)
{
    f32 v[3];
    spline.Evaluate(t, v);
    return {v[0], v[1], v[2]};
}

} // namespace

// Keeps the id, not the entity's address: later calls look the entity up again and cope with its
// absence.
SQorStretchAnim::SQorStretchAnim(SQorEntity& entity) : environment(entity.environment), entityId(entity.id) {}

void SQorStretchAnim::Start(const CJson& configuration, const char* configPath, const SPhItemHandle& trackedBody,
                            const CVector3& offset)
{
    // Cleared before the checks below, so an early return leaves no keys or duration of an earlier
    // stretch.
    elapsed = duration = 0.0f;
    path.keys.Clear();
    rate.keys.Clear();
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    const u64 pathCount = Entries(configuration, configPath, "path");
    const u64 rateCount = Entries(configuration, configPath, "rate");
    if (pathCount < 2 || rateCount < 2)
        return;
    if (entity->GetCollapseBounds() == nullptr)
        entity->CreateCollapseBounds(environment->commonConfig, "rigid_collapse");
    duration = QorDeformSetting(configuration, configPath, "duration");
    // The negated test also catches NaN.
    if (!(duration >= 0.0f) || !std::isfinite(duration))
        duration = 0.0f;
    tracked = trackedBody;
    endOffset = offset;
    const f32 length = Length(offset);
    direction = length > kQorTiny ? offset * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};

    root->UpdateFrame();
    referenceFrame = QorBodyRestFrame(*root, root->orientation);
    startCentre = root->centre;
    // The range is taken over the bodies together, in the frame and about the centre DeformPoint
    // uses, so its s spans 0 to 1 across the whole character.
    projectionMinimum = SQorEntity::kInfinity;
    projectionMaximum = -SQorEntity::kInfinity;
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        u64 n = 0;
        const CVector3* rest = QorBodyRestPositions(*body, &n);
        for (u64 i = 0; i < n; ++i)
        {
            const f32 v = Projection(QorPlacePoint(rest[i], referenceFrame) - startCentre, direction);
            projectionMinimum = v < projectionMinimum ? v : projectionMinimum;
            projectionMaximum = v > projectionMaximum ? v : projectionMaximum;
        }
    }
    const auto entry = [&](const char* key, u64 i, i64 j)
    { return QorDeformSetting(configuration, configPath, key, static_cast<i64>(i), j); };
    for (u64 j = 0; j < pathCount; ++j)
    {
        const CVector3 at = startCentre + direction * entry("path", j, 1);
        path.keys.Add(SQorSplineKey{QorClamp(entry("path", j, 0), 0.0f, 1.0f), {at.x, at.y, at.z}});
    }
    for (u64 i = 0; i < rateCount; ++i)
        rate.keys.Add(SQorSplineKey{QorClamp(entry("rate", i, 0), 0.0f, 1.0f),
                                    {QorClamp(entry("rate", i, 1), 0.0f, 1.0f), QorClamp(entry("rate", i, 2), 0.0f, 1.0f),
                                     QorClamp(entry("rate", i, 3), 0.0f, 1.0f)}});
}

bool SQorStretchAnim::Update(f32 dt)
{
    if (IsFinished())
        return true;
    // A NaN dt fails the comparison and jumps to the end; a negative dt is stopped at 0 below.
    elapsed = elapsed + dt < duration ? elapsed + dt : duration;
    if (!(elapsed >= 0.0f))
        elapsed = 0.0f;
    const f32 t = QorClamp(elapsed / duration, 0.0f, 1.0f);
    const CVector3 r = Eval(rate, t);
    const f32 x = QorClamp(r.x, 0.0f, 1.0f);
    const f32 y = QorClamp(r.y, 0.0f, 1.0f);
    const f32 z = QorClamp(r.z, 0.0f, 1.0f);
    // The quadratic through x at s = 0, y at s = 1/2 and z at s = 1. For 1, 0.5, 0.2: c1 = -1.2,
    // c2 = 0.4, and s = 1/2 gives 0.1 - 0.6 + 1 = 0.5.
    c0 = x;
    c1 = 4.0f * y - 3.0f * x - z;
    c2 = z - x - c1;
    if (SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr)
        entity->MarkBodiesTouched();
    return IsFinished();
}

void SQorStretchAnim::ApplyShape()
{
    if (IsFinished())
        return;
    const CPhBody* target = PhGetBody(tracked);
    if (!path.keys.IsEmpty() && target != nullptr)
    {
        const CVector3 goal = target->referenceCentre + endOffset;
        const SQorSplineKey& last = path.keys.Last();
        // Taken by value before the loop moves the last key. Each key shifts in proportion to its
        // parameter: one at 0 stays, one at 1 takes the full shift.
        const CVector3 shear = goal - CVector3{last.value[0], last.value[1], last.value[2]};
        for (SQorSplineKey& key : path.keys)
        {
            key.value[0] += shear.x * key.x;
            key.value[1] += shear.y * key.x;
            key.value[2] += shear.z * key.x;
        }
    }
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    if (entity == nullptr)
        return;
    if (SQorCollapseBounds* bounds = entity->GetCollapseBounds())
    {
        CStretchRule rule(*this);
        QorApplyToEntityBodies(*bounds, rule, false);
    }
}

CVector3 SQorStretchAnim::DeformPoint(const CVector3& p) const
{
    CVector3 rel = QorPlacePoint(p, referenceFrame) - startCentre;
    const f32 v = Projection(rel, direction);
    // The foremost point gets s = 0, the rearmost 1. An empty range, as with a zero direction,
    // divides 0 by 0 and falls back to 0.
    f32 s = (v - projectionMaximum) / (projectionMinimum - projectionMaximum);
    s = std::isfinite(s) ? QorClamp(s, 0.0f, 1.0f) : 0.0f;
    const f32 u = QorClamp((c2 * s + c1) * s + c0, 0.0f, 1.0f);
    const CVector3 at = Eval(path, u);
    // Only the direction matters, so the difference is not divided by its span, which shortens at
    // the path's ends.
    CVector3 tangent = Eval(path, QorClamp(u + 0.1f, 0.0f, 1.0f)) - Eval(path, QorClamp(u - 0.1f, 0.0f, 1.0f));
    const f32 length = Length(tangent);
    if (length > kQorTiny && std::isfinite(length) && LengthSquared(direction) > 0.0f)
    {
        tangent = tangent * (1.0f / length);
        CVector4 q;
        // Nearly opposite vectors define no unique rotation axis, so a perpendicular one is
        // chosen.
        if (Dot(tangent, direction) > kOppositeDot)
            QuatFromToRotation(&q, direction, tangent);
        else
            QuatFromAxisAngle(&q, kPi, QorPerpendicular(direction));
        QuatRotateVector(&rel, rel, q);
    }
    // rel still holds its part along the direction, so the body keeps its depth around the path
    // point.
    return at + rel;
}
} // namespace NZyrEngine
