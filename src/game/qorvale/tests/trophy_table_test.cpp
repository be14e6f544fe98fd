// The trophy table: which names are trophies, progress thresholds, and the 3-second spacing of unlock calls.
#include "game/qorvale/trophy_table.h"

#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The test's clock in milliseconds.
u64 g_nowMs = 0;
// The tables get only this function's address, with no context argument, so the time lives at
// namespace scope. SetUp puts it back to 10000 before each test, whatever the last one left.
u64 TestClock()
{
    return g_nowMs;
}

// A trophies service that records what it is asked.
class CRecordingService : public CQorTrophyService
{
public:
    void Initialize() override { ++initializeCalls; }
    void Shutdown() override { ++shutdownCalls; }
    // The identifier is copied into a std::string, so entries outlive the pointer passed in and
    // compare by text, not by address.
    void UnlockTrophy(u32 userIndex, const char* platformId) override { unlocks.emplace_back(userIndex, platformId); }

    int initializeCalls = 0;
    int shutdownCalls = 0;
    std::vector<std::pair<u32, std::string>> unlocks;
};

constexpr const char* kConfig = R"({
    "first_blood": {"stm": "FB_01"},
    "marathon": {"stm": "MAR_01", "required": 10.0},
    "whole_required": {"stm": "WR_01", "required": 10},
    "no_stm": {},
    "a_string": "not a trophy",
    "a_number": 5
})";

CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// A table loaded from kConfig at time 10 s, with a recording service and the test clock.
class QorTrophyTableTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_folder.IsValid());
        m_path = m_folder / "trophy_config.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Load opens it.
        std::ofstream(m_path) << kConfig;
        // The clock must be set before Load, because the spacing counts from the load: the first
        // unlock call can go out at 13000.
        g_nowMs = 10000;
        m_table.Load(m_path.c_str());
    }
    void TearDown() override
    {
        // Tests must release the error codes they receive. The count is read before the base class
        // takes its own state down.
        EXPECT_EQ(m_db->GetUsedCount(), 0u);
        CErrorDbTest::TearDown();
    }
    // Moves the clock past the spacing since the load.
    void PassSpacing() { g_nowMs += 3000; }

    CScratchFolder m_folder;
    std::string m_path;
    CRecordingService m_service;
    // Declared after m_service so that it is destroyed first: its destructor calls Shutdown on the
    // service, which must still exist then.
    CQorTrophyTable m_table{&m_service, &TestClock};
};

TEST_F(QorTrophyTableTest, LoadStartsTheServiceAndTheDestructorStopsIt)
{
    EXPECT_EQ(m_service.initializeCalls, 1);
    // The fixture's own table outlives the test body, so a second table in an inner scope is
    // needed to observe the destructor's call.
    CRecordingService service;
    {
        CQorTrophyTable table(&service, &TestClock);
        table.Load(m_path.c_str());
        EXPECT_EQ(service.initializeCalls, 1);
    }
    EXPECT_EQ(service.shutdownCalls, 1);
}

TEST_F(QorTrophyTableTest, UnlocksWithinThreeSecondsOfLoadingAreQueued)
{
    // Load ran at 10000, so 12999 is one millisecond short. Unlock returns kOk even though the
    // request is only queued.
    g_nowMs += 2999;
    EXPECT_EQ(m_table.Unlock(0, Sym("first_blood")), kOk);
    EXPECT_TRUE(m_service.unlocks.empty());
    EXPECT_EQ(m_table.GetPendingCount(), 1u);
    m_table.Pump();
    EXPECT_TRUE(m_service.unlocks.empty());
    // At 13000 exactly 3000 ms have passed, which is enough: the limit itself counts as reached.
    g_nowMs += 1;
    m_table.Pump();
    ASSERT_EQ(m_service.unlocks.size(), 1u);
    EXPECT_EQ(m_service.unlocks[0], std::make_pair(0u, std::string("FB_01")));
    EXPECT_TRUE(m_table.IsUnlocked(0, Sym("first_blood")));
    EXPECT_EQ(m_table.GetPendingCount(), 0u);
}

TEST_F(QorTrophyTableTest, SecondTrophyOfAFrameWaitsForTheSpacing)
{
    PassSpacing();
    // With the spacing over and nothing queued, the request goes to the service inside Unlock,
    // without a Pump. It also restarts the spacing at 13000, so the next request in the same
    // millisecond has to wait until 16000.
    EXPECT_EQ(m_table.Unlock(1, Sym("first_blood")), kOk);
    EXPECT_EQ(m_table.Unlock(1, Sym("no_stm")), kOk);
    ASSERT_EQ(m_service.unlocks.size(), 1u);
    EXPECT_EQ(m_table.GetPendingCount(), 1u);
    g_nowMs += 2999;
    m_table.Pump();
    EXPECT_EQ(m_service.unlocks.size(), 1u);
    g_nowMs += 1;
    m_table.Pump();
    ASSERT_EQ(m_service.unlocks.size(), 2u);
    // A trophy without "stm" passes the empty identifier.
    EXPECT_EQ(m_service.unlocks[1], std::make_pair(1u, std::string()));
}

TEST_F(QorTrophyTableTest, RepeatedRequestIsDroppedWhenItsTurnComesWithoutDelayingTheNext)
{
    // None of the three can go out at 10000, and the queue does not look for duplicates on entry,
    // so the count reaches 3.
    EXPECT_EQ(m_table.Unlock(0, Sym("first_blood")), kOk);
    EXPECT_EQ(m_table.Unlock(0, Sym("first_blood")), kOk);
    EXPECT_EQ(m_table.Unlock(0, Sym("marathon")), kOk);
    EXPECT_EQ(m_table.GetPendingCount(), 3u);
    PassSpacing();
    m_table.Pump();
    EXPECT_EQ(m_service.unlocks.size(), 1u);
    PassSpacing();
    // At 16000 this call takes the duplicate, finds the trophy already unlocked for user 0 and
    // drops it. One Pump handles one entry, so "marathon" is still pending afterwards.
    m_table.Pump();
    EXPECT_EQ(m_service.unlocks.size(), 1u);
    EXPECT_EQ(m_table.GetPendingCount(), 1u);
    // The clock has not moved since the drop, yet "marathon" goes out. Only a real service call
    // restarts the spacing.
    m_table.Pump();
    ASSERT_EQ(m_service.unlocks.size(), 2u);
    EXPECT_EQ(m_service.unlocks[1].second, "MAR_01");
}

TEST_F(QorTrophyTableTest, NamesThatAreNotObjectsAreNeverUnlockedOrQueued)
{
    // With the spacing over, an accepted request would reach the service at once, so an empty list
    // cannot be put down to waiting.
    PassSpacing();
    for (const char* name : {"a_string", "a_number", "missing", ""})
    {
        EXPECT_EQ(m_table.Unlock(0, Sym(name)), kOk);
        // The result is 1 although nothing is unlocked or queued, so callers cannot take 1 as
        // proof that a trophy was given.
        EXPECT_EQ(m_table.UnlockIfReached(0, Sym(name), 100.0f), 1) << name;
    }
    EXPECT_TRUE(m_service.unlocks.empty());
    EXPECT_EQ(m_table.GetPendingCount(), 0u);
}

TEST_F(QorTrophyTableTest, ProgressUnlocksOnceTheRequiredRealIsReached)
{
    PassSpacing();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("marathon"), 9.99f), 0);
    // Comparisons with NaN are false. The progress test must therefore ask whether the value has
    // reached the threshold; asking whether it is below would let NaN through.
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("marathon"), nan), 0);
    EXPECT_TRUE(m_service.unlocks.empty());
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("marathon"), 10.0f), 1);
    EXPECT_EQ(m_service.unlocks.size(), 1u);

    // A missing or whole-number "required" counts as 0.
    PassSpacing();
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("whole_required"), -0.5f), 0);
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("whole_required"), 0.0f), 1);
    // The last call went out at 16000. Without this step the third unlock would be queued and the
    // service would have seen only two.
    PassSpacing();
    EXPECT_EQ(m_table.UnlockIfReached(0, Sym("first_blood"), 0.0f), 1);
    EXPECT_EQ(m_service.unlocks.size(), 3u);
}

TEST_F(QorTrophyTableTest, EachUserUnlocksTheTrophyOnce)
{
    PassSpacing();
    EXPECT_EQ(m_table.Unlock(0, Sym("first_blood")), kOk);
    PassSpacing();
    // User 0 has the trophy already, so this request is dropped and does not use up the slot: user
    // 1's request in the same millisecond still goes straight out.
    EXPECT_EQ(m_table.Unlock(0, Sym("first_blood")), kOk);
    EXPECT_EQ(m_table.Unlock(1, Sym("first_blood")), kOk);
    ASSERT_EQ(m_service.unlocks.size(), 2u);
    EXPECT_EQ(m_service.unlocks[1].first, 1u);
    EXPECT_TRUE(m_table.IsUnlocked(1, Sym("first_blood")));
    EXPECT_FALSE(m_table.IsUnlocked(2, Sym("first_blood")));
    EXPECT_EQ(m_table.GetPendingCount(), 0u);
}

TEST_F(QorTrophyTableTest, MissingOrMalformedConfigurationLeavesNoTrophies)
{
    // An empty text means that no file is written, so the first pass covers a missing file and the
    // second a truncated one. The order matters, since both passes use the same path.
    for (const std::string& text : {std::string(), std::string("{\"first_blood\": {")})
    {
        const std::string path = m_folder / "broken.json";
        if (!text.empty())
            std::ofstream(path) << text;
        CRecordingService service;
        CQorTrophyTable table(&service, &TestClock);
        table.Load(path.c_str());
        EXPECT_EQ(m_db->GetUsedCount(), 0u) << "the failure is reported and released";
        PassSpacing();
        EXPECT_EQ(table.Unlock(0, Sym("first_blood")), kOk);
        EXPECT_TRUE(service.unlocks.empty());
        EXPECT_EQ(table.GetPendingCount(), 0u);
    }
}

TEST_F(QorTrophyTableTest, WithoutAServiceUnlocksStillCount)
{
    CQorTrophyTable table(nullptr, &TestClock);
    table.Load(m_path.c_str());
    PassSpacing();
    EXPECT_EQ(table.Unlock(3, Sym("first_blood")), kOk);
    // The table keeps the unlocked state itself, so the answer does not depend on a service having
    // been called.
    EXPECT_TRUE(table.IsUnlocked(3, Sym("first_blood")));
}
} // namespace
