#include "engine/soundengine/streaming/io_device.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/streaming/automatic_stream.h"
#include "engine/soundengine/streaming/standard_stream.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "os/thread.h"

#include <chrono>
#include <thread>
#include <new>

namespace NZyrEngine
{
namespace
{
// Whether this thread is inside an issue of a device (see ExecuteNextTransfer).
thread_local bool t_issuing = false;
} // namespace

CAuIODevice* CAuIODevice::Create(const AuIODeviceSettings& settings, u32 deviceId,
                                 AU::StreamMgr::IAuLowLevelIOHook* hook, AuResult* result)
{
    void* memory = AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(CAuIODevice));
    if (!memory)
    {
        *result = kAuFail;
        return nullptr;
    }
    auto* device = new (memory) CAuIODevice();
    *result = device->Init(settings, deviceId, hook);
    if (*result != kAuSuccess)
    {
        device->Destroy();
        return nullptr;
    }
    return device;
}

AuResult CAuIODevice::Init(const AuIODeviceSettings& settings, u32 deviceId, AU::StreamMgr::IAuLowLevelIOHook* hook)
{
    m_hook = hook;
    m_id = deviceId;
    m_deviceLock.SetFamily(EAuLockFamily::Device);
    m_threadLock.SetFamily(EAuLockFamily::Thread);
    m_deferred = settings.schedulerType == kAuSchedulerDeferred;
    m_granularity = settings.granularity;
    m_targetBufferLength = settings.targetBufferLengthMs;
    m_maxPinnedBytes = settings.maxPinnedBytes;
    m_maxTransfers = m_deferred ? settings.maxConcurrentTransfers : 1;
    m_refillAt = m_maxTransfers / 2;
    // A wake of the thread costs the completing thread about what issuing a few transfers does; with more slots
    // the thread, once woken, issues a batch large enough to pay for its wake, and issuing on the completing thread
    // would only lengthen the hook's work per transfer.
    m_issueOnCompletion = m_deferred && m_maxTransfers - m_refillAt <= kMaxBatchIssuedOnCompletion;
    if (!hook || settings.granularity == 0 || (settings.ioMemorySize && settings.targetBufferLengthMs < 0.0f) ||
        (m_deferred && (settings.maxConcurrentTransfers == 0 ||
                        settings.maxConcurrentTransfers > kAuMaxDeferredTransfers)))
        return kAuInvalidParameter;
    if (m_memory.Init(settings, this) != kAuSuccess)
        return kAuFail;
    m_records = static_cast<AuLowLevelTransfer*>(
        AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(AuLowLevelTransfer) * m_maxTransfers));
    if (!m_records)
        return kAuFail;
    for (u32 i = 0; i < m_maxTransfers; ++i)
    {
        m_records[i] = AuLowLevelTransfer{};
        m_records[i].device = this;
        m_records[i].nextFree = m_freeRecords;
        m_freeRecords = &m_records[i];
    }
    u64 threadId = 0;
    const u64 stack = settings.threadStackSize ? settings.threadStackSize : kDefaultThreadStackSize;
    if (!CSysThread::CreateThread(&m_thread, &threadId, &ThreadEntry, this, "AU::IOThread", stack))
    {
        m_thread = 0;
        return kAuFail;
    }
    if (settings.threadAffinityMask)
        CSysThread::SetAffinity(&m_thread, settings.threadAffinityMask);
    return kAuSuccess;
}

void CAuIODevice::Destroy()
{
    if (m_thread)
    {
        {
            std::lock_guard hold(m_threadLock);
            m_stop = true;
        }
        m_notices.fetch_add(1, std::memory_order_relaxed);
        m_wake.notify_all();
        CSysThread::Join(&m_thread);
        m_thread = 0;
    }
    // The thread ended once every stream had nothing in flight; a completing thread may still be on its way out.
    while (m_completing.load() != 0)
        std::this_thread::yield();
    m_memory.Term();
    if (m_records)
        AU::MemoryMgr::Free(AuStreamPool(), m_records);
    m_records = nullptr;
    this->~CAuIODevice();
    AU::MemoryMgr::Free(AuStreamPool(), this);
}

u32 CAuIODevice::ThreadEntry(void* device)
{
    static_cast<CAuIODevice*>(device)->ThreadLoop();
    return 0;
}

void CAuIODevice::Notify()
{
    ++m_generation;
    m_notices.fetch_add(1, std::memory_order_relaxed);
    m_wake.notify_all();
}

void CAuIODevice::ThreadLoop()
{
    for (;;)
    {
        u64 generation = 0;
        {
            std::unique_lock hold(m_threadLock);
            // Once every slot is taken the thread waits until half of them are free again: one wake then issues a
            // batch of transfers instead of one per completion (each wake is a hand-off between threads, while the
            // transfers still in flight keep the device busy).
            const auto ready = [&] {
                // Slots being taken by a completing thread count as taken.
                u32 inFlight = m_inFlight.load() + m_reserving.load();
                if (inFlight >= m_maxTransfers)
                {
                    // Completions free slots without the thread lock (see TransferEnded): the mark is published
                    // before the count is read again, so either this read sees a completion's decrement or that
                    // completion sees the mark (and wakes the thread, or issues itself: see IssueFromCompletion).
                    m_slotsFull = true;
                    inFlight = m_inFlight.load() + m_reserving.load();
                }
                if (inFlight <= m_refillAt)
                    m_slotsFull = false;
                return m_stop || (!m_slotsFull && StreamAsking());
            };
            if (!ready())
            {
                // Every sleep counts, those after a wake that found nothing to do too.
                m_parked = true;
                do
                {
                    m_sleeps.fetch_add(1, std::memory_order_relaxed);
                    Trace(ETrace::Sleep, nullptr, 0.0f, 0);
                    m_wake.wait(hold);
                    Trace(ETrace::Wake, nullptr, 0.0f, 0);
                } while (!ready());
                m_parked = false;
            }
            if (m_stop)
            {
                hold.unlock();
                if (CanTerminate())
                    return;
                hold.lock();
                m_wake.wait_for(hold, std::chrono::milliseconds(100));
                continue;
            }
            generation = m_generation;
        }
        // A slot taken meanwhile by a completing thread: the wait above looks again.
        if (!ReserveSlot() || ExecuteNextTransfer())
            continue;
        // Nothing could be done for the streams asking: wait until something changes.
        std::unique_lock hold(m_threadLock);
        m_waitingForChange = true;
        const auto changed = [&] { return m_stop || m_generation != generation; };
        while (!changed())
        {
            m_sleeps.fetch_add(1, std::memory_order_relaxed);
            Trace(ETrace::Sleep, nullptr, 0.0f, 1);
            m_wake.wait(hold);
            Trace(ETrace::Wake, nullptr, 0.0f, 1);
        }
        m_waitingForChange = false;
    }
}

bool CAuIODevice::CanTerminate()
{
    CAuLockScope hold(m_deviceLock);
    for (CAuStreamTask** list : {&m_streams, &m_pinningStreams})
    {
        for (CAuStreamTask** link = list; *link;)
        {
            if (DestroyIfDone(link))
                continue;
            if (!(*link)->Has(kAuStreamToDestroy))
                (*link)->Kill();
            link = &(*link)->next;
        }
    }
    return !m_streams && !m_pinningStreams;
}

void CAuIODevice::FreeStream(CAuStreamTask* stream)
{
    if (stream->Has(kAuStreamSignalled))
        ChangeSignalled(stream->Has(kAuStreamAutomatic), false);
    stream->~CAuStreamTask();
    AU::MemoryMgr::Free(AuStreamPool(), stream);
    // Its records went back to the pool.
    OnMemoryAvailable();
}

// Unlinks and frees the stream at *link when it is marked and free to go (and not being worked on).
bool CAuIODevice::DestroyIfDone(CAuStreamTask** link)
{
    CAuStreamTask* stream = *link;
    if (!stream->Has(kAuStreamToDestroy) || stream == m_executing || stream == m_completionExecuting ||
        stream == m_opening || !stream->CanBeDestroyed())
        return false;
    *link = stream->next;
    FreeStream(stream);
    return true;
}

bool AuMoreUrgent(const AuUrgency& candidate, const AuUrgency& best, i64 now)
{
    if (candidate.deadline > 0.0f)
    {
        // Equal deadlines (streams of one rate holding as much data) are served in turn: the one whose last
        // transfer is older first, as its client most likely reads it sooner. Taking the first in the list instead
        // serves the newest streams again and again while the others drain.
        if (candidate.deadline != best.deadline)
            return candidate.deadline < best.deadline;
        return now - candidate.lastActivity > now - best.lastActivity;
    }
    if (candidate.priority > best.priority || best.deadline > 0.0f)
        return true;
    // Both late at the same priority: the one that waited longer since its last activity.
    return candidate.priority == best.priority && now - candidate.lastActivity > now - best.lastActivity;
}

CAuStreamTask* CAuIODevice::SelectNextStream(f32* deadline, bool fromCompletion)
{
    m_now = AuPerformanceCounter();
    const i64 now = m_now;
    // Read once for the whole selection: streams that found no memory at this epoch are passed over, and while the
    // device is out of memory automatic streams are. Memory given back during the selection counts at the next one.
    const u64 epoch = MemoryEpoch();
    const bool outOfMemory = m_outOfMemory.load();
    CAuStreamTask* best = nullptr;
    AuUrgency bestUrgency{};
    const TraceFn trace = s_trace.load(std::memory_order_relaxed);
    for (CAuStreamTask** link = &m_streams; *link;)
    {
        CAuStreamTask* stream = *link;
        // One read of the flags per stream: they may change meanwhile, and any one reading orders the streams.
        const u8 flags = stream->Flags();
        if (flags & kAuStreamToDestroy)
        {
            // Freeing a stream closes its file through the hook: not from inside the hook's callback.
            if (!fromCompletion && DestroyIfDone(link))
                continue;
            link = &stream->next;
            continue;
        }
        link = &stream->next;
        // The stream whose file the thread is opening meanwhile is its own (see ExecuteNextTransfer).
        if (stream == m_opening)
            continue;
        // Only streams asking for service are served here: when none asks, the pinning streams may fill.
        if ((flags & (kAuStreamActive | kAuStreamSignalled)) != (kAuStreamActive | kAuStreamSignalled) ||
            (outOfMemory && (flags & kAuStreamAutomatic)) || stream->StarvedAt(epoch))
            continue;
        const f32 streamDeadline = (flags & kAuStreamAutomatic)
                                       ? static_cast<CAuAutomaticStream*>(stream)->Deadline()
                                       : stream->EffectiveDeadline(now);
        const AuUrgency urgency{streamDeadline, stream->Priority(), stream->LastActivity()};
        if (trace)
            trace(this, ETrace::Candidate, stream, streamDeadline, fromCompletion ? 1 : 0);
        if (!best || AuMoreUrgent(urgency, bestUrgency, now))
        {
            best = stream;
            bestUrgency = urgency;
        }
    }
    if (!best)
        return fromCompletion ? nullptr : SelectPinningStream(deadline);
    *deadline = bestUrgency.deadline;
    return best;
}

CAuStreamTask* CAuIODevice::SelectPinningStream(f32* deadline)
{
    u64 inUse = 0;
    bool freed = false;
    for (CAuStreamTask** link = &m_pinningStreams; *link;)
    {
        if (DestroyIfDone(link))
        {
            freed = true;
            continue;
        }
        if (!(*link)->Has(kAuStreamToDestroy))
            inUse += static_cast<CAuAutomaticStream*>(*link)->BufferedBytes();
        link = &(*link)->next;
    }
    if (freed)
        for (CAuStreamTask* stream = m_pinningStreams; stream; stream = stream->next)
            static_cast<CAuAutomaticStream*>(stream)->RestartIfStartedBefore();
    CAuAutomaticStream* candidate = nullptr;
    for (CAuStreamTask* stream = m_pinningStreams; stream; stream = stream->next)
        if (stream->Has(kAuStreamSignalled) && !stream->Has(kAuStreamToDestroy) && !stream->StarvedAt(MemoryEpoch()) &&
            (!candidate || stream->Priority() > candidate->Priority()))
            candidate = static_cast<CAuAutomaticStream*>(stream);
    if (!candidate)
    {
        m_pinnedInUse = static_cast<u32>(inUse);
        return nullptr;
    }
    const u32 target = candidate->TargetBuffering();
    const u32 buffered = candidate->BufferedBytes();
    const u64 lacking = target > buffered ? target - buffered : 0;
    // Lower-priority pinning streams holding data give bytes back, lowest first, each asked at most once (one that
    // frees nothing is not asked again in this selection).
    u64 asked = 0;
    while (m_maxPinnedBytes < inUse + lacking)
    {
        CAuAutomaticStream* lowest = nullptr;
        u32 lowestIndex = 0;
        u32 index = 0;
        for (CAuStreamTask* stream = m_pinningStreams; stream && index < 64; stream = stream->next, ++index)
        {
            auto* pinning = static_cast<CAuAutomaticStream*>(stream);
            if (pinning == candidate || (asked & (u64{1} << index)) || pinning->Priority() >= candidate->Priority() ||
                pinning->BufferedBytes() == 0)
                continue;
            if (!lowest || pinning->Priority() < lowest->Priority())
            {
                lowest = pinning;
                lowestIndex = index;
            }
        }
        if (!lowest)
            break;
        asked |= u64{1} << lowestIndex;
        const u32 given = lowest->StopCaching(static_cast<u32>(lacking));
        inUse = inUse > given ? inUse - given : 0;
    }
    if (m_maxPinnedBytes < inUse + lacking)
    {
        candidate->StopCaching(0);
        m_pinnedInUse = static_cast<u32>(inUse);
        return nullptr;
    }
    m_pinnedInUse = static_cast<u32>(inUse);
    *deadline = candidate->EffectiveDeadline(m_now);
    return candidate;
}

bool CAuIODevice::OpenDeferred(CAuStreamTask* stream)
{
    AuPendingOpen* open = stream->TakePendingOpen();
    if (!open)
        return true;
    AU::StreamMgr::IAuFileLocationResolver* resolver = AU::StreamMgr::GetFileLocationResolver();
    bool synchronous = true;
    AuResult result = kAuFail;
    AuFileOpenFlags* flags = open->hasFlags ? &open->flags : nullptr;
    if (resolver)
        result = open->name ? resolver->OpenByName(open->name, open->openMode, flags, &synchronous, stream->Descriptor())
                            : resolver->OpenById(open->fileId, open->openMode, flags, &synchronous, stream->Descriptor());
    const bool opened = result == kAuSuccess && synchronous &&
                        (stream->Descriptor()->fileSize > 0 || open->openMode != 0);
    AuFreePendingOpen(open);
    if (opened)
        stream->OnFileOpened();
    return opened;
}

bool CAuIODevice::ExecuteNextTransfer(bool fromCompletion)
{
    // A transfer the issue itself ends at once (the hook refusing it) issues nothing more from inside it.
    t_issuing = true;
    CAuStreamTask*& executing = fromCompletion ? m_completionExecuting : m_executing;
    CAuStreamTask* stream = nullptr;
    f32 deadline = 0;
    bool open = false;
    {
        CAuLockScope hold(m_deviceLock);
        stream = SelectNextStream(&deadline, fromCompletion);
        open = stream && stream->HasPendingOpen();
        // Opening a file is the I/O thread's (the resolver's calls may block for long). The mark of the stream
        // whose file the thread may be opening meanwhile stays as it is.
        if (fromCompletion && open)
        {
            stream = nullptr;
            open = false;
        }
        (open ? m_opening : executing) = stream;
    }
    Trace(ETrace::Selected, stream, deadline, fromCompletion ? 1 : 0);
    if (!stream || open)
        ReleaseSlot();
    if (!stream)
    {
        t_issuing = false;
        return false;
    }
    m_lastSelected.store(stream);
    m_preparationsTried.fetch_add(1);
    if (open)
    {
        // Completions go on issuing for the other streams meanwhile (passing this one over), however long the
        // resolver takes. The stream's first transfer is for a later selection.
        if (!OpenDeferred(stream))
            stream->Kill();
        CAuLockScope hold(m_deviceLock);
        m_opening = nullptr;
        t_issuing = false;
        return true;
    }
    bool progressed = true;
    bool needsIO = false;
    bool joinsFill = false;
    AuStreamTransfer* transfer = stream->PrepareTransfer(&needsIO, &joinsFill);
    if (transfer)
        Issue(stream, transfer, needsIO, joinsFill, deadline);
    else
    {
        if (stream->Starved())
            Trace(ETrace::NoMemory, stream, deadline, fromCompletion ? 1 : 0);
        stream->CompleteTransfer(nullptr, kAuCancelled);
        // A stream that found no memory is passed over until memory comes back: another may still be served
        // (by the thread: a completing thread hands over).
        progressed = !fromCompletion && stream->Starved();
    }
    // The transfer, if any, counts as in flight now.
    ReleaseSlot();
    CAuLockScope hold(m_deviceLock);
    executing = nullptr;
    t_issuing = false;
    return progressed;
}

void CAuIODevice::PrepareRecord(AuLowLevelTransfer* record, CAuStreamTask* stream, AuStreamTransfer* transfer)
{
    record->nextFree = nullptr;
    AuStreamFileDesc* desc = stream->Descriptor();
    const u32 block = stream->BlockSize();
    const u32 transferSize = transfer->view ? (transfer->size + block - 1) / block * block : transfer->size;
    record->info = AuTransferInfo{static_cast<u64>(transfer->position) + u64{desc->sectorOffset} * block,
                                  transfer->buffer, transfer->size, transferSize, &OnDeferredComplete, record};
    record->chain = transfer;
    record->stream = stream;
    record->view = transfer->view;
    std::atomic_ref<u8>(record->issued).store(0, std::memory_order_relaxed);
    record->cancelRequested = 0;
    transfer->lowLevel = record;
    if (transfer->view)
        transfer->view->inTransfer = record;
}

void CAuIODevice::Issue(CAuStreamTask* stream, AuStreamTransfer* transfer, bool needsIO, bool joinsFill, f32 deadline)
{
    if (!needsIO)
    {
        // Served from the cache: at once, unless the view is still being filled for another stream (that fill
        // completes it, and may have done so already).
        if (!joinsFill)
            stream->CompleteTransfer(transfer, kAuSuccess);
        return;
    }
    // Not issued yet, so nothing completes the transfer meanwhile: its record, if ProvideView made it, is as left.
    AuLowLevelTransfer* record = transfer->lowLevel;
    if (record)
    {
        // Made ready with its view (see ProvideView): from here the hook may be asked to cancel it.
        std::atomic_ref<u8>(record->issued).store(1, std::memory_order_release);
    }
    else
    {
        std::lock_guard hold(m_threadLock);
        record = m_freeRecords;
        m_freeRecords = record->nextFree;
        PrepareRecord(record, stream, transfer);
        std::atomic_ref<u8>(record->issued).store(1, std::memory_order_release);
    }
    const AuTransferHeuristics heuristics{deadline, static_cast<u8>(stream->Priority())};
    const bool write = stream->Has(kAuStreamWrite);
    AuStreamFileDesc* desc = stream->Descriptor();
    if (m_deferred)
    {
        auto* hook = static_cast<AU::StreamMgr::IAuIOHookDeferred*>(m_hook);
        const AuResult result =
            write ? hook->WriteAsync(desc, heuristics, &record->info) : hook->ReadAsync(desc, heuristics, &record->info);
        if (result != kAuSuccess)
            CompleteLowLevel(record, kAuFail);
        return;
    }
    auto* hook = static_cast<AU::StreamMgr::IAuIOHookSynchronous*>(m_hook);
    const AuResult result = write ? hook->Write(desc, heuristics, record->info.buffer, &record->info)
                                  : hook->Read(desc, heuristics, record->info.buffer, &record->info);
    CompleteLowLevel(record, result);
}

void CAuIODevice::OnDeferredComplete(AuTransferInfo* info, AuResult result)
{
    auto* record = static_cast<AuLowLevelTransfer*>(info->userData);
    record->device->CompleteLowLevel(record, result);
}

void CAuIODevice::CompleteLowLevel(AuLowLevelTransfer* record, AuResult result)
{
    // Counted before any stream learns of the end (after which the device may go once its thread ends).
    m_completing.fetch_add(1);
    if (result != kAuSuccess)
        result = kAuFail;
    AuStreamTransfer* chain = nullptr;
    {
        std::lock_guard hold(m_threadLock);
        chain = record->chain;
        for (AuStreamTransfer* t = chain; t; t = t->chainNext)
            t->lowLevel = nullptr;
        if (record->view)
        {
            record->view->inTransfer = nullptr;
            if (result != kAuSuccess)
                m_memory.RemoveFromCache(record->view);
        }
        record->chain = nullptr;
        record->view = nullptr;
        record->stream = nullptr;
        std::atomic_ref<u8>(record->issued).store(0, std::memory_order_relaxed);
        record->nextFree = m_freeRecords;
        m_freeRecords = record;
    }
    // Each owner may be freed by its client once told: read the link first.
    while (chain)
    {
        AuStreamTransfer* next = chain->chainNext;
        chain->chainNext = nullptr;
        chain->owner->CompleteTransfer(chain, result);
        chain = next;
    }
    // The wake the ends of the transfers may owe the thread, now that no stream's lock is held.
    PayWake();
    if (m_issueOnCompletion)
        IssueFromCompletion();
    m_completing.fetch_sub(1);
}

bool CAuIODevice::SlotFreeForAsking() const
{
    return !m_stop.load() && m_inFlight.load() + m_reserving.load() < m_maxTransfers && StreamAsking();
}

void CAuIODevice::IssueFromCompletion()
{
    if (t_issuing)
        return;
    // One completing thread issues at a time, and no completion queues behind it: the first to take the flag issues,
    // and the others, finding it taken, leave it the slots they freed. The one issuing fills every free slot, not
    // only its completion's: those freed meanwhile by completions that found it issuing, and any the I/O thread has
    // not refilled yet (on a busy machine the thread may wait a time slice for a core, woken or in the middle of its
    // own issue, and slots left to it would stay empty that long). After it lets go of the flag it looks at the
    // slots again: a completion freed its slot (m_inFlight's decrement in TransferEnded) and then tried the flag;
    // this thread cleared the flag and then reads the count. All four are sequentially consistent, so either that
    // completion found the flag clear (and issues itself) or this read sees its slot free (and this thread issues
    // into it). The flag's exchange and store also order one issuer's work (m_completionExecuting) before the next.
    while (SlotFreeForAsking())
    {
        if (m_completionIssuing.exchange(true))
        {
            WakeBesideStalledIssuer();
            return;
        }
        bool handOver = false;
        for (;;)
        {
            const bool reserved = ReserveSlot();
            const bool issued = reserved && ExecuteNextTransfer(true);
            // A slot the thread took first is looked at again.
            if ((issued || !reserved) && !m_stop.load() && m_inFlight.load() + m_reserving.load() < m_maxTransfers)
                continue;
            handOver = reserved && !issued;
            break;
        }
        m_completionIssuing.store(false);
        if (handOver)
        {
            // Nothing issued (a stream to open, to free, pinning, without memory...): the thread looks at it all.
            std::lock_guard hold(m_threadLock);
            m_slotsFull = false;
            Notify();
            return;
        }
    }
}

void CAuIODevice::WakeBesideStalledIssuer()
{
    // The issuing thread fills this slot within microseconds unless it lost its core (or waits for a lock held by
    // a thread that did). Once the transfers in flight are no more than the issuers' own (each reserved slot may
    // hold one), the hook has nothing else to read while the thread, trusting the issuer, sleeps waiting for free
    // slots: it is woken to issue beside it. With many transfers in flight this takes a stalled issuer; with few
    // (the end of a burst) an issuer merely slower than the last reads also meets it, and the wake costs a hand-off
    // that the issuer would have made unneeded a moment later. This completion's end came before these reads, and
    // the thread reads the counts again under the thread lock after it marks itself waiting for slots (see
    // ThreadLoop), so the wake is not lost; a thread not waiting for slots looks at them itself.
    if (!m_slotsFull.load() || m_inFlight.load() > m_reserving.load())
        return;
    m_stallWakes.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard hold(m_threadLock);
    Notify();
}

bool CAuIODevice::ReserveSlot()
{
    // Counted before the check: two issuers reserving at once each count the other, and neither takes a slot that
    // is not there (a transfer prepared counts twice until its slot is given back: never too many).
    const u32 reserving = m_reserving.fetch_add(1) + 1;
    if (m_inFlight.load() + reserving <= m_maxTransfers)
        return true;
    m_reserving.fetch_sub(1);
    return false;
}

void CAuIODevice::ReleaseSlot() { m_reserving.fetch_sub(1); }

void CAuIODevice::Wake()
{
    // Called on most changes a stream goes through (a buffer taken, given back or filled): without the thread lock,
    // which the I/O thread, the client and the hook's threads all take. Only a thread that found nothing to do waits
    // for a change; one waiting for a slot or a signal is woken by those. The wake is owed (see PayWake).
    m_generation.fetch_add(1);
    if (m_waitingForChange.load())
        m_wakeOwed.store(true, std::memory_order_release);
}

void CAuIODevice::NotifyAfterUnlockedChange()
{
    // The change came before this (sequentially consistent on both sides: the thread publishes that it waits, then
    // reads the change; the changer makes the change, then reads whether it waits). Taking the lock once orders the
    // notice after a thread that saw the state before the change has gone to sleep, which it does under the lock.
    {
        std::lock_guard hold(m_threadLock);
    }
    m_notices.fetch_add(1, std::memory_order_relaxed);
    m_wake.notify_all();
}

void CAuIODevice::ChangeSignalled(bool automatic, bool on)
{
    // Without the thread lock: every buffer a client takes and every transfer issued may change a stream's signal.
    // The thread reads the counts under the lock before it sleeps; a wake this owes is paid through the lock once
    // the caller lets go of the stream's (see PayWake), so it comes after a thread that read the count before the
    // change is asleep. A thread waiting for any change publishes that it waits and then reads the generation; this
    // bumps the generation and then reads whether it waits (all sequentially consistent: one sees the other).
    std::atomic<i32>& count = automatic ? m_automaticCount : m_standardCount;
    const i32 now = count.fetch_add(on ? 1 : -1) + (on ? 1 : -1);
    m_generation.fetch_add(1);
    // A thread waiting for a signal needs waking only when the first stream of a kind starts asking (one that stops
    // asking never gives it work); one that found nothing to do wakes on any change. Owed: see PayWake.
    if (m_waitingForChange.load() || (on && now == 1))
        m_wakeOwed.store(true, std::memory_order_release);
}

void CAuIODevice::TransferIssued()
{
    const u32 now = m_inFlight.fetch_add(1) + 1;
    u32 peak = m_peakInFlight.load();
    while (now > peak && !m_peakInFlight.compare_exchange_weak(peak, now))
    {
    }
}

void CAuIODevice::TransferEnded()
{
    // Without the thread lock: every completion comes here (see Wake). Only a count dropping to the refill mark frees
    // the slots the thread waits for (see ThreadLoop), and only on a device whose completions do not issue: there the
    // completion that freed the slot goes on to fill it, or leaves it to the thread issuing, which fills it before
    // its turn ends (see IssueFromCompletion). Woken, the sleeping thread would find nothing to do.
    const u32 before = m_inFlight.fetch_sub(1);
    m_generation.fetch_add(1);
    // Called under the stream's lock: the wake is owed and paid once the caller lets go of it.
    if (m_waitingForChange.load() || (!m_issueOnCompletion && before - 1 == m_refillAt && m_slotsFull.load()))
        m_wakeOwed.store(true, std::memory_order_release);
}

bool CAuIODevice::ProvideView(AuStreamTransfer* transfer, u32 cacheId, u32 minSize, u32 alignment, bool cacheOnly,
                              bool* fromCache, bool* joinsFill)
{
    std::unique_lock hold(m_threadLock);
    u32 size = transfer->size;
    u32 offset = 0;
    *joinsFill = false;
    AuMemoryView* view = m_memory.LookUpCache(cacheId, transfer->position, minSize, alignment,
                                              transfer->reachesEnd != 0, &size, &offset);
    if (view)
    {
        *fromCache = true;
        transfer->view = view;
        transfer->offset = offset;
        transfer->size = size;
        transfer->buffer = view->data + offset;
        if (auto* filling = static_cast<AuLowLevelTransfer*>(view->inTransfer))
        {
            // From here the fill's completion owns the transfer: the fill may end as soon as the lock is let go,
            // clearing the transfer's record and completing it once the caller lets go of the stream's lock. The
            // caller learns that it joined from *joinsFill, never from the transfer.
            AuStreamTransfer** link = &filling->chain;
            while (*link)
                link = &(*link)->chainNext;
            *link = transfer;
            transfer->lowLevel = filling;
            *joinsFill = true;
            hold.unlock();
            if (void (*joined)(const AuStreamTransfer*) = s_onJoinedFill.load(std::memory_order_acquire))
                joined(transfer);
        }
        return true;
    }
    *fromCache = false;
    if (cacheOnly || !m_memory.HasMemory())
        return false;
    view = m_memory.GetView(transfer->size, alignment);
    if (!view)
        return false;
    m_memory.InsertInCache(view, cacheId, transfer->position, transfer->size);
    transfer->view = view;
    transfer->offset = 0;
    transfer->buffer = view->data;
    // The transfer that fills the view gets its record here, under the lock that indexes the view: another stream
    // that finds the view in the cache before the hook has the transfer joins it (and gets the data once read)
    // instead of taking the view as filled. Issue then hands the record to the hook without the lock. The caller
    // holds a reserved slot, so a record is free (each record in use counts a slot).
    if (AuLowLevelTransfer* record = m_freeRecords)
    {
        m_freeRecords = record->nextFree;
        PrepareRecord(record, transfer->owner, transfer);
    }
    return true;
}

void CAuIODevice::ReleaseView(AuMemoryView* view)
{
    std::lock_guard hold(m_threadLock);
    m_memory.ReleaseView(view);
}

void CAuIODevice::CancelLowLevel(AuStreamTransfer* transfer)
{
    std::lock_guard hold(m_threadLock);
    AuLowLevelTransfer* record = transfer->lowLevel;
    // A record made ready with its view but not issued yet is left alone, as one not made yet: its transfer goes to
    // the hook and its data are dropped when it ends.
    if (!record || record->chain != transfer || transfer->chainNext ||
        !std::atomic_ref<u8>(record->issued).load(std::memory_order_acquire))
        return;
    if (transfer->view)
        m_memory.RemoveFromCache(transfer->view);
    if (!m_deferred || record->cancelRequested)
        return;
    record->cancelRequested = 1;
    bool cancelAll = false;
    static_cast<AU::StreamMgr::IAuIOHookDeferred*>(m_hook)->CancelTransfers(record->stream->Descriptor(),
                                                                             &record->info, &cancelAll);
}

void CAuIODevice::NoteMemoryAvailable()
{
    std::lock_guard hold(m_threadLock);
    // Memory matters to the thread only when it had run out, or when it waits for any change.
    m_memoryEpoch.fetch_add(1, std::memory_order_acq_rel);
    ++m_generation;
    if (m_outOfMemory.exchange(false) || m_waitingForChange)
        m_wakeOwed.store(true, std::memory_order_release);
}

void CAuIODevice::PayWake()
{
    // After the thread lock is let go: the woken thread takes it first thing. A wake owed for a change made without
    // the thread lock (a transfer's end) is ordered after a thread that saw the state before it has gone to sleep,
    // as in NotifyAfterUnlockedChange.
    if (m_wakeOwed.load(std::memory_order_acquire) && m_wakeOwed.exchange(false, std::memory_order_acq_rel))
        NotifyAfterUnlockedChange();
}

void CAuIODevice::OnMemoryAvailable()
{
    NoteMemoryAvailable();
    PayWake();
}

void CAuIODevice::OnOutOfMemory()
{
    std::lock_guard hold(m_threadLock);
    // A change the thread must see: automatic streams stop counting, standard ones still do.
    if (!m_outOfMemory)
    {
        m_outOfMemory = true;
        Notify();
    }
}

void CAuIODevice::ClearOutOfMemory() { OnMemoryAvailable(); }

AuResult CAuIODevice::CreateStandardStream(AuStreamFileDesc* desc, u32 openMode, CAuStandardStream** out)
{
    const u32 block = m_hook->GetBlockSize(desc);
    if (block == 0 || block > m_granularity || m_granularity % block != 0)
        return kAuFail;
    void* memory = AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(CAuStandardStream));
    if (!memory)
        return kAuInsufficientMemory;
    auto* stream = new (memory) CAuStandardStream(this, desc, block, openMode);
    CAuLockScope hold(m_deviceLock);
    stream->next = m_streams;
    m_streams = stream;
    *out = stream;
    return kAuSuccess;
}

AuResult CAuIODevice::CreateAutomaticStream(AuStreamFileDesc* desc, u32 cacheId,
                                            const AuAutoStreamHeuristics& heuristics,
                                            const AuAutoStreamBufferSettings* buffers, bool pinning,
                                            CAuAutomaticStream** out)
{
    if (desc->fileSize < 0)
        return kAuInvalidParameter;
    const u32 block = m_hook->GetBlockSize(desc);
    if (block == 0 || block > m_granularity || m_granularity % block != 0)
        return kAuFail;
    void* memory = AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(CAuAutomaticStream));
    if (!memory)
        return kAuInsufficientMemory;
    auto* stream = new (memory) CAuAutomaticStream(this, desc, block, cacheId, heuristics, pinning);
    if (stream->ApplyBufferSettings(buffers) != kAuSuccess)
    {
        stream->ForgetDescriptor();
        stream->~CAuAutomaticStream();
        AU::MemoryMgr::Free(AuStreamPool(), memory);
        return kAuFail;
    }
    CAuLockScope hold(m_deviceLock);
    CAuStreamTask*& head = pinning ? m_pinningStreams : m_streams;
    stream->next = head;
    head = stream;
    *out = stream;
    return kAuSuccess;
}

bool CAuIODevice::MakeRoom(i32 priority, bool killOne)
{
    CAuLockScope hold(m_deviceLock);
    bool any = false;
    for (CAuStreamTask** list : {&m_streams, &m_pinningStreams})
    {
        for (CAuStreamTask** link = list; *link;)
        {
            if (DestroyIfDone(link))
            {
                any = true;
                continue;
            }
            link = &(*link)->next;
        }
    }
    if (!killOne)
        return any;
    for (CAuStreamTask* list : {m_pinningStreams, m_streams})
    {
        CAuStreamTask* lowest = nullptr;
        for (CAuStreamTask* stream = list; stream; stream = stream->next)
            if (stream->Has(kAuStreamActive) && !stream->Has(kAuStreamToDestroy) && stream->Priority() < priority &&
                (!lowest || stream->Priority() < lowest->Priority()))
                lowest = stream;
        if (lowest)
        {
            lowest->Kill();
            return true;
        }
    }
    return any;
}

void CAuIODevice::RestartPinningStreams()
{
    CAuLockScope hold(m_deviceLock);
    for (CAuStreamTask* stream = m_pinningStreams; stream; stream = stream->next)
        static_cast<CAuAutomaticStream*>(stream)->RestartIfStartedBefore();
}
} // namespace NZyrEngine
