#pragma once

#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/music/music_nodes.h"

namespace NZyrEngine
{
class CAuMusicScheduler;

// A clip of a music track playing as an ordinary playback instance of the track: its media is the clip's source,
// its source starts at the clip's offset, and its pitch follows the music's speed (+1,200 cents per doubling).
// The scheduler that started it is told when it goes.
class CAuMusicSoundInstance final : public CAuSoundInstance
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

    // Makes the instance for AuPlaySoundWith.
    static CAuSoundInstance* Make(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                  IAuVoiceCommandSink* sink, void* context);

private:
    AuMusicTrackSource m_source{}; // a copy: a track read again keeps playing clips intact
    bool m_hasSource = false;
    i32 m_sourceOffset = 0;
    f32 m_rate = 1.0f;
    CAuMusicScheduler* m_owner = nullptr;
};
} // namespace NZyrEngine
