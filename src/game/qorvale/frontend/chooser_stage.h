// The chooser stage's environment: a small scene of its own ("chooser|<stage>") on which the choosers stand their
// forms, with its own gravity. Removing a form removes its attachments with it, depth first.
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_environment.h"

#include <string>

namespace NZyrEngine
{
class CJson;

// Removes the entity id and, first and depth first, every attachment listed as its child; false when no entity
// has that id.
bool RemoveEntityTree(SQorEnvironment* environment, u64 id);
// The stage of a platform: the string at "platforms|#<level id>|chooser" of the game data, "default" without
// game data or that entry.
std::string ChooserStageName(const CJson* gameData, u64 levelId);
// The environment's name for a stage, "chooser|<stage>" kept to 31 characters.
std::string ChooserEnvironmentName(const char* stage);
// The stage's gravity vector: (0, -g, 0) with g the real at "<name>|gravity" of the client configuration (0).
CVector3 ChooserStageGravity(const CJson* clientConfig, const char* environmentName);

// The stage's environment, whose entity removal takes attachments along.
class CQorChooserEnv : public SQorEnvironment
{
public:
    // engine may be null (no physics node then); stage names the stage's settings.
    CQorChooserEnv(CQorvale* engine, int ownNode, const char* stage);
    // Removes the entity and its attachments; false when it was not found.
    bool RemoveEntity(u64 id) override;
    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
};
} // namespace NZyrEngine
