#pragma once

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "engine/soundengine/lowerengine/voice.h"

#include <atomic>

namespace NZyrEngine
{
// The lower half of the sound engine: its pool, the output devices and the audio frame. It has no object of its
// own; its state is module-wide and its operations are grouped here. Init and Term run on the thread that starts
// and stops the engine, everything else on the audio thread under the audio manager's lock, except the keep-alive
// thread and the device-change notice, which touch only atomic flags and the audio thread's wake event.
class CAuLowerEngine
{
public:
    // Creates the pool (the platform's size, 16 MiB for 64 or less), resets the listeners and makes the main
    // device: 1; 2 without the memory or stream manager (nothing is created) or when the main device fails; 52
    // when the pool can't be made.
    static AuResult Init();
    // Stops the keep-alive thread, destroys the devices and frees the listeners' blocks.
    static void Term();
    // Destroys the pool while the memory manager is still initialised.
    static void DestroyPool();
    // Frames every counting device can take now (the largest u32 without one); re-creates lost sinks in the
    // first output-buffer-count frames of every 32; with no counting device taking data, keep-alive mode starts
    // and 0 is returned.
    static u32 CountBuffersToRender();
    // Renders one audio frame: starvation check, voices, bus mixes, and every device's end of frame.
    static void RenderFrame();
    // Resets the first sink found starved; records the frame when none was recorded or more than 8 frames passed
    // (later starved devices are looked at next frame).
    static void CheckSinkStarvation();
    // A step run in each frame before the devices end it, where final mixes are handed to the devices (until
    // buses feed them). Null removes it.
    static void SetFrameHook(void (*hook)(void*), void* user);
    // Destroys every voice.
    static void ReleaseAllVoices();
    // Starts a voice on the main device's mix (the engine owns it from here on).
    static void AddVoice(CAuVoice* voice);
    // Unlinks a voice from the active or pending list and destroys it.
    static void RemoveVoice(CAuVoice* voice);
    static u32 VoiceCount();
    // Starts every device's sink.
    static void StartSinks();

    // Enters keep-alive mode: every device moves onto a dummy sink and, with withThread, the "AU Suspended" thread
    // wakes the audio thread once per buffer period. 1, or 2 when the thread can't start, or a device's failure.
    static AuResult StartKeepAlive(bool withThread);
    // Leaves keep-alive mode when some device runs on (or gets back) its own sink: 1; 2 when none could (the mode
    // stays on).
    static AuResult StopKeepAlive();
    static bool KeepAliveOn();
    // Clears the mode's flag and waits for the keep-alive thread to end.
    static void StopKeepAliveThread();
    // Sets the device-changed flag (any thread); the caller wakes the audio thread.
    static void SignalDeviceChanged();
    // Wakes the audio thread, when it has given its wake event.
    static void WakeAudioThread();
    // Wakes of the audio thread by the keep-alive thread so far.
    static u64 KeepAliveWakes();

    // The sink whose wait time paces the audio thread (the main device's built-in sink), or null.
    static CAuOutputSink* WaitSink();
    static void SetWaitSink(CAuOutputSink* sink);
    // The sink factory and context the main device is made with (null: the built-in sinks).
    static void SetMainSinkFactory(AuSinkFactory factory, void* context);
    // The main device's layout as it opened.
    static AuChannelLayout MainLayout();
    // The audio-manager frame of the last recorded starvation (0: none yet).
    static u32 LastStarvationFrame();
};

// The lower engine's entry points for the sound-engine core.
const SAuLowerEngineTable* AuLowerEnginePipeline();
} // namespace NZyrEngine
