/*
 * Runs file reads in the background and brings the results back to the thread that dispatches
 * them. Enqueue counts a request, pushes it into a ring and wakes the I/O thread, which sorts
 * requests into priority lanes and reads them raw or through the compressed-file steps.
 * CompleteStreamingRequest puts finished requests into a second ring, or into a locked overflow
 * list, until DispatchCompleted runs their callbacks and lowers the counts. All sides share one
 * SStreamingSharedState, which Init builds and Shutdown frees once the thread and the decode tasks
 * are done.
 */
#include "io/streaming_io.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/text.h"
#include "io/block_codec.h"
#include "io/compression.h"
#include "io/streamed_compressed_file.h"
#include "memory/allocator_set.h"
#include "os/sys_file.h"
#include "os/task_kernel.h"
#include "os/thread.h"
#include "os/time_source.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// Slots of a request queue's ring: the nodes less the one kept back.
constexpr u64 kRingSize = kStreamingQueueNodes - 1;

bool IsLane(i32 priority)
{
    return priority >= 0 && priority < static_cast<i32>(kStreamingLaneCount);
}

ErrCode BadPriority(i32 priority)
{
    return ZYR_RAISE(kCodeError, "Streaming request priority %d is outside 0-3", priority);
}

void Report(ErrCode code)
{
    if (code != kOk)
        ReportError(code, kLogError);
}

// Reads byteCount bytes at offset, going on after short reads; false on an error or the end of the file.
bool ReadAllAt(FileHandle handle, u64 offset, u8* buffer, u64 byteCount)
{
    // Asking for 0 bytes succeeds without a read, which is how RawStep gets through an empty file
    // with a null destination.
    u64 done = 0;
    while (done < byteCount)
    {
        u64 got = 0;
        const ErrCode code = CSysFile::ReadAt(handle, offset + done, buffer + done, byteCount - done, &got);
        if (code != kOk)
        {
            Report(code);
            return false;
        }
        if (got == 0)
            return false;
        done += got;
    }
    return true;
}
} // namespace

// A null path suits a request that brings its own handle. When a path is too long, the other
// fields are reset, so the info names neither a handle nor a range.
ErrCode SStreamingFileInfo::Init(SStreamingFileInfo* info, const char* path, u64 handle, u32 mode, u64 offset, u64 size)
{
    MemFill(info->path, 0, sizeof(info->path));
    info->handle = handle;
    info->mode = mode;
    info->offset = offset;
    info->size = size;
    if (path == nullptr)
        return kOk;
    // A length equal to the capacity is refused too, because the last byte must stay 0 to end the
    // string.
    const u64 length = StrLengthN(path, kStreamingPathCapacity);
    if (length >= kStreamingPathCapacity)
    {
        info->handle = kStreamingNoHandle;
        info->mode = 0;
        info->offset = 0;
        info->size = 0;
        return ZYR_RAISE(kCodeError, "Streaming path is longer than %llu characters",
                         static_cast<unsigned long long>(kStreamingPathCapacity - 1));
    }
    MemCopy(info->path, path, length);
    return kOk;
}

// A null destination asks the reader to allocate the memory, from allocator if one is set, and
// with 16 as the alignment if that is 0.
void SStreamingTarget::Init(SStreamingTarget* target, void* owner, u64 index, CAllocator* allocator, void* destination,
                            u64 size, u64 alignment, u32 flags)
{
    target->status = kStreamingStatusPending;
    target->owner = owner;
    target->index = index;
    target->allocator = allocator;
    target->alignment = alignment;
    target->destination = destination;
    target->destinationSize = size;
    target->flags = flags;
}

void SStreamingRequest::Clear()
{
    MemFill(this, 0, sizeof(*this));
    fileInfo.handle = kStreamingNoHandle;
    target.alignment = 16;
}

// Starts over with an empty ring and drops requests left in an old one. It must not run while
// other threads push or pop, since Free takes the nodes away.
bool CStreamingRequestQueue::Init(CAllocator* allocator)
{
    Free();
    if (allocator == nullptr)
        return false;
    void* memory = allocator->AllocateAligned(alignof(SNode), sizeof(SNode) * kStreamingQueueNodes);
    if (memory == nullptr)
        return false;
    m_nodes = static_cast<SNode*>(memory);
    for (u64 i = 0; i < kStreamingQueueNodes; ++i)
    {
        new (&m_nodes[i]) SNode{};
        // Even numbers mean free, odd ones filled. Node i starts free for position i, at 2 * i;
        // Push makes that 2 * i + 1, and Pop makes it 2 * (i + kRingSize), free for the next lap.
        // In a ring of 3, node 0 goes through 0, 1, 6, 7, 12.
        m_nodes[i].sequence.store(2 * i, std::memory_order_relaxed);
    }
    m_allocator = allocator;
    m_head.store(0, std::memory_order_relaxed);
    m_tail.store(0, std::memory_order_release);
    return true;
}

void CStreamingRequestQueue::Free()
{
    if (m_nodes != nullptr)
        m_allocator->FreeAligned(m_nodes);
    m_nodes = nullptr;
    m_allocator = nullptr;
}

// Several threads may push at once: the exchange on m_tail gives each its own position, and the
// node's sequence tells Pop when the copy is finished. False means the ring is full or has no
// memory.
bool CStreamingRequestQueue::Push(const SStreamingRequest& request)
{
    if (m_nodes == nullptr)
        return false;
    u64 position = m_tail.load(std::memory_order_relaxed);
    SNode* node = nullptr;
    for (;;)
    {
        node = &m_nodes[position % kRingSize];
        const u64 sequence = node->sequence.load(std::memory_order_acquire);
        // Zero means the node is free for this position. Negative means it still holds a request
        // of the lap before: in a full ring of 3, position 3 finds 1 where it needs 6. Positive
        // means another thread took the position, so the tail is read anew.
        const i64 lag = static_cast<i64>(sequence - 2 * position);
        if (lag == 0)
        {
            if (m_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (lag < 0)
            return false;
        else
            position = m_tail.load(std::memory_order_relaxed);
    }
    node->request = request;
    node->sequence.store(2 * position + 1, std::memory_order_release);
    return true;
}

// Mirrors Push at the other end. False means the node at the head is not filled, which includes a
// request whose Push has claimed the position but not finished copying.
bool CStreamingRequestQueue::Pop(SStreamingRequest* outRequest)
{
    if (m_nodes == nullptr)
        return false;
    u64 position = m_head.load(std::memory_order_relaxed);
    SNode* node = nullptr;
    for (;;)
    {
        node = &m_nodes[position % kRingSize];
        const u64 sequence = node->sequence.load(std::memory_order_acquire);
        const i64 lag = static_cast<i64>(sequence - (2 * position + 1));
        if (lag == 0)
        {
            if (m_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (lag < 0)
            return false;
        else
            position = m_head.load(std::memory_order_relaxed);
    }
    *outRequest = node->request;
    // Frees the node for the position one lap ahead. This comes after the copy out, so a pushing
    // thread cannot overwrite a request that is still being read.
    node->sequence.store(2 * (position + kRingSize), std::memory_order_release);
    return true;
}

// Called on the I/O thread and in decode tasks. The request has been copied when this returns, so
// the caller can reuse its memory. The call blocks for as long as the ring is full and the
// overflow list cannot grow.
void CompleteStreamingRequest(SStreamingSharedState* state, SStreamingRequest* request, u64 status)
{
    request->target.status = status;
    // Runs once, on the completing thread, and before the request is queued, so changes it makes
    // to the target reach the main-thread callback.
    if (request->ioCallback != nullptr)
        request->ioCallback(&request->target);
    for (;;)
    {
        // While older completions wait in the overflow list, newer ones join them there to keep their order.
        if (state->overflowCount.load(std::memory_order_acquire) == 0 && state->completions.Push(*request))
            return;
        {
            CCriticalSectionScope scope(state->overflowSection);
            if (state->overflow.Add(*request) != nullptr)
            {
                // Raised under the lock that DispatchCompleted holds when it takes the list and
                // sets the count to 0, so count and list stay in step.
                state->overflowCount.fetch_add(1, std::memory_order_release);
                return;
            }
        }
        // Neither the queue nor the list can take it now: wait for the dispatcher or for memory.
        CThread::Sleep(1);
    }
}

// Does not return null: the caller sleeps until another thread gives an entry back.
void* TakeStreamingPoolEntry(CTaskSlotPool* pool)
{
    for (;;)
    {
        if (void* entry = pool->Take())
            return entry;
        CThread::Sleep(1);
    }
}

// Closes files that OpenByPath opened; a handle that came with the request is left open. The slot
// forgets its handle even when closing fails, so a repeated call does nothing and returns true.
bool CloseStreamingSlotFile(SStreamingSlot* slot)
{
    if (slot->closeWhenDone == 0 || slot->handle == kStreamingNoHandle)
        return true;
    const ErrCode code = CSysFile::Close(slot->handle);
    slot->handle = kStreamingNoHandle;
    slot->closeWhenDone = 0;
    Report(code);
    return code == kOk;
}

// The thread that serves the lanes: it moves queued requests to their lanes'
// lists, opens files and performs one step of a lane's active request at a
// time, going round the lanes.
class CStreamingIOThread final : public CThread
{
public:
    explicit CStreamingIOThread(SStreamingSharedState* state) : m_state(state) {}
    const char* GetName() const override { return kStreamingThreadName; }
    void Run() override;

private:
    bool Serve();
    bool HasWork() const;
    void DrainRequests();
    void StartRequest(SStreamingSlot* slot, const SStreamingRequest& request);
    void OpenByPath(SStreamingSlot* slot);
    void Step(SStreamingSlot* slot);
    void RawStep(SStreamingSlot* slot);
    void Finish(SStreamingSlot* slot, u64 status);
    void DropSlot(SStreamingSlot* slot);

    SStreamingSharedState* m_state;
    // Points to arrays on Run's stack, so it is valid only inside Run's inner block.
    CArray<SStreamingRequest>* m_lanes = nullptr;
    SStreamingSlot m_slots[kStreamingLaneCount] = {};
    u32 m_lane = 0;
    u64 m_mark = 0;
};

void CStreamingIOThread::Run()
{
    // The file layer's failures are reported from this thread, so it needs an error database of its own.
    const bool ownDatabase = GetThreadErrorDb() == nullptr && CreateThreadErrorDb() != nullptr;
    {
        CAllocatorScope allocatorScope(m_state->allocator);
        CArray<SStreamingRequest> lanes[kStreamingLaneCount] = {
            CArray<SStreamingRequest>(32), CArray<SStreamingRequest>(32), CArray<SStreamingRequest>(32),
            CArray<SStreamingRequest>(32)};
        m_lanes = lanes;
        for (SStreamingSlot& slot : m_slots)
            slot.handle = kStreamingNoHandle;
        m_lane = 0;
        m_mark = GetTimeMicroseconds();
        // Shutdown sets quit and then signals the event, so testing quit again after the wait lets
        // a woken thread leave without serving another request.
        while (m_state->quit.load(std::memory_order_acquire) == 0)
        {
            CSysEvent::Wait(&m_state->wakeEvent);
            if (m_state->quit.load(std::memory_order_acquire) != 0 || !Serve())
                break;
        }
        // Active files are closed or aborted here. Requests still waiting in the lanes or the ring
        // are dropped without a callback.
        for (SStreamingSlot& slot : m_slots)
            DropSlot(&slot);
        m_lanes = nullptr;
        for (CArray<SStreamingRequest>& lane : lanes)
            lane.Free();
    }
    if (ownDatabase)
        ReleaseThreadErrorDb();
}

bool CStreamingIOThread::Serve()
{
    // Counts idle lanes in a row; work in a lane sets it back to 0. The result is true when the
    // lanes have run dry and false on quit, which is tested before each step so that the thread
    // leaves after the one in progress.
    u32 idleLanes = 0;
    while (idleLanes < kStreamingLaneCount)
    {
        if (m_state->quit.load(std::memory_order_acquire) != 0)
            return false;
        DrainRequests();
        const u64 now = GetTimeMicroseconds();
        // A lane keeps its turn until at least a microsecond has passed, then the next follows,
        // with 0 after the last. A large compressed file thus holds up the other lanes one step at
        // a time.
        if (now - m_mark >= 1)
        {
            m_lane = (m_lane + 1) % kStreamingLaneCount;
            m_mark = now;
        }
        SStreamingSlot* slot = &m_slots[m_lane];
        CArray<SStreamingRequest>& pending = m_lanes[m_lane];
        CErrorScope errorScope;
        if (slot->active != 0)
        {
            Step(slot);
            idleLanes = 0;
        }
        else if (!pending.IsEmpty())
        {
            const SStreamingRequest request = pending[0];
            pending.RemoveAt(0);
            StartRequest(slot, request);
            // StartRequest may already have ended the request, for instance when the file was not
            // found, and then leaves the slot inactive.
            if (slot->active != 0)
                Step(slot);
            idleLanes = 0;
        }
        else
        {
            m_lane = (m_lane + 1) % kStreamingLaneCount;
            m_mark = GetTimeMicroseconds();
            // The timed turn can skip a lane, so the thread waits only when no lane has work left at all.
            if (++idleLanes == kStreamingLaneCount && HasWork())
                idleLanes = 0;
        }
    }
    return true;
}

// Leaves out the request ring: Enqueue signals the wake event after its push, so a request
// arriving now ends the next wait.
bool CStreamingIOThread::HasWork() const
{
    for (u32 lane = 0; lane < kStreamingLaneCount; ++lane)
        if (m_slots[lane].active != 0 || !m_lanes[lane].IsEmpty())
            return true;
    return false;
}

void CStreamingIOThread::DrainRequests()
{
    SStreamingRequest request;
    while (m_state->requests.Pop(&request))
    {
        // Enqueue admits lanes 0-3 only.
        CArray<SStreamingRequest>& lane = m_lanes[static_cast<u32>(request.priority) % kStreamingLaneCount];
        // Retried until the list can grow: the request has already left the ring, and its pending
        // counts would not fall if it were lost.
        while (lane.Add(request) == nullptr)
            CThread::Sleep(1);
    }
}

void CStreamingIOThread::StartRequest(SStreamingSlot* slot, const SStreamingRequest& request)
{
    // Clears what the slot's last request left, so started is 0 and a compressed file begins with
    // its first step.
    MemFill(slot, 0, sizeof(*slot));
    slot->request = request;
    slot->handle = kStreamingNoHandle;
    // A caller's handle is used as given: it is not closed afterwards, and a size of 0 means no
    // bytes, not the rest of the file as it does for a path.
    if (request.fileInfo.handle != kStreamingNoHandle)
    {
        slot->handle = request.fileInfo.handle;
        slot->active = 1;
        slot->closeWhenDone = 0;
        slot->bytesToRead = request.fileInfo.size;
        return;
    }
    OpenByPath(slot);
}

void CStreamingIOThread::OpenByPath(SStreamingSlot* slot)
{
    const SStreamingFileInfo& info = slot->request.fileInfo;
    FileHandle handle = kInvalidFileHandle;
    i32 found = 0;
    const ErrCode code = CSysFile::OpenExisting(info.path, &handle, &found);
    if (code != kOk)
    {
        Report(code);
        Finish(slot, kStreamingStatusOpenFailed);
        return;
    }
    if (found == 0)
    {
        Finish(slot, kStreamingStatusNotFound);
        return;
    }
    slot->handle = handle;
    slot->closeWhenDone = 1;
    slot->bytesToRead = info.size;
    // Size 0 means up to the end of the file. For a file of 1000 bytes and an offset of 200, a raw
    // request reads 800 bytes and a compressed one 1000.
    if (info.size == 0)
    {
        u64 fileSize = 0;
        const ErrCode sizeCode = CSysFile::GetSize(handle, &fileSize);
        if (sizeCode != kOk)
        {
            Report(sizeCode);
            CloseStreamingSlotFile(slot);
            Finish(slot, kStreamingStatusSizeFailed);
            return;
        }
        // Compressed files are read from their start, so only raw reads skip the offset.
        const u64 skipped = info.mode == kStreamingModeCompressed ? 0 : info.offset;
        // Tested first because the unsigned subtraction below would wrap. An offset equal to the
        // file size passes and reads nothing.
        if (skipped > fileSize)
        {
            Report(ZYR_RAISE(kDataError, "Offset %llu is past the end of '%s' (%llu bytes)",
                             static_cast<unsigned long long>(skipped), info.path,
                             static_cast<unsigned long long>(fileSize)));
            CloseStreamingSlotFile(slot);
            Finish(slot, kStreamingStatusReadFailed);
            return;
        }
        slot->bytesToRead = fileSize - skipped;
    }
    slot->active = 1;
}

void CStreamingIOThread::Step(SStreamingSlot* slot)
{
    if (slot->request.fileInfo.mode == kStreamingModeCompressed)
        StepStreamedCompressedFile(m_state, slot);
    else
        RawStep(slot);
}

// Does the whole read in a single step, so a raw request does not stay active from one step to the
// next.
void CStreamingIOThread::RawStep(SStreamingSlot* slot)
{
    slot->active = 0;
    SStreamingTarget& target = slot->request.target;
    const u64 bytes = slot->bytesToRead;
    u64 status = kStreamingStatusDone;
    // Memory allocated here stays in target for the callbacks, even if the read then fails. With
    // no bytes to read, the destination stays null and its size becomes 0.
    if (target.destination == nullptr)
    {
        if (bytes != 0)
        {
            CAllocator* allocator = target.allocator != nullptr ? target.allocator : m_state->allocator;
            target.destination = allocator->AllocateAligned(target.alignment != 0 ? target.alignment : 16, bytes);
            if (target.destination == nullptr)
            {
                Report(ZYR_RAISE(kCodeError, "Out of memory for a streamed read of %llu bytes",
                                 static_cast<unsigned long long>(bytes)));
                status = kStreamingStatusReadFailed;
            }
        }
        target.destinationSize = target.destination != nullptr ? bytes : 0;
    }
    else if (target.destinationSize < bytes)
    {
        Report(ZYR_RAISE(kCodeError, "Streamed read of %llu bytes does not fit its destination of %llu bytes",
                         static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(target.destinationSize)));
        status = kStreamingStatusReadFailed;
    }
    if (status == kStreamingStatusDone &&
        !ReadAllAt(slot->handle, slot->request.fileInfo.offset, static_cast<u8*>(target.destination), bytes))
        status = kStreamingStatusReadFailed;
    // The close runs whatever the status, but its failure replaces only kStreamingStatusDone, so
    // an earlier error keeps its own status.
    if (!CloseStreamingSlotFile(slot) && status == kStreamingStatusDone)
        status = kStreamingStatusDecodeFailed;
    Finish(slot, status);
}

void CStreamingIOThread::Finish(SStreamingSlot* slot, u64 status)
{
    slot->active = 0;
    CompleteStreamingRequest(m_state, &slot->request, status);
}

// Runs when the thread quits. A started compressed file may have decode tasks that use its state,
// so it goes through the abort and still completes; other active requests are closed without a
// completion.
void CStreamingIOThread::DropSlot(SStreamingSlot* slot)
{
    if (slot->active == 0)
        return;
    if (slot->request.fileInfo.mode == kStreamingModeCompressed && slot->started != 0)
    {
        AbortStreamedCompressedFile(m_state, slot);
        return;
    }
    CloseStreamingSlotFile(slot);
    slot->active = 0;
}

// Builds the shared state first and starts the thread last, so the thread finds its queues and
// buffers in place. Null arguments fall back to the current allocator and task scheduler. Without
// a scheduler Init can still succeed, but compressed requests then fail in their first step.
ErrCode CStreamingIOProcessor::Init(CTaskScheduler* scheduler, CAllocator* allocator)
{
    if (m_state != nullptr)
        return ZYR_RAISE(kCodeError, "The streaming IO processor is already running");
    if (allocator == nullptr)
        allocator = GetCurrentAllocator();
    if (scheduler == nullptr)
        scheduler = GetTaskScheduler();
    if (allocator == nullptr)
        return ZYR_RAISE(kCodeError, "The streaming IO processor has no allocator");
    CAllocatorScope allocatorScope(allocator);
    void* memory = allocator->AllocateAligned(alignof(SStreamingSharedState), sizeof(SStreamingSharedState));
    if (memory == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for the streaming IO processor");
    m_state = new (memory) SStreamingSharedState(allocator);
    m_scheduler = scheduler;
    SStreamingSharedState* state = m_state;
    state->scheduler = scheduler;
    state->allocator = allocator;

    CBlockCodec* codec = GetBlockCodec();
    const u64 bound = codec->GetCompressBound(kCompressionBlockSize);
    state->maxChunkPayload = bound > kCompressionBlockSize ? bound : kCompressionBlockSize;
    // Holds one block and, in front of it, the longest tail the block before can leave: a chunk
    // header and a payload of the largest size.
    state->bufferSize = kCompressionBlockSize + state->maxChunkPayload + kCompressedChunkHeaderSize;
    const u64 windowBytes = codec->GetDecodeWindowSize(kStreamingWindowSize);

    // Rounds an entry with its pool header up to a multiple of 8, so 41 bytes become 48.
    constexpr u32 kRecordSlot = 8 * ((sizeof(SStreamingBuffer) + CTaskSlotPool::kHeaderSize + 7) / 8);
    constexpr u32 kFileSlot = 8 * ((sizeof(SStreamedFileState) + CTaskSlotPool::kHeaderSize + 7) / 8);
    constexpr u32 kChunkSlot = 8 * ((sizeof(SStreamedChunkTask) + CTaskSlotPool::kHeaderSize + 7) / 8);
    bool built = state->requests.Init(allocator) && state->completions.Init(allocator) &&
                 state->fileStates.Init(kStreamingFileStateCount, kFileSlot, allocator) &&
                 state->chunkTasks.Init(kStreamingChunkTaskCount, kChunkSlot, allocator) &&
                 state->readBuffers.Init(kStreamingReadBufferCount, kRecordSlot, allocator) &&
                 state->decodeWindows.Init(kStreamingDecodeWindowCount, kRecordSlot, allocator);
    // Each pool entry gets its memory once; entries are taken all at once here and given back.
    SStreamingBuffer* entries[kStreamingDecodeWindowCount] = {};
    for (u32 i = 0; built && i < kStreamingReadBufferCount; ++i)
    {
        state->readBufferMemory[i] = static_cast<u8*>(allocator->AllocateAligned(16, state->bufferSize));
        entries[i] = static_cast<SStreamingBuffer*>(state->readBuffers.Take());
        built = state->readBufferMemory[i] != nullptr && entries[i] != nullptr;
        if (entries[i] != nullptr)
            entries[i]->data = state->readBufferMemory[i];
    }
    for (SStreamingBuffer*& entry : entries)
    {
        if (entry != nullptr)
            state->readBuffers.Give(entry);
        // Cleared so that the window loop's clean-up does not give read buffer entries to the
        // wrong pool when building stops early.
        entry = nullptr;
    }
    for (u32 i = 0; built && i < kStreamingDecodeWindowCount; ++i)
    {
        state->decodeWindowMemory[i] = static_cast<u8*>(allocator->AllocateAligned(16, windowBytes));
        entries[i] = static_cast<SStreamingBuffer*>(state->decodeWindows.Take());
        built = state->decodeWindowMemory[i] != nullptr && entries[i] != nullptr;
        if (entries[i] != nullptr)
            entries[i]->data = state->decodeWindowMemory[i];
    }
    for (SStreamingBuffer* entry : entries)
        if (entry != nullptr)
            state->decodeWindows.Give(entry);
    if (built)
        built = CSysEvent::Create(&state->wakeEvent, false, false) != nullptr;
    if (!built)
    {
        ReleaseState();
        return ZYR_RAISE(kCodeError, "Out of memory for the streaming IO processor");
    }
    for (SLaneCounter& lane : m_pending)
        lane.value.store(0, std::memory_order_relaxed);

    void* threadMemory = allocator->AllocateAligned(alignof(CStreamingIOThread), sizeof(CStreamingIOThread));
    if (threadMemory != nullptr)
    {
        m_thread = new (threadMemory) CStreamingIOThread(state);
        // A thread that does not start is taken apart here, and the null m_thread then leads to
        // the same exit as a failed allocation.
        if (!m_thread->Start())
        {
            m_thread->~CStreamingIOThread();
            allocator->FreeAligned(threadMemory);
            m_thread = nullptr;
        }
    }
    if (m_thread == nullptr)
    {
        ReleaseState();
        return ZYR_RAISE(kCodeError, "Failed to create Streaming IO Thread");
    }
    return kOk;
}

ErrCode CStreamingIOProcessor::Enqueue(i32 priority, const SStreamingFileInfo& fileInfo, const SStreamingTarget& target,
                                       StreamingCallbackFn mainThreadCallback, StreamingCallbackFn ioCallback)
{
    if (!IsLane(priority))
        return BadPriority(priority);
    if (m_state == nullptr)
        return ZYR_RAISE(kCodeError, "The streaming IO processor is not running");
    SStreamingRequest request;
    request.fileInfo = fileInfo;
    request.fileInfo.path[kStreamingPathCapacity - 1] = '\0';
    request.target = target;
    request.mainThreadCallback = mainThreadCallback;
    request.ioCallback = ioCallback;
    request.priority = priority;
    // Counted before the push, because the request may be read, completed and dispatched before
    // Push even returns, and the counts would then drop below zero. When the ring is full, both
    // are taken back.
    m_state->totalPending.fetch_add(1, std::memory_order_acq_rel);
    m_pending[priority].value.fetch_add(1, std::memory_order_acq_rel);
    if (!m_state->requests.Push(request))
    {
        m_pending[priority].value.fetch_sub(1, std::memory_order_acq_rel);
        m_state->totalPending.fetch_sub(1, std::memory_order_acq_rel);
        return ZYR_RAISE(kCodeError, "Attempted to enqueue too many streaming requests at once");
    }
    CSysEvent::Set(&m_state->wakeEvent);
    return kOk;
}

// The counts fall after the callback, so WaitForPriority returns only once the callbacks have run.
// For the same reason a callback must not wait for its own lane, whose count cannot reach 0 before
// it returns.
void CStreamingIOProcessor::DispatchOne(SStreamingRequest* request)
{
    if (request->mainThreadCallback != nullptr)
        request->mainThreadCallback(&request->target);
    m_state->totalPending.fetch_sub(1, std::memory_order_acq_rel);
    m_pending[static_cast<u32>(request->priority) % kStreamingLaneCount].value.fetch_sub(1, std::memory_order_acq_rel);
}

void CStreamingIOProcessor::DispatchCompleted()
{
    if (m_state == nullptr)
        return;
    SStreamingRequest request;
    for (;;)
    {
        // The ring goes before the overflow list because completions move to the list when the
        // ring is full and stay there while it is in use, so those in the ring are older.
        while (m_state->completions.Pop(&request))
            DispatchOne(&request);
        if (m_state->overflowCount.load(std::memory_order_acquire) == 0)
            return;
        // The overflow list is taken whole, then dispatched outside the lock.
        CArray<SStreamingRequest> waiting(SArrayParams{0, 32, m_state->allocator});
        {
            CCriticalSectionScope scope(m_state->overflowSection);
            waiting = static_cast<CArray<SStreamingRequest>&&>(m_state->overflow);
            m_state->overflow.expand = 32;
            m_state->overflowCount.store(0, std::memory_order_release);
        }
        // Callbacks can take long, and threads that complete requests may need the lock meanwhile.
        for (SStreamingRequest& waited : waiting)
            DispatchOne(&waited);
    }
}

// Runs callbacks itself, including those of other lanes, since all completions share one queue.
// Without that, a wait on the dispatching thread would not end. When the processor is not running
// it returns kOk at once.
ErrCode CStreamingIOProcessor::WaitForPriority(i32 priority)
{
    if (!IsLane(priority))
        return BadPriority(priority);
    while (m_state != nullptr && m_pending[priority].value.load(std::memory_order_acquire) != 0)
    {
        DispatchCompleted();
        if (m_pending[priority].value.load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
    }
    return kOk;
}

// Does nothing on a second call. Completions that are not yet dispatched go with the state, so a
// caller who needs their callbacks has to wait for its lanes first.
void CStreamingIOProcessor::Shutdown()
{
    if (m_state == nullptr)
        return;
    CAllocatorScope allocatorScope(m_state->allocator);
    m_state->quit.store(1, std::memory_order_release);
    CSysEvent::Set(&m_state->wakeEvent);
    if (m_thread != nullptr)
    {
        // Only the I/O thread starts files and chunks, so after it has stopped the counts tested
        // below can only fall.
        m_thread->Stop(true);
        m_thread->~CStreamingIOThread();
        m_state->allocator->FreeAligned(m_thread);
        m_thread = nullptr;
    }
    // Decode tasks under way use the pools and buffers until their last step.
    while (m_state->activeChunks.load(std::memory_order_acquire) != 0 || m_state->fileStates.GetLiveCount() != 0)
        CThread::Sleep(1);
    ReleaseState();
}

// Also the way out of a half-built Init, so null buffers are skipped. m_state must not be null,
// and no thread or task may use it any more. The allocator is read out first because it is needed
// after the state is destroyed.
void CStreamingIOProcessor::ReleaseState()
{
    SStreamingSharedState* state = m_state;
    CAllocator* allocator = state->allocator;
    CSysEvent::Close(&state->wakeEvent);
    for (u8*& memory : state->readBufferMemory)
    {
        if (memory != nullptr)
            allocator->FreeAligned(memory);
        memory = nullptr;
    }
    for (u8*& memory : state->decodeWindowMemory)
    {
        if (memory != nullptr)
            allocator->FreeAligned(memory);
        memory = nullptr;
    }
    state->~SStreamingSharedState();
    allocator->FreeAligned(state);
    m_state = nullptr;
    m_scheduler = nullptr;
    for (SLaneCounter& lane : m_pending)
        lane.value.store(0, std::memory_order_relaxed);
}

// Includes requests that are read but whose main-thread callback has not returned yet. A priority
// outside the lanes gives 0, not an error.
u64 CStreamingIOProcessor::GetPending(i32 priority) const
{
    return IsLane(priority) ? m_pending[priority].value.load(std::memory_order_acquire) : 0;
}

// The total lives in the shared state, so without a running processor the answer is 0.
u64 CStreamingIOProcessor::GetTotalPending() const
{
    return m_state != nullptr ? m_state->totalPending.load(std::memory_order_acquire) : 0;
}
} // namespace NZyrEngine
