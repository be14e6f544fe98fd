/*
 * Backs plug-ins with 16-byte aligned memory from the lower engine's pool and decides which source
 * channel words are accepted.
 */
#include "engine/soundengine/lowerengine/plugin_interface.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

namespace NZyrEngine
{
void* CAuPluginAllocator::Malloc(u64 size)
{
    // Without a pool, callers get null as if memory had run out.
    if (g_auLowerEnginePool == kAuNoPool)
        return nullptr;
    return AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, size, 16);
}

void CAuPluginAllocator::Free(void* pointer)
{
    if (pointer)
        AU::MemoryMgr::Free(g_auLowerEnginePool, pointer);
}

bool AuSourceLayoutAccepted(AuChannelLayout layout)
{
    // Anonymous layouts pass without a look at their mask or count.
    if (AuLayoutKind(layout) == 0)
        return true;
    if (AuLayoutKind(layout) != kAuLayoutKindStandard)
        return false;
    switch (AuLayoutMask(layout))
    {
    case 0x3: case 0x4: case 0x7: case 0x8: case 0xB: case 0xC: case 0xF:
    case 0x603: case 0x607: case 0x60B: case 0x60F: case 0x637: case 0x63F:
        // The count must match the mask: 0x60F needs 6 channels.
        return AuLayoutChannels(layout) == static_cast<u32>(__builtin_popcount(AuLayoutMask(layout)));
    default:
        return false;
    }
}

CAuPluginAllocator& AuPluginAllocator()
{
    // Built on first use; C++ makes that initialisation thread-safe.
    static CAuPluginAllocator allocator;
    return allocator;
}
} // namespace NZyrEngine
