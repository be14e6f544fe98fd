// The rest of the match's "preext" stage: carry separation, rigid attach pairs, collectable spheres and the
// trib projectiles' autotarget.
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The force field parameter word of its collision mask.
constexpr u32 kFieldMaskWord = 1;

// The earliest t in [0, 1] at which the segment p0 -> p1 meets the sphere (0 when p0 is inside); false for none.
bool SegmentSphereHit(const CVector3& p0, const CVector3& p1, const CVector3& centre, f32 radius, f32* t)
{
    // With p(t) = p0 + t * d, the hit solves a * t^2 + 2 * b * t + c = 0, where c is negative
    // exactly when p0 is inside. Example: p0 = (-3, 0, 0), p1 = (1, 0, 0), radius 1 at the origin
    // give a = 16, b = -12, c = 8, disc = 16 and t = (12 - 4) / 16 = 0.5, the point (-1, 0, 0).
    const CVector3 f = p0 - centre;
    const f32 c = Dot(f, f) - radius * radius;
    if (c <= 0.0f)
    {
        *t = 0.0f;
        return true;
    }
    const CVector3 d = p1 - p0;
    const f32 a = Dot(d, d);
    const f32 b = Dot(f, d);
    // From outside, a segment that does not approach the centre can never enter. The test on a
    // also keeps a zero-length segment away from the division below.
    if (a <= 0.0f || b >= 0.0f)
        return false;
    const f32 disc = b * b - a * c;
    if (disc < 0.0f)
        return false;
    // The smaller root is the entry point; the larger one would be the exit.
    const f32 root = (-b - std::sqrt(disc)) / a;
    if (root < 0.0f || root > 1.0f)
        return false;
    *t = root;
    return true;
}
} // namespace

void CQorCommon::ApplyCarrySeparation()
{
    const f32 gap = commonConfig.GetFloat("carry_separation", 0.0f);
    for (u64 i = 0; i < carries.Count(); ++i)
        ApplyCarry(carries[i], gap);
}

// Moves body B of each pair rigidly so that its centre sits on a feature of body A and its
// orientation follows that feature's frame, offset by the pair's stored rotation.
void CQorCommon::UpdateAttachPairs()
{
    // Walks backwards because RemoveAttachPair fills the gap with the last pair, which has then
    // already been handled.
    for (u64 i = attachPairs.Count(); i-- > 0;)
    {
        const SQorAttachPair& pair = attachPairs[i];
        const SQorEntity* a = FindEntity(pair.idA);
        const SQorEntity* b = FindEntity(pair.idB);
        CPhBody* bodyA = a != nullptr ? a->GetBodyByIndex(pair.bodyA) : nullptr;
        CPhBody* bodyB = b != nullptr ? b->GetBodyByIndex(pair.bodyB) : nullptr;
        // A fixed B ends the attachment, while a fixed A does not.
        if (bodyA == nullptr || bodyB == nullptr || bodyB->IsFixed())
        {
            RemoveAttachPair(i);
            continue;
        }
        bodyB->UpdateFrame();
        SPhFeatureRef feature;
        static_assert(sizeof(feature) == sizeof(pair.feature));
        std::memcpy(&feature, pair.feature, sizeof(feature));
        CMatrix34 frame;
        bodyA->GetFeatureFrame(feature, &frame);
        CMatrix33 rows;
        for (u32 r = 0; r < 3; ++r)
        {
            const CVector3 row = {frame.m[r * 3], frame.m[r * 3 + 1], frame.m[r * 3 + 2]};
            const f32 length = Length(row);
            // Scale is taken out of the rows, since the quaternion conversion needs pure rotation.
            // A row too short to normalise becomes zero instead of dividing by almost nothing.
            const f32 k = length > kEps23 ? 1.0f / length : 0.0f;
            rows.m[r * 3] = row.x * k;
            rows.m[r * 3 + 1] = row.y * k;
            rows.m[r * 3 + 2] = row.z * k;
        }
        CVector4 frameRotation;
        QuatFromMatrix33(&frameRotation, rows);
        QuatNormalize(&frameRotation);
        CVector4 target;
        QuatMultiply(&target, frameRotation, pair.rotation);
        CVector4 delta;
        // The turn still missing between B's present orientation and the target, so a body already
        // aligned gets the identity.
        QuatMultiply(&delta, target, QuatConjugate(bodyB->orientation));
        QuatNormalize(&delta);
        CMatrix33 turn;
        QuatToMatrix33(&turn, delta);
        const CVector3 point = {frame.m[9], frame.m[10], frame.m[11]};
        // The turn is about the origin and so shifts the centre too; the translation is measured
        // from the turned centre. If that is (2, 0, 0) and the point (5, 0, 0), the move adds (3,
        // 0, 0).
        CVector3 turnedCentre = bodyB->centre;
        turnedCentre.MulMatrix33(turn);
        CMatrix34 move;
        std::memcpy(move.m, turn.m, sizeof(turn.m));
        move.m[9] = point.x - turnedCentre.x;
        move.m[10] = point.y - turnedCentre.y;
        move.m[11] = point.z - turnedCentre.z;
        for (u64 p = 0; p < bodyB->positions.iused; ++p)
            bodyB->positions[p].MulMatrix34(move);
        // The positions have just moved, so the centre derived from them must be refreshed.
        bodyB->UpdateCentre();
    }
}

// Drops the pair even when its entities or bodies are gone; the collision exception is removed
// only if both still resolve.
void CQorCommon::RemoveAttachPair(u64 index)
{
    if (index >= attachPairs.Count())
        return;
    const SQorAttachPair& pair = attachPairs[index];
    const SQorEntity* a = FindEntity(pair.idA);
    const SQorEntity* b = FindEntity(pair.idB);
    if (a != nullptr && b != nullptr)
    {
        const SPhItemHandle bodyA = a->GetRootBodyHandle();
        const SPhItemHandle bodyB = b->GetRootBodyHandle();
        const CPhBody* body = PhGetBody(bodyA);
        if (body != nullptr && PhGetBody(bodyB) != nullptr)
            if (CPhZone* zone = body->GetZone())
                zone->exceptionSet.RemovePair(bodyA, bodyB, 0xFFFF);
    }
    // Must stay last: pair refers into this array, and the swap overwrites its slot.
    attachPairs.RemoveSwap(index);
}

void CQorCommon::PlaceCollectableSpheres(SQorEntity* entity)
{
    // Skipped only when both flags are set; either one alone still goes on.
    if (entity == nullptr || (flags & (kQorEnvClient | kQorEnvHosting)) == (kQorEnvClient | kQorEnvHosting))
        return;
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr)
        return;
    CVector3 centre;
    f32 radius;
    root->GetBoundingSphere(&centre, &radius);
    // Only the radius of the bounding sphere is kept; the sphere is centred on the body's own
    // centre.
    centre = root->centre;
    // The & 31 keeps the shift within a 32-bit word, so a configured 33 selects bit 1.
    const u32 inclusion = 1u << (static_cast<u64>(commonConfig.GetInt("collisiontypes|Inclusion", 0)) & 31u);
    const u32 collectable = 1u << (static_cast<u64>(commonConfig.GetInt("collisiontypes|Collectable", 0)) & 31u);
    for (SQorBodyIterator it = entity->ForceFieldsBegin(); !it.AtEnd(); it.NextForceField())
    {
        CPhForceField* field = PhGetForceField(it.handles[it.index]);
        if (field == nullptr)
            continue;
        field->stateFlags |= CPhForceField::kStateWorldSpace;
        field->directA = field->directB = {centre.x, centre.y, centre.z, radius};
        u32& mask = field->params.words72[kFieldMaskWord];
        // The collectable bit mirrors the inclusion bit. With inclusion 4 and collectable 32, mask
        // 6 becomes 38 and mask 34 becomes 2.
        mask = (mask & inclusion) != 0 ? mask | collectable : mask & ~collectable;
    }
}

// Bends this step's path of a projectile towards the first opposing player whose sphere of radius
// reach it enters at a steep enough angle, keeping the length travelled.
void CQorCommon::AutotargetTribProjectiles()
{
    GetRootEntityTable().ForEach(
        [&](u64, SQorEntity& projectile)
        {
            if (!PathStartsWithComponent(projectile.category, "actor|npc|trib|projectile"))
                return;
            CPhBody* body = PhGetBody(projectile.GetRootBodyHandle());
            if (body == nullptr)
                return;
            const i64 owner = GetPlayerSlotOfEntity(projectile.id);
            const int ownerTeam = GetPlayerTeam(static_cast<u64>(owner));
            const CJson* config = owner >= 0 && owner < 8 ? playerConfigs[owner] : nullptr;
            const char* weapon = config != nullptr ? config->GetString("fire|primary", "") : "";
            const f32 reach = GetWeaponParam(weapon, "autotarget");
            // Written as a negation so that a NaN reach is rejected as well.
            if (!(reach > 0.0f))
                return;
            // The angle is configured in degrees; 60 gives a cosine of 0.5.
            const f32 cosA = std::cos(GetWeaponParam(weapon, "autotarget_angle") * 0.017453292f);
            const CVector3 p0 = body->previousCentre;
            const CVector3 p1 = body->centre;
            const f32 moved = Length(p1 - p0);
            // A projectile that did not move this step has no heading; the walk goes on with the next one.
            if (moved <= kEps23)
                return;
            const CVector3 dir = (p1 - p0) * (1.0f / moved);
            // Above any hit parameter, which lies in [0, 1], so a value still over 1 after the
            // loop means no target was found.
            f32 best = 2.0f;
            CVector3 target = {0.0f, 0.0f, 0.0f};
            for (u64 slot = 0; slot < 8; ++slot)
            {
                if (GetActivePlayerEntity(slot) == nullptr || GetPlayerTeam(slot) == ownerTeam)
                    continue;
                const CVector3 centre = playerSpheres[slot].centre;
                f32 t;
                if (!SegmentSphereHit(p0, p1, centre, reach, &t) || !(t < best))
                    continue;
                const CVector3 hit = p0 * (1.0f - t) + p1 * t;
                const CVector3 normal = reach > 0.0f ? (hit - centre) * (1.0f / reach) : CVector3{0.0f, 0.0f, 0.0f};
                // The negated dot product is 1 for a heading straight at the centre and 0 for a
                // graze. A sphere that fails here leaves best alone, so a later hit on another
                // player can still win.
                if (cosA < -Dot(normal, dir))
                {
                    best = t;
                    target = centre;
                }
            }
            if (best > 1.0f)
                return;
            const CVector3 h = p0 * (1.0f - best) + p1 * best;
            // The part of the step left after the hit point; it is swapped for one of equal length
            // aimed at the target.
            const CVector3 w = p1 - h;
            CVector3 v = target - h;
            const f32 length = Length(v);
            // A hit point on the target's centre gives no direction to turn to.
            if (length <= kEps23)
                return;
            v = v * (Length(w) / length);
            // Takes the centre from h + w to h + v. With h at the origin, w = (2, 0, 0) and the
            // target at (0, 5, 0), v is (0, 2, 0) and the shift (-2, 2, 0).
            body->Displace(v - w, false);
        });
}
} // namespace NZyrEngine
