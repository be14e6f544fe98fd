// The rule pair table.
#include "game/qorvale/server/rules/rule_table.h"

#include <cstring>

namespace NZyrEngine
{
CQorRuleTable::CQorRuleTable()
{
    std::memset(m_heads, 0xFF, sizeof(m_heads));
}

bool CQorRuleTable::Insert(CSymbol64 a, CSymbol64 b, const SQorRuleBinding& binding)
{
    if (m_entries.Count() >= kEnd)
        return false;
    const u32 bucket = Bucket(a, b);
    const SEntry entry = {a, b, binding, m_heads[bucket]};
    if (m_entries.Add(entry) == nullptr)
        return false;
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

CSymbol64 CQorRuleTable::PrefixSymbol(const char* text, u64 length)
{
    return CSymbol64(CSymbol64::HashString(text, CSymbol64::kEmpty, 0, length));
}

u64 CQorRuleTable::ShorterPrefix(const char* text, u64 length)
{
    while (length > 0)
        if (text[--length] == '|')
            return length;
    return 0;
}
} // namespace NZyrEngine
