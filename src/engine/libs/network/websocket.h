#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "network/tls_codec.h"
#include "network/uri_container.h"
#include "network/websocket_codec.h"
#include "os/network/socket_error.h"

namespace NZyrEngine
{
// The socket side of a WebSocket peer: a non-blocking TCP socket under a CWebSocketCodec, with a CTlsCodec between
// the two for wss addresses. It keeps the bytes
// waiting to be written to the socket and the payload waiting to be read by its owner, moves bytes between the two
// on each Pump, and reports a lost connection. Used by one thread; the codec's callbacks run inside its calls.
//
// Life: Open once, Pump every frame until an error, then destroy. IsOpen turns true once the WebSocket handshake
// is over; for wss it runs only after the TLS handshake has completed.
class CWebSocket
{
public:
    SocketHandle socket = kInvalidSocket;
    CWebSocketCodec wsCodec;
    // Used only for wss: the socket carries its records, and the WebSocket codec runs over its plaintext.
    CTlsCodec tlsCodec;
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

    // Copies target, makes a non-blocking no-delay TCP socket, prepares the codecs (the TLS codec too for wss) and
    // starts connecting to the host (a dotted address or a name) at the URI's port as it stands.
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

    // WebSocket codec output: through the TLS codec for wss, else the bytes join sendBuffer.
    ErrCode OnCodecOutput(SByteView bytes);
    // TLS codec output: the records join sendBuffer.
    ErrCode OnTlsOutput(SByteView bytes);
    // TLS codec input: the plaintext (or the empty view of a completed handshake) goes to the WebSocket codec.
    ErrCode OnTlsInput(SByteView bytes);
    // Codec input: the payload joins receiveBuffer (an empty view adds nothing).
    ErrCode OnCodecInput(SByteView bytes);

private:
    bool IsSecure() const { return uri.kind == kUriKindWss; }
    ErrCode LostConnection(u32 status);
    ErrCode WritePending();
};
} // namespace NZyrEngine
