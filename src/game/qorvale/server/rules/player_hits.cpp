// Player hit rules: a pending attack between two forms decides attacker and victim (spawning beats charging, then
// the larger approach speed times strength level; a tie goes to A), a raised shield turns a charge back on the
// charger, overkill trims the damage that would pass the victim's limit into extra push; bumps and rampages; and a
// trib projectile striking a player.
#include "containers/text.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{

// Resolves contacts that involve players: a projectile striking a player, and a pending attack
// between two bodies of which at least one is a player's. Each path looks up the parties, drops
// those that may not take part, works out damage values and a push, and applies them.
// OnPlayerHitPlayer orders the pair so that A attacks, and leaves to OnRampageHit the pairs that
// call for a rampage or a plain bounce. server->lastTribsLost links the steps: it is cleared
// before damage is applied and read afterwards for the SQorPlayerHit message.
enum EQorHitType : u32
{
    kHitBump = 0,
    kHitBlocked = 1,
    kHitCharge = 2,
    kHitShot = 3,
    kHitShotBlocked = 4,
};


void SendPlayerHit(CQorServer* server, u32 type, u32 attacker, u32 victim, f32 tribsLost, f32 damage, f32 push,
                   f32 stun, const CVector3& point, u64 ownerId)
{
    u8 payload[38];
    // Four bits each for type, attacker and victim: type 2, attacker 3 and victim 5 pack to 0x532.
    // The no-player slot 8 still fits.
    const u16 packed = static_cast<u16>((type & 0xF) | ((attacker & 0xF) << 4) | ((victim & 0xF) << 8));
    // The fields follow each other without padding, 2 + 4 * 4 + 12 + 8 = 38 bytes, so they are
    // copied bytewise instead of through aligned pointers.
    std::memcpy(payload, &packed, 2);
    std::memcpy(payload + 2, &tribsLost, 4);
    std::memcpy(payload + 6, &damage, 4);
    std::memcpy(payload + 10, &push, 4);
    std::memcpy(payload + 14, &stun, 4);
    std::memcpy(payload + 18, &point, 12);
    std::memcpy(payload + 30, &ownerId, 8);
    server->SendEvent(ZYR_SYM("SQorPlayerHit"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
}

// SQorPerfectEvent to the slot's own peer: bit 4 set for a perfect block, clear for a perfect charge.
void SendPerfect(CQorServer* server, u32 slot, bool block)
{
    const SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr)
        return;
    // A perfect block by slot 3 is sent as 0x13, a perfect charge as 0x03.
    const u8 payload = static_cast<u8>((slot & 0xF) | (block ? 0x10 : 0));
    server->SendEvent(ZYR_SYM("SQorPerfectEvent"), &payload, 1, nullptr, 0, record->connection.peerId);
}


// The push of transferred along direction's horizontal part, up and transferredOut along direction itself.
CVector3 ComputePush(CQorServer* server, f32 transferred, f32 up, f32 out, CVector3 direction)
{
    CVector3 push;
    CVector3 given = {SQorEntity::kInfinity, SQorEntity::kInfinity, SQorEntity::kInfinity};
    server->BlendLaunchDirection(&push, transferred, up, out, &direction, &given);
    return push;
}

// One side of an attack: its entity, body, record and slot (8 for no player).
struct SSide
{
    SQorEntity* entity = nullptr;
    CPhBody* body = nullptr;
    SQorPlayerRecord* record = nullptr;
    u32 slot = kQorNoSlot;
};

// Fails only when the entity or its body is absent. A side without a player succeeds, so on true
// entity and body can be used freely, but record must still be checked.
bool LoadSide(CQorServer* server, u64 id, SSide* side)
{
    side->entity = server->FindEntity(id);
    side->body = side->entity != nullptr ? PhGetBody(side->entity->GetRootBodyHandle()) : nullptr;
    if (side->body == nullptr)
        return false;
    const i64 slot = server->FindPlayerSlotOfEntity(id);
    side->slot = slot >= 0 ? static_cast<u32>(slot) : kQorNoSlot;
    side->record = server->GetPlayer(side->slot);
    // Keeps the two fields in step: no record means kQorNoSlot, which lets callers test either
    // one.
    if (side->record == nullptr)
        side->slot = kQorNoSlot;
    return true;
}

bool Unfit(const SSide& side)
{
    // Objects have no record and are therefore never unfit.
    return side.record != nullptr &&
           (side.record->flags & (SQorPlayerRecord::kCondemned | SQorPlayerRecord::kOutOfPlay)) != 0;
}

bool IsBall(CQorServer* server, const SSide& side)
{
    // An id of all ones stands for no ball, so it must not match an entity.
    return side.entity->id == server->ballId && server->ballId != ~0ull;
}

// A weapon's curve {x0, y0, x1, y1} of key at x.
f32 WeaponCurve(const CJson& weapons, const char* weapon, const char* key, f32 x)
{
    f32 v[4];
    for (u32 i = 0; i < 4; ++i)
    {
        char path[160];
        FormatString(path, sizeof(path), "%s|%s[%u]", weapon, key, i);
        // A point missing from the configuration reads as 0.
        v[i] = QorReadNumber(weapons, CSymbol64(CSymbol64::HashString(path)), 0.0f);
    }
    // Linear between the two points and flat outside them. For {1, 10, 5, 30} at x = 2, t is 0.25
    // and the result 0.75 * 10 + 0.25 * 30 = 15. Equal x values make a step instead of a division
    // by zero.
    const f32 span = v[2] - v[0];
    const f32 t = span != 0.0f ? std::fmin(std::fmax((x - v[0]) / span, 0.0f), 1.0f) : (x >= v[2] ? 1.0f : 0.0f);
    return (1.0f - t) * v[1] + t * v[3];
}
} // namespace

int CQorCollisionRules::OnShotHitPlayer(SQorCollisionEvent* event)
{
    // Side A of the event is the player and side B the projectile; the lookup gives a negative
    // number when A is no player's entity.
    const i64 found = server->FindPlayerSlotOfEntity(event->idA);
    SQorPlayerRecord* victim = found >= 0 ? server->GetPlayer(static_cast<u64>(found)) : nullptr;
    if (victim == nullptr || (victim->flags & SQorPlayerRecord::kOutOfPlay) != 0)
        return 0;
    const u32 slot = static_cast<u32>(found);
    // A condemned player takes no damage from the shot; the hit only prompts the check of that
    // state.
    if ((victim->flags & SQorPlayerRecord::kCondemned) != 0)
    {
        server->CheckCondemned(victim, slot);
        return 0;
    }
    SQorProjectileView projectile;
    if (!GetRuleHooks().getProjectile(server, event->idB, &projectile))
        return 0;
    const SQorPlayerRecord* owner = server->GetPlayer(projectile.ownerSlot);
    // Shots without an owner record, a player's own shots and those of allies end here without
    // effect.
    if (projectile.ownerSlot == slot || owner == nullptr || owner->Alliance() == victim->Alliance())
        return 0;
    // Read once before any damage is applied, so that the message and the impact hook describe the
    // shield as the shot met it.
    const bool blocked = (victim->flags & SQorPlayerRecord::kShieldRaised) != 0;

    const CJson* config = server->PlayerConfigOf(projectile.ownerSlot);
    const char* weapon = config != nullptr ? config->GetCachedString(ZYR_SYM("fire|primary"), "") : "";
    const CJson& weapons = server->weaponsConfig;
    // The number of tribs in the projectile is the x at which each damage curve is read.
    const f32 count = static_cast<f32>(projectile.tribCount);
    SQorDamageValues values;
    const f32 transferred = WeaponCurve(weapons, weapon, "damage|transferred", count);
    values.damage = WeaponCurve(weapons, weapon, "damage|damage", count);
    values.cooldown = WeaponCurve(weapons, weapon, "damage|cooldown", count);
    values.triblossabs = WeaponCurve(weapons, weapon, "damage|triblossabs", count);
    values.triblossmul = WeaponCurve(weapons, weapon, "damage|triblossmul", count);
    values.stun = WeaponCurve(weapons, weapon, "damage|stun", count);
    values.daze = WeaponCurve(weapons, weapon, "damage|daze", count);

    const CPhBody* shot = PhGetBody(event->entityB->GetRootBodyHandle());
    CVector3 velocity = shot != nullptr ? shot->linearVelocity : CVector3{0.0f, 0.0f, 0.0f};
    // A missing, nearly still or NaN velocity is replaced by a fixed direction, so that unit has
    // length 1 and the push is not lost.
    if (!(std::sqrt(Dot(velocity, velocity)) >= kQorTinyLength))
        velocity = {0.0f, 0.0f, 1.0f};
    const CVector3 unit = QorNormalOrZero(velocity);
    const CVector3 push = unit * transferred;

    SQorEntity* form = server->FindEntity(victim->entityId);
    CPhBody* body = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr;
    server->lastTribsLost = 0;
    if (blocked)
    {
        // A raised shield keeps the damage away but not the push.
        if (body != nullptr)
            body->AddLinearVelocity(push, false);
    }
    else
    {
        const bool shotsKill = server->commonConfig.GetCachedInt(ZYR_SYM("shots_kill"), 0) != 0;
        server->ApplyPlayerDamage(ZYR_SYM("shot"), victim, slot, unit, push, values, projectile.ownerSlot, false,
                                  shotsKill, true);
    }
    if ((victim->flags & SQorPlayerRecord::kShieldRaised) != 0)
        server->AwardScoreEvent(slot, "shield|shot", 0.0f);
    if (values.stun != 0.0f)
        server->AwardScoreEvent(projectile.ownerSlot, "shot|player_stun", 0.0f);
    const CPhContact* contact = PhGetContact(event->record.contact);
    const CVector3 point = contact != nullptr ? contact->point : CVector3{0.0f, 0.0f, 0.0f};
    // On a block only the lost tribs are zeroed; damage, push and stun are sent as the curves gave
    // them.
    SendPlayerHit(server, blocked ? kHitShotBlocked : kHitShot, projectile.ownerSlot, slot,
                  blocked ? 0.0f : static_cast<f32>(server->lastTribsLost), values.damage,
                  std::sqrt(Dot(push, push)), values.stun, point, projectile.ownerEntityId);
    GetRuleHooks().tribImpact(this, event, blocked ? ZYR_SYM("shield") : ZYR_SYM("player"));
    return 0;
}

void CQorCollisionRules::OnPlayerHitPlayer(const SQorPendingAttack& given)
{
    // Works on a copy because the two sides may be exchanged below.
    SQorPendingAttack attack = given;
    SSide a;
    SSide b;
    if (!LoadSide(server, attack.idA, &a) || !LoadSide(server, attack.idB, &b))
        return;
    // At least one side must be a player, and neither may be condemned or out of play.
    if ((a.record == nullptr && b.record == nullptr) || Unfit(a) || Unfit(b))
        return;
    u32 flags = attack.sideFlags;
    // Each state has its bit for A directly below the one for B, so multiplying A's bit by 3
    // covers both sides.
    const u32 kMoving = SQorPendingAttack::kChargingA * 3 | SQorPendingAttack::kSpawningA * 3;
    if ((flags & kMoving) == 0)
    {
        OnRampageHit(given);
        return;
    }
    const bool spawningA = (flags & SQorPendingAttack::kSpawningA) != 0;
    const bool spawningB = (flags & (SQorPendingAttack::kSpawningA << 1)) != 0;
    if (spawningA != spawningB)
        QueueSpawnImpact(spawningA ? a.slot : b.slot);
    // The exception is optional: when none is returned, the hit is still resolved.
    if (SQorCollisionException* exception = server->AddException(spawningA == spawningB ? 3 : 2))
    {
        exception->firstId = attack.idA;
        exception->secondId = attack.idB;
    }
    // The normal points from B towards A, so A approaches against it and B along it. With normal
    // (1, 0, 0), A at (-6, 0, 0) and level 0.5 scores 3, while B at (2, 0, 0) and level 1 scores
    // 2, and A attacks.
    f32 sA = -Dot(attack.normal, attack.velocityA) * attack.levelA;
    f32 sB = Dot(attack.normal, attack.velocityB) * attack.levelB;
    const bool chargingA = (flags & SQorPendingAttack::kChargingA) != 0;
    const bool chargingB = (flags & (SQorPendingAttack::kChargingA << 1)) != 0;
    // Minus infinity makes the other side lose whatever the speeds are. Charging is compared only
    // when spawning does not separate the two.
    if (spawningA != spawningB)
        (spawningA ? sB : sA) = -SQorEntity::kInfinity;
    else if (chargingA != chargingB)
        (chargingA ? sB : sA) = -SQorEntity::kInfinity;
    // Direction from attacker to victim; it turns round when the sides are exchanged.
    CVector3 d = -attack.normal;
    // The strict comparison is what leaves a tie with A. From here on, a and the fields ending in
    // A belong to the attacker.
    if (sA < sB)
    {
        std::swap(attack.idA, attack.idB);
        std::swap(attack.pointA, attack.pointB);
        std::swap(attack.velocityA, attack.velocityB);
        std::swap(attack.shieldA, attack.shieldB);
        std::swap(attack.levelA, attack.levelB);
        u32 swapped = 0;
        // Exchanges each even bit, A's, with the odd bit above it, B's: 0b0110 becomes 0b1001.
        for (u32 bit = 0; bit < 8; bit += 2)
            swapped |= ((flags >> bit) & 1) << (bit + 1) | ((flags >> (bit + 1)) & 1) << bit;
        flags = swapped;
        std::swap(a, b);
        d = attack.normal;
    }
    for (SSide* side : {&a, &b})
        if (side->record != nullptr)
            side->record->flags &= ~(1ull << 16);
    const bool shieldA = (flags & SQorPendingAttack::kShieldA) != 0;
    const bool shieldB = (flags & (SQorPendingAttack::kShieldA << 1)) != 0;
    const bool rampage = (flags & (SQorPendingAttack::kRampagingA * 3)) != 0;
    const bool allies = a.record != nullptr && b.record != nullptr && a.record->Alliance() == b.record->Alliance();
    // Tested after the exchange, so shieldA is the attacker's own shield. A rampage on either side
    // or a shared alliance also rules out charge damage.
    if (shieldA || rampage || allies)
    {
        OnRampageHit(attack);
        return;
    }
    const bool attackerSpawning = (flags & SQorPendingAttack::kSpawningA) != 0;
    const bool attackerCharging = (flags & SQorPendingAttack::kChargingA) != 0;

    // The block reverses the roles: the defender's configuration and levels set the values, and
    // the attacker takes the damage.
    if (shieldB && b.record != nullptr && a.record != nullptr)
    {
        const CJson* config = server->PlayerConfigOf(b.slot);
        const bool interpolate = config != nullptr && config->GetCachedBool(ZYR_SYM("shield|damage_interpolate"), 0);
        const f32 levelA = DequantizeLevel63(&server->match.playerStates[b.slot].LevelA());
        const f32 levelB = DequantizeLevel63(&server->match.playerStates[b.slot].LevelB());
        const SQorDamageValues v =
            server->LookupDamageCurve(b.slot, ZYR_SYM("shield|damage"), levelA, levelB, attack.shieldB, interpolate);
        const f32 high = config != nullptr ? QorReadNumber(*config, ZYR_SYM("shield|perfect[0]"), 0.0f) : 0.0f;
        const f32 low = config != nullptr ? QorReadNumber(*config, ZYR_SYM("shield|perfect[1]"), 0.0f) : 0.0f;
        // Here entry 0 is the upper bound and entry 1 the lower, the reverse of the charge's
        // thresholds further down. With 0.9 and 0.7, a shield value of 0.8 is perfect.
        const bool perfect = low <= attack.shieldB && attack.shieldB <= high;
        server->AddStatCount(b.slot, perfect ? "ShieldPerfect" : "ShieldImperfect", 1);
        if (perfect)
            SendPerfect(server, b.slot, true);
        // Runs from the defender's point to the attacker's, so the charger is thrown back.
        const CVector3 push =
            ComputePush(server, v.transferred, v.transferredUp, v.transferredOut, attack.pointA - attack.pointB);
        a.body->StopMotion();
        server->lastTribsLost = 0;
        // The attacker's record comes first as the one being hurt; the defender's slot is
        // credited.
        server->ApplyPlayerDamage(ZYR_SYM("Shield"), a.record, a.slot, QorNormalOrZero(push), push, v, b.slot, true,
                                  true, false);
        SendPlayerHit(server, kHitBlocked, a.slot, b.slot, static_cast<f32>(server->lastTribsLost), v.damage,
                      v.transferred, v.stun, attack.contactPoint, ~0ull);
        b.record->damageCooldown = 0.0f;
        server->AwardScoreEvent(b.slot, attackerSpawning ? "shield|spawn" : "shield|ram", v.damage);
        return;
    }

    SQorDamageValues v;
    // Compares the 14 characters of the prefix, so longer categories that begin with it also use
    // the ball curve.
    const char* curve = b.record != nullptr ? "charge|player|damage"
                        : std::strncmp(b.entity->category, "actor|npc|ball", 14) == 0 ? "charge|ball|damage"
                                                                                      : "charge|object|damage";
    // A spawning player uses flat parameters, a charging one a curve read at its strength level.
    // An attacker without a slot keeps the defaults of v.
    if (attackerSpawning && a.slot < 8)
    {
        auto param = [&](const char* name)
        {
            char path[96];
            FormatString(path, sizeof(path), "spawn|damage|%s", name);
            return server->PlayerParam(a.slot, path);
        };
        v.damage = param("damage");
        v.transferred = param("transferred");
        v.transferredUp = param("transferred_up");
        v.transferredOut = param("transferred_out");
        v.stun = param("stun");
        v.triblossabs = param("triblossabs");
        v.triblossmul = param("triblossmul");
        v.cooldown = param("cooldown");
        v.spin = param("spin");
    }
    else if (a.slot < 8)
    {
        const CJson* config = server->PlayerConfigOf(a.slot);
        char flag[96];
        // The switch is named after the chosen curve, for example
        // "charge|ball|damage_interpolate".
        FormatString(flag, sizeof(flag), "%s_interpolate", curve);
        const bool interpolate =
            config != nullptr && config->GetCachedBool(CSymbol64(CSymbol64::HashString(flag)), 0) != 0;
        const f32 levelA = DequantizeLevel63(&server->match.playerStates[a.slot].LevelA());
        const f32 levelB = DequantizeLevel63(&server->match.playerStates[a.slot].LevelB());
        v = server->LookupDamageCurve(a.slot, CSymbol64(CSymbol64::HashString(curve)), levelA, levelB, attack.levelA,
                                      interpolate);
    }

    CVector3 e = d;
    const CVector3 g = server->gravityDir;
    if (attackerSpawning && a.record != nullptr)
    {
        // Takes whichever axis lies less along gravity, because the other could shrink to nothing
        // once its part along gravity is removed.
        const CVector3& axis = std::fabs(Dot(g, a.record->facing)) < std::fabs(Dot(g, a.record->sideAxis))
                                   ? a.record->facing
                                   : a.record->sideAxis;
        // Mostly along gravity with a slight lean: gravity (0, -1, 0) and facing (0, 0, 1) give
        // (0, -1, 0.1).
        e = g + QorNormalOrZero(axis - g * Dot(axis, g)) * 0.1f;
    }
    else if (attackerCharging && b.record != nullptr && a.record != nullptr)
    {
        const CJson* config = server->PlayerConfigOf(b.slot);
        const f32 maximum = config != nullptr ? QorReadNumber(*config, ZYR_SYM("damage|max_damage"), 0.0f) : 0.0f;
        // How far the hit would carry the total past one below the maximum. Damage 30 on a total
        // of 80 with a maximum of 100 gives 11, so the damage drops to 19 and the total would end
        // at 99.
        const f32 x = v.damage + b.record->damageTotal - maximum + 1.0f;
        // At or above the attacker's limit the damage stays whole and the push is not raised.
        // Below it, an excess of 11 with a multiplier of 0.05 scales the push by 1.55.
        if (x > 0.0f && x < a.record->overkillLimit)
        {
            v.damage -= x;
            v.transferred *= 1.0f + x * a.record->overkillMultiplier;
        }
        // This tilt depends on the victim being in contact, not on whether damage was trimmed
        // above.
        if ((b.entity->flags & SQorEntity::kFlagInContact) != 0)
        {
            CVector3 h = QorNormalOrZero(CVector3{e.x, 0.0f, e.z});
            // A purely vertical direction has no heading, so a fixed one keeps the rotation axis
            // from being zero.
            if (h.x == 0.0f && h.z == 0.0f)
                h = {0.0f, 0.0f, 1.0f};
            const CVector3 axis = QorNormalOrZero(Cross(h, CVector3{0.0f, 1.0f, 0.0f}));
            // Rodrigues' rotation of e by the overkill angle about axis.
            const f32 c = std::cos(a.record->overkillAngle);
            // A positive angle lifts the push: for e = (0, 0, 1) the axis is (-1, 0, 0) and the
            // result (0, sin, cos).
            const f32 s = std::sin(a.record->overkillAngle);
            e = e * c + Cross(axis, e) * s + axis * (Dot(axis, e) * (1.0f - c));
        }
    }
    a.body->StopMotion();
    const CVector3 p = ComputePush(server, v.transferred, v.transferredUp, v.transferredOut, e);
    // Spins the victim about the axis across both push and gravity, so that its top turns the way
    // it is pushed: push (0, 0, 1) and gravity (0, -1, 0) give (1, 0, 0). A push along gravity
    // gives no spin.
    const CVector3 w = Cross(QorNormalOrZero(p), g) * v.spin;
    if (a.record != nullptr)
        b.entity->clientValues[0] = a.record->chargeHitValue;
    const CSymbol64 kind = attackerSpawning ? ZYR_SYM("spawn") : ZYR_SYM("Charge");
    // Counted for a charge into anything, objects and the ball included, although the thresholds
    // are those for players.
    if (!attackerSpawning && a.slot < 8)
    {
        const f32 low = server->PlayerParam(a.slot, "charge|player|perfect[0]");
        const f32 high = server->PlayerParam(a.slot, "charge|player|perfect[1]");
        // Both bounds belong to the perfect range, with entry 0 as the lower one.
        const bool perfect = low <= attack.levelA && attack.levelA <= high;
        server->AddStatCount(a.slot, perfect ? "ChargePerfect" : "ChargeImperfect", 1);
        if (perfect)
            SendPerfect(server, a.slot, false);
        server->AddStatCount(a.slot, "ChargeHit", 1);
    }
    if (b.record != nullptr)
    {
        // Cleared first so that the number sent below belongs to this hit and not to an earlier
        // one.
        server->lastTribsLost = 0;
        server->ApplyPlayerDamage(kind, b.record, b.slot, QorNormalOrZero(p), p, v, a.slot, true, true, true);
        b.body->SetAngularVelocity(w);
        SendPlayerHit(server, kHitCharge, a.slot, b.slot, static_cast<f32>(server->lastTribsLost), v.damage,
                      v.transferred, v.stun, attack.contactPoint, ~0ull);
    }
    else
    {
        // Subtracting the current velocity makes p the object's whole new velocity.
        b.body->AddLinearVelocity(p - b.body->linearVelocity, false);
        b.body->SetAngularVelocity(w);
        // The hook gets the ball's velocity from the attack, since the body's own has just been
        // overwritten.
        if (IsBall(server, b))
            GetRuleHooks().ballInteract(server, a.slot, 4, attack.velocityB, std::sqrt(Dot(p, p)));
        else
        {
            const bool destroyed = GetRuleHooks().compoundDamage(server, b.entity, attack.idA, kind, 100.0f, p);
            // A slot of -1 says that no player is to be scored.
            server->ScorePropDamage(a.slot < 8 ? static_cast<i64>(a.slot) : -1, kind, destroyed ? 1 : 0, 100.0f);
        }
    }
    // Reached only when the attack landed; the blocked, allied and rampage cases have returned
    // earlier and leave these cooldowns alone.
    if (attackerCharging && a.record != nullptr)
    {
        a.record->actionCooldown = a.record->chargeHitCooldowns[0];
        a.record->motionCooldown = a.record->chargeHitCooldowns[1];
        a.record->navCooldown = a.record->chargeHitCooldowns[2];
    }
}

void CQorCollisionRules::OnRampageHit(const SQorPendingAttack& attack)
{
    SSide a;
    SSide b;
    if (!LoadSide(server, attack.idA, &a) || !LoadSide(server, attack.idB, &b))
        return;
    CVector3 u = attack.pointB - attack.pointA;
    // Points this close together give no usable direction, so the hit is dropped.
    if (std::sqrt(Dot(u, u)) < kQorTinyLength)
        return;
    u = QorNormalOrZero(u);
    if ((a.record == nullptr && b.record == nullptr) || Unfit(a) || Unfit(b))
        return;
    const u32 flags = attack.sideFlags;
    const bool spawningA = (flags & SQorPendingAttack::kSpawningA) != 0;
    const bool spawningB = (flags & (SQorPendingAttack::kSpawningA << 1)) != 0;
    if (spawningA != spawningB)
        QueueSpawnImpact(spawningA ? a.slot : b.slot);
    const bool rampageA = (flags & SQorPendingAttack::kRampagingA) != 0;
    const bool rampageB = (flags & (SQorPendingAttack::kRampagingA << 1)) != 0;
    const bool bothPlayers = a.record != nullptr && b.record != nullptr;
    // A player and an object always count as foes.
    const bool foes = !bothPlayers || a.record->Alliance() != b.record->Alliance();
    u32 hitType = kHitBump;
    u32 attacker = a.slot;
    u32 victim = b.slot;
    f32 tribsLost = 0.0f;
    f32 damage = 0.0f;
    f32 strength = 0.0f;
    f32 stun = 0.0f;
    // Exactly one rampaging side facing a foe deals damage. Two rampages, none, or allies go to
    // the bounce below.
    if (rampageA != rampageB && foes)
    {
        SSide& r = rampageA ? a : b;
        SSide& v = rampageA ? b : a;
        const CVector3 up = server->GetUp();
        // Removes the part along up, so that lift comes from transferred_up alone.
        const CVector3 h = u - up * Dot(u, up);
        auto param = [&](const char* name)
        {
            char path[96];
            FormatString(path, sizeof(path), "rampage|damage|%s", name);
            return server->PlayerParam(r.slot, path);
        };
        const CVector3 push = up * param("transferred_up") + h * param("transferred");
        // A lift of 3 and a level push of 4 at right angles give a strength of 5.
        strength = std::sqrt(Dot(push, push));
        if (v.record != nullptr)
        {
            SQorDamageValues values;
            values.damage = param("damage");
            values.stun = param("stun");
            values.daze = param("daze");
            values.cooldown = param("cooldown");
            values.triblossabs = param("triblossabs");
            values.triblossmul = param("triblossmul");
            server->lastTribsLost = 0;
            server->ApplyPlayerDamage(ZYR_SYM("rampage"), v.record, v.slot, u, push, values, r.slot, true, true,
                                      false);
            // A rampage that hurts a player is reported with the same type as a charge.
            hitType = kHitCharge;
            tribsLost = static_cast<f32>(server->lastTribsLost);
            damage = values.damage;
            stun = values.stun;
        }
        else
        {
            // An object takes on the push as its new velocity and gets no damage values.
            v.body->AddLinearVelocity(push - v.body->linearVelocity, false);
            if (IsBall(server, a) || IsBall(server, b))
                GetRuleHooks().ballInteract(server, r.slot, 4, IsBall(server, a) ? attack.velocityA : attack.velocityB,
                                            strength);
        }
        attacker = r.slot;
        victim = v.slot;
    }
    else
    {
        const bool contactA = (a.entity->flags & SQorEntity::kFlagInContact) != 0;
        const bool contactB = (b.entity->flags & SQorEntity::kFlagInContact) != 0;
        const bool shieldA = a.record != nullptr && (a.record->flags & SQorPlayerRecord::kShieldRaised) != 0;
        const bool shieldB = b.record != nullptr && (b.record->flags & SQorPlayerRecord::kShieldRaised) != 0;
        u32 mode = 2;
        // Mode 0 favours A and is tested first, so two raised shields also give 0. Contact counts
        // only for a player who meets an object; a pair of unshielded players gets 2.
        if (shieldA || (contactA && b.record == nullptr))
            mode = 0;
        else if (shieldB || (a.record == nullptr && contactB))
            mode = 1;
        strength = GetRuleHooks().rampageBounce(server, attack.velocityA, attack.velocityB, a.body, b.body,
                                                attack.normal, mode, a.slot, b.slot);
        // A bounce is passed to the hook as 5, where the hits above pass 4; the slot is that of
        // whichever side is a player.
        if (IsBall(server, a) || IsBall(server, b))
            GetRuleHooks().ballInteract(server, a.record != nullptr ? a.slot : b.slot, 5,
                                        IsBall(server, a) ? attack.velocityA : attack.velocityB, strength);
    }
    // Only pairs of players are reported, so both slots in the message are real ones; all ones
    // stand in for the projectile's owner.
    if (bothPlayers)
        SendPlayerHit(server, hitType, attacker, victim, tribsLost, damage, strength, stun, attack.contactPoint,
                      ~0ull);
}
} // namespace NZyrEngine
