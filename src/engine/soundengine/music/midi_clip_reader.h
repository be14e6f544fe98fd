#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// One channel message collected from a clip: status kind (high nibble; a note-on of velocity 0 is a note-off),
// channel, two data bytes, its time in ms from the start of the collection window, and its index in the clip.
struct AuMidiClipEvent
{
    u8 kind;
    u8 channel;
    u8 data1;
    u8 data2;
    f32 timeMs;
    u32 index;
};

// Reads a MIDI clip in place: a u16 big-endian ticks per quarter note (0: unusable), an f32 little-endian tempo in
// beats per minute, then events as in a standard MIDI file's track (variable-length deltas, running status, system
// exclusive and meta events skipped). The clip ends at the first event it cannot read: a delta longer than four
// bytes, a controller number with bit 7, an unknown system status, or an event past the end. Only the bytes
// given to Open are ever read.
class CAuMidiClipReader
{
public:
    // 1, or 2 for a header that is short or has 0 ticks per quarter note.
    AuResult Open(const u8* data, u32 size);
    // A non-zero tempo replaces the clip's own.
    void SetTempo(f32 bpm);
    // Rewinds and skips the events before ms: 1, or 2 when the events end first (or after 65,536 of them: a seek
    // never holds the audio thread long).
    AuResult Seek(f64 ms);
    // Moves the clip on by ms, appending the channel messages that fall before the new position, each with its
    // time from the window's start (the fraction of a tick carried from the window before included).
    void Advance(f64 ms, CAuArray<AuMidiClipEvent>& out);
    void SetLoop(bool loop) { m_loop = loop; }
    void Rewind();

    f32 MsPerTick() const { return m_msPerTick; }
    f32 Tempo() const { return m_tempo; }
    u16 TicksPerQuarter() const { return m_ticksPerQuarter; }
    bool Valid() const { return m_valid; }
    // Whether the clip has run out of events (a looping clip never does unless it holds none).
    bool Ended() const { return !m_current; }

private:
    // Reads the event at m_cursor (its delta already read): false when the clip ends here.
    bool ReadEvent();
    // Moves to the next event, reading its delta and adding it to the current tick: false at the end.
    bool Step();
    bool ReadDelta(u32* delta);
    bool ReadVarLength(u32* value);
    void UpdateConversions();

    const u8* m_data = nullptr;
    u32 m_size = 0;
    u32 m_first = 0;  // offset of the first event's delta
    u32 m_cursor = 0; // offset of the current event's bytes
    u32 m_next = 0;   // offset just past the current event
    bool m_current = false;
    bool m_valid = false;
    bool m_loop = false;
    u16 m_ticksPerQuarter = 0;
    f32 m_clipTempo = 0.0f;
    f32 m_tempo = 0.0f;
    f32 m_msPerTick = 0.0f;
    f64 m_ticksPerMs = 0.0;
    f64 m_msPerTickExact = 0.0;
    i64 m_tick = 0;
    i64 m_passStart = 0; // the tick at which the current pass began
    f64 m_position = 0.0; // where the clip stands, in ticks with their fraction
    u32 m_index = 0;
    u8 m_running = 0;
    u8 m_event[3] = {};
    bool m_isChannel = false;
};
} // namespace NZyrEngine
