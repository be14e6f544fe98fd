/*
 * Applies level-dependent gain reduction to the planes of a buffer, followed by a make-up gain.
 * The parameter object stores the settings, with the output gain already linear; Process reads
 * them afresh for each buffer, apart from the LFE and link switches, which Init latches. Frame
 * power goes through FrameGain, whose detector state carries over from buffer to buffer, and the
 * make-up gain is a second pass. Init allocates the states and Term returns them, so Process
 * relies on a completed Init.
 */
#include "engine/soundengine/plugins/compressor.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// exp(-2.2 / (rate x seconds)): the envelope's 10-90 % rise takes the given time; 0 seconds (or less, or NaN) is
// instant.
f32 TimeCoefficient(u32 sampleRate, f32 seconds)
{
    if (!(seconds > 0.0f))
        return 0.0f;
    // At 48000 Hz and 0.01 s this is exp(-2.2 / 480) = 0.9954, the share of the distance to the
    // target that remains after one frame.
    return std::exp(-2.2f / (static_cast<f32>(sampleRate) * seconds));
}

} // namespace

void CAuCompressorFXParams::SetDefaults()
{
    threshold = -12.0f;
    ratio = 4.0f;
    attack = 0.01f;
    release = 0.1f;
    outputGain = 1.0f;
    processLfe = 1;
    channelLink = 1;
}

AuResult CAuCompressorFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value || id > 6)
        return kAuInvalidParameter;
    // Ids 5 and 6 carry one byte, so they are handled before the four-byte size check that the
    // float parameters need.
    if (id >= 5)
    {
        if (size < 1)
            return kAuInvalidParameter;
        (id == 5 ? processLfe : channelLink) = *static_cast<const u8*>(value);
        return kAuSuccess;
    }
    if (size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    switch (id)
    {
    case 0: threshold = v; break;
    case 1: ratio = v; break;
    case 2: attack = v; break;
    case 3: release = v; break;
    // Id 4 arrives in dB and is kept linear, 20 dB as 10, so that Process needs no power function
    // for it.
    default: outputGain = std::pow(10.0f, v * 0.05f); break;
    }
    return kAuSuccess;
}

AuResult CAuCompressorFXParams::SetParameterBlock(const void* block, u32 size)
{
    // The size is checked before the first write, so a short block leaves the old settings whole.
    if (!block || size < kAuCompressorBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    threshold = AuReadBlockF32(p);
    ratio = AuReadBlockF32(p + 4);
    attack = AuReadBlockF32(p + 8);
    release = AuReadBlockF32(p + 12);
    outputGain = std::pow(10.0f, AuReadBlockF32(p + 16) * 0.05f);
    processLfe = p[20];
    channelLink = p[21];
    return kAuSuccess;
}

// Recomputes an exponential just when its time differs from the cached one, because Process calls
// this for every buffer that it filters.
void CAuCompressorFX::UpdateCoefficients(f32 attack, f32 release)
{
    // Compared bit for bit, so a NaN time is recomputed once and then kept.
    if (std::memcmp(&attack, &m_attack, 4) != 0)
    {
        m_attack = attack;
        m_attackCoefficient = TimeCoefficient(m_sampleRate, attack);
    }
    if (std::memcmp(&release, &m_release, 4) != 0)
    {
        m_release = release;
        m_releaseCoefficient = TimeCoefficient(m_sampleRate, release);
    }
}

AuResult CAuCompressorFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                               CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuCompressorFXParams*>(params);
    m_channels = AuLayoutChannels(format->layout);
    m_sampleRate = format->sampleRate ? format->sampleRate : 48000;
    m_attack = m_params->attack;
    m_attackCoefficient = TimeCoefficient(m_sampleRate, m_attack);
    m_release = m_params->release;
    m_releaseCoefficient = TimeCoefficient(m_sampleRate, m_release);
    m_processLfe = m_params->processLfe;
    // Mono with the link on takes the per-channel path in Process; it still has its one state,
    // since m_stateCount is 1 whenever the link is on.
    m_linked = m_params->channelLink && m_channels != 1;
    m_stateCount = m_params->channelLink ? 1 : m_channels;
    if (m_stateCount)
    {
        m_states = static_cast<AuCompressorChannelState*>(allocator.Malloc(sizeof(AuCompressorChannelState) * m_stateCount));
        if (!m_states)
        {
            // A zero count makes Process return at once, so it does not touch the null states.
            m_stateCount = 0;
            return kAuInsufficientMemory;
        }
    }
    Reset();
    m_rmsCoefficient = std::exp(-1.0f / (static_cast<f32>(m_sampleRate) * 0.02322f));
    // Starting from the current gain keeps the first buffer from ramping up or down to it.
    m_previousGain = AuMath::HeldOutputGain(m_params->outputGain);
    return kAuSuccess;
}

AuResult CAuCompressorFX::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(m_states);
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuCompressorFX::Reset()
{
    if (m_states)
        std::memset(m_states, 0, sizeof(AuCompressorChannelState) * m_stateCount);
    return kAuSuccess;
}

AuResult CAuCompressorFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

f32 CAuCompressorFX::FrameGain(AuCompressorChannelState& state, f32 power, const Snapshot& s) const
{
    state.meanSquare = (state.meanSquare - power) * m_rmsCoefficient + power;
    const f32 level = 10.0f * AuMath::FastLog10(state.meanSquare);
    f32 over = level - s.threshold;
    // Written as a negated test so that a NaN excess also becomes 0 and does not enter the
    // envelope.
    if (!(over > 0.0f))
        over = 0.0f;
    // A growing excess glides with the attack and a shrinking one with the release; the glide runs
    // in dB, not on the linear gain.
    const f32 c = over - state.envelopeDb >= 0.0f ? m_attackCoefficient : m_releaseCoefficient;
    state.envelopeDb = (state.envelopeDb - over) * c + over;
    return AuMath::FastPow10OrUnity(state.envelopeDb * s.slope * 0.05f);
}

void CAuCompressorFX::Process(AuPluginBuffer& buffer)
{
    if (buffer.validFrames == 0 || m_stateCount == 0)
        return;
    f32 threshold = m_params->threshold;
    // NaN is the one value unequal to itself; it is replaced by a threshold of 0 dB.
    if (!(threshold == threshold))
        threshold = 0.0f;
    const Snapshot snapshot{threshold, AuMath::RatioSlope(m_params->ratio)};
    UpdateCoefficients(m_params->attack, m_params->release);
    const f32 gain = AuMath::HeldOutputGain(m_params->outputGain);

    // The buffer may have fewer planes than Init saw, or more; taking the smaller count stays
    // within both the buffer and the states. The LFE is the last plane, so dropping one from the
    // count leaves it out of the detector and the gain alike.
    u32 channels = m_channels < buffer.Channels() ? m_channels : buffer.Channels();
    if (AuLayoutHasLfe(buffer.layout) && !m_processLfe && channels)
        --channels;
    const u32 n = buffer.validFrames;
    if (m_linked && channels)
    {
        const f32 share = 1.0f / static_cast<f32>(channels);
        for (u32 i = 0; i < n; ++i)
        {
            f32 sum = 0.0f;
            for (u32 c = 0; c < channels; ++c)
                sum += buffer.Plane(c)[i] * buffer.Plane(c)[i];
            // The tiny offset keeps the power above zero on digital silence, as FastLog10 needs a
            // positive argument. The sum is over squares before any plane is scaled, so the order
            // of the planes has no influence on the gain.
            const f32 g = FrameGain(m_states[0], sum * share + 1e-25f, snapshot);
            for (u32 c = 0; c < channels; ++c)
                buffer.Plane(c)[i] *= g;
        }
    }
    else
    {
        for (u32 c = 0; c < channels && c < m_stateCount; ++c)
        {
            f32* x = buffer.Plane(c);
            AuCompressorChannelState state = m_states[c];
            for (u32 i = 0; i < n; ++i)
                x[i] *= FrameGain(state, x[i] * x[i] + 1e-25f, snapshot);
            m_states[c] = state;
        }
    }
    // The ramp runs from the last buffer's gain to this one, which avoids a step when the output
    // gain changes. It follows the reduction, so the detector does not hear the make-up gain.
    AuDsp::ApplyGainToChannels(buffer, m_previousGain, gain, m_processLfe != 0);
    m_previousGain = gain;
}

CAuEffectPlugin* CreateCompressorFX(CAuPluginAllocator& allocator) { return AuPluginNew<CAuCompressorFX>(allocator); }

CAuPluginParams* CreateCompressorFXParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuCompressorFXParams>(allocator);
}
} // namespace NZyrEngine
