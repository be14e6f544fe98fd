#pragma once

#include "base/types.h"
#include "containers/symbol_hash_table.h"

#include <vector>

namespace NZyrEngine
{
// The pairs (message symbol, key symbol) that one codec has named by a small index. A pair is identified by the
// wrapping sum of its two symbols. Indices are handed out in ascending order and never reused, not even after
// Clear; the dictionary holds at most kMaxPairs pairs and drops the oldest inserted pair beyond that. Every index
// that leaves the dictionary is appended to `removed` so the owner can drop what it keeps for it.
struct SMessageDictionary
{
    static constexpr u64 kNone = ~0ull;
    static constexpr u32 kMaxPairs = 1023;

    struct SEntry
    {
        u64 index;
        u64 newer;
        u64 older;
        u64 message;
        u64 key;
    };

    SMessageDictionary();

    // The pair's index; a new pair takes the next index (which then grows by one).
    u64 FindOrAdd(u64 message, u64 key);
    // Places the pair under index (replacing whatever held the pair or the index); returns index.
    u64 Insert(u64 index, u64 message, u64 key);
    // Removes the pair that holds index (nothing when none does).
    void Remove(u64 index);
    // The symbols of index's pair; false (both outputs kNone) when the index is unknown.
    bool Lookup(u64 index, u64* message, u64* key);
    // True when the pair is held.
    bool Contains(u64 message, u64 key) { return m_pairs.FindEntry(message + key) != nullptr; }
    // True when some pair holds index.
    bool ContainsIndex(u64 index) { return m_indices.FindEntry(index) != nullptr; }
    // Removes every pair; the next index is kept, so indices are never reused.
    void Clear();
    // Pairs held.
    u32 Count() const { return m_pairs.Count(); }

    u64 nextIndex = 0;
    u64 newest = kNone;
    u64 oldest = kNone;
    // Indices removed since the owner last emptied this list.
    std::vector<u64> removed;

private:
    void Unlink(SEntry* entry);

    CSymbolHashTable<SEntry> m_pairs;
    CSymbolHashTable<u64> m_indices;
};
} // namespace NZyrEngine
