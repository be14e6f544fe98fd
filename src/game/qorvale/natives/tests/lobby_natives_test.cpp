// The lobby natives against a real lobby hosted locally on a loopback broadcaster, a stand-in lobby screen and a
// stand-in replay viewer that keeps its camera flags as the viewer's four camera settings leave them.
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/game_utility.h"
#include "game/qorvale/natives/lobby_screen_view.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/online_id.h"

#include <cstring>
#include <memory>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Gives the natives the fixture's lobby through GetLobby. The pointer is null until Host or a test
// sets it, which is how the natives see a program with no lobby; the other overrides do nothing or
// return fixed values.
class CLobbyFrontEnd : public CQorFrontEndLink
{
public:
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return false; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
    CNSLobby* GetLobby() override { return lobby; }

    CNSLobby* lobby = nullptr;
};

class CFakeViewer : public IQorReplayViewerControl
{
public:
    u32 GetFlags() override { return flags; }
    void SetFlags(u32 value) override { flags = value; }
    f32 GetPlaybackSpeed() override { return speed; }
    void SetPlaybackSpeed(f32 value) override { speed = value; }
    f32 GetPathsRange() override { return paths[0]; }
    void SetPathsRange(f32 seconds) override { paths[0] = paths[1] = seconds; }
    void SelectClip(i64 index) override { selected = index; }
    bool IsAvailable() override { return selected == 0; }
    // The clip runs from 2 to 8 seconds. SetScrubTarget stores what it is given, so a request for
    // 99 or -1 arrives as 8 or 2 only if the native clamps it first.
    f32 GetClipStartTime() override { return 2.0f; }
    f32 GetClipEndTime() override { return 8.0f; }
    void SetScrubTarget(f32 seconds) override { scrub = seconds; }
    void SetFocusedPlayer(i64 lobbySlot) override { focused = lobbySlot; }
    u32 GetCameraFlags() override { return camera; }
    i64 GetFollowedEntity() override { return followed; }
    // The flags each camera setting leaves.
    void SetCameraMode(u32 mode) override
    {
        // mode indexes both tables, so it must be 0 to 3. The first table drops bits left by the
        // previous mode and the second sets the new ones: from 0x2 (mode 0), mode 3 gives 0x2 &
        // ~0x16 = 0, then 0x1; mode 1 then gives 0x10, and mode 2 keeps that 0x10 and ends at
        // 0x11.
        const u32 keep[] = {~0x17u, ~0x17u, ~0x7u, ~0x16u};
        const u32 set[] = {0x2u, 0x10u, 0x11u, 0x1u};
        camera = (camera & keep[mode]) | set[mode];
        flags = mode == 0 ? (flags | kFreeCamera) : (flags & ~kFreeCamera);
    }

    u32 flags = 0;
    f32 speed = 1.0f;
    f32 paths[2] = {0.0f, 0.0f};
    i64 selected = 0;
    f32 scrub = -1.0f;
    i64 focused = -9;
    u32 camera = 0;
    i64 followed = -1;
};

class CFakeLobbyScreen : public IQorLobbyScreenView
{
public:
    // The array has eight entries and slot indexes it directly, so the natives must turn away
    // slots such as 9 and -1 before they call here.
    bool IsMuted(u32 slot) override { return muted[slot]; }
    void SetMuted(u32 slot, bool on) override { muted[slot] = on; }
    // An index past the list gives -1, so with the default empty list no local user has a lobby
    // slot.
    i64 GetLocalUserLobbySlot(u64 i) override { return i < userSlots.size() ? userSlots[i] : -1; }
    void ApplyPrivateSettings() override { ++privateChanges; }
    void ShowProfileCard(u64 slot) override { cards.push_back(slot); }
    void OpenInvitations(u32 index) override { invitations.push_back(index); }
    IQorReplayViewerControl* GetViewer() override { return viewer; }
    void AddDummyEntrant() override { ++dummies; }

    bool muted[8] = {};
    int dummies = 0;
    std::vector<i64> userSlots;
    int privateChanges = 0;
    std::vector<u64> cards;
    std::vector<u32> invitations;
    IQorReplayViewerControl* viewer = nullptr;
};

// First free host slots.
ErrCode GrantFirstFree(void* object, u64 wanted, std::vector<u64>* slots)
{
    auto* lobby = static_cast<CNSLobby*>(object);
    // Stops at the wanted number or at the end of the slots, whichever comes first, so fewer than
    // wanted may be granted and the result is still kOk. With slot 0 taken and two wanted, slots 1
    // and 2 are added.
    for (u64 slot = 0; slot < lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
        if (lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
            slots->push_back(slot);
    return kOk;
}

// Each test gets a fresh lobby on its own broadcaster, with a manual clock that moves only in
// Step. A test calls Host to get a running session, or leaves it out to see the natives without
// one.
class LobbyNativesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_station = std::make_unique<CTestStation>("host", &m_clock, true);
        ASSERT_TRUE(m_station->opened);
        m_lobby = std::make_unique<CNSLobby>(m_station->broadcaster);
        m_saved = CQorvale::GetLinks().frontEnd;
        CQorvale::GetLinks().frontEnd = &m_frontEnd;
        m_natives.Install();
    }
    void TearDown() override
    {
        m_natives.Uninstall();
        // A test registers a screen from its own stack, which is gone by now, so the pointer has
        // to be cleared before another test runs.
        SetQorLobbyScreenView(nullptr);
        CQorvale::GetLinks().frontEnd = m_saved;
        m_lobby.reset();
        m_station.reset();
    }
    void Step()
    {
        // The clock's 12000 and the lobby's 0.012 seconds stand for the same step; change them
        // together or the broadcaster and the lobby drift apart.
        m_clock.now += 12000;
        m_station->broadcaster->Update();
        m_lobby->Update(0.012f);
    }
    // Hosts locally a session of slots slots with the game type, this program's one user in slot 0.
    void Host(u64 slots, const char* settings)
    {
        m_lobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), slots, nullptr, SNSSlotAssigner{m_lobby.get(), &GrantFirstFree},
                              true);
        // Both waits are bounded: at most 200 steps (2.4 simulated seconds) here and 500 (6
        // seconds) below. A host that never gets its entrant ends the loop and fails the assertion
        // after it instead of hanging the test.
        for (int i = 0; i < 200 && m_lobby->IsRegistering(); ++i)
            Step();
        CJson json;
        ASSERT_EQ(json.ParseText(settings, std::strlen(settings)), kOk);
        const SNSOnlineId id{kProviderDemo, 100};
        m_lobby->StartHostedSession(&id, 1, slots, json);
        for (int i = 0; i < 500 && !(m_lobby->GetOwnerSlot() == 0 && m_lobby->IsEntrantLocal(0)); ++i)
            Step();
        ASSERT_TRUE(m_lobby->IsEntrantLocal(0));
        // Linked last. A failed assertion above returns from Host only, not from the test, which
        // then goes on with whatever lobby was linked before.
        m_frontEnd.lobby = m_lobby.get();
    }

    SManualClock m_clock;
    std::unique_ptr<CTestStation> m_station;
    std::unique_ptr<CNSLobby> m_lobby;
    CLobbyFrontEnd m_frontEnd;
    CQorFrontEndLink* m_saved = nullptr;
    CNativeTestHost m_natives;
};

TEST_F(LobbyNativesTest, SlotConversionsOfTeamAndDeathmatchLobbies)
{
    EXPECT_EQ(PlayerSlotToLobbySlot(m_lobby.get(), 1), -1) << "no session";
    Host(8, R"({"gametype": "teams"})");
    // Eight slots make two teams of four, the same layout as the player slots, so the numbers
    // don't change; -1 stays -1.
    const struct
    {
        i64 player;
        i64 lobby;
    } eight[] = {{5, 5}, {4, 4}, {0, 0}, {7, 7}, {-1, -1}};
    for (const auto& c : eight)
        EXPECT_EQ(PlayerSlotToLobbySlot(m_lobby.get(), c.player), c.lobby) << c.player;
}

TEST_F(LobbyNativesTest, AHalfOfTwoMapsTeamPositionsAndTheNativesTakeTheirOwnKindOfSlot)
{
    Host(4, R"({"gametype": "teams"})");
    // Player slots 0 to 3 belong to the first team and 4 to 7 to the second, but here a team has
    // only 4 / 2 = 2 places. Player slot 5 is place 1 of the second team, so lobby slot 2 + 1 = 3;
    // slots 2 and 3 are places past the half and give -1.
    const struct
    {
        i64 player;
        i64 lobby;
    } four[] = {{4, 2}, {2, -1}, {3, -1}, {1, 1}, {5, 3}};
    for (const auto& c : four)
        EXPECT_EQ(PlayerSlotToLobbySlot(m_lobby.get(), c.player), c.lobby) << c.player;
    EXPECT_EQ(LobbySlotToPlayerSlot(m_lobby.get(), 3), 5);
    EXPECT_EQ(LobbySlotToPlayerSlot(m_lobby.get(), 2), 4);

    (void)m_lobby->GetEntrantData(2).SetBool("bot", 1);
    EXPECT_TRUE(m_natives.Bool("lobby.isdummy(4)")) << "a player slot: lobby slot 2";
    // The name native takes a lobby slot, so the same 4 that meant lobby slot 2 above is past
    // slots 0 to 3 here.
    m_natives.Run("::out <- lobby.entrantdisplayname(4);");
    EXPECT_STREQ(m_natives.Global()->GetString("global|out", "x", true), "") << "a lobby slot past the count";
    EXPECT_TRUE(m_natives.Bool("lobby.entrantinvalid(2)")) << "team position past the half";
    EXPECT_TRUE(m_natives.Bool("lobby.entrantvalid(0)"));
    EXPECT_EQ(m_natives.Integer("lobby.entrantslimit()"), 4);
}

TEST_F(LobbyNativesTest, DeathmatchKeepsSlots)
{
    Host(8, R"({"gametype": "deathmatch"})");
    for (i64 slot : {0, 3, 4, 6})
    {
        EXPECT_EQ(PlayerSlotToLobbySlot(m_lobby.get(), slot), slot);
        EXPECT_EQ(LobbySlotToPlayerSlot(m_lobby.get(), slot), slot);
    }
}

TEST_F(LobbyNativesTest, ReadinessChangesOnlyWhenItDiffers)
{
    Host(8, R"({"gametype": "deathmatch"})");
    // setready returns whether it changed anything, so a repeated value gives false just as a
    // refused slot does.
    EXPECT_FALSE(m_natives.Bool("lobby.setready(0, false)")) << "already not ready";
    EXPECT_TRUE(m_natives.Bool("lobby.setready(0, true)"));
    EXPECT_NE(m_lobby->GetEntrantBool(0, "readytoplay", 0), 0);
    EXPECT_FALSE(m_natives.Bool("lobby.setready(0, true)"));
    EXPECT_FALSE(m_natives.Bool("lobby.setready(3, true)")) << "not a local entrant";
}

TEST_F(LobbyNativesTest, EntrantMovesOnlyOnTheHostFromASlotThatExists)
{
    // Linked before any session exists, so the native does find a lobby and it is the missing
    // hosting that stops the move.
    m_frontEnd.lobby = m_lobby.get();
    m_natives.Run("lobby.setentrantslot(0, 1);"); // not hosting: nothing happens
    EXPECT_FALSE(m_lobby->IsSlotOccupied(1));

    Host(4, R"({"gametype": "teams"})");
    EXPECT_TRUE(m_natives.Bool("lobby.slotavailable(1)"));
    EXPECT_EQ(m_natives.Integer("lobby.entrantpeer(0)"), static_cast<i64>(m_lobby->GetHostSlotPeer(0)));
    m_natives.Run("lobby.setentrantslot(2, 1); lobby.setentrantslot(3, 1);"); // "from" maps to no lobby slot
    // Lobby slot 3 is not the target of either call, so an equal state shows that slot 1 was
    // neither filled nor reserved.
    EXPECT_EQ(m_lobby->GetHostSlotState(1), m_lobby->GetHostSlotState(3)) << "slot 1 stays as free as slot 3";
    EXPECT_TRUE(m_lobby->IsSlotOccupied(0));
    m_natives.Run("lobby.setentrantslot(0, 1);");
    // The move is read back after ten steps, 0.12 simulated seconds, which give the lobby time to
    // carry it out.
    for (int i = 0; i < 10; ++i)
        Step();
    EXPECT_TRUE(m_lobby->IsSlotOccupied(1));
    EXPECT_FALSE(m_lobby->IsSlotOccupied(0));
}

TEST_F(LobbyNativesTest, MutingNeedsALobbyScreenAndOneOfTheEightSlots)
{
    Host(8, R"({"gametype": "deathmatch"})");
    EXPECT_FALSE(m_natives.Bool("lobby.playermuted(2)"));
    m_natives.Run("lobby.setplayermuted(2, true);");
    CFakeLobbyScreen screen;
    SetQorLobbyScreenView(&screen);
    m_natives.Run("lobby.setplayermuted(2, true); lobby.toggleplayermuted(5); lobby.setplayermuted(9, true);"
                  "lobby.toggleplayermuted(-1); lobby.private_settings_change(); lobby.xb1_profile_card(6);");
    EXPECT_TRUE(screen.muted[2]);
    EXPECT_TRUE(screen.muted[5]);
    EXPECT_TRUE(m_natives.Bool("lobby.playermuted(5)"));
    EXPECT_FALSE(m_natives.Bool("lobby.playermuted(9)"));
    EXPECT_EQ(screen.privateChanges, 1);
    EXPECT_EQ(screen.cards, std::vector<u64>{6});

    screen.userSlots = {9};
    EXPECT_EQ(m_natives.Integer("lobby.primary_user_slot()"), -1) << "not below 8";
    screen.userSlots = {3};
    EXPECT_EQ(m_natives.Integer("lobby.primary_user_slot()"), 3);

    // The invitations open only in a closed lobby (and for a signed-in user of a front end).
    m_natives.Run("lobby.invite_players();");
    EXPECT_TRUE(screen.invitations.empty());
}

TEST_F(LobbyNativesTest, AddDummyAsksTheLobbyScreen)
{
    m_natives.Run("lobby.add_dummy();"); // no lobby screen: nothing, no error
    CFakeLobbyScreen screen;
    SetQorLobbyScreenView(&screen);
    m_natives.Run("::r <- lobby.add_dummy(); lobby.add_dummy(7);");
    EXPECT_EQ(screen.dummies, 2) << "arguments are ignored";
    EXPECT_EQ(m_natives.Global()->GetType("global|r"), CSquirrelScript::kTypeNone) << "no result";
}

TEST_F(LobbyNativesTest, TheViewerReadsBackWhatItWasSet)
{
    EXPECT_FALSE(m_natives.Bool("lobby.viewer_playing()"));
    CFakeLobbyScreen screen;
    CFakeViewer viewer;
    screen.viewer = &viewer;
    SetQorLobbyScreenView(&screen);
    // Mode 1 comes last because the range it leaves, 1 second, is what the check of paths[1] below
    // expects.
    for (i64 mode : {2, 3, 0, 1})
    {
        m_natives.Run("lobby.viewer_set_paths_mode(" + std::to_string(mode) + ");");
        EXPECT_EQ(m_natives.Integer("lobby.viewer_paths_mode()"), mode);
    }
    EXPECT_EQ(viewer.paths[1], 1.0f);

    m_natives.Run("lobby.viewer_play(); lobby.viewer_setreversed(true); lobby.viewer_set_fx_enabled(true);"
                  "lobby.viewer_setplaybackspeed(0.25); lobby.viewer_scrub_to(99.0); lobby.viewer_select_clip(3);");
    EXPECT_TRUE(m_natives.Bool("lobby.viewer_playing()"));
    EXPECT_TRUE(m_natives.Bool("lobby.viewer_reversed()"));
    EXPECT_TRUE(m_natives.Bool("lobby.viewer_fx_enabled()"));
    EXPECT_FALSE(m_natives.Bool("lobby.viewer_smarttags_enabled()"));
    EXPECT_FLOAT_EQ(m_natives.Real("lobby.viewer_playbackspeed()"), 0.25f);
    EXPECT_EQ(viewer.scrub, 8.0f) << "clamped to the clip's end";
    EXPECT_NE(viewer.flags & IQorReplayViewerControl::kScrubbing, 0u);
    EXPECT_FALSE(m_natives.Bool("lobby.viewer_available()"));
    m_natives.Run("lobby.viewer_scrub_to(-1.0); lobby.viewer_pause();");
    EXPECT_EQ(viewer.scrub, 2.0f);
    EXPECT_FALSE(m_natives.Bool("lobby.viewer_playing()"));

    // The rows run in order on one viewer, so each mode also has to clear what the one before
    // left. Mode 7 is out of range and reads back as 0.
    const struct
    {
        i64 set;
        i64 read;
    } cameras[] = {{0, 0}, {3, 3}, {1, 1}, {2, 1}, {7, 0}};
    for (const auto& c : cameras)
    {
        m_natives.Run("lobby.viewer_set_camera_mode(" + std::to_string(c.set) + ");");
        EXPECT_EQ(m_natives.Integer("lobby.viewer_camera_mode()"), c.read) << c.set;
    }
    // Mode 2 reads as 2 once the camera follows an entity.
    m_natives.Run("lobby.viewer_set_camera_mode(2);");
    viewer.camera |= IQorReplayViewerControl::kCameraFollowing;
    viewer.followed = 17;
    EXPECT_EQ(m_natives.Integer("lobby.viewer_camera_mode()"), 2);
}
} // namespace
} // namespace NZyrQorTest
