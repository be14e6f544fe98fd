// Force fields and blasts acting on bodies: the velocity change at a point, its application to a body's particles
// or to a fixed compound member, and the force-field pass that a solve prepares and steps between its passes.
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "numerics/interpolation.h"
#include "numerics/random.h"
#include "physics/compound.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_jobs.h"
#include "physics/spin_word.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kSmall = 2.3841858e-7f; // 2^-22
constexpr f32 kTiny = 1.0f / 8388608.0f;
constexpr f32 kMinDistance = 0.001f;

// A force field's parameter block is the field parameter record's head, field for field.
static_assert(offsetof(SPhFieldParams, flags) == offsetof(SPhForceFieldParams, flags));
static_assert(offsetof(SPhFieldParams, endSphereB) == sizeof(SPhForceFieldParams));

// The calling thread's generator, or one of the thread's own when it has none (a thread outside the job system).
CRandom& FieldRandom()
{
    static thread_local CRandom fallback;
    CRandom* random = GetThreadRandom();
    return random != nullptr ? *random : fallback;
}

// Uniform in [lo, hi); a one-valued range draws nothing.
f32 FieldRandomIn(f32 lo, f32 hi)
{
    return lo == hi ? lo : lo + FieldRandom().NextFloat() * (hi - lo);
}

CVector3 Centre(const CVector4& s)
{
    return {s.x, s.y, s.z};
}

// A random unit vector within the cone of half-angle angle around unit u: uniform height in [cos angle, 1] and
// uniform azimuth about +z, turned from +z onto u by the shortest arc (a half turn about x when u points down).
CVector3 SpreadDirection(const CVector3& u, f32 angle)
{
    // A half turn already covers the whole sphere; a wider (or infinite) angle has no cosine to draw from.
    const f32 h = FieldRandomIn(std::cos(std::fmin(angle, 3.14159265f)), 1.0f);
    const f32 phi = FieldRandomIn(0.0f, 6.2831853f);
    const f32 r = std::sqrt(std::fmax(0.0f, 1.0f - h * h));
    const CVector3 local = {r * std::cos(phi), r * std::sin(phi), h};
    CVector4 q;
    if (u.z + 1.0f <= FLT_EPSILON)
        q = {1.0f, 0.0f, 0.0f, 0.0f};
    else
        QuatFromToRotation(&q, {0.0f, 0.0f, 1.0f}, u);
    CVector3 out;
    QuatRotateVector(&out, local, q);
    return out;
}

// The nearest point to p on the segment a..b with its parameter in [0, 1].
CVector3 ClosestOnSegment(const CVector3& p, const CVector3& a, const CVector3& b, f32* t)
{
    const CVector3 ab = b - a;
    const f32 len2 = Dot(ab, ab);
    f32 s = len2 > 0.0f ? Dot(p - a, ab) / len2 : 0.0f;
    s = std::fmin(std::fmax(s, 0.0f), 1.0f);
    *t = s;
    return a + ab * s;
}

// The capsule of the field's spheres, each radius grown by grow.
SPhTaperedCapsule FieldShape(const SPhFieldParams& field, f32 grow)
{
    SPhTaperedCapsule shape;
    shape.sphereA = {Centre(field.sphereA), field.sphereA.w + grow};
    shape.sphereB = {Centre(field.sphereB), field.sphereB.w + grow};
    shape.Update();
    return shape;
}
} // namespace

SPhFieldParams CPhZone::FieldParamsOf(const CPhForceField& field) const
{
    SPhFieldParams out;
    std::memcpy(static_cast<void*>(&out), &field.params, sizeof(SPhForceFieldParams));
    out.timeScale = dt;
    return out;
}

void CPhZone::FieldBounds(const SPhFieldParams& field, CVector3* lo, CVector3* hi)
{
    const CVector4& a = field.sphereA;
    const CVector4& b = field.sphereB;
    *lo = {std::fmin(a.x - a.w, b.x - b.w), std::fmin(a.y - a.w, b.y - b.w), std::fmin(a.z - a.w, b.z - b.w)};
    *hi = {std::fmax(a.x + a.w, b.x + b.w), std::fmax(a.y + a.w, b.y + b.w), std::fmax(a.z + a.w, b.z + b.w)};
}

CVector3 CPhZone::FieldVelocityAt(const CVector3& p, const SPhFieldParams& field, f32 response, f32 massFactor,
                                  f32 bodyScale)
{
    const CVector3 a = Centre(field.sphereA);
    const CVector3 axis = Centre(field.sphereB) - a;
    CVector3 d;
    f32 range;
    if ((field.flags & SPhFieldParams::kFlagCapsule) != 0 || Length(axis) < kSmall)
    {
        f32 t = 0.0f;
        d = p - ClosestOnSegment(p, a, Centre(field.sphereB), &t);
        range = field.sphereA.w * (1.0f - t) + field.sphereB.w * t;
    }
    else
    {
        // A directed field: the push runs along its axis.
        d = axis;
        range = (field.flags & SPhFieldParams::kFlagUnlimitedRange) != 0 ? kPhInfinity : Length(axis) + field.sphereB.w;
    }
    const f32 distance = std::fmax(Length(d), kMinDistance);
    if (distance > range)
        return {0, 0, 0};
    f32 magnitude = std::fabs(field.strength) * bodyScale * response * massFactor;
    if (field.decay > kSmall)
        magnitude *= 1.0f - std::pow(distance / range, 1.0f / field.decay);
    if (!(magnitude >= kSmall))
        return {0, 0, 0};
    const f32 linearLength = Length(field.linear);
    const f32 linear = linearLength * FieldRandomIn(field.linearRange[0], field.linearRange[1]);
    CVector3 linearDirection = {0, 0, 0};
    if (linear > kSmall)
        linearDirection = field.linear * (1.0f / linearLength);
    // A point on the axis (d = 0) has no radial direction: only the linear part acts.
    CVector3 radial = d * (1.0f / distance);
    if (field.spread > 0.0f && Length(radial) > 0.5f)
        radial = SpreadDirection(radial, field.spread);
    if (field.linearSpread > 0.0f && linear > kSmall)
        linearDirection = SpreadDirection(linearDirection, field.linearSpread);
    const f32 sign = field.strength > 0.0f ? 1.0f : (field.strength < 0.0f ? -1.0f : 0.0f);
    const CVector3 change = (radial + linearDirection * linear) * (sign * magnitude);
    // Parameters out of all measure give no change: an infinite or NaN one would spread to every particle.
    if (!std::isfinite(change.x) || !std::isfinite(change.y) || !std::isfinite(change.z))
        return {0, 0, 0};
    return change;
}

f32 CPhZone::ApplyFieldToParticles(CPhBody* body, const SPhFieldParams& field, u32 mode)
{
    const bool grow = (body->zoneState.shapeOptions & SPhBodyZoneState::kShapeGrowFields) != 0 &&
                      body->params.kinematicDescriptor != nullptr;
    const SPhTaperedCapsule shape = FieldShape(field, grow ? body->params.kinematicDescriptor->particleRadius : 0.0f);
    const bool unitMass = (field.flags & SPhFieldParams::kFlagUnitMass) != 0;
    // A body of no positive mass takes nothing from a field (its factor would be infinite).
    const f32 mass = body->params.mass;
    const f32 massFactor = unitMass ? 1.0f : (mass > 0.0f ? field.timeScale / mass : 0.0f);
    const f32 response =
        (field.flags & SPhFieldParams::kFlagIgnoreResponse) != 0 ? 1.0f : body->zoneState.fieldResponse;
    const bool containment = (field.flags & SPhFieldParams::kFlagContainment) != 0;
    // A containment field with no time scale to divide by changes nothing.
    if (containment && !(field.timeScale > kTiny))
        return 0.0f;
    const u64 n = body->positions.Count() < body->velocities.Count() ? body->positions.Count()
                                                                      : body->velocities.Count();
    CVector3 sum = {0, 0, 0};
    u64 counted = 0;
    for (u64 j = 0; j < n; ++j)
    {
        const CVector3 p = body->positions[j];
        CVector3& v = body->velocities[j];
        CVector3 tested = p;
        if ((field.flags & SPhFieldParams::kFlagUnlimitedRange) == 0 && shape.PushOut(&tested) == 0)
            continue;
        CVector3 change = {0, 0, 0};
        if (containment)
        {
            const CVector3 d = tested - p;
            const f32 len = Length(d);
            if (len > FLT_EPSILON)
            {
                const CVector3 dir = d * (1.0f / len);
                const f32 s = (len - 0.02f) / field.timeScale - Dot(dir, v);
                if (s > 0.0f)
                    change = dir * s;
            }
        }
        else
            change = FieldVelocityAt(p, field, response, massFactor, body->zoneState.fieldScale);
        change = change * body->zoneState.fieldGain;
        ++counted;
        if (mode == 0)
        {
            v = change;
            sum.Add(change);
        }
        else if (unitMass)
        {
            // The velocity along the change is raised to its size at most.
            const f32 c = Length(change);
            if (c > FLT_EPSILON)
            {
                const CVector3 dir = change * (1.0f / c);
                const f32 along = Dot(dir, v);
                if (c > along)
                    v.Add(dir * (c - along));
            }
        }
        else
            v.Add(change);
    }
    if (mode != 0 || counted == 0)
        return 0.0f;
    return Length(sum * (1.0f / static_cast<f32>(counted)));
}

u32 CPhZone::ApplyFieldToCompound(CPhBody* body, const SPhFieldParams& field)
{
    CPhCompound* compound = compounds.Resolve(body->compound);
    CPhCompound* root = compound != nullptr ? compound->GetRoot() : nullptr;
    if (root == nullptr)
        return 0;
    PhSpinLock(&root->fieldLock);
    if (root->fieldStamp != stampWords[1])
    {
        root->fieldStamp = stampWords[1];
        root->ClearChildTotals();
        // Once per stamp, so the list (sized to the live compounds) never grows inside a job.
        PhSpinLock(&compoundListLock);
        if (touchedCompounds.Count() < touchedCompounds.Capacity())
            touchedCompounds.Add(root->self.index);
        PhSpinUnlock(&compoundListLock);
    }
    const f32 c = ApplyFieldToParticles(body, field, 0);
    u32 samples = 0;
    for (SPhCompoundChild& child : root->children)
        if (child.item.IsSameItem(body->self))
        {
            child.impulse += c * field.timeScale;
            child.mass += 1.0f;
            samples = static_cast<u32>(child.mass);
            break;
        }
    PhSpinUnlock(&root->fieldLock);
    return samples;
}

void CPhZone::ApplyForceFieldToBody(const SPhFieldParams& field, CPhBody* body)
{
    if (!FieldAffectsBody(field, *body, false))
        return;
    CVector3 lo;
    CVector3 hi;
    FieldBounds(field, &lo, &hi);
    const SPhDop18& b = body->bounds;
    if (hi.x < b.min[0] || hi.y < b.min[1] || hi.z < b.min[2] || lo.x > b.max[0] || lo.y > b.max[1] ||
        lo.z > b.max[2])
        return;
    if (body->IsFixed())
    {
        if (compounds.Resolve(body->compound) != nullptr)
            ApplyFieldToCompound(body, field);
        return;
    }
    body->params.stateFlags |= CPhBody::kStateTouched;
    ApplyFieldToParticles(body, field, 1);
}

void CPhZone::MergeTouchedCompounds()
{
    for (u32 index : touchedCompounds)
    {
        bool listed = false;
        for (u32 other : compoundsInMotion)
            listed = listed || other == index;
        if (!listed && compounds.At(index)->self.index != kPhNoIndex)
            compoundsInMotion.Add(index);
    }
    touchedCompounds.Clear();
}

void CPhZone::PrepareForceFieldPass(u32 mode)
{
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    // The hull lists of the previous pass name records that are about to go.
    for (u32 index : fieldPassBodies)
        if (index < bodies.GetUsedCount())
        {
            CPhBody* body = bodies.At(index);
            body->hullList.Clear();
            body->hulls = nullptr;
            body->hullCount = 0;
        }
    fieldPassBodies.Clear();
    fieldPasses.Clear();
    fieldHulls.Clear();
    const bool kinematicPass = (zoneFlags & kZoneFlagKinematicPass) != 0;
    // The main solve's pass renews the marks of the bodies fields reach this step.
    const bool mainSolve = (zoneFlags & (kZoneFlagKinematicPass | kZoneFlagEffectPass)) == 0;
    if (mainSolve)
        for (u32 i = 0; i < bodies.GetUsedCount(); ++i)
            bodies.At(i)->params.featureFlags &= ~CPhBody::kFeatureFieldMarked;
    const u32 kindBit = kinematicPass ? SPhFieldParams::kFlagKinematicBodies : SPhFieldParams::kFlagOrdinaryBodies;
    const f32 m = currentPassCount != 0 ? 1.0f / static_cast<f32>(currentPassCount) : 1.0f;
    for (u32 i = 0; i < forceFields.GetUsedCount(); ++i)
    {
        CPhForceField* field = forceFields.At(i);
        if (field->self.index == kPhNoIndex)
            continue;
        field->UpdateFrames();
        const u32 f = field->flags;
        if ((f & CPhItem::kFlagEnabled) == 0 || (f & CPhForceField::kFlagDisabled) != 0 ||
            (f & (CPhForceField::kFlagContainmentPass | CPhForceField::kFlagSolverPass)) == 0 ||
            (field->params.flags & kindBit) == 0)
            continue;
        SPhFieldPass pass;
        pass.owner = field->GetAttachedBody();
        pass.field = i;
        pass.start = field->previousTransform;
        pass.end = field->transform;
        pass.startCentreA = field->previousCentreA;
        pass.startCentreB = field->previousCentreB;
        pass.sphereA = field->params.sphereA;
        pass.sphereB = field->params.sphereB;
        pass.swept = SPhDop18::Merge(SPhDop18::FromSphere(Centre(pass.sphereA), pass.sphereA.w),
                                     SPhDop18::FromSphere(Centre(pass.sphereB), pass.sphereB.w));
        pass.swept.AddPoint(pass.startCentreA);
        pass.swept.AddPoint(pass.startCentreB);
        pass.swept.Grow(0.02f);
        if ((zoneFlags & kZoneFlagFixedFields) == 0)
            pass.Interpolate(m);
        SPhHull hull;
        pass.BuildHull(&hull);
        fieldPasses.Add(pass);
        fieldHulls.Add(hull);
    }
    CArray<u32> reached{64};
    for (u64 k = 0; k < fieldPasses.Count(); ++k)
    {
        const CPhForceField* field = forceFields.At(fieldPasses[k].field);
        const bool containmentOnly = (field->flags & CPhForceField::kFlagContainmentPass) != 0 &&
                                     (field->flags & CPhForceField::kFlagSolverPass) == 0;
        reached.Clear();
        ErrCode code = CollectFieldReach(FieldParamsOf(*field), fieldPasses[k].owner, fieldPasses[k].swept,
                                         containmentOnly, &reached, mode != 0);
        if (code != kOk)
        {
            // A sweep the grids cannot walk (not finite, or too many cells) reaches no body this pass; the record
            // is raised and let go, so a field that stays too large does not fill the error records step by step.
            ReleaseError(&code);
            continue;
        }
        for (u32 index : reached)
        {
            CPhBody* body = bodies.At(index);
            if (body->listStamp == frameNumber && k <= 0xFFFF)
            {
                if (body->hullList.Count() == 0)
                    fieldPassBodies.Add(index);
                body->hullList.Add(static_cast<u16>(k));
            }
            if (mainSolve)
                body->params.featureFlags |= CPhBody::kFeatureFieldMarked;
            body->Wake(true, false);
        }
    }
    for (u32 index : fieldPassBodies)
    {
        CPhBody* body = bodies.At(index);
        body->hulls = fieldHulls.Data();
        body->hullCount = fieldHulls.Count();
    }
}

void CPhZone::StepFieldPasses(f32 f)
{
    ParallelFor(
        GetTaskScheduler(), [this, f](u32 i) { fieldPasses[i].Step(f, &fieldHulls[i]); },
        static_cast<u32>(fieldPasses.Count()), 1, "ph|zone|step_fields");
}
} // namespace NZyrEngine
