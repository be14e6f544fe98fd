/*
 * Parameter setters write into a shared value set and flag what changed; each processed buffer
 * takes a snapshot of that set, clears the flags and redoes just the flagged bands and the
 * distortion stage. The samples then run in place through the pre-EQ bank, the waveshaper, the
 * rectifier and the post-EQ bank, before being mixed with a saved dry copy and passed through the
 * DC filters. Gains glide from the previous buffer's values to the current ones, so each stage
 * stores its last targets. Init has to size the filter states before any buffer is processed.
 */
#include "engine/soundengine/plugins/guitar_distortion.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace AuMath
{
// Builds the float's bit pattern directly: 12102203 is 2^23 / ln 2, so one unit of x adds 1 / ln 2
// to the exponent field, and 1065353216 is the bit pattern of 1.0. At x = 0 only that pattern
// remains.
f32 FastExp(f32 x)
{
    // Written as a negated comparison so that NaN also takes this branch and returns 0 instead of
    // reaching the integer conversion.
    if (!(x >= -37.0f))
        return 0.0f;
    // Past about 89 the exponent bits overflow into the sign.
    if (x > 88.0f)
        x = 88.0f;
    return AuFastPow10FromBits(static_cast<i64>(x * 12102203.0f + 1065353216.0f));
}

// As FastExp, but one unit of x is a whole exponent step of 2^23, so x = 3 raises the exponent
// field from 127 to 130, which is 8.
f32 FastExp2(f32 x)
{
    if (!(x >= -37.0f))
        return 0.0f;
    // 126 gives an exponent field of 253; 255 would mean infinity or NaN.
    if (x > 126.0f)
        x = 126.0f;
    return AuFastPow10FromBits(static_cast<i64>(x * 8388608.0f + 1065353216.0f));
}
} // namespace AuMath

namespace
{
// Off, but flagged as changed, so the next UpdateBands still designs its coefficients.
constexpr AuGuitarDistortionBand kDefaultBand{0, 0.0f, 1000.0f, 1.0f, 0, 1};

// NaN fails the first comparison and comes out as lo, so the order of the two tests matters.
f32 HeldWithin(f32 v, f32 lo, f32 hi)
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

// A kind or type truncated to an integer; values outside u32 (NaN included) name no shape (the designer's identity).
u32 TruncatedKind(f32 v)
{
    return v >= 0.0f && v < 4294967296.0f ? static_cast<u32>(v) : 0xFFFFFFFFu;
}

// Percentages stay within 0-100 and the output level within +120 dB; NaN counts as 0. Beyond those the drive's
// gains leave single precision.
void HoldInRange(CAuGuitarDistortionFXParams::Values& v)
{
    v.drive = HeldWithin(v.drive, 0.0f, 100.0f);
    v.tone = HeldWithin(v.tone, 0.0f, 100.0f);
    v.rectification = HeldWithin(v.rectification, 0.0f, 100.0f);
    v.wetLevel = HeldWithin(v.wetLevel, 0.0f, 100.0f);
    v.outputLevel = AuMath::HeldOutputGain(v.outputLevel);
}

// Reads one 17-byte band record.
void ReadBand(const u8* p, AuGuitarDistortionBand& band)
{
    // Records are packed at 17 bytes, so the fields of all but the first can be unaligned and have
    // to be copied out bytewise.
    std::memcpy(&band.kind, p, 4);
    band.gainDb = AuReadBlockF32(p + 4);
    band.frequency = AuReadBlockF32(p + 8);
    band.q = AuReadBlockF32(p + 12);
    band.on = p[16];
    // Without the flag UpdateBands would keep the coefficients of the band's former settings.
    band.changed = 1;
}
} // namespace

void CAuGuitarDistortionFXParams::SetDefaults()
{
    values = {};
    for (u32 k = 0; k < 3; ++k)
    {
        values.pre[k] = kDefaultBand;
        values.post[k] = kDefaultBand;
    }
    values.type = 0;
    values.drive = 50.0f;
    values.tone = 50.0f;
    values.rectification = 0.0f;
    values.outputLevel = 1.0f;
    values.wetLevel = 100.0f;
    MarkChanged();
}

void CAuGuitarDistortionFXParams::MarkChanged()
{
    for (u32 k = 0; k < 3; ++k)
    {
        values.pre[k].changed = 1;
        values.post[k].changed = 1;
    }
    values.distortionChanged = 1;
}

void CAuGuitarDistortionFXParams::TakeSnapshot(Values& snapshot)
{
    // The copy comes before the clearing, so the snapshot keeps the change flags that UpdateBands
    // and Process test, while the parameter object starts collecting anew.
    snapshot = values;
    for (u32 k = 0; k < 3; ++k)
    {
        values.pre[k].changed = 0;
        values.post[k].changed = 0;
    }
    values.distortionChanged = 0;
}

AuResult CAuGuitarDistortionFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value || size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    if (id < 60)
    {
        // The tens digit picks the band and the units digit the field: id 42 gives field 2 and k =
        // 1, and as it is not below 30 it sets the frequency of post[1].
        const u32 field = id % 10, k = (id / 10) % 3;
        if (field > 4 || id / 10 > 5)
            return kAuInvalidParameter;
        AuGuitarDistortionBand& band = id < 30 ? values.pre[k] : values.post[k];
        switch (field)
        {
        case 0:
            // Kind and type arrive here as floats, whereas the parameter block stores them as
            // 32-bit integers.
            band.kind = TruncatedKind(v);
            break;
        case 1:
            band.gainDb = v;
            break;
        case 2:
            band.frequency = v;
            break;
        case 3:
            band.q = v;
            break;
        default:
            band.on = v != 0.0f;
            break;
        }
        band.changed = 1;
        return kAuSuccess;
    }
    switch (id)
    {
    case 60:
        values.type = TruncatedKind(v);
        break;
    case 61:
        values.drive = v;
        break;
    case 62:
        values.tone = v;
        break;
    case 63:
        values.rectification = v;
        break;
    case 64:
        // Stored as a linear gain, so -6 dB becomes about 0.501. Output and wet level return
        // without setting distortionChanged because Process reads them from every snapshot and
        // ramps them itself.
        values.outputLevel = std::pow(10.0f, v * 0.05f);
        return kAuSuccess;
    case 65:
        values.wetLevel = v;
        return kAuSuccess;
    default:
        return kAuInvalidParameter;
    }
    values.distortionChanged = 1;
    return kAuSuccess;
}

AuResult CAuGuitarDistortionFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuGuitarDistortionBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    for (u32 k = 0; k < 3; ++k)
    {
        // The pre bands start at bytes 0, 17 and 34, the post bands at 51, 68 and 85, which leaves
        // the type at 102.
        ReadBand(p + 17 * k, values.pre[k]);
        ReadBand(p + 51 + 17 * k, values.post[k]);
    }
    std::memcpy(&values.type, p + 102, 4);
    values.drive = AuReadBlockF32(p + 106);
    values.tone = AuReadBlockF32(p + 110);
    values.rectification = AuReadBlockF32(p + 114);
    values.outputLevel = std::pow(10.0f, AuReadBlockF32(p + 118) * 0.05f);
    values.wetLevel = AuReadBlockF32(p + 122);
    MarkChanged();
    return kAuSuccess;
}

AuResult CAuBiquadBank::Init(CAuPluginAllocator& allocator, u32 channelCount)
{
    // With zero channels the bands get identity coefficients and no states. If an allocation
    // fails, the states obtained so far stay with the bank until Term.
    channels = static_cast<u16>(channelCount);
    onMask = 0;
    for (CAuBiquadFilter& band : bands)
    {
        band.SetCoefficients(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        if (channelCount && band.AllocChannelStates(allocator, channelCount) != kAuSuccess)
            return kAuInsufficientMemory;
    }
    return kAuSuccess;
}

void CAuBiquadBank::Term(CAuPluginAllocator& allocator)
{
    for (CAuBiquadFilter& band : bands)
        band.FreeChannelStates(allocator);
}

void CAuBiquadBank::ClearStates()
{
    for (CAuBiquadFilter& band : bands)
        band.ResetStates();
}

void CAuBiquadBank::SetBand(u32 k, const AuGuitarDistortionBand& band, f32 sampleRate)
{
    // The coefficients are designed even for a band that is off, so switching it on later needs no
    // more than its bit in onMask.
    bands[k].ComputeCoefficients(band.kind, sampleRate, band.frequency, band.gainDb, band.q);
    onMask = band.on ? onMask | (1u << k) : onMask & ~(1u << k);
}

void CAuBiquadBank::Process(AuPluginBuffer& buffer, u32 frames)
{
    // States exist for just the channel count given to Init, so planes beyond it are left
    // unfiltered.
    const u32 planes = channels < buffer.Channels() ? channels : buffer.Channels();
    for (u32 c = 0; c < planes; ++c)
        for (u32 k = 0; k < 3; ++k)
            if (onMask & (1u << k))
                bands[k].ProcessChannel(buffer.Plane(c), frames, c);
}

void CAuDistortionStage::Init(u32 newType, f32 newDrive, f32 newTone, bool setPrevious)
{
    type = newType;
    drive = newDrive;
    tone = newTone;
    // The gain grows exponentially with the drive: at 50 % it is 4 x 25^0.5 - 3 = 17, and at 0 %
    // exactly 1.
    inputGain = 4.0f * std::pow(25.0f, newDrive * 0.01f) - 3.0f;
    // Set at start-up so that the first buffer has flat ramps; later changes leave the previous
    // values alone and are glided to.
    if (setPrevious)
    {
        previousDrive = drive;
        previousTone = tone;
        previousInputGain = inputGain;
    }
}

namespace
{
// One plane through a curve: the input gain and the output gain each glide linearly across the frames.
template <class Curve> void ShapePlane(f32* x, u32 n, f32 gp, f32 gStep, f32 ap, f32 aStep, const Curve& curve)
{
    for (u32 k = 0; k < n; ++k)
    {
        const f32 kf = static_cast<f32>(k);
        // The input gain pushes the sample into the curve and the output gain scales the result.
        // The last frame stops one step short of the target, which is where the next buffer's ramp
        // begins.
        x[k] = curve((ap + kf * aStep) * x[k]) * (gp + kf * gStep);
    }
}
} // namespace

void CAuDistortionStage::Process(AuPluginBuffer& buffer, u32 n)
{
    // n must not be zero, since every ramp step is divided by it.
    const f32 inverse = 1.0f / static_cast<f32>(n);
    const f32 gp = AuMath::FastPow10(-previousDrive * 0.01f), g = AuMath::FastPow10(-drive * 0.01f);
    const f32 gStep = (g - gp) * inverse;
    f32 ap = previousInputGain, a = inputGain;
    if (type == 1)
    {
        // For the overdrive the tone scales the input gain from two thirds at 0 % to full at 100
        // %; 50 % gives about 0.833. Both ends of the ramp are scaled, so a tone change glides as
        // well.
        ap *= previousTone * 0.01f * 0.3333333f + 0.6666666f;
        a *= tone * 0.01f * 0.3333333f + 0.6666666f;
    }
    const f32 aStep = (a - ap) * inverse;
    // The fuzz curve's hardness follows the current tone at once: 4 at 0 %, 32 at 100 %.
    const f32 h = AuMath::FastExp2(tone * 0.03f + 2.0f);
    // This offset cancels the curve's value at zero input, so silence stays silent. With h = 4 it
    // is about -0.363, which is also the level that large negative inputs settle at, making the
    // curve asymmetric.
    const f32 o = -0.2f / (1.0f - AuMath::FastExp(-0.2f * h));
    const auto overdrive = [](f32 u)
    {
        const f32 m = std::fabs(u);
        const f32 t = 2.0f - 3.0f * m;
        // Three pieces that meet without a jump: twice the level up to 1/3, a parabola up to 2/3
        // and a flat 1 beyond. An input of 0.5 has t = 0.5 and gives (3 - 0.25) / 3, about 0.917.
        const f32 shaped = m <= 0.3333333f ? 2.0f * m : (m <= 0.6666666f ? (3.0f - t * t) * 0.3333333f : 1.0f);
        return std::copysign(shaped, u);
    };
    // The polarity is inverted.
    const auto heavy = [](f32 u)
    {
        // Approaches 1 without reaching a corner: a magnitude of 1 gives about 0.632.
        const f32 shaped = 1.0f - AuMath::FastExp(-std::fabs(u));
        return u < 0.0f ? shaped : -shaped;
    };
    const auto fuzz = [h, o](f32 u)
    {
        const f32 shifted = u + 0.2f;
        const f32 denominator = 1.0f - AuMath::FastExp(-shifted * h);
        // At the curve's centre (and where the approximation rounds to 1) the limit 1 / h holds.
        const f32 v = shifted != 0.0f && denominator != 0.0f ? shifted / denominator + o : 1.0f / h + o;
        return HeldWithin(v, -1.0f, 1.0f);
    };
    const auto clip = [](f32 u) { return HeldWithin(u, -1.0f, 1.0f); };
    for (u32 c = 0; c < buffer.Channels(); ++c)
    {
        f32* x = buffer.Plane(c);
        // Type 0 and unknown types leave the samples as they are, without even the input and
        // output gains.
        switch (type)
        {
        case 1:
            ShapePlane(x, n, gp, gStep, ap, aStep, overdrive);
            break;
        case 2:
            ShapePlane(x, n, gp, gStep, ap, aStep, heavy);
            break;
        case 3:
            ShapePlane(x, n, gp, gStep, ap, aStep, fuzz);
            break;
        case 4:
            ShapePlane(x, n, gp, gStep, ap, aStep, clip);
            break;
        default:
            break;
        }
    }
    // Stored for every type, so that switching to another curve does not glide from values of long
    // ago.
    previousDrive = drive;
    previousInputGain = inputGain;
    previousTone = tone;
}

void CAuRectifier::Init(f32 x, bool setPrevious)
{
    // Mode 1 uses only the floor and mode 2 adds the fold. At 25 % the floor is -0.5; at 75 % the
    // floor is 0 and the fold 0.5.
    mode = x == 0.0f ? 0u : (x <= 50.0f ? 1u : 2u);
    fold = (x - 50.0f) * 0.02f;
    floor = -(50.0f - (x < 50.0f ? x : 50.0f)) * 0.02f;
    if (setPrevious)
    {
        previousFloor = floor;
        previousFold = fold;
    }
}

void CAuRectifier::Process(AuPluginBuffer& buffer, u32 n)
{
    if (mode != 0)
    {
        const f32 inverse = 1.0f / static_cast<f32>(n);
        const f32 floorStep = (floor - previousFloor) * inverse, foldStep = (fold - previousFold) * inverse;
        for (u32 c = 0; c < buffer.Channels(); ++c)
        {
            f32* x = buffer.Plane(c);
            for (u32 k = 0; k < n; ++k)
            {
                const f32 kf = static_cast<f32>(k);
                const f32 f = previousFloor + kf * floorStep;
                const f32 raised = x[k] > f ? x[k] : f;
                // At 75 % a sample of -0.8 is first raised to the floor of 0, then 0.5 x 0.8 is
                // added, giving 0.4. Positive samples are never folded.
                x[k] = mode == 2 && x[k] <= 0.0f ? raised - x[k] * (previousFold + kf * foldStep) : raised;
            }
        }
    }
    previousFloor = floor;
    previousFold = fold;
}

CAuEffectPlugin* CreateGuitarDistortionFX(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuGuitarDistortionFX>(allocator);
}

CAuPluginParams* CreateGuitarDistortionFXParams(CAuPluginAllocator& allocator)
{
    CAuGuitarDistortionFXParams* params = AuPluginNew<CAuGuitarDistortionFXParams>(allocator);
    // The values start out all zero, which would mean an output level of 0 and therefore silence,
    // until the defaults are set.
    if (params)
        params->SetDefaults();
    return params;
}

// Needs m_sampleRate and a fresh snapshot; redoing only the flagged bands avoids designing six
// filters for every buffer.
void CAuGuitarDistortionFX::UpdateBands()
{
    const f32 rate = static_cast<f32>(m_sampleRate);
    for (u32 k = 0; k < 3; ++k)
    {
        if (m_snapshot.pre[k].changed)
            m_pre.SetBand(k, m_snapshot.pre[k], rate);
        if (m_snapshot.post[k].changed)
            m_post.SetBand(k, m_snapshot.post[k], rate);
    }
}

AuResult CAuGuitarDistortionFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                                     CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuGuitarDistortionFXParams*>(params);
    m_allocator = &allocator;
    m_channels = AuLayoutChannels(format->layout);
    // The rate is a divisor in the DC filter coefficient below, so a zero rate is replaced.
    m_sampleRate = format->sampleRate ? format->sampleRate : 48000;
    if (m_pre.Init(allocator, m_channels) != kAuSuccess || m_post.Init(allocator, m_channels) != kAuSuccess)
        return kAuInsufficientMemory;
    if (m_channels)
    {
        m_dcFilters = static_cast<CAuDcFilter*>(allocator.Malloc(sizeof(CAuDcFilter) * m_channels));
        if (!m_dcFilters)
            return kAuInsufficientMemory;
        // The memory comes raw from the allocator, so each filter is written in full. 251.32742 is
        // 2 pi x 40, which makes the coefficient about 0.99476 at 48 kHz.
        for (u32 c = 0; c < m_channels; ++c)
            m_dcFilters[c] = CAuDcFilter{0.0f, 0.0f, 1.0f - 251.32742f / static_cast<f32>(m_sampleRate)};
    }
    m_params->TakeSnapshot(m_snapshot);
    HoldInRange(m_snapshot);
    UpdateBands();
    // Previous values are set along with the current ones, so the first buffer starts at its
    // settings instead of gliding from the member defaults.
    m_stage.Init(m_snapshot.type, m_snapshot.drive, m_snapshot.tone, true);
    m_rectifier.Init(m_snapshot.rectification, true);
    m_previousOutput = m_snapshot.outputLevel;
    m_previousWet = m_snapshot.wetLevel;
    return kAuSuccess;
}

AuResult CAuGuitarDistortionFX::Term(CAuPluginAllocator& allocator)
{
    m_pre.Term(allocator);
    m_post.Term(allocator);
    allocator.Free(m_dcFilters);
    m_dcFilters = nullptr;
    // The object frees itself here, so nothing may touch it after Term.
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuGuitarDistortionFX::Reset()
{
    // Only the signal memory is cleared; coefficients and the ramps' previous values stay.
    m_pre.ClearStates();
    m_post.ClearStates();
    for (u32 c = 0; c < m_channels && m_dcFilters; ++c)
        m_dcFilters[c].Reset();
    return kAuSuccess;
}

AuResult CAuGuitarDistortionFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

void CAuGuitarDistortionFX::Process(AuPluginBuffer& buffer)
{
    // Changes are taken in before the length test, so a short buffer still consumes the flags. As
    // previous values are kept, the next processed buffer glides to them.
    m_params->TakeSnapshot(m_snapshot);
    HoldInRange(m_snapshot);
    UpdateBands();
    if (m_snapshot.distortionChanged)
    {
        m_stage.Init(m_snapshot.type, m_snapshot.drive, m_snapshot.tone, false);
        m_rectifier.Init(m_snapshot.rectification, false);
    }
    if (buffer.validFrames < 32 || !m_dcFilters)
        return;
    // Filter states exist for m_channels only, so further planes get the padding but no
    // distortion.
    const u32 channels = buffer.Channels() < m_channels ? buffer.Channels() : m_channels;
    // The last frames of a short buffer are processed from silence.
    for (u32 c = 0; c < buffer.Channels(); ++c)
        std::memset(buffer.Plane(c) + buffer.validFrames, 0, sizeof(f32) * (buffer.maxFrames - buffer.validFrames));
    buffer.validFrames = buffer.maxFrames;
    const u32 n = buffer.maxFrames;
    f32* dry = static_cast<f32*>(m_allocator->Malloc(sizeof(f32) * channels * n));
    if (!dry)
        return;
    // One copy covers all the channels, as the planes lie one after another, maxFrames samples
    // apart; the mix below finds channel c at c x n.
    std::memcpy(dry, buffer.data, sizeof(f32) * channels * n);
    // A view of the same samples limited to the processed channels, so the stages write straight
    // into buffer.
    AuPluginBuffer wet = buffer;
    wet.layout = AuMakeLayout(channels, AuLayoutKind(buffer.layout), AuLayoutMask(buffer.layout));
    m_pre.Process(wet, n);
    m_stage.Process(wet, n);
    m_rectifier.Process(wet, n);
    m_post.Process(wet, n);
    // The dry shares. With 70 % wet and an output level of 0.5 the wet gain is 0.35 and the dry
    // gain 0.15.
    const f32 e = (100.0f - m_snapshot.wetLevel) * 0.01f, ePrev = (100.0f - m_previousWet) * 0.01f;
    const f32 o = m_snapshot.outputLevel, oPrev = m_previousOutput;
    for (u32 c = 0; c < channels; ++c)
    {
        AuDsp::MixRamped(buffer.Plane(c), dry + static_cast<u64>(c) * n, oPrev * (1.0f - ePrev), o * (1.0f - e),
                         oPrev * ePrev, o * e, n);
        // Runs after the mix, so it also removes the offset that the asymmetric curves and the
        // rectifier add.
        m_dcFilters[c].ProcessUnity(buffer.Plane(c), n);
    }
    m_allocator->Free(dry);
    m_previousOutput = o;
    m_previousWet = m_snapshot.wetLevel;
}
} // namespace NZyrEngine
