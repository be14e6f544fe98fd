#pragma once

#include "engine/soundengine/plugins/dc_filter.h"
#include "engine/soundengine/plugins/dsp_blocks.h"

namespace NZyrEngine
{
// Size of the guitar distortion's bank parameter block: six 17-byte bands, then six 4-byte values.
constexpr u32 kAuGuitarDistortionBlockBytes = 126;

// One EQ band of the distortion: a biquad shape (AuBiquadKind), its gain in dB, frequency in Hz and Q.
struct AuGuitarDistortionBand
{
    u32 kind;
    f32 gainDb;
    f32 frequency;
    f32 q;
    u8 on;
    u8 changed;
};

// The guitar distortion's parameters. Ids: 10k + 0..4 pre-EQ band k (kind, gain dB, Hz, Q, on), 30 + 10k + 0..4
// post-EQ band k, 60 type (0 none, 1 overdrive, 2 heavy, 3 fuzz, 4 clip), 61 drive %, 62 tone %, 63 rectification
// %, 64 output level dB, 65 wet %. Every other id is refused (31).
class CAuGuitarDistortionFXParams : public CAuPluginParamsOf<CAuGuitarDistortionFXParams>
{
public:
    struct Values
    {
        AuGuitarDistortionBand pre[3];
        AuGuitarDistortionBand post[3];
        u32 type;
        f32 drive;
        f32 tone;
        f32 rectification;
        u8 distortionChanged;
        f32 outputLevel; // linear
        f32 wetLevel;    // %
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // Every band and the distortion stage are redone.
    void MarkChanged();
    // No distortion, every band off (low shelf, 0 dB, 1 kHz, Q 1), drive and tone 50 %, no rectification, all wet
    // at 0 dB.
    void SetDefaults();
    // Copies the values into snapshot and clears the change bytes.
    void TakeSnapshot(Values& snapshot);

    Values values{};
};

// A bank of three biquad bands over every channel, run in band order, each only while its on bit is set.
struct CAuBiquadBank
{
    CAuBiquadFilter bands[3];
    u32 onMask = 0;
    u16 channels = 0;

    // Identity bands with cleared state for channels channels: 1 or 52.
    AuResult Init(CAuPluginAllocator& allocator, u32 channelCount);
    void Term(CAuPluginAllocator& allocator);
    void ClearStates();
    // Redesigns band k for sampleRate (its state carries on) and sets its on bit.
    void SetBand(u32 k, const AuGuitarDistortionBand& band, f32 sampleRate);
    // Filters frames samples of every plane of buffer.
    void Process(AuPluginBuffer& buffer, u32 frames);
};

// The waveshaper: an input gain from the drive (1 at 0 %, 17 at 50 %, 97 at 100 %), an output gain of 10^(-drive
// / 100), both glided across a buffer from their previous values, and the curve of the type.
struct CAuDistortionStage
{
    u32 type = 0;
    f32 drive = 0.0f, previousDrive = 0.0f;
    f32 inputGain = 1.0f, previousInputGain = 1.0f;
    f32 tone = 0.0f, previousTone = 0.0f;

    void Init(u32 newType, f32 newDrive, f32 newTone, bool setPrevious);
    void Process(AuPluginBuffer& buffer, u32 frames);
};

// Rectification: 0 % nothing, up to 50 % a floor rising from -1 to 0 (a half-wave rectifier at 50 %), above 50 %
// negative samples folded up by (x - 50) / 50 (a full-wave rectifier at 100 %).
struct CAuRectifier
{
    f32 floor = -1.0f, previousFloor = -1.0f;
    f32 fold = 0.0f, previousFold = 0.0f;
    u32 mode = 0;

    void Init(f32 rectification, bool setPrevious);
    void Process(AuPluginBuffer& buffer, u32 frames);
};

// A guitar-amplifier distortion, in place: pre-EQ, waveshaper, rectifier, post-EQ, mixed with the dry signal by
// the wet share, scaled by the output level and passed through a 40 Hz DC blocker. Buffers of fewer than 32
// frames pass unchanged; longer ones are padded with silence to their maximum frames.
class CAuGuitarDistortionFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    const CAuDistortionStage& Stage() const { return m_stage; }
    const CAuRectifier& Rectifier() const { return m_rectifier; }

private:
    void UpdateBands();

    CAuGuitarDistortionFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuDcFilter* m_dcFilters = nullptr;
    CAuBiquadBank m_pre;
    CAuBiquadBank m_post;
    CAuDistortionStage m_stage;
    CAuRectifier m_rectifier;
    CAuGuitarDistortionFXParams::Values m_snapshot{};
    u32 m_channels = 0;
    u32 m_sampleRate = 48000;
    f32 m_previousOutput = 1.0f;
    f32 m_previousWet = 100.0f;
};

// The guitar distortion's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateGuitarDistortionFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateGuitarDistortionFXParams(CAuPluginAllocator& allocator);

namespace AuMath
{
// Fast e^x and 2^x by the construction of FastPow10 (exponent bits and a quadratic on the mantissa); 0 below -37.
f32 FastExp(f32 x);
f32 FastExp2(f32 x);
} // namespace AuMath
} // namespace NZyrEngine
