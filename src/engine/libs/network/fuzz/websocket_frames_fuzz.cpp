// Fuzz target for the WebSocket frame steps: after a valid handshake, the input (less its first byte, which seeds
// how it is cut into reads and whether they arrive through Feed or Commit) is the server's frame stream. However
// the stream is cut, the payload delivered and the bytes sent back must be those of one read of the whole stream.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "websocket_fuzz_support.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

namespace
{
struct SOutcome
{
    std::string payload;
    u64 sentBytes = 0;
    u64 signals = 0;
    bool failed = false;
};

SOutcome Run(const u8* stream, u64 size, u32 seed, bool viaCommit, bool whole)
{
    SFuzzCodec fuzz;
    FuzzCheck(fuzz.Start());
    const std::string response = fuzz.Response();
    FuzzCheck(fuzz.codec.framer.Feed(reinterpret_cast<const u8*>(response.data()), response.size()) == kOk);
    FuzzCheck(fuzz.codec.state == CWebSocketCodec::kStateOpen && fuzz.signals == 1);
    const u64 requestBytes = fuzz.sent.size();
    ErrCode err =
        whole ? (size != 0 ? fuzz.codec.framer.Feed(stream, size) : kOk) : fuzz.Deliver(stream, size, seed, viaCommit);
    SOutcome outcome;
    outcome.failed = err != kOk;
    ReleaseError(&err);
    outcome.payload = fuzz.payload;
    outcome.sentBytes = fuzz.sent.size() - requestBytes;
    outcome.signals = fuzz.signals;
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
    FuzzCheck(whole.payload.size() < size);
    FuzzCheck(cut.payload == whole.payload);
    FuzzCheck(cut.failed == whole.failed);
    FuzzCheck(cut.sentBytes == whole.sentBytes);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
