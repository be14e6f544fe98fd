#include "engine/soundengine/music/music_sound_instance.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/music/music_scheduler.h"

#include <cmath>

namespace NZyrEngine
{
CAuMusicSoundInstance::~CAuMusicSoundInstance()
{
    if (m_owner)
        m_owner->Forget(this);
    Disconnect();
}

f32 CAuMusicSoundInstance::ExtraPitchCents() const
{
    return m_rate > 0.0f && m_rate != 1.0f ? 1200.0f * std::log2(m_rate) : 0.0f;
}

i32 CAuMusicSoundInstance::TakeStopFrames()
{
    if (m_stopFrames < 0 || m_stopTaken)
        return -1;
    m_stopTaken = true;
    return m_stopFrames;
}

f32 CAuMusicSoundInstance::ExtraGain() const
{
    f32 gain = 1.0f;
    for (u32 i = 0; i < m_factorCount; ++i)
        gain *= m_factors[i].value;
    return gain;
}

f32 CAuMusicSoundInstance::VolumeFactor(const void* key) const
{
    for (u32 i = 0; i < m_factorCount; ++i)
        if (m_factors[i].key == key)
            return m_factors[i].value;
    return 1.0f;
}

void CAuMusicSoundInstance::OnVolumeChanged(const void* key, f32 value)
{
    for (u32 i = 0; i < m_factorCount; ++i)
    {
        if (m_factors[i].key == key)
        {
            m_factors[i].value = value;
            return;
        }
    }
    // A full store folds the new key into its last entry (the product stays right until that key moves).
    if (m_factorCount == kMaxFactors)
    {
        m_factors[kMaxFactors - 1].value *= value;
        return;
    }
    m_factors[m_factorCount++] = SFactor{key, value};
}

void CAuMusicSoundInstance::ApplyAutomation(u32 type, f32 value)
{
    const auto* key = reinterpret_cast<const u8*>(this) + type;
    switch (type)
    {
    case 0:
        OnVolumeChanged(key, value + 1.0f);
        break;
    case 1:
        m_lowPass = value;
        break;
    case 2:
        m_highPass = value;
        break;
    case 3:
    case 4:
        OnVolumeChanged(key, value);
        break;
    default:
        break;
    }
}

void CAuMusicSoundInstance::OnParameterChanged(u32 id, f32 value)
{
    if (id == 54)
        m_rate = value;
}

void CAuMusicSoundInstance::OnStopped(u32 offset)
{
    if (offset != kAuMusicNoOffset && offset > 0 && !IsStopped())
    {
        // The voice ends at that sample of the coming buffer (the earliest stop asked wins).
        const f32 rate = m_rate > 0.0f ? m_rate : 1.0f;
        const i32 frames = static_cast<i32>(std::lround(static_cast<f64>(offset) / rate));
        if (m_stopFrames < 0 || frames < m_stopFrames)
        {
            m_stopFrames = frames;
            m_stopTaken = false;
        }
        m_stopAsked = true;
        return;
    }
    StopWithFade({0, 4}, true);
}

void CAuMusicSoundInstance::OnFrameEnd()
{
    // A voice that has not ended at its stop by the frame after (it never took it, or it plays virtual) stops.
    if (m_stopAsked && ++m_stopAge >= 2 && !IsStopped())
    {
        m_stopAsked = false;
        StopWithFade({0, 4}, true);
    }
}

CAuSoundInstance* CAuMusicSoundInstance::Make(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                              IAuVoiceCommandSink* sink, void* context)
{
    (void)context;
    return AuNew<CAuMusicSoundInstance>(node, gameObject, playingId, priority, sink);
}
} // namespace NZyrEngine
