// Deaths, kills and assists.
//
// The kill goes not to whoever touched the victim last but to the last enemy who damaged it within
// "killer_reset_time"; the assist to the enemy who damaged it before that one, under the same limit. CreditDamage
// keeps the two damagers and the time since each one's hit on the victim's record; KillPlayer reads them when the
// player dies.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/server_messages.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Flag bits a death clears: before the message (condemned, spawning, rampaging, grabbing, grab pending, hit by a player)
// and after it (12, cloaked, vacuuming, 26).
constexpr u64 kClearedAtDeath = SQorPlayerRecord::kCondemned | SQorPlayerRecord::kSpawning |
                                SQorPlayerRecord::kRampaging | SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending |
                                SQorPlayerRecord::kHitByPlayer;
// KillPlayer drops these together with the raised shield once the form's exceptions and attach
// pairs are gone, still ahead of the death event.
constexpr u64 kClearedAfterLinks =
    (1ull << 12) | SQorPlayerRecord::kCloaked | SQorPlayerRecord::kVacuuming | (1ull << 26);
constexpr u64 kDead = SQorPlayerRecord::kOutOfPlay;
// One past the last player slot (0 to 7). It still fits the four bits the death event gives the
// killer.
constexpr u32 kNoSlot = 8;

// Damage kinds that name their kill and death statistics, and the text of their score events.
struct SKindStats
{
    const char* kind;
    const char* kills;
    const char* deaths;
};
// Several kinds may share one pair of counters: a Shield kill counts as a Charge kill, and throw
// and thrown both count as Throw.
constexpr SKindStats kKindStats[] = {
    {"spawn", "KillsSpawn", "DeathsSpawn"},    {"Charge", "KillsCharge", "DeathsCharge"},
    {"Shield", "KillsCharge", "DeathsCharge"}, {"shot", "KillsShoot", "DeathsShoot"},
    {"throw", "KillsThrow", "DeathsThrow"},    {"thrown", "KillsThrow", "DeathsThrow"},
};

// The text of a damage kind: one of the built-in kinds, else the name the symbol table knows ("" when none).
const char* KindName(CSymbol64 kind)
{
    // The symbol holds only a hash, so the built-in texts are hashed and compared first. They
    // resolve even when the symbol table has no text for them.
    for (const SKindStats& entry : kKindStats)
        if (CSymbol64(CSymbol64::HashString(entry.kind)) == kind)
            return entry.kind;
    return CSymbol64::ToString(kind);
}

// A set without a counter of this name is left as it is, so callers need no check of their own.
void AddInt(CQorStatSet& set, const char* name, i64 amount)
{
    if (CQorStatCounter* counter = set.Find(CSymbol64(CSymbol64::HashString(name))))
        counter->MergeInt(amount);
}

void AddReal(CQorStatSet& set, const char* name, f32 amount)
{
    if (CQorStatCounter* counter = set.Find(CSymbol64(CSymbol64::HashString(name))))
        counter->MergeFloat(amount);
}

// The damager slot when it is a player slot, hit within the reset time and not the victim itself; else 8.
u32 Credited(u32 damager, f32 sinceHit, f32 resetTime, u32 victim)
{
    // The unsigned test turns away every value above 7, whatever marks an empty damager. The time
    // limit is strict: with a reset time of 5, a hit 4.9 seconds old earns credit and one 5.0
    // seconds old does not. A reset time of 0 credits nobody.
    return damager < 8 && resetTime > sinceHit && damager != victim ? damager : kNoSlot;
}
} // namespace

// Moves the last damager to the previous place when a different enemy hits, so that the record
// names two different enemies for the kill and the assist.
void CQorServer::CreditDamage(SQorPlayerRecord* victim, u32 dealer, CSymbol64 kind)
{
    const SQorPlayerRecord* source = GetPlayer(dealer);
    // Self-inflicted damage ends here too, since a player shares its own alliance. A condemned
    // victim keeps the credit it had when it was condemned.
    if (victim == nullptr || source == nullptr || source->Alliance() == victim->Alliance() ||
        (victim->flags & SQorPlayerRecord::kCondemned) != 0)
        return;
    // Read before the reset below, because it becomes the age of the previous damager's hit.
    const f32 sinceLastHit = victim->sinceHit;
    victim->sinceHit = 0.0f;
    // An ignored hit restarts the time but leaves both damagers, the kind and the cloak flag, so
    // the credit of the last damager runs on from this moment.
    if (kind == ZYR_SYM("ignored"))
        return;
    victim->lastDamageKind = kind;
    // The flag describes the newest hit alone, so it is cleared first and set again below only for
    // a cloaked dealer.
    victim->flags &= ~SQorPlayerRecord::kLastHitByCloaked;
    // If slot 2 hits and slot 5 hits 3 seconds later, slot 2 becomes the previous damager with 3
    // seconds on its time, and slot 5 the last. Further hits by slot 5 skip this block, so slot 2
    // keeps the assist place.
    if (victim->lastDamager != dealer)
    {
        victim->sincePreviousHit = sinceLastHit;
        victim->previousDamager = victim->lastDamager;
    }
    victim->lastDamager = dealer;
    if ((source->flags & SQorPlayerRecord::kCloaked) != 0)
        victim->flags |= SQorPlayerRecord::kLastHitByCloaked;
}

// Resets the record first, then works out killer and assister, sends the death event and last
// books statistics and score. The out-of-play flag makes a second call for the same death do
// nothing.
void CQorServer::KillPlayer(SQorPlayerRecord* record, u32 cause)
{
    if (record == nullptr || (record->flags & kDead) != 0)
        return;
    const u32 victim = record->Slot();
    SQorEntity* form = FindEntity(record->entityId);
    const i32 state = EffectiveState();
    // Outside the states from playing to post-match, a player with a form is only marked dead: no
    // reset, no event and no statistics.
    if (form != nullptr && (state < kMatchStatePlaying || state > kMatchStatePostMatch))
    {
        record->flags |= kDead;
        return;
    }
    lastDeathMicros = clockMicros;

    // The config entry is read only when the player's mask bit is set. Without one the damage
    // total becomes 0 instead of the configured maximum.
    const CJson* config = (playerConfigMask & (1u << victim)) != 0 ? playerConfigs[victim] : nullptr;
    record->damageTotal = config != nullptr ? config->GetCachedFloat(ZYR_SYM("damage|max_damage"), 0.0f) : 0.0f;
    record->flags = (record->flags & ~kClearedAtDeath) | kDead;
    record->killStreak = 0;
    record->fragments = 0.0f;
    record->debris = 0.0f;
    record->dazeTotal = 0.0f;
    // A player may have no form; the record is reset all the same.
    if (form != nullptr)
    {
        form->flags &= ~SQorEntity::kFlagSpawned;
        form->RemoveBodiesFromWorld();
    }
    record->respawnCountdown = GetPlayerParam(victim, ZYR_SYM("spawn|respawn"));
    record->powerSlot.activeLeft = 0.0f;
    record->tribs = 0;
    record->carriedId = ~0ull;
    record->carrierId = ~0ull;
    if (form != nullptr)
    {
        RemoveExceptionsOf(form->id);
        RemoveAttachPairsOf(form->id);
    }
    record->flags &= ~(kClearedAfterLinks | SQorPlayerRecord::kShieldRaised);
    // Kept because the field is zeroed next, while the length of this life is worked out further
    // down.
    const f32 spawnTime = record->spawnTime;
    record->spawnTime = 0.0f;
    record->reviveRoundTime = 0.0f;
    record->stunTime = 0.0f;
    record->stunSpinTime = 0.0f;
    record->condemnCountdown = 0.0f;
    record->blockTimers[0] = 0.0f;
    record->blockTimers[1] = 0.0f;

    // A missing setting reads as 0, which leaves the death without killer and assister.
    const f32 resetTime = commonConfig.GetCachedFloat(ZYR_SYM("killer_reset_time"), 0.0f);
    const u32 killer = Credited(record->lastDamager, record->sinceHit, resetTime, victim);
    const u32 assister = Credited(record->previousDamager, record->sincePreviousHit, resetTime, victim);

    // Killer in bits 0 to 3, victim from bit 4, cause in bits 8 to 11. Killer 2, victim 5 and
    // cause 3 give 0x352; with no killer it is 0x358.
    const u16 packed = static_cast<u16>(killer | (victim << 4) | ((cause & 0xF) << 8));
    SendEvent(ZYR_SYM("SQorPlayerDeath"), &packed, sizeof(packed), nullptr, 0, kQorMatchGroup);
    // A removed player's death is announced and its record reset, but it touches no statistics or
    // score.
    if (cause == kDeathRemoved)
        return;

    const f32 life = MatchClockSeconds() - spawnTime;
    AddReal(slotStats[victim], "SurvivalStreak", life);
    AddReal(slotStats[victim], "LongestLife", life);

    if (assister != kNoSlot && GetPlayer(assister) != nullptr)
    {
        AddInt(slotStats[assister], "KillAssists", 1);
        AwardScoreEvent(assister, "mortality|player_kill_assist", 1.0f);
    }

    if (killer != kNoSlot)
    {
        SQorPlayerRecord* killerRecord = GetPlayer(killer);
        // CreditDamage turns teammates away at the time of the hit; here the alliances are
        // compared as they stand at the death.
        const bool teamKill = killerRecord != nullptr && killerRecord->Alliance() == record->Alliance();
        if (killerRecord != nullptr)
        {
            if (teamKill)
                killerRecord->killStreak = 0;
            else
            {
                // Raised before it is used, so the first kill of a streak is booked and scored
                // with 1.
                ++killerRecord->killStreak;
                AddInt(slotStats[killer], "Killstreak", killerRecord->killStreak);
                char event[128];
                FormatString128(event, "%s|player_kill", KindName(record->lastDamageKind));
                AwardScoreEvent(killer, event, static_cast<f32>(killerRecord->killStreak));
            }
        }
        // Booked by slot, so it counts even for a team kill or when the killer's record can no
        // longer be found.
        AddInt(slotStats[killer], "Kills", 1);
        // Must follow the Kills increment above, so that the check sees this kill.
        for (const char* trophy : {"kills_04", "kills_03", "kills_02", "kills_01"})
            CheckTrophyStat(killer, CSymbol64(CSymbol64::HashString(trophy)), ZYR_SYM("Kills"), false);
        if ((record->flags & SQorPlayerRecord::kLastHitByCloaked) != 0 && killerRecord != nullptr)
            GetServerHooks().awardTrophy(this, killer, ZYR_SYM("misc_predator"), 1.0f);
        if (!teamKill && killerRecord != nullptr)
            AwardScoreEvent(killer, "mortality|player_kill", static_cast<f32>(killerRecord->killStreak));

        const char* kindName = KindName(record->lastDamageKind);
        const SKindStats* stats = nullptr;
        for (const SKindStats& entry : kKindStats)
            if (std::strcmp(entry.kind, kindName) == 0)
                stats = &entry;
        if (stats != nullptr)
        {
            AddInt(slotStats[killer], stats->kills, 1);
            AddInt(slotStats[victim], stats->deaths, 1);
        }
        else if (powersConfig.GetCachedType(record->lastDamageKind) == kJsonObject)
        {
            AddInt(slotStats[killer], "KillsPower", 1);
            AddInt(slotStats[victim], "DeathsPower", 1);
        }
    }

    AddInt(slotStats[victim], "Deaths", 1);
    AwardScoreEvent(victim, "mortality|death", 0.0f);
    // No credited killer means a suicide, which includes a death whose last enemy hit is older
    // than the reset time.
    if (killer == kNoSlot)
        AddInt(slotStats[victim], "Suicides", 1);
}
} // namespace NZyrEngine
