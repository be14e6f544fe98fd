// The environment registry and the environments that script values name.
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "memory/allocator_set.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <string>
#include <thread>

namespace NZyrQorTest
{
namespace
{
// Stand-in environments: only their addresses matter to the registry.
SQorEnvironment* Fake(u64 n)
{
    // Adding one keeps Fake(0) at 0x1000 instead of null, so it can't be mistaken for the null of
    // a failed find. The pointers lead to no object and must not be dereferenced.
    return reinterpret_cast<SQorEnvironment*>(0x1000 * (n + 1));
}

// Answers with Fake(99), which no test registers, so a lookup that returns it must have gone
// through the viewer link and not the registry.
class CViewerWithEnvironment : public CQorViewerLink
{
public:
    void EndOfFrame() override {}
    SQorEnvironment* GetEnvironment() override { return Fake(99); }
};

class EnvironmentRegistry : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        CQorvale::CreateEnvironmentRegistry();
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = CreateGameScriptHost(GetStandardAllocator(0), ZYR_SCRIPT_SOURCEDB_DIR, SQorScriptSettings(), false);
        ASSERT_NE(m_host, nullptr);
        m_script = m_host->GetGlobalScript();
    }
    void TearDown() override
    {
        // The host is deleted while the fast heap is still up, the reverse of the order in SetUp;
        // the script pointer came from the host and is not deleted here.
        DeleteWith(GetStandardAllocator(0), m_host);
        ShutdownSquirrelFastHeap();
        CQorvale::DestroyEnvironmentRegistry();
        CQorvaleTest::TearDown();
    }
    CSquirrelHost* m_host = nullptr;
    CSquirrelScript* m_script = nullptr;
};

TEST_F(EnvironmentRegistry, IndexesStartAtZeroAndAreNeverReused)
{
    // The literal indexes of this test hold only if the count stands at zero on entry.
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(0)), 0);
    EXPECT_TRUE(CQorvale::UnregisterEnvironment(0));
    EXPECT_FALSE(CQorvale::UnregisterEnvironment(0));
    EXPECT_EQ(CQorvale::FindEnvironment(0), nullptr);
    // Index 0 is free again by now, yet the next registration gets 1: a script that still holds 0
    // must not reach a different environment.
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(1)), 1);
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(2)), 2);
    EXPECT_EQ(CQorvale::FindEnvironment(2), Fake(2));
    // A new registry keeps counting: an index stays unique for the whole run.
    CQorvale::CreateEnvironmentRegistry();
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(3)), 3);
}

// Finding keeps the last entry found at hand; every change that takes an entry away must drop it, whichever thread
// found it, and an index missed once is found once it is registered.
TEST_F(EnvironmentRegistry, AnEnvironmentFoundBeforeIsGoneWithItsEntry)
{
    // The lambdas capture nothing, so they convert to plain function pointers and get the index as
    // an argument. The threaded case joins before it returns, so its change is complete when the
    // main thread looks the index up again.
    const struct
    {
        const char* change;
        void (*apply)(u64 index);
    } cases[] = {
        {"unregistered", [](u64 index) { EXPECT_TRUE(CQorvale::UnregisterEnvironment(index)); }},
        {"registry made anew", [](u64) { CQorvale::CreateEnvironmentRegistry(); }},
        {"registry freed", [](u64) { CQorvale::DestroyEnvironmentRegistry(); }},
        {"unregistered on another thread",
         [](u64 index) { std::thread([index] { EXPECT_TRUE(CQorvale::UnregisterEnvironment(index)); }).join(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.change);
        // Each round needs its own registry, since the round before may have freed or emptied it.
        CQorvale::CreateEnvironmentRegistry();
        // A second entry, registered first, shows that unregistering its neighbour takes away just
        // one of them.
        const i64 kept = CQorvale::RegisterEnvironment(Fake(1));
        const i64 index = CQorvale::RegisterEnvironment(Fake(0));
        ASSERT_GE(index, 0);
        EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(index)), Fake(0));
        // The repeated find can be answered from the entry kept by the first one, which sets up
        // the stale result that the lookup after the change must not give.
        EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(index)), Fake(0)) << "found again";
        c.apply(static_cast<u64>(index));
        EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(index)), nullptr);
        // The whole text is compared, so the threaded case doesn't enter here. The two registry
        // cases must stay out, because they take the kept entry away as well.
        if (std::string(c.change) == "unregistered")
        {
            EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(kept)), Fake(1)) << "the others stay";
        }
    }
    CQorvale::CreateEnvironmentRegistry();
    // Indexes are handed out one after another, so the next one can be foretold and looked up
    // before it exists. That early miss must not hide the environment registered under it
    // afterwards.
    const i64 next = CQorvale::RegisterEnvironment(Fake(2)) + 1;
    EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(next)), nullptr);
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(3)), next);
    EXPECT_EQ(CQorvale::FindEnvironment(static_cast<u64>(next)), Fake(3)) << "a miss is not kept";
}

TEST_F(EnvironmentRegistry, ScriptValuesNameEnvironmentsByIndexNameOrNothing)
{
    ASSERT_EQ(CQorvale::RegisterEnvironment(Fake(0)), 0);
    ASSERT_EQ(CQorvale::RegisterEnvironment(Fake(1)), 1);
    ASSERT_TRUE(m_script->SetInteger("a", 0));
    // Only 0 and 1 are registered, so 7 names no entry, and neither does -1 below.
    ASSERT_TRUE(m_script->SetInteger("b", 7));
    ASSERT_TRUE(m_script->SetInteger("c", -1));
    ASSERT_TRUE(m_script->SetString("viewer", "viewer"));
    ASSERT_TRUE(m_script->SetString("other", "elsewhere"));
    ASSERT_TRUE(m_script->SetFloat("real", 1.0f));
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "a"), Fake(0));
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "b"), nullptr);
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "c"), nullptr);
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "other"), nullptr);
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "real"), nullptr);
    // A missing value falls back to the environment registered last, while a value that is present
    // but names nothing gives null.
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "missing"), Fake(1)) << "no value: the newest";
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "viewer"), nullptr) << "no background plays";
    CViewerWithEnvironment viewer;
    // The link points at a local object, so it is cleared below before the viewer goes out of
    // scope.
    GetQorGameState().links.viewer = &viewer;
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "viewer"), Fake(99));
    GetQorGameState().links.viewer = nullptr;
    // With no registry there is no newest environment to fall back to. TearDown destroys the
    // registry once more, so destroying must cope with there being none.
    CQorvale::DestroyEnvironmentRegistry();
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "missing"), nullptr);
}
// A server that does no work but remembers its mode and counts how often servers are destroyed.
// Destroy deletes the object, so instances must come from new, as MakeCountingServer makes them.
class CCountingServer : public CQorServerLink
{
public:
    explicit CCountingServer(int mode) : mode(mode) {}
    void NetworkStep(f32) override {}
    void RunFibers(f32) override {}
    void Update(f32) override {}
    void StepPhysics(f32) override {}
    void PostBotPlayers(f32, std::atomic<u64>*) override {}
    void SyncBotPlayers() override {}
    void Destroy() override
    {
        ++s_destroyed;
        delete this;
    }
    int mode;
    // Static, so the count can still be read after the server that raised it is gone; the test
    // sets it to zero first.
    static inline int s_destroyed = 0;
};

CQorServerLink* MakeCountingServer(int mode)
{
    return new CCountingServer(mode);
}

TEST_F(EnvironmentRegistry, CreatingAServerReplacesTheHostedOneAndNeedsAMaker)
{
    CCountingServer::s_destroyed = 0;
    // No maker is linked yet: the call leaves no server and logs one warning.
    CQorvale::CreateServer(kServerModeOffline);
    EXPECT_EQ(CQorvale::GetServer(), nullptr);
    EXPECT_EQ(CLogCapture::Count(kLogWarning, "no server maker"), 1u);
    GetQorGameState().links.makeServer = &MakeCountingServer;
    CQorvale::CreateServer(kServerModeOffline);
    // The cast down holds because the linked maker builds nothing but CCountingServer.
    auto* first = static_cast<CCountingServer*>(CQorvale::GetServer());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mode, kServerModeOffline);
    CQorvale::CreateServer(kServerModeOnline);
    // After this, the first pointer is dangling; the new server is fetched afresh through
    // GetServer.
    EXPECT_EQ(CCountingServer::s_destroyed, 1) << "the old server goes first";
    EXPECT_EQ(static_cast<CCountingServer*>(CQorvale::GetServer())->mode, kServerModeOnline);
    CQorvale::DestroyServer();
    EXPECT_EQ(CCountingServer::s_destroyed, 2);
    EXPECT_EQ(CQorvale::GetServer(), nullptr);
    // With no server hosted, destroying again must leave the count at 2.
    CQorvale::DestroyServer();
    EXPECT_EQ(CCountingServer::s_destroyed, 2);
}
} // namespace
} // namespace NZyrQorTest
