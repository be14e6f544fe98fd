/*
 * Turns fixed names into 32-bit ids at compile time, so audio code passes a constant where a sound
 * call wants an id. The string inside the macro determines the id, not the constant's name, so it
 * must match the name in the sound banks exactly.
 */
#pragma once

#include "base/types.h"
#include "containers/sound_symbol.h"

namespace NZyrEngine
{
// The sound ids of the names the audio layer uses; the sound banks define them.
inline constexpr u32 kSoundMasterVolume = ZYR_SOUND_SYM("MasterVolume");
inline constexpr u32 kSoundMusicVolume = ZYR_SOUND_SYM("Settings_Music_Volume");
inline constexpr u32 kSoundFxVolume = ZYR_SOUND_SYM("Settings_SFX_Volume");
inline constexpr u32 kSoundVoiceVolume = ZYR_SOUND_SYM("Settings_Voice_Volume");
inline constexpr u32 kSoundMasterPause = ZYR_SOUND_SYM("master_pause");
inline constexpr u32 kSoundMasterResume = ZYR_SOUND_SYM("master_resume");
inline constexpr u32 kSoundEnvironmentType = ZYR_SOUND_SYM("Environment_Type");
inline constexpr u32 kSoundPortalProgression = ZYR_SOUND_SYM("Portal_Progression");
inline constexpr u32 kSoundPortalVolume = ZYR_SOUND_SYM("Portal_Volume");
inline constexpr u32 kSoundQuadAmbientVolume = ZYR_SOUND_SYM("Quad_Ambient_Volume");
} // namespace NZyrEngine
