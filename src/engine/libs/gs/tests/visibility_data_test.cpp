#include "containers/testing/test_support.h"
#include "gs/visibility_data.h"
#include "io/mem_stream.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
SGfxVisibilityVolume Volume(f32 x, f32 half, u32 nx, u32 ny, u32 nz)
{
    return {{x, 0, 0}, {0, 0, 0, 1}, {half, half, half}, {nx, ny, nz}};
}

class VisibilityDataTest : public CErrorDbTest
{
protected:
    ErrCode Load(const SGfxVisibility& stored)
    {
        m_bytes = WriteVisibility(stored);
        m_stream.Bind(m_bytes.data(), m_bytes.size(), true);
        return SGVisibilityData::Read(m_data, m_stream);
    }
    u64 CellAt(CVector3 p, u32 expectedVolume)
    {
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
    stored.rowsA.assign(7, 0);
    stored.items = 2;
    ASSERT_EQ(Load(stored), kOk);
    EXPECT_EQ(m_data.items.Count(), 2u);
    EXPECT_EQ(CellAt({-0.5f, -0.5f, 0}, 0), 0u);
    EXPECT_EQ(CellAt({0.5f, 0.5f, 0}, 0), 3u);
    EXPECT_EQ(CellAt({9.5f, 0, 0}, 1), 4u);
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
    EXPECT_EQ(CellAt({0, 1.9f, 0}, 0), 3u);
    EXPECT_EQ(CellAt({0, -1.9f, 0}, 0), 0u);
    u32 volume = 0;
    u64 cell = 0;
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
    SGfxVisibility good;
    good.volumes = {Volume(0, 1, 2, 1, 1)};
    good.wordsPerCell = 2;
    good.factorRecords = 1;
    good.rowFactorC = 3;
    good.rowsA.assign(4, 0);
    good.rowsB.assign(4, 0);
    good.rowsC.assign(12, 0);
    ASSERT_EQ(Load(good), kOk);
    SCase cases[] = {{"zero grid size", good, "cells on axis"},        {"zero half extent", good, "half extent"},
                     {"infinite half extent", good, "half extent"},    {"more grids than volumes", good, "grids"},
                     {"short rows A", good, "rows A"},                 {"short rows B", good, "rows B"},
                     {"short rows C", good, "rows C"}};
    cases[0].stored.volumes[0].cells[1] = 0;
    cases[1].stored.volumes[0].half[2] = 0;
    cases[2].stored.volumes[0].half[0] = INFINITY;
    cases[3].stored.gridCount = 2;
    cases[4].stored.rowsA.pop_back();
    cases[5].stored.rowsB.pop_back();
    cases[6].stored.rowsC.pop_back();
    for (SCase& c : cases)
    {
        ErrCode code = Load(c.stored);
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.name;
        ReleaseError(&code);
        EXPECT_EQ(m_data.volumes.Count() + m_data.rowsA.Count() + m_data.grids.Count(), 0u) << c.name;
    }
}
} // namespace
