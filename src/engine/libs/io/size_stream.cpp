/*
 * Tracks a position, an end and a high-water mark without storing data.
 */
#include "io/size_stream.h"

namespace NZyrEngine
{
ErrCode CComputeSizeStream::SetSize(u64 size)
{
    end = size;
    if (position > size)
        position = size;
    if (largestEnd < size)
        largestEnd = size;
    return kOk;
}

ErrCode CComputeSizeStream::Seek(u32 origin, u64 offset)
{
    // Unsigned wrap-around lets a negative offset move back. Seeking past the end does not grow
    // it; the next Write does.
    if (origin == kStreamSeekBegin)
        position = offset;
    else if (origin == kStreamSeekEnd)
        position = end + offset;
    else if (origin == kStreamSeekCurrent)
        position += offset;
    return kOk;
}

ErrCode CComputeSizeStream::Write(u64 size, const void* source)
{
    (void)source;
    position += size;
    // Overwriting earlier bytes adds nothing: with end 100, 4 bytes written at 0 leave it at 100.
    if (end < position)
        end = position;
    if (largestEnd < end)
        largestEnd = end;
    return kOk;
}
} // namespace NZyrEngine
