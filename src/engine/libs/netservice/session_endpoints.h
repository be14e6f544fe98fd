#pragma once

#include "base/types.h"
#include "broadcast/channel_security.h"
#include "netservice/lobby_messages.h"

namespace NZyrEngine
{
// Unpacks the two channel-security descriptors of an SNSLobbySessionSuccess into the key sets of the two
// directions of a connection (a: descriptor A, b: descriptor B). The tail holds A's key material, then B's: each
// an 8-byte first sequence number (its top bit cleared), then the MAC, AES and IV key blocks whose lengths the
// descriptor gives. The key pointers point into the tail. A tail that is not exactly the two materials is refused
// (false) and the outputs are left as they were.
bool DecodeSessionEndpoints(const SNSLobbySessionSuccessFixed& fixed, const u8* tail, u64 tailLength, SChannelKeys* a,
                            SChannelKeys* b);
} // namespace NZyrEngine
