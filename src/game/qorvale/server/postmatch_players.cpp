// The post-match show's per-player step: facing the show camera, the kick that clears the platform for the next
// group, and the settling of kicked players.
//
// A player's ground circle is its root body's centre in x and z with the radius of the sphere around its
// particles; two players touch when the distance between their circle centres is not above the sum of the radii.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Compared with a squared length, so it amounts to a distance of about 0.0007.
constexpr f32 kTinySquare = 1.0f / 2097152.0f; // 2^-21
constexpr u32 kStateContact = 1u << 27;

struct SGroundCircle
{
    f32 x;
    f32 z;
    f32 radius;
};

// Returns false and leaves out untouched when the entity has no root body.
bool GetGroundCircle(const SQorEntity& entity, SGroundCircle* out)
{
    CPhBody* root = PhGetBody(entity.GetRootBodyHandle());
    if (root == nullptr)
        return false;
    CVector3 centre;
    f32 radius = 0.0f;
    root->GetBoundingSphere(&centre, &radius);
    *out = {centre.x, centre.z, radius};
    return true;
}

CVector3 Normalised2(f32 x, f32 z)
{
    const f32 length = std::sqrt(x * x + z * z);
    // A zero vector stays zero instead of being divided by its length.
    return length > 0.0f ? CVector3{x / length, 0.0f, z / length} : CVector3{0.0f, 0.0f, 0.0f};
}
} // namespace

bool CQorServer::IsInPendingAttack(u64 id) const
{
    // The id may stand on either side of a pair, so both are compared.
    for (u64 i = 0; i < chargeCollisions.Count(); ++i)
        if (chargeCollisions[i].idA == id || chargeCollisions[i].idB == id)
            return true;
    return false;
}

// The landed argument says that the current group's lowest player is down to the kick altitude,
// not that its landed flags are set.
void CQorServer::StepPostMatchPlayers(u32 current, bool landed, f32 seconds)
{
    char path[128];
    const unsigned long long platform = match.platform.Value();
    auto platformReal = [&](const char* key, f32 def)
    {
        FormatString128(path, "platforms|#%llu|postmatch|%s", platform, key);
        return GameDataReal(path, def);
    };
    const f32 cameraX = platformReal("camera|position[0]", 0.0f);
    const f32 cameraZ = platformReal("camera|position[2]", 0.0f);
    const f32 forwardX = platformReal("camera|forward[0]", 0.0f);
    const f32 forwardZ = platformReal("camera|forward[2]", 1.0f);
    const f32 scale = platformReal("camera|scale", 1.0f);
    // Players look at a point behind the camera, scale units back along its forward axis: a camera
    // at z = -10 with forward z 1 and scale 2 gives -12.
    const f32 targetX = cameraX - scale * forwardX;
    const f32 targetZ = cameraZ - scale * forwardZ;
    const CVector3 arcFacing = Normalised2(platformReal("arc|facing[0]", 0.0f), platformReal("arc|facing[1]", 1.0f));
    const f32 kickAngle = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|kick_angle"), 0.0f) * kPi / 180.0f;
    const f32 kickSpeed = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|kick_magnitude"), 0.0f);
    const f32 contactDelay = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|kick_contact_delay"), 0.0f);
    // The platform is cleared only when the next group is nearly down. With group 1 current and
    // still high the limit is 2, so groups from 3 up are kicked; once it is low the limit is 1 and
    // group 2 goes as well.
    const u32 kickedAbove = current + (landed ? 0u : 1u);

    for (i64 k = 0; k < rankingCount && k < 8; ++k)
    {
        const i64 slot = rankingOrder[k];
        SQorPlayerRecord* record = GetPlayer(static_cast<u64>(slot));
        SQorEntity* entity = record != nullptr ? FindEntity(record->entityId) : nullptr;
        CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (root == nullptr)
            continue;
        u32& stateWord = match.playerStates[slot].words[0];
        const CVector3 anchor = record->postMatchAnchor;
        CVector3 outward = {anchor.x - postMatchPoint.x, 0.0f, anchor.z - postMatchPoint.z};
        if (outward.x * outward.x + outward.z * outward.z > kTinySquare)
            outward = Normalised2(outward.x, outward.z);
        else
            outward = arcFacing;

        // Facing: the look shaping turns the root body about the up axis toward the camera target, as seen from
        // the arc position.
        if ((record->flags & (SQorPlayerRecord::kPostMatchLanded | SQorPlayerRecord::kPostMatchKicked)) == 0)
        {
            root->UpdateCentre();
            entity->lookTarget = {root->centre.x + (targetX - anchor.x), root->centre.y,
                                  root->centre.z + (targetZ - anchor.z)};
            entity->lookStrength = 1.0f;
            entity->flags &= ~SQorEntity::kFlagLookPitch;
            root->SetShapeStiffness(1.0f);
        }
        else
        {
            // From landing or kick on, the shaping is switched off and no longer turns the body
            // toward the camera.
            entity->lookStrength = 0.0f;
            root->SetShapeStiffness(0.0f);
        }

        const u32 group = static_cast<u32>((record->flags >> 41) & 0xF);
        // The kicked flag keeps this to one kick per player, although the group stays above the
        // limit for the rest of the countdown.
        if (group > kickedAbove && (record->flags & SQorPlayerRecord::kPostMatchKicked) == 0)
        {
            // The angle lifts the outward direction without changing its length: at 30 degrees,
            // 0.87 goes outward and 0.5 up.
            const CVector3 direction = {outward.x * std::cos(kickAngle), std::sin(kickAngle),
                                        outward.z * std::cos(kickAngle)};
            entity->FinishGrowth();
            entity->FinishBlock();
            entity->FinishSquish();
            entity->FinishBend();
            // The centre is recomputed after the effects above are finished, as the velocity is
            // set about it.
            root->UpdateCentre();
            root->SetRigidVelocity({0.0f, 0.0f, 0.0f}, root->centre, direction * kickSpeed, 1.0f);
            record->flags = (record->flags & ~SQorPlayerRecord::kPostMatchHeld) | SQorPlayerRecord::kPostMatchKicked;
            record->kickContactTimer = contactDelay;
            stateWord |= kStateContact;
        }

        // Settling waits until the contact bit is gone. That bit is cleared further down, after
        // this check, so even with a contact delay of 0 a player cannot settle in the step that
        // kicks it.
        if ((record->flags & SQorPlayerRecord::kPostMatchKicked) != 0 &&
            (record->flags & SQorPlayerRecord::kPostMatchHeld) == 0 && (stateWord & kStateContact) == 0 &&
            (entity->flags & SQorEntity::kFlagStanding) != 0 && !IsInPendingAttack(entity->id))
        {
            SGroundCircle own;
            bool clear = GetGroundCircle(*entity, &own);
            for (u32 other = 0; other < 8 && clear; ++other)
            {
                SQorEntity* otherEntity = other != static_cast<u32>(slot) && players[other] != nullptr
                                              ? FindEntity(players[other]->entityId)
                                              : nullptr;
                SGroundCircle circle;
                // Circles that just touch are not clear: radii 0.5 and 0.75 at distance 1.25 give
                // exactly 0. The loop stops at the first such neighbour, and the check is made
                // again on the next step.
                if (otherEntity != nullptr && GetGroundCircle(*otherEntity, &circle))
                    clear = std::hypot(circle.x - own.x, circle.z - own.z) - own.radius - circle.radius > 0.0f;
            }
            if (clear)
            {
                record->flags |= SQorPlayerRecord::kPostMatchHeld;
                root->UpdateCentre();
                // The anchor moves to where the player came to rest, on the ground plane only; its
                // y keeps the drop height.
                record->postMatchAnchor.x = root->centre.x;
                record->postMatchAnchor.z = root->centre.z;
            }
        }

        if ((record->flags & SQorPlayerRecord::kPostMatchKicked) != 0 &&
            (record->flags & SQorPlayerRecord::kPostMatchHeld) == 0)
        {
            // Clamped to exactly 0, which the equality test below relies on: 0.25 s in steps of
            // 0.1 runs 0.15, 0.05, 0.
            record->kickContactTimer = record->kickContactTimer - seconds > 0.0f ? record->kickContactTimer - seconds
                                                                                 : 0.0f;
            if (record->kickContactTimer == 0.0f)
                stateWord &= ~kStateContact;
        }
    }
}
} // namespace NZyrEngine
