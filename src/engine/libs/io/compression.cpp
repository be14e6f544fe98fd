/*
 * Expands and writes data that starts with the COMPRESS magic, in a plain layout of one stream or
 * a chunked one of separately compressed pieces. The block decompression calls meet in the
 * Decompress template, which handles a block decoded onto itself and picks the plain or the
 * chunked expander; data without the magic is copied unchanged. Sizes taken from a header are
 * checked against the bytes present before output storage is allocated, and the streams go through
 * the codec from GetBlockCodec. CompressBlock produces the same two layouts. Init and Shutdown
 * bracket the codec's use of the external heap and share two flags.
 */
#include "io/compression.h"

#include "base/byte_order.h"
#include "containers/error.h"
#include "containers/text.h"
#include "io/block_codec.h"
#include "io/file_stream.h"
#include "memory/allocator_set.h"

#include <zlib.h>

namespace NZyrEngine
{
namespace
{
// Nonzero between COodleCompression::Init and Shutdown; it makes a repeated call of either do
// nothing.
u32 g_codecInitialised = 0;
// Records whether the thread count passed to Init was nonzero, not the count itself.
u32 g_codecThreaded = 0;

constexpr const char* kDecodeFailed = "Failed to decompress data. Corruption possible.";

// Writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by six
// zero bytes.
void StoreU64(u8* bytes, u64 value)
{
    for (u32 i = 0; i < 8; ++i)
        bytes[i] = static_cast<u8>(value >> (8 * i));
}

// Falls back to the current allocator when there is no allocator set or its external slot is
// empty.
CAllocator* ExternalHeap()
{
    SAllocatorSet* set = GetAllocatorSet();
    CAllocator* heap = set != nullptr ? set->allocators[kExternalHeapSlot] : nullptr;
    return heap != nullptr ? heap : GetCurrentAllocator();
}

ErrCode OutOfMemory(u64 bytes)
{
    return ZYR_RAISE(kCodeError, "Out of memory for %llu bytes of compressed data",
                     static_cast<unsigned long long>(bytes));
}

// The two block kinds differ only in how their storage is reached and resized.
bool HasBytes(const CMemBlock& block)
{
    return block.HasStorage();
}

// The empty marker is a non-null address without storage behind it, so a null test alone would not
// be enough before reading or freeing.
bool HasBytes(const CAlignedMemBlock& block)
{
    return block.size != 0 && block.data != nullptr && block.data != EmptyBlockMarker();
}

u8* Bytes(const CMemBlock& block)
{
    return static_cast<u8*>(block.mem);
}

u8* Bytes(const CAlignedMemBlock& block)
{
    return static_cast<u8*>(block.data);
}

// Resizes to n bytes keeping the leading contents; growth is zero-filled.
bool ResizeKeep(CMemBlock* block, u64 n)
{
    return block->Resize(n);
}

// Allocates, copies and only then frees, so a failed allocation leaves the block as it was. Going
// from 10 to 16 bytes copies 10 and zeroes 6; going to 0 leaves a null data pointer.
bool ResizeKeep(CAlignedMemBlock* block, u64 n)
{
    if (n == block->size)
        return true;
    CAllocator* allocator = block->allocator != nullptr ? block->allocator : GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    void* fresh = nullptr;
    if (n != 0)
    {
        fresh = allocator->AllocateAligned(16, n);
        if (fresh == nullptr)
            return false;
        const u64 kept = HasBytes(*block) ? Min(n, block->size) : 0;
        if (kept != 0)
            MemCopy(fresh, block->data, kept);
        MemFill(static_cast<u8*>(fresh) + kept, 0, n - kept);
    }
    // The old storage goes back to the allocator recorded in the block, which is read before that
    // field is overwritten.
    if (HasBytes(*block))
        block->allocator->FreeAligned(block->data);
    block->data = fresh;
    block->size = n;
    block->allocator = allocator;
    return true;
}

// Makes output an exact copy of input, re-making its storage when the sizes differ.
ErrCode CopyBlock(const CMemBlock& input, CMemBlock* output)
{
    if (&input == output)
        return kOk;
    // Success is judged by the size afterwards: one that did not follow the input is reported as a
    // failed allocation.
    output->Assign(input);
    if (output->size != input.size)
        return OutOfMemory(input.size);
    return kOk;
}

ErrCode CopyBlock(const CAlignedMemBlock& input, CAlignedMemBlock* output)
{
    if (&input == output)
        return kOk;
    if (output->size != input.size)
    {
        // Resizing to 0 first frees the old storage, so both buffers never exist together and
        // stale contents are not copied. If the second step fails, output stays empty.
        if (!ResizeKeep(output, 0) || !ResizeKeep(output, input.size))
            return OutOfMemory(input.size);
    }
    if (input.size != 0)
        MemCopy(output->data, input.data, input.size);
    return kOk;
}

// Checks the header against the data that carries it and returns the sizes it may be trusted with.
ErrCode CheckHeader(const u8* data, u64 size, SCompressedHeader* outHeader)
{
    const ErrCode code = ReadCompressedHeader(data, size, outHeader);
    if (code != kOk)
        return code;
    // Cannot wrap, because ReadCompressedHeader has already refused data shorter than the header.
    const u64 body = size - kCompressedHeaderSize;
    // Bytes after the compressed stream are tolerated; a size that reaches beyond the body is
    // refused.
    if (outHeader->compressedSize > body)
        return ZYR_RAISE(kDataError, "Compressed size %llu is larger than the %llu bytes after the header",
                         static_cast<unsigned long long>(outHeader->compressedSize),
                         static_cast<unsigned long long>(body));
    // Stops a tiny input from claiming a huge buffer: with the built-in codec, 10 compressed bytes
    // allow at most 10320 raw ones.
    if (outHeader->uncompressedSize > GetBlockCodec()->GetMaxRawSize(outHeader->compressedSize))
        return ZYR_RAISE(kDataError, "Uncompressed size %llu cannot come from %llu compressed bytes",
                         static_cast<unsigned long long>(outHeader->uncompressedSize),
                         static_cast<unsigned long long>(outHeader->compressedSize));
    return kOk;
}

// input and output must be different blocks, since output is resized while data still points into
// input; Decompress and LoadFile see to that. A decode that fails leaves output resized, with
// unfinished contents.
template <class TBlock> ErrCode DecompressInto(const TBlock& input, TBlock* output)
{
    const u8* data = HasBytes(input) ? Bytes(input) : nullptr;
    if (!HasCompressedMagic(data, input.size))
        return CopyBlock(input, output);
    SCompressedHeader header{};
    const ErrCode code = CheckHeader(data, input.size, &header);
    if (code != kOk)
        return code;

    CBlockCodec* codec = GetBlockCodec();
    // A raw size of 0 bypasses the codec, because a decoded count of 0 is also how Decompress
    // reports failure.
    const u64 bufferSize =
        header.uncompressedSize != 0 ? codec->GetDecodeBufferSize(header.uncompressedSize, false) : 0;
    // The first test catches a codec that asks for less room than the data needs.
    if (bufferSize < header.uncompressedSize || !ResizeKeep(output, bufferSize))
        return OutOfMemory(bufferSize);
    if (header.uncompressedSize != 0)
    {
        const u64 decoded = codec->Decompress(data + kCompressedHeaderSize, header.compressedSize, Bytes(*output),
                                              bufferSize, header.uncompressedSize);
        if (decoded != header.uncompressedSize)
            return ZYR_RAISE(kDataError, "%s", kDecodeFailed);
    }
    // A codec may want more room than the data fills, so the block's size is cut back without
    // reallocating.
    output->size = header.uncompressedSize;
    return kOk;
}

// Expands the chunked layout: ceil(U / B) chunks, each {u64 output offset, u64 payload size, payload}, each
// payload one stream of min(B, U - offset) bytes.
template <class TBlock> ErrCode DecompressChunksInto(const TBlock& input, TBlock* output)
{
    const u8* data = HasBytes(input) ? Bytes(input) : nullptr;
    if (!HasCompressedMagic(data, input.size))
        return CopyBlock(input, output);
    SCompressedHeader header{};
    if (const ErrCode code = ReadCompressedHeader(data, input.size, &header); code != kOk)
        return code;
    CBlockCodec* codec = GetBlockCodec();
    const u64 size = header.uncompressedSize;
    // The header's compressedSize is not consulted for this layout; the bounds come from the bytes
    // really present.
    const u64 body = input.size - kCompressedHeaderSize;
    // Division and remainder are used because size comes from the data, and rounding up by
    // addition could wrap. For 2B + 1 bytes with block size B this gives 2 + 1 = 3 chunks.
    const u64 chunkCount = size / kCompressionBlockSize + (size % kCompressionBlockSize != 0 ? 1 : 0);
    // Every chunk needs its header, and a payload expands only so far: refuse a size beyond both before allocating.
    if (chunkCount > body / kCompressedChunkHeaderSize || size > codec->GetMaxRawSize(body))
        return ZYR_RAISE(kDataError, "Compressed data claims %llu bytes that %llu bytes of chunks cannot hold",
                         static_cast<unsigned long long>(size), static_cast<unsigned long long>(body));
    const u64 bufferSize = size != 0 ? codec->GetDecodeBufferSize(size, false) : 0;
    if (bufferSize < size || !ResizeKeep(output, bufferSize))
        return OutOfMemory(bufferSize);
    u8* out = Bytes(*output);
    u64 position = kCompressedHeaderSize;
    for (u64 chunk = 0; chunk < chunkCount; ++chunk)
    {
        // position never passes input.size, because each payload is checked against the rest
        // before position moves over it.
        const u64 left = input.size - position;
        if (left < kCompressedChunkHeaderSize)
            return ZYR_RAISE(kDataError, "Compressed data ends after %llu of its %llu chunks",
                             static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(chunkCount));
        const u64 outputOffset = LoadU64(data + position);
        const u64 payloadSize = LoadU64(data + position + 8);
        // Offsets must run 0, B, 2B and so on, so chunks cannot overlap, leave gaps or write
        // outside the output. An empty payload is refused because a zlib stream has at least its
        // header.
        if (outputOffset != chunk * kCompressionBlockSize || payloadSize == 0 ||
            payloadSize > left - kCompressedChunkHeaderSize)
            return ZYR_RAISE(kDataError,
                             "Chunk %llu claims output offset %llu and %llu payload bytes; expected offset %llu and "
                             "at most %llu bytes",
                             static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(outputOffset),
                             static_cast<unsigned long long>(payloadSize),
                             static_cast<unsigned long long>(chunk * kCompressionBlockSize),
                             static_cast<unsigned long long>(left - kCompressedChunkHeaderSize));
        // The last chunk takes the remainder: with size 2B + 1, offset 2B leaves 1 byte. The
        // subtraction cannot wrap, as the offset of each counted chunk lies below size.
        const u64 rawLength = Min(kCompressionBlockSize, size - outputOffset);
        const u64 decoded = codec->Decompress(data + position + kCompressedChunkHeaderSize, payloadSize,
                                              out + outputOffset, bufferSize - outputOffset, rawLength);
        if (decoded != rawLength)
            return ZYR_RAISE(kDataError, "%s", kDecodeFailed);
        position += kCompressedChunkHeaderSize + payloadSize;
    }
    output->size = size;
    return kOk;
}

// An empty block of the same kind that allocates through allocator.
CMemBlock EmptyBlockOf(const CMemBlock&, CAllocator* allocator)
{
    return CMemBlock(allocator);
}

CAlignedMemBlock EmptyBlockOf(const CAlignedMemBlock&, CAllocator* allocator)
{
    return CAlignedMemBlock(allocator, 16, 0);
}

template <class TBlock> ErrCode Decompress(const TBlock& input, TBlock* output, bool chunked)
{
    const auto expand = chunked ? &DecompressChunksInto<TBlock> : &DecompressInto<TBlock>;
    if (&input != output)
        return expand(input, output);
    // Decoding a block onto itself reads from a copy of it.
    TBlock copy = EmptyBlockOf(input, output->allocator);
    // output is not resized until the copy has succeeded, so running out of memory here leaves the
    // block as it was.
    const ErrCode code = CopyBlock(input, &copy);
    return code != kOk ? code : expand(copy, output);
}

// Reads the file into a temporary first, so output is untouched when loading fails or the file is
// empty. The body is expanded as the plain layout; a file without the magic is copied as it is.
template <class TBlock> ErrCode LoadFile(TBlock* output, const char* path)
{
    TBlock loaded = EmptyBlockOf(*output, GetCurrentAllocator());
    ErrCode code = LoadFileToMemBlock(&loaded, path, 1);
    if (code == kOk && loaded.size == 0)
        code = ZYR_RAISE(kEmptyFileEncountered, "File '%s' compressed size is 0", path);
    if (code == kOk)
        code = DecompressInto(loaded, output);
    return code;
}

} // namespace

// *length is the destination's capacity on entry, taken as 32 bits, and the number of bytes
// produced on success; on failure it keeps its value.
ErrCode CSysCompression::Uncompress(void* destination, u64* length, const void* source, u32 sourceLength)
{
    if (length == nullptr)
        return ZYR_RAISE(kCodeError, "uncompress failed: %d", Z_STREAM_ERROR);
    uLongf produced = static_cast<u32>(*length);
    const int result =
        uncompress(static_cast<Bytef*>(destination), &produced, static_cast<const Bytef*>(source), sourceLength);
    if (result != Z_OK)
        return ZYR_RAISE(kCodeError, "uncompress failed: %d", result);
    *length = static_cast<u64>(produced);
    return kOk;
}

void CSysCompression::Init(u64 threads)
{
    COodleCompression::Init(threads);
}

void CSysCompression::Shutdown()
{
    COodleCompression::Shutdown();
}

// The first call counts until Shutdown; a later one with another thread count is ignored. A custom
// codec must be installed beforehand, since Shutdown looks the codec up again and would otherwise
// reach a different one than Init prepared.
void COodleCompression::Init(u64 threads)
{
    if (g_codecInitialised != 0)
        return;
    g_codecThreaded = threads != 0 ? 1 : 0;
    GetBlockCodec()->Init(ExternalHeap(), static_cast<u32>(threads));
    g_codecInitialised = 1;
}

// Without an earlier Init this does nothing, so each codec shutdown is paired with one
// initialisation.
void COodleCompression::Shutdown()
{
    if (g_codecInitialised == 0)
        return;
    g_codecThreaded = 0;
    GetBlockCodec()->Shutdown();
    g_codecInitialised = 0;
}

bool COodleCompression::IsInitialised()
{
    return g_codecInitialised != 0;
}

bool COodleCompression::IsThreaded()
{
    return g_codecThreaded != 0;
}

ErrCode LoadCompressedFile(CMemBlock* output, const char* path)
{
    return LoadFile(output, path);
}

ErrCode LoadCompressedFile(CAlignedMemBlock* output, const char* path)
{
    return LoadFile(output, path);
}

ErrCode DecompressBlock(const CMemBlock& input, CMemBlock* output)
{
    return Decompress(input, output, false);
}

ErrCode DecompressBlock(const CAlignedMemBlock& input, CAlignedMemBlock* output)
{
    return Decompress(input, output, false);
}

// A chunked body opens with its first chunk's output offset, which is 0, whereas a zlib stream
// opens with a nonzero header byte, so the first 8 bytes tell the layouts apart. A raw size of 0
// answers false, as it has no chunks.
bool HasChunkedCompressedBody(const void* data, u64 size)
{
    if (!HasCompressedMagic(data, size) || size < kCompressedHeaderSize + kCompressedChunkHeaderSize)
        return false;
    const u8* bytes = static_cast<const u8*>(data);
    return LoadU64(bytes + 8) != 0 && LoadU64(bytes + kCompressedHeaderSize) == 0;
}

ErrCode DecompressChunkedBlock(const CMemBlock& input, CMemBlock* output)
{
    return Decompress(input, output, true);
}

ErrCode DecompressChunkedBlock(const CAlignedMemBlock& input, CAlignedMemBlock* output)
{
    return Decompress(input, output, true);
}

u64 GetDecodeBufferSize(u64 n)
{
    return GetBlockCodec()->GetDecodeBufferSize(n, false);
}

u64 GetCompressionBlockSize()
{
    return kCompressionBlockSize;
}

bool HasCompressedMagic(const void* data, u64 size)
{
    // Null and length are tested before the compare, so data shorter than the magic is not read.
    return data != nullptr && size >= kCompressedMagicSize &&
           MemCompare(data, kCompressedMagic, kCompressedMagicSize) == 0;
}

// Returns the sizes as stored without judging them, so callers must compare them with the data.
// outHeader is written only on success.
ErrCode ReadCompressedHeader(const void* data, u64 size, SCompressedHeader* outHeader)
{
    if (!HasCompressedMagic(data, size))
        return ZYR_RAISE(kDataError, "Data of %llu bytes does not start with the COMPRESS magic",
                         static_cast<unsigned long long>(size));
    if (size < kCompressedHeaderSize)
        return ZYR_RAISE(kDataError, "Compressed data of %llu bytes is shorter than its %llu-byte header",
                         static_cast<unsigned long long>(size), static_cast<unsigned long long>(kCompressedHeaderSize));
    const u8* bytes = static_cast<const u8*>(data);
    outHeader->uncompressedSize = LoadU64(bytes + 8);
    outHeader->compressedSize = LoadU64(bytes + 16);
    return kOk;
}

// Worst-case storage is reserved first, the streams are written behind the header's place, and the
// header is filled in last, when the total is known. An empty chunked input yields a header alone,
// while the plain layout still stores one stream for 0 bytes.
ErrCode CompressBlock(const void* data, u64 size, CMemBlock* output, ECompressedLayout layout)
{
    CBlockCodec* codec = GetBlockCodec();
    const u8* in = static_cast<const u8*>(data);
    const bool chunked = layout == ECompressedLayout::kChunked;
    const u64 chunks = chunked ? (size + kCompressionBlockSize - 1) / kCompressionBlockSize : 1;
    // No chunk is longer than the block size, so one bound fits them all, and inputs below one
    // block reserve less.
    const u64 perStream = codec->GetCompressBound(chunked ? Min(size, kCompressionBlockSize) : size);
    u64 capacity = 0;
    const u64 perChunk = perStream + (chunked ? kCompressedChunkHeaderSize : 0);
    // In the plain layout a saturated bound from the codec overflows as the header size is added,
    // and so ends as an out-of-memory error.
    if (__builtin_mul_overflow(chunks, perChunk, &capacity) ||
        __builtin_add_overflow(capacity, kCompressedHeaderSize, &capacity))
        return OutOfMemory(~u64(0));
    output->Reset(capacity);
    if (!output->HasStorage())
        return OutOfMemory(capacity);

    u8* out = Bytes(*output);
    u64 written = kCompressedHeaderSize;
    for (u64 chunk = 0; chunk < chunks; ++chunk)
    {
        const u64 offset = chunk * kCompressionBlockSize;
        const u64 length = chunked ? Min(kCompressionBlockSize, size - offset) : size;
        // Leaves a gap for the chunk header, whose payload size is known only after Compress
        // returns.
        const u64 start = written + (chunked ? kCompressedChunkHeaderSize : 0);
        const u64 stream = codec->Compress(in + offset, length, out + start, capacity - start);
        if (stream == 0)
            return ZYR_RAISE(kCodeError, "Failed to compress %llu bytes", static_cast<unsigned long long>(length));
        if (chunked)
        {
            StoreU64(out + written, offset);
            StoreU64(out + written + 8, stream);
        }
        written = start + stream;
    }
    MemCopy(out, kCompressedMagic, kCompressedMagicSize);
    StoreU64(out + 8, size);
    // For the chunked layout this total includes the chunk headers, not just the payloads.
    StoreU64(out + 16, written - kCompressedHeaderSize);
    // Cuts the reserved worst case down to the bytes really written.
    output->Resize(written);
    return kOk;
}
} // namespace NZyrEngine
