#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/mem_block.h"
#include "crypt/crypto_rsa.h"
#include "network/byte_view.h"
#include "network/net_stream_buffer.h"
#include "network/tls_inspectors.h"
#include "network/tls_key_schedule.h"
#include "network/tls_structures.h"

// Fails a codec operation at the calling line: ZYR_TLS_FAIL(kTlsAlertDecodeError, "bad %s", what).
#define ZYR_TLS_FAIL(description, ...) Fail(__FILE__, __LINE__, description, __VA_ARGS__)

namespace NZyrEngine
{
// Bytes of each of the codec's rings: the largest record fragment and the largest handshake body accepted.
constexpr u64 kTlsRingBytes = 18432;
// The largest plaintext of a record, sent or received.
constexpr u64 kTlsMaxPlaintext = 16384;
// The largest plaintext before decompression that a received record may announce.
constexpr u64 kTlsMaxCompressed = 17408;

// Alert levels and the descriptions the codec sends or names.
constexpr u8 kTlsAlertWarning = 1;
constexpr u8 kTlsAlertFatal = 2;
enum ETlsAlertDescription : u8
{
    kTlsAlertCloseNotify = 0,
    kTlsAlertUnexpectedMessage = 10,
    kTlsAlertBadRecordMac = 20,
    kTlsAlertRecordOverflow = 22,
    kTlsAlertHandshakeFailure = 40,
    kTlsAlertUnsupportedCertificate = 43,
    kTlsAlertDecodeError = 50,
    kTlsAlertDecryptError = 51,
    kTlsAlertProtocolVersion = 70,
    kTlsAlertInternalError = 80,
    kTlsAlertNoRenegotiation = 100,
    kTlsAlertUnsupportedExtension = 110,
};
// The printed name of an alert description ("unknown" for one without a name).
const char* TlsAlertName(u8 description);

// The DER certificate built into the program, which every server must present first.
SByteView TlsBuiltInCertificate();

// Where the codec takes its random bytes and the hello's time from; tests seed both to replay a run.
struct STlsEntropy
{
    SRandomSource random;
    // Seconds since 1970-01-01 UTC; null uses the clock.
    u32 (*unixTime)(void* context) = nullptr;
    void* timeContext = nullptr;
};

// A TLS 1.2 client connection over one byte stream, as a codec that never touches a socket. It offers and accepts
// one suite, TLS_RSA_WITH_AES_128_CBC_SHA256, with encrypt-then-MAC and the extended master secret when the server
// agrees, and authenticates the server only by comparing its first certificate byte for byte with the pinned one
// (the built-in certificate unless a test pins another) and encrypting the premaster secret to its key. There is no
// resumption and no renegotiation.
//
// The owner receives socket bytes into recordFramer (Commit, or Feed); the codec hands each record it makes to the
// send sink and the plaintext of each application-data record to the receive sink, and once an empty view when the
// handshake has completed. Codec states: 0 constructed (Send passes bytes through), 1 initialized, 2 handshaking,
// 3 established; none leads back. Every failure sends a fatal alert first (not for a fatal alert received, nor while
// an alert is being sent), then returns a "tls error" record; the owner then drops the codec.
class CTlsCodec
{
public:
    enum ECodecState : u64
    {
        kStateUninitialized = 0,
        kStateInitialized = 1,
        kStateHandshaking = 2,
        kStateEstablished = 3,
    };
    // Handshake states: 0 none or done, 1 hello sent, 2 awaiting the certificate, 4 awaiting request or done,
    // 6 awaiting the server's ChangeCipherSpec, 7 awaiting its Finished, 8 awaiting a session ticket.
    enum EHandshakeState : u64
    {
        kHsIdle = 0,
        kHsHelloSent = 1,
        kHsAwaitCertificate = 2,
        kHsAwaitHelloDone = 4,
        kHsAwaitChangeCipherSpec = 6,
        kHsAwaitFinished = 7,
        kHsAwaitTicket = 8,
    };

    u64 state = kStateUninitialized;
    // Sent as the client's certificate when a server asks for one; nothing fills it.
    CMemBlock ownCertificate;
    // Written into every record header sent; the lowest version accepted in a received one.
    STlsVersion version{3, 1};
    STlsConnectionState writeState;
    STlsConnectionState readState;
    u64 handshakeState = kHsIdle;
    STlsSecurityParameters params;
    u8 clientRandom[kTlsRandomBytes] = {};
    u8 serverRandom[kTlsRandomBytes] = {};
    u8 masterSecret[kTlsMasterSecretBytes] = {};
    CMemBlock keyBlock;
    // Every handshake message sent and received so far, headers included (not HelloRequest, not the server's
    // Finished).
    CArray<u8> handshakeCache{1024};
    STlsHandshakeHeader handshakeHeader;
    CNetStreamFramer handshakeFramer;
    STlsRecordHeader recordHeader;
    CNetStreamFramer recordFramer;
    SByteSink sendSink;
    SByteSink receiveSink;
    STlsEntropy entropy;

    // A codec in state 0 with its two sinks.
    CTlsCodec(SByteSink send, SByteSink receive);
    ~CTlsCodec();
    CTlsCodec(const CTlsCodec&) = delete;
    CTlsCodec& operator=(const CTlsCodec&) = delete;

    // Pins another certificate in place of the built-in one; the bytes must outlive the codec.
    void SetPinnedCertificate(SByteView der) { m_pinned = der; }
    SByteView PinnedCertificate() const { return m_pinned; }

    // Allocates both rings (state 0 only, else "codec already initialized") and arms the record framer.
    ErrCode Init();
    // Sends the ClientHello (state 1 only): state 2, handshake state 1.
    ErrCode Start();
    // Sends application data in state 3 as records of at most 16,384 bytes; in state 0 the bytes go to the send
    // sink unchanged.
    ErrCode Send(SByteView data);
    // Protects one fragment of at most 16,384 bytes under the write state and hands the record to the send sink.
    ErrCode SendRecord(u8 contentType, SByteView fragment);
    // Sends one alert record.
    ErrCode SendAlert(u8 level, u8 description);
    // Builds a whole handshake message of a type from its body, keeps it in the handshake cache (not type 0) and
    // sends it as handshake records.
    template <class T> ErrCode SendHandshakeMessage(u8 msgtype, T& body);

    // Framer steps and handlers; public so that tests and fuzzers can drive single steps.
    ErrCode OnStart(const u8* bytes, u64* count);
    ErrCode OnRecordHeader(const u8* bytes, u64* count);
    ErrCode OnRecord(const u8* bytes, u64* count);
    ErrCode OnHandshakeHeader(const u8* bytes, u64* count);
    ErrCode OnHandshakeMessage(const u8* bytes, u64* count);
    ErrCode OnAlert(SByteView plaintext);
    ErrCode OnChangeCipherSpec(SByteView plaintext);

private:
    // The failure convention: a fatal alert, then the error record (raised at file and line), whose code is
    // returned. Called through ZYR_TLS_FAIL.
    ErrCode Fail(const char* file, int line, u8 description, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // Sends a fatal alert for a failure that already has its code, and returns that code.
    ErrCode FailWith(u8 description, ErrCode code);

    ErrCode SendClientHello();
    ErrCode SendClientFlight();
    ErrCode SendClientKeyExchange(u8* preMasterSecret);
    ErrCode DeriveKeys(const u8* preMasterSecret, const u8* handshakeHash);
    ErrCode HashHandshake(u8* digest);
    ErrCode AppendReceivedMessage(SByteView body);
    ErrCode DispatchHandshake(SByteView body);
    // Checks the extensions of a hello and collects the flags they switch on.
    ErrCode CheckHelloExtensions(const CArray<STlsExtension>& extensions, bool fromServer, u8* flags);
    ErrCode OnServerHello(SByteView body);
    ErrCode OnCertificate(SByteView body);
    ErrCode OnCertificateRequest(SByteView body);
    ErrCode OnServerHelloDone(SByteView body);
    ErrCode OnFinished(SByteView body);
    ErrCode OnClientHello(SByteView body);
    ErrCode OnHelloRequest();
    ErrCode OnNewSessionTicket(SByteView body);
    ErrCode UnprotectBlock(u8* fragment, u64 length, SByteView* plaintext);
    ErrCode ComputeRecordMac(STlsConnectionState& state, u8 type, u64 length, const u8* data, u8* out);
    ErrCode ReserveCache(u64 total, u8** place);
    u32 UnixTime();

    SByteView m_pinned;
    // Decrypted record bytes: the received bytes may belong to the owner, so they are never written.
    CMemBlock m_plain;
    // 1 while an alert is being sent, so that its own failure sends no further alert.
    u32 m_sendingAlert = 0;
};
} // namespace NZyrEngine

#include "network/tls_codec_send.h"
