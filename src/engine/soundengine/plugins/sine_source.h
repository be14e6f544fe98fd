#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Size of the sine source's bank parameter block: frequency (Hz), gain (dB), duration (s) as f32, channel mask.
constexpr u32 kAuSineBlockBytes = 16;

// The sine source's parameters. Ids: 0 frequency Hz, 1 gain (given in dB, kept linear), 2 duration s (f32);
// 3 channel mask (u32, read at Init). Each change sets its bit in changes for the next buffer.
class CAuSineSourceParams : public CAuPluginParamsOf<CAuSineSourceParams>
{
public:
    // Change bits.
    static constexpr u8 kFrequencyChanged = 1;
    static constexpr u8 kGainChanged = 2;
    static constexpr u8 kDurationChanged = 4;
    static constexpr u8 kMaskChanged = 8;

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() { changes = 0xFF; }
    // 440 Hz at -12 dB for one second on the centre speaker.
    void SetDefaults();

    f32 frequency = 440.0f;
    f32 gain = 0.25118864f;
    f32 duration = 1.0f;
    u32 channelMask = kAuSpeakerCentre;
    u8 changes = 0;
};

// Plays a sine of amplitude 1 times the gain parameter for its duration per loop pass (rounded up to whole groups
// of four frames), on the speakers of its channel mask. Frequency and gain may change while it plays: the gain
// ramps over the next buffer. The phase runs on across loop passes and resets.
class CAuSineSource : public CAuSourcePlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Produce(AuPluginBuffer& buffer) override;
    AuResult SkipTime(u32* frames) override;
    AuResult SeekFrame(u32 /*frame*/) override { return kAuSuccess; }
    f32 DurationMs() const override;
    AuResult EndLooping() override;

    u32 FramesPerIteration() const { return m_framesPerIteration; }

private:
    // Reads the duration again after a change; whole groups of four frames.
    void UpdateIterationLength();
    // The frames the next request of n frames delivers, moving the position; result 45 or 17.
    AuResult Advance(u32* n);

    u32 m_framesPerIteration = 0;
    u32 m_position = 0;
    u32 m_sampleRate = 0;
    u16 m_loopCount = 1;
    f32 m_phase = 0.0f;
    f32 m_increment = 0.0f;
    f32 m_previousGain = 0.0f;
    CAuSineSourceParams* m_params = nullptr;
    // The parameters played when the host gives none.
    CAuSineSourceParams m_defaults;
};

// Writes n samples of a unit sine from *phase (radians in [-pi, pi)) stepping increment (in [0, 2 pi)) per
// sample, four lanes at a time with an odd seventh-order polynomial; *phase carries on.
void AuGenerateSine(f32* phase, f32 increment, f32* samples, u32 n);

// The sine source's factories: a new instance or parameter object through allocator, or null.
CAuSourcePlugin* CreateSineSource(CAuPluginAllocator& allocator);
CAuPluginParams* CreateSineSourceParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
