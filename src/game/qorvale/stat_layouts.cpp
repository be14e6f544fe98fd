// The two counter layouts the match keeps per player: the match statistics and the profile statistics.
#include "game/qorvale/stat_counters.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <new>
#include <type_traits>

namespace NZyrEngine
{
namespace
{
// One row of a layout table. BuildLayout passes the three fields straight to the CQorStatCounter
// constructor, and the row's place in the table becomes the counter's place in the set's list.
struct SStatLayoutEntry
{
    // Must be static text, because the counter is given this pointer and uses it for as long as
    // the set lives; the literals in the tables meet that.
    const char* name;
    u32 kind;
    // An EQorStatMode. It fixes how merges work and also which suffix the counter is written with,
    // so changing a row's mode changes its JSON key as well.
    u32 mode;
};

// The kind decides how a counter's eight value bytes are read: kI rows hold an i64, kR rows an f32
// in the first four bytes.
constexpr u32 kI = kStatKindInteger;
constexpr u32 kR = kStatKindFloat;

// Rows are registered from top to bottom, so moving one changes the order in which a walk of the
// set visits the counters. Ranks and Class replace the old value, Killstreak and LongestLife keep
// the larger one, and SurvivalStreak keeps a running sum with its sample count.
constexpr SStatLayoutEntry kMatchStats[] = {
    {"TeamRank", kI, kStatModeReplace},
    {"IndividualRank", kI, kStatModeReplace},
    {"RankWithinTeam", kI, kStatModeReplace},
    {"ModeScore", kI, kStatModeAdd},
    {"PlayScore", kI, kStatModeAdd},
    {"Kills", kI, kStatModeAdd},
    {"KillAssists", kI, kStatModeAdd},
    {"Deaths", kI, kStatModeAdd},
    {"Damage", kR, kStatModeAdd},
    {"Killstreak", kI, kStatModeMax},
    {"Consumed", kI, kStatModeAdd},
    {"Breakables", kI, kStatModeAdd},
    {"StacksBroken", kI, kStatModeAdd},
    {"FormballGoals", kI, kStatModeAdd},
    {"FormballSaves", kI, kStatModeAdd},
    {"FormballAssists", kI, kStatModeAdd},
    {"FormballAttempts", kI, kStatModeAdd},
    {"SurvivalStreak", kR, kStatModeAverage},
    {"LongestLife", kR, kStatModeMax},
    {"Suicides", kI, kStatModeAdd},
    {"KillsCharge", kI, kStatModeAdd},
    {"KillsShoot", kI, kStatModeAdd},
    {"KillsThrow", kI, kStatModeAdd},
    {"KillsPower", kI, kStatModeAdd},
    {"KillsSpawn", kI, kStatModeAdd},
    {"DeathsCharge", kI, kStatModeAdd},
    {"DeathsShoot", kI, kStatModeAdd},
    {"DeathsThrow", kI, kStatModeAdd},
    {"DeathsPower", kI, kStatModeAdd},
    {"DeathsSpawn", kI, kStatModeAdd},
    {"DamageDealtCharge", kR, kStatModeAdd},
    {"DamageDealtShoot", kR, kStatModeAdd},
    {"DamageTakenCharge", kR, kStatModeAdd},
    {"DamageTakenShoot", kR, kStatModeAdd},
    {"CollectionMatchTribs", kI, kStatModeAdd},
    {"CollectionMatchDebris", kI, kStatModeAdd},
    {"CollectionPerLifeTribs", kI, kStatModeAdd},
    {"CollectionPerLifeDebris", kI, kStatModeAdd},
    {"PowerEquip", kI, kStatModeAdd},
    {"PowerUse", kI, kStatModeAdd},
    {"ThrowPlayerLob", kI, kStatModeAdd},
    {"ThrowPlayerToss", kI, kStatModeAdd},
    {"ThrowPlayerLobPerfect", kI, kStatModeAdd},
    {"ThrowPlayerTossPerfect", kI, kStatModeAdd},
    {"ThrowPlayerTotal", kI, kStatModeAdd},
    {"CarryEscape", kI, kStatModeAdd},
    {"ShieldPerfect", kI, kStatModeAdd},
    {"ShieldImperfect", kI, kStatModeAdd},
    {"ShieldWasted", kI, kStatModeAdd},
    {"ShieldTotal", kI, kStatModeAdd},
    {"ChargePerfect", kI, kStatModeAdd},
    {"ChargeImperfect", kI, kStatModeAdd},
    {"ChargeHit", kI, kStatModeAdd},
    {"ChargeMiss", kI, kStatModeAdd},
    {"ChargeTotal", kI, kStatModeAdd},
    {"TimePlayed", kR, kStatModeAdd},
    {"Class", kI, kStatModeReplace},
};
// The array takes its length from its rows, so a row added or lost by accident would otherwise go
// unnoticed. A deliberate change must update this number too. Swapped rows are not caught.
static_assert(sizeof(kMatchStats) / sizeof(kMatchStats[0]) == 57);

// Names shared with kMatchStats may have another mode here, and a merge follows the modes of the
// set that receives it. PlayScore adds up in a match set but keeps the maximum here: a profile
// value of 900 that merges a match value of 700 stays 900, and it is written as "PlayScore_max".
constexpr SStatLayoutEntry kProfileStats[] = {
    {"PenaltyLevel", kR, kStatModeAdd},
    {"DisconnectTime1", kI, kStatModeReplace},
    {"DisconnectTime2", kI, kStatModeReplace},
    {"TimePlayed", kR, kStatModeAdd},
    {"Kills", kI, kStatModeAdd},
    {"Deaths", kI, kStatModeAdd},
    {"LongestLife", kR, kStatModeAdd},
    {"Suicides", kI, kStatModeAdd},
    {"PowerUse", kI, kStatModeAdd},
    {"PlayScore", kI, kStatModeMax},
    {"SurvivalStreak", kR, kStatModeAverage},
    {"Killstreak", kI, kStatModeMax},
    {"DeathMatchKillstreak", kI, kStatModeMax},
    {"TeamDeathMatchKillstreak", kI, kStatModeMax},
    {"DeathMatchChargeHit", kI, kStatModeAdd},
    {"DeathMatchChargeTotal", kI, kStatModeAdd},
    {"DeathMatchShieldHit", kI, kStatModeAdd},
    {"DeathMatchShieldTotal", kI, kStatModeAdd},
    {"TeamDeathMatchChargeHit", kI, kStatModeAdd},
    {"TeamDeathMatchChargeTotal", kI, kStatModeAdd},
    {"TeamDeathMatchShieldHit", kI, kStatModeAdd},
    {"TeamDeathMatchShieldTotal", kI, kStatModeAdd},
    {"TeamDeathMatchKillAssists", kI, kStatModeAdd},
    {"DeathMatchesPlayed", kI, kStatModeAdd},
    {"TeamDeathMatchesPlayed", kI, kStatModeAdd},
    {"FormBallsPlayed", kI, kStatModeAdd},
    {"TeamDeathMatchMVPs", kI, kStatModeAdd},
    {"FormBallMVPs", kI, kStatModeAdd},
    {"DeathMatchWins", kI, kStatModeAdd},
    {"TeamDeathMatchWins", kI, kStatModeAdd},
    {"FormBallWins", kI, kStatModeAdd},
    {"TeamDeathMatchLosses", kI, kStatModeAdd},
    {"FormBallLosses", kI, kStatModeAdd},
    {"DeathMatchKills", kI, kStatModeAdd},
    {"TeamDeathMatchKills", kI, kStatModeAdd},
    {"FormBallKills", kI, kStatModeAdd},
    {"DeathMatchDeaths", kI, kStatModeAdd},
    {"TeamDeathMatchDeaths", kI, kStatModeAdd},
    {"FormBallDeaths", kI, kStatModeAdd},
    {"KillsCharge", kI, kStatModeAdd},
    {"KillsShoot", kI, kStatModeAdd},
    {"KillsThrow", kI, kStatModeAdd},
    {"KillsPower", kI, kStatModeAdd},
    {"KillsSpawn", kI, kStatModeAdd},
    {"DeathsCharge", kI, kStatModeAdd},
    {"DeathsShoot", kI, kStatModeAdd},
    {"DeathsThrow", kI, kStatModeAdd},
    {"DeathsPower", kI, kStatModeAdd},
    {"DeathsSpawn", kI, kStatModeAdd},
    {"PlayedAsGuardian", kI, kStatModeAdd},
    {"PlayedAsStriker", kI, kStatModeAdd},
    {"PlayedAsRanger", kI, kStatModeAdd},
    {"PlayedAsMarksman", kI, kStatModeAdd},
    {"PlayedAsSpeedster", kI, kStatModeAdd},
    {"DeathMatchPlayedAsGuardian", kI, kStatModeAdd},
    {"DeathMatchPlayedAsStriker", kI, kStatModeAdd},
    {"DeathMatchPlayedAsRanger", kI, kStatModeAdd},
    {"DeathMatchPlayedAsMarksman", kI, kStatModeAdd},
    {"DeathMatchPlayedAsSpeedster", kI, kStatModeAdd},
    {"TeamDeathMatchPlayedAsGuardian", kI, kStatModeAdd},
    {"TeamDeathMatchPlayedAsStriker", kI, kStatModeAdd},
    {"TeamDeathMatchPlayedAsRanger", kI, kStatModeAdd},
    {"TeamDeathMatchPlayedAsMarksman", kI, kStatModeAdd},
    {"TeamDeathMatchPlayedAsSpeedster", kI, kStatModeAdd},
    {"FormBallPlayedAsGuardian", kI, kStatModeAdd},
    {"FormBallPlayedAsStriker", kI, kStatModeAdd},
    {"FormBallPlayedAsRanger", kI, kStatModeAdd},
    {"FormBallPlayedAsMarksman", kI, kStatModeAdd},
    {"FormBallPlayedAsSpeedster", kI, kStatModeAdd},
    {"FormBallGoals", kI, kStatModeAdd},
    {"FormBallAssists", kI, kStatModeAdd},
    {"FormBallSaves", kI, kStatModeAdd},
    {"FormBallAttempts", kI, kStatModeAdd},
    {"Consumed", kI, kStatModeAdd},
    {"StacksBroken", kI, kStatModeAdd},
    {"Gold", kI, kStatModeAdd},
    {"Strands", kI, kStatModeAdd},
    {"PlayerXP", kI, kStatModeAdd},
    {"PrestigeXP", kI, kStatModeAdd},
    {"PlayerLevel", kI, kStatModeAdd},
    {"PrestigeRank", kI, kStatModeAdd},
};
// Checks the row count at compile time only; BuildLayout works out its own count from the same
// sizeof expression.
static_assert(sizeof(kProfileStats) / sizeof(kProfileStats[0]) == 81);

// These values are stored in m_layout, where 0 means that no layout was built, so neither may be
// 0.
constexpr u32 kLayoutMatch = 1;
constexpr u32 kLayoutProfile = 2;
} // namespace

// Builds in three steps: refuse a set that is in use, allocate one block for all counters, then
// construct them in table order. Both failure returns come before the first counter is
// constructed, so a false result leaves the set as it was. A layout other than kLayoutMatch
// selects the profile table.
bool CQorStatSet::BuildLayout(u32 layout)
{
    // m_first covers derived sets, whose member counters have already linked themselves in;
    // m_owned covers an earlier build. After InitMatchStats succeeds, InitProfileStats returns
    // false and the 57 match counters stay.
    if (m_owned != nullptr || m_first != nullptr)
        return false;
    const SStatLayoutEntry* entries = layout == kLayoutMatch ? kMatchStats : kProfileStats;
    // Must test the same condition as the choice of entries above: pairing the 57 match rows with
    // a count of 81 would read past the end of the table.
    const u64 count = layout == kLayoutMatch ? sizeof(kMatchStats) / sizeof(kMatchStats[0])
                                             : sizeof(kProfileStats) / sizeof(kProfileStats[0]);
    // Kept in m_ownedAllocator below, since another allocator may be current when the set is
    // destroyed and the block has to go back to the one it came from.
    CAllocator* allocator = GetCurrentAllocator();
    void* block = allocator->AllocateAligned(alignof(CQorStatCounter), count * sizeof(CQorStatCounter));
    if (block == nullptr)
        return false;
    CQorStatCounter* counters = static_cast<CQorStatCounter*>(block);
    // Constructing in place is what registers a counter: the constructor links it at the end of
    // this set's list and enters it in the index. The list then holds pointers into the block, so
    // the block must not move while the set lives.
    for (u64 i = 0; i < count; ++i)
        new (&counters[i]) CQorStatCounter(this, entries[i].name, entries[i].kind, entries[i].mode);
    // The first counter sits at the start of the block, so this is the very pointer
    // AllocateAligned returned and the one FreeAligned needs.
    m_owned = counters;
    m_ownedAllocator = allocator;
    m_layout = layout;
    return true;
}

bool CQorStatSet::InitMatchStats()
{
    return BuildLayout(kLayoutMatch);
}

bool CQorStatSet::InitProfileStats()
{
    return BuildLayout(kLayoutProfile);
}

// Releases only a block made by BuildLayout. The counters of a derived set are its own members and
// are already destroyed when this body runs, so the list must not be walked here.
CQorStatSet::~CQorStatSet()
{
    // The block is freed without running any counter's destructor. Giving CQorStatCounter a member
    // that needs destruction stops the build here, and the counters would then have to be
    // destroyed one by one first.
    static_assert(std::is_trivially_destructible_v<CQorStatCounter>);
    if (m_owned != nullptr)
        m_ownedAllocator->FreeAligned(m_owned);
}
} // namespace NZyrEngine
