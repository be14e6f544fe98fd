/*
 * Reads the count or size of an attached header first and its address only when that is non-zero,
 * so a result has either a non-null address and a non-zero length or neither.
 */
#include "gs/stored_fields.h"

#include "io/binary_stream_attach.h"

namespace NZyrEngine
{
SStoredArray LoadStoredArray(const void* record, u64 headerOffset)
{
    SStoredArray out;
    out.count = LoadStored<u64>(record, headerOffset + kAttachArrayUsed);
    out.data = out.count == 0 ? nullptr : LoadStored<const u8*>(record, headerOffset + kAttachArrayMem);
    // A stored count with a null address also reads as empty.
    if (out.data == nullptr)
        out.count = 0;
    return out;
}

SStoredBlock LoadStoredBlock(const void* record, u64 headerOffset)
{
    SStoredBlock out;
    out.size = LoadStored<u64>(record, headerOffset + kAttachBlockSize);
    out.mem = out.size == 0 ? nullptr : LoadStored<const u8*>(record, headerOffset + kAttachBlockMem);
    if (out.mem == nullptr)
        out.size = 0;
    return out;
}
} // namespace NZyrEngine
