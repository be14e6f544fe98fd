// Landings and collecting: the blast of a player dropping in (and of the post-match landing) with its platform
// impulse and squish, the player-platform, player-object and player-trib rows and the automatic spawner's rows.
#include "containers/text.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Handles what happens when a player or a spawned object touches something: landing blasts,
// collecting and kicks. The player rows find the slot from the event's entity A and share
// ApplySpawnImpact, which uses flags in the player record to let each landing happen once.
// QueueSpawnImpact ends a spawn without a collision event. Collecting changes the record and the
// stats first, then removes the object and sends the ripple. Hazards, kicks, trib reservations and
// the spawner's impacts go out through the rule hook table.
constexpr u64 kStateBlastBit = 1ull << 27;


// The normal part of the contact's relative velocity, along the reporting side's normal.
CVector3 NormalVelocity(const CPhContact& contact, u32 side)
{
    // The dot product uses the unflipped normal, so only the side turns the result. For normal (0,
    // 1, 0) and velocity (3, -5, 0), side 0 gives (0, -5, 0) and side 1 gives (0, 5, 0).
    const CVector3 sideNormal = side == 0 ? contact.normal : -contact.normal;
    return sideNormal * Dot(contact.velocity, contact.normal);
}

void PlayLandingSquish(CQorServer* server, u32 slot, SQorEntity* form)
{
    const CJson* config = server->PlayerConfigOf(slot);
    // A missing player configuration and a missing setting both end as an empty name, which means
    // no animation.
    const char* name = config != nullptr ? config->GetCachedString(ZYR_SYM("spawn|impact_anim"), "") : "";
    if (form == nullptr || name[0] == '\0')
        return;
    char path[160];
    FormatString(path, sizeof(path), "squish_animations|%s", name);
    form->PlaySquish(server->commonConfig, path, 0);
}


// SQorPlayRipple: the eat ripple of the slot's form along gravity.
void SendEatRipple(CQorServer* server, u32 slot, u64 formId)
{
    const CJson* config = server->PlayerConfigOf(slot);
    const CSymbol64 ripple =
        config != nullptr ? config->GetCachedSymbol(ZYR_SYM("shape|eat_ripple"), CSymbol64()) : CSymbol64();
    // 28 bytes without padding: the form's id at 0, the ripple symbol at 8 and the three floats of
    // the gravity direction at 16.
    u8 payload[28];
    const u64 value = ripple.Value();
    std::memcpy(payload, &formId, 8);
    std::memcpy(payload + 8, &value, 8);
    std::memcpy(payload + 16, &server->gravityDir, 12);
    server->SendEvent(ZYR_SYM("SQorPlayRipple"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
}

bool VacuumDelayOver(CQorServer* server, const SQorEntity* entity)
{
    const f32 delay = server->commonConfig.GetCachedFloat(ZYR_SYM("spawn_vacuum_delay"), 0.0f);
    // The delay is turned from seconds to microseconds: an object created at 2,000,000 with a
    // delay of 0.5 s can be taken from 2,500,000 on.
    return server->clockMicros >= static_cast<u32>(entity->createdTime + static_cast<u32>(delay * 1000000.0f));
}

// True when path is prefix or continues it with '|'.
bool BeginsWithPath(const char* path, const char* prefix)
{
    // The character after the prefix must end the path or be a bar, so "actor|npc|gib|arm" matches
    // "actor|npc|gib" but "actor|npc|gibbon" does not.
    const u64 n = std::strlen(prefix);
    return std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '|');
}
} // namespace

// Two independent landings are handled in turn, and one call can do both: the post-match landing,
// guarded by its landed and kicked flags, and the end of a spawn, guarded by kSpawning. A contact
// that meets neither condition changes nothing, so callers may pass repeated contacts.
void CQorCollisionRules::ApplySpawnImpact(u32 slot, SQorCollisionEvent* event)
{
    SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr)
        return;
    SQorEntity* form = server->FindEntity(record->entityId);
    const CJson* config = server->PlayerConfigOf(slot);
    if (server->EffectiveState() == kMatchStatePostMatch &&
        (record->flags & (SQorPlayerRecord::kPostMatchLanded | SQorPlayerRecord::kPostMatchKicked)) == 0)
    {
        const CPhContact* contact = PhGetContact(event->record.contact);
        if (contact != nullptr && form != nullptr && (form->flags & SQorEntity::kFlagActive) != 0)
        {
            // Any nonzero value in the four bits at kPostMatchBlastShift selects the small blast.
            const bool small = ((record->flags >> SQorPlayerRecord::kPostMatchBlastShift) & 0xF) != 0;
            server->Explode(record->entityId, &server->weaponsConfig,
                            small ? ZYR_SYM("postmatch_small_blast") : ZYR_SYM("postmatch_large_blast"),
                            contact->point, ZYR_SYM("spawn"), 1.0f);
            // Setting the landed flag keeps further contacts from exploding again. It is set only
            // here, after the contact and the active form were found, so an attempt without them
            // can be repeated by a later contact.
            record->flags |= SQorPlayerRecord::kPostMatchLanded | SQorPlayerRecord::kLandingPlayed;
            record->impactTime = server->clockMicros;
            PlayLandingSquish(server, slot, form);
            // The bit is changed through a 64-bit copy of the first eight bytes of the state
            // words, leaving the other bits as they are.
            u64 bits;
            std::memcpy(&bits, server->match.playerStates[slot].words, 8);
            bits &= ~kStateBlastBit;
            std::memcpy(server->match.playerStates[slot].words, &bits, 8);
        }
    }
    if ((record->flags & SQorPlayerRecord::kSpawning) == 0)
        return;
    // Cleared before the lookups that can return early, so the spawn is over and the cooldown set
    // is applied even when no body is found and no blast follows.
    record->flags &= ~SQorPlayerRecord::kSpawning;
    if (form != nullptr)
        form->flags &= ~SQorEntity::kFlagSpawned;
    server->ApplyPlayerParamSet(slot, ZYR_SYM("spawn|cooldown"));
    SQorEntity* lander = server->FindEntity(event->idA);
    CPhBody* body = lander != nullptr ? PhGetBody(lander->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    const CSymbol64 blast =
        config != nullptr ? config->GetCachedSymbol(ZYR_SYM("spawn|impact"), CSymbol64()) : CSymbol64();
    // The blast needs only the body's centre, so it goes off before the contact is looked up;
    // without a contact just the platform impulse and the squish are left out.
    server->Explode(record->entityId, &server->weaponsConfig, blast, body->centre, ZYR_SYM("spawn"), 1.0f);
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (contact == nullptr)
        return;
    const f32 impulseScale =
        QorReadNumber(server->weaponsConfig, CSymbol64::Extend(blast, "|impulse_scale"), 0.0f);
    // The impulse is normal velocity times mass times the blast's scale: (0, -5, 0) with mass 80
    // and scale 0.5 gives (0, -200, 0). A blast without "|impulse_scale" has scale 0 and does not
    // push the platform.
    server->AddPlatformImpulse(contact->point,
                               NormalVelocity(*contact, event->record.side) * (body->params.mass * impulseScale));
    if (form != nullptr)
    {
        record->flags |= SQorPlayerRecord::kLandingPlayed;
        record->impactTime = server->clockMicros;
        PlayLandingSquish(server, slot, form);
    }
}

// The spawn ending of ApplySpawnImpact for callers with no contact: the blast is queued instead of
// set off at once, and there is no platform impulse or squish. It clears the same kSpawning flag,
// so whichever of the two comes first does the work and the other finds nothing to do.
void CQorCollisionRules::QueueSpawnImpact(u32 slot)
{
    SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr || (record->flags & SQorPlayerRecord::kSpawning) == 0)
        return;
    record->flags &= ~SQorPlayerRecord::kSpawning;
    SQorEntity* form = server->FindEntity(record->entityId);
    if (form != nullptr)
        form->flags &= ~SQorEntity::kFlagSpawned;
    server->ApplyPlayerParamSet(slot, ZYR_SYM("spawn|cooldown"));
    CPhBody* body = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    const CJson* config = server->PlayerConfigOf(slot);
    const CSymbol64 blast =
        config != nullptr ? config->GetCachedSymbol(ZYR_SYM("spawn|impact"), CSymbol64()) : CSymbol64();
    server->QueueExplosion(record->entityId, &server->weaponsConfig, blast, body->centre, ZYR_SYM("spawn"), 1.0f);
}

int CQorCollisionRules::OnPlayerPlayer(SQorCollisionEvent* event)
{
    // Only the player on side A is treated as landing here; side B is left alone.
    const i64 slot = server->FindPlayerSlotOfEntity(event->idA);
    if (slot >= 0)
        ApplySpawnImpact(static_cast<u32>(slot), event);
    return 0;
}

int CQorCollisionRules::OnPlayerPlatform(SQorCollisionEvent* event)
{
    const i64 found = server->FindPlayerSlotOfEntity(event->idA);
    SQorPlayerRecord* record = found >= 0 ? server->GetPlayer(static_cast<u64>(found)) : nullptr;
    if (record == nullptr)
        return 0;
    const u32 slot = static_cast<u32>(found);
    // These are the same two conditions that ApplySpawnImpact tests, checked early to skip the
    // angle test when no landing is due. A change to one place has to be made in the other.
    const bool mayCount =
        (record->flags & SQorPlayerRecord::kSpawning) != 0 ||
        (server->EffectiveState() == kMatchStatePostMatch &&
         (record->flags & (SQorPlayerRecord::kPostMatchLanded | SQorPlayerRecord::kPostMatchKicked)) == 0);
    // A condemned player is handed to CheckCondemned and gets no landing blast from this contact,
    // even while it is still spawning.
    if ((record->flags & SQorPlayerRecord::kCondemned) != 0)
    {
        server->CheckCondemned(record, slot);
        return 0;
    }
    if (mayCount && (event->entityA->flags & SQorEntity::kFlagStanding) != 0)
    {
        // The angle becomes a cosine, so a wider ground_angle lowers the limit: at 60 degrees the
        // uprightness must be above 0.5.
        const f32 limit = std::cos(server->PlayerParam(slot, "grab|ground_angle") * kQorDegrees);
        if (event->entityA->GetUprightness() > limit)
            ApplySpawnImpact(slot, event);
    }
    return 0;
}

int CQorCollisionRules::OnPlayerNpc(SQorCollisionEvent* event)
{
    SQorEntity* object = event->entityB;
    // An object with an owner slot from 0 to 7 strikes as a hazard and goes no further: no
    // landing, collecting or kick.
    if (object->ownerSlot >= 0 && object->ownerSlot < 8)
    {
        GetRuleHooks().applyHazard(this, event, 2);
        return 0;
    }
    CPhBody* playerBody = PhGetBody(event->entityA->GetRootBodyHandle());
    CPhBody* objectBody = PhGetBody(object->GetRootBodyHandle());
    if (playerBody == nullptr || objectBody == nullptr)
        return 0;
    const i64 found = server->FindPlayerSlotOfEntity(event->idA);
    // A kinematic piece of a compound (a platform part) is no landing ground.
    if (found >= 0 && !(objectBody->IsKinematic() && objectBody->parent.kind == kPhKindCompound))
        ApplySpawnImpact(static_cast<u32>(found), event);
    SQorPlayerRecord* record = found >= 0 ? server->GetPlayer(static_cast<u64>(found)) : nullptr;
    const bool gib = BeginsWithPath(object->category, "actor|npc|gib");
    // Debris must have exactly the category "actor|npc", while gibs may have further parts after
    // theirs; other subcategories can only be kicked.
    const bool debris = std::strcmp(object->category, "actor|npc") == 0;
    // All conditions must hold at once: a vacuuming player, an object old enough and one marked
    // collectable. The null test on record also guarantees that found is a valid slot below.
    const bool collects = record != nullptr && (record->flags & SQorPlayerRecord::kVacuuming) != 0 &&
                          VacuumDelayOver(server, object) && (object->flags & SQorEntity::kFlagCollectable) != 0;
    if (!collects || (!gib && !debris))
    {
        GetRuleHooks().kickObject(server, object->assetName, objectBody, playerBody);
        return 0;
    }
    const u32 slot = static_cast<u32>(found);
    // Read before RemoveEntity below, after which neither the object nor its body should be used.
    const f32 mass = objectBody->params.mass;
    f32 healing = 0.0f;
    if (gib)
    {
        record->fragments += mass;
        healing = server->commonConfig.GetCachedFloat(ZYR_SYM("collectable|player_frag|healing"), 0.0f);
    }
    else
    {
        record->debris += mass;
        healing = server->commonConfig.GetCachedFloat(ZYR_SYM("collectable|debris|healing"), 0.0f);
    }
    // Healing takes away from the accumulated damage and stops at 0: damage 3 with healing 5
    // leaves 0.
    record->damageTotal = std::fmax(0.0f, record->damageTotal - healing);
    server->AddStatCount(slot, "Consumed", 1);
    server->AddStatCount(slot, "CollectionMatchDebris", 1);
    server->AwardScoreEvent(slot, gib ? "collect|gib" : "collect|debris", 0.0f);
    server->CheckTrophyStat(slot, ZYR_SYM("misc_consume"), ZYR_SYM("Consumed"), false);
    server->RemoveEntity(event->idB);
    SendEatRipple(server, slot, record->entityId);
    return 0;
}

// Answers 1 whenever the trib is left lying and 0 once it has been collected. A trib reserved for
// this player skips the vacuum delay and the vacuuming test, but not the limit or the out-of-play
// test.
int CQorCollisionRules::OnPlayerTrib(SQorCollisionEvent* event)
{
    const i64 found = server->FindPlayerSlotOfEntity(event->idA);
    SQorPlayerRecord* record = found >= 0 ? server->GetPlayer(static_cast<u64>(found)) : nullptr;
    // Reservations hold slot + 1, so slot 0 is told apart from 0, which means not reserved.
    const i64 own = found + 1;
    SQorRuleHooks& hooks = GetRuleHooks();
    f32 pickupDelay = 0.0f;
    const i64 reservation = hooks.tribReservation(server, event->idB, &pickupDelay);
    // Refuses a trib kept for someone else, or kept for this player while its pick-up delay still
    // runs. A collected trib holds -1, which never equals own, so it is refused here too.
    if (reservation != 0 && (reservation != own || pickupDelay != 0.0f))
        return 1;
    const bool reservedForMe = reservation != 0;
    // The reservation is dropped before the remaining tests, so if one of them refuses, the trib
    // is free for other players.
    if (reservedForMe)
        hooks.setTribReservation(server, event->idB, 0);
    else if (!VacuumDelayOver(server, event->entityB))
        return 1;
    if (record == nullptr || (record->flags & SQorPlayerRecord::kOutOfPlay) != 0)
        return 1;
    const u32 slot = static_cast<u32>(found);
    const CJson* config = server->PlayerConfigOf(slot);
    // Without a player configuration the limit is 0, so nothing is collected.
    const i64 maxTribs = config != nullptr ? config->GetCachedInt(ZYR_SYM("collectables|max_tribs"), 0) : 0;
    if (static_cast<i64>(record->tribs) >= maxTribs)
        return 1;
    // An unreserved trib needs either the kCollectsTribs flag or active vacuuming with no
    // vacuumDelay left.
    if (!reservedForMe && (record->flags & SQorPlayerRecord::kCollectsTribs) == 0 &&
        (record->vacuumDelay != 0.0f || (record->flags & SQorPlayerRecord::kVacuuming) == 0))
        return 1;
    server->AddStatCount(slot, "Consumed", 1);
    server->AddStatCount(slot, "CollectionMatchTribs", 1);
    server->CheckTrophyStat(slot, ZYR_SYM("misc_consume"), ZYR_SYM("Consumed"), false);
    SQorProjectileView projectile;
    // One trib entity can stand for several tribs; an entity without a projectile record counts as
    // one.
    const u32 count = hooks.getProjectile(server, event->idB, &projectile) ? projectile.tribCount : 1;
    record->tribs = static_cast<u16>(record->tribs + count);
    record->damageTotal = std::fmax(
        0.0f, record->damageTotal - server->commonConfig.GetCachedFloat(ZYR_SYM("collectable|trib|healing"), 0.0f));
    // Marked as collected before the removal, so another contact that still names this entity
    // fails the reservation test above.
    hooks.setTribReservation(server, event->idB, -1);
    server->RemoveEntity(event->idB);
    server->AwardScoreEvent(slot, "collect|trib", 0.0f);
    SendEatRipple(server, slot, record->entityId);
    return 0;
}

int CQorCollisionRules::OnSpawningPlatform(SQorCollisionEvent* event)
{
    CPhBody* body = PhGetBody(event->entityA->GetRootBodyHandle());
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (body == nullptr || contact == nullptr)
        return 0;
    // The impulse is the normal velocity times the mass of the spawned body: speed 3 at mass 20
    // gives 60 along the normal.
    GetRuleHooks().spawnerPlatformImpact(server, event->entityA, contact->point,
                                         NormalVelocity(*contact, event->record.side) * body->params.mass);
    return 0;
}

int CQorCollisionRules::OnSpawningActor(SQorCollisionEvent* event)
{
    // Actors without a root body and collectable ones are passed over, so the spawner does not
    // react to loose pick-ups.
    if (PhGetBody(event->entityB->GetRootBodyHandle()) != nullptr &&
        (event->entityB->flags & SQorEntity::kFlagCollectable) == 0)
        GetRuleHooks().spawnerActorImpact(server, event->entityA, event->entityB);
    return 0;
}
} // namespace NZyrEngine
