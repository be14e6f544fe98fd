// The post-match waves on a client: the server's wave reports through the client's own listener.
#include "game/qorvale/client/post_match_pages.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Sets up a client in the post-match with players in slots 0 to 2 and a level entity below them,
// so a report's bits for those slots have an entity to play on.
class CPostMatchWavesTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        client->recordEvents = true;
        client->showsGraphics = true;
        for (u64 slot = 0; slot < 3; ++slot)
        {
            SQorEntity* player =
                AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {2.0f * slot, 0.0f, 0.0f}, true));
            player->playerSlot = slot;
            client->playerIds[slot] = client->activePlayerIds[slot] = player->id;
        }
        SQorEntity* level = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {0.0f, -5.0f, 0.0f}, false));
        client->levelEntity = level->id;
        // Posted once the entities exist. The events taken right after it are dropped, so a test
        // counts only what its own reports cause.
        Post("SQorPostMatch", nullptr, 0);
        (void)TakeRecordedEvents();
    }
    // A wave report: slot bits (activated, landed, kicked), the wave index and its landing.
    void Report(u8 activated, u8 landed, u8 kicked, u32 wave, bool waveLanded)
    {
        // Bytes 4 to 7 hold the timer, 8 to 11 the packed word and 12 to 27 the centre. The first
        // four bytes stay zero.
        u8 payload[28] = {};
        const f32 timer = 12.0f;
        // One byte per slot mask from the bottom, then the wave in bits 24 to 27 and its landing
        // in bit 28, so a wave must stay below 16. Report(0x07, 0x03, 0x01, 1, false) packs to
        // 0x01010307.
        const u32 word = activated | (landed << 8) | (kicked << 16) | (wave << 24) | (waveLanded ? 1u << 28 : 0u);
        const f32 centre[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        std::memcpy(payload + 4, &timer, 4);
        std::memcpy(payload + 8, &word, 4);
        std::memcpy(payload + 12, centre, sizeof(centre));
        Post("SQorPostMatchServer", payload, sizeof(payload));
    }
    // Compares only the ending, so the events of different players add up in one count. The size
    // test comes first because the start position would wrap around for an event shorter than the
    // suffix.
    u64 Count(const std::vector<std::string>& events, const std::string& suffix)
    {
        return static_cast<u64>(std::count_if(
            events.begin(), events.end(),
            [&](const std::string& e)
            { return e.size() >= suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0; }));
    }

    CCubeMaker m_cubes;
};

TEST_F(CPostMatchWavesTest, NewlySetBitsPlayOnceAndWavesAreAnnounced)
{
    // Byte 11 is the top byte of the word stored at offset 8, and its low four bits are the wave.
    // 15 means that no wave has come yet.
    EXPECT_EQ((client->postMatchWave[11] & 0x0F), 0x0F);
    // The first wave (15 -> 0) with slots 0 and 1 activated.
    Report(0x03, 0x00, 0x00, 0, false);
    std::vector<std::string> events = TakeRecordedEvents();
    EXPECT_EQ(Count(events, "post_match|activated"), 2u);
    EXPECT_EQ(Count(events, "post_match|new_wave"), 1u);
    // The same bits again play nothing; landing plays once per slot and the wave's landing once.
    Report(0x03, 0x00, 0x00, 0, false);
    EXPECT_TRUE(TakeRecordedEvents().empty());
    Report(0x03, 0x03, 0x00, 0, true);
    events = TakeRecordedEvents();
    EXPECT_EQ(Count(events, "post_match|landed"), 2u);
    EXPECT_EQ(Count(events, "post_match|wave_land"), 1u);
    // 0 -> 1 is not announced as a new wave; 1 -> 2 is.
    Report(0x07, 0x03, 0x01, 1, false);
    events = TakeRecordedEvents();
    EXPECT_EQ(Count(events, "post_match|new_wave"), 0u);
    // Against the stored masks only slot 0's kicked bit and slot 2's activated bit (0x03 to 0x07)
    // are new, hence one event of each kind.
    EXPECT_EQ(Count(events, "post_match|kicked"), 1u);
    EXPECT_EQ(Count(events, "post_match|activated"), 1u);
    Report(0x07, 0x07, 0x01, 2, false);
    EXPECT_EQ(Count(TakeRecordedEvents(), "post_match|new_wave"), 1u);
    u32 stored;
    std::memcpy(&stored, client->postMatchWave + 8, 4);
    // The whole top byte is compared, so this also shows the landing bit clear: with it set the
    // byte would read 0x12.
    EXPECT_EQ(stored >> 24, 2u);
    // A new post-match starts from no wave again.
    Post("SQorPostMatch", nullptr, 0);
    EXPECT_EQ((client->postMatchWave[11] & 0x0F), 0x0F);
}

// Records every value written, by path.
class CRecordedValues : public IQorScriptValues
{
public:
    // Values are kept as text whatever their type, and a path written twice keeps its last value.
    std::map<std::string, std::string> values;
    void SetInteger(const char* path, i64 value) override { values[path] = std::to_string(value); }
    void SetBool(const char* path, bool value) override { values[path] = value ? "true" : "false"; }
    void SetString(const char* path, const char* value) override { values[path] = value; }
};

TEST_F(CPostMatchWavesTest, TheScoreboardGroupsTheClientsRanking)
{
    const i32 teams[5] = {0, 0, 1, 2, 2};
    const i64 ranks[5] = {1, 1, 2, 3, 3};
    for (u64 i = 0; i < 5; ++i)
    {
        // Ranking order runs against slot order, so a mix-up of the two shows. Position 1 is slot
        // 3, with team 0, rank 1 and score 99.
        const u64 slot = 4 - i;
        client->rankings[i] = slot;
        client->slotTeams[slot] = teams[i];
        ASSERT_NE(client->matchStats[slot].Find(ZYR_SYM("TeamRank")), nullptr);
        client->matchStats[slot].Find(ZYR_SYM("TeamRank"))->SetInt(ranks[i]);
        client->matchStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(100 - static_cast<i64>(i));
    }
    client->rankingCount = 5;
    CJson form;
    const char* text = R"({"form_icon_md": [6, 7]})";
    ASSERT_EQ(form.ParseText(text, std::strlen(text)), kOk);
    // Slot 3 is the second player of group 0, so its form icon is expected under [0][1].
    client->playerConfigs[3] = &form;
    CRecordedValues board;
    EXPECT_EQ(WriteClientScoreboard(*client, board), 3u);
    // The fixture's client outlives this test's locals, so the pointer to form must be cleared
    // before the body ends.
    client->playerConfigs[3] = nullptr;
    EXPECT_EQ(board.values["alliance_player_count[0]"], "2");
    EXPECT_EQ(board.values["alliance_player_count[1]"], "1");
    EXPECT_EQ(board.values["alliance_player_count[2]"], "2");
    EXPECT_EQ(board.values["alliance_player_ids[0][1]"], "3");
    EXPECT_EQ(board.values["alliance_player_scores[0][1]"], "99");
    EXPECT_EQ(board.values["alliance_player_frmptr[0][1][0]"], "6");
    EXPECT_EQ(board.values["alliance_waves[2]"], "2");
    // No report has arrived in this test, so the wave still has its starting value.
    EXPECT_EQ(board.values["current_wave"], "15");
}

TEST_F(CPostMatchWavesTest, OutsideThePostMatchOrWithoutGraphics)
{
    client->phase = CQorClient::kPhasePlaying;
    Report(0x01, 0x00, 0x00, 0, false);
    // Outside the post-match the report is dropped whole: no event, and the stored wave stays at
    // 15.
    EXPECT_TRUE(TakeRecordedEvents().empty());
    EXPECT_EQ((client->postMatchWave[11] & 0x0F), 0x0F);
    // Without graphics nothing plays but the state is kept.
    client->phase = CQorClient::kPhasePostMatch;
    client->showsGraphics = false;
    Report(0x01, 0x00, 0x00, 0, false);
    EXPECT_TRUE(TakeRecordedEvents().empty());
    // Byte 8 is the lowest byte of the stored word, the activated mask.
    EXPECT_EQ(client->postMatchWave[8], 0x01);
}
} // namespace
} // namespace NZyrQorTest
