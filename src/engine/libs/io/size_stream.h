#pragma once

#include "base/types.h"
#include "io/stream.h"

namespace NZyrEngine
{
// A stream that only counts: run a serializer over it to learn how many bytes
// a real write will produce. It never fails and never reads its sources.
class CComputeSizeStream : public CStream
{
public:
    // The current size in bytes.
    u64 end = 0;
    // The greatest size ever reached, in bytes.
    u64 largestEnd = 0;
    // The current position in bytes.
    u64 position = 0;

    CComputeSizeStream() = default;

    // No effect.
    ErrCode Close() override { return kOk; }
    // No effect.
    ErrCode Flush() override { return kOk; }
    // The current end in bytes.
    u64 GetSize() override { return end; }
    // Moves the end to size bytes, clamping the position and raising the largest end.
    ErrCode SetSize(u64 size) override;
    // The position in bytes.
    u64 Tell() override { return position; }
    // Origin 0: position := offset; 1: end + offset; 2: position + offset; others leave the position.
    ErrCode Seek(u32 origin, u64 offset) override;
    // No effect.
    ErrCode Read(u64, void*) override { return kOk; }
    // No effect.
    ErrCode ReadSome(u64*, void*) override { return kOk; }
    // Advances the position by size bytes and moves the end past it; the source is not read and may be null.
    ErrCode Write(u64 size, const void* source) override;
    // No effect.
    ErrCode Map(void**, u64) override { return kOk; }
};
} // namespace NZyrEngine
