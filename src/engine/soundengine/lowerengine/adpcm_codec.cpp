/*
 * Decodes 4-bit ADPCM blocks into 16-bit samples placed step apart, which lets channels be
 * interleaved. Each block carries its own starting sample and step index, so no state passes
 * between blocks.
 */
#include "engine/soundengine/lowerengine/adpcm_codec.h"

namespace NZyrEngine
{
namespace
{
constexpr u16 kSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr i8 kIndexChanges[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

void DecodeBlock(const u8* block, i16* out, u32 step)
{
    i32 predictor = static_cast<i16>(block[0] | (block[1] << 8));
    // The byte can hold up to 255 but the table ends at 88.
    i32 index = block[2] > 88 ? 88 : block[2];
    *out = static_cast<i16>(predictor);
    out += step;
    const u8* codes = block + 4;
    for (u32 n = 0; n < kAuAdpcmBlockFrames - 1; ++n)
    {
        // The low half comes first: n = 0 and 1 read the low and high halves of codes[0].
        const u32 code = (n & 1) ? codes[n >> 1] >> 4 : codes[n >> 1] & 0xF;
        // At step 7, code 3 gives 7 * 7 / 8 = 6, rounded down; code 11 gives -6.
        i32 diff = static_cast<i32>(kSteps[index] * (2 * (code & 7) + 1) / 8);
        if (code & 8)
            diff = -diff;
        predictor += diff;
        predictor = predictor > 32767 ? 32767 : (predictor < -32768 ? -32768 : predictor);
        // Moved after the sample is computed, so a code changes the step of the next one: 7 raises
        // the index by 8, 0 lowers it by 1.
        index += kIndexChanges[code];
        index = index < 0 ? 0 : (index > 88 ? 88 : index);
        *out = static_cast<i16>(predictor);
        out += step;
    }
}
} // namespace

void AuAdpcmDecodeBlocks(const u8* block, i16* out, u32 blockCount, u32 blockAlign, u32 step)
{
    for (u32 b = 0; b < blockCount; ++b)
    {
        DecodeBlock(block, out, step);
        block += blockAlign;
        out += kAuAdpcmBlockFrames * step;
    }
}

u32 AuAdpcmStep(u32 index) { return kSteps[index > 88 ? 88 : index]; }
i32 AuAdpcmIndexChange(u32 code) { return kIndexChanges[code & 0xF]; }
} // namespace NZyrEngine
