#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"

namespace NZyrEngine
{
// A set of property values by id, in one block of the default pool laid out as: u8 count n; n u8 ids; then, at
// offset (n div 4) x 4 + 4, n values of 4 bytes (int or float by property), or n {min, max} pairs for a ranged
// bundle. An empty bundle has no block.
class CAuPropertyBundle
{
public:
    CAuPropertyBundle() = default;
    ~CAuPropertyBundle() { Free(); }
    CAuPropertyBundle(const CAuPropertyBundle&) = delete;
    CAuPropertyBundle& operator=(const CAuPropertyBundle&) = delete;

    // Reads count, ids and values (pairs when ranged) from a record: 1, 7 when they pass the record, 52 when the
    // block can't be had. The old values go first.
    AuResult Read(CAuItemCursor& cursor, bool ranged);
    void Free();
    // Whether the bundle holds id, with its raw value (the first of a pair).
    bool Find(u8 id, u32* value) const;
    // The {min, max} pair of id in a ranged bundle.
    bool FindRange(u8 id, u32* min, u32* max) const;
    // Replaces the value (or pair) of id when present.
    void Replace(u8 id, u32 value, u32 second = 0);
    bool Empty() const { return m_block == nullptr; }
    u8 Count() const { return m_block ? m_block[0] : 0; }

private:
    u32* ValueSlot(u8 index) const;
    i32 IndexOf(u8 id) const;
    u8* m_block = nullptr;
    bool m_ranged = false;
};
} // namespace NZyrEngine
