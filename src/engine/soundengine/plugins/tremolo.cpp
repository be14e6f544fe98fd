/*
 * Applies a tremolo to audio buffers: an oscillator per processed channel scales the samples, with
 * depth and output gain ramped across each buffer. The parameter object converts incoming
 * percentages and decibels to linear values and raises change flags. Process copies those values,
 * clears the flags, rebuilds or updates the oscillators where the flags call for it, then runs
 * ModulatePlane on each channel that is not left out. Init must come first, as it stores the
 * parameter object, the allocator and the sample rate that Process relies on.
 */
#include "engine/soundengine/plugins/tremolo.h"

#include "engine/soundengine/plugins/dsp_blocks.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTwoPi = 6.2831855f;
constexpr f32 kPiF = 3.1415927f;
constexpr f32 kHalfPiF = 1.5707964f;


// sin of a phase in [0, 2 pi) by the odd polynomial on the phase folded into [-pi/2, pi/2].
f32 SineOfPhase(f32 phase)
{
    f32 x = phase;
    // sin(pi - x) equals sin(x), which folds the middle half, and taking off a full turn folds the
    // last quarter: a phase of 5.5 becomes about -0.783. The polynomial is only accurate within a
    // quarter turn of zero.
    if (x > kHalfPiF && x <= kPiF + kHalfPiF)
        x = kPiF - x;
    else if (x > kPiF + kHalfPiF)
        x -= kTwoPi;
    const f32 x2 = x * x;
    return x * (0.9999966f + x2 * (-0.16664828f + x2 * (0.008306325f - 0.00018363654f * x2)));
}

// Depth is a share of the signal (0-1) and the gain is held at +120 dB at most; NaN counts as 0.
void HoldInRange(CAuTremoloFXParams::Values& v)
{
    // A comparison with NaN is false, so testing for >= 0 first sends NaN to the 0 branch; testing
    // for < 0 instead would let it through.
    v.depth = v.depth >= 0.0f ? (v.depth < 1.0f ? v.depth : 1.0f) : 0.0f;
    v.outputGain = v.outputGain >= 0.0f ? (v.outputGain < 1e6f ? v.outputGain : 1e6f) : 0.0f;
}

} // namespace

void CAuTremoloFXParams::SetDefaults()
{
    // The initialiser follows the order of the struct, where the waveform precedes the frequency;
    // the bank block stores these two the other way round.
    values = {1.0f, kAuLfoSine, 1.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0, 1.0f, 1, 1, 1, 1};
}

AuResult CAuTremoloFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value)
        return kAuInvalidParameter;
    // These two ids carry a single byte and raise only channelsChanged, so the oscillators are
    // rebuilt only if Process finds that the selection differs.
    if (id == 10 || id == 11)
    {
        if (size < 1)
            return kAuInvalidParameter;
        (id == 10 ? values.processCentre : values.processLfe) = *static_cast<const u8*>(value) != 0;
        values.channelsChanged = 1;
        return kAuSuccess;
    }
    if (id < 1 || id > 9)
        return kAuSuccess;
    if (size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    switch (id)
    {
    case 1: values.depth = v * 0.01f; break;
    case 2: values.frequency = v; break;
    case 3: values.waveform = AuTruncatedIndex(v); break;
    case 4: values.smoothing = v * 0.01f; break;
    case 5: values.pulseWidth = v * 0.01f; break;
    // The phase settings return without raising lfoChanged, so changing one of them does not by
    // itself make Process update the running oscillators.
    case 6: values.phaseOffset = v; return kAuSuccess;
    case 7: values.phaseMode = AuTruncatedIndex(v); return kAuSuccess;
    case 8: values.phaseSpread = v; return kAuSuccess;
    // Decibels become a linear factor: -20 gives 10^-1 = 0.1, and 0 gives 1.
    default: values.outputGain = std::pow(10.0f, v * 0.05f); break;
    }
    values.lfoChanged = 1;
    return kAuSuccess;
}

AuResult CAuTremoloFXParams::SetParameterBlock(const void* block, u32 size)
{
    // A block shorter than its fields is refused rather than read past its end.
    if (!block || size < kAuTremoloBlockBytes)
        return kAuInvalidParameter;
    // The fields are packed at fixed offsets, nine of four bytes and then two single bytes, which
    // makes up the 38 bytes checked above.
    const u8* p = static_cast<const u8*>(block);
    values.depth = AuReadBlockF32(p) * 0.01f;
    values.frequency = AuReadBlockF32(p + 4);
    std::memcpy(&values.waveform, p + 8, 4);
    values.smoothing = AuReadBlockF32(p + 12) * 0.01f;
    values.pulseWidth = AuReadBlockF32(p + 16) * 0.01f;
    values.phaseOffset = AuReadBlockF32(p + 20);
    std::memcpy(&values.phaseMode, p + 24, 4);
    values.phaseSpread = AuReadBlockF32(p + 28);
    values.outputGain = std::pow(10.0f, AuReadBlockF32(p + 32) * 0.05f);
    values.processCentre = p[36];
    values.processLfe = p[37];
    values.lfoChanged = 1;
    values.channelsChanged = 1;
    return kAuSuccess;
}

AuFxLfoParams CAuTremoloFX::LfoParams() const
{
    return {m_current.waveform,   m_current.frequency,   m_current.smoothing,
            m_current.pulseWidth, m_current.phaseOffset, m_current.phaseSpread,
            static_cast<i32>(m_current.phaseMode)};
}

AuResult CAuTremoloFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                            CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuTremoloFXParams*>(params);
    // Copied before the flags are cleared. The previous values start equal to the current ones, so
    // the first buffer does not glide unless a parameter changes in between.
    m_current = m_params->values;
    m_params->values.lfoChanged = 0;
    m_params->values.channelsChanged = 0;
    HoldInRange(m_current);
    m_previous = m_current;
    m_sampleRate = format->sampleRate;
    m_allocator = &allocator;
    return m_lfos.Allocate(allocator, AuFxProcessedLayout(format->layout, m_current.processCentre, m_current.processLfe),
                           static_cast<f32>(m_sampleRate), LfoParams());
}

AuResult CAuTremoloFX::Term(CAuPluginAllocator& allocator)
{
    // The oscillators go back to the allocator before the object deletes itself; no member may be
    // touched after that.
    m_lfos.Free(allocator);
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuTremoloFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

void CAuTremoloFX::ModulatePlane(f32* samples, u32 n, CAuFxLfo& lfo) const
{
    const u32 waveform = lfo.waveform;
    if (waveform > kAuLfoSawDown)
        return;
    // The floor keeps the phase moving when the stored increment is zero, negative or NaN.
    const f32 inc = lfo.increment > 1e-8f ? lfo.increment : 1e-8f;
    // The sine's phase runs in radians, that of the other waveforms in cycles from 0 to 1.
    const f32 period = waveform == kAuLfoSine ? kTwoPi : 1.0f;
    f32 phase = lfo.phase;
    // Written as a negated range test so that NaN is caught too; a phase that is not finite
    // restarts at 0.
    if (!(phase >= 0.0f && phase < period))
        phase = std::isfinite(phase) ? std::fmod(std::fabs(phase), period) : 0.0f;
    f32 s = lfo.y;
    const f32 b = lfo.b;
    const f32 pwm = m_current.pulseWidth;
    // Needs n above zero, which Process checks. Counting k from 1 to n makes the last sample land
    // on the new value: from 0 to 1 over four samples gives 0.25, 0.5, 0.75 and 1.
    const f32 depthStep = (m_current.depth - m_previous.depth) / static_cast<f32>(n);
    const f32 gainStep = (m_current.outputGain - m_previous.outputGain) / static_cast<f32>(n);
    for (u32 k = 1; k <= n; ++k)
    {
        phase += inc;
        if (phase >= period)
            phase -= period;
        const f32 d = m_previous.depth + static_cast<f32>(k) * depthStep;
        const f32 g = m_previous.outputGain + static_cast<f32>(k) * gainStep;
        f32& sample = samples[k - 1];
        if (waveform == kAuLfoSine)
        {
            // The factor before the gain swings between 1 - d and 1: a depth of 0.5 gives 0.5 to
            // 1. The smoothing filter is not applied to the sine.
            sample *= (d * (1.0f + SineOfPhase(phase)) * 0.5f + 1.0f - d) * g;
            continue;
        }
        f32 w;
        switch (waveform)
        {
        case kAuLfoTriangle: w = phase < 0.5f ? 2.0f * phase : 2.0f * (1.0f - phase); break;
        case kAuLfoSquare: w = phase < pwm ? 1.0f : 0.0f; break;
        case kAuLfoSawUp: w = phase; break;
        default: w = 1.0f - phase; break;
        }
        // A one-pole smoother that settles on d * w for a steady input. With b = -0.5 each step
        // takes half of the new value and half of the old; with b = 0 it follows the waveform
        // directly.
        s = (1.0f + b) * d * w - b * s;
        sample *= (1.0f - d + s) * g;
    }
    // An oscillator whose stored increment is zero keeps its phase and filter state, so each
    // buffer starts from the same point.
    if (lfo.increment == 0.0f)
        return;
    lfo.y = s;
    lfo.increment = inc;
    lfo.phase = std::fmod(phase, period);
}

void CAuTremoloFX::Process(AuPluginBuffer& buffer)
{
    m_current = m_params->values;
    // The values are clamped again here because the parameter object holds them as they were set.
    HoldInRange(m_current);
    m_params->values.lfoChanged = 0;
    m_params->values.channelsChanged = 0;
    // The flag alone does not rebuild the oscillators, since setting the same selection again
    // raises it too.
    if (m_current.channelsChanged && (m_current.processCentre != m_previous.processCentre ||
                                      m_current.processLfe != m_previous.processLfe))
        m_lfos.Allocate(*m_allocator, AuFxProcessedLayout(buffer.layout, m_current.processCentre, m_current.processLfe),
                        static_cast<f32>(m_sampleRate), LfoParams());
    if (m_lfos.count == 0)
        return;
    if (m_current.lfoChanged)
        m_lfos.Update(static_cast<f32>(m_sampleRate), LfoParams());
    const u32 mask = AuLayoutMask(buffer.layout);
    const u32 planes = buffer.Channels();
    // The LFE is taken to be the last plane and the centre plane 2. With six planes and both left
    // out, planes 0, 1, 3 and 4 use oscillators 0 to 3.
    const bool skipLfe = !m_current.processLfe && (mask & kAuSpeakerLfe) && planes;
    const bool skipCentre = !m_current.processCentre && (mask & 0x7) == 0x7;
    u32 lfo = 0;
    if (buffer.validFrames)
        for (u32 c = 0; c < planes && lfo < m_lfos.count; ++c)
        {
            if ((skipLfe && c == planes - 1) || (skipCentre && c == 2))
                continue;
            // The oscillator index advances only for processed planes, to match a set allocated
            // for the processed layout alone.
            ModulatePlane(buffer.Plane(c), buffer.validFrames, m_lfos.lfos[lfo++]);
        }
    // The values reached at the end of this buffer are where the next glide starts.
    m_previous = m_current;
}

CAuEffectPlugin* CreateTremoloFX(CAuPluginAllocator& allocator) { return AuPluginNew<CAuTremoloFX>(allocator); }

CAuPluginParams* CreateTremoloFXParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuTremoloFXParams>(allocator);
}
} // namespace NZyrEngine
