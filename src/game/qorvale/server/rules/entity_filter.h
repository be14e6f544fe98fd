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
} // namespace NZyrEngine
