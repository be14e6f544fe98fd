#include "os/sys_os.h"

#include "containers/date_time.h"
#include "containers/error.h"
#include "containers/mem_block.h"
#include "containers/text.h"
#include "os/sys_module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace NZyrEngine
{
namespace
{
// Longest command line a child process accepts, as on the engine's original platform.
constexpr u64 kMaxCommandLine = 32767;
constexpr int kMaxCapturedFrames = 100;
constexpr u64 kMaxSymbolName = 255;

char g_executableDirectory[kSysPathCapacity];
char g_projectRoot[kSysPathCapacity];
char g_tempFolder[kSysPathCapacity];

// Removes the extension (from the last '.') of a path component, as a file-name split does.
void StripExtension(char (&name)[kSysPathCapacity])
{
    const i64 dot = StrFindLastChar(name, '.', 0, kSysPathCapacity);
    if (dot >= 0)
        MemFill(name + dot, 0, kSysPathCapacity - static_cast<u64>(dot));
}

void DropTrailingSeparators(char (&path)[kSysPathCapacity])
{
    u64 length = StrLengthN(path, kSysPathCapacity);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
}

// Cuts path at its last separator; the root stays "/" and a path without separators becomes empty.
void CutToParent(char (&path)[kSysPathCapacity])
{
    DropTrailingSeparators(path);
    const i64 last = StrFindLastChar(path, '/', 0, kSysPathCapacity);
    if (last < 0)
        MemFill(path, 0, kSysPathCapacity);
    else
        MemFill(path + (last == 0 ? 1 : last), 0, kSysPathCapacity - static_cast<u64>(last == 0 ? 1 : last));
}

// Stores candidate, resolved when it can be, in out; false when it is empty or its name does not fit (a name cut to
// its first 511 characters would name some other folder or file).
bool TakeTempFolder(const char* candidate, char (&out)[kSysPathCapacity])
{
    if (candidate == nullptr || candidate[0] == '\0')
        return false;
    char resolved[PATH_MAX];
    if (::realpath(candidate, resolved) != nullptr && StrLengthN(resolved, sizeof(resolved)) < kSysPathCapacity)
        candidate = resolved;
    else if (StrLengthN(candidate, kSysPathCapacity) >= kSysPathCapacity)
        return false;
    CopyFixedString(out, sizeof(out), candidate);
    return true;
}

// The temporary folder: TEMP, else TMPDIR, else /tmp.
void ComputeTempFolder(char (&out)[kSysPathCapacity])
{
    if (!TakeTempFolder(::getenv("TEMP"), out) && !TakeTempFolder(::getenv("TMPDIR"), out))
        TakeTempFolder("/tmp", out);
}

// Starts program (searched on PATH when search is set) with the arguments argv and waits for its end.
bool SpawnAndWait(const char* program, char* const* argv, bool search, bool checkExitCode)
{
    pid_t child = 0;
    const int started = search ? ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ)
                               : ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
    if (started != 0)
        return false;
    int status = 0;
    for (;;)
    {
        if (::waitpid(child, &status, 0) == child)
            break;
        if (errno != EINTR)
            return false;
    }
    if (!checkExitCode)
        return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Splits a command line in place into arguments by the usual rules: blanks separate them, '"' groups text
// with blanks, 2n backslashes before a '"' stand for n backslashes, and 2n+1 of them for n and a literal '"'.
// Returns the count.
u64 SplitCommandLine(char* text, char** argv, u64 maxArgs)
{
    u64 count = 0;
    char* read = text;
    while (*read != '\0' && count + 1 < maxArgs)
    {
        while (*read == ' ' || *read == '\t')
            ++read;
        if (*read == '\0')
            break;
        char* write = read;
        argv[count++] = write;
        bool quoted = false;
        while (*read != '\0' && (quoted || (*read != ' ' && *read != '\t')))
        {
            u64 backslashes = 0;
            while (read[backslashes] == '\\')
                ++backslashes;
            if (read[backslashes] == '"')
            {
                for (u64 i = 0; i < backslashes / 2; ++i)
                    *write++ = '\\';
                if (backslashes % 2 != 0)
                    *write++ = '"';
                else
                    quoted = !quoted;
                read += backslashes + 1;
            }
            else if (backslashes != 0)
            {
                for (u64 i = 0; i < backslashes; ++i)
                    *write++ = '\\';
                read += backslashes;
            }
            else
                *write++ = *read++;
        }
        const bool more = *read != '\0';
        *write = '\0';
        if (more)
            ++read;
    }
    argv[count] = nullptr;
    return count;
}
} // namespace

void CSysOs::Startup()
{
    BeginTimerResolution();
    CSysModule::GetExecutableDirectory(g_executableDirectory);
    FindProjectRoot(g_executableDirectory, g_projectRoot);
    ComputeTempFolder(g_tempFolder);
}

void CSysOs::InitDebugSymbols()
{
    // The first capture loads the unwinder, so that later captures (also from a crashing thread) need no loading.
    void* frames[1];
    ::backtrace(frames, 1);
}

void CSysOs::Shutdown()
{
    EndTimerResolution();
}

void CSysOs::FindProjectRoot(const char* executableDirectory, char (&out)[kSysPathCapacity])
{
    static constexpr const char* kMarkers[] = {"win7", "win10", "tools", "win32"};
    char work[kSysPathCapacity];
    if (!CSysFile::MakeSystemPath(executableDirectory, work, sizeof(work)))
        MemFill(work, 0, sizeof(work));
    for (;;)
    {
        DropTrailingSeparators(work);
        if (work[0] == '\0' || (work[0] == '/' && work[1] == '\0'))
            break;
        const i64 last = StrFindLastChar(work, '/', 0, kSysPathCapacity);
        char name[kSysPathCapacity];
        CopyFixedString(name, sizeof(name), work + (last + 1));
        StripExtension(name);
        CutToParent(work);
        // A build tree <root>/build/<configuration>/bin has its root right above the build folder.
        if (StrCompareN(name, "build", 1, kSysPathCapacity) == 0 ||
            StrCompareN(name, "_build", 1, kSysPathCapacity) == 0)
        {
            CopyFixedString(out, sizeof(out), work[0] != '\0' ? work : ".");
            return;
        }
        for (const char* marker : kMarkers)
        {
            if (StrEndsWith(name, marker, 1))
            {
                CutToParent(work);
                CopyFixedString(out, sizeof(out), work[0] != '\0' ? work : ".");
                return;
            }
        }
    }
    // A program outside a build tree (an out-of-tree build) finds its project through the environment.
    // A name that does not fit is not cut: its first 511 characters would name some other folder.
    const char* projectDir = ::getenv("ZYR_PROJECT_DIR");
    const bool usable =
        projectDir != nullptr && projectDir[0] != '\0' && StrLengthN(projectDir, kSysPathCapacity) < kSysPathCapacity;
    CopyFixedString(out, sizeof(out), usable ? projectDir : ".");
}

const char* CSysOs::GetProjectRoot()
{
    return g_projectRoot;
}

void CSysOs::GetTempFolder(char (&out)[kSysPathCapacity])
{
    if (g_tempFolder[0] != '\0')
        CopyFixedString(out, sizeof(out), g_tempFolder);
    else
        ComputeTempFolder(out);
}

void CSysOs::GetEnvironmentVariable(const char* name, char (&out)[kSysPathCapacity])
{
    const char* value = name != nullptr ? ::getenv(name) : nullptr;
    CopyFixedString(out, sizeof(out), value);
}

void CSysOs::GetLocalAppDataFolder(char (&out)[kSysPathCapacity])
{
    // A folder name that does not fit is passed by rather than cut into the name of another folder.
    const char* data = ::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/' && StrLengthN(data, sizeof(out)) < sizeof(out))
    {
        CopyFixedString(out, sizeof(out), data);
        return;
    }
    const char* home = ::getenv("HOME");
    const int length =
        home != nullptr && home[0] != '\0' ? FormatString(out, sizeof(out), "%s/.local/share", home) : -1;
    if (length < 0 || static_cast<u64>(length) >= sizeof(out))
        MemFill(out, 0, sizeof(out));
}

u32 CSysOs::ProcessorsFromCpuMax(const char* text)
{
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long quota = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || quota <= 0 || *end != ' ')
        return 0; // "max", empty or malformed: no limit.
    const char* periodText = end + 1;
    const long long period = std::strtoll(periodText, &end, 10);
    if (end == periodText || errno != 0 || period <= 0)
        return 0;
    // Rounded up without adding first: quota + period - 1 overflows for quotas near the type's limit.
    const long long count = quota / period + (quota % period != 0 ? 1 : 0);
    return count > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<u32>(count);
}

namespace
{
// Reads a small text file whole into out (terminated); false when it cannot be read.
bool ReadSmallTextFile(const char* path, char* out, u64 capacity)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, out, capacity - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    out[got] = '\0';
    return true;
}

// The processors a cgroup CPU quota allows this process, 0 when none is set: cgroup v2's "cpu.max", else
// cgroup v1's quota and period files.
u32 CgroupQuotaProcessors()
{
    char text[128];
    if (ReadSmallTextFile("/sys/fs/cgroup/cpu.max", text, sizeof(text)))
        return CSysOs::ProcessorsFromCpuMax(text);
    char period[64];
    if (!ReadSmallTextFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", text, sizeof(text)) ||
        !ReadSmallTextFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us", period, sizeof(period)))
        return 0;
    // v1 writes the two numbers in separate files; join them in the v2 form.
    char joined[192];
    u64 n = 0;
    for (const char* c = text; *c >= '0' && *c <= '9' && n < 63; ++c)
        joined[n++] = *c;
    joined[n++] = ' ';
    for (const char* c = period; *c >= '0' && *c <= '9' && n < sizeof(joined) - 1; ++c)
        joined[n++] = *c;
    joined[n] = '\0';
    return CSysOs::ProcessorsFromCpuMax(joined);
}
} // namespace

u32 CSysOs::GetProcessorCount()
{
    u32 count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0)
        count = static_cast<u32>(CPU_COUNT(&set));
    if (count == 0)
    {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<u32>(online) : 1u;
    }
    const u32 quota = CgroupQuotaProcessors();
    return quota != 0 && quota < count ? quota : count;
}

u64 CSysOs::GetProcessId(u64* outId)
{
    const u64 id = static_cast<u64>(::getpid());
    if (outId != nullptr)
        *outId = id;
    return id;
}

void CSysOs::GetCallStackText(char (&out)[kCallStackTextCapacity], u32 framesToSkip, u32 maximumFrames,
                              const char* lineEnding)
{
    MemFill(out, 0, sizeof(out));
    const char* ending = lineEnding != nullptr ? lineEnding : "";
    void* frames[kMaxCapturedFrames];
    const int captured = ::backtrace(frames, kMaxCapturedFrames);
    const u32 end = static_cast<u32>(captured) < maximumFrames ? static_cast<u32>(captured) : maximumFrames;
    char** descriptions = nullptr;
    for (u32 i = framesToSkip; i < end; ++i)
    {
        char line[kSysPathCapacity + 64];
        Dl_info info = {};
        if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr)
        {
            char name[kMaxSymbolName + 1];
            CopyFixedString(name, sizeof(name), info.dli_sname);
            FormatString(line, sizeof(line), "%d: %s - 0x%016llX%s", static_cast<int>(i - framesToSkip), name,
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info.dli_saddr)), ending);
        }
        else
        {
            if (descriptions == nullptr)
                descriptions = ::backtrace_symbols(frames, captured);
            char text[128];
            CopyFixedString(text, sizeof(text),
                            descriptions != nullptr ? descriptions[i] : "No symbol matches the address.");
            FormatString(line, sizeof(line), "Failed to get symbol for address 0x%016llX : %s%s",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])), text, ending);
        }
        AppendFixedString(out, sizeof(out), line, kNoLength);
    }
    ::free(descriptions);
}

bool CSysOs::RunProcess(const char* applicationPath, const char* commandLine, bool checkExitCode)
{
    const char* line = commandLine != nullptr ? commandLine : "";
    const u64 length = StrLengthN(line, kMaxCommandLine + 1);
    if (length > kMaxCommandLine)
        return false;
    char application[kSysPathCapacity];
    const bool hasApplication = applicationPath != nullptr && applicationPath[0] != '\0';
    if (hasApplication && !CSysFile::MakeSystemPath(applicationPath, application, sizeof(application)))
        return false;

    // A writable copy of the command line followed by room for the argument pointers.
    const u64 maxArgs = length / 2 + 3;
    const u64 textBytes = (length + 1 + alignof(char*) - 1) & ~(alignof(char*) - 1);
    CMemBlock storage(textBytes + maxArgs * sizeof(char*));
    if (!storage.HasStorage())
        return false;
    char* text = static_cast<char*>(storage.mem);
    char** argv = reinterpret_cast<char**>(text + textBytes);
    MemCopy(text, line, length + 1);
    u64 count = SplitCommandLine(text, argv, maxArgs);
    if (hasApplication && count == 0)
    {
        argv[0] = application;
        argv[1] = nullptr;
        count = 1;
    }
    if (count == 0)
        return false;
    return hasApplication ? SpawnAndWait(application, argv, false, checkExitCode)
                          : SpawnAndWait(argv[0], argv, true, checkExitCode);
}

ErrCode CSysOs::RunCommandLine(const char* commands)
{
    char temp[kSysPathCapacity];
    GetTempFolder(temp);
    char path[kSysPathCapacity];
    // A script path that does not fit is refused rather than cut into the name of another file.
    const int needed = FormatString(path, sizeof(path), "%s\\tempfile.bat", temp);
    if (needed < 0 || static_cast<u64>(needed) >= sizeof(path))
        return CSysFile::MapSystemError(temp, kSysErrorFilenameTooLong);

    FileHandle file = kInvalidFileHandle;
    if (ErrCode err = CSysFile::Open(path, kOpenWrite | kOpenCreate, &file); err != kOk)
        return err;
    const char* text = commands != nullptr ? commands : "";
    ErrCode written = CSysFile::Write(file, text, StrLengthN(text, kNoLength));
    ErrCode closed = CSysFile::Close(file);
    if (written != kOk)
    {
        if (closed != kOk)
            ReleaseError(&closed);
        return written;
    }
    if (closed != kOk)
        return closed;

    char script[kSysPathCapacity];
    CSysFile::MakeSystemPath(path, script, sizeof(script));
    char shell[] = "/bin/sh";
    char* argv[] = {shell, script, nullptr};
    if (SpawnAndWait(shell, argv, false, true))
        return CSysFile::Delete(path);
    return ZYR_RAISE_BASIC(kOsCommandLineError);
}

void CSysOs::Exit(int code)
{
    std::exit(code);
}

void CSysOs::ExitImmediately(int code)
{
    ::_exit(code);
}
} // namespace NZyrEngine
