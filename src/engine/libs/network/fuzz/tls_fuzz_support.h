#pragma once

#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "framer_fuzz_delivery.h"
#include "network/tls_codec.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
// A codec for the TLS fuzz targets whose sinks collect what it sends and delivers, with a seeded random source and
// clock so that its flights are the same for every input.
struct STlsFuzzCodec
{
    std::string sent;
    std::string delivered;
    u64 completions = 0;
    u64 randomState = 0x9E3779B97F4A7C15ull;
    CTlsCodec codec;

    STlsFuzzCodec() : codec(SByteSink::Of<&STlsFuzzCodec::OnSend>(this), SByteSink::Of<&STlsFuzzCodec::OnReceive>(this))
    {
        codec.entropy.random = SRandomSource{this, &STlsFuzzCodec::Fill};
        codec.entropy.unixTime = [](void*) -> u32 { return 0x5F000000; };
    }

    // The same xorshift generator as the codec tests' scripted server uses.
    static ErrCode Fill(void* context, void* buffer, u64 length)
    {
        u64& state = static_cast<STlsFuzzCodec*>(context)->randomState;
        u8* out = static_cast<u8*>(buffer);
        for (u64 i = 0; i < length; ++i)
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = static_cast<u8>(state >> 24);
        }
        return kOk;
    }

    ErrCode OnSend(SByteView bytes)
    {
        sent.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }
    ErrCode OnReceive(SByteView bytes)
    {
        if (bytes.size == 0)
            ++completions;
        delivered.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }

    // Delivers size bytes to the record framer in pieces of up to 700 bytes cut by seed, through Feed or Commit.
    ErrCode Deliver(const u8* bytes, u64 size, u32 seed, bool viaCommit)
    {
        return FuzzDeliver(codec.recordFramer, bytes, size, seed, viaCommit, 700);
    }
};
} // namespace NZyrEngine
