#pragma once

#include "base/types.h"

#if defined(ZYR_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace NZyrEngine
{
// Marks bytes that an allocator holds back (free or never handed out) so that
// AddressSanitizer reports any access to them; nothing without the sanitizer.
inline void PoisonRegion(const void* start, u64 bytes)
{
#if defined(ZYR_ASAN)
    if (start != nullptr && bytes != 0)
        ASAN_POISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

// Makes bytes that an allocator hands out (or gives back to its owner) accessible again.
inline void UnpoisonRegion(const void* start, u64 bytes)
{
#if defined(ZYR_ASAN)
    if (start != nullptr && bytes != 0)
        ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}
} // namespace NZyrEngine
