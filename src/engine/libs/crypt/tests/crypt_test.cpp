/*
 * Checks keyed and plain hashing, key derivation, AES-CBC, random bytes, base64 and the byte
 * buffer's allocator handling. Published vectors fix the exact output where they exist; the other
 * tests use round trips, refused arguments and untouched buffers. Tests run on an error database
 * fixture, and IsError matches a returned code against its category and a fragment of its message.
 * Both the category and the wording are thus part of what is pinned here, so changing either in
 * the library means changing it here too.
 */
#include "crypt/crypto.h"
#include "crypt/crypto_aes.h"
#include "crypt/crypto_hmac.h"
#include "crypt/crypto_random.h"

#include "containers/testing/test_support.h"
#include "memory/testing/test_allocator.h"

#include <optional>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
using Bytes = std::vector<u8>;

// Takes two digits per byte; an odd last digit is ignored, and stoul throws when a pair does not
// start with a number.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Copies the characters without a terminator, so the size is the message length the hashes expect.
Bytes FromText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Writes the high half of each byte first in lower case, which is the form of the expected
// strings.
std::string ToHex(const u8* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i)
    {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

std::string ToHex(const Bytes& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

using CryptoTest = CErrorDbTest;

// One known answer. The algorithm is an EAlgorithm value and also serves as an index into a table
// of names; mac is lower-case hex, two digits per digest byte.
struct SHmacCase
{
    u32 algorithm;
    Bytes key;
    Bytes data;
    std::string mac;
};

// RFC 4231 cases 1, 2, 3 and 6 for SHA-256, SHA-384 and SHA-512; RFC 2202 cases 1, 2, 3 and 6 for MD5 and SHA-1.
std::vector<SHmacCase> HmacCases()
{
    const Bytes jefe = FromText("Jefe");
    const Bytes want = FromText("what do ya want for nothing?");
    const Bytes hiThere = FromText("Hi There");
    // Goes with keys of 131 or 80 bytes. These exceed the block size of their hash (128 bytes for
    // SHA-384 and SHA-512, 64 for the others), so HMAC must first hash the key down.
    const Bytes large = FromText("Test Using Larger Than Block-Size Key - Hash Key First");
    return {
        {CHmacProvider::kSha256, Bytes(20, 0x0b), hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CHmacProvider::kSha256, jefe, want, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CHmacProvider::kSha256, Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {CHmacProvider::kSha256, Bytes(131, 0xaa), large,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {CHmacProvider::kSha384, Bytes(20, 0x0b), hiThere,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {CHmacProvider::kSha384, jefe, want,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {CHmacProvider::kSha384, Bytes(131, 0xaa), large,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {CHmacProvider::kSha512, Bytes(20, 0x0b), hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {CHmacProvider::kSha512, jefe, want,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {CHmacProvider::kSha512, Bytes(20, 0xaa), Bytes(50, 0xdd),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
         "b946a337bee8942674278859e13292fb"},
        {CHmacProvider::kSha512, Bytes(131, 0xaa), large,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
        {CHmacProvider::kMd5, Bytes(16, 0x0b), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CHmacProvider::kMd5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
        {CHmacProvider::kMd5, Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {CHmacProvider::kMd5, Bytes(80, 0xaa), large, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CHmacProvider::kSha1, Bytes(20, 0x0b), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CHmacProvider::kSha1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CHmacProvider::kSha1, Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CHmacProvider::kSha1, Bytes(80, 0xaa), large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
}

// Runs each vector through three routes that must agree: Compute twice, HashData in two pieces
// with FinishHash, and the one-shot ComputeHash.
TEST_F(CryptoTest, HmacMatchesTheRfcVectorsAndTheProviderIsReusable)
{
    for (const SHmacCase& test : HmacCases())
    {
        CHmacProvider* provider = nullptr;
        ASSERT_EQ(CHmacProvider::Create(&provider, test.algorithm, test.key.data(), test.key.size()), kOk);
        // Two hex digits stand for one byte, so a 64-digit MAC means a digest of 32.
        ASSERT_EQ(CHmacProvider::GetDigestLength(provider), test.mac.size() / 2);
        Bytes mac(test.mac.size() / 2);
        // The second message on the same provider must not see the first one.
        for (int round = 0; round < 2; ++round)
        {
            ASSERT_EQ(CHmacProvider::Compute(provider, mac.data(), mac.size(), test.data.data(), test.data.size()),
                      kOk);
            EXPECT_EQ(ToHex(mac), test.mac) << test.algorithm << " round " << round;
        }
        // Fed in pieces, the message gives the same MAC.
        const size_t half = test.data.size() / 2;
        // Starts straight after Compute with no reset call, so it also shows that Compute leaves
        // the provider ready for a new message.
        ASSERT_EQ(CHmacProvider::HashData(provider, test.data.data(), half), kOk);
        ASSERT_EQ(CHmacProvider::HashData(provider, test.data.data() + half, test.data.size() - half), kOk);
        ASSERT_EQ(CHmacProvider::FinishHash(provider, mac.data(), mac.size()), kOk);
        EXPECT_EQ(ToHex(mac), test.mac);
        // The one-shot keyed hash agrees.
        static const char* const names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
        // The names stand in the order of the EAlgorithm values 0 to 4; a new or moved value needs
        // the same change in this table.
        ASSERT_EQ(ComputeHash(names[test.algorithm], test.data.data(), test.data.size(), mac.data(), mac.size(),
                              test.key.data(), test.key.size()),
                  kOk);
        EXPECT_EQ(ToHex(mac), test.mac);
        CHmacProvider::Destroy(&provider);
        EXPECT_EQ(provider, nullptr);
    }
}

// Compute accepts an output shorter than the digest, whereas FinishHash insists on the full
// length. Both sizes here must give a prefix of the same MAC.
TEST_F(CryptoTest, ShortOutputsTakeTheFirstBytesOfTheMac)
{
    // RFC 4231 case 5: the MAC truncated to 128 bits.
    const Bytes key(20, 0x0c);
    const Bytes data = FromText("Test With Truncation");
    CHmacProvider* provider = nullptr;
    ASSERT_EQ(CHmacProvider::Create(&provider, CHmacProvider::kSha256, key.data(), key.size()), kOk);
    u8 mac[16];
    ASSERT_EQ(CHmacProvider::Compute(provider, mac, sizeof(mac), data.data(), data.size()), kOk);
    EXPECT_EQ(ToHex(mac, sizeof(mac)), "a3b6167473100ee06e0c796c2955552b");
    // Twelve bytes is not a multiple of 8, which Compute allows and DeriveKey with iterations
    // refuses.
    u8 twelve[12];
    ASSERT_EQ(CHmacProvider::Compute(provider, twelve, sizeof(twelve), data.data(), data.size()), kOk);
    EXPECT_EQ(ToHex(twelve, sizeof(twelve)), "a3b6167473100ee06e0c796c");
    CHmacProvider::Destroy(&provider);
}

// Covers bad algorithm numbers, missing keys, null providers and wrong output lengths, and pins
// what each refusal leaves in the caller's pointer.
TEST_F(CryptoTest, ProviderMisuseIsRefused)
{
    // A marker that is never dereferenced; it shows whether Create wrote to the pointer.
    CHmacProvider* provider = reinterpret_cast<CHmacProvider*>(0x1);
    // 5 is one past kSha512. This refusal comes before the pointer is written, so the marker must
    // survive it.
    EXPECT_TRUE(IsError(CHmacProvider::Create(&provider, 5, "k", 1), kCodeError, "invalid hmac algorithm"));
    EXPECT_EQ(provider, reinterpret_cast<CHmacProvider*>(0x1));
    // A missing key of some length must not quietly become the empty key.
    EXPECT_TRUE(IsError(CHmacProvider::Create(&provider, CHmacProvider::kSha256, nullptr, 32), kCodeError,
                        "CreateHash failed: 0x"));
    // Here the failure comes later, at the key, and the pointer must have been nulled.
    EXPECT_EQ(provider, nullptr);
    u8 out[64];
    // The same null key with a length must also fail through the wrapper that builds its own
    // provider.
    EXPECT_TRUE(IsError(ComputePHash(CHmacProvider::kSha256, out, sizeof(out), nullptr, 48, "label", 5, "seed", 4),
                        kCodeError, "CreateHash failed: 0x"));

    EXPECT_TRUE(IsError(CHmacProvider::HashData(nullptr, "x", 1), kCodeError, "HMAC Provider not initialized"));
    EXPECT_TRUE(IsError(CHmacProvider::FinishHash(nullptr, out, 32), kCodeError, "HMAC Provider not initialized"));
    EXPECT_TRUE(IsError(CHmacProvider::Compute(nullptr, out, 32, "x", 1), kCodeError, "HMAC Provider not initialized"));
    EXPECT_EQ(CHmacProvider::GetDigestLength(nullptr), 0u);
    // Both forms of null are accepted: no pointer at all, and a pointer to a null provider.
    CHmacProvider::Destroy(nullptr);
    provider = nullptr;
    CHmacProvider::Destroy(&provider);

    // Only the exact digest length finishes a message, and a refused finish leaves no trace in the next message.
    const Bytes key(20, 0x0b);
    ASSERT_EQ(CHmacProvider::Create(&provider, CHmacProvider::kSha256, key.data(), key.size()), kOk);
    ASSERT_EQ(CHmacProvider::HashData(provider, "junk", 4), kOk);
    // SHA-256 needs 32 bytes, so 31 is refused although out is large enough.
    EXPECT_TRUE(IsError(CHmacProvider::FinishHash(provider, out, 31), kCodeError, "FinishHash failed: 0x"));
    ASSERT_EQ(CHmacProvider::Compute(provider, out, 32, "Hi There", 8), kOk);
    // This is the SHA-256 MAC for "Hi There" from HmacCases; had "junk" stayed in the hash, the
    // value would differ.
    EXPECT_EQ(ToHex(out, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    CHmacProvider::Destroy(&provider);
}

// Compares DeriveKey with known PBKDF2 results, then rebuilds the first one by hand from Compute,
// and last checks the length rules.
TEST_F(CryptoTest, DeriveKeyIsSingleBlockPbkdf2)
{
    const Bytes password = FromText("password");
    const Bytes salt = FromText("salt");
    CHmacProvider* sha256 = nullptr;
    CHmacProvider* sha1 = nullptr;
    ASSERT_EQ(CHmacProvider::Create(&sha256, CHmacProvider::kSha256, password.data(), password.size()), kOk);
    ASSERT_EQ(CHmacProvider::Create(&sha1, CHmacProvider::kSha1, password.data(), password.size()), kOk);
    // The provider is borrowed from the test, which destroys both after the loop; length is the
    // number of bytes asked for.
    struct SCase
    {
        CHmacProvider* provider;
        u32 iterations;
        u64 length;
        std::string key;
    };
    // The third case repeats the first with 8 bytes and must give its prefix. The SHA-1 case asks
    // for 16 bytes because the full digest of 20 is not a multiple of 8.
    const SCase cases[] = {
        {sha256, 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {sha256, 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {sha256, 1, 8, "120fb6cffcf8b32c"},
        {sha1, 2, 16, "ea6c014dc72d6f8ccd1ed92ace1d41f0"},
    };
    for (const SCase& test : cases)
    {
        Bytes key(test.length);
        ASSERT_EQ(
            CHmacProvider::DeriveKey(test.provider, key.data(), key.size(), salt.data(), salt.size(), test.iterations),
            kOk);
        EXPECT_EQ(ToHex(key), test.key) << test.iterations;
    }
    // Iterations 1 is the HMAC of salt || 00 00 00 01.
    Bytes block = salt;
    // PBKDF2 appends the block number as four big-endian bytes, and the only block is number 1.
    block.insert(block.end(), {0, 0, 0, 1});
    u8 mac[32];
    ASSERT_EQ(CHmacProvider::Compute(sha256, mac, sizeof(mac), block.data(), block.size()), kOk);
    EXPECT_EQ(ToHex(mac, sizeof(mac)), cases[0].key);
    // Iterations 0 is a plain MAC of the salt, free of the length rules.
    u8 plain[20];
    // With iterations above zero, 20 bytes would be refused as no multiple of 8; zero iterations
    // skips that check.
    ASSERT_EQ(CHmacProvider::DeriveKey(sha256, plain, sizeof(plain), salt.data(), salt.size(), 0), kOk);
    ASSERT_EQ(CHmacProvider::Compute(sha256, mac, sizeof(mac), salt.data(), salt.size()), kOk);
    EXPECT_EQ(ToHex(plain, sizeof(plain)), ToHex(mac, sizeof(plain)));

    u8 big[40];
    // 33 breaks both rules, being above 32 and no multiple of 8. The expected message shows that
    // the maximum is checked first.
    EXPECT_TRUE(IsError(CHmacProvider::DeriveKey(sha256, big, 33, salt.data(), salt.size(), 1), kCodeError,
                        "HMAC 33 too large, maximum is 32"));
    // 20 bytes are 160 bits, which is two and a half times 64.
    EXPECT_TRUE(IsError(CHmacProvider::DeriveKey(sha256, big, 20, salt.data(), salt.size(), 1), kCodeError,
                        "HMAC 20 is not a multiple of 64 bits"));
    CHmacProvider::Destroy(&sha256);
    CHmacProvider::Destroy(&sha1);
}

// Verify returns only a bool, so a mismatch and a failed derivation look alike to the caller; the
// error database tells whether a failure was cleaned up.
TEST_F(CryptoTest, VerifyComparesTheWholeKeyAndRefusesNothing)
{
    const Bytes password = FromText("password");
    const Bytes salt = FromText("salt");
    CHmacProvider* provider = nullptr;
    ASSERT_EQ(CHmacProvider::Create(&provider, CHmacProvider::kSha256, password.data(), password.size()), kOk);
    // The 4096-iteration SHA-256 key from the DeriveKey test, with the same password and salt.
    const Bytes expected = FromHex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_TRUE(CHmacProvider::Verify(provider, expected.data(), expected.size(), salt.data(), salt.size(), 4096));
    // Flips one bit in the first, a middle and the last byte, so a comparison that stops early or
    // skips an end would be caught.
    for (const size_t at : {size_t(0), size_t(17), expected.size() - 1})
    {
        Bytes wrong = expected;
        wrong[at] ^= 0x01;
        EXPECT_FALSE(CHmacProvider::Verify(provider, wrong.data(), wrong.size(), salt.data(), salt.size(), 4096));
    }
    // An empty expectation must not count as a match just because no byte differs.
    EXPECT_FALSE(CHmacProvider::Verify(provider, expected.data(), 0, salt.data(), salt.size(), 4096));
    // A derivation failure (33 bytes is too long) is reported and gives false, leaving no record behind.
    Bytes longer = expected;
    longer.push_back(0);
    EXPECT_FALSE(CHmacProvider::Verify(provider, longer.data(), longer.size(), salt.data(), salt.size(), 1));
    // Verify has no error code to hand back, so it must release the record itself; a count above
    // zero would be a leak.
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
    CHmacProvider::Destroy(&provider);
}

// ComputePHash builds and destroys its own provider, so the test only supplies the secret, the
// label and the seed.
TEST_F(CryptoTest, PHashIsTheTls12Prf)
{
    // The TLS 1.2 PRF (SHA-256) test vector: 100 bytes, so the last block is cut.
    const Bytes secret = FromHex("9b63232436de25e783fae7d5b7c17e88");
    const Bytes seed = FromHex("a0ba9f936cda311827a6f796ffd5198c");
    const Bytes label = FromText("test label");
    const std::string expected = "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9"
                                 "a46b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082"
                                 "d122ee42c5a72e5a5110fff70187347b66";
    // SHA-256 gives 32 bytes a block: three whole blocks make 96, and a fourth supplies the last
    // 4.
    Bytes out(100);
    ASSERT_EQ(ComputePHash(CHmacProvider::kSha256, out.data(), out.size(), secret.data(), secret.size(), label.data(),
                           label.size(), seed.data(), seed.size()),
              kOk);
    EXPECT_EQ(ToHex(out), expected);
    // Exactly one block, the case with no cut; it must equal the first 64 hex digits of the long
    // output.
    Bytes shorter(32);
    ASSERT_EQ(ComputePHash(CHmacProvider::kSha256, shorter.data(), shorter.size(), secret.data(), secret.size(),
                           label.data(), label.size(), seed.data(), seed.size()),
              kOk);
    EXPECT_EQ(ToHex(shorter), expected.substr(0, 64));
    // An unknown algorithm number must come back as the error of provider creation.
    EXPECT_TRUE(IsError(ComputePHash(9, out.data(), out.size(), secret.data(), secret.size(), label.data(),
                                     label.size(), seed.data(), seed.size()),
                        kCodeError, "invalid hmac algorithm"));
}

// Uses the short wrappers and ComputeHash without a key, which gives the plain hash and not an
// HMAC.
TEST_F(CryptoTest, OneShotHashes)
{
    u8 sha1[20];
    u8 sha256[32];
    ASSERT_EQ(HashSha1("abc", 3, sha1, sizeof(sha1)), kOk);
    EXPECT_EQ(ToHex(sha1, sizeof(sha1)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(HashSha256("abc", 3, sha256, sizeof(sha256)), kOk);
    EXPECT_EQ(ToHex(sha256, sizeof(sha256)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null input is fine when its length is 0 and gives the hash of the empty message.
    ASSERT_EQ(HashSha256(nullptr, 0, sha256, sizeof(sha256)), kOk);
    EXPECT_EQ(ToHex(sha256, sizeof(sha256)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The one-shot functions report a wrong output length as kCryptographyError, whereas the
    // provider's FinishHash uses kCodeError.
    EXPECT_TRUE(IsError(HashSha256("abc", 3, sha256, 31), kCryptographyError, "FinishHash failed: 0x"));
    EXPECT_TRUE(IsError(ComputeHash("NOT-A-HASH", "abc", 3, sha256, 32, nullptr, 0), kCryptographyError,
                        "OpenAlgorithmProvider failed: 0x"));
}

// The AES-128 CBC example of NIST SP 800-38A, first two blocks. Two blocks are needed to show
// chaining, since the second is mixed with the first block's ciphertext.
struct SAesFixture
{
    Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
};

// The last argument of Create is 0, which turns padding off, so 32 bytes in give exactly 32 bytes
// out.
TEST_F(CryptoTest, AesCbcMatchesTheNistVectorAndKeepsTheCallersIv)
{
    const SAesFixture aes;
    CSymmetricCryptor* cryptor = nullptr;
    ASSERT_EQ(CSymmetricCryptor::Create(&cryptor, aes.key.data(), static_cast<u32>(aes.key.size()), 0), kOk);
    EXPECT_EQ(CSymmetricCryptor::GetBlockLength(cryptor), 16u);
    // A separate copy is passed to the calls, so that the fixture's value remains to compare
    // against afterwards.
    const Bytes iv = aes.iv;
    Bytes out(32);
    u64 length = out.size();
    // Twice: every call starts from the IV it is given.
    for (int round = 0; round < 2; ++round)
    {
        // The length goes in as the capacity and comes back as the bytes written, so it is set
        // again before each call.
        length = out.size();
        ASSERT_EQ(CSymmetricCryptor::Encrypt(cryptor, aes.plain.data(), 32, out.data(), &length, iv.data(), 16), kOk);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(ToHex(out), aes.cipher);
    }
    EXPECT_EQ(iv, aes.iv);
    Bytes back(32);
    length = back.size();
    ASSERT_EQ(CSymmetricCryptor::Decrypt(cryptor, out.data(), 32, back.data(), &length, iv.data(), 16), kOk);
    EXPECT_EQ(back, aes.plain);

    // Without padding only whole blocks go through.
    length = out.size();
    // 31 bytes do not fill two blocks; the refusal comes at the size query, before any encryption.
    EXPECT_TRUE(IsError(CSymmetricCryptor::Encrypt(cryptor, aes.plain.data(), 31, out.data(), &length, iv.data(), 16),
                        kCryptographyError, "Get size for Encrypt failed: 0x"));
    // The capacity is what the caller states, not the real size of out, so 16 is too small even
    // though the vector holds 32.
    length = 16;
    EXPECT_TRUE(IsError(CSymmetricCryptor::Encrypt(cryptor, aes.plain.data(), 32, out.data(), &length, iv.data(), 16),
                        kCryptographyError, "Out size 16 too small, need 32"));
    length = out.size();
    // AES has a 16-byte block in CBC mode and needs an IV of that size; 8 bytes are refused.
    EXPECT_TRUE(IsError(CSymmetricCryptor::Encrypt(cryptor, aes.plain.data(), 32, out.data(), &length, iv.data(), 8),
                        kCryptographyError, "Encrypt failed: 0x"));
    CSymmetricCryptor::Destroy(&cryptor);
    EXPECT_EQ(cryptor, nullptr);
}

// Runs the three AES key sizes with padding on (last argument 1) over lengths on both sides of a
// block boundary.
TEST_F(CryptoTest, AesWithPaddingRoundTripsEveryLength)
{
    const SAesFixture aes;
    for (const u32 keyLength : {16u, 24u, 32u})
    {
        const Bytes key(keyLength, 0x5a);
        CSymmetricCryptor* cryptor = nullptr;
        ASSERT_EQ(CSymmetricCryptor::Create(&cryptor, key.data(), keyLength, 1), kOk);
        for (const u32 size : {0u, 1u, 15u, 16u, 17u, 100u})
        {
            const Bytes plain(size, static_cast<u8>(size + 1));
            // Padding adds 1 to 16 bytes, so size + 16 is enough for every length in the list.
            Bytes cipher(size + 16);
            u64 length = cipher.size();
            ASSERT_EQ(
                CSymmetricCryptor::Encrypt(cryptor, plain.data(), size, cipher.data(), &length, aes.iv.data(), 16),
                kOk);
            // A full block still gains a whole block of padding: 15 gives 16, 16 gives 32 and 17
            // gives 32.
            EXPECT_EQ(length, (size / 16 + 1) * 16u);
            // The buffer is as large as the ciphertext; the real plaintext length is known only
            // after the padding is removed, and the resize below trims to it.
            Bytes back(length);
            u64 backLength = back.size();
            ASSERT_EQ(CSymmetricCryptor::Decrypt(cryptor, cipher.data(), static_cast<u32>(length), back.data(),
                                                 &backLength, aes.iv.data(), 16),
                      kOk);
            back.resize(backLength);
            EXPECT_EQ(back, plain) << keyLength << " " << size;
        }
        // With the IV's last byte changed the padding reads 0x09 over bytes that hold 0x06: refused, not trimmed.
        Bytes cipher(32);
        u64 length = cipher.size();
        // Ten bytes in a 16-byte block leave six bytes of padding, each holding 0x06.
        ASSERT_EQ(CSymmetricCryptor::Encrypt(cryptor, "0123456789", 10, cipher.data(), &length, aes.iv.data(), 16),
                  kOk);
        Bytes wrongIv = aes.iv;
        // In CBC the IV is XORed into the first decrypted block, so flipping these bits turns the
        // last 0x06 into 0x09.
        wrongIv[15] ^= 0x0F;
        Bytes back(16);
        u64 backLength = back.size();
        EXPECT_TRUE(IsError(
            CSymmetricCryptor::Decrypt(cryptor, cipher.data(), 16, back.data(), &backLength, wrongIv.data(), 16),
            kCryptographyError, "Decrypt failed: 0x"));
        // A refused decryption must leave the caller's capacity as it was.
        EXPECT_EQ(backLength, 16u);
        CSymmetricCryptor::Destroy(&cryptor);
    }
}

// Errors about the object itself carry kCodeError, while a bad key carries kCryptographyError.
TEST_F(CryptoTest, CryptorMisuseIsRefused)
{
    CSymmetricCryptor* cryptor = nullptr;
    // Nine bytes is no AES key size (16, 24 or 32), and the pointer must be null after the
    // failure.
    EXPECT_TRUE(IsError(CSymmetricCryptor::Create(&cryptor, "short key", 9, 0), kCryptographyError,
                        "GenerateSymmetricKey failed: 0x"));
    EXPECT_EQ(cryptor, nullptr);
    u8 out[16];
    u64 length = sizeof(out);
    // The other arguments have fitting sizes, so the null cryptor is the reason for the refusal.
    EXPECT_TRUE(IsError(CSymmetricCryptor::Encrypt(nullptr, out, 16, out, &length, out, 16), kCodeError,
                        "Symmetric Cryptor not initialized"));
    EXPECT_TRUE(IsError(CSymmetricCryptor::Decrypt(nullptr, out, 16, out, &length, out, 16), kCodeError,
                        "Symmetric Cryptor not initialized"));
    EXPECT_EQ(CSymmetricCryptor::GetBlockLength(nullptr), 0u);
    CSymmetricCryptor::Destroy(&cryptor);
}

// Objects may outlive the allocator scope they are created in, so neither Create nor Destroy may
// draw on the current allocator.
TEST_F(CryptoTest, ProvidersAndCryptorsLiveInTheDefaultAllocator)
{
    CTestAllocator other;
    CAllocatorScope scope(&other);
    CHmacProvider* provider = nullptr;
    ASSERT_EQ(CHmacProvider::Create(&provider, CHmacProvider::kSha1, "k", 1), kOk);
    CSymmetricCryptor* cryptor = nullptr;
    const Bytes key(16, 1);
    ASSERT_EQ(CSymmetricCryptor::Create(&cryptor, key.data(), 16, 1), kOk);
    EXPECT_EQ(other.Calls(), 0u);
    // Creation must also leave the caller's scope in force, whatever allocator it uses inside.
    EXPECT_EQ(GetCurrentAllocator(), &other);
    CHmacProvider::Destroy(&provider);
    CSymmetricCryptor::Destroy(&cryptor);
    // Checked again after Destroy, since freeing through the current allocator would count as a
    // call too.
    EXPECT_EQ(other.Calls(), 0u);
}

TEST_F(CryptoTest, RandomBytesFillTheBuffer)
{
    Bytes a(64, 0);
    Bytes b(64, 0);
    ASSERT_EQ(GenerateRandomBytes(a.data(), a.size()), kOk);
    ASSERT_EQ(GenerateRandomBytes(b.data(), b.size()), kOk);
    // Two 64-byte draws agree with a chance of 2 to the power -512, so a failure here means a
    // broken generator, not bad luck.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
    // A null buffer is accepted when nothing is to be written.
    EXPECT_EQ(GenerateRandomBytes(nullptr, 0), kOk);
}

// Encodes through a local buffer of 100 characters, so capacity must not exceed 100. A refused
// encoding returns 0 characters and so becomes the empty string.
std::string Encode(const Bytes& input, const char* alphabet, int padding, u64 capacity = 100)
{
    char out[100] = {};
    const u64 written = Base64Encode(out, capacity, input.data(), input.size(), alphabet, padding);
    return std::string(out, written);
}

// The inputs cover a rest of 0, 1 and 2 bytes. Each text is also held against Base64EncodedLength,
// so the two functions cannot drift apart.
TEST_F(CryptoTest, Base64EncodesWithEitherAlphabetAndOptionalPadding)
{
    struct SCase
    {
        Bytes input;
        const char* alphabet;
        int padding;
        const char* text;
    };
    // The bytes fb ff split into the digits 62, 63 and 60; the first two are where the alphabets
    // differ, giving "+/8" in one and "-_8" in the other.
    const SCase cases[] = {
        {FromText("abc"), kBase64Standard, '=', "YWJj"},   {FromText("ab"), kBase64Standard, '=', "YWI="},
        {FromText("a"), kBase64Standard, '=', "YQ=="},     {FromText("ab"), kBase64Standard, kBase64NoPadding, "YWI"},
        {FromText(""), kBase64Standard, '=', ""},          {FromText("foobar"), kBase64Standard, '=', "Zm9vYmFy"},
        {Bytes{0xfb, 0xff}, kBase64Standard, '=', "+/8="}, {Bytes{0xfb, 0xff}, kBase64Url, kBase64NoPadding, "-_8"},
    };
    for (const SCase& test : cases)
    {
        EXPECT_EQ(Encode(test.input, test.alphabet, test.padding), test.text);
        EXPECT_EQ(Base64EncodedLength(test.input.size(), test.padding >= 0), std::string(test.text).size());
    }
    // What does not fit is not written at all.
    EXPECT_EQ(Encode(FromText("ab"), kBase64Standard, '=', 3), "");
    // Four characters fit exactly with padding; without it the same input needs only three.
    EXPECT_EQ(Encode(FromText("ab"), kBase64Standard, '=', 4), "YWI=");
    EXPECT_EQ(Encode(FromText("ab"), kBase64Standard, kBase64NoPadding, 3), "YWI");
}

// Good texts must give the exact bytes and length; bad ones must name their fault and leave the
// output and its length alone.
TEST_F(CryptoTest, Base64DecodesPaddedAndUnpaddedInputWithinItsCapacity)
{
    struct SCase
    {
        const char* text;
        const char* alphabet;
        int padding;
        Bytes bytes;
    };
    // "YWI" and "YQ" appear without padding although '=' is set, because padding is optional when
    // decoding.
    const SCase cases[] = {
        {"YWJj", kBase64Standard, '=', FromText("abc")},
        {"YWI=", kBase64Standard, '=', FromText("ab")},
        {"YWI", kBase64Standard, '=', FromText("ab")},
        {"YQ==", kBase64Standard, '=', FromText("a")},
        {"YQ", kBase64Standard, '=', FromText("a")},
        {"", kBase64Standard, '=', {}},
        {"+/8=", kBase64Standard, '=', {0xfb, 0xff}},
        {"-_8", kBase64Url, kBase64NoPadding, {0xfb, 0xff}},
        {"Zm9vYmFy", kBase64Standard, '=', FromText("foobar")},
    };
    for (const SCase& test : cases)
    {
        // The filler value makes stray writes visible and is cut off by the resize before the
        // comparison.
        Bytes out(10, 0xEE);
        u64 length = out.size();
        ASSERT_EQ(
            Base64Decode(out.data(), &length, test.text, std::string(test.text).size(), test.alphabet, test.padding),
            kOk)
            << test.text;
        out.resize(length);
        EXPECT_EQ(out, test.bytes) << test.text;
    }

    struct SBad
    {
        const char* text;
        const char* alphabet;
        int padding;
        const char* fragment;
    };
    // In order: five characters leave a lone one, data follows a padded third character, padding
    // sits in a full group, a character is foreign, the alphabet is the wrong one, and '=' has no
    // special meaning once padding is off.
    const SBad bad[] = {
        {"YWJjY", kBase64Standard, '=', "Base64Decode: input is malformed"},
        {"YW=j", kBase64Standard, '=', "Base64Decode: input is malformed"},
        {"YQ==YWJj", kBase64Standard, '=', "Base64Decode: character '=' is not in set"},
        {"YW*j", kBase64Standard, '=', "Base64Decode: character '*' is not in set"},
        {"-_8=", kBase64Standard, '=', "Base64Decode: character '-' is not in set"},
        {"YWI=", kBase64Standard, kBase64NoPadding, "Base64Decode: character '=' is not in set"},
    };
    for (const SBad& test : bad)
    {
        Bytes out(10, 0xEE);
        u64 length = out.size();
        EXPECT_TRUE(IsError(
            Base64Decode(out.data(), &length, test.text, std::string(test.text).size(), test.alphabet, test.padding),
            kCryptographyError, test.fragment))
            << test.text;
        // Shows that the check runs before the first write, even when the bad character comes late
        // in the text.
        EXPECT_EQ(out, Bytes(10, 0xEE)) << test.text;
        EXPECT_EQ(length, 10u);
    }

    // The capacity bounds the output: "Zm9vYmFy" needs 6 bytes.
    u8 out[6] = {};
    u64 length = 5;
    // Eight characters without padding need 8 / 4 * 3 = 6 bytes; the message carries that number
    // and the length stays at 5.
    EXPECT_TRUE(IsError(Base64Decode(out, &length, "Zm9vYmFy", 8, kBase64Standard, '='), kCryptographyError,
                        "too small, need 6"));
    EXPECT_EQ(length, 5u);
    length = 6;
    ASSERT_EQ(Base64Decode(out, &length, "Zm9vYmFy", 8, kBase64Standard, '='), kOk);
    EXPECT_EQ(length, 6u);
}

// Creates the buffer under one allocator and destroys it under another, as happens when a buffer
// is passed between scopes.
TEST_F(CryptoTest, ByteBufferFreesThroughTheAllocatorThatMadeIt)
{
    CTestAllocator first;
    CTestAllocator second;
    // The optional lets the buffer outlive the first scope and be destroyed at a chosen point
    // inside the second.
    std::optional<CByteBuffer> buffer;
    {
        CAllocatorScope scope(&first);
        buffer.emplace(100);
        ASSERT_NE(buffer->data, nullptr);
        EXPECT_EQ(buffer->size, 100u);
    }
    {
        CAllocatorScope scope(&second);
        buffer.reset();
    }
    // Nothing left live in the first and no call at all on the second prove that the memory went
    // back where it came from.
    EXPECT_EQ(first.live, 0);
    EXPECT_EQ(second.Calls(), 0u);
}
} // namespace
