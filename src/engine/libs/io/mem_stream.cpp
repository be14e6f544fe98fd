/*
 * Serves reads, writes and lent pointers from one fixed buffer, with a single position that they
 * share and advance. Read, Write and Map go through CheckAccess before they touch memory or move
 * the position, which is why a refused access changes nothing. Seek checks nothing itself, so a
 * position past the end shows up at the next access.
 */
#include "io/mem_stream.h"

#include "containers/error.h"
#include "containers/text.h"

namespace NZyrEngine
{
namespace
{
// Raises the error of an access of count bytes at the position that the stream cannot serve; 0 when it can.
// The range test is written so that a huge position or count cannot wrap around.
ErrCode CheckAccess(const CMemStream& stream, u64 count, const char* rangeMessage)
{
    if (stream.size == 0)
        return ZYR_RAISE(kCodeError, "Stream is empty");
    if (stream.data == nullptr)
        return ZYR_RAISE(kCodeError, "Stream has a null memory pointer");
    // The position is compared first because the subtraction would wrap if it lay past the end.
    // With size 100 and position 90, 10 bytes pass and 11 fail.
    if (stream.position > stream.size || count > stream.size - stream.position)
        return ZYR_RAISE(kCodeError, "%s", rangeMessage);
    return kOk;
}

constexpr const char* kReadRange = "Offset is past the end of the stream";
constexpr const char* kWriteRange = "Memory stream doesn't have enough memory to write to";
} // namespace

ErrCode CMemStream::Close()
{
    data = nullptr;
    size = 0;
    return kOk;
}

ErrCode CMemStream::SetSize(u64 newSize)
{
    if (newSize > size)
        return ZYR_RAISE(kCodeError, "Can't increase size of memstream after creation");
    if (position > newSize)
        position = newSize;
    return kOk;
}

ErrCode CMemStream::Seek(u32 origin, u64 offset)
{
    // The sums are unsigned and wrap, so a step back is passed in two's complement: from 100, an
    // offset of 2^64 - 4 gives 96.
    if (origin == kStreamSeekBegin)
        position = offset;
    else if (origin == kStreamSeekCurrent)
        position += offset;
    else
        position = size + offset;
    return kOk;
}

ErrCode CMemStream::Read(u64 count, void* destination)
{
    if (count == 0)
        return kOk;
    if (const ErrCode code = CheckAccess(*this, count, kReadRange); code != kOk)
        return code;
    MemCopy(destination, data + position, count);
    position += count;
    return kOk;
}

ErrCode CMemStream::ReadSome(u64* count, void* destination)
{
    return Read(*count, destination);
}

ErrCode CMemStream::Write(u64 count, const void* source)
{
    if (count == 0)
        return kOk;
    if (const ErrCode code = CheckAccess(*this, count, kWriteRange); code != kOk)
        return code;
    MemCopy(data + position, source, count);
    position += count;
    return kOk;
}

ErrCode CMemStream::Map(void** out, u64 count)
{
    // Unlike in Read, a count of 0 is still checked, so mapping nothing from an empty stream
    // fails.
    if (const ErrCode code = CheckAccess(*this, count, kReadRange); code != kOk)
        return code;
    if ((flags & kStreamPersistent) == 0)
        return ZYR_RAISE_BASIC(kIoNotPersistent);
    *out = data + position;
    position += count;
    return kOk;
}
} // namespace NZyrEngine
