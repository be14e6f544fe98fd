/*
 * Runs the TCP layer against real loopback sockets in a single thread, with a listener from the
 * fixture as the server side. Transfer tests start from ConnectedPair, which creates a socket,
 * makes it non-blocking, connects, waits until it is writable and accepts the peer. The peer is
 * driven by plain socket calls, so each direction of the layer is checked against the OS and not
 * against itself. Failures are judged by the error code and by the message in its record,
 * transfers also by length and status.
 */
#include "os/network/sys_tcp_ip.h"

#include "net_test_support.h"

#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
class SysTcpIpTest : public CNetTest
{
protected:
    // A non-blocking TCP socket made through the layer.
    SocketHandle NewSocket()
    {
        SocketHandle socket = kInvalidSocket;
        EXPECT_EQ(CSysTcpIp::CreateSocket(&socket), kOk);
        // This must come before Connect, which would otherwise wait inside the call until the
        // connection is made or refused.
        EXPECT_EQ(CSysTcpIp::SetNonBlocking(socket, 1), kOk);
        return Keep(socket);
    }

    // Connects a new socket to a new listener; writes the accepted peer's descriptor.
    SocketHandle ConnectedPair(int* outPeer)
    {
        u16 port = 0;
        int listener = Listener(&port);
        SocketHandle client = NewSocket();
        EXPECT_EQ(CSysTcpIp::Connect(client, LoopbackAddress(port)), kOk);
        int ready = 0;
        // The kernel finishes the handshake for a listening socket before accept is called, so one
        // thread can wait here and accept afterwards.
        EXPECT_EQ(WaitWritable(client, 2000, &ready), kOk);
        EXPECT_EQ(ready, 1);
        *outPeer = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(*outPeer, 0);
        // The peer comes from a plain accept, not from NewSocket, so it has to be registered here
        // for closing.
        if (*outPeer >= 0)
            m_fds.push_back(*outPeer);
        return client;
    }

    // The whole message of a refused connection.
    static std::string RefusedMessage()
    {
        // The system's wording is taken from strerror at run time; the tag, the number, the name
        // and the line break are fixed parts of the message.
        return std::string("{errortype:toolerr9} Winsock Error 10061 (WSAECONNREFUSED):\n\t'") +
               std::strerror(ECONNREFUSED) + "'";
    }
};

TEST_F(SysTcpIpTest, ConnectingToAListenerSucceedsAtOnceAndBecomesWritable)
{
    int peer = -1;
    SocketHandle client = ConnectedPair(&peer);
    ASSERT_GE(peer, 0);
    sockaddr_in remote = {};
    socklen_t length = sizeof(remote);
    // getpeername works only on a connected socket, so success here proves the connection
    // independently of WaitWritable.
    EXPECT_EQ(::getpeername(static_cast<int>(client), reinterpret_cast<sockaddr*>(&remote), &length), 0);
}

TEST_F(SysTcpIpTest, ConnectingToAClosedPortIsRefused)
{
    SocketHandle client = NewSocket();
    ErrCode err = CSysTcpIp::Connect(client, LoopbackAddress(ClosedPort()));
    // A start value of 7 shows that WaitWritable sets the variable to 0 even when it raises an
    // error. The other branch never calls it and sets 0 by hand.
    int ready = 7;
    // The refusal shows either at once or when waiting, depending on how fast the loopback answers.
    if (err == kOk)
        err = WaitWritable(client, 2000, &ready);
    else
        ready = 0;
    EXPECT_EQ(ready, 0);
    ASSERT_TRUE(IsError(err, kWinsockError));
    // The text must be the same on both routes, whether the error came from errno in Connect or
    // from the socket's pending error in WaitWritable.
    EXPECT_EQ(Record(err)->GetMessage(), RefusedMessage());
}

TEST_F(SysTcpIpTest, ABlockingConnectToAClosedPortIsRefusedAtOnce)
{
    // The socket is made without NewSocket and so stays blocking: the refusal must come from the
    // connect itself, with no waiting afterwards.
    SocketHandle client = kInvalidSocket;
    ASSERT_EQ(CSysTcpIp::CreateSocket(&client), kOk);
    Keep(client);
    ErrCode err = CSysTcpIp::ConnectByName(client, "127.0.0.1", ClosedPort());
    ASSERT_TRUE(IsError(err, kWinsockError));
    EXPECT_EQ(Record(err)->GetMessage(), RefusedMessage());
}

TEST_F(SysTcpIpTest, WaitingOnAnIdleConnectTimesOutWithoutError)
{
    // A listener whose backlog is full leaves a further connect pending.
    u16 port = 0;
    int listener = Listener(&port);
    ::listen(listener, 0);
    std::vector<SocketHandle> clients;
    int ready = 1;
    // On Linux a backlog of 0 still admits a connection, so the first clients can become writable.
    // Nothing is accepted, so the queue stays full, and the loop ends at the first client that is
    // left pending.
    for (int attempt = 0; attempt < 8 && ready == 1; ++attempt)
    {
        SocketHandle client = NewSocket();
        ASSERT_EQ(CSysTcpIp::Connect(client, LoopbackAddress(port)), kOk);
        // For the pending client the 100 ms run out, and the wait must still return success; only
        // ready, now 0, tells of the time-out.
        ASSERT_EQ(WaitWritable(client, 100, &ready), kOk);
    }
    EXPECT_EQ(ready, 0);
}

TEST_F(SysTcpIpTest, DataTravelsBothWays)
{
    int peer = -1;
    SocketHandle client = ConnectedPair(&peer);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(CSysTcpIp::SetNoDelay(client, 1), kOk);

    const char request[] = "hello over tcp";
    // sizeof counts the terminator, so 15 bytes travel and the peer can compare them as a string.
    u32 length = sizeof(request);
    u32 status = 99;
    ASSERT_EQ(CSysTcpIp::Send(client, request, &length, &status), kOk);
    EXPECT_EQ(length, sizeof(request));
    EXPECT_EQ(status, kNetStatusOkay);
    char received[64] = {};
    ASSERT_TRUE(WaitReadable(peer, 2000));
    ASSERT_EQ(::recv(peer, received, sizeof(received), 0), static_cast<ssize_t>(sizeof(request)));
    EXPECT_STREQ(received, request);

    // Nothing to read yet on a non-blocking socket: status okay, no bytes.
    char reply[64] = {};
    length = sizeof(reply);
    EXPECT_EQ(CSysTcpIp::Receive(client, reply, &length, &status), kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(status, kNetStatusOkay);

    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    // Without this wait the receive could run before the reply arrives and give length 0 with
    // status okay.
    ASSERT_TRUE(WaitReadable(static_cast<int>(client), 2000));
    length = sizeof(reply);
    EXPECT_EQ(CSysTcpIp::Receive(client, reply, &length, &status), kOk);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(status, kNetStatusOkay);
    // The reply carries no terminator, so the string is built from the reported length.
    EXPECT_EQ(std::string(reply, length), "pong");
}

TEST_F(SysTcpIpTest, ASendThatWouldBlockStopsWithTheBytesSentSoFar)
{
    int peer = -1;
    SocketHandle client = ConnectedPair(&peer);
    ASSERT_GE(peer, 0);

    // Small buffers on both sides make the send stop long before the whole payload is out.
    int small = 16 * 1024;
    ::setsockopt(static_cast<int>(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<u8> data(1024 * 1024);
    // A period of 251 does not line up with block sizes that are powers of two: byte 4096 holds
    // 80, not 0, so a lost or repeated block changes the data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i % 251);
    u32 length = static_cast<u32>(data.size());
    u32 status = 99;
    // The peer reads nothing yet, so the buffers fill up. The would-block that ends the send must
    // come back as success with a partial length.
    ASSERT_EQ(CSysTcpIp::Send(client, data.data(), &length, &status), kOk);
    EXPECT_EQ(status, kNetStatusOkay);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, data.size());

    // Exactly the bytes reported as sent arrive, in order.
    std::vector<u8> received(length);
    size_t total = 0;
    // TCP keeps the order of bytes but not the boundaries of sends, so the data is gathered in
    // pieces. The round limit and the timed wait end the loop if bytes are missing.
    for (int round = 0; round < 10000 && total < length && WaitReadable(peer, 2000); ++round)
    {
        ssize_t count = ::recv(peer, received.data() + total, length - total, 0);
        if (count <= 0)
            break;
        total += static_cast<size_t>(count);
    }
    ASSERT_EQ(total, length);
    EXPECT_EQ(std::memcmp(received.data(), data.data(), length), 0);
    // More data here would mean that Send reported fewer bytes than it handed over, and a caller
    // continuing from that length would send some twice.
    EXPECT_FALSE(WaitReadable(peer, 20));
}

TEST_F(SysTcpIpTest, APeerThatClosesReadsAsClosed)
{
    int peer = -1;
    SocketHandle client = ConnectedPair(&peer);
    ASSERT_GE(peer, 0);
    // CloseEarly also drops the descriptor from the list; otherwise the tear-down would close the
    // number again, by then perhaps in use for something else.
    CloseEarly(peer);
    // The end of the stream makes a socket readable, so the same wait serves for data and for a
    // close.
    ASSERT_TRUE(WaitReadable(static_cast<int>(client), 2000));
    char buffer[16];
    u32 length = sizeof(buffer);
    u32 status = 99;
    // A close by the peer is no error: the call succeeds, and the status alone tells this zero
    // length from having nothing to read yet.
    EXPECT_EQ(CSysTcpIp::Receive(client, buffer, &length, &status), kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(status, kNetStatusClosed);
}

TEST_F(SysTcpIpTest, SendingToAClosedPeerReportsAResetAndTheProcessLives)
{
    int peer = -1;
    SocketHandle client = ConnectedPair(&peer);
    ASSERT_GE(peer, 0);
    CloseEarly(peer);

    // The first send may still be taken; the peer's reset makes a later one fail.
    u32 status = kNetStatusOkay;
    u32 length = 0;
    // The first data makes the closed side answer with a reset, which takes a moment to arrive;
    // the short wait in the loop gives it that time. At most 50 rounds are tried.
    for (int attempt = 0; attempt < 50 && status == kNetStatusOkay; ++attempt)
    {
        length = 5;
        ASSERT_EQ(CSysTcpIp::Send(client, "hello", &length, &status), kOk);
        if (status == kNetStatusOkay)
            WaitReadable(static_cast<int>(client), 20);
    }
    // Linux may report the failure as EPIPE or as ECONNRESET. Both map to the same Winsock number,
    // so the status does not depend on which one appears.
    EXPECT_EQ(status, kNetStatusResetByHost);
    EXPECT_EQ(length, 0u);
    // Again, now on a connection already known to be gone.
    length = 5;
    // Without MSG_NOSIGNAL in Send, a write on such a connection would raise SIGPIPE and end the
    // test process.
    EXPECT_EQ(CSysTcpIp::Send(client, "hello", &length, &status), kOk);
    EXPECT_EQ(status, kNetStatusResetByHost);
}

TEST_F(SysTcpIpTest, ResolvingDottedTextNeedsNoLookup)
{
    SNetAddress address;
    // Junk in the record shows that ResolveAddress clears all of it, padding included.
    std::memset(&address, 0x77, sizeof(address));
    ASSERT_EQ(CSysTcpIp::ResolveAddress(&address, "127.0.0.1", 8080), kOk);
    EXPECT_TRUE(address.IsIpv4());
    EXPECT_EQ(address.GetIp(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(address.GetPort(), htons(8080));
    for (u8 byte : address.unused)
        ASSERT_EQ(byte, 0);
    // This name is not dotted text, so it takes the getaddrinfo path; the machine must map it to
    // 127.0.0.1.
    ASSERT_EQ(CSysTcpIp::ResolveAddress(&address, "localhost", 81), kOk);
    EXPECT_EQ(address.GetIp(), htonl(INADDR_LOOPBACK));
}

TEST_F(SysTcpIpTest, ANameThatCannotResolveIsAnErrorAndNothingConnects)
{
    SNetAddress address;
    // The empty label between the two dots makes the name invalid, so the result does not depend
    // on a name server.
    ErrCode err = CSysTcpIp::ResolveAddress(&address, "no-such-host..invalid", 8080);
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 11001 (WSAHOST_NOT_FOUND)"));
    // Only the ip is checked for zero, because the family and the port are kept on failure.
    EXPECT_EQ(address.GetIp(), 0u);

    SocketHandle client = NewSocket();
    err = CSysTcpIp::ConnectByName(client, "no-such-host..invalid", 8080);
    EXPECT_TRUE(IsError(err, kWinsockError, "WSAHOST_NOT_FOUND"));
    sockaddr_in remote = {};
    socklen_t length = sizeof(remote);
    // This must fail: the lookup error has to end ConnectByName before any connect on the socket.
    EXPECT_NE(::getpeername(static_cast<int>(client), reinterpret_cast<sockaddr*>(&remote), &length), 0);
}

TEST_F(SysTcpIpTest, ConnectingToTheUnspecifiedAddressIsRefusedLocally)
{
    u16 port = 0;
    int listener = Listener(&port);
    SocketHandle client = NewSocket();
    // The port is the listener's own, so if the connect were passed on to Linux, it would reach
    // this listener and show in the last check.
    ErrCode err = CSysTcpIp::Connect(client, SNetAddress::FromIpPort({htonl(INADDR_ANY), htons(port)}));
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 10049 (WSAEADDRNOTAVAIL)"));
    err = CSysTcpIp::Connect(client, LoopbackAddress(0));
    EXPECT_TRUE(IsError(err, kWinsockError, "WSAEADDRNOTAVAIL"));
    // The empty address fails the family, ip and port conditions at once; 10047 shows that the
    // family is tested first.
    err = CSysTcpIp::Connect(client, SNetAddress{});
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 10047 (WSAEAFNOSUPPORT)"));
    // The listener was not reached in their place.
    EXPECT_FALSE(WaitReadable(listener, 50));
}

TEST_F(SysTcpIpTest, BindWritesTheBoundPort)
{
    SocketHandle first = NewSocket();
    u16 port = 0;
    ASSERT_EQ(CSysTcpIp::Bind(first, &port), kOk);
    EXPECT_NE(port, 0);
    ASSERT_EQ(::listen(static_cast<int>(first), 1), 0);

    SocketHandle second = NewSocket();
    u16 taken = port;
    ErrCode err = CSysTcpIp::Bind(second, &taken);
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 10048 (WSAEADDRINUSE)"));
    // Bind writes the port only after success, so the caller still knows which port was refused.
    EXPECT_EQ(taken, port);
}

TEST_F(SysTcpIpTest, OptionsReachTheSocket)
{
    SocketHandle socket = NewSocket();
    int fd = static_cast<int>(socket);
    // The flags are read with fcntl directly, so the check does not rest on the layer's own
    // report.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(CSysTcpIp::SetNonBlocking(socket, 0), kOk);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // The start value -1 is neither on nor off, so a query that wrote nothing would show in the
    // check for 0.
    int value = -1;
    socklen_t length = sizeof(value);
    ASSERT_EQ(CSysTcpIp::SetNoDelay(socket, 1), kOk);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    // An option that is on is only known to be non-zero, so no exact value is demanded.
    EXPECT_NE(value, 0);
    ASSERT_EQ(CSysTcpIp::SetNoDelay(socket, 0), kOk);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 0);
}

TEST_F(SysTcpIpTest, OperationsOnNoSocketAreErrors)
{
    const std::string notSocket = "Winsock Error 10038 (WSAENOTSOCK)";
    u16 port = 0;
    EXPECT_TRUE(IsError(CSysTcpIp::Bind(kInvalidSocket, &port), kWinsockError, notSocket.c_str()));
    EXPECT_TRUE(IsError(CSysTcpIp::Connect(kInvalidSocket, LoopbackAddress(1)), kWinsockError, notSocket.c_str()));
    EXPECT_TRUE(IsError(CSysTcpIp::SetNoDelay(kInvalidSocket, 1), kWinsockError, notSocket.c_str()));
    EXPECT_TRUE(IsError(CSysTcpIp::SetNonBlocking(kInvalidSocket, 1), kWinsockError, notSocket.c_str()));
    // A start value of 5 shows that the result is cleared before the handle is checked.
    int ready = 5;
    EXPECT_TRUE(IsError(WaitWritable(kInvalidSocket, 10, &ready), kWinsockError, notSocket.c_str()));
    EXPECT_EQ(ready, 0);
    char buffer[4];
    u32 length = sizeof(buffer);
    // The status starts as okay, so finding invalid state afterwards proves that the failing
    // receive wrote it.
    u32 status = 0;
    EXPECT_TRUE(
        IsError(CSysTcpIp::Receive(kInvalidSocket, buffer, &length, &status), kWinsockError, notSocket.c_str()));
    EXPECT_EQ(status, kNetStatusInvalidState);
}

TEST_F(SysTcpIpTest, CloseClearsTheVariableAndRepeatsAsANoOp)
{
    SocketHandle socket = kInvalidSocket;
    EXPECT_EQ(CSysTcpIp::Close(&socket), kOk);
    EXPECT_EQ(socket, kInvalidSocket);

    ASSERT_EQ(CSysTcpIp::CreateSocket(&socket), kOk);
    // The number is saved because Close clears the variable, and it is needed to ask the OS about
    // the descriptor afterwards.
    int fd = static_cast<int>(socket);
    EXPECT_EQ(CSysTcpIp::Close(&socket), kOk);
    EXPECT_EQ(socket, kInvalidSocket);
    // F_GETFD fails on a descriptor that is not open, which proves that the socket was released
    // and not just the variable cleared.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(CSysTcpIp::Close(&socket), kOk);
}

TEST_F(SysTcpIpTest, RaisedMessagesAreTaggedAndBounded)
{
    EXPECT_EQ(CSysTcpIp::RaiseSocketError(0), kOk);
    ErrCode err = CSysTcpIp::RaiseSocketError(10054);
    ASSERT_TRUE(IsError(err, kWinsockError));
    EXPECT_EQ(std::string(Record(err)->GetMessage()),
              std::string("{errortype:toolerr9} Winsock Error 10054 (WSAECONNRESET):\n\t'") +
                  std::strerror(ECONNRESET) + "'");
    // A number without a name is still raised, with the fallback name in its message.
    err = CSysTcpIp::RaiseSocketError(12345);
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 12345 (<untranslated error>)"));
    // 511 is the size of the message buffer in RaiseSocketError, 512, less the terminator.
    EXPECT_LE(std::strlen(Record(err)->GetMessage()), 511u);
}
} // namespace
