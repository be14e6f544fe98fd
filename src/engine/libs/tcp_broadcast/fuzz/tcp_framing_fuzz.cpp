// Feeds arbitrary received bytes, in chunks the input chooses, through a peer's message framing: every message
// handed on must respect the payload limit, and a refused header must stop the stream.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "tcp_broadcast/tcp_peer.h"

#include <algorithm>

using namespace NZyrEngine;

namespace
{
struct SCheckingSink final : ITcpMessageSink
{
    void OnPeerMessage(u32, u64, const u8* payload, u64 length) override
    {
        FuzzCheck(length <= kTcpMaxMessageBytes && (length == 0 || payload != nullptr));
        volatile u8 touch = length != 0 ? payload[length - 1] : 0;
        (void)touch;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    if (size == 0)
        return 0;
    SCheckingSink sink;
    CTcpSocketPeer peer;
    peer.sink = &sink;
    if (peer.InitFraming())
        return 0;
    const size_t chunk = 1 + data[0] % 64 * 97;
    for (size_t at = 1; at < size; at += chunk)
    {
        ErrCode err = peer.framer.Feed(data + at, std::min(chunk, size - at));
        if (err)
        {
            ReleaseError(&err);
            break;
        }
    }
    return 0;
}
