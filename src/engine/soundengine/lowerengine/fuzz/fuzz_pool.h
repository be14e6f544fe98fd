#pragma once

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstdlib>

namespace NZyrEngine
{
// Starts the memory manager with the lower engine's pool (4 MiB) once per fuzzing process.
inline void AuFuzzStartLowerPoolOnce()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    AuMemSettings memory{4};
    if (AU::MemoryMgr::Init(&memory) != kAuSuccess)
        std::abort();
    g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 4 << 20, 64, kAuPoolMemoryFromAlloc, 16);
    if (g_auLowerEnginePool == kAuNoPool)
        std::abort();
}
} // namespace NZyrEngine
