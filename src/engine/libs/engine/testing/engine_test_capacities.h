// Engine capacities for tests: small enough that an engine start costs a few
// milliseconds, with the heaps and queues keeping their shapes.
#pragma once

#include "engine/core_services.h"

namespace NZyrEngine
{
// kEngineCapacities with small task-kernel queues, deferred queues and physics and JSON heaps.
inline SEngineCapacities SmallEngineCapacities()
{
    SEngineCapacities sizes = kEngineCapacities;
    sizes.taskSlotsPerQueue = 1024;
    sizes.taskRecordsPerThread = 256;
    sizes.taskParkingSlots = 1024;
    sizes.taskSyncCounters = 1024;
    sizes.heapDeferredFrees = 64;
    sizes.physicsDeferredDeletes = 64;
    sizes.physicsHeapBytes = 4u << 20;
    sizes.jsonHeapBytes = 4u << 20;
    for (u64& blocks : sizes.physicsHeapBlocks)
        blocks = 32;
    for (u64& blocks : sizes.jsonHeapBlocks)
        blocks = 1024;
    return sizes;
}
} // namespace NZyrEngine
