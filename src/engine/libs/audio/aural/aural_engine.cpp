#include "audio/aural/aural_engine.h"

#include "audio/audio_input_registry.h"
#include "audio/aural/aural_low_level_io.h"
#include "audio/aural/aural_result.h"
#include "containers/error.h"
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/plugins/builtin_plugins.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "memory/allocator_set.h"
#include "resource/factory_registry.h"

#include <sys/mman.h>

#include <thread>

namespace NZyrEngine
{
namespace
{
constexpr u32 kFlagMemoryManager = 0x1;
constexpr u32 kFlagStreaming = 0x2;
constexpr u32 kFlagPipeline = 0x4;
constexpr u32 kFlagFileHook = 0x8;

CAuralEngine* g_engine = nullptr;

// The sound engine's memory: blocks from the host's heap; committed pages from mmap, each with its size in a
// header page so a release (which passes size 0) can give the whole mapping back.
constexpr u64 kMapHeader = 4096;
void* HeapAlloc(u64 size)
{
    return g_engine ? g_engine->Heap().Allocate(size) : nullptr;
}
void HeapFree(void* pointer)
{
    if (g_engine && pointer)
        g_engine->Heap().Free(pointer);
}
void* MapPages(void* /*address*/, u64 size, u32 /*type*/, u32 /*protection*/)
{
    void* memory = mmap(nullptr, size + kMapHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    *static_cast<u64*>(memory) = size + kMapHeader;
    return static_cast<u8*>(memory) + kMapHeader;
}
void UnmapPages(void* pointer, u64 /*size*/, u32 /*type*/)
{
    if (!pointer)
        return;
    u8* start = static_cast<u8*>(pointer) - kMapHeader;
    munmap(start, *reinterpret_cast<u64*>(start));
}
constexpr SAuMemHooks kHooks{&HeapAlloc, &HeapFree, &MapPages, &UnmapPages};

ErrCode g_registrationError = kOk;
void NoteRegistrationFailure(const char* call, AuResult result)
{
    g_registrationError = TranslateAuralResult(call, result, __FILE__, __LINE__);
}
} // namespace

CAuralEngine* GetAuralEngine()
{
    return g_engine;
}
void SetAuralEngine(CAuralEngine* engine)
{
    g_engine = engine;
}

u32 AuralMusicEngineInit()
{
    AuMusicEngineSettings settings;
    AU::MusicEngine::FillDefaultSettings(&settings);
    return AU::MusicEngine::Init(&settings);
}
void AuralMusicEngineTerm()
{
    AU::MusicEngine::Term();
}

CAuralEngine::CAuralEngine() = default;

CAuralEngine::~CAuralEngine()
{
    static_cast<void>(Term());
}

ErrCode CAuralEngine::Init()
{
    // 1. The heap, from the engine's allocator (the system's when the thread has none).
    m_parent = GetCurrentAllocator();
    m_block = m_parent ? m_parent->Allocate(kAuralHeapBytes) : nullptr;
    if (m_parent && !m_block)
        return ZYR_RAISE(kCodeError, "Aural: no memory for the \"Sys.Aural\" heap");
    if (!m_heap.Init(m_parent, m_block, kAuralHeapBytes, "Sys.Aural", nullptr))
        return ZYR_RAISE(kCodeError, "Aural: the \"Sys.Aural\" heap could not be set up");
    if (!m_block)
        m_block = this; // the heap manager took the memory itself; marks the heap as held
    // 2. The memory manager over the host's hooks.
    CAuralEngine* previous = g_engine;
    g_engine = this;
    if (AU::MemoryMgr::IsInitialized())
    {
        g_engine = previous;
        return ZYR_AURAL_RESULT("AU::MemoryMgr::Init(&memSettings)", kAuFail);
    }
    AuSetMemHooks(&kHooks);
    AuMemSettings memory{20};
    if (const AuResult result = AU::MemoryMgr::Init(&memory); result != kAuSuccess)
    {
        AuSetMemHooks(nullptr);
        return ZYR_AURAL_RESULT("AU::MemoryMgr::Init(&memSettings)", result);
    }
    m_flags |= kFlagMemoryManager;
    // 3-5. The stream manager (its absence shows later as the sound engine's 75) and the deferred device over the
    // file hook: 4 MiB of I/O memory in 64 KiB transfers.
    if (CAuStreamMgr::Create())
    {
        m_flags |= kFlagStreaming;
        AuIODeviceSettings device{};
        AU::StreamMgr::GetDefaultDeviceSettings(&device);
        device.ioMemorySize = 0x400000;
        device.schedulerType = kAuSchedulerDeferred;
        device.granularity = 0x10000;
        if (const AuResult result = AuralLowLevelIO().Init(device, false); result != kAuSuccess)
            return ZYR_AURAL_RESULT("lowlevelio.Initialize(settings)", result);
        m_flags |= kFlagFileHook;
    }
    // 7. Streamed files are found under their asset type's folder.
    CAuralLowLevelIO::RegisterPaths();
    // The voice pipeline the sound engine renders through, with the instances' link to voices.
    AuInstallLowerEngine(AuLowerEnginePipeline());
    AuSetVoiceCommandSink(&m_voices);
    m_flags |= kFlagPipeline;
    m_nextObjectId = 1;
    m_listenerMask = 0;
    return kOk;
}

ErrCode CAuralEngine::SetInitSettings(AuEngineInitSettings* init, AuEnginePlatformSettings* platform)
{
    init->defaultPoolSize = kAuralDefaultPoolBytes;
    platform->lowerEnginePoolSize = kAuralLowerEnginePoolBytes;
    return kOk;
}

ErrCode CAuralEngine::RegisterPlugins()
{
    g_registrationError = kOk;
    if (AuRegisterBuiltinPlugins(&NoteRegistrationFailure) != kAuSuccess)
        return g_registrationError;
    // The audio input table, made through the factory registry (the back-end's class when installed).
    if (!m_inputs)
        if (CFactoryRegistry* registry = GetFactoryRegistry())
        {
            CPresence* made =
                registry->Create(CAudioInputCallbackRegistry::kTypeCategory, CAudioInputCallbackRegistry::kTypeSymbol);
            if (made &&
                made->IsKindOf(CAudioInputCallbackRegistry::kTypeCategory, CAudioInputCallbackRegistry::kTypeSymbol))
                m_inputs = static_cast<CAudioInputCallbackRegistry*>(made);
            else if (made)
                made->DeleteThis(1);
        }
    // The spatializer module does not exist on this platform: its absence is silent.
    return kOk;
}

void CAuralEngine::AsyncBankCallback(u32 /*bankId*/, const void* /*memory*/, AuResult /*result*/, AuPoolId /*pool*/,
                                     void* cookie)
{
    static_cast<std::atomic<i64>*>(cookie)->fetch_sub(1);
}

ErrCode CAuralEngine::LoadBank(const void* data, u64 size, u32 headerBankId)
{
    m_asyncLoads.fetch_add(1);
    u32 bankId = 0;
    const AuResult result =
        AU::SoundEngine::LoadBank(data, static_cast<u32>(size), &AsyncBankCallback, &m_asyncLoads, &bankId);
    if (result != kAuSuccess)
    {
        // A refused load never completes: its count is given back at once, or every wait on loads would hang.
        m_asyncLoads.fetch_sub(1);
        return ZYR_AURAL_RESULT("AU::SoundEngine::LoadBank( bankptr, AuUInt32(banksize), AsyncBankLoadCB, "
                                "(vpointer)&asyncloadcount, outbankid )",
                                result);
    }
    if (bankId != headerBankId)
        return ZYR_RAISE(kDataError, "Aural sound bank ID mismatch, something went wrong");
    return kOk;
}

ErrCode CAuralEngine::UnloadBank(u32 bankId, const void* data)
{
    m_asyncUnloads.fetch_add(1);
    const AuResult result = AU::SoundEngine::UnloadBank(bankId, data, &AsyncBankCallback, &m_asyncUnloads);
    if (result != kAuSuccess)
    {
        m_asyncUnloads.fetch_sub(1);
        ReportError(ZYR_AURAL_RESULT("AU::SoundEngine::UnloadBank( resource.Header().bankid, bankptr, "
                                     "AsyncBankUnloadCB, (vpointer)&asyncunloadcount )",
                                     result),
                    kLogError);
    }
    return kOk;
}

ErrCode CAuralEngine::PostEvent(u32 event, u64 object, u32 callbackFlags, AuEventCallback callback, void* cookie,
                                u32 startMs, u32* playingId)
{
    u32 id = AU::SoundEngine::PostEvent(event, object, callbackFlags, callback, cookie);
    if (id == 0 && m_asyncLoads.load() > 0)
    {
        // The event's bank may still be loading: wait for the loads handed over so far, then try once more.
        while (m_asyncLoads.load() > 0)
            std::this_thread::yield();
        id = AU::SoundEngine::PostEvent(event, object, callbackFlags, callback, cookie);
    }
    *playingId = id != 0 ? id : 0xFFFFFFFFu;
    if (startMs != 0)
    {
        const AuResult result = AU::SoundEngine::SeekOnEvent(event, object, static_cast<i32>(startMs), 0);
        if (result != kAuSuccess)
            return ZYR_AURAL_RESULT("AU::SoundEngine::SeekOnEvent( name, emitterid, AuTimeMs(starttime), false)",
                                    result);
    }
    return kOk;
}

ErrCode CAuralEngine::Term()
{
    if (m_flags & kFlagPipeline)
    {
        m_flags &= ~kFlagPipeline;
        AuSetVoiceCommandSink(nullptr);
        AuInstallLowerEngine(nullptr);
    }
    if (m_flags & kFlagFileHook)
    {
        m_flags &= ~kFlagFileHook;
        AuralLowLevelIO().Term();
    }
    if (m_flags & kFlagStreaming)
    {
        m_flags &= ~kFlagStreaming;
        if (CAuStreamMgr::Instance())
            CAuStreamMgr::Instance()->Destroy();
    }
    if (m_flags & kFlagMemoryManager)
    {
        m_flags &= ~kFlagMemoryManager;
        AU::MemoryMgr::Term();
        AuSetMemHooks(nullptr);
    }
    if (m_inputs)
    {
        m_inputs->DeleteThis(1);
        m_inputs = nullptr;
    }
    if (m_block)
    {
        m_heap.Release();
        if (m_block != this && m_parent)
            m_parent->Free(m_block);
        m_block = nullptr;
    }
    if (g_engine == this)
        g_engine = nullptr;
    return kOk;
}
} // namespace NZyrEngine
