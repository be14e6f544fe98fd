#pragma once

#include "base/types.h"
#include "containers/mem_block.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// Bytes of one block of a streamed compressed file (256 KiB); chunks never expand to more.
constexpr u64 kCompressionBlockSize = 0x40000;
// Bytes of the "COMPRESS" header: magic, u64 uncompressed size, u64 compressed size (little-endian).
constexpr u64 kCompressedHeaderSize = 24;
// Bytes of the header in front of each chunk of a streamed file: u64 output offset, u64 payload size.
constexpr u64 kCompressedChunkHeaderSize = 16;
// Bytes of the magic.
constexpr u64 kCompressedMagicSize = 8;
// The magic that starts "COMPRESS" data (without its terminator).
inline constexpr char kCompressedMagic[kCompressedMagicSize + 1] = "COMPRESS";
// Category of an empty compressed file.
inline constexpr const char* kEmptyFileEncountered = "Empty file encountered";
// The standard allocator slot of the heap for outside libraries, which the codec's memory comes from.
constexpr u32 kExternalHeapSlot = 4;

// The sizes a "COMPRESS" header declares, in bytes.
struct SCompressedHeader
{
    u64 uncompressedSize;
    u64 compressedSize;
};

// The header of one chunk of a streamed file: where its bytes belong and how long its payload is, in bytes.
struct SCompressedChunkHeader
{
    u64 outputOffset;
    u64 payloadSize;
};

// The layouts our writer produces: one stream for the whole body, or chunks of at most one block each.
enum class ECompressedLayout : u32
{
    kWhole = 0,
    kChunked = 1,
};

// The engine's entry to zlib and to the block codec's start and end.
class CSysCompression
{
public:
    // Expands a zlib stream of sourceLength bytes; *length holds the destination capacity in its low 32 bits and
    // receives the bytes produced.
    static ErrCode Uncompress(void* destination, u64* length, const void* source, u32 sourceLength);
    // Starts the block codec (threads: workers it may use, 0 for none).
    static void Init(u64 threads);
    // Ends the block codec.
    static void Shutdown();
};

// The engine's state of the block codec: started once, its memory routed to the external heap.
class COodleCompression
{
public:
    // Starts the codec unless it runs already (threads: workers it may use, 0 for none).
    static void Init(u64 threads);
    // Ends the codec when it runs.
    static void Shutdown();
    // True between Init and Shutdown.
    static bool IsInitialised();
    // True when the running codec was given worker threads.
    static bool IsThreaded();
};

// Loads a whole file and expands it when it is "COMPRESS" data (a copy of the file otherwise).
ErrCode LoadCompressedFile(CMemBlock* output, const char* path);
// Loads a whole file into an aligned block and expands it when it is "COMPRESS" data (a copy otherwise).
ErrCode LoadCompressedFile(CAlignedMemBlock* output, const char* path);
// Expands "COMPRESS" data into output; input without the magic is copied unchanged. On success the output's size
// is the uncompressed size in bytes.
ErrCode DecompressBlock(const CMemBlock& input, CMemBlock* output);
// DecompressBlock for aligned blocks (new storage is 16-byte aligned).
ErrCode DecompressBlock(const CAlignedMemBlock& input, CAlignedMemBlock* output);
// True when size bytes at data are "COMPRESS" data whose body is laid out in chunks, as streamed files are
// (ECompressedLayout::kChunked): data that expands to something and whose body starts with the header of a chunk
// at output offset 0. A whole stream never starts with eight zero bytes.
bool HasChunkedCompressedBody(const void* data, u64 size);
// Expands "COMPRESS" data whose body is laid out in chunks into output; input without the magic is copied
// unchanged. Every chunk must lie whole in the input, sit at its block's output offset and decode to exactly its
// block's bytes; bytes after the last chunk are not read. On success the output's size is the uncompressed size.
ErrCode DecompressChunkedBlock(const CMemBlock& input, CMemBlock* output);
// DecompressChunkedBlock for aligned blocks (new storage is 16-byte aligned).
ErrCode DecompressChunkedBlock(const CAlignedMemBlock& input, CAlignedMemBlock* output);
// Bytes of output storage the decode of n uncompressed bytes needs.
u64 GetDecodeBufferSize(u64 n);
// Bytes of one block of a streamed compressed file.
u64 GetCompressionBlockSize();

// True when size bytes at data start with the "COMPRESS" magic.
bool HasCompressedMagic(const void* data, u64 size);
// Reads the sizes of a "COMPRESS" header; data shorter than the header fails. The sizes are not checked here.
ErrCode ReadCompressedHeader(const void* data, u64 size, SCompressedHeader* outHeader);
// Writes size bytes as "COMPRESS" data of the given layout into output (replacing its contents).
ErrCode CompressBlock(const void* data, u64 size, CMemBlock* output, ECompressedLayout layout);
} // namespace NZyrEngine
