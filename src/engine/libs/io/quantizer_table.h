#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "io/stream.h"

namespace NZyrEngine
{
// One 8-byte entry of a quantizer table, kept as bytes: entries are used in place wherever they were mapped.
struct SQuantizerEntry
{
    u8 bytes[8];
};
static_assert(sizeof(SQuantizerEntry) == 8 && alignof(SQuantizerEntry) == 1);

// A table of 8-byte entries and three scalars used by the light quantizer and
// animation data. Its stream image: u32 count, count entries, u64, u32, u32
// (little-endian, no padding). The entries are borrowed from the stream's
// memory, so the table is read from a persistent memory stream that outlives it.
class CQuantizerTable
{
public:
    // The entries, a view of the stream's memory after Read.
    CArray<SQuantizerEntry> entries;
    // The 64-bit scalar that follows the entries.
    u64 scalar64 = 0;
    // The first 32-bit scalar.
    u32 scalar32a = 0;
    // The second 32-bit scalar.
    u32 scalar32b = 0;

    // Reads the image at the stream's position; the entries borrow the stream's memory (a count of 0 empties
    // them). A stream that lends no memory fails with "IO: Stream is not persistent - can't attach".
    ErrCode Read(CStream* stream);
};
} // namespace NZyrEngine
