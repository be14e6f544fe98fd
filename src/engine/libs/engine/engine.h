#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
struct SEngineSettings;

// The engine's application object. A host derives its own class, calls Init
// once, runs frames until the quit flag is set, then calls Shutdown.
class CEngine
{
public:
    CEngine();
    virtual ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // Registers the engine's built-in script nodes and expressions.
    virtual void RegisterBuiltInNodes();
    // Creates the engine's services from the settings; sets the running flag on success.
    virtual ErrCode Init(const SEngineSettings* settings, u64 nativeWindow);
    // Tears down what Init built, in reverse order, and clears the running flag.
    virtual ErrCode Shutdown();
    // Applies a new client size in pixels and a window mode.
    virtual ErrCode Resize(u32 width, u32 height, u32 windowMode);
    // Resize keeping the current window mode.
    virtual ErrCode ResizeKeepMode(u32 width, u32 height);
    // Per-frame steps, in the order RunFrameSteps calls them.
    virtual void UpdateTransforms();
    virtual void BeginFrame();
    virtual void Simulation();
    virtual void SimulationAfter();
    virtual void UpdateSystems();
    virtual void UpdateDebugGui();
    virtual void UpdateGraphicsDevice();
    virtual void ReservedStep();
    virtual void RenderBefore();
    virtual void Render();

    // Compares the window's client size with the engine's and resizes on a change.
    ErrCode CheckWindowSize();
    // Runs one frame's steps in their fixed order; nothing while the engine is not running.
    void RunFrameSteps();
    // Asks the main loop to end after the current frame; safe from a signal handler.
    void RequestQuit() { m_quit.store(1, std::memory_order_relaxed); }
    // True once something asked the main loop to end, this engine or the whole process.
    bool IsQuitRequested() const;
    // True between a successful Init and Shutdown.
    bool IsRunning() const { return m_running != 0; }
    // Frames run since Init.
    u64 GetFrameCount() const { return m_frameCount; }

protected:
    std::atomic<i32> m_quit{0};
    i32 m_running = 0;
    u32 m_windowMode = 0;
    u64 m_frameCount = 0;
};

// The process's game application object, or null (the log file sink sets its quit flag).
CEngine* GetApplication();
// Makes app the process's game application object.
void SetApplication(CEngine* app);
// Asks the process to end as a closed window does; safe from a signal handler, also before the application exists.
void RequestProcessQuit();
} // namespace NZyrEngine
