/*
 * Checks that CQorFrontEnd drives one CQorUser and that the broadcasters, the lobby and the local
 * user view it hands out belong to that same user. One test follows a front end from before its
 * first frame through a menu command to Destroy. The other changes the user and reads it back
 * through the view, then the other way round. Both run on services that report no login and no
 * internet.
 */
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"

#include "game/qorvale/qorvale.h"
#include "json/json.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
class CQuietServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};
} // namespace

TEST(FrontEndLink, DrivesTheUserObjectAndHandsOutItsNetworking)
{
    auto* frontEnd = new CQorFrontEnd(std::make_unique<CQuietServices>());
    // Set by hand here, so the null link at the end shows that Destroy cleared it.
    CQorvale::GetLinks().frontEnd = frontEnd;
    EXPECT_EQ(frontEnd->GetBroadcaster(), nullptr) << "nothing before the first frame";
    EXPECT_EQ(frontEnd->GetLocalUser(), nullptr);
    frontEnd->Process(0.01f);
    CQorUser& user = frontEnd->GetUser();
    EXPECT_NE(frontEnd->GetBroadcaster(), nullptr);
    EXPECT_EQ(frontEnd->GetBroadcaster(), user.GetBroadcaster());
    EXPECT_EQ(frontEnd->GetTcpBroadcaster(), user.GetTcpBroadcaster());
    EXPECT_EQ(frontEnd->GetLobby(), user.GetLobby());

    // The user-interface step runs the menus.
    user.SetFrameLimiterEnabled(false);
    CJson& start = user.GetScreens().Make("press_to_start");
    (void)start.SetBool("command_start", 1);
    frontEnd->DrawOverlay();
    EXPECT_EQ(user.GetState(), kQorStateStartNetwork);
    frontEnd->FrameSync();

    frontEnd->Destroy();
    EXPECT_EQ(CQorvale::GetLinks().frontEnd, nullptr);
}

TEST(FrontEndLink, TheLocalUserViewReadsTheUserObject)
{
    CQorFrontEnd frontEnd(std::make_unique<CQuietServices>());
    // Process never runs in this test, so asking for the user first is what has to make the view
    // available.
    CQorUser& user = frontEnd.GetUser();
    CQorLocalUserLink* view = frontEnd.GetLocalUser();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetState(), user.GetState());
    EXPECT_EQ(view->CountSignedIn(), 0u);
    // Differs from the player's platform index 2 below, so a write by a failing call would show.
    u32 index = 7;
    const char* name = nullptr;
    EXPECT_FALSE(view->GetActiveUser(&index, &name)) << "nobody signed in";

    // A player without an online user counts as signed in but gives no name.
    SQorLocalUser player;
    player.platformIndex = 2;
    user.AddLocalUser(player);
    EXPECT_EQ(view->CountSignedIn(), 1u);
    EXPECT_FALSE(view->GetActiveUser(&index, &name));
    EXPECT_EQ(index, 7u) << "untouched without a user";

    user.SetOfflineReason(kQorOfflineServiceDown);
    EXPECT_EQ(view->GetOfflineReason(), kQorOfflineServiceDown);
    EXPECT_FALSE(view->IsSpawnedOffline());
    // The or keeps the user's other flags.
    user.SetFlags(user.GetFlags() | kQorFlagSpawnedOffline);
    EXPECT_TRUE(view->IsSpawnedOffline());
    (void)view->GetOfflineMatchSettings().SetInt("bots", 3);
    EXPECT_EQ(user.GetOfflineMatchSettings().GetInt("bots", 0), 3);

    // An offline match registers a lobby of its own, marked spawned offline.
    user.SetFlags(user.GetFlags() & ~kQorFlagSpawnedOffline);
    // The flag was cleared just before, so finding it set afterwards proves that the start itself
    // sets it.
    view->StartOfflineMatch();
    EXPECT_TRUE(view->IsSpawnedOffline());
    EXPECT_EQ(view->GetState(), kQorStateRegisteringLobby);
}
