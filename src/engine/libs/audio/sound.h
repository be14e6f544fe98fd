#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_tagged.h"
#include "containers/presence_type.h"

namespace NZyrEngine
{
class CSound;
class CSoundEmitter;

// A function run once when a playback ends, with the sound and the context it was added with.
struct SSoundEndCallback
{
    void (*function)(CSound* sound, u64 context) = nullptr;
    u64 context = 0;
};

// What an emitter hands a pooled sound before it is started: the event, whether the emitter releases the sound on
// its own once it has stopped, and the emitter (kept by the back-ends, not by this class).
struct SSoundDescription
{
    u32 eventId = 0;
    u32 autoRelease = 0;
    CSoundEmitter* emitter = nullptr;
};

// One playback of a sound event on one emitter: the event, a small state
// machine (stopped, playing, paused), the started and auto-release flags and
// the callbacks to run when the playback ends. Every playback operation does
// nothing and succeeds here; a back-end's subclass, installed over this class
// in the factory registry, gives them their meaning. Sounds live in the sound
// player's pool and are handed to emitters; users start them with Start and
// stop them with StopPlaying.
class CSound : public CPresenceTagged
{
    ZYR_PRESENCE_TYPE(CSound, CPresenceTagged, false, "CSound")

    // Playback states.
    static constexpr u32 kStatePaused = 0;
    static constexpr u32 kStatePlaying = 1;
    static constexpr u32 kStateStopped = 2;
    // Flag bits: started by Start (0x1), released by its emitter once stopped (0x2).
    static constexpr u32 kFlagStarted = 0x1;
    static constexpr u32 kFlagAutoRelease = 0x2;

    // A stopped sound with no event, no flags and no end callbacks (grow step 32, current allocator).
    explicit CSound(const CPresenceInit& init = GetInit());
    ~CSound() override;

    // Starts the playback with a fade-in in seconds, from an offset in ms, with a fade curve (0..8); 0 or an error.
    virtual ErrCode Play(f32 fadeSeconds, i32 startOffsetMs, i32 curve);
    // Starts the playing sound again from its beginning; 0 or an error.
    virtual ErrCode Rewind();
    // Stops with a fade in seconds; 0 or an error.
    virtual ErrCode Stop(f32 fadeSeconds, i32 curve);
    // Pauses with a fade in seconds; 0 or an error.
    virtual ErrCode Pause(f32 fadeSeconds, i32 curve);
    // Resumes a paused sound with a fade in seconds; 0 or an error.
    virtual ErrCode Resume(f32 fadeSeconds, i32 curve);
    // Keeps the description's event and auto-release flag; 0 or an error.
    virtual ErrCode SetDescription(const SSoundDescription& description);
    // Play position and extrapolated position in seconds; false (outputs untouched) when unknown.
    virtual bool GetTimes(f32* position, f32* extrapolated);
    // Play position and extrapolated position in ms; false (outputs untouched) when unknown.
    virtual bool GetTimesMs(i32* position, i32* extrapolated);
    // Duration in seconds; false (output untouched) when unknown.
    virtual bool GetDuration(f32* seconds);
    // Duration in ms; false (output untouched) when unknown.
    virtual bool GetDurationMs(i32* ms);
    // Sets a parameter of the owning emitter with a fade in seconds; 0 here, back-ends forward it.
    virtual ErrCode SetEmitterParameter(u32 parameter, f32 value, f32 fadeSeconds);
    // Resets a parameter of the owning emitter with a fade in seconds; 0 here, back-ends forward it.
    virtual ErrCode ResetEmitterParameter(u32 parameter, f32 fadeSeconds);
    // The back-end's playing id (-1 when none); 0 here.
    virtual u32 GetPlayingId();

    // Starts or restarts the playback by state (paused: Resume; playing: Rewind when restart is non-zero; stopped:
    // Play), then empties the end callbacks. A failing call is reported at error level and gives 0 with the state
    // unchanged; success gives 1.
    i32 Start(f32 fadeSeconds, i32 restart, i32 startOffsetMs, i32 curve);
    // Stops a sound that is not stopped; the state becomes stopped when Stop succeeds (a failure is reported).
    void StopPlaying(f32 fadeSeconds, i32 curve);
    // Ends the playback as a back-end reports it: state stopped, then the end callbacks from the last to the first
    // (the count taken before the first call).
    void FinishPlayback();
    // Appends a callback run when the playback ends (add it after Start, which empties the list).
    bool AddEndCallback(const SSoundEndCallback& callback) { return m_endCallbacks.Add(callback) != nullptr; }

    u32 GetEventId() const { return m_eventId; }
    u32 GetState() const { return m_state; }
    u32 GetSoundFlags() const { return m_flags; }
    u64 GetEndCallbackCount() const { return m_endCallbacks.Count(); }

protected:
    CArray<SSoundEndCallback> m_endCallbacks;
    u32 m_eventId = 0;
    u32 m_state = kStateStopped;
    u32 m_flags = 0;
};
} // namespace NZyrEngine
