// The game's shutdown: the game's teardown in a fixed order, the engine's,
// then what the engine's shutdown may still use.
#include "containers/deferred_delete.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "containers/presence.h"
#include "game/qorvale/graphics_link.h"
#include "game/qorvale/sound_link.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "game/qorvale/asset_table.h"
#include "script/particle_effect_node.h"
#include "script/squirrel_heap.h"
#include "game/qorvale/trophy_table.h"
#include "game/qorvale/ui_sheet.h"
#include "game/qorvale/watchdog.h"
#include "memory/allocator_set.h"
#include "nodes/node3d.h"
#include "os/asset_selection.h"
#include "os/network/sys_net.h"
#include "os/sys_window.h"
#include "resource/factory_registry.h"
#include "resource/resource_context.h"
#include "json/json.h"

namespace NZyrEngine
{
namespace
{
constexpr f32 kFarewellStepSeconds = 1.0f / 60.0f;
} // namespace

ErrCode CQorvale::Shutdown()
{
    CAllocatorScope scope(GetStandardAllocator(0));
    SQorGameState& state = GetQorGameState();
    const bool wasRunning = IsRunning();
    const u64 frames = GetFrameCount();

    CQorWatchdogThread::Instance().RequestStop();
    SetDefaultResourceTable(nullptr);
    SetCurrentResourceTable(nullptr);

    DestroyUser();
    DestroyServer();
    CloseUserDatabases();
    FreeAssetTable();
    // The menu background's viewer is the game's: it goes now, whether or not it finished loading.
    CloseMenuBackground();
    state.links.viewer = nullptr;
    if (m_socketsStarted)
    {
        CSysNet::Shutdown();
        m_socketsStarted = false;
    }
    if (state.links.graphics != nullptr)
        state.links.graphics->ReleaseGpuParticleSystems();

    RunFarewellScripts();
    // The scripts' GUI textures are released while the resource loader still runs.
    FreeGuiTextures();

    if (CQorDebugGuiLink* gui = state.links.debugGui)
        gui->Shutdown();
    DeleteGameObject(state.links.debugGui);
    if (m_window != nullptr)
    {
        // The engine's output draws into the window: it goes first.
        ReportError(ReleaseViews());
        CSysWindow::Destroy(m_window);
        m_window = nullptr;
    }
    DestroyEnvironmentRegistry();

    if (CQorScriptHostLink* host = state.links.scriptHost)
    {
        host->Destroy();
        state.links.scriptHost = nullptr;
    }
    DeleteGameObject(state.engineConfig);
    DeleteGameObject(state.trophies);

    ShutdownPlatform();

    DestroyRootNode();
    DeleteGameObject(m_sceneFactory);

    // The engine's player goes with the engine: the link over it goes first.
    GetPlayerSoundLink().Detach();
    if (state.links.sound == &GetPlayerSoundLink())
        state.links.sound = nullptr;
    ReportError(CEngine::Shutdown(), kLogError);
    if (m_ownGraphicsLink != nullptr)
    {
        if (state.links.graphics == m_ownGraphicsLink)
            state.links.graphics = nullptr;
        DeleteGameObject(m_ownGraphicsLink);
    }

    // The engine's shutdown may still read its settings and JSON data, so both go only after it.
    DeleteGameObject(m_engineSettings);
    if (m_ownsSquirrelHeap)
    {
        ShutdownSquirrelFastHeap();
        m_ownsSquirrelHeap = false;
    }
    ReleaseJsonHeap();
    DestroyFactoryRegistry();

    CQorWatchdogThread::Instance().StopAndWait();
    if (wasRunning)
        LogLevel(kLogInfo, "Qorvale client stopped after %llu frames", static_cast<unsigned long long>(frames));
    return kOk;
}

void CQorvale::DestroyUser()
{
    SQorGameState& state = GetQorGameState();
    // The script message listener leaves the front end's broadcasters before they go.
    DeleteGameObject(m_scriptMessages);
    if (CQorFrontEndLink* frontEnd = state.links.frontEnd)
    {
        frontEnd->RemoveListenersOf(this);
        frontEnd->Destroy();
        state.links.frontEnd = nullptr;
    }
}

void CQorvale::CreateServer(int mode)
{
    DestroyServer();
    SQorGameState& state = GetQorGameState();
    if (state.links.makeServer == nullptr)
    {
        LogLevel(kLogWarning, "No hosted server: the program has no server maker");
        return;
    }
    state.links.server = state.links.makeServer(mode);
}

void CQorvale::DestroyServer()
{
    SQorGameState& state = GetQorGameState();
    if (CQorServerLink* server = state.links.server)
    {
        server->Destroy();
        state.links.server = nullptr;
    }
}

void CQorvale::RunFarewellScripts()
{
    SQorGameState& state = GetQorGameState();
    CQorScriptHostLink* host = state.links.scriptHost;
    if (host == nullptr)
        return;
    const bool held = (host->GetFlags() & CQorScriptHostLink::kFlagHeld) != 0;
    if (state.loadPhase == kQorLoadPhaseRunning && !held)
    {
        if (state.graphics != 0)
        {
            // Without the asset table an asset path is the name itself.
            if (host->LoadScript("ui_end", "ui|ui_end", 1))
                host->QueueScript("ui_end");
            UpdateScripts(kFarewellStepSeconds);
        }
        host->UnloadScript("ui_master");
        if (host->LoadScript("end", "end", 2))
            host->QueueScript("end");
        UpdateScripts(kFarewellStepSeconds);
    }
    if (held)
        host->ReleaseHold();
}

void CQorvale::ShutdownPlatform()
{
    SQorGameState& state = GetQorGameState();
    if (state.client == 0)
        return;
    CPlatformService::Shutdown();
    CPlatformUsers::Shutdown();
    if (m_social != nullptr)
    {
        m_social->Stop();
        m_social = nullptr;
    }
    CNSProvider::Shutdown(&m_providerModule);
    if (state.providerUpdateTable != nullptr)
    {
        state.providerUpdateTable->array.Free();
        DeleteGameObject(state.providerUpdateTable);
    }
}

void CQorvale::DestroyRootNode()
{
    if (m_rootNode == nullptr)
        return;
    // Nodes queued for deletion may still point at the root: they go first. The root goes before the engine's
    // shutdown, whose scene container the root's destructor gives its row back to.
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    SetScriptSceneRoot(nullptr);
    DestroyPresence(m_rootNode);
    m_rootNode = nullptr;
}

void CQorvale::DestroyFactoryRegistry()
{
    if (m_ownRegistry == nullptr)
        return;
    m_ownRegistry->Clear();
    if (GetFactoryRegistry() == m_ownRegistry)
        SetFactoryRegistry(nullptr);
    DeleteGameObject(m_ownRegistry);
}
} // namespace NZyrEngine
