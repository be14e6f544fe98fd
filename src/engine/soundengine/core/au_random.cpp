#include "engine/soundengine/core/au_random.h"

#include <ctime>

namespace NZyrEngine
{
namespace
{
thread_local u32 t_state = 1;
} // namespace

void AuSeedRandom(u32 seed)
{
    if (seed == 0)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed = static_cast<u32>(now.tv_sec) ^ static_cast<u32>(now.tv_nsec);
    }
    t_state = seed;
}

i32 AuRand()
{
    // A linear congruential step; the high bits carry the value.
    t_state = t_state * 214013u + 2531011u;
    return static_cast<i32>((t_state >> 16) & 0x7FFF);
}
} // namespace NZyrEngine
