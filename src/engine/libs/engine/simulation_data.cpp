/*
 * Binds a shared per-thread singleton to the functions that make and destroy the simulation data
 * in standard allocator 0.
 */
#include "engine/simulation_data.h"

#include "containers/shared_singleton.h"
#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
constinit CSharedThreadSingleton<SSimulationData> g_simulationData(ZYR_SYM("CSimulationData"));

SSimulationData* NewSimulationData()
{
    CAllocator* allocator = GetStandardAllocator(0);
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(SSimulationData)) : nullptr;
    return memory != nullptr ? new (memory) SSimulationData() : nullptr;
}

void DeleteSimulationData(SSimulationData* data)
{
    // Placement new built the object, so it is destroyed by hand before its memory goes back.
    data->~SSimulationData();
    GetStandardAllocator(0)->Free(data);
}
} // namespace

SSimulationData* GetSimulationData()
{
    return g_simulationData.Get();
}

SSimulationData* AcquireSimulationData(int mode, SimulationDataFactoryFn factory)
{
    return g_simulationData.Attach(mode, factory != nullptr ? factory : &NewSimulationData);
}

void ReleaseSimulationData()
{
    // The same deleter serves objects from a caller's factory, so those must also come from
    // standard allocator 0.
    g_simulationData.Detach(&DeleteSimulationData);
}
} // namespace NZyrEngine
