#pragma once

#include "base/types.h"
#include "network/net_stream_buffer.h"
#include "network/tls_codec.h"
#include "network/uri_container.h"
#include "network/websocket.h"
#include "os/network/sys_net.h"

#include <vector>

namespace NZyrEngine
{
// Framing of every stream connection: [u64 message symbol][u64 payload length][payload], little-endian.
constexpr u64 kTcpHeaderBytes = 16;
// Largest payload a receiver accepts; a sender queues only messages whose header and payload fit in it.
constexpr u64 kTcpMaxMessageBytes = 16384;
// Idle time after which a connected peer sends a keep-alive, in microseconds.
constexpr u64 kTcpKeepAliveMicroseconds = 30000000;

// Counters of one peer (or of local delivery, or of all peers together).
struct STcpPeerStats
{
    u64 messagesSent = 0;
    u64 payloadBytesSent = 0;
    u64 bytesSent = 0;
    u64 messagesReceived = 0;
    u64 payloadBytesReceived = 0;
    u64 bytesReceived = 0;
};

// What a peer hands its owner: every framed message it receives.
class ITcpMessageSink
{
public:
    // One whole message from the peer in slot.
    virtual void OnPeerMessage(u32 slot, u64 symbol, const u8* payload, u64 length) = 0;

protected:
    ~ITcpMessageSink() = default;
};

// One stream connection of the TCP broadcaster. It keeps the framed messages waiting to be sent and parses the
// received bytes with a CNetStreamFramer: a 16-byte header step, then a step for header and payload together.
// States: connecting (after Open) -> connected -> closing (set by the owner). Status words are those of the
// socket layer: 0 nothing to report, anything else means the connection is gone.
class CTcpPeer
{
public:
    static constexpr u32 kStateConnecting = 1u << 0;
    static constexpr u32 kStateClosing = 1u << 1;

    ITcpMessageSink* sink = nullptr;
    SNetAddress address{};
    char name[128] = "[UNINITIALIZED]";
    // Framed messages waiting to be sent.
    std::vector<u8> outgoing;
    CNetStreamFramer framer;
    // Microseconds of the broadcaster's clock at the last completed connect, send or receive.
    u64 lastActivity = 0;
    u32 state = 0;
    u32 slot = 0;
    // The URI scheme kind the peer was opened with.
    u16 kind = kUriKindNone;
    STcpPeerStats stats;

    virtual ~CTcpPeer() = default;
    // Completes a pending connect and queues keep-alives; now in microseconds.
    virtual ErrCode Update(u64 now) = 0;
    // Starts connecting to the URI's host and port.
    virtual ErrCode Open(const CURIContainer& uri, u64 now) = 0;
    // Room for n more bytes at the end of the data waiting to be sent.
    virtual u8* ReserveSend(u64 n);
    // Sends what is waiting, as far as the connection takes it.
    virtual ErrCode Flush(u32* outStatus, u64 now) = 0;
    // Takes what has arrived and hands every whole message to the sink.
    virtual ErrCode Receive(u32* outStatus, u64 now) = 0;
    // Drops everything not yet sent.
    virtual void DropUnsent() { outgoing.clear(); }
    // True while bytes wait to be sent.
    virtual bool HasUnsent() const { return !outgoing.empty(); }

    bool IsConnecting() const { return (state & kStateConnecting) != 0; }
    bool IsClosing() const { return (state & kStateClosing) != 0; }

    // Sets up the receive ring and the header step.
    ErrCode InitFraming();

protected:
    // Appends a keep-alive when connected and idle for longer than the keep-alive time.
    void QueueKeepAliveIfIdle(u64 now);

private:
    ErrCode OnHeader(const u8* bytes, u64* inOutCount);
    ErrCode OnMessage(const u8* bytes, u64* inOutCount);
    u64 m_pendingSymbol = 0;
    u64 m_pendingLength = 0;
};

// A plain TCP connection.
class CTcpSocketPeer : public CTcpPeer
{
public:
    SocketHandle socket = kInvalidSocket;

    ~CTcpSocketPeer() override;
    ErrCode Update(u64 now) override;
    ErrCode Open(const CURIContainer& uri, u64 now) override;
    ErrCode Flush(u32* outStatus, u64 now) override;
    ErrCode Receive(u32* outStatus, u64 now) override;

protected:
    // Receives from the socket into a framer's ring while data arrives, running its steps.
    ErrCode ReceiveInto(CNetStreamFramer* target, u32* outStatus, u64 now);
    // Sends bytes from the front of buffer until it is empty or the socket would block.
    ErrCode SendFront(std::vector<u8>* buffer, u32* outStatus, u64 now);
};

// A TLS connection over TCP: messages wait as plaintext until the handshake is over, then go out as TLS records
// through the codec; received records are decrypted by the codec and their plaintext framed as on plain TCP.
class CTcpTlsPeer : public CTcpSocketPeer
{
public:
    CTlsCodec tlsCodec;
    // Framed messages waiting for the handshake to end.
    std::vector<u8> plaintext;

    CTcpTlsPeer();
    ErrCode Open(const CURIContainer& uri, u64 now) override;
    u8* ReserveSend(u64 n) override;
    ErrCode Flush(u32* outStatus, u64 now) override;
    ErrCode Receive(u32* outStatus, u64 now) override;
    void DropUnsent() override;
    bool HasUnsent() const override;

private:
    ErrCode OnRecords(SByteView bytes);
    ErrCode OnPlaintext(SByteView bytes);
};

// A WebSocket connection (ws or wss): each flush goes out as one binary message.
class CTcpWebSocketPeer : public CTcpPeer
{
public:
    CWebSocket webSocket;

    ErrCode Update(u64 now) override;
    ErrCode Open(const CURIContainer& uri, u64 now) override;
    ErrCode Flush(u32* outStatus, u64 now) override;
    ErrCode Receive(u32* outStatus, u64 now) override;
};

// Reads the header of a framed message: the symbol and the payload length.
void ReadTcpHeader(const u8* bytes, u64* outSymbol, u64* outLength);
// Writes the header of a framed message.
void WriteTcpHeader(u8* out, u64 symbol, u64 length);
} // namespace NZyrEngine
