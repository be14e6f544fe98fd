// The sound player the match client posts its presentation sounds to. Until the audio layer provides one, the
// installed player records what it is given (the recording player below). Main thread.
#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
class CJson;

class IQorSoundPlayer
{
public:
    virtual ~IQorSoundPlayer() = default;
    // Posts the sound event with that symbol.
    virtual void PostSound(u32 soundSymbol) = 0;
};

// Keeps every posted sound symbol in order.
class CQorRecordingSoundPlayer : public IQorSoundPlayer
{
public:
    void PostSound(u32 soundSymbol) override { posted.push_back(soundSymbol); }
    std::vector<u32> posted;
};

// The installed sound player, null when none.
IQorSoundPlayer* GetQorSoundPlayer();
// Installs player (null removes it).
void SetQorSoundPlayer(IQorSoundPlayer* player);
// Plays a presentation event: reads the sound symbol at "<event>|sound" of configuration and posts it; nothing
// when the path has no sound or no player is installed. True when a sound was posted.
bool PlayQorEventSound(const CJson& configuration, const char* event);
} // namespace NZyrEngine
