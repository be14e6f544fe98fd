#pragma once

#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/fx_lfo.h"

namespace NZyrEngine
{
// Size of the flanger's bank parameter block.
constexpr u32 kAuFlangerBlockBytes = 59;

// The flanger's parameters. Ids: 0 delay ms, 1 wet %, 2 process LFE (byte), 5 blend, 6 feedforward, 7 feedback,
// 8 LFO waveform, 9 LFO Hz, 10 depth %, 14 LFO on (byte), 16 output level dB, 17 process centre (byte), 18 LFO
// smoothing %, 19 pulse width %, 20 initial phase, 21 spread mode, 22 phase spread. Other ids are ignored.
class CAuFlangerFXParams : public CAuPluginParamsOf<CAuFlangerFXParams>
{
public:
    struct Values
    {
        f32 blend;
        f32 feedforward;
        f32 feedback;
        f32 depth;
        AuFxLfoParams lfo;
        f32 outputLevel;
        f32 wetLevel;
        u8 changed;
        f32 delayMs;
        u8 lfoOn;
        u8 processCentre;
        u8 processLfe;
        u8 reconfigure;
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // What a copy recomputes.
    void MarkChanged()
    {
        values.changed = 1;
        values.reconfigure = 1;
    }
    // 3 ms, all wet, a plain delay (blend 0, feedforward 0, feedback 0), sine at 1 Hz with no depth, 0 dB, centre
    // and LFE left out.
    void SetDefaults();

    Values values{};
};

// One channel's universal comb: delay D frames swept by up to M frames, in a line of 2D + 1024 samples.
struct CAuFlangerDelayLine
{
    u32 delay;
    u32 range;
    u32 length;
    f32* buffer;
    u32 write;
    f32 feedback, feedforward, blend;
    f32 targetFeedback, targetFeedforward, targetBlend;

    // Sizes the line for frames of delay (8 at least, a multiple of 4): 1 or 52.
    AuResult Init(CAuPluginAllocator& allocator, u32 frames, const CAuFlangerFXParams::Values& v);
    // New gain targets and the sweep range for depth.
    void SetParams(const CAuFlangerFXParams::Values& v);
    // Empties the line.
    void Clear();
    // Runs n samples in place through the comb, swept by lfo (values in [-depth, depth]) or fixed without one.
    void Process(f32* x, u32 n, const f32* lfo);
};

// A flanger: each processed channel through a swept comb, mixed with the dry signal by the wet share and scaled by
// the output level, both glided across a buffer; it rings out for its delay after the input ends. Buffers of fewer
// than 32 frames pass unprocessed.
class CAuFlangerFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    u32 LineCount() const { return m_lineCount; }
    const CAuFlangerDelayLine& Line(u32 i) const { return m_lines[i]; }
    u32 TailFrames() const;

private:
    void Snapshot();
    AuResult AllocateDelayLines(AuChannelLayout layout);
    AuResult AllocateLfos(AuChannelLayout layout);
    void FreeDelayLines();
    void FreeLfos();
    AuResult Configure(const AuPluginBuffer& buffer);

    CAuFlangerDelayLine* m_lines = nullptr;
    u32 m_lineCount = 0;
    CAuFxLfoSet* m_lfos = nullptr;
    CAuFlangerFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuFlangerFXParams::Values m_current{};
    CAuFlangerFXParams::Values m_previous{};
    AuEffectTail m_tail;
    u32 m_processed = 0;
    u32 m_sampleRate = 48000;
};

// The flanger's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateFlangerFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateFlangerFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
