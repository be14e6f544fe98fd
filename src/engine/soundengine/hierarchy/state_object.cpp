/*
 * Creates state objects, enters them in the object index at once, and serves the properties of
 * their bank records as floats.
 */
#include "engine/soundengine/hierarchy/state_object.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/hierarchy/parameter_block.h"

#include <cstring>

namespace NZyrEngine
{
CAuState* CAuState::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuState));
    if (!memory)
        return nullptr;
    auto* state = new (memory) CAuState(id);
    state->AddToIndex();
    return state;
}

CAuState::~CAuState() { m_properties.Free(); }

AuResult CAuState::ReadBankRecord(const u8* payload, u32 size)
{
    CAuItemCursor cursor(payload, size);
    // Steps over the record's id, which the constructor already set.
    cursor.U32();
    if (cursor.Failed())
        return kAuInvalidFile;
    return m_properties.Read(cursor, false);
}

bool CAuState::Value(u8 property, f32* value) const
{
    u32 bits = 0;
    if (!m_properties.Find(property, &bits))
        return false;
    // The bundle hands out raw 32 bits, so they are copied, not converted: 0x3F800000 becomes 1.0.
    std::memcpy(value, &bits, sizeof(f32));
    return true;
}
} // namespace NZyrEngine
