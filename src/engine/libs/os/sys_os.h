#pragma once

#include "base/types.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
// Capacity of call-stack text in bytes, terminator included.
constexpr u64 kCallStackTextCapacity = 2048;

// Category of a batch of commands that did not run to a zero exit code.
inline constexpr const char* kOsCommandLineError = "OS: Command line operation returned an error";

// Process-wide services of the platform layer: start-up and tear-down around
// the main function, the project root, the temporary folder, environment
// queries, call stacks, child processes and ending the process.
class CSysOs
{
public:
    // Requests the 1 ms timer period and stores the executable's directory, the project root and the temporary folder.
    static void Startup();
    // Prepares symbol lookup for call stacks; failures are ignored.
    static void InitDebugSymbols();
    // Releases the timer-period request of Startup.
    static void Shutdown();

    // Finds the project root above an executable's directory; when no marker folder lies on the way, the folder
    // named by the environment variable ZYR_PROJECT_DIR, or "." when that is not set or too long for a path.
    static void FindProjectRoot(const char* executableDirectory, char (&out)[kSysPathCapacity]);
    // The project root stored by Startup (empty before it).
    static const char* GetProjectRoot();
    // Copies the temporary folder stored by Startup: TEMP, else TMPDIR, else /tmp; a name that does not fit is skipped.
    static void GetTempFolder(char (&out)[kSysPathCapacity]);
    // Copies an environment variable's value (cut to 511 characters); empty when unset.
    static void GetEnvironmentVariable(const char* name, char (&out)[kSysPathCapacity]);
    // Copies the user's local application-data folder; empty when it cannot be found or its name does not fit.
    static void GetLocalAppDataFolder(char (&out)[kSysPathCapacity]);
    // Number of logical processors this process may run on (at least 1): the calling thread's affinity mask,
    // lowered to a cgroup CPU quota when one is set (a quota of 1.5 processors counts as 2).
    static u32 GetProcessorCount();
    // The processor count a CPU quota allows: quota / period microseconds rounded up, at least 1; 0 when the text
    // sets no limit or cannot be read. Accepts cgroup v2 "cpu.max" text ("max 100000" or "150000 100000").
    static u32 ProcessorsFromCpuMax(const char* text);
    // The current process id, also written to *outId when given.
    static u64 GetProcessId(u64* outId = nullptr);
    // Writes the calling thread's call stack, frames [skip, maximum) one per line, within 2,047 characters.
    static void GetCallStackText(char (&out)[kCallStackTextCapacity], u32 framesToSkip, u32 maximumFrames,
                                 const char* lineEnding);

    // Runs a program and waits for its end; true when it started and, when checked, exited with code 0. The
    // command line is the program's whole argument list, its own name first ('"' groups blanks); without an
    // application path its first word names the program, searched on PATH.
    static bool RunProcess(const char* applicationPath, const char* commandLine, bool checkExitCode);
    // Runs commands through a script in the temporary folder; the script is kept when they fail. A script path that
    // would not fit in 511 characters is refused.
    static ErrCode RunCommandLine(const char* commands);
    // Ends the process through the runtime's normal exit (clean-up handlers run).
    [[noreturn]] static void Exit(int code);
    // Ends the process at once without clean-up handlers.
    [[noreturn]] static void ExitImmediately(int code);
};
} // namespace NZyrEngine
