#include "engine/soundengine/streaming/stream_mgr.h"

#include "engine/soundengine/core/memory_hooks.h"

#include <new>

namespace NZyrEngine
{
namespace
{
CAuStreamMgr* g_streamMgr = nullptr;
constexpr u32 kStreamPoolSize = 65536;
} // namespace

CAuStreamMgr* CAuStreamMgr::Create()
{
    if (g_streamMgr || !AU::MemoryMgr::IsInitialized())
        return nullptr;
    const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, kStreamPoolSize, 64, kAuPoolMemoryFromAlloc, 0);
    if (pool == kAuNoPool)
        return nullptr;
    void* memory = AU::MemoryMgr::Malloc(pool, sizeof(CAuStreamMgr));
    if (!memory)
    {
        AU::MemoryMgr::DestroyPool(pool);
        return nullptr;
    }
    g_streamMgr = new (memory) CAuStreamMgr();
    g_streamMgr->m_pool = pool;
    return g_streamMgr;
}

void CAuStreamMgr::Destroy()
{
    const AuPoolId pool = m_pool;
    g_streamMgr = nullptr;
    this->~CAuStreamMgr();
    AU::MemoryMgr::Free(pool, this);
    AU::MemoryMgr::DestroyPool(pool);
}

CAuStreamMgr* CAuStreamMgr::Instance() { return g_streamMgr; }
} // namespace NZyrEngine
