/*
 * Loads a table by pointing at its entries inside the stream's memory and copying only the three
 * scalars after them; an image with 3 entries takes 4 + 24 + 16 = 44 bytes.
 */
#include "io/quantizer_table.h"

#include "containers/error.h"

namespace NZyrEngine
{
ErrCode CQuantizerTable::Read(CStream* stream)
{
    u32 count = 0;
    if (const ErrCode code = stream->Read(sizeof(count), &count); code != kOk)
        return code;
    // An empty table skips Map, so it needs no persistent stream.
    if (count == 0)
    {
        entries.Free();
    }
    else
    {
        void* mapped = nullptr;
        const u64 bytes = static_cast<u64>(count) * sizeof(SQuantizerEntry);
        if (const ErrCode code = stream->Map(&mapped, bytes); code != kOk)
            return code;
        // A stream whose Map lends nothing (a file) reports success without a pointer.
        if (mapped == nullptr)
            return ZYR_RAISE_BASIC(kIoNotPersistent);
        entries.AttachExternal(static_cast<SQuantizerEntry*>(mapped), count);
    }
    // From here on, a failure leaves the new entries beside scalars not yet read.
    if (const ErrCode code = stream->Read(sizeof(scalar64), &scalar64); code != kOk)
        return code;
    if (const ErrCode code = stream->Read(sizeof(scalar32a), &scalar32a); code != kOk)
        return code;
    return stream->Read(sizeof(scalar32b), &scalar32b);
}
} // namespace NZyrEngine
