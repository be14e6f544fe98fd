// The engine's per-frame steps, the window-size check and the frame runners.
#include "audio/sound_player.h"
#include "containers/deferred_delete.h"
#include "containers/error.h"
#include "engine/engine.h"
#include "engine/engine_window.h"
#include "io/streaming_io.h"
#include "memory/stack_allocator.h"
#include "numerics/transform.h"
#include "os/frame_clock.h"
#include "os/thread.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Largest window extent that a size in pixels can hold.
constexpr f32 kMaxExtent = 4294967295.0f;

// A window edge difference as a pixel count: negative and NaN differences count as 0, huge ones are capped.
u32 ExtentToPixels(f32 low, f32 high)
{
    const f32 extent = high - low;
    // Written as a negated test because every comparison with NaN is false; extent <= 0.0f would
    // let NaN through to the cast.
    if (!(extent > 0.0f))
        return 0;
    // As a float the constant rounds up to 4294967296, so each value that u32 cannot hold is
    // caught here; casting one of those would be undefined behaviour.
    if (extent >= kMaxExtent)
        return 0xFFFFFFFFu;
    // The fraction is dropped: edges at 100 and 740.5 give 640 pixels.
    return static_cast<u32>(extent);
}
} // namespace

void CEngine::CanvasSimulateBefore(f32 seconds)
{
    // The test is strict, so a frame of exactly kEngineMinFrameSeconds is left out here, while
    // CanvasSimulate and CanvasSimulateAfter accept it. NaN fails all three.
    if (!(seconds > kEngineMinFrameSeconds))
        return;
    if (m_scene != nullptr)
        m_scene->SimulationBefore(seconds);
    if (m_uiRoot != nullptr)
        m_uiRoot->Update(seconds);
}

void CEngine::CanvasSimulate(f32 seconds)
{
    if (!(seconds >= kEngineMinFrameSeconds))
        return;
    if (m_scene != nullptr)
        m_scene->Simulation(seconds);
    if (m_canvas != nullptr)
        m_canvas->Simulate(seconds);
}

void CEngine::CanvasSimulateAfter(f32 seconds)
{
    if (!(seconds >= kEngineMinFrameSeconds))
        return;
    if (m_scene != nullptr)
        m_scene->SimulationAfter(seconds);
    if (m_canvas != nullptr)
        m_canvas->SimulateAfter(seconds);
}

void CEngine::UpdateSystems()
{
    // Comes first in the frame, so deletions deferred during the last frame are carried out before
    // any system is updated.
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    if (m_debugGui != nullptr)
        m_debugGui->BeginFrame();
    if (m_input != nullptr)
    {
        // Only the poll is skipped, by the feature flag or in VR with a motion controller
        // connected; the device update below still runs in each case.
        const bool skipRefresh = m_settings.HasFeature(kEngineFeatureNoInputRefresh) ||
                                 (m_vrEnabled != 0 && m_input->CountConnectedMotionControllers() > 0);
        if (!skipRefresh)
            m_input->PollInputDevices();
        if (m_settings.HasFeature(kEngineFeaturePollWithWindow))
            m_input->UpdateInputDevicesForWindow(m_window);
        else
            m_input->UpdateInputDevices();
    }
    if (m_streamingProcessor != nullptr)
        m_streamingProcessor->DispatchCompleted();
    if (HasGraphics() && m_graphicsDevice != nullptr)
        m_graphicsDevice->UpdateTextureStreaming();
    // With this mode set the engine leaves the clock alone, and something else has to tick it once
    // per frame.
    if (!m_settings.HasMode(kEngineModeHostDrivesClock))
    {
        if (CClock* clock = GetProcessClock(); clock != nullptr)
            clock->Tick();
    }
}

void CEngine::BeginFrame()
{
    if (!HasGraphics())
        return;
    if (m_canvas != nullptr)
        m_canvas->BeginFrame();
    if (IsActive())
        CanvasSimulateBefore(GetFrameSeconds());
}

void CEngine::UpdateDebugGui()
{
    if (m_debugGui != nullptr)
        m_debugGui->Update(GetFrameMicroseconds());
}

void CEngine::Simulation()
{
    // A pause stops both physics and canvas simulation. Without graphics output the physics world
    // still steps, but the canvas part is left out.
    if (IsActive() && (m_stateFlags & kEngineStateSimulationPaused) == 0)
    {
        if (m_physicsEnabled != 0)
        {
            // The physics root exists only with graphics output; a run without it still steps the world.
            if (m_physicsRoot != nullptr)
                m_physicsRoot->UpdateWorldTransform(CTransform(), 0, 1);
            if (m_physicsWorld != nullptr)
                m_physicsWorld->Step(GetFrameMicroseconds());
        }
        if (HasGraphics())
            CanvasSimulate(GetFrameSeconds());
    }
    // Outside the pause test, so queued particle work is also applied in paused or inactive frames
    // instead of piling up.
    if (m_particles != nullptr)
        m_particles->ApplyQueuedWork();
}

void CEngine::UpdateTransforms()
{
    if (!HasGraphics() || m_scene == nullptr)
        return;
    // The transform update takes its working memory from this thread's stack allocator; on a
    // thread without one the step is skipped.
    CStackAllocator* stack = GetThreadStackAllocator();
    if (stack == nullptr)
        return;
    m_scene->UpdateWorldTransforms(stack);
    m_scene->ClearRenderedMark();
}

void CEngine::UpdateGraphicsDevice()
{
    if (HasGraphics() && m_graphicsDevice != nullptr)
        m_graphicsDevice->SyncTextureStreaming();
}

void CEngine::SimulationAfter()
{
    const f32 seconds = GetFrameSeconds();
    if (IsActive() && (m_stateFlags & kEngineStateSimulationPaused) == 0 && HasGraphics())
        CanvasSimulateAfter(seconds);
    // Sound is updated even when the simulation is paused or the engine inactive. A failure is
    // only logged and the frame goes on.
    if (m_soundPlayer != nullptr)
        ReportError(m_soundPlayer->Update(seconds), kLogError);
}

void CEngine::ReservedStep() {}

ErrCode CEngine::CheckWindowSize()
{
    if (!HasGraphics())
        return kOk;
    // Read before the next line overwrites it; the end of the method needs the old value to notice
    // that the window has just lost activity.
    const bool wasActive = m_windowActive != 0;
    m_windowActive = m_window != nullptr && m_windowOps->IsActive(m_window) ? 1 : 0;
    ErrCode result = kOk;
    if (IsActive() && m_windowTracking != 0 && m_window != nullptr)
    {
        if (m_altEnterToggle != 0 && m_windowOps->WasAltEnterPressed(m_window))
        {
            // Only m_windowMode changes here. The output follows further down, when NeedsRecreate
            // sees a mode that differs from the canvas's.
            if (m_windowMode == kWindowModeExclusive || m_windowMode == kWindowModeBorderless)
                m_windowMode = kWindowModeWindowed;
            else
            {
                f32 rectangle[4];
                // Leaving windowed mode selects the display that holds the window, so the larger
                // output opens where the user has it.
                if (m_graphicsDevice != nullptr && m_windowOps->GetRect(m_window, rectangle))
                    m_graphicsDevice->SelectOutputContaining(rectangle);
                m_windowMode = m_startedExclusive != 0 ? kWindowModeExclusive : kWindowModeBorderless;
            }
        }
        f32 client[4];
        if (m_windowOps->GetClientRect(m_window, client))
        {
            const u32 width = ExtentToPixels(client[0], client[2]);
            const u32 height = ExtentToPixels(client[1], client[3]);
            // An exclusive window that is not active is compared and resized as a windowed one;
            // this line leaves m_windowMode itself unchanged.
            const u32 mode =
                m_windowMode == kWindowModeExclusive && m_windowActive == 0 ? kWindowModeWindowed : m_windowMode;
            // A window without client area, such as a minimized one, gives 0 and must not lead to
            // a resize. Otherwise a resize happens only when size or mode differ from the
            // canvas's.
            if (width != 0 && height != 0 && m_canvas != nullptr && m_canvas->NeedsRecreate(width, height, mode))
                result = Resize(width, height, mode);
        }
    }
    // Holds only in the frame where the window goes from active to inactive, so it is minimized
    // once and not again in each later frame.
    if (m_windowMode == kWindowModeExclusive && wasActive && m_windowActive == 0 && m_window != nullptr)
        m_windowOps->Minimize(m_window);
    return result;
}

void CEngine::RenderBefore()
{
    if (!HasGraphics())
        return;
    if (m_vr != nullptr && m_vr->IsActive())
        m_vr->BeginFrame();
    // Stays set until the end of Render, which has to follow in the same frame to clear it.
    m_inFrame = 1;
}

void CEngine::Render()
{
    if (!HasGraphics())
        return;
    // Read once up front, so the SubmitFrame decision below does not depend on what changes while
    // the frame renders.
    const bool vrActive = m_vr != nullptr && m_vr->IsActive();
    if (IsActive())
    {
        if (m_canvas != nullptr)
            m_canvas->Render(m_uiRoot, m_cameras);
        if (m_animation != nullptr)
            m_animation->ResetFrameScratch();
        if (m_canvas != nullptr)
            m_canvas->Present();
        if (m_renderer != nullptr)
            m_renderer->ResetFrameCounter();
    }
    // Done for inactive frames too, so sprites collected in a frame that does not render are not
    // carried into the next.
    if (m_sprites != nullptr)
        m_sprites->ForgetFrameSprites();
    if (vrActive)
        m_vr->SubmitFrame();
    if (m_window != nullptr)
    {
        // Messages are pumped even when nothing renders, which keeps the window responding; a
        // result of 0 ends the run.
        if (m_windowOps->PumpMessages(m_window) == 0)
            RequestQuit();
        // Escape typed while the debug GUI has the keyboard belongs to the GUI and must not quit
        // the engine.
        const bool guiHasKeyboard = m_debugGui != nullptr && m_debugGui->HasKeyboardFocus();
        if (!guiHasKeyboard && m_quitOnEscape != 0 && m_windowOps->WasEscapePressed(m_window))
            RequestQuit();
    }
    m_inFrame = 0;
}

// The order matters. UpdateSystems ticks the clock before the simulation steps ask for the frame
// time, UpdateTransforms follows Simulation to pick up moved nodes, and CheckWindowSize comes
// before RenderBefore so that a resize is done before m_inFrame is set.
void CEngine::RunOneFrame()
{
    UpdateSystems();
    BeginFrame();
    UpdateDebugGui();
    Simulation();
    UpdateTransforms();
    UpdateGraphicsDevice();
    SimulationAfter();
    ReservedStep();
    ReportError(CheckWindowSize(), kLogError);
    RenderBefore();
    Render();
    ++m_frameCount;
}

void CEngine::RunFrameSteps()
{
    if (m_running == 0)
        return;
    RunOneFrame();
}

void CEngine::RunFrames(u32 count)
{
    if (m_running == 0)
        return;
    // m_running is tested once, ahead of the loop, so a quit request made during a frame does not
    // cut the count short.
    for (u32 i = 0; i < count; ++i)
    {
        RunOneFrame();
        // Gives other threads a chance to run between frames when many are run back to back.
        CSysThread::YieldSlice();
    }
}
} // namespace NZyrEngine
