#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/streaming/au_lock.h"
#include "engine/soundengine/streaming/io_memory.h"
#include "engine/soundengine/streaming/stream_task.h"
#include "engine/soundengine/streaming/stream_types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace NZyrEngine
{
class CAuStandardStream;
class CAuAutomaticStream;

// What the I/O thread compares streams by: the milliseconds before the client needs data (0: late or starving),
// the priority and the performance-counter time of the last activity.
struct AuUrgency
{
    f32 deadline;
    i32 priority;
    i64 lastActivity;
};
// Whether a candidate beats the best so far: a late one wins by higher priority, against a best that isn't late,
// or at equal priority by having waited strictly longer; otherwise a strictly shorter deadline wins, or at an equal
// deadline a strictly older last activity.
bool AuMoreUrgent(const AuUrgency& candidate, const AuUrgency& best, i64 now);

// One low-level transfer of a device: what the hook is told, the stream transfers it serves (one, or several when
// later transfers found its view in the cache while it was in flight) and its view. A deferred device keeps one per
// allowed concurrent transfer on a free list; a blocking device uses one.
struct AuLowLevelTransfer
{
    AuTransferInfo info;
    AuStreamTransfer* chain;
    CAuStreamTask* stream;
    AuMemoryView* view;
    CAuIODevice* device;
    AuLowLevelTransfer* nextFree;
    // Handed to the hook (or about to be): set without the thread lock by Issue, read under it by CancelLowLevel.
    u8 issued;
    u8 cancelRequested;
};

// An I/O device: its streams, its I/O memory, its low-level hook and its thread "AU::IOThread", which sleeps until a
// stream needs service and a transfer slot is free, picks the most urgent stream, has it prepare a transfer and
// carries it out through the hook: on a blocking device synchronously, on a deferred device through ReadAsync and
// a completion callback that may come on any thread. Urgency: late or starving streams (deadline 0) first, by
// priority then by the longest wait since their last activity; otherwise the shortest deadline; streams asking
// for service (signalled) always beat those that merely could take more. When none asks, cache-pinning streams
// fill within the device's pinning budget.
// The four wake conditions (stop, a free slot, a signalled standard stream, a signalled automatic stream while
// memory lasts) are atomic counters and flags the thread reads under its thread lock before it sleeps on one
// condition variable; a change made without the lock owes the thread a wake, paid through the lock (see PayWake).
// Locks, in order: the device lock (stream lists), a stream's lock, the thread lock (transfer records, I/O
// memory). All three are taken by the client, the I/O thread and the hook's threads for short sections: they
// spin a moment before sleeping (CAuLock). Wakes that a stream's change owes the thread or the stream's client are
// decided under the stream's lock and made after it is let go: a thread woken under it would find it taken.
class CAuIODevice
{
public:
    // Makes and starts a device: the device, or null with *result 31 (bad settings) or 2.
    static CAuIODevice* Create(const AuIODeviceSettings& settings, u32 deviceId,
                               AU::StreamMgr::IAuLowLevelIOHook* hook, AuResult* result);
    // Stops the thread (which waits until every stream could be freed), releases the memory and frees the device.
    void Destroy();

    // Makes a stream on the file (the descriptor passes to the stream on success): 1; 2 or 31 on failure.
    AuResult CreateStandardStream(AuStreamFileDesc* desc, u32 openMode, CAuStandardStream** out);
    AuResult CreateAutomaticStream(AuStreamFileDesc* desc, u32 cacheId, const AuAutoStreamHeuristics& heuristics,
                                   const AuAutoStreamBufferSettings* buffers, bool pinning, CAuAutomaticStream** out);
    // Frees the streams that are marked and can go; with a priority, also kills the lowest-priority active
    // pinning stream below it (else the lowest active stream below it). Whether any stream was freed or killed.
    bool MakeRoom(i32 priority, bool killOne);
    // Restarts every pinning stream that had been started before.
    void RestartPinningStreams();

    // Stream side (called with the stream's lock held; the wakes they may owe the thread are the caller's to pay
    // once it lets go of that lock: see SAuStreamScope).
    void ChangeSignalled(bool automatic, bool on);
    // Has the I/O thread look at its streams again: a stream already counted as asking changed what it asks (a
    // buffer given back makes room for another transfer).
    void Wake();
    void TransferIssued();
    // A transfer ended; the wake it may owe the thread is the caller's to pay (PayWake) after the stream's lock.
    void TransferEnded();
    // Gives an automatic stream's transfer {position, size, reaches end} its view: from the cache when a view
    // holds the data (*fromCache; the transfer's offset and size then say where they are and how many; a view still
    // being filled chains the transfer to that fill, *joinsFill, and the fill completes it: the caller reads the
    // transfer no more), else, unless cacheOnly, a new view keyed for the position.
    // False when there is none (a new view failing sets the out-of-memory state). A new view may recycle cached
    // ones: the wake that may owe the thread is the caller's to pay (PayWake), after its own locks.
    bool ProvideView(AuStreamTransfer* transfer, u32 cacheId, u32 minSize, u32 alignment, bool cacheOnly,
                     bool* fromCache, bool* joinsFill);
    // Gives a view back; the wake it may owe is the caller's to pay, as for ProvideView.
    void ReleaseView(AuMemoryView* view);
    // Asks the hook to cancel the low-level transfer of a stream transfer when it serves no other (under the thread
    // lock: the hook must not complete it from inside the call); its view leaves the cache.
    void CancelLowLevel(AuStreamTransfer* transfer);
    // Called by the I/O memory under the thread lock, and when a stream is freed: memory came back (a new memory
    // epoch; streams that found none get another chance).
    void OnMemoryAvailable();
    // The same under the thread lock, held by the caller: the wake it may owe the thread is paid by PayWake once
    // the lock is let go.
    void NoteMemoryAvailable();
    void PayWake();
    // Pays the owed wake when it leaves its scope: declared before the scope's lock, it runs after the lock is let go.
    struct SPayWakeOnExit
    {
        CAuIODevice* device;
        ~SPayWakeOnExit() { device->PayWake(); }
    };
    void OnOutOfMemory();
    // Gives automatic streams another chance after memory ran out.
    void ClearOutOfMemory();

    u32 Id() const { return m_id; }
    u32 Granularity() const { return m_granularity; }
    f32 TargetBufferLength() const { return m_targetBufferLength; }
    bool IsDeferred() const { return m_deferred; }
    AU::StreamMgr::IAuLowLevelIOHook* Hook() const { return m_hook; }
    CAuIOMemory& Memory() { return m_memory; }
    CAuLock& ThreadLock() { return m_threadLock; }
    CAuLock& DeviceLock() { return m_deviceLock; }
    u32 MaxPinnedBytes() const { return m_maxPinnedBytes; }
    u32 PinnedBytesInUse() const { return m_pinnedInUse; }
    bool OutOfMemory() const { return m_outOfMemory; }
    u32 TransfersInFlight() const { return m_inFlight.load(); }
    // Counts the times memory came back (starts at 1): a stream that found no memory at an epoch waits for the next.
    u64 MemoryEpoch() const { return m_memoryEpoch.load(std::memory_order_acquire); }
    // Streams the thread has had prepare a transfer (for checks).
    u64 PreparationsTried() const { return m_preparationsTried.load(); }
    // Most transfers seen in flight at once (for checks).
    u32 PeakTransfersInFlight() const { return m_peakInFlight.load(); }
    // The times the thread went to sleep waiting for work, a slot or a change, again after a wake that found nothing
    // to do too (for checks and benchmarks).
    u64 Sleeps() const { return m_sleeps.load(std::memory_order_relaxed); }
    // The notices given to the thread, each one a wake (for checks: its wait may also end without one, as a
    // condition variable's may, so its sleeps count more).
    u64 Notices() const { return m_notices.load(std::memory_order_relaxed); }
    // The times a completion woke the thread beside a completing thread still in its issue when nothing else was
    // left in flight (for checks and benchmarks; see WakeBesideStalledIssuer).
    u64 StallWakes() const { return m_stallWakes.load(std::memory_order_relaxed); }
    // Whether the thread sleeps in its wait for a free slot, a signal or memory (for checks).
    bool Parked() const { return m_parked.load(); }
    // The stream the last selection picked (for checks; may be gone).
    const CAuStreamTask* LastSelected() const { return m_lastSelected.load(); }
    // What the device's scheduling does, told as it happens (for benchmarks that put each late buffer down to its
    // cause). Null in normal runs, where each point costs one load.
    enum class ETrace : u8
    {
        // The I/O thread goes to sleep (detail: 1 when it found nothing to do and waits for any change, else 0) and
        // wakes again.
        Sleep,
        Wake,
        // A selection looked at a stream asking, with its deadline (detail: 1 from a completing thread).
        Candidate,
        // A selection picked a stream (null: none) with its deadline (detail: 1 from a completing thread).
        Selected,
        // The stream picked found no memory for its transfer.
        NoMemory,
        // A stream started (detail 1) or stopped (0) asking for service.
        Signalled,
    };
    using TraceFn = void (*)(const CAuIODevice* device, ETrace event, const CAuStreamTask* stream, f32 deadline,
                             u32 detail);
    static inline std::atomic<TraceFn> s_trace{nullptr};
    // Tells s_trace of an event, when one is set.
    void Trace(ETrace event, const CAuStreamTask* stream, f32 deadline, u32 detail) const
    {
        if (const TraceFn trace = s_trace.load(std::memory_order_relaxed))
            trace(this, event, stream, deadline, detail);
    }
    // For checks: called with a transfer that just joined another's fill, once the thread lock is let go and
    // before ProvideView returns (the fill may end meanwhile). Null in normal runs.
    static inline std::atomic<void (*)(const AuStreamTransfer*)> s_onJoinedFill{nullptr};

private:
    CAuIODevice() = default;
    ~CAuIODevice() = default;
    AuResult Init(const AuIODeviceSettings& settings, u32 deviceId, AU::StreamMgr::IAuLowLevelIOHook* hook);
    static u32 ThreadEntry(void* device);
    void ThreadLoop();
    bool CanTerminate();
    // Selects a stream and has it prepare and issue a transfer into a slot the caller reserved, or on the I/O
    // thread opens the file of a stream opened late (and issues nothing): whether anything was done. From a completion (see IssueFromCompletion) it
    // only serves a signalled stream with its file open and frees nothing, else leaves the work to the thread and
    // answers false.
    bool ExecuteNextTransfer(bool fromCompletion = false);
    CAuStreamTask* SelectNextStream(f32* deadline, bool fromCompletion);
    // Called by the thread that completed a transfer of a deferred device: the completing thread issues into the
    // slot it freed (and every other free one) itself instead of waking the I/O thread (a wake is a hand-off between
    // threads; this keeps the hook's queue full with none, and full while the I/O thread, woken or not, waits for a
    // core, issues or opens a file). One completing thread issues at a time, beside the I/O thread: a completion
    // that finds another completing thread issuing leaves it the slot it freed, and that one fills every free slot
    // before it stops.
    void IssueFromCompletion();
    // Called by a completion that found another completing thread issuing: wakes the thread waiting for free slots
    // when that issuer stalled and the hook is left with nothing to read but its transfers.
    void WakeBesideStalledIssuer();
    // Whether a stream asks for service: a signalled standard one, or an automatic one while memory lasts.
    bool StreamAsking() const
    {
        return m_standardCount.load() > 0 || (m_automaticCount.load() > 0 && !m_outOfMemory.load());
    }
    // Whether a slot is free, none being taken, and a stream may be asking for one (without the thread lock).
    bool SlotFreeForAsking() const;
    // Takes one of the free transfer slots for an issue (ExecuteNextTransfer gives it back once its transfer counts
    // as in flight): false when none is free.
    bool ReserveSlot();
    void ReleaseSlot();
    CAuStreamTask* SelectPinningStream(f32* deadline);
    bool OpenDeferred(CAuStreamTask* stream);
    // Fills a free record for the stream's transfer and marks its view as being filled by it (under the thread
    // lock; not issued yet).
    void PrepareRecord(AuLowLevelTransfer* record, CAuStreamTask* stream, AuStreamTransfer* transfer);
    // Carries out a prepared transfer: completes one served from the cache, leaves one that joined a fill to it,
    // else hands it to the hook.
    void Issue(CAuStreamTask* stream, AuStreamTransfer* transfer, bool needsIO, bool joinsFill, f32 deadline);
    static void OnDeferredComplete(AuTransferInfo* info, AuResult result);
    void CompleteLowLevel(AuLowLevelTransfer* record, AuResult result);
    void FreeStream(CAuStreamTask* stream);
    bool DestroyIfDone(CAuStreamTask** link);
    void Notify();
    // Wakes the thread after a change made without the thread lock.
    void NotifyAfterUnlockedChange();

    // Thread part.
    u32 m_maxTransfers = 0;
    // Transfers in flight at or below which a thread that found every slot taken issues again, and whether it did
    // (set by the thread under the thread lock; read without it by completions).
    u32 m_refillAt = 0;
    std::atomic<bool> m_slotsFull{false};
    u64 m_thread = 0;
    CAuLock m_threadLock;
    std::condition_variable_any m_wake;
    // Set under the thread lock; read without it by completions.
    std::atomic<bool> m_stop{false};
    // The thread found nothing to do for the streams asking and waits for any change (set by the thread under the
    // thread lock; read without it by Wake and TransferEnded).
    std::atomic<bool> m_waitingForChange{false};
    // The thread sleeps in its wait for a free slot, a signal or memory (under the thread lock).
    std::atomic<bool> m_parked{false};
    // Whether completions issue: on a deferred device whose thread, once woken, issues at most this many transfers
    // (see Init).
    static constexpr u32 kMaxBatchIssuedOnCompletion = 4;
    bool m_issueOnCompletion = false;
    // A completing thread issues: taken and given back without the thread lock (see IssueFromCompletion).
    std::atomic<bool> m_completionIssuing{false};
    // Slots reserved by issuers (the I/O thread, a completing thread) for transfers they are preparing.
    std::atomic<u32> m_reserving{0};
    // Threads inside a completion of this device: Destroy waits for none, as a completing thread may still issue
    // after its stream (and so the last stream) learnt its transfer ended.
    std::atomic<u32> m_completing{0};
    // A wake the thread is owed for memory given back or a transfer's end, paid once the owing thread has let go
    // of its stream's lock (see PayWake).
    std::atomic<bool> m_wakeOwed{false};
    // Streams of each kind asking for service: changed without the thread lock (see ChangeSignalled).
    std::atomic<i32> m_standardCount{0};
    std::atomic<i32> m_automaticCount{0};
    std::atomic<bool> m_outOfMemory{false};
    std::atomic<u32> m_inFlight{0};
    std::atomic<u32> m_peakInFlight{0};
    std::atomic<u64> m_memoryEpoch{1};
    std::atomic<u64> m_preparationsTried{0};
    std::atomic<u64> m_sleeps{0};
    std::atomic<u64> m_notices{0};
    std::atomic<u64> m_stallWakes{0};
    // Counts changes the thread waiting for a change looks for (bumped with or without the thread lock).
    std::atomic<u64> m_generation{0};
    i64 m_now = 0;
    std::atomic<const CAuStreamTask*> m_lastSelected{nullptr};

    CAuStreamTask* m_streams = nullptr;
    CAuStreamTask* m_pinningStreams = nullptr;
    CAuLock m_deviceLock;
    CAuIOMemory m_memory;
    AU::StreamMgr::IAuLowLevelIOHook* m_hook = nullptr;
    u32 m_granularity = 0;
    f32 m_targetBufferLength = 0;
    u32 m_id = 0;
    u32 m_maxPinnedBytes = 0;
    std::atomic<u32> m_pinnedInUse{0};
    bool m_deferred = false;
    // The streams the I/O thread and a completing thread work on outside the device lock, and the one whose file
    // the I/O thread opens (none may be freed; completions pass the last over).
    CAuStreamTask* m_executing = nullptr;
    CAuStreamTask* m_completionExecuting = nullptr;
    CAuStreamTask* m_opening = nullptr;
    AuLowLevelTransfer* m_records = nullptr;
    AuLowLevelTransfer* m_freeRecords = nullptr;
};

// A stream's lock for a scope. Changes made under it may owe the device's thread a wake (a stream starting to ask,
// memory given back, a transfer's end): it is paid once the lock is let go, so that the woken thread, which often
// comes for this very stream, does not find its lock taken.
struct SAuStreamScope
{
    SAuStreamScope(CAuIODevice* device, CAuLock& lock) : pay{device}, hold(lock) {}
    const CAuIODevice::SPayWakeOnExit pay;
    const CAuLockScope hold;
};
} // namespace NZyrEngine
