// The charge's auto-target score, the script nodes' entity filter and the angle helper.
#include "game/qorvale/server/rules/entity_filter.h"
#include "game/qorvale/server/rules/vector_angle.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "physics/region_event.h"

#include <cmath>
#include <limits>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// Slot 0 at the origin facing +z: the "enemy" profile scales z by 2, reaches 10 scaled units and 90 degrees; the
// "wide" one reaches 180 degrees; "off" lacks "enabled"; "flat" has a zero scale and "blind" a zero angle.
constexpr const char* kChargeConfig = R"({"charge": {"autotarget": {
    "enemy": {"enabled": true, "scale": [1.0, 1.0, 2.0], "distance": 10.0, "angle": 90.0,
              "distance_score": 3.0, "angle_score": 5.0},
    "wide": {"enabled": true, "scale": [1.0, 1.0, 2.0], "distance": 10.0, "angle": 180.0,
             "distance_score": 3.0, "angle_score": 5.0},
    "off": {"scale": [1.0, 1.0, 1.0], "distance": 10.0, "angle": 90.0, "distance_score": 1.0, "angle_score": 1.0},
    "flat": {"enabled": true, "scale": [1.0, 0.0, 1.0], "distance": 10.0, "angle": 90.0,
             "distance_score": 1.0, "angle_score": 1.0},
    "blind": {"enabled": true, "scale": [1.0, 1.0, 1.0], "distance": 10.0, "angle": 0.0,
              "distance_score": 1.0, "angle_score": 1.0}}}})";

class CChargeTargetTest : public CRulesTest
{
};

TEST_F(CChargeTargetTest, ScoresWeighDistanceAndAngleWithinTheCone)
{
    Seat(0, 0, kChargeConfig);
    // Candidates are placed relative to the player's body centre.
    const CVector3 origin = Body(server->GetPlayerEntity(0))->centre;
    struct SCase
    {
        CVector3 at;
        const char* profile;
        f32 score;
    } cases[] = {
        // 8 ahead counts as 4 with scale[2] = 2.
        {{0, 0, 8}, "enemy", 3.0f * 4.0f / 10.0f},
        // Straight ahead at exactly the distance: the distance weight alone.
        {{0, 0, 20}, "enemy", 3.0f},
        {{0, 0, 20.5f}, "enemy", kInf},
        // 45 degrees off the facing axis at scaled distance sqrt(18).
        {{3, 0, 6}, "enemy", 5.0f * 0.5f + 3.0f * std::sqrt(18.0f) / 10.0f},
        // Behind: pi, accepted only by the 180-degree profile.
        {{0, 0, -4}, "enemy", kInf},
        {{0, 0, -4}, "wide", 5.0f + 3.0f * 0.2f},
        {{0, 0, 8}, "off", kInf},
        {{0, 0, 8}, "missing", kInf},
        // A zero scale or angle would divide by zero: the profile rules everything out.
        {{0, 0, 8}, "flat", kInf},
        {{0, 0, 8}, "blind", kInf},
    };
    for (const SCase& c : cases)
    {
        const f32 score = server->ScoreChargeTarget(0, origin + c.at, c.profile);
        if (std::isinf(c.score))
            EXPECT_TRUE(std::isinf(score) && score > 0) << c.profile << " " << c.at.z << " gave " << score;
        else
            EXPECT_NEAR(score, c.score, 1e-4f) << c.profile << " " << c.at.x << "," << c.at.z;
    }
    EXPECT_TRUE(std::isinf(server->ScoreChargeTarget(1, {0, 0, 8}, "enemy"))) << "no player";
    EXPECT_TRUE(std::isinf(server->ScoreChargeTarget(8, {0, 0, 8}, "enemy")));
}

TEST_F(CChargeTargetTest, TheConeTurnsWithThePlayersBasis)
{
    SQorPlayerRecord* record = Seat(0, 0, kChargeConfig);
    record->facing = {1, 0, 0};
    record->sideAxis = {0, 0, -1};
    const CVector3 origin = Body(server->GetPlayerEntity(0))->centre;
    EXPECT_NEAR(server->ScoreChargeTarget(0, origin + CVector3{8, 0, 0}, "enemy"), 1.2f, 1e-4f);
    // Straight ahead of the old facing is now 90 degrees to the right: the edge of the cone, distance 8.
    EXPECT_NEAR(server->ScoreChargeTarget(0, origin + CVector3{0, 0, -8}, "enemy"), 5.0f + 3.0f * 0.8f, 1e-4f);
    EXPECT_TRUE(std::isinf(server->ScoreChargeTarget(0, origin + CVector3{-8, 0, 0}, "enemy"))) << "behind";
}

// ---- Entity filter ----

class CEntityFilterTest : public CRulesTest
{
};

TEST_F(CEntityFilterTest, KindPatternsMatchWholeLeadingComponents)
{
    SQorEntity* entity = Make("actor|npc", {0, 0, 0});
    SQorEntityFilter filter;
    const struct
    {
        const char* kind;
        const char* pattern;
        bool passes;
    } cases[] = {
        {"actor|npc", "actor|npc", true}, {"ACTOR|NPC|ball", "actor|npc", true},
        {"actor", "actor|npc", false},    {"actor|npcx", "actor|npc", false},
        {"actor|npc", "", true},          {"prop", nullptr, true},
    };
    for (const auto& c : cases)
    {
        std::strncpy(entity->category, c.kind, sizeof(entity->category) - 1);
        filter.kindPattern = c.pattern;
        EXPECT_EQ(filter.Matches(entity), c.passes) << c.kind << " / " << (c.pattern ? c.pattern : "null");
    }
    EXPECT_FALSE(filter.Matches(nullptr));
}

TEST_F(CEntityFilterTest, NamesSlotsAndAlliancesCompareWhenSet)
{
    Seat(2, 5, "{}");
    SQorEntity* entity = Make("actor", {0, 0, 0});
    entity->nameSymbol = Sym("crate");
    entity->assetSymbol = Sym("crate_asset");
    entity->playerSlot = 2;
    entity->ownerSlot = 2;
    SQorEntityFilter filter;
    EXPECT_TRUE(filter.Matches(entity)) << "every criterion at its initial value";
    filter.name = Sym("crate");
    filter.asset = Sym("crate_asset");
    filter.slot = 3;
    filter.slotAlliance = 6;
    filter.ownerSlot = 3;
    filter.ownerAlliance = 6;
    EXPECT_TRUE(filter.Matches(entity));
    filter.slot = 2;
    EXPECT_FALSE(filter.Matches(entity)) << "slot criterion 2 selects slot 1";
    filter.slot = 0;
    filter.ownerAlliance = 5;
    EXPECT_FALSE(filter.Matches(entity));
    filter.ownerAlliance = 0;
    filter.name = Sym("barrel");
    EXPECT_FALSE(filter.Matches(entity));

    // Without a player in its slot, an entity's alliance is -1: an alliance criterion never passes.
    SQorEntityFilter alliance;
    for (u32 wanted = 1; wanted <= 8; ++wanted)
    {
        alliance.slotAlliance = wanted;
        entity->playerSlot = 4;
        EXPECT_FALSE(alliance.Matches(entity)) << wanted;
        entity->playerSlot = ~0ull;
        EXPECT_FALSE(alliance.Matches(entity)) << wanted;
    }
    SQorEntityFilter owner;
    owner.ownerAlliance = 1;
    entity->ownerSlot = -1;
    EXPECT_FALSE(owner.Matches(entity));
}

TEST_F(CEntityFilterTest, SpeedLimitsReadTheRootBody)
{
    SQorEntity* entity = Make("actor", {0, 0, 0});
    SQorEntityFilter filter;
    filter.minSpeed = 1.0f;
    filter.maxSpeed = 0.0f;
    Body(entity)->linearVelocity = {0, 0, 2};
    EXPECT_FALSE(filter.Matches(entity)) << "a minimum above a maximum of 0 passes nothing";
    filter.minSpeed = 0.0f;
    filter.maxSpeed = 5.0f;
    EXPECT_TRUE(filter.Matches(entity));
    Body(entity)->linearVelocity = {3, 0, 4};
    EXPECT_TRUE(filter.Matches(entity)) << "5 is no faster than 5";
    Body(entity)->linearVelocity = {3, 0, 4.1f};
    EXPECT_FALSE(filter.Matches(entity));
    Body(entity)->linearVelocity = {0, 0, 0};
    EXPECT_TRUE(filter.Matches(entity)) << "at rest";
    Body(entity)->linearVelocity = {std::nanf(""), 0, 0};
    EXPECT_FALSE(filter.Matches(entity)) << "a speed that is not a number fails";
    filter.maxSpeed = 0.0f;
    EXPECT_TRUE(filter.Matches(entity)) << "both limits 0: the body is not looked at";
}

// An entity without a body has speed 0: a walk's filter judges it without reading a body, and every speed range
// gives it what it gives a body at rest.
TEST_F(CEntityFilterTest, AnEntityWithoutABodyIsJudgedAsOneAtRest)
{
    SQorEntity* resting = Make("actor", {0, 0, 0});
    Body(resting)->linearVelocity = {0, 0, 0};
    SQorEntity* bodiless = static_cast<SQorEnvironment*>(server)->CreateEntity(~0ull, nullptr);
    ASSERT_NE(bodiless, nullptr);
    ASSERT_FALSE(bodiless->MayHaveRootBody());
    ASSERT_TRUE(resting->MayHaveRootBody());
    const f32 kInf = std::numeric_limits<f32>::infinity();
    const f32 kNan = std::nanf("");
    const struct
    {
        f32 min;
        f32 max;
        bool passes;
    } cases[] = {
        {0.0f, kInf, true},  {0.0f, 5.0f, true},  {1.0f, kInf, false}, {-2.0f, -1.0f, false},
        {-1.0f, 0.0f, true}, {kNan, kInf, false}, {0.0f, kNan, true},
    };
    for (const auto& c : cases)
    {
        SQorEntityFilter filter;
        filter.minSpeed = c.min;
        filter.maxSpeed = c.max;
        const CQorEntityFilterWalk walk(filter);
        EXPECT_TRUE(walk.TestsEntities()) << c.min << " " << c.max;
        EXPECT_EQ(filter.Matches(resting), c.passes) << c.min << " " << c.max;
        EXPECT_EQ(walk.Matches(bodiless), c.passes) << c.min << " " << c.max;
        EXPECT_EQ(filter.Matches(bodiless), c.passes) << c.min << " " << c.max;
        // With another criterion the body is looked up as before.
        filter.asset = bodiless->assetSymbol;
        EXPECT_EQ(CQorEntityFilterWalk(filter).Matches(bodiless), c.passes) << c.min << " " << c.max;
    }
    EXPECT_FALSE(CQorEntityFilterWalk(SQorEntityFilter{}).Matches(nullptr));
}

// Only a filter with no criterion and the speed range [0, 0] passes every entity unseen; each criterion alone
// makes it test them, and an entity failing that criterion shows it does.
TEST_F(CEntityFilterTest, TestsEntitiesWhenAnyCriterionIsSet)
{
    SQorEntity* entity = Make("actor", {0, 0, 0});
    Body(entity)->linearVelocity = {std::nanf(""), 0, 0};
    SQorEntityFilter open;
    open.maxSpeed = 0.0f;
    EXPECT_FALSE(open.TestsEntities());
    EXPECT_TRUE(open.Matches(entity));
    const char* kEmptyKind = "";
    open.kindPattern = kEmptyKind;
    EXPECT_FALSE(open.TestsEntities()) << "an empty kind passes every kind";

    const struct
    {
        const char* what;
        void (*set)(SQorEntityFilter*);
    } kCases[] = {
        {"kind", [](SQorEntityFilter* f) { f->kindPattern = "debris"; }},
        {"name", [](SQorEntityFilter* f) { f->name = Sym("nobody"); }},
        {"asset", [](SQorEntityFilter* f) { f->asset = Sym("none"); }},
        {"slot", [](SQorEntityFilter* f) { f->slot = 8; }},
        {"slot alliance", [](SQorEntityFilter* f) { f->slotAlliance = 3; }},
        {"owner slot", [](SQorEntityFilter* f) { f->ownerSlot = 8; }},
        {"owner alliance", [](SQorEntityFilter* f) { f->ownerAlliance = 3; }},
        {"minimum speed", [](SQorEntityFilter* f) { f->minSpeed = 1.0f; }},
        {"maximum speed (a speed that is not a number)", [](SQorEntityFilter* f) { f->maxSpeed = kInf; }},
        {"region", [](SQorEntityFilter* f) { f->region = Sym("goal"); }},
    };
    for (const auto& c : kCases)
    {
        SQorEntityFilter filter;
        filter.maxSpeed = 0.0f;
        c.set(&filter);
        EXPECT_TRUE(filter.TestsEntities()) << c.what;
        EXPECT_FALSE(filter.Matches(entity)) << c.what;
    }
}

TEST_F(CEntityFilterTest, RegionsAcceptAnyBodyInsideAnyActiveItemOfTheName)
{
    SQorEntity* inside = Make("actor", {0, 0, 0});
    SQorEntity* outside = Make("actor", {5, 0, 0});
    CPhZone* zone = server->GetZone();
    ASSERT_NE(zone, nullptr);
    const auto makeRegion = [&](const char* name)
    {
        CPhRegionEvent* region = zone->regionEvents.At(zone->CreateRegionEvent());
        region->name = Sym(name);
        return region;
    };
    CPhRegionEvent* first = makeRegion("goal");
    CPhRegionEvent* other = makeRegion("pit");
    const SPhItemHandle handle = inside->GetRootBodyHandle();
    other->inside.Add(&handle);

    SQorEntityFilter filter;
    filter.region = Sym("goal");
    EXPECT_FALSE(filter.Matches(inside)) << "inside a region of another name only";
    // A second item of the same name counts as well.
    CPhRegionEvent* second = makeRegion("goal");
    second->inside.Add(&handle);
    EXPECT_TRUE(filter.Matches(inside));
    EXPECT_FALSE(filter.Matches(outside));
    second->SetEnabledFlag(false);
    EXPECT_FALSE(filter.Matches(inside)) << "an inactive item does not count";
    (void)first;
    filter.region = Sym("nowhere");
    EXPECT_FALSE(filter.Matches(inside));
}

// ---- Angle helper ----

TEST(AngleBetween, RightParallelOppositeAndDegenerate)
{
    EXPECT_EQ(AngleBetween({1, 0, 0}, {0, 1, 0}), 1.5707964f);
    EXPECT_EQ(AngleBetween({2, 0, 0}, {5, 0, 0}), 0.0f);
    EXPECT_NEAR(AngleBetween({1, 1, 0}, {-3, -3, 0}), 3.14159265f, 1e-6f);
    EXPECT_EQ(AngleBetween({0, 0, 0}, {0, 1, 0}), 0.0f);
    EXPECT_EQ(AngleBetween({1, 0, 0}, {0, 0, 0}), 0.0f);
    EXPECT_EQ(AngleBetween({std::nanf(""), 0, 0}, {1, 0, 0}), 0.0f);
    // Directions whose normalised dot product rounds above 1 still give a number.
    for (const CVector3 v : {CVector3{0.1f, 0.2f, 0.3f}, CVector3{1e-3f, 7.0f, -2.5f}, CVector3{3.3f, 3.3f, 3.3f}})
    {
        const f32 angle = AngleBetween(v, v);
        EXPECT_FALSE(std::isnan(angle));
        EXPECT_LT(angle, 1e-3f);
    }
}
} // namespace
