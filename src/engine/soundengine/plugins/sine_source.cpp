/*
 * Synthesises a sine into a buffer's first plane and copies it to the others. Init takes the
 * host's parameters, or its own defaults, and derives the phase step and the frames per loop pass.
 * Setters store values and raise change bits; the next Produce turns these into a new step or
 * length, asks Advance how many frames remain, then generates, applies the gain and copies.
 * SkipTime goes through Advance too but writes no samples, so both share the position that decides
 * when the sound ends.
 */
#include "engine/soundengine/plugins/sine_source.h"

#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/source_common.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kSineTwoPi = 6.2831855f;
constexpr f32 kPiWrap = 3.1415925f;

// One subtraction is enough: callers add a step below 2 pi to a phase below pi, so x stays under 3
// pi.
f32 Wrap(f32 x) { return x >= kPiWrap ? x - kSineTwoPi : x; }

// The step per sample in [0, 2 pi): any frequency (negative or far above the rate) folds to the same tone.
f32 PhaseIncrement(f32 frequency, u32 sampleRate)
{
    if (sampleRate == 0 || !std::isfinite(frequency))
        return 0.0f;
    // fmod keeps the dividend's sign. At a rate of 48000, 49000 Hz gives the step of 1000 Hz,
    // while -1000 Hz gives a negative step that is then lifted to that of 47000 Hz.
    f32 increment = std::fmod(frequency * kSineTwoPi / static_cast<f32>(sampleRate), kSineTwoPi);
    if (increment < 0.0f)
        increment += kSineTwoPi;
    // Adding a turn to a tiny negative step can round to exactly 2 pi, and an overflowed product
    // leaves NaN; both fail this test and give 0.
    return increment < kSineTwoPi ? increment : 0.0f;
}
} // namespace

void CAuSineSourceParams::SetDefaults()
{
    frequency = 440.0f;
    gain = AuDbToGain(-12.0f);
    duration = 1.0f;
    channelMask = kAuSpeakerCentre;
    changes = 0xFF;
}

AuResult CAuSineSourceParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value || id > 3 || size < 4)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(value);
    switch (id)
    {
    case 0: frequency = AuReadBlockF32(p); break;
    case 1: gain = AuDbToGain(AuReadBlockF32(p)); break;
    case 2: duration = AuReadBlockF32(p); break;
    default: std::memcpy(&channelMask, p, 4); break;
    }
    // Ids and change bits must stay in step: id 2 sets 4, which is kDurationChanged.
    changes |= static_cast<u8>(1u << id);
    return kAuSuccess;
}

AuResult CAuSineSourceParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuSineBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    frequency = AuReadBlockF32(p);
    gain = AuDbToGain(AuReadBlockF32(p + 4));
    duration = AuReadBlockF32(p + 8);
    std::memcpy(&channelMask, p + 12, 4);
    changes = 0xFF;
    return kAuSuccess;
}

void AuGenerateSine(f32* phase, f32 increment, f32* samples, u32 n)
{
    f32 lane[4];
    lane[0] = *phase;
    // The lanes hold the phases of four neighbouring samples, one increment apart, and later move
    // by four increments together.
    for (int g = 1; g < 4; ++g)
        lane[g] = Wrap(lane[g - 1] + increment);
    // Below half the rate one subtraction keeps the step under a turn; above it the remainder does.
    f32 groupStep = 4.0f * increment;
    if (groupStep >= kSineTwoPi)
        groupStep -= kSineTwoPi;
    if (groupStep >= kSineTwoPi)
        groupStep = std::fmod(groupStep, kSineTwoPi);
    for (u32 i = 0; i < n; i += 4)
    {
        // The lanes advance by whole groups, so the next call joins on exactly when n is a
        // multiple of four.
        for (u32 g = 0; g < 4 && i + g < n; ++g)
        {
            const f32 x = lane[g];
            const f32 x2 = x * x;
            samples[i + g] = x * (1.0f + x2 * (-0.16652186f + x2 * (0.008199913f - 0.00016147594f * x2)));
        }
        for (f32& x : lane)
            x = Wrap(x + groupStep);
    }
    *phase = lane[0];
}

AuResult CAuSineSource::Init(CAuPluginAllocator& /*allocator*/, CAuSourcePluginContext* context,
                             CAuPluginParams* params, AuPcmFormat* format)
{
    m_defaults.SetDefaults();
    m_params = params ? static_cast<CAuSineSourceParams*>(params) : &m_defaults;
    format->layout = AuSynthLayout(m_params->channelMask);
    // Starting at the target gain lets the first buffer play without a ramp.
    m_previousGain = m_params->gain;
    m_loopCount = context ? context->GetLoopCount() : 1;
    m_sampleRate = format->sampleRate;
    m_position = 0;
    m_phase = 0.0f;
    UpdateIterationLength();
    m_increment = PhaseIncrement(m_params->frequency, m_sampleRate);
    m_params->changes = 0;
    return kAuSuccess;
}

void CAuSineSource::UpdateIterationLength()
{
    // Rounding up fits the generator's groups: 441 frames become 444. Above 0xFFFFFFFC, adding 3
    // would wrap to a tiny length, so the largest multiple of four is used.
    const u32 frames = AuFramesOfSeconds(m_sampleRate, m_params->duration);
    m_framesPerIteration = frames <= 0xFFFFFFFCu ? (frames + 3) & ~3u : 0xFFFFFFFCu;
}

AuResult CAuSineSource::Term(CAuPluginAllocator& allocator)
{
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuSineSource::Reset()
{
    m_position = 0;
    return kAuSuccess;
}

AuResult CAuSineSource::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeSource, 1, 0};
    return kAuSuccess;
}

f32 CAuSineSource::DurationMs() const
{
    if (m_sampleRate == 0)
        return 0.0f;
    // Two passes of 48000 frames at 48000 Hz give 2000 ms; a loop count of 0, which Advance treats
    // as endless, gives 0.
    return static_cast<f32>(m_loopCount) * static_cast<f32>(m_framesPerIteration) / static_cast<f32>(m_sampleRate) *
           1000.0f;
}

AuResult CAuSineSource::EndLooping()
{
    m_loopCount = 1;
    return kAuSuccess;
}

AuResult CAuSineSource::Advance(u32* n)
{
    AuResult result = kAuDataReady;
    if (m_loopCount != 0)
    {
        const u64 total = static_cast<u64>(m_loopCount) * m_framesPerIteration;
        // An exact fit already reports the end, without an extra empty buffer. With a total of
        // 48000 and the position at 47104, a request for 1024 is cut to 896. The position can lie
        // past the total after EndLooping or a shorter duration; then 0 frames are delivered.
        if (m_position >= total || *n >= total - m_position)
        {
            *n = m_position >= total ? 0 : static_cast<u32>(total - m_position);
            result = kAuNoMoreData;
        }
    }
    m_position += *n;
    return result;
}

AuResult CAuSineSource::SkipTime(u32* frames)
{
    if (m_params->changes & CAuSineSourceParams::kDurationChanged)
    {
        UpdateIterationLength();
        // Just this bit is cleared: a frequency change stays pending for the next Produce, which
        // recomputes the step.
        m_params->changes &= static_cast<u8>(~CAuSineSourceParams::kDurationChanged);
    }
    m_previousGain = m_params->gain;
    return Advance(frames);
}

void CAuSineSource::Produce(AuPluginBuffer& buffer)
{
    if (m_params->changes & CAuSineSourceParams::kFrequencyChanged)
        m_increment = PhaseIncrement(m_params->frequency, m_sampleRate);
    // Has to come before Advance, which measures the end against this length.
    if (m_params->changes & CAuSineSourceParams::kDurationChanged)
        UpdateIterationLength();
    m_params->changes = 0;

    u32 n = buffer.maxFrames;
    buffer.state = Advance(&n);
    buffer.validFrames = static_cast<u16>(n);
    if (n == 0)
        return;
    f32* samples = buffer.Plane(0);
    AuGenerateSine(&m_phase, m_increment, samples, n);
    if (m_previousGain != m_params->gain)
        AuDsp::ApplyGainRamp(samples, m_previousGain, m_params->gain, n);
    else
        AuDsp::ApplyGain(samples, m_params->gain, n);
    m_previousGain = m_params->gain;
    // Copied last, so the gain is worked out once and the other planes receive finished samples.
    AuCopyFirstPlane(buffer, n);
}

CAuSourcePlugin* CreateSineSource(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuSineSource>(allocator);
}

CAuPluginParams* CreateSineSourceParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuSineSourceParams>(allocator);
}
} // namespace NZyrEngine
