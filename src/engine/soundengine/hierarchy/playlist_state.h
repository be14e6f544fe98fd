#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"

#include <bit>
#include <cstring>

namespace NZyrEngine
{
// Where a random or sequence container stands in its playlist for one game object (or for all, in global scope).
class CAuPlaylistState
{
public:
    virtual ~CAuPlaylistState() = default;
    // Frees the state.
    void Destroy();
    virtual bool IsSequence() const = 0;
    // A copy with the same contents, or null when memory runs out.
    virtual CAuPlaylistState* Clone(u32 itemCount) const = 0;
};

// A sequence's position: its direction and the index last played (-1 before the first).
class CAuSequencePosition final : public CAuPlaylistState
{
public:
    static CAuSequencePosition* Create();
    bool IsSequence() const override { return true; }
    CAuPlaylistState* Clone(u32 itemCount) const override;

    u8 forward = 1;
    i16 index = -1;
};

// A random container's pick state over n items: which items this cycle has played, the avoid-repeat history and the
// weight and count of the items that may be picked now. The played and history bits of item i are bit i mod 8 of
// byte i / 8 of two bit sets in one block. The history is a ring: its oldest item is at HistoryOldestAt(), the
// others follow it, wrapping at the end of the array, so a full window takes a pick by overwriting its oldest.
class CAuRandomPickState final : public CAuPlaylistState
{
public:
    // A state for itemCount items of totalWeight, every bit clear; null when memory runs out.
    static CAuRandomPickState* Create(u32 itemCount, u32 totalWeight, u16 avoidRepeat);
    ~CAuRandomPickState() override;
    bool IsSequence() const override { return false; }
    CAuPlaylistState* Clone(u32 itemCount) const override;

    bool Played(u32 item) const { return (m_bits[item / 8] >> (item % 8)) & 1; }
    bool InHistory(u32 item) const { return (m_bits[m_bitBytes + item / 8] >> (item % 8)) & 1; }
    void SetPlayed(u32 item, bool on) { SetBit(item, on, 0); }
    void SetInHistory(u32 item, bool on) { SetBit(item, on, m_bitBytes); }
    void ClearPlayed();
    // Calls visit(item) for each item in the history, in ascending item order (a walk over the history bits), until
    // it returns false.
    template <typename Visit> void ForEachInHistory(Visit visit) const
    {
        const u8* bits = m_bits + m_bitBytes;
        for (u32 at = 0; at < m_bitBytes; at += 8)
        {
            const u32 bytes = m_bitBytes - at < 8 ? m_bitBytes - at : 8;
            u64 word = 0;
            // Bit i is bit i % 8 of byte i / 8: on a little-endian machine a whole word of them is one load. A last
            // part word is the tail of the 8 bytes ending with the set (the played set lies before it in the same
            // block), shifted down past the bytes before it.
            if (std::endian::native == std::endian::little && bytes == 8)
                std::memcpy(&word, bits + at, 8);
            else if (std::endian::native == std::endian::little && 2 * m_bitBytes >= 8)
            {
                std::memcpy(&word, bits + m_bitBytes - 8, 8);
                word >>= 8 * (8 - bytes);
            }
            else
                for (u32 b = 0; b < bytes; ++b)
                    word |= u64{bits[at + b]} << (8 * b);
            for (; word != 0; word &= word - 1)
                if (!visit(at * 8 + static_cast<u32>(__builtin_ctzll(word))))
                    return;
        }
    }

    // The index in history of the oldest item (0 for an empty history).
    u32 HistoryOldestAt() const { return m_historyHead; }
    // Overwrites the oldest history item with item, which becomes the newest; the oldest item, returned, leaves.
    u16 ReplaceOldestInHistory(u16 item)
    {
        const u16 oldest = history[m_historyHead];
        history[m_historyHead] = item;
        m_historyHead = m_historyHead + 1 == history.Count() ? 0 : m_historyHead + 1;
        return oldest;
    }
    // Puts the history in order, oldest first, so that it grows and shrinks at its ends.
    void UnwrapHistory();
    // Removes the oldest history item and returns it (the history is not empty).
    u16 RemoveOldestFromHistory();

    u32 totalWeight = 0;
    u32 remainingWeight = 0;
    u16 eligible = 0;
    u16 leftInCycle = 0;
    CAuArray<u16> history{1};

private:
    void SetBit(u32 item, bool on, u32 offset)
    {
        const u8 mask = static_cast<u8>(1u << (item % 8));
        m_bits[offset + item / 8] = on ? static_cast<u8>(m_bits[offset + item / 8] | mask)
                                       : static_cast<u8>(m_bits[offset + item / 8] & ~mask);
    }
    u8* m_bits = nullptr;
    u32 m_bitBytes = 0;
    u32 m_historyHead = 0;
};
} // namespace NZyrEngine
