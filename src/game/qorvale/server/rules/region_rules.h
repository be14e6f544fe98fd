// The server's region rule set. It listens to the physics world's "region" records (a body entering or leaving a
// named trigger region), keeps those of the server's own zone whose body belongs to an entity, and once per server
// sub-step turns each into the region's enter or exit effect on the entity (SQorEntityFXEvent), a per-entity count
// of the regions of that name it is inside ("<name>_RegionCount", a real) and the rule of the pair (region name,
// entity category), walked from the whole category to its first component. The rules: "death" kills a player's
// form, "goal1"-"goal8" and "endzone1"-"endzone8" run the ball game's goals, blocks and shot attempts.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/server/rules/rule_table.h"
#include "physics/event_records.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorEntity;

struct SQorRegionEvent
{
    SPhRegionEventRecord record;
    u64 entityId = ~0ull;
    // Valid only while the event is processed.
    SQorEntity* entity = nullptr;
};

class CQorRegionRules
{
public:
    CQorRegionRules() = default;
    ~CQorRegionRules() { Reset(); }
    CQorRegionRules(const CQorRegionRules&) = delete;
    CQorRegionRules& operator=(const CQorRegionRules&) = delete;

    // Subscribes to the current world's region records (key "region") for server and registers the 17 rules.
    void Init(CQorServer* owner);
    void RegisterRules();
    // The listener: appends a record of the server's zone whose body belongs to an entity; answers 0.
    static int Collect(void** context, const void* record);
    // Effects, counters and rules of every collected event in order; the list is emptied.
    void Process();
    // The rules of region by the category text, longest prefix first; 0 when a rule ended it, else 1.
    int Dispatch(CSymbol64 region, const char* category, SQorRegionEvent* event);
    // Empties the table, unsubscribes and forgets the server (the pending list is left for the next Process).
    void Reset();

    int OnDeathRegion(SQorRegionEvent* event);
    int OnGoal(SQorRegionEvent* event);
    int OnEndZone(SQorRegionEvent* event);

    CQorRuleTable table;
    CQorServer* server = nullptr;
    i64 subscription = -1;
    CArray<SQorRegionEvent> pending{32};
};
} // namespace NZyrEngine
