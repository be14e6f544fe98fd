// A whole chooser over a recording stage: loading, choosing, moving, the transition, the lineup, the screen, the
// solver's pulls and the awards stage.
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/smart_tags.h"
#include "game/qorvale/frontend/chooser.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A stage whose forms stand where the test puts them; every request is recorded.
class CStage final : public IQorChooserHost
{
public:
    i32 GetPhase() override { return phase; }
    bool HasChooserScreen() override { return true; }
    u64 GetClassCards() override { return 3; }
    // The map of forms stands in for physics: loading, spawning, pulling and removing change it,
    // and this lookup reads it back. A known form is reported in contact; for an unknown id the
    // outputs are left untouched.
    bool FindForm(u64 id, CVector3* centre, bool* inContact) override
    {
        const auto found = forms.find(id);
        if (found == forms.end())
            return false;
        *centre = found->second;
        *inContact = true;
        return true;
    }
    // Motions are counted but not applied, so a form stays where it was put until a pull or the
    // test itself moves it.
    void ApplySlotMotion(u64, const SQorSlotMotion&) override { ++motions; }
    void PostFormEvent(u64 id, const char* event, const CJson*) override
    {
        log.push_back(std::string(event) + " @" + std::to_string(id));
    }
    void RemoveEntityTree(u64 id) override
    {
        forms.erase(id);
        log.push_back("remove @" + std::to_string(id));
    }
    // Lineup forms draw from the same counter as LoadSlot. With three slots loaded as 100 to 102,
    // the first spawned lineup form is 103.
    u64 NextEntityId() override { return nextId++; }
    void SpawnLineupForm(SQorChooserSlot* entry) override { forms[entry->entityId] = entry->position; }
    bool IsFormAnimating(u64) override { return false; }
    void TranslateForm(u64 id, const CVector3& c, bool) override
    {
        forms[id] = forms[id] + c;
        log.push_back("pull @" + std::to_string(id));
    }
    // The action is logged as its number, and only a jump adds its speed, cut to a whole number:
    // "try 3 @101 up 7".
    void TryOut(u64 id, EQorTryOut action, const CJson*, const CVector3&, f32 jumpSpeed) override
    {
        log.push_back("try " + std::to_string(static_cast<int>(action)) + " @" + std::to_string(id) +
                      (action == EQorTryOut::kJump ? " up " + std::to_string(static_cast<int>(jumpSpeed)) : ""));
    }
    bool CanJump(u64) override { return canJump; }
    void EndBlock(u64) override { ++blockEnds; }
    void RotateForm(u64 id, const CVector4&) override { log.push_back("rotate @" + std::to_string(id)); }
    void Post(const char* event, EQorChooserEventSource) override { log.push_back(event); }
    void StopFormMotion() override { log.push_back("stop"); }
    // The yield comes before any field is set, so a suspended slot has no entity or configuration.
    // The slot points at the stage's own formConfig, so the stage must outlive the chooser.
    void LoadSlot(SQorChooserSlot* slot, u64 loadout) override
    {
        CFiber::Yield(true);
        slot->entityId = nextId++;
        slot->config = &formConfig;
        forms[slot->entityId] = {0.0f, 0.0f, 0.0f};
        loadouts.push_back(loadout);
    }
    void PostEnterFront(const SQorChooserSlot& slot) override
    {
        log.push_back("enter_front @" + std::to_string(slot.entityId));
    }
    void PlaySound(const char* event) override { log.push_back(event); }
    void SendFormScriptEvent(u64 id, CSymbol64 event) override
    {
        log.push_back("script " + std::to_string(event.Value()) + " @" + std::to_string(id));
    }

    // Matches a whole entry anywhere in the log, so it says nothing about order or how often the
    // entry occurs.
    bool Logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    i32 phase = kChooserPhaseChooser;
    bool canJump = false;
    int blockEnds = 0;
    u64 nextId = 100;
    int motions = 0;
    std::map<u64, CVector3> forms;
    std::vector<u64> loadouts;
    std::vector<std::string> log;
    CJson formConfig;
};

class ChooserObjectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* text = R"({"chooser":{"arena":{"cam_focus":[0,0,0],"cam_distance":6,"distrib_arclen":2,
            "move_delay":0.1,"spin_speed":90,"spin_time":1000,"jump_speed":7,"rotate_mag_threshold":0.1,"rotate_speed":45,"move_speed":50,"move_smooth":0,"constraint_radius":0.5,"constraint_smooth":0,
            "constraint_maxspeed":1000,"polstrength":0.9,"pollock":1,"polsmooth":0.2,
            "preshow":{"interval_show":0.5,"separate_show":1.5,"turndelay_show":0.3,"turnprox":0.1}}},
            "input":{"chooser":{"mouse_sensitivity_min":[0,0],"mouse_sensitivity_max":[2,4]}}})";
        ASSERT_EQ(m_config.ParseText(text, std::strlen(text)), 0);
        const char* form = R"({"form_name":"brute","form_icon_lg":[1,2]})";
        ASSERT_EQ(m_stage.formConfig.ParseText(form, std::strlen(form)), 0);
        m_setup.config = &m_config;
        m_setup.stage = "arena";
        m_setup.matchSlot = 2;
        m_setup.team = 1;
        m_setup.loadoutCount = 3;
        m_setup.formIndex = 1;
        m_setup.sensitivity = 0.5f;
        // Load() only runs updates, so the fall has to be started by the setup itself.
        m_setup.fallNow = true;
    }

    // Each of the three slots yields once, so 20 idle frames (0.32 s) are enough to finish the
    // load. A failed ASSERT ends this helper but not the test that called it.
    void Load(CQorChooser* chooser)
    {
        for (int i = 0; i < 20; ++i)
            chooser->Update(SQorChooserInput(), 0.016f);
        ASSERT_NE(chooser->GetSelection().GetFlags() & kChooserSlotsLoaded, 0u);
    }

    CJson m_config;
    CStage m_stage;
    SQorChooserSetup m_setup;
};

TEST_F(ChooserObjectTest, LoadsChoosesReadiesAndMoves)
{
    CQorChooser chooser(&m_stage, m_setup);
    // Sensitivity 0.5 lies halfway between the configured minimum [0, 0] and maximum [2, 4], which
    // gives 1 and 2.
    EXPECT_FLOAT_EQ(chooser.GetMouseSensitivity()[0], 1.0f);
    EXPECT_FLOAT_EQ(chooser.GetMouseSensitivity()[1], 2.0f);
    Load(&chooser);
    EXPECT_EQ(m_stage.loadouts, (std::vector<u64>{0, 1, 2}));
    // Slots 0, 1 and 2 received ids 100, 101 and 102, so form index 1 is entity 101.
    EXPECT_TRUE(m_stage.Logged("enter_front @101"));
    SQorChooserInput right;
    right.nextPressed = true;
    // The step of 0.2 s is longer than the configured move_delay of 0.1 s. The selection moves
    // from 1 to 2, and this time enter_front arrives as an event on the form, not through
    // PostEnterFront as it does after a load.
    chooser.Update(right, 0.2f);
    EXPECT_EQ(chooser.GetSelection().GetFormIndex(), 2u);
    EXPECT_TRUE(m_stage.Logged("events|player|chooser|enter_front @102"));
    SQorChooserInput choose;
    choose.chosenPressed = true;
    chooser.Update(choose, 0.016f);
    EXPECT_TRUE(chooser.GetSelection().IsChosen());
    EXPECT_TRUE(m_stage.Logged("events|chooser|chosen"));
    // The delay starts at 1 and the same update already takes its own 0.016 s off.
    EXPECT_FLOAT_EQ(chooser.GetSelectedSlot()->turnDelay, 1.0f - 0.016f) << "the pose lock is armed";
    // The same input is passed again without a release: chosenPressed counts as a new press in
    // each update. The first press chooses, the second makes ready.
    chooser.Update(choose, 0.016f);
    EXPECT_TRUE(chooser.GetSelection().IsReady());
    EXPECT_GT(m_stage.motions, 0);
}

TEST_F(ChooserObjectTest, TransitionLineupAndScreen)
{
    CQorChooser chooser(&m_stage, m_setup);
    Load(&chooser);
    CQorScreenValues screens;
    screens.Make("chooser");
    screens.Make("text_data");
    EXPECT_TRUE(chooser.UpdateUi(&screens, {10.0f, 4.0f, 0, 2}, 0xFF0000FFu));
    EXPECT_EQ(screens.GetInt("chooser", "io|groups[0]|data|selected", -1), 1);
    m_stage.phase = kChooserPhaseTransition;
    chooser.ArmPoseLock();
    // Only the selected form survives the lock: slot 1 is entity 101, so 100 and 102 are removed
    // from the stage.
    chooser.LockForms();
    EXPECT_TRUE(m_stage.Logged("remove @100"));
    EXPECT_TRUE(m_stage.Logged("remove @102"));
    EXPECT_FALSE(m_stage.Logged("remove @101"));
    EXPECT_TRUE(m_stage.Logged("events|player|chooser|forms_locked @101"));
    EXPECT_FALSE(chooser.UpdateUi(&screens, {10.0f, 4.0f, 0, 2}, 0)) << "only in the chooser phase";
    // In the transition phase an update without any press still leaves the selection both chosen
    // and ready.
    chooser.Update(SQorChooserInput(), 0.016f);
    EXPECT_TRUE(chooser.GetSelection().IsChosen() && chooser.GetSelection().IsReady());
    // Match slot 2 and team 1 are those of the setup, so this entry is the player's own; slot 5 on
    // team 0 is the foe.
    chooser.AddLineupEntry(2, 1, nullptr);
    chooser.AddLineupEntry(5, 0, nullptr);
    chooser.LayoutLineup();
    const auto& lineup = chooser.GetLineup().Records();
    ASSERT_EQ(lineup.size(), 2u);
    EXPECT_EQ(lineup[0].entityId, 101u) << "the own entry keeps the chosen form";
    EXPECT_EQ(lineup[1].entityId, 103u) << "the foe's form is spawned";
    // The second entry's interval equals interval_show of the preshow settings.
    EXPECT_FLOAT_EQ(lineup[1].interval, 0.5f);
}

TEST_F(ChooserObjectTest, LineupTagsNameOnlyTheEntriesThatTurnedAndMarkASplitScreen)
{
    for (u32 locals : {1u, 2u})
    {
        SCOPED_TRACE(locals);
        // The previous pass left the stage in the preshow phase, so it is set back before a new
        // chooser is made. The stage also keeps its id counter between passes, which is why the
        // ids below are compared with the lineup's records and not with fixed numbers.
        m_stage.phase = kChooserPhaseChooser;
        m_setup.localPlayers = locals;
        CQorChooser chooser(&m_stage, m_setup);
        Load(&chooser);
        m_stage.phase = kChooserPhaseTransition;
        chooser.LockForms();
        chooser.AddLineupEntry(2, 1, nullptr);
        chooser.AddLineupEntry(5, 0, nullptr);
        chooser.LayoutLineup();
        m_stage.phase = kChooserPhasePreshow;
        CJson icon;
        const char* iconText = R"({"form_icon_lg": [3, 2]})";
        ASSERT_EQ(icon.ParseText(iconText, std::strlen(iconText)), kOk);
        // Names, teams and configurations are indexed by match slot. Slot 2 is deliberately given
        // no configuration, to show the icon's fallback.
        SQorLineupTagPlayers players;
        players.names[2] = "Own";
        players.names[5] = "Foe";
        players.teams[2] = 1;
        players.teams[5] = 0;
        players.configs[5] = &icon;
        SQorTagView view;
        // One target per match slot; ~0 marks a slot without a tag.
        u64 targets[8];
        chooser.PrepareLineupTags(players, 0.016f, &view, targets);
        EXPECT_EQ((view.flags & kQorTagViewSplitScreen) != 0, locals > 1) << "bit 3 with more than one local player";
        EXPECT_EQ(view.flags & ~kQorTagViewSplitScreen, SQorTagView{}.flags) << "the other flags stay";
        EXPECT_FLOAT_EQ(view.frameTime, 0.016f);
        // Bound by reference on purpose: the loop below calls Update and then reads the turn state
        // of these same records.
        const auto& lineup = chooser.GetLineup().Records();
        ASSERT_EQ(lineup.size(), 2u);
        const SQorChooserSlot& foe = lineup[1];
        ASSERT_EQ(foe.matchSlot, 5);
        ASSERT_GT(foe.turnDelay, 0.0f) << "the foe waits its turn";
        EXPECT_EQ(targets[5], ~0ull) << "no tag before the entry's turn delay ends";
        EXPECT_STREQ(view.players[5].name, "");
        // Once every entry has turned, each is tagged with its player.
        for (int frame = 0; frame < 600 && !(IsLineupEntryTagged(lineup[0]) && IsLineupEntryTagged(lineup[1]));
             ++frame)
            chooser.Update(SQorChooserInput(), 0.016f);
        // The loop above gives up after 600 frames, about 9.6 s of chooser time, so a turn that
        // never ends fails here and does not hang.
        ASSERT_TRUE(IsLineupEntryTagged(lineup[1]));
        chooser.PrepareLineupTags(players, 0.016f, &view, targets);
        EXPECT_EQ(targets[5], lineup[1].entityId);
        EXPECT_EQ(targets[2], lineup[0].entityId);
        EXPECT_STREQ(view.players[5].name, "Foe");
        EXPECT_EQ(view.players[5].team, 0);
        // The pair [3, 2] of form_icon_lg becomes cell 3 + 16 * 2 = 35.
        EXPECT_EQ(view.players[5].iconCell, 3 + 16 * 2);
        EXPECT_EQ(view.players[2].iconCell, 255) << "without a valid configuration";
        // The top byte is masked off on both sides, so only the lower three bytes of the colour
        // have to agree.
        EXPECT_EQ(view.players[5].colour & 0x00FFFFFFu, static_cast<u32>(GetAllianceColour(0)) & 0x00FFFFFFu);
        for (u64 slot : {0u, 1u, 3u, 4u, 6u, 7u})
            EXPECT_EQ(targets[slot], ~0ull) << slot;
        // The view's camera is the chooser's: its forward axis is unit length.
        const f32* f = view.forwardAxis;
        EXPECT_NEAR(f[0] * f[0] + f[1] * f[1] + f[2] * f[2], 1.0f, 1e-4f);
    }
}

TEST_F(ChooserObjectTest, TheSolverPullsStrayFormsBack)
{
    CQorChooser chooser(&m_stage, m_setup);
    Load(&chooser);
    // The ring's constraint radius has to settle at 0.5 first, since the distance checked at the
    // end depends on it.
    for (int i = 0; i < 30; ++i)
        chooser.Update(SQorChooserInput(), 0.016f);
    ASSERT_NEAR(chooser.GetRing().constraintRadius, 0.5f, 1e-4f);
    const SQorChooserSlot& slot = chooser.GetSlots()[0];
    // Puts the form 3 units off its slot along x, well outside the radius of 0.5. Clearing the log
    // afterwards means that a pull found later comes from the job.
    m_stage.forms[slot.entityId] = slot.position + CVector3{3.0f, 0.0f, 0.0f};
    m_stage.log.clear();
    // The stage's custom-shape step runs the solver job over its choosers.
    CQorChooserEnv env(nullptr, 0, "arena");
    env.RunCustomShapeJob(nullptr);
    EXPECT_FALSE(m_stage.Logged("pull @100")) << "no choosers, no work";
    // The null entry shows that the job skips an empty place in the list and still reaches the
    // chooser after it.
    env.SetChoosers({nullptr, &chooser});
    env.RunCustomShapeJob(nullptr);
    EXPECT_TRUE(m_stage.Logged("pull @100"));
    // The pull stops at the circle and not at the slot's centre: of the 3 units, 2.5 are taken
    // back in a single job, with constraint_smooth at 0 and constraint_maxspeed at 1000.
    EXPECT_NEAR(Length(m_stage.forms[slot.entityId] - slot.position), 0.5f, 1e-4f);
}

TEST_F(ChooserObjectTest, TryOutActionsFireOnTheirEdgesAndJumpWaitsForTheGround)
{
    CQorChooser chooser(&m_stage, m_setup);
    Load(&chooser);
    m_stage.log.clear();
    SQorChooserInput input;
    input.grab = true;
    input.jump = true;
    // Both buttons stay held over two updates. The grab must fire on the first only, and the jump
    // on neither while canJump is false.
    chooser.Update(input, 0.016f);
    chooser.Update(input, 0.016f);
    EXPECT_EQ(std::count(m_stage.log.begin(), m_stage.log.end(), "try 0 @101"), 1) << "once per press";
    EXPECT_FALSE(m_stage.Logged("events|chooser|jump")) << "not while the form may not jump";
    EXPECT_GT(m_stage.blockEnds, 0) << "shield not held";
    m_stage.canJump = true;
    // Jump is released for one frame so that the next update brings a fresh press; a press held
    // since before canJump turned true is not what is tested here.
    input.jump = false;
    chooser.Update(input, 0.016f);
    input.jump = true;
    chooser.Update(input, 0.016f);
    // Action 3 is the jump, as only a jump is logged with a speed, and 7 is the configured
    // jump_speed.
    EXPECT_TRUE(m_stage.Logged("try 3 @101 up 7"));
    input.charge = true;
    chooser.Update(input, 0.016f);
    EXPECT_TRUE(m_stage.Logged("events|chooser|charge"));
    // The charge spins the form about minus the ring's first axis at "spin_speed" (90 degrees per second).
    const CVector3 spin = chooser.GetSelectedSlot()->spin;
    // The spin vector's length is in radians per second: 90 degrees per second is pi / 2, about
    // 1.571.
    EXPECT_NEAR(Length(spin), kPi / 2.0f, 0.05f);
    EXPECT_FALSE(m_stage.Logged("rotate @101"));
    // A push of 0.5 exceeds rotate_mag_threshold (0.1). Charge is still held, so the rotation
    // works alongside it.
    input.rotateGamepadH = 0.5f;
    chooser.Update(input, 0.016f);
    EXPECT_TRUE(m_stage.Logged("rotate @101"));
}

TEST(FormRotationTest, TurnsAboveTheThresholdByTheSpeedInTheView)
{
    CVector4 q;
    const CVector4 identity = {0.0f, 0.0f, 0.0f, 1.0f};
    // The length is sqrt(0.06^2 + 0.08^2) = 0.1, equal to the threshold: it has to be exceeded,
    // not just reached. The quaternion is not read after a refusal.
    EXPECT_FALSE(ComputeFormRotation(0.06f, 0.08f, 0.1f, 90.0f, 1.0f, identity, &q)) << "|(h, v)| = 0.1";
    ASSERT_TRUE(ComputeFormRotation(1.0f, 0.0f, 0.1f, 90.0f, 1.0f, identity, &q));
    // 90 degrees about the vertical.
    EXPECT_NEAR(q.y, std::sqrt(0.5f), 1e-5f);
    // 90 degrees per second for 1 s is a quarter turn; a quaternion holds the half angle, so y and
    // w are sin 45 and cos 45 degrees, both sqrt(0.5).
    EXPECT_NEAR(q.w, std::sqrt(0.5f), 1e-5f);
    // A view turned half round about y turns the horizontal push about -x instead of x.
    const CVector4 behind = {0.0f, 1.0f, 0.0f, 0.0f};
    ASSERT_TRUE(ComputeFormRotation(0.0f, 1.0f, 0.1f, 90.0f, 1.0f, behind, &q));
    EXPECT_NEAR(q.x, -std::sqrt(0.5f), 1e-5f);
}

TEST_F(ChooserObjectTest, TheAwardsStageShowsTheSelectedFormThenIndexZero)
{
    // The phase must be set before the chooser is made, as the constructor already posts the
    // awards' begin event and lays out the single slot.
    m_stage.phase = kChooserPhaseAwards;
    m_setup.formIndex = 2;
    CQorChooser chooser(&m_stage, m_setup);
    EXPECT_TRUE(m_stage.Logged("events|platform|awards|begin"));
    Load(&chooser);
    EXPECT_EQ(m_stage.loadouts, (std::vector<u64>{2}));
    EXPECT_EQ(chooser.GetSlots().size(), 1u);
    // Loadout 2 is what the slot shows, but the selection counts slots, and the only one has index
    // 0.
    EXPECT_EQ(chooser.GetSelection().GetFormIndex(), 0u);
    SQorChooserInput choose;
    choose.chosenPressed = true;
    chooser.Update(choose, 0.016f);
    EXPECT_FALSE(chooser.GetSelection().IsChosen()) << "no selection on the awards stage";

    // The awards' effects go to the shown form's scripts; the empty symbol goes nowhere.
    m_stage.log.clear();
    chooser.SendFormEvent(CSymbol64(77));
    chooser.SendFormEvent(CSymbol64());
    EXPECT_EQ(m_stage.log, (std::vector<std::string>{"script 77 @" + std::to_string(chooser.GetSlots()[0].entityId)}));
}
} // namespace
} // namespace NZyrEngine
