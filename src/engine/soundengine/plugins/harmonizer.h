#pragma once

#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/phase_vocoder.h"

namespace NZyrEngine
{
// Size of the harmonizer's bank parameter block: two 25-byte voices, then the shared values.
constexpr u32 kAuHarmonizerBlockBytes = 68;

// One harmonizer voice: its filter (type 0 none, 1-7 the biquad shapes 0-6, gain dB, Hz, Q), its pitch as a
// frequency ratio, its linear gain and whether it plays.
struct AuHarmonizerVoiceParams
{
    i32 filterType;
    f32 filterGain;
    f32 filterFrequency;
    f32 filterQ;
    f32 pitch;
    f32 gain;
    u8 enable;
};

// The harmonizer's parameters. Ids: 0 input mode, 1 process LFE (byte), 2 sync dry (byte), 3 dry dB, 4 wet dB,
// 5 window size (u32), 6-12 voice 1 (enable byte, pitch cents, gain dB, filter type, gain dB, Hz, Q), 13-19 voice 2.
class CAuHarmonizerFXParams : public CAuPluginParamsOf<CAuHarmonizerFXParams>
{
public:
    struct Values
    {
        AuHarmonizerVoiceParams voices[2];
        u32 inputMode;
        f32 dryLevel;
        f32 wetLevel;
        u32 windowSize;
        u8 processLfe;
        u8 syncDry;
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() { dirty = 0xFFFFFF; }
    // Both voices off at unison and unity gain with no filter, all channels, dry and wet at 0 dB, window 1024.
    void SetDefaults();

    u32 dirty = 0; // bit k: parameter id k changed
    Values values{};
};

// A delay of a multiple of 4 samples (none below 4).
struct CAuDelayLine
{
    u32 length = 0;
    u32 position = 0;
    f32* ring = nullptr;

    AuResult Init(CAuPluginAllocator& allocator, u32 samples);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    void ProcessInPlace(f32* samples, u32 count);
};

// Up to two pitch-shifted copies of the input, each optionally filtered, added to the dry signal (which can be
// delayed by the window to stay aligned with them). Input modes choose the channels: 0 all, 1 centre, 2 front
// pair, 3 front three, 4 front and side pairs, 5 those and the centre, 6 front left only, its voices also reaching
// front right. Buffers of fewer than 32 frames pass untouched.
class CAuHarmonizerFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    // The processed channel layout for an input layout under the current parameters.
    AuChannelLayout ComputeChannelMask(AuChannelLayout input) const;
    u32 ProcessedChannels() const { return AuLayoutChannels(m_processed); }
    bool Processing() const { return m_processing; }
    const CAuDelayLine& DryDelay(u32 channel) const { return m_dryDelays[channel]; }

private:
    AuResult InitVoices();
    AuResult InitDryDelays();
    void FreeDryDelays();
    void ResetVoices();
    void TermVoices();
    AuResult DesignFilter(u32 voice);
    void UpdateLayout(AuChannelLayout input);
    AuResult ApplyChanges(const AuPluginBuffer& buffer);
    void ProcessBuffer(AuPluginBuffer& buffer, f32* work);
    void ProcessVoice(u32 voice, const f32* input, u32 frames, bool ended, u32 index, f32* voiceOut, f32* wet,
                      f32* scratch);

    CAuHarmonizerFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuPhaseVocoder* m_vocoders[2] = {nullptr, nullptr};
    CAuBiquadFilter m_filters[2];
    CAuDelayLine* m_dryDelays = nullptr;
    CAuHarmonizerFXParams::Values m_current{};
    CAuHarmonizerFXParams::Values m_previous{};
    AuEffectTail m_tail;
    AuChannelLayout m_processed = 0;
    u32 m_inputChannels = 0;
    u32 m_sampleRate = 48000;
    bool m_processing = false;
    bool m_onAuxBus = false;
};

// The harmonizer's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateHarmonizerFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateHarmonizerFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
