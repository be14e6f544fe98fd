#include "engine/soundengine/music/midi_clip_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kHeaderBytes = 6;
// The most ticks one move may cover (absurd tempos cannot overflow the tick count).
constexpr f64 kMaxTicksPerMove = 1e12;
// The most events one Advance hands out (a looping clip of dense events cannot flood a frame).
constexpr u32 kMaxEventsPerAdvance = 4096;
} // namespace

AuResult CAuMidiClipReader::Open(const u8* data, u32 size)
{
    m_valid = false;
    m_current = false;
    if (!data || size < kHeaderBytes)
        return kAuFail;
    m_ticksPerQuarter = static_cast<u16>((data[0] << 8) | data[1]);
    if (m_ticksPerQuarter == 0)
        return kAuFail;
    std::memcpy(&m_clipTempo, data + 2, 4);
    m_data = data;
    m_size = size;
    m_first = kHeaderBytes;
    m_tempo = m_clipTempo;
    UpdateConversions();
    m_valid = true;
    Rewind();
    return kAuSuccess;
}

void CAuMidiClipReader::UpdateConversions()
{
    // A tempo that is not a positive number gives no time to the ticks: the clip stands still.
    if (m_tempo > 0.0f && std::isfinite(m_tempo))
    {
        m_msPerTickExact = 60000.0 / (static_cast<f64>(m_ticksPerQuarter) * m_tempo);
        m_msPerTick = static_cast<f32>(m_msPerTickExact);
        m_ticksPerMs = static_cast<f64>(m_ticksPerQuarter) * m_tempo / 60000.0;
    }
    else
    {
        m_msPerTick = 0.0f;
        m_msPerTickExact = 0.0;
        m_ticksPerMs = 0.0;
    }
}

void CAuMidiClipReader::SetTempo(f32 bpm)
{
    if (bpm != 0.0f)
        m_tempo = bpm;
    UpdateConversions();
}

bool CAuMidiClipReader::ReadVarLength(u32* value)
{
    u32 result = 0;
    for (u32 i = 0; i < 4; ++i)
    {
        if (m_next >= m_size)
            return false;
        const u8 byte = m_data[m_next++];
        result = (result << 7) | (byte & 0x7F);
        if (!(byte & 0x80))
        {
            *value = result;
            return true;
        }
    }
    return false;
}

bool CAuMidiClipReader::ReadDelta(u32* delta) { return ReadVarLength(delta); }

bool CAuMidiClipReader::ReadEvent()
{
    m_isChannel = false;
    if (m_next >= m_size)
        return false;
    m_cursor = m_next;
    u8 status = m_data[m_next];
    if (status < 0x80)
    {
        if (m_running == 0)
            return false;
        status = m_running;
    }
    else
    {
        ++m_next;
    }
    if (status < 0xF0)
    {
        const u8 kind = status & 0xF0;
        const u32 bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        if (m_size - m_next < bytes)
            return false;
        m_event[0] = status;
        m_event[1] = m_data[m_next];
        m_event[2] = bytes == 2 ? m_data[m_next + 1] : 0;
        if (kind == 0xB0 && (m_event[1] & 0x80))
            return false;
        m_next += bytes;
        m_running = status;
        m_isChannel = true;
        return true;
    }
    m_running = 0;
    if (status == 0xFF)
    {
        if (m_next >= m_size)
            return false;
        ++m_next;
    }
    else if (status != 0xF0 && status != 0xF7)
    {
        return false;
    }
    u32 length = 0;
    if (!ReadVarLength(&length) || m_size - m_next < length)
        return false;
    m_next += length;
    return true;
}

void CAuMidiClipReader::Rewind()
{
    m_tick = 0;
    m_passStart = 0;
    m_position = 0.0;
    m_index = 0;
    m_running = 0;
    m_next = m_first;
    u32 delta = 0;
    m_current = m_valid && ReadDelta(&delta) && ReadEvent();
    if (m_current)
        m_tick = delta;
}

bool CAuMidiClipReader::Step()
{
    if (!m_current)
        return false;
    u32 delta = 0;
    if (m_next < m_size && ReadDelta(&delta) && ReadEvent())
    {
        m_tick += delta;
        ++m_index;
        return true;
    }
    // Past the last event: a looping clip starts over without a gap in ticks, unless its events take no ticks
    // at all (a pass that adds nothing would go round for ever).
    if (!m_loop || m_next < m_size)
    {
        m_current = false;
        return false;
    }
    if (m_tick == m_passStart)
    {
        m_current = false;
        return false;
    }
    m_passStart = m_tick;
    m_next = m_first;
    m_running = 0;
    if (!ReadDelta(&delta) || !ReadEvent())
    {
        m_current = false;
        return false;
    }
    m_tick += delta;
    m_index = 0;
    return true;
}

AuResult CAuMidiClipReader::Seek(f64 ms)
{
    Rewind();
    if (!m_current)
        return kAuFail;
    m_position = std::min(std::max(0.0, ms * m_ticksPerMs), kMaxTicksPerMove);
    for (u32 guard = 0; m_current && static_cast<f64>(m_tick) < m_position; ++guard)
        if (!Step() || guard > (1u << 16))
            return kAuFail;
    return m_current ? kAuSuccess : kAuFail;
}

void CAuMidiClipReader::Advance(f64 ms, CAuArray<AuMidiClipEvent>& out)
{
    if (!m_current || m_ticksPerMs <= 0.0 || !(ms > 0.0))
        return;
    // The window covers ticks [start, end) of the clip's continuous position; an event's time counts from start.
    const f64 start = m_position;
    const f64 end = start + std::min(ms * m_ticksPerMs, kMaxTicksPerMove);
    m_position = end;
    for (u32 count = 0; m_current && static_cast<f64>(m_tick) < end && count < kMaxEventsPerAdvance; ++count)
    {
        if (m_isChannel)
        {
            if (AuMidiClipEvent* event = out.AddLast())
            {
                u8 kind = m_event[0] & 0xF0;
                if (kind == 0x90 && m_event[2] == 0)
                    kind = 0x80;
                event->kind = kind;
                event->channel = m_event[0] & 0x0F;
                event->data1 = m_event[1];
                event->data2 = m_event[2];
                // Events held back by the cap of the window before come at this window's start.
                event->timeMs = static_cast<f32>(std::max(0.0, static_cast<f64>(m_tick) - start) * m_msPerTickExact);
                event->index = m_index;
            }
        }
        Step();
    }
}
} // namespace NZyrEngine
