#include "physics/deferred_list.h"

#include "containers/shared_registry.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "os/thread.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSpinsBeforeYield = 64;
} // namespace

static_assert(sizeof(SPhConstraintNotification) + sizeof(SRingBufferFence*) <= CPhDeferredList::kCopyBytes);

CPhDeferredList::CPhDeferredList()
{
    // Without cells every push falls back to the lock; nothing is lost.
    (void)m_queue.Reset(kQueueCells, GetCurrentAllocator());
}

u8* CPhDeferredList::MakeCopy(const SPhConstraintNotification& item, SRingBufferFence** fence)
{
    CRingBuffer* ring = GetSharedThreadRingBuffer();
    if (ring == nullptr)
        return nullptr;
    SRingBufferFence* made = ring->AllocFence();
    if (made == nullptr)
        return nullptr;
    u8* copy = static_cast<u8*>(ring->Allocate(kCopyBytes, 16));
    if (copy == nullptr)
    {
        ReleaseRingFence(made);
        return nullptr;
    }
    std::memcpy(copy, &item, sizeof(item));
    std::memcpy(copy + sizeof(item), &made, sizeof(made));
    *fence = made;
    return copy;
}

SRingBufferFence* CPhDeferredList::FenceOf(const u8* copy)
{
    SRingBufferFence* fence = nullptr;
    std::memcpy(&fence, copy + sizeof(SPhConstraintNotification), sizeof(fence));
    return fence;
}

void CPhDeferredList::Push(const SPhConstraintNotification& item)
{
    u8* copy = nullptr;
    SRingBufferFence* fence = nullptr;
    bool copyTried = false;
    u32 round = 0;
    while (!TryLock())
    {
        if (!copyTried)
        {
            copyTried = true;
            copy = MakeCopy(item, &fence);
        }
        // Handed over: the holder's drain or the next push that takes the lock processes it.
        if (copy != nullptr && m_queue.Push(copy))
            return;
        // Short spins first; then the time slice goes to the holder, which may be waiting for a core.
        if (++round < kSpinsBeforeYield)
            __builtin_ia32_pause();
        else
            CSysThread::YieldSlice();
    }
    m_callback(this, item);
    Drain();
    Unlock();
    // A copy that was never enqueued served nobody; its block goes back to the ring.
    if (copy != nullptr)
        ReleaseRingFence(fence);
}

void CPhDeferredList::Drain()
{
    void* value = nullptr;
    while (m_queue.Pop(&value))
    {
        const u8* copy = static_cast<const u8*>(value);
        SPhConstraintNotification item;
        std::memcpy(&item, copy, sizeof(item));
        SRingBufferFence* fence = FenceOf(copy);
        m_callback(this, item);
        ReleaseRingFence(fence);
    }
}

void CPhDeferredList::Release()
{
    // Queued copies are not processed, but their fences are dropped so that their rings reclaim the blocks.
    void* value = nullptr;
    while (m_queue.Pop(&value))
        ReleaseRingFence(FenceOf(static_cast<const u8*>(value)));
    m_queue.Release();
    items.Free();
}

void CPhDeferredList::Append(CPhDeferredList* list, const SPhConstraintNotification& item)
{
    // A failed growth loses only this item; the array stays whole.
    (void)list->items.Add(item);
}
} // namespace NZyrEngine
