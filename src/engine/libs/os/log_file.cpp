#include "os/log_file.h"

#include "base/spin_word.h"
#include "containers/date_time.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "os/path_db.h"
#include "os/sys_os.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kLogAlias = ZYR_SYM("log");
std::atomic<FileHandle> g_logFile{kInvalidFileHandle};
// The file sink's lock word, alone in its cache line.
struct alignas(64) SFileSinkLock
{
    std::atomic<u32> word{0};
};
SFileSinkLock g_fileSinkLock;
// Called when a write to the log file failed; set by the process (the engine's quit request).
LogFileFailureFn g_onFailure = nullptr;
} // namespace

void SetLogFileFailureHandler(LogFileFailureFn handler)
{
    g_onFailure = handler;
}

FileHandle GetLogFileHandle()
{
    return g_logFile.load(std::memory_order_acquire);
}

ErrCode OpenLogFile()
{
    SSysDateTime now;
    GetUtcDateTime(&now);
    CloseLogFile();
    char name[512];
    PrintToBuffer512(name, "%s_%04u%02u%02uT%02u%02u%02uZ_%llu", kLogProgramName, now.year, now.month, now.day,
                     now.hour, now.minute, now.second, static_cast<unsigned long long>(CSysOs::GetProcessId()));
    char path[kPathCapacity];
    MakeAliasPath(path, name, kLogAlias);
    if (path[0] == '\0')
        return ZYR_RAISE(kCodeError, "No log folder alias is defined for \"%s\"", name);
    // A path cut to 511 characters no longer ends with the file's name and would name some other file, which the
    // log would then be appended to.
    const SPathAlias* alias = GetPathDb() != nullptr ? GetPathDb()->FindAlias(kLogAlias) : nullptr;
    char fileName[kPathCapacity];
    FormatString512(fileName, "%s%s", name, alias != nullptr ? alias->extension : "");
    if (!StrEndsWith(path, fileName, 1))
        return ZYR_RAISE(kCodeError, "The log file's path is too long: \"%s\"", path);
    FileHandle handle = kInvalidFileHandle;
    const ErrCode code = CSysFile::Open(path, kOpenWrite | kOpenCreate | kOpenAppend, &handle);
    if (code == kOk)
    {
        CSpinWordGuard guard(g_fileSinkLock.word);
        g_logFile.store(handle, std::memory_order_release);
    }
    return code;
}

void CloseLogFile()
{
    // Taken under the sink's lock, so that a text another thread is writing ends before its handle is closed:
    // a later line through a closed handle would reach whatever file got the descriptor next.
    FileHandle handle = kInvalidFileHandle;
    ErrCode closed = kOk;
    {
        CSpinWordGuard guard(g_fileSinkLock.word);
        handle = g_logFile.exchange(kInvalidFileHandle, std::memory_order_acq_rel);
        if (handle != kInvalidFileHandle)
            closed = CSysFile::Close(handle);
    }
    // The report comes back to the sink, which finds the file closed.
    if (handle != kInvalidFileHandle)
        ReportError(closed, kLogError);
}

void FileLogSink(u32 level, u64, const char* text)
{
    ErrCode writeCode = kOk;
    FileHandle failed = kInvalidFileHandle;
    {
        CSpinWordGuard guard(g_fileSinkLock.word);
        const FileHandle handle = g_logFile.load(std::memory_order_acquire);
        if (handle == kInvalidFileHandle)
            return;
        SSysDateTime now;
        GetUtcDateTime(&now);
        // Every line of a text of several lines carries its own time and level; empty lines are left out.
        const char* rest = text != nullptr ? text : "";
        do
        {
            const i64 end = StrFindChar(rest, '\n', 1, 0);
            const u64 length = end >= 0 ? static_cast<u64>(end) : StrLengthN(rest, kNoLength);
            if (length != 0 || (end < 0 && rest == text))
            {
                char line[2048];
                FormatString2048(line, "%04u-%02u-%02uT%02u:%02u:%02uZ [%s] %.*s\n", now.year, now.month, now.day,
                                 now.hour, now.minute, now.second, LogLevelName(level), static_cast<int>(length), rest);
                writeCode = CSysFile::Write(handle, line, StrLengthN(line, sizeof(line) - 1));
                if (writeCode != kOk)
                {
                    failed = handle;
                    g_logFile.store(kInvalidFileHandle, std::memory_order_release);
                    break;
                }
            }
            rest = end >= 0 ? rest + end + 1 : nullptr;
        } while (rest != nullptr);
    }
    if (failed == kInvalidFileHandle)
        return;
    // The reports below come back to this sink, so they run after the lock is released;
    // they find the file closed and write nothing to it.
    ReportError(writeCode, kLogError);
    ReportError(CSysFile::Close(failed), kLogError);
    if (g_onFailure != nullptr)
        g_onFailure();
}
} // namespace NZyrEngine
