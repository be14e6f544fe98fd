// An entity's post-physics update. For a ground-filtered entity the root body's contacts of the step condense into
// one contact summary (normal, point, plane offset and the mix of its three sources: the actual contact, a
// predicted contact from the mesh triangles ahead, and a look-ahead sweep); then the ground probe, the sharing with
// attached children, the up vector, the contact fade and the decal trail. Last the scene node and the
// "PlatformContact" and "Looking" nodes are placed.
#include "game/qorvale/deformation/qor_decals.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/geometry.h"
#include "numerics/interpolation.h"
#include "nodes/model_node.h"
#include "nodes/node3d.h"
#include "physics/compound.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"
#include "physics/zone_triangle_query.h"

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Bits of a body's params.stateFlags. The first admits a root body to the contact summary; the
// second is copied from the root to the bodies of attached children.
constexpr u32 kBodySummary = 0x10000;
constexpr u32 kBodyGravity = 0x10;
// The trail has no flag of its own: it is laid when this flag is set, the entity stands and a
// shockwave object exists.
constexpr u64 kFlagTrail = SQorEntity::kFlagShockwave;
constexpr u64 kFlagProbeHit = 1ull << 13;
constexpr f32 kUnitTolerance = 4.76837158203125e-7f; // 2^-21
constexpr f32 kAlmostOne = 0.9999999f;

// Vectors too short to have a direction become zero instead of being divided by almost nothing.
// Callers rely on this and test the result for zero length.
CVector3 Normalised(const CVector3& v)
{
    const f32 l = Length(v);
    return l > kQorTiny ? v * (1.0f / l) : CVector3{0.0f, 0.0f, 0.0f};
}

// Packs the share w / total into the upper half of a byte: none gives 128, half gives 192, and the
// whole would give 256 and is capped at 255. The total must not be zero.
u32 EncodeWeight(f32 w, f32 total)
{
    const f32 e = std::trunc((0.5f * w / total + 0.5f) * 255.5f + 0.5f);
    return e < 255.0f ? static_cast<u32>(e) : 255u;
}

void SetFlag(u64* flags, u64 bit, bool on)
{
    *flags = on ? (*flags | bit) : (*flags & ~bit);
}

// The rotation turning from onto to; the half turn about fallback when they are opposite.
CVector4 TurnOnto(const CVector3& from, const CVector3& to, const CVector4& halfTurn)
{
    // Opposite vectors leave the turning axis undefined, so the caller supplies one. The threshold
    // presumes that both vectors have unit length.
    if (Dot(from, to) < -kAlmostOne)
        return halfTurn;
    CVector4 q;
    QuatFromToRotation(&q, from, to);
    return q;
}

// The triangles near a sphere, averaged into a contact: weight-summed points and normals of those triangles that
// face the sphere's centre within its radius.
struct SPrediction
{
    const CPhZone* zone = nullptr;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    f32 radius = 0.0f;
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    f32 weight = 0.0f;
    // The body being predicted, so that its own triangles do not count as contacts.
    const CPhBody* self = nullptr;
};

// Called by PhQueryTriangles for each candidate; adds its share to the sums that PredictContact
// divides by the weight afterwards.
void VisitTriangle(void* context, u16 bodyIndex, u16 triangle)
{
    auto* p = static_cast<SPrediction*>(context);
    const CPhBody* body = p->zone->bodies.At(bodyIndex);
    if (body == nullptr || body == p->self || triangle >= body->triangleShapes.Count())
        return;
    const SPhTriangleShape& shape = body->triangleShapes[triangle];
    // The corners are relative to the zone's reference point, which is added to bring them into
    // the space of the sphere's centre.
    const CVector3 ref = p->zone->referencePoint;
    const CVector3 a = shape.corner[0] + ref, b = shape.corner[1] + ref, c = shape.corner[2] + ref;
    // Only triangles that face the sphere's centre count, each by how near its closest point lies.
    const CVector3 n = Normalised(Cross(b - a, c - a));
    if (LengthSquared(n) == 0.0f || Dot(p->centre - a, n) < 0.0f)
        return;
    CVector3 q;
    i32 region = 0;
    ClosestPointOnTriangle(&q, p->centre, a, b, c, &region);
    const f32 d = Length(p->centre - q);
    if (d > p->radius)
        return;
    // Falls linearly from 1 at the centre to 0 at the radius: with radius 2, a triangle 0.5 away
    // weighs 0.75.
    const f32 w = 1.0f - d / p->radius;
    p->point = p->point + q * w;
    p->normal = p->normal + n * w;
    p->weight += w;
}

// Predicted contact of body over dt: its bounding sphere moved and grown by half its step's displacement.
bool PredictContact(const CPhBody* body, f32 dt, CVector3* point, CVector3* normal, f32* weight)
{
    CPhZone* zone = body->Zone();
    if (zone == nullptr)
        return false;
    CVector3 centre;
    f32 radius = 0.0f;
    body->GetBoundingSphere(&centre, &radius);
    // Half the step's path moves the centre and also widens the sphere, so both ends of the step
    // are covered. Radius 1 moving 2 units becomes radius 2 centred 1 unit ahead, reaching from -1
    // to 3. Growth stops at 10 units, which bounds the query for very fast bodies.
    const CVector3 half = body->linearVelocity * (dt * body->params.timeScale * 0.5f);
    const f32 grow = Length(half);
    SPrediction p;
    p.zone = zone;
    p.centre = centre + half;
    p.radius = radius + (grow < 10.0f ? grow : 10.0f);
    p.self = body;
    // Written as a negation so that a NaN radius is rejected as well; an infinite radius or centre
    // would make the query meaningless.
    if (!(p.radius > 0.0f) || !std::isfinite(p.radius) || !std::isfinite(Length(p.centre)))
        return false;
    u64 handed = 0;
    constexpr u32 kGrids = CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping;
    ErrCode code = PhQueryTriangles(zone, SPhDop18::FromSphere(p.centre, p.radius), {&VisitTriangle, &p}, kGrids,
                                    body->collisionCategory, body->collisionMask, &handed);
    // The query's error is dropped without a report; the triangles visited so far decide the
    // outcome through the weight.
    ReleaseError(&code);
    const CVector3 n = Normalised(p.normal);
    // No triangle in reach, or normals that cancel each other, as between two facing walls, mean
    // no contact. The outputs are then left unwritten.
    if (!(p.weight > kQorTiny) || LengthSquared(n) == 0.0f)
        return false;
    *point = p.point * (1.0f / p.weight);
    *normal = n;
    *weight = p.weight;
    return true;
}

// Excludes the bodies of the entity (the context) from a cast.
int NotOwnBody(void** context, const CPhBody* body)
{
    const auto* entity = static_cast<const SQorEntity*>(*context);
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (it.Body() == body)
            return 0;
    return 1;
}
// The surface of the hit triangle, named by the hit body's table, when the body's owner entity resolves and has a
// physics instance; the empty symbol otherwise.
CSymbol64 SurfaceOfHit(SQorEnvironment* environment, const CPhBody* body, const SPhFeatureRef& feature)
{
    if (body == nullptr || feature.kind != SPhFeatureRef::kKindTriangle || feature.index >= body->triangleSurfaces.Count())
        return CSymbol64();
    const SQorEntity* owner = environment->FindEntity(body->ownerWord);
    if (owner == nullptr || owner->GetPhysicsLists().bodies == nullptr)
        return CSymbol64();
    return body->triangleSurfaces[feature.index];
}
} // namespace

// The contact summary comes first, since the node placement below reads the probe point and normal
// it leaves behind. zoneMatrix and zoneRotation carry poses from the zone's space into that of the
// nodes.
void SQorEntity::PostPhysicsUpdate(f32 dt, const CMatrix34& zoneMatrix, const CVector4& zoneRotation)
{
    UpdateContactSummary(dt, zoneMatrix, zoneRotation);
    // A server that is not also hosting needs the summary but places no nodes.
    if (environment == nullptr ||
        ((environment->flags & kQorEnvServer) != 0 && (environment->flags & kQorEnvHosting) == 0))
        return;
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr)
        return;
    // The pose goes to the model's parent node, not to the model itself, and that parent has to be
    // a CNode3D for the cast to hold.
    if (CModel* scene = GetSceneModel())
        if (auto* node = static_cast<CNode3D*>(scene->GetParent()))
        {
            CVector3 p = root->GetOrigin();
            p.MulMatrix34(zoneMatrix);
            CVector4 q;
            QuatMultiply(&q, zoneRotation, root->orientation);
            node->SetPosition(p);
            node->SetRotation(q);
            node->SetScale({root->scale, root->scale, root->scale});
        }
    // A probe normal that is not of unit length, such as the zero vector, describes no plane; the
    // node then stays where it was.
    if (nodeA != nullptr && std::fabs(Length(probeNormal) - 1.0f) <= 2.384185791015625e-7f)
    {
        // The point of the ground plane reached from the root's centre along gravity.
        CVector3 p = root->centre + environment->gravityDir * DistanceToGroundPlane();
        p.MulMatrix34(zoneMatrix);
        const CVector3 n = Normalised(probeNormal);
        CVector4 turn = kQuatIdentity;
        // A normal pointing straight down has no unique turn from +y, so the identity is kept.
        if (std::fabs(n.y + 1.0f) > kQorTiny)
            QuatFromToRotation(&turn, {0.0f, 1.0f, 0.0f}, n);
        CVector4 q;
        QuatMultiply(&q, zoneRotation, turn);
        nodeA->SetPosition(p);
        nodeA->SetRotation(q);
    }
    if (nodeB != nullptr)
    {
        const CVector3 f = Normalised(forward);
        const CVector3 s = Normalised(Cross(environment->gravityDir * -1.0f, f));
        const CVector3 u = Cross(s, f);
        CMatrix33 frame = {{s.x, s.y, s.z, u.x, u.y, u.z, f.x, f.y, f.z}};
        if (CMatrix33::Determinant(frame) < 0.5f)
            frame = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        CVector3 p = root->centre;
        p.MulMatrix34(zoneMatrix);
        CVector4 q;
        QuatFromMatrix33(&q, frame);
        nodeB->SetPosition(p);
        nodeB->SetRotation(q);
    }
}

// Three weights share the result: l for the actual contact, c for the predicted one and k for the
// sweep. N and P gather normals and points scaled by them. The probe then fills in a missing
// contact, the children receive the outcome, and the up vector, fade and trail follow from it.
void SQorEntity::UpdateContactSummary(f32 dt, const CMatrix34&, const CVector4&)
{
    // An attached entity computes nothing here; its parent hands it the contact through
    // ShareContactWithChildren.
    if (attachParent != ~0ull || environment == nullptr)
        return;
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    const CVector3 up = environment->gravityDir * -1.0f;
    if (root == nullptr || (flags & kFlagGroundFilter) == 0)
    {
        upVector = up;
        return;
    }
    prevRootCentre = rootCentre;
    rootCentre = root->centre;
    // Measured from how far the centre really moved since the last update; the body's own velocity
    // is used only when dt is too small to divide by.
    const CVector3 v = dt > kQorTiny ? (rootCentre - prevRootCentre) * (1.0f / dt) : root->linearVelocity;
    const bool kin = root->IsKinematicWithRadius();
    const u32 envFlags = environment->flags;
    // In this mode the actual contacts are ignored and prediction is the only source.
    const bool simple = (envFlags & kQorEnvSimpleCollisionLod) != 0 && (flags & kFlagNetworked) != 0 &&
                        WantsSimpleCollision();
    // With the simple collision level set and no stand-alone environment, only kinematic roots
    // that are not networked are summarised, so the simple mode above runs just in stand-alone
    // ones. Without a summary the flags, ground contact and contactMix keep their earlier values,
    // while the probe and the later steps still run.
    const bool summarise =
        !root->IsFixed() && (root->params.stateFlags & kBodySummary) != 0 &&
        ((envFlags & kQorEnvStandAlone) != 0 || (envFlags & kQorEnvSimpleCollisionLod) == 0 ||
         ((flags & kFlagNetworked) == 0 && kin));
    if (summarise)
    {
        const f32 bs0 = environment->contactBlendSpeed[0];
        const f32 bs1 = environment->contactBlendSpeed[1];
        // For a unit normal this cross product's length is the speed along the surface. It is
        // ramped from 0 at the second blend speed to 1 at the first: with 1 and 3, a speed of 2
        // gives 0.5. The two must differ.
        auto slideWeight = [&](const CVector3& n) { return QorClamp((Length(Cross(n, v)) - bs1) / (bs0 - bs1), 0, 1); };
        f32 l = 0.0f, c = 0.0f, k = 0.0f;
        CVector3 N = {0.0f, 0.0f, 0.0f};
        CVector3 P = {0.0f, 0.0f, 0.0f};
        // Has to precede the clearing below. LayContactTrail uses it to tell a continued contact
        // from a landing.
        SetFlag(&flags, kFlagStoodBefore, (flags & kFlagStanding) != 0);
        flags &= ~(kFlagStanding | kFlagContactPosition | kFlagFullContact);
        const f32 contactWeight = root->contactSums[0].weight + root->contactSums[1].weight;
        bool predict = true;
        bool done = false;
        if (!simple && contactWeight > kQorTiny)
        {
            const CVector3 n = root->GetMeanContactNormal();
            const CVector3 p = root->ProjectContactPoint();
            // A kinematic root takes the contact at full weight whatever its speed, and is not
            // marked as standing.
            if (kin)
            {
                N = n;
                P = p;
                l = 1.0f;
            }
            else
            {
                // Any normal with an upward component counts, so steep slopes are included while
                // walls and ceilings are not.
                SetFlag(&flags, kFlagStanding, Dot(up, n) > 0.0f);
                const f32 s = slideWeight(n);
                if (s >= kQorTiny)
                {
                    N = n * s;
                    P = p * s;
                    l = s;
                }
            }
            contactOffset = root->GetContactPlaneOffset();
        }
        else if (kin || simple || !(contactBlend > 0.0f))
        {
            contactOffset = 0.0f;
            if (simple)
                c = 1.0f;
        }
        else
        {
            // No contact in this step, but the last one has not faded yet: its normal and point
            // stay in use at a weight that shrinks with contactBlend. The offset is multiplied by
            // the blend on each update, so it dies away faster than the blend itself.
            const f32 s = slideWeight(groundNormal) * contactBlend;
            N = groundNormal * s;
            P = groundPoint * s;
            l = s;
            contactOffset = contactBlend * contactOffset;
        }
        if (!simple)
        {
            // Prediction gets whatever weight the contact leaves: 0.25 leaves 0.75. A full contact
            // leaves none, and a kinematic root slower than the lower blend speed looks no further
            // ahead.
            if (l >= 1.0f || (kin && Length(v) < bs1))
                done = true;
            else
                c = 1.0f - l;
            if (!(c > 0.0f))
            {
                c = 0.0f;
                done = true;
            }
        }
        if (!done)
        {
            CVector3 pp, pn;
            f32 pw = 0.0f;
            // A networked kinematic root skips prediction and goes straight to the sweep.
            predict = !(kin && (flags & kFlagNetworked) != 0) && PredictContact(root, dt, &pp, &pn, &pw);
            if (predict)
            {
                P = P + pp * c;
                N = N + pn * c;
                // With no actual contact to go by, standing and offset come from the prediction.
                // The offset is the speed into the surface, limited to 1: approaching at 0.4 gives
                // 0.4.
                if (simple)
                {
                    SetFlag(&flags, kFlagStanding, Dot(up, pn) > 0.0f);
                    contactOffset = QorClamp(-Dot(v, pn), 0.0f, 1.0f) * c;
                    done = true;
                }
            }
            else
                c = 0.0f;
        }
        // The last resort, when nothing was predicted. A hit replaces a remaining contact instead
        // of mixing with it, hence the weights reset to zero.
        if (!done && !predict && (kin || ((envFlags & kQorEnvSimpleCollisionLod) == 0 && (flags & kFlagStanding) == 0)))
        {
            CVector3 centre;
            f32 radius = 0.0f;
            root->GetBoundingSphere(&centre, &radius);
            CVector3 offset = root->linearVelocity * environment->contactLookahead;
            // The sweep reaches the bounding sphere's radius further along the motion.
            offset = offset + Normalised(offset) * radius;
            CVector3 hp, hn;
            // A body at rest has a zero offset, to which Normalised adds nothing, so no cast is
            // made.
            if (LengthSquared(offset) > 0.0f &&
                SweepFromRootBody(offset, &hp, &hn, root->collisionCategory, root->collisionMask))
            {
                k = 1.0f;
                c = 0.0f;
                l = 0.0f;
                P = hp;
                N = hn;
            }
        }
        // The point is divided by the total weight to give a mean; the normal needs only its
        // direction. Without any weight the earlier ground contact stays in place.
        const f32 W = c + l + k;
        if (W >= kQorTiny && LengthSquared(N) > 0.0f)
        {
            flags |= kFlagContactPosition;
            groundNormal = Normalised(N);
            groundPoint = P * (1.0f / W);
            // Cleared when the contact came from the sweep, which sets k to 1.
            SetFlag(&flags, kFlagFullContact, k == 0.0f);
        }
        // From the low byte up: prediction, sweep, actual contact, and a constant 255. A pure
        // actual contact gives 0xFFFF8080, since a zero share encodes as 128. Plain 0 stands for
        // no contact at all.
        contactMix = W < kQorTiny ? 0u
                                  : (EncodeWeight(c, W) | EncodeWeight(k, W) << 8 | EncodeWeight(l, W) << 16 | 255u << 24);
    }
    // The order matters: the probe starts from the summary's contact and may supply a missing one,
    // and the children must receive that final state.
    ProbeGround(root);
    ShareContactWithChildren();
    groundNormal = Normalised(groundNormal);
    // While standing, the up vector follows the ground at once. Its spring velocity is zeroed so
    // that, after the contact is lost, the return to the direction against gravity starts from
    // rest.
    if ((flags & kFlagStanding) != 0)
    {
        upVector = groundNormal;
        upVelocity = {0.0f, 0.0f, 0.0f};
    }
    else
    {
        const f32 smooth = environment->contactUpBlend;
        SpringStep(&upVector.x, up.x, &upVelocity.x, smooth, dt);
        SpringStep(&upVector.y, up.y, &upVelocity.y, smooth, dt);
        SpringStep(&upVector.z, up.z, &upVelocity.z, smooth, dt);
    }
    // contactFadeout is the time for a full swing either way: with 0.5 and a dt of 0.1 the blend
    // moves by 0.2 per update.
    const f32 change = ((flags & kFlagStanding) != 0 ? dt : -dt) / environment->contactFadeout;
    contactBlend = QorClamp(contactBlend + change, 0.0f, 1.0f);
    SetFlag(&flags, kFlagInContact, contactBlend > kQorTiny);
    if ((flags & kFlagTrail) != 0 && (flags & kFlagStanding) != 0 && shockwave != nullptr)
        LayContactTrail(root, v);
}

// The probe results begin as copies of the ground contact, so without a probe or a hit the ground
// plane is that of the summary. The surface symbol is instead emptied and set again only by a hit.
void SQorEntity::ProbeGround(const CPhBody* root)
{
    probePoint = groundPoint;
    probeNormal = groundNormal;
    flags &= ~kFlagProbeHit;
    groundSurface = CSymbol64();
    if (groundProbeLength == 0.0f || root == nullptr || environment == nullptr)
        return;
    CPhZone* zone = root->Zone();
    if (zone == nullptr)
        return;
    SPhZoneQuery query(root->centre, root->centre + environment->gravityDir * groundProbeLength);
    query.category = root->collisionCategory;
    query.mask = static_cast<i32>(root->collisionMask);
    query.filterContext = const_cast<SQorEntity*>(this);
    query.filter = &NotOwnBody;
    zone->RayCast(&query);
    if (query.hitBody == SPhZoneQuery::kNoBody)
        return;
    probePoint = query.point;
    probeNormal = query.normal;
    flags |= kFlagProbeHit;
    groundSurface = SurfaceOfHit(environment, zone->bodies.At(query.hitBody), query.feature);
    // The probe fills in the ground contact only if the summary found none, and then marks it as
    // not a full one.
    if ((flags & kFlagContactPosition) == 0)
    {
        groundPoint = query.point;
        groundNormal = query.normal;
        flags = (flags | kFlagContactPosition | kFlagProbeHit) & ~kFlagFullContact;
    }
}

// Only direct children are reached. Those still being created or already being released are left
// alone.
void SQorEntity::ShareContactWithChildren()
{
    if (environment == nullptr)
        return;
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    const u64 shared = kFlagStanding | kFlagStoodBefore;
    for (const u64 id : children)
    {
        SQorEntity* child = environment->FindEntity(id);
        if (child == nullptr || child == this || (child->flags & (kFlagBeingCreated | kFlagBeingReleased)) != 0)
            continue;
        // Copied in both directions: a flag the parent lacks is also cleared on the child.
        child->flags = (child->flags & ~shared) | (flags & shared);
        child->contactOffset = contactOffset;
        child->groundNormal = groundNormal;
        child->groundPoint = groundPoint;
        child->groundSurface = groundSurface;
        child->probePoint = probePoint;
        child->probeNormal = probeNormal;
        if (root == nullptr)
            continue;
        // The child's bodies follow the root's gravity bit, whether on or off.
        const u32 gravity = root->params.stateFlags & kBodyGravity;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                body->params.stateFlags = (body->params.stateFlags & ~kBodyGravity) | gravity;
    }
}

// Signed distance along gravity from the root's centre to the plane through the probe point. With
// gravity (0, -1, 0), normal (0, 1, 0), the centre at height 3 and the probe at 1, it is -(3 - 1)
// / -1 = 2. Infinite without a root, or when gravity runs parallel to the plane.
f32 SQorEntity::DistanceToGroundPlane() const
{
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr || environment == nullptr)
        return kInfinity;
    const CVector3 g = environment->gravityDir;
    const f32 e = Dot(g, probeNormal);
    if (!(std::fabs(e) > kUnitTolerance))
        return kInfinity;
    return -(Dot(probeNormal, root->centre) - Dot(probeNormal, probePoint)) / e;
}

// Casts a single ray from the root's centre, not the body's volume, which is why the caller
// lengthens the offset by the radius. The outputs are written only on a hit.
bool SQorEntity::SweepFromRootBody(const CVector3& offset, CVector3* point, CVector3* normal, u32 category,
                                   u32 mask) const
{
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    CPhZone* zone = root != nullptr ? root->Zone() : nullptr;
    if (zone == nullptr)
        return false;
    SPhZoneQuery query(root->centre, root->centre + offset);
    query.category = category;
    query.mask = static_cast<i32>(mask);
    query.filterContext = const_cast<SQorEntity*>(this);
    query.filter = &NotOwnBody;
    zone->RayCast(&query);
    if (query.hitBody == SPhZoneQuery::kNoBody)
        return false;
    *point = query.point;
    *normal = query.normal;
    return true;
}

void SQorEntity::LayContactTrail(const CPhBody* root, const CVector3& velocity)
{
    f32 reach = 0.0f;
    CVector3 centre;
    root->GetBoundingSphere(&centre, &reach);
    reach *= root->scale;
    const f32 size = reach > 0.1f ? reach : 0.1f;
    const SQorDecalPlacement last = shockwave->GetLastPlacement();
    // Nothing is laid until the contact has moved further than the body's reach. A last position
    // that is not finite makes the comparison false, so the first stamp passes.
    if (Length(last.position - groundPoint) <= reach)
        return;
    if (std::fabs(Length(groundNormal) - 1.0f) > kUnitTolerance)
        return;

    // Turns the stamp's z axis into the surface. For a normal along +z that is a half turn without
    // a unique axis, so the one about y is preset.
    CVector4 q1 = {0.0f, 1.0f, 0.0f, 0.0f};
    if (groundNormal.z < kAlmostOne)
        QuatFromToRotation(&q1, {0.0f, 0.0f, 1.0f}, groundNormal * -1.0f);
    // f is where the stamp's y axis ends up after the first turn. It is then turned about the
    // normal onto u, the motion along the surface, so that the stamp points the way the body
    // travels. With hardly any such motion the first turn stands alone.
    CVector3 f;
    QuatRotateVector(&f, {0.0f, 1.0f, 0.0f}, q1);
    f = Normalised(f);
    CVector3 u = velocity - groundNormal * Dot(velocity, groundNormal);
    CVector4 rotation = q1;
    if (Length(u) > kQorTiny)
    {
        u = Normalised(u);
        const CVector4 halfTurn = {groundNormal.x, groundNormal.y, groundNormal.z, 0.0f};
        const CVector4 q2 = TurnOnto(f, u, halfTurn);
        QuatMultiply(&rotation, q2, q1);
    }

    f32 intensity = 1.0f, focus = 1.0f, dist = 1.0f;
    if (playerSlot < 8 && environment->GetClient() != nullptr && environment->AsCommon() != nullptr)
    {
        auto* common = static_cast<CQorCommon*>(environment);
        intensity = common->GetPlayerParam(playerSlot, CJson::PathSymbol("decals|intensity"));
        focus = common->GetPlayerParam(playerSlot, CJson::PathSymbol("decals|focus"));
        const f32 d = common->GetPlayerParam(playerSlot, CJson::PathSymbol("decals|dist"));
        // The lower limit keeps the spacing, and with it the divisor below, away from zero.
        dist = d > 0.01f ? d : 0.01f;
    }
    SQorDecalPlacement stamp;
    // Lifted off the surface by half the size and scaled to twice it: a size of 0.5 gives a lift
    // of 0.25 and a scale of 1.
    stamp.position = groundPoint + groundNormal * (size * 0.5f);
    stamp.scale = 2.0f * size;
    stamp.rotation = rotation;
    const bool hasLast = std::isfinite(last.position.x);
    // After a landing, or with no earlier stamp, a single one is laid; filling in from the last
    // position would draw a trail through the air.
    if ((flags & kFlagStoodBefore) == 0 || !hasLast)
    {
        shockwave->AddDecal(stamp, focus, intensity);
        return;
    }
    // Stamps sit at whole steps from the last one: with a step of 0.5 and a way of 1.7, three are
    // laid, at 0.5, 1 and 1.5, and the remaining 0.2 stays bare.
    const f32 step = dist * size;
    const f32 L = Length(stamp.position - last.position);
    if (!(L >= step) || !(step >= 0.001f))
        return;
    // Only the newest stamps the ring can keep are laid: a long jump would otherwise lay a stamp per step of the
    // whole way (a teleport of 1,000 units, a million) only for the ring to drop all but the last few.
    const u64 total = static_cast<u64>(std::floor(L / step));
    // One less than the ring holds, and at least one. A ring of 8 with 100 steps to cover lays
    // numbers 94 to 100.
    const u64 keep = shockwave->ring.Count() > 1 ? shockwave->ring.Count() - 1 : 1;
    for (u64 i = total > keep ? total - keep + 1 : 1; i <= total; ++i)
    {
        const f32 t = static_cast<f32>(i) * step / L;
        SQorDecalPlacement p;
        p.position = last.position + (stamp.position - last.position) * t;
        p.scale = last.scale + (stamp.scale - last.scale) * t;
        QuatSlerp(&p.rotation, t, last.rotation, stamp.rotation);
        shockwave->AddDecal(p, focus, intensity);
    }
}

// The configuration names the script parameter for each component, so the paths are looked up
// there and the values written to the symbols found.
void SQorEntity::SetCollisionFxParms(const CVector3& position, const CVector3& normal)
{
    if (environment == nullptr)
        return;
    // A half turn about x for normals pointing straight down, where the turn from +y has no unique
    // axis.
    CVector4 q = {1.0f, 0.0f, 0.0f, 0.0f};
    if (normal.y >= -kAlmostOne)
        QuatFromToRotation(&q, {0.0f, 1.0f, 0.0f}, normal);
    f32 angles[3];
    QuatToEulerAngles(q, &angles[0], &angles[1], &angles[2]);
    const f32 components[3] = {position.x, position.y, position.z};
    const char* axes[3] = {"x", "y", "z"};
    char path[96];
    for (u32 i = 0; i < 3; ++i)
    {
        std::snprintf(path, sizeof(path), "events|entity|fx_parms|collision|position|%s", axes[i]);
        SetScriptParm(environment->clientConfig.GetSymbol(path, CSymbol64()), components[i]);
        std::snprintf(path, sizeof(path), "events|entity|fx_parms|collision|rotation|%s", axes[i]);
        // The factor converts radians to degrees.
        SetScriptParm(environment->clientConfig.GetSymbol(path, CSymbol64()), angles[i] * 57.29578f);
    }
}

// Finds the feature of the root body nearest to a point: a particle for a compound, otherwise
// whatever a ray cast hits. The kind is kKindNone when there is no zone, no particle or no hit.
SPhFeatureRef SQorEntity::FindSurfaceFeature(const CVector3& point) const
{
    SPhFeatureRef none;
    none.index = kPhNoIndex;
    none.kind = SPhFeatureRef::kKindNone;
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    CPhZone* zone = root != nullptr ? root->Zone() : nullptr;
    if (zone == nullptr)
        return none;
    if (PhGetCompound(root->compound) != nullptr)
    {
        SPhFeatureRef nearest = none;
        f32 best = kInfinity;
        for (u64 i = 0; i < root->positions.Count(); ++i)
        {
            const f32 d = LengthSquared(root->positions[i] - point);
            // Squared distances are enough for comparing; on a tie the earlier particle stays.
            if (d < best)
            {
                best = d;
                nearest.index = static_cast<u32>(i);
                nearest.kind = SPhFeatureRef::kKindParticle;
            }
        }
        return nearest;
    }
    SPhFeatureRef result = none;
    f32 best = kInfinity;
    // One ray goes to the centre, the other equally far the opposite way, so the surface is found
    // from outside and inside: with the centre at 0 and the point at 2, the ends are 0 and 4.
    for (const CVector3& end : {root->centre, point * 2.0f - root->centre})
    {
        SPhZoneQuery query(point, end);
        zone->RayCastBody(&query, root->self.index);
        if (query.hitBody == SPhZoneQuery::kNoBody)
            continue;
        // t is the fraction of the ray covered, so it is scaled by the ray's length before the two
        // hits are compared; the nearer one wins.
        const f32 distance = query.t * Length(end - point);
        if (distance < best)
        {
            best = distance;
            result = query.feature;
        }
    }
    return result;
}
} // namespace NZyrEngine
