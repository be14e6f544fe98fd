/*
 * Ties environments to the engine's sound player and reads a level's placed models straight from
 * its scene asset. The one link object is built on first use and is installed only while no scene
 * link is set, so one installed earlier stays in place. Registering a level looks the player up
 * again at each call, whereas reading instances works on a scene local to the call and shares
 * nothing with the player.
 */
#include "game/qorvale/environment/qor_sound_scene_link.h"

#include "audio/sound_player.h"
#include "game/qorvale/sound_link.h"
#include "gs/graphics_scene.h"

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

ErrCode CQorSoundSceneLink::ReadSceneInstances(CSymbol64 level, std::vector<SQorSceneInstanceRecord>* records)
{
    // Emptied before the load, so a failed load leaves the caller no records from an earlier read.
    records->clear();
    CGScene scene;
    // Flags 0: the scene asset only, none of the companions that need a graphics device.
    const ErrCode loaded = scene.Load(level, 0);
    if (loaded != kOk)
    {
        // An unload error here is only logged, so the caller still gets the load's own error.
        ReportError(scene.Unload(0), kLogError);
        return loaded;
    }
    if (const SGSceneData* data = scene.GetData())
    {
        records->reserve(data->records40.Count());
        for (u64 i = 0; i < data->records40.Count(); ++i)
        {
            const SGScenePlacedModel model = ReadScenePlacedModel(data->records40[i]);
            SQorSceneInstanceRecord record;
            record.asset = CSymbol64(model.asset);
            record.rotation = {model.rotation[0], model.rotation[1], model.rotation[2], model.rotation[3]};
            record.position = {model.position[0], model.position[1], model.position[2]};
            records->push_back(record);
        }
    }
    return scene.Unload(0);
}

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
