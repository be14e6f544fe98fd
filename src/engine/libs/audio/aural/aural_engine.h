#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/event_callback.h"
#include "engine/soundengine/lowerengine/sound_voices.h"
#include "memory/heap_mgr_allocator.h"

#include <atomic>

namespace NZyrEngine
{
class CAudioInputCallbackRegistry;

// Bytes of the "Sys.Aural" heap the sound engine lives in.
constexpr u64 kAuralHeapBytes = 0x1A00000;
// Pool sizes the host gives the sound engine: its default pool and the lower engine's.
constexpr u32 kAuralDefaultPoolBytes = 0xC00000;
constexpr u32 kAuralLowerEnginePoolBytes = 0x600000;

// Hosts the embedded sound engine for the Aural back-end: owns the heap the sound engine allocates from (its
// memory hooks call this object), starts and stops the memory manager, the stream manager and the voice pipeline,
// registers the codec and the built-in plug-ins, hands banks to the sound engine and takes them back, and posts
// events with one retry that covers banks still loading. One instance exists while the back-end runs.
class CAuralEngine
{
public:
    CAuralEngine();
    ~CAuralEngine();
    CAuralEngine(const CAuralEngine&) = delete;
    CAuralEngine& operator=(const CAuralEngine&) = delete;

    // The heap, the memory hooks, the memory manager (20 pools), the stream manager and the voice pipeline: an
    // engine error code. What was started stays for Term.
    ErrCode Init();
    // The default pool of 12 MiB and the lower engine's of 6 MiB.
    ErrCode SetInitSettings(AuEngineInitSettings* init, AuEnginePlatformSettings* platform);
    // The codec and the 13 plug-ins in table order; the first failure is returned (translated). The spatializer
    // module does not exist on this platform: its absence is silent.
    ErrCode RegisterPlugins();
    // Hands a bank in memory to the sound engine (its completion comes on the bank thread); headerBankId is the id
    // the bank's asset header claims. An error when the sound engine refuses it or the ids differ.
    ErrCode LoadBank(const void* data, u64 size, u32 headerBankId);
    // Takes a bank back; a refusal is reported. Returns 0.
    ErrCode UnloadBank(u32 bankId, const void* data);
    // Posts an event on an object; a post that fails while banks are loading is tried once more after they have
    // loaded; *playingId is -1 when it still fails. A non-zero start seeks there (even after a failed post).
    ErrCode PostEvent(u32 event, u64 object, u32 callbackFlags, AuEventCallback callback, void* cookie, u32 startMs,
                      u32* playingId);
    // Stops the stream manager, the memory manager and the pipeline, releases the heap: 0. A second call does
    // nothing.
    ErrCode Term();

    // The object id the next registered emitter takes (counts up from 1, never reset).
    u32 TakeObjectId() { return m_nextObjectId++; }
    u32& ListenerMask() { return m_listenerMask; }
    i64 PendingLoads() const { return m_asyncLoads.load(); }
    i64 PendingUnloads() const { return m_asyncUnloads.load(); }
    bool HasHeap() const { return m_block != nullptr; }
    CHeapMgrAllocator& Heap() { return m_heap; }
    void SetRecordedVariant(u32 index) { m_recordedVariant = index; }
    // The audio input table made at plug-in registration (null before).
    CAudioInputCallbackRegistry* AudioInputs() const { return m_inputs; }

    // The sound engine's bank completion: lowers the counter the cookie points to.
    static void AsyncBankCallback(u32 bankId, const void* memory, AuResult result, AuPoolId pool, void* cookie);

private:
    CHeapMgrAllocator m_heap;
    CAllocator* m_parent = nullptr;
    void* m_block = nullptr;
    u32 m_nextObjectId = 1;
    u32 m_listenerMask = 0;
    u32 m_flags = 0;
    u32 m_recordedVariant = 0;
    std::atomic<i64> m_asyncLoads{0};
    std::atomic<i64> m_asyncUnloads{0};
    CAuSoundVoices m_voices;
    CAudioInputCallbackRegistry* m_inputs = nullptr;
};

// The running host, or null.
CAuralEngine* GetAuralEngine();
void SetAuralEngine(CAuralEngine* engine);

// The interactive music engine's start (default settings; after the sound engine's) and stop (before the sound
// engine's), called by the Aural player; the music engine runs its frames inside the sound engine's audio frame.
u32 AuralMusicEngineInit();
void AuralMusicEngineTerm();
} // namespace NZyrEngine
