#pragma once

#include "base/types.h"

#include <openssl/types.h>

namespace NZyrEngine
{
// AES in CBC mode with one key, optionally with PKCS#7 block padding. Each operation takes the cryptor as its first
// argument and refuses a null one; a cryptor is used by one thread at a time.
class CSymmetricCryptor
{
public:
    // The flag of a cryptor that pads its blocks.
    static constexpr u32 kFlagPadding = 1;

    // AES-CBC for the key's length.
    EVP_CIPHER* algorithm;
    // The key scheduled for encryption and for decryption.
    EVP_CIPHER_CTX* encryptKey;
    EVP_CIPHER_CTX* decryptKey;
    // kFlagPadding when made with padding, else 0.
    u32 flags;
    // Bytes of a cipher block (16).
    u32 blockLength;

    // Makes a cryptor with a 16-, 24- or 32-byte key; padding non-zero turns on block padding. *out is null on
    // failure.
    static ErrCode Create(CSymmetricCryptor** out, const void* key, u32 keyLength, u32 padding);
    // Releases a cryptor and nulls the caller's pointer; null is ignored.
    static void Destroy(CSymmetricCryptor** cryptor);
    // Bytes of a cipher block; 0 for a null cryptor.
    static u32 GetBlockLength(const CSymmetricCryptor* cryptor);
    // Encrypts inputLength bytes from the given IV (one block long, never changed); *outputLength holds the output
    // capacity in bytes and receives the bytes produced.
    static ErrCode Encrypt(CSymmetricCryptor* cryptor, const void* input, u32 inputLength, void* output,
                           u64* outputLength, const void* iv, u64 ivLength);
    // Decrypts inputLength bytes from the given IV (one block long, never changed); *outputLength holds the output
    // capacity in bytes and receives the bytes produced.
    static ErrCode Decrypt(CSymmetricCryptor* cryptor, const void* input, u32 inputLength, void* output,
                           u64* outputLength, const void* iv, u64 ivLength);
};
} // namespace NZyrEngine
