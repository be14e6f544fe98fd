// The client's drive of one network-smoothed body. The last two received states are blended over the interval
// between them (a cubic along both states' velocities while interpolating; toward the simulated pose by the blend
// weight once the interval is over), the body's simulated pose and velocity are compared with the blend through
// tolerance windows that follow the quantisation steps, and the body is pulled toward it: differences inside a
// window stay with the local simulation, larger ones are corrected by the blend weight, and rotation errors of a
// quarter turn or more at once. The pose correction is a rigid move of the whole body (and, for the root, of the
// entity's other bodies and its children's), so the body's own deformation is kept.
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/interpolation.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kBodyPoseExempt = 0x2000000;

enum EWindow : u32
{
    kWindowPosition,
    kWindowRotation,
    kWindowVelocity,
    kWindowAngular,
};

// out[i] = from[i] (1 - t) + to[i] t over the 23 reals.
void BlendStates(SQorMotionState* out, f32 t, const SQorMotionState& from, const SQorMotionState& to)
{
    f32 a[23], b[23], r[23];
    std::memcpy(a, &from, sizeof(a));
    std::memcpy(b, &to, sizeof(b));
    for (u32 i = 0; i < 23; ++i)
        r[i] = a[i] * (1.0f - t) + b[i] * t;
    std::memcpy(out, r, sizeof(r));
}

// value pulled toward the window [target - width / 2, target + width / 2]: not at all inside it, by
// min((distance / width)^2, 1) x strength of the way to its nearest edge outside.
f32 WindowPull(f32 value, f32 target, f32 width, f32 strength)
{
    if (!(width > 0.0f))
        return value;
    const f32 half = width * 0.5f;
    const f32 n = QorClamp(value, target - half, target + half);
    const f32 r = std::fabs(n - value) / width;
    const f32 g = (r * r < 1.0f ? r * r : 1.0f) * strength;
    return value + g * (n - value);
}

CVector3 Pull(const CVector3& value, const CVector3& target, f32 width, f32 strength)
{
    return {WindowPull(value.x, target.x, width, strength), WindowPull(value.y, target.y, width, strength),
            WindowPull(value.z, target.z, width, strength)};
}

CVector4 QuatOf(const CVector3& rotationVector)
{
    CVector4 q;
    QuatFromRotationVector(&q, rotationVector);
    return q;
}

CVector4 Mul(const CVector4& a, const CVector4& b)
{
    CVector4 q;
    QuatMultiply(&q, a, b);
    return q;
}

CVector4 Slerp(const CVector4& a, const CVector4& b, f32 t)
{
    CVector4 q;
    QuatSlerp(&q, t, a, b);
    return q;
}

CVector3 Rotate(const CVector3& v, const CMatrix34& m)
{
    CMatrix33 r;
    std::memcpy(r.m, m.m, sizeof(r.m));
    CVector3 out = v;
    out.MulMatrix33(r);
    return out;
}

CVector3 Clamp3(const CVector3& v, const CVector3& a, const CVector3& b)
{
    auto one = [](f32 x, f32 p, f32 q) { return QorClamp(x, p < q ? p : q, p < q ? q : p); };
    return {one(v.x, a.x, b.x), one(v.y, a.y, b.y), one(v.z, a.z, b.z)};
}

// Moves every particle of body rigidly: rotated by turn about the origin, then moved by shift.
void MoveRigidly(CPhBody* body, const CVector4& turn, const CVector3& shift)
{
    if (body == nullptr || body->IsFixed() || (body->params.stateFlags & kBodyPoseExempt) != 0)
        return;
    auto move = [&](const CVector3& p)
    {
        CVector3 r;
        QuatRotateVector(&r, p, turn);
        return r + shift;
    };
    for (u64 i = 0; i < body->positions.Count(); ++i)
        body->positions[i] = move(body->positions[i]);
    body->centre = move(body->centre);
    body->referenceCentre = body->centre;
    body->orientation = Mul(turn, body->orientation);
    QuatNormalize(&body->orientation);
}
// Whether another body of the entity takes the root's pose correction: it ranks below the root (its compound
// priority strictly lower) and is a player's, or its collision category matches the environment's character mask
// (a category with bit 31 set matches when it shares no bit with the mask).
bool FollowsRoot(const CPhBody& other, const CPhBody& root, const SQorEntity& entity)
{
    if (!(other.compoundPriority < root.compoundPriority))
        return false;
    if (entity.playerSlot < 8)
        return true;
    const u32 mask = entity.environment->characterCollisionMask;
    const u32 category = other.collisionCategory;
    return (category & 0x80000000u) != 0 ? (category & mask) == 0 : (category & mask) != 0;
}
} // namespace

CVector3 SQorMotionTarget::Drive(SQorEntity* entity, f32 dt)
{
    CPhBody* body = PhGetBody(this->body);
    if (body == nullptr || entity == nullptr || entity->environment == nullptr)
        return {SQorEntity::kInfinity, SQorEntity::kInfinity, SQorEntity::kInfinity};
    const bool isRoot = body->self.IsSameItem(entity->GetRootBodyHandle());
    SQorEnvironment* environment = entity->environment;
    const CPhZone* zone = body->Zone();
    CMatrix34 M = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CVector4 zoneRotation = kQuatIdentity;
    if (zone != nullptr)
    {
        Matrix34FromTransformRTS(&M, zone->transform.transform);
        zoneRotation = zone->transform.transform.rotation;
    }
    CMatrix34 inverse;
    CMatrix34::Inverse(M, &inverse);

    CVector3 bodyPosition = body->centre;
    bodyPosition.MulMatrix34(M);
    const CVector4 bodyRotation = Mul(zoneRotation, body->orientation);
    CVector3 bodyRotationVector = QuatToRotationVector(bodyRotation);
    const CVector3 bodyVelocity = Rotate(body->linearVelocity, M);
    const CVector3 bodyAngular = Rotate(body->GetAngularVelocity(), M);

    const f32 I = entity->updateInterval;
    const f32 E = elapsed;
    const f32 b = (I != 0.0f && I < E) ? I * entity->blendWeight / E : entity->blendWeight;
    const f32 c = QorClamp((E + dt) / I, 0.0f, 1.0f);
    BlendStates(&current, c, previous, newest);

    if (I != 0.0f)
    {
        if (I >= E)
        {
            const f32 s = I * c;
            const f32 u = 1.0f - c;
            const CVector3 P0 = previous.position, V0 = previous.velocity;
            const CVector3 P1 = newest.position, V1 = newest.velocity;
            current.position = (P0 * u + (P0 + V0 * s) * c) * u + ((P1 - V1 * s) * u + P1 * c) * c;
            const CVector4 R0 = QuatOf(previous.orientation), R1 = QuatOf(newest.orientation);
            const CVector4 a = Slerp(R0, Mul(QuatOf(previous.angularVelocity * s), R0), c);
            const CVector4 e = Slerp(Mul(QuatOf(newest.angularVelocity * -s), R1), R1, c);
            current.orientation = QuatToRotationVector(Slerp(a, e, c));
        }
        else
        {
            current.position = bodyPosition * (1.0f - b) + current.position * b;
            const CVector4 from = Mul(QuatOf(bodyAngular * (b * dt)), bodyRotation);
            current.orientation = QuatToRotationVector(Slerp(from, QuatOf(current.orientation), b));
        }
    }

    const SQorNetworkQuanta& q = environment->networkQuanta;
    const f32 finest[4] = {q.pos[0], q.ori[0], q.vel[0], q.avl[0]};
    const f32 steps[4] = {current.positionStep, current.orientationStep, current.velocityStep, current.angularStep};
    SQorEnvironment* client = environment->GetClient();
    const f32 springTime =
        client != nullptr && client->clientClock != nullptr ? client->clientClock->GetQuantizationSpring() : 0.0f;
    for (u32 k = 0; k < 4; ++k)
    {
        const f32 h = (1.0f - b) * finest[k] + b * steps[k];
        if (steps[k] > windows[k])
            windowVelocities[k] = 0.0f;
        if (h > windows[k])
            windows[k] = h;
        else
            SpringStep(&windows[k], h, &windowVelocities[k], springTime, dt);
    }

    const f32 r = Length(bodyRotationVector);
    if (r > kQorTiny)
    {
        const CVector3 alternative = bodyRotationVector - bodyRotationVector * (2.0f * kPi / r);
        if (Length(alternative - current.orientation) < Length(bodyRotationVector - current.orientation))
            bodyRotationVector = alternative;
    }
    const f32 error = Length(bodyRotationVector - current.orientation);
    const f32 B = QorClamp((error - kPi / 4.0f) * (4.0f / kPi), 0.0f, 1.0f);
    const f32 bR = (1.0f - B) * b + B;

    CVector3 targetPosition = Pull(bodyPosition, current.position, windows[kWindowPosition], b);
    const CVector3 targetRotationVector =
        Pull(bodyRotationVector, current.orientation, windows[kWindowRotation], bR);
    const CVector3 worldTarget = targetPosition;
    targetPosition.MulMatrix34(inverse);
    const CVector4 targetRotation = Mul(QuatConjugate(zoneRotation), QuatOf(targetRotationVector));
    CVector4 turn = Mul(targetRotation, QuatConjugate(body->orientation));
    QuatNormalize(&turn);
    CVector3 turnedCentre;
    QuatRotateVector(&turnedCentre, body->centre, turn);
    const CVector3 shift = targetPosition - turnedCentre;
    MoveRigidly(body, turn, shift);

    const CVector3 pulled = Pull(bodyVelocity, current.velocity, windows[kWindowVelocity], b) * (0.9f * (1.0f - b) + b);
    const CVector3 clamped = Clamp3(pulled, previous.velocity, newest.velocity);
    const CVector3 velocity = clamped * (1.0f - b) + pulled * b;
    CVector3 spin = Pull(bodyAngular, current.angularVelocity, windows[kWindowAngular], b);
    const f32 m = Length(spin);
    if (m > 0.0f)
        spin = spin * (((1.0f - b) * std::atan(m) + b * m) / m);
    const CVector3 spinClamped = Clamp3(spin, previous.angularVelocity, newest.angularVelocity);
    const CVector3 angular = spinClamped * (1.0f - b) + spin * b;
    if (!body->IsFixed() && (body->params.stateFlags & kBodyPoseExempt) == 0)
    {
        body->SetRigidVelocity(Rotate(angular, inverse), body->centre, Rotate(velocity, inverse), 1.0f);
        body->UpdateLinearVelocity();
    }

    if (isRoot)
    {
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            CPhBody* other = it.Body();
            if (other != nullptr && other != body && FollowsRoot(*other, *body, *entity))
                MoveRigidly(other, turn, shift);
        }
        for (const u64 id : entity->children)
        {
            const SQorEntity* child = environment->FindEntity(id);
            if (child == nullptr ||
                (child->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0)
                continue;
            for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
                MoveRigidly(it.Body(), turn, shift);
        }
        entity->contactOffset = current.contactValue;
        entity->groundPoint = current.contactPosition;
        const f32 nl = Length(current.contactNormal);
        entity->groundNormal = nl > kQorTiny ? current.contactNormal * (1.0f / nl) : CVector3{0, 0, 0};
        // Without a received contact, or once the body has left it, a sweep along the motion may find a nearer one.
        CVector3 centre;
        f32 reach = 0.0f;
        body->GetBoundingSphere(&centre, &reach);
        reach *= body->scale;
        const f32 speed = Length(velocity);
        const bool away = Length(worldTarget - entity->groundPoint) > reach;
        if (((entity->flags & SQorEntity::kFlagContactPosition) == 0 || away) && speed > kQorTiny && reach > 0.0f)
        {
            const CVector3 direction = velocity * (1.0f / speed);
            CVector3 point, normal;
            if (entity->SweepFromRootBody(Rotate(direction * (2.0f * reach), inverse), &point, &normal,
                                          body->collisionCategory, body->collisionMask))
            {
                point.MulMatrix34(M);
                normal = Rotate(normal, M);
                if (Dot(normal, direction) < Dot(entity->groundNormal, direction))
                {
                    for (SQorMotionState* state : {&current, &previous, &newest})
                    {
                        state->contactPosition = point;
                        state->contactNormal = normal;
                    }
                    entity->groundPoint = point;
                    entity->groundNormal = normal;
                }
            }
        }
    }
    elapsed = E + dt;
    return body->centre;
}
} // namespace NZyrEngine
