// A bot's perception and detours through the server natives, against a hosted server whose players are cube
// bodies: the target search scores its cone, sight is cut by a body in the way and by a cloak, the nearest threat
// prefers a rampaging rival, the detour goes round the level's centre.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kForm = R"({"damage": {"max_damage": 100.0}})";
constexpr u64 kPowerActive = 1ull << 44;
constexpr u64 kCarried = 1ull << 20;

class BotPerceptionTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        InstallBotPlayerHooks();
        SetHostedServer(server);
        m_natives.Install();
        // The bot: slot 1 of alliance 1 at the origin, its camera at its body looking along +z.
        Player(1, 1, {0.0f, 0.0f, 0.0f});
        bot = SetUpBotPlayer(server, 1);
        bot->ownEntity = static_cast<i64>(server->GetPlayerEntity(1)->id);
        Look({0.0f, 0.0f, 1.0f});
    }
    void TearDown() override
    {
        m_natives.Uninstall();
        SetHostedServer(nullptr);
        for (u32 slot = 0; slot < 8; ++slot)
            TearDownBotPlayer(server, slot);
        CRulesTest::TearDown();
    }
    // A player of alliance in slot whose cube's centre is at centre; its entity.
    SQorEntity* Player(u32 slot, u32 alliance, const CVector3& centre)
    {
        Seat(slot, alliance, kForm, centre - CVector3{0.5f, 0.5f, 0.5f});
        SQorEntity* entity = server->GetPlayerEntity(slot);
        entity->ownerSlot = static_cast<i32>(slot);
        return entity;
    }
    // The bot's eye at its body's centre, looking along direction.
    void Look(const CVector3& direction)
    {
        const CVector3 centre = Body(server->GetPlayerEntity(1))->centre;
        std::memcpy(bot->lookAtCamera->eye, &centre, sizeof(centre));
        std::memcpy(bot->currentInput.forward, &direction, sizeof(direction));
    }
    void SetState(u64 slot, u64 flags, const char* power = nullptr, i32 health = 0)
    {
        u8* words = reinterpret_cast<u8*>(server->GetPlayerState(slot)->words);
        std::memcpy(words, &flags, sizeof(flags));
        const u64 symbol = power != nullptr ? CSymbol64::HashString(power) : 0;
        std::memcpy(words + 8, &symbol, sizeof(symbol));
        std::memcpy(words + 104, &health, sizeof(health));
    }
    i64 Id(const SQorEntity* entity) { return static_cast<i64>(entity->id); }
    f32 Value(const char* action) { return bot->botDevice->GetControlValue(CSymbol64(CSymbol64::HashString(action))); }

    CNativeTestHost m_natives;
    SQorLocalPlayer* bot = nullptr;
};

TEST(BotTargetScoreTest, ScoresBaseNearnessAndCentre)
{
    const SQorBotTargetWeights defaults;
    SQorBotTargetWeights pin = defaults;
    pin.minDot = 1.0f;
    const f32 skip = -std::numeric_limits<f32>::infinity();
    const f32 offAxis = std::cos(0.01f);
    const struct
    {
        const char* name;
        f32 base, d, range, dot;
        const SQorBotTargetWeights* weights;
        f32 want;
    } cases[] = {
        {"enemy on the axis at half range", 1.0f, 5.0f, 10.0f, 1.0f, &defaults, 2.5f},
        {"at the edge of the cone: no centre share", 1.0f, 0.0f, 10.0f, 0.70710677f, &defaults, 2.0f},
        {"outside the cone", 1.0f, 1.0f, 10.0f, 0.7f, &defaults, skip},
        {"beyond range", 1.0f, 10.5f, 10.0f, 1.0f, &defaults, skip},
        {"range 0 holds no one", 1.0f, 0.0f, 0.0f, 1.0f, &defaults, skip},
        {"an excluded class", skip, 1.0f, 10.0f, 1.0f, &defaults, skip},
        {"a zero-width cone scores its axis", 1.0f, 5.0f, 10.0f, 1.0f, &pin, 2.5f},
        {"and nothing off it", 1.0f, 5.0f, 10.0f, offAxis, &pin, skip},
    };
    for (const auto& c : cases)
    {
        const f32 got = SQorLocalPlayer::BotTargetScore(c.base, c.d, c.range, c.dot, *c.weights);
        if (std::isinf(c.want))
        {
            EXPECT_TRUE(std::isinf(got) && got < 0.0f) << c.name << ": " << got;
        }
        else
        {
            EXPECT_NEAR(got, c.want, 1e-5f) << c.name;
        }
    }
    // mindot 1 with a cosine a rounding short of 1: within the cone only when it is exactly 1; a wider cone that
    // still has zero sine never divides by it.
    SQorBotTargetWeights flat = defaults;
    flat.minDot = 0.99f;
    EXPECT_TRUE(std::isfinite(SQorLocalPlayer::BotTargetScore(1.0f, 1.0f, 10.0f, 1.0f, flat)));
}

TEST(BotSearchBoundsTest, TheBoxHoldsTheConesPartOfTheSphere)
{
    const f32 r = 20.0f;
    const f32 s = r * 0.70710677f;
    const CVector3 diagonal = {0.70710677f, 0.0f, 0.70710677f};
    const struct
    {
        const char* name;
        CVector3 direction;
        f32 minDot;
        CVector3 lo, hi;
    } cases[] = {
        {"45 degrees along +x", {1, 0, 0}, 0.70710677f, {0, -s, -s}, {r, s, s}},
        {"45 degrees along -y", {0, -1, 0}, 0.70710677f, {-s, -r, -s}, {s, 0, s}},
        {"a right angle: the whole sphere", {1, 0, 0}, 0.0f, {-r, -r, -r}, {r, r, r}},
        {"no direction: the whole sphere", {0, 0, 0}, 0.70710677f, {-r, -r, -r}, {r, r, r}},
        {"45 degrees along the x-z diagonal", diagonal, 0.70710677f, {0, -s, 0}, {r, s, r}},
        {"a zero-width cone", {0, 0, 1}, 1.0f, {0, 0, 0}, {0, 0, r}},
    };
    for (const auto& c : cases)
    {
        CVector3 lo;
        CVector3 hi;
        QorBotSearchBounds({1.0f, 2.0f, 3.0f}, r, c.direction, c.minDot, &lo, &hi);
        const CVector3 wantLo = c.lo + CVector3{1.0f, 2.0f, 3.0f};
        const CVector3 wantHi = c.hi + CVector3{1.0f, 2.0f, 3.0f};
        EXPECT_NEAR(lo.x, wantLo.x, 1e-3f) << c.name;
        EXPECT_NEAR(lo.y, wantLo.y, 1e-3f) << c.name;
        EXPECT_NEAR(lo.z, wantLo.z, 1e-3f) << c.name;
        EXPECT_NEAR(hi.x, wantHi.x, 1e-3f) << c.name;
        EXPECT_NEAR(hi.y, wantHi.y, 1e-3f) << c.name;
        EXPECT_NEAR(hi.z, wantHi.z, 1e-3f) << c.name;
    }
}

TEST_F(BotPerceptionTest, TheTargetSearchScoresItsConeByAlliance)
{
    const SQorEntity* enemy = Player(2, 2, {0.0f, 0.0f, 6.0f});
    const SQorEntity* mate = Player(3, 1, {0.0f, 0.0f, 3.0f});
    const SQorEntity* behind = Player(4, 2, {0.0f, 0.0f, -3.0f});
    const SQorEntity* crate = Make("prop|crate", {-0.5f, -0.5f, 1.5f});
    (void)behind;
    (void)crate;
    const struct
    {
        const char* call;
        i64 want;
    } cases[] = {
        {"server.bot_findtarget(1, 10.0)", Id(enemy)},                        // the mate scores 0 + 0.7 + 1
        {"server.bot_findtarget(1, 10.0, {friendscore = 5.0})", Id(mate)},    // a friend worth more
        {"server.bot_findtarget(1, 4.0)", Id(mate)},                          // the enemy is out of range
        {"server.bot_findtarget(1)", -1},                                     // range 0
        {"server.bot_findtarget(1, 10.0, {enemyscore = -1.0e39})", Id(mate)}, // -inf drops every enemy
        {"server.bot_findtarget(1, 4.0, {friendscore = -1.0e39})", -1},       // and every friend
        {"server.bot_findtarget(2, 10.0)", -1},                               // slot 2 has no record
        {"server.bot_findtarget(1, 1.0e30)", -1},                             // no sane search
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_natives.Integer(c.call), c.want) << c.call;
    // A compound on the axis counts with its own weight; a crate (neither compound nor prey) never does.
    SQorEntity* compound = Make("prop|compound|rock", {-0.5f, -0.5f, 0.5f});
    EXPECT_EQ(m_natives.Integer("server.bot_findtarget(1, 10.0, {compoundscore = 3.0})"), Id(compound));
    EXPECT_EQ(m_natives.Integer("server.bot_findtarget(1, 10.0, {compoundscore = 0.0})"), Id(enemy));
    // A candidate near the cone's edge and one beyond it, seen along +x: the search box keeps the first.
    Look({1.0f, 0.0f, 0.0f});
    const SQorEntity* edge = Player(5, 2, {6.0f, 0.0f, 5.5f});
    Player(6, 2, {5.0f, 0.0f, -6.0f});
    EXPECT_EQ(m_natives.Integer("server.bot_findtarget(1, 10.0)"), Id(edge));
}

TEST_F(BotPerceptionTest, SightIsCutByABodyInTheWayAndByACloak)
{
    const SQorEntity* enemy = Player(2, 2, {0.0f, 0.0f, 8.0f});
    EXPECT_TRUE(m_natives.Bool("server.bot_entityvisible(1, " + std::to_string(Id(enemy)) + ")"))
        << "the bot's own body does not block its view";
    EXPECT_TRUE(m_natives.Bool("server.bot_pointvisible(1, [0.0, 0.0, 5.0])"));
    EXPECT_FALSE(m_natives.Bool("server.bot_pointvisible(1, [5.0, 0.0, 0.5])")) << "outside the default cone";
    EXPECT_TRUE(m_natives.Bool("server.bot_pointvisible(1, [5.0, 0.0, 0.5], -1.0)"));
    EXPECT_FALSE(m_natives.Bool("server.bot_entityvisible(1, 987654)")) << "no such entity";
    EXPECT_FALSE(m_natives.Bool("server.bot_entityvisible(5, " + std::to_string(Id(enemy)) + ")")) << "no record";

    SetState(2, kPowerActive, "cloak");
    EXPECT_FALSE(m_natives.Bool("server.bot_entityvisible(1, " + std::to_string(Id(enemy)) + ")")) << "cloaked";
    SetState(2, 0, "cloak");
    EXPECT_TRUE(m_natives.Bool("server.bot_entityvisible(1, " + std::to_string(Id(enemy)) + ")"))
        << "holding the cloak unused hides nothing";

    const SQorEntity* wall = Make("level|wall", {-0.5f, -0.5f, 3.5f});
    EXPECT_FALSE(m_natives.Bool("server.bot_entityvisible(1, " + std::to_string(Id(enemy)) + ")"));
    EXPECT_FALSE(m_natives.Bool("server.bot_pointvisible(1, [0.0, 0.0, 6.0])"));
    EXPECT_TRUE(m_natives.Bool("server.bot_pointvisible(1, [0.0, 0.0, 6.0], 0.7, " + std::to_string(Id(wall)) + ")"))
        << "the accepted entity may be hit";
}

TEST_F(BotPerceptionTest, TheNearestThreatPrefersARampagingRival)
{
    const SQorEntity* strong = Player(2, 2, {1.0f, 0.0f, 0.0f});
    const SQorEntity* raging = Player(3, 2, {4.0f, 0.0f, 0.0f});
    const SQorEntity* mate = Player(4, 1, {0.5f, 0.0f, 0.0f});
    (void)mate;
    SetState(1, 0, nullptr, 20);
    SetState(2, 0, nullptr, 63);
    SetState(4, 0, nullptr, 63);
    EXPECT_EQ(m_natives.Integer("server.bot_nearestthreat(1)"), Id(strong)) << "healthier than 3 x 20";
    EXPECT_EQ(m_natives.Integer("server.bot_nearestthreat(1, 4.0)"), -1) << "nobody above 4 x 20";
    SetState(3, kPowerActive, "rampage");
    EXPECT_EQ(m_natives.Integer("server.bot_nearestthreat(1)"), Id(raging)) << "no health rule beside a rampage";
    EXPECT_EQ(m_natives.Integer("server.bot_nearestthreat(6)"), -1);
}

TEST_F(BotPerceptionTest, AroundTheCentreTheBotGoesSidewaysOrInward)
{
    const CVector3 bot = {10.0f, 0.0f, 0.0f};
    const f32 root10 = std::sqrt(10.0f);
    const struct
    {
        const char* name;
        CVector3 target;
        CVector3 want;
    } cases[] = {
        // The straight way passes inside the circle: along the circle through the bot, toward the target's side.
        {"same radius, ahead on the circle", {0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, 1.0f}},
        {"same radius, the other way round", {0.0f, 0.0f, -10.0f}, {0.0f, 0.0f, -1.0f}},
        // 3 units nearer the centre: normalise(3 D + s).
        {"3 units nearer", {7.0f, 0.0f, 0.0f}, {-3.0f / root10, 0.0f, 1.0f / root10}},
        // Farther out and the way leads outward: square to the way, no direct share.
        {"farther out", {13.0f, 0.0f, 4.0f}, {0.8f, 0.0f, -0.6f}},
        // Straight above: no horizontal way, the direction itself.
        {"straight above", {10.0f, 5.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        const CVector3 got = SQorLocalPlayer::BotAroundDirection(bot, c.target);
        EXPECT_NEAR(got.x, c.want.x, 1e-5f) << c.name;
        EXPECT_NEAR(got.y, c.want.y, 1e-5f) << c.name;
        EXPECT_NEAR(got.z, c.want.z, 1e-5f) << c.name;
    }
    // Through the native: the bot at the centre moves square to a target at its own radius.
    m_natives.Run("server.bot_nav(1, 1.0, \"rad_pos\", [0.0, 0.0, 5.0], 0.0);");
    const f32 around[2] = {Value("PlayerLR"), Value("PlayerFB")};
    m_natives.Run("server.bot_nav(1, 1.0, \"dir\", [1.0, 0.0, 0.0], 0.0);");
    EXPECT_NEAR(around[0], Value("PlayerLR"), 1e-5f);
    EXPECT_NEAR(around[1], Value("PlayerFB"), 1e-5f);
    EXPECT_GT(std::fabs(around[0]) + std::fabs(around[1]), 0.5f);
}

TEST_F(BotPerceptionTest, TheClassSymbolComesFromTheClassConfiguration)
{
    const i64 empty = static_cast<i64>(CSymbol64().Value());
    EXPECT_EQ(m_natives.Integer("server.player_symbol(1, \"class\", \"fallback\")"), empty)
        << "a configuration without the key: the empty symbol, not the default";
    Seat(2, 2, R"({"class_name": "heavy"})");
    SetUpBotPlayer(server, 2);
    EXPECT_EQ(static_cast<u64>(m_natives.Integer("server.player_symbol(2, \"class\", \"fallback\")")),
              CSymbol64::HashString("heavy"));
    SetUpBotPlayer(server, 3); // a slot nobody was seated in
    ASSERT_EQ(server->playerConfigs[3], nullptr);
    EXPECT_EQ(m_natives.Integer("server.player_symbol(3, \"class\", \"fallback\")"), empty)
        << "no configuration at all";
}

TEST_F(BotPerceptionTest, StruggleButtonsFollowTheCountReadUnsigned)
{
    const struct
    {
        i64 n;
        const char* button;
    } cases[] = {{0, "FaceButton1"}, {1, "FaceButton1"}, {3, "FaceButton3"},
                 {4, "FaceButton4"}, {9, "FaceButton4"}, {-1, "FaceButton4"}};
    for (const auto& c : cases)
    {
        bot = SetUpBotPlayer(server, 1);
        SetState(1, kCarried);
        m_natives.Run("server.bot_struggle(1, 0.2, " + std::to_string(c.n) + ");");
        EXPECT_EQ(Value(c.button), 1.0f) << c.n;
    }
    // While FaceButton1 still ramps no other press starts.
    bot = SetUpBotPlayer(server, 1);
    SetState(1, kCarried);
    m_natives.Run("server.bot_struggle(1, 0.5, 1); server.bot_struggle(1, 0.5, 2);");
    EXPECT_EQ(Value("FaceButton2"), 0.0f);
}
} // namespace
} // namespace NZyrQorTest
