#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"
#include "engine/soundengine/plugins/source_common.h"

namespace NZyrEngine
{
// Size of the tone generator's packed bank parameter block.
constexpr u32 kAuToneBlockBytes = 69;

// Tone waveforms.
enum EAuToneWaveform : u32
{
    kAuToneSine = 0,
    kAuToneTriangle = 1,
    kAuToneSquare = 2,
    kAuToneSawtooth = 3,
    kAuToneWhiteNoise = 4,
    kAuTonePinkNoise = 5,
};

// The tone generator's parameters. Ids: 0 gain dB, 1 start frequency, 2/3 its random range, 6 stop frequency,
// 7/8 its random range (Hz), 11 fixed duration, 12 attack, 13 decay, 14 sustain time, 16 release (s), 15 sustain
// level dB (f32); 4 sweep on (u8); 5 sweep mode (1 curved, else linear), 9 waveform, 10 duration mode (1 envelope,
// else fixed), 17 channel mask (u32). Gain and the start and stop frequencies act while playing; ids above 17 are
// accepted and ignored.
class CAuToneSourceParams : public CAuPluginParamsOf<CAuToneSourceParams>
{
public:
    struct Values
    {
        f32 gain;
        f32 startFrequency;
        f32 stopFrequency;
        f32 startMinimum;
        f32 startMaximum;
        u8 sweep;
        u32 sweepMode;
        f32 stopMinimum;
        f32 stopMaximum;
        u32 waveform;
        u32 durationMode;
        f32 fixedDuration;
        f32 attack;
        f32 decay;
        f32 sustainTime;
        f32 sustainLevel;
        f32 release;
        u32 channelMask;
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() {}
    // A one-second 440 Hz sine at 0 dB on the centre speaker, fixed duration, no sweep.
    void SetDefaults();

    Values values{};
};

// One second-order Butterworth low-pass stage.
struct AuToneLowpass
{
    f32 b0, b1, b2, a1, a2;
    f32 x1, x2, y1, y2;

    // Designs the stage for cut-off fc Hz at sampleRate fs Hz and clears its state.
    void Design(f32 fc, f32 fs);
    f32 Filter(f32 x)
    {
        const f32 y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void Clear() { x1 = x2 = y1 = y2 = 0.0f; }
};

// The wavetables: one 512-point cycle each of the sine and the band-limited triangle, square and sawtooth,
// every one peaking at -0.1 dBFS.
const f32* AuToneWavetable(u32 waveform);

// The noise generator shared by every tone generator (seeded 22222 at start-up).
u32& AuToneNoiseSeed();
// The next shared noise value in [-1, 1).
f32 AuToneNextNoise();

// Synthesises a periodic wave from its table (fixed, or swept linearly or on a curve between the start and stop
// frequencies over each pass), white or pink noise, shaped by 5 ms fades around a fixed duration or an
// attack-decay-sustain-release envelope, with a gliding output gain. Triangle, square and sawtooth run at four
// times the rate through three low-pass stages; the last of every four values is the output.
class CAuToneSource : public CAuSourcePlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Produce(AuPluginBuffer& buffer) override;
    AuResult SkipTime(u32* /*frames*/) override { return 0; }
    AuResult SeekFrame(u32 /*frame*/) override { return kAuSuccess; }
    f32 DurationMs() const override;
    f32 EnvelopeGain() const override { return m_envelope; }
    AuResult EndLooping() override;

    u32 IterationLength() const { return m_iterationLength; }
    // The frequency in Hz of frame j of a pass.
    f32 FrequencyAt(u32 j) const;

private:
    using Routine = void (CAuToneSource::*)(f32* samples, u32 n);

    f32 StartOffsetValue(f32 minimum, f32 maximum) const;
    void ClampFrequencies(f32* f0, f32* f1) const;
    f32 ReadTable(f32 increment);
    // Envelope, gain and pass bookkeeping of one output value.
    f32 Shape(f32 v);
    f32 NextPink();
    void GenerateTable(f32* samples, u32 n);
    void GenerateOversampled(f32* samples, u32 n);
    void GenerateWhiteNoise(f32* samples, u32 n);
    void GeneratePinkNoise(f32* samples, u32 n);

    u32 m_sampleRate = 0;
    u16 m_loopCount = 1;
    u8 m_finite = 1;
    u64 m_produced = 0;
    u32 m_frameIndex = 0;
    u64 m_total = 0;
    u32 m_iterationLength = 0;
    i32 m_tableIndex = 0;
    f32 m_tableFraction = 0.0f;
    f32 m_startOffset = 0.0f;
    f32 m_stopOffset = 0.0f;
    f32 m_highest = 0.0f;
    u32 m_pinkMask = 0;
    u32 m_pinkCounter = 0;
    f32 m_pinkSum = 0.0f;
    f32 m_pinkScale = 0.0f;
    f32* m_pinkRows = nullptr;
    f32 m_oversampledRate = 0.0f;
    // Attack, decay, sustain, release, and a last segment that holds.
    f32 m_segmentIncrement[5] = {};
    u32 m_segmentLength[5] = {};
    u16 m_segment = 0;
    u32 m_segmentFrames = 0;
    f32 m_envelope = 0.0f;
    f32 m_passStartEnvelope = 0.0f;
    const f32* m_table = nullptr;
    Routine m_routine = nullptr;
    CAuToneSourceParams::Values m_initValues{};
    AuToneLowpass m_lowpass[3]{};
    CAuToneSourceParams* m_params = nullptr;
    CAuToneSourceParams m_defaults;
    CAuSourcePluginContext* m_context = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    AuGainSmoother m_gain;
};

// The tone generator's factories: a new instance or parameter object through allocator, or null.
CAuSourcePlugin* CreateToneSource(CAuPluginAllocator& allocator);
CAuPluginParams* CreateToneSourceParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
