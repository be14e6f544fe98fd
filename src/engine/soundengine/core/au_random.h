#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The sound engine's pseudo-random source: integers 0..32,767 with one state per thread, seeded by SeedRandom.
constexpr i32 kAuRandMax = 32767;
// Seeds the calling thread's state (0 seeds from the current time).
void AuSeedRandom(u32 seed);
// The calling thread's next value, 0..32,767.
i32 AuRand();
} // namespace NZyrEngine
