// The environment registry and the environments that script values name.
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "memory/allocator_set.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

namespace NZyrQorTest
{
namespace
{
// Stand-in environments: only their addresses matter to the registry.
SQorEnvironment* Fake(u64 n)
{
    return reinterpret_cast<SQorEnvironment*>(0x1000 * (n + 1));
}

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
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(0)), 0);
    EXPECT_TRUE(CQorvale::UnregisterEnvironment(0));
    EXPECT_FALSE(CQorvale::UnregisterEnvironment(0));
    EXPECT_EQ(CQorvale::FindEnvironment(0), nullptr);
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(1)), 1);
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(2)), 2);
    EXPECT_EQ(CQorvale::FindEnvironment(2), Fake(2));
    // A new registry keeps counting: an index stays unique for the whole run.
    CQorvale::CreateEnvironmentRegistry();
    EXPECT_EQ(CQorvale::RegisterEnvironment(Fake(3)), 3);
}

TEST_F(EnvironmentRegistry, ScriptValuesNameEnvironmentsByIndexNameOrNothing)
{
    ASSERT_EQ(CQorvale::RegisterEnvironment(Fake(0)), 0);
    ASSERT_EQ(CQorvale::RegisterEnvironment(Fake(1)), 1);
    ASSERT_TRUE(m_script->SetInteger("a", 0));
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
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "missing"), Fake(1)) << "no value: the newest";
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "viewer"), nullptr) << "no background plays";
    CViewerWithEnvironment viewer;
    GetQorGameState().links.viewer = &viewer;
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "viewer"), Fake(99));
    GetQorGameState().links.viewer = nullptr;
    CQorvale::DestroyEnvironmentRegistry();
    EXPECT_EQ(CQorvale::EnvironmentFromScript(m_script, "missing"), nullptr);
}
} // namespace
} // namespace NZyrQorTest
