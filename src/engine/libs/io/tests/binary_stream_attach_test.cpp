/*
 * Checks attaching a stored record in place: the pointer words inside raw bytes are rewritten to
 * address the data that follows them. SImage builds the stored form, the fixture's Attach binds it
 * to a stream and runs AttachRecordBytes, and Word, Word32 and Address check the patched headers
 * in the same buffer. Since the record is not copied, the string must stay alive and unresized
 * while m_record or a patched pointer is in use.
 */
#include "containers/testing/test_support.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"
#include "io/stream.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// A root of 84 bytes: u32 tag, an array of 6-byte items at offset 4 (not aligned), a block at offset 60. A second
// root holds an array of 60-byte parents, each a u32 and an array of u16 values at offset 4.
constexpr u64 kRootBytes = 84;
// Each entry is an offset, an element size and a nested layout. Element size 0 marks a plain
// block, whose length comes from its own header. The array header spans bytes 4 to 59 and the
// block header 60 to 83, which gives the 84 bytes of kRootBytes.
constexpr SAttachField kRootFields[] = {{4, 6, nullptr}, {60, 0, nullptr}};
constexpr SAttachLayout kRoot = {kRootBytes, kRootFields, 2};
constexpr u64 kParentBytes = 60;
constexpr SAttachField kParentFields[] = {{4, 2, nullptr}};
constexpr SAttachLayout kParent = {kParentBytes, kParentFields, 1};
// The root here is just one array header at offset 0. Its elements are described by kParent in
// turn, so attaching has to descend into each parent.
constexpr SAttachField kNestedFields[] = {{0, kParentBytes, &kParent}};
constexpr SAttachLayout kNested = {kAttachArrayHeaderBytes, kNestedFields, 1};

// Writes headers and blocks as the stored form has them, field by field.
struct SImage
{
    std::string bytes;

    SImage& U16(u16 v) { return Raw(&v, 2); }
    SImage& U32(u32 v) { return Raw(&v, 4); }
    SImage& U64(u64 v) { return Raw(&v, 8); }
    SImage& Raw(const void* p, u64 n)
    {
        bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
    // An array header with iused used elements; the other words take junk that must not count.
    SImage& Array(u64 used, u64 expand, u64 junk)
    {
        // Six u64 at 0 to 40, then two u32 at 48 and 52, 56 bytes in all. Expand lands at 24 and
        // the padding value 7 at 52, where the first test reads them back; the used count lands at
        // 40.
        return U64(junk).U64(junk).U64(junk).U64(expand).U64(junk).U64(used).U32(static_cast<u32>(junk)).U32(7);
    }
    SImage& Block(u64 size, u64 junk) { return U64(junk).U64(size).U64(junk); }
};

u64 Word(const std::string& bytes, u64 offset)
{
    // Copied with memcpy because headers can start at offset 4, where a u64 is not aligned for a
    // direct read.
    u64 v = 0;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}
u32 Word32(const std::string& bytes, u64 offset)
{
    u32 v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
u64 Address(const void* p)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}

class BinaryStreamAttach : public CErrorDbTest
{
protected:
    ErrCode Attach(std::string& bytes, const SAttachLayout& layout, bool persistent = true)
    {
        m_stream.Bind(bytes.data(), bytes.size(), persistent);
        return AttachRecordBytes(&m_stream, layout, &m_record);
    }
    CMemStream m_stream;
    u8* m_record = nullptr;
};

TEST_F(BinaryStreamAttach, HeadersPointAtTheirBlocksWhateverTheStoredWordsHeld)
{
    for (const u64 junk : {0ull, 0xDEADBEEFCAFEF00Dull, ~0ull})
    {
        SCOPED_TRACE(junk);
        SImage image;
        image.U32(0x11223344).Array(2, 5, junk).Block(3, junk);
        // Two 6-byte items make 12 bytes, so the block's three bytes start at 84 + 12 = 96 and the
        // image ends at 99 with nothing left over.
        image.U16(1).U32(0xAAAAAAAA).U16(2).U32(0xBBBBBBBB).Raw("xyz", 3);
        std::string bytes = image.bytes;
        ASSERT_EQ(Attach(bytes, kRoot), kOk);
        EXPECT_EQ(m_record, reinterpret_cast<u8*>(bytes.data()));
        EXPECT_EQ(Word(bytes, 4 + kAttachArrayMem), Address(bytes.data() + kRootBytes));
        EXPECT_EQ(Word(bytes, 4 + kAttachArraySize), 12u);
        EXPECT_EQ(Word(bytes, 4 + kAttachArrayAllocator), Address(GetCurrentAllocator()));
        EXPECT_EQ(Word(bytes, 4 + 24), 5u) << "expand kept";
        EXPECT_EQ(Word(bytes, 4 + kAttachArrayAllocated), 2u);
        EXPECT_EQ(Word32(bytes, 4 + kAttachArrayFlags), kAttachArrayNotOwned);
        EXPECT_EQ(Word32(bytes, 4 + 52), 7u) << "padding kept";
        EXPECT_EQ(Word(bytes, 60 + kAttachBlockMem), Address(bytes.data() + kRootBytes + 12));
        EXPECT_EQ(Word(bytes, 60 + kAttachBlockSize), 3u);
        EXPECT_EQ(Word32(bytes, 0), 0x11223344u) << "plain values stay";
    }
}

TEST_F(BinaryStreamAttach, EmptyContainersTakeNoBytesAndEndCleared)
{
    SImage image;
    image.U32(1).Array(0, 9, 0x1234).Block(0, 0x5678);
    std::string bytes = image.bytes;
    ASSERT_EQ(Attach(bytes, kRoot), kOk);
    EXPECT_EQ(Word(bytes, 4 + kAttachArrayMem), 0u);
    EXPECT_EQ(Word(bytes, 4 + kAttachArraySize), 0u);
    EXPECT_EQ(Word(bytes, 4 + kAttachArrayAllocated), 0u);
    EXPECT_EQ(Word32(bytes, 4 + kAttachArrayFlags), 0u);
    EXPECT_EQ(Word(bytes, 60 + kAttachBlockMem), 0u);
}

TEST_F(BinaryStreamAttach, NestedArraysStoreTheirBlocksDepthFirst)
{
    // Two parents of 60 bytes (u32 + 56-byte header), then parent 0's values, then parent 1's.
    SImage image;
    image.Array(2, 0, 0);
    // The parents fill bytes 56 to 175. Parent 0's single u16 sits at 176 and parent 1's three
    // start at 178, so the image ends at 184.
    image.U32(10).Array(1, 0, 0);
    image.U32(20).Array(3, 0, 0);
    image.U16(100);
    image.U16(200).U16(201).U16(202);
    std::string bytes = image.bytes;
    ASSERT_EQ(Attach(bytes, kNested), kOk);
    const u8* parents = reinterpret_cast<const u8*>(bytes.data()) + kAttachArrayHeaderBytes;
    const std::string view(reinterpret_cast<const char*>(parents), 2 * kParentBytes);
    const u64 firstValues = Word(view, 4 + kAttachArrayMem);
    const u64 secondValues = Word(view, kParentBytes + 4 + kAttachArrayMem);
    EXPECT_EQ(firstValues, Address(parents + 2 * kParentBytes));
    EXPECT_EQ(secondValues, Address(parents + 2 * kParentBytes + 2));
    u16 value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(secondValues)), 2);
    EXPECT_EQ(value, 200u);
}

TEST_F(BinaryStreamAttach, StreamsThatDoNotFitFailWithTheirMessages)
{
    SImage base;
    base.U32(1).Array(1, 0, 0).Block(0, 0).U16(5).U32(6);
    {
        std::string bytes = base.bytes + "!";
        ErrCode code = Attach(bytes, kRoot);
        const std::string message = "Attach size (" + std::to_string(bytes.size() - 1) +
                                    ") doesn't match stream size (" + std::to_string(bytes.size()) + ")";
        EXPECT_TRUE(IsError(code, kCodeError, message.c_str()));
        ReleaseError(&code);
    }
    {
        SImage tooMany;
        // Two used items need 84 + 12 = 96 bytes but only 90 are present, so the array's data
        // would run past the end.
        tooMany.U32(1).Array(2, 0, 0).Block(0, 0).U16(5).U32(6);
        std::string bytes = tooMany.bytes;
        ErrCode code = Attach(bytes, kRoot);
        EXPECT_TRUE(IsError(code, kCodeError, "Offset is past the end of the stream"));
        ReleaseError(&code);
    }
    {
        std::string bytes = base.bytes;
        // The 90 bytes fit the layout exactly, so the non-persistent stream is the only reason
        // left to refuse them.
        ErrCode code = Attach(bytes, kRoot, false);
        EXPECT_TRUE(IsError(code, kIoNotPersistent));
        ReleaseError(&code);
    }
    {
        std::string bytes;
        ErrCode code = Attach(bytes, kRoot);
        EXPECT_TRUE(IsError(code, kCodeError, "Stream is empty"));
        ReleaseError(&code);
    }
}
} // namespace
