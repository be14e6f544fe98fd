#pragma once

// Building and sending whole handshake messages; included at the end of tls_codec.h.

#include "io/mem_stream.h"
#include "network/tls_codec.h"

namespace NZyrEngine
{
template <class T> ErrCode CTlsCodec::SendHandshakeMessage(u8 msgtype, T& body)
{
    u64 bodySize = 0;
    if (ErrCode err = TlsComputeSize(body, &bodySize))
        return FailWith(kTlsAlertInternalError, err);
    STlsHandshakeHeader header{msgtype, static_cast<u32>(bodySize)};
    const u64 total = bodySize + 4;

    // Every message but a hello request is written straight into its place in the handshake cache and sent from
    // there; a hello request goes through a block of its own.
    CByteBuffer temporary;
    u8* place = nullptr;
    if (msgtype != kTlsHelloRequest)
    {
        if (ErrCode err = ReserveCache(total, &place))
            return err;
    }
    else
    {
        if (!temporary.Resize(total))
            return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to allocate %tu bytes for a handshake message",
                                static_cast<size_t>(total));
        place = temporary.data;
    }

    CMemStream stream;
    stream.Bind(place, total, false);
    CTlsStreamInspectorWrite writer(stream);
    if (ErrCode err = TlsInspect(writer, header))
        return FailWith(kTlsAlertInternalError, err);
    if (ErrCode err = TlsInspect(writer, body))
        return FailWith(kTlsAlertInternalError, err);

    for (u64 at = 0; at < total;)
    {
        const u64 piece = total - at < kTlsMaxPlaintext ? total - at : kTlsMaxPlaintext;
        if (ErrCode err = SendRecord(kTlsHandshakeRecord, SByteView{place + at, piece}))
            return err;
        at += piece;
    }
    return kOk;
}
} // namespace NZyrEngine
