/*
 * Reads a file ahead of its client, keeping enough bytes buffered to meet a target. Prepared
 * transfers join an in-flight list in issue order; once finished they move from its head to a
 * buffer list, whose first m_handedOut entries are held by the client and whose rest are ready.
 * m_buffered counts the ready and uncancelled in-flight bytes, and Reevaluate compares it with the
 * target to decide whether the stream asks the device for service. The stream's lock guards this
 * state, and cancelled transfers stay listed until the device completes them.
 */
#include "engine/soundengine/streaming/automatic_stream.h"

#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <numeric>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMinPinnedSize = 2048;

// A step of 0 leaves the value alone. With a step of 2048, 5000 rounds down to 4096 and up to
// 6144.
u32 RoundDown(u32 value, u32 step) { return step ? value - value % step : value; }
u32 RoundUp(u32 value, u32 step) { return step ? (value + step - 1) / step * step : value; }
i64 EndOf(const AuStreamTransfer* transfer) { return transfer->position + transfer->size; }
} // namespace

// The loop start is rounded down to a block because a transfer begins there after each wrap. The
// loop end stays exact, as LoopedBytes can count part of a transfer; 0 means no loop.
CAuAutomaticStream::CAuAutomaticStream(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u32 cacheId,
                                       const AuAutoStreamHeuristics& heuristics, bool pinning)
    : CAuStreamTask(device, desc, blockSize, static_cast<u8>(kAuStreamAutomatic | (pinning ? kAuStreamPinning : 0))),
      m_cacheId(cacheId), m_throughput(heuristics.throughput < 1.0f ? 1.0f : heuristics.throughput),
      m_alignment(blockSize)
{
    m_loopStart = RoundDown(heuristics.loopStart, blockSize);
    m_loopEnd = heuristics.loopEnd;
    m_minBuffers = heuristics.minBuffers ? heuristics.minBuffers : 1;
    SetPriorityValue(static_cast<i8>(heuristics.priority));
}

// Works out alignment, transfer size and minimum size from the device's granularity. When settings
// are given, the members are written only after every check has passed, so a refused request
// leaves the earlier sizes in force.
AuResult CAuAutomaticStream::ApplyBufferSettings(const AuAutoStreamBufferSettings* settings)
{
    const u32 granularity = m_device->Granularity();
    if (!settings)
    {
        m_alignment = m_blockSize;
        m_minTransfer = m_blockSize;
        m_transferSize = RoundDown(granularity, m_blockSize);
        return m_transferSize ? kAuSuccess : kAuFail;
    }
    u32 alignment = m_blockSize;
    // The least common multiple satisfies both block sizes: 2048 and 3072 give 6144, and a
    // granularity of 32768 then gives transfers of 30720 bytes.
    if (settings->blockSize)
        alignment = std::lcm(m_blockSize, settings->blockSize);
    u32 transfer = RoundDown(granularity, alignment);
    u32 minimum = alignment;
    if (settings->bufferSize)
    {
        // An exact size has to fit the granularity and be a multiple of the alignment; it then
        // serves as both the transfer size and the minimum.
        if (settings->bufferSize > granularity || settings->bufferSize % alignment != 0)
            return kAuFail;
        transfer = settings->bufferSize;
        minimum = settings->bufferSize;
    }
    else if (settings->minBufferSize > alignment)
    {
        // With an alignment of 6144, a requested minimum of 10000 becomes 12288. It fails if the
        // rounded minimum exceeds the largest aligned transfer.
        minimum = RoundUp(settings->minBufferSize, alignment);
        if (transfer < minimum)
            return kAuFail;
    }
    if (transfer == 0)
        return kAuFail;
    m_alignment = alignment;
    m_transferSize = transfer;
    m_minTransfer = minimum;
    return kAuSuccess;
}

// Counts only the bytes before the loop end: with the end at 10000, 4096 bytes from 8192 count as
// 1808. The same figure is added at issue and subtracted on removal, so moving the loop end under
// existing transfers calls for RecomputeBuffered.
u32 CAuAutomaticStream::LoopedBytes(i64 position, u32 size) const
{
    if (m_loopEnd == 0)
        return size;
    if (position >= m_loopEnd)
        return 0;
    const i64 left = m_loopEnd - position;
    return left < size ? static_cast<u32>(left) : size;
}

// After the last transfer in flight, else after the last buffer not handed out, else the read position.
i64 CAuAutomaticStream::VirtualPosition() const
{
    const AuStreamTransfer* last = nullptr;
    for (const AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
        if (t->state != EAuTransferState::Cancelled)
            last = t;
    if (last)
        return EndOf(last);
    if (m_count > m_handedOut)
        return EndOf(m_last);
    // Buffers held by the client need no look here, because TakeBuffer has already moved the read
    // position past them.
    return m_readPosition;
}

// Derives the end-of-file, active and signalled states from the current position and counts.
// Methods call it after changing what it depends on; otherwise the device would act on an outdated
// wish for data.
void CAuAutomaticStream::Reevaluate()
{
    const bool destroy = Has(kAuStreamToDestroy);
    // The end of the file only stops a stream that does not loop, and can only be judged once the
    // file is open and its size known.
    if (m_loopEnd == 0 && Has(kAuStreamFileOpen) && VirtualPosition() >= m_desc->fileSize)
    {
        SetFlag(kAuStreamEndOfFile, true);
        SetFlag(kAuStreamActive, false);
    }
    else
    {
        SetFlag(kAuStreamEndOfFile, false);
        SetFlag(kAuStreamActive, m_started && !destroy && !m_error);
    }
    const bool wants = Has(kAuStreamActive) && m_buffered < TargetBuffering();
    // A stream being destroyed is signalled once nothing remains in flight; a live one while it is
    // active and below its target.
    Signal(destroy ? m_inFlightFirst == nullptr : wants);
}

u32 CAuAutomaticStream::TargetBuffering()
{
    // For a pinning stream m_throughput holds a number of bytes to keep, not a rate.
    if (Has(kAuStreamPinning))
        return static_cast<u32>(m_throughput);
    const f32 target = m_device->TargetBufferLength() * m_throughput;
    // Converting a float of 2^32 or more to u32 is undefined, so the target saturates instead.
    return target >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<u32>(target);
}

u32 CAuAutomaticStream::BufferedBytes()
{
    const SAuStreamScope hold(m_device, m_lock);
    return m_buffered;
}

void CAuAutomaticStream::SetPinnedSize(u32 bytes)
{
    const SAuStreamScope hold(m_device, m_lock);
    // With an alignment of 2048, a request for 3000 bytes pins 4096, and a request for 0 still
    // pins the minimum of 2048.
    const u32 size = RoundUp(bytes, m_alignment);
    m_throughput = static_cast<f32>(size > kMinPinnedSize ? size : kMinPinnedSize);
}

bool CAuAutomaticStream::CanBeDestroyed()
{
    const SAuStreamScope hold(m_device, m_lock);
    // Acquire: a completion's wake of the client, made after it let go of the lock, is over before the stream goes.
    return m_inFlightFirst == nullptr && m_wakesOutside.load(std::memory_order_acquire) == 0;
}

u32 CAuAutomaticStream::InFlightCount()
{
    const SAuStreamScope hold(m_device, m_lock);
    u32 count = 0;
    // Cancelled transfers count as well, since they stay listed until they complete.
    for (const AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
        ++count;
    return count;
}

void CAuAutomaticStream::OnFileOpened()
{
    const SAuStreamScope hold(m_device, m_lock);
    CAuStreamTask::OnFileOpened();
    // The size is known only now, so a loop end beyond the file is pulled back to it: 100000
    // becomes 80000 in a file of 80000 bytes.
    if (m_loopEnd > m_desc->fileSize)
        m_loopEnd = static_cast<u32>(m_desc->fileSize);
    Reevaluate();
}

CAuAutomaticStream::~CAuAutomaticStream()
{
    // Only the spare records are freed here. Buffers and transfers must have gone before, through
    // Destroy and the completion of whatever was in flight.
    while (AuStreamTransfer* t = m_spare)
    {
        m_spare = t->next;
        AU::MemoryMgr::Free(AuStreamPool(), t);
    }
}

// Gives the view back to the device and keeps a limited number of records for reuse. The caller
// must have read the record's next pointer already, as it is overwritten here or its memory is
// freed.
void CAuAutomaticStream::ReleaseTransfer(AuStreamTransfer* transfer)
{
    if (transfer->view)
        m_device->ReleaseView(transfer->view);
    if (m_spareCount < kSpareTransfers)
    {
        transfer->next = m_spare;
        m_spare = transfer;
        ++m_spareCount;
        return;
    }
    AU::MemoryMgr::Free(AuStreamPool(), transfer);
}

// Releases the buffers not handed out from the index-th of them on.
void CAuAutomaticStream::ReleaseBuffersFrom(u32 index)
{
    // The index counts from the first buffer not handed out: with four buffers, one handed out and
    // an index of 1, the first two stay and the last two go.
    AuStreamTransfer* keepLast = nullptr;
    AuStreamTransfer* t = m_first;
    for (u32 i = 0; i < m_handedOut + index && t; ++i)
    {
        keepLast = t;
        t = t->next;
    }
    while (t)
    {
        AuStreamTransfer* next = t->next;
        m_buffered -= LoopedBytes(t->position, t->size);
        ReleaseTransfer(t);
        --m_count;
        t = next;
    }
    // The last buffer kept becomes the tail, and its link is cut because it still points at a
    // released record.
    m_last = keepLast;
    if (keepLast)
        keepLast->next = nullptr;
    else
        m_first = nullptr;
}

void CAuAutomaticStream::CancelInFlight()
{
    for (AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
    {
        // Skipping transfers already cancelled keeps their bytes from being subtracted twice. The
        // records stay linked, and PopCompleted releases them once they are done.
        if (t->state != EAuTransferState::InFlight && t->state != EAuTransferState::OutOfOrder)
            continue;
        t->state = EAuTransferState::Cancelled;
        m_buffered -= LoopedBytes(t->position, t->size);
        m_device->CancelLowLevel(t);
    }
}

// Keeps the transfers in flight that continue the sequence from position (wrapping at the loop end), cancels the
// rest.
void CAuAutomaticStream::FlushFrom(i64 position)
{
    i64 expected = position;
    bool broken = false;
    for (AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
    {
        if (t->state == EAuTransferState::Cancelled)
            continue;
        // A transfer may run past the loop end, so its successor is expected at the loop start:
        // with a loop from 2048 to 10000, one ending at 12288 is followed by one at 2048.
        if (m_loopEnd && expected >= m_loopEnd)
            expected = m_loopStart;
        if (!broken && t->position == expected)
        {
            expected = EndOf(t);
            continue;
        }
        // After the first mismatch the later transfers go as well, even one whose position would
        // fit, because the client needs an unbroken sequence.
        broken = true;
        t->state = EAuTransferState::Cancelled;
        m_buffered -= LoopedBytes(t->position, t->size);
        m_device->CancelLowLevel(t);
    }
}

// Rebuilds the count from both lists, for use when the loop bounds change and the amounts added
// earlier no longer match what LoopedBytes returns. Buffers held by the client are left out.
void CAuAutomaticStream::RecomputeBuffered()
{
    m_buffered = 0;
    u32 index = 0;
    for (const AuStreamTransfer* t = m_first; t; t = t->next, ++index)
        if (index >= m_handedOut)
            m_buffered += LoopedBytes(t->position, t->size);
    for (const AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
        if (t->state != EAuTransferState::Cancelled)
            m_buffered += LoopedBytes(t->position, t->size);
}

void CAuAutomaticStream::AppendBuffer(AuStreamTransfer* transfer)
{
    transfer->next = nullptr;
    (m_last ? m_last->next : m_first) = transfer;
    m_last = transfer;
    ++m_count;
}

// Moves finished transfers from the head of the in-flight list to the buffers, in issue order.
void CAuAutomaticStream::PopCompleted()
{
    // Stops at the first unfinished transfer: if the second of three finishes first, it waits, and
    // both move once the first is done.
    while (m_inFlightFirst && m_inFlightFirst->done)
    {
        AuStreamTransfer* t = m_inFlightFirst;
        m_inFlightFirst = t->next;
        if (!m_inFlightFirst)
            m_inFlightLast = nullptr;
        const bool keep = t->state == EAuTransferState::OutOfOrder && !Has(kAuStreamToDestroy) && !m_error;
        if (keep)
        {
            // The byte count stays as it is, because these bytes were counted when the transfer
            // was issued.
            t->state = EAuTransferState::Completed;
            AppendBuffer(t);
            continue;
        }
        // A cancelled transfer was subtracted when it was cancelled; one dropped for another
        // reason is subtracted here.
        if (t->state != EAuTransferState::Cancelled)
            m_buffered -= LoopedBytes(t->position, t->size);
        ReleaseTransfer(t);
    }
}

void CAuAutomaticStream::EnterError()
{
    // The error is set first so that Reevaluate leaves the stream inactive. Buffers the client
    // holds stay valid until it releases them, and setting the event lets a waiting GetBuffer see
    // the error.
    m_error = 1;
    m_started = 0;
    ReleaseBuffersFrom(0);
    CancelInFlight();
    Reevaluate();
    m_event.Set();
}

void CAuAutomaticStream::Kill()
{
    const SAuStreamScope hold(m_device, m_lock);
    EnterError();
}

AuStreamTransfer* CAuAutomaticStream::PrepareTransfer(bool* needsIO, bool* joinsFill)
{
    const SAuStreamScope hold(m_device, m_lock);
    return PrepareLocked(needsIO, joinsFill, false);
}

// Chooses the next range to read, obtains a record and a view for it and queues it in flight. It
// returns null when nothing is to be read or no view can be had. With cacheOnly it also serves an
// inactive stream and does not record a lack of memory. The caller holds the lock.
AuStreamTransfer* CAuAutomaticStream::PrepareLocked(bool* needsIO, bool* joinsFill, bool cacheOnly)
{
    *needsIO = false;
    *joinsFill = false;
    if (!cacheOnly)
        m_starvedAt.store(0, std::memory_order_release);
    if (Has(kAuStreamToDestroy) || m_error || (!cacheOnly && !Has(kAuStreamActive)))
        return nullptr;
    // A device that is not deferred gets one transfer at a time from a stream.
    if (!m_device->IsDeferred() && m_inFlightFirst)
        return nullptr;
    i64 position = VirtualPosition();
    if (m_loopEnd && position >= m_loopEnd)
        position = m_loopStart;
    u32 size = m_transferSize;
    bool reachesEnd = false;
    // The last transfer is cut at the end of the file: at position 98304 of 100000 bytes, 1696 are
    // read. At or past the end the size is 0 and nothing is prepared.
    if (Has(kAuStreamFileOpen) && position + size >= m_desc->fileSize)
    {
        size = position >= m_desc->fileSize ? 0 : static_cast<u32>(m_desc->fileSize - position);
        reachesEnd = true;
    }
    if (Has(kAuStreamPinning))
    {
        // A pinning stream reads no further than its pinned size, counted from the start of the
        // file.
        const i64 pinned = static_cast<i64>(m_throughput);
        if (position + size > pinned)
            size = position >= pinned ? 0 : static_cast<u32>(pinned - position);
    }
    if (size == 0)
        return nullptr;
    // Read before asking for memory: memory given back after this starts a new epoch, and the stream another try.
    const u64 epoch = m_device->MemoryEpoch();
    AuStreamTransfer* t = m_spare;
    if (t)
    {
        m_spare = t->next;
        --m_spareCount;
    }
    else
    {
        t = static_cast<AuStreamTransfer*>(AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(AuStreamTransfer)));
        if (!t)
        {
            if (!cacheOnly)
                m_starvedAt.store(epoch, std::memory_order_release);
            return nullptr;
        }
    }
    *t = AuStreamTransfer{nullptr, nullptr, 0, EAuTransferState::InFlight, nullptr, this, position, size, nullptr,
                          nullptr, static_cast<u8>(reachesEnd ? 1 : 0), 0};
    bool fromCache = false;
    // The rest of a file or of a pinned range can be smaller than the usual minimum, which is
    // lowered so that it does not exceed the transfer itself.
    const u32 minimum = m_minTransfer < size ? m_minTransfer : size;
    if (!m_device->ProvideView(t, m_cacheId, minimum, m_alignment, cacheOnly, &fromCache, joinsFill))
    {
        // Cleared so that ReleaseTransfer recycles only the record and returns no view to the
        // device.
        t->view = nullptr;
        ReleaseTransfer(t);
        if (!cacheOnly)
            m_starvedAt.store(epoch, std::memory_order_release);
        return nullptr;
    }
    m_starvedAt.store(0, std::memory_order_release);
    (m_inFlightLast ? m_inFlightLast->next : m_inFlightFirst) = t;
    m_inFlightLast = t;
    m_device->TransferIssued();
    // Counted at issue rather than on completion, so that the Reevaluate below sees these bytes as
    // on their way and does not ask for them again.
    m_buffered += LoopedBytes(t->position, t->size);
    *needsIO = !fromCache;
    Reevaluate();
    Stamp();
    return t;
}

void CAuAutomaticStream::CompleteTransfer(AuStreamTransfer* transfer, AuResult result)
{
    // A client asleep on the event is woken after the lock is let go (woken under it, it would find the lock
    // taken). Until then the stream counts the wake as outstanding and cannot be freed, even if its client, seeing
    // the event set, destroys it at once; the I/O thread is told when the count falls, as it may have passed the
    // stream over meanwhile.
    CAuIODevice* const device = m_device;
    if (!CompleteLocked(transfer, result))
        return;
    m_event.WakeSleepers();
    // From this point the stream may be freed by another thread, so only the local device pointer
    // is used afterwards.
    m_wakesOutside.fetch_sub(1, std::memory_order_release);
    device->Wake();
    device->PayWake();
}

// Records the outcome under the lock and returns true only when the caller has a sleeper to wake
// after letting go. A null transfer means that none could be prepared.
bool CAuAutomaticStream::CompleteLocked(AuStreamTransfer* transfer, AuResult result)
{
    const SAuStreamScope hold(m_device, m_lock);
    if (!transfer)
    {
        // Nothing could be prepared. A stream that found no memory has not changed: re-evaluating it would wake the
        // I/O thread for nothing. Its waiting client learns that nothing is coming.
        if (Starved())
            m_event.Set();
        else
            Reevaluate();
        return false;
    }
    m_device->TransferEnded();
    transfer->done = 1;
    // The result of a cancelled transfer does not matter: its failure must not put the stream in
    // error.
    const bool failed = result != kAuSuccess && transfer->state != EAuTransferState::Cancelled;
    if (failed)
    {
        // Marked as cancelled and subtracted here, so that PopCompleted releases it without
        // keeping it or subtracting it again.
        transfer->state = EAuTransferState::Cancelled;
        m_buffered -= LoopedBytes(transfer->position, transfer->size);
    }
    else if (transfer->state == EAuTransferState::InFlight)
    {
        // Finished, but perhaps behind an earlier transfer; PopCompleted turns it into a buffer
        // when it reaches the head of the list.
        transfer->state = EAuTransferState::OutOfOrder;
    }
    PopCompleted();
    if (failed)
    {
        EnterError();
        return false;
    }
    Reevaluate();
    if (!m_event.Post())
        return false;
    // Raised while the lock is still held, so CanBeDestroyed cannot find the count at zero between
    // the post and the wake.
    m_wakesOutside.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Lets the client's own thread complete a transfer from cached data without waiting for the
// device. True means that a transfer completed, not that a buffer is ready: earlier ones still in
// flight hold it back, so callers look again.
bool CAuAutomaticStream::FillFromCacheNow()
{
    const SAuStreamScope hold(m_device, m_lock);
    bool needsIO = false;
    bool joinsFill = false;
    AuStreamTransfer* t = PrepareLocked(&needsIO, &joinsFill, true);
    if (!t)
        return false;
    // A view still being filled for another stream completes with that fill (which may have ended meanwhile).
    if (joinsFill)
        return false;
    CompleteTransfer(t, kAuSuccess);
    return true;
}

// Hands out the first ready buffer, which stays in the list until ReleaseBuffer. The read position
// moves past it and its bytes leave the count, so the stream may start reading ahead again.
AuResult CAuAutomaticStream::TakeBuffer(void** data, u32* size)
{
    AuStreamTransfer* next = m_first;
    for (u32 i = 0; i < m_handedOut && next; ++i)
        next = next->next;
    if (!next)
        return kAuNoDataReady;
    if (next->position != m_readPosition)
    {
        // The client read on past the loop end instead of going back to the loop start: the loop ends.
        m_loopEnd = 0;
        // The loop end has just changed, so these two subtract amounts that differ from those once
        // added; RecomputeBuffered then puts the count right.
        ReleaseBuffersFrom(0);
        CancelInFlight();
        RecomputeBuffered();
        Reevaluate();
        return kAuNoDataReady;
    }
    ++m_handedOut;
    m_readPosition = EndOf(next);
    m_buffered -= LoopedBytes(next->position, next->size);
    *data = next->view->data + next->offset;
    *size = next->size;
    Reevaluate();
    return kAuDataReady;
}

// Returns the next buffer, trying the cache if none is ready and, if asked, waiting while more can
// still come. The lock is taken afresh on each pass, and the error state is checked again after
// each wait.
AuResult CAuAutomaticStream::GetBuffer(void** data, u32* size, bool wait)
{
    *data = nullptr;
    *size = 0;
    for (;;)
    {
        const SAuStreamScope hold(m_device, m_lock);
        if (m_error)
            return kAuFail;
        AuResult result = TakeBuffer(data, size);
        if (result != kAuDataReady && Has(kAuStreamFileOpen) && FillFromCacheNow())
            result = TakeBuffer(data, size);
        // Without a pending request, a transfer in flight or buffered bytes there is nothing to
        // wait for, so the result is returned even if the caller asked to wait.
        const bool more = !m_error && (Has(kAuStreamSignalled) || m_inFlightFirst || m_buffered > 0);
        if (result != kAuDataReady && wait && more)
        {
            // Nothing in flight and the next transfer found no memory, none given back since, or the device has
            // none left (its thread then serves no automatic stream, so this one's turn comes only with memory):
            // waiting could last forever (the memory may be held by buffers this client reads only later).
            if (!m_inFlightFirst && (StarvedAt(m_device->MemoryEpoch()) || m_device->OutOfMemory()))
                return kAuInsufficientMemory;
            // Reset while the lock is held: a completion needs the lock, so it can only set the
            // event after this and its wake is not lost.
            m_event.Reset();
            m_lock.Leave();
            // The device may run out of memory for another stream while this one waits with nothing in flight:
            // the wait looks again now and then.
            m_event.WaitFor(kRecheckInterval);
            // Takes back the level given up for the wait, which the scope's destructor will
            // release.
            m_lock.Enter();
            continue;
        }
        if (m_error)
            return kAuFail;
        // This also applies to a successful take: the buffer that reaches the end of the file is
        // returned with its data and size set, but with kAuNoMoreData. Later calls give the same
        // result with size 0.
        if (Has(kAuStreamEndOfFile) && m_readPosition >= m_desc->fileSize)
            return kAuNoMoreData;
        return result;
    }
}

AuResult CAuAutomaticStream::ReleaseBuffer()
{
    const SAuStreamScope hold(m_device, m_lock);
    if (m_handedOut == 0)
        return kAuFail;
    // Buffers are released in the order they were handed out, whichever one the client has
    // finished with.
    AuStreamTransfer* t = m_first;
    m_first = t->next;
    if (!m_first)
        m_last = nullptr;
    --m_count;
    --m_handedOut;
    ReleaseTransfer(t);
    Reevaluate();
    return kAuSuccess;
}

// Marks the stream and drops what it can at once. Transfers in flight are only cancelled, so the
// object has to live on until CanBeDestroyed agrees.
void CAuAutomaticStream::Destroy()
{
    const SAuStreamScope hold(m_device, m_lock);
    SetFlag(kAuStreamToDestroy, true);
    // Cleared first so that the release below also covers the buffers the client still holds.
    m_handedOut = 0;
    ReleaseBuffersFrom(0);
    CancelInFlight();
    // The buffers held by the client were subtracted when they were taken and again just now, so
    // the unsigned count may have wrapped.
    m_buffered = 0;
    Reevaluate();
}

void CAuAutomaticStream::GetHeuristics(AuAutoStreamHeuristics* heuristics)
{
    const SAuStreamScope hold(m_device, m_lock);
    *heuristics = AuAutoStreamHeuristics{m_throughput.load(), m_loopStart, m_loopEnd, m_minBuffers,
                                         static_cast<u8>(Priority())};
}

// Keeps the buffers not handed out, then the transfers in flight, as long as they continue the sequence from the
// read position (wrapping at the loop end); drops the rest.
void CAuAutomaticStream::Refilter()
{
    i64 expected = m_readPosition;
    u32 index = 0;
    AuStreamTransfer* t = m_first;
    for (u32 i = 0; i < m_handedOut && t; ++i)
        t = t->next;
    for (; t; t = t->next, ++index)
    {
        if (m_loopEnd && expected >= m_loopEnd)
            expected = m_loopStart;
        if (t->position != expected)
            break;
        expected = EndOf(t);
    }
    if (t)
    {
        // A gap among the ready buffers makes what follows useless, including the transfers in
        // flight, which were issued after them.
        ReleaseBuffersFrom(index);
        CancelInFlight();
        return;
    }
    // The ready buffers all fit, so the check carries on into the transfers in flight from where
    // the buffers end.
    FlushFrom(expected);
}

AuResult CAuAutomaticStream::SetHeuristics(const AuAutoStreamHeuristics& heuristics)
{
    // Checked before anything is changed, so a refused call leaves the stream as it was.
    if (heuristics.priority > 100)
        return kAuInvalidParameter;
    const SAuStreamScope hold(m_device, m_lock);
    SetPriorityValue(static_cast<i8>(heuristics.priority));
    m_throughput = heuristics.throughput < 1.0f ? 1.0f : heuristics.throughput;
    m_minBuffers = heuristics.minBuffers ? heuristics.minBuffers : 1;
    u32 loopEnd = heuristics.loopEnd;
    if (Has(kAuStreamFileOpen) && loopEnd > m_desc->fileSize)
        loopEnd = static_cast<u32>(m_desc->fileSize);
    const u32 loopStart = RoundDown(heuristics.loopStart, m_blockSize);
    if (loopStart != m_loopStart || loopEnd != m_loopEnd)
    {
        m_loopStart = loopStart;
        m_loopEnd = loopEnd;
        // Has to run before Refilter, whose subtractions already use the new loop end.
        RecomputeBuffered();
        Refilter();
    }
    Reevaluate();
    return kAuSuccess;
}

AuResult CAuAutomaticStream::SetMinimalBufferSize(u32 bytes)
{
    const SAuStreamScope hold(m_device, m_lock);
    const u32 before = m_minTransfer;
    const AuAutoStreamBufferSettings settings{0, bytes, 0};
    const AuResult result = ApplyBufferSettings(&settings);
    if (result != kAuSuccess)
    {
        // A size that cannot be met puts the whole stream in error, not just this call.
        EnterError();
        return result;
    }
    if (m_minTransfer > before)
    {
        // Buffers smaller than the new minimum go, with everything after them.
        u32 index = 0;
        AuStreamTransfer* t = m_first;
        for (u32 i = 0; i < m_handedOut && t; ++i)
            t = t->next;
        // With a new minimum of 8192 and ready buffers of 16384, 4096 and 16384 bytes, the first
        // stays and the other two go. Everything in flight goes too, so that reading resumes right
        // after the last buffer kept.
        while (t && t->size >= m_minTransfer)
        {
            t = t->next;
            ++index;
        }
        if (t)
        {
            ReleaseBuffersFrom(index);
            CancelInFlight();
        }
        Reevaluate();
    }
    return kAuSuccess;
}

AuResult CAuAutomaticStream::QueryBufferingStatus(u32* bytes)
{
    const SAuStreamScope hold(m_device, m_lock);
    *bytes = 0;
    if (m_error)
        return kAuFail;
    if (!Has(kAuStreamFileOpen))
        return kAuNoDataReady;
    // Counts whole buffers, including bytes past the loop end that m_buffered leaves out.
    auto count = [&] {
        u32 ready = 0;
        AuStreamTransfer* t = m_first;
        for (u32 i = 0; i < m_handedOut && t; ++i)
            t = t->next;
        for (; t; t = t->next)
            ready += t->size;
        return ready;
    };
    *bytes = count();
    if ((Has(kAuStreamSignalled) || m_buffered > *bytes) && FillFromCacheNow())
        *bytes = count();
    // Lack of memory on the device is reported like the end of the data, as in both cases a caller
    // polling for more could wait in vain.
    if (*bytes == 0 && ((Has(kAuStreamEndOfFile) && !m_inFlightFirst) || m_device->OutOfMemory()))
        return kAuNoMoreData;
    return *bytes > 0 ? kAuDataReady : kAuNoDataReady;
}

u32 CAuAutomaticStream::GetNominalBuffering()
{
    const SAuStreamScope hold(m_device, m_lock);
    return TargetBuffering();
}

AuResult CAuAutomaticStream::Start()
{
    const SAuStreamScope hold(m_device, m_lock);
    if (!m_started)
    {
        m_started = 1;
        m_startedOnce = 1;
        Reevaluate();
        Stamp();
        // While the device is marked as out of memory its thread serves no automatic streams, so
        // starting one clears the mark for another try.
        m_device->ClearOutOfMemory();
    }
    return m_error ? kAuFail : kAuSuccess;
}

AuResult CAuAutomaticStream::Stop()
{
    const SAuStreamScope hold(m_device, m_lock);
    // The read position and the buffers held by the client are kept, so a later Start reads on
    // from where the client had got to.
    m_started = 0;
    ReleaseBuffersFrom(0);
    CancelInFlight();
    Reevaluate();
    return kAuSuccess;
}

u64 CAuAutomaticStream::GetPosition(bool* endOfFile)
{
    const SAuStreamScope hold(m_device, m_lock);
    // Reports the start of the oldest buffer the client still holds: with two 4096-byte buffers
    // taken from the start of the file, the position is 0 although the read position is 8192.
    const i64 position = m_handedOut ? m_first->position : m_readPosition;
    if (endOfFile)
        *endOfFile = position >= m_desc->fileSize;
    return static_cast<u64>(position);
}

AuResult CAuAutomaticStream::SetPosition(i64 offset, u32 origin, i64* moved)
{
    const SAuStreamScope hold(m_device, m_lock);
    i64 base = 0;
    // Origin 1 counts from the current position, 2 from the end of the file and 0 from its start.
    if (origin == 1)
        base = static_cast<i64>(GetPosition(nullptr));
    else if (origin == 2)
        base = m_desc->fileSize;
    else if (origin != 0)
        return kAuInvalidParameter;
    i64 target = base + offset;
    if (target < 0)
        return kAuInvalidParameter;
    // Rounded down to a block: from 8192, a move of 3000 aims at 11192, lands on 10240 with blocks
    // of 2048, and reports 2048 as moved.
    target -= target % m_blockSize;
    if (moved)
        *moved = origin == 0 ? target : target - base;
    m_readPosition = target;
    // Data already read ahead is kept if it continues from the new position, so going back to the
    // loop start after a loop costs no new reads.
    Refilter();
    Reevaluate();
    return kAuSuccess;
}

void CAuAutomaticStream::RestartIfStartedBefore()
{
    const SAuStreamScope hold(m_device, m_lock);
    if (m_startedOnce)
    {
        // Start does nothing for a stream marked as started, so the mark is cleared to make it
        // evaluate and stamp the stream again.
        m_started = 0;
        Start();
    }
}

// Gives up the data needed last. All transfers in flight go, whatever the amount asked for, then
// ready buffers from the end until enough is freed. The total may exceed the request, or fall
// short when only buffers held by the client remain.
u32 CAuAutomaticStream::ReleaseFromEnd(u32 bytes)
{
    u32 freed = 0;
    for (AuStreamTransfer* t = m_inFlightFirst; t; t = t->next)
        if (t->state != EAuTransferState::Cancelled)
            freed += t->size;
    CancelInFlight();
    while (freed < bytes && m_count > m_handedOut)
    {
        freed += m_last->size;
        // This index selects just the last buffer: with four buffers and one handed out it is 2.
        // Removing from the end leaves the others in sequence.
        ReleaseBuffersFrom(m_count - m_handedOut - 1);
    }
    return freed;
}

u32 CAuAutomaticStream::StopCaching(u32 bytes)
{
    const SAuStreamScope hold(m_device, m_lock);
    const u32 freed = ReleaseFromEnd(bytes);
    // Stopped so that the stream does not fill up again at once. m_startedOnce is untouched, so
    // RestartIfStartedBefore can bring it back.
    m_started = 0;
    Reevaluate();
    return freed;
}

void CAuAutomaticStream::SetPriority(u8 priority)
{
    // A value above 100 is ignored silently, whereas SetHeuristics reports it as an error.
    if (priority <= 100)
        SetPriorityValue(static_cast<i8>(priority));
}
} // namespace NZyrEngine
