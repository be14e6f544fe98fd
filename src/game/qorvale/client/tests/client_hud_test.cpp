// The match HUD's source over a client: the kill feed and the centre notes it posts reach the notification
// queues with the players' names from the match information and the texts and colours of "text_data".
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/server/offline_match.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
// The id's hash as signed decimal text, usable as an integer key in script source. A hash with its
// top bit set comes out negative.
std::string SymbolKey(const char* id)
{
    return std::to_string(static_cast<i64>(CSymbol64::HashString(id)));
}

// The square brackets make Squirrel evaluate the key as an expression, so the entries are filed
// under the hashes as integers and not under names.
const std::string kTexts = "game_text <- { [" + SymbolKey("eliminated") + "] = \"eliminated\", [" +
                           SymbolKey("eliminated by") + "] = \"eliminated by\" };\ngame_color <- { [" +
                           SymbolKey("note") + "] = 1193046 };\n";

// The arrays are made in the constructor because Squirrel shares an array given as a member's
// default between all instances, and one note would then overwrite another's texts.
constexpr const char* kNotificator = R"(
class central_notification { message = null; bold = null; color = null; timeleft = 0.0; scalefx = false;
    constructor() { message = ["", "", ""]; bold = [false, false, false]; color = [0, 0, 0]; } }
c_viewp0 <- []; lt_viewp0 <- [];
)";

// Posts server messages to a client with one local player in slot 0 and reads the resulting notes
// straight from the script's queues. No client frame is run in between.
class CClientHudTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        WriteJson(m_json, "hud_config.json", "{}");
        // After the base set-up, which installs the test's own links.
        scripts = std::make_unique<CScriptHostScope>();
        texts = scripts->Load("text_data", kTexts.c_str());
        notificator = scripts->Load("ui_notificator", kNotificator);
        ASSERT_NE(texts, nullptr);
        ASSERT_NE(notificator, nullptr);
        MakeClient();
        // The canvas must be set before the match information below, whose arrival makes the HUD.
        client->hudCanvas = &canvas;
        // Slots 2 and 3 named in the match information.
        u8 info[CQorClient::kMatchInfoBytes] = {};
        // Each name goes into its slot's entry at a fixed offset. The other slots stay zero and so
        // have empty names.
        for (const auto& [slot, name] : {std::pair<u64, const char*>{2, "Ann"}, {3, "Bob"}})
            std::strcpy(reinterpret_cast<char*>(info + CQorClient::kMatchEntryOffset +
                                                CQorClient::kMatchEntryBytes * slot + CQorClient::kMatchEntryNameOffset),
                        name);
        Post("SQorPrepareMatch", info, sizeof(info));
        ASSERT_NE(client->localPlayers[0]->hud, nullptr);
    }
    void TearDown() override
    {
        // The client goes before the scripts, since its HUD posts into them. The base tear-down
        // resets the client again, which does nothing on an empty pointer.
        client.reset();
        scripts.reset();
        CQorClientTest::TearDown();
    }
    void Death(u64 killer, u64 victim, u32 kind)
    {
        // The killer takes the low four bits, the victim the next four and the kind the bits from
        // 8 up, so slots must be below 16. Death(2, 3, 1) gives 2 + 48 + 256 = 306, or 0x0132.
        const u16 word = static_cast<u16>(killer | (victim << 4) | (kind << 8));
        Post("SQorPlayerDeath", &word, sizeof(word));
    }
    // A path that is not there reads as "?", which differs from a text that is there but empty.
    std::string At(const std::string& path) { return notificator->GetString(path.c_str(), "?", false); }

    std::unique_ptr<CScriptHostScope> scripts;
    CSquirrelScript* texts = nullptr;
    CSquirrelScript* notificator = nullptr;
    CRecordingHudCanvas canvas;
};

TEST_F(CClientHudTest, AnotherPlayersKillGoesToTheFeedAsKillerEliminatedVictim)
{
    Death(2, 3, 1);
    ASSERT_EQ(notificator->GetSize("lt_viewp0"), 1u);
    EXPECT_EQ(At("lt_viewp0[0]|message[0]"), "Ann");
    EXPECT_EQ(At("lt_viewp0[0]|message[1]"), "eliminated");
    EXPECT_EQ(At("lt_viewp0[0]|message[2]"), "Bob");
    // The defaults here and below are the opposite of what is expected, so a missing value fails
    // the check.
    EXPECT_TRUE(notificator->GetBool("lt_viewp0[0]|bold[0]", false, false));
    EXPECT_FALSE(notificator->GetBool("lt_viewp0[0]|bold[1]", true, false));
    EXPECT_EQ(notificator->GetInteger("lt_viewp0[0]|color[1]", 0, false), 1193046) << "the note colour of text_data";
    EXPECT_EQ(notificator->GetSize("c_viewp0"), 0u);
}

// A HUD that goes leaves none of its eight listeners on the client's broadcaster: the messages they took still
// come (a listener left behind would run on the freed HUD) and no longer reach the feed.
TEST_F(CClientHudTest, AHudThatGoesTakesItsListenersWithIt)
{
    Death(2, 3, 1);
    ASSERT_EQ(notificator->GetSize("lt_viewp0"), 1u);
    // Only the HUD goes. The client and its broadcaster stay, so the messages below are still
    // delivered.
    client->localPlayers[0]->hud.reset();
    const u8 payload[64] = {};
    for (const char* message : {"SQorPreRound", "SQorPlayRound", "SQorPostRound", "SQorPostMatch",
                                "SQorPowerEquipped", "SQorPlayerDeath", "SQorScoreEvent", "SQorPlayerDamage"})
        Post(message, payload, sizeof(payload));
    Death(2, 3, 1);
    EXPECT_EQ(notificator->GetSize("lt_viewp0"), 1u) << "no HUD posted the second kill";
}

TEST_F(CClientHudTest, TheLocalPlayersDeathByAnotherIsACentreNoteNamingTheKiller)
{
    // Slot 0 is the local player, so this death goes to the centre queue and not to the feed. The
    // text comes first there and the killer's name second.
    Death(2, 0, 1);
    EXPECT_EQ(notificator->GetSize("lt_viewp0"), 0u);
    ASSERT_EQ(notificator->GetSize("c_viewp0"), 1u);
    EXPECT_EQ(At("c_viewp0[0]|message[0]"), "eliminated by");
    EXPECT_EQ(At("c_viewp0[0]|message[1]"), "Ann");
    EXPECT_TRUE(notificator->GetBool("c_viewp0[0]|scalefx", false, false));
}

TEST_F(CClientHudTest, ASecondMatchInformationKeepsThePlayersHud)
{
    const SQorPlayerHud* first = client->localPlayers[0]->hud.get();
    u8 info[CQorClient::kMatchInfoBytes] = {};
    // This information is all zeros and names nobody, so only the number of feed entries is
    // checked below.
    Post("SQorPrepareMatch", info, sizeof(info));
    EXPECT_EQ(client->localPlayers[0]->hud.get(), first);
    // One HUD listens: one feed entry per death.
    Death(2, 3, 1);
    EXPECT_EQ(notificator->GetSize("lt_viewp0"), 1u);
}

TEST_F(CClientHudTest, TheRoundLengthAndCountComeFromTheMatchInformation)
{
    u8 info[CQorClient::kMatchInfoBytes] = {};
    // The count is the low three bits. The 5 above them makes the whole word 43, so a reader that
    // did not mask it would not return 3.
    const u32 rounds = 3 | (5u << 3);
    const f32 length = 45.5f;
    std::memcpy(info + 16, &rounds, 4);
    std::memcpy(info + 20, &length, 4);
    Post("SQorPrepareMatch", info, sizeof(info));
    const IQorHudSource& source = client->localPlayers[0]->hud->source;
    EXPECT_EQ(source.GetRoundLength(), 45.5f);
    EXPECT_EQ(source.GetRoundCount(), 3u);
}

TEST_F(CClientHudTest, OnlyAnOfflineMatchSpawnedWithoutRoundsHasNone)
{
    const IQorHudSource& source = client->localPlayers[0]->hud->source;
    EXPECT_FALSE(source.IsOfflineNoRounds());
    CJson settings;
    const char* text = R"({"no_rounds": true})";
    ASSERT_EQ(settings.ParseText(text, std::strlen(text)), kOk);
    SQorOfflineMatch match;
    match.settings = &settings;
    SetQorOfflineMatch(&match);
    EXPECT_FALSE(source.IsOfflineNoRounds()) << "not spawned offline";
    // Set after the match was handed over, and seen by the source all the same: the match is used
    // through its pointer, not copied.
    match.spawned = true;
    EXPECT_TRUE(source.IsOfflineNoRounds());
    // Both match and settings are locals, so the global pointer is cleared before they go.
    SetQorOfflineMatch(nullptr);
}

TEST_F(CClientHudTest, TheReadingsTakeTheRespawnTimeAndPowerChargesFromTheLastPlayerStateUpdate)
{
    // Slot 0's update: respawn countdown 95 (0.5985 s), active fraction 250 of 333.33, 3 charges, 2 left.
    u8 update[44] = {};
    const u32 words[5] = {0, 95, 0, 250, 3};
    std::memcpy(update, words, sizeof(words));
    const u32 left = 2;
    std::memcpy(update + 20, &left, 4);
    Post("SQorClientPlayerStateUpdate", update, sizeof(update));
    // Another slot's update changes nothing.
    u8 other[44] = {};
    // Names slot 1, with a countdown of 7. Taken by mistake, it would give a respawn time of about
    // 0.044 s and no charges.
    other[0] = 1;
    other[4] = 7;
    Post("SQorClientPlayerStateUpdate", other, sizeof(other));

    const SQorHudPlayerReadings r = client->localPlayers[0]->hud->source.ReadLocalPlayer();
    EXPECT_NEAR(r.respawnTime, 95.0f / 158.73016f, 1e-6f);
    EXPECT_NEAR(r.rechargeFraction, 0.75f, 1e-6f);
    EXPECT_EQ(r.useCount, 3u);
    EXPECT_EQ(r.usesLeft, 2u);
}
} // namespace
} // namespace NZyrQorTest
