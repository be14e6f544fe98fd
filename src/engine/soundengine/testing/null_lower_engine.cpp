/*
 * Hands the core a fixed table of entry points whose answers come from file-level switches, and
 * records what passes through them in counters and a bounded command log. The setters change those
 * switches, and the table's functions read them at call time, so a change shows at the next call.
 * Init makes the lower engine's pool if there is none, Term gives back the listeners' offset
 * blocks that live in it, and DestroyPool comes last, since those blocks must be freed while the
 * pool exists.
 */
#include "engine/soundengine/testing/null_lower_engine.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/testing/null_voices.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kDefaultPoolSize = 16777216;
constexpr u32 kStereo = 0x3002;
constexpr u32 kVoiceLogLimit = 256;

SAuNullPipelineStats g_stats{};
bool g_singleStep = true;
bool g_timerMode = true;
bool g_cancelStep = false;
AuResult g_initResult = kAuSuccess;
SysEventHandle* g_wakeEvent = nullptr;
bool g_deviceChanged = false;
u32 g_waitMs = kWaitInfinite;
// Only its address matters: the table hands it out as the output's identity, and the value is not
// read.
u8 g_outputIdentity = 0;
SAuVoiceCommand g_voiceLog[kVoiceLogLimit];
u32 g_voiceCount = 0;
u32 g_batch = 0;

// Clearing the pointer lets Term and SetSpatialization both come here, in any order, without
// freeing a block twice.
void FreeOffsetBlock(AuListenerRecord& record)
{
    if (record.offsetBlock)
        AU::MemoryMgr::Free(g_auLowerEnginePool, record.offsetBlock);
    record.offsetBlock = nullptr;
}

AuResult Init()
{
    ++g_stats.initCalls;
    if (!AU::MemoryMgr::IsInitialized() || !CAuStreamMgr::Instance())
        return kAuFail;
    // A forced failure returns before the pool is created or the settings are touched.
    if (g_initResult != kAuSuccess)
        return g_initResult;
    AuEngineState& engine = AuEngine();
    if (g_auLowerEnginePool == kAuNoPool)
    {
        // A configured size of 64 bytes or less falls back to the default: 64 gives 16777216, 65
        // is taken as it is.
        const u32 size = engine.platform.lowerEnginePoolSize > 64 ? engine.platform.lowerEnginePoolSize : kDefaultPoolSize;
        g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, size, 64, kAuPoolMemoryFromAlloc, 16);
        if (g_auLowerEnginePool == kAuNoPool)
            return kAuInsufficientMemory;
    }
    g_stats.openedKindMask = engine.settings.mainOutputKind;
    if (engine.settings.mainOutput.channelConfig == 0)
        engine.settings.mainOutput.channelConfig = kStereo;
    AuResetListeners();
    g_deviceChanged = false;
    return kAuSuccess;
}

void Term()
{
    ++g_stats.termCalls;
    for (u32 i = 0; i < kAuListenerCount; ++i)
        FreeOffsetBlock(AuListeners()[i]);
    g_wakeEvent = nullptr;
}

void DestroyPool()
{
    if (g_auLowerEnginePool != kAuNoPool && AU::MemoryMgr::IsInitialized())
        AU::MemoryMgr::DestroyPool(g_auLowerEnginePool);
    // Cleared even when the memory manager is already down, so a later Init creates a new pool
    // instead of using a dead id.
    g_auLowerEnginePool = kAuNoPool;
}

CAuNullVoices* g_voices = nullptr;

void Render()
{
    if (g_voices)
        g_voices->RenderFrame(AuEngine().frameCount + 1, AuEngine().samplesPerFrame);
    // A frame of the timer output: the device-changed flag is taken here, as an output reopening would.
    g_deviceChanged = false;
    ++g_stats.framesRendered;
}

void ListenersChanged()
{
    const u32 mask = AuTakeChangedListeners();
    if (mask && g_auGameObjectRegistry)
        g_auGameObjectRegistry->MarkListenersChanged(mask);
}

// Replaces a listener's offsets: the old block goes first, and null offsets or a channel count of
// 0 leave the listener with none.
AuResult SetSpatialization(u32 listener, u8 spatialized, u32 channelConfig, const f32* offsets)
{
    if (listener >= kAuListenerCount)
        return kAuInvalidParameter;
    AuListenerRecord& record = AuListeners()[listener];
    record.spatialized = spatialized;
    FreeOffsetBlock(record);
    // The low byte of the configuration is the channel count: 0x3002 gives 2.
    const u32 count = channelConfig & 0xFF;
    if (offsets && count)
    {
        // One block holds two halves, each rounded up to four floats: 6 channels take 2 * 32 = 64
        // bytes, with decibels from index 0 and linear gains from index 8.
        auto* block = static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{(count + 3) / 4} * 32, 16));
        if (!block)
            return kAuFail;
        const u32 half = (count + 3) / 4 * 4;
        for (u32 i = 0; i < count; ++i)
        {
            block[i] = offsets[i];
            block[half + i] = AuDbToLin(offsets[i]);
        }
        record.offsetBlock = block;
    }
    record.channelConfig = channelConfig;
    return kAuSuccess;
}

void SetPanningRule(u32 wordB, u32 wordA, u32 rule)
{
    g_stats.panningRule = rule;
    g_stats.panningKey = (u64{wordB} << 32) | wordA;
    for (u32 i = 0; i < kAuListenerCount; ++i)
        AuListeners()[i].changed = 1;
}

// Entries are matched by position, so their order must follow the members of SAuLowerEngineTable.
const SAuLowerEngineTable kTable = {
    &Init,
    &Term,
    [] {},
    &DestroyPool,
    [] { return u32{0}; },
    &Render,
    [] { ++g_stats.keepAliveStarts; },
    [] { ++g_stats.outputStarts; },
    [] { return false; },
    [] {},
    [] {},
    &ListenersChanged,
    [] {
        return AuTimerMode{static_cast<u8>(g_timerMode ? 1 : 0), static_cast<u8>(g_singleStep ? 1 : 0),
                           static_cast<u8>(g_cancelStep ? 1 : 0)};
    },
    // The timer output has no device: unless a test asks otherwise, the audio thread waits until it is woken.
    [] { return static_cast<const void*>(&g_outputIdentity); },
    [] { return g_waitMs; },
    [](SysEventHandle* event) { g_wakeEvent = event; },
    [] {
        // Stays set until the next Render or a successful Init clears it; the counter keeps the
        // event.
        g_deviceChanged = true;
        ++g_stats.deviceChanges;
    },
    &AuSetListenerPosition,
    &SetSpatialization,
    &SetPanningRule,
    [](CAuGameObject*, u8, u8) { ++g_stats.listenerMaskChanges; },
};
} // namespace

const SAuLowerEngineTable* AuNullPipeline() { return &kTable; }

void AuNullPipelineSetSingleStep(bool singleStep, bool cancel)
{
    g_singleStep = singleStep;
    g_cancelStep = cancel;
}

void AuNullPipelineSetTimerMode(bool timerMode) { g_timerMode = timerMode; }
void AuNullPipelineFailInit(AuResult result) { g_initResult = result; }
void AuNullPipelineSetWaitMs(u32 ms) { g_waitMs = ms; }
const SAuNullPipelineStats& AuNullPipelineStats() { return g_stats; }

// Clears the counters and empties the log; the switches, a forced init result and the attached
// voices stay as they were.
void AuNullPipelineResetStats()
{
    g_stats = {};
    g_voiceCount = 0;
}

// The pointer is borrowed: pass null before the voices are destroyed, because Render calls through
// it.
void AuNullPipelineSetVoices(CAuNullVoices* voices)
{
    g_voices = voices;
}

AuResult AuNullPipelinePostVoiceCommand(u8 kind, const void* instance)
{
    if (g_voiceCount >= kVoiceLogLimit)
        return kAuFail;
    g_voiceLog[g_voiceCount++] = SAuVoiceCommand{instance, g_batch, kind};
    return kAuSuccess;
}

u32 AuNullPipelineVoiceCommandCount() { return g_voiceCount; }
// The index must be below the command count.
const SAuVoiceCommand& AuNullPipelineVoiceCommand(u32 index) { return g_voiceLog[index]; }
} // namespace NZyrEngine
