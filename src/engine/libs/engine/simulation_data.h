#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The simulation data that the host shares with its plug-in modules under the
// symbol "CSimulationData": two pointers, the second the global cycle pool.
struct SSimulationData
{
    void* reserved = nullptr;
    void* cyclePool = nullptr;
};

// Makes a simulation data object; null when out of memory.
using SimulationDataFactoryFn = SSimulationData* (*)();

// The calling thread's simulation data, adopting the shared one when the thread has none; null when none exists.
SSimulationData* GetSimulationData();
// Gives the calling thread simulation data: mode 1 adopts the shared object or makes and registers one with factory
// (an empty record from the default allocator when null); mode 0 makes a private one. Returns it.
SSimulationData* AcquireSimulationData(int mode = 1, SimulationDataFactoryFn factory = nullptr);
// Drops the calling thread's simulation data, destroying it when its last user leaves.
void ReleaseSimulationData();
} // namespace NZyrEngine
