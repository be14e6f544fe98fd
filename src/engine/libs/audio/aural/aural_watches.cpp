/*
 * Keeps a dense table of watched game parameters that the audio thread refreshes and other threads
 * read through handles. Reset must run before the first Watch, since it numbers the slots. Changes
 * to the table take the lock exclusively, while polling and reading share it.
 */
#include "audio/aural/aural_watches.h"

#include "engine/soundengine/core/sound_engine.h"

#include <mutex>
#include <utility>

namespace NZyrEngine
{
CAuralParameterWatches& AuralParameterWatches()
{
    static CAuralParameterWatches watches;
    return watches;
}

void AuralGlobalCallback(u32 flag)
{
    // Only the low byte counts: 0x100 polls, 1 does not.
    if ((flag & 0xFF) == 0)
        AuralParameterWatches().Poll();
}

void CAuralParameterWatches::Reset()
{
    std::unique_lock hold(m_lock);
    m_count = 0;
    for (u32 i = 0; i < kCapacity; ++i)
    {
        m_records[i].slot = i;
        m_slots[i].position = ~0u;
    }
}

void CAuralParameterWatches::Clear()
{
    std::unique_lock hold(m_lock);
    m_count = 0;
}

SParameterWatch CAuralParameterWatches::Watch(u32 parameter, u64 object)
{
    std::unique_lock hold(m_lock);
    // Both widths of -1 become one stored value, so either spelling finds the same watch.
    const bool global = object == ~0ull || object == 0xFFFFFFFFull;
    const u64 stored = global ? ~0ull : object;
    // A pair already watched gives its handle, also when the table is full.
    for (u32 i = 0; i < m_count; ++i)
        if (m_records[i].parameter == parameter && m_records[i].object == stored)
            return SParameterWatch{m_records[i].slot, m_slots[m_records[i].slot].serial};
    if (m_count == kCapacity)
        return SParameterWatch{};
    SRecord& record = m_records[m_count];
    record.parameter = parameter;
    record.object = stored;
    // The record may hold an earlier watch's result; clearing it makes Get fail until the next
    // poll.
    record.valid.store(0);
    record.value.store(0.0f);
    record.scope = global ? 1u : 2u;
    m_slots[record.slot].position = m_count;
    ++m_count;
    return SParameterWatch{record.slot, m_slots[record.slot].serial};
}

bool CAuralParameterWatches::IsValidLocked(SParameterWatch watch) const
{
    return watch.slot < kCapacity && m_slots[watch.slot].position != ~0u && m_slots[watch.slot].serial == watch.serial;
}

bool CAuralParameterWatches::IsValid(SParameterWatch watch) const
{
    std::shared_lock hold(m_lock);
    return IsValidLocked(watch);
}

void CAuralParameterWatches::Unwatch(SParameterWatch watch)
{
    std::unique_lock hold(m_lock);
    if (!IsValidLocked(watch))
        return;
    --m_count;
    const u32 p = m_slots[watch.slot].position, q = m_count;
    // With slots 0, 1, 2 in use, removing slot 0 gives p = 0 and q = 2: slot 2's record moves to
    // position 0, and slot 0 waits at position 2 for the next Watch. Swapping instead of copying
    // keeps each slot number in exactly one record.
    if (p != q)
    {
        SRecord& a = m_records[p];
        SRecord& b = m_records[q];
        std::swap(a.parameter, b.parameter);
        std::swap(a.object, b.object);
        std::swap(a.slot, b.slot);
        std::swap(a.scope, b.scope);
        const u32 valid = a.valid.load();
        a.valid.store(b.valid.load());
        b.valid.store(valid);
        const f32 value = a.value.load();
        a.value.store(b.value.load());
        b.value.store(value);
        m_slots[a.slot].position = p;
    }
    m_slots[watch.slot].position = ~0u;
    ++m_slots[watch.slot].serial;
}

bool CAuralParameterWatches::Get(SParameterWatch watch, f32* value) const
{
    std::shared_lock hold(m_lock);
    if (!IsValidLocked(watch))
        return false;
    const SRecord& record = m_records[m_slots[watch.slot].position];
    if (record.valid.load() != 1)
        return false;
    *value = record.value.load();
    return true;
}

void CAuralParameterWatches::Poll()
{
    std::shared_lock hold(m_lock);
    for (u32 i = m_count; i-- > 0;)
    {
        SRecord& record = m_records[i];
        f32 value = 0.0f;
        // Goes in as the wanted scope and may be changed by the call; a returned 3 marks the value
        // as not valid.
        u32 kind = record.scope;
        const AuResult result = AU::SoundEngine::GetGameParamValue(record.parameter, record.object, &value, &kind);
        // The value is stored before the flag, so a reader that sees the first valid flag gets a
        // polled value.
        record.value.store(value);
        record.valid.store(result == kAuSuccess && kind != 3 ? 1u : 0u);
    }
}
} // namespace NZyrEngine
