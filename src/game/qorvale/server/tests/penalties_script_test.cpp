// The profile update's call of the game's "penalties" script: "process_awards" is queued with the slot, the
// changes, the stored penalty level and the changes' experience, prestige experience and gold.
#include "game/qorvale/server/rules/profile_update.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
class CPenaltiesScriptTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        server->AddPlayer(0, 0, 77, false);
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = NewWith<CSquirrelHost>(GetCurrentAllocator(), "", 0);
        m_link = new CUiTestHostLink(m_host);
        m_savedLink = CQorvale::GetLinks().scriptHost;
        CQorvale::GetLinks().scriptHost = m_link;
        SetQorPenaltiesCall(nullptr);
    }
    void TearDown() override
    {
        CQorvale::GetLinks().scriptHost = m_savedLink;
        delete m_link;
        DeleteWith(GetCurrentAllocator(), m_host);
        ShutdownSquirrelFastHeap();
        CServerTest::TearDown();
    }

    CSquirrelHost* m_host = nullptr;
    CUiTestHostLink* m_link = nullptr;
    CQorScriptHostLink* m_savedLink = nullptr;
};
} // namespace

TEST_F(CPenaltiesScriptTest, ProcessAwardsIsQueuedWithTheProfileChanges)
{
    // The main step runs again after the queued calls: the call makes its slot, the main step leaves it be.
    const char* text = "function process_awards(slot, changes, penalty, xp, prestige, gold) {\n"
                       "  seen <- [slot, penalty, xp, prestige, gold, changes != null];\n"
                       "}\n";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("penalties", text, std::strlen(text), 1));
    m_host->RunScriptNow(ZYR_SYM("penalties"));
    CSquirrelScript* script = m_link->FindScript("penalties");
    ASSERT_NE(script, nullptr);

    server->slotProfiles[0].Find(ZYR_SYM("PenaltyLevel"))->SetFloat(1.5f);
    CQorStatSet changes;
    ASSERT_TRUE(changes.InitProfileStats());
    changes.Find(ZYR_SYM("PlayerXP"))->MergeInt(120);
    changes.Find(ZYR_SYM("PrestigeXP"))->MergeInt(7);
    changes.Find(ZYR_SYM("Gold"))->MergeInt(33);
    server->UpdatePlayerProfile(0, &changes);
    // Off the deferred fiber nothing can answer: the pass goes on at once with the changes as they stand.
    EXPECT_EQ(server->pendingPenalties, 0u);
    EXPECT_EQ(server->slotProfiles[0].Find(ZYR_SYM("PlayerXP"))->GetInt(), 120);

    EXPECT_GE(script->GetPendingBase(), 0) << "a call is queued";
    m_host->Update(0.016f);
    EXPECT_EQ(script->GetInteger("seen[0]", -1, true), 0);
    EXPECT_FLOAT_EQ(script->GetFloat("seen[1]", -1.0f, true), 1.5f);
    EXPECT_EQ(script->GetInteger("seen[2]", -1, true), 120);
    EXPECT_EQ(script->GetInteger("seen[3]", -1, true), 7);
    EXPECT_EQ(script->GetInteger("seen[4]", -1, true), 33);
}
