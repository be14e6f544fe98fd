// The rule pair table.
#include "game/qorvale/server/rules/rule_table.h"

#include <cstring>

namespace NZyrEngine
{
// Stores rules in one append-only entry array and threads them by 16-bit index through the
// buckets' chains. Insert puts the new entry's index in its bucket's head, and Invoke walks from
// that head. Different pairs can share a bucket, so a walk compares both full symbols. Filling the
// heads with 0xFF bytes makes each one kEnd, the empty chain.
CQorRuleTable::CQorRuleTable()
{
    std::memset(m_heads, 0xFF, sizeof(m_heads));
}

bool CQorRuleTable::Insert(CSymbol64 a, CSymbol64 b, const SQorRuleBinding& binding)
{
    // Index 0xFFFF is the end mark, so 0xFFFE is the last usable index.
    if (m_entries.Count() >= kEnd)
        return false;
    const u32 bucket = Bucket(a, b);
    const SEntry entry = {a, b, binding, m_heads[bucket]};
    if (m_entries.Add(entry) == nullptr)
        return false;
    // Moved only after the append succeeded, so a failed Add leaves the chain as it was.
    m_heads[bucket] = static_cast<u16>(m_entries.Count() - 1);
    return true;
}

int CQorRuleTable::Invoke(CSymbol64 a, CSymbol64 b, void* event) const
{
    for (u16 i = m_heads[Bucket(a, b)]; i != kEnd;)
    {
        const SEntry& entry = m_entries[i];
        i = entry.next;
        if (entry.a != a || entry.b != b)
            continue;
        if (entry.binding.function == nullptr || entry.binding.function(&entry.binding, event) == 0)
            return 0;
    }
    return 1;
}

void CQorRuleTable::Reset()
{
    std::memset(m_heads, 0xFF, sizeof(m_heads));
    m_entries.Clear();
}

u32 CQorRuleTable::PrefixSymbols(const char* text, CSymbol64* out, u32 capacity)
{
    // Gathered shortest first, then reversed; past capacity the shortest are dropped.
    CSymbol64 gathered[kMaxPrefixes + 1];
    u32 n = 0;
    u64 h = CSymbol64::kEmpty;
    for (const char* p = text;;)
    {
        const char* bar = std::strchr(p, '|');
        const u64 length = bar != nullptr ? static_cast<u64>(bar - p) : std::strlen(p);
        h = CSymbol64::HashString(p, h, 0, length);
        if (bar == nullptr)
        {
            // This can be the 33rd entry, which is why the array has one spare place.
            if (text[0] != '\0')
                gathered[n++] = CSymbol64(h);
            break;
        }
        // A bar at the very start has an empty prefix before it, which gets no symbol.
        if (bar != text)
        {
            if (n == kMaxPrefixes)
            {
                std::memmove(gathered, gathered + 1, (kMaxPrefixes - 1) * sizeof(CSymbol64));
                --n;
            }
            gathered[n++] = CSymbol64(h);
        }
        h = CSymbol64::HashString("|", h, 0, 1);
        p = bar + 1;
    }
    const u32 count = n < capacity ? n : capacity;
    for (u32 i = 0; i < count; ++i)
        out[i] = gathered[n - 1 - i];
    return count;
}

// Called repeatedly on "a|b|c" it gives 5, 3, 1, then 0.
u64 CQorRuleTable::ShorterPrefix(const char* text, u64 length)
{
    while (length > 0)
        if (text[--length] == '|')
            return length;
    return 0;
}
} // namespace NZyrEngine
