#pragma once

#include "base/types.h"
#include "game/qorvale/game_links.h"

namespace NZyrEngine
{
class CSoundPlayer;

// The engine's sound player, the game's entry to it; null before the engine made it.
CSoundPlayer* GetSoundPlayer();

// The sound link over the engine's sound player: the four volumes, clamped to
// [0, 1], are the player's master, music, effects and voice volumes. While
// the silent back-end stands in for the sound engine (a client run asked for
// it), the link keeps the values set and returns them, so that the user's
// settings survive a run without sound.
class CQorPlayerSoundLink final : public CQorSoundLink
{
public:
    // Serves player; keepValues makes the link remember and return the values set.
    void Attach(CSoundPlayer* player, bool keepValues);
    // Forgets the player.
    void Detach();
    CSoundPlayer* GetPlayer() const { return m_player; }

    void SetVolume(EVolume which, f32 volume) override;
    f32 GetVolume(EVolume which) override;

private:
    CSoundPlayer* m_player = nullptr;
    bool m_keepValues = false;
    f32 m_values[kVolumeCount] = {1.0f, 1.0f, 1.0f, 1.0f};
};

// The game's one link over the engine's player.
CQorPlayerSoundLink& GetPlayerSoundLink();
} // namespace NZyrEngine
