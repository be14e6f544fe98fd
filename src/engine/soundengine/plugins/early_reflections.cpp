/*
 * Supplies stereo reflection patterns and plays one through a tapped delay. The pattern table is
 * built once, from two stored tap lists and a generator driven by per-room shapes. Init turns tap
 * times into read offsets in a ring through PlaceTaps, and Process then writes the input four
 * samples at a time and sums the taps at those offsets. Process needs a successful Init; Term must
 * come before a second Init, which would otherwise overwrite the ring pointer.
 */
#include "engine/soundengine/plugins/early_reflections.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// These two lists are copied as they stand for pattern 9. Their lengths, 8 and 9, must agree with
// the counts in that row of kShapes, because the published pattern takes its counts from there.
constexpr AuRoomReverbErTap kCathedralLeft[] = {{65.896f, 0.5938f},  {67.396f, 0.676f},   {68.896f, -0.3875f},
                                                {70.396f, 0.2215f},  {71.896f, -0.1256f}, {150.708f, 0.2293f},
                                                {152.208f, 0.2637f}, {153.708f, -0.1503f}};
constexpr AuRoomReverbErTap kCathedralRight[] = {{138.271f, 0.3724f},  {139.771f, 0.4236f},  {141.271f, -0.2437f},
                                                 {158.438f, 0.4265f},  {159.938f, 0.484f},   {161.438f, -0.2781f},
                                                 {161.688f, -0.3862f}, {163.188f, -0.4191f}, {164.688f, 0.2388f}};

// Each room's shape: its tap counts and the first and last times of each side.
struct PatternShape
{
    const char* name;
    u32 leftCount, rightCount;
    f32 leftFirst, leftLast, rightFirst, rightLast;
};
// The row number is the public pattern index, so rows must keep their order. A count may not
// exceed 64, the room that a side has in PatternTable and in CAuEarlyReflections.
constexpr PatternShape kShapes[kAuRoomReverbPatternCount] = {
    {"Bright Chamber", 63, 63, 0.021f, 95.604f, 0.021f, 96.729f},
    {"Dark Chamber", 31, 31, 0.021f, 99.875f, 0.021f, 99.896f},
    {"Concrete Venue 1", 47, 50, 0.021f, 99.042f, 0.021f, 99.042f},
    {"Concrete Venue 2", 47, 48, 0.021f, 99.042f, 0.021f, 99.042f},
    {"Night Club", 64, 64, 22.750f, 89.500f, 22.750f, 93.812f},
    {"Warehouse", 44, 47, 0.021f, 97.354f, 0.021f, 99.979f},
    {"Small Church", 63, 64, 43.333f, 142.708f, 54.542f, 142.896f},
    {"Medium Church", 59, 61, 50.083f, 150.000f, 63.062f, 149.417f},
    {"Large Church", 48, 50, 63.188f, 161.562f, 79.583f, 162.833f},
    {"Cathedral", 8, 9, 65.896f, 153.708f, 138.271f, 164.688f},
    {"Short Dark Hall", 64, 64, 0.021f, 67.583f, 0.021f, 58.688f},
    {"Long Dark Hall", 39, 38, 0.021f, 98.688f, 0.021f, 98.688f},
    {"Bright Hall", 38, 37, 11.958f, 110.250f, 13.458f, 111.708f},
    {"Small Hall", 44, 49, 0.021f, 40.146f, 0.021f, 42.604f},
    {"Medium Hall", 64, 64, 0.021f, 90.979f, 0.021f, 99.958f},
    {"Large Hall", 32, 34, 30.854f, 124.042f, 29.354f, 121.083f},
    {"Lecture Hall", 38, 38, 0.021f, 98.688f, 0.021f, 98.688f},
    {"Recital Hall", 34, 38, 11.312f, 104.333f, 12.812f, 105.833f},
    {"Small Plate", 64, 64, 3.917f, 40.292f, 3.688f, 37.646f},
    {"Medium Plate", 64, 64, 3.917f, 40.292f, 3.688f, 37.646f},
    {"Large Plate", 64, 64, 3.917f, 39.062f, 3.688f, 39.688f},
    {"Vocal Plate", 56, 59, 7.396f, 103.000f, 8.896f, 105.958f},
    {"Small Room", 64, 64, 11.583f, 70.188f, 11.583f, 82.979f},
    {"Large Room", 63, 63, 27.750f, 124.479f, 27.750f, 125.979f},
    {"Bathroom", 59, 57, 0.021f, 60.583f, 0.021f, 55.729f},
    {"Bedroom", 47, 49, 0.021f, 18.229f, 0.021f, 18.708f},
    {"Tiled Room", 64, 64, 21.688f, 99.417f, 21.688f, 94.104f},
    {"Phone Booth", 64, 64, 3.917f, 45.312f, 3.917f, 45.833f},
    {"Pool", 61, 61, 31.646f, 129.188f, 31.646f, 125.417f},
    {"Gym", 61, 61, 28.375f, 124.833f, 28.375f, 124.125f},
    {"Garage", 64, 64, 17.271f, 93.604f, 17.271f, 97.500f},
};

// Our reflection sets: taps placed from the first to the last time, denser early (a square-law spacing), with
// gains falling from 0.7 to 0.15 and a sign pattern that differs between the sides so they decorrelate.
void FillSide(AuRoomReverbErTap* taps, u32 count, f32 first, f32 last, u32 side)
{
    for (u32 i = 0; i < count; ++i)
    {
        // With 31 taps, tap 15 has t = 0.5: it lies a quarter of the way from first to last and
        // has magnitude 0.425. A single tap gets t = 0, which avoids dividing by zero.
        const f32 t = count > 1 ? static_cast<f32>(i) / static_cast<f32>(count - 1) : 0.0f;
        const f32 magnitude = 0.7f - 0.55f * t;
        // In any five neighbouring taps two are negative. Tap 0 gives 0 on side 0 and 3 on side 1,
        // so the left side starts at -0.7 and the right at +0.7.
        const bool negative = ((i * 7 + side * 3) % 5) < 2;
        taps[i] = {first + (last - first) * t * t, negative ? -magnitude : magnitude};
    }
}

// The patterns point into the taps of the same object, so a copied table would still refer to the
// original's storage.
struct PatternTable
{
    AuRoomReverbErTap taps[kAuRoomReverbPatternCount][128];
    AuRoomReverbErPattern patterns[kAuRoomReverbPatternCount];

    PatternTable()
    {
        for (u32 p = 0; p < kAuRoomReverbPatternCount; ++p)
        {
            const PatternShape& s = kShapes[p];
            AuRoomReverbErTap* left = taps[p];
            AuRoomReverbErTap* right = taps[p] + 64;
            // Row 9 is chosen by position, so moving it in kShapes would give the stored taps to
            // another room.
            if (p == 9)
            {
                std::memcpy(left, kCathedralLeft, sizeof(kCathedralLeft));
                std::memcpy(right, kCathedralRight, sizeof(kCathedralRight));
            }
            else
            {
                FillSide(left, s.leftCount, s.leftFirst, s.leftLast, 0);
                FillSide(right, s.rightCount, s.rightFirst, s.rightLast, 1);
            }
            patterns[p] = {s.name, s.leftCount, left, s.rightCount, right};
        }
    }
};

// Places one side's taps; returns the count kept (taps that land on the delay of the one before are dropped).
u16 PlaceTaps(const AuRoomReverbErTap* taps, u32 count, f32 scale, f32 t0, f32 sampleRate, u32 ringLength, f32* gains,
              u16* reads)
{
    u16 kept = 0;
    u32 previous = 0xFFFFFFFFu;
    for (u32 i = 0; i < count; ++i)
    {
        // Delays count from t0, the earliest tap of either side. At 48000 Hz a tap 10.05 ms later
        // is 482.4 frames, truncated to 482 and rounded down to 480, so that reads line up with
        // the groups of four.
        const f32 frames = std::trunc((scale * taps[i].timeMs - t0) * 0.001f * sampleRate);
        u32 d = frames > 0.0f ? static_cast<u32>(frames) & ~3u : 0u;
        // The oldest group still in the ring lies ringLength - 4 samples back; a longer delay
        // would land on the group just written.
        if (d > ringLength - 4)
            d = ringLength - 4;
        // Comparing with the previous delay alone is enough because the taps come in ascending
        // time. The dropped tap's gain is not added to the one kept, and the initial all-ones
        // value matches no multiple of 4.
        if (d == previous)
            continue;
        previous = d;
        gains[kept] = taps[i].gain;
        // The offset is forward from the write position: going ringLength - d ahead in the doubled
        // ring is the same as going d back. A delay of 0 stays 0 and reads the group just stored.
        reads[kept] = static_cast<u16>(d == 0 ? 0 : ringLength - d);
        ++kept;
    }
    return kept;
}
} // namespace

const AuRoomReverbErPattern* AuRoomReverbPattern(u32 index)
{
    // Built on the first call and kept until the program ends, so returned pointers stay valid;
    // C++ guards this initialisation against concurrent first calls.
    static const PatternTable table;
    return index < kAuRoomReverbPatternCount ? &table.patterns[index] : nullptr;
}

AuResult CAuEarlyReflections::Init(CAuPluginAllocator& allocator, f32 timeScale, const AuRoomReverbErTap* left,
                                   const AuRoomReverbErTap* right, u32 leftTaps, u32 rightTaps, f32 sampleRate)
{
    if (leftTaps == 0 || rightTaps == 0 || leftTaps > 64 || rightTaps > 64)
        return kAuFail;
    const f32 scale = std::exp2(timeScale * 0.01f);
    // One origin for both sides keeps the time offset between left and right. The first and last
    // entries are taken as the extremes, which requires ascending taps.
    const f32 t0 = scale * std::fmin(left[0].timeMs, right[0].timeMs);
    const f32 last = scale * std::fmax(left[leftTaps - 1].timeMs, right[rightTaps - 1].timeMs);
    const f32 span = std::trunc((last - t0) * 0.001f * sampleRate);
    // The negated form also rejects NaN and infinite spans, and the limit lets the read offsets
    // fit in 16 bits.
    if (!(span <= 65535.0f))
        return kAuFail;
    const u32 frames = span < 4.0f ? 4u : static_cast<u32>(span);
    // For pattern 9 unscaled at 48000 Hz the span is 98.792 ms, or 4742 frames, and the ring 4740.
    // The last right tap would also sit at 4740, so PlaceTaps holds it at 4736.
    ringLength = frames & ~3u;
    leftCount = PlaceTaps(left, leftTaps, scale, t0, sampleRate, ringLength, leftGain, leftRead);
    rightCount = PlaceTaps(right, rightTaps, scale, t0, sampleRate, ringLength, rightGain, rightRead);
    // The ring is kept twice, back to back, so a tap reads its four samples without a wrap test.
    ring = static_cast<f32*>(allocator.Malloc(sizeof(f32) * 2 * ringLength));
    if (!ring)
        return kAuInsufficientMemory;
    Reset();
    return kAuSuccess;
}

void CAuEarlyReflections::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(ring);
    ring = nullptr;
}

void CAuEarlyReflections::Reset()
{
    // Both copies are cleared, since taps read from either one.
    if (ring)
        std::memset(ring, 0, sizeof(f32) * 2 * ringLength);
    write = 0;
}

void CAuEarlyReflections::Process(const f32* input, f32* left, f32* right, u32 count)
{
    // Positions are kept relative to the write position: a tap reads (write + read) mod ring, which after each
    // group of four is where the group d samples back lies. The four samples of a group are four lanes.
    for (u32 g = 0; g + 4 <= count; g += 4)
    {
        const __m128 group = _mm_loadu_ps(input + g);
        // Storing to both copies comes before the reads, so that a tap of delay 0 hears the
        // current input. The highest read starts at most ringLength - 4 past a write position of
        // at most ringLength - 4, which ends inside the second copy.
        _mm_storeu_ps(ring + write, group);
        _mm_storeu_ps(ring + ringLength + write, group);
        const f32* base = ring + write;
        __m128 l = _mm_setzero_ps(), r = _mm_setzero_ps();
        for (u32 t = 0; t < leftCount; ++t)
            l = _mm_add_ps(l, _mm_mul_ps(_mm_set1_ps(leftGain[t]), _mm_loadu_ps(base + leftRead[t])));
        for (u32 t = 0; t < rightCount; ++t)
            r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(rightGain[t]), _mm_loadu_ps(base + rightRead[t])));
        _mm_storeu_ps(left + g, l);
        _mm_storeu_ps(right + g, r);
        // The ring length is a multiple of 4, so the position meets the end exactly and no group
        // straddles it.
        write = write + 4 >= ringLength ? 0 : write + 4;
    }
}
} // namespace NZyrEngine
