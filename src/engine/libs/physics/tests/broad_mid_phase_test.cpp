#include "physics/mid_phase.h"
#include "physics/ph_dispatch.h"
#include "physics/tests/collision_test_support.h"
#include "physics/zone_triangle_query.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CBroadMidTest : public CCollisionPipelineTest
{
protected:
    // A body moved by the dropper's shape from start0 to end0 (particle 0's places), every particle alike.
    CPhBody* Mover(const CVector3& start0, const CVector3& end0)
    {
        CPhBody* body = Body(MakeBody(dropper.mesh, kCollides));
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->sweepStart[i] = dropper.mesh.rest[i] + start0;
            body->positions[i] = dropper.mesh.rest[i] + end0;
        }
        Activate(body);
        return body;
    }
    u64 Candidates() const { return pipeline.broad->GetCandidates().Count(); }
};

// A level floor in two clusters: x in [-2, 0] and x in [0, 2], two triangles each.
struct SClusteredFloor
{
    SConnectedMesh m;
    void Build()
    {
        m.mesh.rest = {{-2, 0, -2}, {0, 0, -2}, {0, 0, 2}, {-2, 0, 2}, {0, 0, -2}, {2, 0, -2}, {2, 0, 2}, {0, 0, 2}};
        m.mesh.AddTriangle(0, 1, 2);
        m.mesh.AddTriangle(0, 2, 3);
        m.mesh.AddTriangle(4, 5, 6);
        m.mesh.AddTriangle(4, 6, 7);
        m.Connect();
        for (u16 c = 0; c < 2; ++c)
        {
            SPhMeshCluster cluster = {static_cast<u16>(4 * c), 4, static_cast<u16>(5 * c), 5, static_cast<u16>(2 * c), 2, {}};
            for (u32 i = 4u * c; i < 4u * c + 4u; ++i)
                cluster.bounds.AddPoint(m.mesh.rest[i]);
            m.mesh.clusters.push_back(cluster);
        }
        m.mesh.desc.clusters = {m.mesh.clusters.data(), 2, 0};
    }
};

// The (body, triangle) pairs a triangle query hands over, in the order it hands them.
struct SSeen
{
    std::vector<std::pair<u16, u16>> triangles;
    static void Visit(void* context, u16 body, u16 triangle)
    {
        static_cast<SSeen*>(context)->triangles.push_back({body, triangle});
    }
};
} // namespace

TEST_F(CBroadMidTest, TwoAwakeBodiesInOneCellMakeOneCandidate)
{
    CPhBody* a = Mover({0, 0, 0}, {0.1f, 0, 0});
    CPhBody* b = Mover({0.2f, 0, 0}, {0.3f, 0, 0});
    pipeline.broad->Run();
    ASSERT_EQ(Candidates(), 1u);
    const SPhBroadPair& pair = pipeline.broad->GetCandidates()[0];
    EXPECT_EQ(pair.bodyA, a->self.index);
    EXPECT_EQ(pair.bodyB, b->self.index);
    EXPECT_EQ(pair.kind, 0xFFFF);
    // Exhaustively each body meets the other; one participant keeps the pair once.
    pipeline.broad->Search(true);
    EXPECT_EQ(Candidates(), 1u);
}

TEST_F(CBroadMidTest, ABodyOverTwoClustersOfALevelBodyMakesACandidatePerCluster)
{
    SClusteredFloor level;
    level.Build();
    CPhBody* ground = Body(MakeBody(level.m.mesh, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide | kCollides));
    ASSERT_TRUE(ground->IsFixedClustered());
    ground->RebuildCellGrids(-1);
    ground->InsertIntoGrid();
    MakeDropper({0.05f, 0.1f, -0.7f}, {0.05f, -0.1f, -0.7f});
    pipeline.broad->Run();
    ASSERT_EQ(Candidates(), 2u);
    std::set<u16> kinds;
    for (const SPhBroadPair& p : pipeline.broad->GetCandidates())
        kinds.insert(p.kind);
    EXPECT_EQ(kinds, (std::set<u16>{0, 1}));
    // Each cluster contributes only its own triangles near the particle, which falls onto cluster 1's second one.
    pipeline.mid->Run();
    pipeline.narrow->Run();
    ASSERT_GT(pipeline.narrow->GetParticleTriangleContacts().Count(), 0u);
    u32 impacts = 0;
    for (SPhParticleTriangleContact& c : pipeline.narrow->GetParticleTriangleContacts())
    {
        EXPECT_GE(c.triangleIndex, 2u) << "cluster 0's triangles lie beyond x = 0";
        if (c.FindTimeOfImpact() <= 1.0f)
        {
            ++impacts;
            EXPECT_EQ(c.triangleIndex, 3u);
            EXPECT_FLOAT_EQ(c.time, 0.5f);
        }
    }
    EXPECT_EQ(impacts, 1u);
}

TEST_F(CBroadMidTest, SweptSearchFindsBodiesThatPassThroughEachOtherButNotOnesThatStayApart)
{
    // The same gap of 0.4 all through the step, although the swept boxes overlap.
    Mover({0, 0, 0}, {3, 0, 0});
    Mover({1, 0, 0}, {4, 0, 0});
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 0u);
    pipeline.broad->SetOptions(pipeline.broad->GetOptions() & ~CPhBroadPhase::kOptionSwept);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 1u) << "the plain test sees the overlapping boxes";

    // Region of two boxes passing through each other: only the window of overlap, t in [0.375, 0.625].
    const SPhDop18 a0 = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1}), a1 = SPhDop18::FromBox({4, 0, 0}, {5, 1, 1});
    const SPhDop18 b0 = SPhDop18::FromBox({4, 0, 0}, {5, 1, 1}), b1 = SPhDop18::FromBox({0, 0, 0}, {1, 1, 1});
    const SPhDop18 r = CPhBroadPhase::SweptOverlap(a0, a1, b0, b1);
    EXPECT_NEAR(r.min[0], 1.5f, 1e-5f);
    EXPECT_NEAR(r.max[0], 3.5f, 1e-5f);
    const SPhDop18 apart = CPhBroadPhase::SweptOverlap(a0, SPhDop18::FromBox({1, 0, 0}, {2, 1, 1}), b0,
                                                       SPhDop18::FromBox({3, 0, 0}, {4, 1, 1}));
    EXPECT_FALSE(apart.max[0] >= apart.min[0]);
}

TEST(CCellWalkTest, AWalkAskingWhetherACellHoldsItemsVisitsTheHeldCellsOfThePlainWalkInItsOrder)
{
    // A few boxes in a unit grid: a sheet of cells at y = 0 and one column, the rest of the space empty.
    CPhSpatialHash grid(1.0f, 0, 8);
    const u16 sheet = grid.AddItem(0, 0xFFFF, CPhSpatialHash::kNoItem);
    const u16 column = grid.AddItem(1, 0xFFFF, CPhSpatialHash::kNoItem);
    ASSERT_EQ(grid.InsertBox({-4.5f, 0.1f, -4.5f}, {4.5f, 0.6f, 4.5f}, sheet), kOk);
    ASSERT_EQ(grid.InsertBox({2.2f, -3.0f, 2.2f}, {2.8f, 3.0f, 2.8f}, column), kOk);
    const CPhSpatialHash* grids[1] = {&grid};
    struct SCase
    {
        const char* name;
        SPhDop18 query;
    };
    const SCase cases[] = {
        {"a box through the sheet", SPhDop18::FromBox({-1.5f, -1.0f, -1.5f}, {1.5f, 1.0f, 1.5f})},
        {"a sphere (its diagonals cut the range)", SPhDop18::FromSphere({2.4f, 0.3f, 2.6f}, 1.7f)},
        {"a sphere above the sheet, beside the column", SPhDop18::FromSphere({-2.0f, 2.5f, 0.0f}, 1.2f)},
        {"a range of more cells than the grid holds", SPhDop18::FromSphere({0.0f, 0.0f, 0.0f}, 20.0f)},
        {"a box touching no cell", SPhDop18::FromBox({30.0f, 30.0f, 30.0f}, {31.0f, 31.0f, 31.0f})},
    };
    u64 heldSeen = 0;
    for (const SCase& c : cases)
    {
        std::vector<std::tuple<i32, i32, i32>> plain;
        CPhBroadPhase::WalkCells(grid, c.query, grids, 1,
                                 [&](const SPhGridCellKey& key)
                                 {
                                     if (grid.FindCell(key) != nullptr)
                                         plain.emplace_back(key.x, key.y, key.z);
                                 });
        std::vector<std::tuple<i32, i32, i32>> asked;
        u64 holdsCalls = 0;
        CPhBroadPhase::WalkCellsWhere(
            grid, c.query, grids, 1,
            [&](const SPhGridCellKey& key)
            {
                ++holdsCalls;
                return grid.FindCell(key) != nullptr;
            },
            [&](const SPhGridCellKey& key) { asked.emplace_back(key.x, key.y, key.z); });
        EXPECT_EQ(asked, plain) << c.name;
        EXPECT_GE(holdsCalls, asked.size()) << c.name;
        heldSeen += asked.size();
    }
    EXPECT_GT(heldSeen, 0u);
}

namespace
{
using CCellList = std::vector<std::tuple<i32, i32, i32>>;

// The range walk tested cell by cell: every cell of the DOP's range, in walk order, kept when the DOP's diagonals
// do not cut into its box or when the cell's own DOP overlaps it.
CCellList CellByCellWalk(const CPhSpatialHash& grid, const SPhDop18& dop)
{
    const f32 inverse = 1.0f / grid.GetCellSize();
    const f32 origin[3] = {grid.GetOrigin().x, grid.GetOrigin().y, grid.GetOrigin().z};
    i64 lo[3];
    i64 hi[3];
    for (u32 a = 0; a < 3; ++a)
        if (!CPhBroadPhase::CellIndex(dop.min[a], origin[a], inverse, &lo[a]) ||
            !CPhBroadPhase::CellIndex(dop.max[a], origin[a], inverse, &hi[a]))
            return {};
    const bool cut = CPhSpatialHash::DiagonalsCut(dop);
    CCellList cells;
    for (i64 z = lo[2]; z <= hi[2]; ++z)
        for (i64 y = lo[1]; y <= hi[1]; ++y)
            for (i64 x = lo[0]; x <= hi[0]; ++x)
                if (!cut || SPhDop18::Overlaps(grid.CellDop(i32(x), i32(y), i32(z)), dop))
                    cells.emplace_back(i32(x), i32(y), i32(z));
    return cells;
}

// The DOP of a box of half extents h about centre, turned by yaw about y and then pitch about x.
SPhDop18 TurnedBoxDop(const CVector3& centre, const CVector3& h, f32 yaw, f32 pitch)
{
    SPhDop18 dop;
    for (u32 k = 0; k < 8; ++k)
    {
        const CVector3 c = {(k & 1) != 0 ? h.x : -h.x, (k & 2) != 0 ? h.y : -h.y, (k & 4) != 0 ? h.z : -h.z};
        const CVector3 r = {std::cos(yaw) * c.x + std::sin(yaw) * c.z, c.y, -std::sin(yaw) * c.x + std::cos(yaw) * c.z};
        const CVector3 p = {r.x, std::cos(pitch) * r.y - std::sin(pitch) * r.z,
                            std::sin(pitch) * r.y + std::cos(pitch) * r.z};
        dop.AddPoint(centre + p);
    }
    return dop;
}
} // namespace

TEST(CCellWalkTest, TheRangeWalkVisitsTheCellsOfACellByCellTestWhereverItSkipsTheTests)
{
    // Each query sits in a block of held cells larger than its range, so the walk takes the range (not the records).
    struct SCase
    {
        const char* name;
        SPhDop18 query;
        // A cell the case is about, and whether the walk must visit it.
        std::tuple<i32, i32, i32> cell;
        bool visited;
    };
    // Cells span [i, i + 1) on every axis: cell (1, 1, 0) starts where x + y = 2.
    SPhDop18 touching = SPhDop18::FromBox({0.2f, 0.2f, 0.2f}, {1.8f, 1.8f, 0.8f});
    touching.max[3] = 2.0f;
    SPhDop18 clearing = touching;
    clearing.max[3] = std::nextafter(2.0f, 0.0f);
    const SCase cases[] = {
        {"a turned box", TurnedBoxDop({0.3f, 0.2f, -0.4f}, {1.0f, 0.5f, 0.7f}, 0.5f, 0.35f), {0, 0, 0}, true},
        {"a turned box far from the origin",
         TurnedBoxDop({1000.4f, 0.7f, -999.6f}, {0.6f, 0.5f, 0.5f}, 0.8f, 0.2f),
         {1000, 0, -1000},
         true},
        {"a sphere, whose diagonals cut its corner cells away",
         SPhDop18::FromSphere({0.5f, 0.5f, 0.5f}, 1.9f),
         {-2, -2, -2},
         false},
        {"a box of whole cells, whose diagonals cut nothing",
         SPhDop18::FromBox({-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}),
         {1, 1, 1},
         true},
        {"a diagonal touching a corner cell exactly", touching, {1, 1, 0}, true},
        {"a diagonal an ulp short of a corner cell", clearing, {1, 1, 0}, false},
    };
    for (const SCase& c : cases)
    {
        CPhSpatialHash grid(1.0f, 0, 8);
        const u16 block = grid.AddItem(0, 0xFFFF, CPhSpatialHash::kNoItem);
        const CVector3 centre = {(c.query.min[0] + c.query.max[0]) * 0.5f, (c.query.min[1] + c.query.max[1]) * 0.5f,
                                 (c.query.min[2] + c.query.max[2]) * 0.5f};
        ASSERT_EQ(grid.InsertBox(centre - CVector3{6.0f, 6.0f, 6.0f}, centre + CVector3{6.0f, 6.0f, 6.0f}, block), kOk)
            << c.name;
        const CPhSpatialHash* grids[1] = {&grid};
        CCellList walked;
        CPhBroadPhase::WalkCells(grid, c.query, grids, 1,
                                 [&](const SPhGridCellKey& key) { walked.emplace_back(key.x, key.y, key.z); });
        EXPECT_EQ(walked, CellByCellWalk(grid, c.query)) << c.name;
        EXPECT_EQ(std::find(walked.begin(), walked.end(), c.cell) != walked.end(), c.visited) << c.name;
    }
}

TEST(CCellWalkTest, ARangeSaidToSurelyMeetADopHasEveryCellOverlapIt)
{
    // Turned boxes of many sizes and places, some far from the origin and some on coarse cells: whenever the range
    // is said to surely meet, each of its cells' DOPs overlaps the query; and both answers occur.
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    u32 sure = 0;
    u32 unsure = 0;
    for (const f32 size : {0.25f, 1.0f, 3.0f})
        for (const f32 far : {0.0f, 200.0f, 5000.0f})
            for (u32 n = 0; n < 60; ++n)
            {
                CPhSpatialHash grid(size, 0, 8);
                const CVector3 centre = {far + 4.0f * unit(random), 4.0f * unit(random) - far, unit(random)};
                const CVector3 half = {0.1f + 2.0f * unit(random), 0.1f + 2.0f * unit(random), 0.1f + unit(random)};
                const SPhDop18 dop = TurnedBoxDop(centre, half, 6.3f * unit(random), 1.6f * unit(random));
                const f32 inverse = 1.0f / size;
                i64 lo[3];
                i64 hi[3];
                for (u32 a = 0; a < 3; ++a)
                {
                    ASSERT_TRUE(CPhBroadPhase::CellIndex(dop.min[a], 0.0f, inverse, &lo[a]));
                    ASSERT_TRUE(CPhBroadPhase::CellIndex(dop.max[a], 0.0f, inverse, &hi[a]));
                }
                const i32 low[3] = {i32(lo[0]), i32(lo[1]), i32(lo[2])};
                const i32 high[3] = {i32(hi[0]), i32(hi[1]), i32(hi[2])};
                if (!grid.RangeSurelyMeets(dop, low, high))
                {
                    ++unsure;
                    continue;
                }
                ++sure;
                for (i32 z = low[2]; z <= high[2]; ++z)
                    for (i32 y = low[1]; y <= high[1]; ++y)
                        for (i32 x = low[0]; x <= high[0]; ++x)
                            ASSERT_TRUE(SPhDop18::Overlaps(grid.CellDop(x, y, z), dop))
                                << "cell " << x << " " << y << " " << z << " of size " << size;
            }
    EXPECT_GT(sure, 0u);
    EXPECT_GT(unsure, 0u);
}

TEST_F(CBroadMidTest, StampCountsToItsTopThenRestartsAtOne)
{
    CPhBroadPhase& broad = *pipeline.broad;
    broad.SetOptions(0);
    broad.SetStamp(2147483645u);
    broad.AdvanceStamp();
    EXPECT_EQ(broad.GetStamp(), 2147483646u);
    broad.AdvanceStamp();
    EXPECT_EQ(broad.GetStamp(), 1u);
    broad.SetOptions(CPhBroadPhase::kOptionSwept);
    broad.SetStamp(0x80000000u | 2147483646u);
    broad.AdvanceStamp();
    EXPECT_EQ(broad.GetStamp(), 0x80000001u);
}

TEST_F(CBroadMidTest, ASearchCutsThePageArenaAnewSoListsOfTheLastSearchAreKnownStale)
{
    Mover({0, 0, 0}, {0.1f, 0, 0});
    Mover({0.2f, 0, 0}, {0.3f, 0, 0});
    CPageArena& arena = Zone()->largeBlocks;
    pipeline.broad->Run();
    ASSERT_EQ(Candidates(), 1u);
    const u64 generation = arena.generation;
    EXPECT_EQ(arena.payloadBytes, CPhBroadPhase::kPageBytes);
    EXPECT_EQ(arena.maxPages, CPhZone::kLargeBlockBytes / (CPhBroadPhase::kPageBytes + kPageHeaderBytes));
    // A list of this search's pages: its candidate's triangle pairs, and one kept by a caller.
    CPagedList& pairs = pipeline.broad->GetPairLists()[0].List(SPhPairLists::kTrianglePairs);
    CPagedList kept(&arena);
    for (u32 i = 0; i < 3; ++i)
    {
        *static_cast<u32*>(pairs.Add(4)) = i;
        *static_cast<u32*>(kept.Add(4)) = i;
    }
    pipeline.broad->Run();
    EXPECT_EQ(arena.generation, generation + 1);
    EXPECT_EQ(arena.taken.load(), 0u);
    EXPECT_TRUE(kept.IsStale());
    EXPECT_EQ(kept.GetCount(), 0u);
    EXPECT_EQ(kept.GetElement(0, 4), nullptr);
    // The new search's lists are bound afresh.
    ASSERT_EQ(Candidates(), 1u);
    EXPECT_FALSE(pipeline.broad->GetPairLists()[0].List(SPhPairLists::kTrianglePairs).IsStale());
    EXPECT_EQ(pipeline.broad->GetPairLists()[0].List(SPhPairLists::kTrianglePairs).GetCount(), 0u);
}

TEST_F(CBroadMidTest, AnEmptyActiveListSearchesNothing)
{
    MakeFloor();
    pipeline.broad->Run();
    EXPECT_EQ(pipeline.broad->GetLastSearchedCount(), 0u);
    EXPECT_EQ(Candidates(), 0u);
    pipeline.mid->Run();
    pipeline.narrow->Run();
    EXPECT_EQ(pipeline.narrow->GetContactCount(), 0u);
}

TEST_F(CBroadMidTest, CellIndicesRoundDownAndClampAndNaNHasNone)
{
    struct SCase
    {
        f32 p;
        bool ok;
        i64 cell;
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    const SCase cases[] = {{-0.5f, true, -1},  {0.5f, true, 0},        {-2.0f, true, -2},
                           {inf, true, INT_MAX - 1}, {-inf, true, INT_MIN + 1}, {1e30f, true, INT_MAX - 1},
                           {std::nanf(""), false, 0}};
    for (const SCase& c : cases)
    {
        i64 cell = 7;
        EXPECT_EQ(CPhBroadPhase::CellIndex(c.p, 0.0f, 1.0f, &cell), c.ok) << c.p;
        if (c.ok)
        {
            EXPECT_EQ(cell, c.cell) << c.p;
        }
    }
}

TEST_F(CBroadMidTest, InfiniteBoundsVisitTheCellsThatExistAndNaNBoundsVisitNone)
{
    MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    drop->bounds.min[0] = -std::numeric_limits<f32>::infinity();
    drop->bounds.max[2] = std::numeric_limits<f32>::infinity();
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 1u) << "the floor is still met, and the walk ends";
    drop->bounds.min[1] = std::nanf("");
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 0u);
}

TEST_F(CBroadMidTest, APairTheFilterRefusesIsRecordedButNotListed)
{
    CPhBody* ground = MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    ASSERT_EQ(Zone()->exceptionSet.AddPair(drop->self, ground->self, CPhPairSet::kNone, 0.0f), kOk);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 0u);
    u64 keys = 0;
    for (u32 w = 0; w < pipeline.broad->GetWorkerOutputCount(); ++w)
        keys += pipeline.broad->GetWorkerOutput(w).keys.Count();
    EXPECT_EQ(keys, 1u);
    Zone()->exceptionSet.RemovePair(ground->self, drop->self, CPhPairSet::kNone);
    // The separation set keeps a pair apart per kind: 0xFFFF stands for the whole body.
    ASSERT_EQ(Zone()->separationSet.AddPair(drop->self, ground->self, 3, 0.0f), kOk);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 1u);
    ASSERT_EQ(Zone()->separationSet.AddPair(drop->self, ground->self, CPhPairSet::kNone, 0.0f), kOk);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 0u);
}

TEST_F(CBroadMidTest, AMovingBodyIsGatheredInChunksOf96)
{
    MakeFloor();
    for (u32 n : {95u, 96u})
    {
        // n small triangles side by side, each falling through the floor.
        SConnectedMesh strip;
        for (u32 t = 0; t < n; ++t)
        {
            const f32 x = -1.9f + 0.035f * static_cast<f32>(t);
            strip.mesh.rest.push_back({x, 0, -0.5f});
            strip.mesh.rest.push_back({x + 0.02f, 0, -0.5f});
            strip.mesh.rest.push_back({x, 0.05f, -0.5f});
            strip.mesh.AddTriangle(3 * t, 3 * t + 1, 3 * t + 2);
        }
        strip.Connect();
        pipeline.narrow->ResetFrame();
        Zone()->activeBodies.Clear();
        CPhBody* body = Body(MakeBody(strip.mesh, kCollides | CPhBody::kStateParticlesCollide));
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->sweepStart[i] = strip.mesh.rest[i] + CVector3{0, 0.1f, 0};
            body->positions[i] = strip.mesh.rest[i] + CVector3{0, -0.1f, 0};
        }
        Activate(body);
        const u64 jobs = pipeline.mid->GetChunkJobs();
        const u64 inline0 = pipeline.mid->GetInlineGathers();
        pipeline.broad->Run();
        pipeline.mid->Run();
        EXPECT_EQ(pipeline.mid->GetChunkJobs() - jobs, n == 96 ? 1u : 0u) << n;
        // The floor's two triangles are one partial chunk; 95 triangles are another, 96 leave none.
        EXPECT_EQ(pipeline.mid->GetInlineGathers() - inline0, n == 96 ? 1u : 2u) << n;
        pipeline.narrow->Run();
        EXPECT_GE(pipeline.narrow->GetContactCount(), n) << "every falling triangle meets the floor";
        body->SetEnabled(false, true);
    }
}

TEST_F(CBroadMidTest, SweptAxesIgnoreCommonMotionAndKeepPairsWithinTolerance)
{
    const CVector3 a[3] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    auto moved = [](const CVector3 (&t)[3], const CVector3& d, CVector3 (&out)[3])
    {
        for (u32 k = 0; k < 3; ++k)
            out[k] = t[k] + d;
    };
    struct SCase
    {
        const char* name;
        f32 gap;
        CVector3 moveA, moveB;
        bool separated;
    };
    const SCase cases[] = {
        {"apart and moving together", 0.1f, {0, 5, 0}, {0, 5, 0}, true},
        {"apart and at rest", 0.1f, {0, 0, 0}, {0, 0, 0}, true},
        {"B passes through A", 0.1f, {0, 0, 0}, {0, -1, 0}, false},
        {"gap within the tolerance", 0.0002f, {0, 0, 0}, {0, 0, 0}, false},
    };
    for (const SCase& c : cases)
    {
        CVector3 b[3], aEnd[3], bEnd[3];
        moved(a, {0, c.gap, 0}, b);
        moved(a, c.moveA, aEnd);
        moved(b, c.moveB, bEnd);
        EXPECT_EQ(CPhMidPhase::SeparatedBySweptAxes(a, aEnd, b, bEnd), c.separated) << c.name;
    }
}

TEST_F(CBroadMidTest, APairWithAFixedBodySkipsTheSweptSphereTest)
{
    CPhBody* ground = MakeFloor();
    CPhBody* drop = MakeDropper({0.5f, 0.1f, -0.7f}, {0.5f, -0.1f, -0.7f});
    // The floor's spheres are never used: put them far away.
    for (SPhTriangleState& s : ground->triangleStates)
    {
        s.startCentre = s.endCentre = {100, 100, 100};
        s.startRadius = s.endRadius = 0.0f;
    }
    EXPECT_EQ(Pass(), 1u);
    EXPECT_TRUE(CPhMidPhase::SweptSpheresApart(ground->triangleStates[0], drop->triangleStates[0]));
    EXPECT_FALSE(CPhMidPhase::SweptSpheresApart(drop->triangleStates[0], drop->triangleStates[1]));
}

TEST_F(CBroadMidTest, AWakingBodyWakesTheSleepersItOverlaps)
{
    CPhBody* waker = Mover({0, 0, 0}, {0, 0, 0});
    CPhBody* near = Mover({0.2f, 0, 0}, {0.2f, 0, 0});
    CPhBody* far = Mover({6, 0, 0}, {6, 0, 0});
    for (CPhBody* b : {near, far})
    {
        b->PutToSleep(false);
        ASSERT_TRUE(b->IsAsleep());
    }
    ASSERT_NE(waker->params.stateFlags & CPhBody::kStateWakeSleepingNeighbours, 0u);
    waker->WakeLinked();
    EXPECT_FALSE(near->IsAsleep());
    EXPECT_TRUE(far->IsAsleep());
    EXPECT_EQ(Zone()->grids.grids[SPhZoneHashSet::kSleeping]->GetFlags() & CPhSpatialHash::kFlagRegionWalk, 0u);
}

TEST_F(CBroadMidTest, CandidatesAreExactlyThePairsWhoseBoundsOverlapAtAnyWorkerCount)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<f32> place(0.0f, 6.0f);
    std::uniform_real_distribution<f32> step(-0.2f, 0.2f);
    for (u32 i = 0; i < 150; ++i)
    {
        const CVector3 at = {place(random), place(random), place(random)};
        Mover(at, at + CVector3{step(random), step(random), step(random)});
    }
    // The reference: every pair of listed bodies whose bounds overlap on all nine axes.
    std::set<std::pair<u32, u32>> expected;
    const CArray<u32>& active = Zone()->activeBodies;
    for (u64 i = 0; i < active.Count(); ++i)
        for (u64 j = i + 1; j < active.Count(); ++j)
        {
            const CPhBody* a = Zone()->bodies.At(active[i]);
            const CPhBody* b = Zone()->bodies.At(active[j]);
            if (SPhDop18::Overlaps(a->bounds, b->bounds))
                expected.insert({active[i] < active[j] ? active[i] : active[j], active[i] < active[j] ? active[j] : active[i]});
        }
    ASSERT_GT(expected.size(), 20u);
    pipeline.broad->SetOptions(CPhBroadPhase::kOptionSearchDynamic | CPhBroadPhase::kOptionSearchStatic);
    auto found = [&]()
    {
        pipeline.broad->Run();
        std::set<std::pair<u32, u32>> pairs;
        for (const SPhBroadPair& p : pipeline.broad->GetCandidates())
        {
            EXPECT_LT(p.bodyA, p.bodyB);
            EXPECT_TRUE(pairs.insert({p.bodyA, p.bodyB}).second) << "listed once";
        }
        return pairs;
    };
    EXPECT_EQ(found(), expected);
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CLayeredKernel kernel(4, 1);
    ASSERT_TRUE(kernel.ok);
    EXPECT_EQ(found(), expected) << "with four workers";
    EXPECT_GE(pipeline.broad->GetWorkerOutputCount(), 5u);
    // The rest of the pass runs on the workers too.
    pipeline.mid->Run();
    pipeline.narrow->Run();
}

// The solve keeps the first of equally good candidates, so their order is part of the result: a search on workers
// lists the candidates in the order a search on the calling thread alone does, whichever worker found which pair.
TEST_F(CBroadMidTest, CandidatesComeInTheOrderOfASearchOnOneThread)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<f32> place(0.0f, 8.0f);
    for (u32 i = 0; i < 300; ++i)
    {
        const CVector3 at = {place(random), place(random), place(random)};
        Mover(at, at + CVector3{0.1f, 0.0f, 0.0f});
    }
    pipeline.broad->SetOptions(CPhBroadPhase::kOptionSearchDynamic | CPhBroadPhase::kOptionSearchStatic);
    auto listed = [&]()
    {
        pipeline.broad->Run();
        std::vector<std::tuple<u32, u32, u32>> pairs;
        for (const SPhBroadPair& p : pipeline.broad->GetCandidates())
            pairs.emplace_back(p.bodyA, p.bodyB, p.kind);
        return pairs;
    };
    const auto alone = listed();
    ASSERT_GT(alone.size(), 100u);
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CLayeredKernel kernel(4, 1);
    ASSERT_TRUE(kernel.ok);
    for (u32 run = 0; run < 20; ++run)
        ASSERT_EQ(listed(), alone) << "search " << run << " on four workers";
}

TEST_F(CBroadMidTest, SleepersAreSearchedOnlyWhenAskedAndWokenWithWakeAndRepeat)
{
    Mover({0, 0, 0}, {0.1f, 0, 0});
    CPhBody* sleeper = Mover({0.3f, 0, 0}, {0.3f, 0, 0});
    sleeper->PutToSleep(false);
    ASSERT_TRUE(sleeper->IsAsleep());
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 0u) << "the sleeping grid is not searched";
    pipeline.broad->SetOptions(pipeline.broad->GetOptions() | CPhBroadPhase::kOptionSearchSleeping);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 1u);
    EXPECT_TRUE(sleeper->IsAsleep());
    pipeline.broad->SetOptions(pipeline.broad->GetOptions() | CPhBroadPhase::kOptionWakeAndRepeat);
    pipeline.broad->Run();
    EXPECT_EQ(Candidates(), 1u);
    EXPECT_FALSE(sleeper->IsAsleep());
}

TEST_F(CBroadMidTest, ATriangleQueryHandsEachNearTriangleOverOnce)
{
    CPhBody* ground = MakeFloor();
    CPhBody* mover = Mover({0.5f, 3, 0.5f}, {0.5f, 3, 0.5f});
    (void)mover;
    // A small box over triangle 0 of the floor (x > z), then one over the whole floor.
    struct SCase
    {
        CVector3 lo, hi;
        u32 categories;
        std::set<u16> expected;
    };
    const SCase cases[] = {
        {{1.0f, -0.1f, -1.5f}, {1.2f, 0.1f, -1.3f}, CPhZone::kQueryStatic, {0}},
        {{-2.5f, -0.1f, -2.5f}, {2.5f, 0.1f, 2.5f}, CPhZone::kQueryStatic, {0, 1}},
        {{-2.5f, -0.1f, -2.5f}, {2.5f, 0.1f, 2.5f}, CPhZone::kQueryDynamic, {}},
    };
    for (const SCase& c : cases)
    {
        SSeen seen;
        u64 handed = 0;
        ASSERT_EQ(PhQueryTriangles(Zone(), SPhDop18::FromBox(c.lo, c.hi), {&SSeen::Visit, &seen}, c.categories, 0, 0,
                                   &handed),
                  kOk);
        std::set<u16> triangles;
        for (const auto& [body, triangle] : seen.triangles)
        {
            EXPECT_EQ(body, ground->self.index);
            EXPECT_TRUE(triangles.insert(triangle).second) << "handed over once";
        }
        EXPECT_EQ(triangles, c.expected);
        EXPECT_EQ(handed, seen.triangles.size());
    }
    // A query whose category mask refuses the floor's category finds nothing.
    ground->collisionCategory = 0x4;
    SSeen seen;
    u64 handed = 0;
    ASSERT_EQ(PhQueryTriangles(Zone(), SPhDop18::FromBox({-2, -1, -2}, {2, 1, 2}), {&SSeen::Visit, &seen},
                               CPhZone::kQueryStatic, 0, 0x4, &handed),
              kOk);
    EXPECT_EQ(handed, 0u);
}

// A box meeting more grid entries than a query keeps in its short list of met items (a set of bits takes over)
// still hands each triangle of each body over once, and a small box among the same bodies finds only its own.
TEST_F(CBroadMidTest, ATriangleQueryOverManyBodiesHandsEachTriangleOverOnce)
{
    std::set<u16> movers;
    for (u32 i = 0; i < 90; ++i)
    {
        const CVector3 at = {static_cast<f32>(i % 10) * 1.5f, 0.0f, static_cast<f32>(i / 10) * 1.5f};
        // The dropper's shape placed at at, its triangles in their own cell grids, in the dynamic grid.
        CPhBody* body = Body(MakeBody(dropper.mesh, CPhBody::kStateTrianglesCollide | kCollides));
        for (u32 p = 0; p < body->GetParticleCount(); ++p)
            body->sweepStart[p] = body->positions[p] = dropper.mesh.rest[p] + at;
        body->RebuildCellGrids(-1);
        Activate(body);
        movers.insert(static_cast<u16>(body->self.index));
    }
    struct SCase
    {
        CVector3 lo, hi;
        u64 bodies;
    };
    const SCase cases[] = {{{-1.0f, -1.0f, -1.0f}, {15.0f, 2.0f, 15.0f}, 90},
                           {{2.6f, -0.1f, 2.6f}, {3.4f, 1.1f, 3.4f}, 1}};
    for (const SCase& c : cases)
    {
        SSeen seen;
        u64 handed = 0;
        ASSERT_EQ(PhQueryTriangles(Zone(), SPhDop18::FromBox(c.lo, c.hi), {&SSeen::Visit, &seen},
                                   CPhZone::kQueryDynamic, 0, 0, &handed),
                  kOk);
        std::set<std::pair<u16, u16>> once;
        std::set<u16> bodies;
        for (const auto& entry : seen.triangles)
        {
            EXPECT_TRUE(once.insert(entry).second) << "handed over once";
            EXPECT_EQ(movers.count(entry.first), 1u);
            bodies.insert(entry.first);
        }
        EXPECT_EQ(bodies.size(), c.bodies);
        EXPECT_EQ(handed, seen.triangles.size());
    }
}

// A bumpy 30 x 30 lattice of 0.25-unit cells over [-3.75, 3.75] in x and z: 1,800 triangles, 60 to a row of
// constant x (two to a cell, row i over x in [-3.75 + 0.25 i, -3.5 + 0.25 i]). As a fixed body it has 9 cell grids
// of 200 triangles, so a grid's last row is shared with the next grid's first.
struct SBumpyLattice
{
    static constexpr u32 kSide = 31;
    SConnectedMesh level;
    void Build()
    {
        for (u32 i = 0; i < kSide; ++i)
            for (u32 j = 0; j < kSide; ++j)
                level.mesh.rest.push_back({-3.75f + 0.25f * f32(i), 0.2f * std::sin(1.3f * f32(i) + 0.7f * f32(j)),
                                           -3.75f + 0.25f * f32(j)});
        for (u32 i = 0; i + 1 < kSide; ++i)
            for (u32 j = 0; j + 1 < kSide; ++j)
            {
                level.mesh.AddTriangle(i * kSide + j, i * kSide + j + 1, (i + 1) * kSide + j);
                level.mesh.AddTriangle(i * kSide + j + 1, (i + 1) * kSide + j + 1, (i + 1) * kSide + j);
            }
        level.Connect();
    }
};

// The plain gather of every grid of body for region, each into a list over all count triangles of the body:
// passing grids over (grids valid) or walking each (grids marked stale).
std::vector<std::vector<u16>> FullSizeGridLists(CPhMidPhase* mid, CPhBody* body, u32 count, const SPhDop18& region,
                                                bool valid)
{
    body->cellGridsValid = valid ? 1 : 0;
    SPhBroadPair candidate = {};
    candidate.region = region;
    std::vector<std::vector<u16>> lists;
    for (const CPhSpatialHash* grid : body->cellGrids)
    {
        std::vector<u16> items(count);
        std::vector<u64> bits((count + 63) / 64);
        SPhTriangleList list;
        list.items = items.data();
        list.capacity = count;
        list.bits = bits.data();
        mid->GatherGrid(body, *grid, candidate, &list);
        items.resize(list.count);
        lists.push_back(items);
    }
    return lists;
}

TEST_F(CBroadMidTest, AGridWhoseInsertedBoundsMissTheRegionIsPassedOverWithTheSameLists)
{
    SBumpyLattice lattice;
    lattice.Build();
    CPhBody* body =
        Body(MakeBody(lattice.level.mesh, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide | kCollides));
    body->RebuildCellGrids(-1);
    ASSERT_GT(body->cellGrids.Count(), 4u);
    const u32 count = static_cast<u32>(lattice.level.mesh.triangles.size());
    const auto gather = [&](const SPhDop18& region, bool valid)
    { return FullSizeGridLists(pipeline.mid, body, count, region, valid); };
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> place(-4.5f, 4.5f);
    std::uniform_real_distribution<f32> size(0.0f, 1.5f);
    u32 found = 0;
    for (u32 trial = 0; trial < 60; ++trial)
    {
        const CVector3 lo = {place(random), place(random) * 0.1f, place(random)};
        const CVector3 hi = lo + CVector3{size(random), size(random), size(random)};
        const SPhDop18 region = trial % 2 == 0 ? SPhDop18::FromBox(lo, hi) : SPhDop18::FromSphere(lo, size(random));
        const auto passed = gather(region, true);
        EXPECT_EQ(passed, gather(region, false)) << trial;
        for (const std::vector<u16>& list : passed)
            found += static_cast<u32>(list.size());
    }
    EXPECT_GT(found, 0u);
}

TEST_F(CBroadMidTest, GridListsSizedToTheirGridsHoldWhatFullSizeListsHold)
{
    SBumpyLattice lattice;
    lattice.Build();
    CPhBody* body =
        Body(MakeBody(lattice.level.mesh, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide | kCollides));
    body->RebuildCellGrids(-1);
    const u32 grids = static_cast<u32>(body->cellGrids.Count());
    ASSERT_EQ(grids, 9u);
    const u32 count = static_cast<u32>(lattice.level.mesh.triangles.size());
    // Each grid's whole triangle set, from a plain gather of everything.
    const SPhDop18 everything = SPhDop18::FromBox({-5.0f, -1.0f, -5.0f}, {5.0f, 1.0f, 5.0f});
    const std::vector<std::vector<u16>> whole = FullSizeGridLists(pipeline.mid, body, count, everything, true);
    u64 listed = 0;
    for (const std::vector<u16>& all : whole)
        listed += all.size();
    ASSERT_EQ(listed, count);
    struct SCase
    {
        const char* name;
        SPhDop18 region;
        u32 fewestLists;
        u32 mostLists;
    };
    const SCase cases[] = {
        // Row 1 (triangles 60-119), far from the next grid's rows.
        {"one grid", SPhDop18::FromBox({-3.45f, -1.0f, 1.0f}, {-3.3f, 1.0f, 1.2f}), 1, 1},
        // Rows 12-19 (x in [-0.75, 1.25]): grids 2 to 6.
        {"several grids", SPhDop18::FromBox({-0.7f, -1.0f, -3.0f}, {1.2f, 1.0f, 3.0f}), 3, 5},
        // Row 3 splits at triangle 200 (cell j = 10, z = -1.25) between grids 0 and 1: a region across it.
        {"a row split between grids", SPhDop18::FromBox({-2.95f, -1.0f, -1.4f}, {-2.8f, 1.0f, -1.1f}), 2, 2},
        // A sphere of half a cell at the level's centre.
        {"a sphere", SPhDop18::FromSphere({0.0f, 0.0f, 0.0f}, 0.125f), 1, 2},
        {"above the level", SPhDop18::FromBox({-1.0f, 5.0f, -1.0f}, {1.0f, 6.0f, 1.0f}), 0, 0},
        {"beside the level", SPhDop18::FromBox({8.0f, -1.0f, 8.0f}, {9.0f, 1.0f, 9.0f}), 0, 0},
        {"everything", everything, 9, 9},
    };
    for (const SCase& c : cases)
        for (const bool valid : {true, false})
        {
            const std::vector<std::vector<u16>> plain = FullSizeGridLists(pipeline.mid, body, count, c.region, valid);
            SPhBroadPair candidate = {};
            candidate.region = c.region;
            const CPhCandidateLists::SPlan plan = CPhCandidateLists::Plan(body, 0);
            ASSERT_TRUE(plan.gridMode);
            CPhCandidateLists lists(body, plan, candidate);
            ASSERT_TRUE(lists.HasMemory()) << c.name;
            std::atomic<u64> sync{0};
            pipeline.mid->GatherLists(&lists, candidate, &sync);
            WaitForPhaseCounter(&sync, "test");
            std::vector<std::vector<u16>> sized(grids);
            u32 previous = 0;
            for (u32 i = 0; i < lists.Count(); ++i)
            {
                const SPhTriangleList& list = lists.Lists()[i];
                ASSERT_LT(list.source, grids) << c.name;
                EXPECT_TRUE(i == 0 || list.source > previous) << c.name << ": lists in grid order";
                previous = list.source;
                // Sized to its grid's triangles: what the grid holds, from its first.
                const std::vector<u16>& all = whole[list.source];
                EXPECT_EQ(list.capacity, all.size()) << c.name << " grid " << list.source;
                EXPECT_EQ(list.first, *std::min_element(all.begin(), all.end())) << c.name << " grid " << list.source;
                sized[list.source].assign(list.items, list.items + list.count);
            }
            EXPECT_EQ(sized, plain) << c.name << (valid ? "" : " (stale grids)");
            // Lists only for the grids walked: every grid of stale grids, the region's of valid ones.
            if (valid)
            {
                EXPECT_GE(lists.Count(), c.fewestLists) << c.name;
                EXPECT_LE(lists.Count(), c.mostLists) << c.name;
            }
            else
                EXPECT_EQ(lists.Count(), grids) << c.name;
        }
}

// The bounds refresh cuts each candidate's triangle-pair list into blocks of 32: every listed triangle has its
// owned particles and edges refreshed whatever the list's length and whichever thread takes its block, also when
// only its particles or only its edges are stale, and no triangle left off the lists is touched.
TEST_F(CBroadMidTest, TheBoundsRefreshReachesEveryListedTriangleWhateverTheListLength)
{
    // A strip of 390 triangles: triangle t over particles t, t + 1, t + 2.
    SConnectedMesh strip;
    constexpr u32 kTriangles = 390;
    for (u32 i = 0; i < kTriangles + 2; ++i)
        strip.mesh.rest.push_back({0.002f * f32(i), 0.01f * f32(i % 2), 0.0f});
    for (u32 t = 0; t < kTriangles; ++t)
        strip.mesh.AddTriangle(t, t + 1, t + 2);
    strip.Connect();
    // Five bodies in one place: ten candidates.
    std::vector<CPhBody*> bodies;
    for (u32 b = 0; b < 5; ++b)
    {
        CPhBody* body = Body(MakeBody(strip.mesh, CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide |
                                                      CPhBody::kStateEdgesCollide | kCollides));
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
            body->sweepStart[i] = body->positions[i] = strip.mesh.rest[i] + CVector3{0.0f, 0.001f * f32(b), 0.0f};
        Activate(body);
        bodies.push_back(body);
    }
    pipeline.broad->Run();
    const CArray<SPhBroadPair>& candidates = pipeline.broad->GetCandidates();
    ASSERT_EQ(candidates.Count(), 10u);
    // List lengths about the block size, each candidate's pairs on triangles no other candidate lists.
    const u32 lengths[10] = {0, 1, 31, 32, 33, 63, 64, 65, 97, 2};
    std::vector<std::vector<bool>> listed(bodies.size(), std::vector<bool>(kTriangles, false));
    auto slotOf = [&](u16 index)
    {
        const auto at = std::find_if(bodies.begin(), bodies.end(), [&](CPhBody* b) { return b->self.index == index; });
        return static_cast<u32>(at - bodies.begin());
    };
    u32 next = 0;
    for (u32 c = 0; c < 10; ++c)
    {
        CPagedList& pairs = pipeline.broad->GetPairLists()[c].List(SPhPairLists::kTrianglePairs);
        ASSERT_EQ(pairs.GetCount(), 0u);
        for (u32 k = 0; k < lengths[c]; ++k, ++next)
        {
            // Side A's triangle next, side B's the one after it (the strip wraps).
            const u32 tb = (next + 1) % kTriangles;
            u32* item = static_cast<u32*>(pairs.Add(sizeof(u32)));
            ASSERT_NE(item, nullptr);
            *item = next | (tb << 16);
            listed[slotOf(candidates[c].bodyA)][next] = true;
            listed[slotOf(candidates[c].bodyB)][tb] = true;
        }
    }
    ASSERT_LE(next, kTriangles);
    const u32 current = pipeline.broad->GetStamp();
    // Stale features are marked with another stamp; the rest keep what the last refresh left.
    auto refreshAndCheck = [&](const char* run, bool staleParticles, bool staleEdges)
    {
        for (CPhBody* body : bodies)
        {
            ASSERT_EQ(body->particleStates.iused, kTriangles + 2);
            for (u32 p = 0; staleParticles && p < body->particleStates.iused; ++p)
                body->particleStates[p].stamp = current + 1;
            for (u32 e = 0; staleEdges && e < body->edgeStates.iused; ++e)
                body->edgeStates[e].stamp = current + 1;
        }
        pipeline.narrow->UpdateDOPs();
        for (u32 b = 0; b < bodies.size(); ++b)
        {
            const CPhBody* body = bodies[b];
            u32 refreshed = 0;
            for (u32 p = 0; p < body->particleStates.iused; ++p)
            {
                const u32 owner = strip.particleOwners[p];
                const bool expected = owner < kTriangles && listed[b][owner];
                EXPECT_EQ(body->particleStates[p].stamp == current, expected) << run << ": body " << b << " particle " << p;
                refreshed += expected ? 1 : 0;
            }
            for (u32 e = 0; e < body->edgeStates.iused; ++e)
            {
                const u32 owner = strip.edgeOwners[e];
                const bool expected = owner < kTriangles && listed[b][owner];
                EXPECT_EQ(body->edgeStates[e].stamp == current, expected) << run << ": body " << b << " edge " << e;
            }
            EXPECT_GT(refreshed, 0u) << run << ": body " << b;
        }
    };
    refreshAndCheck("calling thread", true, true);
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CLayeredKernel kernel(4, 1);
    ASSERT_TRUE(kernel.ok);
    refreshAndCheck("four workers", true, true);
    refreshAndCheck("four workers, edges stale", false, true);
    refreshAndCheck("four workers, particles stale", true, false);
}

TEST_F(CBroadMidTest, SweptAxesLanesAnswerAsThePlainScanOnEveryCase)
{
    // Random triangle pairs near each other (some touching within the tolerance, some apart), then corners made
    // NaN, infinite, signed zeros and degenerate triangles whose axes vanish.
    std::mt19937 random(23);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<u32> corner(0, 11);
    const f32 kSpecial[] = {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(),
                            -std::numeric_limits<f32>::infinity(), 0.0f, -0.0f, 1e30f, -1e-30f};
    u32 separated = 0;
    u32 kept = 0;
    for (u32 n = 0; n < 40000; ++n)
    {
        CVector3 corners[12];
        const f32 spread = n % 3 == 0 ? 1e-3f : 1.0f;
        for (CVector3& p : corners)
            p = {unit(random), unit(random) * spread, unit(random)};
        const CVector3 motion = {unit(random) * 0.1f, unit(random) * 0.1f, unit(random) * 0.1f};
        for (u32 k = 3; k < 6; ++k)
            corners[k] = corners[k - 3] + motion;
        if (n % 5 == 1)
        {
            // A degenerate second triangle: its corners p, 2p and 3p on one line (its axis is exactly zero).
            for (u32 k = 7; k < 9; ++k)
                corners[k] = corners[6] * f32(k - 5);
            for (u32 k = 10; k < 12; ++k)
                corners[k] = corners[9] * f32(k - 8);
        }
        if (n % 11 == 3)
        {
            // Corners on the unit lattice: axes with zero components, whose products with an infinite corner
            // are NaN only on some axes.
            for (CVector3& p : corners)
                p = {std::round(p.x), std::round(p.y / spread), std::round(p.z)};
            corners[corner(random)].z = (n & 16) != 0 ? std::numeric_limits<f32>::infinity() : 0.0f;
        }
        if (n % 7 == 2)
        {
            const f32 value = kSpecial[n / 7 % std::size(kSpecial)];
            CVector3& p = corners[corner(random)];
            (n % 2 == 0 ? p.x : p.y) = value;
        }
        const CVector3 aStart[3] = {corners[0], corners[1], corners[2]};
        const CVector3 aEnd[3] = {corners[3], corners[4], corners[5]};
        const CVector3 bStart[3] = {corners[6], corners[7], corners[8]};
        const CVector3 bEnd[3] = {corners[9], corners[10], corners[11]};
        CPhMidPhase::SSweptSide side;
        CPhMidPhase::PrepareSweptSide(aStart, aEnd, &side);
        const bool plain = CPhMidPhase::SeparatedBySweptAxesPlain(side, bStart, bEnd);
        ASSERT_EQ(CPhMidPhase::SeparatedBySweptAxes(side, bStart, bEnd), plain) << "case " << n;
        ++(plain ? separated : kept);
    }
    // Both answers are common, so neither path can pass by answering one way.
    EXPECT_GT(separated, 4000u);
    EXPECT_GT(kept, 4000u);
}

TEST_F(CBroadMidTest, EachSearchOptionAddsTheCandidatesOfItsOwnGrid)
{
    // Two awake bodies and a sleeper over a level in two clusters: the dynamic, sleeping and static grids each
    // hold a partner of the awake bodies.
    SClusteredFloor level;
    level.Build();
    CPhBody* ground = Body(MakeBody(level.m.mesh, CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide | kCollides));
    ground->RebuildCellGrids(-1);
    ground->InsertIntoGrid();
    Mover({0.05f, 0.1f, -0.7f}, {0.05f, -0.1f, -0.7f});
    Mover({0.15f, 0.1f, -0.7f}, {0.15f, -0.1f, -0.7f});
    CPhBody* sleeper = Mover({0.1f, 0.1f, -0.7f}, {0.1f, 0.1f, -0.7f});
    sleeper->PutToSleep(false);
    ASSERT_TRUE(sleeper->IsAsleep());
    using SPairs = std::set<std::tuple<u16, u16, u16>>;
    const u32 kept = pipeline.broad->GetOptions() & CPhBroadPhase::kOptionSwept;
    auto found = [&](u32 options)
    {
        pipeline.broad->SetOptions(kept | options);
        pipeline.broad->Run();
        SPairs pairs;
        for (const SPhBroadPair& p : pipeline.broad->GetCandidates())
            pairs.insert({p.bodyA, p.bodyB, p.kind});
        return pairs;
    };
    const u32 kGrids[3] = {CPhBroadPhase::kOptionSearchDynamic, CPhBroadPhase::kOptionSearchSleeping,
                           CPhBroadPhase::kOptionSearchStatic};
    SPairs alone[3];
    for (u32 g = 0; g < 3; ++g)
    {
        alone[g] = found(kGrids[g]);
        EXPECT_FALSE(alone[g].empty()) << "grid option " << kGrids[g];
        for (u32 h = 0; h < g; ++h)
            EXPECT_NE(alone[g], alone[h]) << "each grid holds its own partners";
    }
    for (u32 mask = 0; mask < 16; ++mask)
    {
        const bool staticOnly = (mask & 8) != 0;
        SPairs expected;
        u32 options = staticOnly ? CPhBroadPhase::kOptionStaticOnly : 0;
        for (u32 g = 0; g < 3; ++g)
            if ((mask >> g & 1) != 0)
            {
                options |= kGrids[g];
                if (!staticOnly || g == 2)
                    expected.insert(alone[g].begin(), alone[g].end());
            }
        EXPECT_EQ(found(options), expected) << "options " << options;
    }
}
