// The entity-level server messages (entity_events.cpp): their handlers, the award record the awards message fills
// and the statistic value accessors of the post-match screens.
#pragma once

#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/stat_counters.h"

namespace NZyrEngine
{
// One award of a slot: the six columns of the awards message.
struct SQorAwardRecord
{
    // Bytes of one award on the wire (its six array entries).
    static constexpr u64 kWireBytes = 44;

    u64 first = ~0ull;
    CSymbol64 award = CSymbol64(~0ull);
    u32 value = 0;
    u64 fourth = 0;
    u64 experience = 0;
    u64 sixth = 0;
};

// The value of a counter of set: an averaged counter's sum divided by its count (0 for a count of 0), any other
// the stored value; 0 when the set has no such counter.
i64 GetStatInteger(const CQorStatSet& set, CSymbol64 counterName);
f32 GetStatReal(const CQorStatSet& set, CSymbol64 counterName);

void OnDamageCompound(CQorClient* client, const SQorServerMessageView& view);
void OnDestroyEntity(CQorClient* client, const SQorServerMessageView& view);
void OnEntityBounce(CQorClient* client, const SQorServerMessageView& view);
// A sticking of one entity to another: the attach events of both, by bomb or not and by the host's kind.
void OnEntityAttach(CQorClient* client, const SQorServerMessageView& view);
void OnEntityKick(CQorClient* client, const SQorServerMessageView& view);
void OnEntityFXEvent(CQorClient* client, const SQorServerMessageView& view);
void OnExplosion(CQorClient* client, const SQorServerMessageView& view);
void OnGoalEvent(CQorClient* client, const SQorServerMessageView& view);
void OnHazard(CQorClient* client, const SQorServerMessageView& view);
void OnHideEntity(CQorClient* client, const SQorServerMessageView& view);
void OnShowEntity(CQorClient* client, const SQorServerMessageView& view);
void OnScoreEvent(CQorClient* client, const SQorServerMessageView& view);
void OnTrophyEvent(CQorClient* client, const SQorServerMessageView& view);
void OnUpdateGlob(CQorClient* client, const SQorServerMessageView& view);
void OnBallActivate(CQorClient* client, const SQorServerMessageView& view);
void OnBallInteract(CQorClient* client, const SQorServerMessageView& view);
void OnPowerEquipped(CQorClient* client, const SQorServerMessageView& view);
void OnGameStatsEvent(CQorClient* client, const SQorServerMessageView& view);
void OnGameStatsUpdate(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerAwardsEvent(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerRankingsEvent(CQorClient* client, const SQorServerMessageView& view);
// Player combat (combat_events.cpp).
void OnPlayerDeath(CQorClient* client, const SQorServerMessageView& view);
void OnTribImpact(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerDamage(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerCarryEvent(CQorClient* client, const SQorServerMessageView& view);
void OnTribFire(CQorClient* client, const SQorServerMessageView& view);
// A hit between two players: an effect actor for the hit, its parameters on the actor and both players, their
// attacker and defender events (a bump only at the attacker's threshold), the trib's event.
void OnPlayerHit(CQorClient* client, const SQorServerMessageView& view);
// A ripple animation named by the message's symbol on an entity, along the given axis.
void OnPlayRipple(CQorClient* client, const SQorServerMessageView& view);
} // namespace NZyrEngine
