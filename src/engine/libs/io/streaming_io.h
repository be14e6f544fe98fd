#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "containers/array.h"
#include "os/sync.h"
#include "os/task_counter.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class CTaskScheduler;
class CStreamingIOThread;
struct SStreamedFileState;

// Request lanes: a request's priority names its lane, 0 to 3.
constexpr u32 kStreamingLaneCount = 4;
// Nodes of each request queue; one is kept back, so a queue holds at most 255 requests.
constexpr u32 kStreamingQueueNodes = 256;
// Bytes of a request's path, terminator included.
constexpr u64 kStreamingPathCapacity = 512;
// The file handle of a request whose file the processor opens by path.
constexpr u64 kStreamingNoHandle = ~0ull;
// Bytes of one decode window of a streamed compressed file (128 KiB).
constexpr u64 kStreamingWindowSize = 0x20000;
// Pool sizes: compressed-file states, decode-task records, read buffers and decode windows.
constexpr u32 kStreamingFileStateCount = 32;
constexpr u32 kStreamingChunkTaskCount = 32;
constexpr u32 kStreamingReadBufferCount = 8;
constexpr u32 kStreamingDecodeWindowCount = 32;
// Global task-kernel queue that decode tasks go to (workers only).
constexpr u32 kStreamingDecodeQueue = 3;

// File-info mode of a "COMPRESS" file; any other value reads the bytes as they are.
constexpr u32 kStreamingModeCompressed = 0;
constexpr u32 kStreamingModeRaw = 1;

// Final statuses of a target; 0 while the request is pending.
constexpr u64 kStreamingStatusPending = 0;
constexpr u64 kStreamingStatusDone = 2;
constexpr u64 kStreamingStatusNotFound = 3;
constexpr u64 kStreamingStatusOpenFailed = 4;
constexpr u64 kStreamingStatusReadFailed = 5;
constexpr u64 kStreamingStatusSizeFailed = 7;
constexpr u64 kStreamingStatusDecodeFailed = 8;

// The name the I/O thread reports; Linux keeps its first 15 characters ("Streaming IO Th").
inline constexpr const char* kStreamingThreadName = "Streaming IO Thread";

// What a request reads.
struct SStreamingFileInfo
{
    // An open OS file handle, or kStreamingNoHandle to open path.
    u64 handle;
    char path[kStreamingPathCapacity];
    // kStreamingModeCompressed, or non-zero for a raw read.
    u32 mode;
    // Raw reads: file offset in bytes of the first byte read.
    u64 offset;
    // Bytes to read; 0 reads to the end of a file the processor opens.
    u64 size;

    // Fills the fields; the path is copied up to its terminator and zero-filled behind it. A path that does not
    // fit in 511 characters fails (the info is then left cleared).
    static ErrCode Init(SStreamingFileInfo* info, const char* path, u64 handle, u32 mode, u64 offset, u64 size);
};

// Where a request's bytes go and how it ended.
struct SStreamingTarget
{
    // kStreamingStatusPending until the request ends, then its final status.
    u64 status;
    void* owner;
    u64 index;
    // Allocates the destination when none is given (the I/O allocator when null).
    CAllocator* allocator;
    // Alignment in bytes of that allocation (16 when 0).
    u64 alignment;
    // Null: the processor allocates it with AllocateAligned, and its owner frees it with FreeAligned.
    void* destination;
    // Bytes the destination holds; set by the processor when it allocates.
    u64 destinationSize;
    // Carried for the owner.
    u32 flags;

    // Sets status 0 and the given fields (size: the destination's bytes, alignment in bytes).
    static void Init(SStreamingTarget* target, void* owner, u64 index, CAllocator* allocator, void* destination,
                     u64 size, u64 alignment, u32 flags);
};

// A request's callbacks, given a pointer to its target.
using StreamingCallbackFn = void (*)(SStreamingTarget* target);

// One request, copied by value through the queues.
struct SStreamingRequest
{
    SStreamingFileInfo fileInfo;
    SStreamingTarget target;
    // Called by DispatchCompleted; may be null.
    StreamingCallbackFn mainThreadCallback;
    // Called on the thread that finishes the request; may be null.
    StreamingCallbackFn ioCallback;
    i32 priority;

    // Handle kStreamingNoHandle, empty path, alignment 16, all else zero.
    void Clear();
};

// A bounded lock-free FIFO of requests over a ring of 64-byte aligned nodes
// taken once: each node's sequence number says whether the push or the pop
// of a position may use it, and producers and consumers claim positions with
// one compare-and-swap each. One node is kept back, so it holds 255 requests.
class CStreamingRequestQueue
{
public:
    CStreamingRequestQueue() = default;
    ~CStreamingRequestQueue() { Free(); }
    CStreamingRequestQueue(const CStreamingRequestQueue&) = delete;
    CStreamingRequestQueue& operator=(const CStreamingRequestQueue&) = delete;

    // Takes the nodes from allocator; false when it has no memory.
    bool Init(CAllocator* allocator);
    // Returns the nodes; the queue then refuses every push.
    void Free();
    // Appends a copy of request; false when the queue is full.
    bool Push(const SStreamingRequest& request);
    // Takes the oldest request; false when none is ready.
    bool Pop(SStreamingRequest* outRequest);

private:
    struct alignas(64) SNode
    {
        // Position p may be pushed here when this is 2p; its request is ready when this is 2p + 1.
        std::atomic<u64> sequence;
        SStreamingRequest request;
    };

    alignas(64) std::atomic<u64> m_head{0};
    alignas(64) std::atomic<u64> m_tail{0};
    alignas(64) SNode* m_nodes = nullptr;
    CAllocator* m_allocator = nullptr;
};

// A read buffer or decode window lent from its pool.
struct SStreamingBuffer
{
    u8* data;
};

// The state the processor shares with its I/O thread and the decode tasks.
struct SStreamingSharedState
{
    CTaskScheduler* scheduler = nullptr;
    CStreamingRequestQueue requests;
    CStreamingRequestQueue completions;
    // Completions that found the completion queue full wait here, so that none is lost.
    CCriticalSection overflowSection;
    CArray<SStreamingRequest> overflow;
    std::atomic<u64> overflowCount{0};
    CTaskSlotPool fileStates;
    CTaskSlotPool chunkTasks;
    CTaskSlotPool readBuffers;
    CTaskSlotPool decodeWindows;
    u8* readBufferMemory[kStreamingReadBufferCount] = {};
    u8* decodeWindowMemory[kStreamingDecodeWindowCount] = {};
    // Made current on the I/O thread and in decode tasks.
    CAllocator* allocator = nullptr;
    std::atomic<u64> totalPending{0};
    SysEventHandle wakeEvent = nullptr;
    // Bytes of a read buffer: one block, the largest chunk the codec writes for a block, and one chunk header.
    u64 bufferSize = 0;
    // The largest chunk payload in bytes that a read buffer can hold next to a block.
    u64 maxChunkPayload = 0;
    // Decode tasks submitted and not yet finished.
    std::atomic<u64> activeChunks{0};
    std::atomic<u32> quit{0};

    explicit SStreamingSharedState(CAllocator* owner) : overflow(SArrayParams{0, 32, owner}) {}
};

// The I/O thread's slot of one lane: the request it works on and its progress.
struct SStreamingSlot
{
    u64 handle;
    u16 active;
    // 1 when the processor opened the file itself.
    u16 closeWhenDone;
    u64 bytesToRead;
    SStreamingRequest request;
    // Progress of a compressed request.
    u32 started;
    u32 blockIndex;
    u64 bytesRead;
    u64 parseOffset;
    u64 chunksDispatched;
    u64 chunkCount;
    SStreamingBuffer* buffer;
    SStreamedFileState* file;
};

// Ends a request: sets its status, calls its I/O-side callback on the calling thread and queues it for
// DispatchCompleted. Never drops the request.
void CompleteStreamingRequest(SStreamingSharedState* state, SStreamingRequest* request, u64 status);
// Takes an entry from a pool, sleeping 1 ms between tries while it is empty.
void* TakeStreamingPoolEntry(CTaskSlotPool* pool);
// Closes a file the slot owns; reports a failure at level 8 and returns false for it.
bool CloseStreamingSlotFile(SStreamingSlot* slot);

// Reads files in the background: requests of four lanes are served in turn
// by the "Streaming IO Thread", raw files in one read and "COMPRESS" files
// block by block with their chunks decoded on task-kernel workers, and each
// finished request is handed back through DispatchCompleted.
class CStreamingIOProcessor
{
public:
    CStreamingIOProcessor() = default;
    // Shuts the processor down when it runs.
    ~CStreamingIOProcessor() { Shutdown(); }
    CStreamingIOProcessor(const CStreamingIOProcessor&) = delete;
    CStreamingIOProcessor& operator=(const CStreamingIOProcessor&) = delete;

    // Sets up the queues, pools and buffers from allocator (the current one when null) and starts the I/O thread;
    // decode tasks go to scheduler (the process's current one when null). On failure nothing is left behind.
    ErrCode Init(CTaskScheduler* scheduler, CAllocator* allocator = nullptr);
    // Queues a request on lane priority (0-3); safe from any thread. Fails when the request queue is full.
    ErrCode Enqueue(i32 priority, const SStreamingFileInfo& fileInfo, const SStreamingTarget& target,
                    StreamingCallbackFn mainThreadCallback, StreamingCallbackFn ioCallback);
    // Calls the main-thread callback of every completed request and drops it from the pending counts.
    void DispatchCompleted();
    // Dispatches completed requests of every lane until lane priority has nothing pending; never sleeps.
    ErrCode WaitForPriority(i32 priority);
    // Stops the I/O thread, waits for decode tasks under way and releases everything; queued requests are dropped.
    void Shutdown();

    // True between a successful Init and Shutdown.
    bool IsRunning() const { return m_state != nullptr; }
    // Requests of a lane enqueued and not yet dispatched (0 for a lane outside 0-3).
    u64 GetPending(i32 priority) const;
    // Requests of every lane enqueued and not yet dispatched.
    u64 GetTotalPending() const;

private:
    void ReleaseState();
    // Calls the main-thread callback of one completed request and takes it off the counts.
    void DispatchOne(SStreamingRequest* request);

    struct alignas(64) SLaneCounter
    {
        std::atomic<u64> value{0};
    };

    CTaskScheduler* m_scheduler = nullptr;
    SStreamingSharedState* m_state = nullptr;
    CStreamingIOThread* m_thread = nullptr;
    SLaneCounter m_pending[kStreamingLaneCount];
};
} // namespace NZyrEngine
