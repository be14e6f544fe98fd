// Compounds: registration and record reuse, typed damage and its message, the fracture delay after creation, the
// push of a hit that does not break, the break-up's tribs, and the lives that hide a compound or remove it.
#include "game/qorvale/server/rules/compounds.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Drives the server's compound table through registration, damage, break-up, contents choice and
// respawn, and checks the outcome in the records, the pending list and the messages sent to
// clients. Register gives an entity a record and queues its contents choice; ApplyDamage lowers
// the record's health; a break drops tribs, then hides the compound with a pending respawn or
// removes it; StepPending runs the entries that are due. The fixture starts listening for
// messages, installs a seeded random generator for the thread and moves the clock past the
// fracture delay before a test creates anything.
class CCompoundsTest : public CRulesTest
{
protected:
    std::string CommonExtra() const override
    {
        return R"("spawn_fracture_delay": 0.5,
            "compounddamage": {"wood": {"fire": {"damage": 3.0}}},
            "assets": {
                "t_crate": {"compound": {"health": 10.0, "damage": {"type": "wood"}}},
                "t_stack": {"subtype": "stack", "compound": {"health": 10.0, "tribspawn": 3,
                            "respawn": {"lives": 1, "delay": [2.0, 2.0]}}},
                "t_urn": {"compound": {"health": 1.0, "tribspawn": [2, 5],
                          "respawn": {"lives": -1, "delay": [1.0, 3.0]}}},
                "t_box": {"compound": {"health": 5.0, "player_power": {"speed": 1.0, "armor": 3.0},
                          "respawn": {"lives": 2, "delay": [1.0, 1.0]}}},
                "t_fixed": {"compound": {"health": 5.0, "player_power": "speed"}},
                "t_zero": {"compound": {"health": 5.0, "player_power": {"speed": 0.0, "armor": 0, "cloak": 0.0}}},
                "t_rock": {"type": "prop"}},)";
    }
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorDamageCompound");
        watcher->Listen("SQorHideEntity");
        watcher->Listen("SQorShowEntity");
        watcher->Listen("SQorSelectMeshSet");
        // A fixed seed makes the drawn counts, delays and contents the same on each run.
        m_random = std::make_unique<CRandom>(3);
        m_previous = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(m_random.get()));
        // Past the fracture delay of entities made at clock 0.
        server->clockMicros = 1000000;
    }
    void TearDown() override
    {
        // The fixture owns the generator installed in SetUp, so the thread gets its previous one
        // back before that object is destroyed.
        SetThreadRandom(m_previous);
        CRulesTest::TearDown();
    }
    // A cube entity of asset registered with the compound table (created at the server's clock).
    SQorEntity* Compound(const char* asset, const CVector3& at = {0.0f, 0.0f, 0.0f})
    {
        SQorEntity* entity = Make("actor|npc", at);
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        // With the clock at 1000000 this makes the entity 1 s old, beyond the 0.5 s in which
        // damage is ignored. A test of the delay sets its own time afterwards.
        entity->createdTime = 0;
        server->compounds.Register(entity);
        return entity;
    }
    SQorCompoundDamageResult Hit(SQorEntity* target, f32 amount, const char* kind = "fire", u64 dealer = ~0ull,
                                 const CVector3& push = {0.0f, 0.0f, 0.0f})
    {
        server->RegisterString(kind);
        return server->compounds.ApplyDamage(target, dealer, Sym(kind), amount, push);
    }
    const SQorCompoundPending& LastPending()
    {
        // The list must not be empty, as the index is the count minus one.
        return server->compounds.pending[server->compounds.pending.Count() - 1];
    }
    u64 CountEntities(const char* category)
    {
        u64 n = 0;
        server->GetRootEntityTable().ForEach([&](u64, SQorEntity& e) {
            n += std::strcmp(e.category, category) == 0 && (e.flags & SQorEntity::kFlagClientOnly) == 0 ? 1 : 0;
        });
        return n;
    }

    std::unique_ptr<CRandom> m_random;
    CRandom* m_previous = nullptr;
};

TEST_F(CCompoundsTest, RegistrationNamesTheCategoryAndSetsTheCollisionBits)
{
    SQorEntity* crate = Compound("t_crate");
    EXPECT_STREQ(crate->category, "actor|npc|compound");
    // The first record has index 0; -1 marks an entity without one, as the rock below shows.
    EXPECT_EQ(crate->compoundIndex, 0);
    // "Compound" and "Collectable" are both bit 0 here: set, then cleared.
    EXPECT_EQ(Body(crate)->collisionCategory & 1u, 0u);
    // The asset's subtype is appended as a further category component.
    EXPECT_STREQ(Compound("t_stack")->category, "actor|npc|compound|stack");
    // No "compound" object, or already a compound: nothing.
    SQorEntity* rock = Make("actor|npc", {3.0f, 0.0f, 0.0f});
    std::strncpy(rock->assetName, "t_rock", sizeof(rock->assetName) - 1);
    EXPECT_FALSE(server->compounds.Register(rock));
    EXPECT_EQ(rock->compoundIndex, -1);
    EXPECT_FALSE(server->compounds.Register(crate));
    // Every new compound waits for its contents choice.
    EXPECT_EQ(server->compounds.pending.Count(), 2u);
}

TEST_F(CCompoundsTest, TypedDamageBreaksAndTellsTheClients)
{
    SQorEntity* crate = Compound("t_crate");
    // The id is copied because the hit destroys the entity, after which crate must not be read.
    const u64 id = crate->id;
    const SQorCompoundDamageResult result = Hit(crate, 4.0f);
    EXPECT_EQ(result.broken, 1u);
    // Fire against wood has the factor 3, so 4 becomes 12 and the health goes from 10 to -2. The
    // message carries both values, and the health is not clamped at 0.
    EXPECT_FLOAT_EQ(result.dealt, 12.0f);
    const auto messages = Received("SQorDamageCompound");
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].bytes.size(), 32u);
    EXPECT_FLOAT_EQ(ReadAt<f32>(messages[0].bytes, 0), -2.0f);
    EXPECT_FLOAT_EQ(ReadAt<f32>(messages[0].bytes, 4), 12.0f);
    EXPECT_EQ(ReadAt<u32>(messages[0].bytes, 12), 8u); // no damager
    EXPECT_EQ(ReadAt<u64>(messages[0].bytes, 24), id);
    // Lives 0: the broken crate is gone; a dead compound takes no more damage.
    EXPECT_EQ(server->FindEntity(id), nullptr);
}

TEST_F(CCompoundsTest, FactorsFollowTheCompoundAndTheDamageKind)
{
    struct SCase
    {
        const char* asset;
        const char* kind;
        f32 dealt;
    };
    // Fire on wood gives 2 * 3 = 6. Wood lists nothing for "shot", and t_stack has no damage type,
    // so both keep a factor of 1 and deal 2.
    const SCase cases[] = {{"t_crate", "fire", 6.0f}, {"t_crate", "shot", 2.0f}, {"t_stack", "fire", 2.0f}};
    for (const SCase& c : cases)
        EXPECT_FLOAT_EQ(Hit(Compound(c.asset), 2.0f, c.kind).dealt, c.dealt) << c.asset << " " << c.kind;
}

TEST_F(CCompoundsTest, ANewCompoundIgnoresDamageDuringTheFractureDelay)
{
    SQorEntity* crate = Compound("t_crate");
    crate->createdTime = server->clockMicros - 100000; // 0.1 s old, the delay is 0.5 s
    EXPECT_EQ(Hit(crate, 100.0f).dealt, 0.0f);
    EXPECT_FLOAT_EQ(server->compounds.RecordOf(crate)->health, 10.0f);
    EXPECT_TRUE(Received("SQorDamageCompound").empty());
    // The age is now exactly 500000 microseconds, equal to the delay, and the hit counts: the end
    // of the delay is already outside it.
    server->clockMicros += 400000;
    EXPECT_EQ(Hit(crate, 1.0f).dealt, 3.0f);
}

TEST_F(CCompoundsTest, AHitThatDoesNotBreakPushesOnlyWithAnImpulse)
{
    SQorEntity* crate = Compound("t_crate");
    SQorEntity* dealer = Make("actor|npc", {-2.0f, 0.0f, 0.0f});
    dealer->ownerSlot = 3;
    // Each of the two hits deals 3, taking the health from 10 to 7 and then 4, so the crate stays
    // whole and its velocity can be read.
    Hit(crate, 1.0f, "fire", dealer->id);
    EXPECT_NEAR(Length(Body(crate)->linearVelocity), 0.0f, 1e-6f);
    Hit(crate, 1.0f, "fire", dealer->id, {2.0f, 0.0f, 0.0f});
    EXPECT_GT(Body(crate)->linearVelocity.x, 0.0f);
    const auto messages = Received("SQorDamageCompound");
    ASSERT_EQ(messages.size(), 2u);
    // The dealer's owner slot; a hit without a dealer carries 8 here.
    EXPECT_EQ(ReadAt<u32>(messages[0].bytes, 12), 3u);
    EXPECT_FLOAT_EQ(ReadAt<f32>(messages[0].bytes, 8), 0.0f);
    // The size of the push travels at offset 8 and is 0 for the hit without one.
    EXPECT_FLOAT_EQ(ReadAt<f32>(messages[1].bytes, 8), 2.0f);
    EXPECT_EQ(ReadAt<u64>(messages[1].bytes, 16), dealer->id);
}

TEST_F(CCompoundsTest, ARemovedCompoundsRecordIsReused)
{
    SQorEntity* first = Compound("t_crate");
    Compound("t_crate");
    // The index is read before the removal, since first is gone afterwards.
    const i64 index = first->compoundIndex;
    server->RemoveEntity(first->id);
    SQorEntity* next = Compound("t_stack");
    EXPECT_EQ(next->compoundIndex, index);
    // Three registrations but two records: the stack took the crate's place instead of adding one.
    EXPECT_EQ(server->compounds.records.Count(), 2u);
    // A record that was given back is not the removed entity's any more.
    EXPECT_EQ(server->compounds.RecordOf(next)->entityId, next->id);
}

TEST_F(CCompoundsTest, LivesHideOnceThenRemove)
{
    SQorEntity* stack = Compound("t_stack");
    const u64 id = stack->id;
    const u64 tribsBefore = server->match.tribsPool.liveTribs;
    server->compounds.Break(stack, {0.0f, 0.0f, 0.0f});
    // tribspawn 3: exactly three.
    EXPECT_EQ(server->match.tribsPool.liveTribs - tribsBefore, 3u);
    ASSERT_NE(server->FindEntity(id), nullptr);
    const auto hidden = Received("SQorHideEntity");
    ASSERT_EQ(hidden.size(), 1u);
    ASSERT_EQ(hidden[0].bytes.size(), 20u);
    EXPECT_EQ(ReadAt<u64>(hidden[0].bytes, 0), id);
    EXPECT_FLOAT_EQ(ReadAt<f32>(hidden[0].bytes, 16), 2.0f);
    // The delay range [2.0, 2.0] leaves one possible value, so an exact comparison works. The hide
    // message tells clients the same 2 seconds.
    EXPECT_EQ(LastPending().timeLeft, 2.0f);
    // The single life is spent by this break, so the next one finds none left.
    EXPECT_EQ(server->compounds.RecordOf(stack)->lives, 0);
    // Broken, it takes no damage until it comes back; the next break removes it.
    EXPECT_EQ(Hit(stack, 5.0f).dealt, 0.0f);
    // Restoring the health by hand stands in for the respawn, so that the second break acts on a
    // whole compound.
    server->compounds.RecordOf(stack)->health = 10.0f;
    server->compounds.Break(stack, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(server->FindEntity(id), nullptr);
    EXPECT_EQ(Received("SQorHideEntity").size(), 1u);
}

TEST_F(CCompoundsTest, LivesMinusOneAlwaysComeBackAndTheTribRangeExcludesItsTop)
{
    SQorEntity* urn = Compound("t_urn");
    std::set<u64> counts;
    for (int i = 0; i < 40; ++i)
    {
        // A broken compound has to be whole again before the next break, and no respawn step runs
        // in this loop.
        server->compounds.RecordOf(urn)->health = 1.0f;
        const u64 before = server->match.tribsPool.liveTribs;
        server->compounds.Break(urn, {0.0f, 0.0f, 0.0f});
        counts.insert(server->match.tribsPool.liveTribs - before);
        ASSERT_NE(server->FindEntity(urn->id), nullptr);
        const f32 delay = LastPending().timeLeft;
        EXPECT_GE(delay, 1.0f);
        // Like the trib count, the delay excludes its upper end.
        EXPECT_LT(delay, 3.0f);
    }
    // The range [2, 5] must yield each of 2, 3 and 4 and never 5. With equal odds, 40 breaks miss
    // a given count with a chance of about one in ten million.
    EXPECT_EQ(counts, (std::set<u64>{2, 3, 4}));
}

TEST_F(CCompoundsTest, OtherEntitiesAreNotCompounds)
{
    SQorEntity* rock = Make("actor|npc|compound", {0.0f, 0.0f, 0.0f}); // the name, without a record
    // What counts is the record, not the category text: without one there is no damage, no break,
    // no contents and no message.
    EXPECT_EQ(Hit(rock, 5.0f).dealt, 0.0f);
    EXPECT_EQ(server->compounds.BreakAt(rock, {0.0f, 0.0f, 0.0f}), ~0ull);
    EXPECT_FALSE(server->compounds.HasContents(rock));
    EXPECT_TRUE(Received("SQorDamageCompound").empty());
}

TEST_F(CCompoundsTest, WeightedContentsAreDrawnByTheirWeights)
{
    SQorEntity* box = Compound("t_box");
    SQorCompoundRecord* record = server->compounds.RecordOf(box);
    constexpr int kDraws = 2000;
    int speed = 0;
    for (int i = 0; i < kDraws; ++i)
    {
        server->compounds.SelectContents(box, record);
        speed += record->contents == Sym("speed") ? 1 : 0;
        ASSERT_TRUE(record->contents == Sym("speed") || record->contents == Sym("armor"));
    }
    // Expected 500 (one in four); about 19 is one standard deviation.
    EXPECT_GT(speed, 400);
    EXPECT_LT(speed, 600);
    const auto selected = Received("SQorSelectMeshSet");
    // One message goes out per draw, even when the same contents come up again.
    ASSERT_EQ(selected.size(), static_cast<size_t>(kDraws));
    EXPECT_EQ(ReadAt<u64>(selected[0].bytes, 0), box->id);
}

TEST_F(CCompoundsTest, AFixedNameIsNotToldAndZeroWeightsGiveTheLastMember)
{
    SQorEntity* fixed = Compound("t_fixed");
    SQorEntity* zero = Compound("t_zero");
    SQorEntity* plain = Compound("t_crate");
    // One step handles all three queued choices. The crate has no contents to choose, but its
    // entry leaves the list too.
    server->compounds.StepPending(0.02f);
    EXPECT_TRUE(server->compounds.pending.IsEmpty());
    EXPECT_EQ(server->compounds.RecordOf(fixed)->contents, Sym("speed"));
    EXPECT_TRUE(server->compounds.HasContents(fixed));
    // The weights add up to 0, so no member can win the draw and the last one listed, cloak, is
    // taken.
    EXPECT_EQ(server->compounds.RecordOf(zero)->contents, Sym("cloak"));
    EXPECT_FALSE(server->compounds.HasContents(plain));
    const auto selected = Received("SQorSelectMeshSet");
    // Only the weighted choice is sent. The fixed name is stored in the record without a message.
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(ReadAt<u64>(selected[0].bytes, 0), zero->id);
    EXPECT_EQ(ReadAt<u64>(selected[0].bytes, 8), Sym("cloak").Value());
}

TEST_F(CCompoundsTest, AnOccupiedSpotDelaysTheRespawnSilently)
{
    SQorEntity* box = Compound("t_box", {0.0f, 0.0f, 0.0f});
    // Clearing the contents entry first leaves the respawn as the only pending one after the
    // break.
    server->compounds.StepPending(0.0f); // its contents
    server->compounds.Break(box, {0.0f, 0.0f, 0.0f});
    ASSERT_EQ(server->compounds.pending.Count(), 1u);
    SQorEntity* blocker = Make("actor|player", {0.2f, 0.2f, 0.2f});
    // The blocker's body gets the collides flag, so that the check of the spot can find it.
    Body(blocker)->params.stateFlags |= CPhZone::kFilterCollides;
    server->compounds.StepPending(0.5f);
    // The delay is 1 s: the first step leaves 0.5 s, and this one passes the end by 0.5 s. The
    // entry stays because the spot is taken.
    server->compounds.StepPending(1.0f);
    EXPECT_EQ(server->compounds.pending.Count(), 1u);
    EXPECT_TRUE(Received("SQorShowEntity").empty());
    EXPECT_LE(server->compounds.RecordOf(box)->health, 0.0f);
    // The player leaves (its body out of the zone grid): it comes back on the next step, whole.
    Body(blocker)->SetEnabled(false, true);
    // A step of zero time is enough, because the delay ran out earlier and only the blocker held
    // the box back.
    server->compounds.StepPending(0.0f);
    EXPECT_TRUE(server->compounds.pending.IsEmpty());
    EXPECT_FLOAT_EQ(server->compounds.RecordOf(box)->health, 5.0f);
    const auto shown = Received("SQorShowEntity");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(ReadAt<u64>(shown[0].bytes, 0), box->id);
    EXPECT_TRUE(Body(box)->IsSimulated());
}

TEST_F(CCompoundsTest, EntriesExpiringTogetherAreAllHandledInOneStep)
{
    SQorEntity* a = Compound("t_box", {0.0f, 0.0f, 0.0f});
    // The boxes stand 5 apart so that none occupies another's spot when it comes back.
    SQorEntity* b = Compound("t_box", {5.0f, 0.0f, 0.0f});
    SQorEntity* c = Compound("t_box", {10.0f, 0.0f, 0.0f});
    server->compounds.StepPending(0.0f);
    server->compounds.Break(a, {0.0f, 0.0f, 0.0f});
    server->compounds.Break(b, {0.0f, 0.0f, 0.0f});
    server->compounds.Break(c, {0.0f, 0.0f, 0.0f});
    // c is not due yet; a and b are, in either order of the list.
    server->compounds.pending[2].timeLeft = 5.0f;
    // The swap puts the two due entries in the other order. They are neighbours, so handling and
    // removing one must not make the step skip the next.
    std::swap(server->compounds.pending[0], server->compounds.pending[1]);
    server->compounds.StepPending(1.0f);
    ASSERT_EQ(server->compounds.pending.Count(), 1u);
    EXPECT_EQ(Received("SQorShowEntity").size(), 2u);
    EXPECT_GT(server->compounds.RecordOf(a)->health, 0.0f);
    EXPECT_GT(server->compounds.RecordOf(b)->health, 0.0f);
    EXPECT_LE(server->compounds.RecordOf(c)->health, 0.0f);
}

TEST_F(CCompoundsTest, ACompoundWithoutARootBodyBreaksWhereItStands)
{
    // The qualified call goes straight to the base class's CreateEntity, which leaves the entity
    // without a body.
    SQorEntity* bare = server->SQorEnvironment::CreateEntity(~0ull, nullptr);
    ASSERT_NE(bare, nullptr);
    std::strncpy(bare->assetName, "t_stack", sizeof(bare->assetName) - 1);
    // With no body to ask, this stored centre is what gives the entity a place.
    bare->rootCentre = {7.0f, 1.0f, 0.0f};
    ASSERT_TRUE(server->compounds.Register(bare));
    EXPECT_STREQ(bare->category, "actor|npc|compound|stack");
    const u64 before = server->match.tribsPool.liveTribs;
    server->compounds.Break(bare, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(server->match.tribsPool.liveTribs - before, 3u);
    EXPECT_EQ(Received("SQorHideEntity").size(), 1u);
}
} // namespace
