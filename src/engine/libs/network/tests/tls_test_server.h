#pragma once

// A scripted TLS 1.2 server for the codec's tests, written on OpenSSL's primitives (its TLS1-PRF, RSA, AES-CBC and
// HMAC) and plain byte strings rather than on the codec's own readers and writers, so that what it checks and
// produces is independent of the code under test.

#include "network/tls_codec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

namespace NZyrEngine
{
using Bytes = std::string;

inline Bytes U8(u32 v)
{
    return Bytes(1, static_cast<char>(v));
}
inline Bytes U16(u32 v)
{
    return U8(v >> 8) + U8(v);
}
inline Bytes U24(u32 v)
{
    return U8(v >> 16) + U16(v);
}
inline Bytes Hex(const char* text)
{
    Bytes out;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0'; p += 2)
    {
        if (*p == ' ')
        {
            --p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}
inline Bytes ToBytes(SByteView view)
{
    return Bytes(reinterpret_cast<const char*>(view.data), view.size);
}
inline SByteView ViewOf(const Bytes& bytes)
{
    return {reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
}

// A record of a content type with a payload and a record version.
inline Bytes TlsRecord(u8 type, const Bytes& payload, u16 version = 0x0303)
{
    return U8(type) + U16(version) + U16(static_cast<u32>(payload.size())) + payload;
}
// A handshake message: type, 3-byte length, body.
inline Bytes Message(u8 type, const Bytes& body)
{
    return U8(type) + U24(static_cast<u32>(body.size())) + body;
}
// One extension: type, 2-byte length, data.
inline Bytes Extension(u16 type, const Bytes& data = "")
{
    return U16(type) + U16(static_cast<u32>(data.size())) + data;
}
// A server hello body: version, random, empty session id, suite, compression, and extension bytes (given with
// their vector prefix, or none when empty).
inline Bytes ServerHelloBody(const Bytes& random, const Bytes& extensions, u16 version = 0x0303, u16 suite = 0x003C,
                             u8 compression = 0)
{
    Bytes body = U16(version) + random + U8(0) + U16(suite) + U8(compression);
    if (!extensions.empty())
        body += U16(static_cast<u32>(extensions.size())) + extensions;
    return body;
}
// A certificate message body holding certificates.
inline Bytes CertificateBody(const std::vector<Bytes>& certificates)
{
    Bytes list;
    for (const Bytes& certificate : certificates)
        list += U24(static_cast<u32>(certificate.size())) + certificate;
    return U24(static_cast<u32>(list.size())) + list;
}

// The TLS 1.2 PRF with SHA-256 from OpenSSL's key derivation.
inline Bytes ReferencePrf(const Bytes& secret, const std::string& label, const Bytes& seed, u64 length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    OSSL_PARAM params[4];
    char digest[] = "SHA256";
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[1] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<char*>(secret.data()), secret.size());
    Bytes fullSeed = label + seed;
    params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size());
    params[3] = OSSL_PARAM_construct_end();
    Bytes out(length, '\0');
    if (EVP_KDF_derive(context, reinterpret_cast<u8*>(out.data()), length, params) != 1)
        out.clear();
    EVP_KDF_CTX_free(context);
    return out;
}

inline Bytes Sha256Of(const Bytes& bytes)
{
    Bytes out(32, '\0');
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<u8*>(out.data()), &length, EVP_sha256(), nullptr);
    return out;
}

inline Bytes HmacSha256(const Bytes& key, const Bytes& data)
{
    Bytes out(32, '\0');
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const u8*>(data.data()), data.size(),
         reinterpret_cast<u8*>(out.data()), &length);
    return out;
}

inline Bytes AesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const u8*>(key.data()),
                      reinterpret_cast<const u8*>(iv.data()), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes out(input.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    EVP_CipherUpdate(context, reinterpret_cast<u8*>(out.data()), &n, reinterpret_cast<const u8*>(input.data()),
                     static_cast<int>(input.size()));
    EVP_CipherFinal_ex(context, reinterpret_cast<u8*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Keys of one direction of a connection, with its sequence number.
struct STestDirection
{
    Bytes macKey;
    Bytes key;
    u64 sequence = 0;
    bool etm = true;

    Bytes MacHeader(u8 type, u64 length) const
    {
        Bytes header;
        for (int i = 7; i >= 0; --i)
            header += U8(static_cast<u32>(sequence >> (8 * i)));
        return header + U8(type) + U16(0x0303) + U16(static_cast<u32>(length));
    }

    // A protected record; padValue, when set, gives a padding of padValue + 1 bytes of that value.
    Bytes Protect(u8 type, const Bytes& plain, int padValue = -1)
    {
        const Bytes iv(16, '\x5A');
        Bytes record;
        if (etm)
        {
            const u64 pad = padValue >= 0 ? static_cast<u64>(padValue) + 1 : 16 - plain.size() % 16;
            const Bytes cipher = AesCbc(true, key, iv, plain + Bytes(pad, static_cast<char>(pad - 1)));
            const Bytes mac = HmacSha256(macKey, MacHeader(type, 16 + cipher.size()) + iv + cipher);
            record = TlsRecord(type, iv + cipher + mac);
        }
        else
        {
            const Bytes mac = HmacSha256(macKey, MacHeader(type, plain.size()) + plain);
            const u64 inner = plain.size() + 32;
            const u64 pad = padValue >= 0 ? static_cast<u64>(padValue) + 1 : 16 - inner % 16;
            record = TlsRecord(type, iv + AesCbc(true, key, iv, plain + mac + Bytes(pad, static_cast<char>(pad - 1))));
        }
        ++sequence;
        return record;
    }

    // A protected record over decrypted bytes given whole (content, MAC and padding as the test wants them; under
    // encrypt-then-MAC the MAC is computed here over the ciphertext).
    Bytes ProtectRaw(u8 type, const Bytes& decrypted)
    {
        const Bytes iv(16, '\x33');
        const Bytes cipher = AesCbc(true, key, iv, decrypted);
        Bytes fragment = iv + cipher;
        if (etm)
            fragment += HmacSha256(macKey, MacHeader(type, fragment.size()) + fragment);
        ++sequence;
        return TlsRecord(type, fragment);
    }
    // The MAC of a plaintext under MAC-then-encrypt at the current sequence number.
    Bytes PlainMac(u8 type, const Bytes& plain) const
    {
        return HmacSha256(macKey, MacHeader(type, plain.size()) + plain);
    }

    // The plaintext of a protected record (header included in record), checking its MAC and padding; *padding
    // receives the padding value. Empty with *ok false when a check fails.
    Bytes Unprotect(const Bytes& record, bool* ok, u8* padding = nullptr)
    {
        *ok = false;
        const u8 type = static_cast<u8>(record[0]);
        const Bytes fragment = record.substr(5);
        if (fragment.size() < 16 + 32 + 16)
            return "";
        Bytes plain;
        if (etm)
        {
            const Bytes body = fragment.substr(0, fragment.size() - 32);
            if (HmacSha256(macKey, MacHeader(type, body.size()) + body) != fragment.substr(fragment.size() - 32))
                return "";
            const Bytes decrypted = AesCbc(false, key, body.substr(0, 16), body.substr(16));
            const u8 p = static_cast<u8>(decrypted.back());
            plain = decrypted.substr(0, decrypted.size() - p - 1);
            if (padding != nullptr)
                *padding = p;
        }
        else
        {
            const Bytes decrypted = AesCbc(false, key, fragment.substr(0, 16), fragment.substr(16));
            const u8 p = static_cast<u8>(decrypted.back());
            const Bytes content = decrypted.substr(0, decrypted.size() - p - 1);
            plain = content.substr(0, content.size() - 32);
            if (HmacSha256(macKey, MacHeader(type, plain.size()) + plain) != content.substr(content.size() - 32))
                return "";
            if (padding != nullptr)
                *padding = p;
        }
        ++sequence;
        *ok = true;
        return plain;
    }
};

// A deterministic random source for a codec, so that its flights are the same on every run.
struct STestEntropy
{
    u64 state = 0x9E3779B97F4A7C15ull;
    static ErrCode Fill(void* context, void* buffer, u64 length)
    {
        STestEntropy* self = static_cast<STestEntropy*>(context);
        u8* out = static_cast<u8*>(buffer);
        for (u64 i = 0; i < length; ++i)
        {
            self->state ^= self->state << 13;
            self->state ^= self->state >> 7;
            self->state ^= self->state << 17;
            out[i] = static_cast<u8>(self->state >> 24);
        }
        return kOk;
    }
    static u32 Time(void*) { return 0x5F000000; }
    void Install(CTlsCodec* codec)
    {
        codec->entropy.random = SRandomSource{this, &STestEntropy::Fill};
        codec->entropy.unixTime = &STestEntropy::Time;
    }
};

// The test key as an OpenSSL key, for decrypting the premaster secret.
inline EVP_PKEY* LoadTestKey(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

inline Bytes RsaDecrypt(EVP_PKEY* key, const Bytes& cipher)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512, '\0');
    size_t length = out.size();
    if (context == nullptr || EVP_PKEY_decrypt_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(context, reinterpret_cast<u8*>(out.data()), &length,
                         reinterpret_cast<const u8*>(cipher.data()), cipher.size()) != 1)
        length = 0;
    EVP_PKEY_CTX_free(context);
    out.resize(length);
    return out;
}

// Splits a stream of records into whole records.
inline std::vector<Bytes> SplitRecords(const Bytes& stream)
{
    std::vector<Bytes> records;
    for (u64 at = 0; at + 5 <= stream.size();)
    {
        const u64 length = (static_cast<u8>(stream[at + 3]) << 8) | static_cast<u8>(stream[at + 4]);
        records.push_back(stream.substr(at, 5 + length));
        at += 5 + length;
    }
    return records;
}
} // namespace NZyrEngine
