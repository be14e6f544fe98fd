// Fuzz target for sound bank assets: the bytes go through the bank resource's Load from a resident memory stream.
// Whatever they hold, the load must not read outside them, and a bank it accepts must lie inside them.
#include "audio/aural/aural_bank.h"
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    // A copy of exactly the input's bytes, so reads past them are caught.
    std::vector<u8> bytes(data, data + size);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), true);
    CAuralSoundBankResource bank;
    ErrCode code = bank.Load(streams);
    if (code == kOk)
    {
        const u8* start = static_cast<const u8*>(bank.Data());
        if (bank.Size() != 0 && (start < bytes.data() || start + bank.Size() > bytes.data() + bytes.size()))
            std::abort();
    }
    else
        ReleaseError(&code);
    bank.Unload();
    bank.Unload();
    if (bank.Data() != nullptr || bank.Size() != 0)
        std::abort();
    return 0;
}
