#pragma once

#include "engine/soundengine/plugins/fx_lfo.h"

namespace NZyrEngine
{
// Size of the tremolo's bank parameter block.
constexpr u32 kAuTremoloBlockBytes = 38;

// The tremolo's parameters. Ids: 1 depth %, 2 frequency Hz, 3 waveform, 4 smoothing %, 5 pulse width %, 6 phase
// offset, 7 phase mode, 8 phase spread (degrees), 9 output gain dB (floats); 10 process centre, 11 process LFE
// (bytes). Unknown ids are accepted and ignored.
class CAuTremoloFXParams : public CAuPluginParamsOf<CAuTremoloFXParams>
{
public:
    struct Values
    {
        f32 depth;
        u32 waveform;
        f32 frequency;
        f32 smoothing;
        f32 pulseWidth;
        f32 phaseOffset;
        f32 phaseSpread;
        u32 phaseMode;
        f32 outputGain;
        u8 lfoChanged;
        u8 processCentre;
        u8 processLfe;
        u8 channelsChanged;
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // What a copy recomputes.
    void MarkChanged()
    {
        values.lfoChanged = 1;
        values.channelsChanged = 1;
    }
    // Depth 100 %, sine at 1 Hz, no smoothing, pulse width 50 %, no phase offset or spread, 0 dB, every channel.
    void SetDefaults();

    Values values{};
};

// Modulates each processed channel's amplitude with its own oscillator: sample x (1 - depth + depth x lfo) x gain,
// lfo in [0, 1], depth and output gain gliding across a buffer when they change. The centre (when front left and
// right are there too) and the LFE can be left out.
class CAuTremoloFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    const CAuFxLfoSet& Lfos() const { return m_lfos; }

private:
    AuFxLfoParams LfoParams() const;
    void ModulatePlane(f32* samples, u32 frames, CAuFxLfo& lfo) const;

    CAuTremoloFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuTremoloFXParams::Values m_current{};
    CAuTremoloFXParams::Values m_previous{};
    u32 m_sampleRate = 48000;
    CAuFxLfoSet m_lfos;
};

// The tremolo's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateTremoloFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateTremoloFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
