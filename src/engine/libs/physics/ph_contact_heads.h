#pragma once

#include "containers/array.h"
#include "physics/contact_records.h"

#include <cstdint>

namespace NZyrEngine
{
// What the batch evaluation reads of a particle-triangle record up to the quick reject of its search: the contact
// records of its four particles, its bodies, A's particle, B's corners and whether the triangle is fixed. One cache
// line, copied from the record when the record is made: none of these fields changes afterwards. The record's zone is
// the narrow phase's own: a record of any other zone is marked and evaluated through the record itself.
struct SPhContactHead
{
    // Flag bits: the record's kFlagFixedTriangle; the record's zone is not the narrow phase's.
    static constexpr u32 kHeadFixedTriangle = 0x1;
    static constexpr u32 kHeadOtherZone = 0x2;

    SPhContactRecord* accumulators[4] = {};
    CPhBody* bodyA = nullptr;
    CPhBody* bodyB = nullptr;
    const u32* triangleVertices = nullptr;
    u32 particleIndex = 0;
    u32 flags = 0;

    // The head of record, whose narrow phase makes the records of zone.
    static SPhContactHead Of(const SPhParticleTriangleContact& record, const CPhZone* zone)
    {
        SPhContactHead head;
        for (u32 k = 0; k < 4; ++k)
            head.accumulators[k] = record.accumulators[k];
        head.bodyA = record.bodyA;
        head.bodyB = record.bodyB;
        head.triangleVertices = record.triangleVertices;
        head.particleIndex = record.particleIndex;
        head.flags = ((record.flags & SPhParticleTriangleContact::kFlagFixedTriangle) != 0 ? kHeadFixedTriangle : 0u) |
                     (record.zone != zone ? kHeadOtherZone : 0u);
        return head;
    }
};
static_assert(sizeof(SPhContactHead) == 64, "a head fills one cache line");

// The heads of a record table, head i for record i, kept on 64-byte boundaries so each head is one line.
class CPhContactHeads
{
public:
    // Heads in use.
    u64 Count() const { return m_count; }
    // The first head (the count's heads follow it).
    SPhContactHead* Data() { return Base(); }
    const SPhContactHead* Data() const { return const_cast<CPhContactHeads*>(this)->Base(); }
    // Drops every head.
    void Clear() { m_count = 0; }
    // Makes the count count, keeping the heads below both counts; the new ones are unwritten. False without the
    // room (heads unchanged).
    bool Resize(u64 count);

private:
    // Bytes from the storage's start to the first 64-byte boundary.
    u64 Shift() const { return (64 - (reinterpret_cast<std::uintptr_t>(m_storage.Data()) & 63)) & 63; }
    SPhContactHead* Base() { return reinterpret_cast<SPhContactHead*>(reinterpret_cast<u8*>(m_storage.Data()) + Shift()); }

    // One spare head's room takes the shift.
    CArray<SPhContactHead> m_storage{4096};
    u64 m_count = 0;
};
} // namespace NZyrEngine
