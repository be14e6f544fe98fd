#include "game/qorvale/sound_link.h"

#include "audio/sound_player.h"

namespace NZyrEngine
{
namespace
{
f32 ClampVolume(f32 volume)
{
    return volume < 0.0f ? 0.0f : (volume > 1.0f ? 1.0f : (volume == volume ? volume : 0.0f));
}
} // namespace

CQorPlayerSoundLink& GetPlayerSoundLink()
{
    static CQorPlayerSoundLink link;
    return link;
}

CSoundPlayer* GetSoundPlayer()
{
    return GetCurrentSoundPlayer();
}

void CQorPlayerSoundLink::Attach(CSoundPlayer* player, bool keepValues)
{
    m_player = player;
    m_keepValues = keepValues;
    for (f32& value : m_values)
        value = 1.0f;
}

void CQorPlayerSoundLink::Detach()
{
    m_player = nullptr;
}

void CQorPlayerSoundLink::SetVolume(EVolume which, f32 volume)
{
    if (which >= kVolumeCount)
        return;
    const f32 clamped = ClampVolume(volume);
    m_values[which] = clamped;
    if (m_player == nullptr)
        return;
    switch (which)
    {
    case kMaster:
        m_player->SetMasterVolume(clamped);
        break;
    case kMusic:
        m_player->SetMusicVolume(clamped);
        break;
    case kEffects:
        m_player->SetFxVolume(clamped);
        break;
    case kVoice:
        m_player->SetVoiceVolume(clamped);
        break;
    default:
        break;
    }
}

f32 CQorPlayerSoundLink::GetVolume(EVolume which)
{
    if (which >= kVolumeCount)
        return 1.0f;
    if (m_keepValues || m_player == nullptr)
        return m_values[which];
    switch (which)
    {
    case kMaster:
        return m_player->GetMasterVolume();
    case kMusic:
        return m_player->GetMusicVolume();
    case kEffects:
        return m_player->GetFxVolume();
    case kVoice:
        return m_player->GetVoiceVolume();
    default:
        return 1.0f;
    }
}
} // namespace NZyrEngine
