/*
 * Implements the stream connections of the broadcaster over plain TCP, TLS and WebSocket, with one
 * message framing shared by all three. An owner calls Open once, then repeats Update, Receive and
 * Flush, passing its own clock in. Outgoing bytes are appended through ReserveSend and leave in
 * Flush; incoming bytes go into the framer, whose steps alternate between OnHeader and OnMessage
 * and end in the sink. The TLS peer puts its codec between socket and framing in both directions.
 * The connecting bit in state holds back sending and receiving until Update sees the connection
 * finished.
 */
#include "tcp_broadcast/tcp_peer.h"

#include "base/byte_order.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "os/network/sys_tcp_ip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kMessageCategory = "tcpmessage";
constexpr u64 kOutgoingStep = 1024;

// Goes from the last byte to the first, so the result does not depend on the byte order of the
// machine: 10 40 00 00 00 00 00 00 in hex gives 0x4010.
u64 LoadLe64(const u8* bytes)
{
    u64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void StoreLe64(u8* out, u64 value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<u8>(value >> (8 * i));
}
} // namespace

void ReadTcpHeader(const u8* bytes, u64* outSymbol, u64* outLength)
{
    *outSymbol = LoadLe64(bytes);
    *outLength = LoadLe64(bytes + 8);
}

void WriteTcpHeader(u8* out, u64 symbol, u64 length)
{
    StoreLe64(out, symbol);
    StoreLe64(out + 8, length);
}

// Capacity grows in whole steps of 1024 bytes: 1000 bytes held and 40 asked for need 1040, so 2048
// are reserved. The returned pointer holds only until the buffer next grows or is erased from, so
// fill it at once.
u8* CTcpPeer::ReserveSend(u64 n)
{
    const size_t at = outgoing.size();
    if (outgoing.capacity() < at + n)
        outgoing.reserve((at + n + kOutgoingStep - 1) / kOutgoingStep * kOutgoingStep);
    outgoing.resize(at + n);
    return outgoing.data() + at;
}

// The ring holds 16384 + 16 = 16400 bytes. Must succeed before any bytes reach the framer, since
// it also sets the first step.
ErrCode CTcpPeer::InitFraming()
{
    if (ErrCode err = framer.buffer.Init(kTcpMaxMessageBytes + kTcpHeaderBytes))
        return err;
    framer.SetStep(SNetStreamStep::Of<&CTcpPeer::OnHeader>(this), static_cast<i64>(kTcpHeaderBytes));
    return kOk;
}

// Any state bit, connecting or closing, suppresses the keep-alive. Idle time must exceed the
// limit: exactly 30,000,000 microseconds sends nothing yet. ReserveSend is virtual, so on a TLS
// peer the header joins the plaintext and not the raw records.
void CTcpPeer::QueueKeepAliveIfIdle(u64 now)
{
    if (state != 0 || now - lastActivity <= kTcpKeepAliveMicroseconds)
        return;
    WriteTcpHeader(ReserveSend(kTcpHeaderBytes), CSymbol64::Const("keepalive").Value(), 0);
    // The keep-alive is activity too: without this every update until the flush would queue another.
    lastActivity = now;
}

// Checks the length before it becomes a step, so a payload that the ring could not hold is never
// waited for: 16384 passes, 16385 returns an error.
ErrCode CTcpPeer::OnHeader(const u8* bytes, u64*)
{
    u64 symbol = 0;
    ReadTcpHeader(bytes, &symbol, &m_pendingLength);
    if (m_pendingLength > kTcpMaxMessageBytes)
        return ZYR_RAISE(kMessageCategory,
                         "%s Rejecting peer %s for exceeding the max message size (max: %llu, msg: %llu)",
                         "CTcpBroadcaster:", name, static_cast<unsigned long long>(kTcpMaxMessageBytes),
                         static_cast<unsigned long long>(m_pendingLength));
    m_pendingSymbol = symbol;
    framer.SetStep(SNetStreamStep::Of<&CTcpPeer::OnMessage>(this), static_cast<i64>(m_pendingLength));
    return kOk;
}

// The header step is set again before the sink runs, so the framer already expects the next
// message whatever the sink does. The payload pointer leads into the receive data; a sink that
// needs it later has to copy it.
ErrCode CTcpPeer::OnMessage(const u8* bytes, u64*)
{
    framer.SetStep(SNetStreamStep::Of<&CTcpPeer::OnHeader>(this), static_cast<i64>(kTcpHeaderBytes));
    if (sink != nullptr)
        sink->OnPeerMessage(slot, m_pendingSymbol, bytes, m_pendingLength);
    return kOk;
}

CTcpSocketPeer::~CTcpSocketPeer()
{
    if (socket != kInvalidSocket)
        (void)CSysTcpIp::Close(&socket);
}

// Non-blocking mode is set before Connect so that the call need not wait for the other side. The
// connecting bit is set last; after an earlier failure the socket may already exist, and the
// destructor closes it.
ErrCode CTcpSocketPeer::Open(const CURIContainer& uri, u64 now)
{
    if (ErrCode err = CSysTcpIp::CreateSocket(&socket))
        return err;
    u16 port = 0;
    if (ErrCode err = CSysTcpIp::Bind(socket, &port))
        return err;
    if (ErrCode err = CSysTcpIp::SetNoDelay(socket, 1))
        return err;
    if (ErrCode err = CSysTcpIp::SetNonBlocking(socket, 1))
        return err;
    if (ErrCode err = InitFraming())
        return err;
    if (ErrCode err = CSysTcpIp::ResolveAddress(&address, uri.host.CStr(), uri.port))
        return err;
    char text[24];
    FormatNetAddress(text, address);
    std::snprintf(name, sizeof(name), "%s", text);
    if (ErrCode err = CSysTcpIp::Connect(socket, address))
        return err;
    state = kStateConnecting;
    lastActivity = now;
    return kOk;
}

ErrCode CTcpSocketPeer::Update(u64 now)
{
    if (IsConnecting() && !IsClosing())
    {
        int ready = 0;
        if (ErrCode err = WaitWritable(socket, 0, &ready))
            return err;
        if (ready != 0)
        {
            state &= ~kStateConnecting;
            // Idle time counts from the finished connect, not from Open, so a slow connect does
            // not bring on an early keep-alive.
            lastActivity = now;
        }
        return kOk;
    }
    QueueKeepAliveIfIdle(now);
    return kOk;
}

// Send takes the wanted count in length and returns the accepted one. With 5000 bytes waiting and
// 3000 accepted, the other 2000 move to the front and are tried again. A count of zero ends the
// loop with the rest still queued in order.
ErrCode CTcpSocketPeer::SendFront(std::vector<u8>* buffer, u32* outStatus, u64 now)
{
    while (!buffer->empty() && *outStatus == 0)
    {
        u32 length = static_cast<u32>(std::min<size_t>(buffer->size(), 1u << 30));
        if (ErrCode err = CSysTcpIp::Send(socket, buffer->data(), &length, outStatus))
            return err;
        if (length == 0)
            break;
        buffer->erase(buffer->begin(), buffer->begin() + length);
        lastActivity = now;
    }
    return kOk;
}

ErrCode CTcpSocketPeer::Flush(u32* outStatus, u64 now)
{
    *outStatus = 0;
    // Closing is not tested here, so messages queued before a close can still go out.
    if (IsConnecting())
        return kOk;
    return SendFront(&outgoing, outStatus, now);
}

ErrCode CTcpSocketPeer::Receive(u32* outStatus, u64 now)
{
    return ReceiveInto(&framer, outStatus, now);
}

// Fills the free part of the ring and lets Commit run the steps, until nothing arrives, no space
// is left or a status is set. A step's error, such as an over-long message, ends the loop and
// reaches the caller.
ErrCode CTcpSocketPeer::ReceiveInto(CNetStreamFramer* target, u32* outStatus, u64 now)
{
    *outStatus = 0;
    if (IsConnecting() || IsClosing())
        return kOk;
    while (*outStatus == 0)
    {
        u64 space = 0;
        u8* at = target->buffer.WriteSpace(&space);
        if (space == 0)
            break;
        u32 length = static_cast<u32>(std::min<u64>(space, 1u << 30));
        if (ErrCode err = CSysTcpIp::Receive(socket, at, &length, outStatus))
            return err;
        if (length == 0)
            break;
        lastActivity = now;
        if (ErrCode err = target->Commit(length))
            return err;
    }
    return kOk;
}

// Both codec outputs are bound to this object: records to send and decrypted plaintext.
CTcpTlsPeer::CTcpTlsPeer()
    : tlsCodec(SByteSink::Of<&CTcpTlsPeer::OnRecords>(this), SByteSink::Of<&CTcpTlsPeer::OnPlaintext>(this))
{
}

ErrCode CTcpTlsPeer::Open(const CURIContainer& uri, u64 now)
{
    if (ErrCode err = CTcpSocketPeer::Open(uri, now))
        return err;
    if (ErrCode err = tlsCodec.Init())
        return err;
    // The ClientHello waits in the outgoing buffer until the connect completes.
    return tlsCodec.Start();
}

// Messages and keep-alives are kept apart from outgoing, which holds only finished TLS records and
// goes to the socket as it is.
u8* CTcpTlsPeer::ReserveSend(u64 n)
{
    const size_t at = plaintext.size();
    plaintext.resize(at + n);
    return plaintext.data() + at;
}

ErrCode CTcpTlsPeer::OnRecords(SByteView bytes)
{
    outgoing.insert(outgoing.end(), bytes.data, bytes.data + bytes.size);
    return kOk;
}

ErrCode CTcpTlsPeer::OnPlaintext(SByteView bytes)
{
    // The codec signals the end of its handshake with an empty view.
    return bytes.size != 0 ? framer.Feed(bytes.data, bytes.size) : kOk;
}

ErrCode CTcpTlsPeer::Flush(u32* outStatus, u64 now)
{
    *outStatus = 0;
    if (IsConnecting())
        return kOk;
    // Until the handshake ends only its own records are sent and plaintext keeps collecting. It is
    // cleared only after the codec has taken all of it, and the resulting records leave in the
    // same flush.
    if (tlsCodec.state == CTlsCodec::kStateEstablished && !plaintext.empty())
    {
        if (ErrCode err = tlsCodec.Send(SByteView{plaintext.data(), plaintext.size()}))
            return err;
        plaintext.clear();
    }
    return SendFront(&outgoing, outStatus, now);
}

ErrCode CTcpTlsPeer::Receive(u32* outStatus, u64 now)
{
    // The records go to the codec, which feeds their plaintext to the message framing.
    return ReceiveInto(&tlsCodec.recordFramer, outStatus, now);
}

void CTcpTlsPeer::DropUnsent()
{
    outgoing.clear();
    plaintext.clear();
}

// During a handshake waiting plaintext gives false; otherwise a handshake that never ends would
// leave the peer with unsent data for good.
bool CTcpTlsPeer::HasUnsent() const
{
    // Plaintext counts only once the codec can still send it.
    return !outgoing.empty() || (!plaintext.empty() && tlsCodec.state == CTlsCodec::kStateEstablished);
}

ErrCode CTcpWebSocketPeer::Open(const CURIContainer& uri, u64 now)
{
    if (ErrCode err = InitFraming())
        return err;
    // The address lets named peers find a connection they can share.
    if (ErrCode err = CSysTcpIp::ResolveAddress(&address, uri.host.CStr(), uri.port))
        return err;
    const CString text = uri.Format();
    std::snprintf(name, sizeof(name), "%s", text.CStr());
    if (ErrCode err = webSocket.Open(uri))
        return err;
    state = kStateConnecting;
    lastActivity = now;
    return kOk;
}

ErrCode CTcpWebSocketPeer::Update(u64 now)
{
    if (IsClosing())
        return kOk;
    // Pumped before the state is looked at, because the opening handshake advances only through
    // this call while connecting.
    if (ErrCode err = webSocket.Pump())
        return err;
    if (IsConnecting())
    {
        if (webSocket.IsOpen())
        {
            state &= ~kStateConnecting;
            lastActivity = now;
        }
        return kOk;
    }
    // A WebSocket ping replaces the framed keep-alive message, so the other side's message
    // handlers see nothing of it.
    if (now - lastActivity > kTcpKeepAliveMicroseconds)
    {
        if (ErrCode err = webSocket.SendPing())
            return err;
        lastActivity = now;
    }
    return kOk;
}

ErrCode CTcpWebSocketPeer::Flush(u32* outStatus, u64 now)
{
    *outStatus = 0;
    if (IsConnecting() || outgoing.empty())
        return kOk;
    if (ErrCode err = webSocket.Write(outgoing.data(), outgoing.size()))
        return err;
    outgoing.clear();
    lastActivity = now;
    return webSocket.Pump();
}

ErrCode CTcpWebSocketPeer::Receive(u32* outStatus, u64 now)
{
    *outStatus = 0;
    if (IsConnecting() || IsClosing())
        return kOk;
    if (ErrCode err = webSocket.Pump())
        return err;
    // WebSocket message borders play no part here: the bytes run through the same framer, so
    // several framed messages in one binary message are still handed over one by one.
    for (;;)
    {
        u64 space = 0;
        u8* at = framer.buffer.WriteSpace(&space);
        if (space == 0)
            break;
        u64 length = space;
        if (ErrCode err = webSocket.Read(at, &length))
            return err;
        if (length == 0)
            break;
        lastActivity = now;
        if (ErrCode err = framer.Commit(length))
            return err;
    }
    return kOk;
}
} // namespace NZyrEngine
