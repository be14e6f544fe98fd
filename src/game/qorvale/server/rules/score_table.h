// Who scored which event how often and for how many points, per slot: the round's table gives the first-time
// bonuses of score events, the match's table sums the rounds.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"

namespace NZyrEngine
{
class CQorServer;

struct SQorScoreEventRecord
{
    u64 firstScorer = 0;
    i32 counts[8] = {};
    i32 points[8] = {};
};

class CQorScoreTable
{
public:
    explicit CQorScoreTable(CQorServer* owner);

    // Scores event e for slot with weight w from the "scoreevents|<e>" entry of the common configuration:
    // base + trunc(per-unit x w), the player's first-time bonus and the round's first-scorer bonus; sends
    // SQorScoreEvent to the player's peer when the entry says so. The points; 0 for an empty slot.
    i32 Score(u32 slot, const char* e, f32 w);
    // Adds other's per-slot points and records into this table; a new record takes other's first scorer.
    void Add(CQorScoreTable& other);
    // Zeroes the points and removes every record.
    void Clear();
    // The record of an event name's symbol, null when none.
    SQorScoreEventRecord* Find(CSymbol64 e) { return m_events.Find(e); }
    i32 Points(u32 slot) const { return slot < 8 ? m_points[slot] : 0; }

private:
    CQorServer* m_owner;
    i32 m_points[8] = {};
    CSymbolHashTable<SQorScoreEventRecord> m_events;
};
} // namespace NZyrEngine
