#pragma once

#include "containers/testing/test_support.h"
#include "os/network/sys_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
// The IPv4 loopback address at a port in host order.
inline SNetAddress LoopbackAddress(u16 port)
{
    return SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(port)});
}

// True when the descriptor becomes readable within the milliseconds.
inline bool WaitReadable(int fd, int milliseconds)
{
    pollfd entry = {fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

// Error-database fixture that closes the sockets a test registers.
class CNetTest : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        for (int fd : m_fds)
            ::close(fd);
        CErrorDbTest::TearDown();
    }

    // Registers a socket for closing at the end of the test; returns it.
    SocketHandle Keep(SocketHandle socket)
    {
        if (socket != kInvalidSocket)
            m_fds.push_back(static_cast<int>(socket));
        return socket;
    }

    // Closes a descriptor that the test registered, before the end of the test.
    void CloseEarly(int fd)
    {
        ::close(fd);
        std::erase(m_fds, fd);
    }

    // A TCP socket listening on 127.0.0.1 at a port the OS chose, written to *outPort.
    int Listener(u16* outPort)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        {
            ADD_FAILURE() << "cannot make a listening socket";
            return -1;
        }
        m_fds.push_back(fd);
        *outPort = ntohs(local.sin_port);
        return fd;
    }

    // A loopback port on which nothing listens (taken from a socket that is closed again).
    static u16 ClosedPort()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        ::close(fd);
        return ntohs(local.sin_port);
    }

    std::vector<int> m_fds;
};
} // namespace NZyrEngine
