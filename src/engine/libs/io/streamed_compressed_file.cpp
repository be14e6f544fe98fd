/*
 * Expands compressed files while they are still being read. On the I/O thread,
 * StepStreamedCompressedFile reads one block per call into a pooled buffer and submits the chunks
 * that are whole in it as decode tasks, which write into the request's destination. A reference
 * count per block tells when its read buffer can go back, and a count per file tells when the
 * request can complete. The slot holds one reference of both kinds while it reads, so neither
 * count reaches zero early. Once a file has started, failures are counted, and the last file
 * reference dropped turns them into the request's status.
 */
#include "io/streamed_compressed_file.h"

#include "base/byte_order.h"
#include "containers/error.h"
#include "containers/text.h"
#include "io/compression.h"
#include "memory/allocator_set.h"
#include "os/sys_file.h"
#include "os/task_kernel.h"
#include "os/thread.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// Label of the decode tasks.
inline constexpr const char* kChunkTaskLabel = "<task>";

void Report(ErrCode code)
{
    if (code != kOk)
        ReportError(code, kLogError);
}

// Reads byteCount bytes at the file's position, going on after short reads; false on an error or an early end.
bool ReadFully(FileHandle handle, u8* buffer, u64 byteCount)
{
    u64 done = 0;
    while (done < byteCount)
    {
        u64 got = 0;
        const ErrCode code = CSysFile::Read(handle, buffer + done, byteCount - done, &got);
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

// fetch_sub returns the value before the drop, so one caller alone sees 1 and gives the buffer
// back. A caller must not read the buffer after its drop, since another block may already be
// filling it.
void DropBlockReference(SStreamingSharedState* state, u64* reference, SStreamingBuffer* buffer)
{
    if (std::atomic_ref<u64>(*reference).fetch_sub(1, std::memory_order_acq_rel) == 1)
        state->readBuffers.Give(buffer);
}

// Runs once per started file, on the I/O thread or in a decode task, whichever drops the last
// reference. Failures are counted before references are dropped, so the status read here is final.
void CompleteFile(SStreamedFileState* file)
{
    SStreamingSharedState* shared = file->shared;
    const u64 status =
        file->failures.load(std::memory_order_acquire) != 0 ? kStreamingStatusDecodeFailed : kStreamingStatusDone;
    CompleteStreamingRequest(shared, &file->request, status);
    if (file->blockReferences != nullptr)
        shared->allocator->Free(file->blockReferences);
    file->blockReferences = nullptr;
    shared->fileStates.Give(file);
}

// Takes several references at once for FailFile, which also answers for chunks that were never
// submitted. Comparing the old value with count finds the drop that reaches zero: 3 less 3
// completes, 5 less 3 leaves 2.
void DropFileReferences(SStreamedFileState* file, u64 count)
{
    if (file->references.fetch_sub(count, std::memory_order_acq_rel) == count)
        CompleteFile(file);
}

// Ends a request that failed before its file state was taken.
void FailBeforeStart(SStreamingSharedState* state, SStreamingSlot* slot, SStreamingBuffer* buffer)
{
    if (buffer != nullptr)
        state->readBuffers.Give(buffer);
    CloseStreamingSlotFile(slot);
    slot->active = 0;
    CompleteStreamingRequest(state, &slot->request, kStreamingStatusDecodeFailed);
}

// Gives up a started file: chunks already handed out still decode, and the last of them completes the request.
void FailFile(SStreamingSharedState* state, SStreamingSlot* slot)
{
    SStreamedFileState* file = slot->file;
    // Counted before the references are dropped, because the last drop below may complete the
    // request and read the count.
    file->failures.fetch_add(1, std::memory_order_acq_rel);
    CloseStreamingSlotFile(slot);
    slot->active = 0;
    // The buffer is null when NextStep has already dropped the slot's hold on it; a second drop
    // would take a reference that belongs to a decode task.
    if (slot->buffer != nullptr)
        DropBlockReference(state, &file->blockReferences[slot->blockIndex], slot->buffer);
    slot->buffer = nullptr;
    slot->file = nullptr;
    // Chunks that were not dispatched have no task to drop their references, so the slot drops
    // them with its own. With 10 chunks and 4 dispatched, 10 - 4 + 1 = 7 of the 11 references go,
    // and the tasks keep 4.
    DropFileReferences(file, slot->chunkCount - slot->chunksDispatched + 1);
}

void SubmitChunk(CTaskScheduler* scheduler, SStreamedChunkTask* record)
{
    while (scheduler->Submit(&RunStreamedChunkTask, record, 0, nullptr, nullptr, kTaskNoWorker, kTaskAnyWorker,
                             kStreamingDecodeQueue, kChunkTaskLabel, 0) == 0)
        CThread::Sleep(1);
}

// Hands every complete chunk of the slot's buffer to a decode task, then ends the file's reading when all chunks
// are out or the data is damaged.
void DispatchChunks(SStreamingSharedState* state, SStreamingSlot* slot)
{
    SStreamedFileState* file = slot->file;
    const u8* data = slot->buffer->data;
    const u64 end = state->bufferSize;
    // A first pass counts the whole chunks with this local position; the second pass submits them
    // and moves slot->parseOffset. The number has to be known first because it sets the block's
    // reference count.
    u64 position = slot->parseOffset;
    u64 counted = 0;
    bool damaged = false;
    while (slot->chunksDispatched + counted < slot->chunkCount)
    {
        if (end - position < kCompressedChunkHeaderSize)
            break;
        const u64 chunk = slot->chunksDispatched + counted;
        const u64 outputOffset = LoadU64(data + position);
        const u64 payloadSize = LoadU64(data + position + 8);
        // Chunks follow each other block by block, so each one fills its own part of the destination.
        if (outputOffset != chunk * kCompressionBlockSize || payloadSize == 0 || payloadSize > state->maxChunkPayload)
        {
            Report(ZYR_RAISE(kDataError,
                             "Chunk %llu of '%s' claims output offset %llu and %llu payload bytes; expected offset "
                             "%llu and at most %llu bytes",
                             static_cast<unsigned long long>(chunk), slot->request.fileInfo.path,
                             static_cast<unsigned long long>(outputOffset),
                             static_cast<unsigned long long>(payloadSize),
                             static_cast<unsigned long long>(chunk * kCompressionBlockSize),
                             static_cast<unsigned long long>(state->maxChunkPayload)));
            damaged = true;
            break;
        }
        // The payload is not whole yet, so the chunk stays unparsed for NextStep to carry over.
        // Its size has passed the maxChunkPayload check, so this tail is shorter than a header and
        // a largest payload together.
        if (end - position - kCompressedChunkHeaderSize < payloadSize)
            break;
        ++counted;
        position += kCompressedChunkHeaderSize + payloadSize;
    }
    if (!damaged && slot->chunksDispatched + counted < slot->chunkCount && slot->bytesRead == slot->bytesToRead)
    {
        Report(ZYR_RAISE(kDataError, "Compressed file '%s' ends after %llu of its %llu chunks",
                         slot->request.fileInfo.path, static_cast<unsigned long long>(slot->chunksDispatched + counted),
                         static_cast<unsigned long long>(slot->chunkCount)));
        damaged = true;
    }

    // Covers the counted tasks and the slot itself, so 3 chunks give 4. It is stored before the
    // first submit because a task may finish and drop its reference while the loop below is still
    // running.
    u64* blockReference = &file->blockReferences[slot->blockIndex];
    std::atomic_ref<u64>(*blockReference).store(counted + 1, std::memory_order_release);
    u8* destination = static_cast<u8*>(file->request.target.destination);
    for (u64 i = 0; i < counted; ++i)
    {
        // A chunk keeps its window and record until FinishChunk. When either pool is empty the I/O
        // thread waits here, which holds reading down to the pace of decoding.
        SStreamingBuffer* window = static_cast<SStreamingBuffer*>(TakeStreamingPoolEntry(&state->decodeWindows));
        void* memory = TakeStreamingPoolEntry(&state->chunkTasks);
        SStreamedChunkTask* record = new (memory) SStreamedChunkTask{};
        const u64 payloadSize = LoadU64(data + slot->parseOffset + 8);
        record->file = file;
        record->buffer = slot->buffer;
        record->window = window;
        record->chunkOffset = slot->parseOffset;
        record->payloadSize = payloadSize;
        record->destination = destination;
        record->destinationSize = file->request.target.destinationSize;
        record->blockReference = blockReference;
        record->outputOffset = slot->chunksDispatched * kCompressionBlockSize;
        // Raised before the submit, so shutdown cannot see 0 while this chunk's task is queued or
        // running.
        state->activeChunks.fetch_add(1, std::memory_order_acq_rel);
        SubmitChunk(state->scheduler, record);
        slot->parseOffset += kCompressedChunkHeaderSize + payloadSize;
        ++slot->chunksDispatched;
    }

    // Every chunk is out, so the slot lets go of the file. An empty file has no chunks and arrives
    // here in its first step, where the slot's reference is the only one and the request completes
    // at once.
    if (slot->chunksDispatched == slot->chunkCount)
    {
        slot->active = 0;
        // A failed close is counted while the slot still holds its file reference, so the
        // completion cannot miss it.
        if (!CloseStreamingSlotFile(slot))
            file->failures.fetch_add(1, std::memory_order_acq_rel);
        DropBlockReference(state, blockReference, slot->buffer);
        slot->buffer = nullptr;
        slot->file = nullptr;
        DropFileReferences(file, 1);
    }
    else if (damaged)
        FailFile(state, slot);
}

void FirstStep(SStreamingSharedState* state, SStreamingSlot* slot)
{
    if (state->scheduler == nullptr)
    {
        Report(ZYR_RAISE(kCodeError, "No task scheduler decodes streamed compressed files"));
        FailBeforeStart(state, slot, nullptr);
        return;
    }
    SStreamingBuffer* buffer = static_cast<SStreamingBuffer*>(TakeStreamingPoolEntry(&state->readBuffers));
    const u64 bytes = Min(slot->bytesToRead, kCompressionBlockSize);
    // The data goes at the very end of the buffer, as in NextStep, which needs the space in front
    // for a tail. DispatchChunks can thus take bufferSize as the end of the data, however short
    // the block is.
    u8* data = buffer->data + state->bufferSize - bytes;
    const char* path = slot->request.fileInfo.path;
    if (bytes < kCompressedHeaderSize)
    {
        Report(ZYR_RAISE(kDataError, "Compressed file '%s' of %llu bytes is shorter than its header", path,
                         static_cast<unsigned long long>(bytes)));
        FailBeforeStart(state, slot, buffer);
        return;
    }
    SCompressedHeader header{};
    if (!ReadFully(slot->handle, data, bytes))
    {
        FailBeforeStart(state, slot, buffer);
        return;
    }
    if (const ErrCode code = ReadCompressedHeader(data, bytes, &header); code != kOk)
    {
        Report(code);
        FailBeforeStart(state, slot, buffer);
        return;
    }
    const u64 size = header.uncompressedSize;
    // Rounds up, so a partial last block gets its own chunk: 2 blocks and 1 byte make 3 chunks.
    const u64 chunkCount = size / kCompressionBlockSize + (size % kCompressionBlockSize != 0 ? 1 : 0);
    const u64 body = slot->bytesToRead - kCompressedHeaderSize;
    // Every chunk needs its header, and a payload expands only so far: a size beyond both is a lie.
    if (chunkCount > body / kCompressedChunkHeaderSize || size > GetBlockCodec()->GetMaxRawSize(body))
    {
        Report(ZYR_RAISE(kDataError, "Compressed file '%s' claims %llu bytes that %llu bytes of chunks cannot hold",
                         path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(body)));
        FailBeforeStart(state, slot, buffer);
        return;
    }
    SStreamingTarget& target = slot->request.target;
    if (target.destination == nullptr)
    {
        if (size != 0)
        {
            CAllocator* allocator = target.allocator != nullptr ? target.allocator : state->allocator;
            target.destination = allocator->AllocateAligned(target.alignment != 0 ? target.alignment : 16, size);
            if (target.destination == nullptr)
            {
                Report(ZYR_RAISE(kCodeError, "Out of memory for %llu bytes of '%s'",
                                 static_cast<unsigned long long>(size), path));
                FailBeforeStart(state, slot, buffer);
                return;
            }
        }
        target.destinationSize = size;
    }
    else if (target.destinationSize < size)
    {
        Report(ZYR_RAISE(kCodeError, "Compressed file '%s' expands to %llu bytes; its destination holds %llu", path,
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(target.destinationSize)));
        FailBeforeStart(state, slot, buffer);
        return;
    }

    // Counts the reads the file takes, not its chunks: there is one counter per block of
    // compressed bytes, and blockIndex selects it.
    const u64 blockCount =
        slot->bytesToRead / kCompressionBlockSize + (slot->bytesToRead % kCompressionBlockSize != 0 ? 1 : 0);
    void* entry = state->fileStates.Take();
    u64* blockReferences = entry != nullptr ? static_cast<u64*>(state->allocator->Allocate(blockCount * 8)) : nullptr;
    if (blockReferences == nullptr)
    {
        if (entry != nullptr)
            state->fileStates.Give(entry);
        Report(ZYR_RAISE(kCodeError, "No room to stream the compressed file '%s'", path));
        FailBeforeStart(state, slot, buffer);
        return;
    }
    MemFill(blockReferences, 0, blockCount * 8);
    SStreamedFileState* file = new (entry) SStreamedFileState{};
    // One reference per chunk and one for the slot. Relaxed stores are enough because no other
    // thread knows the file yet.
    file->references.store(chunkCount + 1, std::memory_order_relaxed);
    file->failures.store(0, std::memory_order_relaxed);
    file->shared = state;
    file->request = slot->request;
    file->uncompressedSize = size;
    file->blockReferences = blockReferences;
    file->blockCount = blockCount;

    slot->started = 1;
    slot->blockIndex = 0;
    slot->bytesRead = bytes;
    slot->parseOffset = state->bufferSize - bytes + kCompressedHeaderSize;
    slot->chunksDispatched = 0;
    slot->chunkCount = chunkCount;
    slot->buffer = buffer;
    slot->file = file;
    DispatchChunks(state, slot);
}

void NextStep(SStreamingSharedState* state, SStreamingSlot* slot)
{
    SStreamedFileState* file = slot->file;
    const u64 bytes = Min(slot->bytesToRead - slot->bytesRead, kCompressionBlockSize);
    // Chunks are still missing but no block is left to read. The second test also keeps blockIndex
    // within the blockCount entries of blockReferences.
    if (bytes == 0 || slot->blockIndex + 1 >= file->blockCount)
    {
        FailFile(state, slot);
        return;
    }
    SStreamingBuffer* fresh = static_cast<SStreamingBuffer*>(TakeStreamingPoolEntry(&state->readBuffers));
    // The unparsed tail of the old block goes just in front of the new data, so a straddling chunk is whole.
    const u64 tail = state->bufferSize - slot->parseOffset;
    // With a bufferSize of 1000, a parse offset of 940 and 400 new bytes, the tail of 60 goes to
    // 540 and the new bytes to 600. A tail is shorter than a largest chunk and bytes is at most
    // one block, so both fit.
    const u64 tailStart = state->bufferSize - bytes - tail;
    MemCopy(fresh->data + tailStart, slot->buffer->data + slot->parseOffset, tail);
    // Comes after the copy because this drop can return the old buffer to its pool. Clearing
    // slot->buffer then tells FailFile that this hold is already gone.
    DropBlockReference(state, &file->blockReferences[slot->blockIndex], slot->buffer);
    slot->buffer = nullptr;
    if (!ReadFully(slot->handle, fresh->data + state->bufferSize - bytes, bytes))
    {
        state->readBuffers.Give(fresh);
        FailFile(state, slot);
        return;
    }
    ++slot->blockIndex;
    slot->bytesRead += bytes;
    slot->parseOffset = tailStart;
    slot->buffer = fresh;
    DispatchChunks(state, slot);
}

// Ends a chunk: its decoder, window and record go back, and it drops its references on the block and the file.
void FinishChunk(SStreamedChunkTask* record)
{
    // Kept in locals because the record goes back to its pool below and may be reused before the
    // last lines run.
    SStreamedFileState* file = record->file;
    SStreamingSharedState* shared = file->shared;
    GetBlockCodec()->DestroyDecoder(record->decoder);
    record->decoder = nullptr;
    // The block's counter lies in memory that completing the file frees, so it is dropped before
    // the file reference. The window and record also go back first, because completing a request
    // can wait for the dispatcher while other chunks need them.
    DropBlockReference(shared, record->blockReference, record->buffer);
    shared->decodeWindows.Give(record->window);
    shared->chunkTasks.Give(record);
    DropFileReferences(file, 1);
    // The last touch of the shared state: shutdown waits for this count before it frees anything.
    shared->activeChunks.fetch_sub(1, std::memory_order_acq_rel);
}
} // namespace

void StepStreamedCompressedFile(SStreamingSharedState* state, SStreamingSlot* slot)
{
    // FirstStep sets started once a file state is in place. Its failures before that clear active,
    // so the slot is not stepped again.
    if (slot->started == 0)
        FirstStep(state, slot);
    else
        NextStep(state, slot);
}

void AbortStreamedCompressedFile(SStreamingSharedState* state, SStreamingSlot* slot)
{
    if (slot->active == 0 || slot->file == nullptr)
        return;
    FailFile(state, slot);
}

void RunStreamedChunkTask(CTaskKernel* kernel, STaskDesc* task)
{
    SStreamedChunkTask* record = static_cast<SStreamedChunkTask*>(task->data);
    SStreamedFileState* file = record->file;
    SStreamingSharedState* shared = file->shared;
    CAllocatorScope allocatorScope(shared->allocator);
    CBlockCodec* codec = GetBlockCodec();
    bool failed = false;
    if (record->decoder == nullptr)
    {
        // The last chunk may be short: in a file of 2 blocks and 100 bytes, the chunk at offset 2
        // blocks has a rawLength of 100. The offset stays below the size because the chunk count
        // was rounded up from it.
        const u64 rawLength = Min(file->uncompressedSize - record->outputOffset, kCompressionBlockSize);
        record->decoder = codec->CreateDecoder(rawLength, record->decoderMemory, sizeof(record->decoderMemory));
        record->output = record->destination + record->outputOffset;
        record->outputEnd = record->output + rawLength;
        record->input = record->buffer->data + record->chunkOffset + kCompressedChunkHeaderSize;
        record->remaining = static_cast<u32>(record->payloadSize);
        record->windowPosition = 0;
        failed = record->decoder == nullptr;
    }
    if (!failed)
    {
        // The window is used as a ring. One run decodes at most up to its end, so the copy below
        // is a single piece, and a position that reaches kStreamingWindowSize wraps to 0.
        const u64 position = record->windowPosition;
        const u64 space = kStreamingWindowSize - position;
        u64 decoded = 0;
        u64 consumed = 0;
        u8* window = record->window->data;
        const bool decodedSome = codec->DecodeSome(record->decoder, window, position, kStreamingWindowSize, space,
                                                   record->input, record->remaining, &decoded, &consumed);
        // A decoder that fails, stalls, or reports more than it was given ends the chunk as a failure.
        if (!decodedSome || (decoded == 0 && consumed == 0) || decoded > space ||
            decoded > static_cast<u64>(record->outputEnd - record->output) || consumed > record->remaining)
            failed = true;
        else
        {
            MemCopy(record->output, window + position, decoded);
            record->output += decoded;
            record->windowPosition = static_cast<u32>((position + decoded) % kStreamingWindowSize);
            record->input += consumed;
            record->remaining -= static_cast<u32>(consumed);
        }
    }
    if (failed)
    {
        // Counted before FinishChunk, whose drop may complete the request. The file's other chunks
        // go on decoding, as they do not look at this count.
        file->failures.fetch_add(1, std::memory_order_acq_rel);
        FinishChunk(record);
        return;
    }
    if (record->output == record->outputEnd)
    {
        FinishChunk(record);
        return;
    }
    // Going back to the queue after one window lets other tasks have a turn. The record must not
    // be touched after a successful submit, as another worker may already be running or finishing
    // it.
    while (kernel->Submit(&RunStreamedChunkTask, record, 0, nullptr, nullptr, kTaskNoWorker, kTaskAnyWorker,
                          kStreamingDecodeQueue, kChunkTaskLabel, 0) == 0)
        CThread::Sleep(1);
}
} // namespace NZyrEngine
