// The damage model: damage tables (by the pair dealer-target), one damage event on a player, damage curves,
// condemnation and the launch of a condemned player, and the end of a shield.
//
// Division guards: the damage fraction of SQorPlayerDamage is 1 for positive damage and 0 otherwise when a form has
// no damage limit (a maximum of 0), so no NaN reaches the wire.
#include "containers/text.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>
#include <strings.h>

namespace NZyrEngine
{
namespace
{
// Turns hits into state changes, messages and score. ApplyDamageTable sorts the target into a
// category, picks the matching table and blends its values by strength; players go on to
// ApplyPlayerDamage, compounds and armed bombs to rule hooks, and other bodies are pushed.
// ApplyPlayerDamage scales the values by the victim's parameters, updates daze, tribs and the
// damage total, and may call CondemnPlayer. That may launch the victim through LaunchCondemned,
// which re-enters ApplyPlayerDamage with condemning switched off, so the chain ends there. Damage
// to players counts only while the match is playing.
constexpr f32 kMaxStunSpin = 94.24778f;

f32 VectorLength(const CVector3& v)
{
    return std::sqrt(Dot(v, v));
}

bool IsZero(const CVector3& v)
{
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// True when the '|'-separated path has component as one of its whole components.
bool HasComponent(const char* path, const char* component)
{
    const u64 n = std::strlen(component);
    for (const char* p = path; *p != '\0';)
    {
        const char* end = std::strchr(p, '|');
        const u64 length = end != nullptr ? static_cast<u64>(end - p) : std::strlen(p);
        // Only n characters are compared, so without the length test "compounds" would pass for
        // "compound".
        if (length == n && std::strncmp(p, component, n) == 0)
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

// The text after "actor|bomb|" of a bomb's category (compared without regard to case); null for another category.
const char* BombSubtype(const char* category)
{
    constexpr const char* kPrefix = "actor|bomb";
    constexpr u64 kLength = 10;
    // The character after the prefix is read only once ten characters have matched, so it lies
    // within the string. It has to end the component: "actor|bomber" is refused, "actor|bomb|x"
    // gives "x" and plain "actor|bomb" gives an empty text.
    if (strncasecmp(category, kPrefix, kLength) != 0 || (category[kLength] != '\0' && category[kLength] != '|'))
        return nullptr;
    return category[kLength] == '|' ? category + kLength + 1 : category + kLength;
}

// Sets a body's linear velocity to v (the particles move with it).
void SetLinearVelocity(CPhBody* body, const CVector3& v)
{
    body->AddLinearVelocity(v - body->linearVelocity, false);
}


// The names DamageKindName can find again from a symbol. Their text goes into score events and
// "damage|response" paths, so a changed spelling changes those keys.
const char* const kBuiltInKinds[] = {"ignored", "shot",    "Charge",   "Shield",         "spawn",
                                     "throw",   "thrown",  "rampage",  "alliancebeacon", "shotgun"};
} // namespace

// Takes both JSON number types, so 5 and 5.0 read alike; a value of another type gives def.
f32 QorReadNumber(const CJson& database, CSymbol64 path, f32 def)
{
    switch (database.GetCachedType(path))
    {
    case kJsonReal:
        return database.GetCachedFloat(path, def);
    case kJsonInteger:
        return static_cast<f32>(database.GetCachedInt(path, 0));
    default:
        return def;
    }
}

// A plain number ignores x; an array holds the strong value first, then the weak one. [30, 10]
// with x = 0.25 gives 10 * 0.75 + 30 * 0.25 = 15. x is not clamped here, so callers keep it within
// 0 to 1.
f32 QorRealOrBlend(const CJson& database, CSymbol64 key, const char* name, f32 x)
{
    char suffix[96];
    FormatString(suffix, sizeof(suffix), "|%s", name);
    const CSymbol64 path = CSymbol64::Extend(key, suffix);
    if (database.GetCachedType(path) != kJsonArray)
        return QorReadNumber(database, path, 0.0f);
    const f32 strong = QorReadNumber(database, CSymbol64::Extend(path, "[0]"), 0.0f);
    const f32 weak = QorReadNumber(database, CSymbol64::Extend(path, "[1]"), 0.0f);
    return weak * (1.0f - x) + strong * x;
}

void CQorServer::AddStatCount(u32 slot, const char* name, i64 amount)
{
    // A slot of 8 or more, or a name without a counter in that slot, is passed over, so callers
    // may hand in a dealer that is no player.
    if (CQorStatCounter* counter = slot < 8 ? slotStats[slot].Find(Sym(name)) : nullptr)
        counter->MergeInt(amount);
}

void CQorServer::AddStatAmount(u32 slot, const char* name, f32 amount)
{
    if (CQorStatCounter* counter = slot < 8 ? slotStats[slot].Find(Sym(name)) : nullptr)
        counter->MergeFloat(amount);
}

// Lengths up to kQorTinyLength give zero, so callers can pass a missing push or a zero offset
// without dividing by zero.
CVector3 QorNormalOrZero(const CVector3& v)
{
    const f32 length = VectorLength(v);
    return length > kQorTinyLength ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

// Tries the built-in names first, then the known symbol names, and falls back to the symbol's own
// text form when neither has it.
const char* CQorServer::DamageKindName(CSymbol64 kind)
{
    for (const char* name : kBuiltInKinds)
        if (Sym(name) == kind)
            return name;
    const char* known = GetSymbolName(kind);
    return known[0] != '\0' ? known : CSymbol64::ToString(kind);
}

void CQorServer::SendEntityFx(u64 entityId, CSymbol64 event)
{
    // The entity id fills the first eight bytes and the event symbol the last eight; the receiver
    // depends on this order.
    u8 payload[16];
    const u64 value = event.Value();
    std::memcpy(payload, &entityId, 8);
    std::memcpy(payload + 8, &value, 8);
    SendEvent(ZYR_SYM("SQorEntityFXEvent"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
}

f32 CQorServer::PlayerParam(u32 slot, const char* path)
{
    return GetPlayerParam(slot, Sym(path));
}

// Overwrites all three cooldowns instead of adding to them or keeping the longer one, so the set
// applied last wins.
void CQorServer::ApplyPlayerParamSet(u32 slot, CSymbol64 key)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return;
    record->actionCooldown = GetPlayerParam(slot, CSymbol64::Extend(key, "|action"));
    record->motionCooldown = GetPlayerParam(slot, CSymbol64::Extend(key, "|motion"));
    record->navCooldown = GetPlayerParam(slot, CSymbol64::Extend(key, "|nav"));
}

// Answers the target's category, which callers can count by, as the cone blast does with "foe".
// The answer is an empty symbol when the target has no body, the match is over for a player
// target, no table fits or a shield blocks the hit.
CSymbol64 CQorServer::ApplyDamageTable(CSymbol64 kind, u64 dealerId, const CJson& database, CSymbol64 key,
                                       SQorEntity* target, const CVector3& up, const CVector3& along,
                                       const CVector3& out, f32 strength, bool mayCondemn)
{
    CPhBody* body = target != nullptr ? PhGetBody(target->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return CSymbol64();
    const CSymbol64 damageKey = CSymbol64::Extend(key, "|damage|");
    SQorEntity* dealer = FindEntity(dealerId);
    i64 dealerSlot = -1;
    if (dealer != nullptr)
    {
        dealerSlot = FindPlayerSlotOfEntity(dealer->id);
        // A dealer that is no player itself acts for the slot that owns it, so alliance and score
        // follow the owner.
        if (dealerSlot < 0)
            dealerSlot = dealer->ownerSlot;
    }
    // Self means the very same entity. A player hit by an object he owns is a "friend" instead,
    // because the owner's slot then gives his own alliance.
    const bool self = dealer != nullptr && dealer == target;
    const i64 targetSlot = FindPlayerSlotOfEntity(target->id);
    SQorPlayerRecord* victim = targetSlot >= 0 ? GetPlayer(static_cast<u64>(targetSlot)) : nullptr;

    enum class ETarget
    {
        Player,
        Ball,
        Compound,
        Bomb,
        Object
    } kindOfTarget = ETarget::Object;
    const char* category = nullptr;
    char bombTable[64] = {};
    bool isFriend = false;
    if (victim != nullptr)
    {
        if (EffectiveState() == kMatchStatePostMatch)
            return CSymbol64();
        const SQorPlayerRecord* source = dealerSlot >= 0 && dealerSlot < 8 ? GetPlayer(dealerSlot) : nullptr;
        // A dealer without a player slot has no alliance to compare, so its hit on a player counts
        // as a foe's.
        isFriend = source != nullptr && source->Alliance() == victim->Alliance();
        category = self ? "self" : (isFriend ? "friend" : "foe");
        kindOfTarget = ETarget::Player;
    }
    else if (target->id == ballId && ballId != ~0ull)
    {
        category = "ball";
        kindOfTarget = ETarget::Ball;
    }
    else if (HasComponent(target->category, "compound"))
    {
        category = self ? "self" : (body->IsFixed() ? "breakable_static" : "breakable_dynamic");
        kindOfTarget = ETarget::Compound;
    }
    else if (const char* subtype = BombSubtype(target->category); subtype != nullptr)
    {
        kindOfTarget = ETarget::Bomb;
        if (self)
            category = "self";
        else
        {
            FormatString(bombTable, sizeof(bombTable), "%s", subtype);
            // A bomb subtype may have a table of its own; without one the shared "bomb" table is
            // used.
            const bool exists = database.GetCachedType(CSymbol64::Extend(damageKey, bombTable)) == kJsonObject;
            category = exists ? bombTable : "bomb";
        }
    }
    // Bombs answer "bomb" even when a subtype table was chosen, so callers need not know the
    // subtypes.
    const CSymbol64 result =
        kindOfTarget == ETarget::Bomb ? (self ? Sym("self") : Sym("bomb")) : (category ? Sym(category) : CSymbol64());

    CSymbol64 table = category != nullptr ? CSymbol64::Extend(damageKey, category) : CSymbol64();
    // The category's table comes first, then the general "player" or "object" one. A foe hit
    // without a "foe" table reads "player", yet the answer is still "foe".
    if (category == nullptr || database.GetCachedType(table) != kJsonObject)
        table = CSymbol64::Extend(damageKey, victim != nullptr ? "player" : "object");
    if (database.GetCachedType(table) != kJsonObject)
        return CSymbol64();

    SQorDamageValues values;
    values.damage = QorRealOrBlend(database, table, "damage", strength);
    values.transferred = QorRealOrBlend(database, table, "transferred", strength);
    values.transferredUp = QorRealOrBlend(database, table, "transferred_up", strength);
    values.transferredOut = QorRealOrBlend(database, table, "transferred_out", strength);
    // Strength is already in the blended values, so the push must not be scaled by it again.
    const CVector3 push = up * values.transferredUp + along * values.transferred + out * values.transferredOut;

    // Both effect events are sent before the shield test below, so a blocked hit still shows them.
    const CSymbol64 dealerEvent = database.GetCachedSymbol(CSymbol64::Extend(table, "|dealer_event"), CSymbol64());
    if (dealerEvent != CSymbol64() && dealerId != ~0ull)
        SendEntityFx(dealerId, dealerEvent);
    const CSymbol64 targetEvent = database.GetCachedSymbol(CSymbol64::Extend(table, "|target_event"), CSymbol64());
    if (targetEvent != CSymbol64())
        SendEntityFx(target->id, targetEvent);

    // Anything outside 0 to 7 becomes kQorNoSlot, which the score calls below test for.
    const u32 dealerPlayer = dealerSlot >= 0 && dealerSlot < 8 ? static_cast<u32>(dealerSlot) : kQorNoSlot;
    char event[160];
    switch (kindOfTarget)
    {
    case ETarget::Player:
        if (database.GetCachedBool(CSymbol64::Extend(table, "|shieldblocks"), 0) != 0 &&
            (victim->flags & SQorPlayerRecord::kShieldRaised) != 0)
            return CSymbol64();
        values.triblossabs = QorRealOrBlend(database, table, "triblossabs", strength);
        values.triblossmul = QorRealOrBlend(database, table, "triblossmul", strength);
        values.cooldown = QorRealOrBlend(database, table, "chargecooldown", strength);
        values.stun = QorRealOrBlend(database, table, "stun", strength);
        values.daze = QorRealOrBlend(database, table, "daze", strength);
        // A friend's hit, and so also a player's hit on himself, can hurt and push but not
        // condemn.
        ApplyPlayerDamage(kind, victim, static_cast<u32>(targetSlot), QorNormalOrZero(push), push, values,
                          dealerPlayer, true, !isFriend && mayCondemn, false);
        return result;
    case ETarget::Compound:
    {
        const bool destroyed = GetRuleHooks().compoundDamage(this, target, dealerId, kind, values.damage, push);
        if (dealerPlayer != kQorNoSlot)
        {
            FormatString(event, sizeof(event), "%s|%s", DamageKindName(kind), destroyed ? "prop_kill" : "prop_hit");
            AwardScoreEvent(dealerPlayer, event, strength);
        }
        return result;
    }
    case ETarget::Bomb:
        // A hit with damage arms the bomb and leaves its motion alone; one without damage falls
        // through to the push below like any loose object.
        if (values.damage != 0.0f)
        {
            GetRuleHooks().armBomb(this, target);
            return result;
        }
        break;
    default:
        break;
    }
    if (VectorLength(push) > kQorTinyLength)
    {
        // Kept because the push replaces the velocity, and the ball's hook is told the motion from
        // before it.
        const CVector3 before = body->linearVelocity;
        SetLinearVelocity(body, push);
        if (kindOfTarget == ETarget::Ball)
            GetRuleHooks().ballInteract(this, dealerPlayer, 4, before, 0.0f);
    }
    if (dealerPlayer != kQorNoSlot)
    {
        FormatString(event, sizeof(event), "%s|prop_hit", DamageKindName(kind));
        AwardScoreEvent(dealerPlayer, event, strength);
    }
    return result;
}

// Slot has to be the victim's own and below 8, since it indexes the player arrays and shifts the
// config mask. The order of the steps matters: modifiers come before the totals, the daze result
// feeds the knock, and the response cooldowns come last.
void CQorServer::ApplyPlayerDamage(CSymbol64 kind, SQorPlayerRecord* victim, u32 slot, const CVector3& direction,
                                   const CVector3& givenPush, const SQorDamageValues& given, u32 dealer,
                                   bool setVacuumDelay, bool mayCondemn, bool launchOnCondemn)
{
    if (victim == nullptr || EffectiveState() != kMatchStatePlaying)
        return;
    SQorDamageValues v = given;
    CVector3 push = givenPush;
    // A hit with no effect at all stops here, so it neither ends a shield nor sends a message.
    if (IsZero(push) && v.triblossabs == 0.0f && v.triblossmul == 0.0f && v.cooldown == 0.0f && v.damage == 0.0f &&
        v.stun == 0.0f && v.daze == 0.0f)
        return;
    if ((victim->flags & (SQorPlayerRecord::kSpawning | SQorPlayerRecord::kRampaging)) != 0)
        return;
    const bool isShot = kind == ZYR_SYM("shot");
    const bool isBeacon = kind == ZYR_SYM("alliancebeacon");
    const bool isIgnored = kind == ZYR_SYM("ignored");
    // dealerSlot names a real player or none and guards stats, rewards and score; the raw dealer
    // still goes into the credit and the message.
    const u32 dealerSlot = dealer < 8 && GetPlayer(dealer) != nullptr ? dealer : kQorNoSlot;

    // The modifiers are the victim's: a damage of 20 with a modifier of 0.5 counts as 10 in all
    // that follows, the dealer's stats and score included.
    v.damage *= PlayerParam(slot, "damage|modifiers|damage");
    v.stun *= PlayerParam(slot, "damage|modifiers|stun");
    v.daze *= PlayerParam(slot, "damage|modifiers|daze");
    push = push * PlayerParam(slot, "damage|modifiers|transferred");
    v.cooldown *= PlayerParam(slot, "damage|modifiers|cooldown");

    bool stunnedNow = false;
    if (victim->stunTime == 0.0f)
    {
        victim->dazeRecovery = 0.0f;
        victim->dazeTotal += v.daze;
        // The daze total grows only while no stun is running. With a meter of 100, a total of 80
        // and a daze of 30 reach 110 and stun; reaching exactly 100 stuns too. The table's own
        // stun is then replaced by "daze|stuntime", and stunTime also covers the recovery.
        if (!(PlayerParam(slot, "daze|meter") > victim->dazeTotal))
        {
            stunnedNow = true;
            v.stun = PlayerParam(slot, "daze|stuntime");
            victim->stunTime = PlayerParam(slot, "daze|recovery") + v.stun;
        }
    }
    // Tested after the daze step, because a full meter may just have set v.stun on a hit that had
    // none.
    if (v.triblossabs > 0.0f || v.triblossmul > 0.0f || v.stun > 0.0f)
    {
        GetRuleHooks().uncarry(this, victim);
        GetRuleHooks().endSquish(this, victim);
        victim->flags |= SQorPlayerRecord::kKnocked;
    }
    if (!isShot && !isBeacon && dealer != slot)
        victim->flags |= SQorPlayerRecord::kHitByPlayer;

    const u32 held = victim->tribs;
    // The 0.5 rounds to the nearest whole number. Holding 37 with a mul of 0.25 and an abs of 2
    // gives floor(11.75) = 11; a tribloss modifier of 0.5 makes 5.5, cut to 5. The loss is held
    // between 0 and the tribs held, so the unsigned count cannot wrap.
    const f32 n = std::floor(static_cast<f32>(held) * v.triblossmul + v.triblossabs + 0.5f);
    const f32 scaled = PlayerParam(slot, "damage|modifiers|tribloss") * n;
    const u32 lost = scaled > 0.0f ? (static_cast<u32>(scaled) < held ? static_cast<u32>(scaled) : held) : 0;
    victim->tribs = static_cast<u16>(held - lost);
    u32 reward = 0;
    if (dealerSlot != kQorNoSlot)
    {
        // The dealer earns the larger of a fixed amount and a share, but not more than was lost.
        // With an abs of 3 and a mul of 0.5, a loss of 5 gives 3 and a loss of 2 gives 2.
        const f32 share = std::fmax(PlayerParam(dealerSlot, "deal_damage|tribreward_abs"),
                                    PlayerParam(dealerSlot, "deal_damage|tribreward_mul") * static_cast<f32>(lost));
        const u32 truncated = share > 0.0f ? static_cast<u32>(share) : 0;
        reward = truncated < lost ? truncated : lost;
    }
    lastTribsLost = lost;
    if (lost > 0)
        GetRuleHooks().spillTribs(this, victim->entityId, lost, dealerSlot, reward, victim->Alliance());

    if (setVacuumDelay)
    {
        victim->vacuumDelay = PlayerParam(slot, "damage|vacuum_delay");
        u64 bits;
        // Copied out and back as one 64-bit value, so bit 35 is cleared, the other bits stay and
        // the words need no 64-bit alignment.
        std::memcpy(&bits, match.playerStates[slot].words, 8);
        bits &= ~(1ull << 35);
        std::memcpy(match.playerStates[slot].words, &bits, 8);
    }
    // This may set the shield's cooldowns. The response at the end overwrites them, except for the
    // ignored and beacon kinds, which skip it.
    EndShield(slot);
    victim->damageCooldown += v.cooldown;

    if (dealerSlot != kQorNoSlot)
    {
        AddStatAmount(dealerSlot, "Damage", v.damage);
        if (kind == ZYR_SYM("Charge"))
        {
            AddStatAmount(slot, "DamageTakenCharge", v.damage);
            AddStatAmount(dealerSlot, "DamageDealtCharge", v.damage);
        }
        else if (isShot)
        {
            AddStatAmount(slot, "DamageTakenShoot", v.damage);
            AddStatAmount(dealerSlot, "DamageDealtShoot", v.damage);
        }
    }
    const f32 maxDamage = PlayerParam(slot, "damage|max_damage");
    // With a maximum of 100, a total of 90 and a damage of 25 stop at 100. Negative damage lowers
    // the total, but not below 0.
    victim->damageTotal = std::fmin(std::fmax(victim->damageTotal + v.damage, 0.0f), maxDamage);
    victim->contactDelay = PlayerParam(slot, "damage|contact_delay");

    SQorEntity* form = FindEntity(victim->entityId);
    if (CPhBody* body = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr)
    {
        if (!IsZero(push))
        {
            // A beacon adds to the current motion, while other kinds stop the body first so that
            // it leaves with exactly the push.
            if (isBeacon)
                body->AddLinearVelocity(push, false);
            else
            {
                body->StopMotion();
                SetLinearVelocity(body, push);
            }
        }
        if (v.stun > 0.0f)
        {
            victim->stunSpinTime = v.stun;
            // The cross product gives a level axis at right angles to the push, so the body
            // tumbles the way it flies. Its length is the level part of the push: (3, 5, 4) gives
            // (4, 0, -3), a spin of 5. The cap scales only longer vectors, so a zero push is not
            // divided by.
            CVector3 w = Cross(CVector3{0.0f, 1.0f, 0.0f}, push);
            const f32 length = VectorLength(w);
            if (length > kMaxStunSpin)
                w = w * (kMaxStunSpin / length);
            body->AddAngularVelocity(w);
        }
    }

    const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    const f32 plainMax = config != nullptr ? QorReadNumber(*config, ZYR_SYM("damage|max_damage"), 0.0f) : 0.0f;
    // The total is capped by the player's parameter but judged against the limit read straight
    // from the config. With 100 there, a total of 100 condemns and 99 does not; a hit without
    // damage does not condemn even at the limit.
    const bool condemn = mayCondemn && v.damage > 0.0f && !(plainMax > victim->damageTotal);
    // A shot is credited only when it stuns or condemns; the other kinds are credited regardless.
    if (stunnedNow || condemn || !isShot)
        CreditDamage(victim, dealer, kind);

    bool sendMessage = true;
    if (isBeacon)
    {
        // While the ripple delay runs, a further beacon hit still has its effect on the player but
        // sends no message.
        if (victim->rippleDelay != 0.0f)
            sendMessage = false;
        else
            victim->rippleDelay = config != nullptr ? QorReadNumber(*config, ZYR_SYM("damage|ripple_delay"), 0.0f) : 0.0f;
    }
    if (sendMessage)
    {
        // A form without a damage limit shows any positive damage as a full hit.
        const f32 fraction = maxDamage > 0.0f ? std::fmin(std::fmax(v.damage / maxDamage, 0.0f), 1.0f)
                                              : (v.damage > 0.0f ? 1.0f : 0.0f);
        u8 payload[32];
        const u32 victimSlot = slot;
        const u64 kindValue = kind.Value();
        // The 32 bytes are the dealer at 0, the victim at 4, the kind at 8, the fraction at 16 and
        // the direction at 20; the receiver relies on these offsets.
        std::memcpy(payload, &dealer, 4);
        std::memcpy(payload + 4, &victimSlot, 4);
        std::memcpy(payload + 8, &kindValue, 8);
        std::memcpy(payload + 16, &fraction, 4);
        std::memcpy(payload + 20, &direction, 12);
        SendEvent(ZYR_SYM("SQorPlayerDamage"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
    }
    if (!isIgnored && dealerSlot != kQorNoSlot)
    {
        char event[160];
        FormatString(event, sizeof(event), "%s|player_hit", DamageKindName(kind));
        AwardScoreEvent(dealerSlot, event, v.damage);
    }
    if (condemn)
    {
        CondemnPlayer(victim, slot, launchOnCondemn);
        if (SQorPlayerRecord* source = GetPlayer(dealer); source != nullptr && kind == ZYR_SYM("rampage"))
        {
            // Stops at 15, so further victims leave the count and the trophy value where they are.
            source->rampageCount = static_cast<u8>(source->rampageCount < 15 ? source->rampageCount + 1 : 15);
            CheckTrophyValue(dealer, ZYR_SYM("misc_rampage"), static_cast<f32>(source->rampageCount));
        }
    }
    if (!isIgnored && !isBeacon)
    {
        char path[160];
        FormatString(path, sizeof(path), "damage|response|%s|cooldown", DamageKindName(kind));
        ApplyPlayerParamSet(slot, Sym(path));
    }
}

// One pass finds the nearest entry at or below value and, when interpolating, the nearest at or
// above it, so the entries need no sorting. With entries at 10 and 20 holding damage 4 and 8, a
// value of 15 gives 6 when interpolating and 4 when not.
SQorDamageValues CQorServer::LookupDamageCurve(u32 slot, CSymbol64 curve, f32 levelA, f32 levelB, f32 value,
                                               bool interpolate)
{
    SQorDamageValues lower;
    SQorDamageValues upper;
    const CJson* config = slot < 8 && (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    if (config == nullptr)
        return lower;
    auto param = [&](CSymbol64 path) { return GetPlayerParam(slot, path, levelA, levelB); };
    auto read = [&](CSymbol64 entry, SQorDamageValues* out)
    {
        // An entry is a pair: its position on the curve at [0] and the set of values at [1].
        const CSymbol64 set = CSymbol64::Extend(entry, "[1]|");
        out->damage = param(CSymbol64::Extend(set, "damage"));
        out->transferred = param(CSymbol64::Extend(set, "transferred"));
        out->transferredUp = param(CSymbol64::Extend(set, "transferred_up"));
        out->transferredOut = param(CSymbol64::Extend(set, "transferred_out"));
        out->stun = param(CSymbol64::Extend(set, "stun"));
        out->daze = param(CSymbol64::Extend(set, "daze"));
        out->triblossabs = param(CSymbol64::Extend(set, "triblossabs"));
        out->triblossmul = param(CSymbol64::Extend(set, "triblossmul"));
        out->cooldown = param(CSymbol64::Extend(set, "cooldown"));
        out->spin = param(CSymbol64::Extend(set, "spin")) * kQorDegrees;
    };
    f32 lowerT = -SQorEntity::kInfinity;
    f32 upperT = SQorEntity::kInfinity;
    bool foundLower = false;
    bool foundUpper = false;
    const u64 n = config->GetCachedCount(curve);
    for (u64 i = 0; i < n; ++i)
    {
        char index[32];
        FormatString(index, sizeof(index), "[%llu]", static_cast<unsigned long long>(i));
        const CSymbol64 entry = CSymbol64::Extend(curve, index);
        const f32 t = param(CSymbol64::Extend(entry, "[0]"));
        // The strict comparison with lowerT keeps the first of two entries at the same position;
        // the upper search does the same.
        if (t > lowerT && t <= value)
        {
            lowerT = t;
            read(entry, &lower);
            foundLower = true;
        }
        if (interpolate && t < upperT && t >= value)
        {
            upperT = t;
            read(entry, &upper);
            foundUpper = true;
        }
    }
    // A value beyond the last entry keeps that entry's values, and one before the first takes the
    // first's when interpolating. Without interpolation a value before the first entry gets the
    // default values.
    if (!interpolate || !foundUpper)
        return lower;
    if (!foundLower)
        return upper;
    // One entry at exactly the value is both brackets: f is 0 (no division by a zero span).
    const f32 span = upperT - lowerT;
    const f32 f = span > 0.0f ? std::fmin(std::fmax((value - lowerT) / span, 0.0f), 1.0f) : 0.0f;
    auto mix = [f](f32 a, f32 b) { return (1.0f - f) * a + f * b; };
    SQorDamageValues out;
    out.damage = mix(lower.damage, upper.damage);
    out.transferred = mix(lower.transferred, upper.transferred);
    out.transferredUp = mix(lower.transferredUp, upper.transferredUp);
    out.transferredOut = mix(lower.transferredOut, upper.transferredOut);
    out.stun = mix(lower.stun, upper.stun);
    out.daze = mix(lower.daze, upper.daze);
    out.triblossabs = mix(lower.triblossabs, upper.triblossabs);
    out.triblossmul = mix(lower.triblossmul, upper.triblossmul);
    out.cooldown = mix(lower.cooldown, upper.cooldown);
    out.spin = mix(lower.spin, upper.spin);
    return out;
}

void CQorServer::CondemnPlayer(SQorPlayerRecord* record, u32 slot, bool launch)
{
    if (record == nullptr || (record->flags & SQorPlayerRecord::kOutOfPlay) != 0)
        return;
    if ((record->flags & SQorPlayerRecord::kCondemned) != 0)
    {
        // Condemning a player again does not restart the countdown; it only checks whether the
        // death is due.
        CheckCondemned(record, slot);
        return;
    }
    // Set before the hooks and the launch, so a nested call sees the player as condemned already
    // and cannot begin again.
    record->flags |= SQorPlayerRecord::kCondemned;
    record->condemnCountdown = PlayerParam(slot, "condemn|maxtime");
    GetRuleHooks().uncarry(this, record);
    RemoveExceptionsOf(record->entityId);
    GetRuleHooks().finishPower(this, slot);
    const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    // Puts the total at the config's limit, also when the player was condemned without having
    // reached it.
    record->damageTotal = config != nullptr ? QorReadNumber(*config, ZYR_SYM("damage|max_damage"), 0.0f) : 0.0f;
    // Needs a last damager that is a player slot, whose parameters and motion shape the launch.
    // The "ignored" kind keeps the launch from scoring or setting response cooldowns.
    if (launch && record->lastDamager < 8)
        LaunchCondemned(ZYR_SYM("ignored"), record->lastDamager, slot, ZYR_SYM("condemn|damage"));
}

void CQorServer::CheckCondemned(SQorPlayerRecord* record, u32 slot)
{
    if (record == nullptr || (record->flags & SQorPlayerRecord::kCondemned) == 0)
        return;
    // With a maxtime of 5 and a mintime of 1, the kill goes through once the countdown stands at 4
    // or less; above that the call changes nothing.
    if (PlayerParam(slot, "condemn|maxtime") - PlayerParam(slot, "condemn|mintime") >= record->condemnCountdown)
    {
        KillPlayer(record, kDeathCondemned);
        SQorEntity* form = FindEntity(record->entityId);
        if (CPhBody* body = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr)
            body->StopMotion();
    }
}

void CQorServer::LaunchCondemned(CSymbol64 kind, u32 launcher, u32 victim, CSymbol64 key)
{
    SQorPlayerRecord* source = GetPlayer(launcher);
    SQorPlayerRecord* target = GetPlayer(victim);
    SQorEntity* sourceForm = source != nullptr ? FindEntity(source->entityId) : nullptr;
    SQorEntity* targetForm = target != nullptr ? FindEntity(target->entityId) : nullptr;
    CPhBody* sourceBody = sourceForm != nullptr ? PhGetBody(sourceForm->GetRootBodyHandle()) : nullptr;
    CPhBody* targetBody = targetForm != nullptr ? PhGetBody(targetForm->GetRootBodyHandle()) : nullptr;
    if (sourceBody == nullptr || targetBody == nullptr)
        return;
    // The values come from the launcher's parameters; the victim's modifiers are applied later in
    // ApplyPlayerDamage.
    auto param = [&](const char* name) { return GetPlayerParam(launcher, CSymbol64::Extend(key, name)); };
    SQorDamageValues v;
    const f32 base = param("|transferbase");
    v.transferred = param("|transferred");
    v.damage = param("|damage");
    v.triblossabs = param("|triblossabs");
    v.triblossmul = param("|triblossmul");
    v.cooldown = param("|cooldown");
    v.stun = param("|stun");
    v.daze = param("|daze");
    const f32 upburst = param("|upburst");
    const f32 spin = param("|spin") * kQorDegrees;
    const CVector3 g = gravityDir;
    const CVector3 velocity = sourceBody->linearVelocity;
    // Takes out the part along gravity: (3, -2, 4) with gravity (0, -1, 0) leaves (3, 0, 4). A
    // falling or jumping launcher thus adds only level speed, and the lift comes from upburst
    // alone.
    const CVector3 horizontal = velocity - g * Dot(velocity, g);
    const CVector3 push = QorNormalOrZero(source->facing) * base + horizontal * v.transferred - g * upburst;
    ApplyPlayerDamage(kind, target, victim, QorNormalOrZero(push), push, v, launcher, true, false, false);
    // Set after the damage step, which may have added a stun spin; this replaces it with a tumble
    // of the configured speed along the push.
    if (spin > 0.0f)
        targetBody->SetAngularVelocity(QorNormalOrZero(Cross(-g, push)) * spin);
}

void CQorServer::EndShield(u32 slot)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorEntity* form = record != nullptr ? FindEntity(record->entityId) : nullptr;
    if (form == nullptr)
        return;
    if ((record->flags & SQorPlayerRecord::kShieldRaised) != 0)
    {
        // Inside the flag test, so a hit on a player without a raised shield does not start the
        // shield's cooldown.
        ApplyPlayerParamSet(slot, ZYR_SYM("shield|cooldown"));
        record->flags &= ~SQorPlayerRecord::kShieldRaised;
        const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
        if (config != nullptr && config->GetCachedBool(ZYR_SYM("shield|blocks_fire"), 0) != 0)
            record->flags &= ~SQorPlayerRecord::kShootReleased;
        if ((flags & kFlagOffline) != 0)
            form->PlayEventByName("events|player|shieldend");
    }
    // Stands outside the flag test, so an active block is finished even when the shield was not
    // marked as raised.
    if (form->IsBlockActive())
        form->FinishBlock();
}
} // namespace NZyrEngine
