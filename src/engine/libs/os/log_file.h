#pragma once

#include "base/types.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
// The name of the program that names the log file.
inline constexpr const char* kLogProgramName = "qorclient";

// Opens a new time-stamped log file under the "log" alias (closing any open one); returns the open's code. A path
// too long to hold the whole file name is refused.
ErrCode OpenLogFile();
// Closes the log file when one is open (after a text another thread is writing), reporting a failed close; later
// lines reach no file.
void CloseLogFile();
// The open log file's handle, or kInvalidFileHandle.
FileHandle GetLogFileHandle();
// Called after a failed write closed the log file.
using LogFileFailureFn = void (*)();
// Sets what happens after a failed write closed the log file (the client quits).
void SetLogFileFailureHandler(LogFileFailureFn handler);
// The file sink: writes "time [LEVEL] text" lines to the log file; a failed write closes the file and quits the game.
void FileLogSink(u32 level, u64 mode, const char* text);
} // namespace NZyrEngine
