#pragma once

#include "base/types.h"

#include <cstring>

namespace NZyrEngine
{
// Loads and stores of fields inside loaded asset images and pose blocks. Their
// records follow one another without padding, so a field may lie at any byte
// offset: every access goes through a byte copy, which the compiler turns into
// one unaligned load or store.

// The T stored at p.
template <class T> inline T LoadAt(const void* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}
// The T stored offset bytes after base.
template <class T> inline T LoadAt(const void* base, u64 offset)
{
    return LoadAt<T>(static_cast<const u8*>(base) + offset);
}
// Stores value at p.
template <class T> inline void StoreAt(void* p, const T& value)
{
    std::memcpy(p, &value, sizeof(T));
}
// Stores value offset bytes after base.
template <class T> inline void StoreAt(void* base, u64 offset, const T& value)
{
    StoreAt(static_cast<u8*>(base) + offset, value);
}
} // namespace NZyrEngine
