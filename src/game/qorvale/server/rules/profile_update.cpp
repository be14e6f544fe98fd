// The profile half of the end-of-match pass: one match's statistics turned into profile changes, the penalties
// script's adjustments, the merge into the stored sets, levels by the progression thresholds, prestige ranks, the
// level trophies, and the stored sets sent to the service and the player.
//
// The script's answer is awaited by yielding the deferred-event fiber, at most kPenaltyAnswerYields times; after
// that the changes go on as they stand and the pending count is cleared, so a script that never answers cannot
// hold the match in its ending.
#include "game/qorvale/server/rules/profile_update.h"

#include "containers/fixed_string.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/qor_server.h"
#include "script/squirrel_script.h"

#include <cstdint>

namespace NZyrEngine
{
namespace
{
bool QueueScriptPenalties(CQorServer*, u32 slot, CQorStatSet* changes, f32 penaltyLevel, i64 xp, i64 prestigeXp,
                          i64 gold)
{
    CSquirrelScript* script = FindSquirrelScript("penalties");
    if (script == nullptr || !script->BeginCall("process_awards", true))
        return false;
    script->PushInteger(slot);
    script->AddCallArgument();
    script->PushUserPointer(changes);
    script->AddCallArgument();
    script->PushFloat(penaltyLevel);
    script->AddCallArgument();
    for (const i64 amount : {xp, prestigeXp, gold})
    {
        script->PushInteger(amount);
        script->AddCallArgument();
    }
    return script->Queue();
}

QorPenaltiesCall g_penaltiesCall = &QueueScriptPenalties;

CQorStatCounter* Find(const CQorStatSet& set, const char* name)
{
    return set.Find(CSymbol64(CSymbol64::HashString(name)));
}

void SetInt(CQorStatSet* set, const char* name, i64 value)
{
    if (CQorStatCounter* counter = Find(*set, name))
        counter->SetInt(value);
}

i64 GetInt(const CQorStatSet& set, const char* name)
{
    const CQorStatCounter* counter = Find(set, name);
    return counter != nullptr ? counter->GetInt() : 0;
}

// A real counter's reading, its average divided out.
f32 GetReal(const CQorStatSet& set, const char* name)
{
    const CQorStatCounter* counter = Find(set, name);
    if (counter == nullptr)
        return 0.0f;
    if (counter->mode == kStatModeAverage)
        return counter->count != 0 ? counter->GetFloat() / static_cast<f32>(counter->count) : 0.0f;
    return counter->GetFloat();
}

i64 SaturatingAdd(i64 a, i64 b)
{
    i64 sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

i64 SaturatingMul(i64 a, i64 b)
{
    i64 product;
    return __builtin_mul_overflow(a, b, &product) ? ((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX) : product;
}

const char* const kClassNames[5] = {"Guardian", "Striker", "Ranger", "Marksman", "Speedster"};
} // namespace

void SetQorPenaltiesCall(QorPenaltiesCall call)
{
    g_penaltiesCall = call != nullptr ? call : &QueueScriptPenalties;
}

void CQorServer::UpdatePlayerProfile(u32 slot, CQorStatSet* changes)
{
    if (slot >= 8 || changes == nullptr)
        return;
    CQorStatSet& stored = slotProfiles[slot];
    const CQorStatSet& played = slotStats[slot];
    const auto m = [&](const char* name) { return GetStatInt(slot, CSymbol64(CSymbol64::HashString(name))); };

    // 1. The changes of this match.
    const bool dm = match.gameType == ZYR_SYM("deathmatch");
    const bool tdm = match.gameType == ZYR_SYM("team_deathmatch");
    const bool ball = match.gameType == ZYR_SYM("form_ball");
    SetInt(changes, "DisconnectTime1", GetInt(stored, "DisconnectTime1"));
    SetInt(changes, "DisconnectTime2", GetInt(stored, "DisconnectTime2"));
    Find(*changes, "TimePlayed")->SetFloat(GetReal(played, "TimePlayed"));
    const f32 longest = GetReal(played, "LongestLife") - GetReal(stored, "LongestLife");
    Find(*changes, "LongestLife")->SetFloat(longest > 0.0f ? longest : 0.0f);
    CQorStatCounter* survival = Find(*changes, "SurvivalStreak");
    survival->SetFloat(GetReal(played, "SurvivalStreak"));
    survival->count = Find(played, "SurvivalStreak")->count;
    for (const char* name : {"Kills", "Deaths", "Suicides", "PlayScore", "Killstreak", "KillsCharge", "KillsShoot",
                             "KillsThrow", "KillsPower", "KillsSpawn", "DeathsCharge", "DeathsShoot", "DeathsThrow",
                             "DeathsPower", "DeathsSpawn", "Consumed", "StacksBroken"})
        SetInt(changes, name, m(name));
    const i64 shieldHits = m("ShieldPerfect") + m("ShieldImperfect");
    const bool mvp = m("IndividualRank") == 1;
    const bool teamWin = m("TeamRank") == 1;
    if (dm)
    {
        SetInt(changes, "DeathMatchKillstreak", m("Killstreak"));
        SetInt(changes, "DeathMatchChargeHit", m("ChargeHit"));
        SetInt(changes, "DeathMatchChargeTotal", m("ChargeHit") + m("ChargeMiss"));
        SetInt(changes, "DeathMatchShieldHit", shieldHits);
        SetInt(changes, "DeathMatchShieldTotal", m("ShieldTotal"));
        SetInt(changes, "DeathMatchesPlayed", 1);
        SetInt(changes, "DeathMatchWins", mvp ? 1 : 0);
        SetInt(changes, "DeathMatchKills", m("Kills"));
        SetInt(changes, "DeathMatchDeaths", m("Deaths"));
    }
    if (tdm)
    {
        SetInt(changes, "TeamDeathMatchKillstreak", m("Killstreak"));
        SetInt(changes, "TeamDeathMatchChargeHit", m("ChargeHit"));
        SetInt(changes, "TeamDeathMatchChargeTotal", m("ChargeTotal"));
        SetInt(changes, "TeamDeathMatchShieldHit", shieldHits);
        SetInt(changes, "TeamDeathMatchShieldTotal", m("ShieldTotal"));
        SetInt(changes, "TeamDeathMatchKillAssists", m("KillAssists"));
        SetInt(changes, "TeamDeathMatchesPlayed", 1);
        SetInt(changes, "TeamDeathMatchMVPs", mvp ? 1 : 0);
        SetInt(changes, "TeamDeathMatchWins", teamWin ? 1 : 0);
        SetInt(changes, "TeamDeathMatchLosses", teamWin ? 0 : 1);
        SetInt(changes, "TeamDeathMatchKills", m("Kills"));
        SetInt(changes, "TeamDeathMatchDeaths", m("Deaths"));
    }
    if (ball)
    {
        SetInt(changes, "FormBallsPlayed", 1);
        SetInt(changes, "FormBallMVPs", mvp ? 1 : 0);
        SetInt(changes, "FormBallWins", teamWin ? 1 : 0);
        SetInt(changes, "FormBallLosses", teamWin ? 0 : 1);
        SetInt(changes, "FormBallKills", m("Kills"));
        SetInt(changes, "FormBallDeaths", m("Deaths"));
        SetInt(changes, "FormBallGoals", m("FormballGoals"));
        SetInt(changes, "FormBallAssists", m("FormballAssists"));
        SetInt(changes, "FormBallSaves", m("FormballSaves"));
        SetInt(changes, "FormBallAttempts", m("FormballAttempts"));
    }
    const i64 playedClass = m("Class");
    if (playedClass >= 0 && playedClass < 5)
    {
        char name[64];
        FormatString64(name, "PlayedAs%s", kClassNames[playedClass]);
        SetInt(changes, name, 1);
        const char* modeName = dm ? "DeathMatch" : (tdm ? "TeamDeathMatch" : (ball ? "FormBall" : nullptr));
        if (modeName != nullptr)
        {
            FormatString64(name, "%sPlayedAs%s", modeName, kClassNames[playedClass]);
            SetInt(changes, name, 1);
        }
    }

    // 2. The penalties script adjusts the changes through ModifyAwards; its answer is awaited within a bound.
    AddPendingPenalty();
    if (g_penaltiesCall(this, slot, changes, GetReal(stored, "PenaltyLevel"), GetInt(*changes, "PlayerXP"),
                        GetInt(*changes, "PrestigeXP"), GetInt(*changes, "Gold")))
    {
        for (u32 waited = 0; pendingPenalties != 0 && waited < kPenaltyAnswerYields; ++waited)
            YieldIfDeferred(true);
    }
    // No script, or no answer within the bound: the changes go on as they stand.
    pendingPenalties = 0;

    // 3. The merge.
    stored.Merge(*changes);
    slotGameStats[slot].Merge(played);

    // 4. Levels.
    i64 level = GetInt(stored, "PlayerLevel");
    const u64 thresholds = progressionData.GetCount("player_level_threshold");
    if (thresholds != 0)
    {
        i64 xp = GetInt(stored, "PlayerXP");
        i64 gold = GetInt(stored, "Gold");
        i64 strands = GetInt(stored, "Strands");
        char path[256];
        const auto entry = [&](i64 lvl) -> u64
        {
            const i64 last = static_cast<i64>(thresholds) - 1;
            return static_cast<u64>(lvl - 1 < last ? lvl - 1 : last);
        };
        const auto read = [&](u64 index, const char* field)
        {
            FormatString256(path, "player_level_threshold[%llu]|%s", static_cast<unsigned long long>(index), field);
            return progressionData.GetInt(path, 0);
        };
        const u64 last = thresholds - 1;
        u64 index = entry(level);
        i64 threshold = read(index, "threshold");
        // A threshold below 1 would never use the experience up: it ends the levelling like 0 does.
        while (threshold > 0 && xp >= threshold)
        {
            if (index == last)
            {
                // Every further level takes the last entry: the levels it pays for are counted at once, so that a
                // small threshold against a large experience does not loop for each level.
                const i64 levels = xp / threshold;
                xp -= levels * threshold;
                gold = SaturatingAdd(gold, SaturatingMul(levels, read(index, "reward|gold")));
                strands = SaturatingAdd(strands, SaturatingMul(levels, read(index, "reward|strands")));
                level = SaturatingAdd(level, levels);
                break;
            }
            xp -= threshold;
            gold = SaturatingAdd(gold, read(index, "reward|gold"));
            strands = SaturatingAdd(strands, read(index, "reward|strands"));
            ++level;
            index = entry(level);
            threshold = read(index, "threshold");
        }
        SetInt(&stored, "PlayerXP", xp);
        SetInt(&stored, "Gold", gold);
        SetInt(&stored, "Strands", strands);
        SetInt(&stored, "PlayerLevel", level);
    }

    // 5. Prestige.
    i64 rank = GetInt(stored, "PrestigeRank");
    const i64 step = progressionData.GetInt("prestige_rank_threshold|xp", 0);
    const i64 top = progressionData.GetInt("prestige_rank_threshold|rank_max", 0);
    if (step > 0)
    {
        i64 prestige = GetInt(stored, "PrestigeXP");
        // The ranks a step at a time up to the top, counted at once: reaching the top caps the player.
        bool capped = rank == top;
        if (!capped)
        {
            i64 ranks = prestige >= step ? prestige / step : 0;
            i64 distance = 0;
            const bool beyond = __builtin_sub_overflow(top, rank, &distance);
            if (rank < top && !beyond && ranks >= distance)
            {
                ranks = top - rank;
                capped = true;
            }
            rank = SaturatingAdd(rank, ranks);
            prestige -= ranks * step;
        }
        SetInt(&stored, "PrestigeRank", rank);
        SetInt(&stored, "PrestigeXP", capped ? 0 : prestige);
    }

    // 6. Trophies of levels and prestige.
    for (const char* trophy : {"lvl_level_03", "lvl_level_02", "lvl_level_01"})
        CheckTrophyValue(slot, CSymbol64(CSymbol64::HashString(trophy)), static_cast<f32>(level));
    for (const char* trophy : {"lvl_prestige_03", "lvl_prestige_02", "lvl_prestige_01"})
        CheckTrophyValue(slot, CSymbol64(CSymbol64::HashString(trophy)), static_cast<f32>(rank));

    // 7. The stored sets to the service and the player.
    SendPlayerProfile(slot);
}
} // namespace NZyrEngine
