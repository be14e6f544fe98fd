#pragma once

#include "containers/error.h"
#include "framer_fuzz_delivery.h"
#include "network/websocket_codec.h"

#include <string>

namespace NZyrEngine
{
// A codec for the fuzz targets whose sinks collect what it sends and delivers.
struct SFuzzCodec
{
    std::string sent;
    std::string payload;
    u64 signals = 0;
    CWebSocketCodec codec;

    SFuzzCodec() : codec(SByteSink::Of<&SFuzzCodec::OnOutput>(this), SByteSink::Of<&SFuzzCodec::OnInput>(this)) {}

    ErrCode OnOutput(SByteView bytes)
    {
        sent.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }
    ErrCode OnInput(SByteView bytes)
    {
        if (bytes.size == 0)
            ++signals;
        payload.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }

    // Initializes and starts the handshake; true when both worked.
    bool Start()
    {
        CURIContainer uri;
        return uri.Parse("ws://fuzz:8280/p?q") == kOk && codec.Init(uri) == kOk && codec.Start() == kOk;
    }

    // The valid 101 response to the request that was sent.
    std::string Response() const
    {
        char keyText[kWebSocketKeyTextLength + 1];
        codec.KeyText(keyText);
        char accept[kWebSocketAcceptLength + 1] = {};
        // The key is the codec's own, so a refusal is a fault of the harness: stop there.
        if (CWebSocketCodec::ComputeAccept(keyText, accept) != kOk)
            __builtin_trap();
        return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: ") +
               accept + "\r\n\r\n";
    }

    // Offers bytes cut into reads whose sizes follow a small generator seeded by seed; through the ring's write
    // space and Commit when viaCommit is set, through Feed otherwise. The first error ends it and is returned.
    ErrCode Deliver(const u8* bytes, u64 size, u32 seed, bool viaCommit)
    {
        return FuzzDeliver(codec.framer, bytes, size, seed, viaCommit, 97);
    }
};
} // namespace NZyrEngine
