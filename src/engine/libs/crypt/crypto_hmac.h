#pragma once

#include "base/types.h"

#include <openssl/types.h>

namespace NZyrEngine
{
// Keyed hashing with one key for many messages. Each operation takes the provider as its first argument and
// refuses a null one; a provider is used by one thread at a time.
class CHmacProvider
{
public:
    // Hash algorithms of the provider.
    enum EAlgorithm : u32
    {
        kMd5 = 0,
        kSha1 = 1,
        kSha256 = 2,
        kSha384 = 3,
        kSha512 = 4,
    };

    EVP_MAC* algorithm;
    // The working keyed hash; it is ready for a new message between messages.
    EVP_MAC_CTX* hash;
    // Bytes of the MAC.
    u32 digestLength;

    // Makes a provider keyed with keyLength bytes for an algorithm (0 MD5 .. 4 SHA512); *out is null on failure.
    static ErrCode Create(CHmacProvider** out, u32 algorithm, const void* key, u64 keyLength);
    // Releases a provider and nulls the caller's pointer; null is ignored.
    static void Destroy(CHmacProvider** provider);
    // Feeds length bytes into the current message.
    static ErrCode HashData(CHmacProvider* provider, const void* data, u64 length);
    // Finishes the current message into output, whose length must be the digest length in bytes.
    static ErrCode FinishHash(CHmacProvider* provider, void* output, u64 length);
    // Bytes of the MAC; 0 for a null provider.
    static u32 GetDigestLength(const CHmacProvider* provider);
    // The MAC of one message into outputLength bytes; a shorter output gets the MAC's first bytes.
    static ErrCode Compute(CHmacProvider* provider, void* output, u64 outputLength, const void* data, u64 dataLength);
    // PBKDF2 with this HMAC for a single block: outputLength bytes (a multiple of 8, at most the digest length);
    // iterations 0 is a plain Compute of the salt.
    static ErrCode DeriveKey(CHmacProvider* provider, void* output, u64 outputLength, const void* salt, u64 saltLength,
                             u32 iterations);
    // True when DeriveKey gives exactly the expected bytes (compared in constant time); failures are reported.
    static bool Verify(CHmacProvider* provider, const void* expected, u64 expectedLength, const void* salt,
                       u64 saltLength, u32 iterations);
    // The TLS 1.2 P_hash expansion with the provider's key as secret and label followed by seed as seed.
    static ErrCode PHash(CHmacProvider* provider, void* output, u64 outputLength, const void* label, u64 labelLength,
                         const void* seed, u64 seedLength);
};

// The TLS pseudo-random function: P_hash of a fresh provider keyed with key, into outputLength bytes.
ErrCode ComputePHash(u32 algorithm, void* output, u64 outputLength, const void* key, u64 keyLength, const void* label,
                     u64 labelLength, const void* seed, u64 seedLength);
// One-shot hash of input with the named algorithm ("SHA1", "SHA256", ...), keyed (HMAC) when key is not null;
// outputLength must be the digest length in bytes.
ErrCode ComputeHash(const char* algorithmName, const void* input, u64 inputLength, void* output, u64 outputLength,
                    const void* key, u64 keyLength);
// SHA-1 of input into outputLength (20) bytes.
ErrCode HashSha1(const void* input, u64 inputLength, void* output, u64 outputLength);
// SHA-256 of input into outputLength (32) bytes.
ErrCode HashSha256(const void* input, u64 inputLength, void* output, u64 outputLength);
} // namespace NZyrEngine
