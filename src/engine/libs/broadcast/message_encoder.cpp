/*
 * Encodes a batch either as raw 64-bit words or as a compressed bit stream. Reset opens a batch
 * and picks the mode, AddMessage takes the messages one by one, and Finish must come last in
 * compressed mode, because the headers depend on the smallest and largest values over the whole
 * batch. For each compressed message the dictionary supplies an index, the history supplies the
 * last body under that index as reference, and the cheapest of several difference codings is
 * written to m_words. Finish then moves those bodies behind their headers. Dictionary and history
 * outlive the batch.
 */
#include "broadcast/message_codec.h"

#include "broadcast/broadcast_wire.h"

#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr i32 kNoLo = std::numeric_limits<i32>::min();

// The unsigned distance from lo up to hi.
u32 Span(i32 lo, i32 hi) { return static_cast<u32>(static_cast<i64>(hi) - lo); }

// Smallest and largest of a set of word differences; both kNoLo while the set is empty.
struct SSpan
{
    i32 lo = std::numeric_limits<i32>::max();
    i32 hi = kNoLo;
    u32 count = 0;

    void Add(i32 d)
    {
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
        ++count;
    }
    // The span with d added, without changing this one.
    u32 With(i32 d) const { return count == 0 ? 0 : Span(d < lo ? d : lo, d > hi ? d : hi); }
    i32 Lo() const { return count == 0 ? kNoLo : lo; }
    i32 Hi() const { return count == 0 ? kNoLo : hi; }
    u32 Bits() const { return count == 0 ? 0 : BitLength(Span(lo, hi)); }
};

// The mix rule over the words that `use` admits: a word is taken as sub when the bits of the taken words' span
// with it are fewer than its xor bits. Marks taken[i]; returns the cost without the header term, and the span.
template <class TUse>
u64 MixRule(u32 n, const i32* d, const u32* xorBits, TUse use, u8* taken, SSpan* span)
{
    u64 xorCost = 0;
    for (u32 i = 0; i < n; ++i)
    {
        taken[i] = 0;
        if (!use(i))
            continue;
        // On an empty span With returns 0, so the first admitted word with any xor cost joins.
        // Later words are judged against the span so far: after 3, a difference of 10 widens it to
        // 7 and needs 3 bits.
        if (BitLength(span->With(d[i])) < xorBits[i])
        {
            span->Add(d[i]);
            taken[i] = 1;
        }
        else
            xorCost += xorBits[i];
    }
    return xorCost + static_cast<u64>(span->count) * span->Bits();
}
} // namespace

CMessageEncoder::CMessageEncoder(u64 historyGrowth)
    : exclusions(SSymbolHashTableSettings{0, 256}), m_history(historyGrowth)
{
}

void CMessageEncoder::Reset()
{
    // The compression-enabled bit and the allowed codings become the batch's active bits.
    flags = (flags & ~0x3Fu) | ((flags >> 6) & 0x3Fu);
    m_entries.clear();
    m_words.clear();
    m_scratch.clear();
    m_bitPosition = 0;
    m_batchBodyBytes = 0;
    // Minima start at the top and maxima at the bottom of their ranges, so the first message sets
    // both.
    m_bounds = SBounds{~0ull, 0, ~0u, 0, ~0u, 0, ~0u, 0, std::numeric_limits<i32>::max(), kNoLo, ~0u, 0};
    // WriteBits fills the last word of m_words, so the compressed stream needs one open word from
    // the start.
    if ((flags & kCompressionActive) != 0)
    {
        m_words.push_back(0);
        m_scratch.push_back(0);
    }
}

u64 CMessageEncoder::OutputBytes() const
{
    if ((flags & kCompressionActive) == 0)
        return m_words.size() * 8;
    // Only the last word is partly filled: two words with m_bitPosition 3 give (64 + 3 + 7) / 8 =
    // 9 bytes.
    return ((m_words.size() - 1) * 64 + m_bitPosition + 7) / 8;
}

u64 CMessageEncoder::WorstCaseBodyBits(u64 length)
{
    // Sub coding of every word (a 6-bit length field and up to 32 bits), plus a partial bit and a mode bit.
    return (length + 3) / 4 * (6 + 32 + 2);
}

u64 CMessageEncoder::MessageBudgetBytes(u64 length, bool keyed) const
{
    if ((flags & kCompressionActive) == 0)
        return RawMessageBytes(length, keyed);
    return (kWorstFieldBits + WorstCaseBodyBits(length) + 7) / 8;
}

void CMessageEncoder::WriteBits(const char*, u64 v, int n)
{
    if (n == 0)
        return;
    // v must have no bits at or above n, since it is merged here unmasked; a stray bit would
    // corrupt the fields that follow.
    m_words.back() |= v << m_bitPosition;
    const u32 before = m_bitPosition;
    m_bitPosition += static_cast<u32>(n);
    if (m_bitPosition >= 64)
    {
        m_bitPosition -= 64;
        m_words.push_back(0);
        // With 60 bits used and n = 10, four bits went into the old word and v >> 4 brings the
        // other six here. The guard also keeps a full 64-bit write at position 0 from shifting by
        // 64, which is undefined.
        if (m_bitPosition != 0)
            m_words.back() = (v >> (64 - before)) & ((1ull << m_bitPosition) - 1);
    }
}

bool CMessageEncoder::WriteBit(const char* label, bool bit)
{
    WriteBits(label, bit ? 1 : 0, 1);
    return bit;
}

void CMessageEncoder::WriteBounded(u64 v, u64 bound)
{
    const u32 n = BitLength(bound);
    // Small bounds take a fixed width: bound 20 costs 5 bits and bound 0 none. Larger ones put the
    // value's own length first: for bound 63, v = 9 takes 3 bits for the length 4 and then 4 bits.
    if (n <= 5)
    {
        WriteBits("bounded", v, static_cast<int>(n));
        return;
    }
    const u32 length = BitLength(v);
    WriteBits("bounded length", length, static_cast<int>(BitLength(n)));
    WriteBits("bounded", v, static_cast<int>(length));
}

void CMessageEncoder::WriteXorWord(u32 x)
{
    if (x == 0)
    {
        // Bit 31 flipped twice: 31, another position, 31 again in no bits, no more.
        WriteBits("xor index", 31, 5);
        WriteBit("xor", true);
        WriteBit("xor", false);
        return;
    }
    // Set bits are listed upwards, each as its distance from the one before. For x = 0x12 that is
    // position 1 in 5 bits, a 1, the gap 4 - 2 = 2 in 5 bits, and a closing 0: 12 bits.
    u32 p = static_cast<u32>(__builtin_ctz(x));
    x &= x - 1;
    WriteBits("xor index", p, 5);
    if (p == 31)
    {
        // A lone bit 31 needs its closing 0 to differ from the zero word, which has a 1 at this
        // place.
        WriteBit("xor", false);
        return;
    }
    while (x != 0)
    {
        const u32 q = static_cast<u32>(__builtin_ctz(x));
        x &= x - 1;
        WriteBit("xor", true);
        WriteBits("xor index", q - (p + 1), static_cast<int>(BitLength(30 - p)));
        if (q == 31)
            return;
        p = q;
    }
    WriteBit("xor", false);
}

void CMessageEncoder::CodeBody(u32 modes, const u32* v, const u32* r, u32 n, i32 lo, u32 range,
                               const u8* takenAsSub)
{
    const bool partial = (modes & kPartialActive) != 0;
    for (u32 i = 0; i < n; ++i)
    {
        if (partial)
        {
            if (v[i] == r[i])
            {
                u32 k = 1;
                while (i + k < n && v[i + k] == r[i + k])
                    ++k;
                const u32 remaining = n - i;
                // k - 1 is at most remaining - 1, so its bit length fits in width bits. A run of 4
                // with 10 words left costs 1 flag, 3 bits for the length 2 and 2 bits for the
                // value 3.
                const u32 width = remaining == 1 ? 0 : BitLength(BitLength(remaining - 1));
                const u32 length = BitLength(k - 1);
                WriteBit("skip", false);
                WriteBits("skip", length, static_cast<int>(width));
                WriteBits("skip", k - 1, static_cast<int>(length));
                i += k - 1;
                continue;
            }
            WriteBit("partial", true);
        }
        bool sub = (modes & kSubActive) != 0;
        if ((modes & kMixActive) != 0)
            sub = WriteBit("mode", takenAsSub[i] != 0);
        // The subtraction wraps as unsigned, so negative differences work: v = 5, r = 8, lo = -4
        // yields 1, within 0 to range.
        if (sub)
            WriteBounded(static_cast<u32>(v[i] - r[i] - static_cast<u32>(lo)), range);
        else
            WriteXorWord(v[i] ^ r[i]);
    }
}

void CMessageEncoder::DropRemovedSlots()
{
    // Indices evicted by the dictionary lose their history too; without this step their slots
    // would stay mapped until compaction meets them.
    for (u64 index : dictionary.removed)
        m_history.DropSlot(index);
    dictionary.removed.clear();
}

bool CMessageEncoder::AddMessage(u64 message, u64 key, const void* body, u64 length)
{
    if ((flags & kCompressionActive) == 0)
    {
        m_words.push_back(message);
        if (key != kNoSymbol)
            m_words.push_back(key);
        m_words.push_back(length);
        const u64 words = (length + 7) / 8;
        const u64 at = m_words.size();
        m_words.resize(at + words, 0);
        if (length != 0)
            std::memcpy(m_words.data() + at, body, length);
        return true;
    }
    if (m_entries.size() >= SMessageCodecLimits::kMaxMessages)
        return false;
    // The first message is exempt from the byte limit, otherwise one larger than the limit could
    // never be encoded.
    if (!m_entries.empty() && m_batchBodyBytes + length > SMessageCodecLimits::kMaxBatchBodyBytes)
        return false;
    m_batchBodyBytes += length;

    SEntry entry{};
    entry.message = message;
    entry.key = key;
    // Asked before FindOrAdd, which would make every pair look known.
    const bool literal = !dictionary.Contains(message, key);
    entry.index = dictionary.FindOrAdd(message, key);
    DropRemovedSlots();
    entry.flags = literal ? 1u : 0u;
    m_bounds.minIndex = entry.index < m_bounds.minIndex ? entry.index : m_bounds.minIndex;
    m_bounds.maxIndex = entry.index > m_bounds.maxIndex ? entry.index : m_bounds.maxIndex;

    const u32 n = static_cast<u32>((length + 3) / 4);
    m_body.assign(n, 0);
    if (length != 0)
        std::memcpy(m_body.data(), body, length);
    // Words beyond the previous body, or without any previous body, are coded against zero.
    m_reference.assign(n, 0);
    const u32 previous = m_history.FindSlot(entry.index);
    u32 counter = 0;
    if (previous != CMessageHistory::kNoSlot)
    {
        // The counter wraps from 63 to 0, and restarts at 0 once the index has no slot.
        counter = (m_history.Counter(previous) + 1) & 63;
        const u32 previousWords = (m_history.Length(previous) + 3) / 4;
        if ((flags & kRelativeActive) != 0 && previousWords != 0)
        {
            entry.flags |= kRelativeActive;
            // The reference is copied out because AllocateSlot may move the word array.
            std::memcpy(m_reference.data(), m_history.Body(previous), 4ull * (previousWords < n ? previousWords : n));
        }
    }
    entry.length = static_cast<u32>(length);
    const u32 slot = m_history.AllocateSlot(entry.index, counter, entry.length);
    if (slot != CMessageHistory::kNoSlot && length != 0)
        std::memcpy(m_history.Body(slot), body, length);
    entry.flags |= counter << 6;
    m_bounds.minLength = entry.length < m_bounds.minLength ? entry.length : m_bounds.minLength;
    m_bounds.maxLength = entry.length > m_bounds.maxLength ? entry.length : m_bounds.maxLength;
    m_bounds.minCounter = counter < m_bounds.minCounter ? counter : m_bounds.minCounter;
    m_bounds.maxCounter = counter > m_bounds.maxCounter ? counter : m_bounds.maxCounter;

    // Word differences, xor costs and the six estimates; the cheapest allowed coding wins.
    std::vector<i32> d(n);
    std::vector<u32> xorBits(n);
    SSpan all, changed;
    u64 xorAll = 0, xorChanged = 0;
    bool allZero = true;
    for (u32 i = 0; i < n; ++i)
    {
        d[i] = static_cast<i32>(m_body[i] - m_reference[i]);
        xorBits[i] = XorWordBits(m_body[i] ^ m_reference[i]);
        allZero = allZero && m_body[i] == 0;
        all.Add(d[i]);
        xorAll += xorBits[i];
        if (m_body[i] != m_reference[i])
        {
            changed.Add(d[i]);
            xorChanged += xorBits[i];
        }
    }
    m_takenAll.resize(n);
    m_takenChanged.resize(n);
    SSpan mixAll, mixChanged;
    const u64 mixCost = MixRule(n, d.data(), xorBits.data(), [](u32) { return true; }, m_takenAll.data(), &mixAll);
    const u64 partialMixCost =
        MixRule(n, d.data(), xorBits.data(), [&](u32 i) { return m_body[i] != m_reference[i]; },
                m_takenChanged.data(), &mixChanged);
    // Estimates the width of the lo and range fields from the earlier messages; on the first
    // message the bounds still hold their start values and cannot be used.
    const u64 header = m_entries.empty()
                           ? 0
                           : BitLength(static_cast<u64>(static_cast<i64>(m_bounds.maxLo) - m_bounds.minLo)) +
                                 BitLength(m_bounds.maxRange - m_bounds.minRange);
    const bool partialOn = (flags & kPartialActive) != 0;
    const bool subOn = (flags & kSubActive) != 0;
    const bool xorOn = (flags & kXorActive) != 0;
    const bool mixOn = (flags & kMixActive) != 0;
    struct SChoice
    {
        bool allowed;
        u64 cost;
        u32 modes;
        i32 lo;
        i32 hi;
        const u8* taken;
    };
    const SChoice choices[] = {
        {subOn, header + static_cast<u64>(n) * all.Bits(), kSubActive, all.Lo(), all.Hi(), nullptr},
        {xorOn, xorAll, kXorActive, mixChanged.Lo(), mixChanged.Hi(), nullptr},
        {mixOn, header + mixCost, kMixActive, mixAll.Lo(), mixAll.Hi(), m_takenAll.data()},
        {partialOn && subOn, n + header + static_cast<u64>(changed.count) * changed.Bits(), kSubActive | kPartialActive,
         changed.Lo(), changed.Hi(), nullptr},
        {partialOn && xorOn, n + xorChanged, kXorActive | kPartialActive, mixChanged.Lo(), mixChanged.Hi(), nullptr},
        {partialOn && mixOn, n + header + partialMixCost, kMixActive | kPartialActive, mixChanged.Lo(),
         mixChanged.Hi(), m_takenChanged.data()},
    };
    const SChoice* best = &choices[0];
    bool found = false;
    // The strict comparison keeps the earlier choice on a tie, so sub, when allowed, wins over xor
    // at equal cost.
    for (const SChoice& choice : choices)
        if (choice.allowed && (!found || choice.cost < best->cost))
        {
            best = &choice;
            found = true;
        }
    entry.flags |= best->modes;
    entry.lo = best->lo;
    entry.hi = best->hi;
    const u32 range = Span(entry.lo, entry.hi);
    m_bounds.minLo = entry.lo < m_bounds.minLo ? entry.lo : m_bounds.minLo;
    m_bounds.maxLo = entry.lo > m_bounds.maxLo ? entry.lo : m_bounds.maxLo;
    m_bounds.minRange = range < m_bounds.minRange ? range : m_bounds.minRange;
    m_bounds.maxRange = range > m_bounds.maxRange ? range : m_bounds.maxRange;

    // Every body starts on a word of its own in the body stream.
    if (m_bitPosition != 0)
    {
        m_words.push_back(0);
        m_bitPosition = 0;
    }
    entry.firstWord = static_cast<u32>(m_words.size() - 1);
    CodeBody(best->modes, m_body.data(), m_reference.data(), n, entry.lo, range, best->taken);
    // Whole words since firstWord plus the open one: firstWord 4, seven words and position 10 give
    // 2 * 64 + 10 = 138 bits.
    entry.bodyBits = static_cast<u32>((m_words.size() - 1 - entry.firstWord) * 64 + m_bitPosition);
    m_bounds.minBits = entry.bodyBits < m_bounds.minBits ? entry.bodyBits : m_bounds.minBits;
    m_bounds.maxBits = entry.bodyBits > m_bounds.maxBits ? entry.bodyBits : m_bounds.maxBits;

    // An all-zero body or an excluded pair leaves no reference, so the next message under this
    // index is coded against zero with counter 0.
    if (allZero || exclusions.FindEntry(message + key) != nullptr)
        m_history.DropSlot(entry.index);
    m_entries.push_back(entry);
    return true;
}

bool CMessageEncoder::Finish()
{
    if ((flags & kCompressionActive) == 0)
        return true;
    if (m_entries.empty())
        return false;
    // The bodies go to m_scratch and the headers are written to a fresh stream, now that the
    // bounds are final.
    std::swap(m_words, m_scratch);
    m_words.assign(1, 0);
    m_bitPosition = 0;
    const SBounds& b = m_bounds;
    const i64 loTop = static_cast<i64>(std::numeric_limits<i32>::max()) - b.minLo;
    WriteBounded(m_entries.size() - 1, SMessageCodecLimits::kMaxMessages - 1);
    WriteBounded(b.minIndex, ~0ull);
    // Each maximum is sent as its distance from the minimum, bounded by the room left: counters 5
    // to 9 give 4 under a bound of 58. With a single message the distances are 0, and the
    // per-message fields bounded by them take no bits.
    WriteBounded(b.maxIndex - b.minIndex, ~0ull - b.minIndex);
    WriteBounded(b.minCounter, 63);
    WriteBounded(b.maxCounter - b.minCounter, 63 - b.minCounter);
    WriteBounded(b.minLength, SMessageCodecLimits::kMaxLength);
    WriteBounded(b.maxLength - b.minLength, SMessageCodecLimits::kMaxLength - b.minLength);
    WriteBounded(b.minBits, SMessageCodecLimits::kMaxBodyBits);
    WriteBounded(b.maxBits - b.minBits, SMessageCodecLimits::kMaxBodyBits - b.minBits);
    // Shifts the signed value into unsigned range: -3 becomes 0x7FFFFFFD.
    WriteBounded(static_cast<u32>(static_cast<i64>(b.minLo) + 0x80000000ll), 0xFFFFFFFFull);
    WriteBounded(static_cast<u64>(static_cast<i64>(b.maxLo) - b.minLo), static_cast<u64>(loTop));
    WriteBounded(b.minRange, static_cast<u64>(loTop));
    WriteBounded(b.maxRange - b.minRange, static_cast<u64>(loTop - b.minRange));
    for (const SEntry& e : m_entries)
    {
        WriteBounded(e.index - b.minIndex, b.maxIndex - b.minIndex);
        if (WriteBit("literal", (e.flags & 1) != 0))
        {
            WriteBounded(e.message, ~0ull);
            if (e.key != kNoSymbol)
                WriteBounded(e.key, ~0ull);
        }
        WriteBounded(((e.flags >> 6) & 63) - b.minCounter, b.maxCounter - b.minCounter);
        WriteBounded(e.length - b.minLength, b.maxLength - b.minLength);
        WriteBounded(e.bodyBits - b.minBits, b.maxBits - b.minBits);
        WriteBit("relative", (e.flags & kRelativeActive) != 0);
        WriteBit("partial", (e.flags & kPartialActive) != 0);
        // Mix is sent as both the sub and the xor bit; lo and range follow only when words may be
        // coded as sub.
        const bool sub = WriteBit("sub", (e.flags & (kSubActive | kMixActive)) != 0);
        WriteBit("xor", (e.flags & (kXorActive | kMixActive)) != 0);
        if (sub)
        {
            WriteBounded(static_cast<u64>(static_cast<i64>(e.lo) - b.minLo),
                         static_cast<u64>(static_cast<i64>(b.maxLo) - b.minLo));
            WriteBounded(Span(e.lo, e.hi) - b.minRange, b.maxRange - b.minRange);
        }
        const u64* body = m_scratch.data() + e.firstWord;
        u32 bits = e.bodyBits;
        for (; bits >= 64; bits -= 64)
            WriteBits("msgraw", *body++, 64);
        if (bits != 0)
            WriteBits("msgraw", *body & ((1ull << bits) - 1), static_cast<int>(bits));
    }
    return true;
}

// One time-limited slice per call, so a long pass needs repeated calls.
void CMessageEncoder::CompactHistory() { m_history.Compact(dictionary); }
} // namespace NZyrEngine
