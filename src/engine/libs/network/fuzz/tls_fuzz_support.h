#pragma once

#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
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

    // Delivers size bytes in pieces whose lengths come from seed, through Feed or through the ring and Commit;
    // stops at the first error and returns it.
    ErrCode Deliver(const u8* bytes, u64 size, u32 seed, bool viaCommit)
    {
        CNetStreamFramer& framer = codec.recordFramer;
        u64 at = 0;
        while (at < size)
        {
            seed = seed * 1103515245u + 12345u;
            u64 piece = 1 + (seed >> 16) % 700;
            if (piece > size - at)
                piece = size - at;
            if (viaCommit)
            {
                u64 space = 0;
                u8* target = framer.buffer.WriteSpace(&space);
                if (space == 0)
                    return ZYR_RAISE(kCodeError, "fuzz ring full");
                if (piece > space)
                    piece = space;
                std::memcpy(target, bytes + at, piece);
                if (ErrCode err = framer.Commit(piece))
                    return err;
            }
            else if (ErrCode err = framer.Feed(bytes + at, piece))
            {
                return err;
            }
            at += piece;
        }
        return kOk;
    }
};
} // namespace NZyrEngine
