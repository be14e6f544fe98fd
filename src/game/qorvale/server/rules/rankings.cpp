// Player and alliance rankings and the alliance scores.
//
// ComputeRankings works on at most eight entries in fixed arrays on the stack (it runs on every play step, so it
// allocates nothing). Players are ordered by "PlayScore" (stable: equal scores keep slot order); a run of scores
// within kScoreTolerance of each other shares the best place of the run and the next different score takes its
// position number (10, 7, 7, 3 rank 1, 2, 2, 4). Within an alliance the same rule gives "RankWithinTeam";
// alliances are ordered by their "ModeScore" total, then by their "PlayScore" total, and share a place only when
// both totals are within the tolerance.
#include "game/qorvale/server/qor_server.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Two scores closer than this are equal (2^-21).
constexpr f32 kScoreTolerance = 4.7683716e-7f;

bool Differs(f32 a, f32 b)
{
    return std::fabs(a - b) > kScoreTolerance;
}

void SetStat(CQorStatSet& set, CSymbol64 name, i64 value)
{
    if (CQorStatCounter* counter = set.Find(name))
    {
        if (counter->kind == kStatKindInteger)
            counter->SetInt(value);
        else
            counter->SetFloat(static_cast<f32>(value));
    }
}

struct SRankEntry
{
    u32 slot;
    u32 alliance;
    f32 score;
};

struct SAllianceEntry
{
    u32 alliance;
    f32 modeTotal;
    f32 playTotal;
    u32 place;
    u32 first; // index of the alliance's run in the alliance-ordered list
    u32 count;
};

// Insertion sort that moves an entry only past entries that order strictly after it (stable).
template <typename T, typename Before> void StableSort(T* items, u32 count, Before before)
{
    for (u32 i = 1; i < count; ++i)
    {
        const T item = items[i];
        u32 j = i;
        while (j > 0 && before(item, items[j - 1]))
        {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = item;
    }
}
} // namespace

void CQorServer::ComputeRankings()
{
    const CSymbol64 playScore = ZYR_SYM("PlayScore");
    const CSymbol64 modeScore = ZYR_SYM("ModeScore");
    SRankEntry byScore[8];
    SRankEntry byAlliance[8];
    u32 count = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (players[slot] == nullptr)
            continue;
        const SRankEntry entry{slot, players[slot]->Alliance(), static_cast<f32>(GetStatInt(slot, playScore))};
        byScore[count] = entry;
        byAlliance[count] = entry;
        ++count;
    }

    StableSort(byScore, count, [](const SRankEntry& a, const SRankEntry& b) { return a.score > b.score; });
    i64 previousRank = 0;
    for (u32 k = 0; k < count; ++k)
    {
        const f32 previous = k == 0 ? -1.0f : byScore[k - 1].score;
        if (k == 0 || Differs(byScore[k].score, previous))
            previousRank = k + 1;
        SetStat(slotStats[byScore[k].slot], ZYR_SYM("IndividualRank"), previousRank);
    }

    StableSort(byAlliance, count,
               [](const SRankEntry& a, const SRankEntry& b)
               { return a.alliance != b.alliance ? a.alliance < b.alliance : a.score > b.score; });
    SAllianceEntry alliances[8];
    u32 allianceCount = 0;
    for (u32 i = 0; i < count;)
    {
        SAllianceEntry& group = alliances[allianceCount++];
        group = {byAlliance[i].alliance, 0.0f, 0.0f, 0, i, 0};
        i64 rank = 0;
        for (u32 k = 0; i < count && byAlliance[i].alliance == group.alliance; ++i, ++k)
        {
            const f32 previous = k == 0 ? -1.0f : byAlliance[i - 1].score;
            if (k == 0 || Differs(byAlliance[i].score, previous))
                rank = k + 1;
            SetStat(slotStats[byAlliance[i].slot], ZYR_SYM("RankWithinTeam"), rank);
            group.modeTotal += static_cast<f32>(GetStatInt(byAlliance[i].slot, modeScore));
            group.playTotal += byAlliance[i].score;
            ++group.count;
        }
    }

    StableSort(alliances, allianceCount,
               [](const SAllianceEntry& a, const SAllianceEntry& b)
               { return a.modeTotal != b.modeTotal ? a.modeTotal > b.modeTotal : a.playTotal > b.playTotal; });
    for (u32 k = 0; k < allianceCount; ++k)
    {
        const f32 previousMode = k == 0 ? -1.0f : alliances[k - 1].modeTotal;
        const f32 previousPlay = k == 0 ? -1.0f : alliances[k - 1].playTotal;
        const bool tied =
            k != 0 && !Differs(alliances[k].modeTotal, previousMode) && !Differs(alliances[k].playTotal, previousPlay);
        alliances[k].place = tied ? alliances[k - 1].place : k + 1;
        for (u32 i = 0; i < alliances[k].count; ++i)
            SetStat(slotStats[byAlliance[alliances[k].first + i].slot], ZYR_SYM("TeamRank"), alliances[k].place);
    }

    for (i64& entry : rankingOrder)
        entry = -1;
    u32 placed = 0;
    if (IsTeamGameType() != 0)
    {
        for (u32 k = 0; k < allianceCount; ++k)
            for (u32 i = 0; i < alliances[k].count; ++i)
                rankingOrder[placed++] = byAlliance[alliances[k].first + i].slot;
    }
    else
    {
        for (u32 k = 0; k < count; ++k)
            rankingOrder[placed++] = byScore[k].slot;
    }
    rankingCount = placed;
}

void CQorServer::AddAllianceScore(u32 alliance, i64 amount)
{
    if (alliance >= 8)
        return;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (players[slot] == nullptr || players[slot]->Alliance() != alliance)
            continue;
        if (CQorStatCounter* counter = slotStats[slot].Find(ZYR_SYM("ModeScore")))
        {
            if (counter->kind == kStatKindInteger)
                counter->MergeInt(amount);
            else
                counter->MergeFloat(static_cast<f32>(amount));
        }
        break;
    }
    // Kept within 0-255 both ways: a negative amount never wraps the score.
    const i64 sum = static_cast<i64>(match.allianceScores[alliance]) + amount;
    match.allianceScores[alliance] = static_cast<u32>(sum < 0 ? 0 : (sum > 255 ? 255 : sum));
}

void CQorServer::AddScoreToOtherAlliances(u32 alliance, i64 amount)
{
    u32 handled = 0; // bit per alliance
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (players[slot] == nullptr)
            continue;
        const u32 other = players[slot]->Alliance();
        if (other == alliance || (handled & (1u << other)) != 0)
            continue;
        handled |= 1u << other;
        AddAllianceScore(other, amount);
    }
}
} // namespace NZyrEngine
