/*
 * Generates a tone or noise: a wavetable waveform, optionally swept, or white or pink noise,
 * shaped by a per-pass envelope and a gain. Init turns the parameters into segment lengths, picks
 * a generator routine and ends with Reset, so it must succeed before Produce. Produce caps the
 * frame count and runs the routine on the first plane; each sample goes through Shape, which
 * advances the envelope and the pass position that FrequencyAt reads. Gain and frequencies are
 * read live from the parameter object, while waveform, sweep mode and durations are fixed at Init.
 */
#include "engine/soundengine/plugins/tone_source.h"

#include "engine/soundengine/plugins/dsp_blocks.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kTableSize = 512;
constexpr u32 kPinkRows = 30;
constexpr u32 kHoldSegment = 4;

// The four tables, built once: sums of odd or all harmonics up to the 15th, scaled to peak at -0.1 dBFS.
struct ToneTables
{
    f32 table[4][kTableSize];

    ToneTables()
    {
        const double twoPi = 6.283185307179586;
        // The table index is the waveform number: 0 is a pure sine, 1 a triangle from odd cosines
        // over n squared, 2 a square from odd sines over n, 3 a sawtooth from all sines over n.
        for (u32 w = 0; w < 4; ++w)
        {
            double values[kTableSize];
            double peak = 0.0;
            for (u32 i = 0; i < kTableSize; ++i)
            {
                const double theta = twoPi * i / kTableSize;
                double v = 0.0;
                if (w == 0)
                    v = std::sin(theta);
                for (u32 n = 1; w != 0 && n <= 15; ++n)
                {
                    if (w == 1 && n % 2 == 1)
                        v += std::cos(n * theta) / (n * n);
                    else if (w == 2 && n % 2 == 1)
                        v += std::sin(n * theta) / n;
                    else if (w == 3)
                        v += std::sin(n * theta) / n;
                }
                values[i] = v;
                peak = std::fabs(v) > peak ? std::fabs(v) : peak;
            }
            // Needs the finished peak, hence a second loop. Each table is divided by its own peak,
            // so all four reach the same level.
            for (u32 i = 0; i < kTableSize; ++i)
                table[w][i] = static_cast<f32>(values[i] * 0.98855309465693886 / peak);
        }
    }
};

// The iteration's share reached at frame j of n frames (0 for an empty pass).
f32 Share(u32 j, u32 n) { return n ? static_cast<f32>(j) / static_cast<f32>(n) : 0.0f; }
} // namespace

const f32* AuToneWavetable(u32 waveform)
{
    // Built on the first call; C++ makes the initialisation of a local static run once even if
    // threads race to it.
    static const ToneTables tables;
    return waveform < 4 ? tables.table[waveform] : nullptr;
}

u32& AuToneNoiseSeed()
{
    static u32 seed = 22222;
    return seed;
}

f32 AuToneNextNoise()
{
    u32& x = AuToneNoiseSeed();
    // A linear congruential step that relies on unsigned wrap-around modulo 2^32.
    x = x * 196314165u + 907633515u;
    // Read as signed and scaled by 2^-31, the state covers -1 to 1.
    return static_cast<f32>(static_cast<i32>(x)) * 4.656612873077393e-10f;
}

void CAuToneSourceParams::SetDefaults()
{
    values = {};
    values.startFrequency = 440.0f;
    values.fixedDuration = 1.0f;
    values.channelMask = kAuSpeakerCentre;
}

AuResult CAuToneSourceParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value)
        return kAuInvalidParameter;
    if (id > 17)
        return kAuSuccess;
    // Checked before anything is written, so a refused value leaves the old one in place. Id 4 is
    // a single byte, the others four.
    if (size < (id == 4 ? 1u : 4u))
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(value);
    Values& v = values;
    // Indexed by parameter id. The null entries are the ids that are not floats: 4, 5, 9, 10 and
    // 17.
    f32* const floats[18] = {&v.gain,        &v.startFrequency, &v.startMinimum, &v.startMaximum, nullptr,
                             nullptr,        &v.stopFrequency,  &v.stopMinimum,  &v.stopMaximum,  nullptr,
                             nullptr,        &v.fixedDuration,  &v.attack,       &v.decay,        &v.sustainTime,
                             &v.sustainLevel, &v.release,       nullptr};
    if (floats[id])
        *floats[id] = AuReadBlockF32(p);
    else if (id == 4)
        v.sweep = *p;
    else
        std::memcpy(id == 5 ? &v.sweepMode : id == 9 ? &v.waveform : id == 10 ? &v.durationMode : &v.channelMask, p,
                    4);
    return kAuSuccess;
}

AuResult CAuToneSourceParams::SetParameterBlock(const void* block, u32 size)
{
    // A longer block is accepted and its tail ignored; a shorter one is refused before any field
    // changes.
    if (!block || size < kAuToneBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    Values& v = values;
    v.gain = AuReadBlockF32(p);
    v.startFrequency = AuReadBlockF32(p + 4);
    v.stopFrequency = AuReadBlockF32(p + 8);
    v.startMinimum = AuReadBlockF32(p + 12);
    v.startMaximum = AuReadBlockF32(p + 16);
    v.sweep = p[20];
    // The one-byte flag at 20 puts the following fields at odd offsets, so integers are copied out
    // rather than read through a cast pointer.
    std::memcpy(&v.sweepMode, p + 21, 4);
    v.stopMinimum = AuReadBlockF32(p + 25);
    v.stopMaximum = AuReadBlockF32(p + 29);
    std::memcpy(&v.waveform, p + 33, 4);
    std::memcpy(&v.durationMode, p + 37, 4);
    v.fixedDuration = AuReadBlockF32(p + 41);
    v.attack = AuReadBlockF32(p + 45);
    v.decay = AuReadBlockF32(p + 49);
    v.sustainTime = AuReadBlockF32(p + 53);
    v.sustainLevel = AuReadBlockF32(p + 57);
    v.release = AuReadBlockF32(p + 61);
    std::memcpy(&v.channelMask, p + 65, 4);
    return kAuSuccess;
}

void AuToneLowpass::Design(f32 fc, f32 fs)
{
    // Second-order Butterworth low-pass by the bilinear transform; the tangent pre-warps the
    // cutoff so that it falls on fc despite the transform's frequency squeeze.
    const f32 a = 1.0f / std::tan(3.1415927f * fc / fs);
    const f32 c = 1.0f / (1.0f + 1.4142135f * a + a * a);
    b0 = c;
    b1 = 2.0f * c;
    b2 = c;
    a1 = 2.0f * (1.0f - a * a) * c;
    a2 = (1.0f - 1.4142135f * a + a * a) * c;
    Clear();
}

f32 CAuToneSource::StartOffsetValue(f32 minimum, f32 maximum) const
{
    // Equal bounds, such as the default zeros, give a fixed offset without drawing a random
    // number.
    return minimum == maximum ? minimum : AuRandomInRange(minimum, maximum);
}

AuResult CAuToneSource::Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                             AuPcmFormat* format)
{
    m_allocator = &allocator;
    m_context = context;
    m_defaults.SetDefaults();
    // The pointer is kept, so the parameter object must outlive the playback.
    m_params = params ? static_cast<CAuToneSourceParams*>(params) : &m_defaults;
    const CAuToneSourceParams::Values& v = m_params->values;
    // A snapshot for the sweep switch and mode, which must not change in the middle of a pass.
    m_initValues = v;
    m_sampleRate = format->sampleRate;
    const f32 half = static_cast<f32>(m_sampleRate) * 0.5f;
    m_highest = half < 20000.0f ? half : 20000.0f;
    // The plug-in chooses its own channels here, so the caller has to read the layout back after
    // Init.
    format->layout = AuSynthLayout(v.channelMask);
    m_loopCount = context ? context->GetLoopCount() : 1;
    m_finite = m_loopCount != 0;

    // Pass segments in frames: attack, decay, sustain, release.
    u32 a = 0, d = 0, s = 0, r = 0;
    f32 sustainLevel = 1.0f;
    if (v.durationMode == 1)
    {
        a = AuFramesOfSeconds(m_sampleRate, v.attack);
        d = AuFramesOfSeconds(m_sampleRate, v.decay);
        s = AuFramesOfSeconds(m_sampleRate, v.sustainTime);
        r = AuFramesOfSeconds(m_sampleRate, v.release);
        sustainLevel = AuDbToGain(v.sustainLevel);
    }
    else if (m_loopCount == 1)
    {
        a = r = AuFramesOfSeconds(m_sampleRate, 0.005f);
        s = AuFramesOfSeconds(m_sampleRate, v.fixedDuration);
    }
    else
        s = AuFramesOfSeconds(m_sampleRate, v.fixedDuration);
    // Summed in 64 bits and then held at the 32-bit maximum, so very long times cannot wrap to a
    // short pass. The sum is taken before empty segments are raised to one frame, so those frames
    // come out of the end of the pass.
    const u64 pass = static_cast<u64>(a) + d + s + r;
    m_iterationLength = pass < 0xFFFFFFFFu ? static_cast<u32>(pass) : 0xFFFFFFFFu;
    m_total = static_cast<u64>(m_loopCount) * m_iterationLength;
    const bool shaped = v.durationMode == 1 || m_loopCount == 1;
    if (shaped)
    {
        // A zero-length fade still lasts one frame so the envelope reaches its level.
        a = a ? a : 1;
        r = r ? r : 1;
        if (v.durationMode == 1)
            d = d ? d : 1;
        m_segmentIncrement[0] = 1.0f / static_cast<f32>(a);
        // With sustain at 0.5 and 480 decay frames this is -0.5 / 480 per frame. In fixed-duration
        // mode the level stays at 1.
        m_segmentIncrement[1] = v.durationMode == 1 ? -(1.0f - sustainLevel) / static_cast<f32>(d) : 0.0f;
        m_segmentIncrement[2] = 0.0f;
        m_segmentIncrement[3] = -sustainLevel / static_cast<f32>(r);
    }
    m_segmentLength[0] = a;
    m_segmentLength[1] = d;
    m_segmentLength[2] = s;
    m_segmentLength[3] = r;
    // An end stop for the segment index in Shape: its length is not reached in practice and it
    // keeps the envelope level.
    m_segmentLength[kHoldSegment] = 0xFFFFFFFFu;
    m_segmentIncrement[kHoldSegment] = 0.0f;
    // An unshaped pass starts at full level, so loops join without a dip.
    m_passStartEnvelope = shaped ? 0.0f : 1.0f;

    // Stays null for an unknown waveform, which Produce turns into silence of the same duration.
    m_routine = nullptr;
    m_table = nullptr;
    if (v.waveform <= kAuToneSawtooth)
    {
        m_startOffset = StartOffsetValue(v.startMinimum, v.startMaximum);
        if (v.sweep)
            m_stopOffset = StartOffsetValue(v.stopMinimum, v.stopMaximum);
        m_table = AuToneWavetable(v.waveform);
        m_routine = v.waveform == kAuToneSine ? &CAuToneSource::GenerateTable : &CAuToneSource::GenerateOversampled;
    }
    else if (v.waveform == kAuToneWhiteNoise)
        m_routine = &CAuToneSource::GenerateWhiteNoise;
    else if (v.waveform == kAuTonePinkNoise)
    {
        m_pinkRows = static_cast<f32*>(allocator.Malloc(kPinkRows * sizeof(f32)));
        if (!m_pinkRows)
            return kAuInsufficientMemory;
        std::memset(m_pinkRows, 0, kPinkRows * sizeof(f32));
        // 30 counter bits, one for each row. The divisor 31 below counts those rows and the white
        // value added to them.
        m_pinkMask = (1u << kPinkRows) - 1;
        m_pinkScale = 4.0f / 31.0f;
        m_pinkSum = 0.0f;
        m_routine = &CAuToneSource::GeneratePinkNoise;
    }
    m_oversampledRate = 4.0f * static_cast<f32>(m_sampleRate);
    // The cutoff is 0.375 of the output rate, 18 kHz at 48 kHz, but is designed for the fourfold
    // rate at which the filters run.
    for (AuToneLowpass& stage : m_lowpass)
        stage.Design(static_cast<f32>(m_sampleRate) * 18000.0f * 2.0833333e-5f, m_oversampledRate);
    // Last, because it uses the sample rate and the starting envelope set above.
    Reset();
    return kAuSuccess;
}

AuResult CAuToneSource::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(m_pinkRows);
    m_pinkRows = nullptr;
    // Destroys this object, so no member may be touched afterwards.
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuToneSource::Reset()
{
    m_produced = 0;
    m_frameIndex = 0;
    m_tableIndex = 0;
    m_tableFraction = 0.0f;
    m_segment = 0;
    m_segmentFrames = 0;
    m_envelope = m_passStartEnvelope;
    m_gain.Start(m_sampleRate, AuDbToGain(m_params ? m_params->values.gain : 0.0f));
    for (AuToneLowpass& stage : m_lowpass)
        stage.Clear();
    return kAuSuccess;
}

AuResult CAuToneSource::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeSource, 1, 0};
    return kAuSuccess;
}

f32 CAuToneSource::DurationMs() const
{
    // Endless playback has no length and reports 0.
    if (!m_finite || m_sampleRate == 0)
        return 0.0f;
    return static_cast<f32>(static_cast<double>(m_total) * 1000.0 / m_sampleRate);
}

AuResult CAuToneSource::EndLooping()
{
    m_finite = 1;
    // Keeps only the position within the current pass, so the count matches the untouched
    // m_frameIndex: 6,144 frames played of a 4,800-frame pass become 1,344, leaving 3,456 to play.
    m_produced = m_iterationLength ? m_produced % m_iterationLength : 0;
    m_loopCount = 1;
    m_total = m_iterationLength;
    return kAuSuccess;
}

void CAuToneSource::ClampFrequencies(f32* f0, f32* f1) const
{
    f32* const both[2] = {f0, f1};
    for (f32* f : both)
    {
        // Written as a negated comparison so that NaN is caught as well.
        if (!(*f >= 0.001f))
            *f = 0.001f;
        if (*f >= m_highest)
            *f = m_highest - 1.0f;
    }
}

f32 CAuToneSource::FrequencyAt(u32 j) const
{
    const CAuToneSourceParams::Values& v = m_params->values;
    f32 f0 = v.startFrequency + m_startOffset;
    f32 f1 = v.stopFrequency + m_stopOffset;
    ClampFrequencies(&f0, &f1);
    if (!m_initValues.sweep)
        return f0;
    // j is below the pass length during playback, so the stop frequency is approached but met
    // exactly only at j equal to the length.
    const f32 x = Share(j, m_iterationLength);
    if (m_initValues.sweepMode != 1)
        return f0 + (f1 - f0) * x;
    // Both curves change slowly at the low end: a rise uses x * x and a fall the square root.
    // Halfway from 100 to 1000 Hz gives 100 + 900 * 0.25 = 325 Hz.
    return f0 + (f1 - f0) * (f0 >= f1 ? std::sqrt(x) : x * x);
}

f32 CAuToneSource::ReadTable(f32 increment)
{
    const u32 k = static_cast<u32>(m_tableIndex);
    // Linear interpolation to the next entry; the mask joins entry 511 to entry 0.
    const f32 v = m_table[k] + (m_table[(k + 1) & (kTableSize - 1)] - m_table[k]) * m_tableFraction;
    // The position is kept as an integer and a fraction, so precision does not fade as playback
    // goes on. At 440 Hz and 48 kHz the step is about 4.693: 4 whole entries and 0.693.
    const f32 whole = std::trunc(increment);
    m_tableIndex += static_cast<i32>(whole);
    m_tableFraction += increment - whole;
    if (m_tableFraction > 1.0f)
    {
        m_tableIndex += 1;
        m_tableFraction -= 1.0f;
    }
    m_tableIndex &= kTableSize - 1;
    return v;
}

f32 CAuToneSource::Shape(f32 v)
{
    // At most one segment is passed per frame, so an empty segment still takes one frame. The
    // second test keeps the index from running past the hold segment.
    if (m_segmentFrames >= m_segmentLength[m_segment] && m_segment < kHoldSegment)
    {
        ++m_segment;
        m_segmentFrames = 0;
    }
    ++m_segmentFrames;
    // Stepped before use, so the first frame of a 240-frame attack is at 1/240, not 0.
    m_envelope += m_segmentIncrement[m_segment];
    const f32 out = v * m_envelope * m_gain.Next();
    // At the end of a pass the envelope starts over, but the table position runs on, so the
    // waveform's phase is not reset.
    if (++m_frameIndex >= m_iterationLength)
    {
        m_frameIndex = 0;
        m_segment = 0;
        m_segmentFrames = 0;
        m_envelope = m_passStartEnvelope;
    }
    return out;
}

void CAuToneSource::GenerateTable(f32* samples, u32 n)
{
    for (u32 i = 0; i < n; ++i)
    {
        const f32 increment = FrequencyAt(m_frameIndex) * static_cast<f32>(kTableSize) / static_cast<f32>(m_sampleRate);
        samples[i] = Shape(ReadTable(increment));
    }
}

void CAuToneSource::GenerateOversampled(f32* samples, u32 n)
{
    for (u32 i = 0; i < n; ++i)
    {
        // The step is a quarter of the plain one because four table reads make one output sample.
        const f32 increment = FrequencyAt(m_frameIndex) * static_cast<f32>(kTableSize) / m_oversampledRate;
        f32 y = 0.0f;
        // All four values go through the three filters, whose state needs each of them, but only
        // the last is kept. Filtering before this reduction holds down aliasing from the upper
        // harmonics.
        for (int k = 0; k < 4; ++k)
            y = m_lowpass[2].Filter(m_lowpass[1].Filter(m_lowpass[0].Filter(ReadTable(increment))));
        samples[i] = Shape(y);
    }
}

void CAuToneSource::GenerateWhiteNoise(f32* samples, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        samples[i] = Shape(AuToneNextNoise());
}

f32 CAuToneSource::NextPink()
{
    // Wraps to 0 after 2^30 - 1; that step is skipped below because __builtin_ctz is undefined for
    // 0.
    m_pinkCounter = (m_pinkCounter + 1) & m_pinkMask;
    if (m_pinkCounter != 0)
    {
        // The trailing zeros pick the row: row 0 changes every 2nd sample, row 1 every 4th, row 2
        // every 8th. Counter 12 is binary 1100 and picks row 2. The slow rows supply the low
        // frequencies.
        const u32 row = static_cast<u32>(__builtin_ctz(m_pinkCounter));
        // The old value is taken out and the new one added, so the sum follows without adding up
        // 30 rows per sample.
        m_pinkSum -= m_pinkRows[row];
        m_pinkRows[row] = AuToneNextNoise();
        m_pinkSum += m_pinkRows[row];
    }
    return (AuToneNextNoise() + m_pinkSum) * m_pinkScale;
}

void CAuToneSource::GeneratePinkNoise(f32* samples, u32 n)
{
    for (u32 i = 0; i < n; ++i)
    {
        const f32 v = Shape(NextPink());
        // The scaled sum can exceed 1 even at unit gain, so the clamp comes last, after envelope
        // and gain.
        samples[i] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
    }
}

void CAuToneSource::Produce(AuPluginBuffer& buffer)
{
    u64 n = buffer.maxFrames;
    if (m_finite)
    {
        // Guards the unsigned subtraction: once everything is played, the result is 0 frames, not
        // a huge number.
        const u64 left = m_produced < m_total ? m_total - m_produced : 0;
        n = n < left ? n : left;
    }
    if (n > 0)
    {
        f32* samples = buffer.Plane(0);
        if (m_routine && m_sampleRate != 0)
        {
            // Gain changes are picked up once per buffer, before the routine draws its per-sample
            // gain.
            m_gain.Retarget(AuDbToGain(m_params->values.gain));
            (this->*m_routine)(samples, static_cast<u32>(n));
        }
        else
            std::memset(samples, 0, n * sizeof(f32));
        AuCopyFirstPlane(buffer, static_cast<u32>(n));
    }
    // Fits, since n never exceeds the 16-bit maxFrames it started from.
    buffer.validFrames = static_cast<u16>(n);
    m_produced += n;
    // Tested after counting this buffer, so the last frames and the end state arrive together.
    buffer.state = m_finite && m_produced >= m_total ? kAuNoMoreData : kAuDataReady;
}

CAuSourcePlugin* CreateToneSource(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuToneSource>(allocator);
}

CAuPluginParams* CreateToneSourceParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuToneSourceParams>(allocator);
}
} // namespace NZyrEngine
