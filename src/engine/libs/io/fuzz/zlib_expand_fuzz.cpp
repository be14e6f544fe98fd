// Fuzz target for the zlib expander: the first four bytes choose the
// destination capacity, the rest is expanded into a buffer of exactly that
// size, so any write past the capacity is caught.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/compression.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 4)
        return 0;
    const u32 capacity = (static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8 | static_cast<u32>(data[2]) << 16 |
                          static_cast<u32>(data[3]) << 24) %
                         (u32(1) << 20);
    std::vector<u8> destination(capacity);
    // The high half of the length word is not part of the capacity.
    u64 length = 0xABCD000000000000ull | capacity;
    ErrCode code = CSysCompression::Uncompress(destination.data(), &length, data + 4, static_cast<u32>(size - 4));
    if (code == kOk)
        FuzzCheck(length <= capacity);
    else
    {
        FuzzCheck(length == (0xABCD000000000000ull | capacity));
        ReleaseError(&code);
    }
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
