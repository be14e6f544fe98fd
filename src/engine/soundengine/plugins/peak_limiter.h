#pragma once

#include "engine/soundengine/plugins/dsp_blocks.h"

namespace NZyrEngine
{
// Size of the limiter's bank parameter block.
constexpr u32 kAuPeakLimiterBlockBytes = 22;

// The limiter's parameters: 0 threshold dB, 1 ratio, 2 look-ahead s, 3 release s, 4 output gain dB (floats);
// 5 process LFE, 6 channel link (bytes). Look-ahead, LFE and link changes reconfigure at the next buffer.
class CAuPeakLimiterFXParams : public CAuPluginParamsOf<CAuPeakLimiterFXParams>
{
public:
    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    // What a copy recomputes.
    void MarkChanged()
    {
        coefficientsChanged = 1;
        reconfigure = 1;
    }
    // -12 dB, 10:1, 10 ms look-ahead, 200 ms release, 0 dB out, LFE processed, channels linked.
    void SetDefaults();

    f32 threshold = -12.0f;
    f32 ratio = 10.0f;
    f32 release = 0.2f;
    f32 outputGain = 1.0f;
    u8 coefficientsChanged = 1;
    f32 lookAhead = 0.01f;
    u8 processLfe = 1;
    u8 channelLink = 1;
    u8 reconfigure = 1;
};

// One detector: gain reduction h in dB, the held peak m and the frames n it is still held.
struct AuPeakLimiterState
{
    f32 envelopeDb;
    f32 heldPeak;
    u32 holdFrames;
};

// A look-ahead peak limiter: every channel is delayed by L frames while a detector holds the largest peak entering
// the window for L frames, so the reduction is in place when the peak leaves the delay. After the input ends it
// plays out its delay lines as a tail. L is at least 1 frame and at most one second; ratios that are not positive
// and finite limit nothing.
class CAuPeakLimiterFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    u32 LookAheadFrames() const { return m_lookAhead; }
    const AuEffectTail& Tail() const { return m_tail; }

private:
    AuResult Configure();
    void FreeBuffers();
    // One frame of a detector for peak q: the gain for the frame.
    f32 Detect(AuPeakLimiterState& s, f32& t, f32 q, f32 slope) const;
    f32 StartLevel(const AuPeakLimiterState& s) const;

    CAuPeakLimiterFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    f32 m_previousGain = 1.0f;
    AuPcmFormat m_format{};
    u32 m_processed = 0;
    u32 m_stateCount = 0;
    u32 m_lookAhead = 1;
    AuPeakLimiterState* m_states = nullptr;
    f32* m_delay = nullptr;
    u32 m_writePosition = 0;
    AuEffectTail m_tail;
    f32 m_releaseCoefficient = 0.0f;
    f32 m_attackCoefficient = 0.0f;
    bool m_linked = false;
    bool m_firstBuffer = true;
};

// The limiter's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreatePeakLimiterFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreatePeakLimiterFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
