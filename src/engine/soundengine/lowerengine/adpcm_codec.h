#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Media ADPCM: blocks of 36 bytes per channel, each a 16-bit header sample, a step index and 63 four-bit codes
// (low nibble first), 64 sample frames per block. A code's difference is step x (2 x (code & 7) + 1) / 8,
// truncated, negated for code & 8; the predictor and the step index are clamped to their ranges. A header step
// index above 88 is taken as 88.
constexpr u32 kAuAdpcmBlockBytes = 36;
constexpr u32 kAuAdpcmBlockFrames = 64;

// Decodes blockCount consecutive blocks of one channel, blockAlign bytes apart, writing each sample step samples
// after the previous one (so that channels interleave).
void AuAdpcmDecodeBlocks(const u8* block, i16* out, u32 blockCount, u32 blockAlign, u32 step);

// The step table of the decoder (89 entries, 7 to 32767).
u32 AuAdpcmStep(u32 index);
// The change of the step index for a code.
i32 AuAdpcmIndexChange(u32 code);
} // namespace NZyrEngine
