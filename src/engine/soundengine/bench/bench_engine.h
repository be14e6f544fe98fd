#pragma once

#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/testing/null_lower_engine.h"

#include <cstdlib>

namespace NZyrEngine
{
// Starts the engine once per process for the benchmarks: the null pipeline on a timer, no bank or audio thread
// (writers that find the queue full drain half of it themselves), a default pool of 64 MiB, a stream manager's
// pool of 1 MiB.
inline void StartBenchEngineOnce()
{
    static const bool started = [] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        AuMemSettings memory{20};
        AU::MemoryMgr::Init(&memory);
        // The stream benchmarks' pool of 1 MiB whichever runs first: 32 streams that buffer whole files hold
        // hundreds of transfer records at once.
        AuStreamManagerSettings streams{};
        AU::StreamMgr::GetDefaultSettings(&streams);
        streams.memorySize = 1 << 20;
        AU::StreamMgr::Create(streams);
        AuInstallLowerEngine(AuNullPipeline());
        AuEngineInitSettings settings{};
        AuEnginePlatformSettings platform{};
        AU::SoundEngine::GetDefaultInitSettings(&settings);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
        settings.bankThread = 0;
        settings.audioThread = 0;
        settings.mainOutputKind = kAuOutputTimer;
        settings.defaultPoolSize = 64u << 20;
        return AU::SoundEngine::Init(&settings, &platform) == kAuSuccess;
    }();
    if (!started)
        std::abort();
}
} // namespace NZyrEngine
