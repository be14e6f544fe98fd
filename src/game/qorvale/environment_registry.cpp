// The registry through which scripts and messages name game environments by index.
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
namespace
{
// Entries per page of the registry's table.
constexpr u32 kRegistryNodesPerPage = 256;

// Changes to the registry that can take an entry away (unregistering, making or freeing it). Registering adds only
// indices never handed out before, so it changes no entry a finder holds. Written only where the table itself
// changes, which no finder may overlap, so a plain counter is enough.
u64 g_registryChanges = 0;

// The entry FindEnvironment found last on this thread, so that a script naming one environment at every call
// skips the table's probe: valid while registry is the game state's registry and changes is g_registryChanges.
struct SFoundEnvironment
{
    const CSymbolHashTable<SQorEnvironment*>* registry = nullptr;
    u64 changes = 0;
    u64 index = 0;
    SQorEnvironment* environment = nullptr;
};
thread_local SFoundEnvironment t_found;

// FindEnvironment's probe of the table, which keeps what it finds; out of line, so that finding the kept entry
// saves no registers.
[[gnu::noinline]] SQorEnvironment* FindEnvironmentInTable(CSymbolHashTable<SQorEnvironment*>* registry, u64 index)
{
    SQorEnvironment* const environment = registry->Find(index);
    if (environment != nullptr)
        t_found = {registry, g_registryChanges, index, environment};
    return environment;
}
} // namespace

void CQorvale::CreateEnvironmentRegistry()
{
    DestroyEnvironmentRegistry();
    ++g_registryChanges;
    GetQorGameState().environments =
        NewWith<CSymbolHashTable<SQorEnvironment*>>(GetStandardAllocator(0), SSymbolHashTableSettings{0, kRegistryNodesPerPage});
}

void CQorvale::DestroyEnvironmentRegistry()
{
    SQorGameState& state = GetQorGameState();
    if (state.environments == nullptr)
        return;
    ++g_registryChanges;
    DeleteWith(GetStandardAllocator(0), state.environments);
    state.environments = nullptr;
}

i64 CQorvale::RegisterEnvironment(SQorEnvironment* environment)
{
    SQorGameState& state = GetQorGameState();
    if (state.environments == nullptr)
        return -1;
    const u64 index = state.nextEnvironmentIndex;
    SQorEnvironment** slot = state.environments->FindOrAdd(index);
    if (slot == nullptr)
        return -1;
    *slot = environment;
    ++state.nextEnvironmentIndex;
    return static_cast<i64>(index);
}

bool CQorvale::UnregisterEnvironment(u64 index)
{
    SQorGameState& state = GetQorGameState();
    ++g_registryChanges;
    return state.environments != nullptr && state.environments->Remove(index);
}

SQorEnvironment* CQorvale::FindEnvironment(u64 index)
{
    SQorGameState& state = GetQorGameState();
    if (state.environments == nullptr)
        return nullptr;
    const SFoundEnvironment& found = t_found;
    if (found.index == index && found.registry == state.environments && found.changes == g_registryChanges)
        [[likely]]
        return found.environment;
    return FindEnvironmentInTable(state.environments, index);
}

SQorEnvironment* CQorvale::EnvironmentFromScript(CSquirrelScript* script, const char* path)
{
    if (script == nullptr || path == nullptr)
        return nullptr;
    SQorGameState& state = GetQorGameState();
    switch (script->GetType(path))
    {
    case CSquirrelScript::kTypeInteger:
    {
        const i64 index = script->GetInteger(path, -1, false);
        return index >= 0 ? FindEnvironment(static_cast<u64>(index)) : nullptr;
    }
    case CSquirrelScript::kTypeString:
    {
        const CSymbol64 name = script->GetSymbol(path, CSymbol64(), false);
        if (name == ZYR_SYM("client"))
            return state.links.frontEnd != nullptr ? state.links.frontEnd->GetClientEnvironment() : nullptr;
        if (name == ZYR_SYM("server"))
            return state.links.server != nullptr ? state.links.server->GetEnvironment() : nullptr;
        if (name == ZYR_SYM("viewer"))
            return state.links.viewer != nullptr ? state.links.viewer->GetEnvironment() : nullptr;
        return nullptr;
    }
    case CSquirrelScript::kTypeNone:
    {
        // No value: the newest environment still registered.
        if (state.environments == nullptr)
            return nullptr;
        auto first = state.environments->begin();
        return first != state.environments->end() ? *(*first).Value() : nullptr;
    }
    default:
        return nullptr;
    }
}
} // namespace NZyrEngine
