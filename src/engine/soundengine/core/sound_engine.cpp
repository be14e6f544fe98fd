/*
 * Starts and stops the sound engine and supplies its default settings. Init stores the settings,
 * makes the default pool, then lets CreateManagers build the data managers and CreateAudioManager
 * bring up the lower engine and the audio manager. Any failure in those two steps runs Term, which
 * checks what exists and so serves both a partial start and a full shutdown. The managers live in
 * globals, which CreateManager fills and DestroyManager clears; the settings, the pool and the
 * initialized flag live in AuEngine().
 */
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/hierarchy/bus.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/device_notify.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDefaultPoolFallback = 16777216;
// True from a successful lower init() until the end of Term. Term uses the lower engine's table
// only under this flag, because the table can be null after a failed start.
bool g_lowerEngineUp = false;
// Written only when Term destroys a default pool; a Term without a pool leaves the earlier figure.
u32 g_leftoverBytes = 0;

// Allocates, constructs and initialises one manager unless its global is already set: 52 when it can't be
// allocated (the global stays null), its Init's result otherwise.
template <typename T, typename InitFn> AuResult CreateManager(T*& global, InitFn init)
{
    if (global)
        return kAuSuccess;
    global = AuNew<T>();
    if (!global)
        return kAuInsufficientMemory;
    // When init fails the global stays set, so the Term call in Init can still find the manager
    // and release it.
    return init(*global);
}

// The global is cleared last, so code reached from term can still use it. A null global is
// skipped, which lets Term run after a start that stopped halfway.
template <typename T, typename TermFn> void DestroyManager(T*& global, TermFn term)
{
    if (!global)
        return;
    term(*global);
    AuDelete(global);
    global = nullptr;
}

// Builds the managers one after another; the first failure is kept in result and skips the rest.
// The object index is made first and is the last manager Term destroys.
AuResult CreateManagers(AuEngineInitSettings* callerSettings)
{
    AuEngineState& engine = AuEngine();
    engine.ticksPerMs = static_cast<f32>(AuPerformanceFrequency() / 1000);
    AuResult result = kAuSuccess;
    const u32 frame = engine.settings.samplesPerFrame;
    // A wrong frame size is found before any manager is made, so none is created.
    if (frame != 256 && frame != 512 && frame != 1024 && frame != 2048)
        result = kAuInvalidParameter;
    auto step = [&result](AuResult next) {
        if (result == kAuSuccess)
            result = next;
    };
    if (result == kAuSuccess)
        step(CreateManager(g_auObjectIndex, [](CAuObjectIndex& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auGameParameterManager, [](CAuGameParameterManager& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auEnvironmentCurves, [](CAuEnvironmentCurves& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(AuCreateBankManager(engine.settings.bankThread != 0));
    if (result == kAuSuccess)
        step(CreateManager(g_auPlayingManager, [](CAuPlayingManager& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auPositionRepository, [](CAuPositionRepository& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auGameObjectRegistry, [](CAuGameObjectRegistry& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auModulatorSubscriptions, [](CAuModulatorSubscriptions& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auTransitionList,
                           [&](CAuTransitionList& m) { return m.Init(engine.settings.transitionCapacity); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auPathManager, [&](CAuPathManager& m) { return m.Init(engine.settings.pathCapacity); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auSwitchManager, [](CAuSwitchManager& m) { return m.Init(); }));
    if (result == kAuSuccess)
        step(CreateManager(g_auStateManager, [](CAuStateManager& m) { return m.Init(); }));
    // Runs after a failure too, so the caller sees the settings that were tried.
    if (callerSettings)
        *callerSettings = engine.settings;
    return result;
}

// Brings up the output side, with the audio manager's Start as the last step. An early return
// leaves in place what was already made; Init then calls Term to release it.
AuResult CreateAudioManager()
{
    AuEngineState& engine = AuEngine();
    // With 1,024 samples a frame lasts about 21.3 ms at 48,000 Hz and 42.7 ms at 24,000 Hz.
    AuSetOutputTiming(engine.platform.sampleRateChoice == 1 ? 24000 : 48000, engine.settings.samplesPerFrame);
    engine.frameCount = 0;
    // Unlike in CreateManager, an audio manager that already exists is a failure here.
    if (g_auAudioManager)
        return kAuFail;
    if (!CSysEvent::Create(&AuWakeEvent(), false, false))
        return kAuFail;
    const SAuLowerEngineTable* lower = AuLowerEngine();
    if (!lower)
        return kAuFail;
    // The lower engine gets the event before its init, so the event must have been created by now.
    lower->setWakeEvent(&AuWakeEvent());
    const AuResult lowerResult = lower->init();
    if (lowerResult != kAuSuccess)
        return lowerResult;
    g_lowerEngineUp = true;
    AuRegisterDeviceNotifications();
    // The started-instance set's event nodes are made with the audio manager.
    const AuResult started = CreateManager(g_auStartedInstances, [](CAuStartedInstances& m) { return m.Init(); });
    if (started != kAuSuccess)
        return started;
    // The manager keeps its queue positions on cache lines of their own.
    void* memory = AU::MemoryMgr::MallocAligned(AuDefaultPool(), sizeof(CAuAudioManager), alignof(CAuAudioManager));
    if (!memory)
        return kAuInsufficientMemory;
    g_auAudioManager = new (memory) CAuAudioManager();
    // Set before Init and Start, so the event is in place when the manager begins its work.
    g_auAudioManager->Thread().m_wakeEvent = AuWakeEvent();
    const AuResult result = g_auAudioManager->Init();
    if (result != kAuSuccess)
        return result;
    return g_auAudioManager->Start();
}
} // namespace

u32 AuDefaultPoolLeftoverAtTerm() { return g_leftoverBytes; }

namespace AU::SoundEngine
{
void GetDefaultInitSettings(AuEngineInitSettings* settings)
{
    *settings = AuEngineInitSettings{};
    settings->pathCapacity = 255;
    settings->transitionCapacity = 255;
    settings->defaultPoolSize = kDefaultPoolFallback;
    settings->memoryThreshold = 1.0f;
    settings->messageQueueSize = 262144;
    settings->mediaPoolId = kAuNoPool;
    settings->continuousLookAhead = 1;
    settings->samplesPerFrame = 1024;
    settings->mainOutputKind = kAuOutputCoreAudio | kAuOutputXAudio | kAuOutputDirectSound;
    settings->keepAliveTime = 1000;
    settings->bankThread = 1;
    settings->audioThread = 1;
}

void GetDefaultPlatformInitSettings(AuEnginePlatformSettings* settings)
{
    std::memset(static_cast<void*>(settings), 0, sizeof(*settings));
    settings->audioThreadPriority = 1;
    settings->audioThreadStackSize = 65536;
    settings->bankThreadStackSize = 65536;
    settings->lowerEnginePoolSize = kDefaultPoolFallback;
    settings->lowerEngineMemoryThreshold = 1.0f;
    settings->refillCount = 4;
    settings->outputSetupFlag = 1;
}

bool IsInitialized() { return AuEngine().initialized; }

AuResult Init(AuEngineInitSettings* settings, AuEnginePlatformSettings* platform)
{
    // Runs before the checks, so even an Init that fails at once resets these settings.
    AuResetBankLevelSettings();
    if (!AU::MemoryMgr::IsInitialized())
        return kAuMemoryManagerNotInitialized;
    if (!CAuStreamMgr::Instance())
        return kAuStreamManagerNotInitialized;
    AuEngineState& engine = AuEngine();
    if (settings)
        engine.settings = *settings;
    else
        GetDefaultInitSettings(&engine.settings);
    if (platform)
        engine.platform = *platform;
    else
        GetDefaultPlatformInitSettings(&engine.platform);
    // 0 and 1 become 4, while 2 and above are kept.
    if (engine.platform.refillCount < 2)
        engine.platform.refillCount = 4;
    // Written back before the steps that can fail, so the caller sees the corrected refill count
    // either way.
    if (platform)
        *platform = engine.platform;
    // Returns without Term, which would tear down the engine that is already running.
    if (engine.initialized)
        return kAuFail;
    if (engine.defaultPool == kAuNoPool)
    {
        // Sizes up to 64 bytes count as not set: 64 gives the fallback of 16,777,216 bytes, 65 is
        // used as it is.
        const u32 size = engine.settings.defaultPoolSize > 64 ? engine.settings.defaultPoolSize : kDefaultPoolFallback;
        engine.defaultPool = AU::MemoryMgr::CreatePool(nullptr, size, 64, kAuPoolMemoryFromAlloc, 0);
        if (engine.defaultPool == kAuNoPool)
            return kAuInsufficientMemory;
    }
    AuResult result = CreateManagers(settings);
    if (result == kAuSuccess)
        result = CreateAudioManager();
    if (result == kAuSuccess)
    {
        // CreateManagers wrote the settings back before the audio manager started; this second
        // copy gives their state after it.
        if (settings)
            *settings = engine.settings;
        engine.initialized = true;
        return kAuSuccess;
    }
    // The first error is already in result, so the teardown does not change what the caller gets.
    Term();
    return result;
}

void Term()
{
    AuEngineState& engine = AuEngine();
    // Cleared first, so IsInitialized is false before anything is taken apart.
    engine.initialized = false;
    const SAuLowerEngineTable* lower = AuLowerEngine();
    // The audio and bank threads stop before the managers are destroyed, so neither can reach a
    // freed one.
    if (g_auAudioManager)
        g_auAudioManager->Stop();
    if (g_auBankManager)
        g_auBankManager->StopThread();
    if (g_lowerEngineUp)
        lower->stopOutput();
    // The callbacks run while the managers still exist, and only then is their list freed.
    AuCallGlobalCallbacks(1);
    AuFreeGlobalCallbacks();
    AuResetBankLevelValues();
    AuUnregisterDeviceNotifications();
    // Only the lower engine itself ends here. Its pool stays until the managers are gone, since
    // memory they hold may come from it.
    if (g_lowerEngineUp)
        lower->term();
    AuPluginRegistry::Term();
    CSysEvent::Close(&AuWakeEvent());
    DestroyManager(g_auAudioManager, [](CAuAudioManager& m) { m.Term(); });
    DestroyManager(g_auStartedInstances, [](CAuStartedInstances& m) { m.Term(); });
    DestroyManager(g_auBankManager, [](CAuBankManager& m) { m.Term(); });
    // The objects are released while the managers destroyed below still exist; the index itself
    // goes after those managers.
    if (g_auObjectIndex)
    {
        g_auObjectIndex->ReleaseEngineObjects();
        g_auObjectIndex->ReleaseDynamicSequences();
    }
    AuFreePlatformName();
    // Buses still loaded were released with their banks; the mute list and the masters start empty next run.
    CAuBus::TermExternalMute();
    CAuBus::ResetMasters();
    CAuBus::MasterSeen() = false;
    DestroyManager(g_auPathManager, [](CAuPathManager& m) { m.Term(); });
    DestroyManager(g_auTransitionList, [](CAuTransitionList& m) { m.Term(); });
    DestroyManager(g_auGameObjectRegistry, [](CAuGameObjectRegistry& m) { m.Term(); });
    DestroyManager(g_auPlayingManager, [](CAuPlayingManager& m) { m.Term(); });
    DestroyManager(g_auPositionRepository, [](CAuPositionRepository& m) { m.Term(); });
    DestroyManager(g_auEnvironmentCurves, [](CAuEnvironmentCurves& m) { m.Term(); });
    DestroyManager(g_auSwitchManager, [](CAuSwitchManager& m) { m.Term(); });
    DestroyManager(g_auStateManager, [](CAuStateManager& m) { m.Term(); });
    DestroyManager(g_auGameParameterManager, [](CAuGameParameterManager& m) { m.Term(); });
    DestroyManager(g_auModulatorSubscriptions, [](CAuModulatorSubscriptions& m) { m.Term(); });
    // Its term function is empty because the index was emptied of engine objects and dynamic
    // sequences above.
    DestroyManager(g_auObjectIndex, [](CAuObjectIndex&) {});
    // The list was freed above already; this call covers a callback registered during the teardown
    // since then.
    AuFreeGlobalCallbacks();
    if (g_lowerEngineUp)
        lower->destroyPool();
    g_lowerEngineUp = false;
    // The memory manager may have been shut down before this call, and then the pool is neither
    // read nor destroyed.
    if (engine.defaultPool != kAuNoPool && AU::MemoryMgr::IsInitialized())
    {
        AuPoolStats stats{};
        AU::MemoryMgr::GetPoolStats(engine.defaultPool, &stats);
        // Read after the managers are gone and before the pool is destroyed, so what is still in
        // use was not given back.
        g_leftoverBytes = stats.usedBytes;
        AU::MemoryMgr::DestroyPool(engine.defaultPool);
    }
    // Reset in every case, so the next Init makes a new pool instead of using the old id.
    engine.defaultPool = kAuNoPool;
}
} // namespace AU::SoundEngine
} // namespace NZyrEngine
