#pragma once

#include "audio/sound_player.h"
#include "base/types.h"
#include "game/qorvale/game_links.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CSoundPlayer;

// The engine's sound player, the game's entry to it; null before the engine made it.
CSoundPlayer* GetSoundPlayer();

class CQorPlayerSoundLink;

// One emitter of the player's pool as an entity holds it, from the taking
// until the entity releases it. The entity may keep it after the pool gave
// the entry to someone else (a full pool takes back the emitter held longest):
// every call first checks that the entry is still in use by this taking (its
// acquisition count), and does nothing otherwise. Release marks the emitter
// finished (the player's next update gives it back to the pool) and returns
// this wrapper to its link.
class CQorPooledEmitter final : public CQorSoundEmitter
{
public:
    explicit CQorPooledEmitter(CQorPlayerSoundLink* link) : m_link(link) {}
    // Serves entry of player from its current taking; held until Release.
    void Bind(CSoundPlayer* player, SEmitterEntry* entry);
    // Serves nothing from now on (the player goes); still held.
    void Unbind();
    // The emitter while this taking holds it, else null.
    CSoundEmitter* Current() const;

    void Initialise(const char* name, u32 flag, u32 listenerMask) override;
    void SetParent(CNode3D* parent) override;
    void SetPosition(const CVector3& position) override;
    void SetRotation(const CVector4& rotation) override;
    void SetScale(const CVector3& scale) override;
    ErrCode SetActiveListeners(u32 mask) override;
    bool IsPlaying() override;
    i64 GetGameObjectId() override;
    // Plays the event on a sound of the emitter, released on its own once it stops.
    void PostEvent(u32 id) override;
    void SetParameter(u32 id, f32 value) override;
    void SetSwitch(u32 group, u32 state) override;
    CNode3D* GetNode() override;
    void Release() override;

private:
    CQorPlayerSoundLink* m_link;
    CSoundPlayer* m_player = nullptr;
    SEmitterEntry* m_entry = nullptr;
    u64 m_acquisition = 0;
    bool m_held = false;
};

// The sound link over the engine's sound player: the four volumes, clamped to
// [0, 1], are the player's master, music, effects and voice volumes. While
// the silent back-end stands in for the sound engine (a client run asked for
// it), the link keeps the values set and returns them, so that the user's
// settings survive a run without sound.
class CQorPlayerSoundLink final : public CQorSoundLink
{
public:
    // Serves player; keepValues makes the link remember and return the values set. Emitters taken from an earlier
    // player serve nothing.
    void Attach(CSoundPlayer* player, bool keepValues);
    // Forgets the player; emitters still held serve nothing from then on.
    void Detach();
    CSoundPlayer* GetPlayer() const { return m_player; }

    void SetVolume(EVolume which, f32 volume) override;
    f32 GetVolume(EVolume which) override;
    // An emitter of the player's pool (a full pool gives up the one held longest); null without a player.
    CQorSoundEmitter* AcquireEmitter() override;
    // Takes back a wrapper its holder released.
    void GiveBack(CQorPooledEmitter* emitter);

private:
    CSoundPlayer* m_player = nullptr;
    // Every wrapper made, and those free for the next taking.
    std::vector<std::unique_ptr<CQorPooledEmitter>> m_wrappers;
    std::vector<CQorPooledEmitter*> m_freeWrappers;
    bool m_keepValues = false;
    f32 m_values[kVolumeCount] = {1.0f, 1.0f, 1.0f, 1.0f};
};

// The game's one link over the engine's player.
CQorPlayerSoundLink& GetPlayerSoundLink();

} // namespace NZyrEngine
