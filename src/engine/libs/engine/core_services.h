// The process-wide services that the engine's Init creates for everyone else,
// and the sizes it creates them with.
#pragma once

#include "base/types.h"
#include "os/sync.h"
#include "os/task_queue.h"

#include <atomic>

namespace NZyrEngine
{
class CArchive;
class CStreamingIOProcessor;
class CTaskScheduler;

// Size classes of the physics fast heap (2^6 to 2^14 bytes) and of the JSON fast heap (2^5 to 2^10 bytes).
constexpr u64 kPhysicsHeapSmallestShift = 6;
constexpr u64 kPhysicsHeapLargestShift = 14;
constexpr u32 kPhysicsHeapBinCount = 9;
constexpr u64 kJsonHeapSmallestShift = 5;
constexpr u64 kJsonHeapLargestShift = 10;
constexpr u32 kJsonHeapBinCount = 6;

// The sizes with which Init builds the core services. The program always runs
// with kEngineCapacities; a test may install smaller ones, so that it neither
// reserves nor touches the hundreds of megabytes the program sets up.
struct SEngineCapacities
{
    // Task kernel: slots of each global queue and of the parking queue, task records per thread, sync counters.
    u32 taskSlotsPerQueue;
    u32 taskRecordsPerThread;
    u32 taskParkingSlots;
    u32 taskSyncCounters;
    // Entries of the "Heap Manager Deferred Frees" and "Physics Deferred Deletes" queues.
    u32 heapDeferredFrees;
    u32 physicsDeferredDeletes;
    // Bytes of "System.IO Heap", "SysPaged.Physics Heap" and "SysPaged.JSON Heap".
    u64 ioHeapBytes;
    u64 physicsHeapBytes;
    u64 jsonHeapBytes;
    // Blocks of each size class of the physics and JSON fast heaps, smallest class first.
    u64 physicsHeapBlocks[kPhysicsHeapBinCount];
    u64 jsonHeapBlocks[kJsonHeapBinCount];
};

// The program's sizes.
extern const SEngineCapacities kEngineCapacities;
// The sizes Init uses: an installed override, else kEngineCapacities.
const SEngineCapacities& GetEngineCapacities();
// Installs capacities (kept by pointer) for later Inits; null returns to kEngineCapacities.
void SetEngineCapacities(const SEngineCapacities* capacities);

// The resource loader's lock object: a spin lock and an observer pointer.
struct SResourceLoaderLock
{
    // A lock whose word comes from allocator (null word when that fails); no observer.
    explicit SResourceLoaderLock(CAllocator* allocator) : lock(allocator) {}

    CSpinLock lock;
    void* observer = nullptr;
};

// The process's resource loader lock object, null when none exists.
SResourceLoaderLock* GetResourceLoaderLock();
// Publishes lock (null withdraws it).
void SetResourceLoaderLock(SResourceLoaderLock* lock);

// The process-wide current archive table (the engine's own archive while the engine runs), null when none.
CArchive* GetProcessArchive();
// Publishes archive as the process-wide current archive table (null withdraws it).
void SetProcessArchive(CArchive* archive);

// The process's streaming I/O processor, null when none exists.
CStreamingIOProcessor* GetStreamingProcessor();
// Publishes processor (null withdraws it).
void SetStreamingProcessor(CStreamingIOProcessor* processor);

// A named queue of deferred work that any thread may push to and its owner
// runs later: a bounded lock-free FIFO of 64-byte slots (each item is a task
// description run on the draining thread), with a synchronisation counter from
// the task scheduler for whoever waits for the queued work.
class CEngineDeferredQueue
{
public:
    // A queue without slots; name is kept by pointer.
    explicit CEngineDeferredQueue(const char* name) : m_name(name) {}
    // Frees the slots (Release).
    ~CEngineDeferredQueue();
    CEngineDeferredQueue(const CEngineDeferredQueue&) = delete;
    CEngineDeferredQueue& operator=(const CEngineDeferredQueue&) = delete;

    // Takes entries 64-byte slots from the current allocator and a sync counter from scheduler; false, with
    // nothing kept, when either cannot be had.
    bool Init(u32 entries, CTaskScheduler* scheduler);
    // Queues an item; 1 when queued, 0 when every slot is taken.
    int Push(const STaskDesc& item) { return m_queue.Push(item); }
    // Runs every queued item on the calling thread, oldest first; the number run.
    u64 RunPending();
    // Runs what is still queued, frees the slots and returns the sync counter to its scheduler.
    void Release();

    // The queue's name.
    const char* GetName() const { return m_name; }
    // Slots of the queue, 0 before Init and after Release.
    u32 GetCapacity() const { return m_queue.GetCapacity(); }
    // Items queued now.
    i64 GetCount() const { return m_queue.GetCount(); }
    // The sync counter, null before Init and after Release.
    std::atomic<u64>* GetSyncCounter() const { return m_counter; }

private:
    const char* m_name;
    CTaskQueue m_queue;
    std::atomic<u64>* m_counter = nullptr;
    CTaskScheduler* m_scheduler = nullptr;
};

// The process's "Heap Manager Deferred Frees" queue, null when none exists.
CEngineDeferredQueue* GetHeapDeferredFrees();
// Publishes queue (null withdraws it).
void SetHeapDeferredFrees(CEngineDeferredQueue* queue);
// The process's "Physics Deferred Deletes" queue, null when none exists.
CEngineDeferredQueue* GetPhysicsDeferredDeletes();
// Publishes queue (null withdraws it).
void SetPhysicsDeferredDeletes(CEngineDeferredQueue* queue);
} // namespace NZyrEngine
