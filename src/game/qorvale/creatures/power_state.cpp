// The player's power slot: construction, the binding of its entity and body, and the use statistic.
#include "game/qorvale/creatures/power_state.h"

#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/stat_counters.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
bool SQorPowerState::Refresh()
{
    entity = nullptr;
    body = nullptr;
    if (environment == nullptr || owner == nullptr)
        return false;
    entity = environment->FindEntity(owner->GetPowerEntityId());
    if (entity != nullptr)
        body = PhGetBody(entity->GetRootBodyHandle());
    return entity != nullptr && body != nullptr;
}

void SQorPowerState::RecordUse(CQorStatSet* slotStats)
{
    if (slotStats == nullptr)
        return;
    if (CQorStatCounter* counter = slotStats->Find(CSymbol64(CSymbol64::HashString("PowerUse"))))
        counter->MergeInt(1);
}
} // namespace NZyrEngine
