// The mask expressions' client view over a real match client: its local players' alliances and viewports; the
// awards' form effects a script sends to a local player's chooser.
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_expressions.h"
#include "script/script_context.h"

#include <utility>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Checks what scripts can learn from, and send to, a real match client's local players. One test
// computes viewport masks through a script link whose environment is the client; the other sends
// awards form events through a front end placed in the global links. That second test swaps the
// process-wide front end and chooser factory and puts both back itself, while the fixture installs
// the world natives and clears the script client view before the base fixture goes down.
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
    // Three devices but only two user entries: the third local player has no entry and so no
    // viewport, which the masks show as bit 31.
    for (u32 i = 0; i < 3; ++i)
    {
        m_devices.push_back(std::make_unique<CTimelineDevice>());
        setup.userDevices.push_back(m_devices.back().get());
    }
    setup.userEntries = {&first, &second};
    client = std::make_unique<CQorClient>(setup);
    ASSERT_EQ(client->localPlayers.size(), 3u);
    const u32 alliances[3] = {0, 1, 1};
    // Only the alliance field is rewritten; the other flags stay. The stored value is one less
    // than the number the mask functions take: stored 0 is asked for as 1, stored 1 as 2.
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
    // All three players together: bit 0, bit 2 and the no-viewport bit 31, so 1 + 4 + 0x80000000 =
    // 0x80000005.
    EXPECT_EQ(ComputeLocalPlayerViewports(&record), static_cast<i32>(0x80000005u));
    EXPECT_EQ(ComputeEntityViewportBit(CSymbol64::kEmpty, &record), -1) << "the graph has no entity";

    // The environment is read through the link at each call, so clearing it takes effect without a
    // new context.
    link.environment = nullptr;
    EXPECT_EQ(ComputeLocalPlayerViewports(&record), -1) << "no client environment";
}
// The front end as far as the natives see its match client.
class CClientFrontEnd : public CQorFrontEndLink
{
public:
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return client != nullptr; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
    SQorEnvironment* GetClientEnvironment() override { return client; }

    // Borrowed from the test, which owns the client; it stays null for the first script call,
    // which therefore runs with no client.
    SQorEnvironment* client = nullptr;
};

// A chooser that notes the form events it is asked to send, with its player's slot.
std::vector<std::pair<u64, u64>> g_formEvents;

class CNotingChooser : public IQorChooser
{
public:
    explicit CNotingChooser(u64 slot) : m_slot(slot) {}
    void Update() override {}
    void Draw(const u8*) override {}
    void EndFrame() override {}
    void SendFormEvent(CSymbol64 event) override { g_formEvents.emplace_back(m_slot, event.Value()); }

private:
    u64 m_slot;
};

IQorChooser* MakeNotingChooser(SQorLocalPlayer*, const SQorChooserArgs& args)
{
    return new CNotingChooser(args.slot);
}

TEST_F(ClientViewTest, AwardsEffectsGoToALocalPlayersChooserOnlyDuringTheAwards)
{
    CNativeTestHost natives;
    natives.Install();
    CClientFrontEnd frontEnd;
    CQorFrontEndLink* saved = CQorvale::GetLinks().frontEnd;
    CQorvale::GetLinks().frontEnd = &frontEnd;
    const QorChooserFactory savedFactory = GetQorChooserFactory();
    // Installed before the CreateChooser calls below, so that the players' choosers are the noting
    // ones.
    SetQorChooserFactory(&MakeNotingChooser);
    g_formEvents.clear();

    natives.Run("entity.awards_fxevent(0, \"spark\");"); // no client: nothing
    MakeClient(2);
    frontEnd.client = client.get();
    for (SQorLocalPlayer* player : client->localPlayers)
        player->CreateChooser(nullptr, 0, 0);
    client->phase = CQorClient::kPhasePostMatch;
    natives.Run("entity.awards_fxevent(0, \"spark\");");
    EXPECT_TRUE(g_formEvents.empty()) << "only in the awards phase";
    client->phase = CQorClient::kPhaseAwards;
    // A string names the event by its hash, while an integer is taken as the symbol's value: 42
    // arrives as 42. With two local players the valid indexes are 0 and 1, so 2 and -1 add
    // nothing.
    natives.Run("::r <- entity.awards_fxevent(1, \"spark\"); entity.awards_fxevent(0, 42);"
                "entity.awards_fxevent(2, \"spark\"); entity.awards_fxevent(-1, \"spark\");");
    const u64 spark = CSymbol64::HashString("spark");
    EXPECT_EQ(g_formEvents, (std::vector<std::pair<u64, u64>>{{1, spark}, {0, 42}}))
        << "local players past the count (or negative) get nothing";
    EXPECT_EQ(natives.Global()->GetType("global|r"), CSquirrelScript::kTypeNone) << "no result";

    // Both globals go back before the function ends, since the link points at a front end on this
    // stack.
    SetQorChooserFactory(savedFactory);
    CQorvale::GetLinks().frontEnd = saved;
    natives.Uninstall();
}
} // namespace
} // namespace NZyrQorTest
