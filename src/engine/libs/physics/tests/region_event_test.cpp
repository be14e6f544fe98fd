#include "physics/region_event.h"

#include "physics/event_records.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/spatial_hash.h"
#include "physics/sweep_tests.h"

#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Counts the region events delivered under one key.
struct SCounter
{
    int calls = 0;
    SPhRegionEventRecord last;
    static int Call(void** context, const void* payload)
    {
        SCounter* self = static_cast<SCounter*>(*context);
        ++self->calls;
        std::memcpy(&self->last, payload, sizeof(self->last));
        return 0;
    }
};

class CRegionEventTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        ASSERT_EQ(Zone()->Init(4.0f, 2.0f, GetCurrentAllocator()), kOk);
        GetOrCreateEventDatabase<SPhRegionEventRecord>(world);
    }
    void TearDown() override
    {
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    CPhRegionEvent* Region(const SPhItemHandle& h) { return PhGetRegionEvent(h); }

    // A region with tag 0xabc; its handle.
    SPhItemHandle MakeRegion()
    {
        CPhRegionEvent* r = Zone()->regionEvents.At(Zone()->CreateRegionEvent());
        r->tag = CSymbol64(0xabcull);
        return r->self;
    }
    // A body whose centre is at p, tested by its centre (flag word A bits 0-1 clear); its handle.
    SPhItemHandle MakeBody(const CVector3& p)
    {
        CPhBody* b = Zone()->bodies.At(Zone()->CreateBody());
        b->params.stateFlags &= ~3u;
        b->centre = p;
        return b->self;
    }
    void Listen(const SPhItemHandle& region, const char* word, SCounter* counter)
    {
        char key[128];
        std::snprintf(key, sizeof(key), "region|abc|%u|%u|%u|%s", region.index, region.serial, region.zone, word);
        i64 index = -1;
        ASSERT_EQ(SubscribePhysicsEvent(world, SPhRegionEventRecord::kTypeSymbol, CSymbol64(CSymbol64::HashString(key)),
                                        {counter, &SCounter::Call}, &index),
                  kOk);
    }
    // One detection pass of region over bodies, then its membership update and the delivery of recorded events.
    void Pass(const SPhItemHandle& region, std::initializer_list<SPhItemHandle> bodies)
    {
        for (const SPhItemHandle& b : bodies)
            Region(region)->Offer(*PhGetBody(b));
        Region(region)->UpdateMembership();
        world->RunAfterStepCallbacks();
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
};

TEST_F(CRegionEventTest, CentresOnASphereSurfaceOrABoxFaceAreOutside)
{
    const SPhItemHandle h = MakeRegion();
    CPhRegionEvent* r = Region(h);
    r->transform.translation = {10, 0, 0};
    r->AddSphere({0, 0, 0}, 1.0f);
    // A box of half extents (1, 2, 3) at 20, and the same box turned a quarter about z at 40 (x extent 2, y 1).
    r->AddBox({10, 0, 0}, {0, 0, 0, 1}, {1, 2, 3});
    const f32 s = std::sqrt(0.5f);
    r->AddBox({30, 0, 0}, {0, 0, s, s}, {1, 2, 3});
    ASSERT_EQ(r->UpdateShape(), kOk);
    struct SCase
    {
        CVector3 p;
        bool inside;
    };
    const SCase cases[] = {
        {{10.5f, 0, 0}, true},  {{11.0f, 0, 0}, false}, {{10, 0.999f, 0}, true}, {{20.99f, 0, 0}, true},
        {{21.0f, 0, 0}, false}, {{20, 2.0f, 0}, false}, {{20, 0, -3.0f}, false}, {{20, 1.9f, 2.9f}, true},
        {{41.5f, 0, 0}, true},  {{40, 1.5f, 0}, false}, {{40, 0.5f, 0}, true},
    };
    for (const SCase& c : cases)
    {
        const SPhItemHandle b = MakeBody(c.p);
        EXPECT_EQ(Region(h)->Overlaps(*PhGetBody(b)), c.inside) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

TEST_F(CRegionEventTest, MasksAdmitByTheCategoryRuleBothWays)
{
    struct SCase
    {
        i32 regionMask;
        u32 regionCategories;
        u32 bodyCategory;
        u32 bodyMask;
        bool admitted;
    };
    const SCase cases[] = {
        {0, 0, 0, 0, true},                               // zero masks admit every body
        {static_cast<i32>(0x80000004u), 0, 0x4, 0, true}, // only the listed category
        {static_cast<i32>(0x80000004u), 0, 0x2, 0, false},
        {0x4, 0, 0x4, 0, false},   // the listed category excluded
        {0, 0x8, 0x1, 0x8, false}, // the body's mask excludes the region's category
        {0, 0x8, 0x1, 0x80000008u, true},
    };
    for (const SCase& c : cases)
    {
        const SPhItemHandle h = MakeRegion();
        Region(h)->AddSphere({0, 0, 0}, 5.0f);
        ASSERT_EQ(Region(h)->UpdateShape(), kOk);
        Region(h)->mask = c.regionMask;
        Region(h)->categoryBits = c.regionCategories;
        const SPhItemHandle b = MakeBody({0, 0, 0});
        PhGetBody(b)->collisionCategory = c.bodyCategory;
        PhGetBody(b)->collisionMask = c.bodyMask;
        Region(h)->Offer(*PhGetBody(b));
        EXPECT_EQ(Region(h)->found.Count(), c.admitted ? 1u : 0u) << c.regionMask << " " << c.bodyCategory;
    }
}

TEST_F(CRegionEventTest, MembershipRaisesEnterAndExitAndSleepersStayInside)
{
    const SPhItemHandle h = MakeRegion();
    Region(h)->AddSphere({0, 0, 0}, 2.0f);
    ASSERT_EQ(Region(h)->UpdateShape(), kOk);
    SCounter enter, exit;
    Listen(h, "enter", &enter);
    Listen(h, "exit", &exit);
    const SPhItemHandle a = MakeBody({0, 0, 0});
    const SPhItemHandle b = MakeBody({1, 0, 0});
    // Offered twice in a row, a body is found once.
    Region(h)->Offer(*PhGetBody(a));
    Region(h)->Offer(*PhGetBody(a));
    EXPECT_EQ(Region(h)->found.Count(), 1u);
    Pass(h, {b});
    EXPECT_EQ(enter.calls, 2);
    EXPECT_TRUE(enter.last.item.IsSameItem(b));
    EXPECT_EQ(Region(h)->inside.Count(), 2u);
    // Still found: no event. Asleep and not found: stays inside without "exit".
    PhGetBody(b)->sleepStamp = 1;
    Pass(h, {a});
    EXPECT_EQ(enter.calls, 2);
    EXPECT_EQ(exit.calls, 0);
    EXPECT_EQ(Region(h)->inside.Count(), 2u);
    // Awake again and not found: "exit".
    PhGetBody(b)->sleepStamp = 0;
    Pass(h, {a});
    EXPECT_EQ(exit.calls, 1);
    EXPECT_TRUE(exit.last.item.IsSameItem(b));
    // A body that no longer resolves leaves at the next update.
    Zone()->RemoveItemNow(EPhItemKind::Body, a.index);
    Pass(h, {});
    EXPECT_EQ(exit.calls, 2);
    EXPECT_TRUE(Region(h)->inside.IsEmpty());
}

TEST_F(CRegionEventTest, RemovalRaisesExitAndDestructionLeavesTheGrid)
{
    const SPhItemHandle h = MakeRegion();
    Region(h)->AddSphere({0, 0, 0}, 2.0f);
    Region(h)->AddBox({9, 0, 0}, {0, 0, 0, 1}, {1, 1, 1});
    ASSERT_EQ(Region(h)->UpdateShape(), kOk);
    const CPhSpatialHash* grid = Zone()->grids.grids[SPhZoneHashSet::kRegions];
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->GetItemCount(), 1u);
    EXPECT_GT(grid->GetCellCount(), 0u);
    SCounter exit;
    Listen(h, "exit", &exit);
    const SPhItemHandle a = MakeBody({0, 0, 0});
    const SPhItemHandle b = MakeBody({9, 0, 0});
    Pass(h, {a, b});
    ASSERT_EQ(Region(h)->inside.Count(), 2u);
    Region(h)->RemoveItem(a);
    EXPECT_EQ(exit.calls, 1);
    Region(h)->RemoveItem(a);
    EXPECT_EQ(exit.calls, 1);
    Zone()->RemoveItemNow(EPhItemKind::RegionEvent, h.index);
    EXPECT_EQ(exit.calls, 2);
    EXPECT_TRUE(exit.last.item.IsSameItem(b));
    EXPECT_EQ(grid->GetItemCount(), 0u);
    EXPECT_EQ(grid->GetCellCount(), 0u);
}

TEST_F(CRegionEventTest, SpheresRegisterAtTheirTranslatedCentres)
{
    const SPhItemHandle h = MakeRegion();
    CPhRegionEvent* r = Region(h);
    r->transform.translation = {100, 0, 0};
    // A quarter turn about z and a scale that the grid registration ignores.
    const f32 s = std::sqrt(0.5f);
    r->transform.rotation = {0, 0, s, s};
    r->transform.scale = {3, 3, 3};
    r->AddSphere({10, 0, 0}, 1.0f);
    ASSERT_EQ(r->UpdateShape(), kOk);
    ASSERT_EQ(r->worldSpheres.Count(), 1u);
    EXPECT_EQ(r->worldSpheres[0].x, 110.0f);
    EXPECT_EQ(r->worldSpheres[0].y, 0.0f);
    const CPhSpatialHash* grid = Zone()->grids.grids[SPhZoneHashSet::kRegions];
    const CVector3 o = grid->GetOrigin();
    const SPhGridCellKey at = {grid->CellOf(110.0f, o.x), grid->CellOf(0.0f, o.y), grid->CellOf(0.0f, o.z), -1};
    EXPECT_NE(grid->FindCell(at), nullptr);
}

TEST_F(CRegionEventTest, RaysEnterSpheresAndBoxesAtTheirFirstParameter)
{
    const SPhItemHandle h = MakeRegion();
    Region(h)->AddSphere({10, 0, 0}, 1.0f);
    Region(h)->AddBox({0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1});
    ASSERT_EQ(Region(h)->UpdateShape(), kOk);
    struct SCase
    {
        CVector3 from;
        CVector3 to;
        bool hit;
        f32 t;
    };
    const SCase cases[] = {
        {{0.5f, 0, 0}, {5, 0, 0}, true, 0.0f},       // starts inside the box
        {{-3, 0, 0}, {1, 0, 0}, true, 0.5f},         // enters the box's face x = -1
        {{5, 0, 0}, {15, 0, 0}, true, 0.4f},         // enters the sphere at x = 9
        {{5, 3, 0}, {15, 3, 0}, false, 1.0f},        // passes both
        {{-3, 0.5f, 0}, {-2, 0.5f, 0}, false, 1.0f}, // stops short of the box
    };
    for (const SCase& c : cases)
    {
        f32 t = 1.0f;
        EXPECT_EQ(Region(h)->RayCast(c.from, c.to, &t), c.hit) << c.from.x << " " << c.from.y;
        EXPECT_NEAR(t, c.t, 1e-5f);
    }
}

TEST(RegionGeometry, TaperedCapsulesAndClosestPoints)
{
    f32 u = -1.0f;
    const CVector3 c = PhClosestPointOnSegment({0, 0, 0}, {4, 0, 0}, {1, 5, 0}, &u);
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(u, 0.25f);
    PhClosestPointOnSegment({0, 0, 0}, {4, 0, 0}, {-2, 1, 0}, &u);
    EXPECT_EQ(u, 0.0f);
    PhClosestPointOnSegment({0, 0, 0}, {4, 0, 0}, {9, 1, 0}, &u);
    EXPECT_EQ(u, 1.0f);
    struct SCase
    {
        CVector4 a;
        CVector4 b;
        CVector3 p;
        bool inside;
    };
    const SCase cases[] = {
        {{0, 0, 0, 1}, {4, 0, 0, 3}, {2, 1.9f, 0}, true}, // radius 2 half way
        {{0, 0, 0, 1}, {4, 0, 0, 3}, {2, 2.1f, 0}, false},
        {{0, 0, 0, 1}, {4, 0, 0, 3}, {0, 1.0f, 0}, false},   // on the surface: outside
        {{0, 0, 0, 9}, {1, 0, 0, 1}, {0.5f, 8.5f, 0}, true}, // A swallows B: radius A throughout
    };
    for (const SCase& c : cases)
        EXPECT_EQ(PhTaperedCapsuleContains(c.a, c.b, c.p), c.inside) << c.p.x << " " << c.p.y;
}
} // namespace

TEST_F(CRegionEventTest, ZoneDetectionPassFindsRegionDetectingBodiesOfTheFrameLists)
{
    const SPhItemHandle h = MakeRegion();
    Region(h)->AddSphere({0, 0, 0}, 2.0f);
    ASSERT_EQ(Region(h)->UpdateShape(), kOk);
    SCounter enter, exit;
    Listen(h, "enter", &enter);
    Listen(h, "exit", &exit);
    constexpr u32 kRegionDetect = 0x200000;
    // Placed at p with its bounds around it; detect selects the region-detection bit; listed in the active list.
    auto place = [&](const CVector3& p, bool detect)
    {
        const SPhItemHandle b = MakeBody(p);
        CPhBody* body = PhGetBody(b);
        body->bounds = SPhDop18::FromBox(p - CVector3{0.1f, 0.1f, 0.1f}, p + CVector3{0.1f, 0.1f, 0.1f});
        body->secondFlags = detect ? kRegionDetect : 0;
        body->SetEnabledFlag(true);
        Zone()->activeBodies.Add(b.index);
        return b;
    };
    const SPhItemHandle in = place({0.5f, 0, 0}, true);
    place({0, 0.5f, 0}, false);
    place({30, 0, 0}, true);
    Zone()->UpdateRegionMembership();
    world->RunAfterStepCallbacks();
    EXPECT_EQ(enter.calls, 1);
    EXPECT_TRUE(enter.last.item.IsSameItem(in));
    ASSERT_EQ(Region(h)->inside.Count(), 1u);
    // The body moves away: the next pass raises "exit".
    CPhBody* body = PhGetBody(in);
    body->centre = {30, 0, 0};
    body->bounds = SPhDop18::FromBox({29.9f, -0.1f, -0.1f}, {30.1f, 0.1f, 0.1f});
    Zone()->UpdateRegionMembership();
    world->RunAfterStepCallbacks();
    EXPECT_EQ(exit.calls, 1);
    EXPECT_TRUE(Region(h)->inside.IsEmpty());
    Zone()->activeBodies.Clear();
}

// The region grid names a region by a 16-bit id: a region in a slot past that range must not be registered under
// another slot's id, where the detection pass would never offer it a body.
TEST_F(CRegionEventTest, EveryRegionTheZoneHandsOutIsFoundByItsOwnGridId)
{
    std::vector<SPhItemHandle> made;
    for (u32 i = 0; i < 0x10001u; ++i)
    {
        const u32 index = Zone()->CreateRegionEvent();
        if (index == kPhNoIndex)
            break;
        made.push_back(Zone()->regionEvents.At(index)->self);
    }
    ASSERT_FALSE(made.empty());
    const SPhItemHandle h = made.back();
    made.pop_back();
    for (const SPhItemHandle& other : made)
        Zone()->RemoveItemNow(EPhItemKind::RegionEvent, other.index);
    Region(h)->AddSphere({0, 0, 0}, 2.0f);
    ASSERT_EQ(Region(h)->UpdateShape(), kOk);
    CPhBody* body = PhGetBody(MakeBody({0.5f, 0, 0}));
    body->bounds = SPhDop18::FromBox({0.4f, -0.1f, -0.1f}, {0.6f, 0.1f, 0.1f});
    body->secondFlags = 0x200000;
    body->SetEnabledFlag(true);
    Zone()->activeBodies.Add(body->self.index);
    Zone()->UpdateRegionMembership();
    world->RunAfterStepCallbacks();
    EXPECT_EQ(Region(h)->inside.Count(), 1u) << "region slot " << h.index;
    Zone()->activeBodies.Clear();
}
