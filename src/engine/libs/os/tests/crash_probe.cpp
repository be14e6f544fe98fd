// A program that crashes on purpose, for the crash reporter's tests. The first argument picks the crash:
//   segv      an engine thread writes to an invalid address
//   abort     an engine thread calls abort()
//   throw     an exception escapes an engine thread's body
//   overflow  an engine thread overflows its stack
//   main      the main thread writes to an invalid address (it has no guard)
//   two       two engine threads crash, the second while the first one's report runs
// The second argument of "two" names the file whose appearance starts the second crash.
#include "containers/logging.h"
#include "os/sys_file.h"
#include "os/sys_os.h"
#include "os/thread.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unistd.h>

using namespace NZyrEngine;

extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void ZyrProbeFault()
{
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// Deeper than any stack; read through a volatile so that the recursion has an end the compiler cannot see past.
volatile int g_recursionLimit = 1 << 30;

extern "C" __attribute__((noinline)) int ZyrProbeRecurse(int depth)
{
    if (depth > g_recursionLimit)
        return 0;
    volatile char block[512];
    block[0] = static_cast<char>(depth);
    return ZyrProbeRecurse(depth + 1) + block[0];
}

namespace
{
class CProbeThread : public CThread
{
public:
    explicit CProbeThread(std::function<void()> body) : m_body(std::move(body)) {}
    const char* GetName() const override { return "Crash Probe"; }
    void Run() override { m_body(); }

private:
    std::function<void()> m_body;
};

void WaitForFile(const char* path)
{
    while (!CSysFile::Exists(path))
        CThread::Sleep(5);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    CSysOs::Startup();
    CSysOs::InitDebugSymbols();
    AttachLoggingData(1, nullptr);
    for (int line = 1; line <= 3; ++line)
        LogLevel(kLogInfo, "probe line %d", line);

    const char* mode = argv[1];
    std::function<void()> body;
    if (std::strcmp(mode, "segv") == 0 || std::strcmp(mode, "two") == 0)
        body = [] { ZyrProbeFault(); };
    else if (std::strcmp(mode, "abort") == 0)
        body = [] { std::abort(); };
    else if (std::strcmp(mode, "throw") == 0)
        body = [] { throw std::runtime_error("escaped"); };
    else if (std::strcmp(mode, "overflow") == 0)
        body = [] { ZyrProbeRecurse(0); };
    else if (std::strcmp(mode, "main") == 0)
        body = [] {};
    else
        return 2;

    const char* marker = argc > 2 ? argv[2] : "";
    CProbeThread second(
        [marker]
        {
            WaitForFile(marker);
            ZyrProbeFault();
        });
    if (std::strcmp(mode, "two") == 0)
        second.Start();
    CProbeThread first(body);
    first.Start();
    first.WaitUntilStopped();
    if (std::strcmp(mode, "main") == 0)
        ZyrProbeFault();
    return 0;
}
