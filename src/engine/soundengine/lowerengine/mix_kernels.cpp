/*
 * Inner loops that turn planar float channels into interleaved device frames and that add channels
 * into a planar mix, all under linear gain ramps. The interleavers first get a table of plane
 * offsets, since the LFE plane is stored last but goes out after the front channels, then walk the
 * frames through it. The mixers work plane by plane: each input and output pair becomes a start
 * gain and a step, and one shared routine adds the scaled samples. Interleaving overwrites its
 * destination, while mixing accumulates, so a mix buffer must hold valid samples beforehand.
 */
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <immintrin.h>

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

// Two planes to L R pairs, four frames a step, gains from the frame index as in the plain formula.
void InterleaveStereo(const f32* left, const f32* right, f32* dst, u32 frames, f32 g0, f32 step)
{
    const __m128 start = _mm_set1_ps(g0);
    const __m128 slope = _mm_set1_ps(step);
    const __m128 four = _mm_set1_ps(4.0f);
    __m128 index = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    u32 i = 0;
    for (; i + 4 <= frames; i += 4)
    {
        const __m128 g = _mm_add_ps(start, _mm_mul_ps(index, slope));
        const __m128 l = _mm_mul_ps(_mm_loadu_ps(left + i), g);
        const __m128 r = _mm_mul_ps(_mm_loadu_ps(right + i), g);
        // Unpacking l0 l1 l2 l3 with r0 r1 r2 r3 gives l0 r0 l1 r1 here and l2 r2 l3 r3 in the
        // next store.
        _mm_storeu_ps(dst + 2 * i, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(dst + 2 * i + 4, _mm_unpackhi_ps(l, r));
        index = _mm_add_ps(index, four);
    }
    for (; i < frames; ++i)
    {
        const f32 g = g0 + static_cast<f32>(i) * step;
        dst[2 * i] = g * left[i];
        dst[2 * i + 1] = g * right[i];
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

// The end gain is the value one frame past the ramp, so a following buffer can start on it without
// a repeated step: 0 to 1 over 4 frames gives 0, 0.25, 0.5, 0.75.
f32 RampStep(AuGainPair gain, u32 frames) { return frames ? (gain.end - gain.start) / static_cast<f32>(frames) : 0.0f; }

u32 ClampedChannels(const AuPluginBuffer& src)
{
    const u32 c = src.Channels();
    return c < kAuMaxInterleavedChannels ? c : kAuMaxInterleavedChannels;
}
} // namespace

// Fills order with one entry per output channel, each the offset in floats of that channel's
// plane, not a channel number. With mask 0x60F and 6 channels the planes come out as 0, 1, 2, 5,
// 3, 4.
void AuChannelOrderTable(AuChannelLayout layout, u32 stride, u32* order)
{
    const u32 c = AuLayoutChannels(layout);
    const u32 mask = AuLayoutMask(layout);
    // Without an LFE the stored order is already the output order. Catching zero channels here
    // also keeps c - 1 below from wrapping.
    if (!(mask & kAuSpeakerLfe) || c == 0)
    {
        for (u32 j = 0; j < c; ++j)
            order[j] = j * stride;
        return;
    }
    // The LFE goes out after left, right and, when present, centre; the clamp keeps its slot
    // inside the table for layouts with fewer channels than that.
    u32 k = (mask & kAuSpeakerCentre) ? 3u : 2u;
    if (k > c - 1)
        k = c - 1;
    for (u32 j = 0; j < k; ++j)
        order[j] = j * stride;
    order[k] = (c - 1) * stride;
    // Channels after the LFE slot sit one plane earlier than their output position, because the
    // LFE was taken from the end.
    for (u32 j = k + 1; j < c; ++j)
        order[j] = (j - 1) * stride;
}

u32 AuInterleaveRamped(const AuPluginBuffer& src, f32* dst, AuGainPair gain)
{
    u32 order[kAuMaxInterleavedChannels];
    const u32 c = ClampedChannels(src);
    // The layout is rebuilt with the clamped count so the table can't overrun order. Planes lie
    // maxFrames apart however few frames are valid.
    AuChannelOrderTable(AuMakeLayout(c, AuLayoutKind(src.layout), AuLayoutMask(src.layout)), src.maxFrames, order);
    // The slope spans maxFrames, so a partly filled buffer stops short of gain.end.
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
            // NaN would pass both comparisons of the clamp, and converting it to an integer is
            // undefined, so it becomes silence first.
            if (v != v)
                v = 0.0f;
            v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
            // The cast truncates toward zero; the clamp has put the value in the range of i16.
            dst[static_cast<u64>(i) * c + j] = static_cast<i16>(v);
        }
    }
    return src.validFrames;
}

// Must run before Interleave, which takes its slope from the inverse stored here; zero frames give
// a constant gain.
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
        // The left plane is at offset 0, so only the right one needs its table entry.
        InterleaveStereo(src.data, src.data + order[1], dst.data, frames, gain.start, step);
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
    // A ramp that is zero throughout adds nothing, which makes empty matrix cells cheap.
    if (step == 0.0f && g0 == 0.0f)
        return;
    // Eight samples a step in two 4-lane halves; the gains come from the frame index (exact in single precision
    // below 2^24 frames), so every sample gets the same g0 + k x step as the plain formula.
    const __m128 start = _mm_set1_ps(g0);
    const __m128 slope = _mm_set1_ps(step);
    const __m128 eight = _mm_set1_ps(8.0f);
    __m128 indexLow = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    __m128 indexHigh = _mm_setr_ps(4.0f, 5.0f, 6.0f, 7.0f);
    u32 k = 0;
    for (; k + 8 <= n; k += 8)
    {
        const __m128 gainLow = _mm_add_ps(start, _mm_mul_ps(indexLow, slope));
        const __m128 gainHigh = _mm_add_ps(start, _mm_mul_ps(indexHigh, slope));
        _mm_storeu_ps(dst + k, _mm_add_ps(_mm_loadu_ps(dst + k), _mm_mul_ps(_mm_loadu_ps(src + k), gainLow)));
        _mm_storeu_ps(dst + k + 4,
                      _mm_add_ps(_mm_loadu_ps(dst + k + 4), _mm_mul_ps(_mm_loadu_ps(src + k + 4), gainHigh)));
        indexLow = _mm_add_ps(indexLow, eight);
        indexHigh = _mm_add_ps(indexHigh, eight);
    }
    // The up to seven leftover samples continue from the same k, so the ramp has no break.
    for (; k < n; ++k)
        dst[k] += src[k] * (g0 + static_cast<f32>(k) * step);
}

// Matrices hold one row per input channel, with row floats between rows. The gain is ramped
// between the two products of cell and volume, not as a product of two ramps: a cell going 0.5 to
// 1 under a volume going 1 to 0.5 stays at a constant 0.5.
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
    // The LFE is the last plane on both sides and mixes only into another LFE; when the output has
    // none, it is dropped.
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

// Spreads one mono input over the first planes of out, with one start and one end gain per plane.
// The caller keeps channels within out's planes, and validFrames is left as it was.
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
