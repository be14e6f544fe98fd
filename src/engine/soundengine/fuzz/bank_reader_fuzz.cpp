// Fuzz target for the bank reader and bank manager: the input is loaded as a bank from memory on an engine without
// bank or audio thread, unloaded again when it loaded, twice; the second pass must leave the default pool holding
// what it held before it (only bank names, which live as long as the engine, may stay).
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/testing/null_lower_engine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void StartEngine()
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AuMemSettings memory{20};
    Check(AU::MemoryMgr::Init(&memory) == kAuSuccess);
    Check(CAuStreamMgr::Create() != nullptr);
    AuInstallLowerEngine(AuNullPipeline());
    AuNullPipelineSetSingleStep(true, false);
    AuNullPipelineSetTimerMode(true);
    AuEngineInitSettings settings{};
    AuEnginePlatformSettings platform{};
    AU::SoundEngine::GetDefaultInitSettings(&settings);
    AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
    settings.bankThread = 0;
    settings.audioThread = 0;
    settings.mainOutputKind = kAuOutputTimer;
    settings.defaultPoolSize = 4 << 20;
    platform.lowerEnginePoolSize = 1 << 20;
    Check(AU::SoundEngine::Init(&settings, &platform) == kAuSuccess);
}

AuResult g_result = 0;
void Record(u32, const void*, AuResult result, AuPoolId, void*) { g_result = result; }

// Loads and unloads a header-only bank once, so that what lives as long as the engine (the callback registry's
// array) has grown before the first input is measured.
void WarmUp()
{
    alignas(16) static const u8 kHeaderOnly[28] = {'B', 'K', 'H', 'D', 20, 0, 0, 0, 113, 0, 0, 0, 1};
    u32 bankId = 0;
    Check(AU::SoundEngine::LoadBank(kHeaderOnly, 28, &Record, nullptr, &bankId) == kAuSuccess);
    Check(g_result == kAuSuccess);
    Check(AU::SoundEngine::UnloadBank(bankId, kHeaderOnly, &Record, nullptr) == kAuSuccess);
}

// Loads the bytes as a bank and unloads it again when it loaded; nothing may stay loaded.
void LoadAndUnload(void* bank, size_t size)
{
    u32 bankId = 0;
    g_result = 0;
    const AuResult queued = AU::SoundEngine::LoadBank(bank, static_cast<u32>(size), &Record, nullptr, &bankId);
    if (queued == kAuSuccess)
    {
        Check(g_result != 0);
        if (g_result == kAuSuccess)
        {
            Check(g_auBankManager->BankCount() == 1);
            g_result = 0;
            Check(AU::SoundEngine::UnloadBank(bankId, bank, &Record, nullptr) == kAuSuccess);
            Check(g_result == kAuSuccess);
        }
    }
    Check(g_auBankManager->BankCount() == 0);
    Check(g_auBankManager->Media().Count() == 0);
}

// Passes that must take nothing lasting, and the drift of the pool's mark they may show.
constexpr int kLeakPasses = 6;
constexpr u32 kDriftBytes = 64;

u32 PoolUsed()
{
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(AuDefaultPool(), &stats);
    return stats.usedBytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started)
    {
        StartEngine();
        WarmUp();
        started = true;
    }
    if (size > (1u << 20))
        return 0;
    void* bank = std::aligned_alloc(16, (size + 15) / 16 * 16 + 16);
    if (size)
        std::memcpy(bank, data, size);
    // The first passes may grow what lives as long as the engine (tables and lists sized on first use of an item
    // kind). Blocks that live as long as the engine and are freed and made anew may land where the pool rounds them
    // by a few bytes more or less, so the mark drifts within a few dozen bytes from pass to pass. A leak repeats
    // with its input and takes at least a pool block (16 bytes) each time: six more passes may not take more than
    // the drift.
    LoadAndUnload(bank, size);
    LoadAndUnload(bank, size);
    const u32 names = g_auBankManager->BankNameCount();
    const u32 before = PoolUsed();
    for (int pass = 0; pass < kLeakPasses; ++pass)
        LoadAndUnload(bank, size);
    if (g_auBankManager->BankNameCount() == names)
        Check(PoolUsed() <= before + kDriftBytes);
    std::free(bank);
    return 0;
}
