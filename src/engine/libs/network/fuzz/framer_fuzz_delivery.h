#pragma once

#include "network/net_stream_buffer.h"

#include <cstring>

namespace NZyrEngine
{
// Delivers size bytes to a framer in pieces of 1 to maxPiece bytes whose lengths come from seed, through Feed or
// through the ring's write space and Commit, the two ways an owner hands received bytes over. Stops at the first
// error and returns it; a full ring ends the delivery.
inline ErrCode FuzzDeliver(CNetStreamFramer& framer, const u8* bytes, u64 size, u32 seed, bool viaCommit, u64 maxPiece)
{
    u32 state = seed | 1;
    for (u64 at = 0; at < size;)
    {
        state = state * 1103515245u + 12345u;
        u64 piece = 1 + (state >> 16) % maxPiece;
        if (piece > size - at)
            piece = size - at;
        ErrCode err = kOk;
        if (viaCommit)
        {
            u64 space = 0;
            u8* target = framer.buffer.WriteSpace(&space);
            if (space == 0)
                return kOk;
            if (piece > space)
                piece = space;
            std::memcpy(target, bytes + at, piece);
            err = framer.Commit(piece);
        }
        else
        {
            err = framer.Feed(bytes + at, piece);
        }
        if (err != kOk)
            return err;
        at += piece;
    }
    return kOk;
}
} // namespace NZyrEngine
