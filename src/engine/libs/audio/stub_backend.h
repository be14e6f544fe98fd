#pragma once

#include "audio/sound.h"
#include "audio/sound_emitter.h"
#include "audio/sound_player.h"
#include "base/types.h"

namespace NZyrEngine
{
// The silent back-end: sounds start and end (a playing sound ends at its
// emitter's next Tick, running its end callbacks), emitters, listeners and
// structures work, volumes read 1.0. Runs without a sound engine use it.
class CStubSound : public CSound
{
    ZYR_PRESENCE_TYPE(CStubSound, CSound, false, "CStubSound")

    explicit CStubSound(const CPresenceInit& init = GetInit()) : CSound(init) {}
};

class CStubSoundEmitter : public CSoundEmitter
{
    ZYR_PRESENCE_TYPE(CStubSoundEmitter, CSoundEmitter, false, "CStubSoundEmitter")

    explicit CStubSoundEmitter(const CPresenceInit& init = GetInit()) : CSoundEmitter(init) {}

    // Ends every playing sound of the list (state stopped, end callbacks last first), then the emitter's Tick.
    void Tick(f32 dt) override;
};

class CStubSoundPlayer : public CSoundPlayer
{
    ZYR_PRESENCE_TYPE(CStubSoundPlayer, CSoundPlayer, true, "CStubSoundPlayer")

    explicit CStubSoundPlayer(const CPresenceInit& init = GetInit()) : CSoundPlayer(init) {}
    ~CStubSoundPlayer() override;

    // The player's Init, then an emitter of the player's own (not pooled) set up with listener mask 1 (kept by a
    // later Init).
    ErrCode Init(const SSoundPlayerSettings& settings) override;
    // Deactivates and deletes the own emitter, then the player's Shutdown.
    ErrCode Shutdown() override;
    // The player's Update, then the own emitter's sounds.
    ErrCode Update(f32 seconds) override;

    // The player's own emitter, null when it has none.
    CSoundEmitter* GetOwnEmitter();

private:
    SPresenceHandle m_emitterHandle;
    CSoundEmitter* m_emitter = nullptr;
};

// Registers the generic audio classes in the factory registry (each installer from the current allocator).
void InstallSoundFactories();
// Removes them.
void UninstallSoundFactories();
// The generic classes, then the stub's sound, emitter and player over them.
void InstallStubBackEnd();
// Removes the stub's overrides, then the generic classes.
void UninstallStubBackEnd();
} // namespace NZyrEngine
