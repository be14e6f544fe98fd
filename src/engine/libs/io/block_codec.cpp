/*
 * Decodes and encodes zlib streams behind the codec interface, either a whole buffer at once or
 * piece by piece into a caller's window, and keeps the pointer to the codec in use. Work on a
 * stream begins by fetching one allocator and binding it to the z_stream, so zlib's memory returns
 * to where it came from even if Init or Shutdown runs in between. A streaming decode goes through
 * CreateDecoder, repeated DecodeSome calls and DestroyDecoder, with its progress held in
 * SBlockDecoder. Both decode paths accept a stream only when it yields exactly the declared size
 * and leaves no input over.
 */
#include "io/block_codec.h"

#include "base/byte_order.h"
#include "memory/allocator_set.h"

#include <atomic>
#include <memory>
#include <new>
#include <zlib.h>

namespace NZyrEngine
{
// One streaming decode: the inflate stream and the progress against the declared raw size.
struct SBlockDecoder
{
    // zlib's inflate state keeps a pointer back to this member, so a decoder must stay at the
    // address where it was created.
    z_stream stream;
    u64 rawSize;
    u64 produced;
    bool ended;
    // Set by damaged data or bad arguments; later DecodeSome calls are then refused.
    bool failed;
};

// The alignment is added because lent memory may start at any address, and std::align can skip up
// to alignof - 1 bytes.
static_assert(sizeof(SBlockDecoder) + alignof(SBlockDecoder) <= kBlockDecoderMemorySize,
              "a decoder must fit the memory its caller lends");

namespace
{
// Bytes handed to one zlib call, well inside its 32-bit counters.
constexpr u64 kZlibStep = u64(1) << 30;
// Deflate spends at least two bits on a 258-byte match, so a stream expands at most 1032-fold.
constexpr u64 kMaxExpansion = 1032;

// Widening before the multiplication keeps the product whole: 65536 items of 65536 bytes are 2^32,
// which would be 0 in 32 bits.
voidpf ZlibAllocate(voidpf opaque, uInt items, uInt size)
{
    return static_cast<CAllocator*>(opaque)->AllocateAligned(16, static_cast<u64>(items) * size);
}

void ZlibFree(voidpf opaque, voidpf block)
{
    static_cast<CAllocator*>(opaque)->FreeAligned(block);
}

// Must run before inflateInit or deflateInit, which already allocate through these hooks.
void PrepareStream(z_stream* stream, CAllocator* allocator)
{
    *stream = z_stream{};
    stream->zalloc = &ZlibAllocate;
    stream->zfree = &ZlibFree;
    stream->opaque = allocator;
}

// Moves the next step of a long buffer into a zlib counter pair once the previous step is used up.
void Refill(Bytef** next, uInt* avail, const u8** cursor, u64* left)
{
    if (*avail != 0 || *left == 0)
        return;
    // A 2.5 GiB buffer is handed over in steps of 1, 1 and 0.5 GiB.
    const u64 step = Min(*left, kZlibStep);
    *next = const_cast<Bytef*>(*cursor);
    *avail = static_cast<uInt>(step);
    *cursor += step;
    *left -= step;
}

// The built-in codec: zlib streams at the default compression level.
class CZlibBlockCodec final : public CBlockCodec
{
public:
    void Init(CAllocator* allocator, u32) override { m_allocator.store(allocator, std::memory_order_release); }
    void Shutdown() override { m_allocator.store(nullptr, std::memory_order_release); }

    u64 Decompress(const void* source, u64 sourceSize, void* destination, u64 capacity, u64 rawSize) override
    {
        CAllocator* allocator = WorkAllocator();
        if (rawSize == 0 || rawSize > capacity || source == nullptr || destination == nullptr || allocator == nullptr)
            return 0;
        z_stream stream;
        PrepareStream(&stream, allocator);
        if (inflateInit(&stream) != Z_OK)
            return 0;
        const u8* in = static_cast<const u8*>(source);
        const u8* out = static_cast<const u8*>(destination);
        u64 inLeft = sourceSize;
        u64 outLeft = rawSize;
        int result = Z_OK;
        // The loop ends by itself: inflate returns Z_BUF_ERROR once it can make no progress, so
        // truncated input or a stream longer than rawSize leaves it without Z_STREAM_END.
        while (result == Z_OK)
        {
            Refill(&stream.next_in, &stream.avail_in, &in, &inLeft);
            Refill(&stream.next_out, &stream.avail_out, &out, &outLeft);
            result = inflate(&stream, Z_NO_FLUSH);
        }
        // Intact means: the stream ended exactly where both the input and the declared output end.
        const bool intact =
            result == Z_STREAM_END && stream.avail_in == 0 && inLeft == 0 && stream.avail_out == 0 && outLeft == 0;
        inflateEnd(&stream);
        return intact ? rawSize : 0;
    }

    u64 GetDecodeBufferSize(u64 rawSize, bool) override { return rawSize; }

    u64 GetMaxRawSize(u64 compressedSize) override
    {
        // 100 compressed bytes allow 103200 raw bytes; a product beyond 64 bits saturates instead
        // of wrapping to a small limit.
        return compressedSize > ~u64(0) / kMaxExpansion ? ~u64(0) : compressedSize * kMaxExpansion;
    }

    u64 GetDecodeWindowSize(u64 windowSize) override { return windowSize; }

    SBlockDecoder* CreateDecoder(u64 rawSize, void* memory, u64 memorySize) override
    {
        CAllocator* allocator = WorkAllocator();
        // std::align moves place up to an aligned address, so the returned decoder can differ from
        // memory.
        void* place = memory;
        size_t space = memorySize;
        if (allocator == nullptr || memory == nullptr ||
            std::align(alignof(SBlockDecoder), sizeof(SBlockDecoder), place, space) == nullptr)
            return nullptr;
        SBlockDecoder* decoder = new (place) SBlockDecoder{};
        PrepareStream(&decoder->stream, allocator);
        if (inflateInit(&decoder->stream) != Z_OK)
            return nullptr;
        decoder->rawSize = rawSize;
        return decoder;
    }

    bool DecodeSome(SBlockDecoder* decoder, u8* window, u64 windowPosition, u64 windowSize, u64 freeSpace,
                    const u8* input, u64 inputSize, u64* outDecoded, u64* outConsumed) override
    {
        if (outDecoded != nullptr)
            *outDecoded = 0;
        if (outConsumed != nullptr)
            *outConsumed = 0;
        if (decoder == nullptr || outDecoded == nullptr || outConsumed == nullptr || decoder->failed || decoder->ended)
            return false;
        // The room is compared by subtraction because windowPosition + freeSpace could wrap.
        if (windowPosition > windowSize || freeSpace > windowSize - windowPosition ||
            (window == nullptr && freeSpace != 0) || (input == nullptr && inputSize != 0))
            return Fail(decoder);

        z_stream& stream = decoder->stream;
        u8 spare = 0;
        // With 10000 raw bytes declared, 9000 produced and 4096 free, want is 1000, so output
        // stays within the declared size.
        const u64 want = Min(Min(freeSpace, decoder->rawSize - decoder->produced), kZlibStep);
        const u64 feed = Min(inputSize, kZlibStep);
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = static_cast<uInt>(feed);
        // inflate rejects a null next_out even when no output is asked for, so a spare byte takes
        // its place.
        stream.next_out = want != 0 ? window + windowPosition : &spare;
        stream.avail_out = static_cast<uInt>(want);
        int result = inflate(&stream, Z_NO_FLUSH);
        // Computed before avail_out is reset below, since the count depends on it.
        const u64 decoded = want - stream.avail_out;
        decoder->produced += decoded;
        if (result == Z_OK && decoder->produced == decoder->rawSize)
        {
            // Every byte is out, so what follows must be the stream's end and its check value; no output space
            // is given, so a stream that is longer than declared stops here.
            stream.next_out = &spare;
            stream.avail_out = 0;
            while (result == Z_OK)
                result = inflate(&stream, Z_NO_FLUSH);
        }
        *outDecoded = decoded;
        *outConsumed = feed - stream.avail_in;
        if (result == Z_STREAM_END)
        {
            decoder->ended = true;
            // A stream shorter than declared, or bytes after its end, do not belong to our data.
            if (decoder->produced != decoder->rawSize || *outConsumed != inputSize)
                return Fail(decoder);
            return true;
        }
        // Z_BUF_ERROR lands here too, so a call that can neither consume nor produce ends the
        // decode for good. The tail of the stream must therefore arrive with the call that yields
        // the last byte.
        if (result != Z_OK || decoder->produced == decoder->rawSize)
            return Fail(decoder);
        return true;
    }

    void DestroyDecoder(SBlockDecoder* decoder) override
    {
        if (decoder == nullptr)
            return;
        // Releases zlib's own memory; the bytes that hold the decoder stay with the caller.
        inflateEnd(&decoder->stream);
        decoder->~SBlockDecoder();
    }

    u64 GetCompressBound(u64 size) override
    {
        // compressBound adds overhead to size, so sizes past half the range answer the maximum
        // instead of risking a wrapped bound.
        return size > ~u64(0) / 2 ? ~u64(0) : static_cast<u64>(compressBound(static_cast<uLong>(size)));
    }

    u64 Compress(const void* source, u64 size, void* destination, u64 capacity) override
    {
        CAllocator* allocator = WorkAllocator();
        if ((source == nullptr && size != 0) || destination == nullptr || allocator == nullptr)
            return 0;
        z_stream stream;
        PrepareStream(&stream, allocator);
        if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
            return 0;
        const u8* in = static_cast<const u8*>(source);
        const u8* out = static_cast<const u8*>(destination);
        u64 inLeft = size;
        u64 outLeft = capacity;
        int result = Z_OK;
        while (result == Z_OK)
        {
            Refill(&stream.next_in, &stream.avail_in, &in, &inLeft);
            Refill(&stream.next_out, &stream.avail_out, &out, &outLeft);
            // Finishing starts once the last step of the input is in the stream's hands.
            result = deflate(&stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        }
        // Space not yet handed to zlib and space zlib has not filled are both unused: capacity 100
        // with 0 and 30 left gives 70.
        const u64 written = capacity - outLeft - stream.avail_out;
        deflateEnd(&stream);
        // A full destination ends the loop with Z_BUF_ERROR and yields 0 like other errors.
        return result == Z_STREAM_END ? written : 0;
    }

private:
    static bool Fail(SBlockDecoder* decoder)
    {
        decoder->failed = true;
        return false;
    }

    CAllocator* WorkAllocator() const
    {
        CAllocator* allocator = m_allocator.load(std::memory_order_acquire);
        return allocator != nullptr ? allocator : GetCurrentAllocator();
    }

    std::atomic<CAllocator*> m_allocator{nullptr};
};

std::atomic<CBlockCodec*> g_installedCodec{nullptr};

// Built on first use; C++ guarantees that a local static is initialised once even when threads
// race to it.
CBlockCodec* BuiltInCodec()
{
    static CZlibBlockCodec codec;
    return &codec;
}
} // namespace

CBlockCodec* GetBlockCodec()
{
    CBlockCodec* codec = g_installedCodec.load(std::memory_order_acquire);
    return codec != nullptr ? codec : BuiltInCodec();
}

// Just the pointer is stored, so the caller keeps the codec alive while it is installed.
void SetBlockCodec(CBlockCodec* codec)
{
    g_installedCodec.store(codec, std::memory_order_release);
}
} // namespace NZyrEngine
