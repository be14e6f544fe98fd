#pragma once

#include "audio/sound.h"

#include <atomic>

namespace NZyrEngine
{
class CSoundEmitter;

// The sound engine's fade curve of an engine curve kind: 1-3 give 0-2, 4 gives 3, 5-8 give themselves, anything
// else the linear curve 4.
u32 AuralCurve(i32 kind);
// Seconds as whole milliseconds, truncated toward zero.
i32 AuralTimeMs(f32 seconds);

// One playback of a sound event on its emitter's sound-engine object: posts, pauses, resumes, stops and seeks by
// event and playing id, with the sound engine reporting the end and the duration through an event callback. The
// callback runs on the audio thread: it only records the end (atomically), and the emitter's next Tick finishes the
// sound on the main thread. A playback that ended by itself leaves its playing id stale: the next Play posts again.
class CAuralSound : public CSound
{
    ZYR_PRESENCE_TYPE(CAuralSound, CSound, false, "CAuralSound")

    static constexpr u32 kNoPlayback = ~0u;
    // End of event, duration report, play position kept.
    static constexpr u32 kCallbackFlags = 0x100009;

    explicit CAuralSound(const CPresenceInit& init = GetInit()) : CSound(init) {}
    ~CAuralSound() override;

    ErrCode Play(f32 fadeSeconds, i32 startOffsetMs, i32 curve) override;
    ErrCode Rewind() override;
    ErrCode Stop(f32 fadeSeconds, i32 curve) override;
    ErrCode Pause(f32 fadeSeconds, i32 curve) override;
    ErrCode Resume(f32 fadeSeconds, i32 curve) override;
    ErrCode SetDescription(const SSoundDescription& description) override;
    bool GetTimes(f32* position, f32* extrapolated) override;
    bool GetTimesMs(i32* position, i32* extrapolated) override;
    bool GetDuration(f32* seconds) override;
    bool GetDurationMs(i32* ms) override;
    ErrCode SetEmitterParameter(u32 parameter, f32 value, f32 fadeSeconds) override;
    ErrCode ResetEmitterParameter(u32 parameter, f32 fadeSeconds) override;
    u32 GetPlayingId() override { return m_playingId; }

    // Finishes the sound when the sound engine reported its end since the last call (main thread); true then.
    bool FinishIfEnded();

private:
    static void OnEventCallback(u32 kind, struct AuCallbackInfo* info);
    // Cancels the callbacks of the current playback.
    void CancelCallbacks();

    u32 m_playingId = kNoPlayback;
    u32 m_objectId = 0;
    std::atomic<f32> m_durationMs{-1.0f};
    std::atomic<bool> m_ended{false};
    CSoundEmitter* m_emitter = nullptr;
};
} // namespace NZyrEngine
