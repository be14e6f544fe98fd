#pragma once

#include "base/types.h"
#include "broadcast/message_dictionary.h"
#include "broadcast/message_history.h"
#include "containers/symbol_hash_table.h"

#include <vector>

namespace NZyrEngine
{
// What the decoder returns for one message: its byte length, symbols (key -1 on the reliable channel) and a
// pointer to its body (inside the decoder's input for a raw batch, inside its history for a compressed one; valid
// until the next NextMessage).
struct SEncodedMessage
{
    u64 length;
    u64 message;
    u64 key;
    const u8* body;
};

// Limits of the compressed format, shared by both ends.
struct SMessageCodecLimits
{
    static constexpr u32 kMaxMessages = 256;
    static constexpr u32 kMaxLength = 0xFFFFF;
    static constexpr u32 kMaxBodyBits = 8388600;
    // The most body bytes one compressed batch may declare: the encoder ends a batch before it, the decoder
    // refuses the rest of a batch that passes it (so one datagram cannot make it allocate more).
    static constexpr u64 kMaxBatchBodyBytes = 4u << 20;
};

// The number of significant bits of x (0 for 0).
inline u32 BitLength(u64 x) { return x == 0 ? 0 : 64u - static_cast<u32>(__builtin_clzll(x)); }

// Bits of the bounded-integer coding of v known to lie in 0..bound.
u32 BoundedBits(u64 v, u64 bound);
// Bits of the xor coding of one word that differs from its reference by x.
u32 XorWordBits(u32 x);

// The encoder of one peer channel. A raw batch is, for each message: u64 message symbol, u64 key symbol (omitted
// for key -1), u64 byte length, then the body zero-padded to whole 64-bit words, all little-endian. A compressed
// batch is a bit stream: a header of batch bounds, then for each message its dictionary index, its symbols when
// the pair is new, and its body coded against the previous message of the same pair (the reference) by word
// differences (sub), changed-bit positions (xor), a per-word mix of both, optionally skipping runs of unchanged
// words (partial); the cheapest allowed coding by estimate wins.
class CMessageEncoder
{
public:
    static constexpr u32 kCompressionActive = 1u << 0;
    static constexpr u32 kRelativeActive = 1u << 1;
    static constexpr u32 kPartialActive = 1u << 2;
    static constexpr u32 kSubActive = 1u << 3;
    static constexpr u32 kXorActive = 1u << 4;
    static constexpr u32 kMixActive = 1u << 5;
    static constexpr u32 kCompressionEnabled = 1u << 6;
    static constexpr u32 kAllowRelative = 0x80;
    static constexpr u32 kAllowPartial = 0x100;
    static constexpr u32 kAllowSub = 0x200;
    static constexpr u32 kAllowXor = 0x400;
    static constexpr u32 kAllowMix = 0x800;
    // All five codings allowed, compression off.
    static constexpr u32 kInitialFlags = 0xF80;
    // The most bits a batch header and a message's fields other than its body can take.
    static constexpr u64 kWorstHeaderBits = 430;
    static constexpr u64 kWorstFieldBits = 356;

    // An encoder whose reference history grows by the given number of words.
    explicit CMessageEncoder(u64 historyGrowth = 1024);

    // Starts a batch (compressed when compression is enabled).
    void Reset();
    // Appends one message; false when a compressed batch is full (256 messages, or this body would pass the
    // batch's body-byte bound while the batch already holds a message): finish it and start another.
    bool AddMessage(u64 message, u64 key, const void* body, u64 length);
    // Completes the batch; false when a compressed batch holds no message (nothing to send).
    bool Finish();
    // The batch bytes and their count.
    const u8* Output() const { return reinterpret_cast<const u8*>(m_words.data()); }
    u64 OutputBytes() const;
    // Bytes that a message of length bytes with or without a key adds to a raw batch.
    static u64 RawMessageBytes(u64 length, bool keyed) { return (keyed ? 24 : 16) + (length + 7) / 8 * 8; }
    // Bytes that a message adds to the current batch at most: its raw size, or in a compressed batch its
    // worst-case fields and body.
    u64 MessageBudgetBytes(u64 length, bool keyed) const;
    // Bytes of a batch's own header at most (0 for a raw batch).
    u64 BatchOverheadBytes() const { return (flags & kCompressionActive) != 0 ? kWorstHeaderBits / 8 + 1 : 0; }
    // An upper bound of the coded body bits of a message of length bytes (the sub coding's worst case plus
    // mode and run bits).
    static u64 WorstCaseBodyBits(u64 length);
    // One time-sliced compaction step of the reference history.
    void CompactHistory();
    // The reference history's growth step, in words.
    u64 HistoryGrowth() const { return m_history.Growth(); }
    // Words the reference history holds (slots and garbage).
    u64 HistoryWords() const { return m_history.WordCount(); }
    // CompactHistory calls so far.
    u64 CompactionCount() const { return m_history.CompactionCount(); }
    // Writes n bits of v (below 2^n) to the output, least significant first.
    void WriteBits(const char* label, u64 v, int n);
    // Writes one bit; returns it.
    bool WriteBit(const char* label, bool bit);

    // Bits 0-5 active in the batch (compression, relative, partial, sub, xor, mix); bit 6 compression enabled;
    // bits 7-11 codings allowed.
    u32 flags = kInitialFlags;
    SMessageDictionary dictionary;
    // Pair sums whose messages are never kept as references.
    CSymbolHashTable<u8> exclusions;

private:
    struct SEntry
    {
        u64 message;
        u64 key;
        u64 index;
        u32 firstWord;
        u32 bodyBits;
        u32 length;
        i32 lo;
        i32 hi;
        u32 flags;
    };
    struct SBounds
    {
        u64 minIndex, maxIndex;
        u32 minCounter, maxCounter, minLength, maxLength, minBits, maxBits;
        i32 minLo, maxLo;
        u32 minRange, maxRange;
    };

    void DropRemovedSlots();
    void WriteBounded(u64 v, u64 bound);
    void WriteXorWord(u32 x);
    void CodeBody(u32 modes, const u32* v, const u32* r, u32 n, i32 lo, u32 range, const u8* takenAsSub);

    CMessageHistory m_history;
    std::vector<SEntry> m_entries;
    std::vector<u64> m_words;
    std::vector<u64> m_scratch;
    std::vector<u32> m_body;
    std::vector<u32> m_reference;
    std::vector<u8> m_takenAll;
    std::vector<u8> m_takenChanged;
    u32 m_bitPosition = 0;
    u64 m_batchBodyBytes = 0;
    SBounds m_bounds{};
};

// The decoder of one peer channel: takes the payload bytes of one packet and hands out its messages.
class CMessageDecoder
{
public:
    static constexpr u32 kCompressed = 1u << 0;
    static constexpr u32 kUnhealthy = 1u << 1;
    static constexpr u32 kRecovering = 1u << 2;
    static constexpr u32 kCompressionEnabled = 1u << 3;

    // A decoder whose reference history grows by the given number of words.
    explicit CMessageDecoder(u64 historyGrowth = 1024);

    // Starts a received batch (compressed when compression is enabled).
    void Reset();
    // Appends n payload bytes (once per datagram, or per part of a multi-part packet in part order).
    void AppendBytes(const u8* bytes, u64 n);
    // 1 with the next message in *out, 0 when the batch is exhausted, -1 when a message could not be decoded
    // (the caller goes on; a raw batch ending inside a record, a malformed compressed header or a batch passing
    // its bounds loses the rest of the batch).
    int NextMessage(bool reliable, SEncodedMessage* out);
    // True once the first read happened and the batch is exhausted.
    bool IsBatchDone() const;
    // Moves the health toward 1 - failure ratio (critically damped, one radian per second) over the time since
    // the last update (milliseconds of the owner's clock; the first update after construction or a reset only
    // starts the timer); below 0.5 sets kUnhealthy. While recovering only the recovery time grows.
    void UpdateHealth(u64 nowMilliseconds);
    // The step of UpdateHealth for dt seconds.
    void AdvanceHealth(f32 dt);
    // Healthy again after an encoding reset: failures of known indices below threshold no longer count.
    void ResetHealth(u64 threshold);
    // One time-sliced compaction step of the reference history.
    void CompactHistory();
    // The reference history's growth step, in words.
    u64 HistoryGrowth() const { return m_history.Growth(); }
    // Words the reference history holds (slots and garbage).
    u64 HistoryWords() const { return m_history.WordCount(); }
    // CompactHistory calls so far.
    u64 CompactionCount() const { return m_history.CompactionCount(); }
    // Dictionary indices whose messages failed since the set was last cleared (value 1: the index was known).
    CSymbolHashTable<u8>& FailedIndices() { return m_failed; }
    u64 FailedCount() const { return m_failed.Count(); }
    // Seconds spent recovering from decode failures.
    f32 RecoveryTime() const { return m_recoveryTime; }
    // The health value (0-1) and the failure ratio (0-1).
    f32 Health() const { return m_health; }
    f32 FailureRatio() const { return m_failureRatio; }
    // Reads n bits (0 past the input or at the current body's end).
    u64 ReadBits(const char* label, int n);
    bool ReadBit(const char* label) { return ReadBits(label, 1) != 0; }
    // Bits read so far in the batch.
    u64 BitPosition() const { return m_bitPosition; }

    u32 flags = 0;
    SMessageDictionary dictionary;

private:
    int NextRaw(bool reliable, SEncodedMessage* out);
    int NextCompressed(bool reliable, SEncodedMessage* out);
    bool ReadHeader();
    bool ReadBounded(u64 bound, u64* v);
    bool DecodeBody(u32 slot, u32 n, i32 lo, u32 range, u32 modes, const u32* reference);
    int FailBatch();
    void DropRemovedSlots();
    void AddFailure(f32 amount);

    CMessageHistory m_history;
    CSymbolHashTable<u8> m_failed;
    std::vector<u64> m_input;
    u64 m_inputBytes = 0;
    u64 m_read = 0;
    bool m_started = false;
    u64 m_bitPosition = 0;
    u64 m_bodyEnd = ~0ull;
    u64 m_timer = 0;
    bool m_timerStarted = false;
    u64 m_resetThreshold = 0;
    f32 m_failureRatio = 0.0f;
    f32 m_health = 1.0f;
    f32 m_velocity = 0.0f;
    f32 m_recoveryTime = 0.0f;
    u64 m_minIndex = 0, m_maxIndex = 0;
    u32 m_minCounter = 0, m_maxCounter = 0, m_minLength = 0, m_maxLength = 0, m_minBits = 0, m_maxBits = 0;
    i64 m_minLo = 0, m_maxLo = 0;
    u64 m_minRange = 0, m_maxRange = 0;
    u32 m_count = 0;
    u32 m_messagesRead = 0;
    u64 m_batchBodyBytes = 0;
    std::vector<u32> m_reference;
};
} // namespace NZyrEngine
