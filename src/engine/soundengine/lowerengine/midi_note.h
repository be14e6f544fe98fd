#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuHierarchyNode;
class CAuMidiNoteTracker;
class CAuSoundInstance;

// One MIDI channel message: its type (0x80 note-off, 0x90 note-on, 0xA0 aftertouch, 0xB0 control change, 0xE0
// pitch bend, ...), channel (0-15) and two data bytes (note or controller, velocity or value; a bend's low then
// high 7 bits).
struct AuMidiEvent
{
    u8 type;
    u8 channel;
    u8 data1;
    u8 data2;

    bool IsNoteOn() const { return type == 0x90 && data2 > 0; }
    // A note-off, or a note-on of velocity 0.
    bool IsNoteOff() const { return type == 0x80 || (type == 0x90 && data2 == 0); }
    bool IsNoteEvent() const { return type == 0x80 || type == 0x90 || type == 0xA0; }
};

// What a sounding note started: the playing instances (state 2 takes its note-offs itself, 3 is stopped by the
// note-off) and the tracker to tell when the last of them is gone. Shared by the note-on record and the note-off
// paired with it; reference counted, from the default pool.
class CAuMidiNoteData
{
public:
    static constexpr u8 kTakesNoteOff = 2;
    static constexpr u8 kStoppedByNoteOff = 3;
    struct SInstance
    {
        u8 state;
        CAuSoundInstance* instance;
    };

    CAuMidiNoteData(const AuMidiEvent& noteOn, CAuGameObject* gameObject);
    ~CAuMidiNoteData() { m_instances.Term(); }
    CAuMidiNoteData(const CAuMidiNoteData&) = delete;
    CAuMidiNoteData& operator=(const CAuMidiNoteData&) = delete;
    void AddRef() { ++m_refs; }
    // Drops a reference; the last one frees the data.
    void Release();
    // Records an instance the note started: 1, or 52.
    AuResult AddInstance(CAuSoundInstance* instance, u8 state);
    // Forgets an ended instance: 1; when none is left, the tracker (if set) is told the note has finished.
    AuResult RemoveInstance(CAuSoundInstance* instance);

    const AuMidiEvent& NoteOn() const { return m_noteOn; }
    CAuGameObject* GameObject() const { return m_gameObject; }
    CAuArray<SInstance>& Instances() { return m_instances; }
    void SetTracker(CAuMidiNoteTracker* tracker) { m_tracker = tracker; }

private:
    i32 m_refs = 1;
    AuMidiEvent m_noteOn;
    CAuGameObject* m_gameObject;
    CAuMidiNoteTracker* m_tracker = nullptr;
    CAuArray<SInstance> m_instances{4};
};

// A MIDI target: one node played on one game object with one set of post parameters. Events for a muted target
// are not queued. Playing a note is the derived target's (the node's play request); the base plays nothing.
class CAuMidiTarget
{
public:
    CAuMidiTarget(CAuHierarchyNode* node, CAuGameObject* gameObject, u32 targetValue);
    virtual ~CAuMidiTarget();
    CAuMidiTarget(const CAuMidiTarget&) = delete;
    CAuMidiTarget& operator=(const CAuMidiTarget&) = delete;

    void AddRef() { ++m_refs; }
    // Drops a reference; the last one deletes the target.
    void Release();

    // Whether the target has something to play notes on.
    virtual bool CanPlay() const { return m_node != nullptr; }
    // Plays the note-on at frame offset (within the coming buffers), recording what it starts in data: 1 or the
    // failure.
    virtual AuResult PlayNote(const AuMidiEvent& event, i32 frameOffset, CAuMidiNoteData* data);
    // A note-off for an instance that takes its note-offs itself (its envelopes release).
    virtual void InstanceNoteOff(CAuSoundInstance* instance, i32 frameOffset);
    // Sets MIDI game parameter id (1-133) for the target's game object, its target value, the channel and the
    // note (255 for events that are not notes); reset restores the parameter's value below that scope.
    virtual void SetMidiParameter(u32 id, f32 value, u8 channel, u8 note);
    virtual void ResetMidiParameter(u32 id, u8 channel);

    CAuHierarchyNode* Node() const { return m_node; }
    CAuGameObject* GameObject() const { return m_gameObject; }
    u32 TargetValue() const { return m_targetValue; }
    bool muted = false;
    // Note-offs stop the note's instances at once (else they get the note-off themselves).
    bool stopOnNoteOff = true;

private:
    i32 m_refs = 1;
    CAuHierarchyNode* m_node;
    CAuGameObject* m_gameObject;
    u32 m_targetValue;
};

// One queued MIDI event in flight at a node: the target it came through, the event, the frame offset counted
// down buffer by buffer, and flags: started (bit 0), the offset fell inside a buffer (bit 1), ended (bit 2). A
// sounding note-on owns new note data; a note-off paired with it shares that data.
class CAuMidiNote
{
public:
    static constexpr u8 kStarted = 1;
    static constexpr u8 kReached = 2;
    static constexpr u8 kEnded = 4;

    explicit CAuMidiNote(CAuMidiTarget* target);
    // Stores the event and offset: a sounding note-on makes its note data (false when that fails), a note-off is
    // marked ended, anything else has nothing to do.
    bool SetEvent(const AuMidiEvent& event, i32 frameOffset);
    // Pairs with an earlier record of the same channel and note that has not ended: a note-off takes a sounding
    // note-on's velocity and data and ends it; a note-on or aftertouch reopens it. False when they don't pair.
    bool PairWith(CAuMidiNote& earlier);
    // One buffer of frames: plays or handles the note once its offset falls inside the buffer (when enabled), then
    // counts the offset down. True when the record can go.
    bool Update(u32 frames, u32 framesPerBuffer, bool enabled);
    // Stops, pauses or resumes every instance of the note at once.
    void StopAll();
    void PauseAll();
    void ResumeAll();
    void AddRef() { ++m_refs; }
    void Release();

    const AuMidiEvent& Event() const { return m_event; }
    i32 FrameOffset() const { return m_frameOffset; }
    void SetFrameOffset(i32 offset) { m_frameOffset = offset; }
    u8 Flags() const { return m_flags; }
    CAuMidiNoteData* Data() const { return m_data; }
    CAuMidiTarget* Target() const { return m_target; }
    CAuMidiNote* next = nullptr;

private:
    void HandleNoteOff();

    i32 m_refs = 1;
    CAuMidiNoteData* m_data = nullptr;
    CAuMidiTarget* m_target;
    AuMidiEvent m_event{0, 0xFF, 0, 0};
    i32 m_frameOffset = 0;
    u8 m_flags = 0;
};
} // namespace NZyrEngine
