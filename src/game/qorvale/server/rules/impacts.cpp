// Compound, shot and ball impacts (see impacts.h).
#include "game/qorvale/server/rules/impacts.h"

#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/rules/damage_values.h"
#include "game/qorvale/server/rules/kicks.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"

#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// For names put together at run time; fixed names use ZYR_SYM instead.
CSymbol64 ImpactSym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// The compound's damage type ("" when its asset names none).
const char* DamageType(CQorServer* server, const SQorEntity* compound)
{
    char path[512];
    FormatString512(path, "assets|%s|compound|damage|type", compound->assetName);
    return server->commonConfig.GetString(path, "");
}

// A missing setting reads as 0. For a "minspeed" that means no threshold, since a speed is never
// below 0.
f32 CompoundSetting(CQorServer* server, const char* type, const char* kind, const char* name)
{
    char path[256];
    FormatString(path, sizeof(path), "compounddamage|%s|%s|%s", type, kind, name);
    return server->commonConfig.GetCachedFloat(ImpactSym(path), 0.0f);
}

// Gives "" for a slot outside 0 to 7 or a player without a config, so callers can build a path
// from the result without a null check.
const char* ShooterWeapon(CQorServer* server, i32 slot)
{
    const CJson* config = slot >= 0 && slot < 8 ? server->PlayerConfigOf(static_cast<u64>(slot)) : nullptr;
    return config != nullptr ? config->GetCachedString(ZYR_SYM("fire|primary"), "") : "";
}

// The 21 bytes are one byte of kind and shooter, 12 of point and 8 of shot id, and the receiver
// must read the same layout. Kind sits in the low four bits and shooter in the high four: kind 2
// from shooter 3 gives 0x32. An unknown shooter of -1 is masked to 15, so kind 1 then gives 0xF1.
void SendTribImpact(CQorServer* server, u32 kind, i32 shooter, const CVector3& point, u64 shotId)
{
    u8 message[21] = {};
    message[0] = static_cast<u8>((kind & 0xF) | ((static_cast<u32>(shooter) & 0xF) << 4));
    std::memcpy(message + 1, &point, 12);
    std::memcpy(message + 13, &shotId, 8);
    server->SendEvent(ZYR_SYM("SQorTribImpact"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

// The contact and the bodies on the event's side and the other; false when any has gone.
bool Resolve(const SQorCollisionEvent* event, const CPhContact** contact, CPhBody** a, CPhBody** b)
{
    *contact = PhGetContact(event->record.contact);
    if (*contact == nullptr)
        return false;
    *a = PhGetBody(event->record.side == 0 ? (*contact)->bodyA : (*contact)->bodyB);
    *b = PhGetBody(event->record.side == 0 ? (*contact)->bodyB : (*contact)->bodyA);
    // On failure one or both outputs may be null, so callers must not use them after a false
    // answer.
    return *a != nullptr && *b != nullptr;
}

// True both for the thing a player carries and for the thing that carries a player.
bool Carried(CQorServer* server, u64 id)
{
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = server->GetPlayer(slot);
            record != nullptr && (record->carriedId == id || record->carrierId == id))
            return true;
    return false;
}

// An owner outside 0 to 7 means nobody to credit, and the award is dropped.
void AwardOwner(CQorServer* server, i32 owner, const char* event, f32 weight)
{
    if (owner >= 0 && owner < 8)
        server->AwardScoreEvent(static_cast<u32>(owner), event, weight);
}
} // namespace

// The striker is sorted into shot, player's form or anything else. Each branch checks its own
// speed threshold and settles kind, amount, direction and dealer; the shared tail then applies the
// damage, hands out contents and scores. Some effects of the player branch happen before its
// threshold check, so an answer of 1 does not mean that nothing was changed.
int OnCompoundImpact(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::CompoundImpact);
    CQorServer* server = rules->server;
    SQorEntity* striker = event->entityA;
    SQorEntity* compound = event->entityB;
    const CPhContact* contact = nullptr;
    CPhBody* a = nullptr;
    CPhBody* b = nullptr;
    if (striker == nullptr || compound == nullptr || !Resolve(event, &contact, &a, &b))
        return 0;
    // A collectable striker never damages a movable compound; it is only kicked away. Against a
    // fixed compound it carries on into the damage rules below.
    if (!b->IsFixed() && (striker->flags & SQorEntity::kFlagCollectable) != 0)
    {
        KickLooseObject(server, striker->assetName, a, b);
        return 0;
    }
    // The speed is relative and taken from the previous velocities: a striker at 12 following a
    // compound at 4 in the same direction hits at 8.
    const CVector3 d = a->previousLinearVelocity - b->previousLinearVelocity;
    const f32 speed = Length(d);
    // The player branch is for a player's own form; a thrown object only credits its owner.
    const i64 slot = server->FindPlayerSlotOfEntity(striker->id);
    SQorPlayerRecord* record = slot >= 0 && slot < 8 ? server->GetPlayer(static_cast<u64>(slot)) : nullptr;
    // The slot that owns the striker (a shot's shooter, a thrower) or whose form it is: it takes the contents.
    const i64 owner = striker->ownerSlot >= 0 && striker->ownerSlot < 8 ? striker->ownerSlot : slot;
    // Dealer and owner start equal but serve different ends: dealer gets the score for the damage
    // and may change below, while owner stays fixed as the one who takes the contents.
    i64 dealer = owner;
    const char* type = DamageType(server, compound);
    const bool shot = PathHasComponent(striker->category, "projectile");

    CSymbol64 kind;
    f32 amount = 1.0f;
    CVector3 direction = d;
    if (shot)
    {
        // Both gates of a shot, speed and weapon, come before the impact message, so a shot passed
        // on with 1 is not announced here.
        if (speed < CompoundSetting(server, type, "shot", "minspeed"))
            return 1;
        const STribProjectile* projectile = server->match.tribsPool.GetProjectile(striker);
        const i32 shooter = projectile != nullptr ? projectile->ownerSlot : -1;
        // Each trib in the shot counts as one unit of damage, so a shot of 3 tribs gives 3. A shot
        // without a pool record counts as 1.
        amount = projectile != nullptr ? static_cast<f32>(projectile->tribCount) : 1.0f;
        char path[256];
        FormatString(path, sizeof(path), "%s|break_objects", ShooterWeapon(server, shooter));
        if (server->weaponsConfig.GetCachedBool(ImpactSym(path), 0) == 0)
            return 1;
        SendTribImpact(server, 1, shooter, contact->point, striker->id);
        kind = ZYR_SYM("shot");
        // The shooter in the pool record only fills in when the striker itself gave no valid slot.
        if (dealer < 0)
            dealer = shooter;
    }
    else if (record != nullptr)
    {
        const u32 s = static_cast<u32>(slot);
        // This, the bounce and the queued spawn impact come ahead of the minimum speed check, so
        // they also happen on an impact too slow to hurt the compound.
        if ((record->flags & SQorPlayerRecord::kCondemned) != 0)
            server->CheckCondemned(record, s);
        // Any one of bits 11, 13 and 16 is enough to suppress the bounce.
        constexpr u64 kNoBounce = 0x12800;
        char path[512];
        FormatString512(path, "assets|%s|compound|playerimpact", compound->assetName);
        if ((record->flags & kNoBounce) == 0 && server->commonConfig.GetType(path) == kJsonObject)
        {
            std::strcat(path, "|bounciness");
            const f32 bounciness = server->commonConfig.GetFloat(path, 0.0f);
            if (bounciness > 0.0f)
            {
                const CVector3 n = QorNormalTowards(*contact, event->record.side, a->centre);
                const CVector3 v = a->linearVelocity;
                // The velocity is mirrored at the contact normal, scaled by the bounciness, and v
                // is taken off because the call adds a change. With v = (4,0,0), n = (-1,0,0) and
                // bounciness 0.5 the mirrored velocity is (-4,0,0), the target (-2,0,0) and the
                // change (-6,0,0).
                a->AddLinearVelocity((v - n * (2.0f * Dot(v, n))) * bounciness - v, false);
            }
        }
        if ((record->flags & SQorPlayerRecord::kSpawning) != 0)
            rules->QueueSpawnImpact(s);
        // The order is the priority when several flags are set: a rampaging player who was also
        // thrown counts as "rampage". A player with none of the three flags falls through to
        // "charge". The word is also the config key for the threshold.
        const char* suffix = (record->flags & SQorPlayerRecord::kRampaging) != 0 ? "rampage"
                             : (record->flags & SQorPlayerRecord::kSpawning) != 0 ? "spawn"
                             : (record->flags & SQorPlayerRecord::kThrown) != 0   ? "thrown"
                                                                                  : "charge";
        if (speed < CompoundSetting(server, type, suffix, "minspeed"))
            return 1;
        // The kick at the end of this function compares against this same "Charge" symbol, so the
        // two spellings must change together.
        kind = std::strcmp(suffix, "charge") == 0 ? ZYR_SYM("Charge") : ImpactSym(suffix);
        amount = server->PlayerParam(s, "compounds|damage");
        const u32 thrower = record->lastDamager;
        // A thrown player is hurt by the compound too, but only when the thrower's slot is valid
        // and the compound holds nothing.
        if (std::strcmp(suffix, "thrown") == 0 && thrower < 8 && !server->compounds.HasContents(compound))
        {
            const CVector3 up = server->GetUp();
            const CVector3 n = QorNormalTowards(*contact, event->record.side, a->centre);
            // Removing the part along up leaves the horizontal part of the normal, which is
            // brought to unit length unless it is too short to have a direction. With n =
            // (0.6,0.8,0) and up = (0,1,0), h becomes (1,0,0); settings of 5 and 2 then give a
            // push of (5,2,0).
            CVector3 h = n - up * Dot(n, up);
            if (Length(h) > 1.1920929e-7f)
                h = QorNormalOrZero(h);
            const CVector3 push = h * server->PlayerParam(s, "thrown_into_compound|transferred") +
                                  up * server->PlayerParam(s, "thrown_into_compound|transferred_up");
            SQorDamageValues values;
            values.daze = server->PlayerParam(s, "thrown_into_compound|daze");
            values.stun = server->PlayerParam(s, "thrown_into_compound|stun");
            values.damage = server->PlayerParam(s, "thrown_into_compound|damage");
            values.cooldown = server->PlayerParam(s, "thrown_into_compound|cooldown");
            values.triblossmul = server->PlayerParam(s, "thrown_into_compound|triblossmul");
            values.triblossabs = server->PlayerParam(s, "thrown_into_compound|triblossabs");
            server->ApplyPlayerDamage(ZYR_SYM("thrown"), record, s, n, push, values, thrower, true, true, false);
            // The damage to the compound is now scored for the thrower as well, not for the player
            // who was thrown into it.
            dealer = thrower;
        }
    }
    else
    {
        const bool platform = PathHasComponent(striker->category, "platform");
        kind = platform ? ZYR_SYM("platform") : ZYR_SYM("npc");
        // A platform's hit carries no direction, whereas an "npc" striker keeps the relative
        // velocity set above.
        if (platform)
            direction = {0.0f, 0.0f, 0.0f};
        if (speed < CompoundSetting(server, type, platform ? "platform" : "npc", "minspeed"))
            return 1;
    }

    // A loose object hurts a compound only when a player threw it (or owns the compound).
    const bool nobodys = (striker->ownerSlot < 0 || striker->ownerSlot >= 8) &&
                         (compound->ownerSlot < 0 || compound->ownerSlot >= 8);
    SQorCompoundDamageResult result;
    // Copied before the damage is applied, because the striker may be gone afterwards and its
    // pointer must not be read then.
    const u64 strikerId = striker->id;
    if (!(kind == ZYR_SYM("npc") && nobodys))
        result = server->compounds.ApplyDamage(compound, strikerId, kind, amount, direction);
    // The lookup by id comes first because ApplyOnHit reads the shot through the event's pointer.
    // A shot that no longer exists gets no on-hit behaviour.
    if (shot && server->FindEntity(strikerId) != nullptr)
        ApplyOnHit(rules, event, "breakable", 0);
    // Contents are handed over only while the match is playing and the owner still has a player
    // record; otherwise no power is given here.
    if (result.broken != 0 && !result.contents.IsEmpty() && server->matchState == kMatchStatePlaying &&
        owner >= 0 && owner < 8 && server->GetPlayer(static_cast<u64>(owner)) != nullptr)
        server->EquipPower(static_cast<u32>(owner), result.contents);
    // Reached for a compound that was spared as well, and dealer can still be -1 here when nobody
    // owns the striker.
    server->ScorePropDamage(dealer, kind, result.broken != 0 ? 1 : 0, result.dealt);
    // These follow-ups are for a compound that was hurt but survived. Breaking it, or dealing
    // nothing, skips them.
    if (result.broken == 0 && result.dealt > 0.0f)
    {
        if (dealer >= 0 && dealer < 8)
            rules->ApplySpawnImpact(static_cast<u32>(dealer), event);
        // The roles are reversed from the kick at the top: here the compound is the body kicked
        // and the charging player the one that kicks.
        if (kind == ZYR_SYM("Charge") && !b->IsFixed())
            KickLooseObject(server, compound->assetName, b, a);
    }
    return 0;
}

// Works on a swapped copy, so the caller's event keeps its order. The side must flip together with
// the ids, entities and generations, since Resolve uses it to match the contact's bodies to A and
// B: a side of 1 becomes 0. The direct call also adds to the CompoundImpact count.
int OnNpcCompoundPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::NpcCompoundPlatform);
    SQorCollisionEvent swapped = *event;
    swapped.record.side ^= 1u;
    std::swap(swapped.idA, swapped.idB);
    std::swap(swapped.entityA, swapped.entityB);
    std::swap(swapped.generationA, swapped.generationB);
    return OnCompoundImpact(rules, &swapped);
}

// Each compound is judged by its own type's threshold and damage, so one collision may hurt both,
// one or neither. The owners of both are then credited, for a break or for the damage dealt, but
// not for both at once.
int OnCompoundPair(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::CompoundPair);
    CQorServer* server = rules->server;
    SQorEntity* a = event->entityA;
    SQorEntity* b = event->entityB;
    const CPhBody* bodyA = a != nullptr ? PhGetBody(a->GetRootBodyHandle()) : nullptr;
    const CPhBody* bodyB = b != nullptr ? PhGetBody(b->GetRootBodyHandle()) : nullptr;
    if (bodyA == nullptr || bodyB == nullptr)
        return 0;
    const CVector3 d = bodyA->previousLinearVelocity - bodyB->previousLinearVelocity;
    const f32 speed = Length(d);
    const char* typeA = DamageType(server, a);
    const char* typeB = DamageType(server, b);
    f32 amountA = CompoundSetting(server, typeA, "npc", "damage");
    f32 amountB = CompoundSetting(server, typeB, "npc", "damage");
    // One carried compound is enough to zero the damage on both sides, which keeps a held compound
    // from being used as a ram.
    if (Carried(server, a->id) || Carried(server, b->id))
        amountA = amountB = 0.0f;
    // Ids and owners are copied up front because damage may remove either compound before the
    // awards are made.
    const u64 idA = a->id;
    const u64 idB = b->id;
    const i32 ownerA = a->ownerSlot;
    const i32 ownerB = b->ownerSlot;
    SQorCompoundDamageResult resultA;
    SQorCompoundDamageResult resultB;
    // Each side is given the other's velocity relative to its own: d is A's motion as seen from B,
    // so B is hit along d and A along -d.
    if (speed >= CompoundSetting(server, typeA, "npc", "minspeed"))
        resultA = server->compounds.ApplyDamage(a, idB, ZYR_SYM("npc"), amountA, -d);
    if (speed >= CompoundSetting(server, typeB, "npc", "minspeed"))
        if (SQorEntity* live = server->FindEntity(idB))
            resultB = server->compounds.ApplyDamage(live, idA, ZYR_SYM("npc"), amountB, d);
    // A break on either side credits both owners and ends here, so no award for a mere hit is
    // added.
    if (resultA.broken != 0 || resultB.broken != 0)
    {
        AwardOwner(server, ownerA, "carry|object_kill_prop", 0.0f);
        AwardOwner(server, ownerB, "carry|object_kill_prop", 0.0f);
        return 0;
    }
    // Each owner is credited with the full sum and not a share: 3 dealt to one and 5 to the other
    // gives each owner 8.
    const f32 total = resultA.dealt + resultB.dealt;
    if (total > 0.0f)
    {
        AwardOwner(server, ownerA, "carry|object_hit_prop", total);
        AwardOwner(server, ownerB, "carry|object_hit_prop", total);
    }
    return 0;
}

// A thrown object first pushes the ball, and then a compound goes on to the compound rules with
// the ball as its striker. A loose object that nobody threw is kicked by the ball instead, while a
// thrown loose one gets no kick.
int OnBallObject(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BallObject);
    CQorServer* server = rules->server;
    SQorEntity* ball = event->entityA;
    SQorEntity* object = event->entityB;
    CPhBody* ballBody = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr;
    CPhBody* objectBody = object != nullptr ? PhGetBody(object->GetRootBodyHandle()) : nullptr;
    if (ballBody == nullptr || objectBody == nullptr || (object->flags & SQorEntity::kFlagCollectable) != 0)
        return 0;
    const i32 owner = object->ownerSlot;
    const bool thrown = owner >= 0 && owner < 8;
    if (thrown)
    {
        // The push depends only on the object's earlier direction and the configured strength, not
        // on its speed. A missing setting means no push.
        const CVector3 change = QorNormalOrZero(objectBody->previousLinearVelocity) *
                                server->objectsConfig.GetCachedFloat(ZYR_SYM("ball|hit_by|thrown_object"), 0.0f);
        // Taken before the push, so that ballInteract receives the ball's velocity as it was,
        // along with the size of the change.
        const CVector3 kept = ballBody->linearVelocity;
        ballBody->AddLinearVelocity(change, false);
        GetRuleHooks().ballInteract(server, static_cast<u32>(owner), 7, kept, Length(change));
    }
    // Goes through the hook table, so a replaced compound rule also applies to the ball. The event
    // already has the striker as A and the compound as B.
    if (PathHasComponent(object->category, "compound"))
        return GetRuleHooks().compoundImpact(rules, event);
    if (!thrown)
        KickLooseObject(server, object->assetName, objectBody, ballBody);
    return 0;
}

// The push on the ball comes first, because the impact that follows may remove the shot. If either
// body is gone only the push is skipped, and the ordinary impact still runs.
int OnProjectileBall(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::ProjectileBall);
    CQorServer* server = rules->server;
    SQorEntity* shot = event->entityA;
    SQorEntity* ball = event->entityB;
    const CPhBody* shotBody = shot != nullptr ? PhGetBody(shot->GetRootBodyHandle()) : nullptr;
    CPhBody* ballBody = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr;
    if (shotBody != nullptr && ballBody != nullptr)
    {
        const CVector3 change = QorNormalOrZero(shotBody->previousLinearVelocity) *
                                server->objectsConfig.GetCachedFloat(ZYR_SYM("ball|hit_by|trib_projectile"), 0.0f);
        const CVector3 kept = ballBody->linearVelocity;
        ballBody->AddLinearVelocity(change, false);
        const i32 owner = shot->ownerSlot;
        // Slot 8 stands for no player when the shot has no valid owner.
        GetRuleHooks().ballInteract(server, owner >= 0 && owner < 8 ? static_cast<u32>(owner) : 8u, 6, kept,
                                    Length(change));
    }
    return OnProjectileImpact(rules, event);
}

// Without a live contact there is no point to report, so neither the message nor the on-hit
// behaviour happens.
int OnProjectileImpact(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::ProjectileImpact);
    CQorServer* server = rules->server;
    SQorEntity* shot = event->entityA;
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (shot == nullptr || contact == nullptr)
        return 0;
    const STribProjectile* projectile = server->match.tribsPool.GetProjectile(shot);
    // Sent ahead of the on-hit behaviour, which may remove the shot whose id is reported here.
    SendTribImpact(server, 2, projectile != nullptr ? projectile->ownerSlot : -1, contact->point, shot->id);
    ApplyOnHit(rules, event, "other", 0);
    return 0;
}

// The shooter's weapon and the target name pick the behaviour from the weapons config. A single
// trib is released before that behaviour is carried out, while a shot of several is burst by
// "destroy" and "stop" but stays together in a "bounce".
void ApplyOnHit(CQorCollisionRules* rules, SQorCollisionEvent* event, const char* target, u32 index)
{
    CQorServer* server = rules->server;
    SQorEntity* shot = index == 0 ? event->entityA : event->entityB;
    if (shot == nullptr)
        return;
    const STribProjectile* projectile = server->match.tribsPool.GetProjectile(shot);
    if (projectile == nullptr)
        return;
    // Copied here because the branches after the release still choose by it.
    const u32 count = projectile->tribCount;
    const char* weapon = ShooterWeapon(server, projectile->ownerSlot);
    char path[256];
    FormatString(path, sizeof(path), "%s|onhit|%s", weapon, target);
    const CSymbol64 behaviour = server->weaponsConfig.GetCachedSymbol(ImpactSym(path), CSymbol64());
    // Must stay ahead of the release below: with "none" even a single trib flies on as a shot.
    if (behaviour == ZYR_SYM("none"))
        return;
    if (count == 1)
        server->match.tribsPool.Release(shot);
    if (behaviour == ZYR_SYM("destroy"))
    {
        if (count < 2)
            server->RemoveEntity(shot->id);
        else
            server->match.tribsPool.Burst(shot);
        return;
    }
    CPhBody* body = PhGetBody(shot->GetRootBodyHandle());
    if (body == nullptr)
        return;
    if (behaviour == ZYR_SYM("bounce"))
    {
        const CPhContact* contact = PhGetContact(event->record.contact);
        if (contact == nullptr)
            return;
        // The normal on the shot's side of the contact.
        const u32 side = index == 0 ? event->record.side : event->record.side ^ 1u;
        const CVector3 n = QorNormalTowards(*contact, side, body->centre);
        const f32 speed = server->GetWeaponParam(weapon, "bounce_vel");
        const CVector3 v = body->linearVelocity;
        // The reflection only supplies the direction; the speed comes from the weapon's
        // "bounce_vel". With v = (3,-4,0) and n = (0,1,0), r is (3,4,0) of length 5; a speed of 10
        // gives (6,8,0), so the change added is (3,12,0).
        const CVector3 r = v - n * (2.0f * Dot(n, v));
        const f32 length = Length(r);
        // A shot with almost no velocity has no direction to reflect, so it is sent along +Y at
        // the full bounce speed instead of dividing by zero.
        const CVector3 bounced = length < 1.1920929e-7f ? CVector3{0.0f, speed, 0.0f} : r * (speed / length);
        body->AddLinearVelocity(bounced - v, false);
    }
    else if (behaviour == ZYR_SYM("stop"))
    {
        if (count < 2)
            body->StopMotion();
        else
            server->match.tribsPool.Burst(shot);
    }
}
} // namespace NZyrEngine
