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

    // A held pair, linked by sum to the pairs inserted just before and after it. Any sum is a valid link (a
    // peer's symbols can add up to every value), so whether a link exists is kept in flags of its own.
    struct SEntry
    {
        static constexpr u8 kHasNewer = 1;
        static constexpr u8 kHasOlder = 2;

        u64 index;
        u64 newer;
        u64 older;
        u64 message;
        u64 key;
        u8 links;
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
    // Indices removed since the owner last emptied this list.
    std::vector<u64> removed;

private:
    void Unlink(SEntry* entry);

    // The sums of the newest and oldest linked pairs, meaningful while some pair is linked.
    u64 m_newest = 0;
    u64 m_oldest = 0;
    u32 m_linked = 0;

    CSymbolHashTable<SEntry> m_pairs;
    CSymbolHashTable<u64> m_indices;
};
} // namespace NZyrEngine
