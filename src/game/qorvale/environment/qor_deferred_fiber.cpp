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
    queue->flags |= SQorDeferredEventQueue::kFlagDraining;
    alignas(16) u8 local[kLocalRecordBytes];
    CAllocator* heap = size > kLocalRecordBytes ? GetStandardAllocator(0) : nullptr;
    u8* copy = heap != nullptr ? static_cast<u8*>(heap->Allocate(size)) : local;
    if (copy == nullptr)
    {
        queue->flags &= ~SQorDeferredEventQueue::kFlagDraining;
        return false;
    }
    std::memcpy(copy, queue->bytes.Data() + queue->readOffset, size);
    using Runner = u64 (*)(const u8*);
    Runner runner = nullptr;
    std::memcpy(&runner, copy + 8, sizeof(runner));
    runner(copy);
    // The runner may have appended records: keep what follows this one. The taken bytes go when nothing is left,
    // or in one move once they outweigh the rest, so a long drain moves each byte at most about once.
    queue->readOffset += size;
    if (queue->readOffset >= queue->bytes.Count())
    {
        queue->bytes.Clear();
        queue->readOffset = 0;
    }
    else if (queue->readOffset > queue->Pending())
    {
        queue->bytes.RemoveAt(0, queue->readOffset);
        queue->readOffset = 0;
    }
    if (heap != nullptr)
        heap->Free(copy);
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
