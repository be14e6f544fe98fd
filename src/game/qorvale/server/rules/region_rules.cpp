// The region rule set: collection, processing, dispatch and the death, goal and end-zone rules.
#include "game/qorvale/server/rules/region_rules.h"

#include "containers/error.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
using MemberRule = int (CQorRegionRules::*)(SQorRegionEvent*);

// Turns a member rule into the plain function a binding stores. The rule is a template argument,
// so each one gets its own function and the binding carries only the object. The casts hold
// because RegisterRules binds this as context and Dispatch passes an SQorRegionEvent.
template <MemberRule kRule> int CallMember(const SQorRuleBinding* binding, void* event)
{
    return (static_cast<CQorRegionRules*>(binding->context)->*kRule)(static_cast<SQorRegionEvent*>(event));
}

constexpr u32 kRegionEnter = 0;
constexpr u32 kRegionExit = 1;

// The position is the number the rules work with: "goal1" is 0 and "goal8" is 7. OnGoal uses it
// directly as the defending alliance, so the order must not change.
const char* const kGoals[8] = {"goal1", "goal2", "goal3", "goal4", "goal5", "goal6", "goal7", "goal8"};
const char* const kEndZones[8] = {"endzone1", "endzone2", "endzone3", "endzone4",
                                  "endzone5", "endzone6", "endzone7", "endzone8"};

// The index 0-7 of region among names, -1 when it is none of them.
i32 IndexOf(CSymbol64 region, const char* const (&names)[8])
{
    for (i32 i = 0; i < 8; ++i)
        if (CSymbol64(CSymbol64::HashString(names[i])) == region)
            return i;
    return -1;
}

CSymbol64 RegionName(const SQorRegionEvent& event)
{
    // The region may have gone since the record was written; the name is then a default symbol.
    // Process drops such events before it asks for the name.
    const CPhRegionEvent* region = PhGetRegionEvent(event.record.region);
    return region != nullptr ? region->name : CSymbol64();
}

bool InBallGame(CQorServer* server)
{
    return server->match.gameType == ZYR_SYM("form_ball");
}

} // namespace

void CQorRegionRules::Init(CQorServer* owner)
{
    server = owner;
    // The -1 test keeps a second Init from subscribing twice. Without a world the rules are still
    // registered, but nothing is collected.
    if (CPhWorld* world = GetCurrentPhWorld(); world != nullptr && subscription == -1)
    {
        ErrCode error = kOk;
        // The record database has to exist before the subscription is made, so a failure here
        // skips the subscribing.
        if (GetOrCreateEventDatabase<SPhRegionEventRecord>(world, &error) == nullptr)
            ReportError(error, kLogError);
        else if (const ErrCode code = SubscribePhysicsEvent(world, SPhRegionEventRecord::kTypeSymbol,
                                                            ZYR_SYM("region"), {this, &Collect}, &subscription);
                 code != kOk)
        {
            // Back to -1 whatever the failed call left, so that Reset does not unsubscribe
            // something that was never subscribed.
            ReportError(code, kLogError);
            subscription = -1;
        }
    }
    RegisterRules();
}

void CQorRegionRules::RegisterRules()
{
    table.Insert(ZYR_SYM("death"), ZYR_SYM("actor|player"), {this, &CallMember<&CQorRegionRules::OnDeathRegion>});
    for (u32 i = 0; i < 8; ++i)
    {
        table.Insert(CSymbol64(CSymbol64::HashString(kGoals[i])), ZYR_SYM("actor|npc|ball"),
                     {this, &CallMember<&CQorRegionRules::OnGoal>});
        table.Insert(CSymbol64(CSymbol64::HashString(kEndZones[i])), ZYR_SYM("actor|npc|ball"),
                     {this, &CallMember<&CQorRegionRules::OnEndZone>});
    }
}

// Only filters and queues; the rules run later, in Process. The subscription holds a pointer to
// this object, which is why the destructor unsubscribes through Reset.
int CQorRegionRules::Collect(void** context, const void* payload)
{
    CQorRegionRules* self = static_cast<CQorRegionRules*>(*context);
    CQorServer* server = self->server;
    if (server == nullptr)
        return 0;
    // The server's own zone comes first, then the root environment's; with neither there is
    // nothing to compare against and the record is dropped.
    const CPhZone* zone = server->GetZone();
    if (zone == nullptr)
        zone = server->GetRootEnvironment()->GetZone();
    if (zone == nullptr)
        return 0;
    SQorRegionEvent event;
    std::memcpy(&event.record, payload, sizeof(event.record));
    const CPhBody* body = PhGetBody(event.record.item);
    const CPhZone* own = body != nullptr ? body->GetZone() : nullptr;
    // A zone is the same only when kind, index and serial all agree. A body that is gone or in no
    // zone is dropped as well.
    if (own == nullptr || own->self.kind != zone->self.kind || own->self.index != zone->self.index ||
        own->self.serial != zone->self.serial)
        return 0;
    SQorEntity* entity = server->FindEntity(body->ownerWord);
    if (entity == nullptr)
        return 0;
    // The id is what Process relies on; the pointer stored beside it may be stale by then and is
    // replaced.
    event.entityId = entity->id;
    event.entity = entity;
    self->pending.Add(event);
    return 0;
}

// Server is tested on each turn, so the loop also stops if a rule resets this object. The list is
// emptied in every case, even when there is no server and no event was handled.
void CQorRegionRules::Process()
{
    // A rule may remove an entity: every event looks its entity up again.
    for (u64 i = 0; server != nullptr && i < pending.Count(); ++i)
    {
        SQorRegionEvent* event = &pending[i];
        event->entity = server->FindEntity(event->entityId);
        if (event->entity == nullptr || PhGetRegionEvent(event->record.region) == nullptr)
            continue;
        const CSymbol64 region = RegionName(*event);
        const bool enter = event->record.kind == kRegionEnter;
        const CSymbol64 effect = CSymbol64::Extend(region, enter ? "_enter" : "_exit");
        const CSymbol64 counter = CSymbol64::Extend(region, "_RegionCount");
        // Counts regions sharing a name: entering two "death" regions and leaving one goes 0, 1,
        // 2, 1. An unset count starts at 0. The count and the effect come before the rule because
        // the rule may remove the entity.
        event->entity->SetParm(counter, event->entity->GetParm(counter, 0.0f) + (enter ? 1.0f : -1.0f));
        server->SendEntityFx(event->entityId, effect);
        Dispatch(region, event->entity->category, event);
    }
    pending.Clear();
}

// "actor|npc|ball" is tried as itself, then as "actor|npc", then as "actor". The first rule that
// answers 0 ends the walk, so a more specific rule can keep the general ones from running.
int CQorRegionRules::Dispatch(CSymbol64 region, const char* category, SQorRegionEvent* event)
{
    CSymbol64 prefixes[CQorRuleTable::kMaxPrefixes];
    const u32 count = CQorRuleTable::PrefixSymbols(category, prefixes, CQorRuleTable::kMaxPrefixes);
    for (u32 i = 0; i < count; ++i)
        if (table.Invoke(region, prefixes[i], event) == 0)
            return 0;
    return 1;
}

void CQorRegionRules::Reset()
{
    table.Reset();
    // If the world is already gone there is nothing to unsubscribe from and the id is just
    // forgotten. With -1 stored, a later Init can subscribe again.
    if (subscription != -1)
    {
        if (CPhWorld* world = GetCurrentPhWorld())
            ReportError(UnsubscribePhysicsEvent(world, SPhRegionEventRecord::kTypeSymbol, subscription), kLogError);
        subscription = -1;
    }
    server = nullptr;
}

// Only entering kills. An entity without a player slot is left alone, and the answer is 0 either
// way, which ends the walk.
int CQorRegionRules::OnDeathRegion(SQorRegionEvent* event)
{
    if (event->record.kind != kRegionEnter)
        return 0;
    const i64 slot = server->FindPlayerSlotOfEntity(event->entityId);
    if (slot >= 0 && slot < 8)
        server->KillPlayer(server->GetPlayer(static_cast<u64>(slot)), CQorServer::kDeathCondemned);
    return 0;
}

int CQorRegionRules::OnGoal(SQorRegionEvent* event)
{
    if (event->record.kind != kRegionEnter || !InBallGame(server))
        return 0;
    const i32 goal = IndexOf(RegionName(*event), kGoals);
    if (goal < 0)
        return 0;
    // The goal's index is the alliance defending it: a ball in "goal3" (index 2) gives one point
    // to each other alliance that has a player.
    server->AddScoreToOtherAlliances(static_cast<u32>(goal), 1);

    // The two most recent touches by players not defending this goal: the scorer, then the assister.
    u32 credited[2] = {kQorNoSlot, kQorNoSlot};
    bool carried = false;
    u32 credits = 0;
    for (const SQorBallSlot& touch : server->ballSlots)
    {
        // A touch word holds the slot in bits 0-3, the alliance in bits 4-7 and the kind of touch
        // in bits 8-11. 0x125 is slot 5 of alliance 2 with kind 1, a carry. A slot above 7 ends
        // the list.
        const u32 slot = touch.word & 0xF;
        if (slot > 7 || credits == 2)
            break;
        // A defender's touch is passed over without ending the search, so a deflection by the
        // defence does not cost the attackers their credit.
        if (((touch.word >> 4) & 0xF) == static_cast<u32>(goal))
            continue;
        // Only the scorer's touch decides between a carried goal and a plain one; the assister's
        // kind is ignored.
        if (credits == 0)
            carried = ((touch.word >> 8) & 0xF) == 1;
        credited[credits++] = slot;
    }
    if (credited[0] != kQorNoSlot)
    {
        const u32 scorer = credited[0];
        server->AwardScoreEvent(scorer, carried ? "gamemodes|form_ball|carrygoal" : "gamemodes|form_ball|goal", 1.0f);
        // The count is raised before the trophy checks so that they see this goal.
        server->AddStatCount(scorer, "FormballGoals", 1);
        for (const char* trophy : {"formball_goals_01", "formball_goals_02", "formball_goals_03"})
            server->CheckTrophyStat(scorer, CSymbol64(CSymbol64::HashString(trophy)), ZYR_SYM("FormballGoals"),
                                    false);
        server->CheckTrophyStat(scorer, ZYR_SYM("formball_hattrick"), ZYR_SYM("FormballGoals"), true);
    }
    if (credited[1] != kQorNoSlot)
    {
        const u32 assister = credited[1];
        server->AwardScoreEvent(assister, "gamemodes|form_ball|assist", 1.0f);
        server->AddStatCount(assister, "FormballAssists", 1);
        server->CheckTrophyStat(assister, ZYR_SYM("formball_assists"), ZYR_SYM("FormballAssists"), false);
    }
    // The goal sits in the low four bits, the scorer from bit 4 and the assister from bit 8: goal
    // 2, scorer 5 and assister 3 pack to 0x352.
    const u16 packed = static_cast<u16>(static_cast<u32>(goal) | (credited[0] << 4) | (credited[1] << 8));
    server->SendEvent(ZYR_SYM("SQorGoalEvent"), &packed, sizeof(packed), nullptr, 0, kQorMatchGroup);
    server->RemoveBall(true);
    return 0;
}

int CQorRegionRules::OnEndZone(SQorRegionEvent* event)
{
    if (!InBallGame(server))
        return 0;
    const i32 zone = IndexOf(RegionName(*event), kEndZones);
    if (zone < 0)
        return 0;
    // Entering only notes the zone. Credit for the block and the attempt is settled when the ball
    // leaves.
    if (event->record.kind == kRegionEnter)
    {
        server->ballEndZone = zone;
        return 0;
    }
    if (event->record.kind != kRegionExit)
        return 0;
    // Entry 0 is the player credited with the save and entry 1 the one who shot. Each is checked
    // separately, so a shot with no blocker still counts as an attempt.
    const i32 defender = server->ballPlayers[0];
    const i32 shooter = server->ballPlayers[1];
    if (defender >= 0 && defender < 8)
    {
        server->AwardScoreEvent(static_cast<u32>(defender), "gamemodes|form_ball|blockgoal", 1.0f);
        server->AddStatCount(static_cast<u32>(defender), "FormballSaves", 1);
        server->CheckTrophyStat(static_cast<u32>(defender), ZYR_SYM("formball_saves"), ZYR_SYM("FormballSaves"),
                                false);
    }
    if (shooter >= 0 && shooter < 8)
    {
        server->AddStatCount(static_cast<u32>(shooter), "FormballAttempts", 1);
        server->AwardScoreEvent(static_cast<u32>(shooter), "gamemodes|form_ball|shotattempt", 1.0f);
    }
    // Clearing the zone, both players and the timer keeps the next exit from crediting the same
    // shot again.
    server->ballEndZone = -1;
    server->ballPlayers[0] = server->ballPlayers[1] = -1;
    server->ballTimer = 0.0f;
    return 0;
}
} // namespace NZyrEngine
