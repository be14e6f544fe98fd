#pragma once

#include "containers/error.h"
#include "network/websocket.h"
#include "peer_process.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace NZyrEngine
{
// Command lines of the test peers; the paths come from the build.
inline std::vector<std::string> PythonPeer(const char* script)
{
    return {ZYR_SYSTEM_PYTHON, std::string(ZYR_NETWORK_PEERS_DIR) + "/" + script};
}
inline std::vector<std::string> NodePeer(const char* script)
{
    return {ZYR_NODE, std::string(ZYR_NETWORK_PEERS_DIR) + "/" + script};
}
// Environment entries that let node find the Debian packaged modules.
inline std::vector<std::string> NodeEnvironment()
{
    return {"NODE_PATH=/usr/share/nodejs"};
}

// Drives a CWebSocket the way its owner does: Pump, then Read everything received into a string.
class CWebSocketDriver
{
public:
    CWebSocket socket;
    std::string received;

    // Opens <scheme>://127.0.0.1:port<path>.
    ErrCode Open(u16 port, const std::string& path, const char* scheme = "ws")
    {
        CURIContainer uri;
        const std::string text = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
        if (ErrCode err = uri.Parse(text.c_str()))
            return err;
        return socket.Open(uri);
    }

    // Pumps until done() holds or a pump fails, for at most timeoutMs; *timedOut tells which ended it.
    ErrCode PumpUntil(const std::function<bool()>& done, bool* timedOut, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        *timedOut = false;
        for (;;)
        {
            const ErrCode err = socket.Pump();
            Drain();
            if (err != kOk)
                return err;
            if (done())
                return kOk;
            if (std::chrono::steady_clock::now() > deadline)
            {
                *timedOut = true;
                return kOk;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Pumps until the handshake is over.
    ErrCode PumpUntilOpen(bool* timedOut)
    {
        return PumpUntil([this] { return socket.IsOpen(); }, timedOut);
    }

    // Moves every received byte into received.
    void Drain()
    {
        u8 buffer[4096];
        for (;;)
        {
            u64 size = sizeof(buffer);
            // A closed or failed socket ends the drain like an empty read.
            if (ErrCode code = socket.Read(buffer, &size); code != kOk)
            {
                ReleaseError(&code);
                return;
            }
            if (size == 0)
                return;
            received.append(reinterpret_cast<const char*>(buffer), size);
        }
    }
};
} // namespace NZyrEngine
