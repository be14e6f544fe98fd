#pragma once

#include "base/types.h"
#include "os/network/socket_error.h"
#include "os/network/sys_net.h"

namespace NZyrEngine
{
// The stream-socket layer under the TCP, TLS and WebSocket connections:
// IPv4 TCP sockets that connect without blocking. Every operation returns an
// engine error code; a failing OS call raises a "Winsock Error" record that
// names the Winsock error. Sockets are used by one thread at a time.
class CSysTcpIp
{
public:
    // Makes an IPv4 TCP socket; *outSocket is kInvalidSocket on failure.
    static ErrCode CreateSocket(SocketHandle* outSocket);
    // Binds to every local IPv4 address at *inOutPort (host order; 0 lets the OS choose), then writes the bound port.
    static ErrCode Bind(SocketHandle socket, u16* inOutPort);
    // Writes the IPv4 address of a dotted text or host name at a port in host order; a name that cannot be resolved
    // is an error and leaves the address 0.0.0.0.
    static ErrCode ResolveAddress(SNetAddress* outAddress, const char* hostName, u16 port);
    // Starts a connection; one that would complete later counts as success (see WaitWritable).
    static ErrCode Connect(SocketHandle socket, const SNetAddress& address);
    // ResolveAddress, then Connect.
    static ErrCode ConnectByName(SocketHandle socket, const char* hostName, u16 port);
    // One receive into a buffer of *inOutLength bytes; on return the bytes received and the status (1 when the
    // peer closed the connection).
    static ErrCode Receive(SocketHandle socket, void* buffer, u32* inOutLength, u32* outStatus);
    // Sends *inOutLength bytes until all are sent or the socket would block; on return the bytes sent and the status.
    static ErrCode Send(SocketHandle socket, const void* data, u32* inOutLength, u32* outStatus);
    // Switches the TCP no-delay option on (1) or off (0).
    static ErrCode SetNoDelay(SocketHandle socket, int on);
    // Switches non-blocking mode on (1) or off (0).
    static ErrCode SetNonBlocking(SocketHandle socket, int on);
    // Closes the socket and sets the variable to kInvalidSocket; kInvalidSocket is left alone.
    static ErrCode Close(SocketHandle* inOutSocket);
    // Raises a Winsock error number as a "Winsock Error" record and returns its code; 0 stays 0.
    static ErrCode RaiseSocketError(int error);
};

// Waits at most the given milliseconds until a connecting socket is writable (*outReady 1) or has failed (its
// error is raised); a time-out gives *outReady 0 and success.
ErrCode WaitWritable(SocketHandle socket, u32 milliseconds, int* outReady);
} // namespace NZyrEngine
