/*
 * Turns a cipher suite number into its parameters and uses them to cut the key block into keys for
 * each side. Connection states are keyed from those slices, so the suite parameters must be filled
 * in before a state is installed. The lookup table covers more suites than installation accepts,
 * since only AES gets as far as a cipher object. The pseudo-random function is a separate helper
 * over HMAC-SHA256.
 */
#include "network/tls_key_schedule.h"

#include "containers/error.h"
#include "network/tls_inspectors.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Bytes 4 to 8 of a row by bulk cipher, and 9 to 11 by MAC.
struct SBulk
{
    // The constants below fill these by position, so the order matters.
    u8 algorithm, type, keyLength, ivLength, blockLength;
};
constexpr SBulk kNull = {0, 0, 0, 0, 0};
constexpr SBulk kRc4 = {1, 1, 16, 0, 0};
constexpr SBulk k3Des = {2, 2, 24, 8, 8};
constexpr SBulk kAes128 = {3, 2, 16, 16, 16};
// Shares algorithm 3 with AES-128; only the key length tells the two apart.
constexpr SBulk kAes256 = {3, 2, 32, 16, 16};

struct SMac
{
    u8 algorithm, length, keyLength;
};
constexpr SMac kMd5 = {1, 16, 16};
constexpr SMac kSha = {2, 20, 20};
constexpr SMac kSha256 = {3, 32, 32};

enum : u8
{
    kDheDss = 1,
    kDheRsa = 2,
    kDhAnon = 3,
    kRsa = 4,
    kDhDss = 5,
    kDhRsa = 6,
};

struct SSuite
{
    u16 id;
    u8 keyExchange;
    SBulk bulk;
    SMac mac;
};

// The suites of RFC 5246 appendix A.5 other than TLS_NULL_WITH_NULL_NULL.
constexpr SSuite kSuites[] = {
    {0x0001, kRsa, kNull, kMd5},         {0x0002, kRsa, kNull, kSha},         {0x0004, kRsa, kRc4, kMd5},
    {0x0005, kRsa, kRc4, kSha},          {0x000A, kRsa, k3Des, kSha},         {0x000D, kDhDss, k3Des, kSha},
    {0x0010, kDhRsa, k3Des, kSha},       {0x0013, kDheDss, k3Des, kSha},      {0x0016, kDheRsa, k3Des, kSha},
    {0x0018, kDhAnon, kRc4, kMd5},       {0x001B, kDhAnon, k3Des, kSha},      {0x002F, kRsa, kAes128, kSha},
    {0x0030, kDhDss, kAes128, kSha},     {0x0031, kDhRsa, kAes128, kSha},     {0x0032, kDheDss, kAes128, kSha},
    {0x0033, kDheRsa, kAes128, kSha},    {0x0034, kDhAnon, kAes128, kSha},    {0x0035, kRsa, kAes256, kSha},
    {0x0036, kDhDss, kAes256, kSha},     {0x0037, kDhRsa, kAes256, kSha},     {0x0038, kDheDss, kAes256, kSha},
    {0x0039, kDheRsa, kAes256, kSha},    {0x003A, kDhAnon, kAes256, kSha},    {0x003B, kRsa, kNull, kSha256},
    {0x003C, kRsa, kAes128, kSha256},    {0x003D, kRsa, kAes256, kSha256},    {0x003E, kDhDss, kAes128, kSha256},
    {0x003F, kDhRsa, kAes128, kSha256},  {0x0040, kDheDss, kAes128, kSha256}, {0x0067, kDheRsa, kAes128, kSha256},
    {0x0068, kDhDss, kAes256, kSha256},  {0x0069, kDhRsa, kAes256, kSha256},  {0x006A, kDheDss, kAes256, kSha256},
    {0x006B, kDheRsa, kAes256, kSha256}, {0x006C, kDhAnon, kAes128, kSha256}, {0x006D, kDhAnon, kAes256, kSha256},
};
// Catches a row lost or added by accident; a deliberate change to the table must update the count.
static_assert(sizeof(kSuites) / sizeof(kSuites[0]) == 36);

// A view of length bytes at offset in the key block, empty when they are not all inside it.
SByteView KeyBlockPart(const CMemBlock& keyBlock, u64 offset, u64 length)
{
    // A block that is too short gives an empty view rather than a truncated key.
    if (!keyBlock.HasStorage() || offset + length > keyBlock.size)
        return {};
    return {static_cast<const u8*>(keyBlock.mem) + offset, length};
}
} // namespace

STlsCipherSuiteParams TlsFindCipherSuite(u16 suite)
{
    // Zeroed first, so an unlisted suite comes back with MAC algorithm 0, which Install rejects.
    STlsCipherSuiteParams params = {};
    for (const SSuite& row : kSuites)
    {
        if (row.id != suite)
            continue;
        params.keyexchange = row.keyExchange;
        // These three values are the same for every row, so the table doesn't store them.
        params.prfalgorithm = 1;
        params.prfhash = 3;
        params.verifydatalength = 12;
        params.bulkcipher = row.bulk.algorithm;
        params.ciphertype = row.bulk.type;
        params.enckeylength = row.bulk.keyLength;
        params.ivlength = row.bulk.ivLength;
        params.blocklength = row.bulk.blockLength;
        params.macalgorithm = row.mac.algorithm;
        params.maclength = row.mac.length;
        params.mackeylength = row.mac.keyLength;
        break;
    }
    return params;
}

SByteView TlsMacKeyOf(const CMemBlock& keyBlock, const STlsSecurityParameters& params, u8 side)
{
    // Both MAC keys come first in the key block, client before server. With suite 0x003C each is
    // 32 bytes: the client's at 0 to 31, the server's at 32 to 63.
    const u64 mk = params.suite.mackeylength;
    if (side == kTlsSideClient)
        return KeyBlockPart(keyBlock, 0, mk);
    if (side == kTlsSideServer)
        return KeyBlockPart(keyBlock, mk, mk);
    return {};
}

SByteView TlsCipherKeyOf(const CMemBlock& keyBlock, const STlsSecurityParameters& params, u8 side)
{
    // Encryption keys follow the two MAC keys, hence the 2 * mk. With suite 0x003C (mk 32, k 16)
    // the client's key is at 64 to 79 and the server's at 80 to 95; the last 32 of the block's 128
    // bytes are left for the IVs.
    const u64 mk = params.suite.mackeylength;
    const u64 k = params.suite.enckeylength;
    if (side == kTlsSideClient)
        return KeyBlockPart(keyBlock, 2 * mk, k);
    if (side == kTlsSideServer)
        return KeyBlockPart(keyBlock, 2 * mk + k, k);
    return {};
}

ErrCode TlsPrf(SByteView secret, const char* label, SByteView seed, u8* output, u64 outputLength)
{
    // The label is passed by strlen, so its terminator stays out of the hash input.
    return ComputePHash(CHmacProvider::kSha256, output, outputLength, secret.data, secret.size, label,
                        std::strlen(label), seed.data, seed.size);
}

ErrCode STlsConnectionState::Install(const STlsSecurityParameters& params, const CMemBlock& keyBlock, u8 side)
{
    // Frees the previous objects before their pointers are replaced, which lets a state be keyed
    // again. The plain fields are set before the checks below, so a failed call has already
    // overwritten them.
    Release();
    ciphertype = params.suite.ciphertype;
    compression = params.compression;
    encryptthenmac = (params.extensionflags & kTlsFlagEncryptThenMac) != 0 ? 1 : 0;
    sequence = 0;
    const u8 macAlgorithm = params.suite.macalgorithm;
    if (macAlgorithm < 1 || macAlgorithm > 5)
        return ZYR_RAISE(kTlsError, "unknown hmac algorithm %hhu", macAlgorithm);
    const SByteView macKey = TlsMacKeyOf(keyBlock, params, side);
    // The suite's codes start at 1 and the provider's at 0, so HMAC-SHA256 goes in as 3 - 1 = 2.
    // The range check above keeps 0 from wrapping around here.
    if (ErrCode err = CHmacProvider::Create(&mac, macAlgorithm - 1u, macKey.data, macKey.size))
        return err;
    // Suites with null, RC4 or 3DES are found in the table but stop here. The MAC object made
    // above stays with the state until the next Release.
    if (params.suite.bulkcipher != 3)
        return ZYR_RAISE(kTlsError, "cipher algorithm %hhu is not implemented", params.suite.bulkcipher);
    const SByteView cipherKey = TlsCipherKeyOf(keyBlock, params, side);
    return CSymmetricCryptor::Create(&cipher, cipherKey.data, static_cast<u32>(cipherKey.size), 0);
}

void STlsConnectionState::Release()
{
    // Also reached from the destructor and at the start of Install, so it has to cope with a state
    // that was never keyed and holds two null pointers.
    CHmacProvider::Destroy(&mac);
    CSymmetricCryptor::Destroy(&cipher);
}
} // namespace NZyrEngine
