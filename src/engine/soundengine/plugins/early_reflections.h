#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// One reflection: its time in ms and its gain (may be negative).
struct AuRoomReverbErTap
{
    f32 timeMs;
    f32 gain;
};

// A stored reflection pattern: its name and its left and right taps in ascending time.
struct AuRoomReverbErPattern
{
    const char* name;
    u32 leftCount;
    const AuRoomReverbErTap* left;
    u32 rightCount;
    const AuRoomReverbErTap* right;
};

// Number of stored reflection patterns.
constexpr u32 kAuRoomReverbPatternCount = 31;
// Pattern index, or null past the table.
const AuRoomReverbErPattern* AuRoomReverbPattern(u32 index);

// A tapped delay giving a left and a right sum of reflections. Taps sit at multiples of 4 samples behind the write
// position in a ring of at most 65532 samples, so work goes in groups of four.
struct CAuEarlyReflections
{
    u32 ringLength = 0;
    f32* ring = nullptr; // ringLength samples, kept twice back to back
    u32 write = 0;
    f32 leftGain[64]{};
    f32 rightGain[64]{};
    u16 leftRead[64]{};
    u16 rightRead[64]{};
    u16 leftCount = 0;
    u16 rightCount = 0;

    // Places the pattern's taps, the earliest at delay 0, their times scaled by 2^(timeScale / 100), at sampleRate:
    // 1; 2 for a tap count of 0 or above 64 or a span above 65535 samples; 52 without memory.
    AuResult Init(CAuPluginAllocator& allocator, f32 timeScale, const AuRoomReverbErTap* left,
                  const AuRoomReverbErTap* right, u32 leftTaps, u32 rightTaps, f32 sampleRate);
    void Term(CAuPluginAllocator& allocator);
    void Reset();
    // Writes count samples of input (a multiple of 4) and reads the reflections into left and right.
    void Process(const f32* input, f32* left, f32* right, u32 count);
    // A tap's delay in samples behind the group just written.
    u32 LeftDelay(u32 tap) const { return leftRead[tap] == 0 ? 0u : ringLength - leftRead[tap]; }
};
} // namespace NZyrEngine
