/*
 * Wraps and unwraps the datagrams of one direction of a peer connection with a sequence number and
 * an optional MAC and cipher. Install turns a key set into primitives and packs their lengths into
 * the flags word, from which the other methods work out the layout. Protect stamps a number,
 * encrypts, then computes the MAC; Unprotect checks number, replay and MAC before it decrypts.
 * Both ends draw IVs from a Keccak state seeded alike, so they must spend the same generator steps
 * on each sequence number, even one whose datagram was lost.
 */
#include "broadcast/channel_security.h"

#include "broadcast/broadcast_wire.h"
#include "containers/error.h"
#include "crypt/crypto_aes.h"
#include "crypt/crypto_hmac.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
constexpr u64 kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull, 0x000000000000808Bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008Aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000Aull, 0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// Rotation of lane x + 5y.
constexpr u32 kRotations[25] = {
    0,  1,  62, 28, 27, //
    36, 44, 6,  55, 20, //
    3,  10, 43, 25, 39, //
    41, 45, 15, 21, 8,  //
    18, 2,  61, 56, 14,
};

// The generator seed both ends share.
constexpr u64 kIvGeneratorSeed = 0x5A17C0DEB0A7CA57ull;

u64 Rotate(u64 v, u32 n)
{
    // Shifting a 64-bit value by 64 is undefined, and lane 0 has rotation 0, so zero is handled
    // apart.
    return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// The state must be nonzero, since zero maps to itself; the multiplication shapes only the output
// and is not fed back.
u64 XorShift64Star(u64* x)
{
    *x ^= *x >> 12;
    *x ^= *x << 25;
    *x ^= *x >> 27;
    return *x * 0x2545F4914F6CDD1Dull;
}

u64 XorShift1024Star(u64 (&s)[16], u32* p)
{
    const u64 s0 = s[*p];
    *p = (*p + 1) & 15;
    u64 s1 = s[*p];
    s1 ^= s1 << 31;
    s[*p] = s1 ^ s0 ^ (s1 >> 11) ^ (s0 >> 30);
    return s[*p] * 1181783497276652981ull;
}

u64 Field(u64 flags, u32 shift)
{
    return (flags >> shift) & 0xFFF;
}

// Generates the IV of the next sequence number: ceil(b / 8) generator words.
void NextIv(u64 (&state)[25], u8* out, u64 words)
{
    // A 16-byte block takes two words, so two permutations per sequence number.
    for (u64 i = 0; i < words; ++i)
        StoreU64(out + i * 8, KeccakStep(state, 0));
}
} // namespace

void KeccakF1600(u64 (&a)[25])
{
    for (u64 rc : kRoundConstants)
    {
        u64 c[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x)
        {
            // Each lane takes the parity of the column before it and the rotated parity of the
            // column after it; x + 4 is x - 1 modulo 5 without going negative.
            const u64 d = c[(x + 4) % 5] ^ Rotate(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                a[x + y] ^= d;
        }
        u64 b[25];
        // Lane (x, y) is rotated and moves to (y, 2x + 3y): a[1] is rotated by 1 and lands in
        // b[10].
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotate(a[x + 5 * y], kRotations[x + 5 * y]);
        // Inputs come from b, because reading a while overwriting it would feed changed lanes into
        // the rest of the row.
        for (int y = 0; y < 25; y += 5)
            for (int x = 0; x < 5; ++x)
                a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
        a[0] ^= rc;
    }
}

u64 KeccakStep(u64 (&state)[25], u64 word)
{
    state[0] ^= word;
    KeccakF1600(state);
    return state[0];
}

void KeccakAbsorb(u64 (&state)[25], const u64* words, u64 count)
{
    for (u64 i = 0; i < count; ++i)
        KeccakStep(state, words[i]);
}

void BuildIvGeneratorStart(u64 (&state)[25])
{
    u64 x = kIvGeneratorSeed;
    u64 s[16];
    for (u64& word : s)
        word = XorShift64Star(&x);
    // A seventeenth output picks the start index. Changing the order of these draws changes the
    // start state, and IVs would no longer agree with a peer using the old order.
    u32 p = static_cast<u32>(XorShift64Star(&x) & 15);
    for (u64& lane : state)
        lane = XorShift1024Star(s, &p);
    KeccakStep(state, 0);
}

u64 SChannelKeys::MakeFlags(bool encryption, bool mac, u64 macLength, u64 iterations, u64 macKeyLength,
                            u64 aesKeyLength, u64 ivKeyLength)
{
    // Each field keeps 12 bits, so 4096 would become 0. Both switches with a 32-byte MAC give 3 |
    // 32 << 2 = 131 in the low bits, and Field(131, 2) returns 32.
    return (encryption ? kEncryption : 0) | (mac ? kMac : 0) | (macLength & 0xFFF) << 2 | (iterations & 0xFFF) << 14 |
           (macKeyLength & 0xFFF) << 26 | (aesKeyLength & 0xFFF) << 38 | (ivKeyLength & 0xFFF) << 50;
}

SChannelSecurity::SChannelSecurity()
{
    BuildIvGeneratorStart(ivState);
}

SChannelSecurity::~SChannelSecurity()
{
    Clear();
}

void SChannelSecurity::Swap(SChannelSecurity& other)
{
    // Ownership of the primitives moves with the pointers, so each destructor releases what its
    // object holds after the swap. A new data member must be added here too.
    std::swap(flags, other.flags);
    std::swap(window, other.window);
    std::swap(next, other.next);
    std::swap(cryptor, other.cryptor);
    std::swap(hmac, other.hmac);
    std::swap(ivState, other.ivState);
    ivRing.swap(other.ivRing);
}

void SChannelSecurity::Clear()
{
    CSymmetricCryptor::Destroy(&cryptor);
    CHmacProvider::Destroy(&hmac);
    flags &= ~kActive;
}

bool SChannelSecurity::Install(const SChannelKeys& keys, bool inbound)
{
    Clear();
    flags = 0;
    const bool mac = (keys.flags & SChannelKeys::kMac) != 0;
    const bool encryption = (keys.flags & SChannelKeys::kEncryption) != 0;
    const u64 macLength = Field(keys.flags, 2);
    const u64 iterations = Field(keys.flags, 14);
    const u64 macKeyLength = Field(keys.flags, 26);
    const u64 aesKeyLength = Field(keys.flags, 38);
    const u64 ivKeyLength = Field(keys.flags, 50);
    const u64 initial = keys.initialSequence & ~(1ull << 63);
    if (mac && (keys.macKey == nullptr || macKeyLength == 0 || macLength == 0 || initial == 0))
        return false;
    // VerifyMac derives macLength bytes into a 64-byte buffer, so this limit keeps that write in
    // bounds.
    if (mac && (macLength > kMaxMacBytes || (iterations >= 1 && macLength % 8 != 0)))
        return false;
    if (encryption && (keys.aesKey == nullptr || keys.ivKey == nullptr || aesKeyLength == 0 || ivKeyLength == 0 ||
                       ivKeyLength % 8 != 0))
        return false;

    u64 installed = 0;
    if (mac)
    {
        installed |= macLength << 4 | iterations << 16;
        ErrCode code = CHmacProvider::Create(&hmac, CHmacProvider::kSha512, keys.macKey, macKeyLength);
        if (code != kOk)
        {
            ReportError(code, kLogError);
            Clear();
            return false;
        }
    }
    if (encryption)
    {
        ErrCode code = CSymmetricCryptor::Create(&cryptor, keys.aesKey, static_cast<u32>(aesKeyLength), 1);
        if (code != kOk)
        {
            ReportError(code, kLogError);
            Clear();
            return false;
        }
        const u64 block = CSymmetricCryptor::GetBlockLength(cryptor);
        installed |= (block & 0xFFF) << 28;
        // Restarting from the common state makes the IV stream depend on this IV key alone, not on
        // an earlier installation.
        BuildIvGeneratorStart(ivState);
        std::vector<u64> words(ivKeyLength / 8);
        std::memcpy(words.data(), keys.ivKey, ivKeyLength);
        KeccakAbsorb(ivState, words.data(), words.size());
        OPENSSL_cleanse(words.data(), ivKeyLength);
        if (inbound)
            ivRing.assign(kWindow * ((block + 7) / 8) * 8, 0);
    }
    flags = installed | kActive | (encryption ? kEncrypted : 0) | (mac ? kMacOn : 0) | (inbound ? kInbound : 0);
    // All ones marks the 64 numbers before the first as already received, so Unprotect never picks
    // a ring slot that holds no generated IV.
    window = ~0ull;
    next = initial;
    return true;
}

u64 SChannelSecurity::PayloadBudget() const
{
    if (!IsActive())
        return kMaxDatagramBytes;
    u64 overhead = MacLength() + 8;
    // PKCS#7 adds between 1 and b bytes, so a whole block is reserved. A 32-byte MAC and 16-byte
    // blocks cost 32 + 8 + 16 = 56 bytes.
    if ((flags & kEncrypted) != 0)
        overhead += BlockLength();
    return kMaxDatagramBytes - overhead;
}

bool SChannelSecurity::ComputeMac(u8* data, u64 length)
{
    const u64 m = MacLength();
    // Needs length >= m, or the subtraction wraps, and the sequence and body must already be in
    // place because they are the input.
    ErrCode code = CHmacProvider::DeriveKey(hmac, data, m, data + m, length - m, static_cast<u32>(Iterations()));
    if (code != kOk)
    {
        ReportError(code, kLogError);
        return false;
    }
    return true;
}

bool SChannelSecurity::VerifyMac(const u8* data, u64 length)
{
    const u64 m = MacLength();
    u8 expected[kMaxMacBytes];
    ErrCode code = CHmacProvider::DeriveKey(hmac, expected, m, data + m, length - m, static_cast<u32>(Iterations()));
    if (code != kOk)
    {
        ReportError(code, kLogError);
        return false;
    }
    return CRYPTO_memcmp(expected, data, m) == 0;
}

u8* SChannelSecurity::IvSlot(u64 sequence)
{
    if (sequence == ~0ull || ivRing.empty() || sequence >= next || next - sequence > kWindow)
        return nullptr;
    const u64 slotBytes = ivRing.size() / kWindow;
    // RingPosition is the slot to be written next, so number next - 1 lies one behind it. With
    // next 103 and position 3, sequence 100 is in slot 0; adding kWindow keeps the unsigned
    // difference from wrapping.
    const u64 slot = (RingPosition() + kWindow - (next - sequence)) % kWindow;
    return ivRing.data() + slot * slotBytes;
}

bool SChannelSecurity::Protect(u8* out, u64* inOutLength, const u8* datagram, u64 length)
{
    if (!IsActive() || (flags & kInbound) != 0 || length > PayloadBudget())
        return false;
    const u64 m = MacLength();
    const u64 h = m + 8;
    const u64 capacity = *inOutLength;
    if (capacity < h)
        return false;
    StoreU64(out + m, next);
    // The number is spent even if a later step fails, so it is not reused; the receiver treats it
    // as a lost datagram.
    ++next;
    u64 bodyLength = 0;
    if ((flags & kEncrypted) != 0)
    {
        u8 iv[64];
        const u64 words = (BlockLength() + 7) / 8;
        NextIv(ivState, iv, words);
        bodyLength = capacity - h;
        ErrCode code = CSymmetricCryptor::Encrypt(cryptor, datagram, static_cast<u32>(length), out + h, &bodyLength, iv,
                                                  BlockLength());
        if (code != kOk)
        {
            ReportError(code, kLogError);
            return false;
        }
    }
    else
    {
        if (capacity < h + length)
            return false;
        std::memcpy(out + h, datagram, length);
        bodyLength = length;
    }
    *inOutLength = h + bodyLength;
    // Runs last because the MAC covers the sequence number and the body as sent, ciphertext
    // included.
    if ((flags & kMacOn) != 0 && !ComputeMac(out, *inOutLength))
        return false;
    return true;
}

bool SChannelSecurity::Unprotect(u8* out, u64* inOutLength, const u8* data, u64 length)
{
    const u64 m = MacLength();
    const u64 h = m + 8;
    if (!IsActive() || (flags & kInbound) == 0 || length <= h)
        return false;
    const u64 s = LoadU64(data + m);
    // With next at 1000, numbers 936 to 66536 pass.
    if (s + kWindow < next || s > next + kMaxJump)
        return false;
    // Bit i stands for number next - 1 - i: with next 1000, sequence 997 is bit 2. The range test
    // keeps the shift below 64.
    if (s < next && next - s - 1 < kWindow && ((window >> (next - s - 1)) & 1) != 0)
        return false;
    // With a MAC on, a bad datagram is refused before the catch-up loop, which can run 65537
    // times.
    if ((flags & kMacOn) != 0 && !VerifyMac(data, length))
        return false;

    // The window, next number and IV generator advance on copies and are kept only when the datagram is
    // accepted, so a datagram that fails decryption changes nothing.
    u64 newWindow = window;
    u64 newNext = next;
    const u64 capacity = *inOutLength;
    if ((flags & kEncrypted) != 0)
    {
        const u64 words = (BlockLength() + 7) / 8;
        const u64 slotBytes = words * 8;
        u64 state[25];
        std::memcpy(state, ivState, sizeof(state));
        std::vector<u8> ring = ivRing;
        u64 position = RingPosition();
        // Every skipped number gets its IV stored and a clear window bit, so a late datagram can
        // still be decrypted while it is within the window.
        while (newNext <= s)
        {
            NextIv(state, ring.data() + position * slotBytes, words);
            position = (position + 1) % kWindow;
            newWindow <<= 1;
            ++newNext;
        }
        const u64 slot = (position + kWindow - (newNext - s)) % kWindow;
        u64 plainLength = capacity;
        ErrCode code = CSymmetricCryptor::Decrypt(cryptor, data + h, static_cast<u32>(length - h), out, &plainLength,
                                                  ring.data() + slot * slotBytes, BlockLength());
        if (code != kOk)
        {
            ReportError(code, kLogError);
            return false;
        }
        std::memcpy(ivState, state, sizeof(state));
        ivRing.swap(ring);
        flags = (flags & ~(0x3Full << 40)) | position << 40;
        *inOutLength = plainLength;
    }
    else
    {
        if (capacity < length - h)
            return false;
        while (newNext <= s)
        {
            newWindow <<= 1;
            ++newNext;
        }
        std::memcpy(out, data + h, length - h);
        *inOutLength = length - h;
    }
    // From next 100, sequence 102 shifts three times and sets bit 0; bits 1 and 2 stay clear for
    // 101 and 100.
    newWindow |= 1ull << (newNext - s - 1);
    window = newWindow;
    next = newNext;
    return true;
}
} // namespace NZyrEngine
