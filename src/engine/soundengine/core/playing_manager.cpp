/*
 * Tracks each playing id with its counts of pending and active work, and calls the event callback
 * that was registered with it. Entries sit in hash buckets under one lock; when a Remove call
 * leaves both counts at 0, the entry is unlinked, its resources are released and the end-of-event
 * callback runs. Callbacks run outside the lock, with atomic counters letting CancelCallbacks wait
 * for one in progress.
 */
#include "engine/soundengine/core/playing_manager.h"

#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/position_repository.h"
#include "os/thread.h"

namespace NZyrEngine
{
CAuPlayingManager* g_auPlayingManager = nullptr;

// Drops entries whatever their counts, and no end-of-event callback runs for them.
void CAuPlayingManager::Term()
{
    CCriticalSectionScope hold(m_lock);
    for (SEntry*& head : m_buckets)
    {
        while (head)
        {
            SEntry* entry = head;
            head = entry->next;
            if (entry->sources)
                entry->sources->Release();
            AuDelete(entry);
        }
    }
    m_count = 0;
}

// Returns the pointer that leads to the entry, so EndIfDone can unlink it without a previous
// entry. For an unknown id it leads to the null at the bucket's end. The caller must hold m_lock.
CAuPlayingManager::SEntry** CAuPlayingManager::Link(u32 playingId)
{
    SEntry** link = &m_buckets[playingId % kBucketCount];
    while (*link && (*link)->playingId != playingId)
        link = &(*link)->next;
    return link;
}

AuResult CAuPlayingManager::AddPlayingId(u32 playingId, u32 eventId, u64 gameObject, AuEventCallback callback,
                                         void* cookie, u32 flags, AuPostSourceArray* sources)
{
    auto* entry = AuNew<SEntry>();
    if (!entry)
        return kAuInsufficientMemory;
    // Without a callback, only the flags that make sense alone are kept.
    if (!callback)
        flags &= kAuPostFlagsWithoutCallback;
    if (sources)
        sources->AddRef();
    CCriticalSectionScope hold(m_lock);
    SEntry*& head = m_buckets[playingId % kBucketCount];
    *entry = SEntry{head, sources, gameObject, playingId, eventId, 0, 1, flags, callback, cookie};
    // Ids aren't checked for duplicates: a second entry with the same id would come first in the
    // bucket and be the one Link finds.
    head = entry;
    ++m_count;
    return kAuSuccess;
}

void CAuPlayingManager::AddPending(u32 playingId)
{
    if (playingId == 0)
        return;
    CCriticalSectionScope hold(m_lock);
    if (SEntry* entry = Find(playingId))
        ++entry->pending;
}

// An unknown id still returns success, with flags set to 0.
AuResult CAuPlayingManager::AddActive(u32 playingId, u32* flags)
{
    CCriticalSectionScope hold(m_lock);
    SEntry* entry = Find(playingId);
    if (entry)
        ++entry->active;
    if (flags)
        *flags = entry ? entry->flags : 0;
    return kAuSuccess;
}

void CAuPlayingManager::RemovePending(u32 playingId)
{
    // Entered by hand, not by a scope, because EndIfDone leaves the lock on both of its ways out.
    m_lock.Enter();
    SEntry** link = Link(playingId);
    if (*link && (*link)->pending > 0)
        --(*link)->pending;
    EndIfDone(link);
}

void CAuPlayingManager::RemoveActive(u32 playingId)
{
    m_lock.Enter();
    SEntry** link = Link(playingId);
    if (*link && (*link)->active > 0)
        --(*link)->active;
    EndIfDone(link);
}

// Expects m_lock held and always leaves it. An unknown id arrives as a null entry and only
// unlocks.
void CAuPlayingManager::EndIfDone(SEntry** link)
{
    SEntry* entry = *link;
    if (!entry || entry->active != 0 || entry->pending != 0)
    {
        m_lock.Leave();
        return;
    }
    *link = entry->next;
    --m_count;
    const u32 flags = entry->flags;
    const AuEventCallback callback = entry->callback;
    const bool wantsEnd = callback && (entry->flags & AuCallbackKind_EndOfEvent) != 0;
    // Copied now because the entry is deleted before the callback runs.
    AuCallbackInfo info{entry->cookie, entry->gameObject, entry->playingId, entry->eventId};
    if (wantsEnd)
        m_running.fetch_add(1, std::memory_order_acq_rel);
    // Once unlinked, the entry can't be found by other threads, so the rest needs no lock and the
    // callback doesn't run inside it.
    m_lock.Leave();
    if ((flags & (kAuPostFlagPlayPosition | kAuPostFlagBufferingInfo)) != 0 && g_auPositionRepository)
        g_auPositionRepository->RemovePlayingId(info.playingId);
    if (entry->sources)
        entry->sources->Release();
    AuDelete(entry);
    if (wantsEnd)
        Call(callback, AuCallbackKind_EndOfEvent, &info);
}

// The caller must have raised m_running; this lowers it again. The previous thread id is put back
// afterwards, so when a callback triggers another on the same thread, the outer one is still
// recognised.
void CAuPlayingManager::Call(AuEventCallback callback, u32 kind, AuCallbackInfo* info)
{
    // m_running was raised under the lock, so a CancelCallbacks that cleared the record before sees it.
    const u64 previousThread = m_callbackThread.exchange(CSysThread::GetCurrentId(), std::memory_order_acq_rel);
    callback(kind, info);
    m_callbackThread.store(previousThread, std::memory_order_release);
    m_finished.fetch_add(1, std::memory_order_acq_rel);
    m_running.fetch_sub(1, std::memory_order_acq_rel);
}

// Runs the callback on the calling thread before returning. If the id is unknown or didn't ask for
// this kind, info is left as it was.
void CAuPlayingManager::Deliver(u32 playingId, u32 kind, AuCallbackInfo* info)
{
    m_lock.Enter();
    SEntry* entry = Find(playingId);
    if (!entry || !entry->callback || (entry->flags & kind) == 0)
    {
        m_lock.Leave();
        return;
    }
    *info = AuCallbackInfo{entry->cookie, entry->gameObject, entry->playingId, entry->eventId};
    const AuEventCallback callback = entry->callback;
    // Raised before the lock is left, so CancelCallbacks can't miss a callback that is about to
    // start.
    m_running.fetch_add(1, std::memory_order_acq_rel);
    m_lock.Leave();
    Call(callback, kind, info);
}

void CAuPlayingManager::CancelCallbacks(u32 playingId)
{
    u64 finishedBefore = 0;
    bool wait = false;
    {
        CCriticalSectionScope hold(m_lock);
        if (SEntry* entry = Find(playingId))
        {
            entry->callback = nullptr;
            entry->flags &= ~kAuPostCallbackBits;
        }
        // A callback runs between its raise of m_running (under the lock) and its return; one that starts after
        // this point finds the record cleared.
        finishedBefore = m_finished.load(std::memory_order_acquire);
        wait = m_running.load(std::memory_order_acquire) != 0;
    }
    // A callback may cancel its own playing id; waiting here would then mean waiting for itself.
    if (!wait || m_callbackThread.load(std::memory_order_acquire) == CSysThread::GetCurrentId())
        return;
    while (m_running.load(std::memory_order_acquire) != 0 &&
           m_finished.load(std::memory_order_acquire) == finishedBefore)
        CSysThread::YieldSlice();
}

u32 CAuPlayingManager::GetFlags(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    const SEntry* entry = Find(playingId);
    return entry ? entry->flags : 0;
}

void CAuPlayingManager::NotifyMarker(u32 playingId, u32 identifier, u32 positionSamples, const char* label)
{
    AuMarkerCallbackInfo info{};
    info.identifier = identifier;
    info.position = positionSamples;
    info.label = label;
    // Deliver assigns only the AuCallbackInfo base, so the marker fields filled above stay intact.
    Deliver(playingId, AuCallbackKind_Marker, &info);
}

void CAuPlayingManager::NotifyDuration(u32 playingId, f32 durationMs, f32 estimatedDurationMs, u32 audioNodeId,
                                       bool streaming)
{
    AuDurationCallbackInfo info{};
    info.durationMs = durationMs;
    info.estimatedDurationMs = estimatedDurationMs;
    info.audioNodeId = audioNodeId;
    info.streaming = streaming ? 1 : 0;
    Deliver(playingId, AuCallbackKind_Duration, &info);
}

void CAuPlayingManager::NotifyPlaylistSelect(u32 playingId, u32 itemId, u32 childCount, u32* index, u32* stop)
{
    AuPlaylistSelectCallbackInfo info{};
    info.playlistItemId = itemId;
    info.childCount = childCount;
    info.index = *index;
    info.stop = *stop;
    // The callback may change index and stop in info, and the values are copied back afterwards.
    // If nothing was delivered, the caller gets its own values back.
    Deliver(playingId, AuCallbackKind_PlaylistSelect, &info);
    *index = info.index;
    *stop = info.stop;
}

void CAuPlayingManager::NotifyPlain(u32 playingId, u32 kind)
{
    AuCallbackInfo info{};
    Deliver(playingId, kind, &info);
}
} // namespace NZyrEngine
