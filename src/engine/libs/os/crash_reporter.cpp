#include "os/crash_reporter.h"

#include "containers/error.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "os/sys_file.h"
#include "os/sys_module.h"
#include "os/sys_os.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

// The signal handler's path is kept async-signal-safe where it is practical: texts are built in preallocated
// buffers by the helpers below and files are written with open/write/close. What is not strictly safe: the
// local time (localtime_r may take the time-zone lock), the call-stack text (the unwinder, dladdr and, for
// frames without a symbol, backtrace_symbols, which allocates), the logging history (its lock, and the shared
// registry's lock when the thread has not looked its logging data up yet) and the mail script
// (CSysOs::RunCommandLine writes a script through the file layer, spawns a shell and may raise an error record).

namespace NZyrEngine
{
namespace
{
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr u32 kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// Size of the alternate signal stack a guard gives a thread that has none as big.
constexpr u64 kAltStackSize = 256 * 1024;
// A fault this far below the lowest stack address still counts as a stack overflow.
constexpr uintptr_t kStackGuardReach = 1024 * 1024;
// The first characters of the process command line that the report shows.
constexpr u64 kCommandLineChars = 511;
// Frames of the call stack that the report shows.
constexpr u32 kReportFrames = 50;
// Frames of the reporter that CrashFilter hides: CrashFilter itself.
constexpr u32 kFilterFramesToSkip = 1;
// How long a second crashing thread waits for the running report before it ends the process, in ms.
constexpr u32 kWaitForReportMs = 60000;
// The build label that reports show; this build has none.
constexpr const char* kBuildLabel = "";

struct sigaction g_previousActions[kCrashSignalCount];
std::once_flag g_installOnce;

std::atomic<i32> g_busy{0};
std::atomic<u64> g_reportingThread{0};

// The project folder used when ZYR_PROJECT_DIR is not set, found when the handlers are installed.
char g_fallbackProjectDir[kSysPathCapacity];

// Working buffers of the one report that runs at a time.
char g_reportText[kCrashReportCapacity];
char g_stackText[kCallStackTextCapacity];
char g_dumpStackText[kCallStackTextCapacity];
char g_consoleText[kCrashReportCapacity];
char g_mailCommand[1536];

thread_local const char* t_routingName = nullptr;
thread_local const char* t_displayName = nullptr;
thread_local uintptr_t t_stackLow = 0;

// Builds a text in a fixed buffer without library calls; what does not fit is cut, and the text stays
// NUL-terminated.
class CTextSink
{
public:
    CTextSink(char* buffer, u64 capacity) : m_buffer(buffer), m_capacity(capacity) { m_buffer[0] = '\0'; }

    void Append(const char* text, u64 maxLength = kNoLength)
    {
        for (u64 i = 0; text != nullptr && text[i] != '\0' && i < maxLength; ++i)
            AppendChar(text[i]);
    }
    void AppendChar(char ch)
    {
        if (m_length + 1 >= m_capacity)
        {
            m_cut = true;
            return;
        }
        m_buffer[m_length++] = ch;
        m_buffer[m_length] = '\0';
    }
    // Decimal digits of value, padded with zeros to at least minDigits.
    void AppendDecimal(u64 value, u32 minDigits = 1)
    {
        char digits[24];
        u32 count = 0;
        do
        {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < minDigits && count < sizeof(digits))
            digits[count++] = '0';
        while (count > 0)
            AppendChar(digits[--count]);
    }
    // Exactly digitCount upper-case hexadecimal digits of value.
    void AppendHex(u64 value, u32 digitCount)
    {
        for (u32 i = digitCount; i > 0; --i)
            AppendChar("0123456789ABCDEF"[(value >> ((i - 1) * 4)) & 0xF]);
    }
    u64 Length() const { return m_length; }
    const char* Text() const { return m_buffer; }
    // True when some text did not fit and was left out.
    bool IsCut() const { return m_cut; }

private:
    char* m_buffer;
    u64 m_capacity;
    u64 m_length = 0;
    bool m_cut = false;
};

u64 TextLength(const char* text)
{
    u64 length = 0;
    while (text != nullptr && text[length] != '\0')
        ++length;
    return length;
}

bool WriteAll(int fd, const char* data, u64 size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<u64>(written);
    }
    return true;
}

bool WriteText(int fd, const char* text)
{
    return WriteAll(fd, text, TextLength(text));
}

// Opens a report file for writing, created when missing. An older file of the same name (a crash in the same
// second) is emptied first, so that no stale tail follows the new text.
int OpenReportFile(const char* path)
{
    int fd = -1;
    do
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates a folder and its missing parents; true when it exists afterwards.
bool MakeFolders(const char* path)
{
    char work[kSysPathCapacity];
    CTextSink sink(work, sizeof(work));
    sink.Append(path);
    if (sink.Length() == 0 || sink.Length() != TextLength(path))
        return false;
    for (u64 i = 1; work[i] != '\0'; ++i)
    {
        if (work[i] != '/')
            continue;
        work[i] = '\0';
        ::mkdir(work, 0755);
        work[i] = '/';
    }
    struct stat info;
    return (::mkdir(work, 0755) == 0 || errno == EEXIST) && ::stat(work, &info) == 0 && S_ISDIR(info.st_mode);
}

void ReadExecutablePath(char (&out)[kSysPathCapacity])
{
    const ssize_t length = ::readlink("/proc/self/exe", out, sizeof(out) - 1);
    out[length > 0 ? length : 0] = '\0';
}

const char* FileNamePart(const char* path)
{
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '/')
            name = at + 1;
    return name;
}

// The process command line: arguments joined by spaces, every double quote replaced by a space.
void ReadCommandLine(char (&out)[kCommandLineChars + 1])
{
    out[0] = '\0';
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    u64 length = 0;
    while (length < kCommandLineChars)
    {
        const ssize_t got = ::read(fd, out + length, kCommandLineChars - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<u64>(got);
    }
    ::close(fd);
    while (length > 0 && out[length - 1] == '\0')
        --length;
    out[length] = '\0';
    for (u64 i = 0; i < length; ++i)
        if (out[i] == '\0' || out[i] == '"')
            out[i] = ' ';
}

void FindProjectDirOfExecutable(char (&out)[kSysPathCapacity])
{
    const char* root = CSysOs::GetProjectRoot();
    if (root != nullptr && root[0] != '\0')
    {
        CTextSink(out, sizeof(out)).Append(root);
        return;
    }
    char directory[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(directory);
    CSysOs::FindProjectRoot(directory, out);
}

// The project root that the report's source commands name.
const char* ProjectRoot()
{
    const char* root = CSysOs::GetProjectRoot();
    if (root != nullptr && root[0] != '\0')
        return root;
    if (g_fallbackProjectDir[0] == '\0')
        FindProjectDirOfExecutable(g_fallbackProjectDir);
    return g_fallbackProjectDir;
}

// The directory named by ZYR_PROJECT_DIR; the project root when the variable is not set, so that reports never
// land at the top of the file system.
const char* ProjectDir()
{
    const char* value = ::getenv("ZYR_PROJECT_DIR");
    return value != nullptr && value[0] != '\0' ? value : ProjectRoot();
}

uintptr_t FaultProgramCounter(const SExceptionPointers* pointers)
{
    if (pointers == nullptr || pointers->context == nullptr)
        return 0;
    const ucontext_t* context = static_cast<const ucontext_t*>(pointers->context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

// The calling thread's call stack, one frame a line. It starts at the faulting frame when the exception carries
// a machine context whose program counter is found on the stack; else callersToSkip callers of this function's
// caller are left out as well.
__attribute__((noinline)) void CaptureStackText(char (&out)[kCallStackTextCapacity], const SExceptionPointers* pointers,
                                                u32 callersToSkip)
{
    // Frames of GetCallStackText, this function and its caller.
    u32 skip = 3 + callersToSkip;
    if (const uintptr_t pc = FaultProgramCounter(pointers); pc != 0)
    {
        void* frames[100];
        const int captured = ::backtrace(frames, 100);
        for (int i = 0; i < captured; ++i)
        {
            if (reinterpret_cast<uintptr_t>(frames[i]) == pc)
            {
                // This capture starts in this function; GetCallStackText's starts one frame deeper.
                skip = static_cast<u32>(i) + 1;
                break;
            }
        }
    }
    CSysOs::GetCallStackText(out, skip, skip + kReportFrames, "\n");
    // The frame counts above assume this frame is still on the stack under GetCallStackText: an optimiser that
    // turned the call into a jump would shift the stack by one and drop the faulting frame.
    asm volatile("" ::: "memory");
}

void AppendRegisters(CTextSink& sink, const void* contextPointer)
{
    if (contextPointer == nullptr)
    {
        sink.Append("Registers: not available\n");
        return;
    }
    const ucontext_t* context = static_cast<const ucontext_t*>(contextPointer);
#if defined(__x86_64__)
    static constexpr struct
    {
        const char* name;
        int index;
    } kRegisters[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                      {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"R8", REG_R8},   {"R9", REG_R9},
                      {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
                      {"R15", REG_R15}, {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO},
                      {"CR2", REG_CR2}};
    sink.Append("Registers:\n");
    u32 column = 0;
    for (const auto& reg : kRegisters)
    {
        sink.Append(reg.name);
        sink.Append("=0x");
        sink.AppendHex(static_cast<u64>(context->uc_mcontext.gregs[reg.index]), 16);
        sink.AppendChar(++column % 4 == 0 ? '\n' : ' ');
    }
    if (column % 4 != 0)
        sink.AppendChar('\n');
#elif defined(__aarch64__)
    sink.Append("Registers:\n");
    for (u32 i = 0; i < 31; ++i)
    {
        sink.AppendChar('X');
        sink.AppendDecimal(i);
        sink.Append("=0x");
        sink.AppendHex(context->uc_mcontext.regs[i], 16);
        sink.AppendChar((i + 1) % 4 == 0 ? '\n' : ' ');
    }
    sink.Append("SP=0x");
    sink.AppendHex(context->uc_mcontext.sp, 16);
    sink.Append(" PC=0x");
    sink.AppendHex(context->uc_mcontext.pc, 16);
    sink.AppendChar('\n');
#else
    (void)context;
    sink.Append("Registers: not available on this architecture\n");
#endif
}

// Copies the executable mappings of /proc/self/maps (the loaded modules and their addresses) to fd.
bool WriteModules(int fd)
{
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return WriteText(fd, "Modules: not available\n");
    bool ok = WriteText(fd, "Modules:\n");
    char chunk[4096];
    char line[kSysPathCapacity + 128];
    u64 lineLength = 0;
    bool lineCut = false;
    for (;;)
    {
        const ssize_t got = ::read(maps, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
        {
            if (chunk[i] != '\n')
            {
                if (lineLength + 1 < sizeof(line))
                    line[lineLength++] = chunk[i];
                else
                    lineCut = true;
                continue;
            }
            line[lineLength] = '\0';
            // "start-end perms offset dev inode path": keep executable mappings of files.
            const char* perms = line;
            while (*perms != '\0' && *perms != ' ')
                ++perms;
            const char* path = line;
            while (*path != '\0' && *path != '/')
                ++path;
            if (*perms == ' ' && perms[3] == 'x' && *path == '/' && !lineCut)
            {
                line[lineLength] = '\n';
                ok = WriteAll(fd, line, lineLength + 1) && ok;
            }
            lineLength = 0;
            lineCut = false;
        }
    }
    ::close(maps);
    return ok;
}

// Appends text to the sink as one shell word in single quotes.
void AppendShellWord(CTextSink& sink, const char* text)
{
    sink.AppendChar('\'');
    for (const char* at = text; *at != '\0'; ++at)
    {
        if (*at == '\'')
            sink.Append("'\\''");
        else
            sink.AppendChar(*at);
    }
    sink.AppendChar('\'');
}

// Sleeps until the report that another thread runs has finished, at most kWaitForReportMs.
void WaitForRunningReport()
{
    for (u32 waited = 0; waited < kWaitForReportMs && g_busy.load(std::memory_order_acquire) != 0; waited += 10)
    {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Puts the handler that was installed before ours back for the signal and lets it see the signal: a fault
// happens again when the handler returns; a signal that was sent is sent again.
void PassToPreviousHandler(int signal, const siginfo_t* info)
{
    for (u32 i = 0; i < kCrashSignalCount; ++i)
        if (kCrashSignals[i] == signal)
            ::sigaction(signal, &g_previousActions[i], nullptr);
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT)
        ::raise(signal);
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const char* routingName = t_routingName;
    if (routingName != nullptr)
    {
        const uintptr_t address = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        const bool inStackGuard = signal == SIGSEGV && t_stackLow != 0 && address < t_stackLow + 4096 &&
                                  address + kStackGuardReach >= t_stackLow;
        const SExceptionPointers pointers{
            CrashReporter::ExceptionCodeOfSignal(signal, info != nullptr ? info->si_code : 0, inStackGuard), signal,
            info != nullptr ? info->si_addr : nullptr, context};
        if (CrashFilter(routingName, t_displayName, &pointers) == kCrashHandle)
            CSysOs::ExitImmediately(1);
    }
    PassToPreviousHandler(signal, info);
    errno = savedErrno;
}

void InstallCrashHandlers()
{
    std::call_once(g_installOnce,
                   []
                   {
                       // Load what the handler would otherwise load while the process is broken: the unwinder, the time
                       // zone and the project folder.
                       CSysOs::InitDebugSymbols();
                       ::tzset();
                       FindProjectDirOfExecutable(g_fallbackProjectDir);
                       struct sigaction action = {};
                       action.sa_sigaction = &CrashSignalHandler;
                       sigemptyset(&action.sa_mask);
                       // No deferring: a fault inside a report reaches the filter, which ends the process at once.
                       action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
                       for (u32 i = 0; i < kCrashSignalCount; ++i)
                           ::sigaction(kCrashSignals[i], &action, &g_previousActions[i]);
                   });
}
} // namespace

int CrashFilter(const char* routingName, const char* displayName, const SExceptionPointers* pointers)
{
    const u64 self = static_cast<u64>(::gettid());
    i32 expected = 0;
    if (!g_busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
    {
        // A crash on another thread waits for the running report, which ends the process; a crash inside the
        // report itself ends it at once.
        if (g_reportingThread.load(std::memory_order_acquire) != self)
            WaitForRunningReport();
        return kCrashHandle;
    }
    g_reportingThread.store(self, std::memory_order_release);
    int verdict = kCrashHandle;
    if (pointers == nullptr || pointers->code != kExceptionStackOverflow)
        verdict = CrashReporter::Report(routingName, displayName, pointers, kFilterFramesToSkip);
    g_reportingThread.store(0, std::memory_order_release);
    g_busy.store(0, std::memory_order_release);
    return verdict;
}

int CrashReporter::Report(const char* routingName, const char* displayName, const SExceptionPointers* pointers,
                          u32 framesToSkip)
{
    // The display name travels with the routing name; the report itself does not show it.
    (void)displayName;
    CTextSink text(g_reportText, sizeof(g_reportText));
    text.Append("Build Label:  ");
    text.Append(kBuildLabel);
    text.Append("\\n");

    char exePath[kSysPathCapacity];
    ReadExecutablePath(exePath);
    const char* exeName = FileNamePart(exePath);
    const char* userValue = ::getenv("USER");
    const char* user = userValue != nullptr ? userValue : "";
    struct utsname host;
    const char* computer = ::uname(&host) == 0 ? host.nodename : "";
    SSysDateTime now;
    GetLocalDateTime(&now);
    char baseName[kCrashBaseNameCapacity];
    MakeReportBaseName(baseName, user, exeName, now);
    char subject[kCrashSubjectCapacity];
    MakeMailSubject(subject, exeName, user, computer);

    const char* projectDir = ProjectDir();
    char folder[kSysPathCapacity];
    CTextSink folderSink(folder, sizeof(folder));
    folderSink.Append(projectDir);
    folderSink.Append("/_temp/crashes");
    char dumpPath[kSysPathCapacity];
    CTextSink dumpSink(dumpPath, sizeof(dumpPath));
    dumpSink.Append(folder);
    dumpSink.Append("/ZYR_CRASHDUMP_");
    dumpSink.Append(baseName);
    dumpSink.Append(".DMP");
    // A cut path would lose the time from the names and overwrite the files of an earlier crash (the log and
    // report paths are no longer than this one).
    if (dumpSink.IsCut())
        return kCrashContinueSearch;

    text.Append("PROCESS: ");
    text.Append(exePath);
    text.Append("\\n");
    char commandLine[kCommandLineChars + 1];
    ReadCommandLine(commandLine);
    text.Append("COMMANDLINE: ");
    text.Append(commandLine);
    text.Append("\\n\\n");
    char codeDigits[9];
    CTextSink(codeDigits, sizeof(codeDigits)).AppendHex(pointers != nullptr ? pointers->code : 0, 8);
    text.Append("EXCEPTION CODE: ");
    text.Append(codeDigits);
    text.Append("\\n\\n");

    // The dump lies in the local crash folder, which is made first.
    MakeFolders(folder);
    if (WriteMiniDump(dumpPath, pointers) == 0)
        return kCrashContinueSearch;
    text.Append("CRASH DUMP: ");
    text.Append(dumpPath);

    char logPath[kSysPathCapacity];
    CTextSink logSink(logPath, sizeof(logPath));
    logSink.Append(dumpPath, dumpSink.Length() >= 3 ? dumpSink.Length() - 3 : 0);
    logSink.Append("log");
    WriteLogTail(logPath);
    text.Append("\\nCRASH LOG: ");
    text.Append(logPath);

    text.Append("\\n\\nCALLSTACK:\\n");
    CaptureStackText(g_stackText, pointers, framesToSkip);
    text.Append(g_stackText);
    text.Append("\\n\\nOPEN COMMANDS:\\n");
    text.Append("vcs sync ");
    text.Append(ProjectRoot());
    text.Append("/src/...@");
    text.Append(kBuildLabel);
    text.Append("\\n");
    text.Append(dumpPath);

    char reportPath[kSysPathCapacity];
    CTextSink reportSink(reportPath, sizeof(reportPath));
    reportSink.Append(folder);
    reportSink.AppendChar('/');
    reportSink.Append(baseName);
    reportSink.Append(".log");
    if (const int fd = OpenReportFile(reportPath); fd >= 0)
    {
        WriteAll(fd, text.Text(), text.Length());
        ::close(fd);
    }

    // The script's path is one shell word too: the project folder's name may hold blanks or quotes.
    char mailScript[kSysPathCapacity + 32];
    CTextSink mailScriptSink(mailScript, sizeof(mailScript));
    mailScriptSink.Append(projectDir);
    mailScriptSink.Append("/scripts/python/cmdemail.py");
    CTextSink mail(g_mailCommand, sizeof(g_mailCommand));
    AppendShellWord(mail, mailScript);
    mail.AppendChar(' ');
    AppendShellWord(mail, routingName != nullptr ? routingName : "");
    mail.AppendChar(' ');
    AppendShellWord(mail, subject);
    mail.AppendChar(' ');
    AppendShellWord(mail, reportPath);
    ErrCode mailed = CSysOs::RunCommandLine(mail.Text());
    if (mailed != kOk)
        ReleaseError(&mailed);

    CTextSink console(g_consoleText, sizeof(g_consoleText));
    console.Append("\nCrash Detected in ");
    console.Append(exeName);
    console.Append("!\n\nException Code: ");
    console.Append(codeDigits);
    console.Append("\n\nCallstack:\n");
    console.Append(g_stackText);
    console.Append("\nDump File: ");
    console.Append(dumpPath);
    console.Append("\n\n");
    WriteAll(STDOUT_FILENO, console.Text(), console.Length());
    return kCrashHandle;
}

int CrashReporter::WriteMiniDump(const char* path, const SExceptionPointers* pointers)
{
    const int fd = OpenReportFile(path);
    if (fd < 0)
        return 0;
    CTextSink head(g_consoleText, sizeof(g_consoleText));
    char exePath[kSysPathCapacity];
    ReadExecutablePath(exePath);
    head.Append("Crash dump\nProcess: ");
    head.Append(exePath);
    head.Append("\nProcess id: ");
    head.AppendDecimal(static_cast<u64>(::getpid()));
    head.Append("\nThread id: ");
    head.AppendDecimal(static_cast<u64>(::gettid()));
    if (pointers != nullptr)
    {
        head.Append("\nException code: ");
        head.AppendHex(pointers->code, 8);
        head.Append("\nSignal: ");
        head.AppendDecimal(static_cast<u64>(pointers->signal));
        head.Append("\nFault address: 0x");
        head.AppendHex(reinterpret_cast<uintptr_t>(pointers->faultAddress), 16);
    }
    head.AppendChar('\n');
    AppendRegisters(head, pointers != nullptr ? pointers->context : nullptr);
    head.Append("Call stack:\n");
    bool ok = WriteAll(fd, head.Text(), head.Length());
    CaptureStackText(g_dumpStackText, pointers, 0);
    ok = WriteText(fd, g_dumpStackText) && ok;
    ok = WriteModules(fd) && ok;
    ok = ::close(fd) == 0 && ok;
    return ok ? 1 : 0;
}

int CrashReporter::WriteLogTail(const char* path)
{
    const int fd = OpenReportFile(path);
    if (fd < 0)
        return 0;
    bool ok = true;
    if (CLoggingData* logging = GetLoggingData(); logging != nullptr)
    {
        char line[kLogHistoryLineBytes];
        while (logging->TakeOldestHistoryLine(line))
            ok = WriteText(fd, line) && WriteAll(fd, "\n", 1) && ok;
    }
    ok = ::close(fd) == 0 && ok;
    return ok ? 1 : 0;
}

void CrashReporter::HandleEscapedException(const char* routingName, const char* displayName)
{
    const SExceptionPointers pointers{kExceptionCpp, 0, nullptr, nullptr};
    CrashFilter(routingName, displayName, &pointers);
    CSysOs::ExitImmediately(1);
}

u32 CrashReporter::ExceptionCodeOfSignal(int signal, int signalCode, bool inStackGuard)
{
    switch (signal)
    {
    case SIGSEGV:
        return inStackGuard ? kExceptionStackOverflow : kExceptionAccessViolation;
    case SIGBUS:
        return signalCode == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGILL:
        return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? kExceptionPrivilegedInstruction
                                                                    : kExceptionIllegalInstruction;
    case SIGFPE:
        switch (signalCode)
        {
        case FPE_INTOVF:
            return kExceptionIntOverflow;
        case FPE_FLTDIV:
            return kExceptionFltDivideByZero;
        case FPE_FLTOVF:
            return kExceptionFltOverflow;
        case FPE_FLTUND:
            return kExceptionFltUnderflow;
        case FPE_FLTRES:
            return kExceptionFltInexactResult;
        case FPE_FLTINV:
            return kExceptionFltInvalidOperation;
        case FPE_FLTSUB:
            return kExceptionArrayBoundsExceeded;
        default:
            // FPE_INTDIV, and a SIGFPE that was sent rather than caused.
            return kExceptionIntDivideByZero;
        }
    case SIGABRT:
        return kExceptionAbort;
    default:
        return kExceptionAccessViolation;
    }
}

void CrashReporter::MakeReportBaseName(char (&out)[kCrashBaseNameCapacity], const char* user, const char* exeName,
                                       const SSysDateTime& time)
{
    // Only a real ".exe" ending is dropped: names without it (every Linux executable) stay whole.
    const char* name = exeName != nullptr ? exeName : "";
    u64 nameLength = TextLength(name);
    if (nameLength >= 4 && StrEndsWith(name, ".exe", 0))
        nameLength -= 4;
    CTextSink sink(out, sizeof(out));
    sink.Append(user);
    sink.AppendChar('_');
    sink.Append(name, nameLength);
    for (const u16 part : {time.year, time.month, time.day, time.hour, time.minute, time.second})
    {
        sink.AppendChar('_');
        sink.AppendDecimal(part, 2);
    }
}

void CrashReporter::MakeMailSubject(char (&out)[kCrashSubjectCapacity], const char* exeName, const char* user,
                                    const char* computer)
{
    CTextSink sink(out, sizeof(out));
    sink.Append("CRASH_REPORT-");
    sink.Append(exeName);
    sink.AppendChar('-');
    sink.Append(user);
    sink.AppendChar('(');
    sink.Append(computer);
    sink.AppendChar(')');
}

CCrashGuard::CCrashGuard(const char* routingName, const char* displayName)
    : m_previousRouting(t_routingName), m_previousDisplay(t_displayName), m_previousStackLow(t_stackLow)
{
    InstallCrashHandlers();
    if (t_stackLow == 0)
    {
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0)
        {
            void* low = nullptr;
            size_t size = 0;
            if (::pthread_attr_getstack(&attributes, &low, &size) == 0)
            {
                t_stackLow = reinterpret_cast<uintptr_t>(low);
            }
            ::pthread_attr_destroy(&attributes);
        }
    }
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) == 0 &&
        ((current.ss_flags & SS_DISABLE) != 0 || static_cast<u64>(current.ss_size) < kAltStackSize))
    {
        void* memory =
            ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory != MAP_FAILED)
        {
            stack_t mine = {};
            mine.ss_sp = memory;
            mine.ss_size = kAltStackSize;
            if (::sigaltstack(&mine, nullptr) == 0)
            {
                m_altStack = memory;
                m_altStackSize = kAltStackSize;
                m_previousAltStack = current.ss_sp;
                m_previousAltStackSize = current.ss_size;
                m_previousAltStackFlags = current.ss_flags & SS_DISABLE;
            }
            else
                ::munmap(memory, kAltStackSize);
        }
    }
    t_routingName = routingName;
    t_displayName = displayName;
}

CCrashGuard::~CCrashGuard()
{
    t_routingName = m_previousRouting;
    t_displayName = m_previousDisplay;
    t_stackLow = m_previousStackLow;
    if (m_altStack == nullptr)
        return;
    stack_t previous = {};
    previous.ss_sp = m_previousAltStack;
    previous.ss_size = m_previousAltStackSize;
    previous.ss_flags = m_previousAltStackFlags;
    if (::sigaltstack(&previous, nullptr) != 0)
    {
        // The previous stack cannot come back; the thread must not keep ours once it is unmapped.
        stack_t none = {};
        none.ss_flags = SS_DISABLE;
        ::sigaltstack(&none, nullptr);
    }
    ::munmap(m_altStack, m_altStackSize);
}
} // namespace NZyrEngine
