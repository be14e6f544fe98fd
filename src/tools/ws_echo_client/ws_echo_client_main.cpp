// A small WebSocket echo client: connects to a ws:// address, sends each message given on the command line as one
// binary frame, waits for the same number of bytes to come back and prints them.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/memory_config.h"
#include "network/uri_container.h"
#include "network/websocket.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace NZyrEngine
{
// The client allocates little: it runs on the C runtime heap instead of reserving the engine heaps.
const SMemoryConfig& GetLinkedMemoryConfig()
{
    static constexpr SMemoryConfig kRuntimeHeap = {kMemoryBackEndRuntime, {0, 0, 0, 0, 0}};
    return kRuntimeHeap;
}
} // namespace NZyrEngine

namespace
{
using namespace NZyrEngine;

// Longest wait for the handshake or for one echo.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// Pause between two pumps.
constexpr auto kPumpPause = std::chrono::milliseconds(1);

int Fail(ErrCode code)
{
    CErrorDb* db = GetThreadErrorDb();
    CBaseErr* record = db != nullptr && code > 0 ? db->GetRecord(code) : nullptr;
    std::fprintf(stderr, "zyr_ws_echo_client: %s\n", record != nullptr ? record->GetMessage() : "failed");
    ReleaseError(&code);
    return 1;
}

// Pumps until done() holds, a pump fails or the wait limit passes (reported as 1 through *timedOut).
template <class Done> ErrCode PumpUntil(CWebSocket& socket, Done done, bool* timedOut)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    *timedOut = false;
    for (;;)
    {
        if (ErrCode err = socket.Pump())
            return err;
        if (done())
            return kOk;
        if (std::chrono::steady_clock::now() > deadline)
        {
            *timedOut = true;
            return kOk;
        }
        std::this_thread::sleep_for(kPumpPause);
    }
}

int Run(const char* address, int count, char** messages)
{
    CURIContainer uri;
    if (ErrCode err = uri.Parse(address))
        return Fail(err);
    if (uri.kind != kUriKindWs && uri.kind != kUriKindWss)
    {
        std::fprintf(stderr, "zyr_ws_echo_client: '%s' is not a ws:// or wss:// address\n", address);
        return 2;
    }
    CWebSocket socket;
    if (ErrCode err = socket.Open(uri))
        return Fail(err);
    bool timedOut = false;
    if (ErrCode err = PumpUntil(
            socket, [&] { return socket.IsOpen(); }, &timedOut))
        return Fail(err);
    if (timedOut)
    {
        std::fputs("zyr_ws_echo_client: no handshake in time\n", stderr);
        return 1;
    }
    for (int i = 0; i < count; ++i)
    {
        const u64 length = std::strlen(messages[i]);
        if (ErrCode err = socket.Write(reinterpret_cast<const u8*>(messages[i]), length))
            return Fail(err);
        std::string echo;
        const auto collect = [&]
        {
            char buffer[4096];
            u64 size = sizeof(buffer);
            while (socket.Read(reinterpret_cast<u8*>(buffer), &size) == kOk && size != 0)
            {
                echo.append(buffer, size);
                size = sizeof(buffer);
            }
            return echo.size() >= length;
        };
        if (ErrCode err = PumpUntil(socket, collect, &timedOut))
            return Fail(err);
        if (timedOut)
        {
            std::fputs("zyr_ws_echo_client: no echo in time\n", stderr);
            return 1;
        }
        std::printf("%s\n", echo.c_str());
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
    {
        std::fputs("usage: zyr_ws_echo_client <ws://host:port/path> [message ...]\n"
                   "Sends each message as one binary frame and prints what comes back.\n",
                   argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (CreateThreadErrorDb() == nullptr)
    {
        std::fputs("zyr_ws_echo_client: no error database\n", stderr);
        return 1;
    }
    const int result = Run(argv[1], argc - 2, argv + 2);
    ReleaseThreadErrorDb();
    return result;
}
