/*
 * Counts the bits that the bounded-integer and xor word codings take, matching what the decoder
 * reads back.
 */
#include "broadcast/message_codec.h"

namespace NZyrEngine
{
u32 BoundedBits(u64 v, u64 bound)
{
    const u32 n = BitLength(bound);
    if (n <= 5)
        return n;
    return BitLength(n) + BitLength(v);
}

u32 XorWordBits(u32 x)
{
    // Zero is coded as position 31 flipped twice: 5 index bits, a one, a zero.
    if (x == 0)
        return 7;
    u32 bits = 0;
    i32 previous = -1;
    while (x != 0)
    {
        const i32 p = __builtin_ctz(x);
        x &= x - 1;
        if (previous < 0)
            bits += 5 + 1;
        else
            bits += BitLength(static_cast<u64>(30 - previous)) + (p == 31 ? 0 : 1);
        previous = p;
    }
    return bits;
}
} // namespace NZyrEngine
