// Entity references as the game's script natives pass them: an array of three integers, [pending request number
// or -1, entity id, registration index of the entity's environment]. Natives that make or find an entity write all
// three elements; natives that only use one read elements 1 and 2. A reference with fewer than three elements, or
// whose environment is not registered, names no entity. An entity is ready when it is found and neither being
// created (flag 42) nor being released (flag 43); found but busy, it is neither ready nor unloaded.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CSquirrelScript;
struct SQorEntity;
struct SQorEnvironment;

// The environment and entity id a reference names.
struct SQorEntityRef
{
    SQorEnvironment* environment = nullptr;
    u64 id = ~0ull;
};

// Reads the reference at path (an array); false when it has fewer than three elements or its environment is not
// registered. A server environment hides client-only entities from the lookups below, as FindEntity does.
bool ReadEntityRef(CSquirrelScript* script, const char* path, SQorEntityRef* out);
// The ready entity of the reference at path; null otherwise.
SQorEntity* FindReadyEntity(CSquirrelScript* script, const char* path);
// True when the reference at path names no entity that exists (a busy entity still exists).
bool IsEntityRefUnloaded(CSquirrelScript* script, const char* path);
// Writes [request, entity's id, its environment's registration index] into the array at path. Each element is
// written on its own: one of another kind is refused by the host (and logged) without stopping the others.
void WriteEntityRef(CSquirrelScript* script, const char* path, i64 request, const SQorEntity& entity);
// Asks for the removal of the entity the reference at path names: a creation still pending is cancelled (element 0
// becomes -1), otherwise a removal is queued and element 0 takes its request number. Nothing without a registered
// environment.
void DestroyEntityRef(CSquirrelScript* script, const char* path);

// The ready entity a reference's elements name: environment registration index (element 2) and id (element 1);
// null for a negative or unregistered index, or an entity that is missing or busy. For natives that read the
// elements themselves.
SQorEntity* FindReadyEntityOfElements(i64 environmentIndex, i64 id);

// The same operations on the calling native's first argument "$1".
SQorEntity* GetArgEntity(CSquirrelScript* script);
bool IsArgEntityUnloaded(CSquirrelScript* script);
void DestroyArgEntity(CSquirrelScript* script);
} // namespace NZyrEngine
