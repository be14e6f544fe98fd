// Score events: points from the "scoreevents" configuration, first-time bonuses from the round's score table,
// PlayScore and the SQorScoreEvent notice; and the prop rule that turns prop damage into score events.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/score_table.h"

#include <cstring>

namespace NZyrEngine
{
// Turns named events into points and keeps the tallies behind first-time bonuses. Prop damage is
// mapped to an event name by ScorePropDamage, passes through AwardScoreEvent, which may swap in a
// cloaked variant, and ends in Score, which reads the configuration, updates the records and may
// notify the player. Add merges one table into another, and Clear empties a table so that its
// first-time bonuses can be earned again.
CQorScoreTable::CQorScoreTable(CQorServer* owner) : m_owner(owner), m_events(SSymbolHashTableSettings{0, 256}) {}

i32 CQorScoreTable::Score(u32 slot, const char* e, f32 w)
{
    if (slot >= 8 || m_owner->GetPlayer(slot) == nullptr)
        return 0;
    // The record is keyed by the symbol of the full event name, so "shot|prop_hit" and
    // "cloak|prop_hit" have separate counts and bonuses.
    const CSymbol64 symbol(CSymbol64::HashString(e));
    int existed = 0;
    SQorScoreEventRecord* record = m_events.FindOrAdd(symbol.Value(), &existed);
    if (record == nullptr)
        return 0;
    // Both tests must come before the count is raised below. A second player scoring a known event
    // is first for itself but not fresh.
    const bool fresh = existed == 0;
    const bool firstForPlayer = record->counts[slot] == 0;
    const CJson& config = m_owner->commonConfig;
    char path[512];
    i64 values[4];
    for (u32 i = 0; i < 4; ++i)
    {
        FormatString512(path, "scoreevents|%s[%u]", e, i);
        values[i] = config.GetInt(path, 0);
    }
    FormatString512(path, "scoreevents|%s[4]", e);
    const bool notify = config.GetBool(path, 0) != 0;
    // With values 100, 10, 50, 25 and w 2.5 this gives 100 + 25 = 125; a first for the player
    // makes it 175, and the first in the table makes it 200.
    i64 points = values[0] + static_cast<i64>(static_cast<f32>(values[1]) * w);
    if (firstForPlayer)
        points += values[2];
    if (fresh)
    {
        record->firstScorer = slot;
        points += values[3];
    }
    // The sums go through u32 so that an overflow wraps instead of being undefined for signed
    // numbers.
    const i32 p = static_cast<i32>(static_cast<u32>(points));
    record->points[slot] = static_cast<i32>(static_cast<u32>(record->points[slot]) + static_cast<u32>(p));
    m_points[slot] = static_cast<i32>(static_cast<u32>(m_points[slot]) + static_cast<u32>(p));
    ++record->counts[slot];
    if (notify)
    {
        m_owner->RegisterString(e);
        // Packed by hand without padding: the event symbol at 0, the points at 8, the weight at 12
        // and one byte of slot and flags at 16. Slot 3 with both firsts gives 0x33.
        u8 message[17];
        const u64 id = symbol.Value();
        std::memcpy(message, &id, 8);
        std::memcpy(message + 8, &p, 4);
        std::memcpy(message + 12, &w, 4);
        message[16] = static_cast<u8>((slot & 0xF) | (fresh ? 0x10 : 0) | (firstForPlayer ? 0x20 : 0));
        m_owner->SendEvent(ZYR_SYM("SQorScoreEvent"), message, sizeof(message), nullptr, 0,
                           m_owner->GetPlayer(slot)->connection.peerId);
    }
    return p;
}

void CQorScoreTable::Add(CQorScoreTable& other)
{
    for (u32 slot = 0; slot < 8; ++slot)
        m_points[slot] = static_cast<i32>(static_cast<u32>(m_points[slot]) + static_cast<u32>(other.m_points[slot]));
    for (auto& node : other.m_events)
    {
        int existed = 0;
        SQorScoreEventRecord* mine = m_events.FindOrAdd(node.key, &existed);
        if (mine == nullptr)
            continue;
        const SQorScoreEventRecord& theirs = *node.Value();
        // Tested before the counts are merged: a record already here keeps its own first scorer,
        // so the order in which tables are added decides who is named.
        if (existed == 0)
            mine->firstScorer = theirs.firstScorer;
        for (u32 slot = 0; slot < 8; ++slot)
        {
            mine->counts[slot] =
                static_cast<i32>(static_cast<u32>(mine->counts[slot]) + static_cast<u32>(theirs.counts[slot]));
            mine->points[slot] =
                static_cast<i32>(static_cast<u32>(mine->points[slot]) + static_cast<u32>(theirs.points[slot]));
        }
    }
}

void CQorScoreTable::Clear()
{
    for (i32& points : m_points)
        points = 0;
    m_events.Clear();
}

// A cloaked player's event has its first part replaced by "cloak", so "shot|prop_hit" is looked up
// as "scoreevents|cloak|prop_hit". Without a bar in the name, or without a matching entry of the
// right type, the plain event is scored.
i32 CQorServer::AwardScoreEvent(u32 slot, const char* e, f32 w)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return 0;
    char cloaked[512];
    const char* name = e;
    if ((record->flags & SQorPlayerRecord::kCloaked) != 0)
        if (const char* bar = std::strchr(e, '|'); bar != nullptr)
        {
            const CSymbol64 path = CSymbol64::Extend(ZYR_SYM("scoreevents|cloak|"), bar + 1);
            if (commonConfig.GetCachedType(path) == 5)
            {
                FormatString512(cloaked, "cloak|%s", bar + 1);
                name = cloaked;
            }
        }
    const i32 points = scoreTableA.Score(slot, name, w);
    // The points were already booked in the score table; a slot without this counter just skips
    // the merge.
    if (CQorStatCounter* playScore = slotStats[slot].Find(ZYR_SYM("PlayScore")); playScore != nullptr)
        playScore->MergeInt(points);
    return points;
}

// Shot, charge and rampage give "<prefix>|prop_kill" or "<prefix>|prop_hit"; every other kind
// counts as a carried object, "carry|object_kill_prop" or "carry|object_hit_prop". A destroyed
// prop scores only the kill, even when hitAmount is positive.
i32 CQorServer::ScorePropDamage(i64 slot, CSymbol64 kind, i32 destroyed, f32 hitAmount)
{
    if (slot < 0 || slot >= 8)
        return 0;
    const u32 s = static_cast<u32>(slot);
    const char* prefix = kind == ZYR_SYM("shot")      ? "shot"
                         : kind == ZYR_SYM("Charge")  ? "charge"
                         : kind == ZYR_SYM("rampage") ? "rampage"
                                                      : nullptr;
    char event[512];
    if (destroyed != 0)
    {
        if (CQorStatCounter* breakables = slotStats[s].Find(ZYR_SYM("Breakables")); breakables != nullptr)
            breakables->MergeInt(1);
        FormatString512(event, "%s", prefix != nullptr ? prefix : "carry");
        std::strcat(event, prefix != nullptr ? "|prop_kill" : "|object_kill_prop");
        // The weight is 0, so a kill earns no per-unit points, while a hit below passes its damage
        // as the weight.
        return AwardScoreEvent(s, event, 0.0f);
    }
    if (hitAmount > 0.0f)
    {
        FormatString512(event, "%s%s", prefix != nullptr ? prefix : "carry",
                        prefix != nullptr ? "|prop_hit" : "|object_hit_prop");
        return AwardScoreEvent(s, event, hitAmount);
    }
    return 0;
}
} // namespace NZyrEngine
