// The end-of-match displays the client fills: the scoreboard's ranked team groups with their presentation waves,
// the post-match wave announcements, the countdowns drawn over the scoreboard and award pages, and the values of
// the award pages "level_experience" and "prestige" (experience and level-ups, earned-stat rows, badges and award
// rows). The values go to script data trees through IQorScriptValues.
#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "game/qorvale/client/entity_events.h"

namespace NZyrEngine
{
class CJson;
class CQorClient;
class CSquirrelScript;

// Where page values are written (a UI script's data tree).
class IQorScriptValues
{
public:
    virtual ~IQorScriptValues() = default;
    virtual void SetInteger(const char* path, i64 value) = 0;
    virtual void SetBool(const char* path, bool value) = 0;
    virtual void SetString(const char* path, const char* value) = 0;
};

// The values of a Squirrel script's data tree.
class CQorScriptValues : public IQorScriptValues
{
public:
    explicit CQorScriptValues(CSquirrelScript* script) : m_script(script) {}
    void SetInteger(const char* path, i64 value) override;
    void SetBool(const char* path, bool value) override;
    void SetString(const char* path, const char* value) override;

private:
    CSquirrelScript* m_script;
};

// One slot of the ranking list as the scoreboard shows it.
struct SQorRankedSlot
{
    u64 slot = 0;
    i32 team = -1;
    i64 teamRank = 0;
    const char* name = "";
    i64 score = 0;
    i32 formIcon[2] = {0, 0};
};

// Writes the scoreboard's groups: consecutive ranked slots of one team form a group; the wave counter rises after a
// group when the next slot's team rank differs and is below 4. Returns the number of groups.
u64 WriteScoreboardGroups(IQorScriptValues& scoreboard, const SQorRankedSlot* ranked, u64 count, u32 currentWave);

// The score panels refresh one present slot a frame, round robin: the cursor in the high 4 bits of the
// presentation byte advances up to 8 times (8 or more wraps to 0) to the next slot that present accepts; returns
// that slot, or -1 when none is present (the cursor has then gone once round).
using QorSlotPresent = bool (*)(const void* context, u64 slot);
i64 QorNextScoreRefreshSlot(u8& presentationByte, QorSlotPresent present, const void* context);

// The post-match wave state word: activated, landed and kicked slots, the wave index (15 none) and its landing.
struct SQorWaveChanges
{
    u8 activated = 0;
    u8 landed = 0;
    u8 kicked = 0;
    bool newWave = false;
    bool waveLanded = false;
};
// The wave the scoreboard shows: 0 before the first, the index once landed, the index + 1 while landing.
u32 QorCurrentWave(u32 waveWord);
// What a new wave word adds to the old one.
SQorWaveChanges QorWaveChanges(u32 oldWord, u32 newWord);
// True when the slot has landed and was not kicked.
bool QorWaveSlotTagged(u32 waveWord, u64 slot);

// Countdown shown over the scoreboard and the award pages: t seconds rounded up; the sequence alpha t / idle and
// the fade byte (idle - p) / idle, both clamped; an idle time of 0 gives alpha 1 and fade 0.
void QorCountdownText(char (&out)[32], f32 t);
f32 QorCountdownAlpha(f32 t, f32 idle);
u8 QorCountdownFade(f32 p, f32 idle);

// The profile counters the award pages read, before (P) and after (N) the match.
struct SQorProgressCounters
{
    i64 gold = 0;
    i64 strands = 0;
    i64 playerXp = 0;
    i64 playerLevel = 0;
    i64 prestigeXp = 0;
    i64 prestigeRank = 0;
};

struct SQorLevelProgress
{
    i64 gained = 0;
    i64 previous = 0;
    i64 next = 0;
    i64 previousLevel = 0;
    i64 levelUpGold = 0;
    i64 levelUpStrands = 0;
};

// Level experience from "player_level_threshold" of the progression database: the experience gained counts one
// threshold per level gained (levels past the table's end each count its last threshold).
SQorLevelProgress QorLevelProgress(const CJson& progression, const SQorProgressCounters& before,
                                   const SQorProgressCounters& after);

// Fills the level and prestige pages of local player i: counters, progress and reset rows and badges.
void FillLevelPages(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const CJson& progression,
                    const SQorProgressCounters& before, const SQorProgressCounters& after, CSymbol64 gameType);
// Clears the four earned-stat rows of local player i.
void ClearStatRows(IQorScriptValues& level, u64 i);
// Earned-stat rows and badges of a free-for-all player (rows 1-4; more are ignored).
void FillFreeForAllBadges(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards,
                          u64 count);
// The same for team games: victory and mvp badges; match debris only in team deathmatch.
void FillTeamBadges(IQorScriptValues& level, IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards,
                    u64 count, bool teamDeathmatch);
// The statistic that gives an award row's count, by the row's statistic name ("kills", "damage", ...).
using QorStatisticOf = i64 (*)(const void* context, const char* statistic);
// The six award rows of the game type (form ball or deathmatch) from the award list.
void FillAwardRows(IQorScriptValues& prestige, u64 i, const SQorAwardRecord* awards, u64 count, bool formBall,
                   QorStatisticOf statistic, const void* context);

// The award page of the moment: "level_experience" while the awards timer t is at least the prestige time,
// "prestige" below it. The first frame on the prestige page while freshPages holds (the pages were just filled)
// starts its animation ("io|state" 2) and resets the level page, then clears freshPages, so the switch happens
// once. Either page may be null (no screen): nothing is written then and freshPages stays.
enum class EQorAwardsPage
{
    kLevelExperience,
    kPrestige
};
EQorAwardsPage QorUpdateAwardsPage(f32 t, f32 prestigeTime, bool& freshPages, IQorScriptValues* level,
                                   IQorScriptValues* prestige);

// The scoreboard's groups from a client's ranking list: each ranked slot's team, team rank and play score (match
// statistics), name and the class configuration's "form_icon_md" cell; "current_wave" is the post-match wave
// index. Returns the number of groups.
u64 WriteClientScoreboard(const CQorClient& client, IQorScriptValues& scoreboard);
// Writes the scoreboard's groups once per post-match: only when the screen "scoreboard" exists and its "setup" is
// false.
void UpdateScoreboardLists(CQorClient* client);

// The profile statistics the front end hands over (a JSON object with a "profile_stats" member), kept as the
// set after the match (now) and the set before it (before). Load: now takes the object's counters, before takes
// now's values (its counts stay). Take: before takes now's values, now starts from zero and takes each member
// that names one of its counters, integer or real as stored; an average counter "X_avg" takes its count from the
// integer "X_cnt".
void QorLoadProfileStats(CQorStatSet& now, CQorStatSet& before, const CJson& json);
void QorTakeProfileStats(CQorStatSet& now, CQorStatSet& before, const CJson& json);

// The counters of the award pages from a profile statistics set.
SQorProgressCounters QorProgressCounters(const CQorStatSet& set);

// Merges a server's JSON text (progression or rewards) into database leaf by leaf at the same paths. Malformed
// text is reported and changes nothing; the error code is returned.
ErrCode MergeServerJson(CJson& database, const void* text, u64 length);
} // namespace NZyrEngine
