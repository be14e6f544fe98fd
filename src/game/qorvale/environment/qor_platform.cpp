// The arena platform: the physics zone of the match, moved once per step along a keyframed track sent by the
// server or tilted like a balance board under what stands on it. Moving it writes the zone's transform and marks
// the zone moving, so the physics step carries everything in the zone along.
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "numerics/interpolation.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Bit of a body's behaviour flags that is set while SetBodyPlatformFollow has the body following
// the platform.
constexpr u32 kPlatformFollow = 1u << 21;
// Remembers whether the body's zone constraint was already on when following began, so that ending
// it restores that state instead of just switching the constraint off.
constexpr u32 kFollowHadZoneConstraint = 1u << 22;
// Upper bound on the mass one rider adds to the platform's inertia: a body of mass 250000 counts
// as 100000.
constexpr f64 kRiderMassLimit = 100000.0;

// Needs both bits: a client that is not hosting, or a host without the client bit, gives false.
bool IsHostingClient(u32 flags)
{
    return (flags & (kQorEnvClient | kQorEnvHosting)) == (kQorEnvClient | kQorEnvHosting);
}

// Rows of the rotation matrix of a double quaternion (rows are the rotated axes).
void Rows(const CQuaternionD& q, f64* r)
{
    // The conversion takes the components in the order x, y, z, w.
    const f64 v[4] = {q.x, q.y, q.z, q.w};
    QuatToMatrix33d(v, r);
}

// Hamilton product: the result applies b first and then a. UpdatePlatform therefore puts each new
// turn on the left, which turns the platform about the zone's parent axes and not about its own
// tilted ones.
CQuaternionD Multiply(const CQuaternionD& a, const CQuaternionD& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// A quaternion of zero length has no direction and becomes the identity, which also avoids
// dividing by zero.
CQuaternionD Normalised(const CQuaternionD& q)
{
    const f64 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return n > 0.0 ? CQuaternionD{q.x / n, q.y / n, q.z / n, q.w / n} : CQuaternionD{0.0, 0.0, 0.0, 1.0};
}

// The vector's direction is the axis and its length the angle in radians. A length below 1e-20
// returns the identity, since such a vector has no usable axis.
CQuaternionD FromRotationVector(const f64 v[3])
{
    CQuaternionD q;
    const f64 length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length < 1e-20)
        return {0.0, 0.0, 0.0, 1.0};
    QuatFromRotationVectorD(&q, v);
    return q;
}
} // namespace

// Acts only on a change of state. Without the early return, a second call with on set would find
// the constraint that the first call enabled and record it as the body's own, so it would stay on
// after following ends.
void SetBodyPlatformFollow(CPhBody* body, bool on)
{
    if (body == nullptr || ((body->params.behaviourFlags & kPlatformFollow) != 0) == on)
        return;
    if (on)
    {
        body->params.behaviourFlags |= kPlatformFollow;
        // Must be read before the constraint is enabled below. The else branch clears the bit
        // because the value from an earlier round of following is still there.
        if ((body->zoneConstraint & CPhBody::kZoneConstraintExists) != 0 && body->IsZoneConstraintEnabled())
            body->params.behaviourFlags |= kFollowHadZoneConstraint;
        else
            body->params.behaviourFlags &= ~kFollowHadZoneConstraint;
        body->SetZoneConstraintEnabled(true);
    }
    else
    {
        body->params.behaviourFlags &= ~kPlatformFollow;
        body->SetZoneConstraintEnabled((body->params.behaviourFlags & kFollowHadZoneConstraint) != 0);
    }
}

// Adds to the nine values of out without clearing them, so the caller supplies the starting
// inertia. Each rider contributes its inertia about point, scaled by its mass.
void AddRiderInertia(SQorEnvironment* environment, const CVector3& point, f64* out)
{
    if (environment == nullptr)
        return;
    environment->GetRootEntityTable().ForEach(
        [&](u64, SQorEntity& entity)
        {
            // An entity counts only with both bits set: a player form that is not in contact adds
            // nothing, and neither does another object that is.
            constexpr u64 kRider = SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact;
            if ((entity.flags & kRider) != kRider)
                return;
            const CPhBody* body = PhGetBody(entity.GetRootBodyHandle());
            if (body == nullptr || !body->IsSimulated())
                return;
            f64 inertia[9];
            body->GetInertiaAboutPoint(point, inertia);
            // For a fixed body the mass is taken from savedMass instead of params.mass.
            f64 mass = body->IsFixed() ? body->savedMass : body->params.mass;
            mass = mass < kRiderMassLimit ? mass : kRiderMassLimit;
            for (u32 i = 0; i < 9; ++i)
                out[i] += inertia[i] * mass;
        });
}

const char* GetThrowAnimPath(bool onGround, bool targetIsPlayer, bool isShort)
{
    static constexpr const char* kPaths[8] = {
        "throw|short|anim|ground|player", "throw|short|anim|ground|object", "throw|short|anim|air|player",
        "throw|short|anim|air|object",    "throw|long|anim|ground|player",  "throw|long|anim|ground|object",
        "throw|long|anim|air|player",     "throw|long|anim|air|object",
    };
    // The table index is a sum of three choices: 2 for air, 4 for long and 1 for an object target.
    // A long throw in the air at an object gives 2 + 4 + 1 = 7, the last entry, so the order of
    // the table must not change on its own.
    return kPaths[(onGround ? 0 : 2) + (isShort ? 0 : 4) + (targetIsPlayer ? 0 : 1)];
}

CSymbol64 GetThrowAnimSymbol(bool onGround, bool targetIsPlayer, bool isShort)
{
    return CJson::PathSymbol(GetThrowAnimPath(onGround, targetIsPlayer, isShort));
}

// Empties the track only. The zone keeps the transform it was last given, and without keys
// UpdatePlatform skips its track branch.
void CQorCommon::StopPlatformTrack()
{
    platformTrackTime[0] = platformTrackTime[1] = 0.0f;
    platformKeys.Clear();
}

// The zone and the moved flag are left alone on a hosting client, but the tilt state goes back to
// rest in both cases. A running track is not stopped here, and the state's inverse inertia is
// kept.
void CQorCommon::ResetPlatform(SQorPlatformState* state)
{
    if (!IsHostingClient(flags))
    {
        flags &= ~kQorEnvPlatformMoved;
        if (CPhZone* zone = GetZone())
        {
            zone->transform.transform = CTransformRTS();
            zone->transform2.transform = CTransformRTS();
            zone->zoneFlags &= ~CPhZone::kZoneFlagMovingZone;
        }
    }
    // The rotation is stored as x, y, z, w, so this is the identity.
    state->rotation[0] = state->rotation[1] = state->rotation[2] = 0.0;
    state->rotation[3] = 1.0;
    state->springState = {0.0f, 0.0f, 0.0f};
    state->angularVelocity = {0.0f, 0.0f, 0.0f};
    UpdateGravityDirection();
}

// Runs one step in one of two modes: a track plays when maxTilt is exactly zero, keys exist and
// the start time is reached; a positive maxTilt with a non-zero dt runs the balance board. The
// optional key receives the key at the start of the current segment, and is not written when no
// segment plays.
void CQorCommon::UpdatePlatform(SQorPlatformState* state, const SQorPlatformSettings& settings, f32 dt, f32 time,
                                SQorPlatformKey* key)
{
    // Cleared first, so after the call the flag tells whether this very step moved the platform.
    flags &= ~kQorEnvPlatformMoved;
    CPhZone* zone = GetZone();
    const bool hosting = IsHostingClient(flags);
    // A hosting client still advances the track or tilt state and sets the moved flag, but leaves
    // the zone's transform to others.
    const bool writes = zone != nullptr && !hosting;
    if (zone != nullptr)
    {
        // Fixed pieces keep their world pose while the zone moves.
        CTransform inverse;
        // Taken from the transform the zone holds on entry, before either mode below writes a new
        // one. Only the x scale is used, as the inverse assumes a uniform scale.
        inverse.rotation = zone->transform.transform.rotation;
        inverse.translation = zone->transform.transform.translation;
        inverse.scale = zone->transform.transform.scale.x;
        inverse.Invert();
        GetRootEntityTable().ForEach(
            [&](u64, SQorEntity& entity)
            {
                if (!PathHasComponent(entity.category, "fixed") || (hosting && (entity.flags & 1u) != 0))
                    return;
                CTransform reference = inverse;
                CTransform spawn;
                spawn.rotation = entity.spawnRotation;
                spawn.translation = entity.spawnPosition;
                spawn.scale = 1.0f;
                // Zone inverse combined with spawn pose gives the spawn pose in the zone's own
                // coordinates, so applying the zone's transform leads back to the spawn pose.
                reference.PostMultiply(spawn);
                for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
                    if (CPhBody* body = it.Body())
                    {
                        body->placement = reference;
                        body->params.stateFlags |= CPhBody::kStateTouched;
                        body->sleepTimer = body->restTimer = 0;
                        // Matches the new placement, so that the two orientations show no turn
                        // between them.
                        body->previousOrientation = reference.rotation;
                    }
            });
    }

    const u64 n = platformKeys.Count();
    if (settings.maxTilt == 0.0f && n != 0 && time >= platformTrackTime[0])
    {
        // Before the start time the keys are kept and wait; this branch is not entered until then.
        const f32 start = platformTrackTime[0];
        const f32 duration = platformTrackTime[1];
        // The setters accept durations shorter than 0.001, but such a track is dropped here on its
        // first step without being played.
        if (duration < 0.001f || time >= start + duration)
            StopPlatformTrack();
        else
        {
            // There are as many segments as keys, so the last key is held for a whole segment.
            // With 4 keys over 2 seconds a segment lasts 0.5: at 1.25 the platform is halfway
            // between keys 2 and 3, and from 1.5 to the end it rests on key 3.
            const f32 segment = duration / static_cast<f32>(n);
            const f32 position = std::floor((time - start) / segment);
            // Rounding can put time just short of the end into key n: the last key is n - 1.
            const u64 k = position >= static_cast<f32>(n - 1) ? n - 1 : static_cast<u64>(position);
            const u64 next = k + 1 < n ? k + 1 : k;
            const f32 f = ClampOrLow(((time - start) - static_cast<f32>(k) * segment) / segment, 0.0f, 1.0f);
            const SQorPlatformKey& a = platformKeys[k];
            const SQorPlatformKey& b = platformKeys[next];
            if (writes)
            {
                CTransformRTS& target = zone->transform.transform;
                target.translation = a.position * (1.0f - f) + b.position * f;
                QuatSlerp(&target.rotation, f, a.rotation, b.rotation);
                target.scale = {1.0f, 1.0f, 1.0f};
                zone->zoneFlags |= CPhZone::kZoneFlagMovingZone;
            }
            flags |= kQorEnvPlatformMoved;
            if (key != nullptr)
                *key = a;
        }
        if (!hosting)
        {
            // Also reached on the step that ends the track. The keys are empty by then, so the
            // players' bodies stop following at once.
            const bool active = !platformKeys.IsEmpty();
            for (u64 slot = 0; slot < 8; ++slot)
                if (SQorEntity* form = GetPlayerEntity(slot))
                    SetBodyPlatformFollow(PhGetBody(form->GetRootBodyHandle()), active);
        }
    }
    else if (settings.maxTilt > 0.0f && std::fabs(dt) > kEps21)
    {
        // A step with no time gives no tilt response to divide: the state stays and the zone is not written.
        CVector3 response;
        // The response is an angle gained over the step, which is why it is divided by dt before
        // joining the angular velocity.
        GetTiltResponse(&response, state->inverseInertia, state->rotation, settings.torqueScale, dt);
        f64 w[3] = {state->angularVelocity.x + f64(response.x) / dt, state->angularVelocity.y + f64(response.y) / dt,
                    state->angularVelocity.z + f64(response.z) / dt};
        f64 spring[3] = {state->springState.x, state->springState.y, state->springState.z};
        const f64 c = settings.springRate;
        // A very large rate stops the motion outright. An infinite one would otherwise multiply a
        // zero exponential by infinity below and give NaN.
        if (std::fabs(1.0 / c) <= kEps21)
            w[0] = w[1] = w[2] = spring[0] = spring[1] = spring[2] = 0.0;
        else
        {
            // Closed-form step of a critically damped spring that draws the angular velocity to
            // zero, with spring as its rate of change. Being exact, it does not blow up on long
            // steps. With c = 0.5, w = 1, spring = 0 and dt = 0.1: k = 1, q = 0.1, e is about
            // 0.905, so w becomes about 0.995 and spring about -0.09.
            const f64 k = 2.0 * c;
            const f64 e = std::exp(-k * dt);
            for (u32 i = 0; i < 3; ++i)
            {
                const f64 q = (k * w[i] + spring[i]) * dt;
                spring[i] = e * (spring[i] - k * q);
                w[i] = e * (w[i] + q);
            }
        }
        const CQuaternionD old = {state->rotation[0], state->rotation[1], state->rotation[2], state->rotation[3]};
        const f64 step[3] = {w[0] * dt, w[1] * dt, w[2] * dt};
        CQuaternionD turned = Normalised(Multiply(FromRotationVector(step), old));
        f64 r[9];
        Rows(turned, r);
        // r[4] is the vertical part of the platform's up axis, so its arc cosine is the tilt. The
        // clamp is needed because rounding can push it just past 1, where acos returns NaN.
        const f64 theta = std::acos(r[4] < -1.0 ? -1.0 : (r[4] > 1.0 ? 1.0 : r[4]));
        const f64 limit = f64(settings.maxTilt) * 3.14159265358979323846 / 180.0;
        if (theta > limit)
        {
            // The up axis crossed with the vertical gives the axis that tilts the platform back,
            // scaled to the excess angle. Leaning 30 degrees towards +x with a limit of 20 gives a
            // turn of 10 degrees about +z. Exactly upside down, side is zero and no axis exists,
            // so no turn is made.
            const f64 side = std::sqrt(r[3] * r[3] + r[5] * r[5]);
            const f64 s = side > 0.0 ? (theta - limit) / side : 0.0;
            const f64 v[3] = {-r[5] * s, 0.0, r[3] * s};
            // The tilt-back axis through the platform's inverse inertia taken to its own axes and back.
            f64 n[9];
            for (u32 i = 0; i < 3; ++i)
                for (u32 j = 0; j < 3; ++j)
                {
                    f64 sum = 0.0;
                    for (u32 a = 0; a < 3; ++a)
                        for (u32 b = 0; b < 3; ++b)
                            sum += r[a * 3 + i] * state->inverseInertia[a * 3 + b] * r[b * 3 + j];
                    n[i * 3 + j] = sum;
                }
            f64 u[3];
            for (u32 i = 0; i < 3; ++i)
                u[i] = n[i * 3] * v[0] + n[i * 3 + 1] * v[1] + n[i * 3 + 2] * v[2];
            const f64 length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            if (length > kEps52)
            {
                // Only the direction of u is used; the angle stays the excess over the limit.
                const f64 back[3] = {u[0] / length * (theta - limit), u[1] / length * (theta - limit),
                                     u[2] / length * (theta - limit)};
                turned = Normalised(Multiply(FromRotationVector(back), turned));
            }
            // An uneven inertia turns the axis away from the tilt's own: what is left over the limit goes back
            // about the tilt axis itself, so the limit holds.
            Rows(turned, r);
            const f64 left = std::acos(r[4] < -1.0 ? -1.0 : (r[4] > 1.0 ? 1.0 : r[4])) - limit;
            const f64 across = std::sqrt(r[3] * r[3] + r[5] * r[5]);
            if (left > 0.0 && across > 0.0)
            {
                const f64 rest[3] = {-r[5] / across * left, 0.0, r[3] / across * left};
                turned = Normalised(Multiply(FromRotationVector(rest), turned));
            }
        }
        // The turn really made in this step, limit included. Taking the velocity from it keeps
        // speed that the limit stopped from building up in the state.
        const CQuaternionD relative = Multiply(turned, {-old.x, -old.y, -old.z, old.w});
        f64 moved[3];
        // A quaternion and its negative are the same rotation. Choosing the one with w not
        // negative gives the shorter way round, and so no false velocity of nearly a full turn per
        // step.
        QuatToRotationVectorD(relative.w < 0.0 ? CQuaternionD{-relative.x, -relative.y, -relative.z, -relative.w}
                                               : relative,
                              moved);
        state->angularVelocity = {f32(moved[0] / dt), f32(moved[1] / dt), f32(moved[2] / dt)};
        state->springState = {f32(spring[0]), f32(spring[1]), f32(spring[2])};
        Rows(turned, r);
        CQuaternionD pulled;
        // A pull of 0 leaves the tilt as it is and 1 sets the platform upright at once. It comes
        // after the angular velocity is stored, so the pull does not count as motion.
        QuatSlerpD(&pulled, ClampOrLow(settings.uprightPull, 0.0f, 1.0f), turned, {0.0, 0.0, 0.0, 1.0});
        state->rotation[0] = pulled.x;
        state->rotation[1] = pulled.y;
        state->rotation[2] = pulled.z;
        state->rotation[3] = pulled.w;
        if (writes)
        {
            CTransformRTS& target = zone->transform.transform;
            target.rotation = {f32(pulled.x), f32(pulled.y), f32(pulled.z), f32(pulled.w)};
            const CVector3 p = platformPivot;
            target.translation = {f32(p.x - (p.x * r[0] + p.y * r[3] + p.z * r[6])),
                                  f32(p.y - (p.x * r[1] + p.y * r[4] + p.z * r[7])),
                                  f32(p.z - (p.x * r[2] + p.y * r[5] + p.z * r[8]))};
            zone->zoneFlags |= CPhZone::kZoneFlagMovingZone;
        }
        flags |= kQorEnvPlatformMoved;
    }
    else if (!(settings.maxTilt > 0.0f))
        state->angularVelocity = {0.0f, 0.0f, 0.0f};
    // Done on every path, including steps that did not move the platform.
    UpdateGravityDirection();
}
} // namespace NZyrEngine
