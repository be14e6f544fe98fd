#include "engine/soundengine/core/global_managers.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuGameParameterManager* g_auGameParameterManager = nullptr;
CAuEnvironmentCurves* g_auEnvironmentCurves = nullptr;
CAuBankManager* g_auBankManager = nullptr;
CAuPlayingManager* g_auPlayingManager = nullptr;
CAuPositionRepository* g_auPositionRepository = nullptr;
CAuModulatorSubscriptions* g_auModulatorSubscriptions = nullptr;
CAuPathManager* g_auPathManager = nullptr;
CAuSwitchManager* g_auSwitchManager = nullptr;
CAuStateManager* g_auStateManager = nullptr;

bool CAuGameParameterManager::GetValue(u32, u64, f32* value, bool* fromObject) const
{
    // No game parameter is known until banks define them.
    *value = 0;
    *fromObject = false;
    return false;
}

bool CAuGameParameterManager::GetDefault(u32, f32* value) const
{
    *value = 0;
    return false;
}

AuResult CAuPlayingManager::Init() { return kAuSuccess; }

void CAuPlayingManager::Term()
{
    CCriticalSectionScope hold(m_lock);
    for (SEntry*& head : m_buckets)
    {
        while (head)
        {
            SEntry* entry = head;
            head = entry->next;
            AuDelete(entry);
        }
    }
    m_count = 0;
}

CAuPlayingManager::SEntry** CAuPlayingManager::Link(u32 playingId)
{
    SEntry** link = &m_buckets[playingId % kBucketCount];
    while (*link && (*link)->playingId != playingId)
        link = &(*link)->next;
    return link;
}

AuResult CAuPlayingManager::AddPlayingId(u32 playingId, u32 eventId, EndCallback callback, void* cookie, u32 flags)
{
    auto* entry = AuNew<SEntry>();
    if (!entry)
        return kAuInsufficientMemory;
    CCriticalSectionScope hold(m_lock);
    // The post itself is the first pending item; processing the post message removes it.
    SEntry*& head = m_buckets[playingId % kBucketCount];
    *entry = SEntry{head, playingId, eventId, 1, flags, callback, cookie};
    head = entry;
    ++m_count;
    return kAuSuccess;
}

void CAuPlayingManager::AddPending(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    if (SEntry* entry = Find(playingId))
        ++entry->pending;
}

void CAuPlayingManager::RemovePending(u32 playingId)
{
    EndCallback callback = nullptr;
    void* cookie = nullptr;
    SEntry* ended = nullptr;
    {
        CCriticalSectionScope hold(m_lock);
        SEntry** link = Link(playingId);
        SEntry* entry = *link;
        if (!entry || --entry->pending != 0)
            return;
        callback = entry->callback;
        cookie = entry->cookie;
        *link = entry->next;
        --m_count;
        ended = entry;
    }
    AuDelete(ended);
    if (callback)
        callback(playingId, cookie);
}

void CAuPlayingManager::CancelCallbacks(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    if (SEntry* entry = Find(playingId))
        entry->callback = nullptr;
}

AuResult CAuStateManager::SetState(u32 group, u32 state)
{
    if (state == kAuStateNone)
        state = 0;
    for (SState& entry : m_states)
    {
        if (entry.group == group)
        {
            entry.state = state;
            return kAuSuccess;
        }
    }
    SState* slot = m_states.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = SState{group, state};
    return kAuSuccess;
}

u32 CAuStateManager::GetState(u32 group) const
{
    for (const SState& entry : m_states)
        if (entry.group == group)
            return entry.state;
    return 0;
}
} // namespace NZyrEngine
