/*
 * Tracks the state of one sound's playback and leaves the playing itself to virtual operations,
 * which here just report success. Start picks the operation that fits the current state and moves
 * to playing only if it succeeds, and StopPlaying does the same towards stopped. FinishPlayback
 * sets the stopped state without calling Stop, then runs the end callbacks.
 */
#include "audio/sound.h"

#include "containers/error.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSound)

CSound::CSound(const CPresenceInit& init) : CPresenceTagged(init), m_endCallbacks(kDefaultArrayGrowStep) {}

CSound::~CSound() = default;

ErrCode CSound::Play(f32, i32, i32)
{
    return kOk;
}

ErrCode CSound::Rewind()
{
    return kOk;
}

ErrCode CSound::Stop(f32, i32)
{
    return kOk;
}

ErrCode CSound::Pause(f32, i32)
{
    return kOk;
}

ErrCode CSound::Resume(f32, i32)
{
    return kOk;
}

ErrCode CSound::SetDescription(const SSoundDescription& description)
{
    m_eventId = description.eventId;
    if (description.autoRelease != 0)
        m_flags |= kFlagAutoRelease;
    else
        m_flags &= ~kFlagAutoRelease;
    return kOk;
}

bool CSound::GetTimes(f32*, f32*)
{
    return false;
}

bool CSound::GetTimesMs(i32*, i32*)
{
    return false;
}

bool CSound::GetDuration(f32*)
{
    return false;
}

bool CSound::GetDurationMs(i32*)
{
    return false;
}

ErrCode CSound::SetEmitterParameter(u32, f32, f32)
{
    return kOk;
}

ErrCode CSound::ResetEmitterParameter(u32, f32)
{
    return kOk;
}

u32 CSound::GetPlayingId()
{
    return 0;
}

i32 CSound::Start(f32 fadeSeconds, i32 restart, i32 startOffsetMs, i32 curve)
{
    // Set before the operation is tried, so the flag stays set even when the start fails.
    m_flags |= kFlagStarted;
    switch (m_state)
    {
    case kStatePaused:
        if (const ErrCode code = Resume(fadeSeconds, curve); code != kOk)
        {
            ReportError(code, kLogError);
            return 0;
        }
        m_state = kStatePlaying;
        break;
    case kStatePlaying:
        if (restart != 0)
        {
            if (const ErrCode code = Rewind(); code != kOk)
            {
                ReportError(code, kLogError);
                return 0;
            }
        }
        break;
    case kStateStopped:
        if (const ErrCode code = Play(fadeSeconds, startOffsetMs, curve); code != kOk)
        {
            ReportError(code, kLogError);
            return 0;
        }
        m_state = kStatePlaying;
        break;
    default:
        break;
    }
    // Reached only on success, including a playing sound left alone with restart 0; a failed start
    // keeps its callbacks.
    m_endCallbacks.Clear();
    return 1;
}

void CSound::StopPlaying(f32 fadeSeconds, i32 curve)
{
    if (m_state == kStateStopped)
        return;
    const ErrCode code = Stop(fadeSeconds, curve);
    if (code == kOk)
        m_state = kStateStopped;
    else
        ReportError(code, kLogError);
}

void CSound::FinishPlayback()
{
    // Set first, so a callback that calls Start finds the sound stopped and goes through Play.
    m_state = kStateStopped;
    const u64 count = m_endCallbacks.Count();
    for (u64 i = count; i-- > 0;)
    {
        // A callback may shrink the list. If the last of three restarts the sound, Start empties
        // the list and indices 1 and 0 are skipped.
        if (i >= m_endCallbacks.Count())
            continue;
        const SSoundEndCallback callback = m_endCallbacks[i];
        if (callback.function != nullptr)
            callback.function(this, callback.context);
    }
}
} // namespace NZyrEngine
