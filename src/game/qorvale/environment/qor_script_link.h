// The record that ties a script instance to the entity on whose behalf it
// runs. An entity's script instance carries its link as the resolver user
// data of its context, so the game's script nodes find their owning entity
// through the context alone. The entity view published here is how they act
// on it.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CScriptInstance;
struct SQorEntity;
struct SQorEnvironment;
struct SScriptContext;

// One script instance of an entity.
struct SQorScriptLink
{
    // The entity the script runs for: the attach parent of an attached entity, else the entity itself, taken when
    // the link is made.
    u64 ownerId = ~0ull;
    SQorEnvironment* environment = nullptr;
    CScriptInstance* instance = nullptr;
    // The archive that holds the script.
    CSymbol64 archive;
};

// The link's entity, looked up in its environment's view environment; null without an environment or when the
// entity is gone.
SQorEntity* ResolveEntityRef(const SQorScriptLink& link);
// The owning entity of the script instance whose context this is: the entity of the link its resolver user data
// holds; null without a context, a link or the entity. In the game only entities give script instances resolver
// user data, so that data is null or a link.
SQorEntity* FindScriptOwner(const SScriptContext* context);
// Publishes the entity side of the game's script nodes (SetQorScriptEntityView); every environment does on
// construction, and doing it again changes nothing.
void PublishQorScriptEntityView();
} // namespace NZyrEngine
