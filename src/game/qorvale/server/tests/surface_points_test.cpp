// Random surface points: only fixed platform bodies of the named type that the probe may meet count, only
// triangles within the slope limit, areas weigh the pick, and the point sits just above its triangle.
#include "game/qorvale/server/rules/surface_points.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
using STriangle = std::array<CVector3, 3>;

bool IsOrigin(const CVector3& p)
{
    return p.x == 0.0f && p.y == 0.0f && p.z == 0.0f;
}

// Upward (+y) triangles on y = 0 of areas 1 and 3, a wall facing -z, one tilted 45 degrees and one facing down.
const STriangle kUpSmall = {{{0, 0, 0}, {0, 0, 2}, {1, 0, 0}}};
const STriangle kUpLarge = {{{10, 0, 0}, {10, 0, 2}, {13, 0, 0}}};
const STriangle kWall = {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}};
const STriangle kTilted = {{{0, 0, 0}, {0, 0, 1}, {1, 1, 0}}};
const STriangle kDown = {{{0, 0, 0}, {1, 0, 0}, {0, 0, 2}}};

constexpr u32 kAllFilters = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                            CPhZone::kFilterAcceptsOrdinary | CPhZone::kFilterAcceptsKinematic;

class CSurfacePointTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        server->GetZone()->gravity = {0.0f, -9.8f, 0.0f};
        probe = PhGetBody(m_cubes.Make(server->GetZone(), {0.0f, 5.0f, 0.0f}, true));
        ASSERT_NE(probe, nullptr);
        probe->params.stateFlags |= kAllFilters;
        probe->collisionCategory = 1u << 2;
        probe->collisionMask = ~0u;
    }

    // A body of the given triangles (each with its own three particles), fixed unless told, of category bits.
    CPhBody* MakeSurface(const std::vector<STriangle>& triangles, u32 category = 1u << 0, bool fixed = true)
    {
        STestMesh& mesh = m_meshes.emplace_back();
        for (const STriangle& t : triangles)
        {
            const u32 first = static_cast<u32>(mesh.rest.size());
            for (const CVector3& p : t)
                mesh.rest.push_back(p);
            SPhMeshTriangle tri = {};
            tri.vertex[0] = first;
            tri.vertex[1] = first + 1;
            tri.vertex[2] = first + 2;
            tri.edge[0] = tri.edge[1] = tri.edge[2] = 0xFFFFFFFFu;
            mesh.triangles.push_back(tri);
        }
        mesh.Finish(0);
        SPhBodyDescriptor& desc = m_descs.emplace_back();
        desc.params.meshDescriptor = &mesh.desc;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.stateFlags = kAllFilters | (fixed ? CPhBody::kStateFixed : 0u);
        CPhZone* zone = server->GetZone();
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(&desc), kOk);
        body->Place(&desc, SPhPlacement{}, false);
        body->Activate(true);
        body = zone->bodies.At(index);
        body->collisionCategory = category;
        body->collisionMask = ~0u;
        return body;
    }
    // Makes body the platform entity (more bodies are added to it with AddToPlatform).
    SQorEntity* MakePlatform(CPhBody* body)
    {
        SQorEntity* entity = AddBodyEntity(server, body->self);
        server->platformEntityId = entity->id;
        return entity;
    }
    static CSymbol64 Sym(const char* text) { return CSymbol64(CSymbol64::HashString(text)); }

    CPhBody* probe = nullptr;
    CCubeMaker m_cubes;
    std::deque<STestMesh> m_meshes;
    std::deque<SPhBodyDescriptor> m_descs;
};

TEST_F(CSurfacePointTest, WeightCountsTrianglesWithinTheSlopeLimit)
{
    const CVector3 up = {0.0f, 1.0f, 0.0f};
    struct SCase
    {
        STriangle triangle;
        f32 degrees;
        f32 weight;
    };
    const SCase cases[] = {
        {kUpSmall, 0.0f, 2.0f},                 // exactly up passes an angle of 0
        {kTilted, 0.0f, 0.0f},                  // anything else does not
        {kTilted, 30.0f, 0.0f},                 // 45 degrees is steeper than 30
        {kTilted, 60.0f, std::sqrt(2.0f)},      // and within 60
        {kWall, 89.0f, 0.0f},                   // a wall is steeper than 89
        {kWall, 90.0f, 1.0f},                   // 90 accepts walls
        {kDown, 90.0f, 0.0f},                   // but never a face turned down
        {kDown, 180.0f, 2.0f},                  // unless the limit takes in everything
    };
    for (const SCase& c : cases)
    {
        const CPhBody* body = MakeSurface({c.triangle});
        EXPECT_NEAR(UpwardSurfaceWeight(body, up, std::cos(c.degrees * 0.017453292f)), c.weight, 1e-5f)
            << c.degrees;
    }
}

TEST_F(CSurfacePointTest, WallsOnlyOrNoPlatformGiveTheOrigin)
{
    EXPECT_TRUE(IsOrigin(server->PickSurfacePoint(probe, "Ground", 45.0f)));
    MakePlatform(MakeSurface({kWall, kDown}));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(IsOrigin(server->PickSurfacePoint(probe, "Ground", 45.0f)));
    // The same walls count once the limit reaches them.
    EXPECT_FALSE(IsOrigin(server->PickSurfacePoint(probe, "Ground", 90.0f)));
}

TEST_F(CSurfacePointTest, AreasWeighThePickAndThePointLiesJustAboveItsTriangle)
{
    MakePlatform(MakeSurface({kUpSmall, kWall, kUpLarge}));
    CRandom random(7);
    ASSERT_TRUE(SetThreadRandom(&random));
    constexpr int kPicks = 4000;
    int small = 0;
    int large = 0;
    for (int i = 0; i < kPicks; ++i)
    {
        const CVector3 p = server->PickSurfacePoint(probe, "Ground", 45.0f);
        EXPECT_NEAR(p.y, kSurfaceLift, 1e-6f);
        if (p.x >= 0.0f && p.x <= 1.0f && p.z >= 0.0f && p.z <= 2.0f * (1.0f - p.x) + 1e-5f)
            ++small;
        else if (p.x >= 10.0f && p.x <= 13.0f && p.z >= 0.0f && p.z <= 2.0f * (1.0f - (p.x - 10.0f) / 3.0f) + 1e-5f)
            ++large;
        else
            ADD_FAILURE() << "point outside both triangles: " << p.x << " " << p.y << " " << p.z;
    }
    SetThreadRandom(nullptr);
    EXPECT_EQ(small + large, kPicks);
    // Expected 1000 : 3000; six standard deviations (about 27 each) either side.
    EXPECT_GT(small, 840);
    EXPECT_LT(small, 1160);
}

TEST_F(CSurfacePointTest, OnlyFixedBodiesOfTheTypeThatTheProbeMeetsCount)
{
    SQorEntity* platform = MakePlatform(MakeSurface({kUpSmall}, 1u << 1)); // "Character", not "Ground"
    platform->bodySet->bodies.Add(MakeSurface({kUpSmall}, 1u << 0, false)->self); // Ground, but not fixed
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(IsOrigin(server->PickSurfacePoint(probe, "Ground", 45.0f)));
    // A fixed Ground body the probe's filter keeps apart does not count either.
    CPhBody* ground = MakeSurface({kUpLarge}, 1u << 0);
    platform->bodySet->bodies.Add(ground->self);
    probe->collisionMask = ~(1u << 0);
    EXPECT_TRUE(IsOrigin(server->PickSurfacePoint(probe, "Ground", 45.0f)));
    probe->collisionMask = ~0u;
    const CVector3 p = server->PickSurfacePoint(probe, "Ground", 45.0f);
    EXPECT_GE(p.x, 10.0f);
    EXPECT_LE(p.x, 13.0f);
    // The type's own name picks the other body.
    EXPECT_LE(server->PickSurfacePoint(probe, "Character", 45.0f).x, 1.0f);
}

TEST_F(CSurfacePointTest, UpFollowsGravity)
{
    // Gravity along +y: the face turned down is the one that faces up.
    server->GetZone()->gravity = {0.0f, 9.8f, 0.0f};
    MakePlatform(MakeSurface({kUpSmall, kDown}));
    const CVector3 p = server->PickSurfacePoint(probe, "Ground", 10.0f);
    EXPECT_NEAR(p.y, -kSurfaceLift, 1e-6f);
    // Without gravity up is +y.
    server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
    EXPECT_NEAR(server->PickSurfacePoint(probe, "Ground", 10.0f).y, kSurfaceLift, 1e-6f);
}
} // namespace
