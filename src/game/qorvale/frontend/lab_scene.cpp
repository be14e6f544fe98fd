/*
 * Runs an environment whose stage is prepared only when the screen values hold a "lab" entry. The
 * constructor starts the physics with that entry's gravity and then sets one flag, which Step
 * checks before touching entities or physics. The two queries look entities up by id and don't
 * depend on that flag.
 */
#include "game/qorvale/frontend/lab_scene.h"

#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/screen_values.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "json/json.h"

namespace NZyrEngine
{
CQorLabScene::CQorLabScene(CQorvale* engine, CQorScreenValues* screens)
    : SQorEnvironment(engine, 1, CSymbol64(CSymbol64::HashString("qor_lab")), ~0u, nullptr)
{
    flags |= kQorEnvLab;
    const CJson* values = screens != nullptr ? screens->Find("lab") : nullptr;
    if (values == nullptr)
        return;
    (void)StartStagePhysics(this, ReadJsonNumber(values, "gravity", 0.0f));
    m_setUp = true;
}

void CQorLabScene::Step(f32 seconds)
{
    if (!m_setUp)
        return;
    // The post update runs after physics, so it follows the bodies' movement in this same step.
    UpdateEntities(seconds);
    AdvancePhysics(seconds);
    UpdateEntitiesPost(seconds);
}

bool CQorLabScene::IsEntityAlive(u64 id)
{
    const SQorEntity* entity = FindEntity(id);
    // Bit 42 (being made) or bit 43 (being released) marks an entity that is not alive.
    constexpr u64 kReleasing = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;
    return entity != nullptr && (entity->flags & kReleasing) == 0;
}

bool CQorLabScene::HasRootBody(u64 id)
{
    const SQorEntity* entity = FindEntity(id);
    return entity != nullptr && PhGetBody(entity->GetRootBodyHandle()) != nullptr;
}
} // namespace NZyrEngine
