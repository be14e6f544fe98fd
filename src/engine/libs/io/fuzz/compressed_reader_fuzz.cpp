// Fuzz target for the "COMPRESS" reader: any byte string is expanded as a
// whole-file block, and when it carries the magic its body is also walked as
// chunks and expanded through the streaming decoder the way the streaming
// reader does, window by window; every result is checked against the input.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/block_codec.h"
#include "io/compression.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
void Release(ErrCode code)
{
    if (code != 0)
        ReleaseError(&code);
}

u64 LoadU64(const u8* bytes)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i)
        value |= static_cast<u64>(bytes[i]) << (8 * i);
    return value;
}

// Expands one chunk payload into destination (rawLength bytes) through windows of windowSize bytes.
void DecodeChunk(const u8* payload, u64 payloadSize, u8* destination, u64 rawLength, u64 windowSize)
{
    CBlockCodec* codec = GetBlockCodec();
    alignas(16) static u8 memory[kBlockDecoderMemorySize];
    SBlockDecoder* decoder = codec->CreateDecoder(rawLength, memory, sizeof(memory));
    if (decoder == nullptr)
        return;
    std::vector<u8> window(codec->GetDecodeWindowSize(windowSize));
    u64 position = 0;
    u64 written = 0;
    // A run that succeeds either decodes or consumes, so the loop ends; the bound only guards that claim.
    for (u64 runs = 0; written < rawLength; ++runs)
    {
        FuzzCheck(runs <= payloadSize + rawLength + 1);
        u64 decoded = 0;
        u64 consumed = 0;
        if (!codec->DecodeSome(decoder, window.data(), position, windowSize, windowSize - position, payload,
                               payloadSize, &decoded, &consumed))
            break;
        FuzzCheck(decoded <= windowSize - position && decoded <= rawLength - written && consumed <= payloadSize);
        FuzzCheck(decoded != 0 || consumed != 0 || written + decoded == rawLength);
        std::memcpy(destination + written, window.data() + position, decoded);
        written += decoded;
        position = (position + decoded) % windowSize;
        payload += consumed;
        payloadSize -= consumed;
    }
    codec->DestroyDecoder(decoder);
}

void WalkChunks(const u8* data, u64 size)
{
    SCompressedHeader header{};
    const ErrCode code = ReadCompressedHeader(data, size, &header);
    if (code != kOk)
    {
        Release(code);
        return;
    }
    // Small destinations keep a lying header from asking for much memory.
    const u64 destinationSize = header.uncompressedSize < (u64(1) << 20) ? header.uncompressedSize : (u64(1) << 20);
    std::vector<u8> destination(destinationSize);
    for (u64 at = kCompressedHeaderSize; size - at >= kCompressedChunkHeaderSize;)
    {
        const u64 offset = LoadU64(data + at);
        const u64 payload = LoadU64(data + at + 8);
        if (payload > size - at - kCompressedChunkHeaderSize || offset >= destinationSize)
            break;
        const u64 rest = destinationSize - offset;
        const u64 rawLength = rest < kCompressionBlockSize ? rest : kCompressionBlockSize;
        DecodeChunk(data + at + kCompressedChunkHeaderSize, payload, destination.data() + offset, rawLength,
                    (payload & 1) != 0 ? 0x20000 : 97);
        at += kCompressedChunkHeaderSize + payload;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    CMemBlock input(size);
    FuzzCheck(size == 0 || input.HasStorage());
    if (size != 0)
        std::memcpy(input.mem, data, size);
    CMemBlock output;
    const ErrCode code = DecompressBlock(input, &output);
    if (!HasCompressedMagic(data, size))
    {
        // Anything without the magic comes back unchanged.
        FuzzCheck(code == kOk && output.size == size);
        FuzzCheck(size == 0 || std::memcmp(output.mem, data, size) == 0);
    }
    else if (code == kOk)
    {
        // A decode that succeeded produced exactly the declared size, and writing it again round-trips.
        FuzzCheck(size >= kCompressedHeaderSize && output.size == LoadU64(data + 8));
        CMemBlock again;
        FuzzCheck(CompressBlock(output.HasStorage() ? output.mem : nullptr, output.size, &again,
                                ECompressedLayout::kWhole) == kOk);
        CMemBlock back;
        FuzzCheck(DecompressBlock(again, &back) == kOk && back.size == output.size);
        FuzzCheck(output.size == 0 || std::memcmp(back.mem, output.mem, output.size) == 0);
    }
    Release(code);
    if (HasCompressedMagic(data, size))
        WalkChunks(data, size);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
