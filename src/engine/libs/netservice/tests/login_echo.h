#pragma once

#include "../../network/tests/peer_process.h"
#include "broadcast/broadcaster.h"
#include "netservice/ns_provider.h"
#include "network/uri_container.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace NZyrEngine
{
// A login connection to a framed-message echo server on loopback: whatever the program sends to "login" comes
// back from the "login" peer, so a test sends the service's answers itself. The provider is set up with a local
// broadcaster and this login broadcaster for the object's life.
class CLoginEcho
{
public:
    // Starts the server and connects "login"; false with a reason in Error().
    bool Start()
    {
        if (!m_server.Start({ZYR_SYSTEM_PYTHON, std::string(ZYR_TCP_PEERS_DIR) + "/frame_server.py", "0"}, {}))
            return Fail(m_server.Error());
        m_local = CBroadcaster::Create();
        m_login.Create();
        CURIContainer uri;
        const std::string text = "tcp://127.0.0.1:" + std::to_string(m_server.Port());
        if (uri.Parse(text.c_str()) != kOk)
            return Fail("bad URI " + text);
        EXPECT_EQ(CNSProvider::SetupLogin(m_local, &m_login, &uri), kOk);
        return PumpUntil([] { return CNSProvider::IsLoginConnected(); }) || Fail("login did not connect");
    }
    ~CLoginEcho()
    {
        CNSProvider::DisconnectLogin();
        CNSProvider::ResetLoginState();
        m_login.Destroy();
        if (m_local != nullptr)
            CBroadcaster::Destroy(&m_local);
    }

    // Runs the login broadcaster until done() holds, at most 10 s.
    template <class TDone> bool PumpUntil(TDone done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            m_login.Update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    CBroadcaster* Local() { return m_local; }
    CTcpBroadcaster& Login() { return m_login; }
    const std::string& Error() const { return m_error; }

private:
    bool Fail(const std::string& reason)
    {
        m_error = reason;
        return false;
    }

    CPeerProcess m_server;
    CBroadcaster* m_local = nullptr;
    CTcpBroadcaster m_login;
    std::string m_error;
};
} // namespace NZyrEngine
