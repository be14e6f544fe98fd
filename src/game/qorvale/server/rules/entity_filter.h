// The entity filter of the game's script-graph nodes: a record of optional criteria (kind, name, asset, player
// slot and alliance, owner slot and alliance, speed range, region) that one entity must all pass. The slot and
// alliance criteria hold the wanted number plus one, so that 0 means "any". Main thread; reads only.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/environment/qor_entity.h"

namespace NZyrEngine
{
struct SQorEntityFilter
{
    // '|'-separated components the entity's kind must begin with; null or "" passes every kind (not owned).
    const char* kindPattern = nullptr;
    CSymbol64 name;
    CSymbol64 asset;
    // Wanted player slot + 1, its alliance + 1, owner slot + 1 and the owner's alliance + 1 (0: any).
    u32 slot = 0;
    u32 slotAlliance = 0;
    u32 ownerSlot = 0;
    u32 ownerAlliance = 0;
    // Speed range (units per second) of the entity's root body.
    f32 minSpeed = 0.0f;
    f32 maxSpeed = SQorEntity::kInfinity;
    // A region-event item name: some body of the entity must be inside an active item of that name.
    CSymbol64 region;

    // True when entity (null fails) passes every criterion.
    bool Matches(const SQorEntity* entity) const;
    // False when no criterion is set (the speed range [0, 0] reads no speed): Matches passes every entity then.
    bool TestsEntities() const;
};

// A filter made ready for a walk over many entities: which criteria it sets is worked out once, and an entity
// without a body (speed 0) is judged on the speed range inline. Matches gives what the filter's own Matches gives.
// Holds the filter by reference.
class CQorEntityFilterWalk
{
public:
    explicit CQorEntityFilterWalk(const SQorEntityFilter& filter);

    // False when no criterion is set: every entity passes.
    bool TestsEntities() const { return m_criteria != 0; }
    // True when entity (null fails) passes every criterion.
    bool Matches(const SQorEntity* entity) const
    {
        if (m_criteria == kSpeed && entity != nullptr && !entity->MayHaveRootBody())
            return m_bodilessPasses;
        return MatchesCriteria(entity);
    }

private:
    enum : u32
    {
        kKind = 1u << 0,
        kName = 1u << 1,
        kAsset = 1u << 2,
        kSlot = 1u << 3,
        kSlotAlliance = 1u << 4,
        kOwnerSlot = 1u << 5,
        kOwnerAlliance = 1u << 6,
        kSpeed = 1u << 7,
        kRegion = 1u << 8,
    };
    bool MatchesCriteria(const SQorEntity* entity) const;

    const SQorEntityFilter& m_filter;
    u32 m_criteria = 0;
    // Whether speed 0 (no root body) lies in the speed range.
    bool m_bodilessPasses = true;
};
} // namespace NZyrEngine
