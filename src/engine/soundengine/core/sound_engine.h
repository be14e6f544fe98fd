#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/event_callback.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/global_callbacks.h"
#include "engine/soundengine/core/listener.h"

namespace NZyrEngine
{
// A listener's orientation and position as the game gives it.
struct AuListenerPosition
{
    AuVector3 front;
    AuVector3 top;
    AuVector3 position;
};


// Kinds of ExecuteActionOnEvent.
enum AuActionOnEventType : u32
{
    AuActionOnEventType_Stop = 0,
    AuActionOnEventType_Pause = 1,
    AuActionOnEventType_Resume = 2,
    AuActionOnEventType_Break = 3,
    AuActionOnEventType_ReleaseEnvelope = 4,
};

// The sound engine's public calls. Calls that change the sound world check their arguments, queue one message and
// return; the audio thread carries the messages out in order at its next frame. Any thread may call them. Made
// while the engine is not running, the queued calls, RenderAudio, the queries and the registrations do nothing and
// give 2 (PostEvent 0).
namespace AU::SoundEngine
{
// Fills the engine settings' defaults.
void GetDefaultInitSettings(AuEngineInitSettings* settings);
// Zeroes the platform settings and fills their defaults.
void GetDefaultPlatformInitSettings(AuEnginePlatformSettings* settings);
// Starts the engine: 74 without the memory manager, 75 without the stream manager, 2 when already initialised (the
// settings are stored all the same) or the lower engine fails, 31 for a frame size other than 256, 512, 1,024 or
// 2,048, 52 when memory runs out; 1. A failure leaves nothing behind. The effective settings are written back.
AuResult Init(AuEngineInitSettings* settings, AuEnginePlatformSettings* platform);
// Whether Init has succeeded and Term has not run since.
bool IsInitialized();
// Stops the engine's threads and tears everything down.
void Term();
// Queues a render marker and renders (on this thread without the audio thread, else on the audio thread). 1.
AuResult RenderAudio();

// Queues a post of event on a game object; the new playing id, or 0 for an unknown event or when memory runs out.
u32 PostEvent(u32 event, u64 gameObject, u32 callbackFlags = 0, AuEventCallback callback = nullptr,
              void* cookie = nullptr, u32 externalCount = 0, const AuExternalSource* externals = nullptr,
              u32 targetPlayingId = 0);
u32 PostEvent(const char* eventName, u64 gameObject);
// Game parameters (-1 for the global scope), with an optional transition in ms. 1.
AuResult SetGameParamValue(u32 gameParameter, f32 value, u64 gameObject = kAuGlobalGameObject, i32 transitionMs = 0,
                           u32 curve = 4, u8 bypassInternalRamping = 0);
AuResult ResetGameParamValue(u32 gameParameter, u64 gameObject = kAuGlobalGameObject, i32 transitionMs = 0,
                             u32 curve = 4, u8 bypassInternalRamping = 0);
// States ("none" means no state). 1.
AuResult SetState(u32 group, u32 state);
AuResult SetState(const char* group, const char* state);
AuResult SetStateInternal(u32 group, u32 state, u8 skipTransition, u8 skipExtraProcessing);
// Switches and triggers. 1.
AuResult SetSwitch(u32 group, u32 value, u64 gameObject);
AuResult PostTrigger(u32 trigger, u64 gameObject = kAuGlobalGameObject);
// Game objects: 31 for 0, -1 or a mask of 256 or more.
AuResult RegisterGameObj(u64 gameObject, u32 listenerMask = 1);
// 2 for object 0; -1 unregisters every object.
AuResult UnregisterGameObj(u64 gameObject);
// 2 for object 0.
AuResult SetPosition(u64 gameObject, const AuEmitterPosition& position);
// 31 for a type above 2, a count without an array, or a message that could not pass the queue (its rounded size
// plus 4 reaching a quarter of the queue, or over 65,535 bytes).
AuResult SetMultiplePositions(u64 gameObject, const AuEmitterPosition* positions, u16 count, u32 type);
// 31 for a mask of 256 or more.
AuResult SetActiveListeners(u64 gameObject, u32 listenerMask);
// Orthonormalises front against top, then queues. 1.
AuResult SetListenerPosition(const AuListenerPosition& position, u32 listener = 0);
// Copies offsets (low byte of the configuration: count) into the lower engine's pool: 52 when that fails; 1.
AuResult SetListenerSpatialization(u32 listener, u8 spatialized, u32 channelConfig, const f32* volumeOffsets);
// 31 for more than four sends.
AuResult SetAuxSends(u64 gameObject, const AuAuxSend* sends, u32 count);
// 1.
AuResult SetObstructionOcclusion(u64 gameObject, u32 listener, f32 obstruction, f32 occlusion);
// Stops everything on a game object (-1 every object).
void StopAll(u64 gameObject = kAuGlobalGameObject);
// Stop, pause, resume, break or release on the actions of an event: 2 for an unknown event; 1.
AuResult ExecuteActionOnEvent(u32 event, AuActionOnEventType kind, u64 gameObject = kAuGlobalGameObject,
                              i32 transitionMs = 0, u32 curve = 4, u32 playingId = 0);
// Seeks the event's sounds by time or fraction: 2 for an unknown event; 1.
AuResult SeekOnEvent(u32 event, u64 gameObject, i32 positionMs, u8 nearestMarker = 0, u32 playingId = 0);
AuResult SeekOnEvent(u32 event, u64 gameObject, f32 fraction, u8 nearestMarker = 0, u32 playingId = 0);
// The panning rule of the output keyed (wordB << 32) | wordA. 1.
AuResult SetPanningRule(i32 rule, u32 wordA = 32, u32 wordB = 0);

// Global callbacks under the global lock: 1, 52 (can't grow) / 2 (absent).
AuResult RegisterGlobalCallback(AuGlobalCallback callback);
AuResult UnregisterGlobalCallback(AuGlobalCallback callback);
// The same without the lock, for code already on the audio thread.
AuResult RegisterGlobalCallbackUnlocked(AuGlobalCallback callback);
AuResult UnregisterGlobalCallbackUnlocked(AuGlobalCallback callback);
// A game parameter's value: kind in 1 global, 2 game object, else default; out kind 1, 2, 0 (default) or 3
// (unknown, value 0). Always 1.
AuResult GetGameParamValue(u32 gameParameter, u64 gameObject, f32* value, u32* kind);
// A group's state under the global lock (0 for an unknown group). 1.
AuResult GetState(u32 group, u32* state);
// Clears the callbacks of a playing id; from a thread other than the one running callbacks, waits for a callback
// in progress, so none of the playing id runs after the return.
void CancelEventCallbacks(u32 playingId);
// The play position in ms of the source of a post made with kAuPostFlagPlayPosition, extrapolated to now when
// asked: 1, 2 (0 ms) for an unknown id or a source whose rate is not known yet, 31 without an output.
AuResult GetSourcePlayPosition(u32 playingId, u32* positionMs, bool extrapolate = true);
// The id of a name: FNV-1 of its first 259 bytes folded to lower case; 0 for null. The UTF-16 form converts at
// most 258 characters to UTF-8 first.
u32 GetIDFromString(const char* name);
u32 GetIDFromString(const char16_t* name);
// The volume threshold in dB (-96.3..0) kept with a priority (lower wins): 31 out of range; a higher priority
// number than the current is ignored (1).
AuResult SetVolumeThreshold(f32 db, i32 priority);
f32 GetVolumeThresholdDb();
f32 GetVolumeThresholdLinear();
// The voice limit with a priority: 31 for 0.
AuResult SetMaxVoices(u16 limit, i32 priority);
u16 GetMaxVoices();
// The first call stores the platform name (1, or 52); later ones compare: 1 equal, 83 different.
AuResult CheckPlatformName(const char* name);
// Seeds the calling thread's random source (0: from the current time).
void SeedRandom(u32 seed);
// Drops an error text; 4.
AuResult PostMonitorMessage(const char* text);
// Plug-ins and codecs (see plugin_registry.h).
AuResult RegisterPlugin(u32 type, u32 companyId, u32 pluginId, void* (*create)(void*), void* (*createParams)(void*));
AuResult RegisterCodec(u32 companyId, u32 codecId, void* (*createFile)(void*), void* (*createBank)(void*));
} // namespace AU::SoundEngine

// Bytes still allocated in the default pool when the last Term destroyed it (0 when everything was given back).
u32 AuDefaultPoolLeftoverAtTerm();
} // namespace NZyrEngine
