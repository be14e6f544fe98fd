/*
 * Exercises physics body records held in a zone, from fresh defaults through grid entry,
 * conversion and linking to reset. Most tests build a small mesh, turn it into a body with
 * MakeBody, set flags or fields by hand, call one operation and then read back the body together
 * with the zone's lists, pools and grids. A made body stays out of the zone grids until
 * InsertIntoGrid or a conversion puts it there, so the tests that look at cells or bounds make
 * that call first. Sizing, splitting and mask rules are static functions and are checked from
 * tables without a zone.
 */
#include "physics/tests/body_test_support.h"

#include "physics/body_grid_walk.h"
#include "physics/ph_records.h"
#include "physics/spatial_hash.h"

#include "containers/bit_array.h"
#include "numerics/geometry.h"

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

using namespace NZyrEngine;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// A mesh of n particles on a line of unit steps and t triangles over them, optionally in clusters of equal size.
void MakeStrip(STestMesh* m, u32 n, u32 t, u32 clusters)
{
    // Ten particles make a row, ten rows a layer: particle 237 lands at (7, 3, 2). No two
    // particles share a position, however large n is.
    for (u32 i = 0; i < n; ++i)
        m->rest.push_back({f32(i % 10), f32(i / 10 % 10), f32(i / 100)});
    // Indices wrap at n, so t may exceed n: with 300 particles, triangle 299 uses 299, 0 and 1.
    // The three corners differ as long as n is at least 3.
    for (u32 i = 0; i < t; ++i)
        m->AddTriangle(i % n, (i + 1) % n, (i + 2) % n);
    // Both ends of a range come from the same rounded-down product, so neighbouring clusters meet
    // without gap or overlap even when the division leaves a remainder. With n = 30 and 3 clusters
    // the ranges start at 0, 10 and 20. With zero clusters the loop is skipped and nothing is
    // divided by zero.
    for (u32 c = 0; c < clusters; ++c)
    {
        SPhMeshCluster k = {};
        k.firstParticle = static_cast<u16>(c * n / clusters);
        k.particleCount = static_cast<u16>((c + 1) * n / clusters - c * n / clusters);
        k.firstTriangle = static_cast<u16>(c * t / clusters);
        k.triangleCount = static_cast<u16>((c + 1) * t / clusters - c * t / clusters);
        // The box is set by the cluster's number and not by its particles: cluster 1 spans x from
        // 1 to 1.5 wherever its particles lie. Tests that count the cells of a clustered body rely
        // on these boxes, each inside a unit cell of its own.
        k.bounds = SPhDop18::FromBox({f32(c), 0, 0}, {f32(c) + 0.5f, 0.5f, 0.5f});
        m->clusters.push_back(k);
    }
    m->Finish(0);
}

using Cell = std::tuple<i32, i32, i32>;
// Collects the keys of the cells in use, passing over records whose first field marks them as free
// or without an item. The set folds repeated keys, so its size is a number of distinct cells.
std::set<Cell> CellsOf(const CPhSpatialHash& grid)
{
    std::set<Cell> cells;
    for (const SPhGridCell& c : grid.GetCells())
        if (c.first != CPhSpatialHash::kFreeRecord && c.first != CPhSpatialHash::kNone)
            cells.emplace(c.key.x, c.key.y, c.key.z);
    return cells;
}

// Adds nothing to the base fixture; googletest takes the suite name from the class, so these tests
// are reported under this one.
class CBodyRecordTest : public CBodyTest
{
};
} // namespace

TEST_F(CBodyRecordTest, FreshRecordHasConstructorDefaults)
{
    const CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    EXPECT_EQ(body->self.kind, kPhKindBody);
    EXPECT_EQ(body->categoryPrev, kPhNoIndex);
    EXPECT_EQ(body->categoryNext, kPhNoIndex);
    EXPECT_EQ(body->category, 0u);
    EXPECT_EQ(body->gridSlot, CPhBody::kNoGridSlot);
    EXPECT_EQ(body->compound.index, kPhNoIndex);
    EXPECT_EQ(body->skeleton.index, kPhNoIndex);
    EXPECT_EQ(body->frameScript.index, kPhNoIndex);
    EXPECT_EQ(body->flowMedium.index, kPhNoIndex);
    for (u32 slot : {body->distanceSet1, body->distanceSet2, body->shapeSet1, body->shapeSet5, body->pressureSet})
        EXPECT_EQ(slot, kPhNoIndex);
    // Minimum at plus infinity and maximum at minus infinity is the empty box: the first real
    // point merged in by min and max replaces both ends, with no special case for a box that has
    // no points yet.
    for (const SPhDop18* d : {&body->bounds, &body->stepStartBounds, &body->previousBounds})
        for (u32 i = 0; i < 9; ++i)
        {
            EXPECT_EQ(d->min[i], kInf);
            EXPECT_EQ(d->max[i], -kInf);
        }
    for (const CVector4* q : {&body->orientation, &body->previousOrientation, &body->placementOrientation})
    {
        EXPECT_EQ(q->x, 0.0f);
        EXPECT_EQ(q->w, 1.0f);
    }
    EXPECT_EQ(body->stepFactor, kInf);
    EXPECT_EQ(body->cellRanges[0].cell[0], 0x7FFFFFFF);
    EXPECT_EQ(body->cellRanges[1].marker, -1);
    EXPECT_EQ(body->params.stateFlags, 0xff830u);
    EXPECT_EQ(body->params.featureFlags, 0x6000010u);
}

// Pins the descriptor's byte layout as well as its defaults. Inserting, removing or resizing a
// field moves what follows it, and the reads at fixed offsets then pick up other bytes.
TEST(BodyParamsTest, DefaultsSitAtTheirImageOffsets)
{
    const SPhBodyDescriptor desc;
    const u8* image = reinterpret_cast<const u8*>(&desc);
    // memcpy reads a value out of raw bytes without breaking the aliasing rules, which a cast to a
    // float pointer would do.
    auto f32At = [&](u64 offset) {
        f32 v;
        std::memcpy(&v, image + offset, 4);
        return v;
    };
    auto u32At = [&](u64 offset) {
        u32 v;
        std::memcpy(&v, image + offset, 4);
        return v;
    };
    // These two words are the stateFlags and featureFlags that a fresh body also shows in its
    // params.
    EXPECT_EQ(u32At(136), 0x000FF830u);
    EXPECT_EQ(u32At(140), 0x06000010u);
    EXPECT_FLOAT_EQ(f32At(256), 0.9f);
    EXPECT_FLOAT_EQ(f32At(264), 0.4f);
    EXPECT_FLOAT_EQ(f32At(268), 0.16f);
    EXPECT_EQ(u32At(272), 600000u);
    EXPECT_EQ(u32At(280), 1000000u);
    EXPECT_FLOAT_EQ(f32At(308), 20.0f);
    EXPECT_FLOAT_EQ(f32At(312), 10.0f);
    // Compared as bits, so it must match exactly; EXPECT_FLOAT_EQ would let through values up to
    // four representable steps away.
    EXPECT_EQ(u32At(352), 0x3F7FFFEFu);
    EXPECT_FLOAT_EQ(f32At(532), 0.04f);
    EXPECT_EQ(u32At(232), 6u);
    EXPECT_EQ(u32At(568), 1u);
    EXPECT_FLOAT_EQ(f32At(576 + 12), 0.3f);
    // Entry 15 of a table with 16-byte entries that starts at offset 576, read 8 bytes into the
    // entry: offset 824.
    EXPECT_FLOAT_EQ(f32At(576 + 15 * 16 + 8), 0.7f);
    EXPECT_FLOAT_EQ(f32At(876 + 4), 1.0f);
    EXPECT_FLOAT_EQ(f32At(860), 1.0f);
    EXPECT_EQ(desc.params.rootSlot, kPhNoIndex);
    EXPECT_EQ(desc.params.constraintIterations, 1u);

    // CopyFrom is not a plain assignment: maxSpeed comes over from the source, while word572 keeps
    // the 7 it had in the receiver.
    SPhBodyParams copy;
    copy.word572 = 7;
    SPhBodyParams other;
    other.maxSpeed = 3.0f;
    copy.CopyFrom(other);
    EXPECT_EQ(copy.maxSpeed, 3.0f);
    EXPECT_EQ(copy.word572, 7u);
}

// A body keeps its per-particle, per-triangle and per-edge arrays in one allocation, and
// ParticleBlockBytes has to agree with the way that block is sliced up.
TEST_F(CBodyRecordTest, ParticleBlockHoldsEveryArray)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    EXPECT_EQ(CPhBody::ParticleBlockBytes(8, 8, 12, 18, false, false), 5016u);
    // The last flag adds 28 bytes for each of 8 elements, 224 in all, giving 5240.
    EXPECT_EQ(CPhBody::ParticleBlockBytes(8, 8, 12, 18, false, true), 5016u + 28 * 8);
    const CPhBody* body = Body(MakeBody(cube, 0));
    EXPECT_EQ(body->particleBlockSize, 5016u);
    EXPECT_EQ(body->GetParticleCount(), 8u);
    EXPECT_EQ(body->velocities.iused, 8u);
    EXPECT_EQ(body->contactRecords.iused, 8u);
    EXPECT_EQ(body->triangleStates.iused, 12u);
    EXPECT_EQ(body->edgeStates.iused, 18u);
    // The slices follow one another in the block, positions first, without overlap.
    const u8* base = static_cast<const u8*>(body->particleBlock);
    EXPECT_EQ(reinterpret_cast<const u8*>(body->positions.Data()), base);
    // Eight positions of three floats take 8 * 12 = 96 bytes, so the sweep starts begin right
    // behind them.
    EXPECT_EQ(reinterpret_cast<const u8*>(body->sweepStart.Data()), base + 96);
    // The edge states come last: 18 of 76 bytes are 1368, so they start at 3648 and end exactly on
    // the block's last byte. A size formula that is too small or too large shows up here.
    EXPECT_EQ(reinterpret_cast<const u8*>(body->edgeStates.Data()) + 18 * 76, base + 5016);

    STestMesh level;
    MakeStrip(&level, 40, 20, 4);
    // A fixed clustered body gets no velocities, rest positions or edge states, and its block is
    // sized to match, with an edge count of 0 and the clustered flag set.
    const CPhBody* clustered = Body(MakeBody(level, CPhBody::kStateFixed));
    EXPECT_EQ(clustered->positions.iused, 40u);
    EXPECT_EQ(clustered->velocities.iused, 0u);
    EXPECT_EQ(clustered->restPositions.iused, 0u);
    EXPECT_EQ(clustered->particleBlockSize, CPhBody::ParticleBlockBytes(40, 40, 20, 0, true, false));
}

TEST_F(CBodyRecordTest, CellGridCountsFollowParticlesTrianglesAndClusters)
{
    STestMesh big;
    MakeStrip(&big, 1000, 450, 0);
    // Without clusters the number of grids follows from the mesh size; the 450 triangles then fall
    // into five grids of 90, the split that TrianglesSplitOverGrids checks.
    EXPECT_EQ(Body(MakeBody(big, CPhBody::kStateFixed))->cellGrids.iused, 5u);
    STestMesh level;
    MakeStrip(&level, 70, 35, 7);
    const CPhBody* clustered = Body(MakeBody(level, CPhBody::kStateFixed));
    EXPECT_EQ(clustered->cellGrids.iused, 7u);
    // A cluster half a cell wide spans one cell per axis: the smallest class.
    EXPECT_EQ(clustered->cellGrids[0]->GetSizeClass(), 4u);
    // A mesh with neither particles nor triangles is valid input and yields no grids at all.
    STestMesh none;
    none.Finish(0);
    EXPECT_EQ(Body(MakeBody(none, 0))->cellGrids.iused, 0u);
}

// The class is one more than the base-2 logarithm of the number of cells, held between 4 and 16.
// With cells of size 1, an extent of 8 x 4 x 2 gives 64 cells, which is 2 to the 6th, so class 7;
// a single cell would give 1 and is raised to 4.
TEST(BodyGridSizeTest, SizeClassTable)
{
    struct SCase
    {
        CVector3 extent;
        u32 expected;
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    // Huge, infinite and NaN extents must land on the top class. Converting such a float to an
    // integer is undefined in C++, so the limit has to apply before any conversion.
    const SCase cases[] = {
        {{1, 1, 1}, 4},          {{0.5f, 0.2f, 0}, 4},     {{8, 4, 2}, 7},  // 64 cells: m 6
        {{1024, 1024, 1}, 16},   {{1e30f, 1e30f, 1e30f}, 16}, {{inf, 1, 1}, 16},
        {{std::nanf(""), 1, 1}, 16}, {{16, 16, 16}, 13},   // 4096 cells: m 12
        // A flat floor 200 cells square spans one cell in y: 40,000 cells, not none.
        {{200, 0, 200}, 16},     {{8, 0, 8}, 7},           {{0, 0, 0}, 4},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CPhBody::GridSizeClass(c.extent, 1.0f), c.expected) << c.extent.x << " " << c.extent.y;
}

// Grids take consecutive runs of triangles, but not always equal ones: 5 over 4 gives 1, 1, 1 and
// 2, the last grid taking the rest, while 4 over 3 gives 2, 2 and 0.
TEST(BodyGridSizeTest, TrianglesSplitOverGrids)
{
    struct SCase
    {
        u32 triangles;
        u32 grids;
        std::vector<u32> counts;
    };
    const SCase cases[] = {{4, 3, {2, 2, 0}}, {5, 4, {1, 1, 1, 2}}, {450, 5, {90, 90, 90, 90, 90}}, {7, 1, {7}}};
    for (const SCase& c : cases)
    {
        u32 next = 0;
        for (u32 i = 0; i < c.grids; ++i)
        {
            u32 first;
            u32 count;
            CPhBody::CellGridRange(i, c.grids, c.triangles, &first, &count);
            EXPECT_EQ(count, c.counts[i]) << c.triangles << "/" << c.grids << " grid " << i;
            // An empty grid's first index is left unchecked. The others must start where the
            // previous run ended, and with the total checked after the loop this proves that no
            // triangle is skipped or given twice.
            if (count != 0)
            {
                EXPECT_EQ(first, next);
                next = first + count;
            }
        }
        EXPECT_EQ(next, c.triangles);
    }
}

TEST_F(CBodyRecordTest, RebuiltCellGridsHoldEveryTriangleOnce)
{
    STestMesh big;
    MakeStrip(&big, 300, 450, 0);
    CPhBody* body = Body(MakeBody(big, CPhBody::kStateFixed));
    // One call with -1 fills all five grids, as the 450 distinct triangles counted below show.
    body->RebuildCellGrids(-1);
    EXPECT_EQ(body->cellGridsValid, 1u);
    std::set<u16> seen;
    // Each live item carries the body's index in id and the triangle's number in extra. Free
    // records stay in the item array and have to be passed over. insert reports false for a number
    // already seen, so a triangle held by two grids fails at once.
    for (const CPhSpatialHash* grid : body->cellGrids)
        for (const SPhGridItem& item : grid->GetItems())
            if (item.firstLink != CPhSpatialHash::kFreeRecord)
            {
                EXPECT_EQ(item.id, body->self.index);
                EXPECT_TRUE(seen.insert(item.extra).second) << item.extra;
            }
    EXPECT_EQ(seen.size(), 450u);
}

TEST_F(CBodyRecordTest, CategoriesFollowMotionTypeAndFlags)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    STestMesh level;
    MakeStrip(&level, 20, 10, 2);
    // Only the radius is set, with no proxy particles; that is enough for the category choice.
    SPhKinematicDesc proxy = {};
    proxy.particleRadius = 0.25f;
    struct SCase
    {
        const STestMesh* mesh;
        u32 stateFlags;
        u32 featureFlags;
        const SPhKinematicDesc* kinematic;
        u32 category;
    };
    // The rows also fix which condition wins. A kinematic body with a proxy radius is 5 even when
    // it asks for its own category; without the proxy the same flags give 8, and without the
    // feature flag 7. A fixed body is 1, or 2 when its mesh has clusters.
    const SCase cases[] = {
        {&cube, CPhBody::kStateFixed, 0, nullptr, 1},
        {&level, CPhBody::kStateFixed, 0, nullptr, 2},
        {&cube, CPhBody::kStateKinematic, CPhBody::kFeatureOwnCategory, &proxy, 5},
        {&cube, CPhBody::kStateKinematic, CPhBody::kFeatureOwnCategory, nullptr, 8},
        {&cube, 0, CPhBody::kFeatureOwnCategory, nullptr, 8},
        {&cube, CPhBody::kStateKinematic, 0, nullptr, 7},
        {&cube, CPhBody::kStateSkinDriven, 0, nullptr, 6},
        {&cube, 0, 0, nullptr, 4},
    };
    for (const SCase& c : cases)
    {
        const SPhItemHandle h = MakeBody(*c.mesh, c.stateFlags, {0, 0, 0}, c.kinematic);
        CPhBody* body = Body(h);
        // Changing flags does not move the body between lists by itself; UpdateCategory has to run
        // afterwards.
        body->params.featureFlags = c.featureFlags;
        body->UpdateCategory(false);
        EXPECT_EQ(body->category, c.category) << std::hex << c.stateFlags << " " << c.featureFlags;
        // A body joins its category at the end of the list, so the one just updated is the tail.
        EXPECT_EQ(Zone()->categoryTails[c.category], h.index);
    }
    // Category 1 with a compound is 3.
    const SPhItemHandle fixed = MakeBody(cube, CPhBody::kStateFixed);
    const u32 compound = Zone()->CreateCompound();
    // The body refers to the compound by its full handle, not by the bare index that
    // CreateCompound returns.
    Body(fixed)->compound = Zone()->compounds.At(compound)->self;
    Body(fixed)->UpdateCategory(false);
    EXPECT_EQ(Body(fixed)->category, 3u);
}

// Takes a body out of the middle of a list and then out of its head, the two cases in which
// different neighbours or zone fields must be patched.
TEST_F(CBodyRecordTest, CategoryListsStayLinkedThroughMovesAndRemoval)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    std::vector<SPhItemHandle> h;
    for (u32 i = 0; i < 3; ++i)
    {
        h.push_back(MakeBody(cube, 0));
        Body(h.back())->UpdateCategory(false);
    }
    // Follows the next links from the head. A broken previous link would go unnoticed here, so
    // those are checked separately.
    auto list = [&](u32 k) {
        std::vector<u32> out;
        for (u32 i = Zone()->categoryHeads[k]; i != kPhNoIndex; i = Zone()->bodies.At(i)->categoryNext)
            out.push_back(i);
        return out;
    };
    EXPECT_EQ(list(4), (std::vector<u32>{h[0].index, h[1].index, h[2].index}));
    Body(h[1])->params.stateFlags |= CPhBody::kStateSkinDriven;
    Body(h[1])->UpdateCategory(false);
    EXPECT_EQ(list(4), (std::vector<u32>{h[0].index, h[2].index}));
    EXPECT_EQ(list(6), (std::vector<u32>{h[1].index}));
    EXPECT_EQ(Zone()->bodies.At(h[2].index)->categoryPrev, h[0].index);
    Zone()->RemoveItemNow(EPhItemKind::Body, h[0].index);
    // The last remaining body must be head and tail at once, with no previous link left pointing
    // at the removed one.
    EXPECT_EQ(list(4), (std::vector<u32>{h[2].index}));
    EXPECT_EQ(Zone()->categoryTails[4], h[2].index);
    EXPECT_EQ(Zone()->bodies.At(h[2].index)->categoryPrev, kPhNoIndex);
}

// ConvertToFixed makes the sweep starts share the positions' storage and gives the body infinite
// mass; ConvertToDynamic has to undo both, bring back the mass set beforehand and enter the body
// into category and grid.
TEST_F(CBodyRecordTest, FixedToDynamicRestoresSweepStorageAndMass)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    CPhBody* body = Body(MakeBody(cube, 0, {2, 0, 0}));
    body->params.mass = 4.0f;
    body->params.inverseMass = 0.25f;
    body->ConvertToFixed();
    EXPECT_TRUE(body->IsFixed());
    EXPECT_EQ(body->sweepStart.Data(), body->positions.Data());
    EXPECT_EQ(body->params.mass, kInf);
    EXPECT_EQ(body->params.inverseMass, 0.0f);
    body->ConvertToDynamic();
    EXPECT_FALSE(body->IsFixed());
    EXPECT_NE(body->sweepStart.Data(), body->positions.Data());
    // A null saved pointer shows that the separate storage has been handed back to sweepStart.
    EXPECT_EQ(body->savedSweepStart, nullptr);
    // The restored array must be filled from the current positions, or the next sweep would start
    // from wherever the particles were before the body was fixed.
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_EQ(body->sweepStart[i].x, body->positions[i].x);
        EXPECT_EQ(body->sweepStart[i].z, body->positions[i].z);
    }
    EXPECT_EQ(body->params.mass, 4.0f);
    EXPECT_EQ(body->params.inverseMass, 0.25f);
    EXPECT_EQ(body->category, 4u);
    EXPECT_NE(body->gridSlot, CPhBody::kNoGridSlot);
    // Moving the positions no longer moves the sweep starts.
    body->positions[0].x += 1.0f;
    EXPECT_NE(body->sweepStart[0].x, body->positions[0].x);
    // And back: the sweep starts alias the positions again.
    body->ConvertToFixed();
    EXPECT_EQ(body->sweepStart.Data(), body->positions.Data());
    EXPECT_EQ(body->category, 1u);
}

TEST_F(CBodyRecordTest, KinematicEntryIsABoxOthersAreDops)
{
    // A thin rod along x = y from (0.5, 0.5) to (3.5, 3.5): its box covers 4 x 4 cells, its DOP only the diagonal
    // band.
    STestMesh rod;
    for (u32 i = 0; i < 4; ++i)
        rod.rest.push_back({0.5f + f32(i), 0.5f + f32(i), 0.5f});
    rod.Finish(0);
    CPhBody* kinematic = Body(MakeBody(rod, CPhBody::kStateKinematic));
    kinematic->InsertIntoGrid();
    // The two bodies go into different grids of the zone, so the cells of one cannot mix with
    // those of the other although they lie in the same place.
    const std::set<Cell> box = CellsOf(*Zone()->grids.grids[SPhZoneHashSet::kKinematic]);
    CPhBody* dynamic = Body(MakeBody(rod, 0));
    dynamic->InsertIntoGrid();
    const std::set<Cell> dop = CellsOf(*Zone()->grids.grids[SPhZoneHashSet::kDynamic]);
    EXPECT_EQ(box.size(), 16u);
    EXPECT_LT(dop.size(), box.size());
    // Cell (3, 0) has x - y of at least 2, while the rod keeps x - y at 0. The DOP's diagonal
    // planes cut that corner off; a plain box keeps it.
    EXPECT_EQ(dop.count(Cell{3, 0, 0}), 0u);
    EXPECT_EQ(dop.count(Cell{2, 2, 0}), 1u);
    // Removal empties the grid and clears the slot.
    dynamic->RemoveFromGrid();
    EXPECT_EQ(dynamic->gridSlot, CPhBody::kNoGridSlot);
    EXPECT_TRUE(CellsOf(*Zone()->grids.grids[SPhZoneHashSet::kDynamic]).empty());
}

// While setupInProgress is set, the call returns before it computes bounds or takes a slot. The
// same call after clearing the flag does both.
TEST_F(CBodyRecordTest, InsertIntoGridDuringCreationDoesNothing)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    CPhBody* body = Body(MakeBody(cube, 0));
    body->setupInProgress = 1;
    body->InsertIntoGrid();
    EXPECT_EQ(body->gridSlot, CPhBody::kNoGridSlot);
    EXPECT_TRUE(body->bounds.IsEmpty());
    body->setupInProgress = 0;
    body->InsertIntoGrid();
    EXPECT_NE(body->gridSlot, CPhBody::kNoGridSlot);
    // The cube's far face at 1 plus a margin of 0.001.
    EXPECT_FLOAT_EQ(body->bounds.max[0], 1.001f);
}

// The body's own bounds stay empty in this case: each cluster enters the static grid as its own
// item with the cluster number in extra, and the items are chained through next, starting from
// gridSlot.
TEST_F(CBodyRecordTest, FixedClusteredBodyEntersOneEntryPerCluster)
{
    STestMesh level;
    MakeStrip(&level, 30, 12, 3);
    CPhBody* body = Body(MakeBody(level, CPhBody::kStateFixed));
    body->placement.translation = {10, 0, 0};
    body->InsertIntoGrid();
    EXPECT_TRUE(body->bounds.IsEmpty());
    const CPhSpatialHash& grid = *Zone()->grids.grids[SPhZoneHashSet::kStatic];
    std::set<u16> clusters;
    for (u16 item = static_cast<u16>(body->gridSlot); item != CPhSpatialHash::kNoItem; item = grid.GetItems()[item].next)
        clusters.insert(grid.GetItems()[item].extra);
    EXPECT_EQ(clusters, (std::set<u16>{0, 1, 2}));
    // Cluster 2 spans x in [12, 12.5] after the placement shift.
    EXPECT_EQ(CellsOf(grid).count(Cell{12, 0, 0}), 1u);
}

// The partner stands twice in A's list with another body between, so Unlink must go on after its
// first match, and must leave C alone.
TEST_F(CBodyRecordTest, UnlinkRemovesEveryEntryOfThePartner)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    const SPhItemHandle a = MakeBody(cube, 0);
    const SPhItemHandle b = MakeBody(cube, 0);
    const SPhItemHandle c = MakeBody(cube, 0);
    const u32 pin = Zone()->CreatePinConstraint();
    const SPhItemHandle link = Zone()->pins.At(pin)->self;
    CPhBody* bodyA = Body(a);
    bodyA->linkedBodies.Add(b);
    bodyA->linkedBodies.Add(c);
    bodyA->linkedBodies.Add(b);
    bodyA->linkedItems.Add(link);
    // The lists are filled directly here, so the count has to be set by hand to agree with the one
    // linked item.
    bodyA->linkCount = 1;
    Body(b)->linkedBodies.Add(a);
    Body(b)->linkedItems.Add(link);
    Body(b)->linkCount = 1;
    CPhBody::Unlink(link, a, b);
    ASSERT_EQ(Body(a)->linkedBodies.iused, 1u);
    EXPECT_TRUE(Body(a)->linkedBodies[0].IsSameItem(c));
    EXPECT_EQ(Body(a)->linkedItems.iused, 0u);
    EXPECT_EQ(Body(a)->linkCount, 0);
    EXPECT_EQ(Body(b)->linkedBodies.iused, 0u);
}

TEST_F(CBodyRecordTest, ResetReturnsEverythingAndLeavesLists)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    CPhBody* body = Body(MakeBody(cube, 0));
    body->UpdateCategory(false);
    body->InsertIntoGrid();
    // The body is linked to itself, so Reset also has to cope with finding its own handle in the
    // list it is emptying.
    body->linkedBodies.Add(body->self);
    const u32 index = body->self.index;
    body->Reset();
    // The index survives Reset because it names the record's place in the pool, which does not
    // change.
    EXPECT_EQ(body->self.index, index);
    EXPECT_EQ(body->particleBlock, nullptr);
    EXPECT_EQ(body->positions.iused, 0u);
    EXPECT_EQ(body->cellGrids.iused, 0u);
    EXPECT_EQ(body->category, 0u);
    EXPECT_EQ(body->gridSlot, CPhBody::kNoGridSlot);
    EXPECT_EQ(body->linkedBodies.iused, 0u);
    EXPECT_EQ(Zone()->categoryHeads[4], kPhNoIndex);
    EXPECT_TRUE(body->bounds.IsEmpty());
    EXPECT_TRUE(CellsOf(*Zone()->grids.grids[SPhZoneHashSet::kDynamic]).empty());
}

// A mask with the sign bit clear lists the categories it refuses; with the sign bit set it lists
// the sole ones it admits. Both bodies must accept each other. In the last row, category
// 0x80000001 against mask 0x80000000 shares just the sign bit; counting that bit as a category
// would turn the refusal into a match.
TEST(BodyMaskTest, CollisionMasksMatchBothWays)
{
    struct SCase
    {
        u32 catA, catB, maskA, maskB;
        bool match;
    };
    const SCase cases[] = {
        {0x1, 0x2, 0x0, 0x0, true},                 // masks refuse nothing
        {0x1, 0x2, 0x2, 0x0, false},                // A refuses B's category
        {0x1, 0x2, 0x0, 0x1, false},                // B refuses A's category
        {0x1, 0x2, 0x80000002u, 0x80000001u, true}, // admit-only masks naming each other
        {0x1, 0x2, 0x80000004u, 0x0, false},        // admit-only mask not naming B
        {0x80000001u, 0x2, 0x0, 0x80000000u, false}, // the sign bit of a category is not a category
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CPhBody::CollisionMasksMatch(c.catA, c.catB, c.maskA, c.maskB), c.match)
            << std::hex << c.catA << " " << c.catB << " " << c.maskA << " " << c.maskB;
}

// Each step handles one cluster and returns 1 while more remain. With three clusters, steps 0 and
// 1 return 1 and step 2 finishes with 0; further steps return 0 and add nothing, which leaves
// three cells.
TEST_F(CBodyRecordTest, StepwiseGridEntryAndRebuildOfAClusteredBody)
{
    STestMesh level;
    MakeStrip(&level, 30, 12, 3);
    CPhBody* body = Body(MakeBody(level, CPhBody::kStateFixed));
    std::vector<int> results;
    for (u64 step = 0; step < 5; ++step)
        results.push_back(body->InsertIntoGridStep(step));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 0, 0}));
    EXPECT_EQ(CellsOf(*Zone()->grids.grids[SPhZoneHashSet::kStatic]).size(), 3u);
    results.clear();
    for (u64 step = 0; step < 3; ++step)
        results.push_back(body->RebuildCellGridsStep(step));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(body->cellGridsValid, 1u);
    // The 12 triangles divide into 4 for each cluster, and each cluster has its own grid.
    for (u32 c = 0; c < 3; ++c)
        EXPECT_EQ(body->cellGrids[c]->GetItemCount(), 4u) << c;
}

TEST_F(CBodyRecordTest, PressureAndShapeSettingsReserveTheirSets)
{
    STestMesh open;
    MakeUnitCube(&open);
    // After this call the mesh no longer qualifies for pressure: setting a factor reserves no
    // record and leaves the body's slot empty. The cube as MakeUnitCube leaves it, used further
    // down, does get one.
    open.Finish(0);
    CPhBody* body = Body(MakeBody(open, 0));
    body->SetPressureVolumeFactor(2.0f);
    EXPECT_EQ(body->pressureSet, kPhNoIndex);
    EXPECT_EQ(Zone()->pressureConstraints.GetLiveCount(), 0u);

    STestMesh closed;
    MakeUnitCube(&closed);
    body = Body(MakeBody(closed, 0));
    // A negative factor is raised to 0, and the gradient scale set next goes into the same
    // pressure set.
    body->SetPressureVolumeFactor(-3.0f);
    body->SetPressureGradientScale(0.5f);
    ASSERT_NE(body->pressureSet, kPhNoIndex);
    EXPECT_EQ(Zone()->pressureConstraints.At(body->pressureSet)->volumeFactor, 0.0f);
    EXPECT_EQ(Zone()->pressureConstraints.At(body->pressureSet)->gradientScale, 0.5f);
    EXPECT_FALSE(body->IsShapeSet1Enabled());
    // With no shape set enabled the strength reads as 0 instead of following an invalid slot.
    EXPECT_EQ(body->GetShapeSet1Strength(), 0.0f);
    body->EnableShapeSet1(true);
    EXPECT_TRUE(body->IsShapeSet1Enabled());
    EXPECT_EQ(body->GetShapeSet1Strength(), 1.0f);
    body->EnableShapeSet1(false);
    EXPECT_FALSE(body->IsShapeSet1Enabled());
    // Reset gives both sets back to their pools.
    body->Reset();
    EXPECT_EQ(Zone()->pressureConstraints.GetLiveCount(), 0u);
    EXPECT_EQ(Zone()->shapeConstraints.GetLiveCount(), 0u);
}

TEST_F(CBodyRecordTest, OverlapModes)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    CPhBody* body = Body(MakeBody(cube, 0));
    // Fills the body's bounds, which are still empty after MakeBody.
    body->InsertIntoGrid();
    // A sphere around the corner (1, 1, 1) that holds the corner but not the centre.
    const CSphere sphere = {{1.2f, 1.2f, 1.2f}, 0.5f};
    const bool expected[4] = {false, true, true, true};
    for (u32 mode = 0; mode < 4; ++mode)
    {
        // The mode sits in the low two bits of stateFlags, so the other flags are kept.
        body->params.stateFlags = (body->params.stateFlags & ~3u) | mode;
        EXPECT_EQ(body->OverlapsSphere(sphere), expected[mode]) << mode;
    }
    const CSphere far = {{5, 5, 5}, 0.5f};
    for (u32 mode = 0; mode < 4; ++mode)
    {
        body->params.stateFlags = (body->params.stateFlags & ~3u) | mode;
        EXPECT_FALSE(body->OverlapsSphere(far)) << mode;
    }
}

TEST_F(CBodyRecordTest, KinematicWithRadiusSwitchesToItsProxyParticles)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    // A proxy of four particles about its own centre of mass, which sits 0.25 above the mesh's.
    const std::vector<CVector3> proxyRest = {{0.5f, 0, 0}, {-0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}};
    SPhKinematicDesc proxy = {};
    // The descriptor points into proxyRest, which therefore has to outlive its use.
    proxy.restPositions = {proxyRest.data(), 4, 0};
    proxy.fittingRestPositions = {proxyRest.data(), 4, 0};
    proxy.centreOfMassOffset = cube.desc.centreOfMassOffset + CVector3{0, 0.25f, 0};
    proxy.particleRadius = 0.25f;
    CPhBody* body = Body(MakeBody(cube, 0, {0, 0, 0}, &proxy));
    body->shapeSet1 = Zone()->CreateShapeConstraints();
    // Particle and body velocities are set to the same value, so the expected result does not
    // depend on which of them the switch reads.
    for (u32 i = 0; i < 8; ++i)
        body->velocities[i] = {0, 0, 2};
    body->linearVelocity = {0, 0, 2};
    body->ConvertToKinematic();
    EXPECT_TRUE(body->IsKinematicWithRadius());
    EXPECT_NE(body->params.descriptorFlags & SPhBodyParams::kKinematicParticles, 0u);
    // The switch replaces the mesh's eight particles with the proxy's four, so the arrays must be
    // resized, sweep starts included, and the shape set goes back to its pool.
    ASSERT_EQ(body->GetParticleCount(), 4u);
    EXPECT_EQ(body->category, 5u);
    EXPECT_EQ(body->shapeSet1, kPhNoIndex);
    EXPECT_EQ(Zone()->shapeConstraints.GetLiveCount(), 0u);
    // Placed about the shifted centre of mass, and still moving as before.
    EXPECT_NEAR(body->positions[2].y, 0.5f + 0.25f + 0.5f, 1e-6f);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_NEAR(body->velocities[i].z, 2.0f, 1e-5f) << i;
    EXPECT_FALSE(body->bounds.IsEmpty());
    EXPECT_EQ(body->sweepStart.iused, 4u);
}

TEST_F(CBodyRecordTest, BoxQueryVisitsEachBodyAndClusterOnce)
{
    STestMesh cube;
    MakeUnitCube(&cube);
    STestMesh level;
    MakeStrip(&level, 30, 12, 3);
    const SPhItemHandle a = MakeBody(cube, 0);
    const SPhItemHandle far = MakeBody(cube, 0, {20, 0, 0});
    const SPhItemHandle refused = MakeBody(cube, 0);
    const SPhItemHandle clustered = MakeBody(level, CPhBody::kStateFixed);
    for (const SPhItemHandle& h : {a, far, refused})
        Body(h)->InsertIntoGrid();
    // Must be set before the query, since PhVisitedBit uses it to place this body's clusters in
    // the visited set.
    Body(clustered)->firstClusterBit = 0;
    Body(clustered)->InsertIntoGrid();
    Body(refused)->collisionCategory = 0x4;
    Body(a)->collisionCategory = 0x1;

    CBitArray visited;
    // One bit for each body record plus two more: the three clusters need two bits beyond the one
    // the body already has. Cluster 2 gets the last, at the used count plus 1, as the final check
    // shows.
    ASSERT_TRUE(visited.Reset(GetCurrentAllocator(), Zone()->bodies.GetUsedCount() + 2));
    CArray<SPhBoxQueryCandidate> found{8};
    SPhBoxQuery query;
    query.zone = Zone();
    // Reaches x = 2.2, just into cluster 2, which starts at 2. The far body at x = 20 is outside,
    // while the refused one overlaps the box and is kept out by its category alone.
    query.dop = SPhDop18::FromBox({-0.5f, -0.5f, -0.5f}, {2.2f, 0.6f, 0.6f});
    query.category = 0x2;
    query.mask = 0x4; // refuses category 0x4
    query.visited = &visited;
    query.candidates = &found;
    // Walk every cell of the query box in the dynamic and static grids, twice: the visited set keeps it to once.
    for (u32 pass = 0; pass < 2; ++pass)
        for (u32 g : {SPhZoneHashSet::kDynamic, SPhZoneHashSet::kStatic})
        {
            const CPhSpatialHash& grid = *Zone()->grids.grids[g];
            ASSERT_EQ(grid.VisitBoxCells(query.dop, [&](const SPhGridCellKey& key) {
                PhBoxQueryCell(&query, grid, key);
                return true;
            }),
                      kOk);
        }
    std::set<std::pair<u32, u32>> got;
    for (const SPhBoxQueryCandidate& c : found)
        got.emplace(c.body, c.sub);
    // The cube, and clusters 0 ([0, 0.5]) and 1 ([1, 1.5]) and 2 ([2, 2.5]) of the level body, each once.
    const std::set<std::pair<u32, u32>> expected = {
        {a.index, 0xFFFF}, {clustered.index, 0}, {clustered.index, 1}, {clustered.index, 2}};
    EXPECT_EQ(got, expected);
    // The set above hides repeats, so the raw count is needed to prove that the second pass added
    // nothing.
    EXPECT_EQ(found.iused, 4u);
    // The cube adds its 12 triangles, and each cluster found adds 12 as well, the level body's
    // whole triangle count and not the cluster's 4: 48 in all.
    EXPECT_EQ(query.runningTotal, 12u + 3u * 12u);
    EXPECT_EQ(PhVisitedBit(*Zone(), static_cast<u16>(clustered.index), 2), Zone()->bodies.GetUsedCount() + 1);
}
