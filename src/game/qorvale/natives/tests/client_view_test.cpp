// The mask expressions' client view over a real match client: its local players' alliances and viewports.
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_expressions.h"
#include "script/script_context.h"

namespace NZyrQorTest
{
namespace
{
class ClientViewTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        InstallWorldNatives();
    }
    void TearDown() override
    {
        SetQorScriptClientView(nullptr);
        CQorClientTest::TearDown();
    }
};

TEST_F(ClientViewTest, MasksComeFromTheClientsLocalPlayers)
{
    SQorUserEntry first;
    first.viewport = 0;
    SQorUserEntry second;
    second.viewport = 2;
    SQorClientSetup setup;
    setup.broadcaster = broadcaster;
    for (u32 i = 0; i < 3; ++i)
    {
        m_devices.push_back(std::make_unique<CTimelineDevice>());
        setup.userDevices.push_back(m_devices.back().get());
    }
    setup.userEntries = {&first, &second};
    client = std::make_unique<CQorClient>(setup);
    ASSERT_EQ(client->localPlayers.size(), 3u);
    const u32 alliances[3] = {0, 1, 1};
    for (u32 i = 0; i < 3; ++i)
        client->localPlayers[i]->flags = (client->localPlayers[i]->flags & ~SQorLocalPlayer::kAllianceMask) |
                                         (alliances[i] << SQorLocalPlayer::kAllianceShift);

    SScriptContext context;
    InitScriptContext(&context);
    SQorScriptLink link;
    link.environment = client.get();
    context.resolveUser = &link;
    const SScriptContext* record = &context; // an expression record starts with its context

    EXPECT_EQ(ComputeAllianceViewports(0, &record), -1);
    EXPECT_EQ(ComputeAllianceViewports(2, &record), static_cast<i32>(0x80000004u)) << "viewport 2 and no viewport";
    EXPECT_EQ(ComputeAllianceViewports(1, &record), 1);
    EXPECT_EQ(ComputeLocalPlayerViewports(&record), static_cast<i32>(0x80000005u));
    EXPECT_EQ(ComputeEntityViewportBit(CSymbol64::kEmpty, &record), -1) << "the graph has no entity";

    link.environment = nullptr;
    EXPECT_EQ(ComputeLocalPlayerViewports(&record), -1) << "no client environment";
}
} // namespace
} // namespace NZyrQorTest
