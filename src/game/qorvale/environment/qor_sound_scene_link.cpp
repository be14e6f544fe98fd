#include "game/qorvale/environment/qor_sound_scene_link.h"

#include "audio/sound_player.h"
#include "game/qorvale/sound_link.h"

namespace NZyrEngine
{
CQorSoundSceneLink& GetSoundSceneLink()
{
    static CQorSoundSceneLink link;
    return link;
}

void PublishSoundSceneLink()
{
    if (GetQorSceneLink() == nullptr)
        SetQorSceneLink(&GetSoundSceneLink());
}

SQorSceneInstance CQorSoundSceneLink::CreateDynamicInstance(SQorEnvironment*, u64)
{
    return SQorSceneInstance();
}

void CQorSoundSceneLink::ReleaseDynamicInstance(const SQorSceneInstance&) {}

void CQorSoundSceneLink::RegisterLevel(CLevel* level)
{
    if (CSoundPlayer* player = GetSoundPlayer(); player != nullptr && level != nullptr)
        player->AddLevel(level);
}

void CQorSoundSceneLink::UnregisterLevel(CLevel* level)
{
    if (CSoundPlayer* player = GetSoundPlayer(); player != nullptr && level != nullptr)
        player->RemoveLevel(level);
}
} // namespace NZyrEngine
