#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Converts a sound name to its 32-bit id; the audio layer installs one in the sound-symbol environment.
using SoundIdFromNameFn = u32 (*)(const char* name);
// The name of a sound id, for reports; null when it is not known.
using SoundNameFromIdFn = const char* (*)(u32 id);

// The sound-symbol environment that threads and plug-in modules share: the
// audio layer's name-to-id conversion and its id-to-name lookup, each null until the audio layer stores it.
struct SSoundSymbolEnv
{
    SoundIdFromNameFn convert = nullptr;
    SoundNameFromIdFn symbolToName = nullptr;
};

// Gives the calling thread the shared environment (made on first use); null when it cannot be had.
SSoundSymbolEnv* AttachSoundSymbolEnv();
// Drops the calling thread's environment, destroying the shared one when its last user leaves.
void DetachSoundSymbolEnv();
// The calling thread's environment (adopting the shared one), or null when none exists.
SSoundSymbolEnv* GetSoundSymbolEnv();

// The sound id of a name: 0 for null or empty text, 1 when no conversion is installed, else the conversion's id.
u32 SoundIdFromName(const char* name);
// Hands a sound id to the environment's id-to-name lookup (reports of failed events); nothing without one.
void DescribeSoundSymbol(u32 id);
} // namespace NZyrEngine
