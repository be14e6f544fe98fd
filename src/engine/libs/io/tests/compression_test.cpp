/*
 * Tests the COMPRESS container, the codec behind it and two process helpers. The container cases
 * make repeatable bytes with SampleData, pack them through Compressed, often alter the packed
 * copy, and check what comes back from Decode, expand or DecodeChunk. A container is a 24-byte
 * header, the magic then the uncompressed and compressed sizes, followed by either one stream or a
 * run of chunks with their own headers. The codec is shared by the whole process, so a test that
 * starts or replaces it must undo that before it ends. The last tests cover exit callbacks and
 * aligned allocation.
 */
#include "io/block_codec.h"
#include "io/compression.h"
#include "io/process_exit.h"

#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"
#include "os/sys_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

using namespace NZyrEngine;

namespace
{
using Bytes = std::vector<u8>;

// Bytes that compress well but not trivially: runs of text with a counter in them.
Bytes SampleData(u64 size, u32 seed = 1)
{
    // Two bits of the generator state are XORed into the text and change at most once per 64
    // bytes, so long repeats remain for the compressor. The same size and seed give the same
    // bytes, so a failure can be repeated.
    Bytes data(size);
    u32 state = seed;
    for (u64 i = 0; i < size; ++i)
    {
        if (i % 64 == 0)
            state = state * 1664525u + 1013904223u;
        data[i] = static_cast<u8>("the quick brown fox "[i % 20] ^ ((state >> 24) & 3));
    }
    return data;
}

Bytes BlockBytes(const CMemBlock& block)
{
    if (!block.HasStorage())
        return {};
    const u8* bytes = static_cast<const u8*>(block.mem);
    return Bytes(bytes, bytes + block.size);
}

void SetBlock(CMemBlock* block, const Bytes& bytes)
{
    // Reset sizes the block first. The copy is skipped for empty input because memcpy must not be
    // handed a null pointer, even for zero bytes.
    block->Reset(bytes.size());
    if (!bytes.empty())
        std::memcpy(block->mem, bytes.data(), bytes.size());
}

void PutU64(Bytes* bytes, u64 at, u64 value)
{
    // Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zeros.
    // The eight bytes from at must already exist, as the vector is not grown.
    for (u32 i = 0; i < 8; ++i)
        (*bytes)[at + i] = static_cast<u8>(value >> (8 * i));
}

u64 GetU64(const Bytes& bytes, u64 at)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i)
        value |= static_cast<u64>(bytes[at + i]) << (8 * i);
    return value;
}

// "COMPRESS" data with the given declared sizes in front of body.
Bytes Container(u64 uncompressedSize, u64 compressedSize, const Bytes& body)
{
    // The sizes go at offsets 8 and 16 and are not compared with body, which is how the tests
    // build headers that lie about what follows.
    Bytes bytes(kCompressedHeaderSize);
    std::memcpy(bytes.data(), kCompressedMagic, kCompressedMagicSize);
    PutU64(&bytes, 8, uncompressedSize);
    PutU64(&bytes, 16, compressedSize);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

class CompressionTest : public CErrorDbTest
{
protected:
    // Data written by our writer.
    Bytes Compressed(const Bytes& raw, ECompressedLayout layout = ECompressedLayout::kWhole)
    {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
        // that return void.
        CMemBlock out;
        EXPECT_EQ(CompressBlock(raw.data(), raw.size(), &out, layout), kOk);
        return BlockBytes(out);
    }

    // Decodes input into a fresh block; the result code and the output bytes.
    ErrCode Decode(const Bytes& input, Bytes* output)
    {
        CMemBlock in;
        CMemBlock out;
        SetBlock(&in, input);
        const ErrCode code = DecompressBlock(in, &out);
        *output = BlockBytes(out);
        return code;
    }
};

TEST_F(CompressionTest, UncompressExpandsZlibAndReportsZlibResults)
{
    const Bytes raw = SampleData(5000);
    uLongf packedSize = compressBound(raw.size());
    Bytes packed(packedSize);
    ASSERT_EQ(compress(packed.data(), &packedSize, raw.data(), raw.size()), Z_OK);

    Bytes out(8000, 0xAA);
    u64 length = 0xFFFFFFFF00000000ull | out.size(); // only the low 32 bits are the capacity
    ASSERT_EQ(CSysCompression::Uncompress(out.data(), &length, packed.data(), static_cast<u32>(packedSize)), kOk);
    EXPECT_EQ(length, raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));

    length = 100;
    // -5 is zlib's Z_BUF_ERROR: 5000 bytes do not fit in 100. The failed call must leave length as
    // it was.
    EXPECT_TRUE(IsError(CSysCompression::Uncompress(out.data(), &length, packed.data(), static_cast<u32>(packedSize)),
                        kCodeError, "uncompress failed: -5"));
    EXPECT_EQ(length, 100u);

    // Inverting the first byte breaks the zlib stream header, which zlib reports as Z_DATA_ERROR,
    // -3.
    packed[0] ^= 0xFF;
    length = out.size();
    EXPECT_TRUE(IsError(CSysCompression::Uncompress(out.data(), &length, packed.data(), static_cast<u32>(packedSize)),
                        kCodeError, "uncompress failed: -3"));
}

TEST_F(CompressionTest, DataWithoutTheMagicIsCopied)
{
    // Empty input, a prefix of the magic, a near miss with a lowercase last letter, and plain
    // binary. All four lack the full eight-byte magic, so they must come back unchanged with kOk.
    for (const Bytes& input : {Bytes{}, Bytes{'C', 'O', 'M', 'P'}, Bytes{'C', 'O', 'M', 'P', 'R', 'E', 'S', 's', 1, 2},
                               Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})
    {
        Bytes output = {9, 9, 9};
        EXPECT_EQ(Decode(input, &output), kOk);
        EXPECT_EQ(output, input);
    }
}

TEST_F(CompressionTest, WrittenDataDecodesToTheOriginal)
{
    for (const u64 size : {u64(0), u64(1), u64(3000), kCompressionBlockSize + 5})
    {
        const Bytes raw = SampleData(size, static_cast<u32>(size));
        const Bytes packed = Compressed(raw);
        ASSERT_GE(packed.size(), kCompressedHeaderSize);
        EXPECT_EQ(GetU64(packed, 8), size);
        EXPECT_EQ(GetU64(packed, 16), packed.size() - kCompressedHeaderSize);
        Bytes output;
        EXPECT_EQ(Decode(packed, &output), kOk) << size;
        EXPECT_EQ(output, raw) << size;
    }
}

TEST_F(CompressionTest, TruncatedAndLyingHeadersAreRefusedBeforeAllocating)
{
    const Bytes raw = SampleData(4000);
    const Bytes good = Compressed(raw);
    const u64 body = good.size() - kCompressedHeaderSize;
    struct SCase
    {
        const char* name;
        Bytes input;
        const char* fragment;
    };
    // The sizes contradict the data in different ways: body + 1 declares one byte more than is
    // there, the cut body has one byte fewer than declared, and 1 << 60 output bytes are more than
    // body could expand to. The last case asks for one byte from an empty body.
    const SCase cases[] = {
        {"magic only", Bytes(good.begin(), good.begin() + 8), "shorter than its 24-byte header"},
        {"header cut", Bytes(good.begin(), good.begin() + 23), "shorter than its 24-byte header"},
        {"compressed size past the end", Container(raw.size(), body + 1, Bytes(good.begin() + 24, good.end())),
         "larger than the"},
        {"body cut", Bytes(good.begin(), good.end() - 1), "larger than the"},
        {"huge uncompressed size", Container(u64(1) << 60, body, Bytes(good.begin() + 24, good.end())),
         "cannot come from"},
        {"size from nothing", Container(1, 0, {}), "cannot come from"},
    };
    for (const SCase& test : cases)
    {
        CTestAllocator allocator;
        CMemBlock in;
        SetBlock(&in, test.input);
        // Only out uses the counting allocator, so zero calls shows that the refusal came before
        // any output storage was requested, not after a huge allocation failed.
        CMemBlock out(&allocator);
        EXPECT_TRUE(IsError(DecompressBlock(in, &out), kDataError, test.fragment)) << test.name;
        EXPECT_EQ(allocator.Calls(), 0u) << test.name;
        EXPECT_EQ(out.size, 0u) << test.name;
    }
}

TEST_F(CompressionTest, DamagedOrForeignBodiesFailWithTheCorruptionMessage)
{
    const Bytes raw = SampleData(4000);
    const Bytes good = Compressed(raw);
    const u64 body = good.size() - kCompressedHeaderSize;
    Bytes flipped = good;
    flipped[kCompressedHeaderSize + body / 2] ^= 0x10;
    Bytes badCheck = good;
    ASSERT_FALSE(badCheck.empty());
    badCheck.back() ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0);
    // The declared compressed size grows with the extra byte, so it still agrees with the data
    // present and the surplus has to be noticed while decoding.
    PutU64(&trailing, 16, body + 1);
    // A body in another codec's format: a block header byte no zlib stream starts with.
    Bytes foreign = Container(raw.size(), 64, Bytes(64, 0));
    foreign[kCompressedHeaderSize] = 0x8C;
    foreign[kCompressedHeaderSize + 1] = 0x0A;
    Bytes shorter = good;
    // The body is intact here and only the declared size is off, 3999 and then 4001 for 4000 real
    // bytes. Neither may succeed with a short or padded result.
    PutU64(&shorter, 8, raw.size() - 1);
    Bytes longer = good;
    PutU64(&longer, 8, raw.size() + 1);
    for (const Bytes* input : {&flipped, &badCheck, &trailing, &foreign, &shorter, &longer})
    {
        Bytes output;
        EXPECT_TRUE(IsError(Decode(*input, &output), kDataError, "Failed to decompress data. Corruption possible."))
            << (input - &flipped);
    }
}

TEST_F(CompressionTest, AlignedBlocksAndDecodingInPlace)
{
    const Bytes raw = SampleData(70000);
    const Bytes packed = Compressed(raw);
    CTestAllocator allocator;
    {
        CAlignedMemBlock in(&allocator, 16, packed.size());
        std::memcpy(in.data, packed.data(), packed.size());
        // Ten bytes is too small for the 70000 coming out, so the call has to resize the block and
        // keep its 16-byte alignment.
        CAlignedMemBlock out(&allocator, 16, 10);
        ASSERT_EQ(DecompressBlock(in, &out), kOk);
        ASSERT_EQ(out.size, raw.size());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out.data) % 16, 0u);
        EXPECT_EQ(std::memcmp(out.data, raw.data(), raw.size()), 0);

        // Source and destination are the same block, so the packed bytes must remain readable
        // until decoding is done, and the block then takes the expanded size.
        ASSERT_EQ(DecompressBlock(in, &in), kOk);
        ASSERT_EQ(in.size, raw.size());
        EXPECT_EQ(std::memcmp(in.data, raw.data(), raw.size()), 0);
    }
    // Checked after the inner scope, so that in and out are already destroyed and live should be
    // back to 0.
    EXPECT_EQ(allocator.live, 0);

    CMemBlock block;
    SetBlock(&block, packed);
    ASSERT_EQ(DecompressBlock(block, &block), kOk);
    EXPECT_EQ(BlockBytes(block), raw);
}

TEST_F(CompressionTest, LoadCompressedFileExpandsCopiesAndRefusesEmptyFiles)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    auto write = [&](const std::string& name, const Bytes& bytes)
    {
        const std::string path = folder / name;
        FileHandle file = kInvalidFileHandle;
        EXPECT_EQ(CSysFile::Open(path.c_str(), kOpenWrite | kOpenCreate, &file), kOk);
        if (!bytes.empty())
        {
            EXPECT_EQ(CSysFile::Write(file, bytes.data(), bytes.size()), kOk);
        }
        EXPECT_EQ(CSysFile::Close(file), kOk);
        return path;
    };
    const Bytes raw = SampleData(9000);
    const std::string packed = write("packed.bin", Compressed(raw));
    const std::string plain = write("plain.bin", raw);
    const std::string empty = write("empty.bin", {});

    CMemBlock out;
    ASSERT_EQ(LoadCompressedFile(&out, packed.c_str()), kOk);
    EXPECT_EQ(BlockBytes(out), raw);
    ASSERT_EQ(LoadCompressedFile(&out, plain.c_str()), kOk);
    EXPECT_EQ(BlockBytes(out), raw);
    CAlignedMemBlock aligned;
    ASSERT_EQ(LoadCompressedFile(&aligned, packed.c_str()), kOk);
    ASSERT_EQ(aligned.size, raw.size());
    EXPECT_EQ(std::memcmp(aligned.data, raw.data(), raw.size()), 0);

    const std::string message = "File '" + empty + "' compressed size is 0";
    EXPECT_TRUE(IsError(LoadCompressedFile(&out, empty.c_str()), kEmptyFileEncountered, message.c_str()));
    const std::string missing = folder / "missing.bin";
    EXPECT_TRUE(IsError(LoadCompressedFile(&out, missing.c_str()), kFsPathNotFound));
}

// Expands one chunk the way the streaming reader does: window by window, each slice copied to its place.
bool DecodeChunk(const u8* payload, u64 payloadSize, u8* destination, u64 rawLength, u64 windowSize)
{
    // The decoder is created with this stack buffer as its memory, so the buffer has to outlive
    // it; DestroyDecoder runs before the return. A null decoder leaves nothing to destroy.
    CBlockCodec* codec = GetBlockCodec();
    alignas(16) u8 memory[kBlockDecoderMemorySize];
    SBlockDecoder* decoder = codec->CreateDecoder(rawLength, memory, sizeof(memory));
    if (decoder == nullptr)
        return false;
    std::vector<u8> window(codec->GetDecodeWindowSize(windowSize));
    u64 position = 0;
    u64 written = 0;
    bool ok = true;
    // Each run must make progress, so at most one run per input or output byte (plus the end) can happen.
    for (u64 runs = 0; ok && written < rawLength && runs <= payloadSize + rawLength + 1; ++runs)
    {
        u64 decoded = 0;
        u64 consumed = 0;
        // The room offered stops at the window's end, so one slice does not wrap. With a 1000-byte
        // window at position 900 the decoder is offered 100 bytes; if it fills them, they are
        // copied out and position returns to 0.
        ok = codec->DecodeSome(decoder, window.data(), position, windowSize, windowSize - position, payload,
                               payloadSize, &decoded, &consumed);
        if (ok)
        {
            std::memcpy(destination + written, window.data() + position, decoded);
            written += decoded;
            position = (position + decoded) % windowSize;
            payload += consumed;
            payloadSize -= consumed;
        }
    }
    // The loop body does not run for an empty chunk, so one call is made here to let the decoder
    // judge the payload.
    if (ok && rawLength == 0)
    {
        u64 decoded = 0;
        u64 consumed = 0;
        ok = codec->DecodeSome(decoder, window.data(), 0, windowSize, windowSize, payload, payloadSize, &decoded,
                               &consumed);
    }
    codec->DestroyDecoder(decoder);
    // Unread payload is not checked here: complaints about trailing bytes or a missing end have to
    // come from the decoder through ok.
    return ok && written == rawLength;
}

TEST_F(CompressionTest, ChunkedLayoutDecodesChunkByChunkThroughTheStreamingDecoder)
{
    const u64 size = 0x50000;
    const Bytes raw = SampleData(size, 7);
    const Bytes packed = Compressed(raw, ECompressedLayout::kChunked);
    SCompressedHeader header{};
    ASSERT_EQ(ReadCompressedHeader(packed.data(), packed.size(), &header), kOk);
    EXPECT_EQ(header.uncompressedSize, size);
    EXPECT_EQ(header.compressedSize, packed.size() - kCompressedHeaderSize);

    Bytes output(size, 0);
    std::vector<u64> offsets;
    for (u64 at = kCompressedHeaderSize; at < packed.size();)
    {
        // A chunk starts with two u64, its offset in the output and its payload size. Both bounds
        // are asserted before the payload is decoded, so a bad size stops the test instead of
        // reading past packed.
        ASSERT_LE(at + kCompressedChunkHeaderSize, packed.size());
        const u64 offset = GetU64(packed, at);
        const u64 payload = GetU64(packed, at + 8);
        ASSERT_LE(at + kCompressedChunkHeaderSize + payload, packed.size());
        const u64 rawLength = std::min(kCompressionBlockSize, size - offset);
        offsets.push_back(offset);
        EXPECT_TRUE(DecodeChunk(packed.data() + at + kCompressedChunkHeaderSize, payload, output.data() + offset,
                                rawLength, 0x20000));
        at += kCompressedChunkHeaderSize + payload;
    }
    EXPECT_EQ(offsets, (std::vector<u64>{0, 0x40000}));
    EXPECT_EQ(output, raw);
    // Small windows make many runs, with the window wrapping many times.
    Bytes again(size, 0);
    const u64 payload = GetU64(packed, kCompressedHeaderSize + 8);
    // 262144 bytes through a 1000-byte window pass its end 262 times. Only the first chunk is
    // decoded, so only its part of again is compared.
    EXPECT_TRUE(
        DecodeChunk(packed.data() + kCompressedHeaderSize + 16, payload, again.data(), kCompressionBlockSize, 1000));
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + kCompressionBlockSize, raw.begin()));
}

TEST_F(CompressionTest, WholeChunkedDataExpandsAndDamagedChunksAreRefused)
{
    const u64 size = 0x50000;
    const Bytes raw = SampleData(size, 9);
    const Bytes packed = Compressed(raw, ECompressedLayout::kChunked);
    EXPECT_TRUE(HasChunkedCompressedBody(packed.data(), packed.size()));
    EXPECT_FALSE(HasChunkedCompressedBody(Compressed(raw).data(), Compressed(raw).size()));
    const auto expand = [](const Bytes& input, Bytes* output)
    {
        CAlignedMemBlock in(GetCurrentAllocator(), 16, input.size());
        if (!input.empty())
            std::memcpy(in.data, input.data(), input.size());
        CAlignedMemBlock out(GetCurrentAllocator(), 16, 0);
        const ErrCode code = DecompressChunkedBlock(in, &out);
        const u8* bytes = static_cast<const u8*>(out.data);
        *output = code == kOk && out.size != 0 ? Bytes(bytes, bytes + out.size) : Bytes();
        return code;
    };
    Bytes output;
    ASSERT_EQ(expand(packed, &output), kOk);
    EXPECT_EQ(output, raw);

    // Position of the second chunk's header: 24 bytes of container header, 16 of chunk header,
    // then the first payload.
    const u64 second = kCompressedHeaderSize + kCompressedChunkHeaderSize + GetU64(packed, kCompressedHeaderSize + 8);
    Bytes cut(packed.begin(), packed.end() - 1);
    EXPECT_TRUE(IsError(expand(cut, &output), kDataError, "payload bytes"));
    // Cut exactly between chunks, so the chunk that remains is whole, but it fills only 0x40000 of
    // the 0x50000 declared bytes.
    Bytes noSecond(packed.begin(), packed.begin() + static_cast<i64>(second));
    EXPECT_TRUE(IsError(expand(noSecond, &output), kDataError));
    Bytes moved = packed;
    // The second chunk belongs at 0x40000; 0x20000 would overlap the first and is the 131072 in
    // the message.
    PutU64(&moved, second, 0x20000);
    EXPECT_TRUE(IsError(expand(moved, &output), kDataError, "output offset 131072"));
    Bytes damaged = packed;
    damaged[second + kCompressedChunkHeaderSize + 40] ^= 0x10;
    EXPECT_TRUE(IsError(expand(damaged, &output), kDataError, "Failed to decompress data. Corruption possible."));
    Bytes lying = packed;
    PutU64(&lying, 8, u64(1) << 50);
    EXPECT_TRUE(IsError(expand(lying, &output), kDataError, "cannot hold"));
}

TEST_F(CompressionTest, StreamingDecoderRefusesDamagedTruncatedAndMisdeclaredChunks)
{
    const Bytes raw = SampleData(20000, 3);
    const Bytes packed = Compressed(raw);
    // A whole-layout body is one codec stream, so without its header it can be fed to DecodeChunk
    // as a single chunk.
    const Bytes stream(packed.begin() + kCompressedHeaderSize, packed.end());
    Bytes output(raw.size() + 1, 0);
    ASSERT_TRUE(DecodeChunk(stream.data(), stream.size(), output.data(), raw.size(), 0x20000));

    Bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_FALSE(DecodeChunk(damaged.data(), damaged.size(), output.data(), raw.size(), 0x20000));
    EXPECT_FALSE(DecodeChunk(stream.data(), stream.size() - 3, output.data(), raw.size(), 0x20000));
    // With 19999 declared, DecodeChunk could get every byte it asked for, so the refusal must come
    // from the decoder noticing that the stream holds more.
    EXPECT_FALSE(DecodeChunk(stream.data(), stream.size(), output.data(), raw.size() - 1, 0x20000));
    EXPECT_FALSE(DecodeChunk(stream.data(), stream.size(), output.data(), raw.size() + 1, 0x20000));
    Bytes trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(DecodeChunk(trailing.data(), trailing.size(), output.data(), raw.size(), 0x20000));
    const Bytes zeros(64, 0);
    EXPECT_FALSE(DecodeChunk(zeros.data(), zeros.size(), output.data(), 100, 0x20000));
}

TEST_F(CompressionTest, HeaderReaderAndSizes)
{
    EXPECT_EQ(GetCompressionBlockSize(), 0x40000u);
    EXPECT_GE(GetDecodeBufferSize(12345), 12345u);
    EXPECT_FALSE(HasCompressedMagic("COMPRES", 7));
    EXPECT_TRUE(HasCompressedMagic("COMPRESS", 8));
    SCompressedHeader header{};
    EXPECT_TRUE(IsError(ReadCompressedHeader("NOTMAGIC and more bytes..", 24, &header), kDataError,
                        "does not start with the COMPRESS magic"));
    // Declares 7 body bytes and has none, yet is read without error: the reader does not compare
    // the sizes with the data, whereas DecompressBlock does.
    const Bytes packed = Container(5, 7, {});
    ASSERT_EQ(ReadCompressedHeader(packed.data(), packed.size(), &header), kOk);
    EXPECT_EQ(header.uncompressedSize, 5u);
    EXPECT_EQ(header.compressedSize, 7u);
}

// A codec that counts its start and end calls and otherwise hands work to the built-in one.
class CCountingCodec : public CBlockCodec
{
public:
    explicit CCountingCodec(CBlockCodec* inner) : m_inner(inner) {}
    int inits = 0;
    int shutdowns = 0;
    u32 threads = 0;
    CAllocator* allocator = nullptr;

    void Init(CAllocator* memory, u32 workers) override
    {
        // Init and Shutdown only record the call and are not passed on, so the inner codec is
        // neither started nor stopped through this wrapper.
        ++inits;
        allocator = memory;
        threads = workers;
    }
    void Shutdown() override { ++shutdowns; }
    u64 Decompress(const void* s, u64 n, void* d, u64 c, u64 r) override { return m_inner->Decompress(s, n, d, c, r); }
    u64 GetDecodeBufferSize(u64 r, bool p) override { return m_inner->GetDecodeBufferSize(r, p); }
    u64 GetMaxRawSize(u64 c) override { return m_inner->GetMaxRawSize(c); }
    u64 GetDecodeWindowSize(u64 w) override { return m_inner->GetDecodeWindowSize(w); }
    SBlockDecoder* CreateDecoder(u64 r, void* m, u64 s) override { return m_inner->CreateDecoder(r, m, s); }
    bool DecodeSome(SBlockDecoder* d, u8* w, u64 p, u64 ws, u64 f, const u8* i, u64 n, u64* o, u64* c) override
    {
        return m_inner->DecodeSome(d, w, p, ws, f, i, n, o, c);
    }
    void DestroyDecoder(SBlockDecoder* d) override { m_inner->DestroyDecoder(d); }
    u64 GetCompressBound(u64 s) override { return m_inner->GetCompressBound(s); }
    u64 Compress(const void* s, u64 n, void* d, u64 c) override { return m_inner->Compress(s, n, d, c); }

private:
    CBlockCodec* m_inner;
};

TEST_F(CompressionTest, InitStartsTheCodecOnceWithTheExternalHeap)
{
    // GetBlockCodec is read before SetBlockCodec, so the wrapper forwards to the earlier codec and
    // not to itself.
    CCountingCodec codec(GetBlockCodec());
    SetBlockCodec(&codec);
    CSysCompression::Init(3);
    // A second Init while running changes nothing: threads stays 3, not 0.
    CSysCompression::Init(0);
    EXPECT_EQ(codec.inits, 1);
    EXPECT_TRUE(COodleCompression::IsInitialised());
    EXPECT_TRUE(COodleCompression::IsThreaded());
    EXPECT_EQ(codec.threads, 3u);
    EXPECT_EQ(codec.allocator, GetAllocatorSet()->allocators[kExternalHeapSlot]);
    CSysCompression::Shutdown();
    CSysCompression::Shutdown();
    EXPECT_EQ(codec.shutdowns, 1);
    EXPECT_FALSE(COodleCompression::IsInitialised());
    EXPECT_FALSE(COodleCompression::IsThreaded());
    // The codec object lives on this stack frame, so it has to be uninstalled before the test
    // returns.
    SetBlockCodec(nullptr);
    EXPECT_NE(GetBlockCodec(), &codec);
}

TEST_F(CompressionTest, TheRunningCodecTakesItsMemoryFromTheExternalHeap)
{
    CTestAllocator external;
    CBlockCodec* codec = GetBlockCodec();
    codec->Init(&external, 0);
    const Bytes raw = SampleData(3000);
    Bytes output;
    EXPECT_EQ(Decode(Compressed(raw), &output), kOk);
    // Shutdown comes before the checks so that memory the codec holds is returned by the time live
    // is compared with 0, and while external still exists.
    codec->Shutdown();
    EXPECT_EQ(output, raw);
    EXPECT_GT(external.alignedAllocations, 0u);
    EXPECT_EQ(external.allocations, 0u);
    EXPECT_EQ(external.live, 0);
}

void SayFirst()
{
    std::fputs("first\n", stderr);
}

void SaySecond()
{
    std::fputs("second\n", stderr);
}

TEST(ProcessExitTest, ExitCallsTheCallbacksNewestFirstAndEndsWithTheCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // On POSIX only the low eight bits of the code reach the parent: 2457 is 9 * 256 + 153, so 153
    // is expected.
    EXPECT_EXIT(Exit(2457), ::testing::ExitedWithCode(2457 & 0xFF), "");
    EXPECT_EXIT(
        {
            AddExitCallback(&SayFirst);
            AddExitCallback(&SaySecond);
            Exit(3);
        },
        ::testing::ExitedWithCode(3), "second\nfirst");
}

TEST(ProcessExitTest, AlignedAllocHonoursTheAlignment)
{
    for (const u64 alignment : {u64(0), u64(1), u64(16), u64(4096)})
    {
        void* block = AlignedAlloc(100, alignment);
        ASSERT_NE(block, nullptr) << alignment;
        // Alignment 0 still has to give a block; it is replaced by 1 here to avoid dividing by
        // zero.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (alignment != 0 ? alignment : 1), 0u);
        std::memset(block, 1, 100);
        AlignedFree(block);
    }
    EXPECT_EQ(AlignedAlloc(100, 24), nullptr);
    AlignedFree(nullptr);
}
} // namespace
