// The client handshake of the TLS codec: the hello, the server's flight, the pinned certificate, the RSA key
// exchange, the key schedule and the Finished messages.

#include "containers/error.h"
#include "crypt/crypto_hmac.h"
#include "network/tls_codec.h"

#include <cstring>
#include <openssl/crypto.h>

namespace NZyrEngine
{
namespace
{
constexpr u64 kSha256Bytes = 32;

// Wipes a stack buffer that held secret bytes when it goes out of scope.
template <u64 N> struct SSecret
{
    u8 bytes[N] = {};
    // Being a destructor, this also runs on the early error returns of the functions that use it.
    ~SSecret() { OPENSSL_cleanse(bytes, N); }
};
} // namespace

// Builds the hello in local lists and lets SendHandshakeMessage serialize it into the handshake
// cache, where it becomes the first message of the transcript. What the hello points at has to
// stay alive until that call returns.
ErrCode CTlsCodec::SendClientHello()
{
    u8 randomBytes[STlsRandom::kRandomBytes];
    if (ErrCode err = entropy.random(randomBytes, sizeof(randomBytes)))
        return FailWith(kTlsAlertInternalError, err);
    STlsClientHello hello;
    // 3.3 is the wire form of TLS 1.2. The record headers still carry the codec's version field,
    // 3.1 until OnServerHello raises it.
    hello.clientversion = {3, 3};
    hello.random = {UnixTime(), randomBytes};
    // Keeps the random in its wire form, time first and random bytes after it, because DeriveKeys
    // needs exactly the bytes the server saw. Any difference would give the two sides different
    // keys.
    if (ErrCode err = TlsWriteFixed("client random from send", hello.random, clientRandom, sizeof(clientRandom)))
        return FailWith(kTlsAlertInternalError, err);
    // The second value is not a cipher suite but the signal that the client knows secure
    // renegotiation. It is what entitles the server to answer with a renegotiation info extension,
    // and OnServerHello refuses it as a chosen suite.
    const u16 suites[] = {kTlsRsaWithAes128CbcSha256, kTlsEmptyRenegotiationInfoScsv};
    const u8 nullCompression = 0;
    STlsSignatureAlgorithms algorithms;
    CByteBuffer algorithmBytes;
    if (hello.ciphersuites.Add(suites[0]) == nullptr || hello.ciphersuites.Add(suites[1]) == nullptr ||
        hello.compressionmethods.Add(nullCompression) == nullptr ||
        algorithms.algorithms.Add(STlsSignatureAndHashAlgorithm{4, 1}) == nullptr)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to build the client hello");
    if (ErrCode err = TlsWriteSized("signature algorithms from send", algorithms, &algorithmBytes))
        return FailWith(kTlsAlertInternalError, err);
    // The first entry is a view into algorithmBytes, so that buffer must not be resized or
    // destroyed before the hello is sent. The other two carry no data: their presence is the whole
    // offer, and CheckHelloExtensions demands the same emptiness of the answer.
    const STlsExtension extensions[] = {
        {kTlsExtSignatureAlgorithms, {algorithmBytes.data, algorithmBytes.size}},
        {kTlsExtEncryptThenMac, {}},
        {kTlsExtExtendedMasterSecret, {}},
    };
    for (const STlsExtension& extension : extensions)
        if (hello.extensions.Add(extension) == nullptr)
            return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to build the client hello");
    return SendHandshakeMessage(kTlsClientHelloType, hello);
}

// Grows the cache by total bytes and returns where they begin: with 100 bytes cached and a total
// of 44, place is at offset 100 and the count becomes 144. The next growth may move the array, so
// the caller must fill the space and finish with the pointer before anything else is appended.
ErrCode CTlsCodec::ReserveCache(u64 total, u8** place)
{
    const u64 at = handshakeCache.Count();
    if (!handshakeCache.AppendCopies(nullptr, total))
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to expand handshake cache to %tu bytes",
                            static_cast<size_t>(at + total));
    *place = handshakeCache.Data() + at;
    return kOk;
}

// The digest covers whatever is cached at the moment of the call, so the place of each call in the
// handshake matters. SendClientFlight calls it before the client's Finished is added, OnFinished
// after.
ErrCode CTlsCodec::HashHandshake(u8* digest)
{
    if (ErrCode err = HashSha256(handshakeCache.Data(), handshakeCache.Count(), digest, kSha256Bytes))
        return FailWith(kTlsAlertInternalError, err);
    return kOk;
}

ErrCode CTlsCodec::OnHandshakeHeader(const u8* bytes, u64*)
{
    if (ErrCode err = TlsReadStruct("handshake header", SByteView{bytes, 4}, &handshakeHeader))
        return FailWith(kTlsAlertDecodeError, err);
    // The length field has 24 bits and can announce up to 16,777,215 bytes, far more than the ring
    // can gather. A body of exactly 18,432 bytes still passes.
    if (handshakeHeader.length > kTlsRingBytes)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "handshake message of length %tu exceeds allocation of %tu",
                            static_cast<size_t>(handshakeHeader.length), static_cast<size_t>(kTlsRingBytes));
    // The length may be 0, as for a server hello done; the step then needs no further bytes, just
    // like OnStart.
    handshakeFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnHandshakeMessage>(this), handshakeHeader.length);
    return kOk;
}

// The framer delivers header and body in separate steps, so the header is written again from
// handshakeHeader to restore the message as it was on the wire. A body of 70 bytes adds 74 to the
// cache.
ErrCode CTlsCodec::AppendReceivedMessage(SByteView body)
{
    u8* place = nullptr;
    if (ErrCode err = ReserveCache(4 + body.size, &place))
        return err;
    CMemStream stream;
    stream.Bind(place, 4 + body.size, false);
    CTlsStreamInspectorWrite writer(stream);
    STlsHandshakeHeader header = handshakeHeader;
    if (ErrCode err = TlsInspect(writer, header))
        return FailWith(kTlsAlertInternalError, err);
    if (ErrCode err = stream.Write(body.size, body.data))
        return FailWith(kTlsAlertInternalError, err);
    return kOk;
}

// Caches the message first and dispatches it second, since the handler of the server hello done
// hashes the transcript and that message must be in it. The server's Finished stays out because
// its verify data covers only the messages before it, and TLS leaves hello requests out of the
// transcript.
ErrCode CTlsCodec::OnHandshakeMessage(const u8* bytes, u64*)
{
    const SByteView body{bytes, handshakeHeader.length};
    const u8 type = handshakeHeader.msgtype;
    if (type != kTlsHelloRequest && type != kTlsFinishedType)
        if (ErrCode err = AppendReceivedMessage(body))
            return err;
    // On an error the header step is not armed again; the owner is expected to drop the codec.
    if (ErrCode err = DispatchHandshake(body))
        return err;
    // A completed handshake may have been followed by anything; the next message starts with its header.
    handshakeFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnHandshakeHeader>(this), 4);
    return kOk;
}

// Enforces the message order: a handler runs only in the handshake state that expects its message,
// and the handlers themselves move the state on. A new message type needs its state check here,
// because the handlers do not repeat it.
ErrCode CTlsCodec::DispatchHandshake(SByteView body)
{
    const size_t hs = static_cast<size_t>(handshakeState);
    // The entity is set by the hello that was received, so this is meaningful for the messages
    // that come after it.
    const bool client = params.entity == kTlsSideClient;
    switch (handshakeHeader.msgtype)
    {
    case kTlsHelloRequest:
        return OnHelloRequest();
    case kTlsClientHelloType:
        if (handshakeState != kHsHelloSent)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received client hello message with handshake state %tu",
                                hs);
        return OnClientHello(body);
    case kTlsServerHelloType:
        if (handshakeState != kHsHelloSent)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received server hello message with handshake state %tu",
                                hs);
        return OnServerHello(body);
    case kTlsNewSessionTicketType:
        if (!client || handshakeState != kHsAwaitTicket)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage,
                                "received waiting for new session ticket message with handshake state %tu", hs);
        return OnNewSessionTicket(body);
    case kTlsCertificateType:
        if (!client)
            return ZYR_TLS_FAIL(kTlsAlertInternalError, "invalid handshake connection end %hhu", params.entity);
        if (handshakeState != kHsAwaitCertificate)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received certificate message with handshake state %tu",
                                hs);
        return OnCertificate(body);
    // Refused in every state: with RSA key exchange the premaster secret is encrypted to the
    // certificate's key, so the server has no key exchange parameters to send.
    case kTlsServerKeyExchangeType:
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received server key exchange message with handshake state %tu",
                            hs);
    case kTlsCertificateRequestType:
        // One request per handshake: repeated ones would only grow the handshake cache.
        if (!client || handshakeState != kHsAwaitHelloDone || params.certificaterequested != 0)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage,
                                "received certificate request message with handshake state %tu", hs);
        return OnCertificateRequest(body);
    case kTlsServerHelloDoneType:
        if (!client || handshakeState != kHsAwaitHelloDone)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage,
                                "received server hello done message with handshake state %tu", hs);
        return OnServerHelloDone(body);
    // This message and the client key exchange are sent by clients only, so a client never has a
    // state for them.
    case kTlsCertificateVerifyType:
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received certificate verify message with handshake state %tu",
                            hs);
    case kTlsClientKeyExchangeType:
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received client key exchange message with handshake state %tu",
                            hs);
    case kTlsFinishedType:
        // The awaited state is set by OnChangeCipherSpec right after it installs the read keys, so
        // a Finished sent before the change of keys is refused.
        if (handshakeState != kHsAwaitFinished)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received finished message with handshake state %tu", hs);
        return OnFinished(body);
    default:
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "unknown type %hhu in handshake message header",
                            handshakeHeader.msgtype);
    }
}

// After the handshake the request is declined with a warning and the connection goes on, unless
// the alert cannot be sent. While the client is past the server hello it is ignored, and directly
// after the ClientHello it is an error.
ErrCode CTlsCodec::OnHelloRequest()
{
    if (handshakeState == kHsIdle)
        return SendAlert(kTlsAlertWarning, kTlsAlertNoRenegotiation);
    if (handshakeState != kHsHelloSent && params.entity == kTlsSideClient)
        return kOk;
    return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received hello request message with handshake state %tu",
                        static_cast<size_t>(handshakeState));
}

// Adds bits to flags as it goes, so flags may be partly filled when a later extension fails. Both
// callers therefore pass a local variable and copy it to params only on success.
ErrCode CTlsCodec::CheckHelloExtensions(const CArray<STlsExtension>& extensions, bool fromServer, u8* flags)
{
    for (const STlsExtension& extension : extensions)
    {
        const bool empty = extension.extensiondata.size == 0;
        switch (extension.extensiontype)
        {
        case kTlsExtEncryptThenMac:
            if (!empty)
                return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unexpected data in encrypt then mac extension");
            *flags |= kTlsFlagEncryptThenMac;
            break;
        case kTlsExtExtendedMasterSecret:
            if (!empty)
                return ZYR_TLS_FAIL(kTlsAlertDecodeError, fromServer
                                                              ? "unexpected data in extended master secret extension"
                                                              : "unexpected data in master secret extension");
            *flags |= kTlsFlagExtendedMasterSecret;
            break;
        case kTlsExtSessionTicket:
            if (!empty)
                return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unexpected data in session ticket extension");
            *flags |= kTlsFlagSessionTicket;
            break;
        case kTlsExtRenegotiationInfo:
        {
            // This extension is parsed rather than tested with empty, because even its blank form
            // holds a length byte of 0. The field inside has to be blank since a first handshake
            // has no earlier Finished data to repeat.
            STlsRenegotiationInfo info;
            if (ErrCode err = TlsReadStruct("renegotiation info extension data", extension.extensiondata, &info))
                return FailWith(kTlsAlertDecodeError, err);
            if (info.renegotiatedconnection.size != 0)
                return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unexpected data in renegotiation info extension");
            break;
        }
        default:
            // A server may answer only what the client offered; a client may offer anything.
            if (fromServer)
                return ZYR_TLS_FAIL(kTlsAlertUnsupportedExtension, "unsupported extension %hu in server hello",
                                    extension.extensiontype);
            break;
        }
    }
    return kOk;
}

// Checks version, suite, compression and extensions before touching the codec's fields, so a
// refused hello leaves params and version as they were.
ErrCode CTlsCodec::OnServerHello(SByteView body)
{
    STlsServerHello hello;
    if (ErrCode err = TlsReadStruct("server hello", body, &hello))
        return FailWith(kTlsAlertDecodeError, err);
    // Only 3.3 is taken; a server that answers 3.2 is refused rather than followed down.
    if (hello.serverversion.major != 3 || hello.serverversion.minor != 3)
        return ZYR_TLS_FAIL(kTlsAlertProtocolVersion, "invalid version %hhu.%hhu in server hello",
                            hello.serverversion.major, hello.serverversion.minor);
    if (hello.ciphersuite != kTlsRsaWithAes128CbcSha256)
        return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unsupported cipher suite in server hello");
    if (hello.compressionmethod != 0)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "compression method %hhu in server hello is not supported",
                            hello.compressionmethod);
    u8 flags = 0;
    if (ErrCode err = CheckHelloExtensions(hello.extensions, true, &flags))
        return err;
    if (ErrCode err = TlsWriteFixed("server random from recv", hello.random, serverRandom, sizeof(serverRandom)))
        return FailWith(kTlsAlertInternalError, err);
    // Raises the record version from 3.1 to the agreed 3.3, which is then written into sent
    // headers and is also the lowest accepted in received ones.
    version = hello.serverversion;
    params.entity = kTlsSideClient;
    // SendClientFlight depends on these fields: the suite gives the verify data length, params as
    // a whole the key block size, and the flags choose how the master secret is derived.
    params.suite = TlsFindCipherSuite(hello.ciphersuite);
    params.compression = hello.compressionmethod;
    params.extensionflags = flags;
    handshakeState = kHsAwaitCertificate;
    return kOk;
}

ErrCode CTlsCodec::OnCertificate(SByteView body)
{
    STlsCertificate certificate;
    if (ErrCode err = TlsReadStruct("server certificate", body, &certificate))
        return FailWith(kTlsAlertDecodeError, err);
    // Must come before the list is indexed below.
    if (certificate.certificatelist.IsEmpty())
        return ZYR_TLS_FAIL(kTlsAlertUnsupportedCertificate, "received unexpected certificate from server (no cert)");
    const SByteView first = certificate.certificatelist[0];
    // The sizes are compared first so that memcmp never reads past the shorter of the two. Further
    // certificates in the list are parsed but not looked at.
    if (first.size != m_pinned.size)
        return ZYR_TLS_FAIL(
            kTlsAlertUnsupportedCertificate, "received unexpected certificate from server (size %llu:%llu)",
            static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(m_pinned.size));
    // A plain memcmp is enough here, as certificates are public; OnFinished needs a constant-time
    // comparison for its verify data.
    if (std::memcmp(first.data, m_pinned.data, first.size) != 0)
        return ZYR_TLS_FAIL(kTlsAlertUnsupportedCertificate, "received unexpected certificate from server (content)");
    handshakeState = kHsAwaitHelloDone;
    return kOk;
}

// The request is parsed only to check its form. The state stays at awaiting the hello done, and
// the flag makes DispatchHandshake refuse a second request and SendClientFlight begin with a
// certificate message.
ErrCode CTlsCodec::OnCertificateRequest(SByteView body)
{
    STlsCertificateRequest request;
    if (ErrCode err = TlsReadStruct("certificate request", body, &request))
        return FailWith(kTlsAlertDecodeError, err);
    params.certificaterequested = 1;
    return kOk;
}

ErrCode CTlsCodec::OnServerHelloDone(SByteView body)
{
    STlsEmptyBody empty;
    if (ErrCode err = TlsReadStruct("server hello done", body, &empty))
        return FailWith(kTlsAlertDecodeError, err);
    // The whole client flight goes out inside this call. The state moves on only when it has
    // succeeded, so a failure leaves it unchanged.
    if (ErrCode err = SendClientFlight())
        return err;
    handshakeState = (params.extensionflags & kTlsFlagSessionTicket) != 0 ? kHsAwaitTicket : kHsAwaitChangeCipherSpec;
    return kOk;
}

ErrCode CTlsCodec::OnNewSessionTicket(SByteView body)
{
    STlsNewSessionTicket ticket;
    if (ErrCode err = TlsReadStruct("new session ticket", body, &ticket))
        return FailWith(kTlsAlertDecodeError, err);
    return ZYR_TLS_FAIL(kTlsAlertInternalError, "received session ticket but it is not implemented");
}

// Fills the caller's buffer with the plain premaster secret, which DeriveKeys needs afterwards,
// and sends it encrypted with RSA. The caller owns that buffer and has to wipe it.
ErrCode CTlsCodec::SendClientKeyExchange(u8* preMasterSecret)
{
    SSecret<STlsPreMasterSecret::kRandomBytes> randomPart;
    if (ErrCode err = entropy.random(randomPart.bytes, sizeof(randomPart.bytes)))
        return FailWith(kTlsAlertInternalError, err);
    // The two version bytes must repeat the version offered in the ClientHello, because a server
    // may compare them after decryption. The random part fills the rest of the 48 bytes: 2 + 46.
    const STlsPreMasterSecret secret{{3, 3}, randomPart.bytes};
    if (ErrCode err = TlsWriteFixed("premaster secret from send", secret, preMasterSecret, kTlsPreMasterSecretBytes))
        return FailWith(kTlsAlertInternalError, err);
    CryptKeyHandle key = nullptr;
    // The key comes from the pinned certificate, which OnCertificate has found identical to the
    // server's. Changing the pin between the two would encrypt to a key the server does not hold.
    if (ErrCode err = CryptImportCertificateKey(&key, m_pinned.data, m_pinned.size))
        return FailWith(kTlsAlertInternalError, err);
    // Room for the result of a key of up to 2,048 bits, which is 256 bytes. The length goes in as
    // the capacity and is used afterwards as the size of the ciphertext.
    u8 encrypted[256];
    u64 encryptedLength = sizeof(encrypted);
    const ErrCode err =
        CryptRsaEncrypt(key, preMasterSecret, kTlsPreMasterSecretBytes, encrypted, &encryptedLength, entropy.random);
    // The key is destroyed before the result is examined, so it is freed on success and on failure
    // alike.
    CryptDestroyKey(&key);
    if (err != kOk)
        return FailWith(kTlsAlertInternalError, err);
    STlsClientKeyExchange exchange{{encrypted, encryptedLength}};
    return SendHandshakeMessage(kTlsClientKeyExchangeType, exchange);
}

// Derives in two steps: premaster secret to master secret, then master secret to key block.
// handshakeHash matters only with the extended master secret and must then cover the messages from
// the ClientHello through the client key exchange.
ErrCode CTlsCodec::DeriveKeys(const u8* preMasterSecret, const u8* handshakeHash)
{
    const SByteView secret{preMasterSecret, kTlsPreMasterSecretBytes};
    u8 randoms[2 * kTlsRandomBytes];
    ErrCode err = kOk;
    if ((params.extensionflags & kTlsFlagExtendedMasterSecret) != 0)
    {
        err = TlsPrf(secret, "extended master secret", SByteView{handshakeHash, kSha256Bytes}, masterSecret,
                     sizeof(masterSecret));
    }
    else
    {
        // The master secret takes the client's random first, while the key expansion below takes
        // the server's first. Both orders are fixed by TLS; swapping either would give keys the
        // server does not share.
        std::memcpy(randoms, clientRandom, kTlsRandomBytes);
        std::memcpy(randoms + kTlsRandomBytes, serverRandom, kTlsRandomBytes);
        err = TlsPrf(secret, "master secret", SByteView{randoms, sizeof(randoms)}, masterSecret, sizeof(masterSecret));
    }
    if (err != kOk)
        return FailWith(kTlsAlertInternalError, err);

    // Wiped before Reset, which may give the old storage back.
    if (keyBlock.HasStorage())
        OPENSSL_cleanse(keyBlock.mem, keyBlock.size);
    keyBlock.Reset(params.KeyBlockSize());
    if (!keyBlock.HasStorage())
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to allocate a key block of %tu bytes",
                            static_cast<size_t>(params.KeyBlockSize()));
    std::memcpy(randoms, serverRandom, kTlsRandomBytes);
    std::memcpy(randoms + kTlsRandomBytes, clientRandom, kTlsRandomBytes);
    if (ErrCode prfErr = TlsPrf(SByteView{masterSecret, sizeof(masterSecret)}, "key expansion",
                                SByteView{randoms, sizeof(randoms)}, static_cast<u8*>(keyBlock.mem), keyBlock.size))
        return FailWith(kTlsAlertInternalError, prfErr);
    return kOk;
}

// Sends the client's half in the order TLS requires: a certificate if one was asked for, the key
// exchange, the change cipher spec and the Finished. Everything before the Finished goes out under
// the old write state.
ErrCode CTlsCodec::SendClientFlight()
{
    if (params.certificaterequested != 0)
    {
        STlsCertificate own;
        const SByteView bytes{ownCertificate.HasStorage() ? static_cast<const u8*>(ownCertificate.mem) : nullptr,
                              ownCertificate.HasStorage() ? ownCertificate.size : 0};
        if (own.certificatelist.Add(bytes) == nullptr)
            return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to build the client certificate message");
        if (ErrCode err = SendHandshakeMessage(kTlsCertificateType, own))
            return err;
    }
    // Lives only in this function, since the later steps work from masterSecret; it is wiped on
    // every return.
    SSecret<kTlsPreMasterSecretBytes> preMasterSecret;
    if (ErrCode err = SendClientKeyExchange(preMasterSecret.bytes))
        return err;
    if (params.certificaterequested != 0)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "client certificate verification is not implemented");
    u8 hash[kSha256Bytes];
    // Has to be taken exactly here, with the key exchange cached and the Finished not yet. One
    // digest serves both DeriveKeys and the client's verify data, because the change cipher spec
    // is not a handshake message and adds nothing to the cache.
    if (ErrCode err = HashHandshake(hash))
        return err;
    if (ErrCode err = DeriveKeys(preMasterSecret.bytes, hash))
        return err;

    u8 changeCipherSpec[1];
    if (ErrCode err = TlsWriteFixed("change cipher spec send", STlsChangeCipherSpec{1}, changeCipherSpec, 1))
        return FailWith(kTlsAlertInternalError, err);
    // Must leave before Install: this record tells the server that the following ones use the new
    // keys, so it cannot itself be protected by them.
    if (ErrCode err = SendRecord(kTlsChangeCipherSpec, SByteView{changeCipherSpec, 1}))
        return err;
    if (ErrCode err = writeState.Install(params, keyBlock, kTlsSideClient))
        return FailWith(kTlsAlertInternalError, err);

    u8 verifyData[12];
    const u64 verifyLength = params.suite.verifydatalength;
    // The length comes from the suite table, so it is checked before the PRF writes into the
    // 12-byte buffer.
    if (verifyLength > sizeof(verifyData))
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "verify data length %tu is not supported",
                            static_cast<size_t>(verifyLength));
    // The label differs from the "server finished" of OnFinished, so one side's verify data cannot
    // be returned as the other's.
    if (ErrCode err = TlsPrf(SByteView{masterSecret, sizeof(masterSecret)}, "client finished",
                             SByteView{hash, sizeof(hash)}, verifyData, verifyLength))
        return FailWith(kTlsAlertInternalError, err);
    STlsFinished finished{{verifyData, verifyLength}};
    // The first handshake message under the new write keys. Sending it also puts it into the
    // cache, where the server's Finished has to cover it.
    return SendHandshakeMessage(kTlsFinishedType, finished);
}

ErrCode CTlsCodec::OnChangeCipherSpec(SByteView plaintext)
{
    STlsChangeCipherSpec message;
    if (ErrCode err = TlsReadStruct("change cipher spec recv", plaintext, &message))
        return FailWith(kTlsAlertDecodeError, err);
    if (message.type != 1)
        return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unknown type %hhu in change cipher spec message", message.type);
    // The state also guards the keys: it is set only after SendClientFlight has derived keyBlock,
    // so an early message cannot install keys from an empty block.
    if (handshakeState != kHsAwaitChangeCipherSpec)
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received change cipher spec message with handshake state %tu",
                            static_cast<size_t>(handshakeState));
    // The change of keys must fall between handshake messages: part of a message received before it would join
    // bytes protected by the new keys to bytes that never were.
    const bool atMessageStart =
        handshakeFramer.buffer.used == 0 &&
        handshakeFramer.step.function == SNetStreamStep::Of<&CTlsCodec::OnHandshakeHeader>(this).function;
    // An empty buffer alone would not prove a message boundary: once a header has been taken and
    // no body byte has come, nothing may be buffered, yet the step is already OnHandshakeMessage.
    if (!atMessageStart)
        return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage,
                            "received change cipher spec message inside a handshake message");
    // Takes the server's side of the key block, the keys the server writes with, where
    // SendClientFlight installed the client's side for writing.
    if (ErrCode err = readState.Install(params, keyBlock, kTlsSideServer))
        return FailWith(kTlsAlertInternalError, err);
    handshakeState = kHsAwaitFinished;
    return kOk;
}

ErrCode CTlsCodec::OnFinished(SByteView body)
{
    STlsFinished finished;
    // Verify data has no length prefix on the wire, so the reader has to be told its size
    // beforehand.
    finished.verifydata.size = params.suite.verifydatalength;
    if (ErrCode err = TlsReadStruct("finished", body, &finished))
        return FailWith(kTlsAlertDecodeError, err);
    u8 hash[kSha256Bytes];
    // The cache now ends with the client's own Finished, while the server's was kept out by
    // OnHandshakeMessage. This is the transcript the server hashed.
    if (ErrCode err = HashHandshake(hash))
        return err;
    u8 expected[12];
    const u64 verifyLength = finished.verifydata.size;
    if (verifyLength > sizeof(expected))
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "verify data length %tu is not supported",
                            static_cast<size_t>(verifyLength));
    if (ErrCode err = TlsPrf(SByteView{masterSecret, sizeof(masterSecret)}, "server finished",
                             SByteView{hash, sizeof(hash)}, expected, verifyLength))
        return FailWith(kTlsAlertInternalError, err);
    // Compares in constant time, so the duration does not tell how many leading bytes were right.
    if (CRYPTO_memcmp(expected, finished.verifydata.data, verifyLength) != 0)
        return ZYR_TLS_FAIL(kTlsAlertDecodeError, "verification data mismatch for server finished");

    state = kStateEstablished;
    handshakeState = kHsIdle;
    // Drops the negotiated values together with the handshake secrets. From here on records depend
    // only on readState and writeState, so Install must leave them with everything they need from
    // keyBlock.
    params = STlsSecurityParameters{};
    OPENSSL_cleanse(clientRandom, sizeof(clientRandom));
    OPENSSL_cleanse(serverRandom, sizeof(serverRandom));
    OPENSSL_cleanse(masterSecret, sizeof(masterSecret));
    if (keyBlock.HasStorage())
        OPENSSL_cleanse(keyBlock.mem, keyBlock.size);
    keyBlock.Release();
    handshakeCache.Free();
    // Comes last so that the state is already established when the owner hears of it and may call
    // Send from inside the sink. An error from the sink becomes the result of the handshake step.
    return receiveSink(SByteView{});
}

ErrCode CTlsCodec::OnClientHello(SByteView body)
{
    STlsClientHello hello;
    if (ErrCode err = TlsReadStruct("client hello", body, &hello))
        return FailWith(kTlsAlertDecodeError, err);
    const STlsVersion v = hello.clientversion;
    // Refuses anything below 3.3: 3.2 fails on the minor number and 2.9 on the major, while 3.3,
    // 3.4 and 4.0 pass.
    if (v.major < 3 || (v.major == 3 && v.minor < 3))
        return ZYR_TLS_FAIL(kTlsAlertProtocolVersion, "client version %hhu.%hhu is not supported", v.major, v.minor);
    bool suiteOffered = false;
    // The offer may stand anywhere in the list. An empty list leaves the flag false and ends in a
    // handshake failure, and the compression methods below are treated the same way.
    for (u16 suite : hello.ciphersuites)
        suiteOffered = suiteOffered || suite == kTlsRsaWithAes128CbcSha256;
    if (!suiteOffered)
        return ZYR_TLS_FAIL(kTlsAlertHandshakeFailure, "client did not offer any supported cipher suites");
    bool nullOffered = false;
    for (u8 method : hello.compressionmethods)
        nullOffered = nullOffered || method == 0;
    if (!nullOffered)
        return ZYR_TLS_FAIL(kTlsAlertHandshakeFailure, "client did not offer any supported compression methods");
    u8 flags = 0;
    // With fromServer false, extensions this codec does not know are skipped instead of refused.
    if (ErrCode err = CheckHelloExtensions(hello.extensions, false, &flags))
        return err;
    params.entity = kTlsSideServer;
    params.suite = TlsFindCipherSuite(kTlsRsaWithAes128CbcSha256);
    params.extensionflags = flags;
    if (ErrCode err = TlsWriteFixed("client random from recv", hello.random, clientRandom, sizeof(clientRandom)))
        return FailWith(kTlsAlertInternalError, err);
    return ZYR_TLS_FAIL(kTlsAlertInternalError, "server mode is not implemented");
}
} // namespace NZyrEngine
