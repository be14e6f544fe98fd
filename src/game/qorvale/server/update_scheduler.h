// Budgets of the entity update stream. For each viewer set (the player slots that share one client connection)
// the candidates are ranked by a sort priority; the scheduler then runs its filters in configuration order for
// each candidate, highest priority first: a filter is a list of requirements on the entity (category path,
// flags, measures relative to the viewers) that routes it into a pool, and a pool lets at most its capacity of
// entities through per round, and only every delay-th round of a viewer set. The configuration is read once
// ("entity_network_updates" of the common configuration); a capacity above 4,095 or a delay above 63 is clamped
// with a warning, and so is a total capacity above 4,095 (later pools are cut down to fit).
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;
struct SQorEntity;

struct SQorUpdatePool
{
    static constexpr u32 kMaxCapacity = 4095;
    static constexpr u32 kMaxDelay = 63;

    CSymbol64 name;
    bool exclusive = false;
    bool neverRelative = false;
    u32 delay = 0;
    u32 capacity = 0;
    u32 sent = 0;
    f32 minFidelity = 0.0f;
    // Rounds since the pool last sent, per viewer set (8-bit slot mask), wrapping.
    u8 roundsSinceSent[256] = {};
    char text[64] = {};

    // Open: below capacity and the viewer set's rounds since sending reach the delay.
    bool IsOpen(u8 viewers) const { return sent < capacity && roundsSinceSent[viewers] >= delay; }
};

struct SQorUpdateRequirement
{
    CSymbol64 keyword;
    CSymbol64 op;
    CSymbol64 operandSymbol;
    char operandText[64] = {};
    f32 operandNumber = 0.0f;
};

struct SQorUpdateFilter
{
    u32 first;
    u32 end;
    CSymbol64 target;
};

// What SelectPool decides: flags bit 0 selected, bit 1 never relative; all zero when the entity is not sent.
struct SQorUpdateSelection
{
    static constexpr u32 kSelected = 1;
    static constexpr u32 kNeverRelative = 2;
    f32 fidelity = 0.0f;
    f32 speedFactor = 0.0f;
    u32 flags = 0;
};

// The viewers of a round: their slot mask, the server clock (microseconds) and each slot's player body (centre
// and radius; absent when the slot has none).
struct SQorViewerSet
{
    u8 slots = 0;
    u32 clock = 0;
    bool hasBody[8] = {};
    CVector3 bodyCentre[8] = {};
    f32 bodyRadius[8] = {};
};

// An entity's measures for a viewer set (seconds, distances, sizes, speeds).
struct SQorUpdateMeasures
{
    f32 time;
    f32 dist;
    f32 sep;
    f32 size;
    f32 speed;
    f32 age;
};

class CQorUpdateScheduler
{
public:
    CQorUpdateScheduler();

    // Reads the coefficients, pools and filters under prefix of config, once; clamped values are warned about.
    void Configure(const CJson& config, const char* prefix);
    // Starts the round of a viewer set.
    void SetViewers(const SQorViewerSet& viewers) { m_viewers = viewers; }
    // The measures of entity for the current viewer set.
    SQorUpdateMeasures Measure(const SQorEntity* entity) const;
    // The sort priority of entity for the current viewers (larger first); a result that is not a number ranks
    // lowest (-infinity).
    f32 SortPriority(const SQorEntity* entity) const;
    // The sum of the four fidelity terms.
    f32 ComputeFidelity(const SQorEntity* entity) const;
    // Chooses the pool for entity and counts it there (see the header comment).
    SQorUpdateSelection SelectPool(const SQorEntity* entity);
    // 1 when the requirement holds for entity and the current viewers.
    bool EvaluateRequirement(const SQorEntity* entity, const SQorUpdateRequirement& requirement) const;
    // Closes the current viewer set's round.
    void EndViewerRound();

    // Entities sent in the current round; the total capacity of all pools.
    u32 SentThisRound() const { return m_roundSent; }
    u32 TotalCapacity() const { return m_totalCapacity; }
    bool HasRoomThisRound() const { return m_roundSent != m_totalCapacity; }
    // The pool of a name symbol, null when none.
    SQorUpdatePool* FindPool(CSymbol64 name) { return m_pools.Find(name); }
    u64 FilterCount() const { return m_filters.Count(); }

private:
    f32 Term(f32 measure, const f32* k) const;
    // The measures; the body measures (dist, sep, size, speed) only with bodies.
    SQorUpdateMeasures MeasureWith(const SQorEntity* entity, bool bodies) const;
    f32 FidelityOf(const SQorUpdateMeasures& m) const;
    bool Evaluate(const SQorEntity* entity, const SQorUpdateRequirement& requirement,
                  const SQorUpdateMeasures& m) const;

    CSymbolHashTable<SQorUpdatePool> m_pools;
    CArray<SQorUpdatePool*> m_poolOrder{32};
    CArray<SQorUpdateRequirement> m_requirements{32};
    CArray<SQorUpdateFilter> m_filters{32};
    u32 m_roundSent = 0;
    u32 m_totalCapacity = 0;
    SQorViewerSet m_viewers;
    f32 m_fidelityRange[2] = {};
    f32 m_speedRange[2] = {};
    // time, dist, size, vmag; three coefficients each.
    f32 m_sort[12] = {};
    f32 m_fidelity[12] = {};
    // Whether the sort priority depends on a body measure (a distance, size or speed coefficient that scales it).
    bool m_sortNeedsBodies = true;
};
} // namespace NZyrEngine
