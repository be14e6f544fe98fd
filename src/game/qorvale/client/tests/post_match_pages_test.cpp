/*
 * Checks the calculations behind the post-match screens: scoreboard groups, award pages and
 * badges, level and prestige progress, the countdown, wave announcements and merging of server
 * JSON. Functions that fill a screen write values by path into a recorder, and drawing goes to a
 * recording canvas, so the tests compare plain text. The others are called directly with small
 * counters, packed words or JSON. A few carry state between calls, such as the refresh cursor and
 * the flag for a fresh awards page, and are run over several frames.
 */
#include "game/qorvale/client/post_match_countdown.h"
#include "game/qorvale/client/post_match_pages.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"

#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records every value written, by path.
class CRecordedValues : public IQorScriptValues
{
public:
    // One entry per path: a later write replaces an earlier one, so the size counts distinct paths
    // and not calls. Clearing the map between steps shows whether a later call writes again.
    std::map<std::string, std::string> values;

    void SetInteger(const char* path, i64 value) override { values[path] = std::to_string(value); }
    void SetBool(const char* path, bool value) override { values[path] = value ? "true" : "false"; }
    void SetString(const char* path, const char* value) override { values[path] = value; }
    // Uses find so that reading a path never adds it, as the map's own operator would. The checks
    // on the number of values depend on that, and "<unset>" tells a missing value from an empty
    // text.
    std::string operator[](const std::string& path) const
    {
        const auto it = values.find(path);
        return it != values.end() ? it->second : "<unset>";
    }
};

// Four level thresholds, where the second and third rewards have no strands, and a flat prestige
// cost of 1000. The progress tests take their expected sums from these numbers.
std::unique_ptr<CJson> Progression()
{
    constexpr const char* kText = R"({"player_level_threshold": [
        {"threshold": 100, "reward": {"gold": 1, "strands": 10}}, {"threshold": 200, "reward": {"gold": 2}},
        {"threshold": 300, "reward": {"gold": 3}}, {"threshold": 400, "reward": {"gold": 4, "strands": 40}}],
        "prestige_rank_threshold": {"xp": 1000}})";
    auto json = std::make_unique<CJson>();
    EXPECT_EQ(json->ParseText(kText, std::strlen(kText)), kOk);
    return json;
}

// The row XP and the award's own XP are separate: rows show the first, while badges and award rows
// show the second. The row's gold is set to a tenth of its XP, so a row of 50 XP must show 5 gold.
SQorAwardRecord Award(const char* name, u64 rowXp, u64 awardXp = 0, u32 stars = 0)
{
    SQorAwardRecord record;
    record.award = CSymbol64(CSymbol64::HashString(name));
    record.fourth = rowXp;
    record.experience = awardXp;
    record.value = stars;
    record.sixth = rowXp / 10;
    return record;
}

TEST(CPostMatchPagesTest, RankedTeamsFormGroupsWithWaves)
{
    // Neighbours with the same alliance form one group: slots 3 and 5, then slot 1 alone, then
    // slots 0 and 2. In the paths the first index is the group and the second the place within it,
    // so player [2][1] is slot 2.
    const SQorRankedSlot ranked[] = {
        {3, 0, 1, "Ann", 50, {1, 2}}, {5, 0, 1, "Bob", 40, {3, 4}}, {1, 1, 2, "Cid", 30, {}},
        {0, 2, 3, "Dee", 20, {}},     {2, 2, 3, "Eve", 10, {}},
    };
    CRecordedValues board;
    EXPECT_EQ(WriteScoreboardGroups(board, ranked, 5, 2), 3u);
    EXPECT_EQ(board["alliance_count"], "3");
    EXPECT_EQ(board["alliance_player_count[0]"], "2");
    EXPECT_EQ(board["alliance_player_count[1]"], "1");
    EXPECT_EQ(board["alliance_player_count[2]"], "2");
    EXPECT_EQ(board["alliance_ids[2]"], "2");
    EXPECT_EQ(board["alliance_player_ids[2][1]"], "2");
    EXPECT_EQ(board["alliance_player_nicks[0][1]"], "Bob");
    EXPECT_EQ(board["alliance_player_frmptr[0][1][1]"], "4");
    EXPECT_EQ(board["alliance_ranks[1]"], "2");
    EXPECT_EQ(board["alliance_waves[0]"], "0");
    EXPECT_EQ(board["alliance_waves[1]"], "1");
    EXPECT_EQ(board["alliance_waves[2]"], "2");
    EXPECT_EQ(board["current_wave"], "2");
    EXPECT_EQ(board["setup"], "true");
    // A rank of 4 or more does not start a wave; no ranking writes only "setup".
    const SQorRankedSlot late[] = {{0, 0, 3, "A", 0, {}}, {1, 1, 4, "B", 0, {}}, {2, 2, 5, "C", 0, {}}};
    // The ranks are 3, 4 and 5. The first group is on wave 0 and neither of the others opens a new
    // one, so the third group still reports wave 0.
    CRecordedValues lateBoard;
    WriteScoreboardGroups(lateBoard, late, 3, 0);
    EXPECT_EQ(lateBoard["alliance_waves[2]"], "0");
    CRecordedValues empty;
    EXPECT_EQ(WriteScoreboardGroups(empty, nullptr, 0, 0), 0u);
    EXPECT_EQ(empty.values.size(), 1u);
}

TEST(CPostMatchPagesTest, ScorePanelsRefreshOnePresentSlotPerFrame)
{
    // Slots 1, 4 and 6 present; the cursor starts at 8 (refresh from slot 0) and keeps the round index.
    const auto present = [](const void*, u64 slot) { return slot == 1 || slot == 4 || slot == 6; };
    // The high half holds the slot refreshed last and the low half the round index. From 8 the
    // search wraps to slot 0 and finds 1, then 4, then 6, then wraps to 1 again.
    u8 byte = 0x80 | 0x03;
    std::vector<i64> order;
    for (int frame = 0; frame < 5; ++frame)
        order.push_back(QorNextScoreRefreshSlot(byte, present, nullptr));
    EXPECT_EQ(order, (std::vector<i64>{1, 4, 6, 1, 4}));
    EXPECT_EQ(byte & 0x0F, 0x03);
    const auto nobody = [](const void*, u64) { return false; };
    EXPECT_EQ(QorNextScoreRefreshSlot(byte, nobody, nullptr), -1);
    // When no slot is present the cursor stays on 4, the last slot refreshed, and does not run on
    // or reset.
    EXPECT_EQ(byte >> 4, 4);
}

TEST(CPostMatchPagesTest, TimeoutCountdownDrawsSecondsFadeAndAlpha)
{
    constexpr const char* kText = R"({"post_match": {"timeout_sequence": {"layers": [
        {"name": "countdown_fade", "sheet": "fade", "frames": 1}, {"name": "countdown_text", "text": ""}]}}})";
    CJson config;
    ASSERT_EQ(config.ParseText(kText, std::strlen(kText)), kOk);
    // Seconds are rounded up, and the text's alpha is the time left over the idle time: 4.2 / 8 =
    // 0.525, times 255 is 133.875, drawn as 134. The fade runs on the other clock: 1 - 2 / 8 =
    // 0.75, times 255 is 191.25, drawn as 191. Once that clock reaches the idle time, as in the
    // second case, the fade is 0.
    const struct
    {
        f32 timer;
        f32 idle;
        f32 clock;
        const char* text;
        const char* cell;
    } cases[] = {
        // 4.2 s left of an idle time of 8, phase clock 2: alpha 0.525, fade byte 255 * 0.75.
        {4.2f, 8.0f, 2.0f, "text 5 colour 255 255 255 134", "tint 255 255 255 191"},
        {4.0f, 8.0f, 8.0f, "text 4 colour 255 255 255 128", "tint 255 255 255 0"},
        // An idle time of 0: full alpha, no darkening.
        {3.0f, 0.0f, 1.0f, "text 3 colour 255 255 255 255", "tint 255 255 255 0"},
    };
    for (const auto& c : cases)
    {
        CRecordingHudCanvas canvas;
        SQorCountdownDraw countdown;
        countdown.sequencePath = "post_match|timeout_sequence";
        countdown.layoutKey = "post_match|layout";
        countdown.timer = c.timer;
        countdown.idle = c.idle;
        countdown.fadeClock = c.clock;
        ASSERT_TRUE(DrawTimeoutCountdown(canvas, config, countdown));
        EXPECT_TRUE(canvas.Has(c.text)) << c.timer;
        ASSERT_EQ(canvas.Find("cell").size(), 1u);
        EXPECT_NE(canvas.Find("cell")[0].find(c.cell), std::string::npos) << canvas.Find("cell")[0];
        EXPECT_TRUE(canvas.Has("layout post_match post_match|layout"));
    }
    CRecordingHudCanvas canvas;
    SQorCountdownDraw idle;
    idle.sequencePath = "post_match|timeout_sequence";
    idle.layoutKey = "post_match|layout";
    // Zero and infinity both count as no running countdown: the call returns false and must not
    // touch the canvas, not even for the layout.
    for (f32 timer : {0.0f, std::numeric_limits<f32>::infinity()})
    {
        idle.timer = timer;
        EXPECT_FALSE(DrawTimeoutCountdown(canvas, config, idle));
    }
    EXPECT_TRUE(canvas.calls.empty());
}

TEST(CPostMatchPagesTest, AwardPagesSwitchToPrestigeOnce)
{
    CRecordedValues level;
    CRecordedValues prestige;
    bool fresh = true;
    std::vector<EQorAwardsPage> pages;
    // The timer takes the values 10 down to 1. With the switch at 5.5, the five frames from 10 to
    // 6 show the level page and those from 5 to 1 the prestige page. Whole steps are exact in f32,
    // so the comparison with 5 is reliable.
    for (f32 t = 10.0f; t > 0.0f; t -= 1.0f)
    {
        pages.push_back(QorUpdateAwardsPage(t, 5.5f, fresh, &level, &prestige));
        if (t == 5.0f)
        {
            EXPECT_EQ(prestige["io|state"], "2");
            EXPECT_EQ(level["resetpage"], "true");
            // Emptied right after the switch, so that the checks below the loop prove the
            // remaining prestige frames write nothing more.
            prestige.values.clear();
            level.values.clear();
        }
    }
    EXPECT_EQ(std::count(pages.begin(), pages.end(), EQorAwardsPage::kLevelExperience), 5);
    EXPECT_EQ(pages.back(), EQorAwardsPage::kPrestige);
    EXPECT_FALSE(fresh);
    EXPECT_TRUE(prestige.values.empty());
    EXPECT_TRUE(level.values.empty());
    // Without the prestige screen the pages stay fresh for when it appears.
    bool waiting = true;
    // The page is already the prestige one, but with no screen to write to the flag must stay set,
    // or the reset would be lost by the time the screen exists.
    EXPECT_EQ(QorUpdateAwardsPage(1.0f, 5.5f, waiting, &level, nullptr), EQorAwardsPage::kPrestige);
    EXPECT_TRUE(waiting);
}

TEST(CPostMatchPagesTest, ProfileStatsTakeTheirValuesAndAverageCounts)
{
    CQorStatSet now;
    CQorStatSet before;
    ASSERT_TRUE(now.InitProfileStats());
    ASSERT_TRUE(before.InitProfileStats());
    constexpr const char* kFirst = R"({"profile_stats": {"PlayerXP": 50, "PlayerLevel": 3, "Gold": 7}})";
    CJson first;
    ASSERT_EQ(first.ParseText(kFirst, std::strlen(kFirst)), kOk);
    // Loading fills both sets with the same values, so there is no difference to show before the
    // first match result arrives.
    QorLoadProfileStats(now, before, first);
    EXPECT_EQ(QorProgressCounters(now).playerXp, 50);
    EXPECT_EQ(QorProgressCounters(before).playerLevel, 3);
    constexpr const char* kSecond = R"({"profile_stats": {"PlayerXP": 20.9, "PlayerLevel": 5, "SurvivalStreak_avg": 3,
                                        "SurvivalStreak_cnt": 6, "Unknown": 1, "Strands": "x"}})";
    CJson second;
    ASSERT_EQ(second.ParseText(kSecond, std::strlen(kSecond)), kOk);
    // Taking new values first moves the current set into the earlier one, then fills the current
    // set from the object alone. Gold 7 therefore survives only in the earlier set. The _avg and
    // _cnt entries are two halves of one counter, and an unknown name is passed over.
    QorTakeProfileStats(now, before, second);
    const SQorProgressCounters after = QorProgressCounters(now);
    const SQorProgressCounters was = QorProgressCounters(before);
    EXPECT_EQ(after.playerXp, 20); // a real into an integer counter, truncated
    EXPECT_EQ(after.playerLevel, 5);
    EXPECT_EQ(after.gold, 0);    // not in the object: starts from zero
    EXPECT_EQ(after.strands, 0); // a text is no value
    EXPECT_EQ(was.playerXp, 50);
    EXPECT_EQ(was.gold, 7);
    const CQorStatCounter* streak = now.Find(ZYR_SYM("SurvivalStreak"));
    ASSERT_NE(streak, nullptr);
    EXPECT_FLOAT_EQ(streak->GetFloat(), 3.0f);
    EXPECT_EQ(streak->count, 6u);
}

TEST(CPostMatchPagesTest, WaveAnnouncements)
{
    // Packs a wave word: the index goes into bits 24 to 27, so 15 is the largest that fits, and
    // bit 28 above it marks the wave as landed. The three bytes below carry one bit per slot.
    const auto word = [](u32 index, u32 bits = 0) { return (index << 24) | bits; };
    const struct
    {
        u32 from;
        u32 to;
        bool newWave;
    } cases[] = {{15, 0, true}, {0, 1, false}, {1, 2, true}, {2, 2, false}};
    for (const auto& c : cases)
        EXPECT_EQ(QorWaveChanges(word(c.from), word(c.to)).newWave, c.newWave) << c.from << "->" << c.to;
    // The second byte goes from 0x01 to 0x03, so only slot 1, bit 0x02, is newly landed. The
    // lowest byte is 0x01 in both words and reports no activation. Bit 28 is set only in the newer
    // word, which makes the wave itself count as landed.
    const SQorWaveChanges landed = QorWaveChanges(word(1, 0x000101u), word(1, (1u << 28) | 0x000301u));
    EXPECT_EQ(landed.landed, 0x02u);
    EXPECT_EQ(landed.activated, 0x00u);
    EXPECT_TRUE(landed.waveLanded);
    EXPECT_EQ(QorCurrentWave(word(15)), 0u);
    EXPECT_EQ(QorCurrentWave(word(2)), 3u);
    // The same index gives 3 while the wave is open and 2 once bit 28 is set.
    EXPECT_EQ(QorCurrentWave(word(2, 1u << 28)), 2u);
    // Landed slot 1 is tagged until it is kicked.
    EXPECT_TRUE(QorWaveSlotTagged(word(1, 0x0200u), 1));
    EXPECT_FALSE(QorWaveSlotTagged(word(1, 0x020200u), 1));
    EXPECT_FALSE(QorWaveSlotTagged(word(1, 0x0200u), 0));
}

TEST(CPostMatchPagesTest, CountdownTextAlphaAndFade)
{
    // Any started second counts in full, so 0.01 still shows 1 while exactly 4 stays 4. A negative
    // time shows 0 and no minus sign.
    const struct
    {
        f32 t;
        const char* text;
    } cases[] = {{4.2f, "5"}, {4.0f, "4"}, {0.01f, "1"}, {-1.0f, "0"}};
    for (const auto& c : cases)
    {
        char text[32];
        QorCountdownText(text, c.t);
        EXPECT_STREQ(text, c.text) << c.t;
    }
    EXPECT_FLOAT_EQ(QorCountdownAlpha(2.0f, 4.0f), 0.5f);
    // 8 / 4 would be 2, so the result is capped at 1.
    EXPECT_FLOAT_EQ(QorCountdownAlpha(8.0f, 4.0f), 1.0f);
    EXPECT_EQ(QorCountdownFade(1.0f, 4.0f), 191);
    // An idle time of 0: full alpha and no fade, never a division by zero.
    EXPECT_FLOAT_EQ(QorCountdownAlpha(3.0f, 0.0f), 1.0f);
    EXPECT_EQ(QorCountdownFade(3.0f, 0.0f), 0);
}

TEST(CPostMatchPagesTest, LevelProgressCountsOneThresholdPerLevel)
{
    const auto progression = Progression();
    SQorProgressCounters before;
    before.playerLevel = 3;
    before.playerXp = 50;
    SQorProgressCounters after;
    after.playerLevel = 5;
    after.playerXp = 20;
    // Going from level 3 to 5 passes the thresholds at index 2 and 3, which is level minus one:
    // 300 + 400 = 700. Adding the new 20 XP and taking off the old 50 gives 670.
    const SQorLevelProgress progress = QorLevelProgress(*progression, before, after);
    EXPECT_EQ(progress.gained, 670);
    // The starting point is counted back from the new XP and may be negative, here -650, so that
    // start plus gain ends exactly on the 20 XP the player now has.
    EXPECT_EQ(progress.previous, 20 - 670);
    // Level 5 would need index 4, which the table does not have, so its last threshold, 400, is
    // used again.
    EXPECT_EQ(progress.next, 400);
    EXPECT_EQ(progress.previousLevel, 400);
    EXPECT_EQ(progress.levelUpGold, 4);
    EXPECT_EQ(progress.levelUpStrands, 40);
    // No level gained: only the experience difference, never below 0.
    after.playerLevel = 3;
    // 20 - 50 would be -30, which is held at 0.
    EXPECT_EQ(QorLevelProgress(*progression, before, after).gained, 0);
    after.playerXp = 90;
    EXPECT_EQ(QorLevelProgress(*progression, before, after).gained, 40);
}

TEST(CPostMatchPagesTest, LevelsPastTheTableCountItsLastThresholdInOneStep)
{
    const auto progression = Progression();
    SQorProgressCounters before;
    before.playerLevel = 4;
    SQorProgressCounters after;
    after.playerLevel = 8;
    // k = 3..6, all at or past the last element: 4 x 400.
    EXPECT_EQ(QorLevelProgress(*progression, before, after).gained, 1600);
    before.playerLevel = 1;
    // k = 0..6: 100 + 200 + 300 + 4 x 400.
    EXPECT_EQ(QorLevelProgress(*progression, before, after).gained, 2200);
    // A profile that claims an absurd level finishes at once and saturates instead of overflowing.
    after.playerLevel = std::numeric_limits<i64>::max() / 2;
    // Around 4.6e18 levels at 400 each is far beyond an i64. The levels past the table have to be
    // handled by one multiplication, since a loop over them would not finish in any useful time.
    const SQorLevelProgress huge = QorLevelProgress(*progression, before, after);
    EXPECT_EQ(huge.gained, std::numeric_limits<i64>::max());
    // An empty table leaves everything at 0.
    CJson empty;
    EXPECT_EQ(QorLevelProgress(empty, before, after).gained, 0);
}

TEST(CPostMatchPagesTest, LevelAndPrestigePages)
{
    const auto progression = Progression();
    SQorProgressCounters before;
    before.prestigeRank = 1;
    before.prestigeXp = 900;
    before.playerLevel = 1;
    SQorProgressCounters after = before;
    after.prestigeRank = 2;
    after.prestigeXp = 100;
    after.gold = 77;
    CRecordedValues level;
    CRecordedValues prestige;
    // One prestige rank is gained at a flat 1000, so the gain is 1000 + 100 - 900 = 200 and the
    // start is 100 - 200 = -100. Gold is the amount held afterwards, not a difference. The badge
    // id of -1 stands until a badge is written.
    FillLevelPages(level, prestige, 1, *progression, before, after, CSymbol64(CSymbol64::HashString("deathmatch")));
    EXPECT_EQ(level["stats[1]|goldamount"], "77");
    EXPECT_EQ(level["stats[1]|stat4active"], "false");
    EXPECT_EQ(prestige["stats[1]|gainedxp"], "200");
    EXPECT_EQ(prestige["stats[1]|previousxp"], "-100");
    EXPECT_EQ(prestige["stats[1]|nextlevelxp"], "1000");
    EXPECT_EQ(prestige["stats[1]|badgeonetextid"], "-1");
}

TEST(CPostMatchPagesTest, FreeForAllBadgesFillFourRowsAtMost)
{
    // Rows follow the order of the records, not their rank. Those at 10, 20, 40 and 50 XP take the
    // four places, so the second "gamecompleted" finds no room even though it has the most XP.
    const SQorAwardRecord awards[] = {
        Award("gamecompleted", 10),
        Award("ffafirst", 20, 5),
        Award("kills", 30),      // not a row
        Award("ffathird", 0, 9), // no row XP: skipped
        Award("collectionmatchdebris", 40),
        Award("ffasecond", 50, 7),
        Award("gamecompleted", 60),
    };
    CRecordedValues level;
    CRecordedValues prestige;
    FillFreeForAllBadges(level, prestige, 0, awards, std::size(awards));
    EXPECT_EQ(level["stats[0]|stat1textid"], "0");
    EXPECT_EQ(level["stats[0]|stat2textid"], "1");
    EXPECT_EQ(level["stats[0]|stat3textid"], "4");
    EXPECT_EQ(level["stats[0]|stat4textid"], "2");
    EXPECT_EQ(level["stats[0]|stat4xp"], "50");
    EXPECT_EQ(level["stats[0]|stat4gold"], "5");
    EXPECT_EQ(level["stats[0]|stat5active"], "<unset>");
    // The last badge written wins.
    EXPECT_EQ(prestige["stats[0]|badgeonetextid"], "1");
    EXPECT_EQ(prestige["stats[0]|badgeonexp"], "7");
}

TEST(CPostMatchPagesTest, TeamBadgesAndAwardRows)
{
    const SQorAwardRecord awards[] = {Award("collectionmatchdebris", 5), Award("victory", 10, 3), Award("mvp", 20, 4),
                                      Award("kills", 0, 11, 2), Award("formballgoals", 0, 12, 3)};
    for (bool teamDeathmatch : {true, false})
    {
        CRecordedValues level;
        CRecordedValues prestige;
        FillTeamBadges(level, prestige, 2, awards, std::size(awards), teamDeathmatch);
        // The same award has a different text id in each mode, which is why the whole fill is run
        // for both.
        EXPECT_EQ(level["stats[2]|stat1textid"], teamDeathmatch ? "4" : "5");
        EXPECT_EQ(prestige["stats[2]|badgeonetextid"], "3");
        EXPECT_EQ(prestige["stats[2]|badgetwotextid"], "4");
        EXPECT_EQ(prestige["stats[2]|badgetwoxp"], "4");
    }
    // Stands in for the statistics lookup by returning the length of the name it is asked for. The
    // counts below thus show which name was used: 5 for "kills", 13 for "formballgoals".
    const auto statistic = [](const void*, const char* name) -> i64 { return std::strlen(name); };
    CRecordedValues deathmatch;
    FillAwardRows(deathmatch, 0, awards, std::size(awards), false, statistic, nullptr);
    EXPECT_EQ(deathmatch["stats[0]|award1count"], "5");
    EXPECT_EQ(deathmatch["stats[0]|award1exp"], "11");
    EXPECT_EQ(deathmatch["stats[0]|award1stars"], "2");
    // One row of count, experience and stars, and nothing else: the ball goals have XP too but get
    // no row outside the ball mode.
    EXPECT_EQ(deathmatch.values.size(), 3u);
    CRecordedValues ball;
    FillAwardRows(ball, 0, awards, std::size(awards), true, statistic, nullptr);
    EXPECT_EQ(ball["stats[0]|award1count"], "13");
    // In the ball mode goals take the first row and kills move to the fourth, keeping their 11 XP.
    EXPECT_EQ(ball["stats[0]|award4exp"], "11");
}
TEST(CPostMatchPagesTest, ServerJsonMergesLeavesAndMalformedTextChangesNothing)
{
    auto progression = Progression();
    const char good[] = R"({"player_level_threshold": [{"threshold": 150}], "prestige_rank_threshold": {"xp": 9}})";
    // Arrays merge element by element. The single incoming element changes only its threshold,
    // from 100 to 150; its reward stays, and so do the three elements behind it.
    EXPECT_EQ(MergeServerJson(*progression, good, std::strlen(good)), kOk);
    EXPECT_EQ(progression->GetInt("player_level_threshold[0]|threshold", 0), 150);
    EXPECT_EQ(progression->GetInt("player_level_threshold[0]|reward|gold", 0), 1);
    EXPECT_EQ(progression->GetInt("player_level_threshold[3]|threshold", 0), 400);
    EXPECT_EQ(progression->GetInt("prestige_rank_threshold|xp", 0), 9);
    // The first text lacks only its last brace, so a 5 has been read before the error shows. The
    // value must still be 9, which means that nothing may be merged until the whole text has
    // parsed.
    for (const char* bad : {R"({"prestige_rank_threshold": {"xp": 5})", "[1, 2", "{\"a\": }"})
    {
        ErrCode code = MergeServerJson(*progression, bad, std::strlen(bad));
        EXPECT_NE(code, kOk) << bad;
        // The error code returned by a failed merge is the caller's to release, once per failure.
        ReleaseError(&code);
        EXPECT_EQ(progression->GetInt("prestige_rank_threshold|xp", 0), 9) << bad;
    }
    // An empty payload merges nothing.
    EXPECT_EQ(MergeServerJson(*progression, "", 0), kOk);
    EXPECT_EQ(progression->GetInt("prestige_rank_threshold|xp", 0), 9);
}
} // namespace
} // namespace NZyrEngine
