// The record layer of the TLS client: cutting the received stream into records, removing their protection and
// dispatching their plaintext; wrapping outgoing fragments into protected records.
//
// Block records are checked so that their failures give a server nothing to tell apart: a bad MAC and bad padding
// both get the alert bad_record_mac, the MAC is computed whether or not the padding is good, and MACs are compared
// in constant time. Decryption goes into the codec's own block, never into the received bytes, which may belong to
// the owner.

#include "containers/error.h"
#include "network/tls_codec.h"

#include <cstring>
#include <openssl/crypto.h>

namespace NZyrEngine
{
namespace
{
// The outcome of a padding check, with what the local error text names.
struct SPadding
{
    // Stays false on the early return in CheckPadding, so a length byte that cannot fit counts as
    // bad padding.
    bool good = false;
    // The padding length byte.
    u8 value = 0;
    // The first padding byte that differs (index from the first padding byte, its value), when one does.
    bool byteDiffers = false;
    // One byte is enough: the padding length is at most 255, so the index is at most 254.
    u8 badIndex = 0;
    u8 badValue = 0;
};

// Checks the padding that ends decrypted (size bytes) and must leave macLength bytes before it. Every padding byte
// is looked at, whatever the earlier ones hold.
SPadding CheckPadding(const u8* decrypted, u64 size, u64 macLength)
{
    // With 48 decrypted bytes ending in 11, the loop looks at indexes 36 to 46, which must all
    // hold 11. With a MAC of 32 bytes, 11 + 1 + 32 = 44 fits into 48 and leaves 4 bytes of
    // content.
    SPadding result;
    // Needs size to be at least 1, because the last byte is read before anything is compared with
    // size.
    result.value = decrypted[size - 1];
    const u64 p = result.value;
    // The padding and its length byte take p + 1 bytes. Without this return, size - 1 - p would
    // wrap and the loop would read outside the block. byteDiffers stays false here, which the
    // callers use to choose their error text.
    if (p >= size)
        return result;
    u8 difference = 0;
    for (u64 i = 0; i < p; ++i)
    {
        const u8 byte = decrypted[size - 1 - p + i];
        // Only the first differing byte is kept, and only for the error text; the verdict comes
        // from difference.
        if (byte != result.value && !result.byteDiffers)
        {
            result.byteDiffers = true;
            result.badIndex = static_cast<u8>(i);
            result.badValue = byte;
        }
        difference |= static_cast<u8>(byte ^ result.value);
    }
    // The second condition catches padding whose bytes all agree but which would reach into the
    // MAC.
    result.good = difference == 0 && p + 1 + macLength <= size;
    return result;
}
} // namespace

ErrCode CTlsCodec::OnRecordHeader(const u8* bytes, u64*)
{
    // The parsed header stays in recordHeader, where OnRecord and UnprotectBlock read its type and
    // length once the body has arrived.
    if (ErrCode err = TlsReadStruct("record header", SByteView{bytes, 5}, &recordHeader))
        return FailWith(kTlsAlertDecodeError, err);
    const STlsVersion v = recordHeader.version;
    const bool belowNegotiated = v.major < version.major || (v.major == version.major && v.minor < version.minor);
    const bool aboveHighest = v.major > 3 || (v.major == 3 && v.minor > 3);
    // With 3.3 negotiated, a record marked 3.2 fails the first test and one marked 3.4 the second,
    // so just 3.3 passes. A lower negotiated version also admits the versions between it and 3.3.
    if (belowNegotiated || aboveHighest)
        return ZYR_TLS_FAIL(kTlsAlertProtocolVersion,
                            "record header version %hhu.%hhu with negotiated version %hhu.%hhu (connection state %tu, "
                            "handshake state %tu)",
                            v.major, v.minor, version.major, version.minor, static_cast<size_t>(state),
                            static_cast<size_t>(handshakeState));
    // The length comes from the peer, so it is bounded before it becomes the number of bytes the
    // framer waits for.
    if (recordHeader.length > kTlsRingBytes)
        return ZYR_TLS_FAIL(kTlsAlertRecordOverflow, "ciphertext record overflow with length %tu",
                            static_cast<size_t>(recordHeader.length));
    recordFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnRecord>(this), recordHeader.length);
    return kOk;
}

// Hashes the 13-byte header and then the data, and writes digestLength bytes to out. It reads the
// sequence number without advancing it; OnRecord and SendRecord do that once per record. Errors
// come back without an alert, which the callers add through FailWith.
ErrCode CTlsCodec::ComputeRecordMac(STlsConnectionState& connection, u8 type, u64 length, const u8* data, u8* out)
{
    u8 header[13];
    // 8 bytes of sequence number, 1 of type, 2 of version and 2 of length make the 13. The length
    // is that of the data hashed here, not the one in the record's own header, and the version is
    // the codec's.
    const STlsMacHeader macHeader{connection.sequence, {type, version, static_cast<u16>(length)}};
    if (ErrCode err = TlsWriteFixed("record header for recv hmac", macHeader, header, sizeof(header)))
        return err;
    if (ErrCode err = CHmacProvider::HashData(connection.mac, header, sizeof(header)))
        return err;
    if (ErrCode err = CHmacProvider::HashData(connection.mac, data, length))
        return err;
    return CHmacProvider::FinishHash(connection.mac, out, connection.mac->digestLength);
}

// The fragment starts with an IV of one block. With encrypt-then-MAC, the ciphertext and then a
// clear MAC follow; otherwise everything after the IV is ciphertext, which decrypts to content,
// MAC and padding. On success plaintext is a view into m_plain, so the next block record
// overwrites it.
ErrCode CTlsCodec::UnprotectBlock(u8* fragment, u64 length, SByteView* plaintext)
{
    const u64 e = CSymmetricCryptor::GetBlockLength(readState.cipher);
    const u64 n = CHmacProvider::GetDigestLength(readState.mac);
    // The test for 0 must come first, since a remainder by 0 is undefined.
    if (e == 0 || length % e != 0)
        return ZYR_TLS_FAIL(kTlsAlertDecodeError, "ciphertext length %hu was not a multiple of block size %tu",
                            static_cast<u16>(length), static_cast<size_t>(e));
    // Keeps the subtractions below from wrapping. With blocks of 16 and a digest of 32, the least
    // length is 64: 48 bytes remain after the IV, and size - 1 - n is still 15.
    if (length < n + 2 * e)
        return ZYR_TLS_FAIL(kTlsAlertDecodeError,
                            "ciphertext length %hu too small for block size %tu and hmac size %tu",
                            static_cast<u16>(length), static_cast<size_t>(e), static_cast<size_t>(n));
    u8 mac[64];
    u8* plain = static_cast<u8*>(m_plain.mem);
    const u8 type = recordHeader.type;

    if (readState.encryptthenmac != 0)
    {
        // The MAC covers the IV and the ciphertext, that is, everything in the fragment except the
        // MAC itself.
        if (ErrCode err = ComputeRecordMac(readState, type, length - n, fragment, mac))
            return FailWith(kTlsAlertInternalError, err);
        // Checked before decryption, so a forged record never reaches the cipher or the padding
        // check.
        if (CRYPTO_memcmp(mac, fragment + length - n, n) != 0)
            return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "received message with bad record mac");
        u64 size = length - n - e;
        if (ErrCode err = CSymmetricCryptor::Decrypt(readState.cipher, fragment + e, static_cast<u32>(size), plain,
                                                     &size, fragment, e))
            return FailWith(kTlsAlertInternalError, err);
        // The MAC was outside the ciphertext, so the padding has to leave no room for one.
        const SPadding padding = CheckPadding(plain, size, 0);
        if (!padding.good)
        {
            if (padding.byteDiffers)
                return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "padding byte %hhu value %hhu expected %hhu",
                                    padding.badIndex, padding.badValue, padding.value);
            return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "invalid padding value %hhu with %tu bytes of content",
                                padding.value, static_cast<size_t>(size));
        }
        *plaintext = SByteView{plain, size - padding.value - 1};
        return kOk;
    }

    u64 size = length - e;
    if (ErrCode err = CSymmetricCryptor::Decrypt(readState.cipher, fragment + e, static_cast<u32>(size), plain, &size,
                                                 fragment, e))
        return FailWith(kTlsAlertInternalError, err);
    // Here the MAC lies inside the decrypted bytes, between content and padding, so the padding
    // must leave n bytes for it.
    const SPadding padding = CheckPadding(plain, size, n);
    // With bad padding the MAC is still computed, over the content as if there were no padding.
    const u64 content = padding.good ? size - padding.value - 1 - n : size - 1 - n;
    if (ErrCode err = ComputeRecordMac(readState, type, content, plain, mac))
        return FailWith(kTlsAlertInternalError, err);
    // The comparison is made before the padding verdict is acted on, so both kinds of bad record
    // go through it.
    const bool macGood = CRYPTO_memcmp(mac, plain + content, n) == 0;
    if (!padding.good)
    {
        // The order of these tests matters: a length byte that does not fit made CheckPadding
        // return before it compared any byte, so its other fields say nothing.
        if (padding.value >= size)
            return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "invalid padding value %hhu with %tu bytes of content",
                                padding.value, static_cast<size_t>(size));
        if (padding.byteDiffers)
            return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "padding byte %hhu value %hhu expected %hhu", padding.badIndex,
                                padding.badValue, padding.value);
        return ZYR_TLS_FAIL(kTlsAlertBadRecordMac,
                            "padding of %hhu bytes leaves no room for a hmac of %tu bytes in %tu bytes", padding.value,
                            static_cast<size_t>(n), static_cast<size_t>(size));
    }
    if (!macGood)
        return ZYR_TLS_FAIL(kTlsAlertBadRecordMac, "received message with bad record mac");
    *plaintext = SByteView{plain, content};
    return kOk;
}

ErrCode CTlsCodec::OnRecord(const u8* bytes, u64*)
{
    // Without a cipher this view of the received bytes is the plaintext; UnprotectBlock replaces
    // it with one into the codec's block.
    SByteView plaintext{bytes, recordHeader.length};
    switch (readState.ciphertype)
    {
    case 0:
        break;
    case 2:
        // The fragment is only read: UnprotectBlock decrypts into the codec's own block.
        if (ErrCode err = UnprotectBlock(const_cast<u8*>(bytes), recordHeader.length, &plaintext))
            return err;
        break;
    case 1:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "stream cipher type is not implemented for recv");
    case 3:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "aead cipher type is not implemented for recv");
    default:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "unknown cipher type %hhu for recv", readState.ciphertype);
    }

    if (plaintext.size > kTlsMaxCompressed)
        return ZYR_TLS_FAIL(kTlsAlertRecordOverflow, "compressed record overflow with length %tu",
                            static_cast<size_t>(plaintext.size));
    // Only null compression is accepted, so the same view is measured against the compressed limit
    // above and the plaintext limit below.
    if (readState.compression != 0)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "unknown compression method %hhu for recv", readState.compression);
    if (plaintext.size > kTlsMaxPlaintext)
        return ZYR_TLS_FAIL(kTlsAlertRecordOverflow, "plaintext record overflow with length %tu",
                            static_cast<size_t>(plaintext.size));
    // Counts each record that passed the checks, whatever its type, because the number enters the
    // MAC. It advances after UnprotectBlock has used it and before the handlers run.
    ++readState.sequence;

    ErrCode err = kOk;
    switch (recordHeader.type)
    {
    case kTlsChangeCipherSpec:
        err = OnChangeCipherSpec(plaintext);
        break;
    case kTlsAlertRecord:
        err = OnAlert(plaintext);
        break;
    case kTlsHandshakeRecord:
        // Handshake bytes before the client hello has gone out would start the handshake from the server's side.
        if (state < kStateHandshaking)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received handshake record with connection state %tu",
                                static_cast<size_t>(state));
        // A handshake message may span several records and a record may hold several messages, so
        // the bytes go through a framer of their own.
        err = handshakeFramer.Feed(plaintext.data, plaintext.size);
        break;
    case kTlsApplicationData:
        // Application data counts only once the server has proved itself with its Finished.
        if (state != kStateEstablished)
            return ZYR_TLS_FAIL(kTlsAlertUnexpectedMessage, "received application data with connection state %tu",
                                static_cast<size_t>(state));
        if (ErrCode sinkErr = receiveSink(plaintext))
            return FailWith(kTlsAlertInternalError, sinkErr);
        break;
    default:
        return ZYR_TLS_FAIL(kTlsAlertDecodeError, "unknown content type %hhu in plaintext header", recordHeader.type);
    }
    if (err != kOk)
        return err;
    // The framer alternates between two steps: 5 header bytes, then as many body bytes as the
    // header announced.
    recordFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnRecordHeader>(this), 5);
    return kOk;
}

// Builds the whole record in one buffer: 5 header bytes, e of IV, b of fragment, then d of MAC and
// f of padding, in an order that depends on encryptthenmac. Without a cipher e, d and f stay 0. A
// fragment that is too large is refused, not split.
ErrCode CTlsCodec::SendRecord(u8 contentType, SByteView fragment)
{
    if (writeState.compression != 0)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "unknown compression method %hhu for send", writeState.compression);
    if (fragment.size > kTlsMaxPlaintext)
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "record fragment of %tu bytes exceeds %tu",
                            static_cast<size_t>(fragment.size), static_cast<size_t>(kTlsMaxPlaintext));
    u64 e = 0;
    u64 d = 0;
    u64 f = 0;
    const u64 b = fragment.size;
    switch (writeState.ciphertype)
    {
    case 0:
        break;
    case 2:
    {
        e = CSymmetricCryptor::GetBlockLength(writeState.cipher);
        d = CHmacProvider::GetDigestLength(writeState.mac);
        // The padding must fill up what gets encrypted, which includes the MAC only when it is not
        // applied after encryption.
        const u64 x = writeState.encryptthenmac != 0 ? b : b + d;
        // f counts the padding and its length byte and runs from 2 to e + 1. With b = 5, d = 32
        // and e = 16, x is 37, 38 % 16 is 6 and f is 11, so 48 bytes are encrypted. When x + 1 is
        // already a multiple, as with x = 15, f is 17 and the total 32.
        f = e - ((x + 1) % e) + 1;
        break;
    }
    case 1:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "stream cipher type is not implemented for send");
    case 3:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "aead cipher type is not implemented for send");
    default:
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "unknown cipher type %hhu for send", writeState.ciphertype);
    }

    const u64 recordLength = e + b + d + f;
    CByteBuffer record;
    if (!record.Resize(5 + recordLength))
        return ZYR_TLS_FAIL(kTlsAlertInternalError, "failed to allocate %tu bytes for a record",
                            static_cast<size_t>(5 + recordLength));
    u8* block = record.data;
    const STlsRecordHeader header{contentType, version, static_cast<u16>(recordLength)};
    if (ErrCode err = TlsWriteFixed("record header send", header, block, 5))
        return FailWith(kTlsAlertInternalError, err);
    // An empty fragment may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (b != 0)
        std::memcpy(block + 5 + e, fragment.data, b);

    if (writeState.ciphertype == 2)
    {
        u8* iv = block + 5;
        u8* body = block + 5 + e;
        // Each record gets a fresh random IV, sent in clear in front of the ciphertext, so equal
        // fragments do not encrypt alike.
        if (ErrCode err = entropy.random(iv, e))
            return FailWith(kTlsAlertInternalError, err);
        if (writeState.encryptthenmac != 0)
        {
            // One fill writes both padding and length byte, since all hold the same value: for f =
            // 11, eleven bytes of 10. CheckPadding reads the last and expects ten more before it.
            std::memset(body + b, static_cast<int>(f - 1), f);
            u64 cipherLength = b + f;
            if (ErrCode err = CSymmetricCryptor::Encrypt(writeState.cipher, body, static_cast<u32>(b + f), body,
                                                         &cipherLength, iv, e))
                return FailWith(kTlsAlertInternalError, err);
            // Must follow the encryption, as it hashes the IV and the finished ciphertext, which
            // lie next to each other. The MAC goes into the d bytes left behind them.
            if (ErrCode err = ComputeRecordMac(writeState, contentType, e + cipherLength, iv, body + cipherLength))
                return FailWith(kTlsAlertInternalError, err);
        }
        else
        {
            // Must precede the encryption: the MAC covers the plain fragment and is then encrypted
            // along with it.
            if (ErrCode err = ComputeRecordMac(writeState, contentType, b, body, body + b))
                return FailWith(kTlsAlertInternalError, err);
            std::memset(body + b + d, static_cast<int>(f - 1), f);
            u64 cipherLength = b + d + f;
            if (ErrCode err = CSymmetricCryptor::Encrypt(writeState.cipher, body, static_cast<u32>(b + d + f), body,
                                                         &cipherLength, iv, e))
                return FailWith(kTlsAlertInternalError, err);
        }
    }

    if (ErrCode err = sendSink(SByteView{block, 5 + recordLength}))
        return FailWith(kTlsAlertInternalError, err);
    // Advances only after the sink has taken the record; a failed send leaves the number as it
    // was.
    ++writeState.sequence;
    return kOk;
}
} // namespace NZyrEngine
