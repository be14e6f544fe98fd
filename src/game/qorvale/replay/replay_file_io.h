// Positioned writes of the capture file: each call writes its bytes at their own offset and leaves the file
// position alone, so blocks written one after another never depend on where an earlier write stopped.
#pragma once

#include "base/types.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
// Writes size bytes at offset of the open file; 0, or a "Recorder Error" naming the system error.
ErrCode WriteFileAt(FileHandle handle, u64 offset, const void* data, u64 size);
// Reports an error at error level and releases it; 0 is ignored. Replays go on after such errors.
void ReportReplayError(ErrCode error);
} // namespace NZyrEngine
