#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "os/sync.h"

namespace NZyrEngine
{
class CAuGameObject;

// Timer-mode flags of the lower engine, read by the render step.
struct AuTimerMode
{
    u8 timerMode;  // the output is driven by the clock, not by a device
    u8 singleStep; // each render step renders exactly one frame
    u8 cancelStep; // cancels the single step
};

// The entry points of the lower engine (the voice pipeline and output) that the core calls. The table is installed
// before Init; the core never calls a lower engine that isn't installed.
struct SAuLowerEngineTable
{
    // Creates the lower engine's pool and the main output (kind mask, settings, device id from the engine state);
    // gives the listeners their defaults. 1, or the failure.
    AuResult (*init)();
    // Waits for its threads, shuts outputs and buses down.
    void (*term)();
    // Stops output before the global callbacks hear of Term.
    void (*stopOutput)();
    // Destroys the lower engine's pool while the memory manager is still initialised.
    void (*destroyPool)();
    // Audio frames the output wants now.
    u32 (*buffersNeeded)();
    // Renders one audio frame (called with flush-to-zero set).
    void (*render)();
    // Starts the keep-alive output after a silence of the keep-alive time.
    void (*startKeepAlive)();
    // Tells every output to start (on the audio thread, or the Init thread without one).
    void (*startOutputs)();
    // Per-pass hook, called when armed() is true.
    bool (*passHookArmed)();
    void (*passHook)();
    // Per-frame bus step.
    void (*busStep)();
    // After a pass that processed messages: reports moved listeners to the game-object registry.
    void (*listenersChanged)();
    // The timer-mode flags.
    AuTimerMode (*timerMode)();
    // Identity of the current output device (null for none) and its wait time in ms (kWaitInfinite for none).
    const void* (*currentOutput)();
    u32 (*outputWaitMs)();
    // Hands the output the audio thread's wake event.
    void (*setWakeEvent)(SysEventHandle* event);
    // Sets the device-changed flag (the caller wakes the audio thread).
    void (*deviceChanged)();
    // Listener messages: position (16), spatialisation (17; takes no ownership of offsets), panning rule (42).
    AuResult (*setListenerPosition)(u32 listener, const AuVector3& front, const AuVector3& top, const AuVector3& position);
    AuResult (*setListenerSpatialization)(u32 listener, u8 spatialized, u32 channelConfig, const f32* offsets);
    void (*setPanningRule)(u32 wordB, u32 wordA, u32 rule);
    // A game object's listener mask is about to change.
    void (*listenerMaskChanged)(CAuGameObject* object, u8 oldMask, u8 newMask);
};

// Installs the lower engine's table (null removes it). Call only while the engine is not initialised.
void AuInstallLowerEngine(const SAuLowerEngineTable* table);
// The installed table, or null.
const SAuLowerEngineTable* AuLowerEngine();
// The lower engine's pool (made by its init); -1 without one.
extern AuPoolId g_auLowerEnginePool;
} // namespace NZyrEngine
