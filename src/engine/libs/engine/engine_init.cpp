// The engine's initialisation: the services it creates, in their fixed order.
#include "animation/anim_ik.h"
#include "audio/sound_player.h"
#include "audio/aural/aural_low_level_io.h"
#include "audio/aural/aural_sound_player.h"
#include "audio/stub_backend.h"
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "archive/archive_type_handlers.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "engine/core_services.h"
#include "engine/engine.h"
#include "engine/vr_link.h"
#include "engine/engine_animation.h"
#include "engine/engine_events.h"
#include "engine/engine_graphics.h"
#include "engine/engine_window.h"
#include "engine/engine_memory.h"
#include "engine/engine_physics.h"
#include "engine/engine_sound.h"
#include "physics/physics_resource.h"
#include "features/model_feature_factory.h"
#include "features/physics_asset_link.h"
#include "features/physics_world_link.h"
#include "features/skinning_feature.h"
#include "engine/input_device_set.h"
#include "engine/record_list.h"
#include "engine/simulation_data.h"
#include "engine/thread_hooks.h"
#include "font/ui_resource_types.h"
#include "gs/dynamic_mesh.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/graphics_resource_install.h"
#include "gs/particle_cycle_pool.h"
#include "gs/graphics_system.h"
#include "gs/model_scene.h"
#include "io/compression.h"
#include "io/dyn_registry.h"
#include "io/streaming_io.h"
#include "memory/fast_allocator.h"
#include "memory/heap_mgr_allocator.h"
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/scene_container.h"
#include "os/asset_selection.h"
#include "os/frame_clock.h"
#include "os/network/sys_net.h"
#include "os/path_db.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"
#include "resource/engine_resource_types.h"
#include "resource/factory_registry.h"
#include "resource/file_resource_table.h"
#include "resource/resource_context.h"
#include "script/resource/script_resource.h"
#include "json/json.h"

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kEngineAssetsSymbol = ZYR_SYM("engine_assets");
constexpr CSymbol64 kDatabaseAlias = ZYR_SYM("CDatabase");
// Mode bits of the frame clock that Init clears: the fixed step and the frame limit.
constexpr u64 kClockFixedStep = 4;
constexpr u64 kClockFrameLimit = 8;

ErrCode OutOfMemory(const char* what)
{
    return ZYR_RAISE(kCodeError, "Engine Init: out of memory for %s", what);
}
} // namespace

ErrCode CEngine::Init(const SEngineSettings* settings, u64 nativeWindow)
{
    if (settings == nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: no settings record");
    // Init runs once on a constructed engine: a failed one is undone by Shutdown before the next.
    if (m_running != 0 || m_events != nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: the engine is initialised already");
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    CAllocatorScope allocatorScope(defaultAllocator);

    m_settings = *settings;
    if (m_settings.events != nullptr)
    {
        m_events = m_settings.events;
        m_ownsEvents = false;
    }
    else
    {
        m_events = NewWith<CEngineEvents>(defaultAllocator);
        if (m_events == nullptr)
            return OutOfMemory("the events object");
        m_ownsEvents = true;
    }
    m_events->SetEngine(this);
    // The renderer and the graphics device take the render settings, the multisample count, the swap interval and
    // the display mode when the graphics layer links them; the engine keeps the VR switch.
    m_vrEnabled = static_cast<i16>(m_settings.renderPreset.vr & 0xFFFF);

    if (const ErrCode code = CreateCoreServices(); code != kOk)
        return code;
    CreateInputSystem();
    if (m_vrEnabled != 0)
    {
        if (const SEngineVrLink* link = GetEngineVrLink(); link != nullptr && link->init != nullptr)
        {
            m_vrLink = link;
            if (const ErrCode code = link->init(); code != kOk)
                return code;
            if (m_vr == nullptr)
                m_vr = link->frames;
        }
        else if (m_vr == nullptr)
            LogLevel(kLogInfo, "VR headset: not available");
    }

    COodleCompression::Init(0);
    m_initSteps |= kInitStepCompression;
    if (CPathDb* db = GetPathDb(); db != nullptr)
    {
        db->AddAlias(kDatabaseAlias, db->GetDataBuildRoot(), "db", ~0ull, nullptr);
        m_initSteps |= kInitStepDatabaseAlias;
    }
    if (m_settings.HasMode(kEngineModeSockets))
    {
        if (const ErrCode code = CSysNet::Startup(); code != kOk)
            return code;
        m_initSteps |= kInitStepSockets;
    }
    if (const ErrCode code = CreatePhysicsHeaps(); code != kOk)
        return code;
    if (m_animation == nullptr)
    {
        m_animationSystem = NewWith<CEngineAnimationSystem>(defaultAllocator);
        if (m_animationSystem == nullptr)
            return OutOfMemory("the animation system");
        m_animation = m_animationSystem;
        if (const ErrCode code = m_animationSystem->Start(); code != kOk)
            return code;
    }
    if (m_ikCache == nullptr)
    {
        m_ikCache = NewWith<CAnimIKCache>(GetCurrentAllocator());
        if (m_ikCache == nullptr)
            return OutOfMemory("the IK cache");
        SetAnimIKCache(m_ikCache);
        if (const ErrCode code = m_ikCache->Init(); code != kOk)
            return code;
    }
    if (m_featureFactory == nullptr)
    {
        m_featureFactory = NewWith<CModelFeatureFactory>(defaultAllocator);
        if (m_featureFactory == nullptr)
            return OutOfMemory("the model feature factory");
        CModelFeatureFactory::Install(m_featureFactory);
        // Without graphics there is no physics root to hang sub-models under.
        SPhysicsFeatureSettings physics;
        physics.keepDeferred = !m_settings.HasFeature(kEngineFeaturePhysicsDeactivate);
        SetPhysicsFeatureSettings(physics);
        // Physics features instance their assets in the engine's physics world.
        SetPhysicsFeatureLink(CPhysicsWorldFeatureLink::Get());
    }
    // Models get graphics scenes (graphics-less when loaded without graphics), unless the host installed its own.
    if (GetModelSceneFactory() == nullptr)
    {
        CGModelSceneFactory::Install();
        m_initSteps |= kInitStepModelScenes;
    }

    InstallEngineResourceTypes();
    InstallArchiveResource();
    InstallUIResourceTypes();
    // The script resource's factory makes the script registries that the built-in nodes go into.
    if (!InstallScriptResourceFactory())
        return OutOfMemory("the script registries");
    m_initSteps |= kInitStepResourceTypes;
    RegisterBuiltInNodes();

    if (const ErrCode code = CreateSoundPlayer(m_settings.soundConfig, m_settings.languageIndex); code != kOk)
        return code;
    // Without a device that the engine makes, the graphics layer registers its asset types for the archive reader.
    if (HasGraphics() && m_settings.HasMode(kEngineModeCreateDevice))
    {
        ApplyEngineRenderSettings(m_settings);
        if (const ErrCode code = CreateGraphicsDevice(); code != kOk)
            return code;
    }
    else
        AddGraphicsIgnoredAssetTypes();
    if (const ErrCode code = SelectEngineArchive(); code != kOk)
        return code;
    if (!m_settings.archiveSymbol.IsEmpty() && m_settings.archiveAllocator != nullptr)
    {
        if (const ErrCode code = m_archiveLoader->RequestArchive(m_settings.archiveSymbol, m_settings.archiveAllocator);
            code != kOk)
            return code;
        m_initSteps |= kInitStepExtraArchive;
    }
    if (HasGraphics())
    {
        if (const ErrCode code = CreateViews(nativeWindow); code != kOk)
            return code;
    }

    m_windowMode = m_settings.windowMode;
    m_startedExclusive = m_settings.windowMode == kWindowModeExclusive ? 1 : 0;
    m_windowTracking = HasGraphics() && m_settings.HasFeature(kEngineFeatureWindowTracking) ? 1 : 0;
    m_altEnterToggle = m_settings.HasFeature(kEngineFeatureAltEnterToggle) && m_vrEnabled == 0 ? 1 : 0;
    m_quitOnEscape = m_settings.HasFeature(kEngineFeatureQuitOnEscape) ? 1 : 0;
    m_physicsEnabled = m_settings.HasFeature(kEngineFeaturePhysics) ? 1 : 0;
    m_physicsDeactivateMode = m_settings.HasFeature(kEngineFeaturePhysicsDeactivate) ? 1 : 0;

    if (HasGraphics())
    {
        m_recordList = NewWith<CEngineRecordList>(defaultAllocator);
        if (m_recordList == nullptr)
            return OutOfMemory("the record list");
        if (m_settings.HasFeature(kEngineFeatureRecordListFlag))
            m_recordList->SetFlags(kRecordListFeatureFlag);
    }
    if (CEngineDebugGui* gui = GetInstalledEngineDebugGui();
        gui != nullptr && HasGraphics() && m_settings.HasFeature(kEngineFeatureDebugGui))
    {
        if (gui->Init(defaultAllocator, GetStandardAllocator(1), m_settings.name, m_settings.guiCallback,
                      m_settings.guiContext))
            m_debugGui = gui;
    }
    if (const ErrCode code = CreateJsonHeap(); code != kOk)
        return code;

    InstallClockPauseQuery();
    m_frameCount = 0;
    m_running = 1;
    return kOk;
}

ErrCode CEngine::CreateCoreServices()
{
    CAllocator* allocator = GetCurrentAllocator();
    const SEngineCapacities& sizes = GetEngineCapacities();

    if (GetFactoryRegistry() == nullptr && !MakePublished(m_factoryRegistry, SetFactoryRegistry, allocator))
        return OutOfMemory("the factory registry");
    if (GetPathDb() == nullptr)
    {
        const auto publish = [this](CPathDb* db)
        {
            db->InitRoots(m_settings.dataRoot);
            SetPathDb(db);
        };
        if (!MakePublished(m_pathDatabase, publish, allocator))
            return OutOfMemory("the path database");
    }
    if (!MakePublished(m_resourceLock, SetResourceLoaderLock, allocator, allocator) ||
        m_resourceLock->lock.GetWord() == nullptr)
        return OutOfMemory("the resource loader's lock");

    // The archive loader keeps the streaming processor it reads through, which starts only once the task kernel and
    // the IO heap exist: the processor object is made here, idle.
    m_streamingProcessor = NewWith<CStreamingIOProcessor>(allocator);
    if (m_streamingProcessor == nullptr)
        return OutOfMemory("the streaming I/O processor");
    if (!MakePublished(m_archiveLoader, SetArchiveLoader, allocator, m_streamingProcessor))
        return OutOfMemory("the archive loader");
    if (const ErrCode code = m_archiveLoader->SetLanguage(m_settings.languageIndex); code != kOk)
        return code;

    const auto publishTable = [](CFileResourceTable* table)
    {
        SetDefaultResourceTable(table);
        SetCurrentResourceTable(table);
    };
    if (!MakePublished(m_fileResourceTable, publishTable, allocator))
        return OutOfMemory("the file resource table");
    if (GetProcessClock() == nullptr)
    {
        const auto publishClock = [](CClock* clock)
        {
            clock->modeWord &= ~(kClockFixedStep | kClockFrameLimit);
            SetProcessClock(clock);
        };
        if (!MakePublished(m_clock, publishClock, allocator))
            return OutOfMemory("the frame clock");
    }
    // Installed before any engine thread starts, so that the workers and the streaming thread get their resources.
    if (m_settings.HasMode(kEngineModeThreadHooks))
    {
        InstallThreadHooks();
        if (!IsThreadHooked())
        {
            ThreadStartHook(1);
            m_mainThreadHooked = true;
        }
    }
    SSimulationData* simulationData = AcquireSimulationData();
    if (simulationData == nullptr)
        return OutOfMemory("the simulation data");
    m_initSteps |= kInitStepSimulationData;
    // The particle layer's global cycle pool: 600 cycles for the CPU particle systems, published to them.
    if (m_cyclePool == nullptr)
        m_cyclePool = NewWith<CCyclePool>(allocator, kGlobalCyclePoolCapacity, "Global Cycle Pool");
    if (m_cyclePool == nullptr)
        return OutOfMemory("the global cycle pool");
    SetGlobalCyclePool(static_cast<CCyclePool*>(m_cyclePool));
    simulationData->cyclePool = m_cyclePool;

    if (!MakePublished(m_taskScheduler, SetTaskScheduler, allocator))
        return OutOfMemory("the task scheduler");
    const u32 workers = m_settings.GetWorkerCount(CSysOs::GetProcessorCount());
    if (const ErrCode code = m_taskScheduler->Init(sizes.taskSlotsPerQueue, sizes.taskRecordsPerThread,
                                                   sizes.taskParkingSlots, sizes.taskSyncCounters, workers, true);
        code != kOk)
        return code;
    m_taskScheduler->SetSpread(true);

    m_deferredFrees = NewWith<CEngineDeferredQueue>(allocator, "Heap Manager Deferred Frees");
    if (m_deferredFrees == nullptr || !m_deferredFrees->Init(sizes.heapDeferredFrees, m_taskScheduler))
        return OutOfMemory("the \"Heap Manager Deferred Frees\" queue");
    SetHeapDeferredFrees(m_deferredFrees);
    m_deferredDeletes = NewWith<CEngineDeferredQueue>(allocator, "Physics Deferred Deletes");
    if (m_deferredDeletes == nullptr || !m_deferredDeletes->Init(sizes.physicsDeferredDeletes, m_taskScheduler))
        return OutOfMemory("the \"Physics Deferred Deletes\" queue");
    SetPhysicsDeferredDeletes(m_deferredDeletes);

    if (GetSceneContainer() == nullptr)
    {
        if (!MakePublished(m_sceneContainer, SetSceneContainer, allocator))
            return OutOfMemory("the scene container");
        const u32 viewports = m_vrEnabled != 0 ? 1u : m_settings.renderPreset.GetAppliedMaxViewports();
        if (const ErrCode code = m_sceneContainer->Init(viewports); code != kOk)
            return code;
        CSkinningFeature::CreateSyncCounters();
    }
    m_scene = &m_sceneLink;

    ErrCode heapError = kOk;
    m_ioHeap = CreateSubHeap(allocator, sizes.ioHeapBytes, "System.IO Heap", &heapError);
    if (m_ioHeap == nullptr)
        return heapError;
    SetStreamingProcessor(m_streamingProcessor);
    if (const ErrCode code = m_streamingProcessor->Init(m_taskScheduler, m_ioHeap); code != kOk)
        return code;

    if (!MakePublished(m_typeHandlers, SetArchiveTypeHandlers, allocator))
        return OutOfMemory("the archive type handlers");

    AcquireDynRegistry();
    AcquireSelectorEnv();
    m_initSteps |= kInitStepDynRegistry;
    if (GetDynRegistry() == nullptr || GetSelectorEnv() == nullptr)
        return OutOfMemory("the Dyn type registry");

    if (!MakePublished(m_particleManager, SetGPUParticleSystemManager, allocator))
        return OutOfMemory("the GPU particle system manager");
    m_particleManager->SetAllocator(allocator);
    // GPU particle nodes make their effects as the graphics side's effect instances.
    m_particleManager->SetEffectFactory(&CGGPUParticleEffectFactory::Get());
    m_particles = &m_particlesLink;
    return kOk;
}

bool CEngine::CreateInputSystem()
{
    // The input layer, when linked in, makes the change registry, the device set and the platform back-ends and
    // polls once; without it the set's devices stay unbound and every poll finds none connected.
    if (const SInputDeviceLink* link = GetInputDeviceLink(); link != nullptr && link->create != nullptr)
    {
        if (link->create() && GetInputDeviceSet() != nullptr)
        {
            m_inputLink = link;
            if (m_input == nullptr)
                m_input = GetInputDeviceSet();
            return true;
        }
        if (link->destroy != nullptr)
            link->destroy();
        ReportError(ZYR_RAISE(kCodeError, "Input devices: the input layer failed to start"), kLogError);
    }
    if (m_inputDevices == nullptr && !MakePublished(m_inputDevices, SetInputDeviceSet, GetCurrentAllocator()))
    {
        ReportError(OutOfMemory("the input device set"), kLogError);
        return false;
    }
    if (m_input == nullptr)
        m_input = m_inputDevices;
    m_inputDevices->PollInputDevices();
    LogLevel(kLogInfo, "Input device back-ends: not available (every input device stays unbound)");
    return true;
}

ErrCode CEngine::CreatePhysicsHeaps()
{
    const SEngineCapacities& sizes = GetEngineCapacities();
    ErrCode code = kOk;
    m_physicsHeap = CreateSubHeap(GetStandardAllocator(kPagedSystemAllocatorSlot), sizes.physicsHeapBytes,
                                  "SysPaged.Physics Heap", &code);
    if (m_physicsHeap == nullptr)
        return code;
    m_physicsFastHeap = NewWith<CFastAllocator>(GetStandardAllocator(0));
    if (m_physicsFastHeap == nullptr)
        return OutOfMemory("the fast heap \"Physics Heap\"");
    if (!m_physicsFastHeap->Init(m_physicsHeap, "Physics Heap", kPhysicsHeapSmallestShift, kPhysicsHeapLargestShift,
                                 sizes.physicsHeapBlocks))
        return ZYR_RAISE(kCodeError, "Engine Init: the fast heap \"Physics Heap\" could not be set up");
    // The physics resource factory and its asset types come with the physics heaps.
    InstallPhysicsResourceType();
    m_enginePhysics = CEnginePhysics::Create(m_physicsFastHeap, m_settings);
    if (m_enginePhysics == nullptr)
        return OutOfMemory("the physics world");
    m_physicsWorld = m_enginePhysics;
    return kOk;
}

ErrCode CEngine::CreateSoundPlayer(u32 soundConfig, u32 languageIndex)
{
    // The back-end by mode bit 1: the sound engine's for an interactive client run, the silent stub's otherwise.
    const bool soundEngine = m_settings.HasMode(kEngineModeSoundEngine);
    if (soundEngine)
    {
        // The sound engine's streamed files are read by the engine's streaming I/O.
        SetAuralStreamingProcessor(GetStreamingProcessor());
        InstallAuralBackEnd();
    }
    else
        InstallStubBackEnd();
    InstallEngineSoundSymbols();
    constexpr CSymbol64 kPlayer = CSoundPlayer::kTypeSymbol;
    CFactoryRegistry* registry = GetFactoryRegistry();
    CPresence* made = registry != nullptr ? registry->Create(kPlayer, kPlayer) : nullptr;
    if (made == nullptr || !made->IsKindOf(kPlayer, kPlayer))
    {
        // Without a player nothing stays installed.
        if (made != nullptr)
            made->DeleteThis(1);
        if (soundEngine)
            UninstallAuralBackEnd();
        else
            UninstallStubBackEnd();
        RemoveEngineSoundSymbols();
        if (made == nullptr)
            return OutOfMemory("the sound player");
        return ZYR_RAISE(kCodeError, "Engine Init: the sound player's factory made an object of another class");
    }
    m_soundPlayer = static_cast<CSoundPlayer*>(made);
    SetCurrentSoundPlayer(m_soundPlayer);
    if (const ErrCode code = m_soundPlayer->Init(SSoundPlayerSettings{soundConfig}); code != kOk)
        return code;
    if (const ErrCode code = m_soundPlayer->CreateAmbientEmitters(); code != kOk)
        return code;
    m_soundPlayer->SetContentVariant(languageIndex);
    return kOk;
}

ErrCode CEngine::CreateGraphicsDevice()
{
    // The resource classes of the graphics layer and its texture streaming manager come with those layers; the
    // device and its outputs are made here once.
    // The layer marks that this engine started the device: Shutdown releases what even a failed start made.
    // Device creation is not tried twice.
    if (m_graphicsLayer != nullptr)
        return gContext.device != nullptr ? kOk : ZYR_RAISE(kCodeError, "The graphics device failed to start before");
    m_graphicsLayer = NewWith<CEngineGraphicsLayer>(GetStandardAllocator(0));
    if (m_graphicsLayer == nullptr)
        return OutOfMemory("the graphics output");
    // The graphics resource classes come before the device, so that a failed device leaves them installed; the
    // shutdown that releases the layer removes them.
    InstallGraphicsResourceClasses();
    InstallDynamicMeshFactory();
    if (const ErrCode code = InitGraphicsSystem(); code != kOk)
        return code;
    if (const ErrCode code = m_graphicsLayer->InitTextureStreaming(m_taskScheduler, m_streamingProcessor); code != kOk)
        return code;
    m_graphicsDevice = m_graphicsLayer;
    return kOk;
}

ErrCode CEngine::SelectEngineArchive()
{
    if (m_archiveLoader == nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: no archive loader for \"engine_assets\"");
    CArchive* saved = GetCurrentArchive();
    CArchiveResource* archive = nullptr;
    if (const ErrCode code =
            m_archiveLoader->RequestArchiveAndWait(kEngineAssetsSymbol, GetStandardAllocator(0), &archive);
        code != kOk)
    {
        SetCurrentArchive(saved);
        return code;
    }
    m_engineArchive = archive;
    SetProcessArchive(&archive->archive);
    SetCurrentArchive(&archive->archive);
    return kOk;
}

ErrCode CEngine::CreateViews(u64 nativeWindow)
{
    m_window = reinterpret_cast<void*>(static_cast<uintptr_t>(nativeWindow));
    // The default font, the physics root, the UI root and the cameras are made here once materials, textures and
    // the scene nodes they need exist; the output is the display over the window.
    if (m_graphicsLayer == nullptr || m_window == nullptr)
        return kOk;
    // A VR session may size the window to the headset's eye texture (the mirror shows the left eye's width).
    if (m_settings.HasFeature(kEngineFeatureVrWindowSize) && m_vrLink != nullptr &&
        m_vrLink->eyeTextureSize != nullptr && m_windowOps != nullptr)
    {
        i32 eyeWidth = 0;
        i32 eyeHeight = 0;
        m_vrLink->eyeTextureSize(&eyeWidth, &eyeHeight);
        if (eyeWidth > 0 && eyeHeight > 0)
            m_windowOps->SetClientSize(m_window, static_cast<u32>(eyeWidth), static_cast<u32>(eyeHeight));
    }
    f32 client[4] = {};
    if (m_windowOps == nullptr || !m_windowOps->GetClientRect(m_window, client))
        return ZYR_RAISE(kCodeError, "Engine Init: the output window has no client area");
    const u64 width = static_cast<u64>(client[2] - client[0]);
    const u64 height = static_cast<u64>(client[3] - client[1]);
    if (const ErrCode code = m_graphicsLayer->CreateOutput(m_window, width, height, m_settings.windowMode);
        code != kOk)
        return code;
    m_canvas = m_graphicsLayer;
    m_sprites = m_graphicsLayer;
    m_renderer = m_graphicsLayer;
    return kOk;
}

ErrCode CEngine::CreateJsonHeap()
{
    if (CJson::GetHeapMode() == 1)
        return kOk;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    const SEngineCapacities& sizes = GetEngineCapacities();
    CAllocator* paged = GetStandardAllocator(kPagedSystemAllocatorSlot);
    ErrCode code = kOk;
    m_jsonHeap = CreateSubHeap(paged, sizes.jsonHeapBytes, "SysPaged.JSON Heap", &code);
    if (m_jsonHeap == nullptr)
        return code;
    code = CJson::InstallHeap(1, kJsonHeapSmallestShift, kJsonHeapLargestShift, sizes.jsonHeapBlocks, m_jsonHeap, 0);
    if (code != kOk)
    {
        DestroySubHeap(m_jsonHeap, paged);
        m_jsonHeap = nullptr;
    }
    return code;
}
} // namespace NZyrEngine
