/*
 * Gathers written text in a growable string, so that a write is a plain append.
 */
#include "io/console_stream.h"

namespace NZyrEngine
{
CConsoleStream::CConsoleStream(u32 logLevel, CAllocator* allocator)
    : text(nullptr, 0, SArrayParams{kInitialBytes, kGrowStep, allocator}), level(logLevel)
{
}

ErrCode CConsoleStream::Write(u64 size, const void* source)
{
    // A zero size or null source appends nothing and still succeeds.
    if (size != 0 && source != nullptr)
        text.Append(static_cast<const char*>(source), size);
    return kOk;
}
} // namespace NZyrEngine
