// MIDI clip reading: tick conversions, events in time, running status, loops and the clip's end at a bad event.

#include "engine/soundengine/music/midi_clip_reader.h"
#include "engine/soundengine/tests/pool_fixture.h"
#include "tools/bank_writer/music_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;

class MidiClip : public AuPoolFixture
{
protected:
    std::vector<AuMidiClipEvent> Advance(f64 ms)
    {
        CAuArray<AuMidiClipEvent> out{8};
        m_reader.Advance(ms, out);
        std::vector<AuMidiClipEvent> events(out.begin(), out.end());
        out.Term();
        return events;
    }
    CAuMidiClipReader m_reader;
    std::vector<u8> m_clip;
};

TEST_F(MidiClip, TicksFollowTheClipTempoOrTheHierarchys)
{
    m_clip = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100});
    ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
    EXPECT_NEAR(m_reader.MsPerTick(), 1.041667f, 1e-5f);
    m_reader.SetTempo(60.0f);
    EXPECT_NEAR(m_reader.MsPerTick(), 2.083333f, 1e-5f);
    // A tempo of 0 keeps the clip's (here 60, set above).
    m_reader.SetTempo(0.0f);
    EXPECT_NEAR(m_reader.MsPerTick(), 2.083333f, 1e-5f);
}

TEST_F(MidiClip, UnusableHeadersAreRefused)
{
    const std::vector<std::vector<u8>> clips = {{}, {0x01, 0xE0, 0, 0}, BW::MidiClip(0, 120.0f, {0x00, 0x90, 1, 1})};
    for (const auto& clip : clips)
        EXPECT_EQ(m_reader.Open(clip.data(), static_cast<u32>(clip.size())), kAuFail);
}

TEST_F(MidiClip, EventsComeAtTheirTimesWithRunningStatus)
{
    // 480 ticks per quarter at 120 bpm: 0.96 ticks per ms. Note on at 0, a running-status note on at 480 ticks
    // (500 ms), a meta event skipped, a note-on of velocity 0 (a note-off) at 960 ticks.
    m_clip = BW::MidiClip(480, 120.0f,
                          {0x00, 0x91, 60, 100, 0x83, 0x60, 64, 90, 0x00, 0xFF, 0x01, 0x02, 'h', 'i', 0x83, 0x60, 0x91,
                           60, 0x00});
    ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
    std::vector<AuMidiClipEvent> events = Advance(100.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 0x90);
    EXPECT_EQ(events[0].channel, 1);
    EXPECT_EQ(events[0].data1, 60);
    EXPECT_FLOAT_EQ(events[0].timeMs, 0.0f);
    events = Advance(450.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data1, 64);
    EXPECT_NEAR(events[0].timeMs, 400.0f, 0.01f);
    events = Advance(500.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 0x80);
    EXPECT_NEAR(events[0].timeMs, 450.0f, 0.01f);
    EXPECT_TRUE(m_reader.Ended());
}

TEST_F(MidiClip, SeekSkipsTheEarlierEventsAndFailsPastTheEnd)
{
    m_clip = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0});
    ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
    ASSERT_EQ(m_reader.Seek(250.0), kAuSuccess);
    const std::vector<AuMidiClipEvent> events = Advance(300.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 0x80);
    EXPECT_NEAR(events[0].timeMs, 250.0f, 0.01f);
    EXPECT_EQ(m_reader.Seek(600.0), kAuFail);
}

TEST_F(MidiClip, ALoopingClipStartsOverWithoutAGapAndAZeroTickLoopEnds)
{
    m_clip = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0});
    ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
    m_reader.SetLoop(true);
    const std::vector<AuMidiClipEvent> events = Advance(1100.0);
    // On at 0, off at 500 ms and, looping, on again at 500, off at 1,000 and on at 1,000 ms.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].kind, 0x90);
    EXPECT_NEAR(events[2].timeMs, 500.0f, 0.01f);
    EXPECT_EQ(events[3].kind, 0x80);
    EXPECT_NEAR(events[3].timeMs, 1000.0f, 0.01f);
    EXPECT_NEAR(events[4].timeMs, 1000.0f, 0.01f);
    // Events that take no ticks at all: the loop stops instead of going round for ever.
    m_clip = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x00, 0x80, 60, 0});
    ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
    m_reader.SetLoop(true);
    EXPECT_LE(Advance(10.0).size(), 4u);
    EXPECT_TRUE(m_reader.Ended());
}

TEST_F(MidiClip, AClipEndsAtItsFirstBadEvent)
{
    const std::vector<std::vector<u8>> bodies = {
        {0x00, 0x90, 60, 100, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x90, 1, 1}, // a five-byte delta
        {0x00, 0x90, 60, 100, 0x00, 0xB0, 0x80, 1},                      // a controller number with bit 7
        {0x00, 0x90, 60, 100, 0x00, 0xF4, 0x00, 0x90, 1, 1},             // an unknown system status
        {0x00, 0x90, 60, 100, 0x00, 0xF0, 0x7F, 1},                      // a system exclusive past the end
        {0x00, 0x90, 60, 100, 0x00, 0x90, 61},                           // a message cut short
        {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 40, 1},      // running status after a meta event
    };
    for (const auto& body : bodies)
    {
        m_clip = BW::MidiClip(96, 120.0f, body);
        ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
        EXPECT_EQ(Advance(5000.0).size(), 1u);
        EXPECT_TRUE(m_reader.Ended());
    }
}

TEST_F(MidiClip, ATempoThatIsNotPositiveStandsStill)
{
    for (f32 tempo : {0.0f, -120.0f, std::numeric_limits<f32>::quiet_NaN()})
    {
        m_clip = BW::MidiClip(480, tempo, {0x00, 0x90, 60, 100});
        ASSERT_EQ(m_reader.Open(m_clip.data(), static_cast<u32>(m_clip.size())), kAuSuccess);
        EXPECT_EQ(m_reader.MsPerTick(), 0.0f);
        EXPECT_TRUE(Advance(1000.0).empty());
    }
}
} // namespace
} // namespace NZyrEngine
