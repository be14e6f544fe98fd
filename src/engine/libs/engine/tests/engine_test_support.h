// Fakes of the subsystems that the engine's frame reaches, each writing what it
// was asked to do into one shared call log, and an engine whose links a test
// can set.
#pragma once

#include "audio/sound_player.h"
#include "engine/core_services.h"
#include "engine/engine.h"
#include "engine/engine_window.h"
#include "numerics/transform.h"
#include "os/frame_clock.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CPathDb;
}

namespace NZyrEngineTest
{
using namespace NZyrEngine;
using CallLog = std::vector<std::string>;

// The data tree that every engine test starts from, made once for the test binary: a scratch folder holding an
// "engine_assets" archive with a quantizer curve ("engine_test_curve") and a passthrough blob ("engine_test_blob"),
// and an empty archive "engine_test_extra"; a path database over it is published as the host's, and the engine
// runs with small capacities.
struct SEngineTestData
{
    // The folder that holds win7/.
    std::string root;
    CPathDb* pathDb = nullptr;
    SEngineCapacities capacities;
};
const SEngineTestData& EngineTestData();
// Writes the archive name under root: empty, or holding the curve and the blob of "engine_assets".
void WriteEngineTestArchive(const std::string& root, const char* name, bool withAssets);
// Points the data roots of db at root, the folder that holds win7/.
void SetTestDataRoots(CPathDb* db, const std::string& root);

inline std::string WithValue(const char* name, double value)
{
    return std::string(name) + "(" + std::to_string(value) + ")";
}

class CFakeCanvas : public CEngineCanvas
{
public:
    explicit CFakeCanvas(CallLog* log) : m_log(log) {}
    void BeginFrame() override { m_log->push_back("canvas.BeginFrame"); }
    void Simulate(f32) override { m_log->push_back("canvas.Simulate"); }
    void SimulateAfter(f32) override { m_log->push_back("canvas.SimulateAfter"); }
    void SetPaused(bool value) override
    {
        paused = value;
        m_log->push_back(value ? "canvas.Pause" : "canvas.Resume");
    }
    bool NeedsRecreate(u64 width, u64 height, u32 windowMode) override
    {
        askedWidth = width;
        askedHeight = height;
        askedMode = windowMode;
        ++recreateQueries;
        return needsRecreate;
    }
    ErrCode SetOutputSize(u64 width, u64 height, u32) override
    {
        if (resizeError != kOk)
            return resizeError;
        outputWidth = width;
        outputHeight = height;
        m_log->push_back("canvas.SetOutputSize");
        return kOk;
    }
    void GetOutputSize(u64* width, u64* height) override
    {
        *width = outputWidth;
        *height = outputHeight;
    }
    void Render(CEngineUiRoot*, CCameraNode* const*) override { m_log->push_back("canvas.Render"); }
    void Present() override { m_log->push_back("canvas.Present"); }

    bool paused = false;
    bool needsRecreate = true;
    ErrCode resizeError = kOk;
    u64 outputWidth = 0;
    u64 outputHeight = 0;
    u64 askedWidth = 0;
    u64 askedHeight = 0;
    u32 askedMode = 99;
    u32 recreateQueries = 0;

private:
    CallLog* m_log;
};

class CFakeScene : public CEngineScene
{
public:
    explicit CFakeScene(CallLog* log) : m_log(log) {}
    void SimulationBefore(f32) override { m_log->push_back("scene.SimulationBefore"); }
    void Simulation(f32) override { m_log->push_back("scene.Simulation"); }
    void SimulationAfter(f32) override { m_log->push_back("scene.SimulationAfter"); }
    void UpdateWorldTransforms(CStackAllocator*) override { m_log->push_back("scene.UpdateWorldTransforms"); }
    void ClearRenderedMark() override { m_log->push_back("scene.ClearRenderedMark"); }

private:
    CallLog* m_log;
};

class CFakeUiRoot : public CEngineUiRoot
{
public:
    explicit CFakeUiRoot(CallLog* log) : m_log(log) {}
    void Update(f32) override { m_log->push_back("ui.Update"); }
    void SetSizeAndLayout(f32 w, f32 h) override
    {
        width = w;
        height = h;
        m_log->push_back("ui.SetSizeAndLayout");
    }
    f32 width = 0.0f;
    f32 height = 0.0f;

private:
    CallLog* m_log;
};

class CFakePhysics : public CEnginePhysicsWorld, public CEnginePhysicsRoot
{
public:
    explicit CFakePhysics(CallLog* log) : m_log(log) {}
    void Step(u64 microseconds) override
    {
        stepped += microseconds;
        m_log->push_back("physics.Step");
    }
    void UpdateWorldTransform(const CTransform& parent, i32 first, i32 second) override
    {
        identityParent = parent.scale == 1.0f && parent.rotation.w == 1.0f && parent.translation.x == 0.0f;
        arguments[0] = first;
        arguments[1] = second;
        m_log->push_back("physicsRoot.UpdateWorldTransform");
    }
    u64 stepped = 0;
    bool identityParent = false;
    i32 arguments[2] = {-1, -1};

private:
    CallLog* m_log;
};

class CFakeSound : public CSoundPlayer
{
public:
    explicit CFakeSound(CallLog* log) : m_log(log) {}
    ErrCode Update(f32) override
    {
        m_log->push_back("sound.Update");
        return kOk;
    }
    void Pause(u32 soundId) override { events.push_back("pause:" + std::to_string(soundId)); }
    void Resume(u32 soundId) override { events.push_back("resume:" + std::to_string(soundId)); }
    std::vector<std::string> events;

private:
    CallLog* m_log;
};

class CFakeWindow : public CEngineWindow
{
public:
    explicit CFakeWindow(CallLog* log) : m_log(log) {}
    int PumpMessages(void*) override
    {
        m_log->push_back("window.Pump");
        return alive ? 1 : 0;
    }
    bool WasAltEnterPressed(void*) override { return altEnter; }
    bool WasEscapePressed(void*) override { return escape; }
    bool IsActive(void*) override { return active; }
    void SetClientSize(void*, u32 width, u32 height) override
    {
        m_log->push_back("window.SetClientSize " + std::to_string(width) + "x" + std::to_string(height));
        client[2] = client[0] + static_cast<f32>(width);
        client[3] = client[1] + static_cast<f32>(height);
    }
    bool GetClientRect(void*, f32 rectangle[4]) override
    {
        for (int i = 0; i < 4; ++i)
            rectangle[i] = client[i];
        return true;
    }
    bool GetRect(void*, f32 rectangle[4]) override
    {
        for (int i = 0; i < 4; ++i)
            rectangle[i] = client[i];
        return true;
    }
    void Minimize(void*) override { ++minimized; }

    bool alive = true;
    bool altEnter = false;
    bool escape = false;
    bool active = true;
    f32 client[4] = {0.0f, 0.0f, 1280.0f, 720.0f};
    u32 minimized = 0;

private:
    CallLog* m_log;
};

class CFakeMisc : public CEngineDebugGui,
                  public CEngineParticles,
                  public CEngineGraphicsDevice,
                  public CEngineAnimation,
                  public CEngineSprites,
                  public CEngineInput
{
public:
    explicit CFakeMisc(CallLog* log) : m_log(log) {}
    void BeginFrame() override { m_log->push_back("gui.BeginFrame"); }
    void Update(u64) override { m_log->push_back("gui.Update"); }
    bool HasKeyboardFocus() override { return guiFocus; }
    void ApplyQueuedWork() override { m_log->push_back("particles.Apply"); }
    bool SelectOutputContaining(const f32*) override
    {
        m_log->push_back("device.SelectOutput");
        return true;
    }
    void UpdateTextureStreaming() override { m_log->push_back("device.UpdateTextureStreaming"); }
    void SyncTextureStreaming() override { m_log->push_back("device.SyncTextureStreaming"); }
    void ResetFrameScratch() override { m_log->push_back("animation.ResetFrameScratch"); }
    void ForgetFrameSprites() override { m_log->push_back("sprites.Forget"); }
    void PollInputDevices() override { m_log->push_back("input.Refresh"); }
    u32 CountConnectedMotionControllers() override { return motionControllers; }
    void UpdateInputDevices() override { m_log->push_back("input.Poll"); }
    void UpdateInputDevicesForWindow(void*) override { m_log->push_back("input.PollWithWindow"); }

    bool guiFocus = false;
    u32 motionControllers = 0;

private:
    CallLog* m_log;
};

class CFakeVr : public CEngineVr
{
public:
    explicit CFakeVr(CallLog* log) : m_log(log) {}
    bool IsActive() override { return active; }
    void BeginFrame() override { m_log->push_back("vr.BeginFrame"); }
    void SubmitFrame() override { m_log->push_back("vr.Submit"); }
    bool active = false;

private:
    CallLog* m_log;
};

// An engine whose subsystem links point at the fakes.
class CTestEngine : public CEngine
{
public:
    CallLog log;
    CFakeCanvas canvas{&log};
    CFakeScene scene{&log};
    CFakeUiRoot uiRoot{&log};
    CFakePhysics physics{&log};
    CFakeSound sound{&log};
    CFakeWindow window{&log};
    CFakeMisc misc{&log};
    CFakeVr vr{&log};

    // Links every fake; the physics root and the UI root only when withRoots (they exist only with graphics).
    void LinkAll(bool withRoots)
    {
        m_canvas = &canvas;
        m_scene = &scene;
        m_physicsWorld = &physics;
        m_soundPlayer = &sound;
        m_windowOps = &window;
        m_window = &window;
        m_debugGui = &misc;
        m_particles = &misc;
        m_graphicsDevice = &misc;
        m_animation = &misc;
        m_sprites = &misc;
        m_vr = &vr;
        m_input = &misc;
        m_uiRoot = withRoots ? &uiRoot : nullptr;
        m_physicsRoot = withRoots ? &physics : nullptr;
    }
    // Takes every fake out of the engine again, so that its shutdown releases only what Init made.
    void UnlinkAll()
    {
        m_canvas = nullptr;
        m_scene = nullptr;
        m_physicsWorld = nullptr;
        m_soundPlayer = nullptr;
        m_windowOps = GetSysEngineWindow();
        m_window = nullptr;
        m_debugGui = nullptr;
        m_particles = nullptr;
        m_graphicsDevice = nullptr;
        m_animation = nullptr;
        m_sprites = nullptr;
        m_vr = nullptr;
        m_input = nullptr;
        m_uiRoot = nullptr;
        m_physicsRoot = nullptr;
    }
    ErrCode Shutdown() override
    {
        UnlinkAll();
        return CEngine::Shutdown();
    }
    void SetWindow(void* window) { m_window = window; }
    void SetSoundPlayer(CSoundPlayer* player) { m_soundPlayer = player; }
    // Sets the current clock's frame time (the settings let the host drive the clock).
    static void SetFrameTime(u64 microseconds)
    {
        CClock* clock = GetProcessClock();
        clock->step = microseconds;
        clock->stepSeconds = static_cast<f32>(microseconds) * 0.000001f;
    }
    bool Has(const std::string& call) const
    {
        for (const std::string& entry : log)
            if (entry == call)
                return true;
        return false;
    }
    int Count(const std::string& call) const
    {
        int n = 0;
        for (const std::string& entry : log)
            n += entry == call ? 1 : 0;
        return n;
    }
};

// Settings for a test engine: no thread hooks, no sockets, the host drives the clock, plus the given mode and
// feature bits. The engine's own archive comes from the tests' data tree (EngineTestData).
inline SEngineSettings TestSettings(u32 extraMode, u64 extraFeatures, bool graphics)
{
    SEngineSettings settings;
    settings.modeFlags = (graphics ? kEngineModeGraphics : 0u) | kEngineModeHostDrivesClock | extraMode;
    settings.featureFlags |= extraFeatures;
    settings.workerCap = 2;
    return settings;
}
} // namespace NZyrEngineTest
