#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuSoundInstance;

// What a playing source reports of its position each audio frame.
struct AuSourcePosition
{
    u32 positionSamples;
    f32 rate; // playback rate, 1.0 normal speed, 0 paused
    u32 lengthSamples;
    u32 sampleRate; // 0 or 1: not known yet
};

// Play positions of the sources of posts made with kAuPostFlagPlayPosition, one entry per playing id, owned by the
// instance that added it; and the buffering state of streamed posts. GetPosition answers in ms, optionally
// extrapolated from the frame's time stamp to the moment of the call at the entry's rate, never past the length.
// One lock guards both arrays; the frame stamp is written by the audio thread and read under the lock.
class CAuPositionRepository
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term();
    // An entry for playingId owned by instance: position 0, rate 1.0, length -1, sample rate not known.
    void AddEntry(u32 playingId, const CAuSoundInstance* instance);
    // Stores what the source of instance reports (adds the entry when there is none; one owned by another instance
    // is left alone).
    void UpdatePosition(u32 playingId, const AuSourcePosition& position, const CAuSoundInstance* instance);
    // A new rate (pause 0, resume, pitch change) from this frame's stamp on.
    void SetRate(u32 playingId, f32 rate);
    // Removes the entry of playingId if instance owns it.
    void RemoveInstance(u32 playingId, const CAuSoundInstance* instance);
    // Removes the entry of playingId whoever owns it (the post ended).
    void RemovePlayingId(u32 playingId);
    // Position in ms: 1, or 2 with 0 ms for an unknown id or a source whose sample rate is not known (0 or 1).
    AuResult GetPosition(u32 playingId, u32* positionMs, bool extrapolate);
    // Records the buffering of a streamed post this frame: the smallest amount of the frame wins.
    void UpdateBuffering(u32 playingId, u32 amount, u32 status);
    // Start of an audio frame: takes the frame's time stamp (only when there are entries).
    void StampFrame(u32 frame);
    // Number of position entries.
    u32 PositionCount();

private:
    struct SPosition
    {
        u32 playingId;
        i64 stamp;
        const CAuSoundInstance* instance;
        AuSourcePosition position;
    };
    struct SBuffering
    {
        u32 playingId;
        u32 frame;
        u32 amount;
        u32 status;
    };
    SPosition* Find(u32 playingId);
    void RemoveAt(u32 index);

    CCriticalSection m_lock;
    CAuArray<SPosition> m_positions{8};
    CAuArray<SBuffering> m_buffering{1};
    i64 m_frameStamp = 0;
    u32 m_frame = 0;
};

extern CAuPositionRepository* g_auPositionRepository;
} // namespace NZyrEngine
