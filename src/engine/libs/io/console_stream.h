#pragma once

#include "base/types.h"
#include "containers/text_string.h"
#include "io/stream.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// Collects written text in a growable string that stays in the stream's own
// memory; the error reporter formats records into it. It never fails, and
// the text is dropped with the stream.
class CConsoleStream : public CStream
{
public:
    static constexpr u64 kInitialBytes = 128;
    static constexpr u64 kGrowStep = 1024;

    // The text collected so far.
    CString text;
    // The log level the text belongs to.
    u32 level;

    // An empty stream of a log level whose text lives in allocator (the current one when null).
    CConsoleStream(u32 logLevel, CAllocator* allocator);

    // No effect.
    ErrCode Close() override { return kOk; }
    // No effect.
    ErrCode Flush() override { return kOk; }
    // Always 0.
    u64 GetSize() override { return 0; }
    // No effect.
    ErrCode SetSize(u64) override { return kOk; }
    // Always 0.
    u64 Tell() override { return 0; }
    // No effect.
    ErrCode Seek(u32, u64) override { return kOk; }
    // No effect.
    ErrCode Read(u64, void*) override { return kOk; }
    // No effect.
    ErrCode ReadSome(u64*, void*) override { return kOk; }
    // Appends the text at source: size characters, or fewer when a NUL comes first.
    ErrCode Write(u64 size, const void* source) override;
    // No effect.
    ErrCode Map(void**, u64) override { return kOk; }
};
} // namespace NZyrEngine
