// The automatic spawner over an "autospawn.json" of the test's own: the weighted draw, the trib cap, countdowns
// counted from each success, the spin held in flight, and the landing on the first strike only.
#include "game/qorvale/server/rules/auto_spawner.h"
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Drives the server's automatic spawner with a small spawn table, a random generator of fixed seed
// and a creation hook that makes cube bodies and counts them by asset. The tests let Step run the
// countdowns, call TrySpawn for one category's draw and cap, or call SpawnAsset to choose the
// asset too. A successful spawn shows up both in g_created and as the last record of the spawner's
// flights, which leads to the entity. The hook is a plain function without access to the fixture,
// so SetUp hands it its state through these globals.
CCubeMaker* g_cubes = nullptr;
bool g_failCreation = false;
std::map<u64, u32> g_created; // asset symbol -> count

// Creation with a cube body, counted by asset; fails while g_failCreation is set.
u64 CreateCube(CQorServer* server, const char*, CSymbol64 asset, const char* kind, const CVector3& position,
               const CVector4&)
{
    // The refusal comes before the count, so a blocked try leaves CreatedTotal unchanged.
    if (g_failCreation)
        return ~0ull;
    SQorEntity* entity = AddBodyEntity(server, g_cubes->Make(server->GetZone(), position, true));
    entity->assetSymbol = asset;
    std::strncpy(entity->category, kind, sizeof(entity->category) - 1);
    entity->SetBodiesOwnerId(entity->id);
    ++g_created[asset.Value()];
    return entity->id;
}

// The delay, speed and spin ranges have equal ends, so their values are known whatever the
// generator gives. The odds of "drop" add up to 4: a0 gets one draw in four, a1 none, a2 three in
// four. "capped" leaves out max_tribs and "never" leaves out the delays.
constexpr const char* kSpawns = R"({"categories": [
    {"name": "drop", "max_tribs": 5, "delay": {"initial": [1.0, 1.0], "next": [5.0, 5.0]},
     "assets": [{"spawn": {"asset": "a0", "odds": 1.0, "clearance": 0.01, "speed": [3.0, 3.0]},
                 "impact": {"impactweapon": "rock", "platform_impulse": 2.0}},
                {"spawn": {"asset": "a1", "odds": 0.0, "clearance": 0.01}},
                {"spawn": {"asset": "a2", "odds": 3.0, "clearance": 0.01, "spin": [90.0, 90.0]}}]},
    {"name": "capped", "delay": {"initial": [0.0, 0.0], "next": [1.0, 1.0]},
     "assets": [{"spawn": {"asset": "c0", "odds": 1.0, "clearance": 0.01}}]},
    {"name": "never", "assets": [{"spawn": {"asset": "n0", "odds": 1.0, "clearance": 0.01}}]}
]})";

class CAutoSpawnerTest : public CRulesTest
{
protected:
    const char* Weapons() const override { return R"({"rock": {"damage": {"player": {"damage": 5.0}}}})"; }
    void SetUp() override
    {
        CRulesTest::SetUp();
        m_random = std::make_unique<CRandom>(7);
        m_previous = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(m_random.get()));
        g_cubes = &m_cubes;
        g_failCreation = false;
        g_created.clear();
        GetServerHooks().createEntityLocal = &CreateCube;
        // The file must be in place before Restart, which reads it and sets the first countdowns.
        WriteJson(m_json, "autospawn.json", kSpawns);
        spawner = &server->autoSpawner;
        spawner->Restart();
    }
    void TearDown() override
    {
        // The base tear-down runs while the generator and the cubes are still set. The earlier
        // generator is put back before m_random is destroyed with the fixture, so the thread keeps
        // no dangling pointer.
        CRulesTest::TearDown();
        SetThreadRandom(m_previous);
        g_cubes = nullptr;
    }
    // The lookup adds a zero for an asset not created yet, so such an asset reads 0.
    u32 Created(const char* asset) { return g_created[Sym(asset).Value()]; }
    u32 CreatedTotal()
    {
        u32 total = 0;
        for (const auto& [asset, count] : g_created)
            total += count;
        return total;
    }
    SQorEntity* LastFlying()
    {
        return spawner->flights.IsEmpty() ? nullptr
                                          : server->FindEntity(spawner->flights[spawner->flights.Count() - 1].entityId);
    }

    CQorAutoSpawner* spawner = nullptr;
    std::unique_ptr<CRandom> m_random;
    CRandom* m_previous = nullptr;
};

TEST_F(CAutoSpawnerTest, TheFileGivesEachCategoryItsFirstCountdown)
{
    ASSERT_EQ(spawner->timers.Count(), 3u);
    EXPECT_FLOAT_EQ(spawner->timers[0], 1.0f);
    EXPECT_FLOAT_EQ(spawner->timers[1], 0.0f);
    EXPECT_TRUE(std::isnan(spawner->timers[2])) << "no delays: infinity minus infinity";
    // A reload keeps the countdowns; no file at all gives no categories and no spawning.
    spawner->timers[0] = 0.25f;
    // The 0.25 differs from the file's 1.0, so a countdown set anew by the reload would show.
    spawner->Restart();
    EXPECT_FLOAT_EQ(spawner->timers[0], 0.25f);
    WriteJson(m_json, "autospawn.json", "{ not json");
    spawner->Restart();
    // The file exists but is malformed. A step of 100 s is far beyond the countdowns of 0.25 s and
    // 0 s, so categories kept from the earlier load would spawn here.
    spawner->Step(100.0f);
    EXPECT_EQ(CreatedTotal(), 0u);
}

TEST_F(CAutoSpawnerTest, OddsPickByWeightAndAZeroWeightNever)
{
    // The expected count of a0 is 400 x 1 / (1 + 0 + 3) = 100; the bounds leave room for chance
    // but still exclude an even draw of 200.
    for (u32 i = 0; i < 400; ++i)
    {
        ASSERT_TRUE(spawner->TrySpawn(0));
        server->DestroyEntity(spawner->flights[spawner->flights.Count() - 1].entityId);
    }
    EXPECT_EQ(Created("a1"), 0u);
    EXPECT_EQ(Created("a0") + Created("a2"), 400u);
    EXPECT_GT(Created("a0"), 60u) << "about a quarter";
    EXPECT_LT(Created("a0"), 140u);
}

TEST_F(CAutoSpawnerTest, WithoutMaxTribsACategorySpawnsOnlyWithNoTribInPlay)
{
    server->match.tribsPool.liveTribs = 1;
    EXPECT_FALSE(spawner->TrySpawn(1));
    EXPECT_TRUE(spawner->TrySpawn(0)) << "max_tribs 5";
    server->match.tribsPool.liveTribs = 0;
    EXPECT_TRUE(spawner->TrySpawn(1));
}

TEST_F(CAutoSpawnerTest, NextCountdownsRunFromEachSuccessAndNeverWithoutDelays)
{
    // Category 0 alone: the others are capped by a trib in play (category 2 never spawns anyway).
    server->match.tribsPool.liveTribs = 1;
    std::vector<f32> times;
    f32 now = 0.0f;
    for (u32 step = 0; step < 40; ++step)
    {
        now += 0.5f;
        g_failCreation = now > 5.9f && now < 8.0f; // blocked from the 6 s try until 8 s
        const u32 before = CreatedTotal();
        spawner->Step(0.5f);
        if (CreatedTotal() != before)
            times.push_back(now);
    }
    // The spawn at 1.0 s makes the next one due at 6.0 s. The tries from 6.0 to 7.5 s fail and the
    // one at 8.0 s succeeds, so the 5 s delay leads to 13 and 18 s; counted from the due time it
    // would be 11 and 16 s. Sums of 0.5 are exact in a float, so the times can be compared for
    // equality.
    const std::vector<f32> expected = {1.0f, 8.0f, 13.0f, 18.0f};
    EXPECT_EQ(times, expected);
    EXPECT_EQ(Created("n0"), 0u);
}

TEST_F(CAutoSpawnerTest, AFlyingObjectKeepsItsSpinAndFliesAsSpawning)
{
    // Asset 2 (spin 90 deg/s) then asset 0 (no spin) through SpawnAsset.
    ASSERT_TRUE(spawner->SpawnAsset(0, 2));
    SQorEntity* spinning = LastFlying();
    ASSERT_NE(spinning, nullptr);
    EXPECT_STREQ(spinning->category, "spawning|actor|npc");
    EXPECT_NE(spinning->flags & SQorEntity::kFlagSpawned, 0u);
    ASSERT_TRUE(spawner->SpawnAsset(0, 0));
    SQorEntity* still = LastFlying();
    EXPECT_NEAR(Length(Body(still)->linearVelocity), 3.0f, 1e-3f) << "launched at its speed";
    // Both bodies are disturbed, and the step of no length has to set them back: 90 degrees per
    // second is 1.5708 rad/s, and the asset without spin returns to rest.
    Body(spinning)->AddAngularVelocity({0.0f, 0.0f, 5.0f});
    Body(still)->AddAngularVelocity({1.0f, 2.0f, 0.0f});
    spawner->Step(0.0f);
    EXPECT_NEAR(Length(Body(spinning)->GetAngularVelocity()), 1.5707964f, 1e-3f);
    EXPECT_NEAR(Length(Body(still)->GetAngularVelocity()), 0.0f, 1e-3f);
}

TEST_F(CAutoSpawnerTest, OnlyTheFirstStrikeLandsTheObject)
{
    SQorPlayerRecord* victim = Seat(1, 1, R"({"damage": {"modifiers": {"damage": 1.0}, "max_damage": 100.0}})",
                                    {0.0f, -2.0f, 0.0f});
    ASSERT_TRUE(spawner->SpawnAsset(0, 0));
    SQorEntity* object = LastFlying();
    // The extra word shows that landing removes just the leading "spawning|" and keeps the rest.
    std::strncpy(object->category, "spawning|actor|npc|compound", sizeof(object->category) - 1);
    SQorEntity* form = server->FindEntity(victim->entityId);
    spawner->OnActorImpact(object, form);
    spawner->OnActorImpact(object, form);
    spawner->OnPlatformImpact(object, {0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f});
    // The rock's 5 points times the modifier of 1 give 5; a second counted strike would give 10.
    EXPECT_FLOAT_EQ(victim->damageTotal, 5.0f);
    EXPECT_STREQ(object->category, "actor|npc|compound");
    EXPECT_EQ(object->flags & SQorEntity::kFlagSpawned, 0u);
    // Category 1 starts with a countdown of 0, so it would be due even in a step of no length and
    // leave a new flight record.
    server->match.tribsPool.liveTribs = 1; // no new spawn in the step below
    spawner->Step(0.0f);
    EXPECT_TRUE(spawner->flights.IsEmpty()) << "a landed object's record goes";
}
} // namespace
