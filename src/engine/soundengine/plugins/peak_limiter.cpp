/*
 * Limits loud signal by delaying it and working out the gain from the input that has not been
 * delayed yet. The setters store values and raise flags; Process acts on the flags at the start of
 * the next buffer, renewing the release coefficient or, through Configure, the delay lines and
 * detector states. Each limited frame then gives its peak to Detect, and the sample leaving the
 * delay line takes the resulting gain. The output gain is applied last. Init must succeed before
 * Process, and Configure must be followed by Reset, which clears the new buffers.
 */
#include "engine/soundengine/plugins/peak_limiter.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
void CAuPeakLimiterFXParams::SetDefaults()
{
    threshold = -12.0f;
    ratio = 10.0f;
    lookAhead = 0.01f;
    release = 0.2f;
    outputGain = 1.0f;
    processLfe = 1;
    channelLink = 1;
    coefficientsChanged = 1;
    reconfigure = 1;
}

// Ids 0 to 4 need four bytes and ids 5 and 6 only one, so each group has its own size check. A
// rejected call changes neither values nor flags.
AuResult CAuPeakLimiterFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value || id > 6)
        return kAuInvalidParameter;
    if (id >= 5)
    {
        if (size < 1)
            return kAuInvalidParameter;
        (id == 5 ? processLfe : channelLink) = *static_cast<const u8*>(value);
        reconfigure = 1;
        return kAuSuccess;
    }
    if (size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    switch (id)
    {
    case 0: threshold = v; break;
    case 1: ratio = v; break;
    // The look-ahead sizes the delay and sets the attack coefficient, both done in Configure; the
    // release coefficient does not depend on it, so coefficientsChanged stays as it is.
    case 2: lookAhead = v; reconfigure = 1; return kAuSuccess;
    case 3: release = v; break;
    // Kept as a linear factor: -6 dB becomes 10^-0.3, about 0.5.
    default: outputGain = std::pow(10.0f, v * 0.05f); break;
    }
    coefficientsChanged = 1;
    return kAuSuccess;
}

AuResult CAuPeakLimiterFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuPeakLimiterBlockBytes)
        return kAuInvalidParameter;
    // Five floats fill bytes 0 to 19 and the two switches bytes 20 and 21; a longer block is
    // accepted and its rest ignored.
    const u8* p = static_cast<const u8*>(block);
    threshold = AuReadBlockF32(p);
    ratio = AuReadBlockF32(p + 4);
    lookAhead = AuReadBlockF32(p + 8);
    release = AuReadBlockF32(p + 12);
    outputGain = std::pow(10.0f, AuReadBlockF32(p + 16) * 0.05f);
    processLfe = p[20];
    channelLink = p[21];
    coefficientsChanged = 1;
    reconfigure = 1;
    return kAuSuccess;
}

void CAuPeakLimiterFX::FreeBuffers()
{
    if (!m_allocator)
        return;
    m_allocator->Free(m_delay);
    m_allocator->Free(m_states);
    // Process and Reset test these pointers, so they must be null while no buffers exist.
    m_delay = nullptr;
    m_states = nullptr;
    m_stateCount = 0;
}

AuResult CAuPeakLimiterFX::Configure()
{
    FreeBuffers();
    const u32 channels = AuLayoutChannels(m_format.layout);
    m_processed = channels;
    // Lowering the count leaves out the last plane, so this relies on the LFE being the last
    // channel.
    if (!m_params->processLfe && AuLayoutHasLfe(m_format.layout) && m_processed)
        --m_processed;
    m_stateCount = m_params->channelLink ? 1 : m_processed;
    // At least one frame (a window of 0 has no delay line) and at most one second.
    // In single precision, as the look-ahead is given: 48000 x 0.01f is 480 frames.
    const f32 frames = std::trunc(static_cast<f32>(m_format.sampleRate) * m_params->lookAhead);
    m_lookAhead = frames >= 1.0f ? (frames <= static_cast<f32>(m_format.sampleRate) ? static_cast<u32>(frames) : m_format.sampleRate) : 1u;
    if (m_lookAhead == 0)
        m_lookAhead = 1;
    // After L / 2 frames exp(-2.2), about 11%, of the distance to the target is left. With L = 480
    // the coefficient is exp(-2.2 / 240), about 0.991, and after the full look-ahead about 1.2% is
    // left.
    m_attackCoefficient = std::exp(-2.2f / (static_cast<f32>(m_lookAhead) * 0.5f));
    // One run of L samples per channel, the LFE included even when it is not limited: stereo with
    // L = 480 takes 2 x 480 x 4 = 3840 bytes.
    const u64 delayBytes = u64{channels} * m_lookAhead * sizeof(f32);
    m_delay = static_cast<f32*>(m_allocator->Malloc(delayBytes ? delayBytes : 16));
    const u32 stateCount = m_stateCount;
    // The count stays 0 until the states are allocated, so a failure never leaves a count without
    // memory behind it.
    m_stateCount = 0;
    if (!m_delay)
        return kAuInsufficientMemory;
    m_writePosition = 0;
    m_linked = m_params->channelLink && m_processed > 1;
    if (stateCount)
    {
        m_states = static_cast<AuPeakLimiterState*>(m_allocator->Malloc(sizeof(AuPeakLimiterState) * stateCount));
        if (!m_states)
        {
            FreeBuffers();
            return kAuInsufficientMemory;
        }
    }
    m_stateCount = stateCount;
    // Cleared only on success; after a failed allocation a raised flag stays up and the next
    // buffer tries again.
    m_params->reconfigure = 0;
    return kAuSuccess;
}

AuResult CAuPeakLimiterFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                                CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuPeakLimiterFXParams*>(params);
    m_allocator = &allocator;
    m_format = *format;
    if (m_format.sampleRate == 0)
        m_format.sampleRate = 48000;
    // Starting at the set gain keeps the first buffer from gliding to it from another value.
    m_previousGain = AuMath::HeldOutputGain(m_params->outputGain);
    const AuResult result = Configure();
    if (result == kAuSuccess)
        Reset();
    return result;
}

AuResult CAuPeakLimiterFX::Term(CAuPluginAllocator& allocator)
{
    FreeBuffers();
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

// The write position may stay where it is, because every slot of the ring is zero afterwards.
AuResult CAuPeakLimiterFX::Reset()
{
    if (m_delay)
        std::memset(m_delay, 0, sizeof(f32) * AuLayoutChannels(m_format.layout) * m_lookAhead);
    if (m_states)
        std::memset(m_states, 0, sizeof(AuPeakLimiterState) * m_stateCount);
    m_firstBuffer = true;
    return kAuSuccess;
}

AuResult CAuPeakLimiterFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

// Rebuilds the held peak's excess over the threshold, which the state does not store, so a new
// threshold also counts for a peak held from the last buffer. A peak of 1.0 with a threshold of
// -12 dB gives about 12.
f32 CAuPeakLimiterFX::StartLevel(const AuPeakLimiterState& s) const
{
    const f32 t = 20.0f * AuMath::FastLog10(s.heldPeak > 1e-30f ? s.heldPeak : 1e-30f) - m_params->threshold;
    return t > 0.0f ? t : 0.0f;
}

// A louder peak, or the end of the hold, sets a new target t in dB over the threshold. A peak
// taken at frame 0 is held through frame L, the very frame at which its sample leaves the delay.
f32 CAuPeakLimiterFX::Detect(AuPeakLimiterState& s, f32& t, f32 q, f32 slope) const
{
    if (s.holdFrames == 0 || s.heldPeak < q)
    {
        t = 20.0f * AuMath::FastLog10(q > 1e-30f ? q : 1e-30f) - m_params->threshold;
        if (!(t > 0.0f))
            t = 0.0f;
        s.holdFrames = m_lookAhead;
        s.heldPeak = q;
    }
    else
        --s.holdFrames;
    // One-pole smoothing towards t: the attack coefficient while the envelope must rise, the
    // release coefficient while it falls.
    const f32 c = t - s.envelopeDb >= 0.0f ? m_attackCoefficient : m_releaseCoefficient;
    s.envelopeDb = (s.envelopeDb - t) * c + t;
    return AuMath::FastPow10OrUnity(s.envelopeDb * slope);
}

void CAuPeakLimiterFX::Process(AuPluginBuffer& buffer)
{
    if (m_params->coefficientsChanged)
    {
        const f32 release = m_params->release;
        // With 0.2 s at 48 kHz the envelope has 11% of its way left after 9600 frames. A release
        // of 0 or less gives 0, so the envelope drops to its target at once.
        m_releaseCoefficient = release > 0.0f ? std::exp(-2.2f / (static_cast<f32>(m_format.sampleRate) * release)) : 0.0f;
        m_params->coefficientsChanged = 0;
    }
    if (m_params->reconfigure)
    {
        if (Configure() != kAuSuccess)
            return;
        Reset();
    }
    m_tail.Update(buffer, m_lookAhead);
    const u32 n = buffer.validFrames;
    const u32 channels = AuLayoutChannels(m_format.layout) < buffer.Channels() ? AuLayoutChannels(m_format.layout)
                                                                               : buffer.Channels();
    if (n == 0 || !m_delay)
        return;
    const u32 limited = m_processed < channels ? m_processed : channels;
    const f32 slope = AuMath::RatioSlope(m_params->ratio) * 0.05f;
    const u32 L = m_lookAhead;
    auto swap = [&](u32 c, u32 i) {
        // The slot holds the sample from L frames ago. With L = 480 and a write position of 400,
        // frame 100 uses slot 20. The position moves only after all channels are done, since each
        // starts from it.
        f32& slot = m_delay[u64{c} * L + (m_writePosition + i) % L];
        const f32 delayed = slot;
        slot = buffer.Plane(c)[i];
        return delayed;
    };
    // Looks through up to L frames ahead on the first buffer, so the detector starts from their
    // largest peak. Of equal peaks the last one counts.
    auto prime = [&](AuPeakLimiterState& s, auto peakOf) {
        const u32 count = L < n ? L : n;
        for (u32 k = 0; k < count; ++k)
        {
            const f32 q = peakOf(k);
            if (q >= s.heldPeak)
            {
                s.heldPeak = q;
                s.holdFrames = count - k;
            }
        }
    };
    // Channels past the limited ones (the LFE left apart) only pass through their delay lines.
    for (u32 c = limited; c < channels; ++c)
        for (u32 i = 0; i < n; ++i)
            buffer.Plane(c)[i] = swap(c, i);
    if (m_stateCount && limited)
    {
        if (m_linked)
        {
            auto framePeak = [&](u32 i) {
                f32 q = 0.0f;
                for (u32 c = 0; c < limited; ++c)
                    q = std::fmax(q, std::fabs(buffer.Plane(c)[i]));
                return q;
            };
            AuPeakLimiterState s = m_states[0];
            if (m_firstBuffer)
                prime(s, framePeak);
            m_firstBuffer = false;
            f32 t = StartLevel(s);
            for (u32 i = 0; i < n; ++i)
            {
                // The peak must be read before the loop below overwrites the frame with delayed
                // samples.
                const f32 gain = Detect(s, t, framePeak(i), slope);
                for (u32 c = 0; c < limited; ++c)
                    buffer.Plane(c)[i] = swap(c, i) * gain;
            }
            m_states[0] = s;
        }
        else
        {
            for (u32 c = 0; c < limited; ++c)
            {
                AuPeakLimiterState s = m_states[c < m_stateCount ? c : 0];
                f32* x = buffer.Plane(c);
                if (m_firstBuffer)
                    prime(s, [&](u32 k) { return std::fabs(x[k]); });
                f32 t = StartLevel(s);
                for (u32 i = 0; i < n; ++i)
                {
                    const f32 gain = Detect(s, t, std::fabs(x[i]), slope);
                    x[i] = swap(c, i) * gain;
                }
                m_states[c < m_stateCount ? c : 0] = s;
            }
            // Cleared after the loop, as every channel has to prime its own state.
            m_firstBuffer = false;
        }
    }
    m_writePosition = static_cast<u32>((m_writePosition + u64{n}) % L);
    const f32 gain = AuMath::HeldOutputGain(m_params->outputGain);
    AuDsp::ApplyGainToChannels(buffer, m_previousGain, gain, m_params->processLfe != 0);
    m_previousGain = gain;
}

CAuEffectPlugin* CreatePeakLimiterFX(CAuPluginAllocator& allocator) { return AuPluginNew<CAuPeakLimiterFX>(allocator); }

CAuPluginParams* CreatePeakLimiterFXParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuPeakLimiterFXParams>(allocator);
}
} // namespace NZyrEngine
