// Player hits, ripples and the recoil of a volley on a client whose players have bodies: the effect actor of a
// hit, the parameters and events on both players, and the ripple axes of damage, fire and the ripple message.
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/deformation/qor_ripple_anim.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Two players with cube bodies stand two units apart on the x axis, the attacker in slot 1 and the
// defender in slot 2. A test posts one message and then reads what it left behind: the recorded
// events, the parameters on the entities, or the axis of the newest ripple. The client holds only
// the address of m_classConfig, so that member has to stay in place until TearDown clears the
// pointer.
class CCombatHitTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        client->recordEvents = true;
        const char* common = R"({"ripple_animations": {"ouch": {"duration": 1.0}, "zap": {"duration": 1.0},
                                                      "kick": {"duration": 1.0}, "wave": {"duration": 1.0}}})";
        ASSERT_EQ(client->commonConfig.ParseText(common, std::strlen(common)), kOk);
        m_attackerId = MakePlayer(1, {0.0f, 0.0f, 0.0f});
        m_defenderId = MakePlayer(2, {2.0f, 0.0f, 0.0f});
        // The threshold of 5.0 splits the bump tests: an impulse of 6 plays the players' events
        // and one of 4 does not. The animation names have to match entries of the common
        // configuration above.
        const char* classConfig = R"({"events": {"player": {"combat": {"bump": {"threshold": 5.0}}}},
                                      "damage": {"anim": "ouch", "field_anim": "zap"}, "fire": {"anim": "kick"}})";
        ASSERT_EQ(m_classConfig.ParseText(classConfig, std::strlen(classConfig)), kOk);
        // Only slot 1 gets a class configuration, so the damage and fire ripples are tested on the
        // player in that slot.
        client->playerConfigs[1] = &m_classConfig;
    }
    void TearDown() override
    {
        client->playerConfigs[1] = nullptr;
        CQorClientTest::TearDown();
    }
    // A second call for a slot takes over both id arrays, while the earlier entity stays in the
    // client without being the slot's player any more. The slot is used as an index unchecked.
    u64 MakePlayer(u64 slot, const CVector3& at)
    {
        SQorEntity* player = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), at, true));
        std::strncpy(player->category, "actor|player", sizeof(player->category) - 1);
        player->playerSlot = slot;
        client->playerIds[slot] = client->activePlayerIds[slot] = player->id;
        return player->id;
    }
    // The message is packed without padding: the word at 0, four floats at 2, the position at 18
    // and the trib id at 30, which makes 38 bytes. The fields are unaligned, so they are copied in
    // with memcpy.
    void Hit(u32 kind, u64 attacker, u64 defender, f32 impulse, u64 trib)
    {
        u8 payload[38] = {};
        // Each field has four bits. Kind 2 from slot 1 against slot 2 gives 2 + 0x10 + 0x200 =
        // 0x212. A slot such as 12 still fits, although no player can have it.
        const u16 word = static_cast<u16>(kind | (attacker << 4) | (defender << 8));
        const f32 values[4] = {0.5f, 7.0f, impulse, 0.25f}; // tribs lost, damage, impulse, stun
        const f32 at[3] = {1.0f, 0.5f, 0.0f};
        std::memcpy(payload, &word, 2);
        std::memcpy(payload + 2, values, sizeof(values));
        std::memcpy(payload + 18, at, sizeof(at));
        std::memcpy(payload + 30, &trib, 8);
        Post("SQorPlayerHit", payload, sizeof(payload));
    }
    std::vector<std::string> Events()
    {
        return TakeRecordedEvents();
    }
    static std::string E(u64 id, const std::string& event) { return std::to_string(id) + ":" + event; }
    // The default of -1 tells a parameter that was never set from one set to 0. The entity must
    // exist, since the lookup result is used unchecked.
    f32 Parm(u64 id, const std::string& name)
    {
        return client->FindEntity(id)->GetParm(CSymbol64(CSymbol64::HashString(name.c_str())), -1.0f);
    }
    // The axis of the newest ripple of entity id; NaN without one.
    CVector3 LastRippleAxis(u64 id)
    {
        SQorRippleAnim* ripple = client->FindEntity(id)->GetRippleAnim();
        // NaN makes every later EXPECT_NEAR or EXPECT_EQ on the axis fail, so a ripple that never
        // started cannot pass as a zero axis.
        if (ripple == nullptr || ripple->ripples.IsEmpty())
            return {NAN, NAN, NAN};
        return ripple->ripples.Last().axis;
    }

    CCubeMaker m_cubes;
    CJson m_classConfig;
    u64 m_attackerId = 0;
    u64 m_defenderId = 0;
};

TEST_F(CCombatHitTest, HitsMakeAnEffectActorAndPlayTheKindsEventsOnBothPlayersAndTheTrib)
{
    SQorEntity* trib = client->CreateEntity(~0ull, nullptr);
    const u64 tribId = trib->id;
    struct SCase
    {
        u32 kind;
        const char* event;
        const char* tribEvent;
    };
    // Kinds 0, 1, 3 and 4 have event names of their own, while 2 and the unlisted 9 both play the
    // attack event. Only kind 4 changes what the trib plays.
    const SCase cases[] = {
        {0, "events|player|combat|bump", "events|trib|hitplayer"},
        {1, "events|player|combat|deflection", "events|trib|hitplayer"},
        {3, "events|player|combat|tribhit", "events|trib|hitplayer"},
        {4, "events|player|combat|tribdeflect", "events|trib|deflected"},
        {2, "events|player|combat|attack", "events|trib|hitplayer"},
        {9, "events|player|combat|attack", "events|trib|hitplayer"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.event);
        // The impulse of 6 lies above the bump threshold of 5, so kind 0 plays its player events
        // here like the other kinds.
        Hit(c.kind, 1, 2, 6.0f, tribId);
        const std::vector<std::string> events = Events();
        ASSERT_EQ(events.size(), 4u);
        // The actor's id is not known beforehand, so it is read from the first event, whose text
        // is "id:event". The size check above has to come first.
        const u64 actorId = std::stoull(events[0].substr(0, events[0].find(':')));
        EXPECT_EQ(events, (std::vector<std::string>{E(actorId, c.event), E(m_attackerId, std::string(c.event) + "|attacker"),
                                                    E(m_defenderId, std::string(c.event) + "|defender"),
                                                    E(tribId, c.tribEvent)}));
        const SQorEntity* actor = client->FindEntity(actorId);
        ASSERT_NE(actor, nullptr);
        // The actor exists on this client alone, so its id must carry the bit that keeps client
        // ids apart from the server's.
        EXPECT_NE(actorId & kQorClientIdBit, 0u);
        EXPECT_STREQ(actor->category, "actor|effect");
        EXPECT_STREQ(actor->name, "EFFECT");
        for (u64 id : {actorId, m_attackerId, m_defenderId})
        {
            EXPECT_EQ(Parm(id, std::string(c.event) + "|parms|damage"), 7.0f);
            EXPECT_EQ(Parm(id, std::string(c.event) + "|parms|impulse"), 6.0f);
            EXPECT_EQ(Parm(id, std::string(c.event) + "|parms|stun"), 0.25f);
            EXPECT_EQ(Parm(id, std::string(c.event) + "|parms|tribloss"), 0.5f);
        }
    }
}

TEST_F(CCombatHitTest, TheEffectActorFacesFromAttackerToDefenderAtTheHitPosition)
{
    Hit(2, 1, 2, 1.0f, ~0ull);
    const std::vector<std::string> events = Events();
    ASSERT_FALSE(events.empty());
    const SQorEntity* actor = client->FindEntity(std::stoull(events[0].substr(0, events[0].find(':'))));
    ASSERT_NE(actor, nullptr);
    CVector3 forward;
    // The attacker is at x = 0 and the defender at x = 2, so the actor's local z axis must turn to
    // world +x. The check of the y axis below rules out a roll about that direction.
    QuatRotateVector(&forward, {0.0f, 0.0f, 1.0f}, actor->spawnRotation);
    EXPECT_NEAR(forward.x, 1.0f, 1e-5f);
    EXPECT_NEAR(forward.y, 0.0f, 1e-5f);
    EXPECT_NEAR(forward.z, 0.0f, 1e-5f);
    CVector3 up;
    QuatRotateVector(&up, {0.0f, 1.0f, 0.0f}, actor->spawnRotation);
    EXPECT_NEAR(up.y, 1.0f, 1e-5f);
    // The place is the one in the message, (1, 0.5, 0). The y of 0.5 cannot come from the players,
    // who both stand at y = 0.
    EXPECT_EQ(actor->spawnPosition.x, 1.0f);
    EXPECT_EQ(actor->spawnPosition.y, 0.5f);
}

TEST_F(CCombatHitTest, ABumpBelowTheAttackersThresholdStillMakesTheActorButNoPlayerEvents)
{
    // An impulse of 4 is under the threshold of 5. The parameters are still written to both
    // players, so the threshold holds back only their events.
    Hit(0, 1, 2, 4.0f, ~0ull);
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(":events|player|combat|bump"), std::string::npos);
    EXPECT_EQ(Parm(m_attackerId, "events|player|combat|bump|parms|impulse"), 4.0f);
    EXPECT_EQ(Parm(m_defenderId, "events|player|combat|bump|parms|impulse"), 4.0f);
}

TEST_F(CCombatHitTest, AHitWithoutBothPlayersAndTheirBodiesDoesNothing)
{
    SQorEntity* bodiless = client->CreateEntity(~0ull, nullptr);
    bodiless->playerSlot = 3;
    client->playerIds[3] = bodiless->id;
    // Taken after the bodiless entity is made, so any entity created by the three hits below would
    // move the counter.
    const u64 next = client->nextEntityId;
    Hit(2, 1, 3, 1.0f, ~0ull);  // defender without body
    Hit(2, 1, 5, 1.0f, ~0ull);  // no defender
    Hit(2, 12, 2, 1.0f, ~0ull); // slot 12 names nobody
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(client->nextEntityId, next) << "no effect actor";
}

TEST_F(CCombatHitTest, DamageRipplesAlongItsDirectionOrStraightDown)
{
    // Bytes 0 to 3 and 16 to 19 stay zero; the slot is at 4, the kind's symbol at 8 and the
    // direction at 20. The message carries only a hash, so the name is registered for turning it
    // back into text.
    auto damage = [&](u64 slot, const char* kind, const CVector3& direction) {
        u8 payload[32] = {};
        const u32 s = static_cast<u32>(slot);
        const u64 symbol = CSymbol64::HashString(kind);
        client->SetSymbolName(CSymbol64(symbol), kind);
        std::memcpy(payload + 4, &s, 4);
        std::memcpy(payload + 8, &symbol, 8);
        std::memcpy(payload + 20, &direction, 12);
        Post("SQorPlayerDamage", payload, sizeof(payload));
    };
    struct SCase
    {
        CVector3 direction;
        CVector3 axis;
    };
    // A direction of length 4 comes out as a unit axis. Zero, NaN and infinite directions have no
    // usable length to divide by, so the ripple falls back to straight down.
    const SCase cases[] = {
        {{0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}},
        {{NAN, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}},
        {{INFINITY, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}},
    };
    for (const SCase& c : cases)
    {
        // A fresh player each time: a ripple inside its cooldown would be refused.
        const u64 id = MakePlayer(1, {5.0f, 0.0f, 0.0f});
        damage(1, "shot", c.direction);
        const CVector3 axis = LastRippleAxis(id);
        EXPECT_NEAR(axis.x, c.axis.x, 1e-6f);
        EXPECT_NEAR(axis.y, c.axis.y, 1e-6f);
        EXPECT_NEAR(axis.z, c.axis.z, 1e-6f);
    }
}

TEST_F(CCombatHitTest, AVolleyRecoilsTheShooterAgainstTheSumOfItsTribVelocitiesAndSetsThem)
{
    std::vector<u64> tribs;
    // The tribs need bodies, because the message also has to set a velocity on each of them.
    for (f32 x : {3.0f, 4.0f})
    {
        SQorEntity* trib = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {x, 5.0f, 0.0f}, true));
        tribs.push_back(trib->id);
    }
    u8 payload[8 + 64] = {};
    // The low four bits hold the shooter's slot and the count starts at bit 5, so slot 1 with two
    // records gives 1 + 64 = 65. Each record takes 32 bytes, with the trib's id first and its
    // velocity 8 bytes in.
    const u32 word = 1 | (2u << 5);
    std::memcpy(payload, &word, 4);
    const f32 velocities[2][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (u64 i = 0; i < 2; ++i)
    {
        std::memcpy(payload + 8 + 32 * i, &tribs[i], 8);
        std::memcpy(payload + 8 + 32 * i + 8, velocities[i], 12);
    }
    Post("SQorTribFire", payload, sizeof(payload));
    const CVector3 axis = LastRippleAxis(m_attackerId);
    // The velocities add up to (1, 0, 1), whose length is the square root of 2. Normalised and
    // reversed, x and z are both about -0.707.
    const f32 k = -1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(axis.x, k, 1e-6f);
    EXPECT_NEAR(axis.y, 0.0f, 1e-6f);
    EXPECT_NEAR(axis.z, k, 1e-6f);
    const CPhBody* first = PhGetBody(client->FindEntity(tribs[0])->GetRootBodyHandle());
    EXPECT_NEAR(first->linearVelocity.x, 1.0f, 1e-5f);
}

TEST_F(CCombatHitTest, TheRippleMessageNamesItsAnimationAndMissingEntitiesAreSkipped)
{
    auto ripple = [&](u64 id, const CVector3& axis) {
        u8 payload[28] = {};
        const u64 name = CSymbol64::HashString("wave");
        client->SetSymbolName(CSymbol64(name), "wave");
        std::memcpy(payload, &id, 8);
        std::memcpy(payload + 8, &name, 8);
        std::memcpy(payload + 16, &axis, 12);
        Post("SQorPlayRipple", payload, sizeof(payload));
    };
    ripple(m_defenderId, {1.0f, 0.0f, 0.0f});
    EXPECT_EQ(LastRippleAxis(m_defenderId).x, 1.0f);
    ripple(424242, {1.0f, 0.0f, 0.0f});
    // The attacker was named by neither message, so it must still have no ripple animation at all.
    EXPECT_EQ(client->FindEntity(m_attackerId)->GetRippleAnim(), nullptr);
}
} // namespace
} // namespace NZyrQorTest
