// The game's entries in the engine's frame.
#include "containers/error.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/qorvale.h"
#include "netservice/ns_provider.h"
#include "game/qorvale/simulation_fidelity.h"
#include "game/qorvale/trophy_table.h"
#include "game/qorvale/watchdog.h"
#include "os/task_kernel.h"
#include "json/json.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The platform's safe-area factor: this platform has no safe area.
constexpr f32 kSafeAreaFactor = 1.0f;
// The engine state bits that stop the canvas update: the simulation pause and the suspension.
constexpr u32 kCanvasBlockingStates = kEngineStateSimulationPaused | kEngineStateSuspended;

// Without a script host nothing can be held, so the game runs on.
bool IsScriptHostHeld()
{
    CQorScriptHostLink* host = GetQorGameState().links.scriptHost;
    return host != nullptr && (host->GetFlags() & CQorScriptHostLink::kFlagHeld) != 0;
}
} // namespace

void CQorvale::RunFrame(CQorvale* game)
{
    // A null or stopped game is accepted and does nothing.
    if (game == nullptr || !game->IsRunning())
        return;
    game->RunFrameSteps();
    // Until a front end paces the frames with its own limiter, the user's frame-rate cap paces them here.
    SQorGameState& state = GetQorGameState();
    if (state.links.frontEnd == nullptr)
    {
        // Both settings are read anew each frame, so a change applies without a restart.
        const CJson* user = state.usersettings;
        const i64 mode = user != nullptr ? user->GetInt("fpslockmode", kDefaultFramePaceMode) : kDefaultFramePaceMode;
        const i64 maxFps = user != nullptr ? user->GetInt("max_fps", kDefaultMaxFps) : kDefaultMaxFps;
        game->m_framePacer.Pace(static_cast<i32>(mode), maxFps);
    }
}

void CQorvale::Simulation()
{
    SQorWatchdogStage stage("CQorvale::Simulation");
    SQorGameState& state = GetQorGameState();
    const f32 seconds = GetFrameSeconds();
    // Kept for SimulationAfter, which gives the scripts the same time step.
    m_frameSeconds = seconds;
    // The product is formed in double precision and the fraction is cut off: a frame of 1/60 s
    // gives 16666 microseconds, not 16667.
    const u64 microseconds = static_cast<u64>(static_cast<f64>(seconds) * 1000000.0);

    RunLoadPhases();

    // The provider is updated outside the hold check below, so its windows keep working while the
    // script host is held.
    CNSProvider::UpdateModalUI(m_providerModule);
    if (state.client != 0 && m_providerModule != nullptr)
        CNSProvider::Update(m_providerModule, GetFrameMicroseconds(), state.providerUpdateTable);

    // A held script host freezes the menu background, the game steps and the physics together, so
    // none of them runs ahead of the others.
    if (!IsScriptHostHeld())
    {
        StepMenuBackground(seconds);
        ProcessEarly(seconds);
        Process(seconds);
        if (m_physicsWorld != nullptr)
            m_physicsWorld->Step(microseconds);
    }

    if (state.graphics != 0)
    {
        // Running is checked again because the steps above may have stopped the game during this
        // frame.
        if ((m_stateFlags & kCanvasBlockingStates) == 0 && IsRunning())
            CanvasSimulate(seconds);
        if (state.client != 0 && m_particles != nullptr)
            m_particles->ApplyQueuedWork();
        ApplySystemMargins();
    }
    else if (state.loadPhase == kQorLoadPhaseRunning && !IsScriptHostHeld() && state.links.frontEnd != nullptr)
    {
        // A run without graphics draws no overlay, but the front end's menus (the lobby's start, the replay
        // browser's choice) still take their screens' commands each frame.
        state.links.frontEnd->DrawOverlay();
    }

    if (state.links.graphics != nullptr)
        state.links.graphics->ClearDeviceFrameFlag();
}

// Runs what Process depends on: first the simulation fidelity for this frame, then the server's
// network step. Without an engine configuration the fidelity stays as it is, but the network still
// runs.
void CQorvale::ProcessEarly(f32 seconds)
{
    SQorWatchdogStage stage("CQorvale::ProcessEarly");
    SQorGameState& state = GetQorGameState();
    if (state.engineConfig != nullptr)
    {
        SQorFidelityInputs inputs;
        inputs.seconds = seconds;
        inputs.forced = state.forcedFidelity;
        inputs.dynamic = state.graphicsSettings.dynamicSimulation != 0;
        inputs.duration = ReadCachedNumber(state.engineConfig, "lod|duration", 0.0f);
        // A lodMinFps that is not finite counts as not set. With NaN and a target of 60 the floor
        // is 60; with 45 it is 45 whatever the target.
        inputs.floorFps = std::isfinite(state.lodMinFps) ? state.lodMinFps
                                                         : static_cast<f32>(state.graphicsSettings.dynamicResTargetFps);
        // Value and velocity go in and come back out, so the adjustment continues smoothly from
        // frame to frame.
        SQorFidelity fidelity{state.fidelity, state.fidelityVelocity};
        StepSimulationFidelity(inputs, &fidelity);
        state.fidelity = fidelity.value;
        state.fidelityVelocity = fidelity.velocity;
    }
    if (state.links.server != nullptr)
        state.links.server->NetworkStep(seconds);
}

void CQorvale::Process(f32 seconds)
{
    SQorWatchdogStage stage("CQorvale::Process");
    SQorGameState& state = GetQorGameState();
    // A front end takes precedence: while there is one, the server's update and physics are not
    // driven from here.
    if (state.links.frontEnd != nullptr)
        state.links.frontEnd->Process(seconds);
    else if (state.links.server != nullptr)
        ProcessHostedServer(seconds);
    if (state.trophies != nullptr)
        state.trophies->Pump();
}

// The caller must have checked that a server exists. The order matters: the bots are posted after
// the server's update and physics, and their results are collected last.
void CQorvale::ProcessHostedServer(f32 seconds)
{
    CQorServerLink* server = GetQorGameState().links.server;
    server->RunFibers(kServerDeferredEventBudget);
    server->Update(seconds);
    server->StepPhysics(seconds);
    server->PostBotPlayers(seconds, &m_masterSyncCounter);
    // The posted bot work counts on this counter; collecting before it has finished would read
    // half-made results.
    if (CTaskKernel* kernel = GetThreadTaskKernel())
        kernel->WaitForCounter(&m_masterSyncCounter, "Master Game Sync");
    server->SyncBotPlayers();
}

void CQorvale::SimulationAfter()
{
    SQorWatchdogStage stage("CQorvale::SimulationAfter");
    SQorGameState& state = GetQorGameState();
    if (state.loadPhase == kQorLoadPhaseRunning && !IsScriptHostHeld())
    {
        if (state.links.viewer != nullptr)
            state.links.viewer->EndOfFrame();
        if (state.links.frontEnd != nullptr)
            state.links.frontEnd->FrameSync();
    }
    // Outside the check above, so the scripts are also updated during loading and while the host
    // is held.
    UpdateScripts(m_frameSeconds);
    CEngine::SimulationAfter();
}

// Lets the scripts run one step between the GUI's enter and leave calls. Shutdown also uses it, to
// give the farewell scripts their steps.
void CQorvale::UpdateScripts(f32 seconds)
{
    SQorGameState& state = GetQorGameState();
    CQorScriptHostLink* host = state.links.scriptHost;
    if (host == nullptr)
        return;
    CQorDebugGuiLink* gui = state.links.debugGui;
    // Read once before the update, so entering and leaving get the same value even if a script
    // changes the flag meanwhile.
    const bool fullScreen = (host->GetFlags() & CQorScriptHostLink::kFlagFullScreenViewport) != 0;
    if (gui != nullptr)
        gui->EnterScripts(fullScreen);
    bool showUi = false;
    host->Update(seconds, &showUi);
    if (gui != nullptr)
    {
        gui->LeaveScripts(fullScreen);
        // ApplySystemMargins reads this switch to choose the GUI mode, and SaveUserSettings stores
        // it.
        gui->SetShowUi(showUi);
    }
}

void CQorvale::RenderBefore()
{
    SQorWatchdogStage stage("CQorvale::RenderBefore");
    CEngine::RenderBefore();
    SQorGameState& state = GetQorGameState();
    // The display and window mode really in use are copied into the settings, so that a save
    // writes them and not the ones asked for at the start.
    if (state.links.graphics != nullptr)
        state.graphicsSettings.display = state.links.graphics->GetDisplayIndexInUse();
    state.graphicsSettings.windowMode = GetWindowMode();
}

void CQorvale::Render()
{
    SQorWatchdogStage stage("CQorvale::Render");
    CEngine::Render();
    // Figures are recorded only once loading is over, after the engine has rendered.
    if (GetQorGameState().loadPhase == kQorLoadPhaseRunning)
        RecordFrameStats();
}

void CQorvale::ApplySystemMargins()
{
    SQorGameState& state = GetQorGameState();
    CQorDebugGuiLink* gui = state.links.debugGui;
    if (state.graphics == 0 || gui == nullptr)
        return;
    if (gui->IsVisible() || gui->GetShowUi() || CNSProvider::IsModalUIVisible(m_providerModule))
    {
        gui->SetMode(-1);
        gui->DrawBlockMousePanel();
    }
    else
        gui->SetMode(4);

    // Pairs with PopFont at the end, so no return may be added in between. The front end's overlay
    // is drawn with this font.
    gui->PushFont("fixedb14");
    if (state.loadPhase == kQorLoadPhaseRunning && !IsScriptHostHeld() && state.links.frontEnd != nullptr)
        state.links.frontEnd->DrawOverlay();
    const CJson* user = state.usersettings;
    if (user == nullptr || user->GetBool("use_system_margins", 1) != 0)
    {
        const f32 margin = SystemMarginScale(kSafeAreaFactor);
        // The five slots are set together, so slot 4 answers for all of them, and the layout is
        // applied again only when the margin has changed.
        if (margin != gui->GetMarginScale(4))
        {
            for (u32 slot = 0; slot <= 4; ++slot)
                gui->SetMarginScale(slot, margin);
            gui->ApplyLayout();
        }
    }
    gui->PopFont();
}

void CQorvale::RecordFrameStats()
{
    SQorGameState& state = GetQorGameState();
    CQorFrontEndLink* frontEnd = state.links.frontEnd;
    // Without a running client there is no round time to record, so the frame is left out.
    if (frontEnd == nullptr || !frontEnd->IsClientRunning())
        return;
    // The zones, the engine's frame statistics and the broadcaster have no figures of their own yet: they count 0.
    SQorFrameStatsInputs inputs;
    // The graphics time is in microseconds while the round time below is in milliseconds.
    if (state.links.graphics != nullptr)
        inputs.graphicsFrameMicroseconds = state.links.graphics->GetGraphicsFrameTime();
    inputs.roundTimeMilliseconds = frontEnd->GetRoundTimeMilliseconds();
    SQorFrameStatsSample sample;
    FillFrameStatsSample(inputs, &sample);
    frontEnd->RecordFrameStats(sample);
}
} // namespace NZyrEngine
