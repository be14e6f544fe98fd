// Fuzz target for the whole TLS codec in the client role: a codec with a seeded random source and clock sends its
// client hello, and the input (less its first byte, which seeds how it is cut into reads and whether they arrive
// through Feed or Commit) is what the server sends. The corpus holds recorded server flights for that seed, so that
// mutations reach every handshake state. However the stream is cut, the outcome is that of one read of the whole.
#include "tls_fuzz_support.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

namespace
{
struct SOutcome
{
    std::string sent;
    std::string delivered;
    u64 completions = 0;
    u64 state = 0;
    bool failed = false;
};

SOutcome Run(const u8* stream, u64 size, u32 seed, bool viaCommit, bool whole)
{
    STlsFuzzCodec fuzz;
    FuzzCheck(fuzz.codec.Init() == kOk);
    FuzzCheck(fuzz.codec.Start() == kOk);
    ErrCode err = whole ? (size != 0 ? fuzz.codec.recordFramer.Feed(stream, size) : kOk)
                        : fuzz.Deliver(stream, size, seed, viaCommit);
    SOutcome outcome;
    outcome.failed = err != kOk;
    ReleaseError(&err);
    outcome.sent = fuzz.sent;
    outcome.delivered = fuzz.delivered;
    outcome.completions = fuzz.completions;
    outcome.state = fuzz.codec.state;
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const SOutcome whole = Run(data + 1, size - 1, 0, false, true);
    const SOutcome cut = Run(data + 1, size - 1, data[0] >> 1, (data[0] & 1) != 0, false);
    FuzzCheck(cut.failed == whole.failed);
    FuzzCheck(cut.delivered == whole.delivered);
    FuzzCheck(cut.sent == whole.sent);
    FuzzCheck(cut.state == whole.state);
    FuzzCheck(whole.completions <= 1);
    // Application data is delivered only after the completion.
    FuzzCheck(whole.delivered.empty() || whole.completions == 1);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
