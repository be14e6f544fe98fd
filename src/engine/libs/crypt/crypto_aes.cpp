/*
 * Encrypts and decrypts with AES-CBC through two OpenSSL contexts per cryptor, one keyed for each
 * direction. Create allocates the record, fetches the cipher and schedules the key both ways;
 * Encrypt and Decrypt then share Run, which checks the sizes, sets the IV and feeds the data. Run
 * changes the context it uses, but setting the IV first makes each message independent of the one
 * before. A failing Create goes through Destroy, which copes with a partly filled record.
 */
#include "crypt/crypto_aes.h"

#include "containers/error.h"
#include "containers/text.h"
#include "crypt/crypto.h"
#include "memory/allocator_set.h"

#include <new>
#include <openssl/evp.h>

namespace NZyrEngine
{
namespace
{
// AES-CBC for a key length; a length AES does not take still opens AES, so that the key step refuses it.
const char* CipherName(u32 keyLength)
{
    // A 20-byte key, for example, gets AES-128, and Create then refuses it because 20 is not 16.
    if (keyLength == 24)
        return "AES-192-CBC";
    if (keyLength == 32)
        return "AES-256-CBC";
    return "AES-128-CBC";
}

// Schedules the key for one direction with the cryptor's padding.
EVP_CIPHER_CTX* ScheduleKey(const EVP_CIPHER* algorithm, const void* key, int encrypt, u32 flags)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return nullptr;
    // The IV stays null because Run supplies one per message. The key schedule and the padding
    // setting stay in the context across those later calls.
    if (EVP_CipherInit_ex2(context, algorithm, static_cast<const u8*>(key), nullptr, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, (flags & CSymmetricCryptor::kFlagPadding) != 0 ? 1 : 0) != 1)
    {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Raises the failure of a step of Create after taking the half-built cryptor down.
ErrCode FailCreate(CSymmetricCryptor** out, const char* step, u32 status)
{
    // The status is already a plain value here, so releasing the OpenSSL objects cannot change
    // what is reported.
    CSymmetricCryptor::Destroy(out);
    return ZYR_RAISE(kCryptographyError, "%s failed: 0x%08X", step, status);
}

// Bytes handed to one cipher call, within its int counts.
constexpr u64 kCipherStep = u64(1) << 30;

// Does the work of both directions. The checks come first, so a refused call leaves the output and
// *outputLength untouched.
ErrCode Run(CSymmetricCryptor* cryptor, bool encrypt, const void* input, u32 inputLength, void* output,
            u64* outputLength, const void* iv, u64 ivLength)
{
    const char* operation = encrypt ? "Encrypt" : "Decrypt";
    if (cryptor == nullptr || cryptor->algorithm == nullptr || cryptor->encryptKey == nullptr ||
        cryptor->decryptKey == nullptr)
        return ZYR_RAISE(kCodeError, "Symmetric Cryptor not initialized");
    if (outputLength == nullptr || (input == nullptr && inputLength != 0))
        return ZYR_RAISE(kCryptographyError, "%s failed: 0x%08X", operation, InvalidArgumentStatus());

    // The size the operation needs: padding adds one to 16 bytes when encrypting; otherwise whole blocks only.
    const u64 block = cryptor->blockLength;
    const bool padded = (cryptor->flags & CSymmetricCryptor::kFlagPadding) != 0;
    // With padding, 20 bytes need (20 / 16 + 1) * 16 = 32, and 32 bytes need 48, because a full
    // block of padding is added when the input already fits. A padded decryption asks for the
    // whole input length, although fewer bytes come out.
    const u64 needed = encrypt && padded ? (inputLength / block + 1) * block : inputLength;
    // The division and product are done in 64 bits, so an input just under 4 GiB that padding
    // would push to 0x100000000 is seen and refused instead of wrapping.
    if ((!(encrypt && padded) && inputLength % block != 0) || needed > 0xFFFFFFFFull)
        return ZYR_RAISE(kCryptographyError, "Get size for %s failed: 0x%08X", operation, InvalidArgumentStatus());
    if (needed > *outputLength)
        return ZYR_RAISE(kCryptographyError, "Out size %llu too small, need %u",
                         static_cast<unsigned long long>(*outputLength), static_cast<u32>(needed));
    // A null output passes only when no bytes are needed.
    if (iv == nullptr || ivLength != block || (output == nullptr && needed != 0))
        return ZYR_RAISE(kCryptographyError, "%s failed: 0x%08X", operation, InvalidArgumentStatus());

    // Every call chains from the IV it is given; the library reads the IV and never writes it.
    EVP_CIPHER_CTX* context = encrypt ? cryptor->encryptKey : cryptor->decryptKey;
    const u8* in = static_cast<const u8*>(input);
    u8* out = static_cast<u8*>(output);
    // Null cipher and key keep the schedule from Create. Setting the IV also drops any partial
    // block left by an earlier message that failed.
    bool ok = EVP_CipherInit_ex2(context, nullptr, nullptr, static_cast<const u8*>(iv), encrypt ? 1 : 0, nullptr) == 1;
    u64 produced = 0;
    for (u64 done = 0; ok && done < inputLength;)
    {
        // The step is a multiple of 16 and fits an int, so a 3 GiB input goes through in three
        // calls.
        const u64 step = inputLength - done < kCipherStep ? inputLength - done : kCipherStep;
        int got = 0;
        ok = EVP_CipherUpdate(context, out + produced, &got, in + done, static_cast<int>(step)) == 1;
        // Output has its own position because it can lag behind the input: a padded decryption
        // holds back the last block until the final call.
        produced += static_cast<u64>(got);
        done += step;
    }
    int tail = 0;
    // The final call writes the padding block when encrypting, and checks and strips it when
    // decrypting, so malformed padding is reported here. By then earlier blocks may already be in
    // the output, but *outputLength still holds the caller's capacity.
    if (!ok || EVP_CipherFinal_ex(context, out + produced, &tail) != 1)
        return ZYR_RAISE(kCryptographyError, "%s failed: 0x%08X", operation, TakeCryptoStatus(InvalidArgumentStatus()));
    *outputLength = produced + static_cast<u64>(tail);
    return kOk;
}
} // namespace

ErrCode CSymmetricCryptor::Create(CSymmetricCryptor** out, const void* key, u32 keyLength, u32 padding)
{
    if (out == nullptr)
        return ZYR_RAISE(kCryptographyError, "OpenAlgorithmProvider failed: 0x%08X", InvalidArgumentStatus());
    *out = nullptr;
    // Destroy opens the same scope, so the record is taken from and returned to the default crypto
    // allocator, whatever allocator the caller has current.
    CAllocatorScope scope(DefaultCryptoAllocator());
    void* storage =
        GetCurrentAllocator() != nullptr ? GetCurrentAllocator()->Allocate(sizeof(CSymmetricCryptor)) : nullptr;
    if (storage == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for a symmetric cryptor");
    MemFill(storage, 0, sizeof(CSymmetricCryptor));
    CSymmetricCryptor* cryptor = new (storage) CSymmetricCryptor{};
    cryptor->flags = padding != 0 ? kFlagPadding : 0;
    *out = cryptor;

    // *out already points to the record, so from here on every failure can hand it to FailCreate.
    cryptor->algorithm = EVP_CIPHER_fetch(nullptr, CipherName(keyLength), nullptr);
    if (cryptor->algorithm == nullptr)
        return FailCreate(out, "OpenAlgorithmProvider", TakeCryptoStatus(InvalidArgumentStatus()));
    const int blockLength = EVP_CIPHER_get_block_size(cryptor->algorithm);
    if (blockLength <= 0)
        return FailCreate(out, "Get BCRYPT_BLOCK_LENGTH", TakeCryptoStatus(InvalidArgumentStatus()));
    cryptor->blockLength = static_cast<u32>(blockLength);
    // Checked before scheduling, because OpenSSL is given no key length and reads as many bytes as
    // the cipher takes.
    if (key == nullptr || static_cast<int>(keyLength) != EVP_CIPHER_get_key_length(cryptor->algorithm))
        return FailCreate(out, "GenerateSymmetricKey", InvalidArgumentStatus());
    // Each direction has its own context, so switching between them never needs the key again; the
    // cryptor does not keep the key pointer.
    cryptor->encryptKey = ScheduleKey(cryptor->algorithm, key, 1, cryptor->flags);
    cryptor->decryptKey = ScheduleKey(cryptor->algorithm, key, 0, cryptor->flags);
    if (cryptor->encryptKey == nullptr || cryptor->decryptKey == nullptr)
        return FailCreate(out, "GenerateSymmetricKey", TakeCryptoStatus(InvalidArgumentStatus()));
    return kOk;
}

void CSymmetricCryptor::Destroy(CSymmetricCryptor** cryptor)
{
    if (cryptor == nullptr || *cryptor == nullptr)
        return;
    CAllocatorScope scope(DefaultCryptoAllocator());
    CSymmetricCryptor* record = *cryptor;
    // OpenSSL's free functions ignore null, so this also works for a cryptor whose Create stopped
    // halfway.
    EVP_CIPHER_CTX_free(record->encryptKey);
    EVP_CIPHER_CTX_free(record->decryptKey);
    EVP_CIPHER_free(record->algorithm);
    record->~CSymmetricCryptor();
    if (GetCurrentAllocator() != nullptr)
        GetCurrentAllocator()->Free(record);
    *cryptor = nullptr;
}

u32 CSymmetricCryptor::GetBlockLength(const CSymmetricCryptor* cryptor)
{
    return cryptor != nullptr ? cryptor->blockLength : 0;
}

ErrCode CSymmetricCryptor::Encrypt(CSymmetricCryptor* cryptor, const void* input, u32 inputLength, void* output,
                                   u64* outputLength, const void* iv, u64 ivLength)
{
    return Run(cryptor, true, input, inputLength, output, outputLength, iv, ivLength);
}

// The capacity must cover the full ciphertext even when the padding makes the result shorter: 32
// bytes of input need 32, though only 20 may come out.
ErrCode CSymmetricCryptor::Decrypt(CSymmetricCryptor* cryptor, const void* input, u32 inputLength, void* output,
                                   u64* outputLength, const void* iv, u64 ivLength)
{
    return Run(cryptor, false, input, inputLength, output, outputLength, iv, ivLength);
}
} // namespace NZyrEngine
