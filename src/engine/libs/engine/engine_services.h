#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CAllocator;
class CCameraNode;
class CStackAllocator;
class CStream;
class CTransform;

// The small interfaces through which the engine's frame reaches the subsystems
// that stand on it (renderer, graphics device, scene, physics, sound, input,
// VR, debug GUI, particles, animation, sprites). Each is implemented by its
// subsystem; the engine holds a pointer to each and skips every call while the
// pointer is null.

// The UI root node: the top of the UI node tree, sized to the output.
class CEngineUiRoot
{
public:
    virtual ~CEngineUiRoot() = default;
    // Per-frame update with the frame time in seconds.
    virtual void Update(f32 seconds) = 0;
    // Sets the root's size in pixels and lays the tree out again.
    virtual void SetSizeAndLayout(f32 width, f32 height) = 0;
};

// The renderer front end of the window (canvas and display output).
class CEngineCanvas
{
public:
    virtual ~CEngineCanvas() = default;
    // Begins the canvas's frame.
    virtual void BeginFrame() = 0;
    // The canvas's own simulation step with the frame time in seconds (it uses 0 while paused).
    virtual void Simulate(f32 seconds) = 0;
    // The canvas's post-simulation step with the frame time in seconds.
    virtual void SimulateAfter(f32 seconds) = 0;
    // Sets or clears the paused flag under which the canvas simulates with a frame time of 0.
    virtual void SetPaused(bool paused) = 0;
    // True when the output must be created again for a client size in pixels and a window mode.
    virtual bool NeedsRecreate(u64 width, u64 height, u32 windowMode) = 0;
    // Sets the output size in pixels and the window mode; an error code on failure.
    virtual ErrCode SetOutputSize(u64 width, u64 height, u32 windowMode) = 0;
    // The output's width and height in pixels.
    virtual void GetOutputSize(u64* width, u64* height) = 0;
    // Renders the frame for the UI root and the four viewport cameras (entries may be null).
    virtual void Render(CEngineUiRoot* uiRoot, CCameraNode* const* cameras) = 0;
    // Finishes the frame and presents it.
    virtual void Present() = 0;
};

// The renderer's capture queue, render-target queries and frame counter.
class CEngineRenderer
{
public:
    virtual ~CEngineRenderer() = default;
    // Queues a capture of a render target into a stream after the next frame, with a context value passed along;
    // an error code when the queue is full.
    virtual ErrCode QueueCapture(CStream* stream, u64 context, const void* renderTarget) = 0;
    // Extends the NUL-terminated path in a buffer of `capacity` bytes with the target's raw-format suffix; leaves it
    // unchanged for an unknown target or format.
    virtual void AppendTargetFormatSuffix(char* path, u64 capacity, const void* renderTarget) = 0;
    // Width, height, bytes per pixel and format code of a known render target; false for an unknown one.
    virtual bool QueryTarget(const void* renderTarget, u32* width, u32* height, u32* bytesPerPixel, u32* format) = 0;
    // Clears the renderer's per-frame counter.
    virtual void ResetFrameCounter() = 0;
};

// The graphics device's display outputs and its texture streaming manager.
class CEngineGraphicsDevice
{
public:
    virtual ~CEngineGraphicsDevice() = default;
    // Makes the display output whose monitor contains the rectangle (left, top, right, bottom in screen pixels)
    // the current output; false when none does.
    virtual bool SelectOutputContaining(const f32 rectangle[4]) = 0;
    // The texture streaming manager's per-frame update.
    virtual void UpdateTextureStreaming() = 0;
    // The texture streaming manager's end-of-frame synchronisation.
    virtual void SyncTextureStreaming() = 0;
};

// The scene container and its node tables.
class CEngineScene
{
public:
    virtual ~CEngineScene() = default;
    // The before-simulation phase with the frame time in seconds.
    virtual void SimulationBefore(f32 seconds) = 0;
    // The simulation phase with the frame time in seconds.
    virtual void Simulation(f32 seconds) = 0;
    // The after-simulation phase with the frame time in seconds.
    virtual void SimulationAfter(f32 seconds) = 0;
    // Recomputes the world transforms of the node hierarchy with scratch memory from stack.
    virtual void UpdateWorldTransforms(CStackAllocator* stack) = 0;
    // Clears the rendered mark (CSceneContainer::kFlagRendered).
    virtual void ClearRenderedMark() = 0;
};

// The root of the physics-driven nodes.
class CEnginePhysicsRoot
{
public:
    virtual ~CEnginePhysicsRoot() = default;
    // Updates the world transforms of the subtree from a parent transform.
    virtual void UpdateWorldTransform(const CTransform& parent, i32 first, i32 second) = 0;
};

// The physics world.
class CEnginePhysicsWorld
{
public:
    virtual ~CEnginePhysicsWorld() = default;
    // Steps the world by a frame time in microseconds.
    virtual void Step(u64 microseconds) = 0;
};

// The input device set.
class CEngineInput
{
public:
    virtual ~CEngineInput() = default;
    // Binds devices to the connected device indexes and lists the connected ones.
    virtual void PollInputDevices() = 0;
    // Number of the eight motion-controller objects that report a connected controller.
    virtual u32 CountConnectedMotionControllers() = 0;
    // Reads every listed device without the window.
    virtual void UpdateInputDevices() = 0;
    // Reads every listed device, testing focus against the window.
    virtual void UpdateInputDevicesForWindow(void* window) = 0;
};

// The VR headset connection.
class CEngineVr
{
public:
    virtual ~CEngineVr() = default;
    // True while a headset is active.
    virtual bool IsActive() = 0;
    // Begins the headset's frame.
    virtual void BeginFrame() = 0;
    // Submits the frame to the headset.
    virtual void SubmitFrame() = 0;
};

// The debug GUI.
class CEngineDebugGui
{
public:
    virtual ~CEngineDebugGui() = default;
    // Makes the GUI with the default and texture allocators, the application's name and the font callback with
    // its argument; false when it cannot (the engine then runs without it). The base has nothing to make.
    virtual bool Init(CAllocator* guiAllocator, CAllocator* textureAllocator, const char* application,
                      void (*fontCallback)(void* argument), void* callbackArgument)
    {
        (void)guiAllocator, (void)textureAllocator, (void)application, (void)fontCallback, (void)callbackArgument;
        return true;
    }
    // Destroys what Init made; harmless when nothing was made.
    virtual void Shutdown() {}
    // Begins the GUI's frame.
    virtual void BeginFrame() = 0;
    // Per-frame update with the frame time in microseconds.
    virtual void Update(u64 microseconds) = 0;
    // True while the GUI holds the keyboard focus.
    virtual bool HasKeyboardFocus() = 0;
};

// The debug GUI CEngine::Init starts when its settings enable the GUI on a run with graphics (null: none).
void InstallEngineDebugGui(CEngineDebugGui* gui);
CEngineDebugGui* GetInstalledEngineDebugGui();

// The GPU particle system manager.
class CEngineParticles
{
public:
    virtual ~CEngineParticles() = default;
    // Applies the manager's queued per-frame work.
    virtual void ApplyQueuedWork() = 0;
};

// The animation system.
class CEngineAnimation
{
public:
    virtual ~CEngineAnimation() = default;
    // Resets the per-frame scratch allocator.
    virtual void ResetFrameScratch() = 0;
};

// The sprite renderer.
class CEngineSprites
{
public:
    virtual ~CEngineSprites() = default;
    // Forgets the sprites drawn this frame.
    virtual void ForgetFrameSprites() = 0;
};
} // namespace NZyrEngine
