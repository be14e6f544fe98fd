/*
 * Checks RSA encryption against OpenSSL as an independent judge. For each test the fixture makes a
 * fresh 2048-bit key and a certificate for it; the code under test sees just the certificate's DER
 * bytes, while the private key stays with the fixture. One test undoes the encryption without
 * stripping the padding, so every byte of the padded block can be compared. The other passes bad
 * input and checks both the error code and the message text.
 */
#include "crypt/crypto_rsa.h"

#include "containers/error.h"
#include "crypt/crypto.h"

#include "containers/testing/test_support.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
using Bytes = std::vector<u8>;

// A self-signed certificate over a fresh RSA key, made with OpenSSL's own X.509 functions.
class RsaTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        privateKey = EVP_RSA_gen(2048);
        ASSERT_NE(privateKey, nullptr);
        X509* certificate = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        // Both times are offsets in seconds from now, which makes the certificate valid for one
        // hour.
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, privateKey);
        // This pointer belongs to the certificate, so the entry added through it changes the
        // subject in place and the name must not be freed here.
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>("test"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        ASSERT_GT(X509_sign(certificate, privateKey, EVP_sha256()), 0);
        u8* der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself; the bytes are copied out
        // before OPENSSL_free releases it.
        const int length = i2d_X509(certificate, &der);
        ASSERT_GT(length, 0);
        certificateDer.assign(der, der + length);
        OPENSSL_free(der);
        X509_free(certificate);
    }
    void TearDown() override
    {
        // This also runs when an assertion stopped SetUp early; EVP_PKEY_free accepts null, so a
        // key that was never made does no harm.
        EVP_PKEY_free(privateKey);
        CErrorDbTest::TearDown();
    }

    // Raw RSA of a ciphertext with the private key: the encoded message.
    Bytes RawDecrypt(const u8* cipher, u64 length)
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(privateKey, nullptr);
        Bytes out(256);
        size_t outLength = out.size();
        EXPECT_EQ(EVP_PKEY_decrypt_init(context), 1);
        // Any padding mode would strip or reject the very bytes under test. Without one the result
        // is as long as the modulus, 256 bytes, leading zero included.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_decrypt(context, out.data(), &outLength, cipher, length), 1);
        EVP_PKEY_CTX_free(context);
        out.resize(outLength);
        return out;
    }

    struct SCounter
    {
        // The count carries on across calls, so a source asked for bytes piecemeal gives the same
        // stream as one asked once. After 255 it wraps to 0.
        u8 next = 1;
        static ErrCode Fill(void* context, void* buffer, u64 length)
        {
            SCounter* self = static_cast<SCounter*>(context);
            for (u64 i = 0; i < length; ++i)
                static_cast<u8*>(buffer)[i] = self->next++;
            return kOk;
        }
    };

    EVP_PKEY* privateKey = nullptr;
    Bytes certificateDer;
};

TEST_F(RsaTest, EncryptsWithPkcs1Type2PaddingFromTheGivenSource)
{
    CryptKeyHandle key = nullptr;
    ASSERT_EQ(CryptImportCertificateKey(&key, certificateDer.data(), certificateDer.size()), kOk);
    const Bytes secret(48, 0xAB);
    u8 cipher[256];
    // Holds the buffer's capacity going in and the ciphertext's size coming out.
    u64 cipherLength = sizeof(cipher);
    SCounter counter;
    ASSERT_EQ(CryptRsaEncrypt(key, secret.data(), secret.size(), cipher, &cipherLength, {&counter, &SCounter::Fill}),
              kOk);
    EXPECT_EQ(cipherLength, 256u);
    const Bytes encoded = RawDecrypt(cipher, cipherLength);
    ASSERT_EQ(encoded.size(), 256u);
    EXPECT_EQ(encoded[0], 0);
    EXPECT_EQ(encoded[1], 2);
    // 205 padding bytes from the counter (its zero is drawn again), a zero, then the message.
    const u64 padLength = 256 - 3 - 48;
    // The first zero after the type byte marks the end of the padding, so a zero in here would
    // make a decoder start the message too early.
    for (u64 i = 0; i < padLength; ++i)
        EXPECT_NE(encoded[2 + i], 0) << i;
    // The counter's first value shows that the padding really came from the given source.
    EXPECT_EQ(encoded[2], 1);
    EXPECT_EQ(encoded[2 + padLength], 0);
    EXPECT_EQ(Bytes(encoded.begin() + 3 + padLength, encoded.end()), secret);

    // The same seed gives the same ciphertext; the default source gives another each time.
    u8 again[256];
    u64 againLength = sizeof(again);
    // A new counter starts at 1 again; the used one would continue its stream and give other
    // padding.
    SCounter replay;
    ASSERT_EQ(CryptRsaEncrypt(key, secret.data(), secret.size(), again, &againLength, {&replay, &SCounter::Fill}), kOk);
    EXPECT_EQ(Bytes(cipher, cipher + 256), Bytes(again, again + 256));
    ASSERT_EQ(CryptRsaEncrypt(key, secret.data(), secret.size(), again, &againLength, SRandomSource{}), kOk);
    EXPECT_NE(Bytes(cipher, cipher + 256), Bytes(again, again + 256));
    CryptDestroyKey(&key);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RsaTest, BadCertificatesAndArgumentsAreRefused)
{
    CryptKeyHandle key = nullptr;
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_TRUE(IsError(CryptImportCertificateKey(&key, garbage.data(), garbage.size()), kCryptographyError,
                        "CertCreateCertificateContext failed: 0x"));
    // A valid certificate with one extra byte: the input must be consumed to its end.
    Bytes trailing = certificateDer;
    trailing.push_back(0);
    EXPECT_TRUE(IsError(CryptImportCertificateKey(&key, trailing.data(), trailing.size()), kCryptographyError,
                        "CertCreateCertificateContext failed"));
    EXPECT_EQ(key, nullptr);

    ASSERT_EQ(CryptImportCertificateKey(&key, certificateDer.data(), certificateDer.size()), kOk);
    u8 cipher[256];
    u64 length = sizeof(cipher);
    // PKCS #1 v1.5 needs 3 fixed bytes and at least 8 of padding, so a 256-byte modulus takes up
    // to 245 message bytes; 246 is the first length refused.
    const Bytes tooLong(246, 1);
    EXPECT_TRUE(IsError(CryptRsaEncrypt(key, tooLong.data(), tooLong.size(), cipher, &length, {}), kCodeError,
                        "BCryptEncrypt failed: 0x"));
    // The 48-byte message fits, but the output is one byte short of the 256 needed.
    u64 shortLength = 255;
    EXPECT_TRUE(IsError(CryptRsaEncrypt(key, tooLong.data(), 48, cipher, &shortLength, {}), kCodeError,
                        "BCryptEncrypt failed"));
    // A source stuck at zero cannot pad; it fails instead of drawing for ever.
    const SRandomSource zeros{nullptr,
                              [](void*, void* buffer, u64 n) -> ErrCode
                              {
                                  std::memset(buffer, 0, n);
                                  return kOk;
                              }};
    EXPECT_TRUE(
        IsError(CryptRsaEncrypt(key, tooLong.data(), 48, cipher, &length, zeros), kCodeError, "BCryptEncrypt failed"));
    EXPECT_TRUE(
        IsError(CryptRsaEncrypt(nullptr, tooLong.data(), 48, cipher, &length, {}), kCodeError, "BCryptEncrypt failed"));
    // Without an output the library only reports the size: that must not pass for an encryption.
    u64 nowhere = sizeof(cipher);
    EXPECT_TRUE(
        IsError(CryptRsaEncrypt(key, tooLong.data(), 48, nullptr, &nowhere, {}), kCodeError, "BCryptEncrypt failed"));
    CryptDestroyKey(&key);
}
} // namespace
