#include "game/qorvale/environment/script_entity_refs.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Elements of a reference.
constexpr u64 kRefElements = 3;

// path with "[index]" appended.
const char* ElementPath(char (&out)[256], const char* path, u32 index)
{
    std::snprintf(out, sizeof(out), "%s[%u]", path, index);
    return out;
}

// The entity of ref, busy or not; null when the environment does not have it.
SQorEntity* FindRefEntity(const SQorEntityRef& ref)
{
    return ref.environment != nullptr ? ref.environment->FindEntity(ref.id) : nullptr;
}
} // namespace

bool ReadEntityRef(CSquirrelScript* script, const char* path, SQorEntityRef* out)
{
    *out = SQorEntityRef{};
    if (script == nullptr || script->GetSize(path) < kRefElements)
        return false;
    char element[256];
    const i64 index = script->GetInteger(ElementPath(element, path, 2), -1, false);
    if (index < 0)
        return false;
    SQorEnvironment* environment = CQorvale::FindEnvironment(static_cast<u64>(index));
    if (environment == nullptr)
        return false;
    out->environment = environment;
    out->id = static_cast<u64>(script->GetInteger(ElementPath(element, path, 1), -1, false));
    return true;
}

SQorEntity* FindReadyEntity(CSquirrelScript* script, const char* path)
{
    SQorEntityRef ref;
    if (!ReadEntityRef(script, path, &ref))
        return nullptr;
    SQorEntity* entity = FindRefEntity(ref);
    constexpr u64 kBusy = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;
    return entity != nullptr && (entity->flags & kBusy) == 0 ? entity : nullptr;
}

bool IsEntityRefUnloaded(CSquirrelScript* script, const char* path)
{
    SQorEntityRef ref;
    return !ReadEntityRef(script, path, &ref) || FindRefEntity(ref) == nullptr;
}

void WriteEntityRef(CSquirrelScript* script, const char* path, i64 request, const SQorEntity& entity)
{
    if (script == nullptr)
        return;
    const i64 environment = entity.environment != nullptr ? entity.environment->environmentIndex : -1;
    const i64 values[kRefElements] = {request, static_cast<i64>(entity.id), environment};
    char element[256];
    for (u32 i = 0; i < kRefElements; ++i)
        (void)script->SetInteger(ElementPath(element, path, i), values[i]);
}

void DestroyEntityRef(CSquirrelScript* script, const char* path)
{
    SQorEntityRef ref;
    if (!ReadEntityRef(script, path, &ref))
        return;
    // The load fiber keys its requests by entity id: a pending creation of the id is the one to cancel.
    u64 request = ref.id;
    ref.environment->RequestRemoval(&request);
    char element[256];
    (void)script->SetInteger(ElementPath(element, path, 0), static_cast<i64>(request));
}

SQorEntity* GetArgEntity(CSquirrelScript* script)
{
    return FindReadyEntity(script, "$1");
}

bool IsArgEntityUnloaded(CSquirrelScript* script)
{
    return IsEntityRefUnloaded(script, "$1");
}

void DestroyArgEntity(CSquirrelScript* script)
{
    DestroyEntityRef(script, "$1");
}
} // namespace NZyrEngine
