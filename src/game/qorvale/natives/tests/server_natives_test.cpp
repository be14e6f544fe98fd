// The server natives against a hosted match server with a real broadcaster: bots of the server's own slots are
// pressed by scripts and read back from their input devices, player properties come from the state records, and
// the match messages reach a peer on loopback.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/server/rules/creature_pool.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrQorTest
{
namespace
{
// Each test runs scripts against a server from CServerTest that is set as the hosted one. Many of
// them press a bot in slot 3 through the natives and read the result from its device, so the
// script, the server's slot and the bot's device are all in the path.
class ServerNativesTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        WriteJson(m_json, "client_config.json",
                  R"({"input": {"client": {"mouse_sensitivity_min": [1, 2], "mouse_sensitivity_max": [3.5, 6]}}})");
        InstallBotPlayerHooks();
        MakeServer(true);
        // The natives work on whichever server is set here; a test that sets null leaves server
        // itself alive and can still look at it.
        SetHostedServer(server);
        m_natives.Install();
    }
    void TearDown() override
    {
        m_natives.Uninstall();
        SetHostedServer(nullptr);
        // Covers all eight slots, whether or not the test set up a bot there, and runs while the
        // server still exists, since the call takes it.
        for (u32 slot = 0; slot < 8; ++slot)
            TearDownBotPlayer(server, slot);
        CServerTest::TearDown();
    }
    // A fresh bot record in slot 3 with the given state flags; its device.
    CQorBotInputDevice* Bot(u64 flags = 0)
    {
        // Each call sets slot 3 up again, so use the device it returns and not one from an earlier
        // call. The flags are written after the set-up, as the first 8 bytes of the state record.
        SQorLocalPlayer* bot = SetUpBotPlayer(server, 3);
        std::memcpy(server->GetPlayerState(3)->words, &flags, sizeof(flags));
        return bot->botDevice;
    }
    void SetStateInt(u64 slot, u64 offset, i32 value)
    {
        std::memcpy(reinterpret_cast<u8*>(server->GetPlayerState(slot)->words) + offset, &value, sizeof(value));
    }
    static f32 Value(CQorBotInputDevice* device, const char* action)
    {
        // An action that was never pressed reads 0, and reading it doesn't add a control to the
        // device.
        return device->GetControlValue(CSymbol64(CSymbol64::HashString(action)));
    }

    CNativeTestHost m_natives;
};

TEST_F(ServerNativesTest, WithoutAHostedServerEveryNativeIsNeutral)
{
    SetHostedServer(nullptr);
    EXPECT_EQ(m_natives.Real("server.timescale()"), 1.0f);
    EXPECT_TRUE(std::isinf(m_natives.Real("server.time_since_disconnect(0, 0)")));
    // The array has to stay empty without a server, unlike the case of an empty slot on a hosted
    // server, where three values are written. The result is read with a default of true, so a
    // missing one fails the check too.
    m_natives.Run("local a = []; ::out <- server.find_player(a, 0); ::count <- a.len();");
    EXPECT_FALSE(m_natives.Global()->GetBool("global|out", true, true));
    EXPECT_EQ(m_natives.Global()->GetInteger("global|count", -1, true), 0) << "nothing written";
    EXPECT_FALSE(m_natives.Bool("server.find_bots([])"));
    EXPECT_EQ(m_natives.Real("server.player_real(3, \"health\", 0.25)"), 0.25f);
    EXPECT_TRUE(m_natives.Bool("server.player_bool(3, \"dead\", true)"));
    m_natives.Run("server.bot_jump(3, 0.3); server.settiltparameters(1.0, 2.0, 3.0, 4.0);");
    // The fixture's server is still there, only not hosted, so it shows that the tilt call didn't
    // reach it.
    EXPECT_EQ(server->tiltParameters[0], 0.0f);
}

TEST_F(ServerNativesTest, ATimedPressHoldsForItsTimeAndFallsAtItsRate)
{
    CQorBotInputDevice* device = Bot();
    // The press starts at 1 and falls over 0.3 x 1.6666666 = 0.5 seconds. After 0.25 seconds 1 - 2
    // x 0.25 = 0.5 is left; after the second 0.25 it is 0 and the ramp is over.
    m_natives.Run("server.bot_jump(3, 0.3);");
    EXPECT_EQ(Value(device, "Jump"), 1.0f);
    device->Advance(0.25f);
    EXPECT_NEAR(Value(device, "Jump"), 0.5f, 1e-5f) << "rate -2 per second: 1 / (0.3 x 1.6666666)";
    device->Advance(0.25f);
    EXPECT_EQ(Value(device, "Jump"), 0.0f);
    EXPECT_FALSE(device->IsRamping(ZYR_SYM("Jump")));
}

TEST_F(ServerNativesTest, PressesFollowTheCarryTests)
{
    // Bits of the first state word, which Bot writes. The natives go by them to decide whether a
    // press goes through.
    constexpr u64 kCarrying = 1ull << 21;
    constexpr u64 kCarried = 1ull << 20;
    // Each row gives the flags, the call, and the value the action must have after it. Firing
    // needs free hands, throwing needs something carried and struggling needs the carried flag.
    // The button number of a struggle is held to 1 to 4, so 9 presses FaceButton4 and 0 presses
    // FaceButton1.
    const struct
    {
        u64 flags;
        const char* call;
        const char* action;
        f32 value;
    } cases[] = {
        {0, "server.bot_fire(3)", "Shoot", 1.0f},              // a tap
        {kCarrying, "server.bot_fire(3, 0.5)", "Shoot", 0.0f}, // a carrier does not fire
        {0, "server.bot_throwlob(3)", "Shoot", 0.0f},          // nothing to throw
        {kCarrying, "server.bot_throwlob(3)", "Shoot", 1.0f},
        {kCarrying, "server.bot_throwtossbegin(3)", "Charge", 1.0f},
        {kCarrying, "server.bot_chargebegin(3)", "Charge", 0.0f},
        {0, "server.bot_chargebegin(3)", "Charge", 1.0f},
        {0, "server.bot_chargebegin(3); server.bot_chargeend(3)", "Charge", 0.0f},
        {0, "server.bot_firebegin(3); server.bot_throwend(3)", "Shoot", 0.0f},
        {0, "server.bot_shieldbegin(3)", "Shield", 1.0f},
        {0, "server.bot_grab(3)", "Grab", 1.0f},
        {0, "server.bot_usepower(3)", "Power", 1.0f},
        {0, "server.bot_struggle(3, 0.2, 2)", "FaceButton2", 0.0f}, // struggles only while carried
        {kCarried, "server.bot_struggle(3, 0.2, 9)", "FaceButton4", 1.0f},
        {kCarried, "server.bot_struggle(3, 0.2, 0)", "FaceButton1", 1.0f},
        {0, "server.bot_jump(5, 1.0)", "Jump", 0.0f}, // slot 5 has no controller
    };
    for (const auto& c : cases)
    {
        // A new bot for each row, so no press from the row before is left on the device and the
        // row's flags are in place before the call.
        CQorBotInputDevice* device = Bot(c.flags);
        m_natives.Run(std::string(c.call) + ";");
        EXPECT_EQ(Value(device, c.action), c.value) << c.call;
    }
    // A tap falls to 0 at the next advance.
    CQorBotInputDevice* device = Bot();
    m_natives.Run("server.bot_grab(3);");
    device->Advance(0.001f);
    EXPECT_EQ(Value(device, "Grab"), 0.0f);
}

// Presses reach the device of the slot's bot at the time of the call: a bot removed from its slot is pressed no
// more, and the next bot set up in that slot (a new device) takes the presses.
TEST_F(ServerNativesTest, PressesFollowTheBotThatHoldsTheSlotNow)
{
    CQorBotInputDevice* first = Bot();
    m_natives.Run("server.bot_shieldbegin(3); server.bot_firebegin(3);");
    EXPECT_EQ(Value(first, "Shield"), 1.0f);
    TearDownBotPlayer(server, 3);
    m_natives.Run("server.bot_jump(3, 1.0); server.bot_shieldend(3);"); // an empty slot: nothing pressed
    CQorBotInputDevice* second = Bot();
    // No control at all, so the calls made while the slot was empty weren't kept for the next bot.
    EXPECT_EQ(second->GetControlCount(), 0u);
    m_natives.Run("server.bot_shieldbegin(3); server.bot_usepower(3);");
    EXPECT_EQ(Value(second, "Shield"), 1.0f);
    EXPECT_EQ(Value(second, "Power"), 1.0f);
    EXPECT_EQ(Value(second, "Shoot"), 0.0f) << "the first bot's press stayed with it";
    EXPECT_EQ(second->GetControlCount(), 2u);
}

TEST_F(ServerNativesTest, SteeringNeedsAnArrayTargetAndAKnownMode)
{
    CQorBotInputDevice* device = Bot();
    // Two calls give a number where the target array belongs; the third has a proper array but a
    // mode that isn't known.
    m_natives.Run("server.bot_aim(3, 1.0, \"ent\", 5); server.bot_nav(3, 1.0, \"dir\", 2.0);"
                  "server.bot_aim(3, 1.0, \"sideways\", [1.0, 0.0, 0.0]);");
    // Aiming uses the Alt axes and moving the Player axes. The ramp check also rules out a press
    // that has started but still reads 0.
    for (const char* action : {"AltLR", "AltFB", "PlayerLR", "PlayerFB"})
    {
        EXPECT_EQ(Value(device, action), 0.0f) << action;
        EXPECT_FALSE(device->IsRamping(CSymbol64(CSymbol64::HashString(action)))) << action;
    }
}

TEST_F(ServerNativesTest, FindPlayerWritesTheReferenceEvenForAnEmptySlot)
{
    // Filled with 7 so that each overwritten entry shows: -1 and -1 for the empty slot, then the
    // environment index, although the result is false.
    m_natives.Run("local a = [7, 7, 7]; ::out <- server.find_player(a, 2); ::a <- a;");
    CSquirrelScript* global = m_natives.Global();
    EXPECT_FALSE(global->GetBool("global|out", true, true));
    EXPECT_EQ(global->GetInteger("global|a[0]", 0, true), -1);
    EXPECT_EQ(global->GetInteger("global|a[1]", 0, true), -1);
    EXPECT_EQ(global->GetInteger("global|a[2]", 0, true), server->environmentIndex);

    (void)Bot();
    SetUpBotPlayer(server, 6);
    // The bots come back in slot order, 3 then 6, and slots without a bot are left out.
    m_natives.Run("local a = []; ::out <- server.find_bots(a); ::a <- a;");
    EXPECT_TRUE(global->GetBool("global|out", false, true));
    EXPECT_EQ(global->GetSize("global|a"), 2u);
    EXPECT_EQ(global->GetInteger("global|a[0]", 0, true), 3);
    EXPECT_EQ(global->GetInteger("global|a[1]", 0, true), 6);
}

TEST_F(ServerNativesTest, PlayerPropertiesComeFromTheStateRecord)
{
    const u64 flags = (1ull << 21) | (1ull << 44) | (1ull << 59);
    (void)Bot(flags);
    const u64 power = CSymbol64::HashString("rampage");
    // The power's symbol sits at byte 8, straight after the 8 bytes of flags.
    std::memcpy(reinterpret_cast<u8*>(server->GetPlayerState(3)->words) + 8, &power, sizeof(power));
    SetStateInt(3, 104, 63);
    // Size is this 21 over 63, a third; the 12 at byte 68 comes back as tribs.
    SetStateInt(3, 100, 21);
    SetStateInt(3, 68, 12);
    const struct
    {
        const char* call;
        f32 want;
    } reals[] = {
        {"server.player_real(3, \"health\")", 1.0f},
        {"server.player_real(3, \"size\")", 21.0f / 63.0f},
        {"server.player_real(3, \"speedy\", 0.75)", 0.75f}, // no entity: the default
        {"server.player_real(4, \"health\", 0.5)", 0.5f},   // no controller: the default
    };
    for (const auto& c : reals)
        EXPECT_FLOAT_EQ(m_natives.Real(c.call), c.want) << c.call;
    // The record has no spawned entity, so the player counts as dead while the flags still answer.
    // An unknown name gives the default passed with the call.
    const struct
    {
        const char* call;
        bool want;
    } bools[] = {
        {"server.player_bool(3, \"carrying\")", true},      {"server.player_bool(3, \"carried\")", false},
        {"server.player_bool(3, \"can_grab\")", true},      {"server.player_bool(3, \"rampaging\")", true},
        {"server.player_bool(3, \"pwr_utility\")", true},   {"server.player_bool(3, \"pwr_attack_far\")", false},
        {"server.player_bool(3, \"dead\")", true},          {"server.player_bool(3, \"alive\")", false},
        {"server.player_bool(3, \"unheard_of\", true)", true},
    };
    for (const auto& c : bools)
        EXPECT_EQ(m_natives.Bool(c.call), c.want) << c.call;
    EXPECT_EQ(m_natives.Integer("server.player_int(3, \"tribs\")"), 12);
    // Symbols are unsigned 64-bit hashes and script integers are signed, so the value is cast back
    // before comparing.
    EXPECT_EQ(static_cast<u64>(m_natives.Integer("server.player_symbol(3, \"power\")")), power);
    EXPECT_EQ(m_natives.Integer("server.player_int(3, \"ball_status\")"), static_cast<i64>(CSymbol64().Value()))
        << "no ball";
    // The entity namespace reads the same power through the server's environment.
    const std::string index = std::to_string(server->environmentIndex);
    // The index goes into the script text as a plain number and picks the environment, so the
    // calls below mean something only if it isn't negative.
    ASSERT_GE(server->environmentIndex, 0);
    EXPECT_EQ(static_cast<u64>(m_natives.Integer("entity.player_power(3, " + index + ")")), power);
    EXPECT_EQ(static_cast<u64>(m_natives.Integer("entity.player_power(3, \"server\")")), power);
    for (const char* slot : {"8", "-1"})
        EXPECT_EQ(m_natives.Integer(std::string("entity.player_power(") + slot + ", " + index + ")"),
                  static_cast<i64>(CSymbol64().Value()))
            << slot;
}

TEST_F(ServerNativesTest, MatchControlReachesTheServer)
{
    m_natives.Run("server.settimescale(0.5); server.settiltparameters(1.0, 2.0, 3.0, 4.0);");
    EXPECT_FLOAT_EQ(m_natives.Real("server.timescale()"), 0.5f);
    EXPECT_EQ(server->tiltParameters[0], 1.0f);
    EXPECT_EQ(server->tiltParameters[3], 4.0f);

    // An award change without its record changes nothing (not even the count of unanswered penalty calls); a
    // disconnection reaches the server, which settles one.
    server->pendingPenalties = 2;
    m_natives.Run("server.modify_awards(0, null, 1.0, 2.0, 3.0, 4.0); server.modify_awards(1);");
    EXPECT_EQ(server->pendingPenalties, 2);
    m_natives.Run("server.record_disconnection(12, 1.0);");
    // The glob switch asks for a glob in the first free creature slot and withdraws it again.
    m_natives.Run("server.setglobactive(true);");
    // pending holds the index of the slot with an open request, 0 here, and goes back to -1 when
    // the request is withdrawn.
    EXPECT_EQ(server->match.creaturePool.pending, 0);
    EXPECT_EQ(server->match.creaturePool.slots[0].kind, SCreaturePool::kGlob);
    m_natives.Run("server.setglobactive(false);");
    EXPECT_EQ(server->match.creaturePool.pending, -1);
    EXPECT_EQ(server->pendingPenalties, 1);
    EXPECT_TRUE(std::isinf(m_natives.Real("server.time_since_disconnect(12, 0)")));
}

TEST_F(ServerNativesTest, GravityOffStopsTheSimulationAndWakesTheZone)
{
    server->flags |= kQorEnvSimulationActive;
    CPhZone* zone = server->GetZone();
    ASSERT_NE(zone, nullptr);
    m_natives.Run("server.setgravityoff(true);");
    EXPECT_EQ(server->flags & kQorEnvSimulationActive, 0u);
    EXPECT_NE(zone->zoneFlags & CPhZone::kZoneFlagWakeAll, 0u);
    m_natives.Run("server.setgravityoff(false);");
    EXPECT_NE(server->flags & kQorEnvSimulationActive, 0u);
    EXPECT_EQ(zone->zoneFlags & CPhZone::kZoneFlagWakeAll, 0u);
    // Off comes first in the same script, so the flag can be set again only by the call without an
    // argument.
    m_natives.Run("server.setgravityoff(true); server.setgravityoff();");
    EXPECT_NE(server->flags & kQorEnvSimulationActive, 0u) << "no argument: gravity stays on";
}

TEST_F(ServerNativesTest, DisasterAndPlatformAnimationsGoToTheMatchPeers)
{
    CTestPeer* peer = AddPeer("peer", 1);
    peer->Listen("SQorTRSAnimationData");
    // The empty rise array is ignored outright: it sends nothing and leaves the three spin keys on
    // the server's platform.
    m_natives.Run("server.senddisasterbegin(\"flood\", 2.5, 10.0);"
                  "server.settrsanim_spin(1.0, 2.0, [0.5, 1.5, 2.5]);"
                  "server.settrsanim_rise(0.0, 1.0, []);");
    EXPECT_EQ(server->platformKeys.Count(), 3u) << "the server's own platform turns too";
    // 1e39 is beyond the largest 32-bit real, about 3.4e38. This refused array differs from the
    // empty one: it sends nothing either, but the server's platform loses its keys.
    m_natives.Run("server.settrsanim_rise(0.0, 1.0, [1.0, 1e39]);"); // not finite as a 32-bit real: refused
    EXPECT_EQ(server->platformKeys.Count(), 0u);
    PumpFor(10);
    const auto disasters = peer->Of("SQorDisasterBegin");
    ASSERT_EQ(disasters.size(), 1u);
    ASSERT_EQ(disasters[0].bytes.size(), 16u);
    EXPECT_EQ(ReadAt<u64>(disasters[0].bytes, 0), CSymbol64::HashString("flood"));
    EXPECT_EQ(ReadAt<f32>(disasters[0].bytes, 8), 2.5f);
    EXPECT_EQ(ReadAt<f32>(disasters[0].bytes, 12), 10.0f);

    const auto animations = peer->Of("SQorTRSAnimationData");
    ASSERT_EQ(animations.size(), 1u) << "an empty array sends nothing";
    // Two reals and a kind byte make 9 bytes, then 4 for each key, 21 in all. The third key is
    // therefore at 9 + 2 x 4 = 17.
    ASSERT_EQ(animations[0].bytes.size(), 9u + 4u * 3u);
    EXPECT_EQ(ReadAt<f32>(animations[0].bytes, 0), 1.0f);
    EXPECT_EQ(ReadAt<f32>(animations[0].bytes, 4), 2.0f);
    EXPECT_EQ(animations[0].bytes[8], 2u) << "spin";
    EXPECT_EQ(ReadAt<f32>(animations[0].bytes, 9), 0.5f);
    EXPECT_EQ(ReadAt<f32>(animations[0].bytes, 17), 2.5f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
// A headless match on loopback: the script presses a bot of the hosted server, the bot's frame step sends the
// input to the server through the match broadcaster, and the script reads the player back.
TEST_F(ServerNativesTest, AScriptPressReachesTheServerThroughTheBotsInputUpdate)
{
    SQorPlayerRecord* record = server->AddPlayer(4, 1, ~0ull, true);
    ASSERT_NE(record, nullptr);
    server->match.lobbySlots[4].words[0] |= 1;
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 4);
    ASSERT_NE(bot, nullptr);
    // The match is put straight into play, without running through earlier states, before the
    // script presses.
    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    m_natives.Run("server.bot_jump(4, 0.5); server.bot_shieldbegin(4);");
    for (int frame = 0; frame < 4; ++frame)
        Frame();
    Pump();
    constexpr u64 kJumpButton = 1ull << 1;
    // Checked at both ends: the bot's record shows that the press became input, the server's that
    // the input arrived.
    EXPECT_NE(bot->currentInput.buttons & kJumpButton, 0u) << "the bot's own record holds the press";
    EXPECT_NE(record->latestInput.Flags() & kJumpButton, 0u) << "and the server took it";
    EXPECT_NE(record->inputStamp, ~0u);
    m_natives.Run("local bots = []; server.find_bots(bots); ::bots <- bots;"
                  "::dead <- server.player_bool(4, \"dead\"); ::shield <- server.player_bool(4, \"can_shield\");");
    EXPECT_EQ(m_natives.Global()->GetInteger("global|bots[0]", -1, true), 4);
    EXPECT_TRUE(m_natives.Global()->GetBool("global|dead", false, true)) << "no entity spawned in this match";
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
// A bot with a spawned player entity: movement follows the player's own frame, aim the look-at camera's axes, and
// the queries find the entity.
TEST_F(ServerNativesTest, SteeringUsesThePlayersOwnFrame)
{
    ASSERT_NE(server->AddPlayer(3, 1, ~0ull, true), nullptr);
    server->match.lobbySlots[3].words[0] = 3;
    // Lobby slot, loadout and bot are all in place before SpawnPlayers makes the entity.
    std::strcpy(server->match.loadouts[3].text, "{}");
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 3);
    server->SpawnPlayers(1);
    SQorEntity* player = server->GetActivePlayerEntity(3);
    ASSERT_NE(player, nullptr);
    // The test entity has no body: the direction forms need only its frame, the others do nothing.
    const CMatrix33 frame = player->GetOrientationMatrix();
    // Writes row r of the frame as a script array. to_string keeps six decimals, so the checks
    // below allow 1e-4.
    const auto row = [&](u32 r) {
        return "[" + std::to_string(frame.m[3 * r]) + ", " + std::to_string(frame.m[3 * r + 1]) + ", " +
               std::to_string(frame.m[3 * r + 2]) + "]";
    };
    CQorBotInputDevice* device = bot->botDevice;
    // The second argument is the strength: 0.5 along the frame's forward row gives 0.5 on the
    // forward axis.
    m_natives.Run("server.bot_nav(3, 0.5, \"dir\", " + row(2) + ", 0.0);");
    EXPECT_NEAR(Value(device, "PlayerFB"), 0.5f, 1e-4f) << "straight ahead";
    EXPECT_NEAR(Value(device, "PlayerLR"), 0.0f, 1e-4f);
    m_natives.Run("server.bot_nav(3, 1.0, \"dir\", " + row(0) + ", 0.0);");
    EXPECT_NEAR(Value(device, "PlayerLR"), -1.0f, 1e-4f) << "toward the side row: the stick's negative side";
    // The camera turned a quarter about y: its side axis is world -z, its forward world +x.
    const f32 half = 0.70710677f;
    // x, y, z, w of a quaternion: sine and cosine of 45 degrees, half of the quarter turn.
    const f32 turned[4] = {0.0f, half, 0.0f, half};
    std::memcpy(bot->lookAtCamera->orientation, turned, sizeof(turned));
    // A strength of 2 comes through unclipped, and up is the negative side of AltFB.
    m_natives.Run("server.bot_aim(3, 2.0, \"dir\", [0.0, 1.0, 0.0], 0.0);");
    EXPECT_NEAR(Value(device, "AltFB"), -2.0f, 1e-4f) << "up in the camera's frame";
    EXPECT_NEAR(Value(device, "AltLR"), 0.0f, 1e-4f);
    // A vector of length 4 gives -1, so only its direction counts and the strength alone sets the
    // size.
    m_natives.Run("server.bot_aim(3, 1.0, \"dir\", [0.0, 0.0, -4.0], 0.0);");
    EXPECT_NEAR(Value(device, "AltLR"), -1.0f, 1e-4f) << "world -z is the camera's side";
    EXPECT_NEAR(Value(device, "AltFB"), 0.0f, 1e-4f);
    m_natives.Run("server.bot_nav(3, 1.0, \"dir\", [0.0, 0.0, 0.0], 0.0);");
    EXPECT_EQ(Value(device, "PlayerLR"), -1.0f) << "no planar direction: full left, as the stick rule says";
    EXPECT_EQ(Value(device, "PlayerFB"), 0.0f);
    m_natives.Run("server.bot_nav(3, 1.0, \"lin_pos\", [5.0, 5.0, 5.0], 0.0);");
    EXPECT_EQ(Value(device, "PlayerFB"), 0.0f) << "no body: the position form does nothing";

    // With an entity spawned, entry 1 holds its id instead of the -1 of an empty slot.
    m_natives.Run("local a = []; ::out <- server.find_player(a, 3); ::a <- a;"
                  "::alive <- server.player_bool(3, \"alive\");");
    EXPECT_TRUE(m_natives.Global()->GetBool("global|out", false, true));
    EXPECT_EQ(m_natives.Global()->GetInteger("global|a[1]", -1, true), static_cast<i64>(server->GetPlayerEntity(3)->id));
    EXPECT_TRUE(m_natives.Global()->GetBool("global|alive", false, true));
}
} // namespace
} // namespace NZyrQorTest
