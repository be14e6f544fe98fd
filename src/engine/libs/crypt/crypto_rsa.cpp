#include "crypt/crypto_rsa.h"

#include "containers/error.h"
#include "crypt/crypto.h"
#include "crypt/crypto_random.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace NZyrEngine
{
ErrCode SRandomSource::operator()(void* buffer, u64 length) const
{
    if (fill == nullptr)
        return GenerateRandomBytes(buffer, length);
    return fill(context, buffer, length);
}

ErrCode CryptImportCertificateKey(CryptKeyHandle* outKey, const u8* der, u64 size)
{
    *outKey = nullptr;
    const unsigned char* cursor = der;
    X509* certificate = der != nullptr && size != 0 && size <= 0x7FFFFFFF
                            ? d2i_X509(nullptr, &cursor, static_cast<long>(size))
                            : nullptr;
    // Trailing bytes after the certificate make the input something other than one certificate.
    if (certificate == nullptr || cursor != der + size)
    {
        X509_free(certificate);
        return ZYR_RAISE(kCryptographyError, "CertCreateCertificateContext failed: 0x%08X",
                         TakeCryptoStatus(InvalidArgumentStatus()));
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1)
    {
        X509_free(certificate);
        return ZYR_RAISE(kCryptographyError, "CryptImportPublicKeyInfoEx2 failed: 0x%08X",
                         TakeCryptoStatus(InvalidArgumentStatus()));
    }
    X509_free(certificate);
    *outKey = key;
    return kOk;
}

void CryptDestroyKey(CryptKeyHandle* key)
{
    if (key == nullptr || *key == nullptr)
        return;
    EVP_PKEY_free(*key);
    *key = nullptr;
}

namespace
{
ErrCode FailEncrypt(u32 status)
{
    return ZYR_RAISE(kCodeError, "BCryptEncrypt failed: 0x%08X", status);
}

// Fills length bytes with random non-zero bytes (the padding string of RFC 8017 section 7.2.1).
ErrCode NonZeroRandom(u8* bytes, u64 length, const SRandomSource& random)
{
    if (ErrCode err = random(bytes, length))
        return err;
    for (u64 i = 0; i < length; ++i)
    {
        // A zero byte is drawn again until it is not zero; a source stuck at zero would never end, so give up.
        for (int tries = 0; bytes[i] == 0; ++tries)
        {
            if (tries == 64)
                return FailEncrypt(InvalidArgumentStatus());
            if (ErrCode err = random(&bytes[i], 1))
                return err;
        }
    }
    return kOk;
}
} // namespace

ErrCode CryptRsaEncrypt(CryptKeyHandle key, const u8* input, u64 inputLength, u8* output, u64* outputLength,
                        const SRandomSource& random)
{
    // A null output would make the library report the size only and succeed without encrypting anything.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || outputLength == nullptr || output == nullptr ||
        (input == nullptr && inputLength != 0))
        return FailEncrypt(InvalidArgumentStatus());
    const int bits = EVP_PKEY_get_bits(key);
    const u64 k = bits > 0 ? (static_cast<u64>(bits) + 7) / 8 : 0;
    // EM = 00 02 PS 00 M with at least 8 bytes of PS.
    if (k < 11 || inputLength > k - 11 || *outputLength < k || k > 1024)
        return FailEncrypt(InvalidArgumentStatus());
    u8 encoded[1024];
    encoded[0] = 0;
    encoded[1] = 2;
    const u64 padLength = k - 3 - inputLength;
    ErrCode err = NonZeroRandom(encoded + 2, padLength, random);
    if (err == kOk)
    {
        encoded[2 + padLength] = 0;
        if (inputLength != 0)
            std::memcpy(encoded + 3 + padLength, input, inputLength);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        size_t written = *outputLength;
        if (context == nullptr || EVP_PKEY_encrypt_init(context) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) != 1 ||
            EVP_PKEY_encrypt(context, output, &written, encoded, k) != 1)
            err = FailEncrypt(TakeCryptoStatus(InvalidArgumentStatus()));
        else
            *outputLength = written;
        EVP_PKEY_CTX_free(context);
    }
    OPENSSL_cleanse(encoded, sizeof(encoded));
    return err;
}
} // namespace NZyrEngine
