// The collision rule set: collection, processing, dispatch and the rule table's rows.
#include "game/qorvale/server/rules/collision_rules.h"

#include "containers/error.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
using MemberRow = int (CQorCollisionRules::*)(SQorCollisionEvent*);

// Adapts a member function to the plain function form the rule table stores. The member is a
// template argument, so the binding has to carry only the rule set, and its context must be a
// CQorCollisionRules.
template <MemberRow kRow> int CallMember(const SQorRuleBinding* binding, void* event)
{
    return (static_cast<CQorCollisionRules*>(binding->context)->*kRow)(static_cast<SQorCollisionEvent*>(event));
}

// A row of a later rule set, reached through the rule hooks at call time.
template <QorCollisionRow SQorRuleHooks::*kHook> int CallHook(const SQorRuleBinding* binding, void* event)
{
    return (GetRuleHooks().*kHook)(static_cast<CQorCollisionRules*>(binding->context),
                                   static_cast<SQorCollisionEvent*>(event));
}

// Does nothing but answer 0, which ends the walk in Dispatch, so the prefix pairs that come later
// in it are not tried.
int Stop(const SQorRuleBinding*, void*)
{
    return 0;
}

// The zone of the server's bodies: its own, else its root environment's.
CPhZone* ServerZone(CQorServer* server)
{
    CPhZone* zone = server->GetZone();
    return zone != nullptr ? zone : server->GetRootEnvironment()->GetZone();
}

// Compares the handles' index, serial and kind rather than the pointers. A body without a zone
// belongs to none; the zone passed in must not be null.
bool SameZone(const CPhBody* body, const CPhZone* zone)
{
    const CPhZone* own = body->GetZone();
    return own != nullptr && own->self.index == zone->self.index && own->self.serial == zone->self.serial &&
           own->self.kind == zone->self.kind;
}
} // namespace

// Three bits of the entity's flags as a number from 0 to 7. Collect stores it with the event and
// Process compares it again before any rule runs.
u32 QorEntityGeneration(const SQorEntity* entity)
{
    return static_cast<u32>((entity->flags >> SQorEntity::kTeleportShift) & 7);
}

// The result points from the contact toward centre: a normal of (0, 1, 0) with the centre 1 below
// the point comes back as (0, -1, 0). The side therefore decides only when the centre lies exactly
// in the contact plane.
CVector3 QorNormalTowards(const CPhContact& contact, u32 side, const CVector3& centre)
{
    const CVector3 normal = side == 0 ? contact.normal : -contact.normal;
    return Dot(normal, centre - contact.point) < 0.0f ? -normal : normal;
}

// Subscribes to the world's collision records once, guarded by the subscription of -1, and then
// fills the table. Both keep a pointer to this object, so it must stay where it is until Reset.
// The rows are registered even when there is no world or the subscription fails.
void CQorCollisionRules::Init(CQorServer* owner)
{
    server = owner;
    if (CPhWorld* world = GetCurrentPhWorld(); world != nullptr && subscription == -1)
    {
        ErrCode error = kOk;
        if (GetOrCreateEventDatabase<SPhCollisionEventRecord>(world, &error) == nullptr)
            ReportError(error, kLogError);
        else if (const ErrCode code = SubscribePhysicsEvent(world, SPhCollisionEventRecord::kTypeSymbol,
                                                            ZYR_SYM("collision"), {this, &Collect}, &subscription);
                 code != kOk)
        {
            ReportError(code, kLogError);
            // Back to -1 so that Reset has nothing to unsubscribe and a later Init may try again.
            subscription = -1;
        }
    }
    RegisterRules();
}

// Binds each pair of category prefixes to its rule. The order within a row counts, since Dispatch
// looks up A's prefix first and B's second: a shot hitting a player is handled in the player's
// row, and the reversed pair is bound to Stop.
void CQorCollisionRules::RegisterRules()
{
    struct SRow
    {
        const char* a;
        const char* b;
        QorRuleFunction function;
    };
    const SRow rows[] = {
        {"actor|player", "actor|player", &CallMember<&CQorCollisionRules::OnPlayerPlayer>},
        {"actor|player", "actor|npc", &CallMember<&CQorCollisionRules::OnPlayerNpc>},
        {"actor|player", "actor|npc|compound", &CallHook<&SQorRuleHooks::playerNpcCompound>},
        {"actor|player", "actor|compound", &CallHook<&SQorRuleHooks::compoundImpact>},
        {"actor|player", "actor|npc|trib", &CallMember<&CQorCollisionRules::OnPlayerTrib>},
        {"actor|player", "actor|npc|trib|projectile", &CallMember<&CQorCollisionRules::OnShotHitPlayer>},
        {"actor|npc|trib", "actor|player", &Stop},
        {"actor|npc|trib|projectile", "actor|player", &Stop},
        {"actor|npc|trib|projectile", "actor", &CallHook<&SQorRuleHooks::projectileImpact>},
        {"actor|npc|trib|projectile", "actor|npc|ball", &CallHook<&SQorRuleHooks::projectileBall>},
        {"actor|npc|trib|projectile", "actor|npc|compound", &CallHook<&SQorRuleHooks::compoundImpact>},
        {"actor|npc|trib|projectile", "actor|compound", &CallHook<&SQorRuleHooks::compoundImpact>},
        {"actor|npc|trib|projectile", "level", &CallHook<&SQorRuleHooks::projectileImpact>},
        {"actor|npc|trib|projectile", "actor|npc|trib", &Stop},
        {"actor", "level|platform", &Stop},
        {"actor|player", "level|platform", &CallMember<&CQorCollisionRules::OnPlayerPlatform>},
        {"actor|npc|compound", "level|platform", &CallHook<&SQorRuleHooks::npcCompoundPlatform>},
        {"actor|npc", "actor|npc|compound", &CallHook<&SQorRuleHooks::compoundImpact>},
        {"actor|npc|compound", "actor|compound", &CallHook<&SQorRuleHooks::compoundPair>},
        {"actor|npc|compound", "actor|npc|compound", &CallMember<&CQorCollisionRules::OnCompoundPairOnce>},
        {"actor|bomb", "actor|player", &CallHook<&SQorRuleHooks::bombPlayer>},
        {"actor|bomb", "actor|npc", &CallHook<&SQorRuleHooks::bombNpc>},
        {"actor|bomb", "actor|compound", &CallHook<&SQorRuleHooks::bombBreakable>},
        {"actor|bomb", "actor|npc|compound", &CallHook<&SQorRuleHooks::bombBreakable>},
        {"actor|bomb", "level|platform", &CallHook<&SQorRuleHooks::bombPlatform>},
        {"actor|bomb", "actor|bomb", &CallHook<&SQorRuleHooks::bombBomb>},
        {"actor|npc|ball", "actor|npc", &CallHook<&SQorRuleHooks::ballObject>},
        {"actor|npc|ball", "actor|npc|trib", &Stop},
        {"actor|npc|ball", "actor|compound", &CallHook<&SQorRuleHooks::compoundImpact>},
        {"actor|npc|ball", "actor|npc|compound", &CallHook<&SQorRuleHooks::ballObject>},
        {"actor|npc|ball", "level|platform", &CallHook<&SQorRuleHooks::ballPlatform>},
        {"spawning", "level|platform", &CallMember<&CQorCollisionRules::OnSpawningPlatform>},
        {"spawning", "actor", &CallMember<&CQorCollisionRules::OnSpawningActor>},
        {"actor|bouncer", "actor", &CallHook<&SQorRuleHooks::bouncer>},
    };
    for (const SRow& row : rows)
        table.Insert(CSymbol64(CSymbol64::HashString(row.a)), CSymbol64(CSymbol64::HashString(row.b)),
                     {this, row.function});
}

// The record it turns away still answers 0, so Dispatch tries no further row for that pair either.
int CQorCollisionRules::OnCompoundPairOnce(SQorCollisionEvent* event)
{
    // Both compounds report the contact: the record whose A has the smaller id handles it.
    if (event->idA > event->idB)
        return 0;
    return GetRuleHooks().compoundPair(this, event);
}

// The callback given to the physics events in Init. It runs no rule; it only turns a record into a
// pending event for Process, and drops it when the contact is gone, a body is outside the server's
// zone or a body has no entity.
int CQorCollisionRules::Collect(void** context, const void* payload)
{
    CQorCollisionRules* self = static_cast<CQorCollisionRules*>(*context);
    CQorServer* server = self->server;
    if (server == nullptr)
        return 0;
    const CPhZone* zone = ServerZone(server);
    if (zone == nullptr)
        return 0;
    SPhCollisionEventRecord record;
    std::memcpy(&record, payload, sizeof(record));
    const CPhContact* contact = PhGetContact(record.contact);
    if (contact == nullptr)
        return 0;
    // A is the body on the record's own side: side 0 keeps the contact's order and any other side
    // swaps it, so rules can rely on A being the reporting body.
    const CPhBody* bodyA = PhGetBody(record.side == 0 ? contact->bodyA : contact->bodyB);
    const CPhBody* bodyB = PhGetBody(record.side == 0 ? contact->bodyB : contact->bodyA);
    if (bodyA == nullptr || bodyB == nullptr || !SameZone(bodyA, zone) || !SameZone(bodyB, zone))
        return 0;
    SQorEntity* entityA = server->FindEntity(bodyA->ownerWord);
    SQorEntity* entityB = server->FindEntity(bodyB->ownerWord);
    if (entityA == nullptr || entityB == nullptr)
        return 0;
    SQorCollisionEvent event;
    event.record = record;
    event.idA = entityA->id;
    event.idB = entityB->id;
    event.entityA = entityA;
    event.entityB = entityB;
    // Kept beside the ids so that Process can tell whether an entity has changed since the
    // contact; the entity pointers stored above are looked up afresh there.
    event.generationA = QorEntityGeneration(entityA);
    event.generationB = QorEntityGeneration(entityB);
    self->pending.Add(event);
    return 0;
}

// Runs the rules for the collected events in the order they arrived, then empties the list.
// ballBounced is cleared first, so whatever a rule sets there lasts for this pass only. Without a
// server the events are dropped.
void CQorCollisionRules::Process()
{
    ballBounced = false;
    if (server == nullptr)
    {
        pending.Clear();
        return;
    }
    // Rules may collect nothing new meanwhile (records arrive only in the world's flush), but they may remove
    // entities: each event looks its two entities up again.
    for (u64 i = 0; i < pending.Count(); ++i)
    {
        // Points into the list itself, so nothing may be added to pending while a rule is using
        // it.
        SQorCollisionEvent* event = &pending[i];
        // A live entity is complete: neither being created nor being released (the server's lookups skip
        // client-only entities).
        event->entityA = server->FindLiveEntity(event->idA);
        event->entityB = server->FindLiveEntity(event->idB);
        const SQorEntity* a = event->entityA;
        const SQorEntity* b = event->entityB;
        // An entity can be alive and still no longer match the contact: if its generation has
        // moved on, the event is skipped.
        if (a == nullptr || b == nullptr || QorEntityGeneration(a) != event->generationA ||
            QorEntityGeneration(b) != event->generationB)
            continue;
        Dispatch(a->category, b->category, event);
    }
    pending.Clear();
}

// Tries each prefix of A against all prefixes of B before going on to A's next one, and stops at
// the first answer of 0. Two prefixes for A and three for B make at most six lookups. The result
// is 0 when something stopped the walk and 1 otherwise; Process ignores it.
int CQorCollisionRules::Dispatch(const char* categoryA, const char* categoryB, SQorCollisionEvent* event)
{
    CSymbol64 prefixesA[CQorRuleTable::kMaxPrefixes];
    CSymbol64 prefixesB[CQorRuleTable::kMaxPrefixes];
    const u32 countA = CQorRuleTable::PrefixSymbols(categoryA, prefixesA, CQorRuleTable::kMaxPrefixes);
    const u32 countB = CQorRuleTable::PrefixSymbols(categoryB, prefixesB, CQorRuleTable::kMaxPrefixes);
    for (u32 a = 0; a < countA; ++a)
        for (u32 b = 0; b < countB; ++b)
            if (table.Invoke(prefixesA[a], prefixesB[b], event) == 0)
                return 0;
    return 1;
}

// Undoes Init: empties the table, ends the subscription if a world still exists, and forgets the
// server. Events still pending stay in the list until the next Process, which clears them because
// server is null.
void CQorCollisionRules::Reset()
{
    table.Reset();
    if (subscription != -1)
    {
        if (CPhWorld* world = GetCurrentPhWorld())
            ReportError(UnsubscribePhysicsEvent(world, SPhCollisionEventRecord::kTypeSymbol, subscription),
                        kLogError);
        subscription = -1;
    }
    server = nullptr;
}
} // namespace NZyrEngine
