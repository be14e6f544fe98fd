#pragma once

#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/music/music_context.h"
#include "engine/soundengine/music/music_nodes.h"

namespace NZyrEngine
{
class CAuMusicScheduler;

// A clip of a music track playing as an ordinary playback instance of the track: its media is the clip's source,
// its source starts at the clip's offset, and its pitch follows the music's speed (+1,200 cents per doubling).
// It is a leaf of the play's context tree: the fades of the contexts above reach it as keyed volume factors (one
// value per key, the gain their product), their pauses and stops reach its voice, and a stop at a sample offset
// ends the voice at that sample. The scheduler that started it is told when it goes.
class CAuMusicSoundInstance final : public CAuSoundInstance, public CAuMusicContextLeaf
{
public:
    CAuMusicSoundInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                          IAuVoiceCommandSink* sink)
        : CAuSoundInstance(node, gameObject, playingId, priority, sink)
    {
    }
    ~CAuMusicSoundInstance() override;

    const AuMediaSource* MediaSource() const override { return m_hasSource ? &m_source.media : nullptr; }
    u32 SourceStartFrames() const override { return m_sourceOffset > 0 ? static_cast<u32>(m_sourceOffset) : 0u; }
    f32 ExtraPitchCents() const override;
    i32 TakeStopFrames() override;
    f32 ExtraGain() const override;
    f32 ExtraLowPass() const override { return m_lowPass; }
    f32 ExtraHighPass() const override { return m_highPass; }
    // Applies a clip automation's value: 0 volume (value + 1 as a factor), 1 low-pass and 2 high-pass (added to the
    // gathered values), 3 fade-in and 4 fade-out (the value as a factor); each type keyed to the instance.
    void ApplyAutomation(u32 type, f32 value);

    void SetClip(const AuMusicTrackSource* source, i32 sourceOffset)
    {
        m_hasSource = source != nullptr;
        if (source)
            m_source = *source;
        m_sourceOffset = sourceOffset;
    }
    void SetOwner(CAuMusicScheduler* owner) { m_owner = owner; }
    void SetPlaybackRate(f32 rate) { m_rate = rate; }
    f32 PlaybackRate() const { return m_rate; }
    // The keyed volume factor of key (1 when it has none).
    f32 VolumeFactor(const void* key) const;
    // The stop offset in output frames waiting for the voice (-1: none).
    i32 PendingStopFrames() const { return m_stopFrames; }

    // The leaf's side: offsets are music samples of the coming buffer, turned into output frames at the rate.
    void StopAtOffset(u32 offset) override { OnStopped(offset); }
    void OnFrameEnd() override;
    void OnStopped(u32 offset) override;
    void OnPaused() override { Pause({0, 4}); }
    void OnResumed() override { Resume({0, 4}, false); }
    void OnVolumeChanged(const void* key, f32 value) override;
    void OnParameterChanged(u32 id, f32 value) override;
    // The instance's life is the engine's: the tree holds no references on it.
    void AddRef() override {}
    void Release() override {}

    // Makes the instance for AuPlaySoundWith.
    static CAuSoundInstance* Make(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                  IAuVoiceCommandSink* sink, void* context);

private:
    AuMusicTrackSource m_source{}; // a copy: a track read again keeps playing clips intact
    bool m_hasSource = false;
    i32 m_sourceOffset = 0;
    f32 m_rate = 1.0f;
    f32 m_lowPass = 0.0f;
    f32 m_highPass = 0.0f;
    // Keyed volume factors.
    struct SFactor
    {
        const void* key;
        f32 value;
    };
    static constexpr u32 kMaxFactors = 8;
    SFactor m_factors[kMaxFactors] = {};
    u32 m_factorCount = 0;
    // A sample-accurate stop: output frames of the coming buffer (-1 none), whether the voice took it, and frames
    // since it was asked (a voice that never takes it is stopped outright).
    i32 m_stopFrames = -1;
    bool m_stopTaken = false;
    bool m_stopAsked = false;
    u8 m_stopAge = 0;
    CAuMusicScheduler* m_owner = nullptr;
};
} // namespace NZyrEngine
