#include "engine/soundengine/lowerengine/plugin_interface.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

namespace NZyrEngine
{
void* CAuPluginAllocator::Malloc(u64 size)
{
    if (g_auLowerEnginePool == kAuNoPool)
        return nullptr;
    return AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, size, 16);
}

void CAuPluginAllocator::Free(void* pointer)
{
    if (pointer)
        AU::MemoryMgr::Free(g_auLowerEnginePool, pointer);
}

CAuPluginAllocator& AuPluginAllocator()
{
    static CAuPluginAllocator allocator;
    return allocator;
}
} // namespace NZyrEngine
