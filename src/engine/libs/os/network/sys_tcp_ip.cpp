/*
 * Wraps POSIX stream sockets so that callers see engine error codes and Winsock error numbers. A
 * socket is created, optionally bound or made non-blocking, connected, then used for sending and
 * receiving until it is closed. Handles first pass through SocketDescriptor, and a negative result
 * ends the call with the not-a-socket error. Failed setup calls translate errno and raise it at
 * once, while failed transfers go through FinishFailedTransfer, which turns expected conditions
 * into a status and success. After a non-blocking Connect, WaitWritable tells whether the
 * connection was made.
 */
#include "os/network/sys_tcp_ip.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Status of a failed transfer, or -1 when the error is raised.
i32 TransferErrorStatus(int error, bool sending)
{
    // Pending, interrupted and would-block conditions are normal in non-blocking use, so they
    // count as okay; the caller notices them only by a length shorter than asked for.
    switch (error)
    {
    case kWsaIoPending:
    case kWsaEIntr:
    case kWsaEWouldBlock:
    case kWsaEInProgress:
        return kNetStatusOkay;
    case kWsaENetReset:
        return kNetStatusNetworkReset;
    case kWsaEConnAborted:
        return kNetStatusInternalAbort;
    case kWsaEConnReset:
        return kNetStatusResetByHost;
    case kWsaETimedOut:
        return kNetStatusTimedOut;
    case kWsaEHostUnreach:
        // A missing route has a status only for sends; on a receive the same error gives -1 and is
        // raised.
        return sending ? static_cast<i32>(kNetStatusNoRoute) : -1;
    default:
        return -1;
    }
}

// Sets the status of a failed transfer; raises the errors that have no status of their own.
ErrCode FinishFailedTransfer(int error, bool sending, u32* outStatus)
{
    // Statuses start at 0, so the sign alone tells a mapped status from -1. A mapped failure
    // returns kOk, which means callers must look at *outStatus as well as at the returned code.
    i32 status = TransferErrorStatus(error, sending);
    if (status >= 0)
    {
        *outStatus = static_cast<u32>(status);
        return kOk;
    }
    *outStatus = kNetStatusInvalidState;
    return CSysTcpIp::RaiseSocketError(error);
}

// Monotonic time in milliseconds.
u64 NowMilliseconds()
{
    // The monotonic clock does not follow changes to the wall clock, so a deadline built from it
    // holds. Fractions of a millisecond are cut: 2 s and 1999999 ns give 2001.
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000u + static_cast<u64>(now.tv_nsec) / 1000000u;
}

// The pending error of a socket as a Winsock number (0 when none).
int PendingSocketError(int fd)
{
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so a second read would give 0 for the same failure; the
    // caller must keep the result.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return GetLastSocketError();
    return SocketErrorFromErrno(pending);
}
} // namespace

ErrCode CSysTcpIp::RaiseSocketError(int error)
{
    // Letting 0 through as success allows a caller to end with one call for both outcomes, as
    // ResolveAddress does.
    if (error == 0)
        return kOk;
    char text[kSocketErrorTextCapacity];
    GetSocketErrorText(error, text);
    char message[2048];
    FormatString(message, sizeof(message), "Winsock Error %d (%s):\n\t'%s'", error, GetWinsockErrorName(error), text);
    // This size bounds the raised text to 511 characters and a terminator, tag included.
    char tagged[512];
    FormatString(tagged, sizeof(tagged), "{errortype:%s} %s", "toolerr9", message);
    // The text is passed as an argument, not as the format, so a percent sign in it is not read as
    // a conversion.
    return ZYR_RAISE(kWinsockError, "%s", tagged);
}

ErrCode CSysTcpIp::CreateSocket(SocketHandle* outSocket)
{
    *outSocket = kInvalidSocket;
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. The socket starts in
    // blocking mode, so SetNonBlocking must come before Connect when the caller cannot wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return RaiseSocketError(GetLastSocketError());
    *outSocket = static_cast<SocketHandle>(fd);
    return kOk;
}

ErrCode CSysTcpIp::Bind(SocketHandle socket, u16* inOutPort)
{
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return RaiseSocketError(kWsaENotSock);
    if (inOutPort == nullptr)
        return RaiseSocketError(kWsaEFault);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(*inOutPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return RaiseSocketError(GetLastSocketError());
    sockaddr_in bound = {};
    socklen_t boundLength = sizeof(bound);
    // For a request of port 0 only getsockname knows the port the OS chose. The caller's variable
    // is written after both calls have worked, so a failed Bind leaves it unchanged.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return RaiseSocketError(GetLastSocketError());
    *inOutPort = ntohs(bound.sin_port);
    return kOk;
}

ErrCode CSysTcpIp::ResolveAddress(SNetAddress* outAddress, const char* hostName, u16 port)
{
    *outAddress = {};
    // Family and port (in network order) are set before anything can fail. A failed lookup thus
    // leaves an IPv4 record with ip 0, which Connect refuses.
    outAddress->family = kNetFamilyIpv4;
    outAddress->port = htons(port);
    if (hostName == nullptr)
        return RaiseSocketError(kWsaEFault);
    in_addr dotted = {};
    // inet_pton takes only the full four-part decimal form; a short form such as 127.1 goes on to
    // getaddrinfo.
    if (::inet_pton(AF_INET, hostName, &dotted) == 1)
    {
        // A dotted address needs no lookup: a lookup of the same text gives the same address.
        outAddress->ip = dotted.s_addr;
        return kOk;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int lookup = ::getaddrinfo(hostName, nullptr, &hints, &results);
    if (lookup != 0)
        return RaiseSocketError(SocketErrorFromLookup(lookup));
    // Starting from host-not-found makes a list without a usable IPv4 entry an error. The first
    // usable entry sets it to 0, which becomes kOk below, once the list is freed.
    int error = kWsaHostNotFound;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next)
    {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in found = {};
        MemCopy(&found, entry->ai_addr, sizeof(found));
        outAddress->ip = found.sin_addr.s_addr;
        error = 0;
        break;
    }
    ::freeaddrinfo(results);
    return RaiseSocketError(error);
}

ErrCode CSysTcpIp::Connect(SocketHandle socket, const SNetAddress& address)
{
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return RaiseSocketError(kWsaENotSock);
    if (!address.IsIpv4())
        return RaiseSocketError(kWsaEAfNoSupport);
    // Linux would connect these to the local machine.
    if (address.ip == 0 || address.port == 0)
        return RaiseSocketError(kWsaEAddrNotAvail);
    sockaddr_in remote = {};
    // SNetAddress has the layout of sockaddr_in, with ip and port already in network order, so its
    // bytes are copied as they are.
    MemCopy(&remote, &address, sizeof(remote));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0)
        return kOk;
    // A non-blocking socket normally answers this way while the handshake goes on; a blocking one
    // waits inside connect instead.
    if (errno == EINPROGRESS)
        return kOk;
    return RaiseSocketError(GetLastSocketError());
}

ErrCode CSysTcpIp::ConnectByName(SocketHandle socket, const char* hostName, u16 port)
{
    SNetAddress address;
    ErrCode err = ResolveAddress(&address, hostName, port);
    if (err != kOk)
        return err;
    return Connect(socket, address);
}

ErrCode CSysTcpIp::Receive(SocketHandle socket, void* buffer, u32* inOutLength, u32* outStatus)
{
    // The capacity is saved first because the length is zeroed at once, so that failures report no
    // bytes.
    u32 capacity = *inOutLength;
    *inOutLength = 0;
    *outStatus = kNetStatusOkay;
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return FinishFailedTransfer(kWsaENotSock, false, outStatus);
    // A result of 0 is taken as the peer's orderly close. The capacity must be above 0, since a
    // receive of no bytes also returns 0.
    ssize_t received = ::recv(fd, buffer, capacity, 0);
    if (received < 0)
        return FinishFailedTransfer(GetLastSocketError(), false, outStatus);
    *inOutLength = static_cast<u32>(received);
    *outStatus = received == 0 ? kNetStatusClosed : kNetStatusOkay;
    return kOk;
}

ErrCode CSysTcpIp::Send(SocketHandle socket, const void* data, u32* inOutLength, u32* outStatus)
{
    u32 total = *inOutLength;
    *inOutLength = 0;
    *outStatus = kNetStatusOkay;
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return FinishFailedTransfer(kWsaENotSock, true, outStatus);
    const u8* bytes = static_cast<const u8*>(data);
    u32 sent = 0;
    // One send may take only part of the data. If a non-blocking socket has room for 100000 of
    // 1048576 bytes, the next round fails with would-block, and the caller gets kOk, status okay
    // and length 100000, then sends the rest from that offset later.
    while (sent < total)
    {
        // MSG_NOSIGNAL: a peer that has gone away gives an error, not a signal that ends the process.
        ssize_t count = ::send(fd, bytes + sent, total - sent, MSG_NOSIGNAL);
        if (count < 0)
        {
            // errno is read before anything else can change it. The bytes already taken are
            // reported even when the error is raised.
            int error = GetLastSocketError();
            *inOutLength = sent;
            return FinishFailedTransfer(error, true, outStatus);
        }
        if (count == 0)
            break;
        sent += static_cast<u32>(count);
    }
    *inOutLength = sent;
    return kOk;
}

ErrCode CSysTcpIp::SetNoDelay(SocketHandle socket, int on)
{
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return RaiseSocketError(kWsaENotSock);
    int value = on != 0 ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0)
        return RaiseSocketError(GetLastSocketError());
    return kOk;
}

ErrCode CSysTcpIp::SetNonBlocking(SocketHandle socket, int on)
{
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return RaiseSocketError(kWsaENotSock);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return RaiseSocketError(GetLastSocketError());
    // F_SETFL replaces the whole set of status flags, so the others are read first and carried
    // over.
    flags = on != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return RaiseSocketError(GetLastSocketError());
    return kOk;
}

ErrCode CSysTcpIp::Close(SocketHandle* inOutSocket)
{
    if (*inOutSocket == kInvalidSocket)
        return kOk;
    // The descriptor is taken before the variable is cleared, and the clearing happens even for a
    // handle that names none. Other copies of the handle keep the old number and must not be used
    // again.
    int fd = SocketDescriptor(*inOutSocket);
    *inOutSocket = kInvalidSocket;
    if (fd < 0)
        return RaiseSocketError(kWsaENotSock);
    // The descriptor is released even when close reports an error, so it is never closed twice.
    if (::close(fd) != 0 && errno != EINTR)
        return RaiseSocketError(GetLastSocketError());
    return kOk;
}

ErrCode WaitWritable(SocketHandle socket, u32 milliseconds, int* outReady)
{
    *outReady = 0;
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return CSysTcpIp::RaiseSocketError(kWsaENotSock);
    pollfd entry = {};
    entry.fd = fd;
    entry.events = POLLOUT;
    // A fixed deadline keeps repeated signals from stretching the wait: when 2000 ms are
    // interrupted after 500, the next poll gets 1500.
    const u64 deadline = NowMilliseconds() + milliseconds;
    u64 remaining = milliseconds;
    int result = 0;
    for (;;)
    {
        entry.revents = 0;
        // poll takes an int and waits without limit on a negative one, so a wait of 4000000000 ms
        // is held to 2147483647.
        result = ::poll(&entry, 1, remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining));
        if (result >= 0 || errno != EINTR)
            break;
        // The comparison keeps the unsigned subtraction from wrapping once the deadline has
        // passed; a remainder of 0 makes poll look once without waiting.
        u64 now = NowMilliseconds();
        remaining = now < deadline ? deadline - now : 0;
    }
    if (result < 0)
        return CSysTcpIp::RaiseSocketError(GetLastSocketError());
    if (result == 0)
        return kOk;
    if ((entry.revents & POLLNVAL) != 0)
        return CSysTcpIp::RaiseSocketError(kWsaENotSock);
    // A failed connection shows as an error, a hang-up or even as writable on Linux: its pending error tells.
    int pending = PendingSocketError(fd);
    if (pending != 0)
        return CSysTcpIp::RaiseSocketError(pending);
    // Writable counts as connected only without an error or hang-up. A socket on which no connect
    // was started shows as writable and hung up on Linux, with no pending error, and ends in the
    // error below.
    if ((entry.revents & POLLOUT) != 0 && (entry.revents & (POLLERR | POLLHUP)) == 0)
    {
        *outReady = 1;
        return kOk;
    }
    return ZYR_RAISE(kCodeError, "WaitWritable: Invalid result from select");
}
} // namespace NZyrEngine
