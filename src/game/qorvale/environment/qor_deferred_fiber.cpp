// The deferred-event fiber: the copy-out of each record, the queue's compaction, and draining it on finish.
#include "game/qorvale/environment/qor_common.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kLocalRecordBytes = 1024;

// Copies a record of size bytes (at least 32, as every record is) in whole 32-byte blocks, the last one overlapping
// the one before it: fixed-size copies the compiler turns into a few vector moves, no library call.
inline void CopyRecord(u8* out, const u8* in, u64 size)
{
    constexpr u64 kBlock = 32;
    static_assert(SQorDeferredEventQueue::kHeaderBytes >= kBlock);
    u64 at = 0;
    for (; at + kBlock <= size; at += kBlock)
        std::memcpy(out + at, in + at, kBlock);
    if (at != size)
        std::memcpy(out + size - kBlock, in + size - kBlock, kBlock);
}
} // namespace

namespace
{
// Runs the record at copy (its trampoline: the common one directly, any other through its pointer).
inline void RunRecord(const u8* copy)
{
    using Runner = u64 (*)(const u8*);
    Runner runner = nullptr;
    std::memcpy(&runner, copy + 8, sizeof(runner));
    if (runner == &PerformDeferredEvent)
        (void)PerformDeferredEvent(copy);
    else
        runner(copy);
}

// A record too large for the stack runs from a heap copy; false (nothing run) when none can be had.
[[gnu::noinline]] bool RunFromHeap(const u8* record, u64 size)
{
    CAllocator* heap = GetStandardAllocator(0);
    u8* copy = heap != nullptr ? static_cast<u8*>(heap->Allocate(size)) : nullptr;
    if (copy == nullptr)
        return false;
    CopyRecord(copy, record, size);
    RunRecord(copy);
    heap->Free(copy);
    return true;
}
} // namespace

bool CQorCommon::PerformNextDeferredEvent()
{
    SQorDeferredEventQueue* queue = GetDeferredEventQueue();
    const u64 held = queue->Pending();
    u64 size = 0;
    if (held >= 16)
        std::memcpy(&size, queue->bytes.Data() + queue->readOffset, 8);
    if (held == 0 || size < SQorDeferredEventQueue::kHeaderBytes || size > held)
    {
        // Nothing, or bytes that do not form a record: the queue is emptied.
        queue->bytes.Clear();
        queue->readOffset = 0;
        return false;
    }
    // The record runs from a copy: its runner may append records, which can move the queue's bytes.
    queue->flags |= SQorDeferredEventQueue::kFlagDraining;
    const u8* record = queue->bytes.Data() + queue->readOffset;
    if (size <= kLocalRecordBytes)
    {
        alignas(16) u8 local[kLocalRecordBytes];
        CopyRecord(local, record, size);
        RunRecord(local);
    }
    else if (!RunFromHeap(record, size))
    {
        queue->flags &= ~SQorDeferredEventQueue::kFlagDraining;
        return false;
    }
    // The runner may have appended records: keep what follows this one. The taken bytes go when nothing is left;
    // otherwise an append that would grow the buffer reclaims them first (AppendDeferredEvent), so a drain itself
    // never moves the records that wait.
    queue->readOffset += size;
    if (queue->readOffset >= queue->bytes.Count())
    {
        queue->bytes.Clear();
        queue->readOffset = 0;
    }
    queue->flags &= ~SQorDeferredEventQueue::kFlagDraining;
    return true;
}

void CQorCommon::YieldIfDeferred(bool force)
{
    if (CFiber::GetCurrent() == &deferredFiber)
        CFiber::Yield(force);
}

void CQorCommon::CDeferredEventFiber::Run()
{
    while (m_running != 0)
        CFiber::Yield(!m_owner->PerformNextDeferredEvent());
}

void CQorCommon::CDeferredEventFiber::Flush()
{
    for (;;)
    {
        const SQorDeferredEventQueue* queue = m_owner->GetDeferredEventQueue();
        const bool draining = (queue->flags & SQorDeferredEventQueue::kFlagDraining) != 0;
        if (queue->Pending() == 0 && !draining)
            return;
        if (GetOsFiber() != nullptr && !IsFinished())
        {
            const u64 before = queue->Pending();
            Resume();
            // Progress, or a record still in flight on the fiber: go on resuming it.
            if (queue->Pending() != before || (queue->flags & SQorDeferredEventQueue::kFlagDraining) != 0)
                continue;
        }
        else if (draining)
            return; // a record left in flight by a fiber that is gone cannot be completed
        // A fiber that cannot run (none, finished, or yields disabled here) leaves the records to this thread.
        if (!m_owner->PerformNextDeferredEvent())
            return;
    }
}

void CQorCommon::CDeferredEventFiber::Finish()
{
    Flush();
    m_running = 0;
    CFiber::Finish();
}
} // namespace NZyrEngine
