#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/lower_engine_state.h"

namespace NZyrEngine
{
namespace
{
void ListenersChanged()
{
    const u32 mask = AuTakeChangedListeners();
    if (mask && g_auGameObjectRegistry)
        g_auGameObjectRegistry->MarkListenersChanged(mask);
}

// Stores a listener's spatialisation and its per-channel dB offsets with their linear gains (a block from the
// lower engine's pool: the dB values, then the gains, each padded to 4 floats): 1; 31 for an index above 7; 52
// when the block can't be made (the listener keeps its old offsets).
AuResult SetSpatialization(u32 listener, u8 spatialized, u32 channelConfig, const f32* offsets)
{
    if (listener >= kAuListenerCount)
        return kAuInvalidParameter;
    AuListenerRecord& record = AuListeners()[listener];
    const u32 count = channelConfig & 0xFF;
    f32* block = nullptr;
    if (offsets && count)
    {
        const u32 half = (count + 3) / 4 * 4;
        block = static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{half} * 2 * sizeof(f32), 16));
        if (!block)
            return kAuInsufficientMemory;
        for (u32 i = 0; i < half; ++i)
        {
            block[i] = i < count ? offsets[i] : 0.0f;
            block[half + i] = i < count ? AuDbToLin(offsets[i]) : 0.0f;
        }
    }
    if (record.offsetBlock)
        AU::MemoryMgr::Free(g_auLowerEnginePool, record.offsetBlock);
    record.offsetBlock = block;
    record.spatialized = spatialized;
    record.channelConfig = channelConfig;
    record.changed = 1;
    return kAuSuccess;
}

const SAuLowerEngineTable kTable = {
    &CAuLowerEngine::Init,
    &CAuLowerEngine::Term,
    // Output stops before the global callbacks hear of Term: the keep-alive thread ends, capture files close.
    [] {
        CAuLowerEngine::StopKeepAliveThread();
        CAuOutputDevice::StopCapture();
    },
    &CAuLowerEngine::DestroyPool,
    &CAuLowerEngine::CountBuffersToRender,
    &CAuLowerEngine::RenderFrame,
    [] { CAuLowerEngine::StartKeepAlive(true); },
    &CAuLowerEngine::StartSinks,
    [] { return false; },
    [] {},
    [] {},
    &ListenersChanged,
    [] { return AuTimerMode{static_cast<u8>(CAuLowerEngine::KeepAliveOn() ? 1 : 0), 0, 0}; },
    [] { return static_cast<const void*>(CAuLowerEngine::WaitSink()); },
    [] {
        CAuOutputSink* sink = CAuLowerEngine::WaitSink();
        return sink ? sink->GetWaitMs() : kWaitInfinite;
    },
    [](SysEventHandle* event) { AuLowerModule().wakeEvent = event; },
    &CAuLowerEngine::SignalDeviceChanged,
    &AuSetListenerPosition,
    &SetSpatialization,
    [](u32 wordB, u32 wordA, u32 rule) { CAuOutputDevice::SetPanningRule((u64{wordB} << 32) | wordA, rule); },
    [](CAuGameObject*, u8, u8) {},
};
} // namespace

const SAuLowerEngineTable* AuLowerEnginePipeline() { return &kTable; }
} // namespace NZyrEngine
