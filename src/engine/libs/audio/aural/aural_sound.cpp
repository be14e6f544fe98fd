/*
 * Posts a sound event on an emitter's sound-engine object and steers that playback by its playing
 * id. SetDescription binds the emitter and its object id, Play posts and keeps the playing id, and
 * Pause, Resume, Stop and Rewind do nothing unless both ids are set. The event callback writes
 * only two atomics, the end flag and the duration; FinishIfEnded takes the flag and finishes the
 * playback on its caller's thread. The callback holds a raw pointer to the sound, so callbacks are
 * cancelled before the sound is destroyed, rebound, replayed or stopped.
 */
#include "audio/aural/aural_sound.h"

#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_result.h"
#include "audio/sound_emitter.h"
#include "engine/soundengine/core/event_callback.h"
#include "engine/soundengine/core/sound_engine.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralSound)

u32 AuralCurve(i32 kind)
{
    switch (kind)
    {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
    case 6:
    case 7:
    case 8:
        return static_cast<u32>(kind);
    default:
        return 4;
    }
}

i32 AuralTimeMs(f32 seconds)
{
    // The range test comes before the cast because converting an out-of-range float to an integer
    // is undefined; NaN fails the test too. 1.5 s gives 1500, 0.0009 s gives 0, and 3000000 s is
    // out of range and also gives 0.
    const f32 ms = seconds * 1000.0f;
    return ms >= -2147483648.0f && ms < 2147483648.0f ? static_cast<i32>(ms) : 0;
}

CAuralSound::~CAuralSound()
{
    CancelCallbacks();
}

void CAuralSound::CancelCallbacks()
{
    // With the sound engine shut down there is nothing left to cancel, so a sound may be destroyed
    // after it.
    if (m_playingId != kNoPlayback && AU::SoundEngine::IsInitialized())
        AU::SoundEngine::CancelEventCallbacks(m_playingId);
}

void CAuralSound::OnEventCallback(u32 kind, AuCallbackInfo* info)
{
    // The cookie is the this pointer that Play hands to PostEvent. The release store of the end
    // pairs with the exchange in FinishIfEnded; the duration is a lone value that orders nothing
    // else, so relaxed access is enough.
    auto* sound = static_cast<CAuralSound*>(info->cookie);
    if (kind == AuCallbackKind_EndOfEvent)
        sound->m_ended.store(true, std::memory_order_release);
    else if (kind == AuCallbackKind_Duration)
        sound->m_durationMs.store(static_cast<AuDurationCallbackInfo*>(info)->estimatedDurationMs,
                                  std::memory_order_relaxed);
}

bool CAuralSound::FinishIfEnded()
{
    // One atomic step reads and clears the flag, so a reported end finishes the sound once, and an
    // end arriving just afterwards stays recorded for the next call.
    if (!m_ended.exchange(false, std::memory_order_acq_rel))
        return false;
    FinishPlayback();
    return true;
}

ErrCode CAuralSound::SetDescription(const SSoundDescription& description)
{
    if (const ErrCode code = CSound::SetDescription(description); code != kOk)
        return code;
    // The cancellation needs the old playing id, so it comes before the id is overwritten.
    // Clearing m_ended below then drops an end the old playback had already recorded.
    CancelCallbacks();
    m_emitter = description.emitter;
    m_objectId = m_emitter ? m_emitter->GetEngineObjectId() : CSoundEmitter::kNoEngineObject;
    m_playingId = kNoPlayback;
    m_ended.store(false);
    return kOk;
}

ErrCode CAuralSound::Play(f32 fadeSeconds, i32 startOffsetMs, i32 curve)
{
    CAuralEngine* host = GetAuralEngine();
    // Having no object or no host counts as success: the sound just stays silent.
    if (m_objectId == CSoundEmitter::kNoEngineObject || !host)
        return kOk;
    // A playback that ended by itself keeps its id until now: it is stale, not playing.
    if (m_playingId != kNoPlayback && m_state != kStateStopped)
        return kOk;
    // The stale playback is detached before the flag is cleared; in the reverse order its late end
    // could mark the new playback as ended.
    CancelCallbacks();
    m_ended.store(false);
    // Reset before the post, so a failed PostEvent leaves the sound without a playback.
    m_playingId = kNoPlayback;
    u32 playing = 0;
    if (const ErrCode code = host->PostEvent(m_eventId, m_objectId, kCallbackFlags, &OnEventCallback, this,
                                             static_cast<u32>(startOffsetMs > 0 ? startOffsetMs : 0), &playing);
        code != kOk)
        return code;
    m_playingId = playing;
    // The pause takes 0 ms and the resume takes the whole fade: fadeSeconds 0.5 gives a resume
    // over 500 ms. If either action fails, its error is returned with m_playingId kept, so Stop
    // can still reach the playback.
    if (fadeSeconds > 0.0f && m_playingId != kNoPlayback)
    {
        // A fade-in: paused at once, then resumed over the fade.
        if (const AuResult result = AU::SoundEngine::ExecuteActionOnEvent(
                m_eventId, AuActionOnEventType_Pause, m_objectId, 0, AuralCurve(curve), m_playingId);
            result != kAuSuccess)
            return ZYR_AURAL_RESULT("AU::SoundEngine::ExecuteActionOnEvent( name, "
                                    "AU::SoundEngine::AuActionOnEventType_Pause, AuGameObjectID(emitterid), "
                                    "ToAuralTimeMs(0.0f), ToAuralCurveInterpolation(interpolation) , playid )",
                                    result);
        if (const AuResult result =
                AU::SoundEngine::ExecuteActionOnEvent(m_eventId, AuActionOnEventType_Resume, m_objectId,
                                                      AuralTimeMs(fadeSeconds), AuralCurve(curve), m_playingId);
            result != kAuSuccess)
            return ZYR_AURAL_RESULT("AU::SoundEngine::ExecuteActionOnEvent( name, "
                                    "AU::SoundEngine::AuActionOnEventType_Resume, AuGameObjectID(emitterid), "
                                    "ToAuralTimeMs(rampin), ToAuralCurveInterpolation(interpolation) , playid )",
                                    result);
    }
    return kOk;
}

ErrCode CAuralSound::Pause(f32 fadeSeconds, i32 curve)
{
    if (m_objectId == CSoundEmitter::kNoEngineObject || m_playingId == kNoPlayback)
        return kOk;
    return ZYR_AURAL_RESULT("AU::SoundEngine::ExecuteActionOnEvent( name, AU::SoundEngine::AuActionOnEventType_Pause, "
                            "AuGameObjectID(emitterid), ToAuralTimeMs(rampin), "
                            "ToAuralCurveInterpolation(interpolation) , playid )",
                            AU::SoundEngine::ExecuteActionOnEvent(m_eventId, AuActionOnEventType_Pause, m_objectId,
                                                                  AuralTimeMs(fadeSeconds), AuralCurve(curve),
                                                                  m_playingId));
}

ErrCode CAuralSound::Resume(f32 fadeSeconds, i32 curve)
{
    if (m_objectId == CSoundEmitter::kNoEngineObject || m_playingId == kNoPlayback)
        return kOk;
    return ZYR_AURAL_RESULT("AU::SoundEngine::ExecuteActionOnEvent( name, AU::SoundEngine::AuActionOnEventType_Resume, "
                            "AuGameObjectID(emitterid), ToAuralTimeMs(rampin), "
                            "ToAuralCurveInterpolation(interpolation) , playid )",
                            AU::SoundEngine::ExecuteActionOnEvent(m_eventId, AuActionOnEventType_Resume, m_objectId,
                                                                  AuralTimeMs(fadeSeconds), AuralCurve(curve),
                                                                  m_playingId));
}

ErrCode CAuralSound::Stop(f32 fadeSeconds, i32 curve)
{
    if (m_objectId == CSoundEmitter::kNoEngineObject || m_playingId == kNoPlayback)
        return kOk;
    CancelCallbacks();
    // An end recorded before the cancellation is this stop's: the end callbacks run once.
    m_ended.store(false);
    // The sound is finished at once, without waiting for the fade-out. The id is dropped only
    // after the stop action below has used it.
    FinishPlayback();
    if (AU::SoundEngine::IsInitialized())
        AU::SoundEngine::ExecuteActionOnEvent(m_eventId, AuActionOnEventType_Stop, m_objectId, AuralTimeMs(fadeSeconds),
                                              AuralCurve(curve), m_playingId);
    m_playingId = kNoPlayback;
    return kOk;
}

ErrCode CAuralSound::Rewind()
{
    if (m_objectId == CSoundEmitter::kNoEngineObject || m_playingId == kNoPlayback)
        return kOk;
    return ZYR_AURAL_RESULT("AU::SoundEngine::SeekOnEvent( name, AuGameObjectID(emitterid), 0.0f, false )",
                            AU::SoundEngine::SeekOnEvent(m_eventId, m_objectId, 0.0f, 0, 0));
}

bool CAuralSound::GetTimesMs(i32* position, i32* extrapolated)
{
    if (m_playingId == kNoPlayback)
        return false;
    // Both queries fill locals first, so the caller's outputs stay untouched when either one
    // fails.
    u32 ahead = 0, last = 0;
    if (AU::SoundEngine::GetSourcePlayPosition(m_playingId, &ahead, true) != kAuSuccess ||
        AU::SoundEngine::GetSourcePlayPosition(m_playingId, &last, false) != kAuSuccess)
        return false;
    *position = static_cast<i32>(last);
    *extrapolated = static_cast<i32>(ahead);
    return true;
}

bool CAuralSound::GetTimes(f32* position, f32* extrapolated)
{
    i32 a = 0, b = 0;
    if (!GetTimesMs(&a, &b))
        return false;
    *position = static_cast<f32>(a) * 0.001f;
    *extrapolated = static_cast<f32>(b) * 0.001f;
    return true;
}

bool CAuralSound::GetDurationMs(i32* ms)
{
    // The field starts at -1, so false means that no duration has been reported; the negated test
    // turns NaN away as well. 2500.7 ms gives 2500 here, while GetDuration keeps the fraction.
    const f32 duration = m_durationMs.load(std::memory_order_relaxed);
    if (!(duration >= 0.0f))
        return false;
    *ms = static_cast<i32>(duration);
    return true;
}

bool CAuralSound::GetDuration(f32* seconds)
{
    const f32 duration = m_durationMs.load(std::memory_order_relaxed);
    if (!(duration >= 0.0f))
        return false;
    *seconds = duration * 0.001f;
    return true;
}

ErrCode CAuralSound::SetEmitterParameter(u32 parameter, f32 value, f32 fadeSeconds)
{
    // The parameter goes to the emitter, not to this playing id, so it is not limited to this
    // playback. A missing emitter and the emitter's own result are both ignored, and the call
    // returns kOk.
    if (m_emitter)
        m_emitter->SetParameter(parameter, value, fadeSeconds);
    return kOk;
}

ErrCode CAuralSound::ResetEmitterParameter(u32 parameter, f32 fadeSeconds)
{
    if (m_emitter)
        m_emitter->ResetParameter(parameter, fadeSeconds);
    return kOk;
}
} // namespace NZyrEngine
