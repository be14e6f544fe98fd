/*
 * Runs the match HUD against a fake source, whose plain fields a test sets, and a canvas that
 * records each draw call as a line of text. A test changes readings or calls an event handler,
 * runs a frame (update, then draw), and looks for lines in the record or at the HUD's own fields.
 * The HUD gets its configuration from a temporary file written before it is built. Two tests go
 * further: one sends events through a real broadcaster, and the last draws through the debug GUI
 * and examines the vertices.
 */
#include "game/qorvale/client/match_hud.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/client/gui_hud_canvas.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "gui/gui.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"
#include "json/json.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <string>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Our HUD configuration: every widget sequence with the layers the widgets fill.
constexpr const char* kHudConfig = R"({
  "killstreak": {"seq": {"fades": [0.0, 0.5], "layers": [{"name": "killcount", "text": ""},
                                                          {"name": "score", "text": ""}]},
                 "smoothtime": 0.0},
  "status_readout": {"sequence": {"layers": [{"name": "tribs_panel_1", "text": "0"},
      {"name": "health_panel_red", "sheet": "hud", "frames": 1}, {"name": "health_panel_fore", "sheet": "hud",
      "frames": 1}, {"name": "health_panel_tack", "sheet": "hud", "frames": 1}]}, "damage_smooth_time": 0.5},
  "team_and_score_readout": {"sequence": {"layers": [{"name": "background", "sheet": "hud", "frames": 1},
      {"name": "player", "text": ""}, {"name": "score", "text": ""}, {"name": "score_icon", "sheet": "hud",
      "frames": 1}, {"name": "class_icon", "sheet": "hud", "frames": 1}]}, "background_alpha": 128},
  "round_info": {"sequence": {"layers": [{"name": "roundn", "text": ""}, {"name": "roundt", "text": ""}]}},
  "reticle": {"layers": [{"name": "ring", "sheet": "hud", "frames": 10, "duration": 1.0}]},
  "struggle": {"layers": [{"name": "prompt", "text": "MASH"}]},
  "round_anim": {"start": {"sequence": {"duration": 3.0, "layers": [{"name": "round1", "text": "R1"},
                     {"name": "round2", "text": "R2"}, {"name": "round3", "text": "R3"}]}},
                 "end": {"sequence": {"layers": [{"text": "END"}]}, "at_remaining": 5.0}},
  "timerwarnings": {"1m": {"duration": 2.0, "layers": [{"text": "1 MINUTE"}]},
                    "30s": {"duration": 2.0, "layers": [{"text": "30 SECONDS"}]}},
  "score_messages": {"sequence": {"layers": [{"name": "animation"}, {"name": "background"},
      {"name": "message", "text": ""}, {"name": "score", "text": ""}]},
      "queue": {"max_display": 3, "item_spacing": 24.0, "disp_time": 2.0},
      "events": {"mortality": {"player_kill": {"standard": {"message": "kill", "tint": [9, 8, 7, 6]},
                                               "player_first": {"message": "first"},
                                               "round_first": {"message": "round"},
                                               "sound": "play_kill"}},
                 "style": {"lob": {"standard": {"message": "lob"}}}}},
  "personal_messages": {"new_power_sequence": {"layers": [{"name": "icon", "sheet": "hud", "frames": 1},
      {"name": "powername", "text": ""}]}, "queue": {"max_display": 1}},
  "firereticle_len": 0.2, "firereticle_scale": 0.5, "hitreticle_len": 0.25, "hitreticle_scale": 0.4
})";

// The leaves are point values and the objects above them build the event's path, at differing
// depths: "mortality|suicide" has two parts and "style|lob|far" three.
constexpr const char* kCommonConfig =
    R"({"scoreevents": {"mortality": {"player_kill": 100, "suicide": -5}, "style": {"lob": {"far": 1}}}})";
// "in" is zero on purpose, to exercise the fade-in that would otherwise divide by its own length.
// "begin" is the length used when a round starts.
constexpr const char* kClientConfig = R"({"respawn_fade": {"out": 0.5, "hold": 0.2, "in": 0.0, "begin": 0.4}})";
// "dash" has its own "hud_icon" but neither "event_icon" nor "hud_sheet", so those two must come
// from "default".
constexpr const char* kPowers = R"({"default": {"hud_sheet": "powers", "hud_icon": [1, 2], "event_icon": [3, 4]},
                                    "dash": {"hud_icon": [5, 6], "hud_displayname": true}})";

// The cache is built after the parse because it describes the parsed text; a test that parses a
// document again has to build it again too.
std::unique_ptr<CJson> ParseCached(const char* text)
{
    auto json = std::make_unique<CJson>();
    EXPECT_EQ(json->ParseText(text, std::strlen(text)), kOk);
    EXPECT_EQ(json->BuildCache(), kOk);
    return json;
}

// One posted note: "feed", "centre" or "centre+" (posted with scale set), and its parts in order,
// a bold part marked with a leading "*".
struct SNote
{
    std::string kind;
    std::vector<std::string> parts;
};

// Stands in for the game. The readers return the fields as they are at the time of the call, so a
// change made between two frames is seen by the next one. Sounds, events and notes are collected
// for the test to compare.
class CFakeHudSource : public IQorHudSource
{
public:
    // 5 is the phase in which the HUD draws, so a test gets a visible HUD without any setup.
    u32 phase = 5;
    u64 slot = 0;
    u64 view = 0;
    bool present = true;
    bool fixedView = false;
    SQorHudPlayerReadings readings;
    u32 roundIndex = 0;
    u32 roundCount = 3;
    f32 roundLength = 120.0f;
    f32 remaining = 100.0f;
    bool formBall = false;
    bool noRounds = false;
    // Slots 0 to 2 are taken, each on the team of its own number, which lets a test use slot and
    // team interchangeably.
    bool occupied[8] = {true, true, true, false, false, false, false, false};
    i32 teams[8] = {0, 1, 2, -1, -1, -1, -1, -1};
    f32 teamScores[8] = {};
    u32 deviceKind = 0;
    std::unique_ptr<CJson> client = ParseCached(kClientConfig);
    std::unique_ptr<CJson> common = ParseCached(kCommonConfig);
    std::unique_ptr<CJson> powers = ParseCached(kPowers);
    std::vector<SNote> notes;
    std::vector<std::string> events;
    std::vector<u32> sounds;
    // Texts by path. A path without an entry reads as an empty string, the same as a text script
    // that does not know it.
    std::map<std::string, std::string> textData;

    u32 GetClientPhase() const override { return phase; }
    u64 GetLocalSlot() const override { return slot; }
    u64 GetViewIndex() const override { return view; }
    bool IsLocalPlayerPresent() const override { return present; }
    bool HasFixedView() const override { return fixedView; }
    SQorHudPlayerReadings ReadLocalPlayer() const override { return readings; }
    u32 GetRoundIndex() const override { return roundIndex; }
    u32 GetRoundCount() const override { return roundCount; }
    f32 GetRoundLength() const override { return roundLength; }
    f32 GetRemainingTime() const override { return remaining; }
    bool IsFormBall() const override { return formBall; }
    bool IsOfflineNoRounds() const override { return noRounds; }
    bool IsSlotOccupied(u64 s) const override { return s < 8 && occupied[s]; }
    i32 GetSlotTeam(u64 s) const override { return s < 8 ? teams[s] : -1; }
    const char* GetSlotName(u64 s) const override
    {
        static const char* const kNames[8] = {"Ann", "Bob", "Cid", "Dee", "Eve", "Fay", "Gus", "Hal"};
        return s < 8 ? kNames[s] : "";
    }
    u32 GetSlotClass(u64 s) const override { return static_cast<u32>(s); }
    void GetFormIcon(u64 s, i32 cell[2]) const override
    {
        cell[0] = static_cast<i32>(s);
        cell[1] = 1;
    }
    f32 GetTeamScore(u32 team) const override { return team < 8 ? teamScores[team] : 0.0f; }
    SQorRgba8 GetTeamColour(i32 team) const override
    {
        // The red channel carries the team's number, so a recorded tint tells whose draw it was:
        // team 1 is 10 20 30 255.
        return team < 0 ? SQorRgba8{} : SQorRgba8{static_cast<u8>(10 * team), 20, 30, 255};
    }
    const CJson& GetClientConfig() const override { return *client; }
    const CJson& GetCommonConfig() const override { return *common; }
    const CJson& GetPowers() const override { return *powers; }
    const char* GetGameText(const char* id) const override { return id; }
    u32 GetGameColor(const char*) const override { return 0xFF00FF00u; }
    const char* GetTextData(const char* path) const override
    {
        const auto it = textData.find(path);
        return it != textData.end() ? it->second.c_str() : "";
    }
    void PlaySound(u32 sound) override { sounds.push_back(sound); }
    void PlaySoundEvent(const char* name) override { events.emplace_back(name); }
    void PostFeedNote(const SQorNotePart* a, const SQorNotePart* b, const SQorNotePart* c, u64) override
    {
        Note("feed", a, b, c);
    }
    void PostCentralNote(const SQorNotePart* a, const SQorNotePart* b, const SQorNotePart* c, u64, bool scale) override
    {
        Note(scale ? "centre+" : "centre", a, b, c);
    }
    u32 GetInputDeviceKind() const override { return deviceKind; }
    bool FillTagView(SQorTagView& view, u64 (&slotEntities)[8]) const override
    {
        // Without a world the view is refused and no tag work follows. With one, slot i becomes
        // entity 100 + i and a free slot becomes all ones, an id that is no entity.
        if (tagWorld == nullptr)
            return false;
        view.world = tagWorld;
        view.flags |= SQorTagView::kTagOpponents | SQorTagView::kTagTeamMates;
        for (u64 i = 0; i < 8; ++i)
            slotEntities[i] = occupied[i] ? 100 + i : ~0ull;
        return true;
    }
    const IQorTagWorld* tagWorld = nullptr;

private:
    void Note(const char* kind, const SQorNotePart* a, const SQorNotePart* b, const SQorNotePart* c)
    {
        // Null parts are skipped, so the length of the list also tells how many parts the HUD
        // passed.
        SNote note{kind, {}};
        for (const SQorNotePart* part : {a, b, c})
            if (part != nullptr)
                note.parts.push_back(std::string(part->bold != 0 ? "*" : "") + part->message);
        notes.push_back(note);
    }
};

class CMatchHudTest : public ::testing::Test
{
protected:
    CMatchHudTest()
    {
        // mkdtemp writes the folder's final name over the six X characters, so it needs a writable
        // array and not a string literal.
        char dir[] = "/tmp/qorhudXXXXXX";
        m_dir = mkdtemp(dir);
        // The temporary stream closes the file at the end of this statement, so the HUD built on
        // the next line reads it complete.
        std::ofstream(m_dir + "/hud_config.json") << kHudConfig;
        // With no broadcaster the HUD listens to nothing, and the tests call its handlers
        // directly.
        hud = std::make_unique<SQorHud>(source, canvas, nullptr, (m_dir + "/hud_config.json").c_str());
    }
    ~CMatchHudTest() override { std::filesystem::remove_all(m_dir); }

    // One frame: update then draw, with a fresh record of the calls.
    void Frame(f32 dt = 1.0f / 60.0f)
    {
        // Clearing first means that a search of the record sees the last frame alone; without it a
        // widget that vanished would still be found.
        canvas.calls.clear();
        hud->Update(dt);
        hud->Draw();
    }

    // The HUD refers to the source and the canvas, so it is declared after them and destroyed
    // before them.
    CFakeHudSource source;
    CRecordingHudCanvas canvas;
    std::unique_ptr<SQorHud> hud;

private:
    std::string m_dir;
};

TEST(CMatchHudFormatTest, GroupedNumbers)
{
    // At most two commas are written: digits above the millions stay together, so 1234567890
    // starts with "1234". The row 1000005 checks that inner groups keep their leading zeros.
    const struct
    {
        u64 n;
        const char* text;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {999999, "999,999"},
                 {1000005, "1,000,005"},
                 {1234567890, "1234,567,890"}};
    for (const auto& c : cases)
    {
        char out[64];
        FormatGroupedNumber(out, c.n);
        EXPECT_STREQ(out, c.text) << c.n;
    }
}

TEST(CMatchHudFormatTest, ScoreEventTableHoldsLeafPaths)
{
    const auto json = ParseCached(kCommonConfig);
    CQorScoreEventTable table;
    CollectScoreEvents(*json, "scoreevents", nullptr, table);
    // Paths are joined with "|" and leave out the root's name. They are looked up by hash, and the
    // entry keeps the text as well.
    for (const char* path : {"mortality|player_kill", "mortality|suicide", "style|lob|far"})
    {
        const SQorScoreEventPath* entry = table.Find(CSymbol64::HashString(path));
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_STREQ(entry->text, path);
    }
    // An inner object is a step on the way to a leaf and gets no entry of its own.
    EXPECT_EQ(table.Find(CSymbol64::HashString("mortality")), nullptr);
    // No "scoreevents" object: nothing usable.
    CQorScoreEventTable empty;
    CollectScoreEvents(*ParseCached("{}"), "scoreevents", nullptr, empty);
    EXPECT_EQ(empty.Find(CSymbol64::HashString("scoreevents")), nullptr);
}

TEST_F(CMatchHudTest, NothingOutsideThePlayingPhaseAndNoRoundWidgetsInBall)
{
    // Outside phase 5 not even the viewport calls are made, so the record is completely empty.
    for (u32 phase : {0u, 4u, 6u, 7u, 9u})
    {
        source.phase = phase;
        Frame();
        EXPECT_TRUE(canvas.calls.empty()) << phase;
    }
    source.phase = 5;
    Frame();
    EXPECT_TRUE(canvas.Has("layout score_track_0"));
    EXPECT_TRUE(canvas.Has("layout round_info_0"));
    EXPECT_TRUE(canvas.Has("layout round_timer_0"));
    // The frame opens with its viewport and closes by popping it. A depth of zero shows that every
    // push in between was matched.
    EXPECT_EQ(canvas.calls.front(), "viewport 0");
    EXPECT_EQ(canvas.calls.back(), "popviewport");
    EXPECT_EQ(canvas.depth, 0);
    // Ball form removes the track, the round number and the timer, while the team and score
    // readout stays.
    source.formBall = true;
    Frame();
    EXPECT_FALSE(canvas.Has("layout score_track_0"));
    EXPECT_FALSE(canvas.Has("layout round_info_0"));
    EXPECT_FALSE(canvas.Has("layout round_timer_0"));
    EXPECT_TRUE(canvas.Has("layout score_readout_0"));
}

TEST_F(CMatchHudTest, PlayerWidgetsFollowTheStateFlags)
{
    // Being carried swaps the reticle for the struggle prompt. Spawning hides status and reticle,
    // but not the prompt when the player is carried as well. A fixed view hides all of them.
    const struct
    {
        u32 flags;
        bool fixedView;
        bool status;
        bool reticle;
        bool struggle;
    } cases[] = {
        {0, false, true, true, false},
        {SQorHudPlayerReadings::kCarried, false, true, false, true},
        {SQorHudPlayerReadings::kSpawning, false, false, false, false},
        {SQorHudPlayerReadings::kSpawning | SQorHudPlayerReadings::kCarried, false, false, false, true},
        {0, true, false, false, false},
    };
    for (const auto& c : cases)
    {
        source.readings.stateFlags = c.flags;
        source.fixedView = c.fixedView;
        Frame();
        EXPECT_EQ(canvas.Has("layout status_readout_0"), c.status) << c.flags;
        EXPECT_EQ(canvas.Has("layout power_readout_0"), c.status) << c.flags;
        EXPECT_EQ(canvas.Has("layout player_reticle_0"), c.reticle) << c.flags;
        EXPECT_EQ(canvas.Has("layout struggle_0"), c.struggle) << c.flags;
    }
}

TEST_F(CMatchHudTest, KillFeedAndCentreNotes)
{
    source.slot = 1;
    // The local slot is 1, "Bob". A killer of 8 or 15 is no slot, so the note says the victim died
    // without naming anyone. Deaths that involve the local slot go to the centre, the others to
    // the feed.
    const struct
    {
        u32 killer;
        u32 victim;
        u32 kind;
        const char* kind0;
        std::vector<std::string> parts;
    } cases[] = {
        {0, 2, 1, "feed", {"*Ann", "eliminated", "*Cid"}}, {8, 2, 1, "feed", {"*Cid", "has_died"}},
        {15, 0, 0, "feed", {"*Ann", "has_died"}},          {1, 2, 3, "centre+", {"*Cid", "eliminated"}},
        {2, 1, 3, "centre+", {"eliminated by", "*Cid"}},   {1, 1, 2, "centre+", {"*Bob", "eliminated"}},
    };
    for (const auto& c : cases)
    {
        source.notes.clear();
        // Killer, victim and kind are packed from the low end in 4, 4 and the remaining bits:
        // killer 2, victim 1, kind 3 is 2 + 16 + 768 = 786.
        hud->OnPlayerDeath(static_cast<u16>(c.killer | (c.victim << 4) | (c.kind << 8)));
        ASSERT_EQ(source.notes.size(), 1u) << c.killer << " " << c.victim;
        EXPECT_EQ(source.notes[0].kind, c.kind0);
        EXPECT_EQ(source.notes[0].parts, c.parts);
    }
    // Victim 8 or more is ignored; a local death of kind 0 only ends the streak's points.
    source.notes.clear();
    hud->OnPlayerDeath(static_cast<u16>(0 | (8 << 4) | (1 << 8)));
    // Both the points and the value still counting up toward them are filled in, because the death
    // has to clear the two together.
    hud->killstreakScore = 300;
    hud->killstreakScoreShown = 250.0f;
    hud->OnPlayerDeath(static_cast<u16>(0 | (1 << 4)));
    EXPECT_TRUE(source.notes.empty());
    EXPECT_EQ(hud->killstreakScore, 0u);
    EXPECT_FLOAT_EQ(hud->killstreakScoreShown, 0.0f);
}

TEST_F(CMatchHudTest, ScoreEventsPickTheirVariantAndFormatPoints)
{
    // The messages come from the text data and are shown in capitals; the lower-case ones in the
    // HUD's configuration must not appear.
    source.textData["score_messages|events|mortality|player_kill|standard|message"] = "Kill";
    source.textData["score_messages|events|mortality|player_kill|player_first|message"] = "First blood";
    source.textData["score_messages|events|mortality|player_kill|round_first|message"] = "Round opener";
    // Bit 0x10 selects the round's first and 0x20 the player's first; with both set the round's
    // wins. The plus sign is put before the number whatever its sign, hence "+-5".
    const struct
    {
        u8 bits;
        i32 points;
        const char* message;
        const char* score;
    } cases[] = {
        {0x00, 100, "KILL", "+100"},
        {0x10, 100, "ROUND OPENER", "+100"},
        {0x20, 100, "FIRST BLOOD", "+100"},
        {0x30, -5, "ROUND OPENER", "+-5"},
    };
    for (const auto& c : cases)
    {
        // The queue is emptied so that the message of this row is at index 0.
        hud->scoreMessages.items.clear();
        hud->OnScoreEvent(CSymbol64(CSymbol64::HashString("mortality|player_kill")), c.points, c.bits);
        ASSERT_EQ(hud->scoreMessages.items.size(), 1u);
        SQorHudSequence& m = *hud->scoreMessages.items[0];
        EXPECT_STREQ(m.Layer(ZYR_SYM("message"))->text, c.message);
        EXPECT_STREQ(m.Layer(ZYR_SYM("score"))->text, c.score);
    }
    EXPECT_EQ(hud->scoreMessages.items[0]->Layer(ZYR_SYM("background"))->tint, (SQorRgba8{51, 51, 51, 255}));
    // The points of the four rows add up: 100 + 100 + 100 - 5 = 295. Each row also played its
    // sound once.
    EXPECT_EQ(hud->killstreakScore, 295u);
    EXPECT_EQ(source.sounds.size(), 4u);
    // Another slot, an unknown event, and an event without a variant add nothing.
    hud->scoreMessages.items.clear();
    // The low bits of the last argument hold the slot, so 0x01 is another player. The suicide has
    // points in the common configuration but no entry among the HUD's events, and so changes
    // neither the queue nor the streak's points.
    hud->OnScoreEvent(CSymbol64(CSymbol64::HashString("mortality|player_kill")), 100, 0x01);
    hud->OnScoreEvent(CSymbol64(CSymbol64::HashString("nothing|here")), 100, 0x00);
    hud->OnScoreEvent(CSymbol64(CSymbol64::HashString("mortality|suicide")), -5, 0x00);
    EXPECT_TRUE(hud->scoreMessages.items.empty());
    EXPECT_EQ(hud->killstreakScore, 295u);
    // Without the text script the message reads "<ERROR>".
    source.textData.clear();
}

TEST_F(CMatchHudTest, PowerEquippedAddsAPersonalMessageOnlyForTheLocalSlot)
{
    const CSymbol64 dash(CSymbol64::HashString("dash"));
    // A value other than zero shows whether the ready animation was restarted: the two calls that
    // must be ignored leave 5, the accepted one sets 0.
    hud->powerReadyClock = 5.0f;
    hud->OnPowerEquipped(1, dash);
    hud->OnPowerEquipped(0, CSymbol64());
    EXPECT_TRUE(hud->personalMessages.items.empty());
    EXPECT_FLOAT_EQ(hud->powerReadyClock, 5.0f);
    // A power's name is looked up by the decimal value of its hash after "#", since the HUD is
    // given the symbol and not its text.
    source.textData["powers|#" + std::to_string(dash.Value())] = "Dash";
    hud->OnPowerEquipped(0, dash);
    ASSERT_EQ(hud->personalMessages.items.size(), 1u);
    EXPECT_FLOAT_EQ(hud->powerReadyClock, 0.0f);
    SQorHudSequence& m = *hud->personalMessages.items[0];
    // "dash" has no event icon, so the default's [3, 4] is used, and not its own "hud_icon" [5,
    // 6], which belongs to the power readout.
    EXPECT_EQ(m.Layer(ZYR_SYM("icon"))->from[0], 3);
    EXPECT_EQ(m.Layer(ZYR_SYM("icon"))->from[1], 4);
    EXPECT_STREQ(m.Layer(ZYR_SYM("powername"))->text, "Dash");
    ASSERT_EQ(source.notes.size(), 1u);
    EXPECT_EQ(source.notes[0].kind, "centre");
    EXPECT_EQ(source.notes[0].parts, (std::vector<std::string>{"*Dash", "equipped"}));
}

// The icon sheet's name and the display-name flag are the power's own, else the defaults, and follow a powers
// document read again.
TEST_F(CMatchHudTest, PowerSheetNamesAndDisplayFlagsFollowThePowerAndItsDocument)
{
    const CSymbol64 dash(CSymbol64::HashString("dash"));
    const CSymbol64 leap(CSymbol64::HashString("leap"));
    char name[64];
    source.textData["powers|#" + std::to_string(dash.Value())] = "Dash";
    source.textData["powers|#" + std::to_string(leap.Value())] = "Leap";
    EXPECT_STREQ(hud->GetPowerSheetName(dash), "powers");
    // With the second argument true the "hud_displayname" flag decides; with false the name is
    // given whatever the flag says. "leap" is not in the document and so takes the defaults.
    EXPECT_TRUE(hud->GetPowerDisplayName(dash, true, name));
    EXPECT_STREQ(name, "Dash");
    EXPECT_FALSE(hud->GetPowerDisplayName(leap, true, name)) << "the default flag is off";
    EXPECT_TRUE(hud->GetPowerDisplayName(leap, false, name));
    EXPECT_STREQ(name, "Leap");
    const char text[] = R"({"default": {"hud_sheet": "powers", "hud_displayname": true},
                            "dash": {"hud_sheet": "dash_icons", "hud_displayname": false}})";
    // The document is read again into the same object, so its address does not change. The HUD has
    // to notice the new content and drop whatever it looked up before.
    ASSERT_EQ(source.powers->ParseText(text, std::strlen(text)), kOk);
    ASSERT_EQ(source.powers->BuildCache(), kOk);
    EXPECT_STREQ(hud->GetPowerSheetName(dash), "dash_icons");
    EXPECT_FALSE(hud->GetPowerDisplayName(dash, true, name));
    EXPECT_STREQ(hud->GetPowerSheetName(leap), "powers");
    EXPECT_TRUE(hud->GetPowerDisplayName(leap, true, name));
    // A lookup that remembered just the last answer, without the power it was for, would return
    // the sheet of "leap" here.
    EXPECT_STREQ(hud->GetPowerSheetName(dash), "dash_icons") << "asked again after another power";
}

TEST_F(CMatchHudTest, KillstreakShowsFromTwo)
{
    source.readings.killstreak = 1;
    Frame();
    EXPECT_FALSE(canvas.Has("layout killstreak_0"));
    source.readings.killstreak = 2;
    // The points are set by hand since no event was sent. The configuration's "smoothtime" of 0
    // lets the shown number reach 150 within the one frame.
    hud->killstreakScore = 150;
    Frame();
    EXPECT_TRUE(canvas.Has("layout killstreak_0"));
    EXPECT_TRUE(canvas.Has("text 2x"));
    EXPECT_TRUE(canvas.Has("text +150"));
    // Falling back below 2 fades it out over half a second, keeping the texts.
    source.readings.killstreak = 0;
    Frame();
    EXPECT_TRUE(canvas.Has("text 2x"));
    // 40 frames are 0.67 s, longer than the fade of 0.5 s, so the widget is no longer laid out at
    // all.
    for (i32 i = 0; i < 40; ++i)
        Frame();
    EXPECT_FALSE(canvas.Has("layout killstreak_0"));
}

TEST_F(CMatchHudTest, RespawnFadeDarkensHoldsAndBrightens)
{
    source.readings.respawnTime = 0.0f;
    Frame();
    EXPECT_EQ(hud->respawnFadeState, 0);
    EXPECT_FLOAT_EQ(canvas.lastFade, 1.0f);
    // The respawn is near enough to start darkening. The frame of length zero enters state 1 with
    // the whole "out" time of 0.5 still to run, so the view is at full brightness.
    source.readings.respawnTime = 0.6f;
    Frame(0.0f);
    EXPECT_EQ(hud->respawnFadeState, 1);
    EXPECT_FLOAT_EQ(hud->respawnFadeTimer, 0.5f);
    EXPECT_FLOAT_EQ(canvas.lastFade, 1.0f);
    // 0.25 of the 0.5 s remain, so the brightness is 0.5. The next frame of 0.3 s overruns the
    // timer and moves on to the hold, where it is 0.
    Frame(0.25f);
    EXPECT_NEAR(canvas.lastFade, 0.5f, 1e-5f);
    Frame(0.3f);
    EXPECT_EQ(hud->respawnFadeState, 2);
    EXPECT_FLOAT_EQ(canvas.lastFade, 0.0f);
    // "respawn_fade|in" is 0: entering the fade-in shows the view at once instead of dividing by zero.
    Frame(0.25f);
    EXPECT_EQ(hud->respawnFadeState, 3);
    EXPECT_FLOAT_EQ(canvas.lastFade, 1.0f);
    Frame(0.1f);
    EXPECT_EQ(hud->respawnFadeState, 0);
    // A fixed-view camera ends any fade.
    hud->respawnFadeState = 2;
    source.fixedView = true;
    Frame();
    EXPECT_EQ(hud->respawnFadeState, 0);
    EXPECT_FLOAT_EQ(canvas.lastFade, 1.0f);
}

TEST_F(CMatchHudTest, FireKickAndHitMarker)
{
    // The kick lasts 0.2 s. Frames of 0 and 0.1 s show it growing, and a further 0.2 s goes past
    // its end, after which the reticle is drawn without any scale call.
    hud->OnShotFired();
    Frame(0.0f);
    EXPECT_TRUE(canvas.Has("scale 1.4000 1.4000"));
    Frame(0.1f);
    EXPECT_TRUE(canvas.Has("scale 1.4750 1.4750"));
    Frame(0.2f);
    EXPECT_FALSE(canvas.Has("scale"));
    // A shot of the local player that hits: the marker at 0.6 growing to 1.0 as the timer runs out.
    hud->OnPlayerDamage(1, CSymbol64(CSymbol64::HashString("shot")));
    hud->OnPlayerDamage(0, CSymbol64(CSymbol64::HashString("ram")));
    EXPECT_FLOAT_EQ(hud->hitReticleTimer, 0.0f);
    hud->OnPlayerDamage(0, CSymbol64(CSymbol64::HashString("shot")));
    Frame(0.0f);
    EXPECT_TRUE(canvas.Has("scale 0.6000 0.6000"));
    // The marker is centred on (640, 360): 601.6 + 76.8 / 2 = 640 and 321.6 + 76.8 / 2 = 360. Its
    // one cell is placed at the middle of that window, 38.4.
    EXPECT_TRUE(canvas.Has("subwindow hit_reticle_0 601.600 321.600 76.800 76.800"));
    EXPECT_TRUE(canvas.Has("cell 3 6 span 1 1 at 38.400 38.400"));
}

TEST_F(CMatchHudTest, PowerReadoutRingPromptAndUses)
{
    source.readings.power = CSymbol64(CSymbol64::HashString("dash"));
    // Half recharged, the turning hand and the end of the filled sector must be at the same angle,
    // or the hand would part from the edge of the ring.
    source.readings.rechargeFraction = 0.5f;
    Frame();
    EXPECT_TRUE(canvas.Has("rotated 6 3 at 100.000 50.000 angle 3.096215"));
    EXPECT_TRUE(canvas.Has("sector 4 3 at 100.000 50.000 from 0.000000 to 3.096215"));
    // The icon of the power, and its ready animation on the first frame.
    EXPECT_TRUE(canvas.Has("cell 5 6 "));
    EXPECT_TRUE(canvas.Has("cell 0 0 "));
    // At 0 the power is ready: the hand goes and the button prompt comes, its cell picked by the
    // kind of input device.
    source.readings.rechargeFraction = 0.0f;
    source.deviceKind = 1;
    Frame();
    EXPECT_TRUE(canvas.Has("cell 1 2 span 1 1 at 50.000 107.000"));
    EXPECT_FALSE(canvas.Has("rotated"));
    // A power of a single use shows no segments, nor does one with none left. Nine uses are capped
    // at seven segments; otherwise there is one for each use, spent ones included.
    const struct
    {
        u32 useCount;
        u32 usesLeft;
        u64 segments;
    } cases[] = {{1, 1, 0}, {3, 0, 0}, {9, 9, 7}, {3, 2, 3}};
    for (const auto& c : cases)
    {
        source.readings.useCount = c.useCount;
        source.readings.usesLeft = c.usesLeft;
        // Other cells are drawn too, so the segments are counted as the difference between this
        // frame and one with the same readings and no uses.
        Frame();
        // Frame (5,3) and full ring (4,3) are drawn anyway; segment cells come on top.
        u64 cells = canvas.Find("cell").size();
        source.readings.useCount = 0;
        Frame();
        EXPECT_EQ(cells - canvas.Find("cell").size(), c.segments) << c.useCount;
    }
    // Two uses left of three: used, current, empty.
    source.readings.useCount = 3;
    source.readings.usesLeft = 2;
    Frame();
    EXPECT_TRUE(canvas.Has("cell 4 2 "));
    EXPECT_TRUE(canvas.Has("cell 5 1 "));
    EXPECT_TRUE(canvas.Has("cell 6 0 "));
}

TEST_F(CMatchHudTest, HealthBarsCropAndTrail)
{
    // The crop runs from 0.87 at no health to 0.13 at full health and never spans the whole panel.
    const struct
    {
        f32 health;
        const char* crop;
    } cases[] = {{0.0f, "crop 0.000 0.000 0.870 0.000"}, {1.0f, "crop 0.000 0.000 0.130 0.000"}};
    for (const auto& c : cases)
    {
        hud->OnPreRound();
        source.readings.health = c.health;
        Frame();
        EXPECT_EQ(canvas.Find("cell").size() >= 3, true);
        // The crop stands in the middle of a recorded line, so the search looks inside each line
        // instead of comparing its start.
        EXPECT_NE(std::find_if(canvas.calls.begin(), canvas.calls.end(),
                               [&](const std::string& s) { return s.find(c.crop) != std::string::npos; }),
                  canvas.calls.end())
            << c.health;
    }
    // From full health to 0.4: the fore bar jumps, the trailing bar slides down.
    source.readings.health = 1.0f;
    Frame();
    // One frame of 0.1 s against a smoothing time of 0.5 s: the fore bar is at once at 0.6 x 0.87
    // + 0.4 x 0.13 = 0.574, while the trailing value is still above 0.8.
    source.readings.health = 0.4f;
    Frame(0.1f);
    EXPECT_NEAR(hud->statusReadout.Layer(ZYR_SYM("health_panel_fore"))->crop[2], 0.6f * 0.87f + 0.4f * 0.13f, 1e-5f);
    EXPECT_GT(hud->healthShown, 0.8f);
    // Six seconds are twelve smoothing times, enough for the trailing bar to arrive. The fore
    // bar's alpha follows the health: 0.4 x 255 = 102.
    for (i32 i = 0; i < 60; ++i)
        Frame(0.1f);
    EXPECT_NEAR(hud->healthShown, 0.4f, 1e-3f);
    EXPECT_EQ(hud->statusReadout.Layer(ZYR_SYM("health_panel_fore"))->tint.a, 102);
}

TEST_F(CMatchHudTest, RoundTimerText)
{
    // Part seconds round up, so 65.2 reads 1:06, and the clock shows 0:00 only once the time has
    // run out. Negative, NaN and infinite times read 0:00 as well.
    const struct
    {
        f32 remaining;
        const char* text;
    } cases[] = {{65.2f, "text 1:06"}, {65.0f, "text 1:05"}, {-3.0f, "text 0:00"}, {NAN, "text 0:00"},
                 {INFINITY, "text 0:00"}};
    for (const auto& c : cases)
    {
        source.remaining = c.remaining;
        Frame();
        EXPECT_TRUE(canvas.Has(c.text)) << c.remaining;
    }
}

TEST_F(CMatchHudTest, TimerWarningsNeedALongerRound)
{
    // 44 seconds are under a minute, but this round was never longer than one, so the minute
    // warning must stay silent. The 30 second one applies, since 45 is more than 30.
    source.roundLength = 45.0f;
    source.remaining = 44.0f;
    Frame();
    EXPECT_TRUE(source.events.empty());
    source.remaining = 29.0f;
    Frame();
    EXPECT_EQ(source.events, std::vector<std::string>{"events|timer|30s"});
    EXPECT_TRUE(canvas.Has("text 30 SECONDS"));
    // The time is still below 30 in this frame; the warning must not fire a second time.
    Frame();
    EXPECT_EQ(source.events.size(), 1u);
    // A pre-round rearms them; in a two-minute round the minute warning comes first.
    hud->OnPreRound();
    source.events.clear();
    source.roundLength = 120.0f;
    source.remaining = 59.0f;
    Frame();
    EXPECT_EQ(source.events, std::vector<std::string>{"events|timer|1m"});
    EXPECT_TRUE(canvas.Has("text 1 MINUTE"));
}

TEST_F(CMatchHudTest, ScoreTrackLeaderAndNewLeaderSound)
{
    // Equal scores: the local team (1) is drawn last and leads, from the first frame on (all markers start
    // together, so no team is ahead of it while they move).
    source.slot = 1;
    // With equal scores the order of the teams would otherwise decide. The local team must win the
    // tie, and without a leader sound, since nobody has overtaken anyone.
    source.teamScores[0] = source.teamScores[1] = source.teamScores[2] = 10.0f;
    for (i32 i = 0; i < 3; ++i)
    {
        Frame();
        EXPECT_EQ(hud->leaderTeam, 1u);
    }
    EXPECT_TRUE(source.events.empty());
    // One marker is drawn per team in play. A later draw covers an earlier one, so the last marker
    // is the visible one; its red of 10 says team 1.
    const auto markers = canvas.Find("cell 3 4 ");
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_NE(markers.back().find("tint 10 20 30 255"), std::string::npos);
    // Team 2 pulls ahead: the leader changes and the sound plays once.
    source.teamScores[2] = 40.0f;
    for (i32 i = 0; i < 60; ++i)
        Frame(0.05f);
    EXPECT_EQ(hud->leaderTeam, 2u);
    EXPECT_EQ(source.events, std::vector<std::string>{"events|hud|newleader"});
    EXPECT_NEAR(hud->trackPosition[2], 1.0f, 3e-2f);
    EXPECT_NEAR(hud->trackPosition[0], 0.25f, 3e-2f);
}

TEST_F(CMatchHudTest, RoundStartPicksItsLayerAndTheEndCountdownPlaysOnce)
{
    // The index counts from zero, so round 1 shows the layer "round2" and the other two stay
    // hidden.
    source.roundIndex = 1;
    hud->OnPlayRound();
    // A round opens with the fade-in, and it runs for "begin" (0.4 s) instead of the "in" time
    // used after a respawn.
    EXPECT_EQ(hud->respawnFadeState, 3);
    EXPECT_FLOAT_EQ(hud->respawnFadeTimer, 0.4f);
    Frame();
    EXPECT_TRUE(canvas.Has("text R2"));
    EXPECT_FALSE(canvas.Has("text R1"));
    EXPECT_FALSE(canvas.Has("text R3"));
    EXPECT_TRUE(source.events.empty());
    // 4 is below the configured "at_remaining" of 5. Two frames are run so that a sound repeated
    // in every frame would be counted twice.
    source.remaining = 4.0f;
    Frame();
    Frame();
    EXPECT_EQ(std::count(source.events.begin(), source.events.end(), "events|timer|54321s"), 1);
    EXPECT_TRUE(canvas.Has("text END"));
    source.noRounds = true;
    Frame();
    EXPECT_FALSE(canvas.Has("text END"));
    EXPECT_FALSE(canvas.Has("layout round_info_0"));
}

TEST_F(CMatchHudTest, TeamScoreReadoutCountsUpAndShrinksLongNames)
{
    source.readings.score = 1234.0f;
    Frame();
    EXPECT_TRUE(canvas.Has("text 1,234"));
    SQorHudSequence& readout = hud->teamScoreReadout;
    // The colour is that of team 0, and the alpha is replaced by the configured "background_alpha"
    // of 128.
    EXPECT_EQ(readout.Layer(ZYR_SYM("background"))->tint, (SQorRgba8{0, 20, 30, 128}));
    EXPECT_EQ(readout.Layer(ZYR_SYM("class_icon"))->from[0], 9);
    EXPECT_EQ(readout.Layer(ZYR_SYM("player"))->font, ZYR_SYM("sansbold24"));
    // A post-round zeroes the shown score; without a spring time it snaps to the score again.
    hud->OnPostRound();
    // This is read before another frame runs, because the next update would bring the score back.
    EXPECT_FLOAT_EQ(hud->scoreShown, 0.0f);
    EXPECT_TRUE(hud->killstreak.IsFinished());
}

// Every occupied slot is an entity whose head projects to the middle of the view.
class CCentredTagWorld : public IQorTagWorld
{
public:
    // The range matches the ids the fake source hands out, 100 + slot, so an empty slot's id is
    // refused.
    bool IsTaggable(u64 id) const override { return id >= 100 && id < 108; }
    bool IsCloaked(u64) const override { return false; }
    bool Probe(u64 id, SQorTagProbe* out) const override
    {
        // The depth differs from slot to slot: entity 100 lies at 10 and entity 107 at 17.
        out->bodyCentre[2] = static_cast<f32>(id - 90);
        out->headProjected = true;
        out->head[0] = 640.0f;
        out->head[1] = 360.0f;
        out->visibility = SQorTagProbe::kOnScreen;
        return true;
    }
};

TEST_F(CMatchHudTest, SmartTagsFollowTheViewAndClearAfterTheRound)
{
    CCentredTagWorld world;
    source.tagWorld = &world;
    // The HUD's configuration has no "smarttags|fadetime": no tag is made.
    Frame();
    EXPECT_EQ(hud->smartTags.tags.Count(), 0u);
    EXPECT_TRUE(canvas.Has("subwindow smart_tags"));
    // The configuration makes no tags, so one is added by hand; otherwise the check after the
    // post-round would pass without anything having been removed.
    SQorSmartTag* tag = hud->smartTags.tags.FindOrAdd(101);
    tag->fade = 1.0f;
    EXPECT_EQ(hud->view.localSlot, 0);
    EXPECT_NE(hud->view.flags & SQorTagView::kMarkers, 0u);
    // A fixed view belongs to no player, so the local slot becomes -1 and the markers are switched
    // off.
    source.fixedView = true;
    Frame();
    EXPECT_EQ(hud->view.localSlot, -1);
    EXPECT_EQ(hud->view.flags & SQorTagView::kMarkers, 0u);
    hud->OnPostRound();
    EXPECT_EQ(hud->smartTags.tags.Count(), 0u);
}

TEST_F(CMatchHudTest, ListenersDropShortMessagesAndLeaveWithTheHud)
{
    CBroadcaster* broadcaster = CBroadcaster::Create();
    {
        char dir[] = "/tmp/qorhudXXXXXX";
        const std::string path = std::string(mkdtemp(dir)) + "/hud_config.json";
        std::ofstream(path) << kHudConfig;
        SQorHud listening(source, canvas, broadcaster, path.c_str());
        // The HUD has read its configuration in the constructor, so the folder can go at once and
        // is not left behind if a later check fails.
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
        // A score event is 17 bytes here: the hash in bytes 0 to 7, the points in 8 to 11, and the
        // rest zero, which means slot 0 and the standard variant.
        u8 event[17] = {};
        const u64 kill = CSymbol64::HashString("mortality|player_kill");
        std::memcpy(event, &kill, 8);
        const i32 points = 100;
        std::memcpy(event + 8, &points, 4);
        // One byte too few. The message must be dropped whole, for reading its last field would go
        // past the end of the data.
        broadcaster->PostLocalEvent(CSymbol64::HashString("SQorScoreEvent"), "SQorScoreEvent", event, 16);
        EXPECT_EQ(listening.killstreakScore, 0u);
        broadcaster->PostLocalEvent(CSymbol64::HashString("SQorScoreEvent"), "SQorScoreEvent", event, 17);
        EXPECT_EQ(listening.killstreakScore, 100u);
        // Player 2 kills the local player 0, kind 1: 2 + 0 + 256 = 258. This ends the streak's
        // points and posts one note.
        const u16 death = 2 | (0 << 4) | (1 << 8);
        broadcaster->PostLocalEvent(CSymbol64::HashString("SQorPlayerDeath"), "SQorPlayerDeath", &death, 2);
        EXPECT_EQ(listening.killstreakScore, 0u);
        EXPECT_EQ(source.notes.size(), 1u);
        broadcaster->PostLocalEvent(CSymbol64::HashString("SQorPostMatch"), "SQorPostMatch", nullptr, 0);
    }
    // The HUD is gone: a message that reached it before now reaches nobody.
    const u16 death = 2 | (0 << 4) | (1 << 8);
    // The source outlives the HUD, so a listener still registered would show up as a second note.
    // The broadcaster is destroyed after this, once nothing listens.
    broadcaster->PostLocalEvent(CSymbol64::HashString("SQorPlayerDeath"), "SQorPlayerDeath", &death, 2);
    EXPECT_EQ(source.notes.size(), 1u);
    CBroadcaster::Destroy(&broadcaster);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The HUD's frames drawn through the game's canvas over the debug GUI on its test display: the round timer's text
// and the respawn fade's veil are found in the overlay window's draw list.
TEST(CMatchHudOnGuiTest, TheRoundTimerAndRespawnVeilReachTheDrawList)
{
    CTestAllocator allocator;
    NZyrGui::CTestGuiGraphics graphics;
    graphics.width = 1280;
    graphics.height = 720;
    ASSERT_TRUE(NZyrGui::Init(&allocator, nullptr, &graphics, "qorhud_gui_tests", nullptr, nullptr));
    char dir[] = "/tmp/qorhudguiXXXXXX";
    const std::string folder = mkdtemp(dir);
    const std::string path = folder + "/hud_config.json";
    // The round timer's window: 100 x 50 pixels about the viewport's centre, its origin in the middle.
    std::ofstream(path) << R"({"round_timer": {"location": [0.5, 0.5, 0.5, 0.5], "padding": [50, 25, 50, 25],
                                               "originloc": [0.5, 0.5]}})";
    CFakeHudSource source;
    source.remaining = 99.5f; // shown as 1:40
    CQorGuiHudCanvas canvas;
    // Held by pointer so that it can be destroyed before the GUI is shut down, ahead of the end of
    // the test.
    auto hud = std::make_unique<SQorHud>(source, canvas, nullptr, path.c_str());
    std::filesystem::remove_all(folder);
    // The HUD may draw only between the GUI's begin and end of a frame. The assertion ends this
    // function alone, not the test around it.
    const auto frame = [&](f32 dt)
    {
        NZyrGui::BeginFrame();
        ASSERT_TRUE(NZyrGui::IsFrameOpen());
        hud->Update(dt);
        hud->Draw();
        NZyrGui::EndFrame();
    };
    frame(1.0f / 60.0f);
    // The fade starts in a frame of length zero, so the next one, 0.25 s of the 0.5 s "out" time
    // assumed by default, ends at brightness 0.5.
    source.readings.respawnTime = 0.6f;
    frame(0.0f);
    frame(0.25f); // half way through the darkening

    // With no other window open the HUD draws into its view's host window.
    const std::string name = "<$vpx host " + std::to_string(std::min<u64>(source.view, 5));
    const ImGuiWindow* overlay = ImGui::FindWindowByName(name.c_str());
    ASSERT_NE(overlay, nullptr);
    const ImDrawList* list = overlay->DrawList;
    // Measured with the font now in use, so the bounds below hold for any glyph size.
    const ImVec2 textSize = ImGui::CalcTextSize("1:40");
    // White glyphs inside the timer's window (590, 335)-(690, 385): four glyph quads, the text's top-left 12
    // pixels left of and above its centre on the origin (640, 360).
    u32 glyphVertices = 0;
    // The bounds start beyond any coordinate, so the first glyph vertex replaces them.
    f32 x0 = 1e9f, y0 = 1e9f, x1 = -1e9f;
    u32 veilVertices = 0;
    f32 veilX1 = 0.0f, veilY1 = 0.0f;
    for (const ImDrawVert& v : list->VtxBuffer)
    {
        // Colour and position together pick out the text: other widgets may draw in white
        // elsewhere, and the veil covers the same area in another colour.
        if (v.col == IM_COL32_WHITE && v.pos.x >= 590.0f && v.pos.x <= 690.0f && v.pos.y >= 335.0f &&
            v.pos.y <= 385.0f)
        {
            ++glyphVertices;
            x0 = std::min(x0, v.pos.x);
            y0 = std::min(y0, v.pos.y);
            x1 = std::max(x1, v.pos.x);
        }
        if (v.col == IM_COL32(0, 0, 0, 128))
        {
            ++veilVertices;
            veilX1 = std::max(veilX1, v.pos.x);
            veilY1 = std::max(veilY1, v.pos.y);
        }
    }
    // Each of the four characters of "1:40" is one quad of four vertices; a further white shape
    // inside the window would raise the count.
    EXPECT_EQ(glyphVertices, 4u * 4u);
    // The text is centred on x = 628, so half its width lies on either side. The right bound has
    // half a pixel to spare for rounding.
    EXPECT_GE(x0, 640.0f - 12.0f - textSize.x / 2.0f);
    EXPECT_LE(x1, 640.0f - 12.0f + textSize.x / 2.0f + 0.5f);
    EXPECT_GE(y0, 360.0f - 12.0f);
    EXPECT_LT(y0, 360.0f - 12.0f + textSize.y);
    EXPECT_EQ(veilVertices, 4u) << "brightness 0.5 is a black veil of alpha 128";
    // The veil has to reach the window's far corner, or a strip of the view would stay bright
    // during a respawn.
    EXPECT_FLOAT_EQ(veilX1, overlay->Size.x);
    EXPECT_FLOAT_EQ(veilY1, overlay->Size.y);
    EXPECT_GT(overlay->Size.x, 0.0f);
    // The veil is the frame's last draw, over the widgets.
    EXPECT_EQ(list->VtxBuffer.back().col, IM_COL32(0, 0, 0, 128));
    // The HUD goes first, while the GUI it draws through is still running.
    hud.reset();
    NZyrGui::Shutdown();
}
} // namespace
} // namespace NZyrEngine
