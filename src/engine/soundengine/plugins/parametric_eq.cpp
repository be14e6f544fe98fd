/*
 * Runs a signal through three biquad bands in series, in place, and then applies an output gain.
 * The parameter object marks a band dirty when one of its values changes, and Process redesigns
 * just those filters at the start of the next buffer that has frames. Output level and the LFE
 * switch carry no dirty flag because Process reads them for each buffer. Init must come first, as
 * it allocates the per-channel filter states that Process uses and Term frees.
 */
#include "engine/soundengine/plugins/parametric_eq.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The designer's kinds for the EQ's types 0-6.
constexpr u32 kKindOfType[7] = {kAuBiquadLowPass, kAuBiquadHighPass, kAuBiquadBandPass, kAuBiquadNotch,
                                kAuBiquadLowShelf, kAuBiquadHighShelf, kAuBiquadPeaking};

// The linear output level, held at +120 dB at most (NaN is silence) so a chain of extreme bands stays finite.
f32 LevelGain(f32 db)
{
    // 20 dB gives 10. An infinite result also fails the first comparison and is capped, while NaN
    // fails gain == gain and gives 0.
    const f32 gain = std::pow(10.0f, db / 20.0f);
    return gain <= 1e6f ? gain : (gain == gain ? 1e6f : 0.0f);
}

// Truncates toward zero; NaN and values beyond i32 become an unknown type.
i32 TypeFromFloat(f32 v)
{
    // Casting an out-of-range float to an integer is undefined in C++, so the range is checked
    // first. The negated test also catches NaN. The -1 makes ComputeBand pass the signal through.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return -1;
    return static_cast<i32>(v);
}
} // namespace

void CAuParametricEQFXParams::SetDefaults()
{
    bands[0] = {kAuEQLowShelf, 0.0f, 120.0f, 5.0f, 1};
    bands[1] = {kAuEQPeaking, 0.0f, 2000.0f, 5.0f, 1};
    bands[2] = {kAuEQHighShelf, 0.0f, 5000.0f, 5.0f, 1};
    outputLevelDb = 0.0f;
    processLfe = 1;
    dirty[0] = dirty[1] = dirty[2] = 1;
}

// Ids 0 to 14 are five values for each of three bands: id 7 is band 7 / 5 = 1, value 7 % 5 = 2,
// its frequency. Ids from 0x8000 up turn negative in the cast and are refused.
AuResult CAuParametricEQFXParams::SetParameter(u16 rawId, const void* value, u32 size)
{
    const i16 id = static_cast<i16>(rawId);
    if (!value || id < 0 || id > 16)
        return kAuInvalidParameter;
    if (id == 16)
    {
        // The LFE switch is a single byte, so it is handled before the 4-byte size check that
        // applies to the other ids.
        if (size < 1)
            return kAuInvalidParameter;
        processLfe = *static_cast<const u8*>(value);
        return kAuSuccess;
    }
    if (size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    if (id == 15)
    {
        outputLevelDb = v;
        return kAuSuccess;
    }
    Band& band = bands[id / 5];
    switch (id % 5)
    {
    case 0: band.type = TypeFromFloat(v); break;
    case 1: band.gainDb = v; break;
    case 2: band.frequency = v; break;
    case 3: band.q = v; break;
    // The switch arrives as a float here; NaN counts as off.
    default: band.enabled = v != 0.0f && v == v ? 1 : 0; break;
    }
    dirty[id / 5] = 1;
    return kAuSuccess;
}

// Each band takes 17 packed bytes, so the output level sits at offset 51 and the LFE byte at 55.
// Unlike SetParameter, the type is stored here as a raw integer and the enable as a byte. All
// bands become dirty, whether or not their values differ.
AuResult CAuParametricEQFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuEQBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    for (u32 b = 0; b < 3; ++b, p += 17)
    {
        std::memcpy(&bands[b].type, p, 4);
        bands[b].gainDb = AuReadBlockF32(p + 4);
        bands[b].frequency = AuReadBlockF32(p + 8);
        bands[b].q = AuReadBlockF32(p + 12);
        bands[b].enabled = p[16];
        dirty[b] = 1;
    }
    outputLevelDb = AuReadBlockF32(p);
    processLfe = p[4];
    return kAuSuccess;
}

AuResult CAuParametricEQFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* /*context*/,
                                 CAuPluginParams* params, AuPcmFormat* format)
{
    m_params = static_cast<CAuParametricEQFXParams*>(params);
    m_allocator = &allocator;
    m_channels = AuLayoutChannels(format->layout);
    // Taking one off the count leaves the last plane unfiltered, so this relies on the LFE being
    // the last channel. The count then stays fixed until the next Init.
    if (AuLayoutHasLfe(format->layout) && !m_params->processLfe && m_channels)
        --m_channels;
    m_sampleRate = format->sampleRate;
    for (CAuBiquadFilter& filter : m_filters)
    {
        filter.SetCoefficients(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        if (m_channels && filter.AllocChannelStates(allocator, m_channels) != kAuSuccess)
        {
            // Frees the states of the filters already allocated, so a failed Init leaves none
            // behind.
            for (CAuBiquadFilter& f : m_filters)
                f.FreeChannelStates(allocator);
            return kAuInsufficientMemory;
        }
    }
    // The zero coefficients set above are placeholders; the dirty flags make the first Process
    // design all three bands before filtering. Starting m_gain at the current level keeps the
    // first buffer from moving between two gains.
    m_params->dirty[0] = m_params->dirty[1] = m_params->dirty[2] = 1;
    m_gain = LevelGain(m_params->outputLevelDb);
    return kAuSuccess;
}

AuResult CAuParametricEQFX::Term(CAuPluginAllocator& allocator)
{
    for (CAuBiquadFilter& filter : m_filters)
        filter.FreeChannelStates(allocator);
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuParametricEQFX::Reset()
{
    for (CAuBiquadFilter& filter : m_filters)
        filter.ResetStates();
    return kAuSuccess;
}

AuResult CAuParametricEQFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

// The type check also guards the index into kKindOfType, which has entries for 0 to 6 only.
void CAuParametricEQFX::ComputeBand(u32 band)
{
    const CAuParametricEQFXParams::Band& b = m_params->bands[band];
    if (b.type < 0 || b.type > kAuEQPeaking)
    {
        m_filters[band].SetCoefficients(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        return;
    }
    // Dividing by 40 gives the square root of the linear gain, the amplitude form used in common
    // biquad shelf and peaking formulas: 12 dB gives about 2, where the linear gain is about 4.
    const f32 amplitude = std::pow(10.0f, b.gainDb / 40.0f);
    m_filters[band].ComputeCoefficientsWithAmplitude(kKindOfType[b.type], static_cast<f32>(m_sampleRate),
                                                     b.frequency, amplitude, b.q);
}

void CAuParametricEQFX::Process(AuPluginBuffer& buffer)
{
    // Returning here keeps the dirty flags and m_gain, so pending changes wait for the next buffer
    // with frames.
    if (m_channels == 0 || buffer.validFrames == 0)
        return;
    bool enabled[3];
    for (u32 b = 0; b < 3; ++b)
    {
        enabled[b] = m_params->bands[b].enabled != 0;
        // Disabled bands are redesigned too, so a band switched on later already has current
        // coefficients.
        if (m_params->dirty[b])
        {
            ComputeBand(b);
            m_params->dirty[b] = 0;
        }
    }
    const f32 target = LevelGain(m_params->outputLevelDb);
    // Never more channels than the buffer holds.
    const u32 channels = m_channels < buffer.Channels() ? m_channels : buffer.Channels();
    // Each band filters the previous band's output, and each channel index selects its own filter
    // state.
    for (u32 b = 0; b < 3; ++b)
        if (enabled[b])
            for (u32 c = 0; c < channels; ++c)
                m_filters[b].ProcessChannel(buffer.Plane(c), buffer.validFrames, c);
    // Passes both the last buffer's gain and the new one; m_gain is updated only afterwards, so
    // the next buffer starts from where this one ended.
    AuDsp::ApplyGainToChannels(buffer, m_gain, target, m_params->processLfe != 0);
    m_gain = target;
}

CAuEffectPlugin* CreateParametricEQFX(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuParametricEQFX>(allocator);
}

CAuPluginParams* CreateParametricEQFXParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuParametricEQFXParams>(allocator);
}
} // namespace NZyrEngine
