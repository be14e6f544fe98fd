/*
 * Two optional voices each run the selected channels through a phase vocoder at their own pitch
 * ratio and an optional filter; their sum is mixed with the dry signal, which can be delayed to
 * match. Setters store values and set a dirty bit per id. At the start of a buffer the effect
 * copies the values, holds them in range and rebuilds just what the dirty bits call for, then
 * processes speaker by speaker. Vocoders, filter states and delay lines are sized from the layout
 * and window, so a change of either tears them down and makes them again.
 */
#include "engine/soundengine/plugins/harmonizer.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kIdPitch1 = 7, kIdPitch2 = 14;
// Ids whose change alters the window, the enabled voices or the processed channels, and with them
// the size of every allocation.
constexpr u32 kRebuildIds = (1u << 5) | (1u << 6) | (1u << 13) | (1u << 0) | (1u << 1);
// Four neighbouring ids per voice: 9 to 12 and 16 to 19, the filter's type, gain, frequency and Q.
// The voice gains, ids 8 and 15, are in no mask because each buffer reads and ramps them.
constexpr u32 kFilter1Ids = 0xFu << 9, kFilter2Ids = 0xFu << 16;

f32 HarmonizerDbToGain(f32 db)
{
    return std::pow(10.0f, db / 20.0f);
}

// Reads one 25-byte voice record.
void ReadVoice(const u8* p, AuHarmonizerVoiceParams& v)
{
    v.enable = p[0];
    // The pitch is given in cents and kept as a ratio: 1200 becomes 2, and 700 about 1.498.
    v.pitch = std::exp2(AuReadBlockF32(p + 1) / 1200.0f);
    v.gain = HarmonizerDbToGain(AuReadBlockF32(p + 5));
    std::memcpy(&v.filterType, p + 9, 4);
    v.filterGain = AuReadBlockF32(p + 13);
    v.filterFrequency = AuReadBlockF32(p + 17);
    v.filterQ = AuReadBlockF32(p + 21);
}

// Gains, levels and the pitch ratio as processing uses them: gains within +120 dB (NaN silent), ratios within
// four octaves either way (NaN unison).
void HoldHarmonizerInRange(CAuHarmonizerFXParams::Values& v)
{
    v.dryLevel = AuMath::HeldOutputGain(v.dryLevel);
    v.wetLevel = AuMath::HeldOutputGain(v.wetLevel);
    for (AuHarmonizerVoiceParams& voice : v.voices)
    {
        voice.gain = AuMath::HeldOutputGain(voice.gain);
        // A ratio that fails the first test is either too low or NaN; only NaN differs from
        // itself, which tells the two apart.
        voice.pitch = voice.pitch >= 0.0625f ? (voice.pitch <= 16.0f ? voice.pitch : 16.0f)
                                             : (voice.pitch == voice.pitch ? 0.0625f : 1.0f);
    }
}
} // namespace

void CAuHarmonizerFXParams::SetDefaults()
{
    values = {};
    for (AuHarmonizerVoiceParams& v : values.voices)
        v = {0, 1.0f, 1000.0f, 1.0f, 1.0f, 1.0f, 0};
    values.inputMode = 0;
    values.dryLevel = 1.0f;
    values.wetLevel = 1.0f;
    values.windowSize = 1024;
    values.processLfe = 0;
    values.syncDry = 0;
    // Init builds everything from the values, so the defaults need no pending change.
    dirty = 0;
}

AuResult CAuHarmonizerFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value)
        return kAuInvalidParameter;
    // Unknown ids are accepted and ignored, which also keeps the shift by id below within 32 bits.
    if (id > 19)
        return kAuSuccess;
    const u8* p = static_cast<const u8*>(value);
    // The switches are single bytes, so their values may be only one byte long and must not be
    // read as four.
    const bool byte = id == 1 || id == 2 || id == 6 || id == 13;
    if (size < (byte ? 1u : 4u))
        return kAuInvalidParameter;
    const f32 f = byte ? 0.0f : AuReadBlockF32(p);
    u32 n = 0;
    if (!byte)
        std::memcpy(&n, p, 4);
    switch (id)
    {
    case 0:
        values.inputMode = n;
        break;
    case 1:
        values.processLfe = p[0];
        break;
    case 2:
        values.syncDry = p[0];
        break;
    case 3:
        values.dryLevel = HarmonizerDbToGain(f);
        break;
    case 4:
        values.wetLevel = HarmonizerDbToGain(f);
        break;
    case 5:
        values.windowSize = n;
        break;
    default:
    {
        // Each voice has seven ids starting at 6: id 16 belongs to voice 1, and (16 - 6) % 7 = 3
        // selects its filter type.
        AuHarmonizerVoiceParams& v = values.voices[id >= 13 ? 1 : 0];
        switch ((id - 6) % 7)
        {
        case 0:
            v.enable = p[0];
            break;
        case 1:
            v.pitch = std::exp2(f / 1200.0f);
            break;
        case 2:
            v.gain = HarmonizerDbToGain(f);
            break;
        case 3:
            // The type arrives as a float. NaN or a value outside the 32-bit range, whose
            // conversion would be undefined, becomes 0, which means no filter.
            v.filterType = f >= -2147483648.0f && f < 2147483648.0f ? static_cast<i32>(f) : 0;
            break;
        case 4:
            v.filterGain = f;
            break;
        case 5:
            v.filterFrequency = f;
            break;
        default:
            v.filterQ = f;
            break;
        }
    }
    }
    // ApplyChanges reads these bits at the next buffer to decide what to rebuild.
    dirty |= 1u << id;
    return kAuSuccess;
}

AuResult CAuHarmonizerFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuHarmonizerBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    // Two packed 25-byte voice records come first, so the shared values start at byte 50.
    ReadVoice(p, values.voices[0]);
    ReadVoice(p + 25, values.voices[1]);
    std::memcpy(&values.inputMode, p + 50, 4);
    values.dryLevel = HarmonizerDbToGain(AuReadBlockF32(p + 54));
    values.wetLevel = HarmonizerDbToGain(AuReadBlockF32(p + 58));
    std::memcpy(&values.windowSize, p + 62, 4);
    values.processLfe = p[66];
    values.syncDry = p[67];
    MarkChanged();
    return kAuSuccess;
}

AuResult CAuDelayLine::Init(CAuPluginAllocator& allocator, u32 samples)
{
    // Rounded down to a multiple of four: 1026 samples become 1024. Below four no ring is made and
    // the line passes samples through undelayed.
    length = samples & ~3u;
    position = 0;
    if (length < 4)
    {
        length = 0;
        return kAuSuccess;
    }
    ring = static_cast<f32*>(allocator.Malloc(sizeof(f32) * length));
    if (!ring)
        return kAuInsufficientMemory;
    Reset();
    return kAuSuccess;
}

void CAuDelayLine::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(ring);
    ring = nullptr;
    length = 0;
}

void CAuDelayLine::Reset()
{
    if (ring)
        std::memset(ring, 0, sizeof(f32) * length);
    position = 0;
}

void CAuDelayLine::ProcessInPlace(f32* samples, u32 count)
{
    if (!ring)
        return;
    for (u32 i = 0; i < count; ++i)
    {
        // The old sample is taken out before the new one goes in at the same place, so each sample
        // returns exactly length samples later.
        const f32 x = samples[i];
        samples[i] = ring[position];
        ring[position] = x;
        position = position + 1 == length ? 0 : position + 1;
    }
}

CAuEffectPlugin* CreateHarmonizerFX(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuHarmonizerFX>(allocator);
}

CAuPluginParams* CreateHarmonizerFXParams(CAuPluginAllocator& allocator)
{
    CAuHarmonizerFXParams* params = AuPluginNew<CAuHarmonizerFXParams>(allocator);
    if (params)
        params->SetDefaults();
    return params;
}

AuChannelLayout CAuHarmonizerFX::ComputeChannelMask(AuChannelLayout input) const
{
    const u32 inputMask = AuLayoutMask(input);
    const bool lfe = m_current.processLfe != 0;
    if (m_current.inputMode == 0)
    {
        // Mode 0 processes the whole input, less the LFE unless that is asked for.
        if (lfe || !(inputMask & kAuSpeakerLfe))
            return input;
        return AuMakeLayout(AuLayoutChannels(input) - 1, AuLayoutKind(input), inputMask & ~kAuSpeakerLfe);
    }
    static constexpr u32 kModeMasks[7] = {0, 0x4, 0x3, 0x7, 0x603, 0x607, 0x1};
    // An unknown mode keeps the layout worked out last and also protects the table index.
    if (m_current.inputMode > 6)
        return m_processed;
    // Speakers the input lacks drop out: mode 3 (0x7) on an input with mask 0x3 leaves 0x3 and two
    // channels.
    const u32 mask = (kModeMasks[m_current.inputMode] | (lfe ? kAuSpeakerLfe : 0u)) & inputMask;
    return AuMakeLayout(static_cast<u32>(__builtin_popcount(mask)), kAuLayoutKindStandard, mask);
}

void CAuHarmonizerFX::UpdateLayout(AuChannelLayout input)
{
    // The mask depends on m_current, so this must run after the new values are copied, and before
    // the voices are made, as they are sized from m_processed.
    m_processed = ComputeChannelMask(input);
    m_processing = (m_current.voices[0].enable || m_current.voices[1].enable) &&
                   (AuLayoutMask(m_processed) & AuLayoutMask(input)) != 0;
}

AuResult CAuHarmonizerFX::DesignFilter(u32 voice)
{
    const AuHarmonizerVoiceParams& v = m_current.voices[voice];
    const u32 channels = ProcessedChannels();
    if (v.filterType == 0 || channels == 0)
    {
        // Without states ProcessVoice skips the filter, so freeing them is what turns it off.
        m_filters[voice].FreeChannelStates(*m_allocator);
        return kAuSuccess;
    }
    // Existing states are kept, so a new frequency or Q carries on from the filter's memory;
    // states are allocated just when the filter had none.
    if (!m_filters[voice].HasChannelStates() &&
        m_filters[voice].AllocChannelStates(*m_allocator, channels) != kAuSuccess)
        return kAuInsufficientMemory;
    // Types past 7 name no shape: the designer's identity passes the voice through.
    m_filters[voice].ComputeCoefficients(static_cast<u32>(v.filterType - 1), static_cast<f32>(m_sampleRate),
                                         v.filterFrequency, v.filterGain, v.filterQ);
    return kAuSuccess;
}

AuResult CAuHarmonizerFX::InitVoices()
{
    for (u32 voice = 0; voice < 2; ++voice)
    {
        if (!m_current.voices[voice].enable)
            continue;
        // Stored in the member at once, so that TermVoices can release it even if a later step
        // fails.
        m_vocoders[voice] = AuPluginNew<CAuPhaseVocoder>(*m_allocator);
        if (!m_vocoders[voice])
            return kAuInsufficientMemory;
        AuResult result =
            m_vocoders[voice]->Init(*m_allocator, ProcessedChannels(), m_sampleRate, m_current.windowSize);
        if (result == kAuSuccess)
        {
            // Old states may be sized for another channel count, and DesignFilter would keep them,
            // so they go first.
            m_filters[voice].FreeChannelStates(*m_allocator);
            result = DesignFilter(voice);
        }
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

void CAuHarmonizerFX::TermVoices()
{
    for (u32 voice = 0; voice < 2; ++voice)
    {
        m_filters[voice].FreeChannelStates(*m_allocator);
        if (m_vocoders[voice])
        {
            m_vocoders[voice]->Term(*m_allocator);
            AuPluginDelete(*m_allocator, m_vocoders[voice]);
            // The pointer is cleared so that a later TermVoices, or a voice that is not made
            // again, does not use the dead vocoder.
            m_vocoders[voice] = nullptr;
        }
    }
}

void CAuHarmonizerFX::ResetVoices()
{
    for (u32 voice = 0; voice < 2; ++voice)
    {
        if (m_vocoders[voice])
        {
            // The priming has to follow the reset, which would otherwise undo it.
            m_vocoders[voice]->Reset();
            m_vocoders[voice]->PrimeInput();
        }
        m_filters[voice].ResetStates();
    }
}

AuResult CAuHarmonizerFX::InitDryDelays()
{
    if (m_inputChannels == 0)
        return kAuSuccess;
    m_dryDelays = static_cast<CAuDelayLine*>(m_allocator->Malloc(sizeof(CAuDelayLine) * m_inputChannels));
    if (!m_dryDelays)
        return kAuInsufficientMemory;
    // The memory is raw, so every line is constructed before any allocates its ring. If one then
    // fails, FreeDryDelays can still walk the whole array.
    for (u32 c = 0; c < m_inputChannels; ++c)
        new (&m_dryDelays[c]) CAuDelayLine();
    // The array exists without rings here; a line without a ring leaves its samples alone.
    if (!m_current.syncDry || !m_processing)
        return kAuSuccess;
    for (u32 c = 0; c < m_inputChannels; ++c)
        if (m_dryDelays[c].Init(*m_allocator, m_current.windowSize) != kAuSuccess)
            return kAuInsufficientMemory;
    return kAuSuccess;
}

void CAuHarmonizerFX::FreeDryDelays()
{
    // Relies on m_inputChannels still being the count the array was made with.
    for (u32 c = 0; c < m_inputChannels && m_dryDelays; ++c)
        m_dryDelays[c].Term(*m_allocator);
    m_allocator->Free(m_dryDelays);
    m_dryDelays = nullptr;
}

AuResult CAuHarmonizerFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                               AuPcmFormat* format)
{
    m_params = static_cast<CAuHarmonizerFXParams*>(params);
    m_allocator = &allocator;
    m_onAuxBus = context && context->IsOnAuxBus();
    m_inputChannels = AuLayoutChannels(format->layout);
    m_current = m_params->values;
    HoldHarmonizerInRange(m_current);
    // On an auxiliary bus only the wet signal is output. Process repeats this, as it copies the
    // values afresh each time.
    if (m_onAuxBus)
        m_current.dryLevel = 0.0f;
    // Equal previous and current values make the first buffer's ramps flat.
    m_previous = m_current;
    m_sampleRate = format->sampleRate ? format->sampleRate : 48000;
    // The window is the FFT size: even, a multiple of the hop of a quarter, and large enough for 100 hops to
    // cover a 1024-frame buffer.
    const u32 n = m_current.windowSize;
    if (n < 64 || n > 32768 || n % 4 != 0)
        return kAuFail;
    UpdateLayout(format->layout);
    AuResult result = InitVoices();
    if (result == kAuSuccess)
        result = InitDryDelays();
    m_params->dirty = 0;
    return result;
}

AuResult CAuHarmonizerFX::Term(CAuPluginAllocator& allocator)
{
    TermVoices();
    FreeDryDelays();
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuHarmonizerFX::Reset()
{
    ResetVoices();
    for (u32 c = 0; c < m_inputChannels && m_dryDelays; ++c)
        m_dryDelays[c].Reset();
    return kAuSuccess;
}

AuResult CAuHarmonizerFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

// Expects m_current to hold the new values already. A failure returns before the dirty bits are
// cleared, so the next buffer tries again.
AuResult CAuHarmonizerFX::ApplyChanges(const AuPluginBuffer& buffer)
{
    const u32 dirty = m_params->dirty;
    const u32 n = m_current.windowSize;
    if ((dirty & (1u << 5)) && (n < 64 || n > 32768 || n % 4 != 0))
        return kAuFail;
    AuResult result = kAuSuccess;
    if (dirty & kRebuildIds)
    {
        // The old delay lines must be freed before m_inputChannels takes the new count, and the
        // layout updated before anything is sized from it.
        TermVoices();
        FreeDryDelays();
        m_inputChannels = buffer.Channels();
        UpdateLayout(buffer.layout);
        if ((result = InitVoices()) != kAuSuccess || (result = InitDryDelays()) != kAuSuccess)
            return result;
        Reset();
    }
    else if (dirty & ((1u << kIdPitch1) | (1u << kIdPitch2)))
    {
        // A pitch change remakes the voices but leaves the layout and the dry delays as they are.
        TermVoices();
        if ((result = InitVoices()) != kAuSuccess)
            return result;
        ResetVoices();
    }
    // The rebuild above already remade the delays, so this serves a change of the dry sync alone.
    if ((dirty & (1u << 2)) && !(dirty & kRebuildIds))
    {
        FreeDryDelays();
        if ((result = InitDryDelays()) != kAuSuccess)
            return result;
    }
    for (u32 voice = 0; voice < 2; ++voice)
        if (dirty & (voice == 0 ? kFilter1Ids : kFilter2Ids))
            if ((result = DesignFilter(voice)) != kAuSuccess)
                return result;
    m_params->dirty = 0;
    return kAuSuccess;
}

void CAuHarmonizerFX::Process(AuPluginBuffer& buffer)
{
    m_current = m_params->values;
    HoldHarmonizerInRange(m_current);
    if (m_onAuxBus)
        m_current.dryLevel = 0.0f;
    // After a failure the buffer is left as it came in, and m_previous is not advanced, so later
    // ramps still start from the last processed levels.
    if (m_params->dirty && ApplyChanges(buffer) != kAuSuccess)
        return;
    const u32 n = m_current.voices[0].enable || m_current.voices[1].enable ? m_current.windowSize : 0u;
    // Room for a voice's output, the wet sum and the vocoder's scratch, which needs a further
    // window. With 1024 frames and a window of 1024 that is 3072 floats.
    f32* work = static_cast<f32*>(m_allocator->Malloc(sizeof(f32) * (2u * buffer.maxFrames + n)));
    if (!work)
        return;
    ProcessBuffer(buffer, work);
    m_allocator->Free(work);
}

// index counts the processed channels, not the buffer's planes, and selects the channel's state in
// both vocoder and filter, so it has to mean the same channel in every buffer.
void CAuHarmonizerFX::ProcessVoice(u32 voice, const f32* input, u32 frames, bool ended, u32 index, f32* voiceOut,
                                   f32* wet, f32* scratch)
{
    const AuHarmonizerVoiceParams& v = m_current.voices[voice];
    if (!v.enable || !m_vocoders[voice])
        return;
    m_vocoders[voice]->Process(input, frames, ended, index, voiceOut, v.pitch, scratch);
    if (v.filterType != 0 && m_filters[voice].HasChannelStates())
        m_filters[voice].ProcessChannel(voiceOut, frames, index);
    // Added on top of wet at unity, so the voices sum; the caller clears wet for each channel.
    AuDsp::MixRamped(wet, voiceOut, 1.0f, 1.0f, m_previous.voices[voice].gain, v.gain, frames);
}

void CAuHarmonizerFX::ProcessBuffer(AuPluginBuffer& buffer, f32* work)
{
    // Comes before the length test so that short buffers reach it too. The tail is 12 windows,
    // 12288 frames at a window of 1024.
    m_tail.Update(buffer, 12 * m_current.windowSize);
    if (buffer.validFrames < 32)
        return;
    const u32 frames = buffer.validFrames;
    f32* voiceOut = work;
    f32* wet = work + frames;
    f32* scratch = work + 2 * frames;
    const u32 mask = AuLayoutMask(buffer.layout);
    const u32 processedMask = AuLayoutMask(m_processed);
    const bool ended = buffer.state == kAuNoMoreData;
    // index advances on processed channels and dryIndex on every channel present, so each delay
    // line stays with its speaker whether or not the voices use it.
    u32 index = 0, dryIndex = 0;
    for (u32 bit = 0; bit < 32; ++bit)
    {
        const u32 speaker = 1u << bit;
        // Walking speaker bits rather than planes gives a fixed channel order; the plane of each
        // speaker is looked up.
        const i32 plane = AuPlaneOfSpeaker(mask, speaker);
        if (plane < 0 || static_cast<u32>(plane) >= buffer.Channels())
            continue;
        f32* x = buffer.Plane(static_cast<u32>(plane));
        const bool processed = m_processing && (processedMask & speaker);
        if (processed)
        {
            std::memset(wet, 0, sizeof(f32) * frames);
            for (u32 voice = 0; voice < 2; ++voice)
                ProcessVoice(voice, x, frames, ended, index, voiceOut, wet, scratch);
            ++index;
        }
        // Must follow the voices: they read the undelayed input from x, which the delay line
        // overwrites.
        if (m_current.syncDry && m_dryDelays && dryIndex < m_inputChannels)
            m_dryDelays[dryIndex].ProcessInPlace(x, frames);
        ++dryIndex;
        // Mode 6 takes only mask bit 0x1 as its main input. The front right then reuses the wet
        // signal still in the work buffer, since wet is cleared only for processed channels.
        const bool sharesLeft = m_processing && m_current.inputMode == 6 && speaker == kAuSpeakerFrontRight;
        if (processed || sharesLeft)
            AuDsp::MixRamped(x, wet, m_previous.dryLevel, m_current.dryLevel, m_previous.wetLevel, m_current.wetLevel,
                             frames);
        else if (m_current.dryLevel == m_previous.dryLevel)
            AuDsp::ApplyGain(x, m_current.dryLevel, frames);
        else
            AuDsp::ApplyGainRamp(x, m_previous.dryLevel, m_current.dryLevel, frames);
    }
    // The next buffer's gain ramps start from the levels this one ended on.
    m_previous = m_current;
}
} // namespace NZyrEngine
