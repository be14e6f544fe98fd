/*
 * Builds byte images of a quantizer table in memory and reads them back through table.Read,
 * checking both the values and where the entries live. TableImage lays out the bytes and a
 * CMemStream is bound over them; the third Bind argument decides whether the table may keep
 * pointers into that memory. The image vectors therefore have to outlive the use of the entries.
 * The failing reads cover truncated images, memory bound as not persistent, and a real file.
 */
#include "io/file_stream.h"
#include "io/mem_stream.h"
#include "io/quantizer_table.h"
#include "io/tests/io_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace NZyrEngine
{
namespace
{
// The stream image of a table: count, entries, u64, u32, u32.
std::vector<u8> TableImage(u32 count, u64 scalar, u32 a, u32 b)
{
    std::vector<u8> image(4);
    std::memcpy(image.data(), &count, 4);
    // Entry i holds the bytes i * 8 to i * 8 + 7, so byte 7 of entry 2 is 23 and a shifted entry
    // shows up.
    for (u32 i = 0; i < count; ++i)
        for (u8 k = 0; k < 8; ++k)
            image.push_back(static_cast<u8>(i * 8 + k));
    const auto append = [&](const void* p, u64 n)
    { image.insert(image.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n); };
    append(&scalar, 8);
    append(&a, 4);
    append(&b, 4);
    return image;
}

using QuantizerTableTest = CErrorDbTest;

TEST_F(QuantizerTableTest, EntriesAreBorrowedFromTheStream)
{
    std::vector<u8> image = TableImage(3, 0x1122334455667788ull, 7, 9);
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CQuantizerTable table;
    ASSERT_EQ(table.Read(&stream), kOk);
    EXPECT_EQ(table.entries.Count(), 3u);
    EXPECT_EQ(table.entries.Capacity(), 3u);
    EXPECT_EQ(table.entries.flags & kArrayExternalView, kArrayExternalView);
    // The entries start right after the four count bytes; an equal address proves that they were
    // not copied.
    EXPECT_EQ(reinterpret_cast<u8*>(table.entries.Data()), image.data() + 4);
    EXPECT_EQ(table.entries[2].bytes[7], 23);
    EXPECT_EQ(table.scalar64, 0x1122334455667788ull);
    EXPECT_EQ(table.scalar32a, 7u);
    EXPECT_EQ(table.scalar32b, 9u);
    EXPECT_EQ(stream.Tell(), image.size());

    // Reading a table without entries empties the previous ones.
    std::vector<u8> empty = TableImage(0, 1, 2, 3);
    stream.Bind(empty.data(), empty.size(), true);
    ASSERT_EQ(table.Read(&stream), kOk);
    EXPECT_EQ(table.entries.Count(), 0u);
    EXPECT_EQ(table.scalar32b, 3u);
}

TEST_F(QuantizerTableTest, BadStreamsFailWithTheirErrors)
{
    std::vector<u8> image = TableImage(2, 5, 6, 7);
    // The whole image is 4 + 2 * 8 + 16 = 36 bytes, so lengths 0 to 35 cut it inside every field.
    for (u64 length = 0; length < image.size(); ++length)
    {
        SCOPED_TRACE(length);
        std::vector<u8> part(image.begin(), image.begin() + static_cast<i64>(length));
        CMemStream stream;
        stream.Bind(part.data(), part.size(), true);
        CQuantizerTable table;
        const ErrCode code = table.Read(&stream);
        EXPECT_TRUE(
            IsError(code, kCodeError, length == 0 ? "Stream is empty" : "Offset is past the end of the stream"));
        m_db->Release(code);
    }
    CMemStream transient;
    transient.Bind(image.data(), image.size(), false);
    CQuantizerTable table;
    EXPECT_TRUE(IsError(table.Read(&transient), kIoNotPersistent));

    // A file lends no memory for the entries.
    CScratchFolder folder;
    const std::string path = folder / "table.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before CFile opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<i64>(image.size()));
    CFile file(path.c_str());
    ASSERT_EQ(file.Open(&kOpenRead), kOk);
    EXPECT_TRUE(IsError(table.Read(&file), kIoNotPersistent));
    EXPECT_EQ(table.entries.Count(), 0u);
}
} // namespace
} // namespace NZyrEngine
