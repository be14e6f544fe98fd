/*
 * Computes plain hashes, HMACs and keys derived from HMACs on top of OpenSSL's fetched methods. A
 * CHmacProvider keeps one keyed MAC context: HashData adds to the current message, FinishHash
 * closes it and restarts the context with the same key, and Compute, DeriveKey, Verify and PHash
 * are built from those two. Since the unfinished message lives in the provider, calls for
 * different messages must not be interleaved on it. The one-shot functions need no provider and
 * meet in HashWith, which uses a per-thread digest context for plain hashes and a temporary MAC
 * context for keyed ones.
 */
#include "crypt/crypto_hmac.h"

#include "containers/error.h"
#include "containers/text.h"
#include "crypt/crypto.h"
#include "memory/allocator_set.h"

#include <new>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace NZyrEngine
{
namespace
{
// The position in this table is the algorithm number that Create takes and the index into the
// fetched digests, so the order must match the kSha1 and kSha256 constants.
constexpr const char* kAlgorithmNames[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
constexpr u32 kAlgorithmCount = sizeof(kAlgorithmNames) / sizeof(kAlgorithmNames[0]);

// The digests and the HMAC method fetched once: fetching is a locked look-up that would dominate short messages.
struct SFetchedMethods
{
    // An entry stays null when its fetch fails, so users must check it before use.
    EVP_MD* digests[kAlgorithmCount];
    EVP_MAC* hmac;

    SFetchedMethods() : digests{}, hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr))
    {
        for (u32 i = 0; i < kAlgorithmCount; ++i)
            digests[i] = EVP_MD_fetch(nullptr, kAlgorithmNames[i], nullptr);
    }
};

// The local static is built on first use, once even when several threads arrive together. It has
// no destructor that frees the methods, so the lent pointers stay valid for the life of the
// process.
const SFetchedMethods& Methods()
{
    static const SFetchedMethods methods;
    return methods;
}

// The named digest and whether the caller owns it (and frees it with EVP_MD_free); null when it is unknown. The
// common digests are fetched once and lent.
EVP_MD* FindDigest(const char* name, bool* outOwned)
{
    *outOwned = false;
    if (name == nullptr)
        return nullptr;
    // A known name whose early fetch failed falls through to a new fetch below, which the caller
    // then owns.
    for (u32 i = 0; i < kAlgorithmCount; ++i)
        if (StrCompareN(name, kAlgorithmNames[i], 0, ~u64(0)) == 0 && Methods().digests[i] != nullptr)
            return Methods().digests[i];
    *outOwned = true;
    // Ownership is reported even if this gives null, which is harmless because EVP_MD_free ignores
    // null.
    return EVP_MD_fetch(nullptr, name, nullptr);
}

// A reference to the HMAC method (the caller frees it with EVP_MAC_free), or null.
EVP_MAC* FetchHmac()
{
    // Taking a reference lets the caller free the result in the same way whether it came from the
    // cache or from the fetch below.
    EVP_MAC* hmac = Methods().hmac;
    if (hmac != nullptr && EVP_MAC_up_ref(hmac) == 1)
        return hmac;
    return EVP_MAC_fetch(nullptr, "HMAC", nullptr);
}

// Keys a MAC context for the named digest; an empty key is a valid HMAC key.
bool KeyContext(EVP_MAC_CTX* context, const char* digestName, const void* key, u64 keyLength)
{
    // A null key tells EVP_MAC_init to keep the key it already has, so an empty key must be passed
    // as a real address with length 0.
    static const u8 kNoKey = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(context, key != nullptr ? static_cast<const u8*>(key) : &kNoKey, key != nullptr ? keyLength : 0,
                        params) == 1;
}

ErrCode NotInitialized()
{
    return ZYR_RAISE(kCodeError, "HMAC Provider not initialized");
}

// Starts the working hash over with the provider's key.
bool Restart(CHmacProvider* provider)
{
    // The null key is deliberate: it starts a new message under the key and digest set by
    // KeyContext.
    return EVP_MAC_init(provider->hash, nullptr, 0, nullptr) == 1;
}
} // namespace

// Builds the provider in steps: method, digest length, then keyed context. Each failing step
// releases what was made before it and leaves *out null.
ErrCode CHmacProvider::Create(CHmacProvider** out, u32 algorithm, const void* key, u64 keyLength)
{
    // Guards the table look-ups below, which index by this number.
    if (algorithm >= kAlgorithmCount)
        return ZYR_RAISE(kCodeError, "invalid hmac algorithm");
    if (out == nullptr)
        return ZYR_RAISE(kCodeError, "CreateHash failed: 0x%08X", InvalidArgumentStatus());
    // Only an empty key may be passed as null: a missing key of some length would key the MAC with nothing.
    if (key == nullptr && keyLength != 0)
    {
        *out = nullptr;
        return ZYR_RAISE(kCodeError, "CreateHash failed: 0x%08X", InvalidArgumentStatus());
    }
    // Destroy selects its allocator in the same way, so the record goes back where it came from.
    CAllocatorScope scope(DefaultCryptoAllocator());
    void* storage = GetCurrentAllocator() != nullptr ? GetCurrentAllocator()->Allocate(sizeof(CHmacProvider)) : nullptr;
    if (storage == nullptr)
    {
        *out = nullptr;
        return ZYR_RAISE(kCodeError, "Out of memory for an HMAC provider");
    }
    MemFill(storage, 0, sizeof(CHmacProvider));
    CHmacProvider* provider = new (storage) CHmacProvider{};
    *out = provider;

    const char* name = kAlgorithmNames[algorithm];
    provider->algorithm = FetchHmac();
    if (provider->algorithm == nullptr)
    {
        // Read before Destroy, so that the releases cannot disturb the error being reported.
        const u32 status = TakeCryptoStatus(InvalidArgumentStatus());
        Destroy(out);
        return ZYR_RAISE(kCodeError, "OpenAlgorithmProvider failed: 0x%08X", status);
    }
    // A digest that could not be fetched counts as length 0 and takes the same failure path.
    const int digestLength =
        Methods().digests[algorithm] != nullptr ? EVP_MD_get_size(Methods().digests[algorithm]) : 0;
    if (digestLength <= 0)
    {
        const u32 status = TakeCryptoStatus(InvalidArgumentStatus());
        Destroy(out);
        return ZYR_RAISE(kCodeError, "GetProperty(hash length) failed: 0x%08X", status);
    }
    provider->digestLength = static_cast<u32>(digestLength);
    provider->hash = EVP_MAC_CTX_new(provider->algorithm);
    // The context is keyed once here; later messages reuse that key through Restart.
    if (provider->hash == nullptr || !KeyContext(provider->hash, name, key, keyLength))
    {
        const u32 status = TakeCryptoStatus(InvalidArgumentStatus());
        Destroy(out);
        return ZYR_RAISE(kCodeError, "CreateHash failed: 0x%08X", status);
    }
    return kOk;
}

// Works on a half-built provider too, since OpenSSL's free functions ignore null. Freeing the
// method drops only this provider's reference, and the cached one stays.
void CHmacProvider::Destroy(CHmacProvider** provider)
{
    if (provider == nullptr || *provider == nullptr)
        return;
    CAllocatorScope scope(DefaultCryptoAllocator());
    CHmacProvider* record = *provider;
    EVP_MAC_CTX_free(record->hash);
    EVP_MAC_free(record->algorithm);
    record->~CHmacProvider();
    if (GetCurrentAllocator() != nullptr)
        GetCurrentAllocator()->Free(record);
    *provider = nullptr;
}

// Adds bytes to the current message. Several calls in a row give the same MAC as one call with the
// pieces joined, which DeriveKey's callers never see but PHash relies on.
ErrCode CHmacProvider::HashData(CHmacProvider* provider, const void* data, u64 length)
{
    if (provider == nullptr || provider->hash == nullptr)
        return NotInitialized();
    // An empty piece changes nothing, so its pointer may be null.
    if (length == 0)
        return kOk;
    if (data == nullptr || EVP_MAC_update(provider->hash, static_cast<const u8*>(data), length) != 1)
    {
        const u32 status = TakeCryptoStatus(InvalidArgumentStatus());
        // The message is lost; the next one starts clean.
        Restart(provider);
        return ZYR_RAISE(kCodeError, "HashData failed: 0x%08X", status);
    }
    return kOk;
}

// Closes the message and writes the full MAC. The length must equal the digest length exactly;
// Compute handles shorter and longer buffers.
ErrCode CHmacProvider::FinishHash(CHmacProvider* provider, void* output, u64 length)
{
    if (provider == nullptr || provider->hash == nullptr)
        return NotInitialized();
    u32 status = 0;
    size_t written = 0;
    // A refused output skips the final step, but the restart below still discards the message.
    if (output == nullptr || length != provider->digestLength)
        status = InvalidArgumentStatus();
    else if (EVP_MAC_final(provider->hash, static_cast<u8*>(output), &written, length) != 1 || written != length)
        status = TakeCryptoStatus(InvalidArgumentStatus());
    // Whatever became of this message, the working hash is ready for the next one.
    if (!Restart(provider) && status == 0)
        status = TakeCryptoStatus(InvalidArgumentStatus());
    if (status != 0)
        return ZYR_RAISE(kCodeError, "FinishHash failed: 0x%08X", status);
    return kOk;
}

u32 CHmacProvider::GetDigestLength(const CHmacProvider* provider)
{
    return provider != nullptr ? provider->digestLength : 0;
}

// Adds data to the current message and finishes it. The data is consumed before any output is
// written, so both may be the same buffer, as DeriveKey and PHash use it.
ErrCode CHmacProvider::Compute(CHmacProvider* provider, void* output, u64 outputLength, const void* data,
                               u64 dataLength)
{
    // This call also refuses a null provider, so the reads of digestLength below need no check of
    // their own.
    ErrCode code = HashData(provider, data, dataLength);
    if (code != kOk)
        return code;
    // A larger buffer receives only the digest: with SHA-256 and 64 bytes, the first 32 are
    // written and the rest are left alone.
    if (outputLength >= provider->digestLength)
        return FinishHash(provider, output, provider->digestLength);
    // A truncated MAC: the first outputLength bytes of the full one.
    u8 full[EVP_MAX_MD_SIZE];
    // For 16 bytes of SHA-256, all 32 are made here and the first 16 copied. The array has room
    // for the largest digest, SHA-512 with 64 bytes.
    code = FinishHash(provider, full, provider->digestLength);
    if (code == kOk && outputLength != 0)
        MemCopy(output, full, outputLength);
    // Wipes the part of the MAC that the caller did not ask for; unlike a plain fill, the compiler
    // may not remove this call.
    OPENSSL_cleanse(full, sizeof(full));
    return code;
}

// PBKDF2 with the provider's key as the password, limited to its first block. U1 comes from the
// salt and the block number, and the output is the XOR of all the U values.
ErrCode CHmacProvider::DeriveKey(CHmacProvider* provider, void* output, u64 outputLength, const void* salt,
                                 u64 saltLength, u32 iterations)
{
    // Zero iterations means one plain HMAC of the salt without the block number, so the result
    // differs from that of one iteration.
    if (iterations == 0)
        return Compute(provider, output, outputLength, salt, saltLength);
    if (provider == nullptr || provider->hash == nullptr)
        return NotInitialized();
    const u64 digestLength = provider->digestLength;
    // Only one block is derived, so the digest length is the upper limit: 32 bytes for SHA-256.
    if (outputLength > digestLength)
        return ZYR_RAISE(kCodeError, "HMAC %llu too large, maximum is %llu",
                         static_cast<unsigned long long>(outputLength), static_cast<unsigned long long>(digestLength));
    // The folding loop below works on 8-byte words, and a whole number of them keeps it inside the
    // output. SHA-1, with its 20-byte digest, can therefore give at most 16 bytes.
    if (outputLength % 8 != 0)
        return ZYR_RAISE(kCodeError, "HMAC %llu is not a multiple of 64 bits",
                         static_cast<unsigned long long>(outputLength));

    CByteBuffer buffer;
    // One buffer serves the first message and every U, so it takes the larger size: with SHA-256 a
    // 4-byte salt needs 32 and a 100-byte salt 104. The first test keeps saltLength + 4 from
    // wrapping round.
    if (saltLength > ~u64(0) - 4 || !buffer.Resize(saltLength + 4 > digestLength ? saltLength + 4 : digestLength))
        return ZYR_RAISE(kCodeError, "Out of memory for a key derivation");
    if (saltLength != 0)
        MemCopy(buffer.data, salt, saltLength);
    // The block number 1 as a 32-bit big-endian value; it is fixed because no second block is ever
    // derived.
    const u8 blockNumber[4] = {0, 0, 0, 1};
    MemCopy(buffer.data + saltLength, blockNumber, sizeof(blockNumber));

    // U1 = HMAC(salt || 00 00 00 01); every later U is the HMAC of the one before, folded into the output.
    ErrCode code = Compute(provider, buffer.data, digestLength, buffer.data, saltLength + 4);
    // The output starts as U1, and the later values are folded into it.
    if (code == kOk && outputLength != 0)
        MemCopy(output, buffer.data, outputLength);
    // Starts at 1 because U1 is already counted, so 1000 iterations make 999 passes.
    for (u32 i = 1; code == kOk && i < iterations; ++i)
    {
        // Replaces U(i) by U(i + 1) in place, always at full digest length even when the output is
        // shorter.
        code = Compute(provider, buffer.data, digestLength, buffer.data, digestLength);
        for (u64 word = 0; code == kOk && word < outputLength; word += 8)
        {
            u64 folded = 0;
            u64 next = 0;
            // Copied through locals because the output may not be aligned for 8-byte access. XOR
            // works bit by bit, so byte order does not matter.
            MemCopy(&folded, static_cast<u8*>(output) + word, 8);
            MemCopy(&next, buffer.data + word, 8);
            folded ^= next;
            MemCopy(static_cast<u8*>(output) + word, &folded, 8);
        }
    }
    // The buffer still holds the last U in full, so it is wiped before its storage is freed.
    OPENSSL_cleanse(buffer.data, buffer.size);
    return code;
}

// Derives a value as long as the expected one and compares the two. A failed derivation is logged
// and gives false, so the caller sees no difference between an error and a mismatch.
bool CHmacProvider::Verify(CHmacProvider* provider, const void* expected, u64 expectedLength, const void* salt,
                           u64 saltLength, u32 iterations)
{
    // An empty expected value proves nothing.
    if (expected == nullptr || expectedLength == 0)
        return false;
    CByteBuffer scratch;
    ErrCode code = kOk;
    if (!scratch.Resize(expectedLength))
        code = ZYR_RAISE(kCodeError, "Out of memory for a key derivation");
    if (code == kOk)
        code = DeriveKey(provider, scratch.data, expectedLength, salt, saltLength, iterations);
    if (code != kOk)
    {
        ReportError(code, kLogError);
        return false;
    }
    // The time this comparison takes depends on the length and not on where the bytes differ, so
    // it does not reveal how much of a guess was right.
    const bool same = CRYPTO_memcmp(scratch.data, expected, expectedLength) == 0;
    OPENSSL_cleanse(scratch.data, scratch.size);
    return same;
}

// The P_hash expansion known from TLS: it stretches the provider's key, a label and a seed to any
// output length. The label and seed are fed one after the other, which equals hashing them joined.
ErrCode CHmacProvider::PHash(CHmacProvider* provider, void* output, u64 outputLength, const void* label,
                             u64 labelLength, const void* seed, u64 seedLength)
{
    if (provider == nullptr || provider->hash == nullptr)
        return NotInitialized();
    const u64 digestLength = provider->digestLength;
    u8 a[EVP_MAX_MD_SIZE];
    u8 block[EVP_MAX_MD_SIZE];
    // A(1) = HMAC(label || seed).
    ErrCode code = HashData(provider, label, labelLength);
    if (code == kOk)
        code = HashData(provider, seed, seedLength);
    if (code == kOk)
        code = FinishHash(provider, a, digestLength);
    u64 written = 0;
    // Each pass gives up to one digest of output. With SHA-256 and 48 bytes, the first pass writes
    // 32 and the second the remaining 16; an output length of 0 makes no pass.
    while (code == kOk && written < outputLength)
    {
        // Output HMAC(A(i) || label || seed), then A(i + 1) = HMAC(A(i)).
        code = HashData(provider, a, digestLength);
        if (code == kOk)
            code = HashData(provider, label, labelLength);
        if (code == kOk)
            code = HashData(provider, seed, seedLength);
        if (code == kOk)
            code = FinishHash(provider, block, digestLength);
        if (code != kOk)
            break;
        // The last block is cut to what is still missing, so nothing is written past outputLength.
        const u64 take = outputLength - written < digestLength ? outputLength - written : digestLength;
        MemCopy(static_cast<u8*>(output) + written, block, take);
        written += take;
        // The next A is computed only when another block is needed, and it overwrites the current
        // one.
        if (written < outputLength)
            code = Compute(provider, a, digestLength, a, digestLength);
    }
    // Reached on failure too, since the loop leaves with break, so neither intermediate value
    // stays on the stack.
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(block, sizeof(block));
    return code;
}

// Wraps PHash for a single use of a key. A failed Create has already released everything, so the
// early return leaves nothing behind.
ErrCode ComputePHash(u32 algorithm, void* output, u64 outputLength, const void* key, u64 keyLength, const void* label,
                     u64 labelLength, const void* seed, u64 seedLength)
{
    CHmacProvider* provider = nullptr;
    ErrCode code = CHmacProvider::Create(&provider, algorithm, key, keyLength);
    if (code != kOk)
        return code;
    code = CHmacProvider::PHash(provider, output, outputLength, label, labelLength, seed, seedLength);
    CHmacProvider::Destroy(&provider);
    return code;
}

namespace
{
// The calling thread's digest context, kept between one-shot hashes so that each hash does not make and free one.
struct SThreadDigestContext
{
    // Made on the thread's first plain hash and freed when the thread ends.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~SThreadDigestContext() { EVP_MD_CTX_free(context); }
};

// Null when the context could not be made; HashWith checks for that. The context is lent, so the
// caller must not free it.
EVP_MD_CTX* ThreadDigestContext()
{
    thread_local SThreadDigestContext digest;
    return digest.context;
}

// One-shot hash (HMAC when key is not null) with a digest already found.
ErrCode HashWith(const EVP_MD* digest, const void* input, u64 inputLength, void* output, u64 outputLength,
                 const void* key, u64 keyLength)
{
    // Covers an unknown name, a null name and a digest whose fetch failed.
    if (digest == nullptr)
        return ZYR_RAISE(kCryptographyError, "OpenAlgorithmProvider failed: 0x%08X",
                         TakeCryptoStatus(InvalidArgumentStatus()));
    const u64 digestLength = static_cast<u64>(EVP_MD_get_size(digest));
    const u8* bytes = static_cast<const u8*>(input);
    ErrCode code = kOk;
    // Both argument checks come before any OpenSSL call, and the output must be exactly one digest
    // long: 32 bytes for SHA-256.
    if (input == nullptr && inputLength != 0)
        code = ZYR_RAISE(kCryptographyError, "HashData failed: 0x%08X", InvalidArgumentStatus());
    else if (output == nullptr || outputLength != digestLength)
        code = ZYR_RAISE(kCryptographyError, "FinishHash failed: 0x%08X", InvalidArgumentStatus());
    else if (key == nullptr)
    {
        // A null key selects the plain hash, while a non-null key of length 0 still gives an HMAC
        // with an empty key. Initialising clears whatever the thread's previous hash left behind,
        // even one that failed midway.
        EVP_MD_CTX* context = ThreadDigestContext();
        unsigned int written = 0;
        if (context == nullptr || EVP_DigestInit_ex2(context, digest, nullptr) != 1)
            code =
                ZYR_RAISE(kCryptographyError, "CreateHash failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        else if (EVP_DigestUpdate(context, bytes, inputLength) != 1)
            code = ZYR_RAISE(kCryptographyError, "HashData failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        else if (EVP_DigestFinal_ex(context, static_cast<u8*>(output), &written) != 1)
            code =
                ZYR_RAISE(kCryptographyError, "FinishHash failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
    }
    else
    {
        // Unlike the plain hash, this makes a new MAC context on each call and keys it from
        // scratch; a provider spares that cost when many messages share a key.
        EVP_MAC* hmac = FetchHmac();
        EVP_MAC_CTX* context = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
        size_t written = 0;
        if (hmac == nullptr)
            code = ZYR_RAISE(kCryptographyError, "OpenAlgorithmProvider failed: 0x%08X",
                             TakeCryptoStatus(InvalidArgumentStatus()));
        else if (context == nullptr || !KeyContext(context, EVP_MD_get0_name(digest), key, keyLength))
            code =
                ZYR_RAISE(kCryptographyError, "CreateHash failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        else if (inputLength != 0 && EVP_MAC_update(context, bytes, inputLength) != 1)
            code = ZYR_RAISE(kCryptographyError, "HashData failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        else if (EVP_MAC_final(context, static_cast<u8*>(output), &written, outputLength) != 1)
            code =
                ZYR_RAISE(kCryptographyError, "FinishHash failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        // Every branch above ends here, and both calls accept null, so one release covers success
        // and all failures.
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(hmac);
    }
    return code;
}
} // namespace

// Takes any digest name OpenSSL can fetch, not just those in the table. Such other names cost a
// look-up on every call.
ErrCode ComputeHash(const char* algorithmName, const void* input, u64 inputLength, void* output, u64 outputLength,
                    const void* key, u64 keyLength)
{
    bool owned = false;
    EVP_MD* digest = FindDigest(algorithmName, &owned);
    const ErrCode code = HashWith(digest, input, inputLength, output, outputLength, key, keyLength);
    // A digest from the table is only lent; freeing it would drop the reference that all other
    // users depend on.
    if (owned)
        EVP_MD_free(digest);
    return code;
}

// Takes the digest straight from the table, skipping the comparison of names. The output must be
// exactly 20 bytes.
ErrCode HashSha1(const void* input, u64 inputLength, void* output, u64 outputLength)
{
    return HashWith(Methods().digests[CHmacProvider::kSha1], input, inputLength, output, outputLength, nullptr, 0);
}

ErrCode HashSha256(const void* input, u64 inputLength, void* output, u64 outputLength)
{
    return HashWith(Methods().digests[CHmacProvider::kSha256], input, inputLength, output, outputLength, nullptr, 0);
}
} // namespace NZyrEngine
