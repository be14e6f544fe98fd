#include "engine/soundengine/lowerengine/mix_kernels.h"

namespace NZyrEngine
{
namespace
{
// Interleaves frames of a fixed channel count; C known at compile time lets the frame loop unroll.
template <u32 C>
void InterleaveFixed(const f32* data, const u32* order, f32* dst, u32 frames, f32 g0, f32 step)
{
    for (u32 i = 0; i < frames; ++i)
    {
        const f32 g = g0 + static_cast<f32>(i) * step;
        f32* frame = dst + static_cast<u64>(i) * C;
        for (u32 j = 0; j < C; ++j)
            frame[j] = g * data[order[j] + i];
    }
}

void InterleaveAny(const f32* data, const u32* order, u32 channels, f32* dst, u32 frames, f32 g0, f32 step)
{
    for (u32 i = 0; i < frames; ++i)
    {
        const f32 g = g0 + static_cast<f32>(i) * step;
        f32* frame = dst + static_cast<u64>(i) * channels;
        for (u32 j = 0; j < channels; ++j)
            frame[j] = g * data[order[j] + i];
    }
}

f32 RampStep(AuGainPair gain, u32 frames) { return frames ? (gain.end - gain.start) / static_cast<f32>(frames) : 0.0f; }

u32 ClampedChannels(const AuPluginBuffer& src)
{
    const u32 c = src.Channels();
    return c < kAuMaxInterleavedChannels ? c : kAuMaxInterleavedChannels;
}
} // namespace

void AuChannelOrderTable(AuChannelLayout layout, u32 stride, u32* order)
{
    const u32 c = AuLayoutChannels(layout);
    const u32 mask = AuLayoutMask(layout);
    if (!(mask & kAuSpeakerLfe) || c == 0)
    {
        for (u32 j = 0; j < c; ++j)
            order[j] = j * stride;
        return;
    }
    u32 k = (mask & kAuSpeakerCentre) ? 3u : 2u;
    if (k > c - 1)
        k = c - 1;
    for (u32 j = 0; j < k; ++j)
        order[j] = j * stride;
    order[k] = (c - 1) * stride;
    for (u32 j = k + 1; j < c; ++j)
        order[j] = (j - 1) * stride;
}

u32 AuInterleaveRamped(const AuPluginBuffer& src, f32* dst, AuGainPair gain)
{
    u32 order[kAuMaxInterleavedChannels];
    const u32 c = ClampedChannels(src);
    AuChannelOrderTable(AuMakeLayout(c, AuLayoutKind(src.layout), AuLayoutMask(src.layout)), src.maxFrames, order);
    InterleaveAny(src.data, order, c, dst, src.validFrames, gain.start, RampStep(gain, src.maxFrames));
    return src.validFrames;
}

u32 AuInterleaveRampedToInt16(const AuPluginBuffer& src, i16* dst, AuGainPair gain)
{
    u32 order[kAuMaxInterleavedChannels];
    const u32 c = ClampedChannels(src);
    AuChannelOrderTable(AuMakeLayout(c, AuLayoutKind(src.layout), AuLayoutMask(src.layout)), src.maxFrames, order);
    const f32 step = RampStep(gain, src.maxFrames);
    for (u32 i = 0; i < src.validFrames; ++i)
    {
        const f32 g = (gain.start + static_cast<f32>(i) * step) * 32767.0f;
        for (u32 j = 0; j < c; ++j)
        {
            f32 v = g * src.data[order[j] + i];
            if (v != v)
                v = 0.0f;
            v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
            dst[static_cast<u64>(i) * c + j] = static_cast<i16>(v);
        }
    }
    return src.validFrames;
}

void CAuOutputInterleaver::Setup(u32 frames)
{
    m_frames = frames;
    m_inverse = frames ? 1.0f / static_cast<f32>(frames) : 0.0f;
}

void CAuOutputInterleaver::Interleave(const AuPluginBuffer& src, AuPluginBuffer& dst, AuGainPair gain) const
{
    const f32 step = (gain.end - gain.start) * m_inverse;
    const u32 frames = src.validFrames;
    u32 order[kAuMaxInterleavedChannels];
    const u32 c = ClampedChannels(src);
    AuChannelOrderTable(AuMakeLayout(c, AuLayoutKind(src.layout), AuLayoutMask(src.layout)), src.maxFrames, order);
    switch (AuLayoutMask(src.layout))
    {
    case 0x3:
        InterleaveFixed<2>(src.data, order, dst.data, frames, gain.start, step);
        break;
    case 0x60F:
        InterleaveFixed<6>(src.data, order, dst.data, frames, gain.start, step);
        break;
    case 0x63F:
        InterleaveFixed<8>(src.data, order, dst.data, frames, gain.start, step);
        break;
    default:
        InterleaveAny(src.data, order, c, dst.data, frames, gain.start, step);
        break;
    }
    dst.validFrames = src.validFrames;
}

void AuMixAddRamped(const f32* src, f32* dst, f32 g0, f32 step, u32 n)
{
    if (step == 0.0f)
    {
        if (g0 == 0.0f)
            return;
        for (u32 k = 0; k < n; ++k)
            dst[k] += src[k] * g0;
        return;
    }
    // Eight lanes of gains advanced together keep the loop free of the int-to-float conversion per sample.
    f32 gains[8];
    for (u32 l = 0; l < 8; ++l)
        gains[l] = g0 + static_cast<f32>(l) * step;
    const f32 advance = 8.0f * step;
    u32 k = 0;
    for (; k + 8 <= n; k += 8)
    {
        for (u32 l = 0; l < 8; ++l)
        {
            dst[k + l] += src[k + l] * gains[l];
            gains[l] += advance;
        }
    }
    for (; k < n; ++k)
        dst[k] += src[k] * (g0 + static_cast<f32>(k) * step);
}

void AuMixChannelsRamped(const AuPluginBuffer& in, AuPluginBuffer& out, AuGainPair volume, const f32* m0,
                         const f32* m1, f32 inverseFrames, u16 n)
{
    const bool inLfe = AuLayoutHasLfe(in.layout);
    const bool outLfe = AuLayoutHasLfe(out.layout);
    const u32 inMain = in.Channels() - (inLfe && in.Channels() ? 1u : 0u);
    const u32 outMain = out.Channels() - (outLfe && out.Channels() ? 1u : 0u);
    const u32 row = AuMatrixRowFloats(out.layout);
    // Gains are locals: the kernel may run on several threads at once.
    for (u32 i = 0; i < inMain; ++i)
    {
        for (u32 o = 0; o < outMain; ++o)
        {
            const f32 start = m0[i * row + o] * volume.start;
            const f32 end = m1[i * row + o] * volume.end;
            AuMixAddRamped(in.Plane(i), out.Plane(o), start, (end - start) * inverseFrames, n);
        }
    }
    if (inLfe && outLfe && in.Channels() && out.Channels())
    {
        const u32 cell = inMain * row + (out.Channels() - 1);
        const f32 start = m0[cell] * volume.start;
        const f32 end = m1[cell] * volume.end;
        AuMixAddRamped(in.Plane(in.Channels() - 1), out.Plane(out.Channels() - 1), start,
                       (end - start) * inverseFrames, n);
    }
    out.validFrames = n;
}

void AuMixChannelListRamped(const f32* in, AuPluginBuffer& out, u32 channels, AuGainPair volume, const f32* g0,
                            const f32* g1, f32 inverseFrames, u16 n)
{
    for (u32 j = 0; j < channels; ++j)
    {
        const f32 start = g0[j] * volume.start;
        const f32 end = g1[j] * volume.end;
        AuMixAddRamped(in, out.Plane(j), start, (end - start) * inverseFrames, n);
    }
}
} // namespace NZyrEngine
