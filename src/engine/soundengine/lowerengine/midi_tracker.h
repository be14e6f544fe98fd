#pragma once

#include "engine/soundengine/lowerengine/midi_note.h"

namespace NZyrEngine
{
class CAuMidiEventQueue;

// Keeps, per receiving node, the MIDI events still in flight (sorted by frame offset), the sustain pedal of each
// channel, and the note-offs whose notes still have instances; turns control changes and pitch bend into MIDI
// game parameters. Post takes one event, Advance moves every record on by one buffer.
//
// A note-off is kept only when it pairs with an earlier sounding note-on of its node (then it carries that note's
// data); while the sustain pedal of its channel is down it is held back. Controllers: change n sets parameter
// n + 1 (64 also moves the pedal at 64), 121 resets the pedal and parameters 1-133, 120 and 123 first send
// note-offs to the channel's sounding notes; pitch bend sets parameter 131 to (high x 128 + low) / 128.
class CAuMidiNoteTracker
{
public:
    static constexpr u32 kPitchBendParameter = 131;
    static constexpr u32 kLastMidiParameter = 133;

    explicit CAuMidiNoteTracker(u32 framesPerBuffer) : m_framesPerBuffer(framesPerBuffer) {}
    virtual ~CAuMidiNoteTracker();
    CAuMidiNoteTracker(const CAuMidiNoteTracker&) = delete;
    CAuMidiNoteTracker& operator=(const CAuMidiNoteTracker&) = delete;

    // The last instance of a note has gone.
    virtual void OnNoteDataFinished(CAuMidiNoteData* /*data*/) {}
    // The first event of a context is about to be posted.
    virtual void OnContextStarting(CAuMidiTarget* /*target*/, const AuMidiEvent& /*event*/) {}

    // One event to the target's node at a frame offset: 1; 52 when the record or its note data can't be made.
    // generated: a note-off the tracker made itself, which pairs only with the same target's notes.
    AuResult Post(CAuMidiTarget* target, const AuMidiEvent& event, i32 frameOffset, bool generated);
    // Moves every record on by frames (0: handles what is due without counting down).
    void Advance(u32 frames);
    // A stopped target: pedals up, every sounding note of the target ended at once, its held notes stopped.
    void Silence(CAuMidiTarget* target);
    // Note-offs for the target's sounding notes whose offset is below bound, on channel (0xFF: every channel).
    void NoteOffs(CAuMidiTarget* target, i32 bound, u8 channel);
    // Pauses or resumes every note of the target.
    void Pause(CAuMidiTarget* target);
    void Resume(CAuMidiTarget* target);

    // The sustain pedal bits (one per channel) at a node; 0 for a node without records.
    u16 SustainMask(const CAuHierarchyNode* node) const;
    // Records at the node, and note-offs held for their instances.
    u32 RecordCount(const CAuHierarchyNode* node) const;
    u32 HeldCount() const;

private:
    struct SNodeEntry
    {
        CAuHierarchyNode* node;
        CAuMidiNote* head;
        u16 sustain;
    };
    SNodeEntry* FindEntry(const CAuHierarchyNode* node);
    void ApplyController(SNodeEntry& entry, const CAuMidiNote& record);
    void StopHeld(CAuMidiTarget* target);

    u32 m_framesPerBuffer;
    CAuArray<SNodeEntry> m_entries{4};
    CAuMidiNote* m_held = nullptr;
};

// MIDI events waiting for their frame, sorted by offset: at one offset, events marked first go before the rest,
// and events not marked stopped before stopped ones; otherwise in arrival order. Only channel messages of targets
// that are not muted are queued. Dispatch posts them all to a tracker, in order, then advances it.
class CAuMidiEventQueue
{
public:
    ~CAuMidiEventQueue();
    // Queues an event: 1; 31 for a message that is not a channel message or a muted target (nothing queued); 52.
    AuResult Insert(CAuMidiTarget* target, const AuMidiEvent& event, u32 frameOffset, bool stopped, bool first);
    void Dispatch(CAuMidiNoteTracker& tracker, u32 frames);
    u32 Count() const { return m_count; }

private:
    struct SQueued
    {
        CAuMidiTarget* target;
        AuMidiEvent event;
        u32 frameOffset;
        bool stopped;
        bool first;
        SQueued* next;
    };
    SQueued* m_head = nullptr;
    u32 m_count = 0;
};
} // namespace NZyrEngine
