/*
 * Keeps one entry per playing id in an array that Add, Remove, Update and Get search linearly
 * under one lock. Add has to come first for an id, because Update never creates an entry.
 */
#include "engine/soundengine/music/music_positions.h"

#include "engine/soundengine/core/engine_settings.h"

namespace NZyrEngine
{
CAuMusicPositionRegistry& AuMusicPositions()
{
    static CAuMusicPositionRegistry registry;
    return registry;
}

AuResult CAuMusicPositionRegistry::Add(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    // Adding an id twice succeeds and keeps its position and stamp; the other methods stop at the
    // first match, so ids must stay unique.
    for (SEntry& entry : m_entries)
        if (entry.playingId == playingId)
            return kAuSuccess;
    SEntry* entry = m_entries.AddLast();
    if (!entry)
        return kAuFail;
    *entry = SEntry{playingId, {}, AuPerformanceCounter()};
    return kAuSuccess;
}

void CAuMusicPositionRegistry::Remove(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    for (u32 i = 0; i < m_entries.Count(); ++i)
        if (m_entries[i].playingId == playingId)
        {
            m_entries.RemoveSwap(i);
            return;
        }
}

void CAuMusicPositionRegistry::Update(u32 playingId, const AuMusicPositionInfo& info)
{
    CCriticalSectionScope hold(m_lock);
    for (SEntry& entry : m_entries)
        if (entry.playingId == playingId)
        {
            entry.info = info;
            // Stamped under the same lock as the copy, so Get can't pair a position with another
            // update's time.
            entry.stamp = AuPerformanceCounter();
            return;
        }
}

AuResult CAuMusicPositionRegistry::Get(u32 playingId, AuMusicPositionInfo* info, i64* stamp)
{
    CCriticalSectionScope hold(m_lock);
    for (const SEntry& entry : m_entries)
        if (entry.playingId == playingId)
        {
            *info = entry.info;
            // The stamp is optional, but info must not be null.
            if (stamp)
                *stamp = entry.stamp;
            return kAuSuccess;
        }
    // Neither output has been written here.
    return kAuFail;
}

void CAuMusicPositionRegistry::Clear()
{
    CCriticalSectionScope hold(m_lock);
    m_entries.Term();
}
} // namespace NZyrEngine
