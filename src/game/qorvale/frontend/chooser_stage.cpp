#include "game/qorvale/frontend/chooser_stage.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "json/json.h"

#include <cstdio>
#include <vector>

namespace NZyrEngine
{
bool RemoveEntityTree(SQorEnvironment* environment, u64 id)
{
    SQorEntity* entity = environment->FindEntity(id);
    if (entity == nullptr)
        return false;
    // Taken out first: removing a child must not touch the list being walked.
    std::vector<u64> children;
    for (u64 i = 0; i < entity->children.Count(); ++i)
        children.push_back(entity->children[i]);
    entity->children.Clear();
    for (u64 child : children)
        RemoveEntityTree(environment, child);
    return environment->SQorEnvironment::RemoveEntity(id);
}

std::string ChooserStageName(const CJson* gameData, u64 levelId)
{
    if (gameData == nullptr)
        return "default";
    char path[96];
    std::snprintf(path, sizeof(path), "platforms|#%llu|chooser", static_cast<unsigned long long>(levelId));
    const char* stage = gameData->GetString(path, nullptr);
    return stage != nullptr && stage[0] != '\0' ? stage : "default";
}

std::string ChooserEnvironmentName(const char* stage)
{
    std::string name = std::string("chooser|") + stage;
    if (name.size() > 31)
        name.resize(31);
    return name;
}

CVector3 ChooserStageGravity(const CJson* clientConfig, const char* environmentName)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s|gravity", environmentName);
    return {0.0f, -ReadJsonNumber(clientConfig, path), 0.0f};
}

CQorChooserEnv::CQorChooserEnv(CQorvale* engine, int ownNode, const char* stage)
    : SQorEnvironment(engine, ownNode, CSymbol64(CSymbol64::HashString("qor_chooser")), ~0u, nullptr),
      m_name(ChooserEnvironmentName(stage))
{
}

bool CQorChooserEnv::RemoveEntity(u64 id)
{
    return RemoveEntityTree(this, id);
}
} // namespace NZyrEngine
