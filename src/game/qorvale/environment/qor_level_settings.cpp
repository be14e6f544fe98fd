// The level settings of an environment's levels.
#include "game/qorvale/environment/qor_environment.h"
#include "nodes/level_node.h"

namespace NZyrEngine
{
void SQorEnvironment::ApplyLevelSettings()
{
    for (u64 i = 0; i < levelIds.Count(); ++i)
    {
        const SQorEntity* entity = FindEntity(levelIds[i]);
        // Ids whose entity is gone or has no level are passed over and stay in the list.
        if (entity != nullptr && entity->level != nullptr)
            entity->level->ApplyRenderParams();
    }
}

CQorSceneSetTable* SQorEnvironment::FindSceneSets(u64 id)
{
    const auto found = sceneSetTables.find(id);
    if (found == sceneSetTables.end())
        return nullptr;
    // A table that outlived its entity is dropped at the next lookup; the map owns the tables, so
    // a returned pointer lasts no longer than its entry.
    if (FindEntity(id) == nullptr)
    {
        sceneSetTables.erase(found);
        return nullptr;
    }
    return found->second.get();
}
} // namespace NZyrEngine
