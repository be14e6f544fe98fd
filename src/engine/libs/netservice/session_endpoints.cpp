/*
 * Splits the key tail of a lobby session answer into two key sets, taking the block lengths from
 * 12-bit fields in each descriptor.
 */
#include "netservice/session_endpoints.h"

#include "base/byte_order.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kLengthMask = 0xFFF;

// Bytes of key material a descriptor announces: the sequence number and its three key blocks.
u64 MaterialSize(u64 descriptor)
{
    // The MAC, AES and IV lengths start at bits 26, 38 and 50. Lengths of 32, 16 and 12 give 8 +
    // 60 = 68 bytes; the maximum is 12293, so the sum cannot overflow.
    return 8 + ((descriptor >> 26) & kLengthMask) + ((descriptor >> 38) & kLengthMask) +
           ((descriptor >> 50) & kLengthMask);
}

void Decode(u64 descriptor, const u8* material, SChannelKeys* keys)
{
    keys->flags = descriptor;
    keys->initialSequence = LoadU64(material) & ~(1ull << 63);
    const u8* at = material + 8;
    keys->macKey = at;
    at += (descriptor >> 26) & kLengthMask;
    keys->aesKey = at;
    at += (descriptor >> 38) & kLengthMask;
    keys->ivKey = at;
}
} // namespace

bool DecodeSessionEndpoints(const SNSLobbySessionSuccessFixed& fixed, const u8* tail, u64 tailLength, SChannelKeys* a,
                            SChannelKeys* b)
{
    const u64 sizeA = MaterialSize(fixed.securityA);
    const u64 sizeB = MaterialSize(fixed.securityB);
    // Checked before either Decode, which does no bounds checks itself.
    if (tail == nullptr || tailLength != sizeA + sizeB)
        return false;
    Decode(fixed.securityA, tail, a);
    Decode(fixed.securityB, tail + sizeA, b);
    return true;
}
} // namespace NZyrEngine
