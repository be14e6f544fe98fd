/*
 * Takes a codec from construction through Init and Start to sending application data, and handles
 * alerts in both directions. Init allocates the two framer rings and the plaintext block, Start
 * triggers the ClientHello, and Send cuts the caller's bytes into records once the state is
 * established. Errors leave through Fail or FailWith, which send a fatal alert before handing a
 * code back; m_sendingAlert links them to SendAlert so that a failing alert does not cause
 * another.
 */
#include "network/tls_codec.h"

#include "containers/date_time.h"
#include "containers/error.h"

#include <cstdarg>
#include <cstring>
#include <openssl/crypto.h>

namespace NZyrEngine
{
namespace
{
struct SAlertName
{
    u8 description;
    const char* name;
};
// Covers more descriptions than ETlsAlertDescription, such as 42 and 48, because a peer may send
// them. The search is linear, so the order is free.
constexpr SAlertName kAlertNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown ca"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {110, "unsupported extension"},
};

// Overwrites and frees a block that held key material.
void WipeBlock(CMemBlock* block)
{
    // The wipe has to come before Release, after which the memory is no longer ours to write.
    if (block->HasStorage())
        OPENSSL_cleanse(block->mem, block->size);
    block->Release();
}
} // namespace

// The result is never null and is a string literal, so nobody frees it: 40 gives "handshake
// failure", 41 gives "unknown".
const char* TlsAlertName(u8 description)
{
    for (const SAlertName& entry : kAlertNames)
        if (entry.description == description)
            return entry.name;
    return "unknown";
}

CTlsCodec::CTlsCodec(SByteSink send, SByteSink receive)
    : sendSink(send), receiveSink(receive), m_pinned(TlsBuiltInCertificate())
{
}

// OnFinished has already wiped the master secret and key block of a completed handshake; this also
// covers one that stopped halfway.
CTlsCodec::~CTlsCodec()
{
    OPENSSL_cleanse(masterSecret, sizeof(masterSecret));
    WipeBlock(&keyBlock);
    WipeBlock(&m_plain);
    if (handshakeCache.Count() != 0)
        OPENSSL_cleanse(handshakeCache.Data(), handshakeCache.Count());
}

ErrCode CTlsCodec::Fail(const char* file, int line, u8 description, const char* format, ...)
{
    if (m_sendingAlert == 0)
    {
        // A failed alert is only reported, so the caller still receives the original failure.
        const ErrCode alertErr = SendAlert(kTlsAlertFatal, description);
        if (alertErr != kOk)
            ReportError(alertErr);
    }
    va_list args;
    va_start(args, format);
    const ErrCode code = RaiseErrorV(file, line, kTlsError, format, args);
    va_end(args);
    return code;
}

ErrCode CTlsCodec::FailWith(u8 description, ErrCode code)
{
    if (m_sendingAlert == 0)
    {
        const ErrCode alertErr = SendAlert(kTlsAlertFatal, description);
        if (alertErr != kOk)
            ReportError(alertErr);
    }
    return code;
}

u32 CTlsCodec::UnixTime()
{
    if (entropy.unixTime != nullptr)
        return entropy.unixTime(entropy.timeContext);
    return static_cast<u32>(GetUnixTime32());
}

ErrCode CTlsCodec::Init()
{
    // The state changes only after all three allocations succeed, so a failed Init leaves state 0.
    if (state != kStateUninitialized)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "codec already initialized");
    if (ErrCode err = handshakeFramer.buffer.Init(kTlsRingBytes))
        return err;
    if (ErrCode err = recordFramer.buffer.Init(kTlsRingBytes))
    {
        handshakeFramer.buffer.Release();
        return err;
    }
    m_plain.Reset(kTlsRingBytes);
    if (!m_plain.HasStorage())
    {
        handshakeFramer.buffer.Release();
        recordFramer.buffer.Release();
        return ZYR_RAISE("allocation failure", "failed to allocate %tu bytes for tls records",
                         static_cast<size_t>(kTlsRingBytes));
    }
    state = kStateInitialized;
    // A step of 0 bytes lets Start run OnStart with no input, while the record step waits for the
    // 5 bytes of a record header.
    handshakeFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnStart>(this), 0);
    recordFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnRecordHeader>(this), 5);
    handshakeState = kHsIdle;
    return kOk;
}

ErrCode CTlsCodec::Start()
{
    if (state == kStateUninitialized)
        return ZYR_RAISE(kCodeError, "codec not initialized");
    if (state != kStateInitialized)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "codec already started");
    return handshakeFramer.Feed(nullptr, 0);
}

ErrCode CTlsCodec::OnStart(const u8*, u64*)
{
    // Set before the hello goes out, so Start cannot be repeated even when the send fails.
    state = kStateHandshaking;
    if (ErrCode err = SendClientHello())
        return err;
    handshakeFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnHandshakeHeader>(this), 4);
    handshakeState = kHsHelloSent;
    return kOk;
}

ErrCode CTlsCodec::Send(SByteView data)
{
    switch (state)
    {
    case kStateUninitialized:
        return sendSink(data);
    case kStateInitialized:
        return ZYR_RAISE(kCodeError, "codec not started");
    case kStateHandshaking:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "codec handshake not complete");
    default:
        break;
    }
    // 40,000 bytes leave as records of 16,384, 16,384 and 7,232; empty data makes no record. When
    // a piece fails, the earlier ones have already been sent.
    for (u64 at = 0; at < data.size;)
    {
        const u64 piece = data.size - at < kTlsMaxPlaintext ? data.size - at : kTlsMaxPlaintext;
        if (ErrCode err = SendRecord(kTlsApplicationData, SByteView{data.data + at, piece}))
            return err;
        at += piece;
    }
    return kOk;
}

ErrCode CTlsCodec::SendAlert(u8 level, u8 description)
{
    u8 bytes[2];
    m_sendingAlert = 1;
    ErrCode err = TlsWriteFixed("alert send", STlsAlert{level, description}, bytes, sizeof(bytes));
    // The error is kept rather than returned at once, so that the flag below is cleared on both
    // paths.
    if (err == kOk)
        err = SendRecord(kTlsAlertRecord, SByteView{bytes, sizeof(bytes)});
    m_sendingAlert = 0;
    return err;
}

ErrCode CTlsCodec::OnAlert(SByteView plaintext)
{
    STlsAlert alert;
    if (ErrCode err = TlsReadStruct("alert recv", plaintext, &alert))
        return FailWith(kTlsAlertDecodeError, err);
    const char* name = TlsAlertName(alert.description);
    if (alert.level == kTlsAlertWarning)
        return kOk;
    if (alert.level == kTlsAlertFatal)
        return ZYR_RAISE(kTlsError, "tls fatal error alert: %s (%hhu)", name, alert.description);
    // Reached for a level other than 1 or 2, for example 3.
    return ZYR_TLS_FAIL(kTlsAlertDecodeError, "tls alert with invalid level %hhu and description %s (%hhu)",
                        alert.level, name, alert.description);
}
} // namespace NZyrEngine
