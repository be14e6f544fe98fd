// The crypto wrappers against the same work done by calling OpenSSL directly; every wrapper result is checked and
// a failed call ends its benchmark with an error.
#include "crypt/crypto_aes.h"
#include "crypt/crypto_hmac.h"
#include "crypt/crypto_random.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
// The HMAC benchmarks use all 32 bytes; the AES ones use only the first 16, which selects AES-128.
const std::vector<u8> kKey(32, 0x42);
const u8 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The provider is made and keyed before the loop, so the timing covers Compute alone: feeding the
// message, finishing the MAC and restarting the hash for the next pass.
void BM_HmacSha256Wrapper(benchmark::State& state)
{
    CHmacProvider* provider = nullptr;
    if (CHmacProvider::Create(&provider, CHmacProvider::kSha256, kKey.data(), kKey.size()) != kOk)
    {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 mac[32];
    for (auto _ : state)
    {
        if (CHmacProvider::Compute(provider, mac, sizeof(mac), data.data(), data.size()) != kOk)
        {
            // Leaves the loop with break rather than return, so that Destroy below still runs.
            state.SkipWithError("Compute failed");
            break;
        }
        // Makes the compiler treat the result as used, so it cannot drop the work that produced
        // it.
        benchmark::DoNotOptimize(mac);
    }
    CHmacProvider::Destroy(&provider);
    // Lets the library report throughput: 1000 passes over 4096 bytes count as 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The direct counterpart of the HMAC wrapper: one context is keyed before the loop and restarted
// after every message, the same sequence of calls the provider makes inside Compute.
void BM_HmacSha256OpenSsl(benchmark::State& state)
{
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(context, kKey.data(), kKey.size(), params);
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 mac[32];
    size_t length = 0;
    for (auto _ : state)
    {
        EVP_MAC_update(context, data.data(), data.size());
        EVP_MAC_final(context, mac, &length, sizeof(mac));
        // A null key keeps the key and digest set before the loop, and only the message state
        // starts over. Without this call the next update would go to a context that is already
        // finished.
        EVP_MAC_init(context, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(hmac);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// HashSha256 needs no object from the caller, so nothing has to be released here and a failure can
// simply return.
void BM_Sha256Wrapper(benchmark::State& state)
{
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 digest[32];
    for (auto _ : state)
    {
        if (HashSha256(data.data(), data.size(), digest, sizeof(digest)) != kOk)
        {
            state.SkipWithError("HashSha256 failed");
            return;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The digest is fetched once outside the loop, but EVP_Digest still makes and frees a context on
// each call. The wrapper avoids that cost by keeping one context per thread.
void BM_Sha256OpenSsl(benchmark::State& state)
{
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 digest[32];
    unsigned int length = 0;
    for (auto _ : state)
    {
        EVP_Digest(data.data(), data.size(), digest, &length, sha256, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(sha256);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The fastest direct use: one digest context, fetched and made once, reinitialised for every message.
void BM_Sha256OpenSslReusedContext(benchmark::State& state)
{
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 digest[32];
    unsigned int length = 0;
    for (auto _ : state)
    {
        // The three steps must run in this order, and the chain stops at the first one that fails.
        // The init step also clears what the previous message left in the context.
        if (EVP_DigestInit_ex2(context, sha256, nullptr) != 1 ||
            EVP_DigestUpdate(context, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(context, digest, &length) != 1)
        {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The usual direct call, which looks the digest up on every call.
void BM_Sha256OpenSslImplicit(benchmark::State& state)
{
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    u8 digest[32];
    unsigned int length = 0;
    for (auto _ : state)
    {
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Measures padded CBC encryption with a 16-byte key. Both key schedules are made in Create,
// outside the timed loop.
void BM_AesCbcEncryptWrapper(benchmark::State& state)
{
    CSymmetricCryptor* cryptor = nullptr;
    if (CSymmetricCryptor::Create(&cryptor, kKey.data(), 16, 1) != kOk)
    {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    // Padding adds between 1 and 16 bytes, so one spare block is always enough: 64 bytes of input
    // become 80.
    std::vector<u8> out(data.size() + 16);
    for (auto _ : state)
    {
        // Set again on every pass, because Encrypt reads it as the capacity and overwrites it with
        // the number of bytes produced.
        u64 length = out.size();
        if (CSymmetricCryptor::Encrypt(cryptor, data.data(), static_cast<u32>(data.size()), out.data(), &length, kIv,
                                       16) != kOk)
        {
            state.SkipWithError("Encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    CSymmetricCryptor::Destroy(&cryptor);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The direct counterpart of the AES wrapper: the key is scheduled once and each message only sets
// the IV again. Padding is left at OpenSSL's default, which is on, to match the wrapper's last
// Create argument.
void BM_AesCbcEncryptOpenSsl(benchmark::State& state)
{
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(context, aes, kKey.data(), nullptr, nullptr);
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<u8> out(data.size() + 16);
    for (auto _ : state)
    {
        int produced = 0;
        int tail = 0;
        // Null cipher and key keep the schedule made above; only the chaining state goes back to
        // kIv.
        EVP_EncryptInit_ex2(context, nullptr, nullptr, kIv, nullptr);
        EVP_EncryptUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size()));
        // The final call writes the padding block behind the bytes already produced: for 64 bytes
        // of input, produced is 64 and tail is 16.
        EVP_EncryptFinal_ex(context, out.data() + produced, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(aes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The password is the HMAC key, so it is set once in Create and the loop times only the 1000
// chained HMACs. No byte count is reported because the input does not vary.
void BM_Pbkdf2Wrapper(benchmark::State& state)
{
    CHmacProvider* provider = nullptr;
    if (CHmacProvider::Create(&provider, CHmacProvider::kSha256, "password", 8) != kOk)
    {
        state.SkipWithError("create failed");
        return;
    }
    u8 key[32];
    for (auto _ : state)
    {
        if (CHmacProvider::DeriveKey(provider, key, sizeof(key), "salt", 4, 1000) != kOk)
        {
            state.SkipWithError("DeriveKey failed");
            break;
        }
        benchmark::DoNotOptimize(key);
    }
    CHmacProvider::Destroy(&provider);
}

// The direct call takes the password each time, so keying the HMAC is part of every pass here,
// unlike in the wrapper. A 32-byte result is exactly one SHA-256 block, so both sides compute 1000
// HMACs.
void BM_Pbkdf2OpenSsl(benchmark::State& state)
{
    u8 key[32];
    for (auto _ : state)
    {
        PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const u8*>("salt"), 4, 1000, EVP_sha256(), sizeof(key), key);
        benchmark::DoNotOptimize(key);
    }
}

// Times requests for 32 random bytes, about the size of a key, so the cost per call weighs more
// than the cost per byte.
void BM_RandomWrapper(benchmark::State& state)
{
    u8 bytes[32];
    for (auto _ : state)
    {
        if (GenerateRandomBytes(bytes, sizeof(bytes)) != kOk)
        {
            state.SkipWithError("GenerateRandomBytes failed");
            return;
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_RandomOpenSsl(benchmark::State& state)
{
    u8 bytes[32];
    for (auto _ : state)
    {
        RAND_bytes(bytes, sizeof(bytes));
        benchmark::DoNotOptimize(bytes);
    }
}

// Encodes with padding into a buffer allocated once. The written length is the only property of
// the text that is checked.
void BM_Base64EncodeWrapper(benchmark::State& state)
{
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    // Room for the padded text: 4096 / 3 * 4 + 8 is 5468, while 4096 bytes encode to 1366 groups
    // of 4, or 5464 characters.
    std::vector<char> text(data.size() / 3 * 4 + 8);
    // Worked out before the loop, so the check costs one comparison per pass.
    const u64 expected = Base64EncodedLength(data.size(), true);
    for (auto _ : state)
    {
        const u64 written = Base64Encode(text.data(), text.size(), data.data(), data.size(), kBase64Standard, '=');
        if (written != expected)
        {
            state.SkipWithError("Base64Encode wrote an unexpected length");
            return;
        }
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64EncodeOpenSsl(benchmark::State& state)
{
    std::vector<u8> data(static_cast<size_t>(state.range(0)), 0x5a);
    // EVP_EncodeBlock also writes a terminating zero, so 4096 bytes need 5465 of the 5468 bytes
    // here.
    std::vector<u8> text(data.size() / 3 * 4 + 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
} // namespace

// Each argument becomes state.range(0), the message length in bytes. With 64 bytes the fixed cost
// of a call shows; with 4096 the cost per byte dominates.
BENCHMARK(BM_HmacSha256Wrapper)->Arg(64)->Arg(4096);
BENCHMARK(BM_HmacSha256OpenSsl)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sha256Wrapper)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sha256OpenSslReusedContext)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sha256OpenSslImplicit)->Arg(64)->Arg(4096);
BENCHMARK(BM_AesCbcEncryptWrapper)->Arg(64)->Arg(4096);
BENCHMARK(BM_AesCbcEncryptOpenSsl)->Arg(64)->Arg(4096);
// Registered without an argument, since the key derivation and random benchmarks never read
// state.range(0).
BENCHMARK(BM_Pbkdf2Wrapper);
BENCHMARK(BM_Pbkdf2OpenSsl);
BENCHMARK(BM_RandomWrapper);
BENCHMARK(BM_RandomOpenSsl);
BENCHMARK(BM_Base64EncodeWrapper)->Arg(4096);
BENCHMARK(BM_Base64EncodeOpenSsl)->Arg(4096);
