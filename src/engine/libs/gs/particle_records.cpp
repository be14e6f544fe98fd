/*
 * Turns pairs of simulated particle states into render records and puts those records in drawing
 * order. Conversion goes pair by pair through small helpers that read the state as float words.
 * Sorting then works in place on the records alone. Conversion does not write the sort key, so the
 * caller must fill it in between the two calls. Neither function allocates or keeps state between
 * calls.
 */
#include "gs/particle_records.h"

#include "numerics/interpolation.h"
#include "numerics/vector.h"

#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// Ranges shorter than this are finished by insertion.
constexpr u64 kInsertionRun = 16;

f32 Lerp(f32 a, f32 b, f32 t)
{
    return (b - a) * t + a;
}

// Unlike Lerp, this form returns exactly b at t = 1 for finite values, because a is multiplied by
// zero. Lerp adds a back to a rounded difference and can miss b by a rounding error, so swapping
// the two changes results slightly.
f32 Blend(f32 a, f32 b, f32 t)
{
    return (1.0f - t) * a + t * b;
}

f32 Word(const f32* state, u32 index)
{
    return state[index];
}

// Copies the word's bytes instead of converting its value, since the colour is packed bits stored
// among floats.
u32 Bits(const f32* state, u32 index)
{
    u32 bits;
    std::memcpy(&bits, state + index, 4);
    return bits;
}
} // namespace

u64 ConvertParticleStates(f32 t, const f32* states, u64 stateCount, SGParticleRenderRecord* out)
{
    namespace S = NParticleState;
    const u64 pairs = stateCount / 2;
    for (u64 p = 0; p < pairs; ++p)
    {
        // Pair p starts at word p * 36: for p = 3 the previous state is at word 108 and the
        // current one at 126.
        const f32* a = states + p * 2 * kParticleStateWords;
        const f32* b = a + kParticleStateWords;
        SGParticleRenderRecord& r = out[p];
        for (u32 i = 0; i < 3; ++i)
            r.position[i] = Lerp(Word(a, S::kPosition + i), Word(b, S::kPosition + i), t);
        const u32 ca = Bits(a, S::kColour), cb = Bits(b, S::kColour);
        u32 colour = 0;
        for (u32 shift = 0; shift < 32; shift += 8)
        {
            // Bytes are blended separately so that no channel carries into its neighbour. With
            // bytes 10 and 20 at t = 0.25 this gives 7.5 + 5 = 12.5, stored as 12. It needs t
            // within [0, 1], as a negative x has no defined conversion to u32.
            const f32 x = static_cast<f32>((ca >> shift) & 0xFF) * (1.0f - t) + static_cast<f32>((cb >> shift) & 0xFF) * t;
            colour |= (static_cast<u32>(x) & 0xFF) << shift;
        }
        r.colour = colour;
        r.size = Blend(Word(a, S::kSize), Word(b, S::kSize), t);
        for (u32 i = 0; i < 2; ++i)
        {
            r.rectMin[i] = Lerp(Word(a, S::kRectMin + i), Word(b, S::kRectMin + i), t);
            r.rectMax[i] = Lerp(Word(a, S::kRectMax + i), Word(b, S::kRectMax + i), t);
        }
        r.rectScale = Blend(Word(a, S::kRectScale), Word(b, S::kRectScale), t);
        r.rectAngle = Blend(Word(a, S::kRectAngle), Word(b, S::kRectAngle), t);
        const CVector4 qa{a[S::kRotation], a[S::kRotation + 1], a[S::kRotation + 2], a[S::kRotation + 3]};
        const CVector4 qb{b[S::kRotation], b[S::kRotation + 1], b[S::kRotation + 2], b[S::kRotation + 3]};
        CVector4 q;
        QuatSlerp(&q, t, qa, qb);
        std::memcpy(r.rotation, &q, 16);
        r.repeatLength = Blend(Word(a, S::kRepeatLength), Word(b, S::kRepeatLength), t);
    }
    return pairs;
}

void SortParticleRecords(SGParticleRenderRecord* records, u64 count)
{
    // Also keeps count - 1 below from wrapping when count is 0.
    if (count < 2)
        return;
    struct SRange
    {
        u64 first;
        u64 last; // inclusive
    };
    // Taking the smaller part first keeps at most log2(count) + 1 ranges waiting: 512 is far more than 64.
    SRange stack[512];
    u64 depth = 0;
    stack[depth++] = {0, count - 1};
    SGParticleRenderRecord* r = records;
    while (depth > 0)
    {
        SRange range = stack[--depth];
        while (range.last - range.first >= kInsertionRun)
        {
            // Hoare split around the middle key: [first, j] holds keys at least the pivot, [i, last] at most.
            const f32 pivot = r[range.first + (range.last - range.first) / 2].sortKey;
            u64 i = range.first, j = range.last;
            while (i <= j)
            {
                while (r[i].sortKey > pivot)
                    ++i;
                while (r[j].sortKey < pivot)
                    --j;
                if (i <= j)
                {
                    std::swap(r[i], r[j]);
                    ++i;
                    // j is unsigned: decrementing it at 0 would wrap to the largest value and keep
                    // the outer loop running. Here i was also 0 and is now 1, so the leading part
                    // is the single, already placed record 0.
                    if (j == 0)
                        break;
                    --j;
                }
            }
            // When i and j end with a gap between them, the record in the gap equals the pivot and
            // belongs to neither part.
            const SRange high{range.first, j};
            const SRange low{i, range.last};
            const bool highEmpty = j < range.first || j == ~0ull;
            const u64 highSize = highEmpty ? 0 : high.last - high.first + 1;
            const u64 lowSize = i > range.last ? 0 : low.last - low.first + 1;
            const SRange smaller = highSize < lowSize ? high : low;
            const SRange larger = highSize < lowSize ? low : high;
            const u64 largerSize = highSize < lowSize ? lowSize : highSize;
            const u64 smallerSize = highSize < lowSize ? highSize : lowSize;
            if (largerSize > 1)
                stack[depth++] = larger;
            // Leaves range at its old, long extent. The length test before the insertion sort then
            // skips it, and its larger part is already on the stack.
            if (smallerSize < 2)
                break;
            range = smaller;
        }
        // Short ranges: insertion sort, far first.
        if (range.last > range.first && range.last - range.first < kInsertionRun)
            for (u64 k = range.first + 1; k <= range.last; ++k)
            {
                const SGParticleRenderRecord moving = r[k];
                u64 m = k;
                // Strict comparison stops at equal keys, saving moves. Keys 5, 3, 9 become 9, 5,
                // 3: the 9 shifts both others one place right and lands first.
                while (m > range.first && r[m - 1].sortKey < moving.sortKey)
                {
                    r[m] = r[m - 1];
                    --m;
                }
                r[m] = moving;
            }
    }
}
} // namespace NZyrEngine
