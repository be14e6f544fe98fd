#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
class CHmacProvider;
class CSymmetricCryptor;

// The key set of one direction of a peer connection, handed to CBroadcaster::Connect. The key bytes belong to
// the caller; Install keeps only the objects built from them.
struct SChannelKeys
{
    static constexpr u64 kEncryption = 1ull << 0; // AES key and IV key present
    static constexpr u64 kMac = 1ull << 1;        // MAC key present

    // kEncryption, kMac, then the MAC length (bits 2-13), MAC iteration count (14-25), MAC key length (26-37),
    // AES key length (38-49) and IV key length (50-61), all in bytes.
    u64 flags;
    // The first sequence number; its top bit is ignored.
    u64 initialSequence;
    const void* macKey;
    const void* aesKey;
    const void* ivKey;

    // Packs the flags word from its fields.
    static u64 MakeFlags(bool encryption, bool mac, u64 macLength, u64 iterations, u64 macKeyLength, u64 aesKeyLength,
                         u64 ivKeyLength);
};

// The protection of the datagrams of one direction of a peer: a MAC (HMAC-SHA-512, optionally iterated as
// PBKDF2) over a 64-bit sequence number and the datagram, a 64-entry replay window, and optional AES-CBC whose
// IVs both ends derive from a Keccak-f[1600] generator keyed with the IV key and advanced once per sequence
// number, so no IV travels.
//
// Wire format: [MAC: m bytes][sequence: u64][datagram, or its AES-CBC ciphertext with PKCS#7 padding].
// Validation contract: Unprotect changes nothing (sequence, window, IV generator) for a datagram it refuses,
// unless the datagram carried a valid MAC; Protect sends nothing when any step fails.
struct SChannelSecurity
{
    static constexpr u64 kActive = 1ull << 0;
    static constexpr u64 kEncrypted = 1ull << 1;
    static constexpr u64 kMacOn = 1ull << 2;
    static constexpr u64 kInbound = 1ull << 3;
    // The largest MAC length in bytes (the SHA-512 digest).
    static constexpr u64 kMaxMacBytes = 64;
    // Slots of the inbound IV ring: the window of sequence numbers behind next that are still accepted.
    static constexpr u64 kWindow = 64;
    // The furthest a sequence number may jump ahead of next.
    static constexpr u64 kMaxJump = 65536;

    u64 flags = 0;
    u64 window = ~0ull;
    u64 next = ~0ull;
    CSymmetricCryptor* cryptor = nullptr;
    CHmacProvider* hmac = nullptr;
    u64 ivState[25] = {};
    std::vector<u8> ivRing;

    // An inactive object with the generator's start state.
    SChannelSecurity();
    // Releases the primitives.
    ~SChannelSecurity();
    SChannelSecurity(const SChannelSecurity&) = delete;
    SChannelSecurity& operator=(const SChannelSecurity&) = delete;

    // Whether keys are installed, and the fields of the flags word.
    bool IsActive() const { return (flags & kActive) != 0; }
    // Bytes of the MAC (m).
    u64 MacLength() const { return (flags >> 4) & 0xFFF; }
    u64 Iterations() const { return (flags >> 16) & 0xFFF; }
    // Bytes of a cipher block (b), 0 without encryption.
    u64 BlockLength() const { return (flags >> 28) & 0xFFF; }
    u64 RingPosition() const { return (flags >> 40) & 0x3F; }

    // Installs a key set for sending (inbound false) or receiving; false (inactive) when the set is incomplete,
    // the MAC is over 64 bytes, an iterated MAC is not a multiple of 8 bytes, the IV key is not whole 64-bit
    // words, or a primitive refuses its key (reported).
    bool Install(const SChannelKeys& keys, bool inbound);
    // Exchanges the whole state with another object (keys are checked on a spare object, then swapped in).
    void Swap(SChannelSecurity& other);
    // Releases the primitives and clears the active bit.
    void Clear();
    // The largest plain datagram Protect accepts, in bytes.
    u64 PayloadBudget() const;
    // Wraps a datagram of length bytes into out (capacity *inOutLength bytes; on success the bytes written).
    bool Protect(u8* out, u64* inOutLength, const u8* datagram, u64 length);
    // Checks and unwraps a protected datagram into out (capacity *inOutLength bytes; on success the plain length).
    bool Unprotect(u8* out, u64* inOutLength, const u8* data, u64 length);
    // Writes the MAC of bytes m..length into bytes 0..m; false (reported) when the primitive fails.
    bool ComputeMac(u8* data, u64 length);
    // True when bytes 0..m hold the MAC of bytes m..length (compared in constant time).
    bool VerifyMac(const u8* data, u64 length);
    // The ring slot of an inbound sequence number, or null outside next - 64 <= s < next.
    u8* IvSlot(u64 sequence);
};

// Keccak-f[1600] over 25 lanes (lane x + 5y), 24 rounds.
void KeccakF1600(u64 (&state)[25]);
// Lane 0 ^= word, then the permutation; returns the new lane 0.
u64 KeccakStep(u64 (&state)[25], u64 word);
// KeccakStep for each of count words in order.
void KeccakAbsorb(u64 (&state)[25], const u64* words, u64 count);
// The IV generator's start state, the same in every copy of the program: xorshift64* from a fixed seed fills a
// xorshift1024* state whose outputs become the lanes, then one KeccakStep with 0.
void BuildIvGeneratorStart(u64 (&state)[25]);
} // namespace NZyrEngine
