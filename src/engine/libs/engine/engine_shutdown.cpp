// The engine's shutdown: what Init made, released broadly in reverse order.
#include "animation/anim_ik.h"
#include "audio/sound_player.h"
#include "audio/aural/aural_low_level_io.h"
#include "audio/aural/aural_sound_player.h"
#include "audio/stub_backend.h"
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "archive/archive_type_handlers.h"
#include "containers/deferred_delete.h"
#include "containers/error.h"
#include "engine/core_services.h"
#include "engine/engine.h"
#include "engine/vr_link.h"
#include "engine/engine_animation.h"
#include "engine/engine_events.h"
#include "engine/engine_graphics.h"
#include "engine/engine_memory.h"
#include "engine/engine_physics.h"
#include "engine/engine_sound.h"
#include "features/skinning_feature.h"
#include "physics/physics_resource.h"
#include "features/model_feature_factory.h"
#include "features/physics_asset_link.h"
#include "engine/input_device_set.h"
#include "engine/record_list.h"
#include "engine/simulation_data.h"
#include "engine/thread_hooks.h"
#include "font/ui_resource_types.h"
#include "gs/dynamic_mesh.h"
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
#include "os/task_kernel.h"
#include "os/thread.h"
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
constexpr CSymbol64 kDatabaseAlias = ZYR_SYM("CDatabase");

// Runs the work still queued against the core services on the calling thread: completed streaming reads (whose
// callbacks finish or drop archive requests), archive unload tasks, the task kernel's global queues and the
// deferred deletes, until no streaming read is pending.
void FinishQueuedWork(CStreamingIOProcessor* streaming, CArchiveLoader* loader, CTaskScheduler* scheduler)
{
    for (;;)
    {
        bool pending = false;
        if (streaming != nullptr && streaming->IsRunning())
        {
            streaming->DispatchCompleted();
            pending = streaming->GetTotalPending() != 0;
        }
        if (loader != nullptr)
            loader->WaitForUnloadTasks();
        if (scheduler != nullptr && scheduler->IsInitialised())
            scheduler->DrainGlobalQueues();
        FlushDeferredDeletes(kDeferredDeleteNoLimit);
        if (!pending)
            return;
        CThread::Sleep(0);
    }
}
// Runs the deletions and frees deferred to the engine's queues while the physics world and the heaps they belong to
// still exist; the queues themselves go only with the core services.
void RunDeferredQueues(CEngineDeferredQueue* deletes, CEngineDeferredQueue* frees)
{
    if (deletes != nullptr)
        deletes->RunPending();
    if (frees != nullptr)
        frees->RunPending();
}
} // namespace

ErrCode CEngine::Shutdown()
{
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    CAllocatorScope allocatorScope(defaultAllocator);
    // No frame may run over services that are half released.
    m_running = 0;
    RemoveClockPauseQuery();

    RunDeferredQueues(m_deferredDeletes, m_deferredFrees);
    ReleaseJsonHeap();
    if (m_debugGui != nullptr)
        m_debugGui->Shutdown();
    if (m_particleManager != nullptr)
        m_particleManager->Shutdown();
    if (m_recordList != nullptr)
    {
        m_recordList->Close();
        DeleteWith(defaultAllocator, m_recordList);
        m_recordList = nullptr;
    }
    if (HasGraphics())
        ReportError(ReleaseViews());
    if (m_settings.HasMode(kEngineModeDrainDeletesAtShutdown))
        FlushDeferredDeletes(kDeferredDeleteNoLimit);
    if ((m_initSteps & kInitStepModelScenes) != 0)
    {
        CGModelSceneFactory::Uninstall();
        m_initSteps &= ~kInitStepModelScenes;
    }
    if (m_featureFactory != nullptr)
    {
        CModelFeatureFactory::Uninstall(m_featureFactory);
        SetPhysicsFeatureSettings(SPhysicsFeatureSettings());
        SetPhysicsFeatureLink(nullptr);
        DeleteWith(defaultAllocator, m_featureFactory);
        m_featureFactory = nullptr;
    }
    if (m_animationSystem != nullptr)
    {
        if (const ErrCode code = m_animationSystem->Stop(); code != kOk)
            return code;
        DeleteWith(defaultAllocator, m_animationSystem);
        if (m_animation == m_animationSystem)
            m_animation = nullptr;
        m_animationSystem = nullptr;
    }
    if (m_ikCache != nullptr)
    {
        if (const ErrCode code = m_ikCache->Release(); code != kOk)
            return code;
        DeleteWith(defaultAllocator, m_ikCache);
        if (GetAnimIKCache() == m_ikCache)
            SetAnimIKCache(nullptr);
        m_ikCache = nullptr;
    }
    ReportError(ReleaseInputSystem());
    if (m_vrLink != nullptr)
    {
        if (m_vr == m_vrLink->frames)
            m_vr = nullptr;
        if (m_vrLink->shutdown != nullptr)
            m_vrLink->shutdown();
        m_vrLink = nullptr;
    }
    if ((m_initSteps & kInitStepCompression) != 0)
    {
        COodleCompression::Shutdown();
        m_initSteps &= ~kInitStepCompression;
    }
    if ((m_initSteps & kInitStepSockets) != 0)
    {
        CSysNet::Shutdown();
        m_initSteps &= ~kInitStepSockets;
    }
    ReportError(ReleaseEngineArchive());
    // The device goes after everything that drew with it; texture streaming belongs to its own layer.
    if (m_graphicsLayer != nullptr)
    {
        m_graphicsLayer->ShutdownTextureStreaming();
        m_graphicsLayer->ReleaseOutput();
        if (m_canvas == m_graphicsLayer)
            m_canvas = nullptr;
        if (m_sprites == m_graphicsLayer)
            m_sprites = nullptr;
        if (m_graphicsDevice == m_graphicsLayer)
            m_graphicsDevice = nullptr;
        if (m_renderer == m_graphicsLayer)
            m_renderer = nullptr;
        DeleteWith(defaultAllocator, m_graphicsLayer);
        m_graphicsLayer = nullptr;
        // The graphics resource classes go only once the graphics system is down; a failure ends the shutdown.
        if (const ErrCode code = ShutdownGraphicsSystem(); code != kOk)
            return code;
        RemoveDynamicMeshFactory();
        UninstallGraphicsResourceClasses();
    }
    if (m_soundPlayer != nullptr)
    {
        if (const ErrCode code = m_soundPlayer->Shutdown(); code != kOk)
            return code;
        if (GetCurrentSoundPlayer() == m_soundPlayer)
            SetCurrentSoundPlayer(nullptr);
        m_soundPlayer->DeleteThis(1);
        m_soundPlayer = nullptr;
        // The back-end that mode bit 1 chose.
        if (m_settings.HasMode(kEngineModeSoundEngine))
        {
            UninstallAuralBackEnd();
            SetAuralStreamingProcessor(nullptr);
        }
        else
            UninstallStubBackEnd();
        RemoveEngineSoundSymbols();
    }
    RunDeferredQueues(m_deferredDeletes, m_deferredFrees);
    ReportError(ReleasePhysicsHeaps());
    if ((m_initSteps & kInitStepResourceTypes) != 0)
    {
        RemoveScriptResourceFactory();
        UninstallUIResourceTypes();
        UninstallArchiveResource();
        UninstallEngineResourceTypes();
        m_initSteps &= ~kInitStepResourceTypes;
    }
    if (const ErrCode code = ReleaseCoreServices(); code != kOk)
        return code;
    if (m_ownsEvents)
        DeleteWith(defaultAllocator, m_events);
    m_events = nullptr;
    ResetState();
    return kOk;
}

void CEngine::ReleaseJsonHeap()
{
    // Only the heap that this engine made is taken away from the JSON layer.
    if (m_jsonHeap == nullptr)
        return;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    if (const ErrCode code = CJson::ReleaseHeap(); code != kOk)
    {
        // Values still live in the heap: it stays rather than being freed under them.
        ReportError(code, kLogError);
        m_jsonHeap = nullptr;
        return;
    }
    DestroySubHeap(m_jsonHeap, GetStandardAllocator(kPagedSystemAllocatorSlot));
    m_jsonHeap = nullptr;
}

ErrCode CEngine::ReleaseViews()
{
    // The default font and the scene roots are released with the layers that make them; the output goes here.
    if (m_graphicsLayer != nullptr)
        m_graphicsLayer->ReleaseOutput();
    if (m_canvas == m_graphicsLayer)
        m_canvas = nullptr;
    if (m_sprites == m_graphicsLayer)
        m_sprites = nullptr;
    m_window = nullptr;
    return kOk;
}

ErrCode CEngine::ReleaseInputSystem()
{
    m_input = nullptr;
    if (m_inputLink != nullptr && m_inputLink->destroy != nullptr)
        m_inputLink->destroy();
    m_inputLink = nullptr;
    DeletePublished(m_inputDevices, GetInputDeviceSet, SetInputDeviceSet, GetStandardAllocator(0));
    return kOk;
}

ErrCode CEngine::ReleaseEngineArchive()
{
    CArchive* saved = GetCurrentArchive();
    CArchive* engineTable = m_engineArchive != nullptr ? &m_engineArchive->archive : nullptr;
    if (m_archiveLoader != nullptr)
    {
        // The archive that the settings asked for goes too: nothing else gives its reference back.
        if ((m_initSteps & kInitStepExtraArchive) != 0)
            m_archiveLoader->WithdrawRequest(m_settings.archiveSymbol);
        if (m_engineArchive != nullptr)
        {
            ErrCode code = m_archiveLoader->ArchiveUnload(m_engineArchive, true);
            ReleaseError(&code);
        }
        // The unload runs as a task: it ends here, while the factories, tables and loader it uses still exist.
        m_archiveLoader->WaitForUnloadTasks();
    }
    m_initSteps &= ~kInitStepExtraArchive;
    m_engineArchive = nullptr;
    SetCurrentArchive(saved == engineTable ? nullptr : saved);
    if (engineTable != nullptr && GetProcessArchive() == engineTable)
        SetProcessArchive(nullptr);
    return kOk;
}

ErrCode CEngine::ReleasePhysicsHeaps()
{
    // Physics resources are no longer made once the world is about to go.
    UninstallPhysicsResourceType();
    // The current world is cleared before the world is destroyed on its heap.
    if (m_physicsWorld == m_enginePhysics)
        m_physicsWorld = nullptr;
    CEnginePhysics::Destroy(m_enginePhysics, m_physicsFastHeap);
    m_enginePhysics = nullptr;
    DeleteWith(GetStandardAllocator(0), m_physicsFastHeap);
    m_physicsFastHeap = nullptr;
    DestroySubHeap(m_physicsHeap, GetStandardAllocator(kPagedSystemAllocatorSlot));
    m_physicsHeap = nullptr;
    return kOk;
}

ErrCode CEngine::ReleaseCoreServices()
{
    CAllocator* allocator = GetStandardAllocator(0);
    // Work queued against the services runs before any of them goes: an archive unload or a streaming callback
    // that ran after the registry, the file table or the loader were gone would use freed memory.
    FinishQueuedWork(m_streamingProcessor, m_archiveLoader, m_taskScheduler);

    DeletePublished(m_particleManager, GetGPUParticleSystemManager, SetGPUParticleSystemManager, allocator);
    m_particles = nullptr;
    if ((m_initSteps & kInitStepDynRegistry) != 0)
    {
        ReleaseSelectorEnv();
        ReleaseDynRegistry();
        m_initSteps &= ~kInitStepDynRegistry;
    }
    DeletePublished(m_typeHandlers, GetArchiveTypeHandlers, SetArchiveTypeHandlers, allocator);
    if (m_factoryRegistry != nullptr)
        m_factoryRegistry->Clear();
    if ((m_initSteps & kInitStepSimulationData) != 0)
    {
        ReleaseSimulationData();
        m_initSteps &= ~kInitStepSimulationData;
    }
    if (m_fileResourceTable != nullptr && GetCurrentResourceTable() == m_fileResourceTable)
        SetCurrentResourceTable(nullptr);
    DeletePublished(m_fileResourceTable, GetDefaultResourceTable, SetDefaultResourceTable, allocator);
    DeletePublished(m_archiveLoader, GetArchiveLoader, SetArchiveLoader, allocator);
    DeletePublished(m_clock, GetProcessClock, SetProcessClock, allocator);
    FinishQueuedWork(m_streamingProcessor, nullptr, m_taskScheduler);

    // The queues give their sync counters back to the scheduler, which must still exist.
    DeletePublished(m_deferredFrees, GetHeapDeferredFrees, SetHeapDeferredFrees, allocator);
    DeletePublished(m_deferredDeletes, GetPhysicsDeferredDeletes, SetPhysicsDeferredDeletes, allocator);
    if (m_sceneContainer != nullptr)
    {
        CSkinningFeature::ReleaseSyncCounters();
        m_sceneContainer->Shutdown();
    }
    DeletePublished(m_sceneContainer, GetSceneContainer, SetSceneContainer, allocator);
    m_scene = nullptr;
    // The streaming thread stops before the scheduler that runs its decode tasks goes away.
    DeletePublished(m_streamingProcessor, GetStreamingProcessor, SetStreamingProcessor, allocator);
    DeletePublished(m_taskScheduler, GetTaskScheduler, SetTaskScheduler, allocator);
    if (m_mainThreadHooked)
    {
        ThreadEndHook(1);
        m_mainThreadHooked = false;
    }
    RemoveThreadHooks();
    DestroySubHeap(m_ioHeap, allocator);
    m_ioHeap = nullptr;
    if ((m_initSteps & kInitStepDatabaseAlias) != 0)
    {
        if (CPathDb* db = GetPathDb(); db != nullptr)
            db->ReleaseAlias(kDatabaseAlias);
        m_initSteps &= ~kInitStepDatabaseAlias;
    }
    DeletePublished(m_pathDatabase, GetPathDb, SetPathDb, allocator);
    DeletePublished(m_factoryRegistry, GetFactoryRegistry, SetFactoryRegistry, allocator);
    DeletePublished(m_resourceLock, GetResourceLoaderLock, SetResourceLoaderLock, allocator);
    // The global cycle pool goes last: every particle system is gone by now.
    SetGlobalCyclePool(nullptr);
    DeleteWith(allocator, static_cast<CCyclePool*>(m_cyclePool));
    m_cyclePool = nullptr;
    return kOk;
}
} // namespace NZyrEngine
