// The entity-level and combat messages on a client: which events its entities play, the compound damage
// fraction, the glob's mood, deaths by slot, and the statistics, awards and rankings kept for the post-match.
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/entity_create.h"
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/model_materials.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/client_test_support.h"

#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Tests post raw message bytes to a client without a level and compare the recorded events as
// whole lists, so an extra event or another order fails. Most messages take effect inside Post.
// Levels, platform pieces and players are made from the deferred queue, which a test has to drain
// before it looks for them.
class CEntityEventTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        client->recordEvents = true;
        // The three assets cover the cases the tests need: a compound with health, a compound
        // without any, and an object whose removal is delayed by 2.
        const char* config = R"({"assets": {"crate": {"compound": {"health": 100.0}},
                                            "vase": {"compound": {}}, "rock": {"deathdelay": 2.0}}})";
        ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    }
    // Makes an entity directly, without a creation message, so none of the set-up done by such a
    // message has run on it. A slot below 8 also makes it that slot's player; the default of ~0ull
    // means no player.
    SQorEntity* Make(const char* category, const char* asset = "", u64 slot = ~0ull)
    {
        SQorEntity* entity = client->CreateEntity(~0ull, nullptr);
        std::strncpy(entity->category, category, sizeof(entity->category) - 1);
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        entity->playerSlot = slot;
        // Keeps the default slot of ~0ull from indexing the id arrays.
        if (slot < 8)
            client->playerIds[slot] = client->activePlayerIds[slot] = entity->id;
        return entity;
    }
    // A round prepared, its level made by nobody (the worker does nothing).
    void PrepareRoundWithoutLevel()
    {
        // Replaces the worker that would make the level, so the round counts as prepared while no
        // level entity appears. The entity counts and lookups of the tests that call this rely on
        // that.
        SetClientWorker(EQorClientWorker::PrepareRound, [](CQorClient*, const u8*, const u8*, u64) {});
        const std::vector<u8> prepare(64, 0);
        Post("SQorPrepareRound", prepare.data(), prepare.size());
    }
    // The events played since the last call, as "id:event".
    std::vector<std::string> Events() { return TakeRecordedEvents(); }
    static std::string E(const SQorEntity* entity, const char* event)
    {
        return std::to_string(entity->id) + ":" + event;
    }
    // The damage is at byte 0, the power at 8, the owner at 12, the damaging entity at 16 and the
    // compound at 24. The default owner of 9 lies outside the slots 0 to 7 and so names no player.
    void Damage(f32 damage, u64 damaging, u64 compound, u32 owner = 9)
    {
        u8 payload[32] = {};
        const f32 power = 3.0f;
        std::memcpy(payload, &damage, 4);
        std::memcpy(payload + 8, &power, 4);
        std::memcpy(payload + 12, &owner, 4);
        std::memcpy(payload + 16, &damaging, 8);
        std::memcpy(payload + 24, &compound, 8);
        Post("SQorDamageCompound", payload, sizeof(payload));
    }
};

TEST_F(CEntityEventTest, CompoundDamageLeavesTheFractionOfItsHealthAndNoHealthMeansNone)
{
    SQorEntity* crate = Make("actor|compound|crate", "crate");
    SQorEntity* vase = Make("actor|compound|vase", "vase");
    SQorEntity* rock = Make("actor|object", "rock");
    struct SCase
    {
        SQorEntity* compound;
        f32 damage;
        f32 fraction;
        const char* damagingEvent;
    };
    // With a health of 100, a damage of 25 leaves 1 - 25/100 = 0.75, and 150 is held at 0 instead
    // of going negative. The case of 25 follows the one of 150 and still gives 0.75, so each
    // message is worked out alone and damage does not add up.
    const SCase cases[] = {
        {crate, 150.0f, 0.0f, "events|entity|dealdamage"}, // more than the health
        {crate, 25.0f, 0.75f, "events|entity|dealdamage"},
        {crate, 0.0f, 1.0f, "events|entity|destroyobject"}, // no damage: the object was destroyed on it
        {vase, 5.0f, 0.0f, "events|entity|dealdamage"},     // no health configured
        {vase, 0.0f, 0.0f, "events|entity|destroyobject"},  // 0 × infinity is not a number: none left
    };
    for (const SCase& c : cases)
    {
        Damage(c.damage, rock->id, c.compound->id);
        EXPECT_FLOAT_EQ(client->lastCompoundFraction, c.fraction) << c.damage;
        EXPECT_EQ(Events(),
                  (std::vector<std::string>{E(c.compound, "events|compound|damage"), E(rock, c.damagingEvent)}))
            << c.damage;
    }
    // A player's object credits the player; a missing compound does nothing.
    SQorEntity* player = Make("actor|player", "", 1);
    // The damaging entity is itself a player here, so it plays the player's event in place of the
    // entity's dealdamage.
    Damage(10.0f, player->id, crate->id);
    EXPECT_EQ(Events(), (std::vector<std::string>{E(crate, "events|compound|damage"),
                                                  E(player, "events|player|object|damaged")}));
    // The rock exists, but without the compound it plays nothing either.
    Damage(10.0f, rock->id, 0x5555);
    EXPECT_TRUE(Events().empty());
}

// Model materials as a graphics side would give them: per entity, named materials with their real parameters.
class CTestMaterials final : public IQorModelMaterials
{
public:
    // Parameters are kept under the hash of their name, the same value a symbol carries.
    struct SMaterial
    {
        CSymbol64 symbol;
        std::map<u64, f32> parameters;
    };
    u64 GetMaterialCount() const override { return materials.size(); }
    CSymbol64 GetMaterialSymbol(u64 index) const override { return materials[index].symbol; }
    bool SetRealParameter(u64 index, CSymbol64 parameter, f32 value) override
    {
        materials[index].parameters[parameter.Value()] = value;
        return true;
    }
    // Returns -1 for a parameter that was never written, which the tests use to tell an untouched
    // material from one set to 0.
    f32 Get(u64 index, const char* parameter) const
    {
        const auto found = materials[index].parameters.find(CSymbol64::HashString(parameter));
        return found != materials[index].parameters.end() ? found->second : -1.0f;
    }
    std::vector<SMaterial> materials;
};

// The lookup is installed as a plain function, which can carry no state of its own, so the
// entity's model has to be reachable from here.
std::map<u64, CTestMaterials*> g_materials;

// An entity without an entry here gets null, which stands for having no materials.
IQorModelMaterials* FindTestMaterials(SQorEntity* entity)
{
    const auto found = g_materials.find(entity->id);
    return found != g_materials.end() ? found->second : nullptr;
}

// A model of the named materials for one entity, installed as the materials lookup for the scope's life.
struct SInstalledMaterials
{
    SInstalledMaterials(u64 id, std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            model.materials.push_back({CSymbol64(CSymbol64::HashString(name)), {}});
        // The map holds the address of this object's own model, so the object must not be copied
        // or moved while it is installed.
        g_materials = {{id, &model}};
        SetQorModelMaterialsLookup(&FindTestMaterials);
    }
    ~SInstalledMaterials()
    {
        // The lookup is taken out before the map is emptied, and both happen before the model is
        // destroyed, so nothing can reach a dead model.
        SetQorModelMaterialsLookup(nullptr);
        g_materials.clear();
    }

    CTestMaterials model;
};

// The damage of a compound sets each listed material's parameter between its two values by the health left, on
// the first material of that name, and keeps what it set in the override list; a name the model lacks is skipped.
// All three entries apply although the compound's object has two members.
TEST_F(CEntityEventTest, CompoundDamageBlendsEachListedMaterialsParameterByTheHealthLeft)
{
    // Each entry gives the material, the parameter, the value at no health left and the value at
    // full health. At a health of 0.75, crack is 0 + 0.75 * 1 = 0.75 and dent is 2 + 0.75 * 2 =
    // 3.5. The second pair is written as integers, which must be read as well.
    const char* config = R"({"assets": {"jar": {"compound": {"health": 100.0, "damage": {"materials": [
        ["glass", "crack", 0.0, 1.0], ["lid", "dent", 2, 4], ["absent", "tint", 5.0, 7.0]]}}}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    SQorEntity* jar = Make("actor|compound|jar", "jar");
    SQorEntity* rock = Make("actor|object", "rock");
    // The model has glass twice, to show which of the two is set, and lacks the listed absent
    // material.
    SInstalledMaterials installed(jar->id, {"glass", "lid", "glass"});
    CTestMaterials& model = installed.model;
    struct SCase
    {
        f32 damage;
        f32 crack;
        f32 dent;
    };
    for (const SCase& c : {SCase{25.0f, 0.75f, 3.5f}, SCase{100.0f, 0.0f, 2.0f}, SCase{0.0f, 1.0f, 4.0f}})
    {
        Damage(c.damage, rock->id, jar->id);
        EXPECT_FLOAT_EQ(model.Get(0, "crack"), c.crack) << c.damage;
        EXPECT_FLOAT_EQ(model.Get(1, "dent"), c.dent) << c.damage;
        EXPECT_EQ(model.Get(2, "crack"), -1.0f) << "only the first material of the name";
        ASSERT_EQ(GetMaterialOverrideCount(*jar), 2u) << "the list is rebuilt, the absent material skipped";
        // The entries keep the order of the configuration, so glass is at 0 and lid at 1.
        const SQorMaterialOverride first = GetMaterialOverride(*jar, 0);
        EXPECT_EQ(first.material.Value(), CSymbol64::HashString("glass"));
        EXPECT_EQ(first.parameter.Value(), CSymbol64::HashString("crack"));
        EXPECT_FLOAT_EQ(first.value, c.crack);
        EXPECT_FLOAT_EQ(GetMaterialOverride(*jar, 1).value, c.dent);
    }
    // Without materials (no graphics side) the damage still plays and the list stays as it was.
    SetQorModelMaterialsLookup(nullptr);
    // A damage of 50 would set crack to 0.5. It must stay at the 1.0 of the last case, as there is
    // no longer a lookup to reach the model through.
    Damage(50.0f, rock->id, jar->id);
    EXPECT_EQ(GetMaterialOverrideCount(*jar), 2u);
    EXPECT_FLOAT_EQ(model.Get(0, "crack"), 1.0f);
}

// A player's damage materials follow its health level: a blend of two values, or the value of the highest
// threshold reached among pairs (0 below them all); levels outside 0-63 are clamped, and nothing is set without
// the class configuration or the player's body.
TEST_F(CEntityEventTest, APlayersDamageMaterialsFollowItsHealthLevelByBlendOrThreshold)
{
    CJson classConfig;
    // The first entry blends two values, while the other two hold pairs of threshold and value.
    // Both forms can stand in one list, and skin appears twice with different parameters.
    const char* text = R"({"resource": {"damage": {"materials": [["skin", "bruise", 0.0, 1.0],
        ["eyes", "glow", [[0.0, 0.1], [0.5, 0.7], [0.9, 1.0]]], ["skin", "pale", [[0.2, 9.0]]]]}}})";
    ASSERT_EQ(classConfig.ParseText(text, std::strlen(text)), kOk);
    CCubeMaker cubes;
    const u32 slot = 1;
    // The materials are only set for a player with a body, so the entity is given one under a
    // server id.
    SQorEntity* player = AddServerBodyEntity(client.get(), 700, cubes.Make(client->GetZone(), {0, 0, 0}, true));
    player->playerSlot = slot;
    client->playerIds[slot] = player->id;
    SInstalledMaterials installed(player->id, {"skin", "eyes"});
    CTestMaterials& model = installed.model;
    // Clears the client's pointer to the local configuration even when an ASSERT leaves the test
    // early. It is declared after classConfig and so runs before that is destroyed.
    struct SScope
    {
        CQorClient* client;
        ~SScope() { client->playerConfigs[1] = nullptr; }
    } scope{client.get()};
    // Run once before the configuration is set, while every parameter is still unwritten, so that
    // any write at all would show.
    UpdatePlayerDamageMaterials(client.get(), slot);
    EXPECT_EQ(model.Get(0, "bruise"), -1.0f) << "no class configuration";
    client->playerConfigs[slot] = &classConfig;
    struct SCase
    {
        i32 health;
        f32 bruise;
        f32 glow;
        f32 pale;
    };
    // The damage is 1 - level/63. A level of 21 gives 2/3, which reaches the glow threshold 0.5
    // but not 0.9, so glow is 0.7, and it is past 0.2, so pale is 9. A level of 63 gives 0, which
    // reaches glow's threshold of 0.0 and so its value 0.1.
    const SCase cases[] = {
        {63, 0.0f, 0.1f, 0.0f},        // unhurt: below the only "pale" threshold
        {21, 2.0f / 3.0f, 0.7f, 9.0f}, // damage 2/3
        {-5, 1.0f, 1.0f, 9.0f},        // clamped to 0: all damage
        {100, 0.0f, 0.1f, 0.0f},       // clamped to 63
    };
    for (const SCase& c : cases)
    {
        // The level is written straight into the player's state, which lets -5 and 100 get in and
        // puts the clamping to the test.
        client->GetPlayerState(slot)->LevelB() = c.health;
        UpdatePlayerDamageMaterials(client.get(), slot);
        EXPECT_NEAR(model.Get(0, "bruise"), c.bruise, 1e-6f) << c.health;
        EXPECT_FLOAT_EQ(model.Get(1, "glow"), c.glow) << c.health;
        EXPECT_FLOAT_EQ(model.Get(0, "pale"), c.pale) << c.health;
        // Overrides count per material and parameter, so the two entries for skin are both kept
        // beside the one for eyes.
        EXPECT_EQ(GetMaterialOverrideCount(*player), 3u) << "rebuilt each time";
    }
    // The frame's player-materials step runs it for every slot.
    client->GetPlayerState(slot)->LevelB() = 21;
    // Only slot 1 has a player; the step must pass over the seven others.
    for (u32 s = 0; s < 8; ++s)
        GetClientFrameHooks().playerMaterials(client.get(), s);
    // The last case left glow at 0.1, so 0.7 shows that the step itself ran the update.
    EXPECT_FLOAT_EQ(model.Get(1, "glow"), 0.7f);
}

TEST_F(CEntityEventTest, TheGlobPlaysEachNewMoodOnceAndALostGlobIsForgotten)
{
    SQorEntity* glob = Make("actor|npc|glob");
    client->globId = glob->id;
    // The second 2 repeats the current mood and plays nothing, and neither do 0 and 9. What
    // remains is 2 for roaring, 3 for charging and 1 for tracking.
    for (u8 state : {2, 2, 3, 0, 9, 1})
        Post("SQorUpdateGlob", &state, 1);
    EXPECT_EQ(Events(), (std::vector<std::string>{E(glob, "events|glob|roaring"), E(glob, "events|glob|charging"),
                                                  E(glob, "events|glob|tracking")}));
    // The client still holds the removed glob's id at this point. The next message finds no entity
    // behind it and resets the id to ~0ull, but still takes over the new state.
    client->RemoveEntity(glob->id);
    const u8 state = 2;
    Post("SQorUpdateGlob", &state, 1);
    EXPECT_EQ(client->globId, ~0ull);
    EXPECT_EQ(client->globState, 2);
}

TEST_F(CEntityEventTest, BallInteractionsByKindAndGoalsByTeam)
{
    SQorEntity* ball = Make("actor|npc|ball");
    SQorEntity* level = Make("level|platform");
    SQorEntity* player = Make("actor|player", "", 3);
    // The ball and the level are made by hand, so the client has to be told their ids; the
    // messages below name neither of them.
    client->ballId = ball->id;
    client->levelEntity = level->id;
    for (u32 kind : {4u, 6u})
    {
        u8 payload[24] = {};
        // The slot sits in the low bits and the kind starts at bit 8, so slot 3 with kind 4 gives
        // 0x403. Kind 4 plays the attack events and kind 6 the shoot events, first on the player
        // and then on the ball.
        const u32 word = 3 | (kind << 8);
        std::memcpy(payload, &word, 4);
        Post("SQorBallInteract", payload, sizeof(payload));
    }
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            E(player, "events|player|ball_interact|attack"), E(ball, "events|ball|interact|attack"),
                            E(player, "events|player|ball_interact|shoot"), E(ball, "events|ball|interact|shoot")}));
    const u16 goal = 2 | (3 << 4);
    Post("SQorGoalEvent", &goal, 2);
    EXPECT_EQ(Events(),
              (std::vector<std::string>{E(ball, "events|ball|goal"), E(level, "events|platform|goal|against_team_3")}));
}

TEST_F(CEntityEventTest, ABouncingProjectileTellsItsShooterOnlyWhenItHasOne)
{
    SQorEntity* shooter = Make("actor|player", "", 2);
    SQorEntity* shot = Make("actor|npc|trib|projectile");
    SQorEntity* ball = Make("actor|npc|ball");
    auto bounce = [&](const SQorEntity* entity)
    {
        // The entity's id is at byte 0 and the velocity at 32; the 24 bytes between them stay
        // zero.
        u8 payload[44] = {};
        std::memcpy(payload, &entity->id, 8);
        const f32 velocity[3] = {3.0f, 4.0f, 0.0f};
        std::memcpy(payload + 32, velocity, 12);
        Post("SQorEntityBounce", payload, sizeof(payload));
    };
    bounce(shot);
    // The first bounce came before this, with no owner, and played only the projectile's own
    // event. From here on the shooter in slot 2 is told as well.
    shot->ownerSlot = 2;
    bounce(shot);
    bounce(ball);
    bounce(shooter);
    // The two shot events come from the first two bounces, and the shooter's notice follows the
    // second. The ball and the bouncing player each play one event of their own.
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            E(shot, "events|trib|projectile|bounce"), E(shot, "events|trib|projectile|bounce"),
                            E(shooter, "events|player|notification|shotbouncer"), E(ball, "events|ball|bounce"),
                            E(shooter, "events|player|notification|bounce")}));
}

TEST_F(CEntityEventTest, AttachEventsFollowTheStuckEntityAndTheKindOfItsHost)
{
    SQorEntity* player = Make("actor|player", "", 4);
    SQorEntity* piece = Make("level|platform|piece");
    SQorEntity* creature = Make("actor|npc|creature");
    SQorEntity* bomb = Make("actor|bomb|sticky");
    SQorEntity* crab = Make("actor|npc|crab");
    auto attach = [&](u64 host, u64 attached)
    {
        // The host's id is at byte 0, the attached entity's at 8, and six contact floats fill 16
        // to 39.
        u8 payload[40] = {};
        std::memcpy(payload, &host, 8);
        std::memcpy(payload + 8, &attached, 8);
        const f32 contact[6] = {1.0f, 2.0f, 3.0f, 0.0f, 1.0f, 0.0f};
        std::memcpy(payload + 16, contact, sizeof(contact));
        Post("SQorEntityAttach", payload, sizeof(payload));
    };
    struct SCase
    {
        SQorEntity* attached;
        SQorEntity* host;
        const char* attachedEvent;
        const char* hostEvent;
    };
    // The attached entity decides between the bomb and the npc wording on both sides. The host
    // decides the ending of the attached entity's event, and only a player host gets a player
    // event of its own.
    const SCase cases[] = {
        {bomb, player, "events|bomb|attach|player", "events|player|bombattached"},
        {bomb, piece, "events|bomb|attach|platform", "events|entity|bombattached"},
        {bomb, creature, "events|bomb|attach|npc", "events|entity|bombattached"},
        {crab, player, "events|entity|attach|player", "events|player|npcattached"},
        {crab, piece, "events|entity|attach|platform", "events|entity|npcattached"},
        {crab, creature, "events|entity|attach|npc", "events|entity|npcattached"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.attached->category) + " on " + c.host->category);
        attach(c.host->id, c.attached->id);
        EXPECT_EQ(Events(), (std::vector<std::string>{E(c.attached, c.attachedEvent), E(c.host, c.hostEvent)}));
    }
    // Either side missing: nothing at all.
    attach(player->id, 987654);
    attach(987654, bomb->id);
    EXPECT_TRUE(Events().empty());
}

TEST_F(CEntityEventTest, DeathsNameKillerAndVictimAndSlotsAbove7NameNoPlayer)
{
    SQorEntity* victim = Make("actor|player", "", 2);
    SQorEntity* killer = Make("actor|player", "", 1);
    // The killer's slot is in the low four bits, the victim's in the next four and a third field
    // starts at bit 8, so the word is 0x12F. Slot 15 names nobody.
    const u16 suicide = 15 | (2 << 4) | (1 << 8);
    Post("SQorPlayerDeath", &suicide, 2);
    // The victim leaves the active players at once, though its entity stays and still plays the
    // event.
    EXPECT_EQ(client->activePlayerIds[2], ~0ull);
    EXPECT_EQ(Events(), (std::vector<std::string>{E(victim, "events|player|notification|suicide")}));

    // The first death cleared this entry, so it is put back before the same player dies again.
    client->activePlayerIds[2] = victim->id;
    const u16 killed = 1 | (2 << 4) | (3 << 8);
    Post("SQorPlayerDeath", &killed, 2);
    // Event names count players from 1, while the message counts slots from 0: the killer in slot
    // 1 is player_2 and the victim in slot 2 is player_3.
    EXPECT_EQ(Events(), (std::vector<std::string>{E(victim, "events|player|notification|killed_by_player_2"),
                                                  E(killer, "events|player|notification|killed_player_3"),
                                                  E(killer, "events|player|notification|score_kill"),
                                                  E(victim, "events|player|notification|smashed_death")}));

    // A victim slot of 12 touches no slot's record.
    u64 before[8];
    // The whole array is copied, so a write to any of its eight entries would show in the
    // comparison below.
    std::memcpy(before, client->activePlayerIds, sizeof(before));
    // Slot 12 fits in the four bits of the field but lies past the eight entries, so it must be
    // checked before it is used as an index.
    const u16 outside = 15 | (12 << 4);
    Post("SQorPlayerDeath", &outside, 2);
    EXPECT_EQ(std::memcmp(before, client->activePlayerIds, sizeof(before)), 0);
    EXPECT_TRUE(Events().empty());
}

TEST_F(CEntityEventTest, CarryKindsByWhetherTheCarriedEntityExistsAndVolleysByWholeRecords)
{
    SQorEntity* carrier = Make("actor|player", "", 1);
    SQorEntity* crate = Make("actor|object");
    SQorEntity* other = Make("actor|player", "", 2);
    auto carry = [&](u32 kind, u64 carried)
    {
        // The word is at byte 0 and the carried entity's id at 14, which is unaligned. The kind is
        // in the low four bits of the word and the carrier's slot above them.
        u8 payload[22] = {};
        const u16 word = static_cast<u16>(kind | (1 << 4));
        std::memcpy(payload, &word, 2);
        std::memcpy(payload + 14, &carried, 8);
        Post("SQorPlayerCarryEvent", payload, sizeof(payload));
    };
    // No entity has the id 0x7777. The three kinds then give two events between them, both on the
    // carrier, so one of the kinds stays silent.
    carry(0, 0x7777);
    carry(1, 0x7777);
    carry(2, 0x7777);
    EXPECT_EQ(Events(), (std::vector<std::string>{E(carrier, "events|player|grabnotallowed"),
                                                  E(carrier, "events|player|grabfail")}));
    // With the carried entity there, each kind plays a pair, the carrier first. The crate gets an
    // entity event and the other player a player event.
    carry(0, crate->id);
    carry(1, other->id);
    carry(2, other->id);
    EXPECT_EQ(Events(),
              (std::vector<std::string>{E(carrier, "events|player|tossing"), E(crate, "events|entity|beingtossed"),
                                        E(carrier, "events|player|grabbing"), E(other, "events|player|beinggrabbed"),
                                        E(carrier, "events|player|lettinggo"), E(other, "events|player|beingletgo")}));

    SQorEntity* tribs[3] = {Make("actor|npc|trib"), Make("actor|npc|trib"), Make("actor|npc|trib")};
    // The tail of 70 bytes is two records of 32 and 6 bytes of a third, while the word below
    // announces three.
    std::vector<u8> volley(8 + 70, 0);
    const u32 word = 1 | (1 << 4) | (3 << 5);
    std::memcpy(volley.data(), &word, 4);
    // For the third record the end of its id would be 8 + 64 + 8 = 80, past the 78 bytes of the
    // buffer, so the loop stops after two.
    for (u64 i = 0; i < 3 && 8 + 32 * i + 8 <= volley.size(); ++i)
        std::memcpy(volley.data() + 8 + 32 * i, &tribs[i]->id, 8);
    Post("SQorTribFire", volley.data(), volley.size());
    EXPECT_EQ(client->lastTribFireRecords, 2u) << "a 70-byte tail holds two whole records";
    // The tribs of the whole records play first and the shooter follows once for the volley. The
    // third trib plays nothing, as its record is cut off.
    EXPECT_EQ(Events(), (std::vector<std::string>{E(tribs[0], "events|trib|fired"), E(tribs[1], "events|trib|fired"),
                                                  E(carrier, "events|player|primaryfire|shoot")}));
}

TEST_F(CEntityEventTest, AHiddenCompoundNamesItsContentsAndComesBackOnShow)
{
    SQorEntity* crate = Make("actor|compound|crate", "crate");
    SQorEntity* rock = Make("actor|object", "rock");
    client->SetSymbolName(ZYR_SYM("power_orb"), "power_orb");
    auto hide = [&](const SQorEntity* entity, u64 contents)
    {
        // The entity's id is at byte 0, the symbol of the contents at 8 and the respawn time at
        // 16.
        u8 payload[20] = {};
        const f32 respawn = 4.0f;
        std::memcpy(payload, &entity->id, 8);
        std::memcpy(payload + 8, &contents, 8);
        std::memcpy(payload + 16, &respawn, 4);
        Post("SQorHideEntity", payload, sizeof(payload));
    };
    hide(crate, ZYR_SYM("power_orb").Value());
    hide(rock, ~0ull);
    EXPECT_EQ((crate->flags & SQorEntity::kFlagActive), 0u);
    EXPECT_EQ((rock->flags & SQorEntity::kFlagActive), 0u);
    // Showing takes only the 8-byte id, so everything else must have been kept on the hidden
    // entity.
    Post("SQorShowEntity", &crate->id, 8);
    Post("SQorShowEntity", &rock->id, 8);
    EXPECT_NE((crate->flags & SQorEntity::kFlagActive), 0u);
    EXPECT_EQ(Events(),
              (std::vector<std::string>{E(crate, "events|compound|destroy"), E(crate, "events|compound|respawn")}))
        << "only compounds play their events";
}

TEST_F(CEntityEventTest, DestroyedPlayersAreHiddenAndRemovedAndADeathDelayCondemnsInstead)
{
    SQorEntity* player = Make("actor|player", "", 4);
    // Copied because the message removes the entity, after which the player pointer must not be
    // read.
    const u64 playerId = player->id;
    SQorEntity* rock = Make("actor|object", "rock");
    Post("SQorDestroyEntity", &playerId, 8);
    EXPECT_EQ(client->activePlayerIds[4], ~0ull);
    EXPECT_EQ(client->FindEntity(playerId), nullptr) << "no death delay: removed";
    Post("SQorDestroyEntity", &rock->id, 8);
    // The rock's asset has a death delay, so the entity stays, condemned, with that delay as its
    // countdown. Its pointer may still be used for that reason.
    ASSERT_EQ(client->FindEntity(rock->id), rock);
    EXPECT_NE(rock->flags & SQorEntity::kFlagCondemned, 0u);
    EXPECT_FLOAT_EQ(rock->removeCountdown, 2.0f);
    // The player was removed without playing any event; only the condemned rock plays one.
    EXPECT_EQ(Events(), (std::vector<std::string>{E(rock, "events|entity|condemned")}));
}

TEST_F(CEntityEventTest, RankingsAndAwardsOutsideTheirLimitsAreDroppedWhole)
{
    auto rankings = [&](u64 count, std::vector<u64> slots)
    {
        // An 8-byte count comes first and then one 8-byte slot per rank. The count is passed apart
        // from the slots so that the two can disagree.
        std::vector<u8> payload(8 + 8 * slots.size());
        std::memcpy(payload.data(), &count, 8);
        std::memcpy(payload.data() + 8, slots.data(), 8 * slots.size());
        Post("SQorPlayerRankingsEvent", payload.data(), payload.size());
    };
    rankings(3, {5, 1, 7});
    EXPECT_EQ(client->rankingCount, 3u);
    // Places after the last rank hold ~0ull, which cannot be mistaken for slot 0.
    EXPECT_EQ(std::vector<u64>(client->rankings, client->rankings + 8),
              (std::vector<u64>{5, 1, 7, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}));
    // Nine entries exceed the eight places, and the next message announces four but brings three.
    // Neither may leave part of its ranks behind.
    rankings(9, {0, 1, 2, 3, 4, 5, 6, 7, 0});
    rankings(4, {0, 1, 2});
    EXPECT_EQ(client->rankingCount, 3u) << "a count above 8 and a short tail change nothing";
    EXPECT_EQ(client->rankings[0], 5u);

    // Awards: six columns of n entries (8, 8, 4, 8, 8, 8 bytes).
    auto awards = [&](u32 count, u32 slot, u64 tailBytes, u64 base)
    {
        // For two entries the columns start at 0, 16, 32, 40, 56 and 72 after the header and end
        // at 88, which is 44 bytes an entry. The awards are in the second column, the values in
        // the third and the experience in the fifth.
        std::vector<u8> payload(8 + tailBytes, 0);
        std::memcpy(payload.data(), &count, 4);
        std::memcpy(payload.data() + 4, &slot, 4);
        u8* column = payload.data() + 8;
        // The columns are written only when the tail can hold them, so the short and oversized
        // cases do not write past the buffer. 44ull makes the product 64-bit, so a count of
        // 0xFFFFFFFF does not wrap around.
        for (u32 j = 0; j < count && tailBytes >= 44ull * count; ++j)
        {
            const u64 award = base + j;
            const u32 value = 100 + j;
            const u64 experience = 1000 + j;
            std::memcpy(column + 8 * count + 8 * j, &award, 8);
            std::memcpy(column + 16 * count + 4 * j, &value, 4);
            std::memcpy(column + 28 * count + 8 * j, &experience, 8);
        }
        Post("SQorPlayerAwardsEvent", payload.data(), payload.size());
    };
    awards(2, 3, 88, 50);
    awards(1, 3, 44, 70);
    awards(2, 3, 87, 90); // one byte short
    awards(1, 8, 44, 90); // no slot 8
    // The count would need far more than the 44 bytes that follow, so it has to be checked against
    // the size before any entry is read.
    awards(0xFFFFFFFF, 3, 44, 90);
    ASSERT_EQ(client->awards[3].size(), 3u) << "the second message adds to the first";
    EXPECT_EQ(client->awards[3][0].award, CSymbol64(50));
    EXPECT_EQ(client->awards[3][1].value, 101u);
    EXPECT_EQ(client->awards[3][1].experience, 1001u);
    // The second message's only award comes after the two of the first, so the order of arrival is
    // kept.
    EXPECT_EQ(client->awards[3][2].award, CSymbol64(70));
}

TEST_F(CEntityEventTest, StatisticsComeFromJsonOrPackedRecordsAndAveragesDivideByTheirCount)
{
    const char* json = R"({"Kills": 4, "Deaths": 2})";
    // Four bytes of slot, then the text and one zero byte to end it.
    std::vector<u8> payload(4 + std::strlen(json) + 1, 0);
    const u32 slot = 1;
    std::memcpy(payload.data(), &slot, 4);
    std::memcpy(payload.data() + 4, json, std::strlen(json));
    Post("SQorGameStatsEvent", payload.data(), payload.size());
    EXPECT_EQ(GetStatInteger(client->matchStats[1], ZYR_SYM("Kills")), 4);
    EXPECT_EQ(GetStatInteger(client->matchStats[1], ZYR_SYM("Deaths")), 2);
    // Slot 8 is the first one outside the eight slots.
    const u32 outside = 8;
    std::memcpy(payload.data(), &outside, 4);
    Post("SQorGameStatsEvent", payload.data(), payload.size());

    CQorStatCounter* kills = client->matchStats[1].Find(ZYR_SYM("Kills"));
    ASSERT_NE(kills, nullptr);
    // The mode is changed on the stored counter itself, so the same statistic now reads as an
    // average: 7 over a count of 2 is 3 in whole numbers.
    kills->mode = kStatModeAverage;
    kills->SetInt(7);
    kills->count = 2;
    EXPECT_EQ(GetStatInteger(client->matchStats[1], ZYR_SYM("Kills")), 3);
    // A count of 0 has to give 0 instead of a division by zero.
    kills->count = 0;
    EXPECT_EQ(GetStatInteger(client->matchStats[1], ZYR_SYM("Kills")), 0);
}
TEST(EntityCategoryTest, ComponentsCountOnlyWhole)
{
    struct SCase
    {
        const char* category;
        const char* components;
        bool expected;
    };
    // The wanted components may begin anywhere in the category, but both ends must fall on a bar
    // or on the end of the text. So predator|glob is found in big|predator|glob but not in
    // xpredator|glob, and an empty text on either side never matches.
    const SCase cases[] = {
        {"actor|npc|trib|projectile", "actor|npc|trib", true},
        {"actor|npc|trib|projectile", "actor|npc|trib|projectile", true},
        {"actor|npc|tribx", "actor|npc|trib", false},
        {"actor|npc|tribx", "actor|npc|trib|projectile", false},
        {"big|predator|glob", "predator|glob", true},
        {"xpredator|glob", "predator|glob", false},
        {"actor|npc|ball", "actor|npc|ball", true},
        {"", "actor", false},
        {"actor", "", false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(HasCategoryComponents(c.category, c.components), c.expected) << c.category << " / " << c.components;
}

TEST_F(CEntityEventTest, CreatedEntitiesKeepTheServersIdAndAreMarkedByCategory)
{
    // In this phase the message makes its entity inside Post, so the helper below can look it up
    // without draining a queue.
    client->phase = CQorClient::kPhasePlaying;
    // The messages carry only hashes, so the names must be registered before the client can fill
    // in the category text and mark the entity by it.
    for (const char* text : {"actor|npc|ball", "actor|npc|trib|projectile", "big|predator|glob", "ballmodel"})
        client->SetSymbolName(CSymbol64(CSymbol64::HashString(text)), text);
    auto create = [&](u64 id, const char* category, u32 owner, u8 flags)
    {
        // The id is at byte 0, the archive at 8, the name at 16, the category at 24, the place
        // from 32 on, the owner at 60 and the flags at 64.
        u8 payload[65] = {};
        const u64 archive = 0;
        const u64 name = CSymbol64::HashString("ballmodel");
        const u64 symbol = CSymbol64::HashString(category);
        const f32 w = 1.0f;
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 8, &archive, 8);
        std::memcpy(payload + 16, &name, 8);
        std::memcpy(payload + 24, &symbol, 8);
        std::memcpy(payload + 56, &w, 4);
        std::memcpy(payload + 60, &owner, 4);
        payload[64] = flags;
        Post("SQorCreateEntity", payload, sizeof(payload));
        return client->FindEntity(id);
    };
    SQorEntity* ball = create(42, "actor|npc|ball", 9, 2);
    ASSERT_NE(ball, nullptr);
    EXPECT_EQ(ball->id, 42u);
    EXPECT_STREQ(ball->category, "actor|npc|ball");
    EXPECT_EQ(client->ballId, 42u);
    EXPECT_NE(ball->flags & SQorEntity::kFlagPlayerForm, 0u) << "flags bit 1";
    EXPECT_NE(ball->flags & SQorEntity::kFlagNetworked, 0u);
    // A made-up time serves as a marker: setting the entity up again would replace it, so finding
    // it unchanged shows that the entity was left alone.
    ball->createdTime = 12345;
    EXPECT_EQ(create(42, "actor|npc|ball", 9, 0), ball);
    EXPECT_EQ(ball->createdTime, 12345u) << "the same archive again keeps the entity";

    SQorEntity* shot = create(43, "actor|npc|trib|projectile", 3, 0);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->ownerSlot, 3);
    // The glob's id is recorded from its category, as the ball's was, although its category begins
    // with another component.
    EXPECT_EQ(create(44, "big|predator|glob", 0, 0)->id, client->globId);
    // The id bit is tested before the entity is made, so the refused ball does not take over
    // ballId either.
    EXPECT_EQ(create(kQorClientIdBit | 7, "actor|npc|ball", 0, 0), nullptr) << "a client-made id is never the server's";
    EXPECT_EQ(client->ballId, 42u);
}
TEST_F(CEntityEventTest, ARoundsLevelIsMadeFromTheQueueUnderTheServersIdWithItsRegisteredNames)
{
    for (const char* text : {"arena", "level|platform"})
        client->SetSymbolName(CSymbol64(CSymbol64::HashString(text)), text);
    auto prepare = [&](u64 id)
    {
        u8 payload[64] = {};
        const u64 archive = CSymbol64::HashString("arena_archive");
        const u64 name = CSymbol64::HashString("arena");
        const u64 second = CSymbol64::HashString("level|platform");
        // The position (1, 2, 3), then a rotation that turns nothing.
        const f32 place[7] = {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 8, &archive, 8);
        std::memcpy(payload + 16, &name, 8);
        std::memcpy(payload + 24, &second, 8);
        std::memcpy(payload + 32, place, sizeof(place));
        Post("SQorPrepareRound", payload, sizeof(payload));
        // Looked up before the queue is drained, to show that Post alone makes no level.
        EXPECT_EQ(client->FindEntity(id), nullptr) << "made from the queue, not at once";
        // Each call performs one queued event and returns false once none is left, so the loop
        // needs no body.
        while (client->PerformNextDeferredEvent())
        {
        }
    };
    prepare(77);
    const SQorEntity* level = client->FindEntity(77);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(client->levelEntity, 77u);
    EXPECT_STREQ(level->category, "level|platform");
    EXPECT_EQ(level->assetSymbol, CSymbol64(CSymbol64::HashString("arena_archive")));

    // The refused id still starts a new round, so the level with id 77 goes although none takes
    // its place.
    prepare(kQorClientIdBit | 3);
    EXPECT_EQ(client->FindEntity(kQorClientIdBit | 3), nullptr) << "a client-made id is never the server's";
    EXPECT_EQ(client->FindEntity(77), nullptr) << "the last round's level went with the preparation";
}

TEST_F(CEntityEventTest, PlatformPiecesWithClientIdsAreMadeOncePerArchiveAndListedOnce)
{
    // A piece needs a prepared round. With no level made, the root entity table holds only the
    // pieces, and the count at the end can be exact.
    PrepareRoundWithoutLevel();
    // The last byte holds two flags: bit 0 puts the piece in the client's list and bit 1 gives it
    // a client-made id in place of the server's.
    auto component = [&](u64 serverId, u64 archive, u8 flags)
    {
        u8 payload[65] = {};
        const f32 w = 1.0f;
        std::memcpy(payload, &serverId, 8);
        std::memcpy(payload + 8, &archive, 8);
        std::memcpy(payload + 56, &w, 4);
        payload[64] = flags;
        Post("SQorCreatePlatformComponent", payload, sizeof(payload));
        while (client->PerformNextDeferredEvent())
        {
        }
    };
    // Both messages name the archive 0xA1 and ask for a client id, so the second finds the piece
    // already made and adds nothing, even under another server id.
    component(500, 0xA1, 3);
    component(501, 0xA1, 3);
    ASSERT_EQ(client->platformComponents.size(), 1u);
    const u64 piece = client->platformComponents[0];
    EXPECT_NE(piece & kQorClientIdBit, 0u) << "a client-made id";
    EXPECT_EQ(client->FindEntity(500), nullptr) << "the server's id is not used";
    component(502, 0xA2, 3);
    // The flag value 1 gives a listed piece under the server's id, and the 0 after it a piece that
    // exists but is not listed.
    component(77, 0xA3, 1);
    component(78, 0xA4, 0);
    EXPECT_EQ(client->platformComponents.size(), 3u);
    EXPECT_EQ(client->platformComponents[2], 77u) << "bit 1 clear: the server's id";
    EXPECT_NE(client->FindEntity(78), nullptr);
    // Four entities for three listed pieces: the ones of 0xA1 and 0xA2, then 77 and the unlisted
    // 78.
    EXPECT_EQ(client->GetRootEntityTable().UsedCount(), 4u);
}
TEST_F(CEntityEventTest, APlayerNeedsASlotBelow8WithAClassConfiguration)
{
    PrepareRoundWithoutLevel();
    // Two bytes, then eight records of 2056 bytes, one for each slot: 2 + 8 * 2056 = 16450.
    std::vector<u8> state(16450, 0);
    // Bit 0 marks the slot as present and the class starts at bit 1, so the word is 5 for class 2.
    const u64 word = 1 | (2 << 1);
    std::memcpy(state.data() + 2 + 2056 * 1, &word, 8);
    Post("SQorRoundState", state.data(), state.size());
    EXPECT_EQ(client->GetPlayerClass(1), 2u);
    EXPECT_STREQ(client->GetPlayerFormText(1), "");
    // The slot is in the low four bits. 12 and 15 lie past the eight slots, and the middle value
    // names slot 1, which is present but whose class has no configuration.
    for (const u8 flags : {u8(12), u8(1 | (3 << 4)), u8(15)})
    {
        u8 payload[65] = {};
        const u64 id = 90 + flags;
        std::memcpy(payload, &id, 8);
        payload[64] = flags;
        Post("SQorCreatePlayer", payload, sizeof(payload));
        while (client->PerformNextDeferredEvent())
        {
        }
        EXPECT_EQ(client->FindEntity(id), nullptr) << int(flags);
    }
    // A refused creation must not leave its id behind as a slot's player.
    for (u64 slot = 0; slot < 8; ++slot)
        EXPECT_EQ(client->playerIds[slot], ~0ull) << slot;
}

TEST_F(CEntityEventTest, AnAssetsClientScriptsAnswerWhetherEveryScriptWasAddedAndMayLeaveChildrenShown)
{
    // Scripts cannot load here (no script assets), so a named script is a failed addition.
    const char* config = R"({"assets": {"plain": {}, "shown": {"hide_recursive": false},
                                        "one": {"client_script": "s_one"}, "none": {"client_script": ""},
                                        "list": {"client_script": ["", ""]}, "list2": {"client_script": ["", "s_two"]}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    // Empty script names are passed over and count as success, so list answers true, while list2
    // fails on its second name. An asset that is not configured answers false and leaves the
    // children flag as it was.
    const struct
    {
        const char* archive;
        bool result;
        bool childrenFollow;
    } cases[] = {
        {"plain", true, true}, {"shown", true, false}, {"one", false, true},     {"none", true, true},
        {"list", true, true},  {"list2", false, true}, {"missing", false, true},
    };
    for (const auto& c : cases)
    {
        SQorEntity* entity = Make("actor|npc");
        EXPECT_EQ(client->ApplyAssetClientScripts(entity, CSymbol64(CSymbol64::HashString(c.archive))), c.result)
            << c.archive;
        EXPECT_EQ((entity->flags & SQorEntity::kFlagChildrenFollow) != 0, c.childrenFollow) << c.archive;
        EXPECT_EQ(entity->scripts.Count(), 0u) << c.archive;
    }
    // A null entity answers false even for an asset that would succeed.
    EXPECT_FALSE(client->ApplyAssetClientScripts(nullptr, CSymbol64(CSymbol64::HashString("plain"))));
}

TEST_F(CEntityEventTest, ASecondCreationWithTheSameArchiveOnlyGivesTheClientScriptsAgain)
{
    client->phase = CQorClient::kPhasePlaying;
    const char* config = R"({"assets": {"a_one": {"hide_recursive": false}, "a_two": {}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("actor|npc|crate")), "actor|npc|crate");
    // Only the archive differs between calls; the id stays 60, so every call after the first meets
    // the existing entity.
    auto create = [&](const char* archiveName)
    {
        u8 payload[65] = {};
        const u64 id = 60;
        const u64 archive = CSymbol64::HashString(archiveName);
        const u64 category = CSymbol64::HashString("actor|npc|crate");
        const f32 w = 1.0f;
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 8, &archive, 8);
        std::memcpy(payload + 24, &category, 8);
        std::memcpy(payload + 56, &w, 4);
        Post("SQorCreateEntity", payload, sizeof(payload));
        return client->FindEntity(id);
    };
    SQorEntity* entity = create("a_one");
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagChildrenFollow, 0u) << "the asset does not hide its children";
    // Set again by hand, so that the second creation has something to clear and its script step
    // becomes visible.
    entity->flags |= SQorEntity::kFlagChildrenFollow;
    // The marker tells the two steps apart: the scripts leave it alone and a new set-up replaces
    // it.
    const u64 created = entity->createdTime = 12345;

    EXPECT_EQ(create("a_one"), entity);
    EXPECT_EQ(entity->flags & SQorEntity::kFlagChildrenFollow, 0u) << "the client scripts ran again";
    EXPECT_EQ(entity->createdTime, created) << "the asset was not set up again";

    entity->flags |= SQorEntity::kFlagChildrenFollow;
    // The entity object is kept even though its archive changes; only its contents are set up
    // again. The asset a_two says nothing about its children, so the flag set above remains.
    EXPECT_EQ(create("a_two"), entity);
    EXPECT_EQ(entity->assetSymbol, CSymbol64(CSymbol64::HashString("a_two")));
    EXPECT_NE(entity->createdTime, created) << "another archive sets the entity up anew";
    EXPECT_NE(entity->flags & SQorEntity::kFlagChildrenFollow, 0u);
}

TEST_F(CEntityEventTest, TheLevelGetsItsClientScriptsAndItsTiltSpeedIsReset)
{
    const char* config = R"({"assets": {"arena_archive": {"hide_recursive": false}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    u8 payload[64] = {};
    const u64 id = 81;
    const u64 archive = CSymbol64::HashString("arena_archive");
    const f32 w = 1.0f;
    std::memcpy(payload, &id, 8);
    std::memcpy(payload + 8, &archive, 8);
    std::memcpy(payload + 44, &w, 4);
    Post("SQorPrepareRound", payload, sizeof(payload));
    while (client->PerformNextDeferredEvent())
    {
    }
    SQorEntity* level = client->FindEntity(id);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->flags & SQorEntity::kFlagChildrenFollow, 0u) << "the asset's client scripts ran";

    // Starts from a value other than 0, so the reset can be seen, and the default of -1 below
    // tells a reset parameter from one that is gone.
    level->SetParmByName("events|platform|parms|tiltspeed", 3.0f);
    RunPlatformClientScripts(level);
    EXPECT_EQ(level->GetParm(CSymbol64(CSymbol64::HashString("events|platform|parms|tiltspeed")), -1.0f), 0.0f);
    // A null level must be accepted without effect.
    RunPlatformClientScripts(nullptr);
}

// A client hosted with its server records the ball and the glob, but leaves ground filters, owners and form flags
// to the server's entities.
using CHostedCreationTest = CQorClientTest;

TEST_F(CHostedCreationTest, AHostedClientRecordsBallAndGlobButSetsNothingOnTheEntities)
{
    MakeHostedClient();
    client->phase = CQorClient::kPhasePlaying;
    for (const char* text : {"actor|npc|ball", "actor|npc|trib|projectile", "big|predator|glob", "actor|bomb"})
        client->SetSymbolName(CSymbol64(CSymbol64::HashString(text)), text);
    auto create = [&](u64 id, const char* category, u32 owner, u8 flags)
    {
        u8 payload[65] = {};
        const u64 symbol = CSymbol64::HashString(category);
        const f32 w = 1.0f;
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 24, &symbol, 8);
        std::memcpy(payload + 56, &w, 4);
        std::memcpy(payload + 60, &owner, 4);
        payload[64] = flags;
        Post("SQorCreateEntity", payload, sizeof(payload));
        return client->FindEntity(id);
    };
    // The flags have bit 1 set, which gives the ball of an unhosted client the player form, and
    // the owners 1, 2 and 4 are real slots. Both are put in so that their absence on the entities
    // means something.
    const SQorEntity* ball = create(300, "actor|npc|ball", 1, 3);
    const SQorEntity* shot = create(301, "actor|npc|trib|projectile", 2, 3);
    const SQorEntity* glob = create(302, "big|predator|glob", 0, 3);
    const SQorEntity* bomb = create(303, "actor|bomb", 4, 3);
    for (const SQorEntity* entity : {ball, shot, glob, bomb})
    {
        // Checked first because a hosted client still makes the entities, and the checks after it
        // read them.
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(entity->flags & (SQorEntity::kFlagGroundFilter | SQorEntity::kFlagPlayerForm), 0u) << entity->id;
        EXPECT_EQ(entity->ownerSlot, -1) << entity->id;
    }
    EXPECT_EQ(client->ballId, 300u);
    EXPECT_EQ(client->globId, 302u);
    // The client is destroyed while the server it was hosted with is still set, and only then is
    // that pointer cleared.
    client.reset();
    SetHostedServer(nullptr);
}

// A player made for a client of two local players, with the match's scripts running: its start events and the
// parameters that describe it.
using CPlayerCreationTest = CQorClientTest;

TEST_F(CPlayerCreationTest, APlayersStartParametersComeFromItsFormThePlatformAndTheLocalPlayers)
{
    CScriptHostScope scripts;
    // The platform is found by the number 5, the value written to the start of the match
    // information below.
    ASSERT_NE(scripts.Load("ingame", "platforms <- {}; platforms[5] <- {player_event_parms = {tilt = 0.5}};"), nullptr);
    // The expected colour comes from the second value of row 3: 0xFF8000 splits into 255, 128 and
    // 0, so red is 1, green 128/255 and blue 0.
    ASSERT_NE(scripts.Load("game_data", "alliances <- [[0, 0], [0, 0], [0, 0], [0, 0xFF8000]];"), nullptr);
    MakeClient(2);
    client->recordEvents = true;
    const u64 platform = 5;
    std::memcpy(client->matchInfo, &platform, sizeof(platform));
    client->roundLength = 90.0f;
    // The second local player gets alliance 3, the one the new player is expected to have, so the
    // two are friendly. The value is merged with OR, which relies on these bits being clear.
    client->localPlayers[1]->flags |= 3u << SQorLocalPlayer::kAllianceShift;
    SetClientWorker(EQorClientWorker::PrepareRound, [](CQorClient*, const u8*, const u8*, u64) {});
    const std::vector<u8> prepare(64, 0);
    Post("SQorPrepareRound", prepare.data(), prepare.size());
    // Slot 4 present, with its form.
    std::vector<u8> state(16450, 0);
    const u64 word = 1;
    // Slot 4's record starts at 2 + 4 * 2056 = 8226, with the word first and the form's text 8
    // bytes later. The rest of the buffer is zero and so ends the text.
    std::memcpy(state.data() + 2 + 2056 * 4, &word, 8);
    const char* form = R"({"resource": {"scene": "s_form", "color": [0.25, 0.5, 0.75]},
                           "player_event_parms": {"mood": "happy", "size": 2.0}})";
    std::memcpy(state.data() + 2 + 2056 * 4 + 8, form, std::strlen(form));
    Post("SQorRoundState", state.data(), state.size());

    u8 payload[65] = {};
    const u64 id = 95;
    const f32 w = 1.0f;
    std::memcpy(payload, &id, 8);
    std::memcpy(payload + 56, &w, 4);
    // Slot 4 in the low four bits and 3 above them. No local player has that slot, which is why
    // the local parameter is expected to be 0.
    payload[64] = 4 | (3 << 4);
    Post("SQorCreatePlayer", payload, sizeof(payload));
    while (client->PerformNextDeferredEvent())
    {
    }
    const SQorEntity* player = client->FindEntity(id);
    ASSERT_NE(player, nullptr);
    const std::vector<std::string> events = TakeRecordedEvents();
    const auto at = std::find(events.begin(), events.end(), "95:events|player|init");
    ASSERT_NE(at, events.end());
    // Makes sure that an event follows the init event before at[1] is read.
    ASSERT_NE(at + 1, events.end());
    EXPECT_EQ(at[1], "95:events|player|splitscreen") << "two local players";
    auto parm = [&](const char* name) { return player->GetParm(CSymbol64(CSymbol64::HashString(name)), -1.0f); };
    // The size comes from the form, the tilt from the platform's script table and the entity
    // colour from the form's resource. The round length is read under parm, not parms as in the
    // others, and the key is hashed exactly as it is spelled.
    const struct
    {
        const char* name;
        f32 value;
    } expected[] = {
        {"size", 2.0f},
        {"tilt", 0.5f},
        {"events|player|parms|local", 0.0f},
        {"events|player|parms|alliance", 3.0f},
        {"events|player|parms|color|r", 1.0f},
        {"events|player|parms|color|g", 128.0f / 255.0f},
        {"events|player|parms|color|b", 0.0f},
        {"events|player|parms|entity_color|er", 0.25f},
        {"events|player|parms|entity_color|eg", 0.5f},
        {"events|player|parms|entity_color|eb", 0.75f},
        {"events|player|parms|friendly", 1.0f},
        {"events|player|parm|round_length", 90.0f},
    };
    for (const auto& e : expected)
        EXPECT_FLOAT_EQ(parm(e.name), e.value) << e.name;
}

TEST_F(CEntityEventTest, ABallTakesItsGameTypesHeightQueryAndABombNeverMeetsItsThrower)
{
    client->phase = CQorClient::kPhasePlaying;
    // The key is the game type as sixteen hexadecimal digits with leading zeros, so 0x1234 must be
    // written out in full.
    const char* config = R"({"game_type": {"0000000000001234": {"height_query": 2.5}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    const u64 gameType = 0x1234;
    // The game type is the second 8-byte value of the match information, after the platform.
    std::memcpy(client->matchInfo + 8, &gameType, sizeof(gameType));
    for (const char* text : {"actor|npc|ball", "actor|bomb|sticky"})
        client->SetSymbolName(CSymbol64(CSymbol64::HashString(text)), text);
    auto create = [&](u64 id, const char* category, u32 owner)
    {
        u8 payload[65] = {};
        const u64 symbol = CSymbol64::HashString(category);
        const f32 w = 1.0f;
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 24, &symbol, 8);
        std::memcpy(payload + 56, &w, 4);
        std::memcpy(payload + 60, &owner, 4);
        Post("SQorCreateEntity", payload, sizeof(payload));
        return client->FindEntity(id);
    };
    const SQorEntity* ball = create(320, "actor|npc|ball", 9);
    ASSERT_NE(ball, nullptr);
    EXPECT_EQ(ball->queryValue, 2.5f);

    // The thrower (slot 1) and the bomb's own body are there before the bomb's message (same archive: kept).
    CCubeMaker cubes;
    const SPhItemHandle throwerBody = cubes.Make(client->GetZone(), {5, 0, 0}, true);
    AddServerBodyEntity(client.get(), 321, throwerBody);
    // The thrower must be known as slot 1's player before the bomb's message, because the owner
    // slot is the only thing there that leads to its body.
    client->playerIds[1] = 321;
    const SPhItemHandle bombBody = cubes.Make(client->GetZone(), {0, 0, 0}, true);
    // The archive in the message is 0, so a symbol of 0 makes the entity count as already set up,
    // and it keeps the body given here.
    AddServerBodyEntity(client.get(), 322, bombBody)->assetSymbol = CSymbol64(0);
    const SQorEntity* bomb = create(322, "actor|bomb|sticky", 1);
    ASSERT_NE(bomb, nullptr);
    EXPECT_EQ(PhGetBody(bomb->GetRootBodyHandle()), PhGetBody(bombBody)) << "the same archive: the entity is kept";
    EXPECT_EQ(bomb->ownerSlot, 1);
    // The pair of the two bodies is in the zone's exception set, which is what keeps the bomb from
    // hitting the player who threw it.
    EXPECT_TRUE(client->GetZone()->exceptionSet.HasPair(bombBody, throwerBody, 0xFFFF));
    // A bomb of no player keeps no owner.
    const SQorEntity* loose = create(323, "actor|bomb|sticky", 9);
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->ownerSlot, -1);
}

TEST_F(CEntityEventTest, CreationGivesPlainBodiesTheShapeStrengthAndAPlayerPowerCompoundTheInclusionCategory)
{
    client->phase = CQorClient::kPhasePlaying;
    // The inclusion category is number 5, so its bit is 1 << 5 = 0x20.
    const char* config = R"({"lod": {"shapestrength": 0.6}, "collisiontypes": {"Inclusion": 5},
                             "assets": {"crate": {"compound": {"health": 100.0, "player_power": 1}},
                                        "vase": {"compound": {}}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("actor|compound")), "actor|compound");
    // Each entity holds its body before its message (the same archive: the entity is kept and decorated again).
    CCubeMaker cubes;
    auto create = [&](u64 id, const char* asset, bool fixed, u32 mask)
    {
        // The id serves as the x position too, which keeps the cubes apart.
        const SPhItemHandle body = cubes.Make(client->GetZone(), {static_cast<f32>(id), 0, 0}, true);
        // The mask and the fixed state are set before the message, because creation reads the body
        // as it finds it.
        PhGetBody(body)->collisionMask = mask;
        if (fixed)
            PhGetBody(body)->params.stateFlags |= CPhBody::kStateFixed;
        SQorEntity* entity = AddServerBodyEntity(client.get(), id, body);
        entity->assetSymbol = CSymbol64(0);
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        u8 payload[65] = {};
        const u64 symbol = CSymbol64::HashString("actor|compound");
        const f32 w = 1.0f;
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 24, &symbol, 8);
        std::memcpy(payload + 56, &w, 4);
        Post("SQorCreateEntity", payload, sizeof(payload));
        return PhGetBody(body);
    };
    const CPhBody* crate = create(500, "crate", false, 0x3u);
    // 0x3 with 0x20 added is 0x23, because the crate has player power.
    EXPECT_EQ(crate->collisionMask, 0x23u) << "gains the inclusion bit";
    EXPECT_FLOAT_EQ(client->FindEntity(500)->shapeStrength, 0.6f);
    // The top bit marks the mask as inverted, where a set bit leaves a category out. Including it
    // therefore means clearing 0x20, which leaves 0x80000001.
    const CPhBody* inverted = create(501, "crate", false, 0x80000021u);
    EXPECT_EQ(inverted->collisionMask, 0x80000001u) << "an inverted mask loses it";
    const CPhBody* vase = create(502, "vase", false, 0x3u);
    EXPECT_EQ(vase->collisionMask, 0x3u) << "no player power";
    // A fixed body is no plain body, so the configured 0.6 must not reach it.
    create(503, "vase", true, 0x3u);
    EXPECT_FLOAT_EQ(client->FindEntity(503)->shapeStrength, 1.0f) << "a fixed body keeps the default";
    SQorEntity* bare = client->CreateEntity(~0ull, nullptr);
    EXPECT_FALSE(bare->QualifiesForShapeStrength()) << "no root body";
}

// A created compound starts each listed material at the entry's first value, on the first material of its name,
// and a second creation of the same entity rebuilds the override list instead of adding to it.
TEST_F(CEntityEventTest, ACreatedCompoundStartsItsDamageMaterialsAtTheirFirstValues)
{
    client->phase = CQorClient::kPhasePlaying;
    const char* config = R"({"assets": {"jar": {"compound": {"health": 10.0, "damage": {"materials": [
        ["glass", "crack", 0.25, 1.0], ["absent", "tint", 5.0, 7.0]]}}}}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("actor|compound")), "actor|compound");
    CCubeMaker cubes;
    const u64 id = 600;
    SQorEntity* jar = AddServerBodyEntity(client.get(), id, cubes.Make(client->GetZone(), {0, 0, 0}, true));
    jar->assetSymbol = CSymbol64(0);
    std::strncpy(jar->assetName, "jar", sizeof(jar->assetName) - 1);
    // The first material is one that no entry names, so the match has to be made by name and not
    // by position.
    SInstalledMaterials installed(id, {"frame", "glass", "glass"});
    CTestMaterials& model = installed.model;
    u8 payload[65] = {};
    const u64 symbol = CSymbol64::HashString("actor|compound");
    const f32 w = 1.0f;
    std::memcpy(payload, &id, 8);
    std::memcpy(payload + 24, &symbol, 8);
    std::memcpy(payload + 56, &w, 4);
    // The second round meets an entity that already has an override and must still end with one.
    for (int creation = 0; creation < 2; ++creation)
    {
        Post("SQorCreateEntity", payload, sizeof(payload));
        // The entity made by hand has to survive both messages, as the materials were installed
        // for its id.
        ASSERT_EQ(client->FindEntity(id), jar);
        EXPECT_FLOAT_EQ(model.Get(1, "crack"), 0.25f);
        EXPECT_EQ(model.Get(2, "crack"), -1.0f) << "only the first material of the name";
        EXPECT_EQ(model.Get(0, "crack"), -1.0f);
        // Checked with ASSERT because the next line reads entry 0.
        ASSERT_EQ(GetMaterialOverrideCount(*jar), 1u) << "creation " << creation;
        EXPECT_FLOAT_EQ(GetMaterialOverride(*jar, 0).value, 0.25f);
    }
}
} // namespace
} // namespace NZyrQorTest
