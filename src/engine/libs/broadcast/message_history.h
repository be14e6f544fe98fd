#pragma once

#include "base/types.h"
#include "containers/symbol_hash_table.h"

#include <vector>

namespace NZyrEngine
{
struct SMessageDictionary;

// The reference history of one codec: for each dictionary index, the slot of the last message coded under it.
// A slot is u64 index, u32 counter (0-63), u32 byte length and the body as little-endian 32-bit words, the last
// zero-padded. A newer slot for an index replaces the mapping and leaves the old one as garbage. Compact walks
// the slots in slices: the current slots of indices the dictionary still holds move down to the write position,
// the rest are dropped; while a pass runs, a new slot that fits the gap behind the write position goes there.
class CMessageHistory
{
public:
    static constexpr u32 kNoSlot = ~0u;
    static constexpr u32 kHeaderWords = 4;
    // The longest a compaction call works, in microseconds.
    static constexpr u64 kSliceMicroseconds = 1000;

    // A history whose word array grows by at least growth words.
    explicit CMessageHistory(u64 growth);

    // A new current slot for index with the given counter and byte length, body zeroed; its word position.
    // kNoSlot when the index table is full.
    u32 AllocateSlot(u64 index, u32 counter, u32 length);
    // Word position of index's current slot, kNoSlot when none.
    u32 FindSlot(u64 index);
    // Forgets index's current slot.
    void DropSlot(u64 index) { m_slots.Remove(index); }
    // Counter of the slot at position.
    u32 Counter(u32 slot) const { return m_words[slot + 2]; }
    // Byte length of the slot at position.
    u32 Length(u32 slot) const { return m_words[slot + 3]; }
    // Body words of the slot at position (valid until the history next changes).
    u32* Body(u32 slot) { return m_words.data() + slot + kHeaderWords; }
    // One compaction slice; indices the dictionary no longer holds lose their slots.
    void Compact(SMessageDictionary& dictionary);
    // Words in use (slots and garbage).
    u64 WordCount() const { return m_count; }
    // The growth step of the word array, in words.
    u64 Growth() const { return m_growth; }
    // Compaction calls so far.
    u64 CompactionCount() const { return m_compactions; }
    // Indices with a current slot.
    u32 SlotCount() const { return m_slots.Count(); }

private:
    static u32 SlotWords(u32 length) { return kHeaderWords + (length + 3) / 4; }

    std::vector<u32> m_words;
    u64 m_count = 0;
    u64 m_growth;
    u64 m_compactions = 0;
    u32 m_readPosition = 0;
    u32 m_writePosition = 0;
    CSymbolHashTable<u32> m_slots;
};
} // namespace NZyrEngine
