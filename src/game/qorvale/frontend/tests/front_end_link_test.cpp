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
    CQorvale::GetLinks().frontEnd = frontEnd;
    EXPECT_EQ(frontEnd->GetBroadcaster(), nullptr) << "nothing before the first frame";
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
