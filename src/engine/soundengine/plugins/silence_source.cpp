/*
 * Plays silence for a set time, as a source that writes zeros. Init draws a random offset once,
 * and TotalBytes combines it with the duration and the loop count into an end point. Produce lets
 * SkipTime decide how many frames are left and clears that many, so playing and skipping advance
 * the same m_position. A loop count of 0 means no end, and the position then stands still.
 */
#include "engine/soundengine/plugins/silence_source.h"

#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/source_common.h"

#include <cstring>

namespace NZyrEngine
{
void CAuSilenceSourceParams::SetDefaults()
{
    duration = 1.0f;
    offsetMinimum = 0.0f;
    offsetMaximum = 0.0f;
}

AuResult CAuSilenceSourceParams::SetParameter(u16 id, const void* value, u32 size)
{
    // A larger size is accepted, but one float is read.
    if (!value || id > 2 || size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    (id == 0 ? duration : id == 1 ? offsetMinimum : offsetMaximum) = v;
    return kAuSuccess;
}

AuResult CAuSilenceSourceParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuSilenceBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    duration = AuReadBlockF32(p);
    offsetMinimum = AuReadBlockF32(p + 4);
    offsetMaximum = AuReadBlockF32(p + 8);
    return kAuSuccess;
}

AuResult CAuSilenceSource::Init(CAuPluginAllocator& /*allocator*/, CAuSourcePluginContext* context,
                                CAuPluginParams* params, AuPcmFormat* format)
{
    m_context = context;
    // The pointer is kept, so the parameters must outlive their use here. TotalBytes sees later
    // changes of duration, while the offset and m_effectiveDuration stay as Init set them.
    m_params = static_cast<CAuSilenceSourceParams*>(params);
    m_sampleRate = format->sampleRate;
    // 16 bits give 2. 64 bits give 8, which the mask turns into 0 and the next test into 4.
    m_bytesPerSample = (format->sampleBits >> 3) & 7;
    if (m_bytesPerSample == 0)
        m_bytesPerSample = 4;
    m_loopCount = context ? context->GetLoopCount() : 1;
    m_randomOffset = m_params ? AuRandomInRange(m_params->offsetMinimum, m_params->offsetMaximum) : 0.0f;
    const f32 duration = (m_params ? m_params->duration : 1.0f) + m_randomOffset;
    m_effectiveDuration = duration >= 0.001f ? duration : 0.001f;
    return kAuSuccess;
}

AuResult CAuSilenceSource::Term(CAuPluginAllocator& allocator)
{
    // The object is gone after this and must not be used again.
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuSilenceSource::Reset()
{
    m_position = 0;
    return kAuSuccess;
}

AuResult CAuSilenceSource::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeSource, 1, 0};
    return kAuSuccess;
}

u64 CAuSilenceSource::TotalBytes() const
{
    f32 duration = (m_params ? m_params->duration : 1.0f) + m_randomOffset;
    if (!(duration >= 0.001f))
        duration = 0.001f;
    // Widened first so that long loops do not overflow 32 bits. Endless looping yields 0 here,
    // which is why callers test the loop count beforehand.
    return static_cast<u64>(AuFramesOfSeconds(m_sampleRate, duration)) * m_loopCount * m_bytesPerSample;
}

AuResult CAuSilenceSource::SkipTime(u32* frames)
{
    if (m_loopCount == 0)
        return kAuDataReady;
    const u64 request = static_cast<u64>(*frames) * m_bytesPerSample;
    const u64 total = TotalBytes();
    if (m_position >= total)
    {
        *frames = 0;
        return kAuNoMoreData;
    }
    // With 1000 bytes left at 2 bytes per sample, a request for 1024 frames is cut to 500 and
    // reports kAuNoMoreData.
    const u64 n = request < total - m_position ? request : total - m_position;
    m_position += n;
    *frames = static_cast<u32>(n / m_bytesPerSample);
    return n < request ? kAuNoMoreData : kAuDataReady;
}

AuResult CAuSilenceSource::SeekFrame(u32 frame)
{
    if (m_loopCount == 0)
        return kAuSuccess;
    const u64 at = static_cast<u64>(frame) * m_bytesPerSample;
    // A seek to the end or past it fails and leaves the position alone.
    if (at >= TotalBytes())
        return kAuFail;
    m_position = at;
    return kAuSuccess;
}

f32 CAuSilenceSource::DurationMs() const
{
    return m_effectiveDuration * 1000.0f * static_cast<f32>(m_loopCount);
}

AuResult CAuSilenceSource::EndLooping()
{
    // The end point shrinks to one pass, so a position already beyond it finishes at the next
    // SkipTime.
    m_loopCount = 1;
    return kAuSuccess;
}

void CAuSilenceSource::Produce(AuPluginBuffer& buffer)
{
    u32 frames = buffer.maxFrames;
    // SkipTime lowers frames near the end; samples past that count are left as they were.
    buffer.state = SkipTime(&frames);
    buffer.validFrames = static_cast<u16>(frames);
    for (u32 c = 0; c < (buffer.Channels() ? buffer.Channels() : 1); ++c)
        std::memset(buffer.Plane(c), 0, frames * sizeof(f32));
}

CAuSourcePlugin* CreateSilenceSource(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuSilenceSource>(allocator);
}

CAuPluginParams* CreateSilenceSourceParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuSilenceSourceParams>(allocator);
}
} // namespace NZyrEngine
