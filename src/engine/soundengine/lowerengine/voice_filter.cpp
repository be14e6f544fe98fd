/*
 * Maps filter values to cut-offs, cut-offs to biquad coefficients, and runs a voice's low-pass and
 * then high-pass stage in place. Setting a value only records a target; the next Process call
 * picks it up for each stage and snaps to it, starts a stepped move or bypasses the stage. A move
 * may span several buffers, its progress being held in the stage's AuFilterControl between calls.
 * Init has to come before Process, since it allocates the channel states and sizes the sub-block
 * of a step.
 */
#include "engine/soundengine/lowerengine/voice_filter.h"

#include "engine/soundengine/core/curve.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kBypassValue = 0.1f;
constexpr u16 kSteps = 8;
constexpr i8 kTailBuffers = 4;

AuFilterControl StartingControl() { return {0.0f, 0.0f, kSteps, 0, 1, 1, 1}; }
} // namespace

f32 AuLowPassValueToCutoff(f32 value, u32 rate)
{
    // Above 30 the fast power's exponent bits are formed at once, in double precision, so the curve keeps its
    // resolution (single precision would step by 128 units of the pattern); values past 100 are held there.
    f32 fc = 16.797443f;
    // The two curves meet near 7 kHz: at 30 the exponent offset is 70 x 1042939.94, or 8.70 units
    // of 2^23, and 16.797 x 2^8.70 is about 7,000.
    if (value < 30.0f)
        fc = (30.0f - value) * 433.33334f + 7000.0f;
    else if (value < 100.0f)
        fc *= AuFastPow10FromBits(static_cast<i64>((100.0 - value) * 1042939.94 + 1065353216.0));
    else
        fc *= AuFastPow10FromBits(1065353216);
    // Design takes tan(pi x cut-off / rate), which diverges at half the rate, so the cap holds the
    // angle to 0.45 pi. At a rate of 24,000 Hz, value 0 gives 10,800 Hz instead of 20,000.
    const f32 limit = 0.45f * static_cast<f32>(rate);
    return fc < limit ? fc : limit;
}

f32 AuHighPassValueToCutoff(f32 value, u32 rate) { return AuLowPassValueToCutoff(100.0f - value, rate); }

CAuVoiceFilter::CAuVoiceFilter()
{
    m_lowControl = StartingControl();
    m_highControl = StartingControl();
}

AuResult CAuVoiceFilter::Init(AuChannelLayout layout, u32 rate, CAuPluginAllocator& allocator)
{
    m_layout = layout;
    m_rate = rate ? rate : 48000;
    // The division rounds down: 44,100 Hz gives 117 frames. Below 375 Hz it gives 0, with which
    // the sub-block loop in ProcessStage would never advance, hence the floor of 1.
    m_subBlock = m_rate * 128 / 48000;
    if (m_subBlock == 0)
        m_subBlock = 1;
    m_lowControl = StartingControl();
    m_highControl = StartingControl();
    const u32 channels = AuLayoutChannels(layout);
    if (m_lowPass.AllocChannelStates(allocator, channels) != kAuSuccess ||
        m_highPass.AllocChannelStates(allocator, channels) != kAuSuccess)
    {
        Term(allocator);
        return kAuFail;
    }
    return kAuSuccess;
}

void CAuVoiceFilter::Term(CAuPluginAllocator& allocator)
{
    m_lowPass.FreeChannelStates(allocator);
    m_highPass.FreeChannelStates(allocator);
}

void CAuVoiceFilter::Reset()
{
    m_lowControl.first = 1;
    m_highControl.first = 1;
    m_lowPass.ResetStates();
    m_highPass.ResetStates();
}

void CAuVoiceFilter::SetValue(AuFilterControl& control, f32 value)
{
    if (!(value == value))
        value = 0.0f;
    // Setting the same target again leaves a move in progress undisturbed.
    if (value == control.target)
        return;
    // Rebases current to where the move stands, which needs the old target: at step 4 of a move
    // from 0 to 40 it becomes 20, and at step 8 it becomes 40.
    control.current += (control.target - control.current) * 0.125f * static_cast<f32>(control.step);
    control.target = value;
    control.changed = 1;
}

void CAuVoiceFilter::Design(bool lowPass, f32 value)
{
    const f32 rate = static_cast<f32>(m_rate);
    if (lowPass)
    {
        const f32 c = 1.0f / std::tan(AuLowPassValueToCutoff(value, m_rate) / rate * 3.1415927f);
        const f32 k = 1.0f / (c * 1.4142135f + 1.0f + c * c);
        m_lowPass.SetCoefficients(k, 2.0f * k, k, (1.0f - c * c) * 2.0f * k, (1.0f - c * 1.4142135f + c * c) * k);
        return;
    }
    const f32 t = std::tan(AuHighPassValueToCutoff(value, m_rate) / rate * 3.1415927f);
    const f32 k = 1.0f / (t * t + 1.0f + t * 1.4142135f);
    m_highPass.SetCoefficients(k, -2.0f * k, k, 2.0f * k * (t * t - 1.0f), (t * t + 1.0f - t * 1.4142135f) * k);
}

void CAuVoiceFilter::ProcessStage(bool lowPass, AuPluginBuffer& buffer)
{
    AuFilterControl& control = lowPass ? m_lowControl : m_highControl;
    CAuBiquadFilter& filter = lowPass ? m_lowPass : m_highPass;
    if (control.changed)
    {
        control.changed = 0;
        if (control.first)
        {
            control.current = control.target;
            control.step = kSteps;
            control.first = 0;
            control.bypassed = control.current <= kBypassValue;
            if (!control.bypassed)
            {
                control.countdown = 0;
                Design(lowPass, control.current);
            }
        }
        else
        {
            // Step 8 on bypass makes the next rebase in SetValue start from this target, although
            // current was not updated here.
            control.bypassed = control.current <= kBypassValue && control.target <= kBypassValue;
            if (!control.bypassed)
                control.countdown = 0;
            control.step = control.bypassed ? kSteps : 0;
        }
    }

    const u32 frames = buffer.validFrames;
    const u32 channels = buffer.Channels();
    if (control.bypassed)
    {
        // Primed history: coming back starts from the signal as it was, not from silence.
        if (frames >= 2)
            for (u32 c = 0; c < channels && c < filter.ChannelStateCount(); ++c)
            {
                const f32* plane = buffer.Plane(c);
                filter.SetChannelState(c, {plane[frames - 1], plane[frames - 2], plane[frames - 1], plane[frames - 2]});
            }
        return;
    }
    if (control.step >= kSteps)
    {
        for (u32 c = 0; c < channels; ++c)
            filter.ProcessChannel(buffer.Plane(c), frames, c);
        // The fourth steady buffer after the move is still filtered, then the stage is bypassed.
        if (control.countdown > 0 && --control.countdown == 0)
            control.bypassed = 1;
        return;
    }
    // current keeps the move's starting value until step 8, so a short buffer leaves the rest to
    // the next call: 512 frames at 48 kHz take a move from 0 to 40 as far as 20.
    const f32 start = control.current;
    const f32 delta = control.target - control.current;
    for (u32 at = 0; at < frames; at += m_subBlock)
    {
        if (control.step < kSteps)
        {
            ++control.step;
            Design(lowPass, start + delta * static_cast<f32>(control.step) * 0.125f);
        }
        const u32 chunk = frames - at < m_subBlock ? frames - at : m_subBlock;
        for (u32 c = 0; c < channels; ++c)
            filter.ProcessChannel(buffer.Plane(c) + at, chunk, c);
    }
    if (control.step >= kSteps)
    {
        control.current = control.target;
        if (control.current <= kBypassValue)
            control.countdown = kTailBuffers;
    }
}

void CAuVoiceFilter::Process(AuPluginBuffer& buffer)
{
    ProcessStage(true, buffer);
    ProcessStage(false, buffer);
}
} // namespace NZyrEngine
