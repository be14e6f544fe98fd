// The early phases of the zone frame: force-field lists, blasts, the body advance with gravity and the staggered
// refresh of view coverage, contact damping and the start of skeletons.
#include "numerics/random.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone_jobs.h"

#include <cfloat>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Takes a physics zone through passes that share lists, stamps and a job counter kept in the zone.
// Blast time slices and the force-field index lists must be ready before the body advance, whose
// parallel jobs read them while each writes to its own body. That advance first works out how the
// zone's frame moved, then per body applies fields, sets gravity and ambient velocity, and at
// random intervals refreshes script volumes and view coverage. Contact damping gathers its
// contacts and bodies on the calling thread, then runs three job stages with a wait after each.
constexpr u32 kSecondHeld = 0x1000;
constexpr u32 kSecondInView = 0x20000;
constexpr u32 kSecondLodEnabled = 0x80000;
constexpr u32 kSecondLodFrozen = 0x100000;
constexpr u32 kSecondVisible = 0x80000000u;
constexpr u32 kThirdVisibleCopy = 0x100000;
constexpr u32 kThirdSpreadCoverage = 0x80;
constexpr u32 kThirdReducedDetail = 0x80000000u;
constexpr f32 kTiny = 1.0f / 8388608.0f;
constexpr u32 kFieldReceptive = 0x100;

// A live, enabled force field that is not disabled.
bool FieldIsOn(const CPhForceField* field)
{
    return field->self.index != kPhNoIndex && (field->flags & CPhItem::kFlagEnabled) != 0 &&
           (field->flags & CPhForceField::kFlagDisabled) == 0;
}

// The larger squared distance of a particle from the line through from along d (unit).
f32 SpreadAboutLine(const CPhBody& body, const CVector3& from, const CVector3& d)
{
    f32 best = 0.0f;
    for (const CVector3& p : body.positions)
    {
        const CVector3 r = p - from;
        const f32 along = Dot(r, d);
        // Pythagoras: the squared length less the squared part along d. With r = (3, 4, 0) and d =
        // (1, 0, 0) this gives 25 - 9 = 16. A body with no particles yields 0.
        best = std::fmax(best, Dot(r, r) - along * along);
    }
    return best;
}

// Contact damping: ranges of touched bodies and of damped contacts, and the stage of a body job.
constexpr u32 kDampBodyRange = 64;
constexpr u32 kDampContactRange = 16;
constexpr u64 kDampPrepare = 0;
constexpr u64 kDampApply = 1;

struct SBodyDampJob
{
    CPhBody* body;
    u64 mode;
    void operator()() const
    {
        if (mode == kDampPrepare)
            body->PrepareContactDamping();
        else if (mode == kDampApply)
            body->EndContactDamping();
    }
};

// The item jobs go on the same counter as the range job, so the wait in PrepareContactDamping
// covers both levels.
struct SBodyDampRangeJob
{
    CPhZone* zone;
    const u32* list;
    u64 start;
    u64 n;
    u64 mode;
    void operator()() const
    {
        for (u64 k = start; k < start + n; ++k)
            SpawnOrRunTask(SBodyDampJob{zone->bodies.At(list[k]), mode}, &zone->jobCounters[0],
                           "ph|zone|phase_contact_damp");
    }
};

struct SContactDampJob
{
    CPhBody* a;
    CPhBody* b;
    void operator()() const { a->DampContactPair(b); }
};

// Resolves the body handles again rather than carrying pointers from the gathering loop. Jobs for
// contacts that share a body have no order among themselves.
struct SContactDampRangeJob
{
    CPhZone* zone;
    const u32* list;
    u64 start;
    u64 n;
    void operator()() const
    {
        for (u64 k = start; k < start + n; ++k)
        {
            const CPhContact* contact = zone->contacts.At(list[k]);
            CPhBody* a = zone->bodies.Resolve(contact->bodyA);
            CPhBody* b = zone->bodies.Resolve(contact->bodyB);
            if (a != nullptr && b != nullptr)
                SpawnOrRunTask(SContactDampJob{a, b}, &zone->jobCounters[0], "ph|zone|apply_contact_damp");
        }
    }
};
} // namespace

// On entry timeScale holds the whole duration of the blast; from the first UpdateBlasts on, it
// holds the slice of time for the current frame.
void CPhZone::AddBlast(const SPhFieldParams& params, const SPhItemHandle& source)
{
    // Written as a negated comparison so that a NaN duration is rejected along with zero and
    // negative ones.
    if (!(params.timeScale > FLT_EPSILON))
        return;
    SPhFieldParams blast = params;
    // sphereB is overwritten while the blast blends, so its target is kept separately here.
    blast.endSphereB = params.sphereB;
    blast.duration = blast.remaining = params.timeScale;
    blast.source = source;
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    blasts.Add(blast);
}

void CPhZone::UpdateScripts()
{
    const bool spawningAllowed = (zoneFlags & kZoneFlagNoSpawning) == 0;
    for (u32 i = 0; i < scripts.GetUsedCount(); ++i)
    {
        CPhScript* script = scripts.At(i);
        // The loop runs over used slots, which may include dead ones; those carry kPhNoIndex and
        // are skipped.
        if (script->self.index != kPhNoIndex && script->IsActive())
            script->Step(dt, elapsedSeconds, spawningAllowed);
    }
}

// Removal happens at the start of the pass after the time ran out, so the last slice is still
// there for the bodies to feel. With a duration of 0.05 and dt 0.02, remaining goes 0.03, 0.01,
// -0.01, and the fourth pass removes the blast.
void CPhZone::UpdateBlasts()
{
    // Runs backwards because RemoveSwap fills the gap with the last element, which this order has
    // already handled.
    for (u64 i = blasts.Count(); i-- > 0;)
    {
        SPhFieldParams& blast = blasts[i];
        if (blast.remaining <= FLT_EPSILON)
        {
            blasts.RemoveSwap(i);
            continue;
        }
        blast.timeScale = std::fmin(blast.timeScale, dt);
        blast.remaining -= blast.timeScale;
        if ((blast.flags & SPhFieldParams::kFlagBlendSphereB) != 0)
        {
            // Not clamped: a last slice past the end carries sphere B beyond the end sphere.
            const f32 t = 1.0f - blast.remaining / blast.duration;
            const CVector4& a = blast.sphereA;
            const CVector4& e = blast.endSphereB;
            blast.sphereB = {a.x + (e.x - a.x) * t, a.y + (e.y - a.y) * t, a.z + (e.z - a.z) * t,
                             a.w + (e.w - a.w) * t};
        }
    }
}

// Only appends, so both lists must be empty on entry; an index left over in fieldListA would push
// the bodies twice. A field with both flags goes into both lists.
void CPhZone::UpdateForceFieldLists()
{
    for (u32 i = 0; i < forceFields.GetUsedCount(); ++i)
    {
        CPhForceField* field = forceFields.At(i);
        if (!FieldIsOn(field))
            continue;
        field->UpdateFrames();
        // Tested again because UpdateFrames can leave the field switched off.
        if (!FieldIsOn(field))
            continue;
        if ((field->flags & CPhForceField::kFlagAdvance) != 0)
            fieldListA.Add(i);
        if ((field->flags & CPhForceField::kFlagSolverPass) != 0)
            fieldListB.Add(i);
    }
}

void CPhZone::MarkFieldJoints()
{
    for (u32 i = 0; i < forceFields.GetUsedCount(); ++i)
        if (FieldIsOn(forceFields.At(i)))
            forceFields.At(i)->MarkJoints();
}

void CPhZone::CommitFieldStates()
{
    for (u32 i = 0; i < forceFields.GetUsedCount(); ++i)
        if (FieldIsOn(forceFields.At(i)))
            forceFields.At(i)->CommitState();
}

// Runs inside the parallel body jobs, so blasts, fieldListA and the field records must not change
// while the advance is under way.
void CPhZone::ApplyFieldsInAdvance(CPhBody* body)
{
    for (const SPhFieldParams& blast : blasts)
        if (!blast.source.IsSameItem(body->self))
            ApplyForceFieldToBody(blast, body);
    for (u32 index : fieldListA)
    {
        const CPhForceField* field = forceFields.At(index);
        // Two different handles are at work: handle is compared with the body itself, while self
        // identifies the field in the pair tests.
        if (field->handle.IsSameItem(body->self) || IsPairExcluded(body->self, field->self) ||
            IsPairIgnored(body->self, field->self))
            continue;
        ApplyForceFieldToBody(FieldParamsOf(*field), body);
    }
}

void CPhZone::AdvanceBodies()
{
    if (bodies.GetUsedCount() == 0)
        return;
    if ((zoneFlags & kZoneFlagMovingZone) == 0)
    {
        // A zone that does not move gets the identity, so applying the frame delta leaves
        // positions as they are.
        frameDeltaRotation = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        frameDeltaTranslation = {0.0f, 0.0f, 0.0f};
    }
    else
    {
        // Carries positions of the previous frame to the same world points in the zone's current frame.
        const CTransformRTS& now = transform.transform;
        const CTransformRTS& before = transform2.transform;
        const CVector4 inverseRotation = QuatConjugate(now.rotation);
        // Only scale.x is used, so the delta holds for uniform scale. A zero scale gives a zero
        // delta instead of a division by zero.
        const f32 s = now.scale.x != 0.0f ? 1.0f / now.scale.x : 0.0f;
        CVector3 rotated;
        QuatRotateVector(&rotated, before.translation - now.translation, inverseRotation);
        // With no rotation, scale 2 and the zone moving from x = 10 to x = 12, this is (10 - 12) /
        // 2 = -1. A point at 5 stood at world 20 and is now at (20 - 12) / 2 = 4, which is 5 - 1.
        frameDeltaTranslation = rotated * s;
        CVector4 q;
        QuatMultiply(&q, inverseRotation, before.rotation);
        // q and -q are the same rotation; this picks the one with non-negative w.
        if (q.w < 0.0f)
            q = {-q.x, -q.y, -q.z, -q.w};
        QuatToMatrix33(&frameDeltaRotation, q);
        const f32 scaleRatio = before.scale.x * s;
        for (f32& m : frameDeltaRotation.m)
            m *= scaleRatio;
        // Must follow the delta computation, which still needs the old pose; the stored copy is
        // the "before" of the next frame.
        transform2 = transform;
    }
    AdvanceFrameStamp();
    // Copied once so that the bodies refreshed in this pass share one stamp.
    const u64 refreshStamp = scriptStamp;
    // Each body advances alone; in home blocks as the per-body loops over the lists hand theirs out.
    HomedParallelFor(
        GetTaskScheduler(), [this, refreshStamp](u32 i) { AdvanceBody(i, refreshStamp); }, bodies.GetUsedCount(),
        PhBodyHomeBlock(bodies.GetUsedCount()), "ph|zone|advancebody");
}

void CPhZone::AdvanceBody(u32 index, u64 refreshStamp)
{
    CPhBody* body = bodies.At(index);
    // Cleared before the early returns, so inactive and fixed bodies lose the mark too.
    body->thirdFlags &= ~CPhBody::kThirdStepMark;
    if (!body->IsActive())
        return;
    // A fixed body inside a compound still goes through the field step below, but returns before
    // gravity and the refresh.
    const bool inCompound = compounds.Resolve(body->compound) != nullptr;
    if (body->IsFixed() && !inCompound)
        return;
    const bool simulated = body->IsSimulated();
    // Blasts and the fields of list A; a body is never pushed by its own blast or field.
    if (simulated && (body->params.stateFlags & kFieldReceptive) != 0)
        ApplyFieldsInAdvance(body);
    if (body->IsFixed())
        return;
    const CPhWorld* world = GetCurrentPhWorld();
    const CVector3 worldGravity = world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 worldAmbient = world != nullptr ? world->GetAmbientVelocity() : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3& scale = transform.transform.scale;
    const CVector4& rotation = transform.transform.rotation;
    // Row vector v times the zone's inverse matrix (rotation transposed, row i over scale i).
    auto toBodyFrame = [&](const CVector3& v)
    {
        CVector3 out;
        QuatRotateVector(&out, {v.x / scale.x, v.y / scale.y, v.z / scale.z}, rotation);
        return out;
    };
    // Own gravity replaces the sum of zone and world gravity; either way the result is transformed
    // and then multiplied by gravityScale.
    const CVector3 g = (body->thirdFlags & CPhBody::kThirdOwnGravity) != 0 ? body->ownGravity : gravity + worldGravity;
    body->bodyGravity = toBodyFrame(g) * body->gravityScale;
    // Only the world part is transformed; the zone's ambient velocity is added as it stands.
    body->ambientVelocity = toBodyFrame(worldAmbient) + ambientVelocity;
    bool refresh = (zoneFlags & kZoneFlagStepped) == 0;
    SPhBodyZoneState& state = body->zoneState;
    // The test uses the value before the decrement, and only exactly zero fires; a negative
    // countdown just keeps falling.
    const i32 taken = state.refreshCountdown;
    state.refreshCountdown = taken - 1;
    bool fired = false;
    if (taken == 0)
    {
        CRandom* random = GetThreadRandom();
        // One generator per thread, so jobs on threads without their own random source neither
        // share state nor restart the sequence.
        static thread_local CRandom fallback;
        const u32 draw = (random != nullptr ? random : &fallback)->NextU32();
        // Draws 0 to refreshInterval inclusive, which spreads the refreshes of different bodies
        // over frames. With interval 3 a draw of 7 gives 7 % 4 = 3: the next three advances see 3,
        // 2 and 1, and the fourth fires. The interval is widened before adding one so that the sum
        // does not wrap at 32 bits.
        state.refreshCountdown = static_cast<i32>(draw % (static_cast<u64>(state.refreshInterval) + 1));
        // The timer makes only simulated bodies look for script volumes, yet view coverage below
        // follows fired and so also reaches bodies that are not simulated.
        refresh = refresh || simulated;
        fired = true;
    }
    // Moving frames hand their motion to the particles; then the script volumes are found anew and the view
    // coverage updated; a plastic body keeps part of its deformation.
    if (simulated && body->NeedsMomentaTransfers())
        body->MomentaTransfers();
    if (refresh)
    {
        state.scriptStamp = refreshStamp;
        body->FindScriptVolumes();
    }
    if (fired)
        UpdateViewCoverage(body);
    if (simulated && (body->params.stateFlags & CPhBody::kStateRestShapeUpdate) != 0)
        body->UpdatePlasticity(true);
}

// Coverage is roughly the area of the body's disc over the squared viewer distance. It is a
// fraction, while the thresholds and blend limits are percentages. An invisible body gets 0.
void CPhZone::UpdateViewCoverage(CPhBody* body)
{
    if (body->self.index == kPhNoIndex || body->IsFixed())
        return;
    // Without a renderer the view scale is 1.
    constexpr f32 kViewScale = 1.0f;
    const bool visible = (body->secondFlags & kSecondVisible) != 0;
    // A snapshot: the copy keeps this value until the body's next coverage refresh, even if the
    // visible bit changes sooner.
    body->thirdFlags = visible ? (body->thirdFlags | kThirdVisibleCopy) : (body->thirdFlags & ~kThirdVisibleCopy);
    const bool lod = (body->secondFlags & kSecondLodEnabled) != 0 && (body->secondFlags & kSecondLodFrozen) == 0;
    f32 coverage = 0.0f;
    if (visible && (body->coverageThreshold > 0.0f || lod))
    {
        const CVector3 d = body->centre - viewerPosition;
        const f32 distance = Length(d);
        // Avoids dividing by a distance of practically zero when the viewer sits at the centre.
        if (distance < kTiny)
            coverage = 1.0f;
        else
        {
            f32 r2;
            if ((body->thirdFlags & kThirdSpreadCoverage) != 0)
                r2 = SpreadAboutLine(*body, viewerPosition, d * (1.0f / distance));
            else
            {
                const CVector3 extent = {body->bounds.max[0] - body->bounds.min[0],
                                         body->bounds.max[1] - body->bounds.min[1],
                                         body->bounds.max[2] - body->bounds.min[2]};
                // A quarter of the squared box diagonal is the squared radius of the sphere around
                // the box. Extents of 2, 2, 2 give 12 * 0.25 = 3.
                r2 = Dot(extent, extent) * 0.25f;
            }
            const f32 k = kViewScale / distance;
            // With r2 = 3 and distance 10 this is 3 * 3.14159 / 100, about 0.094. The value is not
            // capped, so a close body can exceed 1.
            coverage = r2 * 3.1415927f * k * k;
        }
    }
    body->coverage = coverage;
    if (lod)
    {
        const SPhBodyZoneState& state = body->zoneState;
        const f32 range = state.coverageHigh - state.coverageLow;
        // For coverage 0.094 and limits 2 and 10 this is (9.4 - 2) / 8, about 0.93. Equal limits
        // give 0, which counts as reduced detail below.
        const f32 blend = range != 0.0f ? (coverage * 100.0f - state.coverageLow) / range : 0.0f;
        body->coverageBlend = std::fmin(std::fmax(blend, 0.0f), 1.0f);
        if (body->coverageBlend == 0.0f)
            body->thirdFlags |= kThirdReducedDetail;
    }
    if (body->IsSimulated() && body->coverageThreshold > 0.0f && (zoneFlags & kZoneFlagNoViewCoverage) == 0)
    {
        // A threshold of 5 means 0.05, so a coverage of 0.094 is in view.
        const bool inView = coverage > body->coverageThreshold * 0.01f;
        body->secondFlags = inView ? (body->secondFlags | kSecondInView) : (body->secondFlags & ~kSecondInView);
        const bool held = (body->secondFlags & kSecondHeld) != 0 && !visible;
        if (inView && !held)
        {
            body->params.stateFlags |= CPhBody::kStateTouched;
            if (body->IsKinematicWithRadius() && body->sleepResetGuard == 0)
                body->restTimer = body->sleepTimer = 0;
        }
    }
}

// Both pointers must be valid. It is enough that one side wants damping; a fixed body never does,
// and the other side's setting depends on whether its partner is fixed or moving.
bool CPhZone::ContactNeedsDamping(const CPhBody* a, const CPhBody* b) const
{
    if (!a->IsSimulated() || !b->IsSimulated() || a->IsAsleep() || b->IsAsleep())
        return false;
    auto wants = [](const CPhBody* self, const CPhBody* other)
    {
        if (self->IsFixed())
            return false;
        return other->IsFixed() ? self->zoneState.dampingFixed > 0.0f : self->zoneState.dampingMoving > 0.0f;
    };
    return wants(a, b) || wants(b, a);
}

void CPhZone::PrepareContactDamping()
{
    if ((zoneFlags & kZoneFlagNoContactDamping) != 0 || bodies.GetUsedCount() == 0 || contacts.GetUsedCount() == 0)
        return;
    AdvanceFrameStamp();
    const u32 stamp = stampWords[1];
    CArray<u32> damped{16};
    CArray<u32> touched{16};
    // Upper bounds: a contact is added at most once, and the stamp admits each body at most once.
    damped.Reserve(contacts.GetUsedCount());
    touched.Reserve(bodies.GetUsedCount());
    for (u32 i = 0; i < contacts.GetUsedCount(); ++i)
    {
        const CPhContact* contact = contacts.At(i);
        if (contact->self.index == kPhNoIndex)
            continue;
        CPhBody* pair[2] = {bodies.Resolve(contact->bodyA), bodies.Resolve(contact->bodyB)};
        if (pair[0] == nullptr || pair[1] == nullptr || !ContactNeedsDamping(pair[0], pair[1]))
            continue;
        damped.Add(i);
        for (CPhBody* body : pair)
        {
            // The stamp lists a body once however many damped contacts it has; a second entry
            // would run its prepare and apply steps twice. Fixed bodies stay out of the list but
            // still take part in their contact jobs.
            if (!body->IsFixed() && body->zoneState.dampingStamp != stamp)
            {
                body->zoneState.dampingStamp = stamp;
                touched.Add(body->self.index);
            }
        }
    }
    if (damped.Count() == 0)
        return;
    // Three stages on the finalize counter: every touched body records its centre and mean velocity, every
    // damped contact adds its pair's corrections, every touched body applies them. Full ranges are range jobs
    // that spawn one job per item; the last partial range spawns its items from this thread.
    std::atomic<u64>& counter = jobCounters[0];
    // The jobs hold these raw pointers into local arrays, so the arrays must not change and the
    // function must not return before the last wait.
    const u32* bodyList = touched.Data();
    const u32* contactList = damped.Data();
    auto bodyStage = [&](u64 mode)
    {
        // With 150 touched bodies, two range jobs take 64 each and this thread spawns the
        // remaining 22.
        SpawnOrRunRanges(
            static_cast<u32>(touched.Count()), kDampBodyRange,
            [this, bodyList, mode](u64 start, u64 n) { return SBodyDampRangeJob{this, bodyList, start, n, mode}; },
            &counter, "ph|zone|phase_contact_damp_spawn");
        WaitForPhaseCounter(&counter, "[CPhZone::PrepareContactDamping]");
    };
    bodyStage(kDampPrepare);
    SpawnOrRunRanges(
        static_cast<u32>(damped.Count()), kDampContactRange,
        [this, contactList](u64 start, u64 n) { return SContactDampRangeJob{this, contactList, start, n}; }, &counter,
        "ph|zone|apply_contact_damp_spawn");
    // A barrier: applying must not begin while contact jobs may still be adding corrections to the
    // same bodies.
    WaitForPhaseCounter(&counter, "[CPhZone::ApplyDampingToContacts]");
    bodyStage(kDampApply);
}

void CPhZone::StartSkeletons()
{
    StartSkeletonFrame();
}
} // namespace NZyrEngine
