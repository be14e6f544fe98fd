#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/au_array.h"

#include <cstring>

namespace NZyrEngine
{
// Bytes of one curve point in a bank.
constexpr u32 kAuCurvePointSize = 12;

// Reads count 12-byte points (three little-endian 32-bit fields) from the cursor into a default-pool array the
// caller frees: null (result set) when the points don't fit (7) or memory runs out (52).
template <typename TPoint> TPoint* AuReadCurvePoints(CAuItemCursor& cursor, u32 count, AuResult* result)
{
    static_assert(sizeof(TPoint) == kAuCurvePointSize, "bank points are three 32-bit fields");
    if (!cursor.Fits(count, kAuCurvePointSize))
    {
        *result = kAuInvalidFile;
        return nullptr;
    }
    auto* points = static_cast<TPoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(TPoint)));
    if (!points)
    {
        *result = kAuInsufficientMemory;
        return nullptr;
    }
    for (u32 i = 0; i < count; ++i)
    {
        const u32 fields[3] = {cursor.U32(), cursor.U32(), cursor.U32()};
        std::memcpy(static_cast<void*>(&points[i]), fields, kAuCurvePointSize);
    }
    *result = kAuSuccess;
    return points;
}

} // namespace NZyrEngine
