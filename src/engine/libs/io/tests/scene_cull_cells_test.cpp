/*
 * Loads hand-built scene cull cell sections and checks that four arrays and two table values
 * arrive in the right fields. Section writes the bytes in the order the loader expects, and Load
 * binds them to the fixture's stream and runs AttachLoad over it. The loaded arrays point into the
 * image, so a test keeps that vector alive and unchanged while it looks at the cells.
 */
#include "containers/testing/test_support.h"
#include "io/binary_serializer.h"
#include "io/mem_stream.h"
#include "io/scene_cull_cells.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
void PutU32(std::vector<u8>* out, u32 value)
{
    // The lowest byte goes first: 0xAABBCCDD is stored as DD CC BB AA.
    for (u32 i = 0; i < 4; ++i)
        out->push_back(static_cast<u8>(value >> (8 * i)));
}

// A section: counts of the four arrays (records filled with their array number and index) and the two table values.
std::vector<u8> Section(u32 cells, u32 first, u32 firstValue, u32 records, u32 second, u32 secondValue)
{
    std::vector<u8> out;
    // Writes a count and then that many elements, each filled with one byte: the array number in
    // the high four bits and the index in the low four. Cell 2 is sixteen bytes of 0x12. Indexes
    // repeat after 16 elements.
    auto put = [&out](u32 count, u32 bytes, u8 tag)
    {
        PutU32(&out, count);
        for (u32 i = 0; i < count; ++i)
            out.insert(out.end(), bytes, static_cast<u8>(tag << 4 | (i & 15)));
    };
    put(cells, 16, 1);
    put(first, 16, 2);
    PutU32(&out, firstValue);
    put(records, 48, 3);
    put(second, 16, 4);
    PutU32(&out, secondValue);
    return out;
}

class SceneCullCellsTest : public CErrorDbTest
{
protected:
    ErrCode Load(SGSceneCullCells* cells, std::vector<u8>* image)
    {
        // Bound as persistent memory, since the arrays keep pointers into the image after the
        // attach object is gone.
        m_stream.Bind(image->data(), image->size(), true);
        CBinaryStreamSerializerAttach<1> attach(&m_stream);
        return cells->AttachLoad(&attach);
    }
    CMemStream m_stream;
};

TEST_F(SceneCullCellsTest, TheFourArraysAndBothTableValuesAreReadInPlace)
{
    std::vector<u8> image = Section(3, 2, 0xAABBCCDD, 1, 4, 77);
    SGSceneCullCells cells;
    ASSERT_EQ(Load(&cells, &image), kOk);
    EXPECT_EQ(m_stream.position, image.size());
    ASSERT_EQ(cells.cells.Count(), 3u);
    EXPECT_EQ(cells.cells[2].bytes[15], 0x12);
    EXPECT_EQ(reinterpret_cast<u8*>(cells.cells.Data()), image.data() + 4);
    ASSERT_EQ(cells.firstTable.Count(), 2u);
    EXPECT_EQ(cells.firstTable[1].bytes[0], 0x21);
    EXPECT_EQ(cells.firstTableValue, 0xAABBCCDDu);
    ASSERT_EQ(cells.records.Count(), 1u);
    EXPECT_EQ(cells.records[0].bytes[47], 0x30);
    ASSERT_EQ(cells.secondTable.Count(), 4u);
    EXPECT_EQ(cells.secondTable[3].bytes[0], 0x43);
    EXPECT_EQ(cells.secondTableValue, 77u);
    cells.Reset();
    EXPECT_EQ(cells.cells.Count(), 0u);
    // Byte 4 is the first byte of cell 0, just behind the count.
    EXPECT_EQ(image[4], 0x10) << "the borrowed bytes are left alone";
}

TEST_F(SceneCullCellsTest, ZeroCountsKeepTheirArrays)
{
    // The two images stay separate because the arrays still point into this one after the second
    // load.
    std::vector<u8> first = Section(2, 1, 5, 1, 1, 6);
    std::vector<u8> empty = Section(0, 0, 8, 0, 0, 9);
    SGSceneCullCells cells;
    ASSERT_EQ(Load(&cells, &first), kOk);
    ASSERT_EQ(Load(&cells, &empty), kOk);
    EXPECT_EQ(cells.cells.Count(), 2u);
    EXPECT_EQ(cells.records.Count(), 1u);
    // The values carry no count and are replaced even when the arrays are kept: 5 becomes 8 and 6
    // becomes 9.
    EXPECT_EQ(cells.firstTableValue, 8u);
    EXPECT_EQ(cells.secondTableValue, 9u);
}

TEST_F(SceneCullCellsTest, ASectionCutAnywhereKeepsNothing)
{
    const std::vector<u8> whole = Section(2, 1, 5, 2, 1, 6);
    // The section is 184 bytes long. The last cut, at 183, lacks a single byte of the second table
    // value, and still no array may remain.
    for (u64 cut = 0; cut < whole.size(); ++cut)
    {
        std::vector<u8> image(whole.begin(), whole.begin() + static_cast<i64>(cut));
        SGSceneCullCells cells;
        const ErrCode code = Load(&cells, &image);
        EXPECT_GT(code, 0) << "cut at " << cut;
        m_db->Release(code);
        EXPECT_EQ(cells.cells.Count() + cells.firstTable.Count() + cells.records.Count() + cells.secondTable.Count(),
                  0u)
            << "cut at " << cut;
        // From cut 60 on, the image contains the complete value 5 at bytes 56 to 59, yet the field
        // must read 0 after the failure.
        EXPECT_EQ(cells.firstTableValue, 0u);
    }
}
} // namespace
} // namespace NZyrEngine
