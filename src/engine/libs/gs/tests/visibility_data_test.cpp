/*
 * Checks visibility data from end to end: a scene record is written to bytes, read back through a
 * memory stream and queried by point. A point is turned into a volume and a cell number that runs
 * on across the volumes, and that number picks the rows of words a query merges into its outputs.
 * Further tests read such words per viewport to build item masks and gather the items in sight.
 * The derived fixture loads one small set with two overlapping volumes for its tests.
 */
#include "containers/testing/test_support.h"
#include "gs/visibility_data.h"
#include "io/mem_stream.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
// The centre lies on the x axis, without rotation and with the same half extent on each axis, so a
// volume at 10 with half 1 spans 9 to 11 in x.
SGfxVisibilityVolume Volume(f32 x, f32 half, u32 nx, u32 ny, u32 nz)
{
    return {{x, 0, 0}, {0, 0, 0, 1}, {half, half, half}, {nx, ny, nz}};
}

class VisibilityDataTest : public CErrorDbTest
{
protected:
    ErrCode Load(const SGfxVisibility& stored)
    {
        // The stream reads from m_bytes, so the array is a member and stays alive as long as the
        // stream is used.
        m_bytes = WriteVisibility(stored);
        m_stream.Bind(m_bytes.data(), m_bytes.size(), true);
        return SGVisibilityData::Read(m_data, m_stream);
    }
    u64 CellAt(CVector3 p, u32 expectedVolume)
    {
        // The start values match no expected result, so an output left unwritten fails the checks.
        // EXPECT is used because ASSERT cannot appear in a function that returns a value.
        u32 volume = 99;
        u64 cell = ~0ull;
        EXPECT_TRUE(SGVisibilityData::LocateCell(m_data, p, &volume, &cell));
        EXPECT_EQ(volume, expectedVolume);
        return cell;
    }

    CGfxBytes m_bytes;
    CMemStream m_stream;
    SGVisibilityData m_data;
};

TEST_F(VisibilityDataTest, AllCountsZeroLoadEmptyWithHeaderAndFactors)
{
    SGfxVisibility stored;
    stored.firstItemBit = 640;
    stored.wordsPerCell = 3;
    stored.rowFactorC = 2;
    ASSERT_EQ(Load(stored), kOk);
    EXPECT_EQ(m_stream.Tell(), m_bytes.size());
    EXPECT_EQ(m_data.volumes.Count(), 0u);
    EXPECT_EQ(SGVisibilityData::FirstItemBit(m_data), 640u);
    EXPECT_EQ(m_data.header[0], 0xA0);
    EXPECT_EQ(m_data.header[8], 0xA1);
    EXPECT_EQ(m_data.wordsPerCell, 3u);
    EXPECT_EQ(m_data.rowFactorC, 2u);
    u32 volume = 0;
    u64 cell = 0;
    EXPECT_FALSE(SGVisibilityData::LocateCell(m_data, {0, 0, 0}, &volume, &cell));
}

TEST_F(VisibilityDataTest, CellsAreNumberedVolumeAfterVolume)
{
    SGfxVisibility stored;
    stored.volumes = {Volume(0, 1, 2, 2, 1), Volume(10, 1, 3, 1, 1)};
    stored.wordsPerCell = 1;
    // Four cells in the first volume and three in the second, at one word each, need 7 words.
    stored.rowsA.assign(7, 0);
    stored.items = 2;
    ASSERT_EQ(Load(stored), kOk);
    EXPECT_EQ(m_data.items.Count(), 2u);
    EXPECT_EQ(CellAt({-0.5f, -0.5f, 0}, 0), 0u);
    EXPECT_EQ(CellAt({0.5f, 0.5f, 0}, 0), 3u);
    EXPECT_EQ(CellAt({9.5f, 0, 0}, 1), 4u);
    // Cells here are 2/3 wide. x = 10 is 1 past the lower face, and 1 / (2/3) = 1.5 lands in cell
    // 1 of volume 1, number 4 + 1.
    EXPECT_EQ(CellAt({10, 0, 0}, 1), 5u);
    EXPECT_EQ(CellAt({11, 0, 0}, 1), 6u) << "lx = hx falls in the last cell";
    EXPECT_EQ(CellAt({9, 1, -1}, 1), 4u) << "the lower faces are inside too";
    u32 volume = 0;
    u64 cell = 0;
    EXPECT_FALSE(SGVisibilityData::LocateCell(m_data, {11.001f, 0, 0}, &volume, &cell));
    EXPECT_FALSE(SGVisibilityData::LocateCell(m_data, {NAN, 0, 0}, &volume, &cell));
    SGVisibilityData::Clear(m_data);
    EXPECT_EQ(m_data.volumes.Count(), 0u);
    EXPECT_EQ(m_data.wordsPerCell, 0u);
}

TEST_F(VisibilityDataTest, ARotatedVolumeTakesThePointIntoItsFrame)
{
    SGfxVisibility stored;
    // A quarter turn about z: the volume's x axis is the world's y.
    const f32 s = std::sqrt(0.5f);
    stored.volumes = {{{0, 0, 0}, {0, 0, s, s}, {2, 1, 1}, {4, 1, 1}}};
    ASSERT_EQ(Load(stored), kOk);
    // World y = 1.9 becomes 1.9 on the volume's long axis; from the lower face at -2 that is 3.9
    // cells of width 1, so cell 3.
    EXPECT_EQ(CellAt({0, 1.9f, 0}, 0), 3u);
    EXPECT_EQ(CellAt({0, -1.9f, 0}, 0), 0u);
    u32 volume = 0;
    u64 cell = 0;
    // World x maps onto the volume's y axis, where the half extent is only 1.
    EXPECT_FALSE(SGVisibilityData::LocateCell(m_data, {1.9f, 0, 0}, &volume, &cell));
}

TEST_F(VisibilityDataTest, UnusableGridsAndShortRowsAreRefused)
{
    struct SCase
    {
        const char* name;
        SGfxVisibility stored;
        const char* fragment;
    };
    // Two cells of two words give 4 words of rows A; rows B hold one such set and rows C three, 12
    // words.
    SGfxVisibility good;
    good.volumes = {Volume(0, 1, 2, 1, 1)};
    good.wordsPerCell = 2;
    good.factorRecords = 1;
    good.rowFactorC = 3;
    good.rowsA.assign(4, 0);
    good.rowsB.assign(4, 0);
    good.rowsC.assign(12, 0);
    // Loading the unedited data first shows that the cases below fail because of their own edit.
    ASSERT_EQ(Load(good), kOk);
    SCase cases[] = {{"zero grid size", good, "cells on axis"},        {"zero half extent", good, "half extent"},
                     {"infinite half extent", good, "half extent"},    {"more grids than volumes", good, "grids"},
                     {"short rows A", good, "rows A"},                 {"short rows B", good, "rows B"},
                     {"short rows C", good, "rows C"},                 {"category counts", good, "categories"}};
    cases[0].stored.volumes[0].cells[1] = 0;
    cases[1].stored.volumes[0].half[2] = 0;
    cases[2].stored.volumes[0].half[0] = INFINITY;
    cases[3].stored.gridCount = 2;
    cases[4].stored.rowsA.pop_back();
    cases[5].stored.rowsB.pop_back();
    cases[6].stored.rowsC.pop_back();
    cases[7].stored.categoryHeader = true;
    cases[7].stored.categories = {1ull << 23, 1ull << 23, 1};
    for (SCase& c : cases)
    {
        ErrCode code = Load(c.stored);
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.name;
        ReleaseError(&code);
        // The first case follows a good load, so empty arrays also mean that a refused read drops
        // what was there before.
        EXPECT_EQ(m_data.volumes.Count() + m_data.rowsA.Count() + m_data.grids.Count(), 0u) << c.name;
    }
}

// Queries over two volumes of 2 × 1 × 1 cells, words per cell 1, two listed points and two C rows per cell: the
// row words are distinct bits so that any merge shows which cells it took.
class VisibilityQueryTest : public VisibilityDataTest
{
protected:
    void SetUp() override
    {
        VisibilityDataTest::SetUp();
        SGfxVisibility stored;
        // Volume 0 spans x in [-1, 1], volume 1 spans x in [0, 2]: they overlap on [0, 1].
        stored.volumes = {Volume(0, 1, 2, 1, 1), Volume(1, 1, 2, 1, 1)};
        stored.wordsPerCell = 1;
        stored.rowFactorC = 2;
        stored.points = {{5, 5, 5}, {1, 2, 3}};
        // Cell c owns word c of rows A and words 2c and 2c + 1 of rows B and C, with c counted
        // across both volumes.
        stored.rowsA = {0x1, 0x2, 0x10, 0x20};
        stored.rowsB = {0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
        stored.rowsC = {0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000};
        stored.categoryHeader = true;
        // The counts add up to 10 + 20 + 3 + 7 + 40 = 80 bits, the total that WordsA rounds up to
        // whole words.
        stored.categories = {10, 20, 3, 7, 0, 0, 0, 0, 40};
        ASSERT_EQ(Load(stored), kOk);
    }
    struct SOut
    {
        u32 a[1] = {0xDEAD};
        u32 b[2] = {0xDEAD, 0xDEAD};
        u32 c[2] = {0xDEAD, 0xDEAD};
    };
    SOut Query(CVector3 p, const CVector3* fallback, bool allVisible)
    {
        SOut out;
        QueryVisibility(&m_data, p, fallback, {out.a, 1}, {out.b, 2}, {out.c, 2}, allVisible);
        return out;
    }
};

TEST_F(VisibilityQueryTest, OverlappingVolumesOrTheirCellsAndEveryVolumeIsVisited)
{
    // x = 0.5: volume 0's cell 1 (local 0.5) and volume 1's cell 0 (local -0.5, global number 2).
    const SOut both = Query({0.5f, 0, 0}, nullptr, false);
    // Cell 1 gives 0x2, and cell 2, the first of volume 1, gives 0x10; a query that stopped at the
    // first volume would miss the second bit.
    EXPECT_EQ(both.a[0], 0x2u | 0x10u);
    EXPECT_EQ(both.b[0], 0x400u | 0x1000u);
    EXPECT_EQ(both.b[1], 0x800u | 0x2000u);
    EXPECT_EQ(both.c[0], 0x40000u | 0x100000u);
    EXPECT_EQ(both.c[1], 0x80000u | 0x200000u);
    // Only volume 1 holds x = 1.5; the outputs are cleared first.
    const SOut one = Query({1.5f, 0, 0}, nullptr, false);
    EXPECT_EQ(one.a[0], 0x20u);
    EXPECT_EQ(one.b[0], 0x4000u);
}

TEST_F(VisibilityQueryTest, FallbackOnlyWhenThePointIsInNoVolumeThenAllVisibleOrNothing)
{
    const CVector3 inside{-0.5f, 0, 0};
    EXPECT_EQ(Query({-0.5f, 0, 0}, &inside, false).a[0], 0x1u);
    EXPECT_EQ(Query({1.5f, 0, 0}, &inside, false).a[0], 0x20u) << "a held point never looks at the fallback";
    EXPECT_EQ(Query({9, 9, 9}, &inside, false).a[0], 0x1u);

    const CVector3 outside{-9, 0, 0};
    const SOut all = Query({9, 9, 9}, &outside, true);
    for (u32 w : {all.a[0], all.b[0], all.b[1], all.c[0], all.c[1]})
        EXPECT_EQ(w, 0xFFFFFFFFu);
    const SOut none = Query({9, 9, 9}, &outside, false);
    for (u32 w : {none.a[0], none.b[0], none.b[1], none.c[0], none.c[1]})
        EXPECT_EQ(w, 0u);
    // A NaN point lies in no volume.
    EXPECT_EQ(Query({NAN, 0, 0}, nullptr, false).a[0], 0u);
}

TEST_F(VisibilityQueryTest, EmptyOutputsOrNoDataChangeNothing)
{
    u32 word = 0x1234;
    QueryVisibility(&m_data, {0, 0, 0}, nullptr, {&word, 0}, {nullptr, 0}, {nullptr, 0}, true);
    EXPECT_EQ(word, 0x1234u);
    // Without data the output is not even cleared, so a caller has to set it beforehand.
    QueryVisibility(nullptr, {0, 0, 0}, nullptr, {&word, 1}, {nullptr, 0}, {nullptr, 0}, true);
    EXPECT_EQ(word, 0x1234u);
}

TEST_F(VisibilityQueryTest, PointBlocksMatchWithin2ToTheMinus21)
{
    EXPECT_EQ(SGVisibilityData::FindPointBlock(m_data, {5, 5, 5}), 0);
    EXPECT_EQ(SGVisibilityData::FindPointBlock(m_data, {1, 2, 3}), 1);
    // 2^-22 is the spacing of floats just above 2, so this is the nearest neighbour and lies
    // inside the tolerance; the 2^-20 in the next check lies outside.
    EXPECT_EQ(SGVisibilityData::FindPointBlock(m_data, {1, 2 + 0x1p-22f, 3}), 1);
    EXPECT_EQ(SGVisibilityData::FindPointBlock(m_data, {1, 2, 3 + 0x1p-20f}), -1);
    EXPECT_EQ(SGVisibilityData::FindPointBlock(m_data, {NAN, 2, 3}), -1);
}

TEST_F(VisibilityQueryTest, SizesComeFromTheWordsPerCellAndTheCategoryCounts)
{
    EXPECT_EQ(SGVisibilityData::WordsB(m_data), 2u);
    EXPECT_EQ(SGVisibilityData::WordsC(m_data), 2u);
    EXPECT_EQ(SGVisibilityData::WordsA(m_data), 3u) << "80 bits round up to 3 words";
    SGVisibilityData empty;
    EXPECT_EQ(SGVisibilityData::WordsA(empty) + SGVisibilityData::WordsB(empty) + SGVisibilityData::WordsC(empty), 0u);
}

TEST_F(VisibilityQueryTest, ItemMasksReadEachViewportsSetAtTheItemOffset)
{
    // The item offset is the fourth category count, 7: item 0 is bit 7, item 30 bit 37 (word 1).
    u32 v0[2] = {1u << 7, 0};
    u32 v1[2] = {0, 1u << 5};
    u32 v2[1] = {1u << 7};
    const SGVisibilityWords sets[3] = {{v0, 2}, {v1, 2}, {v2, 1}};
    EXPECT_EQ(ViewportMaskOfItem(&m_data, 0, sets, 3), 0b101);
    EXPECT_EQ(ViewportMaskOfItem(&m_data, 0, sets, 1), 0b1);
    // Bit 37 is bit 5 of word 1, which viewport 1 has set; viewport 2 passes a single word and
    // counts as not seeing the item.
    EXPECT_EQ(ViewportMaskOfItem(&m_data, 30, sets, 3), 0b10) << "viewport 2's set has no word 1";
    EXPECT_EQ(ViewportMaskOfItem(nullptr, 0, sets, 3), 0);
    EXPECT_EQ(ViewportMaskOfItem(&m_data, 0, nullptr, 3), 0);

    const u32 words[5] = {};
    // The limit is the length passed in, not the number of cells: block 4 is past the four cells
    // but inside the five words.
    EXPECT_EQ(VisibilityBlockOf(&m_data, 4, words, 5), words + 4);
    EXPECT_EQ(VisibilityBlockOf(&m_data, 5, words, 5), nullptr);
}

TEST_F(VisibilityDataTest, GatherAppendsTheItemsSomeViewportSees)
{
    SGfxVisibility stored;
    stored.items = 3;
    // Without category counts the item bits begin at firstItemBit, so item i is bit 1 + i.
    stored.firstItemBit = 1;
    ASSERT_EQ(Load(stored), kOk);
    u32 v0[1] = {0b1000}; // item 2
    u32 v1[1] = {0b0010}; // item 0
    const SGVisibilityWords sets[2] = {{v0, 1}, {v1, 1}};
    CArray<SStoredRecord<40>> records{4};
    CArray<u16> masks{4};
    ASSERT_TRUE(GatherVisibleItems(&m_data, sets, 2, &records, &masks));
    ASSERT_EQ(masks.Count(), 2u);
    // Results follow item order, not viewport order: item 0 comes first though viewport 1 is the
    // one that sees it.
    EXPECT_EQ(masks[0], 0b10);
    EXPECT_EQ(masks[1], 0b01);
    EXPECT_EQ(records[0].bytes[0], 0) << "item 0's record";
    EXPECT_EQ(records[1].bytes[0], 80) << "item 2's record";
}
} // namespace
