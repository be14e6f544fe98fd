// The pair table of the match rules: a rule is registered for a pair of symbols (two entity categories, or a
// region name and a category) and looked up through 4,096 buckets indexed by the low six bits of each symbol.
// Entries are only appended; each is linked at the head of its bucket's chain, so the rules of one pair run
// newest first. A reset empties the whole table and keeps its storage.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
struct SQorRuleBinding;
// A rule: called with its own binding (context and function) and the event; 0 ends the dispatch of the event.
using QorRuleFunction = int (*)(const SQorRuleBinding* binding, void* event);

struct SQorRuleBinding
{
    void* context = nullptr;
    QorRuleFunction function = nullptr;
};

class CQorRuleTable
{
public:
    static constexpr u32 kBuckets = 4096;
    static constexpr u16 kEnd = 0xFFFF;

    CQorRuleTable();

    // Appends a rule for (a, b) at the head of its bucket's chain; false when the table holds 0xFFFF entries.
    bool Insert(CSymbol64 a, CSymbol64 b, const SQorRuleBinding& binding);
    // Calls the rules of exactly (a, b), newest first: 0 as soon as one is null or answers 0, else 1.
    int Invoke(CSymbol64 a, CSymbol64 b, void* event) const;
    // Every bucket empty, no entries (the storage is kept).
    void Reset();
    u64 Count() const { return m_entries.Count(); }

    // The symbols of text's '|' prefixes, longest first: the whole text, then each leading part that ends just
    // before a '|' ("a|b|c", "a|b", "a"); at most capacity of them (the longest are kept). One pass over the text:
    // the hash of a prefix is where the hash of the whole text stood at that point. The count written.
    static u32 PrefixSymbols(const char* text, CSymbol64* out, u32 capacity);
    // Prefix symbols a category text of the entity record's 63 characters can have.
    static constexpr u32 kMaxPrefixes = 32;
    // The length of the next shorter '|' prefix of text[0, length): up to its last '|'; 0 when there is none.
    static u64 ShorterPrefix(const char* text, u64 length);

private:
    struct SEntry
    {
        CSymbol64 a;
        CSymbol64 b;
        SQorRuleBinding binding;
        u16 next;
    };
    static u32 Bucket(CSymbol64 a, CSymbol64 b) { return static_cast<u32>((a.Value() & 63) * 64 + (b.Value() & 63)); }

    u16 m_heads[kBuckets];
    CArray<SEntry> m_entries{32};
};
} // namespace NZyrEngine
