#include "game/qorvale/environment/script_entity_refs.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "script/squirrel_script.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Elements of a reference.
constexpr u64 kRefElements = 3;

// path with "[index]" appended (index one of a reference's elements, 0-2), cut to fit. Natives test references
// at every call, so the text is put together without formatting.
const char* ElementPath(char (&out)[256], const char* path, u32 index)
{
    static constexpr const char* kFirstArgument[] = {"$1[0]", "$1[1]", "$1[2]"};
    if (path[0] == '$' && path[1] == '1' && path[2] == '\0' && index < 3)
        return kFirstArgument[index];
    const u64 length = strnlen(path, sizeof(out) - 4);
    std::memcpy(out, path, length);
    out[length] = '[';
    out[length + 1] = static_cast<char>('0' + index % 10);
    out[length + 2] = ']';
    out[length + 3] = '\0';
    return out;
}

// The entity of ref, busy or not; null when the environment does not have it.
SQorEntity* FindRefEntity(const SQorEntityRef& ref)
{
    return ref.environment != nullptr ? ref.environment->FindEntity(ref.id) : nullptr;
}
// The entity, or null while it is being created or released (not ready for natives).
SQorEntity* ReadyOrNull(SQorEntity* entity)
{
    constexpr u64 kBusy = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;
    return entity != nullptr && (entity->flags & kBusy) == 0 ? entity : nullptr;
}
// Natives test a reference passed whole as "$1".."$9" at every call: when path is such an argument holding an
// array of at least kRefElements, its environment index and id elements are read from the call's stack at once
// (the same values the path reads give). False for any other path or value, which the path reads then decide.
bool ReadArgRefElements(CSquirrelScript* script, const char* path, i64* index, i64* id)
{
    if (path[0] != '$' || path[1] < '1' || path[1] > '9' || path[2] != '\0')
        return false;
    HSQUIRRELVM vm = script->GetVm();
    const SQInteger slot = static_cast<SQInteger>(path[1] - '0') + 1;
    if (vm == nullptr)
        return false;
    // A slot past the top reads as null, which is no array.
    SQInteger elements[kRefElements];
    if (sq_getarrayintegers(vm, slot, elements, static_cast<SQInteger>(kRefElements), -1) <
        static_cast<SQInteger>(kRefElements))
        return false;
    *index = elements[2];
    *id = *index < 0 ? -1 : elements[1];
    return true;
}
} // namespace

bool ReadEntityRef(CSquirrelScript* script, const char* path, SQorEntityRef* out)
{
    *out = SQorEntityRef{};
    if (script == nullptr || path == nullptr)
        return false;
    i64 index = -1;
    i64 id = -1;
    const bool atOnce = ReadArgRefElements(script, path, &index, &id);
    char element[256];
    if (!atOnce)
    {
        if (script->GetSize(path) < kRefElements)
            return false;
        index = script->GetInteger(ElementPath(element, path, 2), -1, false);
    }
    if (index < 0)
        return false;
    SQorEnvironment* environment = CQorvale::FindEnvironment(static_cast<u64>(index));
    if (environment == nullptr)
        return false;
    out->environment = environment;
    if (!atOnce)
        id = script->GetInteger(ElementPath(element, path, 1), -1, false);
    out->id = static_cast<u64>(id);
    return true;
}

SQorEntity* FindReadyEntity(CSquirrelScript* script, const char* path)
{
    SQorEntityRef ref;
    if (!ReadEntityRef(script, path, &ref))
        return nullptr;
    SQorEntity* entity = FindRefEntity(ref);
    return ReadyOrNull(entity);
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

SQorEntity* FindReadyEntityOfElements(i64 environmentIndex, i64 id)
{
    if (environmentIndex < 0)
        return nullptr;
    SQorEnvironment* environment = CQorvale::FindEnvironment(static_cast<u64>(environmentIndex));
    return environment != nullptr ? ReadyOrNull(environment->FindEntity(static_cast<u64>(id))) : nullptr;
}

SQorEntity* GetArgEntity(CSquirrelScript* script)
{
    // Natives test their first argument at every call: a whole reference there (an array of at least three) is
    // read and looked up here in one pass, the same steps FindReadyEntity takes; anything else goes the path way.
    HSQUIRRELVM vm = script != nullptr ? script->GetVm() : nullptr;
    SQInteger elements[kRefElements];
    if (vm == nullptr ||
        sq_getarrayintegers(vm, 2, elements, static_cast<SQInteger>(kRefElements), -1) <
            static_cast<SQInteger>(kRefElements))
        return FindReadyEntity(script, "$1");
    return FindReadyEntityOfElements(elements[2], elements[1]);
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
