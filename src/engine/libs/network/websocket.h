#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "network/uri_container.h"
#include "network/websocket_codec.h"
#include "os/network/socket_error.h"

namespace NZyrEngine
{
// Category of the stand-in failure of wss addresses, which need the TLS client.
inline constexpr const char* kTlsError = "tls error";

// The socket side of a WebSocket peer: a non-blocking TCP socket under a CWebSocketCodec. It keeps the bytes
// waiting to be written to the socket and the payload waiting to be read by its owner, moves bytes between the two
// on each Pump, and reports a lost connection. Used by one thread; the codec's callbacks run inside its calls.
//
// Life: Open once, Pump every frame until an error, then destroy. IsOpen turns true once the handshake is over.
// wss addresses are refused by Open until the TLS client exists.
class CWebSocket
{
public:
    SocketHandle socket = kInvalidSocket;
    CWebSocketCodec wsCodec;
    // 1 once the socket's connect has completed.
    u32 connected = 0;
    CURIContainer uri;
    // Bytes waiting to be written to the socket.
    CArray<u8> sendBuffer;
    // Payload delivered by the codec, waiting to be read.
    CArray<u8> receiveBuffer;

    CWebSocket();
    // Closes the socket when it is open.
    ~CWebSocket();
    CWebSocket(const CWebSocket&) = delete;
    CWebSocket& operator=(const CWebSocket&) = delete;

    // Copies target, makes a non-blocking no-delay TCP socket, prepares the codec and starts connecting to the host
    // (a dotted address or a name) at the URI's port as it stands. A wss address fails with a "tls error" record
    // saying that TLS is not available, before any socket is made.
    ErrCode Open(const CURIContainer& target);
    // One step of socket work: until connected, checks (without waiting) whether the connect has completed and
    // starts the handshake then; afterwards writes what sendBuffer holds and reads until the socket has nothing
    // more, running the codec. A socket status other than "okay" fails with "WebSocket lost connection (%s)".
    ErrCode Pump();
    // Sends application bytes through the codec: one binary frame once the handshake is over.
    ErrCode Write(const u8* bytes, u64 size);
    // Takes up to *inOutSize bytes of received payload into dst, oldest first; *inOutSize becomes the count taken.
    ErrCode Read(u8* dst, u64* inOutSize);
    // True once the handshake has opened the connection.
    bool IsOpen() const { return wsCodec.state == CWebSocketCodec::kStateOpen; }
    // Sends an empty ping through the codec.
    ErrCode SendPing() { return wsCodec.SendPing(); }

    // Codec output: the bytes join sendBuffer.
    ErrCode OnCodecOutput(SByteView bytes);
    // Codec input: the payload joins receiveBuffer (an empty view adds nothing).
    ErrCode OnCodecInput(SByteView bytes);

private:
    ErrCode LostConnection(u32 status);
    ErrCode WritePending();
};
} // namespace NZyrEngine
