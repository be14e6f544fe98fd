#include "physics/dop18.h"
#include "physics/medium_params.h"
#include "physics/spatial_hash.h"
#include "physics/zone_hash_set.h"

#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

using namespace NZyrEngine;

namespace
{
using Cell = std::tuple<i32, i32, i32>;

std::vector<Cell> BoxCells(const CPhSpatialHash& grid, const SPhDop18& dop)
{
    std::vector<Cell> cells;
    EXPECT_EQ(grid.VisitBoxCells(dop,
                                 [&](const SPhGridCellKey& k)
                                 {
                                     cells.emplace_back(k.x, k.y, k.z);
                                     return true;
                                 }),
              kOk);
    return cells;
}

std::vector<Cell> RayCells(const CPhSpatialHash& grid, const CVector3& start, const CVector3& end)
{
    std::vector<Cell> cells;
    EXPECT_EQ(grid.VisitRayCells(start, end - start,
                                 [&](const SPhGridCellKey& k)
                                 {
                                     cells.emplace_back(k.x, k.y, k.z);
                                     return true;
                                 }),
              kOk);
    return cells;
}

// The cells a grid holds links of item, read through its cell records.
std::set<Cell> CellsOf(const CPhSpatialHash& grid)
{
    std::set<Cell> cells;
    for (const SPhGridCell& c : grid.GetCells())
        if (c.first != CPhSpatialHash::kFreeRecord)
            cells.emplace(c.key.x, c.key.y, c.key.z);
    return cells;
}

class CSpatialHashTest : public CErrorDbTest
{
};
} // namespace

TEST(SpatialHashTest, SizeClassSetsBucketCountAndClearForgetsIt)
{
    const struct
    {
        u32 sizeClass;
        u64 buckets;
    } cases[] = {{0, 16}, {2, 16}, {4, 16}, {9, 512}, {16, 65536}, {20, 65536}};
    for (const auto& c : cases)
    {
        CPhSpatialHash grid(1.0f, 0, c.sizeClass);
        EXPECT_EQ(grid.GetBuckets().Count(), c.buckets) << "class " << c.sizeClass;
        for (u32 bucket : grid.GetBuckets())
            ASSERT_EQ(bucket, CPhSpatialHash::kNone);
    }
    CPhSpatialHash grid(2.0f, 1, 5);
    grid.Clear();
    EXPECT_EQ(grid.GetSizeClass(), 16u);
    EXPECT_TRUE(grid.GetBuckets().IsEmpty());
    EXPECT_EQ(grid.GetFlags() & CPhSpatialHash::kFlagFourComponent, 0u);
    EXPECT_EQ(grid.GetCellSize(), 0.0f);
}

TEST(SpatialHashTest, HashStaysInsideTheBucketsOfItsClass)
{
    for (u32 k = 4; k <= 16; ++k)
        for (i32 x = -40; x <= 40; x += 7)
            for (i32 y = -300; y <= 300; y += 37)
                for (i32 z = -9; z <= 9; z += 3)
                    ASSERT_LT(CPhSpatialHash::HashCell(x, y, z, k), 1u << k) << k;
}

TEST(SpatialHashTest, BoxEndingOnCellBoundaryCoversTwoCellsPerAxis)
{
    CPhSpatialHash grid(2.0f, 0, 8);
    const u16 item = grid.AddItem(7, 0xFFFF, CPhSpatialHash::kNoItem);
    ASSERT_EQ(grid.InsertBox({0.5f, 0.5f, 0.5f}, {2.0f, 2.0f, 2.0f}, item), kOk);
    EXPECT_EQ(grid.GetCellCount(), 8u);
    EXPECT_EQ(CellsOf(grid),
              (std::set<Cell>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
    // Negative coordinates floor downwards.
    CPhSpatialHash other(2.0f, 0, 8);
    const u16 second = other.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    ASSERT_EQ(other.InsertBox({-0.5f, -4.0f, 3.9f}, {-0.1f, -3.5f, 3.9f}, second), kOk);
    EXPECT_EQ(CellsOf(other), (std::set<Cell>{{-1, -2, 1}}));
}

TEST(SpatialHashTest, BoxWalkSkipsCellsThatTheDiagonalPlanesCutAway)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    // A sphere in cell (0, 0, 0) near its far corner: its box reaches into the seven neighbours, but the diagonal
    // planes keep it out of the cell diagonally across, whose near corner is further than the radius.
    const SPhDop18 sphere = SPhDop18::FromSphere({0.8f, 0.8f, 0.8f}, 0.25f);
    const std::vector<Cell> cells = BoxCells(grid, sphere);
    const std::set<Cell> visited(cells.begin(), cells.end());
    EXPECT_TRUE(visited.count({0, 0, 0}));
    EXPECT_TRUE(visited.count({1, 0, 0}));
    EXPECT_FALSE(visited.count({1, 1, 0}));
    EXPECT_FALSE(visited.count({1, 1, 1}));
    // A DOP inside one cell visits exactly that cell; the walk runs z outermost, x innermost.
    EXPECT_EQ(BoxCells(grid, SPhDop18::FromBox({0.2f, 0.2f, 0.2f}, {0.4f, 0.4f, 0.4f})),
              (std::vector<Cell>{{0, 0, 0}}));
    EXPECT_EQ(BoxCells(grid, SPhDop18::FromBox({0.5f, 0.5f, 0.2f}, {1.5f, 1.5f, 0.4f})),
              (std::vector<Cell>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
}

// The walk skips the per-cell test only when every cell would pass it: over boxes (whose diagonals differ from
// their box's by rounding), boxes on cell borders, far from the origin, spheres and thin diagonal slabs, it visits
// exactly the cells of the range whose DOPs overlap on all nine axes, in walk order.
TEST(SpatialHashTest, BoxWalkVisitsExactlyTheCellsWhoseDopsOverlap)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    for (const auto& [cellSize, origin] : {std::pair{1.0f, CVector3{0, 0, 0}}, std::pair{0.37f, CVector3{-3.1f, 2.0f, 0.5f}}})
    {
        CPhSpatialHash grid(cellSize, 0, 8);
        grid.SetOrigin(origin);
        for (int i = 0; i < 400; ++i)
        {
            const f32 far = (i % 4 == 3) ? 4000.0f : 0.0f;
            const CVector3 lo = {far + unit(random) * 20.0f - 10.0f, unit(random) * 20.0f - 10.0f,
                                 far + unit(random) * 20.0f - 10.0f};
            const CVector3 size = {unit(random) * 6.0f, unit(random) * 6.0f, unit(random) * 6.0f};
            SPhDop18 dop;
            switch (i % 5)
            {
            case 0:
                dop = SPhDop18::FromBox(lo, lo + size);
                break;
            case 1: // on cell borders
                dop = SPhDop18::FromBox(CVector3{std::floor(lo.x), std::floor(lo.y), std::floor(lo.z)} * cellSize,
                                        CVector3{std::floor(lo.x) + 3, std::floor(lo.y) + 2, std::floor(lo.z) + 1} *
                                            cellSize);
                break;
            case 2:
                dop = SPhDop18::FromSphere(lo, size.x * 0.5f);
                break;
            default: // a box with one diagonal pair of planes pulled in
                dop = SPhDop18::FromBox(lo, lo + size);
                dop.min[3 + i % 3] += (dop.max[3 + i % 3] - dop.min[3 + i % 3]) * 0.45f;
                dop.max[6 + i % 3] -= (dop.max[6 + i % 3] - dop.min[6 + i % 3]) * 0.45f;
                break;
            }
            i32 low[3];
            i32 high[3];
            ErrCode error = kOk;
            ASSERT_TRUE(grid.BoxCellRange({dop.min[0], dop.min[1], dop.min[2]}, {dop.max[0], dop.max[1], dop.max[2]},
                                          low, high, &error));
            std::vector<Cell> expected;
            for (i32 z = low[2]; z <= high[2]; ++z)
                for (i32 y = low[1]; y <= high[1]; ++y)
                    for (i32 x = low[0]; x <= high[0]; ++x)
                        if (SPhDop18::Overlaps(grid.CellDop(x, y, z), dop))
                            expected.emplace_back(x, y, z);
            ASSERT_EQ(BoxCells(grid, dop), expected) << "case " << i;
        }
    }
}

TEST(SpatialHashTest, InsertDopKeepsOnlyOverlappingCells)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 item = grid.AddItem(3, 0xFFFF, CPhSpatialHash::kNoItem);
    ASSERT_EQ(grid.InsertDop(SPhDop18::FromSphere({0.8f, 0.8f, 0.8f}, 0.25f), item), kOk);
    EXPECT_FALSE(CellsOf(grid).count({1, 1, 1}));
    EXPECT_TRUE(CellsOf(grid).count({0, 0, 1}));
}

TEST(SpatialHashTest, RayWalkOrderAndTies)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    // One cell, neighbours, a straight run.
    EXPECT_EQ(RayCells(grid, {0.2f, 0.2f, 0.2f}, {0.7f, 0.6f, 0.9f}), (std::vector<Cell>{{0, 0, 0}}));
    EXPECT_EQ(RayCells(grid, {0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}), (std::vector<Cell>{{0, 0, 0}, {1, 0, 0}}));
    EXPECT_EQ(RayCells(grid, {0.5f, 0.5f, 0.5f}, {-2.5f, 0.5f, 0.5f}),
              (std::vector<Cell>{{0, 0, 0}, {-1, 0, 0}, {-2, 0, 0}, {-3, 0, 0}}));
    // y and z cross their boundaries at the same parameter: z steps first.
    EXPECT_EQ(RayCells(grid, {0.5f, 0.5f, 0.5f}, {0.5f, 2.5f, 2.5f}),
              (std::vector<Cell>{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 2}, {0, 2, 2}}));
    // x and y tie: y steps first.
    EXPECT_EQ(RayCells(grid, {0.5f, 0.5f, 0.5f}, {2.5f, 2.5f, 0.5f}),
              (std::vector<Cell>{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 2, 0}, {2, 2, 0}}));
}

TEST(SpatialHashTest, RayWalkReachesTheEndCellOfLongDiagonals)
{
    CPhSpatialHash grid(0.37f, 0, 8);
    const CVector3 start = {-3.1f, 7.3f, 0.01f};
    const CVector3 end = {41.9f, -12.2f, 29.7f};
    const std::vector<Cell> cells = RayCells(grid, start, end);
    ASSERT_FALSE(cells.empty());
    const Cell last = {grid.CellOf(end.x, 0.0f), grid.CellOf(end.y, 0.0f), grid.CellOf(end.z, 0.0f)};
    EXPECT_EQ(cells.back(), last);
    // Every step moves to a face neighbour.
    for (size_t i = 1; i < cells.size(); ++i)
    {
        const i32 d = std::abs(std::get<0>(cells[i]) - std::get<0>(cells[i - 1])) +
                      std::abs(std::get<1>(cells[i]) - std::get<1>(cells[i - 1])) +
                      std::abs(std::get<2>(cells[i]) - std::get<2>(cells[i - 1]));
        ASSERT_EQ(d, 1) << i;
    }
}

TEST(SpatialHashTest, VisitorReturningFalseEndsTheWalks)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    int calls = 0;
    auto stop = [&](const SPhGridCellKey&)
    {
        ++calls;
        return false;
    };
    EXPECT_EQ(grid.VisitBoxCells(SPhDop18::FromBox({0, 0, 0}, {5, 5, 5}), stop), kOk);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(grid.VisitRayCells({0.5f, 0.5f, 0.5f}, {5, 0, 0}, stop), kOk);
    EXPECT_EQ(calls, 2);
}

TEST_F(CSpatialHashTest, RefusesBoundsThatAreNotFiniteOrTooLarge)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 item = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const struct
    {
        CVector3 lo;
        CVector3 hi;
        const char* fragment;
    } cases[] = {
        {{nan, 0, 0}, {1, 1, 1}, "not finite"},
        {{0, 0, 0}, {1, inf, 1}, "not finite"},
        {{-1e9f, 0, 0}, {1e9f, 1, 1}, "span more than"},
        {{0, 0, 0}, {1, 1, 5000}, "span more than"},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(IsError(grid.InsertBox(c.lo, c.hi, item), kCodeError, c.fragment));
        EXPECT_TRUE(IsError(grid.InsertDop(SPhDop18::FromBox(c.lo, c.hi), item), kCodeError, c.fragment));
        int calls = 0;
        auto count = [&](const SPhGridCellKey&) { return ++calls, true; };
        EXPECT_TRUE(IsError(grid.VisitBoxCells(SPhDop18::FromBox(c.lo, c.hi), count), kCodeError, c.fragment));
        EXPECT_TRUE(IsError(grid.VisitRayCells(c.lo, c.hi - c.lo, count), kCodeError, c.fragment));
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(grid.GetCellCount(), 0u);
    EXPECT_TRUE(grid.GetLinks().IsEmpty());
    // Each refused insert is counted as incomplete, and none widens the inserted bounds (no NaN reaches them).
    EXPECT_EQ(grid.GetIncompleteInserts(), 2u * std::size(cases));
    EXPECT_TRUE(grid.GetInsertedBounds().IsEmpty());
}

TEST_F(CSpatialHashTest, InsertedBoundsAreTheUnionOfTheAcceptedInsertsUntilReset)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 item = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    EXPECT_TRUE(grid.GetInsertedBounds().IsEmpty());
    const SPhDop18 a = SPhDop18::FromSphere({0.5f, 0.5f, 0.5f}, 0.4f);
    ASSERT_EQ(grid.InsertDop(a, item), kOk);
    ASSERT_EQ(grid.InsertBox({3, -2, 1}, {4, -1, 2}, item), kOk);
    // An empty box enters no cell and leaves the bounds as they were; a refused one is counted.
    ASSERT_EQ(grid.InsertDop(SPhDop18(), item), kOk);
    EXPECT_TRUE(IsError(grid.InsertBox({0, 0, 0}, {1, 1, 5000}, item), kCodeError, "span more than"));
    const SPhDop18 expected = SPhDop18::Merge(a, SPhDop18::FromBox({3, -2, 1}, {4, -1, 2}));
    for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
    {
        EXPECT_EQ(grid.GetInsertedBounds().min[axis], expected.min[axis]) << axis;
        EXPECT_EQ(grid.GetInsertedBounds().max[axis], expected.max[axis]) << axis;
    }
    EXPECT_EQ(grid.GetIncompleteInserts(), 1u);
    // Every cell holding the item lies within the bounds.
    for (const SPhGridCell& cell : grid.GetCells())
        EXPECT_TRUE(SPhDop18::Overlaps(grid.CellDop(cell.key.x, cell.key.y, cell.key.z), grid.GetInsertedBounds()));
    grid.Reset();
    EXPECT_TRUE(grid.GetInsertedBounds().IsEmpty());
    EXPECT_EQ(grid.GetIncompleteInserts(), 0u);
}

TEST_F(CSpatialHashTest, RefusesBoxesOfMoreCellsThanTheLimitButWalksRaysAcrossThem)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 item = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    int calls = 0;
    auto stop = [&](const SPhGridCellKey&) { return ++calls, false; };
    // A slab of the widest span, one cell thick, is the most a box may cover (the walk here stops at its first
    // cell); one cell thicker, or a cube of 300 cells a side, is refused before any cell is visited.
    EXPECT_EQ(grid.VisitBoxCells(SPhDop18::FromBox({0, 0, 0}, {4095.5f, 4095.5f, 0.5f}), stop), kOk);
    EXPECT_EQ(calls, 1);
    const struct
    {
        CVector3 lo;
        CVector3 hi;
    } refused[] = {{{0, 0, 0}, {4095.5f, 4095.5f, 1.5f}}, {{0, 0, 0}, {299.5f, 299.5f, 299.5f}}};
    for (const auto& c : refused)
    {
        // The walk first: without the limit the inserts below would write tens of millions of cells.
        ASSERT_TRUE(IsError(grid.VisitBoxCells(SPhDop18::FromBox(c.lo, c.hi), stop), kCodeError, "more than"));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(IsError(grid.InsertBox(c.lo, c.hi, item), kCodeError, "more than"));
        EXPECT_TRUE(IsError(grid.InsertDop(SPhDop18::FromBox(c.lo, c.hi), item), kCodeError, "more than"));
    }
    EXPECT_EQ(grid.GetCellCount(), 0u);
    // A ray walks one cell at a time, so its box may hold any number of cells.
    int steps = 0;
    EXPECT_EQ(
        grid.VisitRayCells({0.5f, 0.5f, 0.5f}, {299, 299, 299}, [&](const SPhGridCellKey&) { return ++steps, true; }),
        kOk);
    EXPECT_GE(steps, 300);
}

TEST_F(CSpatialHashTest, EmptyBoxesVisitNoCellAndRaiseNothing)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    // The default box is empty (the bounds of a body without particles); the others are inverted on one axis.
    const SPhDop18 boxes[] = {SPhDop18(), SPhDop18::FromBox({0, 2, 0}, {1, 1, 1}), SPhDop18::FromBox({0, 0, 3}, {1, 1, 1})};
    for (const SPhDop18& box : boxes)
    {
        int calls = 0;
        EXPECT_EQ(grid.VisitBoxCells(box, [&](const SPhGridCellKey&) { return ++calls, true; }), kOk);
        EXPECT_EQ(calls, 0);
    }
}

TEST(SpatialHashTest, FourComponentKeysKeepItemsApartInOneBucket)
{
    for (u32 four : {0u, 1u})
    {
        CPhSpatialHash grid(1.0f, four, 8);
        const u16 a = grid.AddItem(10, 0xFFFF, CPhSpatialHash::kNoItem);
        const u16 b = grid.AddItem(11, 0xFFFF, CPhSpatialHash::kNoItem);
        grid.InsertAtCell(a, {3, 4, 5, -1});
        grid.InsertAtCell(b, {3, 4, 5, -1});
        EXPECT_EQ(grid.GetCellCount(), four ? 2u : 1u);
        const u32 bucket = CPhSpatialHash::HashCell(3, 4, 5, 8);
        u32 chain = 0;
        for (u32 c = grid.GetBuckets()[bucket]; c != CPhSpatialHash::kNone; c = grid.GetCells()[c].nextInBucket)
            ++chain;
        EXPECT_EQ(chain, four ? 2u : 1u);
        const SPhGridCell* cell = grid.FindCell({3, 4, 5, four ? 11 : -1});
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(grid.GetLinks()[cell->first].id, 11);
    }
}

TEST(SpatialHashTest, RemovalFreesEmptyCellsAndRecordsAreReused)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 a = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    const u16 b = grid.AddItem(2, 0xFFFF, CPhSpatialHash::kNoItem);
    grid.InsertAtCell(a, {0, 0, 0, -1});
    grid.InsertAtCell(b, {0, 0, 0, -1});
    grid.InsertAtCell(a, {9, 9, 9, -1});
    grid.InsertAtCell(b, {1, 1, 1, -1});
    ASSERT_EQ(grid.GetCellCount(), 3u);
    // Removing a's links keeps the shared cell (b still there) and frees (9, 9, 9).
    grid.RemoveItems(a);
    EXPECT_EQ(grid.GetCellCount(), 2u);
    EXPECT_EQ(grid.FindCell({9, 9, 9, -1}), nullptr);
    const SPhGridCell* shared = grid.FindCell({0, 0, 0, -1});
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(grid.GetLinks()[shared->first].id, 2);
    EXPECT_EQ(grid.GetLinks()[shared->first].next, CPhSpatialHash::kNone);
    // Removing b's link of (0, 0, 0) frees the first cell record, which the next new cell takes again.
    const u64 records = grid.GetCells().Count();
    grid.RemoveItems(b);
    EXPECT_EQ(grid.GetCellCount(), 0u);
    const u16 c = grid.AddItem(3, 0xFFFF, CPhSpatialHash::kNoItem);
    grid.InsertAtCell(c, {-5, 2, 7, -1});
    EXPECT_LE(grid.GetCells().Count(), records);
    EXPECT_NE(grid.FindCell({-5, 2, 7, -1}), nullptr);
    // Freed items are reused; the last record shrinks the table.
    grid.RemoveItems(c);
    grid.FreeItems(c);
    grid.FreeItems(a);
    EXPECT_EQ(grid.GetItemCount(), 1u);
    EXPECT_EQ(grid.AddItem(4, 0xFFFF, CPhSpatialHash::kNoItem), a);
}

// Each cell's packed entries hold its list's items in reverse, through crowded cells that outgrow their blocks,
// removals from the middle of lists, freed blocks and cell records taken again, an item linked twice into one cell,
// two items of equal id and extra, and a reset.
TEST(SpatialHashTest, CellEntriesMirrorTheirListsThroughInsertsRemovalsAndResets)
{
    CPhSpatialHash grid(1.0f, 0, 4);
    const auto check = [&](const char* when, u32 step)
    {
        u32 cells = 0;
        for (const SPhGridCell& cell : grid.GetCells())
        {
            if (cell.first == CPhSpatialHash::kFreeRecord)
                continue;
            ++cells;
            std::vector<u32> list;
            for (u32 l = cell.first; l != CPhSpatialHash::kNone; l = grid.GetLinks()[l].next)
                list.push_back(static_cast<u32>(grid.GetLinks()[l].id) << 16 | grid.GetLinks()[l].extra);
            u32 count = 0;
            const u32* entries = grid.GetCellEntries(&cell, &count);
            ASSERT_EQ(count, list.size()) << when << " " << step;
            for (u32 j = 0; j < count; ++j)
                ASSERT_EQ(entries[count - 1 - j], list[j]) << when << " " << step << " place " << j;
        }
        EXPECT_EQ(cells, grid.GetCellCount()) << when << " " << step;
    };
    std::mt19937 random(7);
    std::vector<u16> items;
    for (u32 round = 0; round < 2; ++round)
    {
        items.clear();
        for (u32 step = 0; step < 600; ++step)
        {
            const u32 action = random() % 8;
            if (action < 2 || items.empty())
            {
                // Ids repeat (id 40 + step % 30, extra 0 or 1), so some distinct items share id and extra.
                items.push_back(grid.AddItem(static_cast<u16>(40 + step % 30), static_cast<u16>(step % 2),
                                             CPhSpatialHash::kNoItem));
                ASSERT_NE(items.back(), CPhSpatialHash::kNoItem);
            }
            else if (action < 6)
            {
                // Three cells only, so they crowd; now and then the same cell twice in a row.
                const u16 item = items[random() % items.size()];
                const i32 x = static_cast<i32>(random() % 3);
                ASSERT_NE(grid.InsertAtCell(item, {x, 0, 0, -1}), CPhSpatialHash::kNone);
                if (action == 5)
                {
                    ASSERT_NE(grid.InsertAtCell(item, {x, 0, 0, -1}), CPhSpatialHash::kNone);
                }
            }
            else
            {
                const u64 at = random() % items.size();
                grid.RemoveItems(items[at]);
                if (action == 7)
                {
                    grid.FreeItems(items[at]);
                    items.erase(items.begin() + static_cast<i64>(at));
                }
            }
            check(round == 0 ? "first round" : "after a reset", step);
        }
        EXPECT_GT(grid.GetCellCount(), 0u);
        grid.Reset();
        check("reset", 0);
        EXPECT_EQ(grid.GetCellCount(), 0u);
    }
}

TEST(SpatialHashTest, ItemCountGoesPastTheSignedSixteenBitRangeAndStopsAtTheLimit)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    for (u32 i = 0; i < CPhSpatialHash::kMaxItems; ++i)
        ASSERT_NE(grid.AddItem(static_cast<u16>(i), 0, CPhSpatialHash::kNoItem), CPhSpatialHash::kNoItem) << i;
    EXPECT_EQ(grid.GetItemCount(), 65535u);
    EXPECT_EQ(grid.AddItem(1, 0, CPhSpatialHash::kNoItem), CPhSpatialHash::kNoItem);
    EXPECT_EQ(grid.GetItemCount(), 65535u);
}

TEST(SpatialHashTest, ChainedItemsAreRemovedAndFreedTogether)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 first = grid.AddItem(5, 0, CPhSpatialHash::kNoItem);
    const u16 second = grid.AddItem(5, 1, first);
    ASSERT_EQ(grid.InsertBox({0, 0, 0}, {1.5f, 0.5f, 0.5f}, first), kOk);
    ASSERT_EQ(grid.InsertBox({4, 4, 4}, {4.5f, 4.5f, 4.5f}, second), kOk);
    EXPECT_EQ(grid.GetCellCount(), 3u);
    grid.RemoveItems(second);
    EXPECT_EQ(grid.GetCellCount(), 0u);
    grid.FreeItems(second);
    EXPECT_EQ(grid.GetItemCount(), 0u);
}

TEST(SpatialHashTest, TaperedCapsuleKeepsCellsNearTheSegment)
{
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 item = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    const CVector3 a = {0.5f, 0.5f, 0.5f};
    const CVector3 b = {6.5f, 6.5f, 0.5f};
    SPhDop18 dop = SPhDop18::FromSphere(a, 0.2f);
    dop = SPhDop18::Merge(dop, SPhDop18::FromSphere(b, 0.2f));
    SPhDop18 box = SPhDop18::FromBox({0, 0, 0}, {7, 7, 1});
    ASSERT_EQ(grid.InsertDopWithin(box, a, 0.2f, b, 0.2f, item), kOk);
    const std::set<Cell> cells = CellsOf(grid);
    EXPECT_TRUE(cells.count({3, 3, 0}));
    EXPECT_FALSE(cells.count({6, 0, 0}));
    EXPECT_FALSE(cells.count({0, 6, 0}));
}

TEST(Dop18Test, OverlapMergeWidenAndPoints)
{
    const SPhDop18 a = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
    EXPECT_EQ(a.min[3], 0.0f);
    EXPECT_EQ(a.max[3], 2.0f);
    EXPECT_EQ(a.min[6], -1.0f);
    EXPECT_EQ(a.max[6], 1.0f);
    SPhDop18 far = SPhDop18::FromBox({1.5f, 0, 0}, {2, 1, 1});
    EXPECT_FALSE(SPhDop18::Overlaps(a, far));
    SPhDop18 touching = SPhDop18::FromBox({1, 0, 0}, {2, 1, 1});
    EXPECT_TRUE(SPhDop18::Overlaps(a, touching));
    SPhDop18 wa = a;
    EXPECT_TRUE(SPhDop18::WidenAndOverlap(&wa, &far, 0.3f));
    const SPhDop18 merged = SPhDop18::Merge(a, far);
    EXPECT_EQ(merged.min[0], 0.0f);
    EXPECT_EQ(merged.max[0], 2.3f);
    SPhDop18 grown;
    EXPECT_FALSE(SPhDop18::Overlaps(grown, a));
    grown.AddPoint({1, 2, 3});
    EXPECT_EQ(grown.min[8], -1.0f);
    EXPECT_EQ(grown.max[4], 4.0f);
    EXPECT_TRUE(SPhDop18::Overlaps(SPhDop18::FromSphere({3, 3, 3}, 1.0f), SPhDop18::FromSphere({4.5f, 3, 3}, 0.6f)));
}

TEST(ZoneHashSetTest, CreateMakesSixGridsAndDestroyFreesEverySetSlot)
{
    SPhZoneHashSet set;
    set.Create(12.0f);
    for (u32 i = 0; i < SPhZoneHashSet::kGridCount; ++i)
    {
        ASSERT_NE(set.grids[i], nullptr);
        EXPECT_EQ(set.grids[i]->GetCellSize(), i < 4 ? 12.0f : 48.0f);
        EXPECT_EQ(set.grids[i]->GetSizeClass(), 16u);
        EXPECT_EQ(set.grids[i]->GetFlags() & CPhSpatialHash::kFlagFourComponent, 0u);
    }
    // A second Create frees the first six (the leak checker sees any left behind).
    set.Create(1.0f);
    EXPECT_EQ(set.grids[5]->GetCellSize(), 4.0f);
    // A partial set (slot 0 lost) still frees every grid it holds.
    CPhSpatialHash* first = set.grids[0];
    set.grids[0] = nullptr;
    set.Destroy();
    for (CPhSpatialHash* grid : set.grids)
        EXPECT_EQ(grid, nullptr);
    set.grids[0] = first;
    set.Destroy();
    EXPECT_EQ(set.grids[0], nullptr);
}

TEST(MediumParamsTest, DefaultsGiveTheFlowAndAdvanceLeavesTheAnimators)
{
    SPhMediumParams medium;
    EXPECT_EQ(medium.airDensity, 1.2754f);
    EXPECT_EQ(medium.valueC, -std::numeric_limits<f32>::infinity());
    const CVector3 wind = medium.GetWindVelocity();
    EXPECT_EQ(wind.x, 0.0f);
    EXPECT_EQ(wind.y, 0.0f);
    EXPECT_EQ(wind.z, 0.0f);
    medium.flow = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(medium.GetWindVelocity().y, 2.0f);
    const f32 gustBefore = medium.gust.current;
    const f32 elapsedBefore = medium.swing.elapsed;
    for (int i = 0; i < 50; ++i)
        medium.Advance();
    EXPECT_EQ(medium.gust.current, gustBefore);
    EXPECT_EQ(medium.swing.elapsed, elapsedBefore);
    EXPECT_EQ(medium.gust.delayA.min, 20.0f);
    EXPECT_EQ(medium.gust.delayC.max, 120.0f);
    EXPECT_FLOAT_EQ(medium.gust.rangeA.max, 0.2f + 0.3f * 0.8f);
    EXPECT_FLOAT_EQ(medium.gust.rangeC.min, 1.0f - 0.4f);
}

TEST(MediumParamsTest, WindFromStrengthGustPitchAndSwing)
{
    SPhMediumParams medium;
    medium.windStrength = 1.0f;
    CVector3 wind = medium.GetWindVelocity();
    EXPECT_NEAR(wind.x, 0.14142136f, 1e-7f);
    EXPECT_NEAR(wind.y, 0.0f, 1e-7f);
    EXPECT_NEAR(wind.z, 0.14142136f, 1e-7f);
    // A quarter turn of swing about the vertical takes (x, 0, z) to (z, 0, -x).
    medium.swing.current = 1.5707964f;
    wind = medium.GetWindVelocity();
    EXPECT_NEAR(wind.x, 0.14142136f, 1e-6f);
    EXPECT_NEAR(wind.z, -0.14142136f, 1e-6f);
    // An upright wind has no horizontal axis of its own: it pitches about (1, 0, 0).
    SPhMediumParams upright;
    upright.windStrength = 2.0f;
    upright.windDirection = {0.0f, 1.0f, 0.0f};
    upright.gust.current = 1.0f;
    upright.pitch.current = 0.5f;
    wind = upright.GetWindVelocity();
    EXPECT_NEAR(wind.x, 0.0f, 1e-6f);
    EXPECT_NEAR(wind.y, 2.0f * std::cos(0.5f), 1e-6f);
    EXPECT_NEAR(wind.z, 2.0f * std::sin(0.5f), 1e-6f);
    // A NaN strength counts as wind: the animators advance (with the thread's generator).
    CRandom random;
    random.Seed(7);
    ASSERT_TRUE(SetThreadRandom(&random));
    SPhMediumParams gusty;
    gusty.windStrength = std::numeric_limits<f32>::quiet_NaN();
    const f32 before = gusty.swing.elapsed + gusty.swing.stepsLeft + gusty.swing.current;
    for (int i = 0; i < 10; ++i)
        gusty.Advance();
    EXPECT_NE(gusty.swing.elapsed + gusty.swing.stepsLeft + gusty.swing.current, before);
    SetThreadRandom(nullptr);
}
