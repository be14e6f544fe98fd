#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Library ids run below this: a set-up naming 598 or more is refused.
constexpr u32 kAuVorbisLibraryCapacity = 598;

// The number of packed codebooks in the library.
u32 AuVorbisLibraryCount();
// The packed codebook with an id (*size its bytes), or null for an id past the library.
const u8* AuVorbisLibraryBook(u32 id, u32* size);
} // namespace NZyrEngine
