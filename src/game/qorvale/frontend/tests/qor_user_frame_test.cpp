/*
 * Runs CQorUser::Process frame by frame against recording doubles and checks what one frame does
 * and in which order: server stages, pad scans, joins by button and the leave request. The fixture
 * hands the user the addresses of its own pads and server, so a test changes them between frames
 * and reads the record afterwards. Pad scans follow the time passed to Process, with a refresh
 * period of 0.5 seconds, so the frame lengths are chosen to reach or miss that period.
 */
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/tests/test_party.h"

#include "game/qorvale/game_links.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Records the order of the hosted server's steps.
class CRecordingServer : public CQorServerLink
{
public:
    void NetworkStep(f32) override { steps.push_back("network"); }
    void RunFibers(f32) override { steps.push_back("fibers"); }
    void Update(f32) override { steps.push_back("update"); }
    void StepPhysics(f32) override { steps.push_back("physics"); }
    void PostBotPlayers(f32, std::atomic<u64>*) override { steps.push_back("post"); }
    void SyncBotPlayers() override { steps.push_back("sync"); }
    void Destroy() override {}

    std::vector<std::string> steps;
};

struct SPads
{
    // Number of ReadPads calls, which is how a test sees that a scan took place.
    int reads = 0;
    SQorPadState slots[kQorGamepadSlots] = {};
    // Slots with a join press that has not been taken yet.
    std::vector<i32> presses;
};

// The user object owns this service, so the pad data stays outside it and is shared by pointer.
// That data has to outlive the user.
class CPadServices : public CQorUserServices
{
public:
    explicit CPadServices(SPads* pads) : m_pads(pads) {}
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
    bool ReadPads(SQorPadState (&slots)[kQorGamepadSlots]) override
    {
        ++m_pads->reads;
        for (u32 i = 0; i < kQorGamepadSlots; ++i)
            slots[i] = m_pads->slots[i];
        return true;
    }
    bool TakeJoinPress(i32 slot) override
    {
        // Taking a press removes it, so one press starts at most one player. The return right
        // after the erase matters, as the iterator is invalid from then on.
        for (auto it = m_pads->presses.begin(); it != m_pads->presses.end(); ++it)
            if (*it == slot)
            {
                m_pads->presses.erase(it);
                return true;
            }
        return false;
    }

private:
    SPads* m_pads;
};

class QorUserFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* text = "{\"devicesrefresh\":0.5}";
        ASSERT_EQ(m_config.ParseText(text, std::strlen(text)), kOk);
        m_user = std::make_unique<CQorUser>(&m_config, nullptr, "", std::make_unique<CPadServices>(&m_pads));
        // Without the limiter the frames run back to back, and time is what the tests pass to
        // Process.
        m_user->SetFrameLimiterEnabled(false);
        m_user->SetHostedServer(&m_server);
    }
    // The user was given pointers to the other members, so it goes while they are still alive.
    void TearDown() override { m_user.reset(); }

    CJson m_config;
    SPads m_pads;
    CRecordingServer m_server;
    std::unique_ptr<CQorUser> m_user;
};
} // namespace

TEST_F(QorUserFrameTest, ServerStagesInTheirOrder)
{
    m_user->EnterState(kQorStateMainMenu);
    m_user->Process(0.016f);
    // NetworkStep and RunFibers would be recorded too, so the comparison also shows that this
    // frame calls neither.
    EXPECT_EQ(m_server.steps, (std::vector<std::string>{"update", "physics", "post", "sync"}));
}

TEST_F(QorUserFrameTest, TransitionOnlyAdvancesNetworkAndServer)
{
    m_user->EnterState(kQorStateMainMenu);
    CJson& master = m_user->GetScreens().Make("ui_master");
    (void)master.SetBool("transition", 1);
    m_pads.slots[0] = {7, true};
    // Five frames make 1.25 s, more than two refresh periods, so a scan would be due. Each frame
    // runs four server stages, which gives 5 * 4 = 20 steps.
    for (int frame = 0; frame < 5; ++frame)
        m_user->Process(0.25f);
    EXPECT_EQ(m_pads.reads, 0) << "no pad scan during a transition";
    EXPECT_EQ(m_server.steps.size(), 20u) << "the hosted server keeps stepping";

    (void)master.SetBool("transition", 0);
    // Three frames make 0.75 s, which reaches the 0.5 s period once.
    for (int frame = 0; frame < 3; ++frame)
        m_user->Process(0.25f);
    EXPECT_EQ(m_pads.reads, 1) << "one scan per refresh period";
    EXPECT_EQ(m_user->GetPadScanner().GetKnown(0), 7u);
}

TEST_F(QorUserFrameTest, JoinByButton)
{
    m_user->EnterState(kQorStateMainMenu);
    SQorLocalUser first;
    first.platformIndex = 0;
    m_user->AddLocalUser(first);
    // The bindings keep their own list of players. Adding one here makes number 0 mean the same
    // player in both lists.
    m_user->GetDeviceBindings().AddUser();
    m_pads.slots[0] = {7, true};
    m_pads.slots[1] = {8, true};
    // A step of 0.6 s passes the refresh period, so both pads are scanned. The 0.01 s frames that
    // follow carry the presses.
    m_user->Process(0.6f);
    m_user->GetDeviceBindings().Bind(0, 0, true);

    // Player 0's only pad cannot start a player; the free pad can.
    m_pads.presses = {0};
    m_user->Process(0.01f);
    EXPECT_EQ(m_user->GetLocalUsers().size(), 1u);
    m_pads.presses = {1};
    m_user->Process(0.01f);
    ASSERT_EQ(m_user->GetLocalUsers().size(), 2u);
    EXPECT_EQ(m_user->GetDeviceBindings().UserOfSlot(1), 1);
    // The same pad again: its player would be left without input.
    m_pads.presses = {1};
    m_user->Process(0.01f);
    EXPECT_EQ(m_user->GetLocalUsers().size(), 2u);

    // A party of eight with its guests takes nobody more; seven members and no guest do.
    m_pads.slots[2] = {9, true};
    // The pad just put into slot 2 needs another scan, hence the long step.
    m_user->Process(0.6f);
    CTestParty party;
    for (i64 account = 1; account <= 7; ++account)
        party.AddMember(account, -1, account == 7 ? R"({"guests":[{"localid":5}]})" : "{}");
    m_user->SetParty(&party);
    m_pads.presses = {2};
    m_user->Process(0.01f);
    EXPECT_EQ(m_user->GetLocalUsers().size(), 2u);
    CTestParty seven;
    for (i64 account = 1; account <= 7; ++account)
        seven.AddMember(account, -1, "{}");
    m_user->SetParty(&seven);
    // Assigning the list replaces whatever is left of it, so exactly one press is waiting.
    m_pads.presses = {2};
    m_user->Process(0.01f);
    EXPECT_EQ(m_user->GetLocalUsers().size(), 3u);
    // The party lives in this test's scope while the user lasts until TearDown, so the pointer is
    // taken back here.
    m_user->SetParty(nullptr);
}

TEST_F(QorUserFrameTest, LeaveRequestEndsTheLobbyVisitNextFrame)
{
    m_user->EnterState(kQorStateMainMenu);
    m_user->GetScreens().Make("lobby_find");
    m_user->SetFlags(m_user->GetFlags() | kQorFlagLeaveActivity);
    m_user->Process(0.01f);
    // Process clears the bit when it takes the request, so one request ends one visit.
    EXPECT_EQ(m_user->GetFlags() & kQorFlagLeaveActivity, 0u);
    EXPECT_EQ(m_user->GetLobbyScreen(), nullptr);
}
