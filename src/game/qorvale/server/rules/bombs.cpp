// Bomb impacts (see bombs.h).
#include "game/qorvale/server/rules/bombs.h"

#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/bounces.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/rules/damage_values.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Turns collision events of bombs into effects chosen by the powers settings. The row handlers
// pick a settings suffix for the target, Strike looks up the behaviour symbol, and ApplyBombImpact
// decodes it into these flags and carries them out. Two bombs meeting take a separate path in
// OnBombBomb, which weighs both behaviours together and removes entities directly. Detonation
// elsewhere only marks the bomb, so its entity stays usable for the rest of the event.
struct SBehaviour
{
    bool attach = false;
    bool bounce = false;
    bool damage = false;
    bool detonate = false;
};

// An unknown or empty symbol leaves all flags false. Attach and bounce are never set together,
// which ApplyBombImpact's either-or branch relies on.
SBehaviour Decode(CSymbol64 behaviour, EQorBombTarget target)
{
    SBehaviour out;
    if (behaviour == ZYR_SYM("attach"))
        out.attach = true;
    else if (behaviour == ZYR_SYM("bounce"))
        out.bounce = true;
    else if (behaviour == ZYR_SYM("damage"))
        out.damage = true;
    else if (behaviour == ZYR_SYM("detonate"))
        out.detonate = true;
    else if (behaviour == ZYR_SYM("attachdamage"))
        out.attach = out.damage = true;
    else if (behaviour == ZYR_SYM("bouncedamage"))
        out.bounce = out.damage = true;
    else if (behaviour == ZYR_SYM("detonatedamage"))
        out.detonate = out.damage = true;
    if (out.detonate && target == EQorBombTarget::Platform)
        out.bounce = true;
    return out;
}

CSymbol64 KindSymbol(const SQorEntity* bomb)
{
    const char* kind = QorBombKind(bomb->category);
    return kind != nullptr ? CSymbol64(CSymbol64::HashString(kind)) : CSymbol64();
}

CSymbol64 Behaviour(CQorServer* server, CSymbol64 kind, const char* suffix)
{
    return server->powersConfig.GetCachedSymbol(CSymbol64::Extend(kind, suffix), CSymbol64());
}

// Reads the behaviour at kind + suffix and carries it out; events of a bomb without a kind are skipped.
int Strike(CQorCollisionRules* rules, SQorCollisionEvent* event, const char* suffix, EQorBombTarget target)
{
    if (event->entityA == nullptr || event->entityB == nullptr || QorBombKind(event->entityA->category) == nullptr)
        return 0;
    const CSymbol64 kind = KindSymbol(event->entityA);
    ApplyBombImpact(rules, event, kind, Behaviour(rules->server, kind, suffix), target);
    return 0;
}

// Searches for the bomb as idB, the attached side of a pair; being the host of something else does
// not count.
bool IsAttached(const CQorServer* server, u64 id)
{
    for (u64 i = 0; i < server->attachPairs.Count(); ++i)
        if (server->attachPairs[i].idB == id)
            return true;
    return false;
}

// These three helpers serve bomb against bomb only. "attach" and "attachdamage" appear in none of
// them, so they do nothing there.
bool RemovesOther(CSymbol64 behaviour)
{
    return behaviour == ZYR_SYM("damage") || behaviour == ZYR_SYM("bouncedamage") ||
           behaviour == ZYR_SYM("detonatedamage");
}

bool RemovesSelf(CSymbol64 behaviour)
{
    return behaviour == ZYR_SYM("detonate") || behaviour == ZYR_SYM("detonatedamage");
}

bool Bounces(CSymbol64 behaviour)
{
    return behaviour == ZYR_SYM("bounce") || behaviour == ZYR_SYM("bouncedamage");
}
} // namespace

void QorArmBomb(SQorEntity* bomb)
{
    if (bomb == nullptr)
        return;
    // Nothing is removed here, so a caller may go on using the pointer, as ApplyBombImpact does
    // when it applies damage after arming.
    bomb->flags |= SQorEntity::kFlagCondemned;
    bomb->removeCountdown = 0.0f;
}

const char* QorBombKind(const char* category)
{
    constexpr const char* kPrefix = "actor|bomb|";
    constexpr u64 kLength = 11;
    // The prefix alone, with nothing after it, counts as no kind. The result points into category
    // and is valid only as long as that text.
    if (category == nullptr || std::strncmp(category, kPrefix, kLength) != 0 || category[kLength] == '\0')
        return nullptr;
    return category + kLength;
}

int OnBombPlayer(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BombPlayer);
    CQorServer* server = rules->server;
    if (event->entityA == nullptr || event->entityB == nullptr)
        return 0;
    // The sign is kept while widening, so an owner slot of -1 becomes a huge number rather than a
    // valid slot.
    const u64 ownerSlot = static_cast<u64>(static_cast<i64>(event->entityA->ownerSlot));
    const i64 struckSlot = server->FindPlayerSlotOfEntity(event->entityB->id);
    // Only teams are compared, so a bomb striking its own thrower takes the friendly behaviour.
    const bool friendly =
        server->GetPlayerTeam(ownerSlot) == server->GetPlayerTeam(static_cast<u64>(struckSlot));
    return Strike(rules, event, friendly ? "|impact|player_friendly" : "|impact|player_enemy",
                  EQorBombTarget::Player);
}

int OnBombNpc(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BombNpc);
    return Strike(rules, event, "|impact|npc", EQorBombTarget::Object);
}

int OnBombBreakable(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BombBreakable);
    if (event->entityB == nullptr)
        return 0;
    const CPhBody* root = PhGetBody(event->entityB->GetRootBodyHandle());
    // A breakable without a root body is treated like a fixed one.
    const bool isStatic = root == nullptr || root->IsFixed();
    return Strike(rules, event, isStatic ? "|impact|breakable_static" : "|impact|breakable_dynamic",
                  EQorBombTarget::Breakable);
}

int OnBombPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BombPlatform);
    return Strike(rules, event, "|impact|platform", EQorBombTarget::Platform);
}

// Works in a fixed order: attach or bounce, then arm, then damage. Everything is looked up again
// from the event's handles, and nothing happens if any of it is gone.
void ApplyBombImpact(CQorCollisionRules* rules, SQorCollisionEvent* event, CSymbol64 kind, CSymbol64 behaviour,
                     EQorBombTarget target)
{
    CQorServer* server = rules->server;
    SQorEntity* bomb = event->entityA;
    SQorEntity* struck = event->entityB;
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (server == nullptr || bomb == nullptr || struck == nullptr || contact == nullptr)
        return;
    // Side 0 means the bomb is the contact's body A; on the other side all pairs swap, including
    // the feature used for attaching.
    CPhBody* bombBody = PhGetBody(event->record.side == 0 ? contact->bodyA : contact->bodyB);
    CPhBody* struckBody = PhGetBody(event->record.side == 0 ? contact->bodyB : contact->bodyA);
    if (bombBody == nullptr || struckBody == nullptr)
        return;
    const SBehaviour what = Decode(behaviour, target);

    CVector3 point = contact->point;
    CVector3 normal = QorNormalTowards(*contact, event->record.side, bombBody->centre);
    // Matches "level" itself or "level|...", but not a longer word such as "levels". A bomb
    // standing on the level uses its recorded ground point and normal instead of this single
    // contact's.
    if (std::strncmp(struck->category, "level", 5) == 0 && (struck->category[5] == '\0' || struck->category[5] == '|') &&
        (bomb->flags & SQorEntity::kFlagStanding) != 0)
    {
        normal = bomb->groundNormal;
        point = bomb->groundPoint;
    }

    // A bomb that is already attached skips this block, but "attachdamage" still applies its
    // damage below.
    if (what.attach && !IsAttached(server, bomb->id))
    {
        const SPhFeatureRef& feature = event->record.side == 0 ? contact->featureB : contact->featureA;
        server->AttachBodies(struckBody, bombBody, feature);
        // The layout is host id, bomb id, point and normal: 8 + 8 + 12 + 12 = 40 bytes.
        u8 message[40] = {};
        const u64 host = struck->id;
        const u64 attached = bomb->id;
        std::memcpy(message, &host, 8);
        std::memcpy(message + 8, &attached, 8);
        std::memcpy(message + 16, &point, 12);
        std::memcpy(message + 28, &normal, 12);
        server->SendEvent(ZYR_SYM("SQorEntityAttach"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    }
    else if (what.bounce)
        BounceEntity(server, bomb, server->powersConfig, kind, point, normal);

    if (what.detonate)
        QorArmBomb(bomb);
    const CPhBody* root = PhGetBody(bomb->GetRootBodyHandle());
    if (what.damage && root != nullptr)
    {
        const CVector3 up = server->GetUp();
        const CVector3 before = root->previousLinearVelocity;
        // Keeps only the horizontal direction of travel, taken from the previous velocity rather
        // than the current one. With up = (0, 1, 0), a velocity of (3, -9, 4) becomes (0.6, 0,
        // 0.8).
        const CVector3 travel = QorNormalOrZero(before - up * Dot(before, up));
        // The normal faces the bomb, so its negative points into the target.
        server->ApplyDamageTable(kind, bomb->id, server->powersConfig, CSymbol64::Extend(kind, "|impact"), struck,
                                 up, travel, -normal, 1.0f, true);
    }
}

int OnBombBomb(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BombBomb);
    CQorServer* server = rules->server;
    SQorEntity* a = event->entityA;
    SQorEntity* b = event->entityB;
    // Handles the pair only in the event whose A has the lower id, so a collision reported from
    // both sides is settled once.
    if (a == nullptr || b == nullptr || event->idA > event->idB)
        return 0;
    const CPhBody* bodyA = PhGetBody(a->GetRootBodyHandle());
    const CPhBody* bodyB = PhGetBody(b->GetRootBodyHandle());
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (bodyA == nullptr || bodyB == nullptr || contact == nullptr || QorBombKind(a->category) == nullptr ||
        QorBombKind(b->category) == nullptr)
        return 0;
    const CSymbol64 kindA = KindSymbol(a);
    const CSymbol64 kindB = KindSymbol(b);
    const CSymbol64 behaviourA = Behaviour(server, kindA, "|impact|bomb");
    const CSymbol64 behaviourB = Behaviour(server, kindB, "|impact|bomb");
    // Each bomb goes if the other damages it or it detonates itself. With A "damage" and B
    // "bounce", B is removed and A stays without bouncing.
    const bool removeA = RemovesOther(behaviourB) || RemovesSelf(behaviourA);
    const bool removeB = RemovesOther(behaviourA) || RemovesSelf(behaviourB);
    // The point, direction and ids are copied now, because removing the first bomb may leave the
    // contact and the entity pointers unusable.
    const CVector3 point = contact->point;
    const CVector3 awayFromB = QorNormalOrZero(bodyA->centre - bodyB->centre);
    const u64 idA = a->id;
    const u64 idB = b->id;
    if (removeA)
        server->RemoveEntity(idA);
    else if (Bounces(behaviourA))
        BounceEntity(server, a, server->powersConfig, kindA, point, awayFromB);
    // B is handled through its id and looked up again before bouncing, since A's removal or bounce
    // came in between.
    if (removeB)
        server->RemoveEntity(idB);
    else if (Bounces(behaviourB))
        if (SQorEntity* live = server->FindEntity(idB))
            BounceEntity(server, live, server->powersConfig, kindB, point, -awayFromB);
    return 0;
}
} // namespace NZyrEngine
