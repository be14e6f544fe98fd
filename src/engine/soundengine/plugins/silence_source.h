#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Size of the silence source's bank parameter block: duration, random offset minimum and maximum (f32 seconds).
constexpr u32 kAuSilenceBlockBytes = 12;

// The silence source's parameters. Ids: 0 duration (read on every call), 1 and 2 the random offset's range
// (read at Init), all f32 seconds.
class CAuSilenceSourceParams : public CAuPluginParamsOf<CAuSilenceSourceParams>
{
public:
    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() {}
    // One second, no random offset.
    void SetDefaults();

    f32 duration = 1.0f;
    f32 offsetMinimum = 0.0f;
    f32 offsetMaximum = 0.0f;
};

// Plays mono silence for its duration plus a random offset drawn at Init (at least 1 ms) per loop pass, counting
// its position in bytes of 32-bit samples.
class CAuSilenceSource : public CAuSourcePlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Produce(AuPluginBuffer& buffer) override;
    AuResult SkipTime(u32* frames) override;
    AuResult SeekFrame(u32 frame) override;
    f32 DurationMs() const override;
    AuResult EndLooping() override;

    f32 RandomOffset() const { return m_randomOffset; }
    f32 EffectiveDuration() const { return m_effectiveDuration; }

private:
    // Bytes of every loop pass at the duration parameter's current value.
    u64 TotalBytes() const;

    u32 m_sampleRate = 0;
    u32 m_bytesPerSample = 0;
    u64 m_position = 0;
    f32 m_randomOffset = 0.0f;
    u16 m_loopCount = 1;
    f32 m_effectiveDuration = 0.0f;
    CAuSilenceSourceParams* m_params = nullptr;
    CAuSourcePluginContext* m_context = nullptr;
};

// The silence source's factories: a new instance or parameter object through allocator, or null.
CAuSourcePlugin* CreateSilenceSource(CAuPluginAllocator& allocator);
CAuPluginParams* CreateSilenceSourceParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
