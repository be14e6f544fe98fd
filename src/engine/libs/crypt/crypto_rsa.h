#pragma once

#include "base/types.h"

#include <openssl/types.h>

namespace NZyrEngine
{
// A source of random bytes: fills length bytes at buffer. Protocol code takes one so that tests can seed it and
// replay a run byte for byte; the default draws from the system's strong generator.
struct SRandomSource
{
    void* context = nullptr;
    ErrCode (*fill)(void* context, void* buffer, u64 length) = nullptr;

    // Fills length bytes; a source without a function uses GenerateRandomBytes.
    ErrCode operator()(void* buffer, u64 length) const;
};

// The public key of a certificate, owned by the caller and released with CryptDestroyKey.
using CryptKeyHandle = EVP_PKEY*;

// Parses one DER X.509 certificate of size bytes and takes its subject public key into *outKey. Failures raise
// "CertCreateCertificateContext failed: 0x%08X" (the certificate does not parse) or "CryptImportPublicKeyInfoEx2
// failed: 0x%08X" (its key cannot be taken), category "Cryptography Error"; *outKey is then null.
ErrCode CryptImportCertificateKey(CryptKeyHandle* outKey, const u8* der, u64 size);
// Releases a key and nulls the caller's handle; null is ignored.
void CryptDestroyKey(CryptKeyHandle* key);
// RSAES-PKCS1-v1_5 encryption of inputLength bytes to an RSA public key. The padding string is drawn from random
// (so a seeded source gives the same ciphertext); *outputLength holds the output capacity in bytes and receives the
// modulus length written. An input too long for the key, a short output or a failing key raise "BCryptEncrypt
// failed: 0x%08X" in the category "ZYR:CODE ERROR".
ErrCode CryptRsaEncrypt(CryptKeyHandle key, const u8* input, u64 inputLength, u8* output, u64* outputLength,
                        const SRandomSource& random);
} // namespace NZyrEngine
