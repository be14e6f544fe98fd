// The client's awards state: the award pages written from the local player's profile statistics, awards and
// match statistics when the server enters the awards, the switch from the level page to the prestige page as
// the awards timer runs down, and the server's progression and rewards merged into the client's databases.
#include "game/qorvale/client/awards_state.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
// The smallest page the tests can use: four player tables, an idle state and two globals with
// values that the code under test must change. Slots not created here read as absent until
// something writes them.
constexpr const char* kPage = "stats <- [{}, {}, {}, {}]; io <- {state = 0}; resetpage <- false; viewports <- 0;\n";

// Sets up one local player in slot 0 with statistics from before and after a match, one award for
// first place and one for kills. The expected numbers in the tests all derive from this data.
class CAwardsStateTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        // Level 3 with 50 XP before the match, level 5 with 20 XP after it: 20 - 50 + 300 + 400 gained.
        WriteJson(m_json, "player_progression.json", R"({"player_level_threshold": [
            {"threshold": 100}, {"threshold": 200}, {"threshold": 300},
            {"threshold": 400, "reward": {"gold": 4, "strands": 40}}], "prestige_rank_threshold": {"xp": 1000}})");
        std::string common = kTestCommonConfig;
        // Position 1 is just behind the opening brace, so the awards object becomes the first
        // member and its trailing comma joins it to the rest. The base text must therefore be a
        // non-empty object that starts with its brace.
        common.insert(1, R"("awards": {"timer": 9.0, "prestige_time": 4.0},)");
        WriteJson(m_json, "common_config.json", common);
        // The scope owns both scripts; level and prestige are plain pointers into it and dangle
        // once it is reset.
        scripts = std::make_unique<CScriptHostScope>();
        level = scripts->Load("level_experience", kPage);
        prestige = scripts->Load("prestige", kPage);
        ASSERT_NE(level, nullptr);
        ASSERT_NE(prestige, nullptr);
        MakeClient();
        SetGameType("deathmatch");
        Profile(R"({"profile_stats": {"PlayerLevel": 3, "PlayerXP": 50, "PrestigeRank": 1, "PrestigeXP": 900}})",
                R"({"profile_stats": {"PlayerLevel": 5, "PlayerXP": 20, "PrestigeRank": 2, "PrestigeXP": 100,
                                      "Gold": 77}})");
        // Slot 0 came first with 6 kills.
        SQorAwardRecord first;
        first.award = ZYR_SYM("ffafirst");
        first.fourth = 25;
        first.experience = 60;
        first.sixth = 5;
        SQorAwardRecord kills;
        kills.award = ZYR_SYM("kills");
        kills.experience = 30;
        kills.value = 2;
        client->awards[0] = {first, kills};
        // The kill count comes from the match statistics, while the award record's value of 2 is a
        // different number, so a mix-up of the two would show.
        client->matchStats[0].Find(ZYR_SYM("Kills"))->SetInt(6);
    }
    void TearDown() override
    {
        // The client goes first, while the script host it writes pages to still exists.
        client.reset();
        scripts.reset();
        CQorClientTest::TearDown();
    }
    // The game type is stored as the 64-bit hash of its name at byte 8 of the match information;
    // memcpy avoids any alignment demand on the buffer.
    void SetGameType(const char* name)
    {
        const u64 word = CSymbol64::HashString(name);
        std::memcpy(client->matchInfo + 8, &word, 8);
    }
    void Profile(const char* before, const char* after)
    {
        CJson a;
        CJson b;
        ASSERT_EQ(a.ParseText(before, std::strlen(before)), kOk);
        ASSERT_EQ(b.ParseText(after, std::strlen(after)), kOk);
        // The order matters: the first set is loaded as the starting point, then the second is
        // taken as the result, and the gains are worked out between the two.
        QorLoadProfileStats(client->profileStats[0], client->profileStatsBefore[0], a);
        QorTakeProfileStats(client->profileStats[0], client->profileStatsBefore[0], b);
    }
    // -999 is returned for a path that is absent, which keeps "never written" apart from the -1
    // the pages use for an empty entry.
    i64 Level(const char* path) { return level->GetInteger(path, -999, false); }
    i64 Prestige(const char* path) { return prestige->GetInteger(path, -999, false); }

    std::unique_ptr<CScriptHostScope> scripts;
    CSquirrelScript* level = nullptr;
    CSquirrelScript* prestige = nullptr;
};

TEST_F(CAwardsStateTest, TheAwardsStateWritesBothPagesForTheLocalPlayer)
{
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(client->phase, CQorClient::kPhaseAwards);
    EXPECT_EQ(client->awardsTimer, 9.0f);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagAwardPagesFresh, 0u);

    EXPECT_TRUE(level->GetBool("resetpage", false, false));
    EXPECT_EQ(Level("viewports"), 1);
    EXPECT_EQ(Level("io|state"), 2);
    EXPECT_EQ(Level("stats[0]|currentlevel"), 5);
    EXPECT_EQ(Level("stats[0]|goldamount"), 77);
    // Entry level - 1 holds the cost of leaving a level, so going from 3 to 5 adds entries 2 and
    // 3, which are 300 and 400.
    EXPECT_EQ(Level("stats[0]|gainedxp"), 670);
    EXPECT_EQ(Level("stats[0]|previousxp"), 20 - 670);
    // Level 5 would need a fifth entry, but the table has four; the expected 400 is that of the
    // last entry.
    EXPECT_EQ(Level("stats[0]|nextlevelxp"), 400);
    EXPECT_EQ(Level("stats[0]|levelupgold"), 4);
    // The first place is the first earned row and badge one; the kills award fills award row 1.
    EXPECT_TRUE(level->GetBool("stats[0]|stat1active", false, false));
    EXPECT_EQ(Level("stats[0]|stat1textid"), 1);
    EXPECT_EQ(Level("stats[0]|stat1xp"), 25);
    // The default is true here, so a false result proves that the page wrote the slot. The checks
    // that expect true pass false for the same reason.
    EXPECT_FALSE(level->GetBool("stats[0]|stat2active", true, false));
    EXPECT_EQ(Prestige("stats[0]|badgeonetextid"), 0);
    // The two pages show different fields of the same record: 25 above is its fourth field, 60
    // here is its experience.
    EXPECT_EQ(Prestige("stats[0]|badgeonexp"), 60);
    EXPECT_EQ(Prestige("stats[0]|badgetwotextid"), -1);
    EXPECT_EQ(Prestige("stats[0]|award1count"), 6);
    EXPECT_EQ(Prestige("stats[0]|award1exp"), 30);
    EXPECT_EQ(Prestige("stats[0]|award1stars"), 2);
    // Prestige: one rank of 1000 up, 900 -> 100: 200 gained.
    EXPECT_EQ(Prestige("stats[0]|currentlevel"), 2);
    EXPECT_EQ(Prestige("stats[0]|gainedxp"), 200);
    EXPECT_EQ(Prestige("io|state"), 0) << "the prestige page waits for its turn";
}

TEST_F(CAwardsStateTest, AnUnknownGameTypeWritesLevelsButNoBadgesOrRows)
{
    SetGameType("sandbox");
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(Level("stats[0]|gainedxp"), 670);
    EXPECT_FALSE(level->GetBool("stats[0]|stat1active", true, false));
    EXPECT_EQ(Prestige("stats[0]|badgeonetextid"), -1);
    // The row was never written, unlike the badge above, which is written as -1.
    EXPECT_EQ(Prestige("stats[0]|award1count"), -999);
}

TEST_F(CAwardsStateTest, ThePrestigePageFollowsOnceTheTimerFallsBelowItsTime)
{
    Post("SQorAwardsState", nullptr, 0);
    // Cleared by hand, so that the true read further down can only come from the switch to the
    // prestige page.
    level->SetBool("resetpage", false);
    std::string pages;
    // The configured time is 4.0 and the test is strictly below it: 4.0 still shows the level page
    // and 3.5 is the first value to show the other.
    for (const f32 t : {9.0f, 4.0f, 3.5f, 2.0f, 1.0f})
    {
        client->awardsTimer = t;
        pages += UpdateAwards(client.get()) == EQorAwardsPage::kPrestige ? "P" : "L";
        if (t == 3.5f)
        {
            EXPECT_EQ(Prestige("io|state"), 2);
            EXPECT_TRUE(level->GetBool("resetpage", false, false));
            // A marker value: if a later update started the page again, it would overwrite the 7
            // with 2.
            prestige->SetInteger("io|state", 7);
        }
    }
    EXPECT_EQ(pages, "LLPPP");
    EXPECT_EQ(Prestige("io|state"), 7) << "the prestige animation starts once";
    EXPECT_EQ(client->clientFlags & CQorClient::kFlagAwardPagesFresh, 0u);
}

TEST_F(CAwardsStateTest, WithoutTheAwardScreensNothingIsWrittenAndThePagesStayFresh)
{
    // From here on level and prestige point at destroyed scripts and must not be used.
    scripts.reset();
    client->awardsTimer = 1.0f;
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(client->phase, CQorClient::kPhaseAwards);
    // Entering the awards reloads the timer from the configuration, so it is lowered again to get
    // below the prestige time.
    client->awardsTimer = 1.0f;
    // The returned page depends on the timer alone, but the fresh flag is kept because no page
    // could be started.
    EXPECT_EQ(UpdateAwards(client.get()), EQorAwardsPage::kPrestige);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagAwardPagesFresh, 0u);
}

TEST_F(CAwardsStateTest, TheServersProgressionIsMergedAndCopiedToThePrestigePage)
{
    const char text[] = R"({"prestige_rank_threshold": {"xp": 1500}, "bonus": 3})";
    // One leading byte comes before the JSON text. The posted size, sizeof(text), is that byte
    // plus the text without its terminator, so the receiver has to go by the length.
    u8 payload[1 + sizeof(text)] = {};
    std::memcpy(payload + 1, text, sizeof(text) - 1);
    Post("SNSPlayerProgressionFromServer", payload, sizeof(text));
    EXPECT_EQ(client->progression.GetInt("prestige_rank_threshold|xp", 0), 1500);
    EXPECT_EQ(client->progression.GetInt("player_level_threshold[3]|threshold", 0), 400) << "other leaves stay";
    EXPECT_EQ(Prestige("player_progression|bonus"), 3);

    // The text breaks off after a key, so parsing fails, and the 1500 merged before must survive.
    // The hex escape ends at the brace, which is not a hex digit.
    const char bad[] = "\x01{\"prestige_rank_threshold\": ";
    Post("SNSPlayerProgressionFromServer", bad, sizeof(bad) - 1);
    EXPECT_EQ(client->progression.GetInt("prestige_rank_threshold|xp", 0), 1500) << "malformed text changes nothing";

    const char rewards[] = "\x01{\"rewards\": [{\"gold\": 5}]}";
    Post("SNSPlayerRewardsFromServer", rewards, sizeof(rewards) - 1);
    EXPECT_EQ(client->rewards.GetInt("rewards[0]|gold", 0), 5);
}
} // namespace
} // namespace NZyrQorTest
