/*
 * Keeps the process-wide service pointers in atomics and implements the queue of deferred work.
 * Each setter stores with release order and each getter loads with acquire order, so a thread that
 * sees a pointer also sees what was written to the object before it was published. The slots own
 * nothing: replacing or withdrawing a pointer leaves the old object for its creator to destroy.
 * The queue pairs task slots with a scheduler's sync counter, and Init and the destructor both go
 * through Release, which runs waiting items first.
 */
#include "engine/core_services.h"

#include "os/task_kernel.h"

namespace NZyrEngine
{
namespace
{
std::atomic<const SEngineCapacities*> g_capacities{nullptr};
std::atomic<SResourceLoaderLock*> g_resourceLoaderLock{nullptr};
std::atomic<CArchive*> g_processArchive{nullptr};
std::atomic<CStreamingIOProcessor*> g_streamingProcessor{nullptr};
std::atomic<CEngineDeferredQueue*> g_heapDeferredFrees{nullptr};
std::atomic<CEngineDeferredQueue*> g_physicsDeferredDeletes{nullptr};
} // namespace

// Values are positional and must follow the member order of SEngineCapacities. Block counts must
// fit their heap: the JSON classes need 120000*32 + 64000*64 + 16000*128 + 4096*256 + 2048*512 +
// 1024*1024 = 13129728 bytes of 56623104.
const SEngineCapacities kEngineCapacities = {
    100000,
    10000,
    100000,
    50000,
    4096,
    1024,
    10485760,
    524288000,
    56623104,
    {12000, 12000, 14000, 14000, 8000, 5000, 3000, 4000, 2000},
    {120000, 64000, 16000, 4096, 2048, 1024},
};

const SEngineCapacities& GetEngineCapacities()
{
    const SEngineCapacities* installed = g_capacities.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : kEngineCapacities;
}

void SetEngineCapacities(const SEngineCapacities* capacities)
{
    g_capacities.store(capacities, std::memory_order_release);
}

SResourceLoaderLock* GetResourceLoaderLock()
{
    return g_resourceLoaderLock.load(std::memory_order_acquire);
}

void SetResourceLoaderLock(SResourceLoaderLock* lock)
{
    g_resourceLoaderLock.store(lock, std::memory_order_release);
}

CArchive* GetProcessArchive()
{
    return g_processArchive.load(std::memory_order_acquire);
}

void SetProcessArchive(CArchive* archive)
{
    g_processArchive.store(archive, std::memory_order_release);
}

CStreamingIOProcessor* GetStreamingProcessor()
{
    return g_streamingProcessor.load(std::memory_order_acquire);
}

void SetStreamingProcessor(CStreamingIOProcessor* processor)
{
    g_streamingProcessor.store(processor, std::memory_order_release);
}

CEngineDeferredQueue::~CEngineDeferredQueue()
{
    Release();
}

bool CEngineDeferredQueue::Init(u32 entries, CTaskScheduler* scheduler)
{
    // A repeated Init first finishes the old work and returns the old counter, before the members
    // are overwritten.
    Release();
    std::atomic<u64>* counter = scheduler != nullptr ? scheduler->AllocSyncCounter() : nullptr;
    if (counter == nullptr)
        return false;
    if (!m_queue.Init(entries))
    {
        // Release has already nulled the members, so returning the counter here leaves nothing
        // held after a failure.
        scheduler->FreeSyncCounter(counter);
        return false;
    }
    m_counter = counter;
    m_scheduler = scheduler;
    return true;
}

u64 CEngineDeferredQueue::RunPending()
{
    u64 ran = 0;
    STaskDesc item;
    // Runs until the queue is empty, so items pushed by a running item are drained in this same
    // call.
    while (m_queue.Pop(&item) != 0)
    {
        // An item without an entry is still removed and counted.
        if (item.entry != nullptr)
            item.entry(GetThreadTaskKernel(), &item);
        ++ran;
    }
    return ran;
}

void CEngineDeferredQueue::Release()
{
    // Queued items are run rather than dropped: a deferred free or delete that never ran would be lost.
    RunPending();
    m_queue.Free();
    // The counter goes back to the scheduler that gave it, which must therefore outlive this call.
    if (m_scheduler != nullptr && m_counter != nullptr)
        m_scheduler->FreeSyncCounter(m_counter);
    m_counter = nullptr;
    m_scheduler = nullptr;
}

CEngineDeferredQueue* GetHeapDeferredFrees()
{
    return g_heapDeferredFrees.load(std::memory_order_acquire);
}

void SetHeapDeferredFrees(CEngineDeferredQueue* queue)
{
    g_heapDeferredFrees.store(queue, std::memory_order_release);
}

CEngineDeferredQueue* GetPhysicsDeferredDeletes()
{
    return g_physicsDeferredDeletes.load(std::memory_order_acquire);
}

void SetPhysicsDeferredDeletes(CEngineDeferredQueue* queue)
{
    g_physicsDeferredDeletes.store(queue, std::memory_order_release);
}
} // namespace NZyrEngine
