#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"
#include "engine/soundengine/plugins/source_common.h"

namespace NZyrEngine
{
// The game's side of audio input, keyed by the voice's playing id: execute fills a buffer (its valid frames and
// state too), format rewrites the voice's format at its start, gain returns an extra linear factor.
using AuAudioInputExecuteCallback = void (*)(u32 playingId, AuPluginBuffer* buffer);
using AuAudioInputFormatCallback = void (*)(u32 playingId, AuPcmFormat* format);
using AuAudioInputGainCallback = f32 (*)(u32 playingId);

// Installs the process's audio input callbacks when execute and format are both given (gain may be null);
// otherwise changes nothing.
void RegisterAudioInputCallbacks(AuAudioInputExecuteCallback execute, AuAudioInputFormatCallback format,
                                 AuAudioInputGainCallback gain);

namespace AU::SoundEngine
{
// The game's entry to audio input: the same as RegisterAudioInputCallbacks.
void SetAudioInputCallbacks(AuAudioInputExecuteCallback execute, AuAudioInputFormatCallback format,
                            AuAudioInputGainCallback gain);
} // namespace AU::SoundEngine

// Sample-layout fields of the format the game reports: bits 0-5 bits per sample, 6-15 block align in bytes, 16-17
// sample type (0 integer, 1 float), 18 planar.
constexpr u32 AuFormatBlockAlign(u32 sampleBits) { return (sampleBits >> 6) & 0x3FF; }
constexpr u32 AuFormatSampleType(u32 sampleBits) { return (sampleBits >> 16) & 3; }

// The audio input source's parameter: id 1, the gain in dB (f32), read at every buffer.
class CAuAudioInputSourceParams : public CAuPluginParamsOf<CAuAudioInputSourceParams>
{
public:
    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() {}
    void SetDefaults() { gain = 0.0f; }

    f32 gain = 0.0f;
};

// Plays what the game delivers through the execute callback, in the format its format callback chose (planar
// float, or interleaved 8, 16 or 32-bit integers), with the gain parameter and the gain callback gliding over
// 100 ms per full-scale change. Scaled integers saturate at their width.
class CAuAudioInputSource : public CAuSourcePlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Produce(AuPluginBuffer& buffer) override;
    AuResult SkipTime(u32* /*frames*/) override { return 0; }
    AuResult SeekFrame(u32 /*frame*/) override { return kAuSuccess; }
    f32 DurationMs() const override { return 0.0f; }
    AuResult EndLooping() override { return kAuFail; }

    const AuPcmFormat& Format() const { return m_format; }

private:
    u32 PlayingId() const;
    f32 ComputeGain() const;
    void ApplyGainFloat(AuPluginBuffer& buffer);
    template <typename T> void ApplyGainInteger(AuPluginBuffer& buffer);

    CAuAudioInputSourceParams* m_params = nullptr;
    CAuSourcePluginContext* m_context = nullptr;
    AuGainSmoother m_gain;
    AuPcmFormat m_format{};
};

// The audio input source's factories: a new instance or parameter object through allocator, or null.
CAuSourcePlugin* CreateAudioInputSource(CAuPluginAllocator& allocator);
CAuPluginParams* CreateAudioInputSourceParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
