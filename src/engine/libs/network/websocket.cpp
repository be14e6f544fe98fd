/*
 * Connects a non-blocking socket to the WebSocket and TLS codecs through four byte sinks. Outgoing
 * bytes go from the WebSocket codec, through TLS for wss, into sendBuffer, which Pump hands to the
 * socket. Incoming bytes are received straight into a codec's ring, and the payload ends up in
 * receiveBuffer until Read takes it. Open has to come first, because it stores the uri whose kind
 * selects the plain or the TLS route in the later calls.
 */
#include "network/websocket.h"

#include "containers/error.h"
#include "os/network/sys_net.h"
#include "os/network/sys_tcp_ip.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Appends size bytes to a byte array; false when it cannot grow.
bool AppendBytes(CArray<u8>* array, const u8* bytes, u64 size)
{
    const u64 at = array->Count();
    if (!array->AppendCopies(nullptr, size))
        return false;
    std::memcpy(array->Data() + at, bytes, size);
    return true;
}
} // namespace

CWebSocket::CWebSocket()
    : wsCodec(SByteSink::Of<&CWebSocket::OnCodecOutput>(this), SByteSink::Of<&CWebSocket::OnCodecInput>(this)),
      tlsCodec(SByteSink::Of<&CWebSocket::OnTlsOutput>(this), SByteSink::Of<&CWebSocket::OnTlsInput>(this))
{
}

CWebSocket::~CWebSocket()
{
    // A socket that does not close cleanly is only worth a warning once its owner is gone.
    if (socket != kInvalidSocket)
        ReportError(CSysTcpIp::Close(&socket), kLogWarning);
}

ErrCode CWebSocket::Open(const CURIContainer& target)
{
    // Stored before anything else because IsSecure reads uri.kind, both below and in each later
    // Pump.
    uri = target;
    if (ErrCode err = CSysTcpIp::CreateSocket(&socket))
        return err;
    if (ErrCode err = CSysTcpIp::SetNoDelay(socket, 1))
        return err;
    if (ErrCode err = CSysTcpIp::SetNonBlocking(socket, 1))
        return err;
    if (IsSecure())
        if (ErrCode err = tlsCodec.Init())
            return err;
    if (ErrCode err = wsCodec.Init(uri))
        return err;
    return CSysTcpIp::ConnectByName(socket, uri.host.CStr(), uri.port);
}

ErrCode CWebSocket::Pump()
{
    if (connected == 0)
    {
        int ready = 0;
        if (ErrCode err = WaitWritable(socket, 0, &ready))
            return err;
        if (ready == 0)
            return kOk;
        // Set before the handshake starts, so later Pumps skip this branch and Start is called
        // here only once.
        connected = 1;
        if (tlsCodec.state != CTlsCodec::kStateUninitialized)
            return tlsCodec.Start();
        // The request only joins sendBuffer here; the next Pump writes it to the socket.
        return wsCodec.Start();
    }

    if (ErrCode err = WritePending())
        return err;

    // The socket's bytes go to the outermost layer. For wss that is the TLS record framer, and the
    // plaintext reaches wsCodec.framer through OnTlsInput.
    CNetStreamFramer& framer = IsSecure() ? tlsCodec.recordFramer : wsCodec.framer;
    for (;;)
    {
        u64 space = 0;
        u8* target = framer.buffer.WriteSpace(&space);
        // The codec's steps never leave its ring full without failing, so there is always room here.
        if (space == 0)
            return kOk;
        u32 count = static_cast<u32>(std::min<u64>(space, UINT32_MAX));
        u32 status = kNetStatusOkay;
        if (ErrCode err = CSysTcpIp::Receive(socket, target, &count, &status))
            return err;
        // Committed before the status is checked, so bytes counted by a Receive that also reports
        // a lost connection still reach the codec.
        if (ErrCode err = framer.Commit(count))
        {
            // What the codec queued before failing (the echo of a received close) still leaves, as far as the
            // socket takes it at once; the codec's error is the one reported.
            ErrCode flushErr = WritePending();
            ReleaseError(&flushErr);
            return err;
        }
        if (status != kNetStatusOkay)
            return LostConnection(status);
        if (count == 0)
            return kOk;
    }
}

ErrCode CWebSocket::WritePending()
{
    if (sendBuffer.IsEmpty())
        return kOk;
    u32 count = static_cast<u32>(std::min<u64>(sendBuffer.Count(), UINT32_MAX));
    u32 status = kNetStatusOkay;
    if (ErrCode err = CSysTcpIp::Send(socket, sendBuffer.Data(), &count, &status))
        return err;
    if (status != kNetStatusOkay)
        return LostConnection(status);
    // The socket may take fewer bytes than offered: with 1000 queued and 400 taken, the other 600
    // stay at the front for the next Pump, which keeps the stream in order.
    sendBuffer.RemoveAt(0, count);
    return kOk;
}

ErrCode CWebSocket::LostConnection(u32 status)
{
    return ZYR_RAISE(kCodeError, "WebSocket lost connection (%s)", GetNetStatusText(status));
}

ErrCode CWebSocket::Write(const u8* bytes, u64 size)
{
    return wsCodec.Send(SByteView{bytes, size});
}

ErrCode CWebSocket::Read(u8* dst, u64* inOutSize)
{
    // Asking for 100 bytes with 30 waiting copies 30 and sets *inOutSize to 30; with nothing
    // waiting it becomes 0 and the call still succeeds.
    const u64 n = std::min(*inOutSize, receiveBuffer.Count());
    if (n != 0)
    {
        std::memcpy(dst, receiveBuffer.Data(), n);
        receiveBuffer.RemoveAt(0, n);
    }
    *inOutSize = n;
    return kOk;
}

ErrCode CWebSocket::OnCodecOutput(SByteView bytes)
{
    if (IsSecure())
        return tlsCodec.Send(bytes);
    return OnTlsOutput(bytes);
}

ErrCode CWebSocket::OnTlsInput(SByteView bytes)
{
    // The empty view of a completed TLS handshake becomes a feed of zero bytes, the same call
    // CWebSocketCodec::Start makes, so it sets off the WebSocket handshake for wss.
    return wsCodec.framer.Feed(bytes.data, bytes.size);
}

ErrCode CWebSocket::OnTlsOutput(SByteView bytes)
{
    if (bytes.size != 0 && !AppendBytes(&sendBuffer, bytes.data, bytes.size))
        return ZYR_RAISE("allocation failure", "failed to queue %llu bytes for the websocket",
                         static_cast<unsigned long long>(bytes.size));
    return kOk;
}

ErrCode CWebSocket::OnCodecInput(SByteView bytes)
{
    if (bytes.size != 0 && !AppendBytes(&receiveBuffer, bytes.data, bytes.size))
        return ZYR_RAISE("allocation failure", "failed to keep %llu received websocket bytes",
                         static_cast<unsigned long long>(bytes.size));
    return kOk;
}
} // namespace NZyrEngine
