#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/audio_thread.h"
#include "engine/soundengine/core/messages.h"
#include "engine/soundengine/core/pending_list.h"

#include <atomic>

namespace NZyrEngine
{
// The engine's global lock: held by the audio thread for each whole render step, by blocked writers for a partial
// drain, and by the few direct queries. It lives for the whole process.
CCriticalSection& AuGlobalLock();

// Which pending records an operation touches: every filter that is set must hold.
struct AuPendingFilter
{
    u32 targetId = 0;                       // 0: any target
    const CAuAction* action = nullptr;      // null: any action
    u32 actionId = 0;                       // 0: any action id
    const CAuGameObject* gameObject = nullptr; // null: any game object
    u32 playingId = 0;                      // 0: any playing id
    const CAuArray<AuNodeKey>* exceptions = nullptr; // records aimed at a listed {id, is bus} are spared
    // When set, only records whose target id it accepts (a node and everything below it, say).
    bool (*acceptsTarget)(u32 targetId, const void* context) = nullptr;
    const void* targetContext = nullptr;
    // When set, only records whose action it accepts (asked once per record and operation).
    bool (*acceptsAction)(CAuAction* action, const void* context) = nullptr;
    const void* actionContext = nullptr;
};

// The hand-over point between the game's threads and the audio thread.
//
// Any thread appends messages to a circular byte queue without a lock: it announces itself in the writers count,
// moves the write position past its message by compare-and-swap, fills the message and leaves the count. A message
// that no longer fits before the end goes to the start, behind a wrap message. The audio thread drains the queue up
// to the render markers that RenderAudio queues (each marker waits until no writer is between reserving and
// finishing, so every message before it is complete), under the global lock. A writer that finds the queue full
// takes the global lock, waits for the other writers and drains half of the queue itself. The consumer publishes
// its read position with release order (every 32 messages, before a handler that may queue messages, and at the end
// of each drain) and writers read it with acquire order, so the bytes before it are free.
//
// It also keeps the actions of posted events that wait for their frame (sorted by launch frame) and those that are
// paused (sorted by target), both touched only under the global lock.
class CAuAudioManager
{
public:
    // Room for a message that is copied out of the queue before its handler runs.
    static constexpr u32 kLocalMessageBytes = 256;

    // Makes the queue (2 on failure) and both node blocks (52): 1.
    AuResult Init();
    // Stops the thread, drops the references of every queued message and pending record, frees everything.
    void Term();
    AuResult Start() { return m_thread.Start(this); }
    void Stop() { m_thread.Stop(); }
    void Wake() { m_thread.Wake(); }

    // Reserves a message of type and size bytes and writes its header; the caller fills it and calls FinishMessage.
    // Blocks while the queue is full; null when the message is larger than the whole queue.
    void* ReserveMessage(u16 type, u32 size);
    // Ends a writer's message.
    void FinishMessage() { m_writers.fetch_sub(1, std::memory_order_release); }
    // Queues a render marker when the queue holds messages, then renders on this thread (no audio thread and
    // renderNow) or wakes the audio thread. 1.
    AuResult RenderAudio(bool renderNow);
    // Processes messages up to the render markers (partial: half of what is queued, only when more than half the
    // queue is full). False when nothing was processed.
    bool ProcessMsgQueue(bool partial);
    // The render step: drain messages, launch due actions, advance the per-frame managers and render frames.
    void Perform();

    // Schedules a record (the manager takes a reference on its action): executed at once when due in this frame,
    // else inserted into the pending list.
    void EnqueueOrExecuteAction(AuPendingAction* record);
    // Launches every pending action whose frame has come.
    void ProcessPendingList();
    // Removes, pauses or resumes the matching records of both lists.
    void RemovePendingActions(const AuPendingFilter& filter);
    void PausePendingActions(const AuPendingFilter& filter, bool includeResumeActions);
    void ResumePendingActions(const AuPendingFilter& filter, bool resumeAll);

    // Queues the actions of an event for a post (play-event actions do this for their event): 1, or 2 when the
    // event is already being walked, which a nested event leading back to it would repeat without end.
    AuResult PostActionsOf(CAuEvent* event, CAuGameObject* gameObject, u32 playingId, u32 targetPlayingId,
                           const AuCustomParams& custom);

    u32 PendingCount() const { return m_pending.Count(); }
    u32 PausedCount() const { return m_paused.Count(); }
    u32 QueueSize() const { return m_size; }
    u8* QueueStart() const { return m_start; }
    u8* QueueEnd() const { return m_end; }
    u8* WritePosition() const { return m_write.load(std::memory_order_acquire); }
    u32 RenderRequests() const { return m_renderRequests.load(std::memory_order_acquire); }
    bool QueueEmpty() const
    {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }
    u64 ProcessedMessages() const { return m_processedMessages; }
    u64 LaunchedActions() const { return m_launchedActions; }
    CAuAudioThread& Thread() { return m_thread; }

private:
    void WaitForWriters() const;
    void AdvanceRead(u8* from, u64 bytes);
    void PublishRead();
    static constexpr u32 kPublishEvery = 32;
    void ProcessMessage(const AuMsgHeader* header);
    void ReleaseMessage(const AuMsgHeader* header);
    // Sets or resets a game parameter for the message's object (global when it names no object).
    void ApplyGameParam(const AuMsgGameParam& message);
    void PostEventActions(const AuMsgPostEvent& message, CAuGameObject* gameObject);
    void ActionOnEvent(const AuMsgActionOnEvent& message);
    void ActionOnEventActions(CAuEvent* event, const AuMsgActionOnEvent& message, CAuGameObject* object);
    bool EnterWalk(const CAuEvent* event);
    void LeaveWalk() { --m_walkDepth; }
    void ExecuteNow(AuPendingAction* record);
    void DropRecord(AuPendingAction* record);
    bool Matches(const AuPendingAction& record, const AuPendingFilter& filter) const;

    // The reader's position on a line of its own; the write position and the writers count, which every writer
    // changes, share the next one.
    alignas(64) std::atomic<u8*> m_read{nullptr};
    alignas(64) std::atomic<u8*> m_write{nullptr};
    std::atomic<i32> m_writers{0};
    alignas(64) u8* m_start = nullptr;
    u8* m_end = nullptr;
    u32 m_size = 0;
    CAuPendingList m_pending;
    CAuPendingList m_paused;
    std::atomic<u32> m_renderRequests{0};
    CAuAudioThread m_thread;
    i64 m_lastRenderTime = 0;
    u32 m_idleCalls = 0;
    f32 m_frameRemainder = 0;
    u8* m_readPosition = nullptr; // the consumer's read position (under the global lock); m_read trails it
    u32 m_unpublished = 0;        // messages read since m_read was last published
    u64 m_consumed = 0;           // bytes the read position has moved since Init (under the global lock)
    u64 m_processedMessages = 0;
    u64 m_launchedActions = 0;
    // The events whose action lists are being walked, innermost last (audio thread, under the global lock).
    static constexpr u32 kMaxWalkDepth = 32;
    const CAuEvent* m_walk[kMaxWalkDepth] = {};
    u32 m_walkDepth = 0;
};

// The one audio manager; null while the engine is not initialised.
extern CAuAudioManager* g_auAudioManager;
} // namespace NZyrEngine
