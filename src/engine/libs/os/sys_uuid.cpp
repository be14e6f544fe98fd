#include "os/sys_uuid.h"

#include "containers/error.h"
#include "containers/text.h"

#include <cerrno>
#include <sys/random.h>

namespace NZyrEngine
{
ErrCode CSysUuid::Create(u8 (&out)[16])
{
    u8 bytes[16];
    u64 filled = 0;
    while (filled < sizeof(bytes))
    {
        const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return ZYR_RAISE(kCodeError, "CoCreateGuid failed: %d", errno);
        }
        filled += static_cast<u64>(got);
    }
    // Version 4 sits in the high nibble of the third field (its second byte in memory), the variant in byte 8.
    bytes[7] = static_cast<u8>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);
    MemCopy(out, bytes, sizeof(bytes));
    return kOk;
}
} // namespace NZyrEngine
