/*
 * Checks the record that turns a player's actions into input updates, for clients with a fake host
 * and for bots inside a server. Values set on a device pass through the player's input map;
 * SendInputUpdate folds them into currentInput, which goes out as bytes and ends in the server's
 * latestInput for that slot. Toggles react to a change between two updates, so a second press
 * needs an update with the action released in between. The client tests also cover panels, camera
 * options and the chooser; the server tests cover how bot records are made, moved and freed.
 */
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kFrame = 1.0f / 60.0f;

// A client player with no environment or broadcaster, its actions bound to a timeline device.
struct SClientPlayer
{
    CFakePlayerHost host;
    CTimelineDevice device;
    // Given the host by address, so it is declared after the host and destroyed before it. For the
    // same reason an SClientPlayer should stay where it was made.
    SQorLocalPlayer player{nullptr, &host, nullptr, 1, SQorPlayerLink{}};
    SClientPlayer() { device.BindPlayer(&player); }
};

// The keys are folded first: opposite keys cancel and a diagonal is cut to length 1. Then the
// stick is added and the sum is cut again. The last case tells this order from a single cut: it
// gives about (0.924, 0.383), while (2, 1) scaled once would give (0.894, 0.447).
TEST(QorLocalPlayer, MovementFoldsKeysThenStickIntoAUnitLength)
{
    struct SCase
    {
        f32 f, b, l, r, fb, lr;
        f32 forward, right;
    };
    const f32 h = 0.70710678f;
    const SCase cases[] = {
        {1, 0, 0, 1, 0, 0, h, h},
        {1, 0, 0, 0, 0, 0, 1, 0},
        {0, 1, 1, 0, 0, 0, -h, -h},
        {1, 1, 0, 0, 0.5f, 0, 0.5f, 0},
        {0, 0, 0, 0, 0.6f, -0.8f, 0.6f, -0.8f},
        // Keys at full diagonal plus a full stick forward: (0.7071 + 1, 0.7071) scaled to length 1.
        {1, 0, 0, 1, 1, 0, (h + 1) / std::sqrt((h + 1) * (h + 1) + h * h), h / std::sqrt((h + 1) * (h + 1) + h * h)},
    };
    for (const SCase& c : cases)
    {
        // A new player for each case keeps input from an earlier one out of the result.
        SClientPlayer p;
        p.device.Set("PlayerF", c.f);
        p.device.Set("PlayerB", c.b);
        p.device.Set("PlayerL", c.l);
        p.device.Set("PlayerR", c.r);
        p.device.Set("PlayerFB", c.fb);
        p.device.Set("PlayerLR", c.lr);
        p.player.SendInputUpdate(kFrame);
        EXPECT_NEAR(p.player.currentInput.moveForward, c.forward, 1e-5f) << c.f << c.b << c.l << c.r << c.fb;
        EXPECT_NEAR(p.player.currentInput.moveRight, c.right, 1e-5f) << c.f << c.b << c.l << c.r << c.lr;
        const f32 length = std::hypot(p.player.currentInput.moveForward, p.player.currentInput.moveRight);
        // The small margin allows for rounding in the scaling.
        EXPECT_LE(length, 1.0f + 1e-6f);
    }
}

// A JSON database from text.
std::unique_ptr<CJson> Profile(const char* text)
{
    // The caller owns the database and must keep it alive while a user entry holds its raw
    // pointer.
    auto db = std::make_unique<CJson>();
    EXPECT_EQ(db->ParseText(text, std::strlen(text)), kOk);
    return db;
}

TEST(QorLocalPlayer, AUsersProfileSetsTheCameraOptionsAndTheTogglesWriteAndTellThem)
{
    // Each profile sets one of the two inversions, so both flags show that both profiles are read.
    // Both also hold a sensitivity, and the read-only 0.5 wins over 0.9.
    const auto readOnly = Profile(R"({"options": {"keyboard_mouse": {"sensitivity": 0.5, "inverted": true}}})");
    const auto profile = Profile(R"({"options": {"gamepad": {"invert_camera": true},
                                                 "keyboard_mouse": {"sensitivity": 0.9}}})");
    SQorUserEntry user;
    user.readOnlyProfile = readOnly.get();
    user.profile = profile.get();
    user.slot = 5;
    user.viewport = 2;
    CFakePlayerHost host;
    CTimelineDevice device;
    // The constructor is given slot 1, but the user's slot 5 replaces it.
    SQorLocalPlayer player(nullptr, &host, &user, 1, SQorPlayerLink{});
    device.BindPlayer(&player);
    EXPECT_EQ(player.GetSlot(), 5u) << "the user's slot";
    const u32 both = SQorLookAtCamera::kInvertStickPitch | SQorLookAtCamera::kInvertMousePitch;
    EXPECT_EQ(player.lookAtCamera->flags & both, both);
    EXPECT_EQ(player.lookAtCamera->sensitivity, 0.5f) << "the read-only profile first";

    struct SCase
    {
        const char* toggle;
        u32 flags; // the look-at camera's invert flags afterwards
        const char* text;
        const char* id;
        u32 colour;
    };
    // The cases build on each other and must stay in this order. Both flags are set at the start;
    // the first press clears the stick's, the second clears the mouse's and the third sets the
    // stick's again.
    const SCase cases[] = {
        {"ToggleGPInverted", SQorLookAtCamera::kInvertMousePitch, "camera_default", "camera_control", 0xff666600u},
        {"ToggleKbMInverted", 0, "mouse_camera_default", "mouse_control", 0xff006600u},
        {"ToggleGPInverted", SQorLookAtCamera::kInvertStickPitch, "camera_inverted", "camera_control", 0xff666600u},
    };
    for (const SCase& c : cases)
    {
        // Cleared each time so that the count below is for this press alone.
        host.notifications.clear();
        device.Set(c.toggle, 1.0f);
        player.SendInputUpdate(kFrame);
        // The release has to be seen by an update of its own, or the next press of the same toggle
        // would look like holding. It must not raise a second notice.
        device.Set(c.toggle, 0.0f);
        player.SendInputUpdate(kFrame);
        EXPECT_EQ(player.lookAtCamera->flags & both, c.flags) << c.toggle << " " << c.text;
        ASSERT_EQ(host.notifications.size(), 1u) << "one notice a press";
        EXPECT_EQ(host.notifications[0].text, CSymbol64(CSymbol64::HashString(c.text)));
        EXPECT_EQ(host.notifications[0].id, CSymbol64(CSymbol64::HashString(c.id)));
        EXPECT_EQ(host.notifications[0].colour, c.colour);
        EXPECT_EQ(host.notifications[0].viewport, 2u);
    }
    // The default of 1 is the opposite of the expected 0, so the result can only come from a value
    // that was written. The next line uses a default of 0 in the same way to show that the
    // read-only value is still there.
    EXPECT_EQ(profile->GetBool("options|keyboard_mouse|inverted", 1), 0) << "written to the read-write profile";
    EXPECT_EQ(readOnly->GetBool("options|keyboard_mouse|inverted", 0), 1);

    // Without a user: no toggles, no inversion, full scale.
    SClientPlayer bare;
    bare.device.Set("ToggleGPInverted", 1.0f);
    bare.player.SendInputUpdate(kFrame);
    EXPECT_TRUE(bare.host.notifications.empty());
    EXPECT_EQ(bare.player.lookAtCamera->flags & both, 0u);
    EXPECT_EQ(bare.player.lookAtCamera->sensitivity, 1.0f);
}

// A chooser that logs what is done to it.
struct SChooserLog
{
    std::vector<std::string> calls;
    SQorChooserArgs args;
    u32 made = 0;
};
// Global because the factory lambda captures nothing and the chooser logs its own destruction,
// which may happen when the player goes out of scope.
SChooserLog g_chooserLog;

class CLoggedChooser : public IQorChooser
{
public:
    ~CLoggedChooser() override { g_chooserLog.calls.push_back("destroyed"); }
    void Update() override { g_chooserLog.calls.push_back("update"); }
    // Writes the first byte of the view, which shows that the player's chooserView is what
    // arrives.
    void Draw(const u8* view) override { g_chooserLog.calls.push_back("draw " + std::to_string(view[0])); }
    void EndFrame() override { g_chooserLog.calls.push_back("end"); }
};

TEST(QorLocalPlayer, AClientPlayerMakesOneChooserDrawsItWithGraphicsAndDestroysIt)
{
    g_chooserLog = SChooserLog();
    SetQorChooserFactory(
        [](SQorLocalPlayer*, const SQorChooserArgs& args) -> IQorChooser*
        {
            ++g_chooserLog.made;
            g_chooserLog.args = args;
            // The player owns the chooser from here: DestroyChooser or the player's own end
            // deletes it.
            return new CLoggedChooser();
        });
    SQorUserEntry user;
    user.slot = 4;
    user.inputIndex = 2;
    {
        CFakePlayerHost host;
        SQorLocalPlayer player(nullptr, &host, &user, 1, SQorPlayerLink{});
        // The alliance is kept inside flags, starting at kAllianceShift, and is read back as 5 in
        // the chooser's arguments.
        player.flags |= 5u << SQorLocalPlayer::kAllianceShift;
        player.loadoutIndex = 3;
        player.chooserView[0] = 9;
        int data = 0;
        player.CreateChooser(&data, 11, 12);
        // A chooser already exists, so this call makes nothing and the arguments of the first stay
        // in the log.
        player.CreateChooser(&data, 0, 0);
        EXPECT_EQ(g_chooserLog.made, 1u) << "one at a time";
        EXPECT_EQ(g_chooserLog.args.data, &data);
        EXPECT_EQ(g_chooserLog.args.slot, 4u);
        EXPECT_EQ(g_chooserLog.args.inputIndex, 2);
        EXPECT_EQ(g_chooserLog.args.alliance, 5u);
        EXPECT_EQ(g_chooserLog.args.loadoutIndex, 3u);
        EXPECT_EQ(g_chooserLog.args.classIndex, 2u);
        EXPECT_EQ(g_chooserLog.args.values[1], 12u);
        player.UpdateChooser();
        // The host has no graphics yet, so this call logs neither a draw nor an end; the same call
        // after graphics is set logs both.
        player.Present(kFrame);
        host.graphics = true;
        player.Present(kFrame);
        player.DestroyChooser();
        // With the chooser gone, updating and presenting must do nothing, so neither call appears
        // in the expected list.
        player.UpdateChooser();
        player.Present(kFrame);
        EXPECT_EQ(player.GetChooser(), nullptr);
        // Left in place on purpose: the closing brace destroys the player, which accounts for the
        // second "destroyed".
        player.CreateChooser(nullptr, 0, 0);
    }
    const std::vector<std::string> expected = {"update", "draw 9", "end", "destroyed", "destroyed"};
    EXPECT_EQ(g_chooserLog.calls, expected) << "no drawing without graphics; the record's end takes the second";

    // A server's record never makes one.
    SQorLocalPlayer bot(nullptr, nullptr, nullptr, 2, SQorPlayerLink{});
    // This record has no host, and made stays at 2, so the factory was not even called.
    bot.CreateChooser(nullptr, 0, 0);
    EXPECT_EQ(bot.GetChooser(), nullptr);
    EXPECT_EQ(g_chooserLog.made, 2u);
    // The factory is global, so it is removed here to keep it out of later tests.
    SetQorChooserFactory(nullptr);
}

TEST(QorLocalPlayer, BlockedInputLosesMovementLookAndHeldButtonsButKeepsRequests)
{
    struct SCase
    {
        u32 phase;
        bool panel;
        bool overridden;
        bool blocked;
    };
    // Only phase 5 blocks, and there either the panel or the override is enough. In phases 4 and 6
    // neither has an effect.
    const SCase cases[] = {
        {5, true, false, true}, {5, false, true, true}, {5, false, false, false},
        {4, true, false, false}, {6, true, true, false},
    };
    // Bits that no held action sets here: 13, 19, 32 and the value 0xA in the field that starts at
    // bit 25. They are written straight into currentInput and must survive a blocked update.
    const u64 requests = (1ull << 13) | (1ull << 19) | (0xAull << 25) | (1ull << 32);
    for (const SCase& c : cases)
    {
        SClientPlayer p;
        p.host.phase = c.phase;
        p.host.panelShown = c.panel;
        p.host.overridden = c.overridden;
        for (const char* held : {"Jump", "Shoot", "SoundTauntR", "FaceButton4", "LeftShoulder1"})
            p.device.Set(held, 1.0f);
        p.device.Set("PlayerF", 1.0f);
        p.device.Set("AltFB", 0.5f);
        p.player.currentInput.buttons = requests;
        p.player.SendInputUpdate(kFrame);
        const SQorPlayerInput& in = p.player.currentInput;
        // The bits of the five held actions. When blocked they are missing while the requests
        // stay; otherwise both sets are combined.
        const u64 held = (1ull << 1) | (1ull << 3) | (1ull << 12) | (1ull << 40) | (1ull << 33);
        EXPECT_EQ(in.buttons, c.blocked ? requests : requests | held) << c.phase << c.panel << c.overridden;
        EXPECT_EQ(in.moveForward, c.blocked ? 0.0f : 1.0f);
        // The look axis has the opposite sign of the action: AltFB at 0.5 gives -0.5.
        EXPECT_EQ(in.lookVertical, c.blocked ? 0.0f : -0.5f);
    }
}

TEST(QorLocalPlayer, ButtonsFollowTheirActionsAndShootWaitsForTheQuickChatMenu)
{
    SClientPlayer p;
    // The three values lie around the threshold: -0.5 counts by its magnitude, 0.39 is just too
    // little and 0.41 is just enough.
    p.device.Set("Shoot", -0.5f);
    p.device.Set("Charge", 0.39f);
    p.device.Set("Grab", 0.41f);
    p.player.SendInputUpdate(kFrame);
    EXPECT_EQ(p.player.currentInput.buttons, (1ull << 3) | (1ull << 2)) << "a magnitude above 0.4 holds";
    p.player.flags |= SQorLocalPlayer::kQuickChatOpen;
    p.player.SendInputUpdate(kFrame);
    // Shoot is still held at -0.5, but its bit 3 is dropped while the menu is open; Grab keeps bit
    // 2.
    EXPECT_EQ(p.player.currentInput.buttons, 1ull << 2);
}

TEST(QorLocalPlayer, PanelsToggleOnlyInTheirPhasesAndCloseOutsideThem)
{
    SClientPlayer p;
    p.host.phase = 3;
    // Each entry is a frame, an action and its value, applied when Step is called with that frame.
    // This is a full press and release.
    p.device.timeline = {{0, "ToggleInfoPanel", 1.0f}, {1, "ToggleInfoPanel", 0.0f}};
    for (u32 frame = 0; frame < 2; ++frame)
    {
        p.device.Step(frame);
        p.player.SendInputUpdate(kFrame);
    }
    EXPECT_EQ(p.player.flags & SQorLocalPlayer::kScoreInfoPanel, 0u) << "outside play and post-round";
    EXPECT_TRUE(p.host.sounds.empty());

    p.host.phase = 6;
    // Press, hold, release, press: the panel opens on frame 0, stays open through the hold and
    // closes on frame 3. One open sound and one close sound are expected for the four frames.
    p.device.timeline = {{0, "ToggleInfoPanel", 1.0f}, {1, "ToggleInfoPanel", 1.0f}, {2, "ToggleInfoPanel", 0.0f},
                         {3, "ToggleInfoPanel", 1.0f}};
    p.device.Step(0);
    p.player.SendInputUpdate(kFrame);
    EXPECT_NE(p.player.flags & SQorLocalPlayer::kScoreInfoPanel, 0u);
    p.device.Step(1);
    p.player.SendInputUpdate(kFrame);
    EXPECT_NE(p.player.flags & SQorLocalPlayer::kScoreInfoPanel, 0u) << "holding is not a new press";
    p.device.Step(2);
    p.player.SendInputUpdate(kFrame);
    p.device.Step(3);
    p.player.SendInputUpdate(kFrame);
    EXPECT_EQ(p.player.flags & SQorLocalPlayer::kScoreInfoPanel, 0u);
    EXPECT_EQ(p.host.sounds, (std::vector<std::string>{"events|client|score_info_open",
                                                        "events|client|score_info_close"}));
    p.host.phase = 7;
    // Both flags are set by hand, so the update itself has to close the panels on finding a phase
    // where they are not allowed.
    p.player.flags |= SQorLocalPlayer::kScoreInfoPanel | SQorLocalPlayer::kLeavePanel;
    p.player.SendInputUpdate(kFrame);
    EXPECT_EQ(p.player.flags & (SQorLocalPlayer::kScoreInfoPanel | SQorLocalPlayer::kLeavePanel), 0u);

    // The leave panel toggles in play unless the offline match disables the options panel.
    p.host.phase = 5;
    p.device.Set("ToggleLeavePanel", 1.0f);
    p.player.SendInputUpdate(kFrame);
    EXPECT_NE(p.player.flags & SQorLocalPlayer::kLeavePanel, 0u);
    SClientPlayer disabled;
    // Each option in the host's set turns off one of the two panels, so a press of either toggle
    // changes nothing.
    disabled.host.options.insert("no_optionspanel");
    disabled.host.options.insert("no_scoreinfo");
    disabled.device.Set("ToggleLeavePanel", 1.0f);
    disabled.device.Set("ToggleInfoPanel", 1.0f);
    disabled.player.SendInputUpdate(kFrame);
    EXPECT_EQ(disabled.player.flags & (SQorLocalPlayer::kLeavePanel | SQorLocalPlayer::kScoreInfoPanel), 0u);
}

TEST(QorLocalPlayer, ShiftingKeepsTheAimFrameOfThePreviousRecord)
{
    SClientPlayer p;
    // The two records start with different eyes. SendInputUpdate copies the jump time to the
    // previous record but must leave its eye at 7, not overwrite it with 9.
    p.player.previousInput.eye[0] = 7.0f;
    p.player.currentInput.eye[0] = 9.0f;
    p.player.currentInput.jumpTime = 1234;
    p.player.SendInputUpdate(kFrame);
    EXPECT_EQ(p.player.previousInput.eye[0], 7.0f) << "the aim frame update shifts it";
    EXPECT_EQ(p.player.previousInput.jumpTime, 1234u);
}

TEST(QorLocalPlayer, AStaleFollowTargetFollowsNoOneAndKeepsTheProfile)
{
    SClientPlayer p;
    p.player.lookAtCamera->profileName = "kept";
    p.player.SetFollowTarget(42);
    // Slots run from 0 to 7, so 8 stands for following no one; the entity is -1 for the same
    // reason.
    EXPECT_EQ(p.player.GetFollowedSlot(), 8u);
    EXPECT_EQ(p.player.followedEntity, -1);
    EXPECT_EQ(p.player.lookAtCamera->profileName, "kept");
    // Starts as true so that the false below proves the call wrote it.
    bool existed = true;
    SQorVisibility* record = p.player.FindOrAddVisibility(5, &existed);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(existed);
    // A new record starts infinitely far away until a distance is set.
    EXPECT_TRUE(std::isinf(record->distance));
    record->distance = 3.0f;
    // The second lookup finds the same record, with the distance written through the first
    // pointer.
    EXPECT_EQ(p.player.FindOrAddVisibility(5, &existed)->distance, 3.0f);
    EXPECT_TRUE(existed);
}

class CQorPlayerServerTest : public CServerTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first and the base clean-up last, so the bots are torn down while
        // their server still exists.
        CServerTest::SetUp();
        // Each limit is a pair with one value for each axis. The vertical maximum, 6, is the scale
        // expected later for a bot's mouse look.
        WriteJson(m_json, "client_config.json",
                  R"({"input": {"client": {"mouse_sensitivity_min": [1, 2], "mouse_sensitivity_max": [3.5, 6]}}})");
        InstallBotPlayerHooks();
    }
    void TearDown() override
    {
        // A test that made no server has nothing to free. Otherwise all eight slots are gone
        // through, including those without a record.
        if (server != nullptr)
            for (u32 slot = 0; slot < 8; ++slot)
                TearDownBotPlayer(server, slot);
        CServerTest::TearDown();
    }
};

TEST_F(CQorPlayerServerTest, ABotRecordBindsItsActionsToItsOwnNumberedDevice)
{
    MakeServer(true);
    // The devices are numbered by a count that runs on from one test to the next, so names are
    // expected relative to its value here.
    const u64 n = CQorBotInputDevice::GetConstructionCount();
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 3);
    ASSERT_NE(bot, nullptr);
    ASSERT_NE(bot->botDevice, nullptr);
    EXPECT_FALSE(bot->IsClient());
    EXPECT_EQ(bot->botDevice->GetInstanceName(),
              CSymbol64(CSymbol64::HashString(("QorBotDevice[" + std::to_string(n) + "]").c_str())));
    ASSERT_EQ(bot->inputMap.GetDevices().size(), 1u);
    // Every action gets a value of its own, so two bindings mixed up would show in the comparison.
    for (u32 i = 0; i < kQorInputActionCount; ++i)
        bot->botDevice->SetControlTo(QorInputActionSymbol(i), 0.01f * static_cast<f32>(i + 1), 0.0f);
    bot->inputMap.Update(0);
    for (u32 i = 0; i < kQorInputActionCount; ++i)
        EXPECT_FLOAT_EQ(bot->inputMap.GetValue(CSymbol64(i)), 0.01f * static_cast<f32>(i + 1))
            << QorInputActionName(i);
    bot->lookAtCamera->inputMap.Update(0);
    // Action i holds 0.01 * (i + 1), so 0.08 is the value given to the action with index 7.
    EXPECT_FLOAT_EQ(bot->lookAtCamera->inputMap.GetValue(ZYR_SYM("AltLR")), 0.08f) << "the camera reads it too";
    EXPECT_NE(bot->lookAtCamera->flags & SQorLookAtCamera::kActive, 0u);

    // A second set-up of the slot replaces the record; the device numbers keep counting.
    SQorLocalPlayer* again = SetUpBotPlayer(server, 3);
    EXPECT_EQ(again->botDevice->GetInstanceName(),
              CSymbol64(CSymbol64::HashString(("QorBotDevice[" + std::to_string(n + 1) + "]").c_str())));
    EXPECT_EQ(GetBotPlayer(server, 3), again);
    TearDownBotPlayer(server, 3);
    EXPECT_EQ(server->botControllers[3], nullptr);
}

TEST_F(CQorPlayerServerTest, TheServersSlotSetUpMakesEachBotsRecordMovesItWithItsSlotAndFreesIt)
{
    MakeServer(true);
    lobby.entrants[0].joined = true;
    for (u32 slot : {2u, 5u})
    {
        lobby.entrants[slot].joined = true;
        // The entrant's "bot" value is what sets these slots apart from slot 0, which has joined
        // but gets no record.
        lobby.entrants[slot].ints["bot"] = 1;
    }
    const u64 n = CQorBotInputDevice::GetConstructionCount();
    server->ConfigureMatch();
    EXPECT_EQ(GetBotPlayer(server, 0), nullptr) << "a human slot gets no record";
    for (u32 slot : {2u, 5u})
    {
        SQorLocalPlayer* bot = GetBotPlayer(server, slot);
        ASSERT_NE(bot, nullptr) << slot;
        EXPECT_EQ(bot->GetSlot(), slot);
        EXPECT_EQ(bot->botDevice->GetDeviceIndex(), static_cast<i64>(slot));
        EXPECT_EQ(server->GetPlayerController(slot), bot);
    }
    // Exactly two devices were built, one for each bot slot.
    EXPECT_EQ(CQorBotInputDevice::GetConstructionCount(), n + 2);

    // A slot change carries the record, which then plays and sends for its new slot.
    SQorLocalPlayer* moved = GetBotPlayer(server, 5);
    server->OnLobbyEntrantSlotChanged(kPeerIdSelf, 5, 7);
    EXPECT_EQ(GetBotPlayer(server, 5), nullptr);
    // The same pointer in slot 7 shows that the record was moved and not built again. Its slot and
    // its device's index have to change with it.
    ASSERT_EQ(GetBotPlayer(server, 7), moved);
    EXPECT_EQ(moved->GetSlot(), 7u);
    EXPECT_EQ(moved->botDevice->GetDeviceIndex(), 7);

    // The next match's set-up frees the old records and makes new ones; the device names keep counting.
    server->ConfigureMatch();
    ASSERT_NE(GetBotPlayer(server, 2), nullptr);
    // The old pointer is only compared, never followed, as its record has been freed by now.
    EXPECT_NE(GetBotPlayer(server, 7), moved);
    EXPECT_EQ(CQorBotInputDevice::GetConstructionCount(), n + 4);
    // One release for each of the two records from the first set-up.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::ReleaseBotController), 2u);
}

TEST_F(CQorPlayerServerTest, ABotTakesTheEntityTheServerSpawnsForItsSlotAsItsOwn)
{
    MakeServer();
    for (u32 slot : {3u, 6u})
    {
        // Both slots get a server player, but only slot 3 gets a bot record below. Slot 6 is there
        // to show that its spawn does not reach the wrong record.
        ASSERT_NE(server->AddPlayer(slot, 1, ~0ull, true), nullptr);
        server->match.lobbySlots[slot].words[0] = 3;
        std::strcpy(server->match.loadouts[slot].text, "{}");
    }
    // The record has to exist before the spawn, which is when it takes its entity.
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 3);
    server->SpawnPlayers(2);
    const u64 id = server->GetPlayer(3)->entityId;
    ASSERT_NE(server->FindEntity(id), nullptr);
    EXPECT_EQ(bot->ownEntity, static_cast<i64>(id)) << "slot 6 has no record; its creation is not slot 3's";
    // The bot also follows its own entity from the moment it is created.
    EXPECT_EQ(bot->followedEntity, static_cast<i64>(id));
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPlayerCreated), 1u);
}

TEST_F(CQorPlayerServerTest, ABotSendsItsUpdateToItselfAndTheServerTakesIt)
{
    MakeServer(true);
    SQorPlayerRecord* record = server->AddPlayer(4, 1, ~0ull, true);
    ASSERT_NE(record, nullptr);
    server->match.lobbySlots[4].words[0] |= 1;
    ASSERT_TRUE(server->IsBotSlot(4));
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 4);
    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    // A duration of 0 sets the value at once, so the first update already sees the full movement.
    bot->botDevice->SetControlTo(ZYR_SYM("PlayerF"), 1.0f, 0.0f);
    bot->botDevice->SetControlTo(ZYR_SYM("MouseAltFB"), 0.5f, 0.0f);
    bot->botDevice->SetControlRamp(ZYR_SYM("Jump"), 1.0f, 0.0f, 0.0f);
    for (int frame = 0; frame < 3; ++frame)
        Frame();
    // The bot's frame step ran its update; a later frame delivered it from this process.
    EXPECT_EQ(bot->currentInput.moveForward, 1.0f);
    // The vertical pair in the config is 2 to 6, and a sensitivity of 1 picks the upper end: 0.5 *
    // 6 = 3.
    EXPECT_FLOAT_EQ(bot->currentInput.lookVertical, 0.5f * 6.0f) << "s = 1.0 takes the maximum scale";
    EXPECT_FLOAT_EQ(bot->lookAtCamera->sensitivity, 1.0f);
    // The bytes are taken before the next frame, which brings an update to the server for the
    // comparison below.
    u8 sent[SQorPlayerInput::kBytes];
    bot->currentInput.WriteTo(sent);
    Frame();
    Pump();
    EXPECT_EQ(record->latestInput.Axis(0), 1.0f);
    // Only the first 16 bytes are compared, not the whole record.
    EXPECT_EQ(std::memcmp(record->latestInput.bytes, sent, 16), 0);
}
// Records every input update that reaches the server's broadcaster.
struct SInputArrivals
{
    struct SArrival
    {
        u64 key;
        u64 sender;
        std::vector<u8> bytes;
    };
    // A static function has no object of its own, so the owner pointer given at registration leads
    // back to the collector.
    static void On(void* owner, const SBroadcastEnvelope& envelope)
    {
        const u8* fixed = static_cast<const u8*>(envelope.fixed);
        // The fixed part is one byte for the slot followed by the input's bytes. They are copied
        // into a vector, so the test can read them after the callback has returned.
        static_cast<SInputArrivals*>(owner)->arrivals.push_back(
            {envelope.key, envelope.sender, std::vector<u8>(fixed, fixed + 1 + SQorPlayerInput::kBytes)});
    }
    std::vector<SArrival> arrivals;
};

TEST_F(CQorPlayerServerTest, AQueuedUpdateOfASlotIsReplacedByTheNewerOne)
{
    MakeServer(true);
    // Filled in by AddPeer and then given to AddPlayer, which ties slot 2 to this peer.
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 2, &id);
    SQorPlayerRecord* record = server->AddPlayer(2, 0, id, false);
    ASSERT_NE(record, nullptr);
    SInputArrivals seen;
    // The listener holds the address of seen, so seen must stay alive while messages are pumped.
    broadcaster->AddListener(ZYR_SYM("SQorPlayerInputUpdate").Value(), 1,
                             MakeBroadcastCallback<1 + SQorPlayerInput::kBytes>(&seen, &SInputArrivals::On), 1);
    CFakePlayerHost host;
    CTimelineDevice device;
    // The link sends through the peer's broadcaster to the server, so the update travels as a
    // remote client's would.
    SQorLocalPlayer player(server, &host, nullptr, 2, SQorPlayerLink{peer->Broadcaster(), peer->serverPeer});
    device.BindPlayer(&player);
    device.Set("PlayerF", 0.25f);
    player.SendInputUpdate(kFrame);
    device.Set("PlayerF", 0.75f);
    // Sent before anything is pumped, so the first update is still in the queue and can be
    // replaced.
    player.SendInputUpdate(kFrame);
    PumpFor(5);
    ASSERT_EQ(seen.arrivals.size(), 1u) << "the second update replaced the queued first";
    // The slot is part of the key, so updates of different slots have different keys.
    EXPECT_EQ(seen.arrivals[0].key, ZYR_SYM("input").Value() + 2);
    EXPECT_EQ(seen.arrivals[0].bytes[0], 2u);
    u8 expected[SQorPlayerInput::kBytes];
    player.currentInput.WriteTo(expected);
    EXPECT_EQ(std::memcmp(seen.arrivals[0].bytes.data() + 1, expected, sizeof(expected)), 0);
    // The server holds 0.75 from the second update; the 0.25 of the first never arrived.
    EXPECT_EQ(record->latestInput.Axis(0), 0.75f);
}
} // namespace
} // namespace NZyrQorTest
