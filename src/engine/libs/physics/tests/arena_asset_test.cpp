// The test level and player assets, written by the physics writer, load through the resource reader as
// collision meshes and collide: the player ball comes to rest on the arena floor and stays inside its walls.
#include "physics/resource_data.h"
#include "physics/tests/zone_scene_test_support.h"

#include "io/mem_stream.h"
#include "tools/physics_writer/arena_assets.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace NZyrEngine
{
namespace
{
namespace W = NPhysicsWriter;

// An asset image that stays alive and writable, read into a resource set.
struct SLoadedAsset
{
    explicit SLoadedAsset(const W::SAsset& asset) : image(W::WriteAsset(asset))
    {
        stream.Bind(image.data(), image.size(), true);
        code = set.Read(&stream);
    }
    const SPhMeshDesc& Mesh() const { return *set.bodies[0].params.meshDescriptor; }

    std::string image;
    CMemStream stream;
    SPhResourceData set;
    ErrCode code = kOk;
};

CVector3 At(const SPhMeshDesc& m, u32 p)
{
    return m.restPositions.data[p];
}

// The outward normal of triangle t, (b - a) x (c - a).
CVector3 Normal(const SPhMeshDesc& m, u32 t)
{
    const u32* v = m.triangles.data[t].vertex;
    return Cross(At(m, v[1]) - At(m, v[0]), At(m, v[2]) - At(m, v[0]));
}

// Every triangle's sides name edges with the side's ends, every edge names triangles that hold both its ends
// (the second only when some other triangle shares the side), and the owner maps name triangles that hold the
// particle or the edge. Returns the number of border edges.
u32 CheckConnectivity(const SPhMeshDesc& m)
{
    u32 border = 0;
    auto holds = [&](u32 t, u32 p)
    { return std::count(m.triangles.data[t].vertex, m.triangles.data[t].vertex + 3, p) == 1; };
    for (u32 t = 0; t < m.triangles.count; ++t)
        for (u32 k = 0; k < 3; ++k)
        {
            const SPhMeshTriangle& tri = m.triangles.data[t];
            EXPECT_LT(tri.edge[k], m.edges.count);
            const SPhMeshEdge& e = m.edges.data[tri.edge[k]];
            const u32 a = tri.vertex[k], b = tri.vertex[(k + 1) % 3];
            EXPECT_TRUE((e.particle[0] == a && e.particle[1] == b) || (e.particle[0] == b && e.particle[1] == a))
                << "triangle " << t << " side " << k;
            EXPECT_TRUE(e.triangle[0] == t || e.triangle[1] == t) << "triangle " << t << " side " << k;
        }
    for (u32 i = 0; i < m.edges.count; ++i)
    {
        const SPhMeshEdge& e = m.edges.data[i];
        EXPECT_TRUE(holds(e.triangle[0], e.particle[0]) && holds(e.triangle[0], e.particle[1])) << "edge " << i;
        if (e.triangle[1] == SPhMeshEdge::kNoTriangle)
            ++border;
        else
        {
            EXPECT_NE(e.triangle[0], e.triangle[1]) << "edge " << i;
            EXPECT_TRUE(holds(e.triangle[1], e.particle[0]) && holds(e.triangle[1], e.particle[1])) << "edge " << i;
        }
        EXPECT_LT(i, m.edgeIndexTable.count);
        EXPECT_TRUE(i < m.edgeIndexTable.count &&
                    (m.edgeIndexTable.data[i] == e.triangle[0] || m.edgeIndexTable.data[i] == e.triangle[1]));
    }
    EXPECT_EQ(m.particleIndexTable.count, m.restPositions.count);
    for (u32 p = 0; p < m.particleIndexTable.count; ++p)
        EXPECT_TRUE(holds(m.particleIndexTable.data[p], p)) << "particle " << p;
    return border;
}

TEST(ArenaAssets, TheArenaIsAFixedWalledFloorFacingInward)
{
    const SLoadedAsset arena(W::ArenaAsset());
    ASSERT_EQ(arena.code, kOk);
    ASSERT_EQ(arena.set.bodies.Count(), 1u);
    EXPECT_NE(arena.set.bodies[0].params.stateFlags & CPhBody::kStateFixed, 0u);
    const SPhMeshDesc& m = arena.Mesh();
    // 8 corners, 2 floor and 8 wall triangles; 5 floor edges (the walls' bottoms among them), 4 upright, 4 diagonal
    // and 4 top ones.
    EXPECT_EQ(m.restPositions.count, 8u);
    EXPECT_EQ(m.triangles.count, 10u);
    EXPECT_EQ(m.edges.count, 17u);
    EXPECT_EQ(m.collisionParticleCount, 8u);
    EXPECT_EQ(m.collisionTriangleCount, 10u);
    EXPECT_EQ(m.collisionEdgeCount, 17u);
    EXPECT_FALSE(m.IsClosedSurface());
    // Only the walls' tops are border edges.
    EXPECT_EQ(CheckConnectivity(m), 4u);
    // Every triangle faces the middle of the arena at half the wall height.
    const CVector3 inside = {0.0f, 0.5f * W::kArenaWallHeight, 0.0f};
    for (u32 t = 0; t < m.triangles.count; ++t)
        EXPECT_GT(Dot(Normal(m, t), inside - At(m, m.triangles.data[t].vertex[0])), 0.0f) << "triangle " << t;
    // The fitting shape is the rest shape about the centroid; the extent reaches the farthest corner.
    const f32 half = 0.5f * W::kArenaWidth;
    EXPECT_NEAR(m.centreOfMassOffset.y, 0.5f * W::kArenaWallHeight, 1e-6f);
    EXPECT_NEAR(m.restExtent, std::sqrt(2.0f * half * half + 0.25f), 1e-5f);
    for (u32 p = 0; p < m.restPositions.count; ++p)
    {
        EXPECT_NEAR(Length(m.fittingRestPositions.data[p] + m.centreOfMassOffset - At(m, p)), 0.0f, 1e-6f);
        EXPECT_NEAR(Length(m.restAboutCentre.data[p] - m.fittingRestPositions.data[p]), 0.0f, 0.0f);
    }
}

TEST(ArenaAssets, ThePlayerIsAClosedBallOfItsRadiusFacingOutward)
{
    const SLoadedAsset player(W::PlayerAsset());
    ASSERT_EQ(player.code, kOk);
    const SPhMeshDesc& m = player.Mesh();
    EXPECT_EQ(m.restPositions.count, 42u);
    EXPECT_EQ(m.triangles.count, 80u);
    EXPECT_EQ(m.edges.count, 120u);
    EXPECT_TRUE(m.IsClosedSurface());
    EXPECT_EQ(CheckConnectivity(m), 0u);
    EXPECT_NEAR(Length(m.centreOfMassOffset), 0.0f, 1e-6f);
    EXPECT_NEAR(m.restExtent, W::kPlayerRadius, 1e-6f);
    for (u32 p = 0; p < m.restPositions.count; ++p)
        EXPECT_NEAR(Length(At(m, p)), W::kPlayerRadius, 1e-6f);
    for (u32 t = 0; t < m.triangles.count; ++t)
        EXPECT_GT(Dot(Normal(m, t), At(m, m.triangles.data[t].vertex[0])), 0.0f) << "triangle " << t;
}

// The arena fixed at the origin and the player dropped into it, both made from their loaded descriptors.
class CArenaSceneTest : public CZoneSceneTest
{
protected:
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ASSERT_EQ(arena.code, kOk);
        ASSERT_EQ(player.code, kOk);
    }
    u32 Arena()
    {
        const SPhBodyDescriptor& d = arena.set.bodies[0];
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&d), kOk);
        body->Place(&d, SPhPlacement(), false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return index;
    }
    u32 Player(const CVector3& at)
    {
        const SPhBodyDescriptor& d = player.set.bodies[0];
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&d), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&d, place, false);
        body->Activate(false);
        // Contacts move the ball as a whole; the asset's whole-body shape set keeps its shape.
        EXPECT_TRUE(body->IsShapeSet1Enabled());
        body->rigidityBlend = 1.0f;
        return index;
    }
    CVector3 Centre(u32 index) { return Zone()->bodies.At(index)->centre; }

    SLoadedAsset arena{W::ArenaAsset()};
    SLoadedAsset player{W::PlayerAsset()};
};

TEST_F(CArenaSceneTest, APlayerDroppedIntoTheArenaComesToRestOnTheFloor)
{
    Arena();
    const u32 ball = Player({1.0f, 2.0f, -1.5f});
    f32 deepest = 0.0f;
    u32 asleepAt = 0;
    for (u32 step = 1; step <= 300 && asleepAt == 0; ++step)
    {
        Frames(1, kStepUs);
        deepest = std::min(deepest, Lowest(ball));
        if (Zone()->bodies.At(ball)->sleepStamp != 0)
            asleepAt = step;
    }
    EXPECT_GT(deepest, -0.02f);
    EXPECT_NE(asleepAt, 0u);
    EXPECT_LT(Lowest(ball), 0.02f);
    EXPECT_NEAR(Centre(ball).y, W::kPlayerRadius, 0.03f);
    EXPECT_NEAR(Centre(ball).x, 1.0f, 0.25f);
    EXPECT_NEAR(Centre(ball).z, -1.5f, 0.25f);
}

TEST_F(CArenaSceneTest, APlayerRollingIntoAWallStaysInsideTheArena)
{
    Arena();
    const u32 ball = Player({4.0f, W::kPlayerRadius + 0.05f, 0.0f});
    Zone()->bodies.At(ball)->AddLinearVelocity({8.0f, 0.0f, 0.0f}, true);
    const f32 wall = 0.5f * W::kArenaWidth;
    f32 farthest = -wall;
    for (u32 step = 0; step < 120; ++step)
    {
        Frames(1, kStepUs);
        for (const CVector3& p : Zone()->bodies.At(ball)->positions)
            farthest = std::max(farthest, p.x);
    }
    // It reached the wall, did not pass it, and is still on the floor.
    EXPECT_GT(farthest, wall - 0.05f);
    EXPECT_LT(farthest, wall + 0.02f);
    EXPECT_LT(Centre(ball).x, wall);
    EXPECT_NEAR(Centre(ball).y, W::kPlayerRadius, 0.05f);
}
} // namespace
} // namespace NZyrEngine
