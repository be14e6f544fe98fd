#pragma once

#include "base/types.h"
#include "containers/date_time.h"

namespace NZyrEngine
{
// Exception codes that crash reports show, numbered as on the engine's original platform.
constexpr u32 kExceptionAccessViolation = 0xC0000005;
constexpr u32 kExceptionInPageError = 0xC0000006;
constexpr u32 kExceptionDatatypeMisalignment = 0x80000002;
constexpr u32 kExceptionIllegalInstruction = 0xC000001D;
constexpr u32 kExceptionPrivilegedInstruction = 0xC0000096;
constexpr u32 kExceptionIntDivideByZero = 0xC0000094;
constexpr u32 kExceptionIntOverflow = 0xC0000095;
constexpr u32 kExceptionArrayBoundsExceeded = 0xC000008C;
constexpr u32 kExceptionFltDivideByZero = 0xC000008E;
constexpr u32 kExceptionFltInexactResult = 0xC000008F;
constexpr u32 kExceptionFltInvalidOperation = 0xC0000090;
constexpr u32 kExceptionFltOverflow = 0xC0000091;
constexpr u32 kExceptionFltUnderflow = 0xC0000093;
constexpr u32 kExceptionStackOverflow = 0xC00000FD;
// The process called abort().
constexpr u32 kExceptionAbort = 0x40000015;
// A C++ exception left a guarded body.
constexpr u32 kExceptionCpp = 0xE06D7363;

// Filter verdicts: handle the exception (the guard ends the process) or let it go on to the OS.
constexpr int kCrashContinueSearch = 0;
constexpr int kCrashHandle = 1;

// Routing names (mail recipient group) and display names of the two kinds of guarded threads.
inline constexpr const char* kCrashRoutingTools = "ZYRStudios-Tools";
inline constexpr const char* kCrashDisplayTools = "ZYR Studios - Tools";
inline constexpr const char* kCrashRoutingProgrammers = "ZYRStudios-Programmers";
inline constexpr const char* kCrashDisplayProgrammers = "ZYR Studios - Programmers";

// Capacity of a report base name in bytes, terminator included.
constexpr u64 kCrashBaseNameCapacity = 256;
// Capacity of a mail subject in bytes (at most 127 characters).
constexpr u64 kCrashSubjectCapacity = 128;
// Capacity of the report text in bytes (at most 4,095 characters).
constexpr u64 kCrashReportCapacity = 4096;

// What the reporter knows of an exception: its code, the signal (0 for a C++ exception), and for a fault the
// address it touched and the interrupted thread's machine context (a ucontext_t); the last two may be null.
struct SExceptionPointers
{
    u32 code;
    i32 signal;
    const void* faultAddress;
    const void* context;
};

// Decides what happens to an exception that left a guarded body: reports it unless another report runs or it
// is a stack overflow. Returns kCrashHandle or kCrashContinueSearch.
int CrashFilter(const char* routingName, const char* displayName, const SExceptionPointers* pointers);

// Writes crash reports: a text dump of the process, the log tail, and a local report that a mail script sends.
class CrashReporter
{
public:
    // Writes the dump, the log tail and the report, runs the mail script and prints a summary; kCrashHandle, or
    // kCrashContinueSearch when no dump could be written (or its path would not fit). framesToSkip drops that many
    // callers of Report from the call stack when the fault's own frame cannot be found in it.
    static int Report(const char* routingName, const char* displayName, const SExceptionPointers* pointers,
                      u32 framesToSkip);
    // Writes a text dump (exception, registers, call stack, loaded modules) to path; 1 on success, 0 on failure.
    static int WriteMiniDump(const char* path, const SExceptionPointers* pointers);
    // Moves the logging history, oldest line first, into the file at path; 1 on success, 0 on failure.
    static int WriteLogTail(const char* path);
    // Reports a C++ exception that escaped a guarded body and ends the process with exit code 1.
    [[noreturn]] static void HandleEscapedException(const char* routingName, const char* displayName);

    // The exception code of a signal with its si_code; a fault inside the thread's stack guard is an overflow.
    static u32 ExceptionCodeOfSignal(int signal, int signalCode, bool inStackGuard);
    // "user_base_yyyy_mm_dd_hh_mm_ss", where base is the executable's name without a ".exe" ending.
    static void MakeReportBaseName(char (&out)[kCrashBaseNameCapacity], const char* user, const char* exeName,
                                   const SSysDateTime& time);
    // "CRASH_REPORT-exe-user(computer)", cut to 127 characters.
    static void MakeMailSubject(char (&out)[kCrashSubjectCapacity], const char* exeName, const char* user,
                                const char* computer);
};

// Routes the crashes of the calling thread to the reporter while it lives. The first guard installs the
// process's crash signal handlers; a guard gives the thread an alternate signal stack when it has none big
// enough, so that a stack overflow can still be handled. Guards nest: the innermost names apply.
class CCrashGuard
{
public:
    // Starts guarding the calling thread under the two names (kept by pointer; they must outlive the guard).
    CCrashGuard(const char* routingName, const char* displayName);
    // Restores the thread's previous names and alternate signal stack.
    ~CCrashGuard();
    CCrashGuard(const CCrashGuard&) = delete;
    CCrashGuard& operator=(const CCrashGuard&) = delete;

private:
    const char* m_previousRouting;
    const char* m_previousDisplay;
    uintptr_t m_previousStackLow;
    // The alternate signal stack this guard installed (null when the thread's own one was kept).
    void* m_altStack = nullptr;
    u64 m_altStackSize = 0;
    void* m_previousAltStack = nullptr;
    u64 m_previousAltStackSize = 0;
    i32 m_previousAltStackFlags = 0;
};
} // namespace NZyrEngine
