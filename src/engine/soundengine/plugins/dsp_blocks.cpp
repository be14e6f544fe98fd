/*
 * Gain and mixing loops shared by the effects, and the counter that keeps an effect running after
 * its input ends. The loops work in place on planar samples; the ramps take the gains at both ends
 * of a buffer, so a caller joins buffers smoothly by passing the last end as the next start.
 */
#include "engine/soundengine/plugins/dsp_blocks.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace AuDsp
{
void ApplyGain(f32* samples, f32 gain, u32 frames)
{
    if (gain == 1.0f)
        return;
    for (u32 i = 0; i < frames; ++i)
        samples[i] *= gain;
}

// The ramp stops one step short of end: from 0 to 1 over 8 frames the gains are 0, 0.125 and so on
// up to 0.875. The next buffer then begins at end itself.
void ApplyGainRamp(f32* samples, f32 start, f32 end, u32 frames)
{
    // Below four frames the rounded count would be 0 and the step below would divide by it.
    if (frames < 4)
    {
        for (u32 i = 0; i < frames; ++i)
            samples[i] *= start + static_cast<f32>(i) * (end - start) / static_cast<f32>(frames);
        return;
    }
    const u32 whole = frames & ~3u;
    const f32 step = (end - start) / static_cast<f32>(whole);
    for (u32 i = 0; i < whole; ++i)
        samples[i] *= start + static_cast<f32>(i) * step;
    const f32 tailStep = (end - start) / static_cast<f32>(frames);
    for (u32 i = whole; i < frames; ++i)
        samples[i] *= start + static_cast<f32>(i - whole) * tailStep;
}

void MixRamped(f32* dst, const f32* src, f32 dstStart, f32 dstEnd, f32 srcStart, f32 srcEnd, u32 frames)
{
    if (dstStart == dstEnd && srcStart == srcEnd)
    {
        for (u32 i = 0; i < frames; ++i)
            dst[i] = dst[i] * dstStart + src[i] * srcStart;
        return;
    }
    // Guards the divisions by frames; the constant case above needs no such test.
    if (frames == 0)
        return;
    const f32 dstStep = (dstEnd - dstStart) / static_cast<f32>(frames);
    const f32 srcStep = (srcEnd - srcStart) / static_cast<f32>(frames);
    for (u32 i = 0; i < frames; ++i)
    {
        const f32 k = static_cast<f32>(i);
        dst[i] = dst[i] * (dstStart + k * dstStep) + src[i] * (srcStart + k * srcStep);
    }
}

void ApplyGainToChannels(AuPluginBuffer& buffer, f32 start, f32 end, bool processLfe)
{
    u32 channels = buffer.Channels();
    if (!processLfe && AuLayoutHasLfe(buffer.layout) && channels)
        --channels;
    for (u32 c = 0; c < channels; ++c)
    {
        if (start != end)
            ApplyGainRamp(buffer.Plane(c), start, end, buffer.validFrames);
        else
            ApplyGain(buffer.Plane(c), start, buffer.validFrames);
    }
}
} // namespace AuDsp

// Example with 512-frame buffers, a tail of 1000 and a last input of 200 frames: 312 frames are
// padded and 688 remain, then 176 after an empty buffer, then 0, where the state stays
// kAuNoMoreData.
void AuEffectTail::Update(AuPluginBuffer& buffer, u32 tailLength)
{
    if (buffer.state != kAuNoMoreData)
    {
        remaining = 0xFFFFFFFFu;
        return;
    }
    if (remaining == 0 && buffer.validFrames == 0)
        return;
    // The all-ones value marks a tail not yet started. Frames that still arrive with the end state
    // start the count again.
    if (remaining == 0xFFFFFFFFu || buffer.validFrames > 0)
    {
        remaining = tailLength;
        length = tailLength;
    }
    else if (tailLength > length)
    {
        // A tail that grows while running is extended by the growth alone, so frames already
        // played still count; a shorter one changes nothing.
        remaining += tailLength - length;
        length = tailLength;
    }
    const u32 room = buffer.validFrames < buffer.maxFrames ? u32{buffer.maxFrames} - buffer.validFrames : 0u;
    remaining -= remaining < room ? remaining : room;
    if (buffer.validFrames < buffer.maxFrames)
    {
        for (u32 c = 0; c < buffer.Channels(); ++c)
            std::memset(buffer.Plane(c) + buffer.validFrames, 0, sizeof(f32) * (buffer.maxFrames - buffer.validFrames));
        buffer.validFrames = buffer.maxFrames;
    }
    if (remaining > 0)
        buffer.state = kAuDataReady;
}
} // namespace NZyrEngine
