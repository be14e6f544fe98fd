/*
 * Stores the last body of each index in one growing word array, with m_slots mapping an index to
 * its slot. AllocateSlot adds slots, and Compact closes the holes that replaced or dropped slots
 * leave, a slice at a time. The read and write positions carry an unfinished pass from call to
 * call, and AllocateSlot uses the space between them.
 */
#include "broadcast/message_history.h"

#include "broadcast/message_dictionary.h"

#include <chrono>
#include <cstring>

namespace NZyrEngine
{
CMessageHistory::CMessageHistory(u64 growth)
    : m_growth(growth != 0 ? growth : 1), m_slots(SSymbolHashTableSettings{0, 256})
{
}

u32 CMessageHistory::AllocateSlot(u64 index, u32 counter, u32 length)
{
    const u32 words = SlotWords(length);
    u32* mapped = m_slots.FindOrAdd(index);
    if (mapped == nullptr)
        return kNoSlot;
    u64 at;
    // The gap is open only during a pass. A slot put there lies behind the read position, so the
    // pass does not visit it again.
    if (m_readPosition - m_writePosition >= words)
    {
        at = m_writePosition;
        m_writePosition += words;
    }
    else
    {
        at = m_count;
        if (m_count + words > m_words.size())
        {
            u64 capacity = m_words.size() * 2;
            // From an empty array with growth 100, a need of 20 words yields 100.
            if (capacity < m_count + words)
                capacity = m_count + words;
            if (capacity < m_words.size() + m_growth)
                capacity = m_words.size() + m_growth;
            m_words.resize(capacity);
        }
        m_count += words;
    }
    u32* slot = m_words.data() + at;
    std::memcpy(slot, &index, 8);
    slot[2] = counter & 63;
    slot[3] = length;
    std::memset(slot + kHeaderWords, 0, (words - kHeaderWords) * 4u);
    *mapped = static_cast<u32>(at);
    return static_cast<u32>(at);
}

u32 CMessageHistory::FindSlot(u64 index)
{
    const u32* mapped = m_slots.FindEntry(index);
    return mapped != nullptr ? *mapped : kNoSlot;
}

void CMessageHistory::Compact(SMessageDictionary& dictionary)
{
    using TClock = std::chrono::steady_clock;
    const TClock::time_point start = TClock::now();
    ++m_compactions;
    while (m_readPosition < m_count)
    {
        const TClock::time_point now = TClock::now();
        if (now < start || now - start > std::chrono::microseconds(kSliceMicroseconds))
            return;
        u32* slot = m_words.data() + m_readPosition;
        u64 index;
        std::memcpy(&index, slot, 8);
        const u32 words = SlotWords(slot[3]);
        u32* mapped = m_slots.FindEntry(index);
        // A slot is current only while its index maps back to this very position.
        if (mapped != nullptr && *mapped == m_readPosition)
        {
            if (!dictionary.ContainsIndex(index))
                m_slots.Remove(index);
            else
            {
                // Source and target may overlap, hence memmove.
                if (m_writePosition < m_readPosition)
                    std::memmove(m_words.data() + m_writePosition, slot, words * 4u);
                *mapped = m_writePosition;
                m_writePosition += words;
            }
        }
        m_readPosition += words;
    }
    m_count = m_writePosition;
    m_readPosition = 0;
    m_writePosition = 0;
}
} // namespace NZyrEngine
