#pragma once

#include "tools/gfx_writer/gfx_writer.h"

#include <vector>

// Writers of GPU particle effects and their animated parameters, from the stored layouts alone.
namespace NZyrEngine
{
constexpr u64 kGfxEmitterBytes = 3728;
constexpr u64 kGfxParameterBlock = 16;

// An effect: emitter records, the curve, texture and dynamic instance symbols, and the 24-byte effect record.
struct SGfxParticleEffect
{
    std::vector<CGfxBytes> emitters;
    std::vector<u64> curves, textures, dynamicInstances;
    u8 record[24] = {};
};
CGfxBytes WriteParticleEffect(const SGfxParticleEffect& effect);
// An emitter record: every parameter without a curve (start = end = 0), no billboard kind texture, shape offset
// k = first + k.
CGfxBytes MakeEmitterRecord(u32 firstShapeOffset);
// The rate part and values of a scalar parameter at byte offset of a parameter block (blockOffset counts from
// the block's start); loop mode 1 ping-pong, 2 clamp, else loop; curve 0xFFFFFFFF for none.
void SetParticleScalar(CGfxBytes& emitter, u64 blockOffset, f32 start, f32 end, f32 rateBase, f32 rateRange,
                       u32 loopMode, u32 curve);
// The colour parameter (block offset 744): start and end colours with their scales, and the rate part.
void SetParticleColour(CGfxBytes& emitter, const f32 start[4], const f32 end[4], f32 rateBase, f32 rateRange,
                       u32 loopMode, u32 curve);
// A quantizer curve's stream image: keys (x, y) ascending, first and last x, a word and the flags (1 linear).
CGfxBytes WriteQuantizerCurve(const std::vector<std::pair<f32, f32>>& keys, u32 flags);
} // namespace NZyrEngine
