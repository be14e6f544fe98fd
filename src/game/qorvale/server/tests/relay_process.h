// The UDP relay tool as a child process, for peers that reach the server through a lossy path, and the connect of
// a test peer through it.
#pragma once

#include "game/qorvale/server/tests/server_test_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace NZyrQorTest
{
// The relay tool as a child process, its front port read from its first line. The three rates (0 to 1) are the
// shares of datagrams it drops, duplicates and reorders each way.
class CRelayProcess
{
public:
    explicit CRelayProcess(u16 targetPort, const char* dropRate = "0.05", const char* duplicateRate = "0.05",
                           const char* reorderRate = "0.05")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string port = std::to_string(targetPort);
        const char* args[] = {
            ZYR_UDP_RELAY_TOOL, "0", "127.0.0.1", port.c_str(), dropRate, duplicateRate, reorderRate, "0", "0", "54",
            nullptr};
        const int spawned =
            ::posix_spawn(&m_pid, ZYR_UDP_RELAY_TOOL, &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0)
        {
            m_pid = -1;
            ::close(fds[0]);
            return;
        }
        FILE* out = ::fdopen(fds[0], "r");
        unsigned value = 0;
        if (out != nullptr && std::fscanf(out, "relay on port %u", &value) == 1)
            frontPort = static_cast<u16>(value);
        if (out != nullptr)
            std::fclose(out);
    }
    ~CRelayProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    CRelayProcess(const CRelayProcess&) = delete;
    CRelayProcess& operator=(const CRelayProcess&) = delete;

    u16 frontPort = 0;

private:
    pid_t m_pid = -1;
};

// Connects peer to the server's broadcaster through the relay's front port, pumping (with short real waits for the
// relay process) until both ends see the connection; the peer's id on the server (the one connected peer not yet
// admitted to the match), ~0 when it never connects.
template <class TPump> u64 ConnectThroughRelay(CTestPeer* peer, u16 frontPort, CBroadcaster* server, TPump pump)
{
    peer->serverPeer = peer->Broadcaster()->Connect(Loopback(frontPort), nullptr, nullptr);
    for (int i = 0; i < 2000; ++i)
    {
        pump();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (!peer->Broadcaster()->IsPeerConnected(peer->serverPeer))
            continue;
        for (u64 other = server->NextPeer(kPeerIdSelf); other != kPeerIdInvalid; other = server->NextPeer(other))
            if (server->IsPeerConnected(other) && (server->GetPeerGroups(other) & kQorPeerGroupMatch) == 0)
                return other;
    }
    return ~0ull;
}
} // namespace NZyrQorTest
