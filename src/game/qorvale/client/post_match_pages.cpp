/*
 * Turns match results and profile counters into values written by path to the scoreboard, level
 * and prestige pages. Profile JSON fills two stat sets, before and now; QorProgressCounters reads
 * the progress numbers out of a set, and QorLevelProgress and FillLevelPages work out the
 * experience gained between two such readings. FillLevelPages switches off the stat rows and
 * badges, so it has to run before FillFreeForAllBadges or FillTeamBadges, which switch them on.
 * The wave and countdown functions keep no state and compute from their arguments.
 */
#include "game/qorvale/client/post_match_pages.h"

#include "game/qorvale/client/hud_canvas.h"

#include "script/squirrel_script.h"
#include "json/json.h"
#include "json/json_traversal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The largest value of the wave word's four-bit index; QorCurrentWave reports it as wave 0.
constexpr u32 kNoWave = 15;

unsigned long long U(u64 v)
{
    // The %llu format needs exactly this type, and u64 may be a different 64-bit type on some
    // platforms.
    return static_cast<unsigned long long>(v);
}

// "stats[i]|<name>".
struct SStatPath
{
    // The text lives inside the object, so a temporary's text is valid until the end of the full
    // expression. That covers the setter call it is passed to, but the pointer must not be kept.
    char text[96];
    SStatPath(u64 i, const char* name) { HudFormat(text, "stats[%llu]|%s", U(i), name); }
    SStatPath(u64 i, const char* prefix, u64 n, const char* suffix)
    {
        // Builds the numbered names: i 2, prefix "stat", n 1 and suffix "active" give
        // "stats[2]|stat1active".
        HudFormat(text, "stats[%llu]|%s%llu%s", U(i), prefix, U(n), suffix);
    }
};

i64 Threshold(const CJson& progression, i64 k, i64 n, const char* field)
{
    // Out-of-range levels read the nearest element: with n 50, k -1 reads 0 and k 60 reads 49. n
    // must be at least 1, or the clamp's bounds cross; QorLevelProgress returns early for an empty
    // table.
    const i64 index = std::clamp<i64>(k, 0, n - 1);
    char path[96];
    HudFormat(path, "player_level_threshold[%lld]|%s", static_cast<long long>(index), field);
    return progression.GetInt(path, 0);
}

i64 SaturatingAdd(i64 a, i64 b)
{
    i64 r;
    // An addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which limit was passed.
    return __builtin_add_overflow(a, b, &r)
               ? (b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min())
               : r;
}

i64 SaturatingMul(i64 a, i64 b)
{
    i64 r;
    if (!__builtin_mul_overflow(a, b, &r))
        return r;
    // A product that overflows has no zero factor, so equal signs mean it was too large and
    // different signs too small.
    return (a > 0) == (b > 0) ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
}

// Writes earned-stat row r (0-3) of local player i; other rows are ignored.
void WriteStatRow(IQorScriptValues& level, u64 row, u64 i, const SQorAwardRecord& record, i64 textId)
{
    // Callers advance their row for each matching award without a limit, so a fifth and later one
    // is dropped here.
    if (row > 3)
        return;
    // Rows count from 0 in the code and from 1 in the paths: row 0 writes "stat1active".
    level.SetBool(SStatPath(i, "stat", row + 1, "active").text, true);
    level.SetInteger(SStatPath(i, "stat", row + 1, "textid").text, textId);
    level.SetInteger(SStatPath(i, "stat", row + 1, "xp").text, static_cast<i64>(record.fourth));
    level.SetInteger(SStatPath(i, "stat", row + 1, "gold").text, static_cast<i64>(record.sixth));
}

void WriteBadge(IQorScriptValues& prestige, u64 i, bool second, i64 textId, const SQorAwardRecord& record)
{
    prestige.SetInteger(SStatPath(i, second ? "badgetwotextid" : "badgeonetextid").text, textId);
    // The badge shows the record's experience, while the stat row for the same award shows its
    // fourth and sixth fields.
    prestige.SetInteger(SStatPath(i, second ? "badgetwoxp" : "badgeonexp").text, static_cast<i64>(record.experience));
}

bool Is(CSymbol64 symbol, const char* name)
{
    return symbol == CSymbol64(CSymbol64::HashString(name));
}
} // namespace

void CQorScriptValues::SetInteger(const char* path, i64 value)
{
    // Without a script the three setters do nothing, so the fill functions can run
    // unconditionally.
    if (m_script != nullptr)
        (void)m_script->SetInteger(path, value);
}

void CQorScriptValues::SetBool(const char* path, bool value)
{
    if (m_script != nullptr)
        (void)m_script->SetBool(path, value);
}

void CQorScriptValues::SetString(const char* path, const char* value)
{
    if (m_script != nullptr)
        (void)m_script->SetString(path, value);
}

// Writes one group per run of equal teams and returns the number of groups. The ranked list must
// keep a team's members next to each other, since a team split in two would come out as two
// groups. With no players only "setup" is written.
u64 WriteScoreboardGroups(IQorScriptValues& scoreboard, const SQorRankedSlot* ranked, u64 count, u32 currentWave)
{
    scoreboard.SetBool("setup", true);
    if (count == 0)
        return 0;
    char path[96];
    u64 group = 0;
    i64 wave = 0;
    for (u64 start = 0; start < count;)
    {
        u64 end = start + 1;
        while (end < count && ranked[end].team == ranked[start].team)
            ++end;
        for (u64 j = 0; j < end - start; ++j)
        {
            const SQorRankedSlot& member = ranked[start + j];
            HudFormat(path, "alliance_player_ids[%llu][%llu]", U(group), U(j));
            scoreboard.SetInteger(path, static_cast<i64>(member.slot));
            HudFormat(path, "alliance_player_nicks[%llu][%llu]", U(group), U(j));
            scoreboard.SetString(path, member.name);
            HudFormat(path, "alliance_player_scores[%llu][%llu]", U(group), U(j));
            scoreboard.SetInteger(path, member.score);
            for (u64 axis = 0; axis < 2; ++axis)
            {
                HudFormat(path, "alliance_player_frmptr[%llu][%llu][%llu]", U(group), U(j), U(axis));
                scoreboard.SetInteger(path, member.formIcon[axis]);
            }
        }
        // The last member's rank stands for the whole group.
        const i64 rank = ranked[end - 1].teamRank;
        HudFormat(path, "alliance_player_count[%llu]", U(group));
        scoreboard.SetInteger(path, static_cast<i64>(end - start));
        HudFormat(path, "alliance_ids[%llu]", U(group));
        scoreboard.SetInteger(path, ranked[start].team);
        HudFormat(path, "alliance_ranks[%llu]", U(group));
        scoreboard.SetInteger(path, rank);
        HudFormat(path, "alliance_waves[%llu]", U(group));
        scoreboard.SetInteger(path, wave);
        // The wave number grows only when the next group has a different rank below 4, so tied
        // groups share a wave and ranks from 4 on stay in the wave before them. Group ranks 1, 1,
        // 2, 4 get waves 0, 0, 1, 1.
        if (end < count && ranked[end].teamRank != rank && ranked[end].teamRank < 4)
            ++wave;
        ++group;
        start = end;
    }
    scoreboard.SetInteger("alliance_count", static_cast<i64>(group));
    scoreboard.SetInteger("current_wave", currentWave);
    return group;
}

// Finds the next present slot in round-robin order, keeping the cursor in the byte's high four
// bits and leaving the low four alone. From cursor 6 it tries 7, 0, 1 and so on up to 6 itself, so
// a lone present slot is found again. Returns -1 when none is present.
i64 QorNextScoreRefreshSlot(u8& presentationByte, QorSlotPresent present, const void* context)
{
    u32 cursor = presentationByte >> 4;
    for (u32 step = 0; step < 8; ++step)
    {
        // A stored cursor above 7 also wraps to 0, so present is never asked about a slot outside
        // 0-7.
        cursor = cursor + 1 >= 8 ? 0 : cursor + 1;
        presentationByte = static_cast<u8>((presentationByte & 0x0Fu) | (cursor << 4));
        if (present(context, cursor))
            return cursor;
    }
    return -1;
}

u32 QorCurrentWave(u32 waveWord)
{
    const u32 index = (waveWord >> 24) & 0x0Fu;
    if (index == kNoWave)
        return 0;
    // Bit 28 marks the indexed wave as landed. Index 2 gives wave 3 while the bit is clear and 2
    // once it is set.
    return (waveWord & (1u << 28)) != 0 ? index : index + 1;
}

SQorWaveChanges QorWaveChanges(u32 oldWord, u32 newWord)
{
    // Keeps only bits that went from 0 to 1. Each byte is a slot mask and the casts drop the
    // higher bits: an added value of 0x0402 means slot 1 activated and slot 2 landed.
    const u32 added = newWord & ~oldWord;
    SQorWaveChanges changes;
    changes.activated = static_cast<u8>(added);
    changes.landed = static_cast<u8>(added >> 8);
    changes.kicked = static_cast<u8>(added >> 16);
    const u32 oldIndex = (oldWord >> 24) & 0x0Fu;
    const u32 newIndex = (newWord >> 24) & 0x0Fu;
    // Leaving index 0 does not count as a new wave, so 0 to 1 gives false and 1 to 2 gives true.
    changes.newWave = oldIndex != newIndex && oldIndex != 0;
    changes.waveLanded = (oldWord & (1u << 28)) == 0 && (newWord & (1u << 28)) != 0;
    return changes;
}

bool QorWaveSlotTagged(u32 waveWord, u64 slot)
{
    // True for a slot that has landed and is not kicked. The range test comes first because a
    // large slot would shift past the word's width.
    return slot < 8 && (waveWord & (1u << (8 + slot))) != 0 && (waveWord & (1u << (16 + slot))) == 0;
}

void QorCountdownText(char (&out)[32], f32 t)
{
    // Rounds up so that a running timer doesn't show 0 early: 0.2 gives "1" and 3.0 gives "3".
    // Negative and NaN timers fail the test below and give "0".
    const f32 up = std::ceil(t);
    HudFormat(out, "%llu", up > 0.0f ? static_cast<unsigned long long>(up) : 0ull);
}

f32 QorCountdownAlpha(f32 t, f32 idle)
{
    // No idle time: the countdown shows at full opacity instead of dividing by zero.
    if (!(std::fabs(idle) > 0.0f))
        return 1.0f;
    // With idle 8, a timer of 2 gives 0.25; timers at or above idle stay at 1.
    return std::clamp(t / idle, 0.0f, 1.0f);
}

u8 QorCountdownFade(f32 p, f32 idle)
{
    if (!(std::fabs(idle) > 0.0f))
        return 0;
    // Rises as the clock runs down, opposite to the alpha: idle 8 and p 2 give 0.75, stored as 191
    // after truncation. The clamp keeps the product inside a byte.
    return static_cast<u8>(255.0f * std::clamp((idle - p) / idle, 0.0f, 1.0f));
}

// Experience restarts at each level, so the gain is the difference plus the thresholds crossed.
// With thresholds 100, 200, 300, going from level 1 with 80 to level 3 with 50 gives 50 - 80 + 100
// + 200 = 270. previous is then 50 - 270 = -220, counted from the start of the new level.
SQorLevelProgress QorLevelProgress(const CJson& progression, const SQorProgressCounters& before,
                                   const SQorProgressCounters& after)
{
    SQorLevelProgress progress;
    const i64 n = static_cast<i64>(progression.GetCount("player_level_threshold"));
    if (n <= 0)
        return progress;
    i64 gained = SaturatingAdd(after.playerXp, -before.playerXp);
    if (after.playerLevel > before.playerLevel)
    {
        // One threshold per level gained: k runs from the old level - 1 to the new level - 2. Levels past the
        // table's end all count its last threshold, added in one step however many levels are claimed.
        const i64 first = before.playerLevel - 1;
        const i64 last = after.playerLevel - 2;
        // The loop stops one short of the last element, which the block after it counts, so it
        // isn't added twice. With n 3, first 0 and last 5, the loop adds elements 0 and 1, and the
        // block adds element 2 four times.
        const i64 tableEnd = std::min(last, n - 2);
        // Negative indexes (a malformed level) read the first element, also in one step.
        if (first < 0)
            gained = SaturatingAdd(
                gained, SaturatingMul(std::min<i64>(last, -1) - first + 1, Threshold(progression, 0, n, "threshold")));
        for (i64 k = std::max<i64>(first, 0); k <= tableEnd; ++k)
            gained = SaturatingAdd(gained, Threshold(progression, k, n, "threshold"));
        const i64 beyondFirst = std::max(first, n - 1);
        if (last >= beyondFirst)
            gained = SaturatingAdd(
                gained, SaturatingMul(last - beyondFirst + 1, Threshold(progression, n - 1, n, "threshold")));
    }
    // A drop in experience without a level gain counts as 0 gained, which makes previous equal to
    // the current value.
    progress.gained = std::max<i64>(gained, 0);
    progress.previous = SaturatingAdd(after.playerXp, -progress.gained);
    progress.next = Threshold(progression, after.playerLevel - 1, n, "threshold");
    if (after.playerLevel > 1)
    {
        // The threshold that led into the current level sits at level - 2, so level 2 reads
        // element 0. Level 1 has none and keeps the struct's defaults.
        const i64 m = std::min(after.playerLevel - 2, n - 1);
        progress.previousLevel = Threshold(progression, m, n, "threshold");
        progress.levelUpGold = Threshold(progression, m, n, "reward|gold");
        progress.levelUpStrands = Threshold(progression, m, n, "reward|strands");
    }
    return progress;
}

void FillLevelPages(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const CJson& progression,
                    const SQorProgressCounters& before, const SQorProgressCounters& after, CSymbol64 gameType)
{
    const SQorLevelProgress progress = QorLevelProgress(progression, before, after);
    const struct
    {
        const char* name;
        i64 value;
    } levelValues[] = {{"strandsamount", after.strands},      {"goldamount", after.gold},
                       {"currentlevel", after.playerLevel},   {"currentxp", after.playerXp},
                       {"gainedxp", progress.gained},         {"previousxp", progress.previous},
                       {"nextlevelxp", progress.next},        {"prevlevelxp", progress.previousLevel},
                       {"levelupgold", progress.levelUpGold}, {"levelupstrands", progress.levelUpStrands}};
    for (const auto& value : levelValues)
        level.SetInteger(SStatPath(i, value.name).text, value.value);
    prestige.SetInteger("gametype", static_cast<i64>(gameType.Value()));
    const i64 R = progression.GetInt("prestige_rank_threshold|xp", 0);
    // Ranks share a single threshold R, so a multiplication replaces the table walk. With R 1000,
    // going from rank 2 with 900 to rank 3 with 100 gives 1000 - 800 = 200 gained.
    const i64 gained = std::max<i64>(
        SaturatingAdd(SaturatingMul(R, after.prestigeRank - before.prestigeRank), after.prestigeXp - before.prestigeXp),
        0);
    prestige.SetInteger(SStatPath(i, "currentlevel").text, after.prestigeRank);
    prestige.SetInteger(SStatPath(i, "currentxp").text, after.prestigeXp);
    prestige.SetInteger(SStatPath(i, "nextlevelxp").text, R);
    prestige.SetInteger(SStatPath(i, "gainedxp").text, gained);
    prestige.SetInteger(SStatPath(i, "previousxp").text, SaturatingAdd(after.prestigeXp, -gained));
    // Only the active flags are reset here; ClearStatRows also zeroes the text ids and amounts.
    for (u64 row = 1; row <= 4; ++row)
        level.SetBool(SStatPath(i, "stat", row, "active").text, false);
    // Text id 0 is a real badge, the one for first place, so -1 has to stand for no badge.
    prestige.SetInteger(SStatPath(i, "badgeonetextid").text, -1);
    prestige.SetInteger(SStatPath(i, "badgetwotextid").text, -1);
}

void ClearStatRows(IQorScriptValues& level, u64 i)
{
    for (u64 row = 1; row <= 4; ++row)
    {
        level.SetBool(SStatPath(i, "stat", row, "active").text, false);
        level.SetInteger(SStatPath(i, "stat", row, "textid").text, 0);
        level.SetInteger(SStatPath(i, "stat", row, "xp").text, 0);
        level.SetInteger(SStatPath(i, "stat", row, "gold").text, 0);
    }
}

// Fills stat rows in the order the awards arrive, skipping records whose fourth field is 0. Stat
// text ids are 0 for a completed game, 1-3 for the places and 4 for debris; the badge uses 0-2 for
// the same places.
void FillFreeForAllBadges(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards,
                          u64 count)
{
    u64 row = 0;
    for (u64 a = 0; a < count; ++a)
    {
        const SQorAwardRecord& record = awards[a];
        if (record.fourth == 0)
            continue;
        if (Is(record.award, "gamecompleted") || Is(record.award, "collectionmatchdebris"))
        {
            WriteStatRow(level, row++, i, record, Is(record.award, "gamecompleted") ? 0 : 4);
            continue;
        }
        const char* const places[3] = {"ffafirst", "ffasecond", "ffathird"};
        for (i64 place = 0; place < 3; ++place)
            if (Is(record.award, places[place]))
            {
                WriteStatRow(level, row++, i, record, place + 1);
                WriteBadge(prestige, i, false, place, record);
            }
    }
}

// Works like the free-for-all version with victory and mvp in place of the places. These use
// separate badges, text ids 3 and 4, so a winning mvp shows both.
void FillTeamBadges(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards,
                    u64 count, bool teamDeathmatch)
{
    u64 row = 0;
    for (u64 a = 0; a < count; ++a)
    {
        const SQorAwardRecord& record = awards[a];
        if (record.fourth == 0)
            continue;
        if (Is(record.award, "gamecompleted"))
            WriteStatRow(level, row++, i, record, 0);
        else if (Is(record.award, "victory"))
        {
            WriteStatRow(level, row++, i, record, 5);
            WriteBadge(prestige, i, false, 3, record);
        }
        else if (Is(record.award, "mvp"))
        {
            WriteStatRow(level, row++, i, record, 6);
            WriteBadge(prestige, i, true, 4, record);
        }
        else if (Is(record.award, "collectionmatchdebris") && teamDeathmatch)
            WriteStatRow(level, row++, i, record, 4);
    }
}

// A row's number comes from its place in the table, not from the order of the awards. Rows without
// a matching award are left untouched, and a repeated award overwrites its row.
void FillAwardRows(IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards, u64 count, bool formBall,
                   QorStatisticOf statistic, const void* context)
{
    // Award symbol and the statistic that counts it, per row.
    static const char* const kDeathmatch[6][2] = {{"kills", "kills"},           {"deaths", "deaths"},
                                                  {"damage", "damage"},         {"killstreak", "killstreak"},
                                                  {"breakables", "breakables"}, {"consumed", "consumed"}};
    // The same award can land on another row than in a deathmatch: "kills" is row 1 there and row
    // 4 here.
    static const char* const kFormBall[6][2] = {{"formballgoals", "formballgoals"},
                                                {"formballsaves", "formballsaves"},
                                                {"formballassists", "formballassists"},
                                                {"kills", "kills"},
                                                {"damage", "damage"},
                                                {"deaths", "deaths"}};
    const auto& table = formBall ? kFormBall : kDeathmatch;
    for (u64 a = 0; a < count; ++a)
        for (u64 row = 0; row < 6; ++row)
        {
            if (!Is(awards[a].award, table[row][0]))
                continue;
            // The count comes from the statistic callback, or is 0 without one; the record
            // supplies only experience and stars.
            prestige.SetInteger(SStatPath(i, "award", row + 1, "count").text,
                                statistic != nullptr ? statistic(context, table[row][1]) : 0);
            prestige.SetInteger(SStatPath(i, "award", row + 1, "exp").text, static_cast<i64>(awards[a].experience));
            prestige.SetInteger(SStatPath(i, "award", row + 1, "stars").text, awards[a].value);
        }
}

EQorAwardsPage QorUpdateAwardsPage(f32 t, f32 prestigeTime, bool& freshPages, IQorScriptValues* level,
                                   IQorScriptValues* prestige)
{
    // The timer counts down, so the level page shows until t drops below prestigeTime: with 10, a
    // t of 10 is still the level page and 9.9 is the prestige page.
    if (prestigeTime <= t)
        return EQorAwardsPage::kLevelExperience;
    // Runs once per fresh set of pages. The flag is cleared only when both pages exist, so a
    // missing page leaves the reset for a later call.
    if (level != nullptr && prestige != nullptr && freshPages)
    {
        prestige->SetInteger("io|state", 2);
        freshPages = false;
        level->SetBool("resetpage", true);
    }
    return EQorAwardsPage::kPrestige;
}

void QorLoadProfileStats(CQorStatSet& now, CQorStatSet& before, const CJson& json)
{
    now.ReadJson(&json, "profile_stats");
    // Both sets start equal, so a comparison before the first QorTakeProfileStats shows no gain.
    before.Assign(now);
}

void QorTakeProfileStats(CQorStatSet& now, CQorStatSet& before, const CJson& json)
{
    // The old values must be saved before the reset below wipes them. Counters that the new JSON
    // doesn't mention keep their reset value.
    before.Assign(now);
    now.ResetValues();
    for (void* it = json.IterateMembers("profile_stats", nullptr); it != nullptr;
         it = json.IterateMembers("profile_stats", it))
    {
        const char* key = CJson::GetMemberKey(it);
        CQorStatCounter* counter = now.Find(CSymbol64(CSymbol64::HashString(key)));
        // Only counters already in the set are filled; unknown keys are skipped.
        if (counter == nullptr)
            continue;
        char path[160];
        HudFormat(path, "profile_stats|%s", key);
        // The value is converted to the counter's own kind, so a real 2.7 in an integer counter
        // becomes 2. Other JSON types leave the reset value.
        const i32 type = CJson::GetMemberType(it);
        if (type == kJsonInteger)
        {
            const i64 v = json.GetInt(path, 0);
            if (counter->kind == kStatKindFloat)
                counter->SetFloat(static_cast<f32>(v));
            else
                counter->SetInt(v);
        }
        else if (type == kJsonReal)
        {
            const f64 v = json.GetReal(path, 0.0);
            if (counter->kind == kStatKindFloat)
                counter->SetFloat(static_cast<f32>(v));
            else
                counter->SetInt(static_cast<i64>(v));
        }
        if (counter->mode != kStatModeAverage)
            continue;
        // The count of "X_avg" is "X_cnt" (matched case-sensitively; a key without the ending is its own base).
        const u64 length = std::strlen(key);
        // The length test keeps the comparison from starting before the key. "speed_avg" is cut to
        // its first 5 characters and reads "speed_cnt".
        const bool averaged = length >= 4 && std::strcmp(key + length - 4, "_avg") == 0;
        char countPath[160];
        HudFormat(countPath, "profile_stats|%.*s_cnt", static_cast<int>(averaged ? length - 4 : length), key);
        counter->count = static_cast<u32>(json.GetInt(countPath, 0));
    }
}

SQorProgressCounters QorProgressCounters(const CQorStatSet& set)
{
    const auto value = [&](CSymbol64 name)
    {
        const CQorStatCounter* counter = set.Find(name);
        // A counter the set lacks reads as 0.
        return counter != nullptr ? counter->GetInt() : 0;
    };
    SQorProgressCounters counters;
    counters.gold = value(ZYR_SYM("Gold"));
    counters.strands = value(ZYR_SYM("Strands"));
    counters.playerXp = value(ZYR_SYM("PlayerXP"));
    counters.playerLevel = value(ZYR_SYM("PlayerLevel"));
    counters.prestigeXp = value(ZYR_SYM("PrestigeXP"));
    counters.prestigeRank = value(ZYR_SYM("PrestigeRank"));
    return counters;
}

ErrCode MergeServerJson(CJson& database, const void* text, u64 length)
{
    CJson parsed;
    // Parsed into a separate document first, so text that fails to parse leaves the database as it
    // was.
    const ErrCode code = parsed.ParseText(static_cast<const char*>(text), length);
    if (code != kOk)
    {
        ReportError(code);
        return code;
    }
    CJsonTraversal traversal;
    traversal.Traverse(&database, &parsed, "", "");
    return kOk;
}
} // namespace NZyrEngine
