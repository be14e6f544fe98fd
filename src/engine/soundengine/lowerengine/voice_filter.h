#pragma once

#include "engine/soundengine/lowerengine/biquad_filter.h"

namespace NZyrEngine
{
// The state of one filter stage of a voice: the value in use, the value it moves to, the step of the move (0-8,
// 8 finished), the buffers still filtered after the value fell to 0.1 or below, and whether the target changed,
// the next buffer is the first, and the stage is bypassed.
struct AuFilterControl
{
    f32 current;
    f32 target;
    u16 step;
    i8 countdown;
    u8 changed;
    u8 first;
    u8 bypassed;
};

// Cut-off in Hz of a low-pass value (0-100) at rate Hz: 20 kHz at 0 falling linearly to 7 kHz at 30, then
// exponentially to 16.8 Hz at 100, never above 0.45 x rate. The high-pass cut-off of v is this of 100 - v.
f32 AuLowPassValueToCutoff(f32 value, u32 rate);
f32 AuHighPassValueToCutoff(f32 value, u32 rate);

// A voice's low-pass then high-pass stage, second-order Butterworth each, driven by values from 0 to 100. A new
// value is reached in 8 steps, one per sub-block of rate x 128 / 48,000 frames, the coefficients recomputed at
// each step. A stage at 0.1 or below is bypassed 4 buffers after it got there (at once when it was there already),
// keeping its history primed with the last two samples so that it comes back without a click.
class CAuVoiceFilter
{
public:
    CAuVoiceFilter();

    // Prepares both stages for the layout's channels at rate Hz, values 0 taken on the first buffer: 1, or 2 when
    // the states can't be allocated (nothing kept).
    AuResult Init(AuChannelLayout layout, u32 rate, CAuPluginAllocator& allocator);
    // Frees the states.
    void Term(CAuPluginAllocator& allocator);
    // The next buffer is taken as the first again, with cleared history (virtual voices, seeks).
    void Reset();
    // Sets a stage's value (0-100) for the next buffer.
    void SetLowPass(f32 value) { SetValue(m_lowControl, value); }
    void SetHighPass(f32 value) { SetValue(m_highControl, value); }
    // Filters the buffer's valid frames of every channel in place, low-pass first.
    void Process(AuPluginBuffer& buffer);

    const AuFilterControl& LowPassControl() const { return m_lowControl; }
    const AuFilterControl& HighPassControl() const { return m_highControl; }
    const CAuBiquadFilter& LowPass() const { return m_lowPass; }
    const CAuBiquadFilter& HighPass() const { return m_highPass; }

private:
    static void SetValue(AuFilterControl& control, f32 value);
    void Design(bool lowPass, f32 value);
    void ProcessStage(bool lowPass, AuPluginBuffer& buffer);

    CAuBiquadFilter m_lowPass;
    CAuBiquadFilter m_highPass;
    AuFilterControl m_lowControl{};
    AuFilterControl m_highControl{};
    AuChannelLayout m_layout = 0;
    u32 m_rate = 48000;
    u32 m_subBlock = 128;
};
} // namespace NZyrEngine
