#pragma once

#include "engine/soundengine/plugins/dsp_blocks.h"

namespace NZyrEngine
{
// Filter shapes of an EQ band as the parameters number them.
enum AuEQFilterType : i32
{
    kAuEQLowPass = 0,
    kAuEQHighPass = 1,
    kAuEQBandPass = 2,
    kAuEQNotch = 3,
    kAuEQLowShelf = 4,
    kAuEQHighShelf = 5,
    kAuEQPeaking = 6,
};

// Size of the EQ's bank parameter block: three 17-byte bands, the output level and the LFE flag, packed.
constexpr u32 kAuEQBlockBytes = 56;

// The EQ's parameters: three bands {type, gain dB, frequency Hz, Q, enabled}, the output level in dB and whether
// the LFE is processed. Ids 0-14 are band fields (band = id / 5), 15 the output level, 16 the LFE flag (a u8); the
// band fields come as floats (the type truncated, enabled when not 0). A changed band is marked for redesign.
class CAuParametricEQFXParams : public CAuPluginParamsOf<CAuParametricEQFXParams>
{
public:
    struct Band
    {
        i32 type;
        f32 gainDb;
        f32 frequency;
        f32 q;
        u8 enabled;
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // What a copy recomputes.
    void MarkChanged()
    {
        dirty[0] = dirty[1] = dirty[2] = 1;
    }
    // The defaults: low shelf 120 Hz, peak 2 kHz, high shelf 5 kHz, all 0 dB, Q 5, enabled; level 0 dB; LFE on.
    void SetDefaults();

    Band bands[3]{};
    f32 outputLevelDb = 0.0f;
    u8 processLfe = 1;
    u8 dirty[3] = {1, 1, 1};
};

// Three biquad bands in series over the processed channels, then the output level, glided across a buffer when it
// changes. A band whose type is unknown passes the signal through.
class CAuParametricEQFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    u32 ProcessedChannels() const { return m_channels; }
    f32 CurrentGain() const { return m_gain; }
    const CAuBiquadFilter& BandFilter(u32 band) const { return m_filters[band]; }

private:
    void ComputeBand(u32 band);

    CAuBiquadFilter m_filters[3];
    CAuParametricEQFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    u32 m_channels = 0;
    u32 m_sampleRate = 48000;
    f32 m_gain = 1.0f;
};

// The EQ's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateParametricEQFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateParametricEQFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
