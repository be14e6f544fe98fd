#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// State of one streaming decode; it lives inside memory the caller lends.
struct SBlockDecoder;

// Bytes of caller memory a streaming decoder is created in.
constexpr u64 kBlockDecoderMemorySize = 8192;

// The codec behind "COMPRESS" data: whole-stream decoding, the streaming decoder
// that the chunked form is expanded with, the buffer-size queries, and the
// encoder that our tools write such data with. The engine reaches the codec
// only through this interface. The built-in codec writes zlib streams (deflate
// with the zlib header and its Adler-32 check), so data of any other format,
// or a stream that was damaged, fails its checks instead of decoding to
// garbage.
class CBlockCodec
{
public:
    CBlockCodec() = default;
    virtual ~CBlockCodec() = default;
    CBlockCodec(const CBlockCodec&) = delete;
    CBlockCodec& operator=(const CBlockCodec&) = delete;

    // Prepares the codec; its working memory then comes from allocator's aligned operations (threads: worker
    // count the engine allows it, 0 for none).
    virtual void Init(CAllocator* allocator, u32 threads) = 0;
    // Ends what Init began; later work takes memory from the calling thread's current allocator.
    virtual void Shutdown() = 0;

    // Decodes one stream of sourceSize bytes into destination (capacity bytes); returns rawSize when the whole
    // stream decoded intact to exactly rawSize bytes, else 0.
    virtual u64 Decompress(const void* source, u64 sourceSize, void* destination, u64 capacity, u64 rawSize) = 0;
    // Bytes of output storage a decode of rawSize bytes needs.
    virtual u64 GetDecodeBufferSize(u64 rawSize, bool corruptionPossible) = 0;
    // The largest raw size in bytes that a stream of compressedSize bytes can decode to.
    virtual u64 GetMaxRawSize(u64 compressedSize) = 0;
    // Bytes of window storage a streaming decoder needs for windows of windowSize bytes.
    virtual u64 GetDecodeWindowSize(u64 windowSize) = 0;

    // Starts a streaming decode of a stream that expands to rawSize bytes, its state placed in memory
    // (memorySize bytes, at least kBlockDecoderMemorySize); null when it cannot start.
    virtual SBlockDecoder* CreateDecoder(u64 rawSize, void* memory, u64 memorySize) = 0;
    // Decodes into window[windowPosition, windowPosition + freeSpace) from inputSize bytes of input and reports the
    // bytes decoded and the input bytes consumed. The call that produces the last byte also checks the stream's end.
    // False on damaged or truncated data, trailing bytes, or a call that cannot make progress.
    virtual bool DecodeSome(SBlockDecoder* decoder, u8* window, u64 windowPosition, u64 windowSize, u64 freeSpace,
                            const u8* input, u64 inputSize, u64* outDecoded, u64* outConsumed) = 0;
    // Ends a streaming decode and releases its memory; null is ignored.
    virtual void DestroyDecoder(SBlockDecoder* decoder) = 0;

    // Upper bound in bytes of the stream Compress writes for size bytes.
    virtual u64 GetCompressBound(u64 size) = 0;
    // Encodes size bytes into destination (capacity bytes); returns the stream's size in bytes, 0 on failure.
    virtual u64 Compress(const void* source, u64 size, void* destination, u64 capacity) = 0;
};

// The codec the engine decodes "COMPRESS" data with: the installed one, else the built-in zlib codec.
CBlockCodec* GetBlockCodec();
// Installs the codec the engine decodes with; null restores the built-in one. Call it before any decoding starts.
void SetBlockCodec(CBlockCodec* codec);
} // namespace NZyrEngine
