#pragma once

#include "base/types.h"
#include "engine/soundengine/core/memory_mgr.h"

namespace NZyrEngine
{
// Called with (muted, user pointer) when the external mute of the buses turns on or off.
using AuExternalMuteCallback = void (*)(u8 muted, void* user);

// Main-output kind bits: the Core Audio endpoint, an XAudio2-style output, a DirectSound-style output, and the
// timer-driven output without a device.
constexpr u32 kAuOutputCoreAudio = 4;
constexpr u32 kAuOutputXAudio = 1;
constexpr u32 kAuOutputDirectSound = 2;
constexpr u32 kAuOutputTimer = 8;

// Settings of the main output: its panning rule, its channel configuration (0: the device's own) and room for what
// the output writes back.
struct AuOutputSettings
{
    u32 panningRule;
    u32 channelConfig;
    u32 reserved[2];
};

// The engine's configuration, copied at Init.
struct AuEngineInitSettings
{
    u32 pathCapacity;            // position paths; 0 means 255
    u32 transitionCapacity;      // transitions per list; 0 means 255
    u32 defaultPoolSize;         // bytes; 64 or less means 16 MiB
    f32 memoryThreshold;         // used/reserved ratio above which instances are stopped; 1.0 disables it
    u32 messageQueueSize;        // bytes of the audio manager's message queue
    i32 mediaPoolId;             // pool for the bank manager's media copies; -1 none
    u8 gameSyncPreparation;      // read by switch containers
    u32 continuousLookAhead;     // audio frames
    u32 samplesPerFrame;         // 256, 512, 1,024 or 2,048
    u32 mainOutputKind;          // kAuOutput... bits
    AuOutputSettings mainOutput; // handed to the lower engine, which writes back what it opened
    u32 keepAliveTime;           // ms without a rendered frame before the keep-alive output starts
    u8 bankThread;               // non-zero: the bank manager runs its own thread
    u8 audioThread;              // non-zero: render on the audio thread; zero: RenderAudio renders on the caller
    AuExternalMuteCallback externalMuteCallback;
    void* externalMuteUser;
};

// The platform's part of the configuration, copied at Init.
struct AuEnginePlatformSettings
{
    void* window;                 // window for device notices; unused on this platform
    i32 audioThreadPriority;      // 1 above normal, 0 normal, negative below
    u32 audioThreadAffinity;      // 0 leaves it unchanged
    u32 audioThreadStackSize;     // bytes
    i32 bankThreadPriority;
    u32 bankThreadAffinity;
    u32 bankThreadStackSize;
    u32 lowerEnginePoolSize;      // bytes; 64 or less means 16 MiB
    f32 lowerEngineMemoryThreshold;
    u16 refillCount;              // below 2 becomes 4
    i32 sampleRateChoice;         // 1: 24,000 Hz, else 48,000 Hz
    u8 outputSetupFlag;
    u64 outputSetupValue;
    u32 outputDeviceId;           // 0: the system's default output device
};

// Engine-wide state that Init sets and every part reads.
struct AuEngineState
{
    AuEngineInitSettings settings;
    AuEnginePlatformSettings platform;
    bool initialized;
    AuPoolId defaultPool;
    f32 ticksPerMs;         // performance-counter ticks per millisecond
    u32 sampleRate;         // output samples per second
    u32 samplesPerFrame;    // samples per audio frame
    u32 msPerFrame;         // whole milliseconds per frame
    u32 quarterFrameTime;   // a quarter of a frame's milliseconds, truncated
    u32 samplesPerMs;       // sample rate div 1,000
    u32 frameCount;         // audio frames rendered since Init
};

// The one engine state.
AuEngineState& AuEngine();
// Sets the output rate and frame size and the values derived from them.
void AuSetOutputTiming(u32 sampleRate, u32 samplesPerFrame);
// The performance counter: nanoseconds of the monotonic clock.
i64 AuPerformanceCounter();
// Performance-counter ticks per second.
i64 AuPerformanceFrequency();
} // namespace NZyrEngine
