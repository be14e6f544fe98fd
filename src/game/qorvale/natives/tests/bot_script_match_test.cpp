// A headless match on loopback in which a script of ours drives a bot of the hosted server: it turns the bot's
// look-at camera toward a guest's player, walks it there, grabs the guest, throws it and fires. The bot's presses
// and its aim reach the server only through the bot's own input updates; the guest's peer hears the carry events
// and the throw's answer.
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "json/json.h"

#include <cmath>
#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr u64 kCarryable = 1ull << 19;

constexpr const char* kWeapons = R"({
    "pea": {"clusters_per_shot": {"low": 1.0, "high": 1.0}, "tribs_per_cluster": {"low": 2.0, "high": 2.0},
            "velocity": {"low": 10.0, "high": 10.0}, "timeout": 2.0,
            "initial_shot": true, "initial_timeout": 0.5, "initial_rate": 0.2}})";
// The bot's form: its look-at camera profile, a grab reaching 6 units ahead, a pea shooter.
// No ground here: the bot grabs in the air.
constexpr const char* kBotForm = R"({
    "camera": "bot",
    "grab": {"player_shape_air": {"from": {"offset": 0.0, "radius": 1.5, "height": -2.0},
                                  "to": {"offset": 6.0, "radius": 1.5, "height": 2.0},
                                  "cutoff": 0.0, "lookat_priority": 2.0},
             "object_shape_air": {"from": {"offset": 0.0, "radius": 1.5, "height": -2.0},
                                  "to": {"offset": 6.0, "radius": 1.5, "height": 2.0},
                                  "cutoff": 0.0, "lookat_priority": 2.0},
             "regrab_delay": 0.0, "carry": {"compression": 0.5, "object_compression": 0.25}},
    "fire": {"primary": "pea"}, "collectables": {"max_tribs": 50}
})";
// The guest does not struggle free on its own.
constexpr const char* kGuestForm = R"({"grab": {"carried": {"escapepoints": 100.0}}})";
// The bot camera: one preset everywhere, turning at 4 radians per second per unit of stick.
constexpr const char* kClientConfig = R"({"camera": {"fov_base": 60, "look_at_camera": {
    "bot": {"blendtime": 0, "ground": ["orbit", "orbit"], "airnav": ["orbit", "orbit"],
            "nograv": ["orbit", "orbit"], "spawn": ["orbit", "orbit"]},
    "orbit": {"distance": [5, 5, 5], "radius": 0.3, "angle": [-40, 60], "speed": [4, 4]}}}})";

class CBotScriptMatchTest : public CActionTest
{
protected:
    const char* Weapons() const override { return kWeapons; }
    void SetUp() override
    {
        CActionTest::SetUp();
        ASSERT_EQ(server->clientConfig.ParseText(kClientConfig, std::strlen(kClientConfig)), kOk);
        InstallBotPlayerHooks();
        SetHostedServer(server);
        m_natives.Install();
        for (const char* name : {"SQorPlayerCarryEvent", "SQorThrowAck", "SQorTribFire"})
            watcher->Listen(name);
        // The guest's player (alliance 2) ahead and to the right of the bot (alliance 1), inside its grab reach;
        // no ground: far from the level's kill height.
        server->killVolume[1] = -1000.0f;
        server->killVolume[2] = 10.0f;
        guest = Seat(0, 2, kGuestForm, {1.0f, 0.0f, 3.0f}, watcherId);
        server->FindEntity(guest->entityId)->flags |= kCarryable;
        server->FindEntity(guest->entityId)->ownerSlot = 0;
        server->FindEntity(guest->entityId)->playerSlot = 0;
        record = Seat(1, 1, kBotForm, {0.0f, 0.0f, 0.0f});
        record->tribs = 12;
        server->FindEntity(record->entityId)->ownerSlot = 1;
        server->FindEntity(record->entityId)->playerSlot = 1;
        bot = SetUpBotPlayer(server, 1);
        bot->ownEntity = static_cast<i64>(record->entityId);
        bot->SetFollowTarget(bot->ownEntity);
        server->matchState = kMatchStatePlaying;
    }
    void TearDown() override
    {
        m_natives.Uninstall();
        SetHostedServer(nullptr);
        TearDownBotPlayer(server, 1);
        CActionTest::TearDown();
    }
    // The server's frames with the script's step before each; true once done() holds.
    template <class TDone> bool Drive(const std::string& step, TDone done, int frames)
    {
        for (int i = 0; i < frames && !done(); ++i)
        {
            m_natives.Run(step);
            Frame();
        }
        return done();
    }
    // The bot's aim forward (its input record's aim frame) as the server last took it.
    CVector3 ServerForward() const
    {
        return {record->latestInput.Read<f32>(28), record->latestInput.Read<f32>(32),
                record->latestInput.Read<f32>(36)};
    }

    CNativeTestHost m_natives;
    SQorPlayerRecord* guest = nullptr;
    SQorPlayerRecord* record = nullptr;
    SQorLocalPlayer* bot = nullptr;
};

TEST_F(CBotScriptMatchTest, AScriptedBotTurnsToAGuestGrabsThrowsAndFires)
{
    const std::string guestId = std::to_string(guest->entityId);
    // Turn toward the guest until the bot sees it in a narrow cone.
    const std::string aim = "server.bot_aim(1, 1.0, \"ent\", [0, " + guestId + "], 0.1);";
    const bool seen = Drive(
        aim, [&] { return m_natives.Bool("server.bot_entityvisible(1, " + guestId + ", 0.9998)"); }, 240);
    ASSERT_TRUE(seen) << "the camera turned toward the guest";
    EXPECT_EQ(m_natives.Integer("server.bot_findtarget(1, 10.0)"), static_cast<i64>(guest->entityId));
    // The turned aim reached the server through the bot's own input update.
    const CVector3 own = {bot->currentInput.forward[0], bot->currentInput.forward[1], bot->currentInput.forward[2]};
    EXPECT_GT(Dot(ServerForward(), own), 0.999f);
    EXPECT_GT(ServerForward().x, 0.1f) << "turned toward the guest's side";

    // Grab: a one-sample press, held aim; the server carries the guest.
    const bool carried = Drive(
        aim + "server.bot_grab(1);", [&] { return record->carriedId == guest->entityId; }, 60);
    ASSERT_TRUE(carried);
    PumpFor(4);
    bool guestSawCarry = false;
    for (const CTestPeer::SMessage& event : watcher->Of("SQorPlayerCarryEvent"))
        guestSawCarry |= At<u64>(event.bytes, 14) == guest->entityId;
    EXPECT_TRUE(guestSawCarry) << "the guest's peer heard of the carry";
    EXPECT_TRUE(m_natives.Bool("server.player_bool(1, \"carrying\")"));

    // Toss it: Charge held while carrying; the carry ends.
    m_natives.Run("server.bot_throwtoss(1, 0.2);");
    const bool thrown = Drive(
        "", [&] { return record->carriedId == ~0ull; }, 90);
    ASSERT_TRUE(thrown);
    PumpFor(4);
    const std::vector<CTestPeer::SMessage> acks = watcher->Of("SQorThrowAck");
    ASSERT_EQ(acks.size(), 1u) << "the guest hears the bot's throw answered";
    EXPECT_EQ(acks[0].bytes[4], 0x11u) << "slot 1, accepted";
    // The carry's start (kind 1) and its thrown end (kind 3, not an escape) both name the guest.
    std::vector<u32> kinds;
    for (const CTestPeer::SMessage& event : watcher->Of("SQorPlayerCarryEvent"))
        if (At<u64>(event.bytes, 14) == guest->entityId)
            kinds.push_back(At<u16>(event.bytes, 0) & 0xF);
    EXPECT_EQ(kinds, (std::vector<u32>{1, 3}));
    EXPECT_FALSE(m_natives.Bool("server.bot_charge(1); server.player_bool(1, \"carrying\")"));

    // Fire: a one-sample press goes out as the bot's own shot.
    const u32 tribs = record->tribs;
    const bool fired = Drive(
        "server.bot_fire(1);", [&] { return record->tribs < tribs; }, 90);
    EXPECT_TRUE(fired);
}
} // namespace
} // namespace NZyrQorTest
