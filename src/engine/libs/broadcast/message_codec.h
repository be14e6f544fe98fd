#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
// What the decoder returns for one message: its byte length, symbols (key -1 on the reliable channel) and a
// pointer to its body inside the decoder's input.
struct SEncodedMessage
{
    u64 length;
    u64 message;
    u64 key;
    const u8* body;
};

// The encoder of one peer channel. A raw batch is, for each message: u64 message symbol, u64 key symbol
// (mailbox channel only; a key of -1 writes none), u64 byte length, then the body zero-padded to whole 64-bit
// words, all little-endian.
class CMessageEncoder
{
public:
    static constexpr u32 kCompressionEnabled = 1u << 6;
    // All five codings allowed, compression off.
    static constexpr u32 kInitialFlags = 0xF80;

    // An encoder whose reference history grows by historyGrowth slots.
    // An encoder whose reference history grows by the given number of slots (the raw batch keeps none).
    explicit CMessageEncoder(u64 historyGrowth = 1024) : historyGrowth(historyGrowth) {}

    // Starts a batch.
    void Reset();
    // Appends one message; false only when the batch cannot take it.
    bool AddMessage(u64 message, u64 key, const void* body, u64 length);
    // Completes the batch; true when there is something to send.
    bool Finish();
    // The batch bytes and their count.
    const u8* Output() const { return reinterpret_cast<const u8*>(m_words.data()); }
    u64 OutputBytes() const { return m_words.size() * 8; }
    // Bytes that a message of length bytes with or without a key adds to a raw batch.
    static u64 RawMessageBytes(u64 length, bool keyed) { return (keyed ? 24 : 16) + (length + 7) / 8 * 8; }
    // One time-sliced compaction step of the reference history (the raw batch keeps no history).
    void CompactHistory() {}

    u32 flags = kInitialFlags;
    u64 historyGrowth;

private:
    std::vector<u64> m_words;
};

// The decoder of one peer channel: takes the payload bytes of one packet and hands out its messages.
class CMessageDecoder
{
public:
    static constexpr u32 kCompressed = 1u << 0;
    static constexpr u32 kUnhealthy = 1u << 1;
    static constexpr u32 kRecovering = 1u << 2;
    static constexpr u32 kCompressionEnabled = 1u << 3;

    // A decoder whose reference history grows by the given number of slots (the raw batch keeps none).
    explicit CMessageDecoder(u64 historyGrowth = 1024) : historyGrowth(historyGrowth) {}

    // Starts a received batch.
    void Reset();
    // Appends n payload bytes (once per datagram, or per part of a multi-part packet in part order).
    void AppendBytes(const u8* bytes, u64 n);
    // 1 with the next message in *out, 0 when the batch is exhausted, -1 when a message could not be decoded
    // (a raw batch that ends inside a record: the rest of the batch is lost).
    int NextMessage(bool reliable, SEncodedMessage* out);
    // True once the first read happened and the batch is exhausted.
    bool IsBatchDone() const;
    // Follows the failure ratio with the health filter (the raw batch never fails a known reference).
    void UpdateHealth() {}
    // One time-sliced compaction step of the reference history (the raw batch keeps no history).
    void CompactHistory() {}
    // Dictionary indexes whose messages failed since the last send step.
    u64 FailedCount() const { return 0; }
    // Seconds spent recovering from decode failures.
    f32 RecoveryTime() const { return 0.0f; }

    u32 flags = 0;
    u64 historyGrowth;

private:
    std::vector<u64> m_input;
    u64 m_inputBytes = 0;
    u64 m_read = 0;
    bool m_started = false;
};
} // namespace NZyrEngine
