#pragma once

#include "base/types.h"
#include "engine/soundengine/lowerengine/midi_note.h"
#include "engine/soundengine/lowerengine/midi_tracker.h"
#include "engine/soundengine/music/midi_clip_reader.h"
#include "engine/soundengine/music/music_context.h"
#include "engine/soundengine/music/music_nodes.h"

namespace NZyrEngine
{
class CAuLoadedBank;

// The node a track's MIDI clips play: property 56 (and the target-is-bus flag) of the track when its flags say it
// sets its own, else of the nearest music ancestor that does, else of the top music ancestor; a note-on plays the
// node on the play's game object at the note's frame, and its note-off stops what it started.
class CAuMusicMidiTarget final : public CAuMidiTarget
{
public:
    CAuMusicMidiTarget(CAuHierarchyNode* node, CAuGameObject* gameObject, u32 playingId)
        : CAuMidiTarget(node, gameObject, 0), m_playingId(playingId)
    {
    }
    AuResult PlayNote(const AuMidiEvent& event, i32 frameOffset, CAuMidiNoteData* data) override;

private:
    u32 m_playingId;
};

// One MIDI clip of a track playing in step with the music: its events, read from the clip's media in the bank, go
// to the target at their frames (divided by the music's speed), a note-on at or past the clip's stop not at all.
// The clip keeps the hierarchy's tempo (the nearest music ancestor with a meter of its own) unless property 55
// says it keeps its own. It is a leaf of the play's context tree under its segment's context: a stop from above
// stops it at its sample of the coming buffer, a pause pauses its target's notes in the note tracker and a resume
// lets them go on; volume factors and parameters do not reach MIDI. The scheduler owns it; the tree holds no
// references on it.
class CAuMusicMidiClip final : public CAuMusicContextLeaf
{
public:
    // A clip of track's source starting startOffset samples into its events, firstOffset samples into the coming
    // window: null when the track names no target, the media is not loaded, the clip cannot be read, its tempo is
    // not a positive number, or its events end before the start.
    static CAuMusicMidiClip* Create(CAuMusicTrackNode* track, const AuMusicTrackSource& source,
                                    CAuGameObject* gameObject, u32 playingId, i32 startOffset, i32 firstOffset);
    ~CAuMusicMidiClip();
    CAuMusicMidiClip(const CAuMusicMidiClip&) = delete;
    CAuMusicMidiClip& operator=(const CAuMusicMidiClip&) = delete;

    // Reads the events of the coming window of advance music samples into queue at output frames (/ speed).
    void Collect(u32 advance, f32 speed, CAuMidiEventQueue& queue);
    // Stops the clip offset music samples into the coming window (0: at once).
    void StopAt(i32 offset);
    bool Stopped() const { return m_stopped; }
    CAuMusicMidiTarget* Target() const { return m_target; }
    // The note tracker that pauses and resumes the target's notes (the play's MIDI clock).
    void SetTracker(CAuMidiNoteTracker* tracker) { m_tracker = tracker; }

    // The leaf's side: offsets are music samples of the coming buffer.
    void StopAtOffset(u32 offset) override { OnStopped(offset); }
    void OnFrameEnd() override {}
    void OnStopped(u32 offset) override;
    void OnPaused() override;
    void OnResumed() override;
    void OnVolumeChanged(const void* key, f32 value) override { (void)key, (void)value; }
    void OnParameterChanged(u32 id, f32 value) override { (void)id, (void)value; }
    void AddRef() override {}
    void Release() override {}

    // The target node id and bus flag of a track (id 0: none).
    static u32 ResolveTarget(const CAuMusicTrackNode& track, bool* isBus);
    // The tempo a track's clips follow (0: their own).
    static f32 HierarchyTempo(const CAuMusicTrackNode& track);

    // Use Create.
    CAuMusicMidiClip() = default;

private:
    CAuMidiClipReader m_reader;
    CAuMusicMidiTarget* m_target = nullptr;
    CAuMidiNoteTracker* m_tracker = nullptr;
    CAuLoadedBank* m_bank = nullptr;
    u32 m_mediaId = 0;
    i32 m_firstOffset = 0;
    i32 m_stopOffset = -1;
    bool m_stopped = false;
    bool m_first = true;
};
} // namespace NZyrEngine
