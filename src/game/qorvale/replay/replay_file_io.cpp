/*
 * Writes a byte range in full at a fixed offset, looping over partial writes, and gives replay
 * code one place to report and drop errors.
 */
#include "game/qorvale/replay/replay_file_io.h"

#include "containers/error.h"
#include "game/qorvale/replay/replay_format.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace NZyrEngine
{
ErrCode WriteFileAt(FileHandle handle, u64 offset, const void* data, u64 size)
{
    if (handle == kInvalidFileHandle)
        return ZYR_RAISE(kRecorderError, "Cannot write the capture file: it is not open");
    const u8* bytes = static_cast<const u8*>(data);
    while (size != 0)
    {
        const ssize_t written = ::pwrite(static_cast<int>(handle), bytes, size, static_cast<off_t>(offset));
        if (written < 0)
        {
            // A signal can interrupt the call before any byte is written, so the same range is
            // tried again.
            if (errno == EINTR)
                continue;
            return ZYR_RAISE(kRecorderError, "Cannot write the capture file: %s", std::strerror(errno));
        }
        if (written == 0)
            return ZYR_RAISE(kRecorderError, "Cannot write the capture file: no space");
        // A write may be short: 4096 of 10000 bytes leaves 5904 to go, 4096 further on.
        bytes += written;
        offset += static_cast<u64>(written);
        size -= static_cast<u64>(written);
    }
    return kOk;
}

void ReportReplayError(ErrCode error)
{
    if (error == kOk)
        return;
    ReportError(error, kLogError);
    ReleaseError(&error);
}
} // namespace NZyrEngine
