/*
 * A modulated comb filter per processed channel, mixed with the dry signal. Setters store values
 * and mostly raise a flag: changed for new targets, reconfigure for what may need new memory.
 * Process takes a snapshot, rebuilds or retargets the delay lines and LFOs as the flags ask,
 * extends the input by the tail, then filters and mixes plane by plane. Gains glide from the
 * values of the last processed buffer, kept in m_previous, to the current ones.
 */
#include "engine/soundengine/plugins/flanger.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Frames of a delay in ms at rate: 0 for NaN or negative, one second at most.
u32 DelayFrames(f32 ms, u32 rate)
{
    // For example, 3 ms at 48000 Hz gives 144 frames. The tests that follow run on the float,
    // before a conversion to integer that would be undefined for NaN or huge values.
    const f32 frames = std::trunc(ms * 0.001f * static_cast<f32>(rate));
    if (!(frames >= 0.0f))
        return 0;
    return frames < static_cast<f32>(rate) ? static_cast<u32>(frames) : rate;
}


// NaN fails the first comparison and becomes lo, so a NaN depth or wet level turns into 0.
f32 Clamp(f32 v, f32 lo, f32 hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

// A comb with feedback of 1 or more never decays; gains beyond +-10^6 leave single precision in a few buffers.
void HoldFlangerInRange(CAuFlangerFXParams::Values& v)
{
    v.feedback = Clamp(v.feedback, -0.999f, 0.999f);
    v.feedforward = Clamp(v.feedforward, -1e6f, 1e6f);
    v.blend = Clamp(v.blend, -1e6f, 1e6f);
    v.depth = Clamp(v.depth, 0.0f, 1.0f);
    v.wetLevel = Clamp(v.wetLevel, 0.0f, 100.0f);
    v.outputLevel = AuMath::HeldOutputGain(v.outputLevel);
}
} // namespace

void CAuFlangerFXParams::SetDefaults()
{
    values = {};
    values.delayMs = 3.0f;
    values.wetLevel = 100.0f;
    values.lfo = {kAuLfoSine, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
    values.lfoOn = 1;
    values.outputLevel = 1.0f;
    MarkChanged();
}

AuResult CAuFlangerFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value)
        return kAuInvalidParameter;
    const u8* bytes = static_cast<const u8*>(value);
    // The on/off switches are single bytes. They change which channels are processed or whether
    // LFOs exist, so they ask for a reconfiguration.
    if (id == 2 || id == 14 || id == 17)
    {
        if (size < 1)
            return kAuInvalidParameter;
        (id == 2 ? values.processLfe : id == 14 ? values.lfoOn : values.processCentre) = bytes[0] != 0;
        values.reconfigure = 1;
        return kAuSuccess;
    }
    // An id outside this set is accepted and ignored, whatever its size; the four-byte check
    // applies to the known ones.
    const bool known = id <= 1 || (id >= 5 && id <= 10) || id == 16 || (id >= 18 && id <= 22);
    if (!known)
        return kAuSuccess;
    if (size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(bytes);
    switch (id)
    {
    case 0: values.delayMs = v; values.reconfigure = 1; return kAuSuccess;
    case 1: values.wetLevel = v; break;
    case 5: values.blend = v; break;
    case 6: values.feedforward = v; break;
    case 7: values.feedback = v; break;
    case 8: values.lfo.waveform = AuTruncatedIndex(v); break;
    case 9: values.lfo.frequency = v; break;
    // Percent becomes a fraction, 50 as 0.5; ids 18 and 19 do the same.
    case 10: values.depth = v * 0.01f; break;
    case 16: values.outputLevel = std::pow(10.0f, v * 0.05f); break;
    case 18: values.lfo.smoothing = v * 0.01f; break;
    case 19: values.lfo.pulseWidth = v * 0.01f; break;
    // This and the two cases after it raise no flag. Their values travel with the next snapshot
    // and reach the LFOs when another change leads to AllocateLfos or Update.
    case 20: values.lfo.initialPhase = v; return kAuSuccess;
    case 21: values.lfo.spreadMode = static_cast<i32>(AuTruncatedIndex(v)); return kAuSuccess;
    default: values.lfo.phaseSpread = v; return kAuSuccess;
    }
    values.changed = 1;
    return kAuSuccess;
}

AuResult CAuFlangerFXParams::SetParameterBlock(const void* block, u32 size)
{
    // The reads run up to byte 58, so the size constant has to cover at least 59 bytes.
    if (!block || size < kAuFlangerBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    values.delayMs = AuReadBlockF32(p);
    values.blend = AuReadBlockF32(p + 4);
    values.feedforward = AuReadBlockF32(p + 8);
    values.feedback = AuReadBlockF32(p + 12);
    values.depth = AuReadBlockF32(p + 16) * 0.01f;
    values.lfo.frequency = AuReadBlockF32(p + 20);
    // In the block the waveform and the spread mode are 32-bit integers, copied by their bits,
    // whereas SetParameter receives them as floats and truncates.
    std::memcpy(&values.lfo.waveform, p + 24, 4);
    values.lfo.smoothing = AuReadBlockF32(p + 28) * 0.01f;
    values.lfo.pulseWidth = AuReadBlockF32(p + 32) * 0.01f;
    values.lfo.initialPhase = AuReadBlockF32(p + 36);
    std::memcpy(&values.lfo.spreadMode, p + 40, 4);
    values.lfo.phaseSpread = AuReadBlockF32(p + 44);
    values.outputLevel = std::pow(10.0f, AuReadBlockF32(p + 48) * 0.05f);
    values.wetLevel = AuReadBlockF32(p + 52);
    values.lfoOn = p[56];
    values.processCentre = p[57];
    values.processLfe = p[58];
    MarkChanged();
    return kAuSuccess;
}

AuResult CAuFlangerDelayLine::Init(CAuPluginAllocator& allocator, u32 frames, const CAuFlangerFXParams::Values& v)
{
    // At least 8 frames, otherwise rounded up to a multiple of 4: 145 becomes 148. It has to be
    // set before SetParams, which derives the sweep range from it.
    delay = frames < 9 ? 8u : (frames + 3u) & ~3u;
    SetParams(v);
    // A new line starts at its targets, so its first buffer has no glide.
    feedback = targetFeedback;
    feedforward = targetFeedforward;
    blend = targetBlend;
    length = 2 * delay + 1024;
    buffer = static_cast<f32*>(allocator.Malloc(sizeof(f32) * length));
    write = 0;
    if (!buffer)
        return kAuInsufficientMemory;
    Clear();
    return kAuSuccess;
}

void CAuFlangerDelayLine::SetParams(const CAuFlangerFXParams::Values& v)
{
    targetFeedback = v.feedback;
    targetFeedforward = v.feedforward;
    targetBlend = v.blend;
    // Half depth on a delay of 144 frames gives a range of 72.
    u32 m = static_cast<u32>(static_cast<f32>(delay) * v.depth) & ~3u;
    // The test is met from 12288 frames on, and the replacement works out to about 98304 / 8 =
    // 12288, which caps the sweep of very long delays.
    if (((8u * m + 4111u) & ~15u) >= 102400u)
        m = static_cast<u32>(98304.0f / (8.0f * static_cast<f32>(delay)) * static_cast<f32>(delay)) & ~3u;
    // Keeps the range below the delay: at full depth a delay of 144 gets 140. For an LFO within
    // +-1 the read then stays at least 4 frames behind the write position and at most 2 x delay -
    // 4, well inside the buffer.
    if (m >= delay)
        m = m >= 4 ? m - 4 : 0;
    range = m;
}

void CAuFlangerDelayLine::Clear()
{
    if (buffer)
        std::memset(buffer, 0, sizeof(f32) * length);
    write = 0;
}

void CAuFlangerDelayLine::Process(f32* x, u32 n, const f32* lfo)
{
    // The count must not be 0; the effect calls this with 32 frames or more.
    const f32 inverse = 1.0f / static_cast<f32>(n);
    const f32 fbStep = (targetFeedback - feedback) * inverse;
    const f32 ffStep = (targetFeedforward - feedforward) * inverse;
    const f32 blendStep = (targetBlend - blend) * inverse;
    f32 fb = feedback, ff = feedforward, bl = blend;
    for (u32 i = 0; i < n; ++i)
    {
        // The gains step before use, so the last sample runs at about the target; the assignments
        // after the loop remove the rounding left over.
        fb += fbStep;
        ff += ffStep;
        bl += blendStep;
        f32 d;
        if (lfo)
        {
            // Adding the length keeps the position positive. With length 1312, delay 144 and write
            // 100 the base is 1268; a range of 72 and an LFO value of 0.5 move it to 1304, which
            // is a delay of 108 frames.
            const f64 fixed = static_cast<f64>(write) + static_cast<f64>(length - delay);
            f64 p = fixed + static_cast<f64>(range) * lfo[i];
            // A NaN or far-off LFO value falls back to the unmodulated delay before the conversion
            // to an integer.
            if (!(p >= 0.0 && p < 4.0 * length))
                p = fixed;
            const u64 k = static_cast<u64>(p);
            const f32 f = static_cast<f32>(p - static_cast<f64>(k));
            // Blends the two frames around the fractional position; the modulo brings positions
            // past the end back into the buffer.
            d = (1.0f - f) * buffer[k % length] + f * buffer[(k + 1) % length];
        }
        else
            d = buffer[(write + length - delay) % length];
        // The sum of input and feedback is what the line stores, and the output combines it with
        // the delayed value. The read comes first because the write replaces the oldest frame.
        const f32 v = x[i] + fb * d;
        buffer[write] = v;
        x[i] = bl * v + ff * d;
        write = write + 1 == length ? 0 : write + 1;
    }
    feedback = targetFeedback;
    feedforward = targetFeedforward;
    blend = targetBlend;
}

void CAuFlangerFX::Snapshot()
{
    m_current = m_params->values;
    // Cleared after the copy, so m_current still tells this call what to do and the next call does
    // not repeat it.
    m_params->values.changed = 0;
    m_params->values.reconfigure = 0;
    HoldFlangerInRange(m_current);
    // A depth of 0 makes SetParams compute a range of 0.
    if (!m_current.lfoOn)
        m_current.depth = 0.0f;
}

u32 CAuFlangerFX::TailFrames() const { return DelayFrames(m_current.delayMs, m_sampleRate); }

AuResult CAuFlangerFX::AllocateDelayLines(AuChannelLayout layout)
{
    const u32 n = AuLayoutChannels(layout);
    if (n == 0)
        return kAuSuccess;
    m_lines = static_cast<CAuFlangerDelayLine*>(m_allocator->Malloc(sizeof(CAuFlangerDelayLine) * n));
    if (!m_lines)
        return kAuInsufficientMemory;
    // Null buffers matter here: if one line fails, FreeDelayLines goes through all n, including
    // those that Init has not reached.
    std::memset(static_cast<void*>(m_lines), 0, sizeof(CAuFlangerDelayLine) * n);
    m_lineCount = n;
    for (u32 i = 0; i < n; ++i)
        if (m_lines[i].Init(*m_allocator, DelayFrames(m_current.delayMs, m_sampleRate), m_current) != kAuSuccess)
        {
            FreeDelayLines();
            return kAuInsufficientMemory;
        }
    return kAuSuccess;
}

void CAuFlangerFX::FreeDelayLines()
{
    for (u32 i = 0; i < m_lineCount; ++i)
        m_allocator->Free(m_lines[i].buffer);
    m_allocator->Free(m_lines);
    // After a failed rebuild the zero count makes Process return before it uses a line.
    m_lines = nullptr;
    m_lineCount = 0;
}

AuResult CAuFlangerFX::AllocateLfos(AuChannelLayout layout)
{
    if (!m_current.lfoOn || AuLayoutChannels(layout) == 0)
        return kAuSuccess;
    m_lfos = AuPluginNew<CAuFxLfoSet>(*m_allocator);
    if (!m_lfos)
        return kAuInsufficientMemory;
    // A failure here leaves m_lfos set; FreeLfos releases it in Term or at the next rebuild.
    return m_lfos->Allocate(*m_allocator, layout, static_cast<f32>(m_sampleRate), m_current.lfo);
}

void CAuFlangerFX::FreeLfos()
{
    if (!m_lfos)
        return;
    // The set gives back its own memory first, while the object that refers to it still exists.
    m_lfos->Free(*m_allocator);
    AuPluginDelete(*m_allocator, m_lfos);
    m_lfos = nullptr;
}

AuResult CAuFlangerFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                            CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuFlangerFXParams*>(params);
    m_allocator = &allocator;
    // The layout, the delay lines and the LFOs below are built from m_current, so the snapshot
    // comes first. Copying it to m_previous gives the first buffer constant gains.
    Snapshot();
    m_previous = m_current;
    m_sampleRate = format->sampleRate ? format->sampleRate : 48000;
    const AuChannelLayout layout = AuFxProcessedLayout(format->layout, m_current.processCentre, m_current.processLfe);
    m_processed = AuLayoutChannels(layout);
    const AuResult lines = AllocateDelayLines(layout);
    return lines != kAuSuccess ? lines : AllocateLfos(layout);
}

AuResult CAuFlangerFX::Term(CAuPluginAllocator& allocator)
{
    FreeDelayLines();
    FreeLfos();
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuFlangerFX::Reset()
{
    for (u32 i = 0; i < m_lineCount; ++i)
        m_lines[i].Clear();
    return kAuSuccess;
}

AuResult CAuFlangerFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

// Rebuilds what the change affects: LFOs when they are switched or the number of processed
// channels changes, delay lines when the delay or that number changes. New delay lines start
// silent. The delay is compared by its bits, so an unchanged NaN does not count as a change.
AuResult CAuFlangerFX::Configure(const AuPluginBuffer& buffer)
{
    const AuChannelLayout layout = AuFxProcessedLayout(buffer.layout, m_current.processCentre, m_current.processLfe);
    const bool same = AuLayoutChannels(layout) == m_processed;
    if (m_current.lfoOn != m_previous.lfoOn || !same)
    {
        FreeLfos();
        const AuResult result = AllocateLfos(layout);
        if (result != kAuSuccess)
            return result;
    }
    if (std::memcmp(&m_current.delayMs, &m_previous.delayMs, 4) != 0 || !same)
    {
        FreeDelayLines();
        const AuResult result = AllocateDelayLines(layout);
        if (result != kAuSuccess)
            return result;
    }
    m_processed = AuLayoutChannels(layout);
    return kAuSuccess;
}

void CAuFlangerFX::Process(AuPluginBuffer& buffer)
{
    Snapshot();
    if (m_current.reconfigure && Configure(buffer) != kAuSuccess)
        return;
    if (m_current.changed)
    {
        for (u32 i = 0; i < m_lineCount; ++i)
            m_lines[i].SetParams(m_current);
        if (m_lfos && m_current.lfoOn)
            m_lfos->Update(static_cast<f32>(m_sampleRate), m_current.lfo);
    }
    if (m_processed == 0 || m_lineCount == 0)
        return;
    // Comes before validFrames is read, because padding the tail raises it to maxFrames.
    m_tail.Update(buffer, TailFrames());
    const u32 n = buffer.validFrames;
    if (n < 32)
        return;
    // The delay line overwrites the plane, so the mix needs a copy of the input.
    f32* dry = static_cast<f32*>(m_allocator->Malloc(sizeof(f32) * buffer.maxFrames));
    if (!dry)
        return;
    // Null when there are no LFOs or no memory; the lines then run at their fixed delay.
    f32* lfo = m_lfos && m_lfos->count ? static_cast<f32*>(m_allocator->Malloc(sizeof(f32) * n)) : nullptr;
    // The dry share: a wet level of 75 gives 0.25, so at output level 1 the mix is 0.75 wet and
    // 0.25 dry.
    const f32 e = (100.0f - m_current.wetLevel) * 0.01f, ePrev = (100.0f - m_previous.wetLevel) * 0.01f;
    const f32 o = m_current.outputLevel, oPrev = m_previous.outputLevel;
    const u32 mask = AuLayoutMask(buffer.layout);
    u32 planes = buffer.Channels();
    if (!m_current.processLfe && (mask & kAuSpeakerLfe) && planes)
        --planes;
    // With the three lowest speaker bits present the centre is plane 2, as planes follow bit
    // order.
    const bool skipCentre = !m_current.processCentre && (mask & 0x7) == 0x7;
    u32 line = 0;
    for (u32 j = 0; j < planes && line < m_lineCount; ++j)
    {
        if (skipCentre && j == 2)
            continue;
        const bool modulated = lfo && line < m_lfos->count;
        if (modulated)
        {
            std::memset(lfo, 0, sizeof(f32) * n); // an unknown waveform writes nothing: no sweep
            m_lfos->lfos[line].Generate(lfo, n, m_current.depth, m_previous.depth, m_current.lfo.pulseWidth);
        }
        f32* plane = buffer.Plane(j);
        std::memcpy(dry, plane, sizeof(f32) * n);
        m_lines[line].Process(plane, n, modulated ? lfo : nullptr);
        AuDsp::MixRamped(plane, dry, oPrev * (1.0f - ePrev), o * (1.0f - e), oPrev * ePrev, o * e, n);
        ++line;
    }
    m_allocator->Free(lfo);
    m_allocator->Free(dry);
    // Reached when the buffer was mixed; after an early return the next glide still starts from
    // the values last applied.
    m_previous = m_current;
}

CAuEffectPlugin* CreateFlangerFX(CAuPluginAllocator& allocator) { return AuPluginNew<CAuFlangerFX>(allocator); }

CAuPluginParams* CreateFlangerFXParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuFlangerFXParams>(allocator);
}
} // namespace NZyrEngine
