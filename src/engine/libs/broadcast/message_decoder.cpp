/*
 * Turns the payload of one packet back into messages, by walking 64-bit words for a raw batch or
 * by reading a bit stream whose bodies are coded against the last body of the same dictionary
 * index. A batch goes through Reset, AppendBytes for its parts, then NextMessage until it returns
 * 0. The input and header bounds last for one batch, while the dictionary, reference history and
 * health carry over, so a lost batch can make later relative messages undecodable. Failures feed a
 * ratio that AdvanceHealth turns into a health value over time.
 */
#include "broadcast/message_codec.h"

#include "broadcast/broadcast_wire.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Ceiling for the word differences a header may declare; it keeps a message's lo within an i32.
constexpr i64 kLoTop = 0x7FFFFFFF;
} // namespace

CMessageDecoder::CMessageDecoder(u64 historyGrowth)
    : m_history(historyGrowth), m_failed(SSymbolHashTableSettings{0, 256})
{
}

void CMessageDecoder::Reset()
{
    m_input.clear();
    m_inputBytes = 0;
    m_read = 0;
    m_started = false;
    m_bitPosition = 0;
    m_bodyEnd = ~0ull;
    m_count = 0;
    m_messagesRead = 0;
    m_batchBodyBytes = 0;
    // The format is fixed here for the whole batch: a change of kCompressionEnabled takes effect
    // at the next Reset.
    flags = (flags & ~kCompressed) | ((flags & kCompressionEnabled) != 0 ? kCompressed : 0);
}

void CMessageDecoder::AppendBytes(const u8* bytes, u64 n)
{
    if (n == 0)
        return;
    // Storage grows in zeroed whole words while m_inputBytes keeps the exact end: 13 bytes take
    // two words, and a next part continues at byte 13. The resize can move the buffer, so append
    // all parts before taking raw bodies.
    m_input.resize((m_inputBytes + n + 7) / 8, 0);
    std::memcpy(reinterpret_cast<u8*>(m_input.data()) + m_inputBytes, bytes, n);
    m_inputBytes += n;
}

// A read that starts at the limit yields 0 and leaves the position alone, but one that starts
// before it moves by the full n and may end past it; DecodeBody detects an overrun that way.
u64 CMessageDecoder::ReadBits(const char*, int n)
{
    const u64 total = m_input.size() * 64;
    if (n == 0 || m_bitPosition >= m_bodyEnd || m_bitPosition >= total)
        return 0;
    const u64 word = m_bitPosition / 64;
    const u32 offset = static_cast<u32>(m_bitPosition % 64);
    // At offset 60 a 10-bit read takes 4 bits here and 6 from the next word; after the last word
    // the missing bits are zero.
    u64 v = m_input[word] >> offset;
    if (offset != 0 && static_cast<u32>(n) > 64 - offset && word + 1 < m_input.size())
        v |= m_input[word + 1] << (64 - offset);
    m_bitPosition += static_cast<u32>(n);
    return n >= 64 ? v : v & ((1ull << n) - 1);
}

// Bounds up to 31 use a plain field; larger ones put a bit count first, so with bound 255 the
// value 5 takes 4 + 3 bits.
bool CMessageDecoder::ReadBounded(u64 bound, u64* v)
{
    const u32 n = BitLength(bound);
    if (n <= 5)
        *v = ReadBits("bounded", static_cast<int>(n));
    else
    {
        // A length field beyond the bound's bit count is malformed (it could even pass 64).
        const u64 length = ReadBits("bounded length", static_cast<int>(BitLength(n)));
        if (length > n)
            return false;
        *v = ReadBits("bounded", static_cast<int>(length));
    }
    // A field can hold more than its bound: with bound 20, five bits reach 31.
    return *v <= bound;
}

int CMessageDecoder::FailBatch()
{
    // Makes the batch look used up, so the next NextMessage returns 0; after a malformed field the
    // start of the following message cannot be found.
    m_messagesRead = m_count;
    m_bodyEnd = ~0ull;
    return -1;
}

bool CMessageDecoder::ReadHeader()
{
    u64 v[13];
    // The order of these reads is the stream's. A maximum arrives as its distance from the
    // minimum, bounded by the room left, so the sums below stay in range: lengths 8 to 24 arrive
    // as 8 and 16.
    if (!ReadBounded(SMessageCodecLimits::kMaxMessages - 1, &v[0]) || !ReadBounded(~0ull, &v[1]) ||
        !ReadBounded(~0ull - v[1], &v[2]) || !ReadBounded(63, &v[3]) || !ReadBounded(63 - v[3], &v[4]) ||
        !ReadBounded(SMessageCodecLimits::kMaxLength, &v[5]) ||
        !ReadBounded(SMessageCodecLimits::kMaxLength - v[5], &v[6]) ||
        !ReadBounded(SMessageCodecLimits::kMaxBodyBits, &v[7]) ||
        !ReadBounded(SMessageCodecLimits::kMaxBodyBits - v[7], &v[8]) || !ReadBounded(0xFFFFFFFFull, &v[9]))
        return false;
    // Bounded integers are unsigned, so minLo travels with 2^31 added: -5 arrives as 0x7FFFFFFB.
    const i64 minLo = static_cast<i64>(v[9]) - 0x80000000ll;
    const u64 loTop = static_cast<u64>(kLoTop - minLo);
    if (!ReadBounded(loTop, &v[10]) || !ReadBounded(loTop, &v[11]) || !ReadBounded(loTop - v[11], &v[12]))
        return false;
    m_count = static_cast<u32>(v[0] + 1);
    m_minIndex = v[1];
    m_maxIndex = v[1] + v[2];
    m_minCounter = static_cast<u32>(v[3]);
    m_maxCounter = static_cast<u32>(v[3] + v[4]);
    m_minLength = static_cast<u32>(v[5]);
    m_maxLength = static_cast<u32>(v[5] + v[6]);
    m_minBits = static_cast<u32>(v[7]);
    m_maxBits = static_cast<u32>(v[7] + v[8]);
    m_minLo = minLo;
    m_maxLo = minLo + static_cast<i64>(v[10]);
    m_minRange = v[11];
    m_maxRange = v[11] + v[12];
    return true;
}

int CMessageDecoder::NextMessage(bool reliable, SEncodedMessage* out)
{
    m_bodyEnd = ~0ull;
    if ((flags & kCompressed) == 0)
        return NextRaw(reliable, out);
    if (!m_started)
    {
        m_started = true;
        m_bitPosition = 0;
        m_messagesRead = 0;
        if (!ReadHeader())
        {
            // No count was read, so a nominal one marks the batch as used up: this call gives -1,
            // the next 0.
            m_count = 1;
            return FailBatch();
        }
    }
    if (m_messagesRead >= m_count)
        return 0;
    // Counted before decoding, so a failed message also uses up its place and the batch still
    // ends.
    ++m_messagesRead;
    return NextCompressed(reliable, out);
}

int CMessageDecoder::NextRaw(bool reliable, SEncodedMessage* out)
{
    m_started = true;
    const u64 end = m_input.size();
    if (m_read >= end)
        return 0;
    const u64 headerWords = reliable ? 2 : 3;
    if (end - m_read < headerWords)
    {
        m_read = end;
        return -1;
    }
    out->message = m_input[m_read++];
    out->key = reliable ? kNoSymbol : m_input[m_read++];
    out->length = m_input[m_read++];
    // A multiple of 8, so a length that fits also fits once rounded up to words, and a huge one is
    // refused before the + 7 below could wrap.
    const u64 room = (end - m_read) * 8;
    if (room < out->length)
    {
        m_read = end;
        return -1;
    }
    out->body = reinterpret_cast<const u8*>(m_input.data() + m_read);
    m_read += (out->length + 7) / 8;
    return 1;
}

// History slots are found by dictionary index, so a removed index must lose its slot before it is
// used again, or another pair's body would serve as its reference.
void CMessageDecoder::DropRemovedSlots()
{
    for (u64 index : dictionary.removed)
        m_history.DropSlot(index);
    dictionary.removed.clear();
}

void CMessageDecoder::AddFailure(f32 amount)
{
    m_failureRatio += amount;
    m_failureRatio = m_failureRatio < 0.0f ? 0.0f : (m_failureRatio > 1.0f ? 1.0f : m_failureRatio);
}

int CMessageDecoder::NextCompressed(bool reliable, SEncodedMessage* out)
{
    u64 offset = 0;
    if (!ReadBounded(m_maxIndex - m_minIndex, &offset))
        return FailBatch();
    const u64 index = m_minIndex + offset;
    u64 message = kNoSymbol;
    u64 key = kNoSymbol;
    bool known;
    if (ReadBit("literal"))
    {
        if (!ReadBounded(~0ull, &message) || (!reliable && !ReadBounded(~0ull, &key)))
            return FailBatch();
        dictionary.Insert(index, message, key);
        DropRemovedSlots();
        known = true;
    }
    else
        known = dictionary.Lookup(index, &message, &key);
    // Known indices below the reset threshold fail without cost: with threshold 40, a failure at
    // known index 12 is still recorded in m_failed but leaves the ratio alone.
    const bool counts = (flags & kRecovering) == 0 && !(known && index < m_resetThreshold);
    u64 counter, length, bits, lo = 0, range = 0;
    if (!ReadBounded(m_maxCounter - m_minCounter, &counter) || !ReadBounded(m_maxLength - m_minLength, &length) ||
        !ReadBounded(m_maxBits - m_minBits, &bits))
        return FailBatch();
    u32 modes = 0;
    if (ReadBit("relative"))
        modes |= CMessageEncoder::kRelativeActive;
    if (ReadBit("partial"))
        modes |= CMessageEncoder::kPartialActive;
    const bool sub = ReadBit("sub");
    const bool xorBit = ReadBit("xor");
    // Both bits set mean the per-word mix, not two codings at once.
    modes |= sub && xorBit ? CMessageEncoder::kMixActive
                           : (sub ? CMessageEncoder::kSubActive : (xorBit ? CMessageEncoder::kXorActive : 0));
    if (sub && (!ReadBounded(static_cast<u64>(m_maxLo - m_minLo), &lo) || !ReadBounded(m_maxRange - m_minRange, &range)))
        return FailBatch();
    counter += m_minCounter;
    length += m_minLength;
    bits += m_minBits;
    const i32 wordLo = static_cast<i32>(m_minLo + static_cast<i64>(lo));
    const u64 wordRange = m_minRange + range;
    // One batch may not make the history take more than the bound, whatever the header claims.
    m_batchBodyBytes += length;
    if (m_batchBodyBytes > SMessageCodecLimits::kMaxBatchBodyBytes || wordRange > 0xFFFFFFFFull)
        return FailBatch();
    // The declared size lets a body that cannot be decoded be stepped over without losing the
    // messages after it.
    const u64 bodyEnd = m_bitPosition + bits;

    const bool relative = (modes & CMessageEncoder::kRelativeActive) != 0;
    const u32 previous = relative ? m_history.FindSlot(index) : CMessageHistory::kNoSlot;
    // The 6-bit counter proves that the stored body is the message just before this one: after 63
    // comes 0, while a 1 there means one was missed. On a mismatch the stale slot is dropped, so
    // relative messages for this index fail until one arrives that needs no reference.
    bool decodable = known && (!relative || (previous != CMessageHistory::kNoSlot &&
                                             ((m_history.Counter(previous) + 1) & 63) == counter));
    if (decodable)
    {
        const u32 n = static_cast<u32>((length + 3) / 4);
        // Words without a predecessor are coded against zero: a 10-byte reference fills 3 words,
        // so a 20-byte body has 2 zero reference words. A body that is not relative uses zeros
        // throughout.
        m_reference.assign(n, 0);
        if (relative)
        {
            const u32 previousWords = (m_history.Length(previous) + 3) / 4;
            std::memcpy(m_reference.data(), m_history.Body(previous), 4ull * (previousWords < n ? previousWords : n));
        }
        // Allocates under the same index as the reference, which is why that was copied out first.
        const u32 slot = m_history.AllocateSlot(index, static_cast<u32>(counter), static_cast<u32>(length));
        m_bodyEnd = bodyEnd;
        if (slot != CMessageHistory::kNoSlot &&
            DecodeBody(slot, n, wordLo, static_cast<u32>(wordRange), modes, m_reference.data()))
        {
            // Moves to the declared end wherever decoding stopped, so the next message starts
            // aligned.
            m_bitPosition = bodyEnd;
            m_bodyEnd = ~0ull;
            AddFailure(-0.01f);
            out->length = length;
            out->message = message;
            out->key = reliable ? kNoSymbol : key;
            out->body = reinterpret_cast<const u8*>(m_history.Body(slot));
            return 1;
        }
        // A body that does not decode leaves no reference behind.
        m_history.DropSlot(index);
    }
    else if (known && previous != CMessageHistory::kNoSlot)
        m_history.DropSlot(index);
    m_bodyEnd = ~0ull;
    m_bitPosition = bodyEnd;
    // A full failure set (a peer can fail more indices between two send steps than it holds) keeps what it
    // has; the failure still counts.
    if (u8* failed = m_failed.FindOrAdd(index))
        *failed = known ? 1 : 0;
    if (counts)
        AddFailure(0.01f);
    return -1;
}

// Rebuilds n words in order from the reference; false means a malformed code, and the caller then
// drops the slot.
bool CMessageDecoder::DecodeBody(u32 slot, u32 n, i32 lo, u32 range, u32 modes, const u32* reference)
{
    const bool partial = (modes & CMessageEncoder::kPartialActive) != 0;
    const bool mix = (modes & CMessageEncoder::kMixActive) != 0;
    u32 run = 0;
    for (u32 i = 0; i < n; ++i)
    {
        u32* body = m_history.Body(slot);
        // A read that went past the body's end (only a malformed stream does that) ends the body; the words
        // not reached stay zero. Reaching the end exactly is normal: zero-bit words still follow.
        if (run == 0 && m_bitPosition > m_bodyEnd)
            return true;
        u32 word = reference[i];
        if (run != 0)
            --run;
        else if (partial && !ReadBit("partial"))
        {
            // A zero bit starts a run of k unchanged words, this one included. With 10 words left,
            // width is 3; k = 5 is sent as bit count 3, then 4, and run becomes 4.
            const u32 remaining = n - i;
            const u32 width = remaining == 1 ? 0 : BitLength(BitLength(remaining - 1));
            const u64 lengthBits = ReadBits("skip", static_cast<int>(width));
            if (lengthBits > 32)
                return false;
            const u64 k = ReadBits("skip", static_cast<int>(lengthBits)) + 1;
            if (k > remaining)
                return false;
            run = static_cast<u32>(k - 1);
        }
        else
        {
            // Without sub or mix the word is read as xor, even if the xor flag is clear.
            bool sub = (modes & CMessageEncoder::kSubActive) != 0;
            if (mix)
                sub = ReadBit("mode");
            if (sub)
            {
                u64 v = 0;
                if (!ReadBounded(range, &v))
                    return false;
                // Unsigned arithmetic wraps, so a negative lo works: reference 100, lo -3 and v 5
                // give 102.
                word = reference[i] + static_cast<u32>(lo) + static_cast<u32>(v);
            }
            else
            {
                u32 p = static_cast<u32>(ReadBits("xor index", 5));
                word ^= 1u << p;
                // The xor coding flips at least one bit, so an unchanged word needs this escape:
                // no position lies above 31, and a set continuation bit here undoes the flip.
                if (p == 31)
                {
                    if (ReadBit("xor"))
                    {
                        word ^= 1u << 31;
                        if (ReadBit("xor"))
                            return false;
                    }
                }
                else
                {
                    while (ReadBit("xor"))
                    {
                        // Positions rise, so the gap above p is sent in just enough bits: from p =
                        // 4 it takes 5 bits, and a gap of 3 flips bit 8. Those bits can also hold
                        // gaps beyond 31, hence the check.
                        const u32 q = p + 1 + static_cast<u32>(ReadBits("xor index", static_cast<int>(BitLength(30 - p))));
                        if (q > 31)
                            return false;
                        word ^= 1u << q;
                        // Nothing can follow bit 31, so no continuation bit was written; reading
                        // one would shift the rest of the body.
                        if (q == 31)
                            break;
                        p = q;
                    }
                }
            }
        }
        body[i] = word;
    }
    return true;
}

bool CMessageDecoder::IsBatchDone() const
{
    if ((flags & kCompressed) != 0)
        return m_started && m_messagesRead >= m_count;
    return m_started && m_read >= m_input.size();
}

void CMessageDecoder::UpdateHealth(u64 nowMilliseconds)
{
    // A first call or a clock that went back counts as no time; otherwise 1000 to 1250 gives 0.25
    // seconds.
    const u64 elapsed = m_timerStarted && nowMilliseconds > m_timer ? nowMilliseconds - m_timer : 0;
    m_timer = nowMilliseconds;
    m_timerStarted = true;
    const f32 dt = static_cast<f32>(static_cast<f64>(elapsed) / 1000.0);
    AdvanceHealth(dt);
}

void CMessageDecoder::AdvanceHealth(f32 dt)
{
    if ((flags & kRecovering) != 0)
    {
        m_recoveryTime += dt;
        return;
    }
    if (std::fabs(dt) > 4.7683716e-07f)
    {
        // Exact solution for a constant target, so many small steps end where one large step does.
        // From health 1 with failure ratio 1, one second gives 2/e, about 0.74, and two seconds
        // about 0.41, which is unhealthy.
        const f32 target = 1.0f - m_failureRatio;
        const f32 x0 = m_health - target;
        const f32 k = (x0 + m_velocity) * dt;
        const f32 decay = std::exp(dt);
        m_health = (x0 + k) / decay + target;
        m_velocity = (m_velocity - k) / decay;
    }
    // The flag stays set when health climbs back; ResetHealth clears it.
    if (m_health < 0.5f)
        flags |= kUnhealthy;
}

void CMessageDecoder::ResetHealth(u64 threshold)
{
    flags &= ~(kUnhealthy | kRecovering);
    m_failureRatio = 0.0f;
    m_recoveryTime = 0.0f;
    m_resetThreshold = threshold;
    m_health = 1.0f;
    m_velocity = 0.0f;
    // Restarts the timer, so time from before the reset does not enter the next step. The failure
    // set is left as it is.
    m_timerStarted = false;
}

void CMessageDecoder::CompactHistory() { m_history.Compact(dictionary); }
} // namespace NZyrEngine
