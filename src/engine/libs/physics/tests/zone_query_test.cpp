// Segment casts against a zone's bodies and regions.
#include "physics/ph_zone_query.h"
#include "physics/region_event.h"
#include "physics/tests/zone_scene_test_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

using CZoneQueryTest = CZoneSceneTest;

TEST_F(CZoneQueryTest, AMissGivesOneAndAnEmptyZoneInfinity)
{
    SPhZoneQuery empty({0.5f, 5, 0.5f}, {0.5f, -5, 0.5f});
    Zone()->RayCast(&empty);
    EXPECT_EQ(empty.t, kInf);
    EXPECT_EQ(empty.hitBody, SPhZoneQuery::kNoBody);
    Floor();
    SPhZoneQuery miss({20, 5, 0}, {20, -5, 0});
    Zone()->RayCast(&miss);
    EXPECT_EQ(miss.t, 1.0f);
    EXPECT_EQ(miss.hitBody, SPhZoneQuery::kNoBody);
    // A segment with a non-finite end is a miss without a walk.
    SPhZoneQuery broken({0.5f, 5, 0.5f}, {std::nanf(""), -5, kInf});
    Zone()->RayCast(&broken);
    EXPECT_EQ(broken.t, 1.0f);
    EXPECT_EQ(broken.hitBody, SPhZoneQuery::kNoBody);
}

TEST_F(CZoneQueryTest, AHitOnACellBorderIsFoundWithItsTriangleWeights)
{
    // The floor lies on the border y = 0 of the unit cells.
    const u32 floor = Floor();
    SPhZoneQuery query({0.5f, 3, -0.25f}, {0.5f, -1, -0.25f});
    Zone()->RayCast(&query);
    ASSERT_EQ(query.hitBody, floor);
    EXPECT_NEAR(query.t, 0.75f, 1e-6f);
    EXPECT_NEAR(query.point.y, 0.0f, 1e-6f);
    EXPECT_NEAR(query.normal.y, 1.0f, 1e-6f);
    EXPECT_EQ(query.feature.kind, SPhFeatureRef::kKindTriangle);
    // The weights rebuild the point from the triangle's corners.
    const CPhBody* body = Zone()->bodies.At(floor);
    const u32* v = floorMesh.triangles[query.feature.index].vertex;
    const CVector3 rebuilt = body->positions[v[0]] * query.feature.t + body->positions[v[1]] * query.feature.w1 +
                             body->positions[v[2]] * query.feature.w2;
    EXPECT_NEAR(rebuilt.x, 0.5f, 1e-5f);
    EXPECT_NEAR(rebuilt.z, -0.25f, 1e-5f);
}

TEST_F(CZoneQueryTest, TheNearerOfTwoBodiesAlongTheSegmentWins)
{
    const u32 low = Floor(-2.5f);
    const u32 high = Floor(1.5f);
    // Either direction: the first floor met is the hit.
    SPhZoneQuery down({0.3f, 4, 0.3f}, {0.3f, -4, 0.3f});
    Zone()->RayCast(&down);
    EXPECT_EQ(down.hitBody, high);
    EXPECT_NEAR(down.point.y, 1.5f, 1e-5f);
    SPhZoneQuery up({0.3f, -4, 0.3f}, {0.3f, 4, 0.3f});
    Zone()->RayCast(&up);
    EXPECT_EQ(up.hitBody, low);
    EXPECT_NEAR(up.point.y, -2.5f, 1e-5f);
    EXPECT_LT(up.normal.y, 0.0f);
}

TEST_F(CZoneQueryTest, FixedBodiesOutsideACompoundNeedTheFixedFlag)
{
    const u32 floor = Floor();
    SPhZoneQuery without({0.5f, 3, 0.5f}, {0.5f, -3, 0.5f});
    without.flags = SPhZoneQuery::kDefaultFlags & ~SPhZoneQuery::kFlagFixedBodies;
    Zone()->RayCast(&without);
    EXPECT_EQ(without.hitBody, SPhZoneQuery::kNoBody);
    SPhZoneQuery with({0.5f, 3, 0.5f}, {0.5f, -3, 0.5f});
    Zone()->RayCast(&with);
    EXPECT_EQ(with.hitBody, floor);
}

TEST_F(CZoneQueryTest, AKinematicSphereBodyReportsItsParticleCentre)
{
    SPhKinematicDesc kinematic = {};
    kinematic.particleRadius = 0.25f;
    const SPhItemHandle h = MakeBody(cube, CPhBody::kStateKinematic, {10, 0, 0}, &kinematic);
    CPhBody* body = Body(h);
    ASSERT_TRUE(body->IsKinematicWithRadius());
    // Particle 3 of the unit cube is (1, 1, 0): offset (11, 1, 0). The segment passes 0.1 from it.
    SPhZoneQuery query({11.1f, 5, 0}, {11.1f, 0.5f, 0});
    Zone()->RayCastBody(&query, h.index);
    ASSERT_EQ(query.hitBody, h.index);
    EXPECT_EQ(query.feature.kind, SPhFeatureRef::kKindParticle);
    EXPECT_EQ(query.feature.index, 3u);
    const CVector3 centre = body->positions[query.feature.index];
    EXPECT_EQ(query.point.x, centre.x);
    EXPECT_EQ(query.point.y, centre.y);
    const CVector3 back = query.start - centre;
    EXPECT_NEAR(Dot(query.normal, back), Length(back), 1e-5f);
}

TEST_F(CZoneQueryTest, ACastPastManyBodiesStillFindsTheFarOne)
{
    // A row of a hundred boxes the segment runs beside (through their cells, missing every one) before it meets
    // the last box: the cast meets more bodies than it keeps in its short list of met bodies.
    for (u32 i = 0; i < 100; ++i)
        Box(2.0f * f32(i), 0.0f, 0.0f);
    const u32 target = Box(199.5f, 0.0f, 1.0f);
    // One short frame puts the boxes in the grids (they fall a few thousandths meanwhile).
    Frames(1, 16667);
    f32 x0 = kInf;
    for (const CVector3& p : Zone()->bodies.At(target)->positions)
        x0 = std::min(x0, p.x);
    SPhZoneQuery query({-1.0f, 0.5f, 1.25f}, {201.0f, 0.5f, 1.25f});
    Zone()->RayCast(&query);
    ASSERT_EQ(query.hitBody, target);
    EXPECT_NEAR(query.point.x, x0, 1e-3f);
    EXPECT_NEAR(query.t, (x0 + 1.0f) / 202.0f, 1e-5f);
}

TEST_F(CZoneQueryTest, TheRegionCastReturnsTheNearestRegion)
{
    CPhRegionEvent* far = Zone()->regionEvents.At(Zone()->CreateRegionEvent());
    far->AddSphere({0, 0, 8}, 1.0f);
    ASSERT_EQ(far->UpdateShape(), kOk);
    const SPhItemHandle farHandle = far->self;
    CPhRegionEvent* near = Zone()->regionEvents.At(Zone()->CreateRegionEvent());
    near->AddSphere({0, 0, 3}, 1.0f);
    ASSERT_EQ(near->UpdateShape(), kOk);
    const SPhItemHandle nearHandle = near->self;
    f32 t = 0.0f;
    CPhRegionEvent* hit = Zone()->RayCastRegions({0, 0, 0}, {0, 0, 10}, &t);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->self.index, nearHandle.index);
    EXPECT_NEAR(t, 0.2f, 1e-5f);
    hit = Zone()->RayCastRegions({0, 0, 10}, {0, 0, 0}, &t);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->self.index, farHandle.index);
    EXPECT_EQ(Zone()->RayCastRegions({5, 0, 0}, {5, 0, 10}, &t), nullptr);
    EXPECT_EQ(t, kInf);
}
} // namespace
} // namespace NZyrEngine
