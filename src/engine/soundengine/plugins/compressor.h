#pragma once

#include "engine/soundengine/plugins/dsp_blocks.h"

namespace NZyrEngine
{
// Size of the compressor's bank parameter block.
constexpr u32 kAuCompressorBlockBytes = 22;

// The compressor's parameters: 0 threshold dB, 1 ratio, 2 attack s, 3 release s, 4 output gain dB (floats);
// 5 process LFE, 6 channel link (bytes, read only at Init).
class CAuCompressorFXParams : public CAuPluginParamsOf<CAuCompressorFXParams>
{
public:
    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // What a copy recomputes.
    void MarkChanged() {}
    // -12 dB, 4:1, 10 ms attack, 100 ms release, 0 dB out, LFE processed, channels linked.
    void SetDefaults();

    f32 threshold = -12.0f;
    f32 ratio = 4.0f;
    f32 attack = 0.01f;
    f32 release = 0.1f;
    f32 outputGain = 1.0f;
    u8 processLfe = 1;
    u8 channelLink = 1;
};

// One channel's detector: the gain reduction in dB and the smoothed mean square.
struct AuCompressorChannelState
{
    f32 envelopeDb;
    f32 meanSquare;
};

// A feed-forward RMS compressor: above the threshold the gain falls by (1 - 1/ratio) of the excess, with attack
// and release glides, then the make-up gain is applied. Linked channels share one detector fed the mean power.
// Ratios that are not positive and finite act as 1 (no compression); negative times act as 0.
class CAuCompressorFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    const AuCompressorChannelState& State(u32 index) const { return m_states[index]; }
    bool Linked() const { return m_linked; }

private:
    struct Snapshot
    {
        f32 threshold;
        f32 slope; // 1 / ratio - 1
    };
    f32 FrameGain(AuCompressorChannelState& state, f32 power, const Snapshot& s) const;
    void UpdateCoefficients(f32 attack, f32 release);

    CAuCompressorFXParams* m_params = nullptr;
    AuCompressorChannelState* m_states = nullptr;
    u32 m_stateCount = 0;
    u32 m_channels = 0;
    u32 m_sampleRate = 48000;
    f32 m_previousGain = 1.0f;
    f32 m_rmsCoefficient = 0.0f;
    f32 m_attack = 0.0f, m_attackCoefficient = 0.0f;
    f32 m_release = 0.0f, m_releaseCoefficient = 0.0f;
    bool m_linked = false;
    u8 m_processLfe = 1;
};

// The compressor's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateCompressorFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateCompressorFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
