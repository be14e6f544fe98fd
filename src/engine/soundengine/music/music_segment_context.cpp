#include "engine/soundengine/music/music_segment_context.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/music/music_nodes.h"

namespace NZyrEngine
{
CAuMusicSegmentContext::CAuMusicSegmentContext(CAuMusicContext* parent, CAuMusicSegmentNode* segment,
                                               u32 playlistItem)
    : CAuMusicContext(parent), m_segment(segment), m_playlistItem(playlistItem)
{
    if (m_segment)
        m_segment->AddRef();
}

CAuMusicSegmentContext::~CAuMusicSegmentContext()
{
    if (m_segment)
        m_segment->Release();
}

CAuMusicTrackContext* CAuMusicSegmentContext::AcquireTrackContext(const CAuMusicTrackNode* track, u32 subTrack)
{
    if (CAuMusicTrackContext* playing = FindTrackContext(track, subTrack))
    {
        playing->AddRef();
        return playing;
    }
    auto* context = AuNew<CAuMusicTrackContext>(this, track, subTrack);
    if (!context)
        return nullptr;
    context->AddRef();
    context->Connect(this);
    // It plays at once: the fades of the segment and of the play reach it as volume factors from above.
    context->Play({0, 4, 0});
    return context;
}

CAuMusicTrackContext* CAuMusicSegmentContext::FindTrackContext(const CAuMusicTrackNode* track, u32 subTrack) const
{
    for (CAuMusicContextLeaf* child = FirstChild(); child; child = child->nextSibling)
    {
        // Every child of a segment context is a track context.
        auto* context = static_cast<CAuMusicTrackContext*>(child);
        if (context->Track() == track && context->SubTrack() == subTrack && context->State() == kPlaying)
            return context;
    }
    return nullptr;
}
} // namespace NZyrEngine
