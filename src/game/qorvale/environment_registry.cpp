// The registry through which scripts and messages name game environments by index.
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

namespace NZyrEngine
{
namespace
{
// Entries per page of the registry's table.
constexpr u32 kRegistryNodesPerPage = 256;
} // namespace

void CQorvale::CreateEnvironmentRegistry()
{
    DestroyEnvironmentRegistry();
    GetQorGameState().environments =
        NewWith<CSymbolHashTable<SQorEnvironment*>>(GetStandardAllocator(0), SSymbolHashTableSettings{0, kRegistryNodesPerPage});
}

void CQorvale::DestroyEnvironmentRegistry()
{
    SQorGameState& state = GetQorGameState();
    if (state.environments == nullptr)
        return;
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
    return state.environments != nullptr && state.environments->Remove(index);
}

SQorEnvironment* CQorvale::FindEnvironment(u64 index)
{
    SQorGameState& state = GetQorGameState();
    return state.environments != nullptr ? state.environments->Find(index) : nullptr;
}
} // namespace NZyrEngine
