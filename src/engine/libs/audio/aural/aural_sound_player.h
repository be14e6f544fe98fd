#pragma once

#include "audio/sound_player.h"
#include "engine/soundengine/core/engine_settings.h"

namespace NZyrEngine
{
class CAuralEngine;
class CAuralBankList;
class CAuralSoundEmitter;
class CAuralSoundListener;

// The hand-over of the sound engine's settings to a VR headset's audio device before the sound engine starts; null
// while no VR layer sets it.
using AuralVrAudioHook = void (*)(AuEngineInitSettings* init, AuEnginePlatformSettings* platform);
void SetAuralVrAudioHook(AuralVrAudioHook hook);

// The sound player over the embedded sound engine. Init starts the host and the sound engine (the output's speaker
// mask from the settings word: bit 0 stereo, else bit 1 5.1), the music engine, the codec and the plug-ins, its own
// non-spatialized listener (index 7) and a global emitter heard by it alone, for non-positioned sounds; Update hands
// the frame's commands to the audio thread; Shutdown stops all sounds and takes everything down. Volumes and global
// parameters are game parameters of the sound engine.
class CAuralSoundPlayer : public CSoundPlayer
{
    ZYR_PRESENCE_TYPE(CAuralSoundPlayer, CSoundPlayer, true, "CAuralSoundPlayer")

    // The listener index of the player's own non-spatialized listener, and its mask.
    static constexpr u32 kOwnListener = 7;
    static constexpr u32 kOwnListenerMask = 1u << kOwnListener;

    explicit CAuralSoundPlayer(const CPresenceInit& init = GetInit()) : CSoundPlayer(init) {}
    ~CAuralSoundPlayer() override;

    ErrCode Init(const SSoundPlayerSettings& settings) override;
    ErrCode Shutdown() override;
    ErrCode Update(f32 seconds) override;
    ErrCode Render() override;
    void SetContentVariant(u32 index) override;
    void ApplyPanningRule() override;
    // Posts on the sound engine's object 0: the playing id, 0 when it cannot be posted.
    u32 PostEvent(u32 eventId) override;
    void Pause(u32 eventId) override;
    void Resume(u32 eventId) override;
    // A sound of the event on the global emitter, started with the fade; null when none could be made.
    SSoundEntry* PlayGlobal(u32 eventId, f32 fadeSeconds, u32 a, u32 b, u32 c) override;
    u64 GetGlobalSoundCount() override;
    void GetState(u32* state, u32 group) override;
    bool TryPostEvent(u32 eventId) override;
    void GetGlobalSwitch(u32* state, u32 group) override;
    bool ResetGlobalSwitch(u32 group) override;
    bool SetGlobalEmitterParameter(u32 parameter, f32 value, f32 rampSeconds) override;
    bool ResetGlobalEmitterParameter(u32 parameter, f32 rampSeconds) override;
    // A one-shot on the global emitter: 0 when it started, 1 when nothing was started (event 0 gives 0).
    i32 PostGlobalEvent(u32 eventId, u32 startOffsetMs) override;
    bool SetGlobalParameter(u32 parameter, f32 value, f32 rampSeconds) override;
    bool ResetGlobalParameter(u32 parameter, f32 rampSeconds) override;
    bool SetState(u32 group, u32 state) override;
    bool SetGlobalSwitch(u32 group, u32 state) override;
    bool PostGlobalTrigger(u32 trigger) override;
    void SetMasterVolume(f32 volume) override;
    f32 GetMasterVolume() override { return m_master; }
    void SetMusicVolume(f32 volume) override;
    f32 GetMusicVolume() override { return m_music; }
    void SetFxVolume(f32 volume) override;
    f32 GetFxVolume() override { return m_fx; }
    void SetVoiceVolume(f32 volume) override;
    f32 GetVoiceVolume() override { return m_voice; }
    void SetVolumeScale(f32 scale) override;
    f32 GetVolumeScale() override { return m_scale; }
    void ResetAudioSettings() override;
    // Watches of game parameters (objectId -1: the global value), polled once per audio frame.
    bool IsParameterWatchValid(SParameterWatch watch) override;
    void WatchParameter(SParameterWatch* out, u32 parameter, u32 objectId) override;
    void UnwatchParameter(SParameterWatch watch) override;
    bool GetWatchedParameter(SParameterWatch watch, f32* value) override;

    // The speaker mask of the main output for a settings word (0 when neither bit is set).
    static u32 OutputMaskFor(u32 settingsWord);
    // The global emitter's sound-engine object id (0 before Init).
    u64 GlobalObject() const;
    CAuralSoundEmitter* GlobalEmitter() const { return m_globalEmitter; }
    CAuralSoundListener* OwnListener() const { return m_listener; }
    // The banks of the loaded archives (null before Init).
    CAuralBankList* Banks() const { return m_banks; }

private:
    // The global emitter and the own listener, resolved through their handles (they may have been destroyed).
    CAuralSoundEmitter* ResolveGlobalEmitter();
    CAuralSoundListener* ResolveListener();

    CAuralEngine* m_host = nullptr;
    SPresenceHandle m_globalHandle;
    CAuralSoundEmitter* m_globalEmitter = nullptr;
    SPresenceHandle m_listenerHandle;
    CAuralSoundListener* m_listener = nullptr;
    bool m_callbackRegistered = false;
    CAuralBankList* m_banks = nullptr;
    f32 m_master = 1.0f, m_music = 1.0f, m_fx = 1.0f, m_voice = 1.0f, m_scale = 1.0f;
};

// Registers the generic audio classes with the Aural player, emitter and listener over them (sounds stay the silent
// stub's until the sound engine's own sound class exists).
void InstallAuralBackEnd();
// Removes them.
void UninstallAuralBackEnd();
} // namespace NZyrEngine
