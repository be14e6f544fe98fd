#pragma once

#include "engine/soundengine/hierarchy/modulator_subscriptions.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/lowerengine/voice_commands.h"

namespace NZyrEngine
{
class CAuLoadedBank;

// The lower engine's side of a playback instance: its media (held in its bank while the voice plays), its level
// and pitch from the instance's parameters each frame, and the voice notices turned into the instance's own.
class CAuSoundVoiceInstance : public CAuVoiceInstance, public IAuModulatorTarget, public IAuPathUser
{
public:
    explicit CAuSoundVoiceInstance(CAuSoundInstance* instance);
    ~CAuSoundVoiceInstance() override;

    CAuMediaSource* CreateSource() override;
    AuSourcePlayback* Playback() override { return &m_playback; }
    bool IsStopped() const override { return m_instance->IsStopped(); }
    u32 SequenceId() const override { return m_instance->SampleAccurateChain(); }
    bool PauseRequested() const override { return m_instance->IsPaused(); }
    f32 VolumeDb() const override;
    f32 PitchCents() const override;
    f32 LowPass() const override;
    // The effect slots of the node the sound takes its effects from (the first up the chain that sets its own):
    // share sets and custom effects with their plug-in and parameter object, an empty or unknown slot left empty.
    u32 InsertEffects(AuInsertEffectEntry* effects, u32 max) override;
    bool EffectBypassed(u32 slot) const override;
    // The bus the sound routes into: the output bus of the sound or its nearest ancestor that names one.
    const CAuHierarchyNode* OutputBus() const override;
    f32 HighPass() const override;
    f32 LinearGain() const override;
    // A 3-D positioned sound (the nearest node up its chain that sets positioning says so) playing from its game
    // object's positions: one ray per listener and position, with the distance and cone attenuation of the
    // node's attenuation and the listener's obstruction and occlusion. A sound positioned by a path instead plays
    // from the path's point, taken in each listener's own axes (x to its side, y up, z ahead), for every listener
    // of its game object; the path starts with the first rays asked for.
    u32 Rays(AuVoiceRay* rays, u32 max) const override;
    i32 TakeStartOffset() override { return m_instance->TakePendingStartOffset(); }
    i32 TakeStopOffset() override { return m_instance->TakeStopFrames(); }
    // The modulators driving the sound and its ancestors, attached for this play the first time they are asked
    // for (null when none drives them).
    CAuModulatorList* ModulatorLinks() override;
    AuResult AttachModulator(const IAuGameParamSubscriber* subscriber, u32 modulatorId,
                             CAuModulatorInstance* instance) override;
    void OnPlayFailed() override;
    void OnStarted() override;
    // Reported to the playing instance, as the length of the item (continuous chains queue their next item by it).
    void OnDurationKnown(f32 ms) override;
    // A paused play's modulators and path stand still until it resumes.
    void OnPausedChanged(bool paused) override;
    void OnEnded(bool failed) override;

    // Starts the release of the play's envelopes (those it attaches later release at once).
    void ReleaseEnvelopes();
    CAuSoundInstance* SoundInstance() const { return m_instance; }
    // The point its path has reached.
    void SetPathPosition(f32 x, f32 y, f32 z) override;
    CAuSoundVoiceInstance* nextRecord = nullptr;

private:
    // Finds the sound's media: 1, or 2 when it has none in memory.
    bool FindMedia();
    // Starts the positioning node's path playlist moving this sound: false when it has none or the path manager
    // refuses one (the sound then plays unpositioned).
    bool StartPath(const CAuHierarchyNode& positioning) const;

    CAuSoundInstance* m_instance;
    AuSourcePlayback m_playback{};
    CAuLoadedBank* m_bank = nullptr;
    // The attenuation of the sound's positioning, looked up once and held (null: none).
    mutable class CAuAttenuation* m_attenuation = nullptr;
    mutable bool m_attenuationLooked = false;
    u32 m_mediaId = 0;
    bool m_ended = false;
    CAuModulatorList* m_modulators = nullptr;
    bool m_modulatorsLooked = false;
    bool m_releaseAsked = false;
    bool m_paused = false;
    mutable CAuPositionPath* m_path = nullptr;
    mutable bool m_pathLooked = false;
    f32 m_pathPosition[3] = {};
};

// The voice command sink of the lower engine: the playback instances' commands go to the voice command list,
// through one record per instance (from the default pool) made at its first play and freed when the instance
// is dropped. Install it with AuSetVoiceCommandSink; the audio thread only.
class CAuSoundVoices : public IAuVoiceCommandSink
{
public:
    ~CAuSoundVoices();
    AuResult PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32 batch) override;
    void DropInstance(CAuSoundInstance* instance) override;
    u32 RecordCount() const { return m_count; }

private:
    CAuSoundVoiceInstance* Find(CAuSoundInstance* instance, CAuSoundVoiceInstance** previous);
    void Free(CAuSoundVoiceInstance* record, CAuSoundVoiceInstance* previous);

    CAuSoundVoiceInstance* m_records = nullptr;
    u32 m_count = 0;
};
} // namespace NZyrEngine
