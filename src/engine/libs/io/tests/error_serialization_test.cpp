/*
 * Checks that error records survive being written and read, as text for the console and as a
 * fixed-size binary image. Writing walks from a record to the one it wraps through innerCode,
 * while reading takes one record from a stream and stores it in the error database, handing back
 * its code. The tests build images with the writer, bind them to a memory stream and read them
 * through an attached serializer. The database comes from the fixture, and the codes expected here
 * depend on how many records it already holds.
 */
#include "io/binary_serializer.h"
#include "io/console_stream.h"
#include "io/error_serialization.h"
#include "io/tests/io_test_support.h"
#include "io/text_serializer.h"

#include <gtest/gtest.h>

#include <string>

namespace NZyrEngine
{
namespace
{
// The last two terms are the 4-byte line and the 8-byte error code. The text fields take their
// full capacity, so the size does not depend on the strings.
constexpr u64 kBasicImageBytes = kErrorCallstackBytes + kErrorFileBytes + 4 + 8;
// A message record is the basic image with the message buffer added.
constexpr u64 kMessageImageBytes = kErrorMessageBytes + kBasicImageBytes;

class ErrorSerializationTest : public CErrorDbTest
{
protected:
    // The binary image of a record, written by the test writer.
    std::vector<u8> Image(CBaseErr* record)
    {
        return WriteImage([&](CSerializer* s) { return SerializeErrorRecord(s, record); });
    }
};

TEST_F(ErrorSerializationTest, ARecordPrintsItsFieldsInOrder)
{
    CSymbolNames names({"CErrMsg", "CBasicErr", "message", "callstack", "file", "line", "errorcode"});
    CErrMsg record("src/x.cpp", 12, CSymbol64(0x10), "boom %d", 7);
    CConsoleStream console(kLogError, nullptr);
    CTextStreamSerializerWrite writer(&console);
    ASSERT_EQ(SerializeNestedRecord(&writer, &record, record.GetTypeSymbol()), kOk);
    // The message is stored already formatted, and the error code 0x10 prints in decimal as 16.
    EXPECT_STREQ(console.text.CStr(), " - CErrMsg\n"
                                      "  - message: boom 7\n"
                                      "  - callstack: \n"
                                      "  - file: src/x.cpp\n"
                                      "  - line: 12\n"
                                      "  - errorcode: 16\n");
    // Names opened while printing must all be closed again by the end.
    EXPECT_EQ(writer.names.Count(), 0u);
}

TEST_F(ErrorSerializationTest, AWrappedRecordFollowsUnderItsTypeAndLoopsEnd)
{
    CSymbolNames names({"CErrMsg", "CBasicErr", "message", "callstack", "file", "line", "errorcode"});
    const ErrCode inner = RaiseBasicError("inner.cpp", 3, "Inner Category");
    const ErrCode outer = RaiseError("outer.cpp", 4, "Outer Category", "outer");
    ASSERT_EQ(inner, 1);
    ASSERT_EQ(outer, 2);
    // Links the records by code: the outer one, 2, now wraps the inner one, 1.
    Record(outer)->innerCode = inner;
    EXPECT_EQ(Image(Record(outer)).size(), kMessageImageBytes + kBasicImageBytes);

    CConsoleStream console(kLogError, nullptr);
    CTextStreamSerializerWrite writer(&console);
    ASSERT_EQ(SerializeErrorRecord(&writer, Record(outer)), kOk);
    const std::string text = console.text.CStr();
    EXPECT_NE(text.find(" - CBasicErr\n  - callstack: \n  - file: inner.cpp\n  - line: 3\n"), std::string::npos)
        << text;

    // Records that wrap each other are each written once more at most, then the walk ends.
    Record(inner)->innerCode = outer;
    // The walk goes outer, inner, outer and stops there, which gives two message images and one
    // basic image.
    EXPECT_EQ(Image(Record(outer)).size(), 2 * kMessageImageBytes + kBasicImageBytes);
    // -1 means that nothing is wrapped; it breaks the loop before the fixture is torn down.
    Record(inner)->innerCode = -1;
}

TEST_F(ErrorSerializationTest, RecordsReadBackIntoTheDatabase)
{
    // Both originals live on the stack, outside the database, so the first record read back gets
    // code 1.
    CErrMsg message("src/reader.cpp", 77, CSymbol64(0xABCDEF), "message %s", "text");
    CBasicErr basic("src/basic.cpp", 5, CSymbol64(~0ull - 1));
    std::vector<u8> messageImage = Image(&message);
    std::vector<u8> basicImage = Image(&basic);
    ASSERT_EQ(messageImage.size(), kMessageImageBytes);
    ASSERT_EQ(basicImage.size(), kBasicImageBytes);

    CMemStream stream;
    stream.Bind(messageImage.data(), messageImage.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    // A value that no reader returns here, so the check on it proves that it was written.
    ErrCode stored = -9;
    ASSERT_EQ(DeserializeErrMsg(&attach, m_db, &stored), kOk);
    ASSERT_EQ(stored, 1);
    auto* readMessage = static_cast<CErrMsg*>(Record(stored));
    EXPECT_EQ(readMessage->GetTypeSymbol(), ZYR_SYM("CErrMsg"));
    EXPECT_STREQ(readMessage->message, "message text");
    EXPECT_STREQ(readMessage->file, "src/reader.cpp");
    EXPECT_EQ(readMessage->line, 77);
    EXPECT_EQ(readMessage->errorcode, CSymbol64(0xABCDEF));
    // The wrapped code is not part of the image, so a record read back wraps nothing.
    EXPECT_EQ(readMessage->innerCode, -1);

    // The attached serializer keeps using the same stream, so binding the second image is enough
    // to read from its start.
    stream.Bind(basicImage.data(), basicImage.size(), true);
    ASSERT_EQ(DeserializeBasicErr(&attach, m_db, &stored), kOk);
    ASSERT_EQ(stored, 2);
    auto* readBasic = static_cast<CBasicErr*>(Record(stored));
    EXPECT_EQ(readBasic->GetTypeSymbol(), ZYR_SYM("CBasicErr"));
    EXPECT_STREQ(readBasic->file, "src/basic.cpp");
    EXPECT_EQ(readBasic->errorcode, CSymbol64(~0ull - 1));
}

TEST_F(ErrorSerializationTest, ATruncatedRecordIsNotStored)
{
    CErrMsg message("a.cpp", 1, CSymbol64(1), "m");
    const std::vector<u8> image = Image(&message);
    // Cut inside each field in turn.
    for (const u64 length :
         {u64{0}, u64{100}, u64{kErrorMessageBytes} + 10, kMessageImageBytes - 10, kMessageImageBytes - 1})
    {
        // The image ends with 4 bytes of line and 8 of error code: cutting 10 bytes leaves half of
        // the line, and cutting 1 leaves 7 bytes of the code. Length 0 is reported with its own
        // message.
        SCOPED_TRACE(length);
        std::vector<u8> part(image.begin(), image.begin() + static_cast<i64>(length));
        CMemStream stream;
        stream.Bind(part.data(), part.size(), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        ErrCode stored = -9;
        const ErrCode code = DeserializeErrMsg(&attach, m_db, &stored);
        EXPECT_TRUE(
            IsError(code, kCodeError, length == 0 ? "Stream is empty" : "Offset is past the end of the stream"));
        // The output is reset on failure, so no stale code is left in it.
        EXPECT_EQ(stored, kOk);
        // The one record in use is the read error itself, not a half-read message.
        EXPECT_EQ(m_db->GetUsedCount(), 1u);
        // Frees that record so that the next length starts again from an empty database.
        m_db->Release(code);
    }
}

TEST_F(ErrorSerializationTest, TheDeserializerTableReachesTheReaders)
{
    m_db->RegisterDeserializers();
    u64 function = 0;
    // The table is keyed by the signed form of the type symbol and holds function addresses as
    // plain integers, hence the cast back at the call.
    ASSERT_TRUE(const_cast<CSymbolMap*>(m_db->GetDeserializerTable())->Find(ZYR_SYM("CBasicErr").Signed(), &function));
    CBasicErr basic("table.cpp", 9, CSymbol64(3));
    std::vector<u8> image = Image(&basic);
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    ErrCode stored = 0;
    ASSERT_EQ(reinterpret_cast<ErrorDeserializerFn>(function)(&attach, m_db, &stored), kOk);
    ASSERT_GT(stored, 0);
    EXPECT_STREQ(static_cast<CBasicErr*>(Record(stored))->file, "table.cpp");
    m_db->UnregisterDeserializers();
}
} // namespace
} // namespace NZyrEngine
