#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Loads and stores of little-endian integers at any address (no alignment needed). They are written byte by byte,
// so they hold on any host; compilers turn each into a single move on a little-endian one.

// The 16-bit little-endian integer at p.
inline u16 LoadU16(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u16>(b[0] | (b[1] << 8));
}

// The 32-bit little-endian integer at p.
inline u32 LoadU32(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16) |
           (static_cast<u32>(b[3]) << 24);
}

// The 64-bit little-endian integer at p.
inline u64 LoadU64(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u64>(LoadU32(b)) | (static_cast<u64>(LoadU32(b + 4)) << 32);
}

// Writes v at p as 2 little-endian bytes.
inline void StoreU16(void* p, u16 v)
{
    u8* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
}

// Writes v at p as 4 little-endian bytes.
inline void StoreU32(void* p, u32 v)
{
    u8* b = static_cast<u8*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<u8>(v >> (8 * i));
}

// Writes v at p as 8 little-endian bytes.
inline void StoreU64(void* p, u64 v)
{
    StoreU32(p, static_cast<u32>(v));
    StoreU32(static_cast<u8*>(p) + 4, static_cast<u32>(v >> 32));
}

// The smaller of two values (the first when they are equal).
template <class T> constexpr T Min(T a, T b)
{
    return b < a ? b : a;
}
} // namespace NZyrEngine
