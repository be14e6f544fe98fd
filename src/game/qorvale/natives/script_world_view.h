// The game world as the script graphs' nodes and mask expressions see it: target resolution of the target nodes,
// ShowMesh's meshes, the client's rumble motors and local players. InstallWorldNatives publishes it.
#pragma once

#include "game/qorvale/script_nodes.h"

#include <functional>
#include <vector>

namespace NZyrEngine
{
struct SQorEntity;

// Visits the targets of a target node, each once, in the order found: the graph's own entity ("self"), else the player
// entity of the 1-based "player" slot, else the eight player entities ("alliance"), else every entity of the
// client environment's root table (one walk); each must pass the filter. Then the attachment: none keeps the
// candidate, a name its first attached child of that name that is neither being made nor released; with
// childGroups the names "all", "floating" and "tumbling" select the children (all of them, those without flag
// 38, those with it) in place of the candidate. Empty without the graph's client environment.
void ForEachNodeTarget(const SScriptContext* context, const SQorNodeTargets& targets, bool childGroups,
                       const std::function<void(SQorEntity*)>& visit);
// ForEachNodeTarget gathered into a list.
std::vector<SQorEntity*> CollectNodeTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                                            bool childGroups);

// Publishes the world and client views of the nodes and expressions.
void PublishWorldScriptView();
// The world view that PublishWorldScriptView publishes.
IQorScriptWorldView& GetWorldScriptView();
} // namespace NZyrEngine
