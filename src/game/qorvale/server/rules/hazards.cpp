// Thrown objects striking players (see hazards.h).
#include "game/qorvale/server/rules/hazards.h"

#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Lengths under this count as zero, which keeps the divisions below from blowing up on a vector
// with no direction.
constexpr f32 kHazardTiny = 1.1920929e-7f;
// Charging in rampage, or spawning.
constexpr u64 kShrugFlags = 0x2800;
// The same bit as the 0x2000 part of kShrugFlags, kept apart so that the award below can tell a
// rampage from the other shrug case.
constexpr u64 kRampage = 1ull << 13;
} // namespace

// The hit is settled in two stages: first who suffers or is credited, then what becomes of the
// object. The second stage runs whichever way the first went, so a shrugged-off object still
// breaks or is sent off.
void ApplyThrownHazard(CQorServer* server, SQorCollisionEvent* event, u32 mode)
{
    if (server == nullptr || event == nullptr || event->entityA == nullptr || event->entityB == nullptr)
        return;
    SQorEntity* player = event->entityA;
    SQorEntity* object = event->entityB;
    CPhBody* playerBody = PhGetBody(player->GetRootBodyHandle());
    CPhBody* objectBody = PhGetBody(object->GetRootBodyHandle());
    if (playerBody == nullptr || objectBody == nullptr)
        return;
    // The struck player is the one whose form A is.
    u32 slot = 8;
    // slot starts at 8, one past the last player, and the loop ends as soon as a match changes it.
    for (u32 i = 0; i < 8 && slot == 8; ++i)
        if (const SQorPlayerRecord* candidate = server->GetPlayer(i))
            slot = candidate->entityId == player->id ? i : slot;
    SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr)
        return;

    // The line between the two where they were one step ago.
    const CPhZone* zone = playerBody->Zone();
    const f32 dt = zone != nullptr ? zone->dt : 0.0f;
    // Each centre is moved back by its velocity times the zone's step, because bodies already in
    // contact give a poor line between them. Without a zone dt is 0 and the present centres are
    // used.
    const CVector3 line = (objectBody->centre - objectBody->linearVelocity * dt) -
                          (playerBody->centre - playerBody->linearVelocity * dt);
    const f32 lineLength = Length(line);
    if (lineLength < kHazardTiny)
        return;
    const CVector3 n = line * (1.0f / lineLength);
    // The player's own earlier speed along n, which points from the player to the object. Mode 2
    // uses it as the object's new speed.
    const f32 j = Dot(playerBody->previousLinearVelocity, n);

    const i32 owner = object->ownerSlot;
    const SQorPlayerRecord* ownerRecord = owner >= 0 && owner < 8 ? server->GetPlayer(static_cast<u64>(owner)) : nullptr;
    // An owner in range whose record is gone still counts as an enemy. An object without an owner,
    // or one the struck player owns, does not.
    bool enemy = owner >= 0 && owner < 8 && static_cast<u32>(owner) != slot &&
                 (ownerRecord == nullptr || ownerRecord->Alliance() != record->Alliance());
    if (mode == 1 && server->compounds.HasContents(object))
        enemy = false;
    const bool shielded = (record->flags & SQorPlayerRecord::kShieldRaised) != 0;
    const bool shieldHolds =
        shielded && server->commonConfig.GetCachedBool(ZYR_SYM("thrown_breaks_shield"), 0) == 0;
    // Hits from objects that are not an enemy's also land here, so they never hurt the player.
    if (!enemy || shieldHolds || (record->flags & kShrugFlags) != 0)
    {
        server->AddStatCount(slot, "Breakables", 1);
        if ((record->flags & kRampage) != 0)
            server->AwardScoreEvent(slot, "rampage|prop_kill", 0.0f);
        else if (shielded)
            server->AwardScoreEvent(slot, "shield|object", record->shieldStrength);
        else
            server->AwardScoreEvent(slot, "charge|prop_kill", 0.0f);
    }
    else
    {
        server->EndShield(slot);
        // A resting object has no direction of travel: the hit then pushes along no direction.
        const CVector3 velocity = objectBody->linearVelocity;
        const f32 speed = Length(velocity);
        const CVector3 direction = speed > kHazardTiny ? velocity * (1.0f / speed) : CVector3{0.0f, 0.0f, 0.0f};
        SQorDamageValues values;
        values.daze = server->PlayerParam(slot, "thrown_object|daze");
        values.stun = server->PlayerParam(slot, "thrown_object|stun");
        values.damage = server->PlayerParam(slot, "thrown_object|damage");
        values.cooldown = server->PlayerParam(slot, "thrown_object|cooldown");
        values.triblossmul = server->PlayerParam(slot, "thrown_object|triblossmul");
        values.triblossabs = server->PlayerParam(slot, "thrown_object|triblossabs");
        // The cast of owner holds because enemy is true only for an owner from 0 to 7.
        server->ApplyPlayerDamage(ZYR_SYM("hitbythrown"), record, slot, direction, velocity, values,
                                  static_cast<u32>(owner), true, true, false);
        server->AwardScoreEvent(static_cast<u32>(owner), "carry|object_hit_player", 0.0f);
        const u8 hazard = static_cast<u8>(slot & 0xF);
        server->SendEvent(ZYR_SYM("SQorHazard"), &hazard, 1, nullptr, 0, kQorMatchGroup);
    }
    // The compound gets just the part of its earlier velocity that lies along the line: with n =
    // (0,0,1) and a velocity of (2,0,-10) it is (0,0,-10).
    if (mode == 1)
        server->compounds.Break(object, n * Dot(objectBody->previousLinearVelocity, n));
    else if (mode == 2)
        objectBody->AddLinearVelocity(n * j - objectBody->linearVelocity, false);
}
} // namespace NZyrEngine
