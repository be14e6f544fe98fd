/*
 * Supplies default reading and mapping for streams; Read drops the count that ReadSome stores.
 */
#include "io/stream.h"

namespace NZyrEngine
{
ErrCode CStream::Read(u64 size, void* destination)
{
    u64 count = size;
    return ReadSome(&count, destination);
}

ErrCode CStream::Map(void** out, u64 size)
{
    (void)out;
    (void)size;
    return kOk;
}
} // namespace NZyrEngine
