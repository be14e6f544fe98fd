#pragma once

#include "base/types.h"
#include "containers/mem_block.h"
#include "crypt/crypto_aes.h"
#include "crypt/crypto_hmac.h"
#include "network/byte_view.h"

namespace NZyrEngine
{
// The parameter row of one cipher suite (RFC 5246 appendix A.6), twelve bytes in this order.
struct STlsCipherSuiteParams
{
    // 1 DHE_DSS, 2 DHE_RSA, 3 DH_anon, 4 RSA, 5 DH_DSS, 6 DH_RSA.
    u8 keyexchange;
    // 1: the TLS 1.2 PRF over HMAC-SHA256.
    u8 prfalgorithm;
    u8 prfhash;
    // Bytes of a Finished message's verify data.
    u8 verifydatalength;
    // 0 null, 1 RC4, 2 3DES, 3 AES.
    u8 bulkcipher;
    // 0 none, 1 stream, 2 block.
    u8 ciphertype;
    u8 enckeylength;
    u8 ivlength;
    u8 blocklength;
    // 1 HMAC-MD5, 2 HMAC-SHA1, 3 HMAC-SHA256, 4 HMAC-SHA384, 5 HMAC-SHA512.
    u8 macalgorithm;
    u8 maclength;
    u8 mackeylength;
};
static_assert(sizeof(STlsCipherSuiteParams) == 12);

// The suite the client offers and accepts: TLS_RSA_WITH_AES_128_CBC_SHA256.
constexpr u16 kTlsRsaWithAes128CbcSha256 = 0x003C;
// The renegotiation indication offered as a suite (RFC 5746).
constexpr u16 kTlsEmptyRenegotiationInfoScsv = 0x00FF;

// Bits of the negotiated extension flags.
constexpr u8 kTlsFlagEncryptThenMac = 1u << 0;
constexpr u8 kTlsFlagExtendedMasterSecret = 1u << 1;
constexpr u8 kTlsFlagSessionTicket = 1u << 2;

// Sides of a connection, also the entity of the security parameters (0: not yet known).
constexpr u8 kTlsSideServer = 1;
constexpr u8 kTlsSideClient = 2;

// Bytes of the hello randoms, the master secret and the premaster secret.
constexpr u64 kTlsRandomBytes = 32;
constexpr u64 kTlsMasterSecretBytes = 48;
constexpr u64 kTlsPreMasterSecretBytes = 48;

// The row of a suite; twelve zero bytes for a suite not in the table.
STlsCipherSuiteParams TlsFindCipherSuite(u16 suite);

// What the handshake negotiated.
struct STlsSecurityParameters
{
    u8 entity = 0;
    STlsCipherSuiteParams suite = {};
    u8 compression = 0;
    // 1 once the server asked for a client certificate.
    u8 certificaterequested = 0;
    // kTlsFlagEncryptThenMac, kTlsFlagExtendedMasterSecret, kTlsFlagSessionTicket.
    u8 extensionflags = 0;

    // Bytes of the key block: 2 x (MAC key + encryption key + IV).
    u64 KeyBlockSize() const { return 2u * (suite.mackeylength + suite.enckeylength + suite.ivlength); }
};

// The MAC key and the encryption key of a side inside the key block; an empty view for any other side.
SByteView TlsMacKeyOf(const CMemBlock& keyBlock, const STlsSecurityParameters& params, u8 side);
SByteView TlsCipherKeyOf(const CMemBlock& keyBlock, const STlsSecurityParameters& params, u8 side);

// The TLS 1.2 PRF (P_SHA256 of RFC 5246 section 5) of secret, label (without terminator) and seed into
// outputLength bytes.
ErrCode TlsPrf(SByteView secret, const char* label, SByteView seed, u8* output, u64 outputLength);

// The protection of one direction of records.
struct STlsConnectionState
{
    // 0 none, 1 stream, 2 block, 3 AEAD; only 0 and 2 are implemented.
    u8 ciphertype = 0;
    u8 compression = 0;
    // 1 when RFC 7366 was negotiated: the MAC covers the IV and the ciphertext.
    u32 encryptthenmac = 0;
    u64 sequence = 0;
    CHmacProvider* mac = nullptr;
    CSymmetricCryptor* cipher = nullptr;

    STlsConnectionState() = default;
    ~STlsConnectionState() { Release(); }
    STlsConnectionState(const STlsConnectionState&) = delete;
    STlsConnectionState& operator=(const STlsConnectionState&) = delete;

    // Keys the state with a side's keys from the key block; sequence number 0. Fails with "unknown hmac algorithm
    // %hhu" or "cipher algorithm %hhu is not implemented" (category "tls error"), or the crypto library's error.
    ErrCode Install(const STlsSecurityParameters& params, const CMemBlock& keyBlock, u8 side);
    // Destroys the MAC and cipher objects.
    void Release();
};
} // namespace NZyrEngine
