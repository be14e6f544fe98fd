/*
 * Holds a property set in a single allocation that Read builds and Free gives back. A lookup scans
 * the ids for an index, then turns the index into the value's place, with a step that depends on
 * whether the bundle is ranged. Read frees first, so a failed read leaves an empty bundle in which
 * lookups miss.
 */
#include "engine/soundengine/hierarchy/property_bundle.h"

#include "engine/soundengine/core/au_array.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Rounds 1 + count up to a multiple of 4 to keep the values aligned: 3 ids end at byte 4 and the
// values start there; 4 ids end at byte 5 and the values start at 8.
u32 ValuesOffset(u8 count) { return u32{count} / 4 * 4 + 4; }
} // namespace

void CAuPropertyBundle::Free()
{
    if (m_block)
        AU::MemoryMgr::Free(AuDefaultPool(), m_block);
    m_block = nullptr;
}

AuResult CAuPropertyBundle::Read(CAuItemCursor& cursor, bool ranged)
{
    Free();
    m_ranged = ranged;
    const u8 count = cursor.U8();
    const u32 valueBytes = ranged ? 8u : 4u;
    if (count == 0 || !cursor.Fits(count, 1 + valueBytes))
        return cursor.Result();
    const u32 size = ValuesOffset(count) + count * valueBytes;
    m_block = static_cast<u8*>(AU::MemoryMgr::Malloc(AuDefaultPool(), size));
    if (!m_block)
        return kAuInsufficientMemory;
    std::memset(m_block, 0, size);
    m_block[0] = count;
    std::memcpy(m_block + 1, cursor.Bytes(count), count);
    std::memcpy(m_block + ValuesOffset(count), cursor.Bytes(u64{count} * valueBytes), u64{count} * valueBytes);
    return kAuSuccess;
}

i32 CAuPropertyBundle::IndexOf(u8 id) const
{
    // Count() is 0 without a block, so m_block is not read then; of duplicate ids the first wins.
    for (u8 i = 0; i < Count(); ++i)
        if (m_block[1 + i] == id)
            return i;
    return -1;
}

u32* CAuPropertyBundle::ValueSlot(u8 index) const
{
    return reinterpret_cast<u32*>(m_block + ValuesOffset(Count()) + u32{index} * (m_ranged ? 8u : 4u));
}

bool CAuPropertyBundle::Find(u8 id, u32* value) const
{
    const i32 index = IndexOf(id);
    if (index < 0)
        return false;
    std::memcpy(value, ValueSlot(static_cast<u8>(index)), 4);
    return true;
}

bool CAuPropertyBundle::FindRange(u8 id, u32* min, u32* max) const
{
    const i32 index = IndexOf(id);
    if (index < 0 || !m_ranged)
        return false;
    const u32* slot = ValueSlot(static_cast<u8>(index));
    std::memcpy(min, slot, 4);
    std::memcpy(max, slot + 1, 4);
    return true;
}

void CAuPropertyBundle::Replace(u8 id, u32 value, u32 second)
{
    const i32 index = IndexOf(id);
    if (index < 0)
        return;
    u32* slot = ValueSlot(static_cast<u8>(index));
    std::memcpy(slot, &value, 4);
    if (m_ranged)
        std::memcpy(slot + 1, &second, 4);
}
} // namespace NZyrEngine
