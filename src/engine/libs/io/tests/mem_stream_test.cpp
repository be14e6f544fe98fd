#include "io/console_stream.h"
#include "io/mem_stream.h"
#include "io/size_stream.h"
#include "io/tests/io_test_support.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace NZyrEngine
{
namespace
{
class MemStreamTest : public CErrorDbTest
{
protected:
    // A persistent stream over the eight bytes 1..8.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        for (u8 i = 0; i < sizeof(m_bytes); ++i)
            m_bytes[i] = static_cast<u8>(i + 1);
        m_stream.Bind(m_bytes, sizeof(m_bytes), true);
    }

    u8 m_bytes[8];
    CMemStream m_stream;
};

TEST_F(MemStreamTest, SeekingToTheLastByteAndBackWithAWrappingOffset)
{
    ASSERT_EQ(m_stream.Seek(kStreamSeekBegin, 7), kOk);
    u8 last = 0;
    ASSERT_EQ(m_stream.Read(1, &last), kOk);
    EXPECT_EQ(last, 8);
    ASSERT_EQ(m_stream.Seek(kStreamSeekCurrent, ~0ull), kOk);
    EXPECT_EQ(m_stream.Tell(), 7u);
    // From the end, as the file and size-computing streams do.
    ASSERT_EQ(m_stream.Seek(kStreamSeekEnd, static_cast<u64>(-3)), kOk);
    EXPECT_EQ(m_stream.Tell(), 5u);
}

TEST_F(MemStreamTest, ReadWriteAndMapMoveExactlyTheirBytes)
{
    u8 out[3] = {};
    ASSERT_EQ(m_stream.Read(3, out), kOk);
    EXPECT_EQ(out[2], 3);
    const u8 in[2] = {0xAA, 0xBB};
    ASSERT_EQ(m_stream.Write(2, in), kOk);
    EXPECT_EQ(m_bytes[3], 0xAA);
    EXPECT_EQ(m_bytes[4], 0xBB);
    void* mapped = nullptr;
    ASSERT_EQ(m_stream.Map(&mapped, 3), kOk);
    EXPECT_EQ(mapped, m_bytes + 5);
    EXPECT_EQ(m_stream.Tell(), 8u);
    // ReadSome never reads fewer than asked: all or a failure.
    u64 count = 1;
    ASSERT_EQ(m_stream.Seek(kStreamSeekBegin, 0), kOk);
    ASSERT_EQ(m_stream.ReadSome(&count, out), kOk);
    EXPECT_EQ(count, 1u);
    count = 9;
    EXPECT_TRUE(IsError(m_stream.ReadSome(&count, out), kCodeError, "Offset is past the end of the stream"));
    EXPECT_EQ(m_stream.Tell(), 1u);
}

TEST_F(MemStreamTest, FailuresRaiseTheirTextAndChangeNothing)
{
    struct SCase
    {
        const char* name;
        std::function<void(CMemStream&)> setup;
        std::function<ErrCode(CMemStream&, u8*)> operation;
        const char* category;
        const char* message;
    };
    const auto unbind = [](CMemStream& s) { EXPECT_EQ(s.Close(), kOk); };
    const auto nullData = [](CMemStream& s) { s.data = nullptr; };
    const auto at6 = [](CMemStream& s) { s.position = 6; };
    const auto farAway = [](CMemStream& s) { EXPECT_EQ(s.Seek(kStreamSeekBegin, ~0ull - 1), kOk); };
    const auto transient = [](CMemStream& s) { s.flags = 0; };
    const auto read4 = [](CMemStream& s, u8* out) { return s.Read(4, out); };
    const auto write4 = [](CMemStream& s, u8* in) { return s.Write(4, in); };
    const auto map4 = [](CMemStream& s, u8*)
    {
        void* p = nullptr;
        return s.Map(&p, 4);
    };
    const auto map0 = [](CMemStream& s, u8*)
    {
        void* p = nullptr;
        return s.Map(&p, 0);
    };
    const char* range = "Offset is past the end of the stream";
    const char* noRoom = "Memory stream doesn't have enough memory to write to";
    const SCase cases[] = {
        {"read past the end", at6, read4, kCodeError, range},
        {"write past the end", at6, write4, kCodeError, noRoom},
        {"map past the end", at6, map4, kCodeError, range},
        {"read at a huge position", farAway, read4, kCodeError, range},
        {"write at a huge position", farAway, write4, kCodeError, noRoom},
        {"map of nothing when unbound", unbind, map0, kCodeError, "Stream is empty"},
        {"read when unbound", unbind, read4, kCodeError, "Stream is empty"},
        {"write without memory", nullData, write4, kCodeError, "Stream has a null memory pointer"},
        {"map without the persistent bit", transient, map4, "IO: Stream is not persistent - can't attach", nullptr},
        {"size beyond the buffer", [](CMemStream& s) { s.position = 3; },
         [](CMemStream& s, u8*) { return s.SetSize(9); }, kCodeError,
         "Can't increase size of memstream after creation"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        CMemStream stream;
        stream.Bind(bytes, sizeof(bytes), true);
        c.setup(stream);
        const u64 position = stream.Tell();
        u8 io[4] = {9, 9, 9, 9};
        const ErrCode code = c.operation(stream, io);
        EXPECT_TRUE(IsError(code, c.category, c.message));
        EXPECT_EQ(stream.Tell(), position);
        EXPECT_EQ(std::memcmp(bytes, "\1\2\3\4\5\6\7\10", 8), 0);
        EXPECT_EQ(io[0], 9);
        m_db->Release(code);
    }
}

TEST_F(MemStreamTest, ZeroByteReadsAndWritesSucceedEvenUnbound)
{
    CMemStream unbound;
    EXPECT_EQ(unbound.Read(0, nullptr), kOk);
    EXPECT_EQ(unbound.Write(0, nullptr), kOk);
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
}

TEST_F(MemStreamTest, SetSizeOnlyClampsThePosition)
{
    u8 bytes[16] = {};
    CMemStream stream;
    stream.Bind(bytes, sizeof(bytes), false);
    stream.position = 10;
    ASSERT_EQ(stream.SetSize(4), kOk);
    EXPECT_EQ(stream.GetSize(), 16u);
    EXPECT_EQ(stream.Tell(), 4u);
}

TEST_F(MemStreamTest, CloseForgetsTheBufferButKeepsThePosition)
{
    m_stream.position = 5;
    ASSERT_EQ(m_stream.Close(), kOk);
    EXPECT_EQ(m_stream.data, nullptr);
    EXPECT_EQ(m_stream.GetSize(), 0u);
    EXPECT_EQ(m_stream.Tell(), 5u);
    EXPECT_EQ(m_stream.Close(), kOk);
}

TEST(ComputeSizeStream, CountsTheFurthestEndReached)
{
    CComputeSizeStream stream;
    EXPECT_EQ(stream.Write(4, nullptr), kOk);
    EXPECT_EQ(stream.Write(12, nullptr), kOk);
    EXPECT_EQ(stream.GetSize(), 16u);
    ASSERT_EQ(stream.Seek(kStreamSeekBegin, 0), kOk);
    EXPECT_EQ(stream.Write(4, nullptr), kOk);
    EXPECT_EQ(stream.GetSize(), 16u);
    EXPECT_EQ(stream.Tell(), 4u);
    ASSERT_EQ(stream.Seek(kStreamSeekEnd, 2), kOk);
    EXPECT_EQ(stream.Tell(), 18u);
    ASSERT_EQ(stream.Seek(7, 0), kOk);
    EXPECT_EQ(stream.Tell(), 18u);
    ASSERT_EQ(stream.SetSize(6), kOk);
    EXPECT_EQ(stream.GetSize(), 6u);
    EXPECT_EQ(stream.Tell(), 6u);
    EXPECT_EQ(stream.largestEnd, 16u);
    ASSERT_EQ(stream.SetSize(40), kOk);
    EXPECT_EQ(stream.largestEnd, 40u);
}

TEST(ConsoleStream, CollectsTextInItsOwnAllocatorAndDropsIt)
{
    CTestAllocator allocator;
    {
        CConsoleStream console(kLogError, &allocator);
        EXPECT_EQ(console.text.Capacity(), CConsoleStream::kInitialBytes);
        EXPECT_EQ(console.Write(3, "abc"), kOk);
        // The count bounds the text even without a terminator in it.
        EXPECT_EQ(console.Write(2, "defgh"), kOk);
        EXPECT_STREQ(console.text.CStr(), "abcde");
        const std::string longLine(300, 'x');
        EXPECT_EQ(console.Write(longLine.size(), longLine.c_str()), kOk);
        EXPECT_EQ(console.text.GetLength(), 305u);
        EXPECT_EQ(console.GetSize(), 0u);
        EXPECT_EQ(console.Tell(), 0u);
        EXPECT_EQ(console.level, kLogError);
    }
    EXPECT_GT(allocator.allocations + allocator.reallocations, 0u);
    EXPECT_EQ(allocator.live, 0);
}

// A stream whose ReadSome delivers at most two bytes, like a file near its end.
class CShortStream : public CStream
{
public:
    ErrCode Close() override { return kOk; }
    ErrCode Flush() override { return kOk; }
    u64 GetSize() override { return 2; }
    ErrCode SetSize(u64) override { return kOk; }
    u64 Tell() override { return 0; }
    ErrCode Seek(u32, u64) override { return kOk; }
    ErrCode ReadSome(u64* size, void* destination) override
    {
        if (*size > 2)
            *size = 2;
        std::memset(destination, 0x5A, *size);
        return kOk;
    }
    ErrCode Write(u64, const void*) override { return kOk; }
};

TEST(StreamBase, ReadGoesThroughReadSomeAndMapLendsNothing)
{
    CShortStream stream;
    u8 out[10] = {};
    EXPECT_EQ(stream.Read(10, out), kOk);
    EXPECT_EQ(out[1], 0x5A);
    EXPECT_EQ(out[2], 0);
    void* pointer = &stream;
    EXPECT_EQ(stream.Map(&pointer, 4), kOk);
    EXPECT_EQ(pointer, &stream);
    EXPECT_EQ(stream.flags, 0u);
}
} // namespace
} // namespace NZyrEngine
