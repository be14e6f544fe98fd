#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Unique identifiers in the 16-byte GUID layout (u32, u16, u16 little-endian, then 8 bytes).
class CSysUuid
{
public:
    // Writes a new random (version 4) identifier to out; on failure raises an error and leaves out untouched.
    static ErrCode Create(u8 (&out)[16]);
};
} // namespace NZyrEngine
