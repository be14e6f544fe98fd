#pragma once

#include "base/types.h"
#include "engine/soundengine/music/music_context.h"

namespace NZyrEngine
{
class CAuMusicSegmentNode;
class CAuMusicTrackNode;

// The context of one track's sub-track inside a scheduled segment: the parent of the clips that sub-track plays
// (their sound instances and MIDI clips). It is made when its first clip starts and goes with its last one (the
// leaves hold it); stops, pauses and volume factors of the segment above reach the clips through it.
class CAuMusicTrackContext final : public CAuMusicContext
{
public:
    CAuMusicTrackContext(CAuMusicContext* parent, const CAuMusicTrackNode* track, u32 subTrack)
        : CAuMusicContext(parent), m_track(track), m_subTrack(subTrack)
    {
    }
    const CAuMusicTrackNode* Track() const { return m_track; }
    u32 SubTrack() const { return m_subTrack; }

private:
    const CAuMusicTrackNode* m_track; // held by the segment of the parent context
    u32 m_subTrack;
};

// The context of one scheduled appearance of a segment (a chain's item or a stinger): it holds the segment node,
// the playlist item it plays for (0 outside playlists) and the position it started from, and its children are the
// track contexts of the sub-tracks playing in it. The segment's fade-in, its faded or sample-accurate stop and its
// end reach every clip below through it.
class CAuMusicSegmentContext final : public CAuMusicContext
{
public:
    // A context of segment (a reference is taken) under parent, not yet linked: Connect links it.
    CAuMusicSegmentContext(CAuMusicContext* parent, CAuMusicSegmentNode* segment, u32 playlistItem);
    ~CAuMusicSegmentContext() override;

    CAuMusicSegmentNode* Segment() const { return m_segment; }
    u32 PlaylistItem() const { return m_playlistItem; }
    // The segment position (samples from its entry cue) the appearance starts from.
    i32 StartPosition() const { return m_startPosition; }
    void SetStartPosition(i32 position) { m_startPosition = position; }
    // The playing context of (track, subTrack) below this one with a reference taken for the caller, made, linked
    // and playing when none plays (one fading out or stopped is left to end): null without memory. Once the
    // caller releases it, it lives while a leaf holds it.
    CAuMusicTrackContext* AcquireTrackContext(const CAuMusicTrackNode* track, u32 subTrack);
    // The playing context of (track, subTrack) below this one, null when none plays.
    CAuMusicTrackContext* FindTrackContext(const CAuMusicTrackNode* track, u32 subTrack) const;

private:
    CAuMusicSegmentNode* m_segment;
    u32 m_playlistItem;
    i32 m_startPosition = 0;
};
} // namespace NZyrEngine
