#pragma once

#include "base/types.h"
#include "io/block_codec.h"
#include "io/streaming_io.h"
#include "os/task_queue.h"

#include <atomic>

namespace NZyrEngine
{
// One "COMPRESS" file that the I/O thread reads and the decode tasks expand.
// Every chunk not yet finished and the I/O thread's slot hold a reference;
// whoever drops the last one completes the request.
struct SStreamedFileState
{
    std::atomic<u64> references;
    std::atomic<u64> failures;
    SStreamingSharedState* shared;
    SStreamingRequest request;
    // Bytes the file expands to.
    u64 uncompressedSize;
    // One reference count per block read: the slot's and those of the chunks decoded from that block.
    u64* blockReferences;
    u64 blockCount;
};

// One chunk on its way through the decoder, one window per task run.
struct SStreamedChunkTask
{
    SStreamedFileState* file;
    SStreamingBuffer* buffer;
    SStreamingBuffer* window;
    // Byte offset of the chunk's header in the read buffer.
    u64 chunkOffset;
    u64 payloadSize;
    u8* destination;
    u64 destinationSize;
    u64* blockReference;
    // Where the chunk's bytes start in the uncompressed data, in bytes.
    u64 outputOffset;
    u8* output;
    const u8* input;
    u8* outputEnd;
    u32 windowPosition;
    u32 remaining;
    u8 decoderMemory[kBlockDecoderMemorySize];
    SBlockDecoder* decoder;
};

// Performs one step of the active compressed request in slot: the first step reads the header block, later steps
// read the next block; each dispatches the chunks that lie wholly in the buffer to decode tasks.
void StepStreamedCompressedFile(SStreamingSharedState* state, SStreamingSlot* slot);
// Gives up a compressed request that is still reading: its file is closed, decode tasks under way finish, and the
// request completes with kStreamingStatusDecodeFailed once they have.
void AbortStreamedCompressedFile(SStreamingSharedState* state, SStreamingSlot* slot);
// The decode task: decodes one window of a chunk and queues itself again until the chunk is done.
void RunStreamedChunkTask(CTaskKernel* kernel, STaskDesc* task);
} // namespace NZyrEngine
