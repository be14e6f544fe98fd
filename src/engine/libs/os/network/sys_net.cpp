/*
 * Runs IPv4 UDP sockets on the Linux socket calls and reports transfer results as ENetStatus
 * codes. A socket is made by CreateUdpSocket, becomes non-blocking and gets its port in
 * BindUdpSocket, and then serves SendTo and ReceiveFrom; each call turns the handle back into a
 * descriptor. A failed transfer goes from errno to a Winsock number, then to a status, and
 * FinishFailedTransfer raises it only when no status fits. SNetAddress shares the byte layout of
 * the OS address, so records are copied across without conversion. The atomic user count is the
 * one piece of shared state, and the socket calls do not consult it.
 */
#include "os/network/sys_net.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Users of the socket layer: Startup calls not yet matched by Shutdown.
std::atomic<i32> s_startupCount{0};

// Status of a failed send, or -1 when the error is raised.
i32 SendErrorStatus(int error)
{
    // Would block, which a full send buffer causes on a non-blocking socket, counts as okay. The
    // sender can tell that nothing went out only by the returned length of 0.
    switch (error)
    {
    case kWsaEIntr:
    case kWsaEWouldBlock:
    case kWsaEInProgress:
        return kNetStatusOkay;
    // Also reached without a system call: SendTo itself reports address not available for a zero
    // address or port.
    case kWsaEAcces:
    case kWsaEAddrNotAvail:
        return kNetStatusBadAddress;
    case kWsaENetUnreach:
        return kNetStatusNetworkUnreachable;
    case kWsaENetReset:
        return kNetStatusNetworkReset;
    case kWsaEConnReset:
        return kNetStatusResetByHost;
    case kWsaENoBufs:
        return kNetStatusBufferFull;
    case kWsaETimedOut:
        return kNetStatusTimedOut;
    case kWsaEHostUnreach:
        return kNetStatusNoRoute;
    case kWsaEConnRefused:
        // A pending unreachable report of an earlier datagram (error queue on).
        return kNetStatusResetByHost;
    default:
        return -1;
    }
}

// Status of a failed receive, or -1 when the error is raised.
i32 ReceiveErrorStatus(int error)
{
    // Would block is the normal result of polling an empty socket, so it must not be raised. A
    // datagram too long for the buffer (10040) has no case here and ends in the default, which
    // raises it.
    switch (error)
    {
    case kWsaEIntr:
    case kWsaEWouldBlock:
    case kWsaEInProgress:
        return kNetStatusOkay;
    case kWsaENetReset:
        return kNetStatusNetworkReset;
    case kWsaEConnReset:
        return kNetStatusResetByHost;
    case kWsaETimedOut:
        return kNetStatusTimedOut;
    // Pending unreachable reports of earlier sends (error queue on); the reports themselves are read with
    // ReadUnreachableReport.
    case kWsaEConnRefused:
        return kNetStatusResetByHost;
    case kWsaEHostUnreach:
        return kNetStatusNoRoute;
    case kWsaENetUnreach:
        return kNetStatusNetworkUnreachable;
    default:
        return -1;
    }
}

// The number is logged in hexadecimal, so 10040 appears as 0x00002738.
ErrCode RaiseDatagramError(int error)
{
    char text[kSocketErrorTextCapacity];
    GetSocketErrorText(error, text);
    return ZYR_RAISE(kWinsockError, "Winsock Error 0x%08X:\n\t'%s'", static_cast<unsigned>(error), text);
}

// Sets the status of a failed transfer; raises the errors that have no status of their own.
ErrCode FinishFailedTransfer(int error, i32 status, u32* outStatus)
{
    // A failure that has a status still returns kOk, so callers must look at the status as well as
    // the returned code. A negative status means the error is raised and marked as invalid state.
    if (status >= 0)
    {
        *outStatus = static_cast<u32>(status);
        return kOk;
    }
    *outStatus = kNetStatusInvalidState;
    return RaiseDatagramError(error);
}

// Byte length of the OS address in a record.
socklen_t AddressLength(const sockaddr_storage& address)
{
    // getnameinfo expects a length that fits the family. An unknown family, such as 0 in a zeroed
    // record, gets the full storage size.
    if (address.ss_family == AF_INET)
        return sizeof(sockaddr_in);
    if (address.ss_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return sizeof(sockaddr_storage);
}

// Copies the first IPv4 result of a lookup; false when there is none.
bool TakeFirstIpv4(const addrinfo* results, SNetAddress* outAddress)
{
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next)
    {
        // The length test guarantees that the fixed-size copy below stays within the result's
        // address.
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in) || entry->ai_addr == nullptr)
            continue;
        // Writes just the first 16 bytes of the 128-byte record, so callers must zero the record
        // beforehand to keep the unused bytes zero.
        MemCopy(outAddress, entry->ai_addr, sizeof(sockaddr_in));
        return true;
    }
    return false;
}

// Looks a host up for UDP at a port; null host asks for the loopback address.
bool LookUpDatagramHost(SNetAddress* outAddress, const char* hostName, const char* portText)
{
    // The hints limit the answer to IPv4 UDP entries. Because the passive flag is not set, a null
    // host resolves to loopback and not to the any-address.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(hostName, portText, &hints, &results) != 0)
        return false;
    // The address is copied out before the list is freed, so nothing in the record points into the
    // resolver's memory.
    bool found = TakeFirstIpv4(results, outAddress);
    ::freeaddrinfo(results);
    return found;
}
} // namespace

SNetAddress SNetAddress::FromIpPort(const SNetIpPort& ipPort)
{
    // Clearing the whole record first makes two records of the same endpoint equal byte for byte.
    // Address and port are copied unswapped, as both sides use network order.
    SNetAddress address = {};
    address.family = kNetFamilyIpv4;
    address.port = ipPort.port;
    address.ip = ipPort.ip;
    return address;
}

const char* GetNetStatusText(u32 status)
{
    // Indexed by ENetStatus, so the order must follow the enum from 0 to 11. Status 12 and higher
    // fall through to the text below.
    static const char* const kTexts[] = {"okay",          "closed",           "buffer full", "network unreachable",
                                         "network reset", "reset by host",    "bad address", "internal abort",
                                         "host is down",  "no route to host", "timed out",   "ip address was released"};
    if (status < sizeof(kTexts) / sizeof(kTexts[0]))
        return kTexts[status];
    return "invalid state";
}

void FormatNetAddress(char (&out)[24], const SNetAddress& address)
{
    char ip[16];
    CSysNet::IpToText(address, ip);
    FormatString(out, sizeof(out), "[%s:%d]", ip, static_cast<int>(ntohs(address.port)));
}

ErrCode CSysNet::Startup()
{
    // Linux sockets need no library start; only the users are counted.
    s_startupCount.fetch_add(1);
    return kOk;
}

void CSysNet::Shutdown()
{
    // A plain decrement could take the count below zero on an unmatched call. A failed exchange
    // reloads count, so the test for a positive value is repeated before each new attempt.
    i32 count = s_startupCount.load();
    while (count > 0 && !s_startupCount.compare_exchange_weak(count, count - 1))
    {
    }
}

bool CSysNet::IsStarted()
{
    return s_startupCount.load() > 0;
}

SocketHandle CSysNet::CreateUdpSocket(i32 sendBufferSize)
{
    // The close-on-exec flag keeps the descriptor from leaking into programs that the process
    // starts. The socket is still blocking until BindUdpSocket changes it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return kInvalidSocket;
    // The size is only a request: the result is ignored, and on failure the socket keeps the
    // system's default buffer.
    if (sendBufferSize != 0 && sendBufferSize != -1)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize));
    return static_cast<SocketHandle>(fd);
}

// Returns 0 at the first step that fails, leaving *inOutPort unchanged and the socket open, so
// closing it remains the caller's job. Changes already made, such as the non-blocking mode, stay
// in place.
int CSysNet::BindUdpSocket(SocketHandle socket, u16* inOutPort, i32 receiveBufferSize)
{
    int fd = SocketDescriptor(socket);
    if (fd < 0 || inOutPort == nullptr)
        return 0;
    // The current flags are read first so that adding O_NONBLOCK does not clear the others.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return 0;
    if (receiveBufferSize != 0 && receiveBufferSize != -1)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize));

    // A port has at most 5 digits, so 8 bytes hold it with the terminator.
    char portText[8];
    FormatString(portText, sizeof(portText), "%u", static_cast<unsigned>(*inOutPort));
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(nullptr, portText, &hints, &results) != 0)
        return 0;
    SNetAddress local = {};
    bool found = TakeFirstIpv4(results, &local);
    ::freeaddrinfo(results);
    if (!found)
        return 0;

    sockaddr_in bindAddress = {};
    MemCopy(&bindAddress, &local, sizeof(bindAddress));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0)
        return 0;
    // Asks the OS for the port actually bound. This matters when the caller passed 0: if the OS
    // picked 40000, *inOutPort becomes 40000 in host order.
    sockaddr_in bound = {};
    socklen_t boundLength = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return 0;
    *inOutPort = ntohs(bound.sin_port);
    return 1;
}

void CSysNet::CloseSocket(SocketHandle socket)
{
    int fd = SocketDescriptor(socket);
    // Descriptor 0 is valid, hence the test for >= 0. The caller's handle is not changed and must
    // not be used again, since the OS may give the same number to a newly opened file.
    if (fd >= 0)
        ::close(fd);
}

void CSysNet::ResolveAddress(SNetAddress* outAddress, const char* hostName, u16 port)
{
    *outAddress = {};
    // The record has already been zeroed, so a null name leaves the all-zero failure value.
    if (hostName == nullptr)
        return;
    char portText[8];
    FormatString(portText, sizeof(portText), "%u", static_cast<unsigned>(port));
    // A given name has no fallback: if its lookup fails, the result is zeros and never the local
    // machine. The lookup may block while a name server is asked.
    if (hostName[0] != '\0')
    {
        if (!LookUpDatagramHost(outAddress, hostName, portText))
            *outAddress = {};
        return;
    }
    // The local machine: its own host name first, else the loopback address.
    char machine[256] = {};
    // One byte is held back because gethostname may leave a cut name unterminated; the zeroed last
    // byte then ends it.
    if (::gethostname(machine, sizeof(machine) - 1) == 0 && machine[0] != '\0' &&
        LookUpDatagramHost(outAddress, machine, portText))
        return;
    if (!LookUpDatagramHost(outAddress, nullptr, portText))
        *outAddress = {};
}

void CSysNet::GetLocalAddress(SNetAddress* outAddress, u16 port)
{
    ResolveAddress(outAddress, "", port);
}

ErrCode CSysNet::SendTo(SocketHandle socket, const SNetAddress& address, const void* data, u32* inOutLength,
                        u32* outStatus)
{
    // The length is both input and output, so it is saved before being cleared. Every failing path
    // then reports 0 bytes sent.
    u32 length = *inOutLength;
    *inOutLength = 0;
    *outStatus = kNetStatusOkay;
    int fd = SocketDescriptor(socket);
    int error = 0;
    // These checks choose an error before any system call. A target port of 0, for example,
    // becomes 10049, then kNetStatusBadAddress, and the call returns kOk. Comparing with 0 needs
    // no byte swap.
    if (fd < 0)
        error = kWsaENotSock;
    else if (!address.IsIpv4())
        error = kWsaEAfNoSupport;
    else if (address.ip == 0 || address.port == 0)
        error = kWsaEAddrNotAvail; // Linux would deliver these to the local machine.
    if (error == 0)
    {
        sockaddr_in target = {};
        MemCopy(&target, &address, sizeof(target));
        ssize_t sent =
            ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
        // A result of 0 is a success too, namely an empty datagram that was sent.
        if (sent >= 0)
        {
            *inOutLength = static_cast<u32>(sent);
            return kOk;
        }
        // Read straight after the failed call, before anything else can change errno.
        error = GetLastSocketError();
    }
    return FinishFailedTransfer(error, SendErrorStatus(error), outStatus);
}

ErrCode CSysNet::ReceiveFrom(SocketHandle socket, SNetAddress* outAddress, void* buffer, u32* inOutLength,
                             u32* outStatus)
{
    *outAddress = {};
    u32 capacity = *inOutLength;
    *inOutLength = 0;
    *outStatus = kNetStatusOkay;
    int fd = SocketDescriptor(socket);
    // Preset for a handle that names no descriptor. That error has no receive status, so it is
    // raised.
    int error = kWsaENotSock;
    if (fd >= 0)
    {
        sockaddr_storage source = {};
        socklen_t sourceLength = sizeof(source);
        // MSG_TRUNC makes the call return the datagram's whole length, so that a cut datagram is noticed.
        ssize_t received =
            ::recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // With a 1200-byte buffer and a 1400-byte datagram, received is 1400, so the test fails
        // and error 10040 is raised. The length stays 0 and the sender stays zeroed, although the
        // buffer already holds the first 1200 bytes.
        if (received >= 0 && static_cast<u64>(received) <= capacity)
        {
            // The OS may report a longer address than it stored, so the copy is limited to the
            // size of source. Bytes beyond a shorter address keep the zeros set at the start.
            MemCopy(outAddress, &source, sourceLength <= sizeof(source) ? sourceLength : sizeof(source));
            *inOutLength = static_cast<u32>(received);
            *outStatus = received == 0 ? kNetStatusClosed : kNetStatusOkay;
            return kOk;
        }
        error = received >= 0 ? kWsaEMsgSize : GetLastSocketError();
    }
    // When no datagram is waiting, the caller gets kOk, kNetStatusOkay and length 0. An empty
    // datagram also has length 0 but carries kNetStatusClosed, so the status tells the two apart.
    return FinishFailedTransfer(error, ReceiveErrorStatus(error), outStatus);
}

bool CSysNet::EnableUnreachableReports(SocketHandle socket)
{
    int fd = SocketDescriptor(socket);
    int on = 1;
    // With IP_RECVERR on, ICMP errors for earlier datagrams are queued on the socket. They also
    // surface as errors of later transfers, which is why both status functions have a case for
    // connection refused.
    return fd >= 0 && ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0;
}

bool CSysNet::ReadUnreachableReport(SocketHandle socket, SNetAddress* outAddress)
{
    *outAddress = {};
    int fd = SocketDescriptor(socket);
    if (fd < 0)
        return false;
    // The queued error carries the original datagram's destination as its message name.
    sockaddr_storage target = {};
    // Receives the start of the undelivered datagram, which may be cut and is not examined. The
    // control buffer likewise only gives the OS room for its error details.
    u8 payload[64];
    alignas(cmsghdr) u8 control[512];
    iovec io = {payload, sizeof(payload)};
    msghdr message = {};
    message.msg_name = &target;
    message.msg_namelen = sizeof(target);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_DONTWAIT makes an empty queue return at once, even on a socket that is still blocking.
    // Any other failure also ends in false.
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    // True is returned even when no IPv4 destination came with the report, so a caller emptying
    // the queue in a loop does not stop early; the address then stays zeroed.
    if (message.msg_namelen >= sizeof(sockaddr_in) && target.ss_family == AF_INET)
        MemCopy(outAddress, &target, sizeof(sockaddr_in));
    return true;
}

void CSysNet::AddressToText(const SNetAddress& address, char* out, u64 capacity, bool numericHost)
{
    if (out == nullptr || capacity == 0)
        return;
    sockaddr_storage os = {};
    MemCopy(&os, &address, sizeof(os));
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // Without the numeric host flag this may ask a name server and block. The port is written as
    // digits in either case.
    int flags = NI_NUMERICSERV | (numericHost ? NI_NUMERICHOST : 0);
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&os), AddressLength(os), host, sizeof(host), service,
                      sizeof(service), flags) != 0)
    {
        // The buffers' contents are not dependable after a failure, so both are emptied and the
        // text becomes "[:]".
        host[0] = '\0';
        service[0] = '\0';
    }
    // The host is cut so that the brackets, the colon, the port and the terminator still fit.
    u64 portLength = StrLengthN(service, sizeof(service));
    // The 4 covers two brackets, the colon and the terminator. With capacity 24 and port "27015",
    // 24 - 5 - 4 leaves 15 characters for the host. Comparing first prevents the unsigned
    // subtraction from wrapping; a smaller capacity leaves no room for the host.
    u64 hostRoom = capacity > portLength + 4 ? capacity - portLength - 4 : 0;
    // hostRoom may exceed the array when the caller's buffer is large, so the cut is made only
    // inside it.
    if (hostRoom < sizeof(host))
        host[hostRoom] = '\0';
    FormatString(out, capacity, "[%s:%s]", host, service);
}

void CSysNet::IpToText(const SNetAddress& address, char (&out)[16])
{
    in_addr ip = {};
    ip.s_addr = address.ip;
    if (::inet_ntop(AF_INET, &ip, out, sizeof(out)) == nullptr)
        CopyFixedString(out, sizeof(out), "");
}

bool CSysNet::IsInternetConnected()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return false;
    bool connected = false;
    // Judges by the state of the local interfaces alone and sends nothing. The first interface
    // that qualifies ends the loop.
    for (const ifaddrs* entry = interfaces; entry != nullptr && !connected; entry = entry->ifa_next)
    {
        // An interface without an address has a null ifa_addr, which must be skipped before its
        // family is read below.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        // Up means the interface is enabled and running means it is operational; an enabled port
        // with no cable attached typically lacks the second.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0)
            continue;
        // The list also holds link-layer entries, which do not count; an IPv4 or IPv6 address is
        // required.
        connected = entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6;
    }
    ::freeifaddrs(interfaces);
    return connected;
}
} // namespace NZyrEngine
