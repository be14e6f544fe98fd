#pragma once

#include "base/types.h"
#include "os/network/socket_error.h"

namespace NZyrEngine
{
// Address family number of IPv4 in SNetAddress.
constexpr u16 kNetFamilyIpv4 = 2;

// An IPv4 address and a port, both in network byte order.
struct SNetIpPort
{
    u32 ip;
    u16 port;
};

// A socket address in the OS's generic 128-byte layout; bytes that the
// address does not need are zero. For IPv4: family 2, the port and the
// address in network byte order, then zeros.
struct alignas(8) SNetAddress
{
    u16 family;
    u16 port;
    u32 ip;
    u8 unused[120];

    // An IPv4 address record of an address and a port already in network order.
    static SNetAddress FromIpPort(const SNetIpPort& ipPort);
    // The IPv4 address in network byte order.
    u32 GetIp() const { return ip; }
    // The port in network byte order.
    u16 GetPort() const { return port; }
    // True when the record holds an IPv4 address.
    bool IsIpv4() const { return family == kNetFamilyIpv4; }
};
static_assert(sizeof(SNetAddress) == 128);

// The result of a socket transfer.
enum ENetStatus : u32
{
    // Done, or nothing to do now (would block, interrupted, in progress, pending).
    kNetStatusOkay = 0,
    // A receive returned 0 bytes.
    kNetStatusClosed = 1,
    kNetStatusBufferFull = 2,
    kNetStatusNetworkUnreachable = 3,
    kNetStatusNetworkReset = 4,
    kNetStatusResetByHost = 5,
    // Access denied or address not available.
    kNetStatusBadAddress = 6,
    // Connection aborted.
    kNetStatusInternalAbort = 7,
    kNetStatusHostDown = 8,
    kNetStatusNoRoute = 9,
    kNetStatusTimedOut = 10,
    kNetStatusAddressReleased = 11,
    // Any other error; it is also raised.
    kNetStatusInvalidState = 12,
};

// The fixed text of a status; codes from 12 up are "invalid state".
const char* GetNetStatusText(u32 status);
// Writes "[a.b.c.d:port]" with the port in host order into 24 characters.
void FormatNetAddress(char (&out)[24], const SNetAddress& address);

// The datagram layer under the peer-to-peer message transport: non-blocking
// IPv4 UDP sockets, host-name resolution and address texts. Sockets are used
// by one thread at a time; Startup and Shutdown run on the main thread.
class CSysNet
{
public:
    // Counts a user of the socket layer; 0 on success.
    static ErrCode Startup();
    // Releases a user of the socket layer; more releases than users are ignored.
    static void Shutdown();
    // True while Startup calls outnumber Shutdown calls.
    static bool IsStarted();

    // Makes an IPv4 UDP socket; a send buffer size in bytes other than 0 or -1 is applied. kInvalidSocket on failure.
    static SocketHandle CreateUdpSocket(i32 sendBufferSize);
    // Makes the socket non-blocking, applies a receive buffer size in bytes other than 0 or -1 and binds it to every
    // local IPv4 address at *inOutPort (host order; 0 lets the OS choose), then writes the bound port; 1 or 0.
    static int BindUdpSocket(SocketHandle socket, u16* inOutPort, i32 receiveBufferSize);
    // Closes a socket; kInvalidSocket is ignored.
    static void CloseSocket(SocketHandle socket);

    // Writes the first IPv4 address of a host name (numeric or looked up) at a port in host order; all zeros on
    // failure. The empty name stands for the local machine.
    static void ResolveAddress(SNetAddress* outAddress, const char* hostName, u16 port);
    // Writes the local machine's first IPv4 address at a port in host order; all zeros on failure.
    static void GetLocalAddress(SNetAddress* outAddress, u16 port);

    // Sends one datagram of *inOutLength bytes; on return the bytes sent, and the status of the transfer.
    static ErrCode SendTo(SocketHandle socket, const SNetAddress& address, const void* data, u32* inOutLength,
                          u32* outStatus);
    // Receives one datagram into a buffer of *inOutLength bytes; on return the bytes received, the sender and the
    // status (1 for an empty datagram). A datagram longer than the buffer is an error.
    static ErrCode ReceiveFrom(SocketHandle socket, SNetAddress* outAddress, void* buffer, u32* inOutLength,
                               u32* outStatus);

    // Asks the OS to queue an unreachable report (ICMP error) for each datagram that could not be delivered, and to
    // fail the next transfer once with its status; true when the socket accepted it.
    static bool EnableUnreachableReports(SocketHandle socket);
    // Takes the oldest queued unreachable report: true with the undelivered datagram's destination (all zeros when
    // the OS gave none); false when none is queued.
    static bool ReadUnreachableReport(SocketHandle socket, SNetAddress* outAddress);

    // Writes "[host:port]" into capacity bytes; the host is looked up by name unless numericHost is set.
    static void AddressToText(const SNetAddress& address, char* out, u64 capacity, bool numericHost);
    // Writes the dotted IPv4 text of an address.
    static void IpToText(const SNetAddress& address, char (&out)[16]);
    // True when the machine has a network connection other than loopback.
    static bool IsInternetConnected();
};
} // namespace NZyrEngine
