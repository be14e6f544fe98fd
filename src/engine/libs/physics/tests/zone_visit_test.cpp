// Box visits over a zone's body grids.
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
struct SVisit
{
    u32 body;
    u16 part;
};

void RecordVisit(void* context, CPhBody* body, u16 part)
{
    auto* seen = static_cast<std::vector<SVisit>*>(context);
    seen->push_back({body->self.index, part});
}

class CZoneVisitTest : public CZoneSceneTest
{
protected:
    // A unit box with its corner at corner, entered into the grids.
    u32 GridBox(const CVector3& corner)
    {
        const u32 index = Box(corner.x, corner.y, corner.z);
        CPhBody* body = Zone()->bodies.At(index);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return index;
    }
    std::vector<SVisit> Visit(const SPhDop18& dop, u32 maskA = 0, u32 maskB = 0)
    {
        std::vector<SVisit> seen;
        result = Zone()->VisitBodiesInBox(dop, CPhZone::kQueryStatic | CPhZone::kQueryDynamic |
                                                   CPhZone::kQuerySleeping | CPhZone::kQueryKinematic,
                                          maskA, maskB, &buffers, &RecordVisit, &seen);
        return seen;
    }
    // What a visit of query must give, worked out from the walk's own cell lists: each simulated body whose bounds
    // meet query, at its first appearance in the walk. lists counts the cell lists the walk gave.
    std::vector<u32> WalkReference(const SPhDop18& query, u32* lists = nullptr)
    {
        CPhZone* zone = Zone();
        std::vector<u32> expected;
        std::vector<bool> met(zone->bodies.GetUsedCount(), false);
        u32 count = 0;
        EXPECT_EQ(zone->QueryBoxChains(query,
                                       CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping |
                                           CPhZone::kQueryKinematic,
                                       [&](const SPhGridCellKey&, const SPhGridLink* links, u32 first)
                                       {
                                           ++count;
                                           for (u32 l = first; l != CPhSpatialHash::kNone; l = links[l].next)
                                           {
                                               const u16 index = links[l].id;
                                               if (met[index])
                                                   continue;
                                               met[index] = true;
                                               const CPhBody* body = zone->bodies.At(index);
                                               if (body->IsSimulated() && SPhDop18::Overlaps(body->bounds, query))
                                                   expected.push_back(index);
                                           }
                                       }),
                  kOk);
        if (lists)
            *lists = count;
        return expected;
    }
    SPhBodyVisitBuffers buffers;
    bool result = false;
};

TEST_F(CZoneVisitTest, AnEmptyZoneVisitsNothingAndABodyAcrossCellsIsVisitedOnce)
{
    const SPhDop18 all = SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20});
    EXPECT_TRUE(Visit(all).empty());
    EXPECT_TRUE(result);

    // The box straddles the cell borders at 0 on every axis.
    const u32 across = GridBox({-0.5f, -0.5f, -0.5f});
    const u32 far = GridBox({10.0f, 0.0f, 10.0f});
    std::vector<SVisit> seen = Visit(SPhDop18::FromBox({-1, -1, -1}, {1, 1, 1}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, across);
    // The same buffers serve the next query: both boxes, each once.
    seen = Visit(all);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body, seen[1].body);
    EXPECT_TRUE(seen[0].body == far || seen[1].body == far);
}

TEST_F(CZoneVisitTest, MasksFilterAndBadBoundsVisitNothing)
{
    const u32 index = GridBox({0.0f, 0.0f, 0.0f});
    CPhBody* body = Zone()->bodies.At(index);
    const SPhDop18 box = SPhDop18::FromBox({-1, -1, -1}, {2, 2, 2});
    body->collisionCategory = 0x80000004u;
    EXPECT_TRUE(Visit(box).empty()) << "a category with bit 31 needs a matching group mask";
    EXPECT_EQ(Visit(box, 0x4).size(), 1u);
    body->collisionCategory = 0x4;
    EXPECT_TRUE(Visit(box, 0x4).empty()) << "without bit 31 the group must not match";
    EXPECT_EQ(Visit(box).size(), 1u);

    const f32 nan = std::nanf("");
    EXPECT_TRUE(Visit(SPhDop18::FromBox({nan, 0, 0}, {1, 1, 1})).empty());
    EXPECT_FALSE(result);
}

// The masks' bits 0-30 and their deciding bits 31, with and without bits 0-30 in the query's masks.
TEST_F(CZoneVisitTest, EachMaskIsDecidedByItsBitThirtyOneAloneWhenTheQueryHasNoOtherBits)
{
    struct SCase
    {
        u32 category;
        u32 mask;
        u32 maskA;
        u32 maskB;
        bool visited;
    };
    const SCase cases[] = {
        {0x0u, 0x0u, 0x0u, 0x0u, true},
        {0x80000000u, 0x0u, 0x0u, 0x0u, false},
        {0x0u, 0x0u, 0x80000000u, 0x0u, true},
        {0x80000000u, 0x0u, 0x80000000u, 0x0u, false},
        {0x0u, 0x2u, 0x0u, 0x80000000u, false},
        {0x0u, 0x2u, 0x0u, 0x80000002u, true},
        {0x0u, 0x2u, 0x0u, 0x2u, false},
        {0x80000001u, 0x0u, 0x1u, 0x0u, true},
        {0x80000001u, 0x2u, 0x1u, 0x80000002u, true},
        {0x80000001u, 0x2u, 0x1u, 0x2u, false},
    };
    const u32 index = GridBox({0.0f, 0.0f, 0.0f});
    CPhBody* body = Zone()->bodies.At(index);
    const SPhDop18 box = SPhDop18::FromBox({-1, -1, -1}, {2, 2, 2});
    for (const SCase& c : cases)
    {
        body->collisionCategory = c.category;
        body->collisionMask = c.mask;
        EXPECT_EQ(Visit(box, c.maskA, c.maskB).size(), c.visited ? 1u : 0u)
            << std::hex << c.category << " " << c.mask << " " << c.maskA << " " << c.maskB;
    }
}

// A fixed body in two clusters (squares x in [-2, 0] and [0, 2] at y = 0, each over several cells) is visited per
// cluster, with the cluster's index, once each and only where the cluster's own bounds meet the query; a disabled
// one not at all.
TEST_F(CZoneVisitTest, AFixedClusteredBodyIsVisitedOncePerClusterThatMeetsTheQuery)
{
    STestMesh level;
    level.rest = {{-2, 0, -2}, {0, 0, -2}, {0, 0, 2}, {-2, 0, 2}, {0, 0, -2}, {2, 0, -2}, {2, 0, 2}, {0, 0, 2}};
    for (u32 c = 0; c < 2; ++c)
    {
        level.AddTriangle(4 * c, 4 * c + 1, 4 * c + 2);
        level.AddTriangle(4 * c, 4 * c + 2, 4 * c + 3);
        const u32 sides[5][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}};
        for (const auto& side : sides)
            level.edges.push_back(
                {{4 * c + side[0], 4 * c + side[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        SPhMeshCluster cluster = {
            static_cast<u16>(4 * c), 4, static_cast<u16>(5 * c), 5, static_cast<u16>(2 * c), 2, {}};
        for (u32 i = 4 * c; i < 4 * c + 4; ++i)
            cluster.bounds.AddPoint(level.rest[i]);
        level.clusters.push_back(cluster);
    }
    level.Finish(0);
    SPhBodyDescriptor levelDesc = floorDesc;
    levelDesc.params.meshDescriptor = &level.desc;
    levelDesc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
    const u32 index = Zone()->CreateBody();
    CPhBody* body = Zone()->bodies.At(index);
    ASSERT_EQ(body->Create(&levelDesc), kOk);
    body->Place(&levelDesc, SPhPlacement{}, false);
    body->Activate(false);
    // A level body's placement leaves its set-up open; it is closed once it is placed.
    body->setupInProgress = 0;
    body->RebuildCellGrids(-1);
    body->InsertIntoGrid();
    ASSERT_TRUE(body->IsFixedClustered());
    GridBox({5.0f, 0.0f, 5.0f});

    struct SCase
    {
        SPhDop18 query;
        std::vector<u16> parts;
    };
    const SCase cases[] = {
        {SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20}), {0, 1}},
        {SPhDop18::FromBox({1.0f, -0.5f, -1.0f}, {1.5f, 0.5f, 1.0f}), {1}},
        {SPhDop18::FromBox({-1.5f, -0.5f, 1.0f}, {-1.0f, 0.5f, 1.5f}), {0}},
        {SPhDop18::FromBox({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}), {0, 1}},
        // In the cells of both clusters, but clear of them: above the level, and beside cluster 0's edge.
        {SPhDop18::FromBox({-1.5f, 0.3f, -1.5f}, {1.5f, 0.9f, 1.5f}), {}},
        {SPhDop18::FromBox({0.25f, -0.5f, -1.0f}, {0.75f, 0.5f, 1.0f}), {1}},
    };
    for (const SCase& c : cases)
    {
        std::vector<u16> parts;
        for (const SVisit& v : Visit(c.query))
            if (v.body == index)
                parts.push_back(v.part);
        std::sort(parts.begin(), parts.end());
        EXPECT_EQ(parts, c.parts) << c.query.min[0] << " " << c.query.min[1] << " " << c.query.min[2];
    }
    body->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    for (const SVisit& v : Visit(cases[0].query))
        EXPECT_NE(v.body, index) << "a disabled body is not simulated";
}

// The lists of many cells, of uneven lengths (crowded cells, lone bodies, bodies across cell borders), are followed
// several at a time: the visits still come in the order of a walk that follows one list after another, each body
// where the walk first meets it.
TEST_F(CZoneVisitTest, VisitsComeInTheWalksOrderOverManyCellsOfUnevenLists)
{
    std::vector<CVector3> corners;
    for (u32 i = 0; i < 12; ++i)
        corners.push_back({0.1f + 0.05f * static_cast<f32>(i % 4), 0.1f, 0.1f + 0.05f * static_cast<f32>(i / 4)});
    for (u32 i = 0; i < 30; ++i)
        corners.push_back({-6.0f + static_cast<f32>((i * 7) % 13), -3.5f + static_cast<f32>((i * 5) % 7),
                           -5.5f + 0.37f * static_cast<f32>(i)});
    for (const CVector3& corner : corners)
        GridBox(corner);
    const SPhDop18 queries[] = {SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20}),
                                SPhDop18::FromBox({-3, -2, -4}, {4, 3, 2.5f})};
    for (const SPhDop18& query : queries)
    {
        u32 lists = 0;
        const std::vector<u32> expected = WalkReference(query, &lists);
        EXPECT_GT(lists, 64u) << "more lists than one batch of the walk reads";
        std::vector<u32> found;
        for (const SVisit& v : Visit(query))
            found.push_back(v.body);
        EXPECT_EQ(found, expected);
        EXPECT_GT(found.size(), 10u);
    }
}

// Boxes that span one to many cells on each axis, entered by both kinds of insert (a DOP's walk for dynamic bodies,
// a box for kinematic ones) and one whose sphere bounds cut cell corners, met by query boxes whose faces fall at
// every place within a cell: each visit gives exactly the bodies that the walk's lists name first, in that order, each
// once, as the bodies are moved to other cells and back.
TEST_F(CZoneVisitTest, BodiesSpanningManyCellsAreVisitedOnceWhereverTheQueryCutsThem)
{
    CPhZone* zone = Zone();
    ASSERT_NE(zone->grids.grids[SPhZoneHashSet::kStatic], nullptr);
    const f32 cell = zone->grids.grids[SPhZoneHashSet::kStatic]->GetCellSize();
    ASSERT_GT(cell, 0.0f);
    // Extents in cells per axis and lower corners in cells (fractions put the corners at every place in a cell).
    struct SSpan
    {
        CVector3 corner;
        CVector3 size;
        bool kinematic;
    };
    const SSpan spans[] = {
        {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, false},    {{0.5f, 0.25f, 0.75f}, {0.2f, 0.2f, 0.2f}, false},
        {{-2.3f, -0.5f, 0.1f}, {4.5f, 0.3f, 2.2f}, false},  {{1.9f, -1.1f, -2.2f}, {0.3f, 3.6f, 1.4f}, false},
        {{-1.0f, -1.0f, -1.0f}, {2.0f, 2.0f, 2.0f}, false}, {{-4.2f, -3.7f, -4.4f}, {8.9f, 7.8f, 8.6f}, false},
        {{0.9f, 0.9f, -0.1f}, {0.2f, 0.2f, 0.2f}, true},    {{-3.5f, 0.6f, -1.5f}, {2.5f, 1.5f, 3.9f}, true},
        {{2.6f, 1.2f, 2.4f}, {1.1f, 2.7f, 0.6f}, false},    {{-0.4f, 2.2f, -3.3f}, {3.3f, 0.9f, 0.5f}, false},
    };
    std::vector<u32> bodies;
    const auto enter = [&](u32 index, const SPhDop18& bounds)
    {
        CPhBody* body = zone->bodies.At(index);
        body->RemoveFromGrid();
        body->bounds = bounds;
        body->EnterGrid();
    };
    const auto boxBounds = [&](const SSpan& span, const CVector3& shift)
    {
        const CVector3 lo = (span.corner + shift) * cell;
        return SPhDop18::FromBox(lo, lo + span.size * cell);
    };
    for (const SSpan& span : spans)
    {
        const u32 index = Box(0.0f, 0.0f, 0.0f);
        if (span.kinematic)
            zone->bodies.At(index)->MakeKinematic();
        enter(index, boxBounds(span, {0.0f, 0.0f, 0.0f}));
        bodies.push_back(index);
    }
    // A sphere's diagonal planes cut the corner cells of its box away from its cells.
    const u32 ball = Box(0.0f, 0.0f, 0.0f);
    enter(ball, SPhDop18::FromSphere(CVector3{0.4f, -0.6f, 0.2f} * cell, 2.3f * cell));
    bodies.push_back(ball);

    u32 queries = 0;
    u32 crowded = 0;
    const auto check = [&](const SPhDop18& query, const char* when)
    {
        const std::vector<u32> expected = WalkReference(query);
        std::vector<u32> found;
        for (const SVisit& v : Visit(query))
            found.push_back(v.body);
        ASSERT_TRUE(result);
        ASSERT_EQ(found, expected) << when << ": query (" << query.min[0] << ", " << query.min[1] << ", "
                                   << query.min[2] << ") - (" << query.max[0] << ", " << query.max[1] << ", "
                                   << query.max[2] << ")";
        ++queries;
        crowded += found.size() >= 4 ? 1 : 0;
    };
    // Query corners at a cell's lower face, inside it and just below its upper face; sizes from a fraction of a
    // cell to beyond the largest body; and a sphere query, whose walk skips cells.
    const f32 offsets[] = {0.0f, 0.37f, 0.999f};
    const f32 sizes[] = {0.4f, 1.0f, 2.5f, 6.2f};
    const auto sweep = [&](const char* when)
    {
        for (i32 start = -3; start <= 2; start += 1)
            for (const f32 offset : offsets)
                for (const f32 size : sizes)
                {
                    const f32 a = (static_cast<f32>(start) + offset) * cell;
                    // Different corners on each axis, so that the query's first cell differs per axis.
                    const CVector3 lo = {a, a - 0.6f * cell, a + 1.3f * cell};
                    check(SPhDop18::FromBox(lo, lo + CVector3{size, size * 0.7f, size * 1.2f} * cell), when);
                }
        check(SPhDop18::FromSphere(CVector3{0.3f, -0.2f, 0.5f} * cell, 2.8f * cell), when);
        check(SPhDop18::FromBox(CVector3{-9.0f, -9.0f, -9.0f} * cell, CVector3{9.0f, 9.0f, 9.0f} * cell), when);
    };
    sweep("as entered");
    // Moved to other cells (their entries removed from the middle of the cells' lists) and back again.
    for (u32 i = 0; i < std::size(spans); i += 2)
        enter(bodies[i], boxBounds(spans[i], {1.5f, -0.5f, 0.25f}));
    sweep("after moving every other body");
    for (u32 i = 0; i < std::size(spans); i += 2)
        enter(bodies[i], boxBounds(spans[i], {0.0f, 0.0f, 0.0f}));
    sweep("after moving them back");
    EXPECT_GT(crowded, queries / 5) << "many queries meet several bodies";
}

// A body whose bounds meet the query by a sliver of a cell (a thousandth, far below any coarse step a walk may use),
// or touch it face to face, is visited wherever in a cell the two meet; one whose bounds stop short is not. Bounds
// that grow inside the body's cells through the zone's copy alone (entries not written again) are still met, and
// bounds that shrink so are no longer met.
TEST_F(CZoneVisitTest, BodiesMeetingTheQueryByASliverOfACellAreVisited)
{
    CPhZone* zone = Zone();
    ASSERT_NE(zone->grids.grids[SPhZoneHashSet::kStatic], nullptr);
    const f32 cell = zone->grids.grids[SPhZoneHashSet::kStatic]->GetCellSize();
    ASSERT_GT(cell, 0.0f);
    const u32 index = Box(0.0f, 0.0f, 0.0f);
    CPhBody* body = zone->bodies.At(index);
    const auto enter = [&](const SPhDop18& bounds)
    {
        body->RemoveFromGrid();
        body->bounds = bounds;
        body->EnterGrid();
    };
    // The body's bounds end (x) and the query starts at places within a cell, in cells; the other axes overlap
    // widely. A sliver is a thousandth of a cell.
    struct SCase
    {
        f32 bodyEnd;
        f32 queryStart;
        bool visited;
    };
    const SCase cases[] = {
        {0.5f, 0.5f, true},       {0.501f, 0.5f, true},     {0.5f, 0.501f, false},  {0.5624f, 0.5623f, true},
        {0.5626f, 0.5625f, true}, {0.0626f, 0.0625f, true}, {0.999f, 0.998f, true}, {0.9375f, 0.9376f, false},
        {1.001f, 1.0f, true},     {2.001f, 2.0f, true},     {0.3f, 0.7f, false},    {1.3f, 1.9f, false},
    };
    for (const SCase& c : cases)
        for (const f32 shift : {-3.0f, 0.0f, 2.0f})
        {
            // The body starts a cell and a bit before its end; the query runs on for two cells.
            const f32 end = (shift + c.bodyEnd) * cell;
            enter(SPhDop18::FromBox({end - 1.3f * cell, -0.5f * cell, 0.2f * cell}, {end, 0.4f * cell, 0.7f * cell}));
            const f32 start = (shift + c.queryStart) * cell;
            const std::vector<SVisit> seen =
                Visit(SPhDop18::FromBox({start, 0.3f * cell, 0.6f * cell}, {start + 2.0f * cell, cell, cell}));
            ASSERT_TRUE(result);
            EXPECT_EQ(seen.size(), c.visited ? 1u : 0u) << "body ending at " << c.bodyEnd << ", query starting at "
                                                        << c.queryStart << " (cells), shift " << shift;
            // Touching from the other side: the query ends where the body starts, or by a sliver into it.
            const std::vector<SVisit> below =
                Visit(SPhDop18::FromBox({start - 2.0f * cell, -cell, 0.0f}, {start, -0.49f * cell, 0.2f * cell}));
            EXPECT_EQ(below.size(), 1u) << "query ending a sliver into the body, from below";
        }

    // Entered reaching 0.3 of a cell; grown to 0.9 through the zone's copy alone, met by a query from 0.8.
    enter(SPhDop18::FromBox({0.1f * cell, 0.1f * cell, 0.1f * cell}, {0.3f * cell, 0.3f * cell, 0.3f * cell}));
    const SPhDop18 query = SPhDop18::FromBox({0.8f * cell, 0.2f * cell, 0.2f * cell}, {3.0f * cell, cell, cell});
    EXPECT_TRUE(Visit(query).empty());
    body->bounds = SPhDop18::FromBox({0.1f * cell, 0.1f * cell, 0.1f * cell}, {0.9f * cell, 0.3f * cell, 0.3f * cell});
    zone->CopyBodyBounds(*body);
    EXPECT_EQ(Visit(query).size(), 1u) << "bounds grown through the copy alone";
    enter(body->bounds);
    EXPECT_EQ(Visit(query).size(), 1u) << "entered again";
    body->bounds = SPhDop18::FromBox({0.1f * cell, 0.1f * cell, 0.1f * cell}, {0.7f * cell, 0.3f * cell, 0.3f * cell});
    zone->CopyBodyBounds(*body);
    EXPECT_TRUE(Visit(query).empty()) << "bounds shrunk through the copy alone";
}

// A body's grid entries may name cells its bounds do not reach: bounds changed through the zone's copy alone, a body
// outside the frame's bounds jobs stepped away from the cells it entered, or a kinematic body entered in every cell
// of its bounds' box, corners its diagonal planes cut off included. A query holding such cells wholly
// still visits only bodies whose bounds meet it: each visit equals the walk's own reference (every simulated body
// listed, at its first appearance, whose bounds meet the query), as bodies are entered again within and across
// cells and moved without their entries.
TEST_F(CZoneVisitTest, CellsWhollyInsideTheQueryStillTestEachBodysBounds)
{
    CPhZone* zone = Zone();
    ASSERT_NE(zone->grids.grids[SPhZoneHashSet::kStatic], nullptr);
    const f32 cell = zone->grids.grids[SPhZoneHashSet::kStatic]->GetCellSize();
    ASSERT_GT(cell, 0.0f);
    const auto boxIn = [&](const CVector3& lo, const CVector3& hi) { return SPhDop18::FromBox(lo * cell, hi * cell); };
    const auto enter = [&](u32 index, const SPhDop18& bounds)
    {
        CPhBody* body = zone->bodies.At(index);
        body->RemoveFromGrid();
        body->bounds = bounds;
        body->EnterGrid();
    };
    const auto copyOnly = [&](u32 index, const SPhDop18& bounds)
    {
        CPhBody* body = zone->bodies.At(index);
        body->bounds = bounds;
        zone->CopyBodyBounds(*body);
    };
    // Spans in cells: from a sliver of one cell to three cells per axis.
    struct SPlace
    {
        CVector3 lo;
        CVector3 hi;
    };
    const SPlace places[] = {
        {{0.2f, 0.1f, 0.3f}, {2.8f, 0.9f, 0.6f}}, {{-1.6f, -0.4f, 0.2f}, {-0.3f, 1.7f, 2.4f}},
        {{1.1f, 1.1f, 1.1f}, {1.3f, 1.2f, 1.9f}}, {{-2.9f, -2.5f, -1.5f}, {0.4f, 0.6f, 1.5f}},
        {{0.5f, -1.5f, -0.5f}, {3.5f, -0.2f, 0.5f}}, {{2.0f, 0.0f, -2.0f}, {3.0f, 1.0f, -1.0f}},
    };
    // The boxes are made apart (their particles never meet in the frames below); their bounds are set by hand.
    std::vector<u32> bodies;
    for (const SPlace& p : places)
    {
        bodies.push_back(Box(3.0f * static_cast<f32>(bodies.size()), 40.0f, 40.0f));
        enter(bodies.back(), boxIn(p.lo, p.hi));
    }
    // A kinematic body enters every cell of its bounds' box: a sphere's, whose x + y plane cuts cells off the
    // corner of its box (cell (2, 1, 0) is entered yet missed, and held whole by a query that misses the sphere).
    const u32 ball = Box(-6.0f, 40.0f, 40.0f);
    zone->bodies.At(ball)->MakeKinematic();
    enter(ball, SPhDop18::FromSphere(CVector3{0.5f, -0.5f, 0.0f} * cell, 1.8f * cell));

    u32 queries = 0;
    u32 met = 0;
    const auto check = [&](const char* when)
    {
        // Query corners on cell faces and inside cells, one to four cells wide: most hold whole cells.
        for (i32 start = -4; start <= 2; ++start)
            for (const f32 offset : {0.0f, 0.5f})
                for (const f32 size : {1.0f, 2.0f, 4.0f})
                {
                    const f32 a = static_cast<f32>(start) + offset;
                    const SPhDop18 query = boxIn({a, a - 1.0f, -2.5f}, {a + size, a - 1.0f + size, 2.5f});
                    const std::vector<u32> expected = WalkReference(query);
                    std::vector<u32> found;
                    for (const SVisit& v : Visit(query))
                        found.push_back(v.body);
                    ASSERT_TRUE(result);
                    ASSERT_EQ(found, expected) << when << ": query from " << a << " (cells), " << size << " wide";
                    ++queries;
                    met += expected.empty() ? 0 : 1;
                }
    };
    check("as entered");
    // Entered again within their cells, and across cells.
    enter(bodies[0], boxIn({0.3f, 0.2f, 0.35f}, {2.7f, 0.8f, 0.55f}));
    enter(bodies[1], boxIn({1.4f, -0.4f, 0.2f}, {2.7f, 1.7f, 2.4f}));
    enter(bodies[2], boxIn({-1.9f, -1.9f, 1.1f}, {-1.7f, -1.8f, 1.9f}));
    check("entered again within and across cells");
    // Through the copy alone: shrunk into the first of the cells the entries name, or moved off them all.
    copyOnly(bodies[0], boxIn({0.3f, 0.2f, 0.35f}, {0.6f, 0.8f, 0.55f}));
    copyOnly(bodies[3], boxIn({-2.9f, -2.5f, -1.5f}, {-2.6f, -2.2f, -1.2f}));
    copyOnly(bodies[4], boxIn({6.5f, 6.5f, 6.5f}, {7.0f, 7.0f, 7.0f}));
    copyOnly(bodies[5], boxIn({2.1f, 0.1f, -1.9f}, {2.2f, 0.2f, -1.8f}));
    check("moved through the copy alone");
    // Grown back over their cells through the copy, then entered where they are.
    copyOnly(bodies[0], boxIn({0.3f, 0.2f, 0.35f}, {2.9f, 0.8f, 0.55f}));
    check("grown through the copy alone");
    for (u32 i = 0; i < bodies.size(); ++i)
        enter(bodies[i], zone->bodies.At(bodies[i])->bounds);
    check("entered where they are");

    // A body outside the frame's bounds jobs, entered by hand, falls away from the cells it entered; its entries
    // stay.
    const u32 faller = Drop({0.5f * cell, 0.5f * cell, 0.5f * cell}, kMeets | CPhBody::kStateParticlesCollide);
    zone->bodies.At(faller)->InsertIntoGrid();
    ASSERT_NE(zone->bodies.At(faller)->gridSlot, CPhBody::kNoGridSlot);
    const f32 startY = Y(faller);
    check("a faller made");
    Frames(24);
    ASSERT_LT(Y(faller), startY - 3.0f * cell) << "fallen three cells or more";
    check("the faller fallen away from its entries");
    EXPECT_GT(met, queries / 3) << "the queries meet bodies";
}

// The zone's packed bounds copy follows the bodies wherever their bounds change (falling, landing, placed by hand,
// a slot given up and made again), and the visits it serves name exactly the bodies that the grid walk finds and
// whose own bounds meet the query.
TEST_F(CZoneVisitTest, VisitsAgreeWithEachBodysOwnBoundsAsBodiesFallMoveAndAreMadeAgain)
{
    Floor();
    std::vector<u32> boxes;
    for (u32 i = 0; i < 6; ++i)
        boxes.push_back(Box(-4.0f + 1.5f * static_cast<f32>(i), 0.5f + 0.7f * static_cast<f32>(i), -0.5f));
    const SPhDop18 queries[] = {SPhDop18::FromBox({-5, -1, -2}, {-1, 1.5f, 2}),
                                SPhDop18::FromBox({-1, 0, -2}, {5, 3, 2}),
                                SPhDop18::FromSphere({0.5f, 2.0f, 0.0f}, 1.5f),
                                SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20})};
    constexpr u32 kAll =
        CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic;
    u32 nonEmpty = 0;
    const auto check = [&](const char* when)
    {
        CPhZone* zone = Zone();
        ASSERT_GE(zone->bodyBoundsCopies.Count(), zone->bodies.GetUsedCount()) << when;
        for (u32 i = 0; i < zone->bodies.GetUsedCount(); ++i)
        {
            const CPhBody* body = zone->bodies.At(i);
            if (body->self.index != kPhNoIndex && !body->IsClustered())
            {
                EXPECT_EQ(std::memcmp(&zone->bodyBoundsCopies[i], &body->bounds, sizeof(SPhDop18)), 0)
                    << when << ": body " << i;
            }
        }
        for (const SPhDop18& query : queries)
        {
            std::vector<u32> expected;
            ASSERT_EQ(zone->QueryBoxCollect(query, kAll,
                                            [&](const SPhGridCellKey&, u16 index, u16 part)
                                            {
                                                const CPhBody* body = zone->bodies.At(index);
                                                if (body->IsSimulated() &&
                                                    SPhDop18::Overlaps(body->GetBounds(part), query))
                                                    expected.push_back(index);
                                            }),
                      kOk);
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            std::vector<u32> found;
            for (const SVisit& v : Visit(query))
                found.push_back(v.body);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected) << when;
            nonEmpty += expected.empty() ? 0 : 1;
        }
    };
    check("before the first step");
    for (u32 frame = 0; frame < 40; ++frame)
    {
        Frames(1, kStepUs);
        if (frame % 8 == 0)
            check("while falling and landing");
    }
    // Moved by hand, then stepped.
    CPhBody* moved = Zone()->bodies.At(boxes[2]);
    SPhPlacement place;
    place.transform.translation = {3.5f, 2.0f, 0.0f};
    moved->Place(&desc, place, false);
    check("after a placement");
    Frames(2, kStepUs);
    check("after stepping the placed box");
    // A slot given up and made again takes a fresh copy.
    Zone()->RemoveItem(EPhItemKind::Body, boxes[4]);
    Frames(1, kStepUs);
    check("after a removal");
    boxes[4] = Box(-2.0f, 1.0f, 0.5f);
    check("after making a box again");
    Frames(3, kStepUs);
    check("after stepping the new box");
    EXPECT_GT(nonEmpty, 20u) << "the queries meet bodies";
}

// Visits of one zone through buffers of their own may run at once (the server's collectables visit from several
// workers): every visit of either thread finds every box, each once.
TEST_F(CZoneVisitTest, VisitsThroughBuffersOfTheirOwnMayRunAtOnce)
{
    std::vector<u32> boxes;
    for (int i = 0; i < 6; ++i)
        boxes.push_back(GridBox({-6.0f + 2.0f * static_cast<float>(i), 0.0f, 0.5f * static_cast<float>(i)}));
    std::sort(boxes.begin(), boxes.end());
    const SPhDop18 all = SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20});
    const auto visitMany = [&](SPhBodyVisitBuffers* own, u32 rounds)
    {
        std::vector<std::vector<u32>> results;
        for (u32 round = 0; round < rounds; ++round)
        {
            std::vector<SVisit> seen;
            if (!Zone()->VisitBodiesInBox(all, CPhZone::kQueryDynamic | CPhZone::kQuerySleeping, 0, 0, own,
                                          &RecordVisit, &seen))
                seen.clear();
            std::vector<u32> found;
            for (const SVisit& v : seen)
                found.push_back(v.body);
            std::sort(found.begin(), found.end());
            results.push_back(found);
        }
        return results;
    };
    // Each set of buffers is grown by a first visit here (a steady visit allocates nothing, and the other thread
    // has no allocator of its own).
    SPhBodyVisitBuffers myBuffers;
    SPhBodyVisitBuffers theirBuffers;
    ASSERT_EQ(visitMany(&myBuffers, 1)[0], boxes);
    ASSERT_EQ(visitMany(&theirBuffers, 1)[0], boxes);
    std::vector<std::vector<u32>> theirs;
    std::thread other([&] { theirs = visitMany(&theirBuffers, 200); });
    const std::vector<std::vector<u32>> mine = visitMany(&myBuffers, 200);
    other.join();
    ASSERT_EQ(mine.size(), 200u);
    ASSERT_EQ(theirs.size(), 200u);
    for (u32 i = 0; i < 200; ++i)
    {
        EXPECT_EQ(mine[i], boxes) << "visit " << i << " of this thread";
        EXPECT_EQ(theirs[i], boxes) << "visit " << i << " of the other thread";
    }
}
} // namespace
} // namespace NZyrEngine
