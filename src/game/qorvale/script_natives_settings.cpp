// The general namespace's settings natives that need no signed-in user: the sound player's four volumes and its
// non-positioned sounds, the voice-chat mode of the user settings, saving the user settings, and ending the game.
#include "audio/sound_player.h"
#include "containers/error.h"
#include "engine/engine.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/sound_link.h"
#include "json/json.h"
#include "script/squirrel_script.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
constexpr const char* kVoiceModePath = "options|audio|voicemode";

SQInteger ReturnVolume(HSQUIRRELVM vm, CQorSoundLink::EVolume which)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // Without a sound player every volume is at its start value.
    CQorSoundLink* sound = GetQorGameState().links.sound;
    return script->ReturnFloat(sound != nullptr ? sound->GetVolume(which) : 1.0f);
}

SQInteger StoreVolume(HSQUIRRELVM vm, CQorSoundLink::EVolume which)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const f32 volume = std::clamp(script->GetFloat("$1", 0.0f, false), 0.0f, 1.0f);
    if (CQorSoundLink* sound = GetQorGameState().links.sound)
        sound->SetVolume(which, volume);
    return 0;
}

// The user settings while the engine exists; null otherwise.
CJson* CurrentUserSettings()
{
    return GetApplication() != nullptr ? GetQorGameState().usersettings : nullptr;
}

// The user settings' voice mode, replaced by the signed-in user's profile value when it has one.
i64 ReadVoiceMode()
{
    const CJson* settings = CurrentUserSettings();
    i64 mode = settings != nullptr ? settings->GetInt(kVoiceModePath, 0) : 0;
    if (CQorNetUserLink* user = GetActiveNetUser())
        (void)user->GetProfileInteger(kVoiceModePath, &mode);
    return mode;
}

// Stores a voice mode: the remainder by 4 with the sign of the dividend.
void StoreVoiceMode(i64 mode)
{
    if (CJson* settings = CurrentUserSettings())
        (void)ReportNativeError(settings->SetInt(kVoiceModePath, mode % 4));
    if (CQorNetUserLink* user = GetActiveNetUser())
        user->SetProfileInteger(kVoiceModePath, mode % 4);
}
} // namespace

SQInteger GeneralSound2dNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // A non-positioned sound: the named event posted on the player from its start.
    const u32 eventId = script->GetSoundSymbol("$1", 0, false);
    if (CSoundPlayer* player = GetSoundPlayer(); player != nullptr && eventId != 0)
        (void)player->PostGlobalEvent(eventId, 0);
    return 0;
}

SQInteger GeneralMasterVolumeNative(HSQUIRRELVM vm)
{
    return ReturnVolume(vm, CQorSoundLink::kMaster);
}

SQInteger GeneralMusicVolumeNative(HSQUIRRELVM vm)
{
    return ReturnVolume(vm, CQorSoundLink::kMusic);
}

SQInteger GeneralFxVolumeNative(HSQUIRRELVM vm)
{
    return ReturnVolume(vm, CQorSoundLink::kEffects);
}

SQInteger GeneralVoiceVolumeNative(HSQUIRRELVM vm)
{
    return ReturnVolume(vm, CQorSoundLink::kVoice);
}

SQInteger GeneralSetMasterVolumeNative(HSQUIRRELVM vm)
{
    return StoreVolume(vm, CQorSoundLink::kMaster);
}

SQInteger GeneralSetMusicVolumeNative(HSQUIRRELVM vm)
{
    return StoreVolume(vm, CQorSoundLink::kMusic);
}

SQInteger GeneralSetFxVolumeNative(HSQUIRRELVM vm)
{
    return StoreVolume(vm, CQorSoundLink::kEffects);
}

SQInteger GeneralSetVoiceVolumeNative(HSQUIRRELVM vm)
{
    return StoreVolume(vm, CQorSoundLink::kVoice);
}

SQInteger GeneralVoiceModeNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnInteger(ReadVoiceMode()) : 0;
}

SQInteger GeneralSetVoiceModeNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
        StoreVoiceMode(static_cast<i32>(script->GetInteger("$1", 0, false)));
    return 0;
}

SQInteger GeneralNextVoiceModeNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript::FromVm(vm) != nullptr)
        StoreVoiceMode(ReadVoiceMode() + 1);
    return 0;
}

SQInteger GeneralSaveSettingsNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript::FromVm(vm) != nullptr)
        CQorvale::SaveUserSettings();
    return 0;
}
SQInteger GeneralExitGameNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript::FromVm(vm) != nullptr)
        if (CEngine* engine = GetApplication())
            engine->RequestQuit();
    return 0;
}
} // namespace NZyrEngine
