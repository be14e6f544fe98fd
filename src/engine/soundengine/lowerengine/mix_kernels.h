#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// A gain ramped across a buffer of n frames: frame k gets start + k x (end - start) / n.
struct AuGainPair
{
    f32 start;
    f32 end;
};

// The widest layout the interleavers take.
constexpr u32 kAuMaxInterleavedChannels = 32;

// Fills order[j] with the sample offset of the plane that supplies interleaved channel j of a layout whose planes
// are stride frames apart. Planes keep the LFE last; interleaved frames put it right after the front channels
// (after the centre when there is one).
void AuChannelOrderTable(AuChannelLayout layout, u32 stride, u32* order);

// Interleaves the source's valid frames into dst (channel count floats per frame) with the gain ramped over the
// source's maximum frames: sample (i, j) = g(i) x plane[order(j)][i]. Returns the frames written.
u32 AuInterleaveRamped(const AuPluginBuffer& src, f32* dst, AuGainPair gain);
// The same mapping into 16-bit samples: g(i) x 32767 x sample, clamped to [-32768, 32767], truncated toward zero.
u32 AuInterleaveRampedToInt16(const AuPluginBuffer& src, i16* dst, AuGainPair gain);

// The sink side of the interleaving: stereo, 5.1 and 7.1 go through unrolled paths of their own, a single plane
// is copied with the ramp, any other layout takes the order table. All give the generic result.
class CAuOutputInterleaver
{
public:
    // Sets the ramp length in frames (the mix buffer's maximum frames).
    void Setup(u32 frames);
    // Interleaves src into dst (dst.layout's channel count per frame); dst's valid frames become src's.
    void Interleave(const AuPluginBuffer& src, AuPluginBuffer& dst, AuGainPair gain) const;

private:
    u32 m_frames = 0;
    f32 m_inverse = 0.0f;
};

// dst[k] += src[k] x (g0 + k x step) over n frames; nothing when g0 and step are both 0.
void AuMixAddRamped(const f32* src, f32* dst, f32 g0, f32 step, u32 n);

// Mixes every input plane into every output plane through input-major gain matrices whose rows are the output
// channel count rounded up to 4 floats: gain(i, o) = M[i x R + o], ramped from M0 x volume.start to
// M1 x volume.end over n frames. LFE goes only to LFE (the input's last row, the output's last column). The
// output's valid frames become n.
void AuMixChannelsRamped(const AuPluginBuffer& in, AuPluginBuffer& out, AuGainPair volume, const f32* m0,
                         const f32* m1, f32 inverseFrames, u16 n);

// Pans one plane into the first channels planes of out with per-channel gains G0 x volume.start ramped to
// G1 x volume.end over n frames.
void AuMixChannelListRamped(const f32* in, AuPluginBuffer& out, u32 channels, AuGainPair volume, const f32* g0,
                            const f32* g1, f32 inverseFrames, u16 n);

// The row length in floats of a gain matrix whose outputs have the layout's channel count.
constexpr u32 AuMatrixRowFloats(AuChannelLayout outLayout) { return (AuLayoutChannels(outLayout) + 3u) & ~3u; }
} // namespace NZyrEngine
