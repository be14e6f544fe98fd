// The entity's simplified collision against its contact plane and the placement of an attached entity on its
// parent: where it sits (attachPosition, from the parent's extent toward it) and the pose its root body, model node
// and emitter then take there.
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "game/qorvale/game_links.h"
#include "json/json.h"
#include "nodes/model_node.h"
#include "nodes/node3d.h"
#include "physics/body_descriptor.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The spring rate of a shrinking parent extent.
constexpr f32 kExtentRate = 10.0f;

// Without an environment a setting reads as 0, the same default as a missing key.
f32 Setting(const SQorEnvironment* environment, const char* path)
{
    return environment != nullptr ? environment->commonConfig.GetCachedFloat(CJson::PathSymbol(path), 0.0f) : 0.0f;
}

// Moves particle p (previous position o) out of the plane (n, d) by the fraction x, then takes back the part of
// its sliding that friction (static fs, dynamic fd) holds; true when it touched the plane.
bool PlaneStep(CVector3& p, const CVector3& o, const CVector3& n, f32 d, f32 x, f32 fs, f32 fd)
{
    // Signed distance to the plane, negative below it. The inverted test also makes a NaN distance
    // count as no contact.
    const f32 m = Dot(n, p) - d;
    if (!(m < 0.0f))
        return false;
    p = p - n * (m * x);
    // How far the particle travelled toward the plane in this step: its old distance less its new
    // one, so going from 0.1 to -0.3 gives 0.4. A particle that was already moving outward has a
    // negative value and gets the push but no friction.
    const f32 a = Dot(n, o) - d - m;
    if (!(a >= 0.0f))
        return true;
    const CVector3 move = p - o;
    const CVector3 t = move - n * Dot(n, move);
    const f32 c = Length(t);
    if (c < kQorTiny)
        return true;
    // The friction limit grows with the approach a. A slide shorter than a * fs is held whole, and
    // the dynamic part a * fd is capped at the slide c, so friction can stop the sliding but not
    // reverse it.
    f32 f = a * fd;
    if (c < a * fs || f >= c)
        f = c;
    // Friction counts only for the share of the approach spent below the plane, -m / a. With m =
    // -0.3, a = 0.4, fs = 0.5, fd = 0.25 and a slide of 0.5, f is 0.1 and the factor 0.75 * 0.1 /
    // 0.5 = 0.15, so x = 1 takes back 0.075.
    const f32 factor = QorClamp(-m / a, 0.0f, 1.0f) * f / c;
    p = p - t * (factor * x);
    return true;
}

// The particle's position at the start of the step (its current one when the body keeps none).
CVector3 Previous(const CPhBody& body, u64 i)
{
    return i < body.sweepStart.Count() ? body.sweepStart[i] : body.positions[i];
}
} // namespace

// Builds one contact plane for the whole entity, corrects its awake bodies against it by the
// fraction x, then records whether the entity stands. The standing flag set at the end is read
// near the top of the next call, where it lets an attached entity use the sphere instead of the
// plane.
void SQorEntity::ApplySimpleCollision(f32 x)
{
    const SQorEntity* parent =
        attachParent != ~0ull && environment != nullptr ? environment->FindEntity(attachParent) : nullptr;
    const CPhBody* base = PhGetBody(parent != nullptr ? parent->GetRootBodyHandle() : GetRootBodyHandle());
    CVector3 n = groundNormal;
    if (base != nullptr && (flags & kFlagFullContact) == 0)
    {
        // Outside full contact the plane faces the base body's centre as seen from the ground
        // point. Closer than kQorTiny there is no usable direction, and groundNormal stays.
        const CVector3 toward = base->centre - groundPoint;
        const f32 length = Length(toward);
        if (length > kQorTiny)
            n = toward * (1.0f / length);
    }
    // The plane passes through groundPoint; for an attached entity it is shifted along n by the
    // attachment distance.
    f32 d = Dot(n, groundPoint) + (parent != nullptr ? Setting(environment, "contact|attach_dist") : 0.0f);
    bool touched = false;
    const f32 radiusScale = Setting(environment, "contact|attach_radmul");
    const bool sphere = parent != nullptr && base != nullptr && (flags & kFlagStanding) != 0 && radiusScale != 0.0f;

    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || !CanSimplifyBody(body) || body->IsAsleep())
            continue;
        const u64 count = body->GetParticleCount();
        if (sphere)
        {
            const f32 r = radiusScale * base->scale;
            // Places the sphere's centre so that Dot(n, q) = d + r, which makes the sphere rest on
            // the plane. With d = 0, r = 2 and the base centre at height 5, q ends up at height 2.
            const CVector3 q = base->centre + n * (r - (Dot(n, base->centre) - d));
            for (u64 i = 0; i < count; ++i)
            {
                CVector3& p = body->positions[i];
                const CVector3 out = q - p;
                const f32 length = Length(out);
                if (!(length > r))
                    continue;
                // The sphere holds particles inside it: one that is farther than r from q meets
                // the tangent plane whose normal points back to q. Its distance to that plane is r
                // - length, negative outside, so PlaneStep can be reused unchanged.
                const CVector3 normal = out * (1.0f / length);
                touched |= PlaneStep(p, Previous(*body, i), normal, Dot(q, normal) - r, x, body->staticFriction,
                                     body->dynamicFriction);
            }
            continue;
        }
        if (body->IsKinematicWithRadius())
        {
            if (LengthSquared(body->linearVelocity) == 0.0f)
                continue;
            // A kinematic body moves as one piece, so the particle that needs the largest lift
            // decides for all of them and the shape is kept. Each one should clear the plane by
            // half the particle radius.
            const f32 r = body->params.kinematicDescriptor->particleRadius;
            f32 e = -SQorEntity::kInfinity;
            for (u64 i = 0; i < count; ++i)
            {
                const f32 need = r * 0.5f - (Dot(n, body->positions[i]) - d);
                e = need > e ? need : e;
            }
            e *= x;
            // A body without particles leaves e at minus infinity, which this test rejects along
            // with NaN and overflow.
            if (e > 0.0f && std::isfinite(e))
            {
                body->Displace(n * e, false);
                touched = true;
            }
            continue;
        }
        for (u64 i = 0; i < count; ++i)
            touched |= PlaneStep(body->positions[i], Previous(*body, i), n, d, x, body->staticFriction,
                                 body->dynamicFriction);
    }
    // Only a touched plane that faces against gravity counts as ground. A wall or ceiling contact,
    // or no contact at all, clears the flag.
    if (touched && environment != nullptr && Dot(environment->gravityDir, n) < 0.0f)
    {
        flags |= kFlagStanding;
        upVector = n;
        upVelocity = {0.0f, 0.0f, 0.0f};
    }
    else
        flags &= ~kFlagStanding;
}

void SQorEntity::PlaceAttachment(const SQorEntity& parent, f32 dt)
{
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    const CPhBody* base = PhGetBody(parent.GetRootBodyHandle());
    if (root == nullptr || base == nullptr)
        return;
    // The centre must be refreshed first, since the offset to the parent is measured from it.
    root->UpdateCentre();
    const CVector3 offset = root->centre - base->centre;
    const f32 e = Length(offset);
    // Coincident centres give no direction: the placement stays where it was.
    if (!(e > kQorTiny))
        return;
    const CVector3 u = offset * (1.0f / e);
    CVector3 local;
    QuatRotateVector(&local, offset, QuatConjugate(base->orientation));
    const CVector3 v = local * (1.0f / Length(local));

    f32 far = -SQorEntity::kInfinity;
    const SPhVec3Span rest = base->ActiveRestLayout();
    for (u64 i = 0; i < rest.count; ++i)
    {
        const f32 along = Dot(rest.At(i), u);
        far = along > far ? along : far;
    }
    f32 extent = -SQorEntity::kInfinity;
    for (u64 i = 0; i < base->GetParticleCount(); ++i)
    {
        const f32 along = Dot(base->positions[i] - base->centre, v);
        extent = along > extent ? along : extent;
    }
    // The extent grows at once but shrinks gradually. Growth drops the spring velocity, so a later
    // shrink starts from rest, and a step of practically no time keeps the old value.
    if (extent > attachExtent)
        attachExtentVelocity = 0.0f;
    else if (std::fabs(dt) <= kQorZeroTime)
        extent = attachExtent;
    else
    {
        // Exact step of a critically damped spring, so the result does not overshoot through large
        // steps. Going from 2 toward 1 at rest with dt = 0.1 gives h = 2.718 and k = 1, hence a
        // velocity of about -3.68 and an extent of about 1.74.
        const f32 h = std::exp(kExtentRate * dt);
        const f32 k = ((attachExtent - extent) * kExtentRate + attachExtentVelocity) * dt;
        attachExtentVelocity = (attachExtentVelocity - kExtentRate * k) / h;
        extent = (attachExtent - extent + k) / h + extent;
    }
    attachExtent = extent;
    const f32 reach = extent + e - far;
    if (std::isfinite(reach))
        attachPosition = base->centre + v * reach;
}

// parentRotation is both input and output: it comes back as the attached entity's own normalised
// rotation, ready to serve as the parent rotation of whatever hangs below it.
void SQorEntity::SetAttachedPose(CVector4* parentRotation, const CMatrix34& frame, const CVector4& frameRotation)
{
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr)
        return;
    CVector4 R;
    QuatMultiply(&R, *parentRotation, attachRotation);
    QuatNormalize(&R);
    *parentRotation = R;
    // The body frame sits at P = attachPosition - R (attachScale localCentre - attachPivot), which puts the centre
    // on attachPosition + R attachPivot.
    const CVector3 v = localCentre * attachScale - attachPivot;
    CVector3 turned;
    QuatRotateVector(&turned, v, R);
    const CVector3 P = attachPosition - turned;
    if (attachScale != root->scale)
    {
        root->MarkTouched();
        if (!root->IsFixed() && root->scale > 0.0f && attachScale > 0.0f)
        {
            // Mass follows volume, so doubling the scale multiplies it by 8. Fixed bodies and
            // non-positive scales keep their mass, and the inverse is rebuilt to stay in step with
            // it.
            const f32 ratio = attachScale / root->scale;
            root->params.mass *= ratio * ratio * ratio;
            root->params.inverseMass = root->params.mass > 0.0f ? 1.0f / root->params.mass : 0.0f;
        }
        root->scale = attachScale;
    }
    CVector3 centre;
    QuatRotateVector(&centre, localCentre * attachScale, R);
    // The body is moved by its centre, so the rotated and scaled local centre is added back to the
    // frame origin P.
    root->MoveToPose(P + centre, R, 1.0f, false);

    CVector4 shown;
    QuatMultiply(&shown, frameRotation, R);
    const CVector3 scale = {attachScale, attachScale, attachScale};
    if (const CModel* scene = GetSceneModel())
        if (auto* node = static_cast<CNode3D*>(scene->GetParent()))
        {
            // The node takes the frame origin P while the emitter below takes attachPosition
            // itself; both go through the same frame and share one rotation and scale.
            CVector3 at = P;
            at.MulMatrix34(frame);
            node->SetPosition(at);
            node->SetRotation(shown);
            node->SetScale(scale);
        }
    if (soundEmitter != nullptr)
    {
        CVector3 at = attachPosition;
        at.MulMatrix34(frame);
        soundEmitter->SetPosition(at);
        soundEmitter->SetRotation(shown);
        soundEmitter->SetScale(scale);
    }
}
} // namespace NZyrEngine
