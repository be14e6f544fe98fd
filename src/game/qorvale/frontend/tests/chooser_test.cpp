// The chooser's smoothing, settings, camera, ring, selection input, lineup and screen values.
#include "game/qorvale/frontend/chooser_lineup.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "game/qorvale/frontend/chooser_screen.h"
#include "game/qorvale/frontend/chooser_selection.h"
#include "game/qorvale/frontend/chooser_slot_motion.h"
#include "game/qorvale/frontend/chooser_solver.h"
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/replay/replay_viewer_transport.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Drives the chooser's functions and small state objects with hand-worked numbers and checks what
// they return, write back or post. Where settings matter, a test builds a small JSON block, wraps
// it in a settings reader and sets a phase, because the phase decides whether a plain key or its
// "_show" twin is read. The ring needs its frame (axes, radius, centre) computed before it is
// turned or asked for positions, and the lineup and slot motion fixtures build on such a ring.
// Many settings use a smoothing time of 0, so that one step lands exactly on its target and the
// expected value can be written down.
constexpr f32 kTolerance = 1e-5f;

// A client configuration holding the given chooser settings under "chooser|default|".
std::unique_ptr<CJson> MakeConfig(const std::string& settingsObject)
{
    // The settings text is pasted in as a JSON value, so it has to be a complete object with its
    // own braces. A parse error is recorded as a test failure, but the configuration is still
    // returned and the test goes on.
    auto config = std::make_unique<CJson>();
    const std::string text = "{\"chooser\":{\"default\":" + settingsObject + "}}";
    EXPECT_EQ(config->ParseText(text.c_str(), text.size()), 0);
    return config;
}

// Compares component by component, so a failure names the axis that is off. The default tolerance
// is ten times wider than kTolerance, which leaves room for rounding in chained vector arithmetic.
void ExpectNear(const CVector3& a, const CVector3& b, f32 tolerance = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(ChooserSmoothingTest, StepsJumpsAndHolds)
{
    struct Case
    {
        f32 value, velocity, target, smoothTime, dt, wantValue, wantVelocity;
    };
    // The first row follows the exact critically damped solution with a rate of 2 / smoothTime =
    // 2. After 0.1 s the value is 1 - 1.2 * exp(-0.2) = 0.0175231 and the velocity is 0.4 *
    // exp(-0.2) = 0.3274923. The other rows pin the two limits: a smoothing time near zero of
    // either sign jumps to the target and clears the velocity, while a time step near zero leaves
    // both untouched.
    const Case cases[] = {
        {0.0f, 0.0f, 1.0f, 1.0f, 0.1f, 0.0175231f, 0.3274923f}, // one step of a unit spring
        {5.0f, 3.0f, 1.0f, 0.0f, 0.1f, 1.0f, 0.0f},             // no smoothing time: jump, stop
        {5.0f, 3.0f, 1.0f, 0x1p-22f, 0.1f, 1.0f, 0.0f},         // a vanishing smoothing time too
        {5.0f, 3.0f, 1.0f, -0x1p-22f, 0.1f, 1.0f, 0.0f},
        {5.0f, 3.0f, 1.0f, 1.0f, 0x1p-22f, 5.0f, 3.0f}, // no time: nothing moves
    };
    for (const Case& c : cases)
    {
        // The smoother updates value and velocity through pointers, so it works on copies and the
        // table stays constant.
        f32 x = c.value, v = c.velocity;
        SmoothCriticallyDamped(&x, &v, c.target, c.dt, c.smoothTime);
        EXPECT_NEAR(x, c.wantValue, kTolerance) << c.smoothTime << " " << c.dt;
        EXPECT_NEAR(v, c.wantVelocity, kTolerance) << c.smoothTime << " " << c.dt;
    }
}

TEST(ChooserSettingsTest, RampsIncludingAStep)
{
    // A ramp is stored as x0, y0, x1, y1. At x = 2 this one gives 10 + (2 - 1) / (3 - 1) * (20 -
    // 10) = 15, and outside 1 to 3 it holds the nearer end value.
    const f32 ramp[4] = {1.0f, 10.0f, 3.0f, 20.0f};
    // Both ends share x = 2, so the ramp has no width to divide by. It must act as a step: 10
    // below 2, and 20 from 2 itself onwards.
    const f32 step[4] = {2.0f, 10.0f, 2.0f, 20.0f};
    struct Case
    {
        const f32* ramp;
        f32 x, want;
    };
    const Case cases[] = {{ramp, 0.0f, 10.0f}, {ramp, 2.0f, 15.0f}, {ramp, 5.0f, 20.0f},
                          {step, 1.9f, 10.0f}, {step, 2.0f, 20.0f}, {step, 7.0f, 20.0f}};
    for (const Case& c : cases)
    {
        const f32 got = EvaluateRamp(c.ramp, c.x);
        // Catches a division by the step's zero width, which would give an infinity or a NaN.
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_FLOAT_EQ(got, c.want) << c.x;
    }
}

TEST(ChooserSettingsTest, ShowKeysByPhase)
{
    // The plain and "_show" values differ for each key read by phase, so a wrong lookup shows up
    // as a wrong number. The "preshow" group holds its own pair, reached through ReadPreshow.
    auto config = MakeConfig(R"({"cam_distance":1.0,"cam_distance_show":2.0,"cam_fov_sel":30,
                                 "cam_focus":[1,2,3],"cam_focus_show":[4,5,6],
                                 "preshow":{"interval":0.5,"interval_show":0.75}})");
    CQorChooserSettings settings(config.get(), "chooser|default|");
    struct Case
    {
        i32 phase;
        f32 distance, focus1, interval;
    };
    // Transition, preshow and round read the "_show" values. None, chooser and awards read the
    // plain ones, so awards goes back to the plain set although it is listed after the round.
    const Case cases[] = {{kChooserPhaseNone, 1, 2, 0.5f},        {kChooserPhaseChooser, 1, 2, 0.5f},
                          {kChooserPhaseTransition, 2, 5, 0.75f}, {kChooserPhasePreshow, 2, 5, 0.75f},
                          {kChooserPhaseRound, 2, 5, 0.75f},      {kChooserPhaseAwards, 1, 2, 0.5f}};
    for (const Case& c : cases)
    {
        // One settings object goes through the phases in turn, which also shows that a switch
        // takes effect on the next read and leaves nothing behind from the phase before.
        settings.SetPhase(c.phase);
        EXPECT_FLOAT_EQ(settings.Read("cam_distance"), c.distance) << c.phase;
        EXPECT_FLOAT_EQ(settings.ReadElement("cam_focus", 1), c.focus1) << c.phase;
        EXPECT_FLOAT_EQ(settings.ReadPreshow("interval"), c.interval) << c.phase;
        EXPECT_FLOAT_EQ(settings.Read("cam_fov_sel"), 30.0f) << "selected keys are always plain";
        // ReadPlain ignores the phase: it gives 1 even where Read gives the show value 2.
        EXPECT_FLOAT_EQ(settings.ReadPlain("cam_distance"), 1.0f);
    }
    // A reader without a configuration is allowed and yields 0 rather than failing.
    CQorChooserSettings none(nullptr, "chooser|default|");
    EXPECT_EQ(none.Read("cam_distance"), 0.0f);
}

TEST(ChooserCameraTest, LooksAlongYawAndPitchAndBlendsWhenChosen)
{
    // The wide and the "_sel" views differ in focus, distance, pitch and field of view but share
    // one yaw. With cam_smooth at 0 the blend between them completes in a single update.
    auto config = MakeConfig(R"({"cam_focus":[0,1,0],"cam_focus_sel":[0,2,0],"cam_distance":10,
                                 "cam_distance_sel":4,"cam_pitch":90,"cam_pitch_sel":0,"cam_orient":90,
                                 "cam_fov":60,"cam_fov_sel":30,"cam_smooth":0})");
    CQorChooserSettings settings(config.get(), "chooser|default|");
    settings.SetPhase(kChooserPhaseChooser);
    SQorChooserCamera camera;
    UpdateChooserCamera(&camera, settings, false, 0.016f);
    ExpectNear(camera.direction, {0.0f, -1.0f, 0.0f});
    // The camera stands back from the focus against its view direction: (0, 1, 0) - 10 * (0, -1,
    // 0) = (0, 11, 0). A positive pitch therefore looks down.
    ExpectNear(camera.position, {0.0f, 11.0f, 0.0f});
    // The setting is in degrees and the result in radians: 60 degrees is pi / 3.
    EXPECT_NEAR(camera.fieldOfView, kPi / 3.0f, kTolerance);
    UpdateChooserCamera(&camera, settings, true, 0.016f);
    EXPECT_FLOAT_EQ(camera.blend, 1.0f);
    // Yaw 90 degrees, no pitch: looking along +x.
    ExpectNear(camera.direction, {1.0f, 0.0f, 0.0f});
    // Same rule with the selected values: (0, 2, 0) - 4 * (1, 0, 0) = (-4, 2, 0).
    ExpectNear(camera.position, {-4.0f, 2.0f, 0.0f});
    // The quaternion turns (0, 0, 1) into the same direction.
    const f32* q = camera.orientation;
    // The vector part comes first and the scalar part is q[3]. The lines below rotate z by hand
    // with v + w * t + u x t, where t = 2 * (u x v). This holds only for a unit quaternion, so a
    // badly scaled one fails too.
    const CVector3 u = {q[0], q[1], q[2]};
    const CVector3 z = kUnitZ;
    const CVector3 t = 2.0f * Cross(u, z);
    ExpectNear(z + q[3] * t + Cross(u, t), camera.direction);
    settings.SetPhase(kChooserPhasePreshow);
    // The chosen flag is still passed as true, so it is the phase alone that brings the blend back
    // to 0.
    UpdateChooserCamera(&camera, settings, true, 0.016f);
    EXPECT_FLOAT_EQ(camera.blend, 0.0f) << "the preshow always shows the wide view";
}

// Gives the ring tests a configuration whose smoothing is off and whose speed limits are far out
// of reach, so one update finishes a turn and opens or closes the constraint. Tests that need slow
// motion build their own settings.
class ChooserRingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_config = MakeConfig(R"({"distrib_arclen":2.0,"cam_focus":[1,0,5],"move_speed":1000,"move_smooth":0,
                                  "constraint_maxspeed":1e9,"constraint_radius":0.5,"constraint_smooth":0,
                                  "move_delay":0.25,"away_distfar":3,"away_distnear":1})");
        m_settings = std::make_unique<CQorChooserSettings>(m_config.get(), "chooser|default|");
        m_settings->SetPhase(kChooserPhaseChooser);
    }

    // The settings are built on a raw pointer to this configuration. Members are destroyed in
    // reverse order, so declaring the configuration first keeps it alive for as long as the
    // settings.
    std::unique_ptr<CJson> m_config;
    std::unique_ptr<CQorChooserSettings> m_settings;
    SQorChooserRing m_ring;
};

TEST_F(ChooserRingTest, OneSlotStandsAtTheCentreOneRadiusBehindTheFocus)
{
    UpdateChooserRingFrame(&m_ring, {0.0f, 0.0f, 1.0f}, *m_settings, 1);
    // Looking along +z: axis 0 = z x up = (-1, 0, 0), axis 2 = axis 0 x up = (0, 0, -1).
    ExpectNear(m_ring.axes[0], {-1.0f, 0.0f, 0.0f});
    ExpectNear(m_ring.axes[2], {0.0f, 0.0f, -1.0f});
    // The circumference is the slot count times distrib_arclen, here 1 * 2, which gives a radius
    // of about 0.318.
    const f32 r = 2.0f / kTwoPi;
    EXPECT_NEAR(m_ring.radius, r, kTolerance);
    // A lone slot sits on the ring's centre rather than on its rim. The centre lies one radius
    // beyond the focus along the view direction, hence z = 5 + r.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 0, 1, 0.0f), {1.0f, 0.0f, 5.0f + r});
}

TEST_F(ChooserRingTest, SlotsStandAroundTheRingAndThePushedBackOnesStandFurther)
{
    UpdateChooserRingFrame(&m_ring, {0.0f, 0.0f, 1.0f}, *m_settings, 4);
    // Four slots 2 apart make a circumference of 8 and a radius of about 1.273.
    const f32 r = 8.0f / kTwoPi;
    // With the ring at angle 0, slot k stands at centre + r * (sin(a) * axis 0 + cos(a) * axis 2),
    // where a = 2 pi * k / 4. Axis 2 points at the viewer, so slot 0 lands exactly on the focus.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 0, 4, 0.0f), {1.0f, 0.0f, 5.0f});
    // A quarter turn leaves only the axis 0 part. That axis is -x here, so slot 1 lies at x = 1 -
    // r, level with the centre in depth.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 1, 4, 0.0f), {1.0f - r, 0.0f, 5.0f + r});
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 2, 4, 0.0f), {1.0f, 0.0f, 5.0f + 2.0f * r});
    // In front (c = 1) the near distance applies, behind (c = -1) the far one.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 0, 4, 1.0f), {1.0f, 0.0f, 6.0f});
    // The push is scaled by the blend: 0.5 * 3 = 1.5. It goes along the view direction and not
    // outwards from the centre, which is why the front slot above also moves from z = 5 to z = 6.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 2, 4, 0.5f), {1.0f, 0.0f, 5.0f + 2.0f * r + 1.5f});
    // An index beyond the slot count falls back to the centre instead of a point on the rim.
    ExpectNear(GetChooserRingPosition(m_ring, *m_settings, 9, 4, 0.0f), m_ring.centre);
}

TEST_F(ChooserRingTest, TurnsTheShortWayAndAtMostTheMoveSpeed)
{
    UpdateChooserRingFrame(&m_ring, {0.0f, 0.0f, 1.0f}, *m_settings, 4);
    // Slot 3 of 4 sits at 3/2 pi. The limit of 1000 is far above what a quarter turn needs in 0.1
    // s, so only the choice of direction is tested.
    UpdateChooserRing(&m_ring, *m_settings, 3, 4, false, 1.0f, 0.1f);
    EXPECT_NEAR(m_ring.angle, -kPi / 2.0f, kTolerance) << "3/2 pi ahead is -1/2 pi the other way";
    auto slow = MakeConfig(R"({"distrib_arclen":2.0,"move_speed":0.1,"move_smooth":0})");
    CQorChooserSettings settings(slow.get(), "chooser|default|");
    SQorChooserRing ring;
    UpdateChooserRingFrame(&ring, {0.0f, 0.0f, 1.0f}, settings, 4);
    UpdateChooserRing(&ring, settings, 1, 4, false, 1.0f, 0.5f);
    // move_speed is a speed along the rim, so it is divided by the radius to get an angle: 0.1 *
    // 0.5 / 1.273 is about 0.039 radians, well short of the quarter turn asked for.
    EXPECT_NEAR(ring.angle, 0.1f * 0.5f / ring.radius, kTolerance);
}

TEST_F(ChooserRingTest, NoSlotsOrNoArcKeepTheRingStillAtTheFocus)
{
    // Both texts lead to a radius of 0, one through the slot count and one through the arc length.
    // The speed limit divides by the radius, so the update has to leave the ring alone here.
    for (const char* settingsText : {R"({"distrib_arclen":2.0,"cam_focus":[1,0,5],"move_speed":1})",
                                     R"({"distrib_arclen":0,"cam_focus":[1,0,5],"move_speed":1})"})
    {
        auto config = MakeConfig(settingsText);
        CQorChooserSettings settings(config.get(), "chooser|default|");
        // Pairs the text with zero arc with 3 slots and the other text with none. The search
        // matches a prefix, so an arc length such as 0.5 would also be taken for the zero case.
        const u64 slots = std::string(settingsText).find("\"distrib_arclen\":0") != std::string::npos ? 3 : 0;
        SQorChooserRing ring;
        // Starting away from 0 lets the test tell a ring that held still from one that was reset.
        ring.angle = 0.25f;
        UpdateChooserRingFrame(&ring, {0.0f, 0.0f, 1.0f}, settings, slots);
        UpdateChooserRing(&ring, settings, 1, slots, false, 1.0f, 0.1f);
        EXPECT_EQ(ring.angle, 0.25f) << settingsText;
        EXPECT_EQ(ring.angularVelocity, 0.0f);
        // With no slots the three indices are out of range, and with no arc the rim shrinks to a
        // point. Either way the answer is the centre, which coincides with the focus at radius 0.
        for (u64 k = 0; k < 3; ++k)
            ExpectNear(GetChooserRingPosition(ring, settings, k, slots, 0.0f), {1.0f, 0.0f, 5.0f});
    }
}

TEST_F(ChooserRingTest, ConstraintOpensOnlyAtRest)
{
    struct Case
    {
        i32 phase;
        bool chosen;
        f32 minMoveTime;
        f32 want;
    };
    // While choosing, the constraint opens once the time since the last move reaches move_delay;
    // the limit itself counts, so 0.25 opens and 0.1 does not. A chosen form skips that wait. The
    // transition keeps it closed whatever the other inputs say, while awards lets it open.
    const Case cases[] = {{kChooserPhaseChooser, false, 0.1f, 0.0f}, // just moved
                          {kChooserPhaseChooser, false, 0.25f, 0.5f},
                          {kChooserPhaseChooser, true, 0.0f, 0.5f},
                          {kChooserPhaseTransition, true, 9.0f, 0.0f},
                          {kChooserPhaseAwards, true, 9.0f, 0.5f}};
    for (const Case& c : cases)
    {
        SQorChooserRing ring;
        m_settings->SetPhase(c.phase);
        UpdateChooserRingFrame(&ring, {0.0f, 0.0f, 1.0f}, *m_settings, 4);
        // The selected slot is 0 and the ring starts at angle 0, so it does not turn and its speed
        // cannot be what closes the constraint.
        UpdateChooserRing(&ring, *m_settings, 0, 4, c.chosen, c.minMoveTime, 0.1f);
        EXPECT_FLOAT_EQ(ring.constraintRadius, c.want) << c.phase << " " << c.chosen << " " << c.minMoveTime;
    }
    // A smoothing time above 0 leaves the ring with speed after one step, and the low
    // constraint_maxspeed makes that speed count as fast.
    auto fast = MakeConfig(R"({"distrib_arclen":2.0,"move_speed":1000,"move_smooth":0.5,
                               "constraint_maxspeed":0.01,"constraint_radius":0.5})");
    CQorChooserSettings settings(fast.get(), "chooser|default|");
    SQorChooserRing ring;
    // Starts open, so that the closing is visible. The update below passes a chosen form and a
    // long rest, which would otherwise keep the constraint open.
    ring.constraintRadius = 0.5f;
    UpdateChooserRingFrame(&ring, {0.0f, 0.0f, 1.0f}, settings, 4);
    UpdateChooserRing(&ring, settings, 2, 4, true, 9.0f, 0.1f);
    EXPECT_GT(std::fabs(ring.angularVelocity), 0.01f);
    EXPECT_FLOAT_EQ(ring.constraintRadius, 0.0f) << "a fast-turning ring holds its forms";
}

// Records the selection's events in order.
class CEventLog final : public IQorChooserEvents
{
public:
    void Post(const char* event, EQorChooserEventSource source) override
    {
        // The source is folded into the text, so comparing the strings checks the name, the order
        // and who the event was posted for at once.
        events.push_back(std::string(event) + (source == EQorChooserEventSource::kSlot ? " (slot)" : ""));
    }
    void StopFormMotion() override { events.push_back("stop"); }
    std::vector<std::string> events;
};

TEST(ChooserSelectionTest, ChoosesThenReadiesAndGoesBackInReverse)
{
    CQorChooserSelection selection;
    // The getters at the end of this test show the first two arguments to be the match slot and
    // the team. The fourth is the starting form index and the last is the number of form slots it
    // must stay below.
    selection.Init(3, 1, 1, 0, 0, 4);
    CEventLog log;
    SQorChooserInput chosen;
    chosen.chosenPressed = true;
    SQorChooserInput back;
    back.goBackPressed = true;
    struct Step
    {
        const SQorChooserInput* input;
        bool chosen, ready;
        std::vector<std::string> events;
    };
    // The steps are one running sequence, so each row depends on the state left by the row before.
    // A change posts the screen's event first and the slot's event second. Pressing on when
    // already ready, or back when nothing is chosen, changes nothing and posts nothing.
    const Step steps[] = {
        {&chosen, true, false, {"events|chooser|chosen", "events|player|chooser|select_form (slot)"}},
        {&chosen, true, true, {"events|chooser|ready", "events|player|chooser|select_class (slot)"}},
        {&chosen, true, true, {}},
        {&back, true, false, {"events|chooser|unready", "events|player|chooser|deselect_class (slot)"}},
        {&back, false, false, {"events|chooser|unchosen", "events|player|chooser|deselect_form (slot)"}},
        {&back, false, false, {}},
    };
    for (const Step& step : steps)
    {
        // Cleared before each step so that an event from an earlier step cannot satisfy a later
        // row.
        log.events.clear();
        selection.Handle(*step.input, kChooserPhaseChooser, 0.016f, 4, 3, 0.2f, &log);
        EXPECT_EQ(selection.IsChosen(), step.chosen);
        EXPECT_EQ(selection.IsReady(), step.ready);
        EXPECT_EQ(log.events, step.events);
    }
    EXPECT_EQ(selection.GetMatchSlot(), 3u);
    EXPECT_EQ(selection.GetTeam(), 1u);
}

TEST(ChooserSelectionTest, MovesWaitTheirDelayPerDirection)
{
    CQorChooserSelection selection;
    selection.Init(0, 0, 1, 0, 0, 4);
    CEventLog log;
    SQorChooserInput right;
    right.nextPressed = true;
    SQorChooserInput left;
    // A negative axis counts as a move to the left, just as the button would.
    left.formAxis = -0.5f;
    SQorChooserInput idle;
    // The first move goes through after only 0.1 s although the delay is 0.3 s, so a fresh
    // selection starts with no wait pending.
    EXPECT_TRUE(selection.Handle(right, kChooserPhaseChooser, 0.1f, 4, 0, 0.3f, &log));
    EXPECT_EQ(selection.GetFormIndex(), 1u);
    // The form's motion is stopped before the move is announced, and leaving the front is posted
    // for the slot last.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"stop", "events|chooser|right", "events|player|chooser|leave_front (slot)"}));
    EXPECT_FALSE(selection.Handle(right, kChooserPhaseChooser, 0.1f, 4, 0, 0.3f, &log)) << "0.1 s since";
    // A call without input still advances the waiting time, so by the next call 0.3 s have passed
    // since the right move.
    EXPECT_FALSE(selection.Handle(idle, kChooserPhaseChooser, 0.1f, 4, 0, 0.3f, &log));
    EXPECT_FALSE(selection.Handle(right, kChooserPhaseChooser, 0.1f, 4, 0, 0.3f, &log)) << "0.3 s is not more";
    EXPECT_TRUE(selection.Handle(left, kChooserPhaseChooser, 0.0f, 4, 0, 0.3f, &log))
        << "a left move after a right one waits nothing";
    EXPECT_EQ(selection.GetFormIndex(), 0u);
    // Exactly 0.3 s have passed since the last right move, which was refused above as not more
    // than the delay. It is accepted now because the left move in between lifted the wait.
    EXPECT_TRUE(selection.Handle(right, kChooserPhaseChooser, 0.0f, 4, 0, 0.3f, &log));
    EXPECT_TRUE(selection.Handle(left, kChooserPhaseChooser, 0.0f, 4, 0, 0.3f, &log));
    // This repeats the same direction, so it needs the 0.5 s step to get past the delay. Going
    // left from index 0 of 4 gives 3.
    EXPECT_TRUE(selection.Handle(left, kChooserPhaseChooser, 0.5f, 4, 0, 0.3f, &log));
    EXPECT_EQ(selection.GetFormIndex(), 3u) << "wraps around";
    SQorChooserInput both;
    both.nextPressed = true;
    both.previousPressed = true;
    // Starts from index 3, so a move to the right wraps to 0, while a move to the left would have
    // given 2.
    EXPECT_TRUE(selection.Handle(both, kChooserPhaseChooser, 0.5f, 4, 0, 0.3f, &log));
    EXPECT_EQ(selection.GetFormIndex(), 0u) << "right wins";
}

TEST(ChooserSelectionTest, ChosenMovesTurnClassCardsAndReadyIgnoresMoves)
{
    CQorChooserSelection selection;
    selection.Init(0, 0, 1, 2, 0, 4);
    CEventLog log;
    SQorChooserInput choose;
    choose.chosenPressed = true;
    SQorChooserInput left;
    left.previousPressed = true;
    selection.Handle(choose, kChooserPhaseChooser, 0.1f, 4, 3, 0.0f, &log);
    log.events.clear();
    // Once a form is chosen, the same input turns the class cards: left from card 0 of 3 wraps to
    // 2 and the form index stays at 2. Unlike a form move, it posts one event and does not stop
    // the form's motion.
    EXPECT_TRUE(selection.Handle(left, kChooserPhaseChooser, 0.1f, 4, 3, 0.0f, &log));
    EXPECT_EQ(selection.GetClassIndex(), 2u);
    EXPECT_EQ(selection.GetFormIndex(), 2u);
    EXPECT_EQ(log.events, (std::vector<std::string>{"events|chooser|leftclass"}));
    // With a count of 0 there is no card to wrap to, so the move has to be refused before any
    // index is computed.
    EXPECT_FALSE(selection.Handle(left, kChooserPhaseChooser, 0.1f, 4, 0, 0.0f, &log)) << "no class cards";
    selection.Handle(choose, kChooserPhaseChooser, 0.1f, 4, 3, 0.0f, &log);
    ASSERT_TRUE(selection.IsReady());
    // Ten seconds rule out the move delay as the reason for the refusal, which leaves the ready
    // state.
    EXPECT_FALSE(selection.Handle(left, kChooserPhaseChooser, 10.0f, 4, 3, 0.0f, &log));
    EXPECT_EQ(selection.GetClassIndex(), 2u);
}

TEST(ChooserSelectionTest, PhasesDecideWhatInputDoes)
{
    CEventLog log;
    SQorChooserInput everything;
    everything.chosenPressed = true;
    everything.nextPressed = true;
    // Entering any of these phases with an undecided selection marks it chosen and ready, so later
    // code can rely on a settled form. The pressed inputs are ignored and the starting form 1 is
    // kept.
    for (i32 phase : {kChooserPhaseTransition, kChooserPhasePreshow, kChooserPhaseRound})
    {
        CQorChooserSelection selection;
        selection.Init(0, 0, 1, 1, 0, 4);
        EXPECT_FALSE(selection.Handle(everything, phase, 0.1f, 4, 3, 0.0f, &log));
        EXPECT_TRUE(selection.IsChosen() && selection.IsReady()) << phase;
        EXPECT_EQ(selection.GetFormIndex(), 1u);
    }
    for (i32 phase : {kChooserPhaseNone, kChooserPhaseAwards})
    {
        CQorChooserSelection selection;
        selection.Init(0, 0, 1, 0, 0, 1);
        EXPECT_FALSE(selection.Handle(everything, phase, 0.1f, 1, 3, 0.0f, &log));
        EXPECT_FALSE(selection.IsChosen()) << phase;
    }
    // The log is shared by both loops, so it shows that the forced choice in the phases above is
    // made silently, without the events a button press would post.
    EXPECT_TRUE(log.events.empty());
    CQorChooserSelection outside;
    // The third argument is 2 here, and that is what makes the selection report split screen.
    outside.Init(0, 0, 2, 7, 0, 4);
    EXPECT_EQ(outside.GetFormIndex(), 0u) << "an index outside the slots uses 0";
    EXPECT_TRUE(outside.IsSplitScreen());
}

TEST(ChooserSelectionTest, TryOutActionsFireOnTheirRisingEdge)
{
    CQorChooserSelection selection;
    selection.Init(0, 0, 1, 0, 0, 1);
    // The return value holds the actions that are down now and were not down in the previous call,
    // so a held button fires once.
    EXPECT_EQ(selection.UpdateHeld(true, false, false, false, true), kChooserGrabHeld | kChooserJumpHeld);
    EXPECT_EQ(selection.UpdateHeld(true, true, false, false, false), kChooserShieldHeld);
    // Jump was released in the previous call, so it fires again, while shield has stayed down and
    // does not.
    EXPECT_EQ(selection.UpdateHeld(false, true, false, false, true), kChooserJumpHeld);
    // The flags keep the current state rather than the edges: shield is still in them although it
    // did not fire. The mask leaves out any other bits stored there.
    EXPECT_EQ(selection.GetFlags() & (kChooserGrabHeld | kChooserShieldHeld | kChooserJumpHeld),
              kChooserShieldHeld | kChooserJumpHeld);
}

TEST(ChooserSelectionTest, MouseSensitivityScalesBetweenTheLimits)
{
    CJson config;
    const char* text = R"({"input":{"chooser":{"mouse_sensitivity_min":[1.0,10.0],
                                               "mouse_sensitivity_max":[3.0,30.0]}}})";
    ASSERT_EQ(config.ParseText(text, std::strlen(text)), 0);
    f32 out[2];
    // Each axis is interpolated on its own: 1 + 0.5 * (3 - 1) = 2 and 10 + 0.5 * (30 - 10) = 20.
    ComputeChooserMouseSensitivity(&config, 0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    EXPECT_FLOAT_EQ(out[1], 20.0f);
    ComputeChooserMouseSensitivity(&config, 0.0f, out);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
}

class ChooserLineupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The four distance and shift ramps have equal end values, so they are constant and the
        // expected layout does not depend on how the row widths feed into them. The three
        // separations differ, so that using the wrong one moves a target.
        m_config = MakeConfig(R"({"cam_focus":[0,0,0],"distrib_arclen":1,
            "preshow":{"interval_show":0.5,"turndelay_show":0.25,"polstrength_show":0.8,"polspring_show":0.1,
                       "friendspawn_show":[1,0,0],"enemyspawn_show":[-1,0,0],
                       "separate_show":2.0,"separate_foes_show":3.0,"separate_teams_show":5.0,
                       "frienddist_show":[0,1,10,1],"enemydist_show":[0,4,10,4],
                       "friendshift_show":[0,0.5,10,0.5],"enemyshift_show":[0,0.25,10,0.25]}})");
        m_settings = std::make_unique<CQorChooserSettings>(m_config.get(), "chooser|default|");
        // The keys exist only in their "_show" form, so the phase has to be one that reads them.
        m_settings->SetPhase(kChooserPhaseTransition);
        UpdateChooserRingFrame(&m_ring, {0.0f, 0.0f, 1.0f}, *m_settings, 1);
    }

    std::unique_ptr<CJson> m_config;
    std::unique_ptr<CQorChooserSettings> m_settings;
    SQorChooserRing m_ring;
};

TEST_F(ChooserLineupTest, LaterFoesWaitLonger)
{
    CQorChooserLineup lineup(0, 0);
    SQorChooserSlot own;
    // The own slot brings its entity over into the record, but its spin is dropped, so a form that
    // was being turned enters the lineup at rest.
    own.entityId = 42;
    own.spin = {1.0f, 2.0f, 3.0f};
    lineup.Add(0, 0, nullptr, &own, *m_settings, m_ring);
    for (i32 slot = 1; slot <= 3; ++slot)
        lineup.Add(slot, 1, nullptr, nullptr, *m_settings, m_ring);
    const auto& records = lineup.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].entityId, 42u) << "the own entry keeps its form";
    ExpectNear(records[0].spin, {0.0f, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(records[0].poseTarget, 0.8f);
    for (u64 k = 1; k <= 3; ++k)
    {
        // The k-th foe waits k intervals, here 0.5, 1.0 and 1.5 s, and its turn delay grows the
        // same way, so the foes come in one after another.
        EXPECT_FLOAT_EQ(records[k].interval, 0.5f * static_cast<f32>(k)) << k;
        EXPECT_FLOAT_EQ(records[k].turnDelay, 0.25f * static_cast<f32>(k)) << k;
        // Entries added without a slot have no entity yet, and an id with all bits set marks that.
        EXPECT_EQ(records[k].entityId, ~0ull);
        // The spawn setting (-1, 0, 0) is read in the ring's axes, so its first component runs
        // along axis 0 and not along the world's x.
        ExpectNear(records[k].position, -1.0f * m_ring.axes[0]);
    }
    EXPECT_EQ(lineup.GetFoeCount(), 3u);
}

TEST_F(ChooserLineupTest, FriendsAddToEveryFriendsWait)
{
    CQorChooserLineup lineup(0, 0);
    lineup.Add(0, 0, nullptr, nullptr, *m_settings, m_ring);
    lineup.Add(1, 0, nullptr, nullptr, *m_settings, m_ring);
    lineup.Add(2, 0, nullptr, nullptr, *m_settings, m_ring);
    const auto& records = lineup.Records();
    EXPECT_FLOAT_EQ(records[0].interval, 0.5f) << "the chooser's own entry does not wait for friends";
    // Friends run the other way round from foes: slot 1 was added before slot 2 and ends up
    // waiting one interval longer, 1.5 s against 1.0 s.
    EXPECT_FLOAT_EQ(records[1].interval, 1.5f);
    EXPECT_FLOAT_EQ(records[2].interval, 1.0f);
    // Until Layout is called, a record's target is its side's spawn point.
    ExpectNear(records[1].target, m_ring.axes[0]);
}

TEST_F(ChooserLineupTest, OneTeamStandsInARowAlongAxisZero)
{
    CQorChooserLineup lineup(1, 0);
    for (i32 slot = 0; slot < 3; ++slot)
        lineup.Add(slot, 0, nullptr, nullptr, *m_settings, m_ring);
    lineup.Layout(*m_settings, m_ring);
    const auto& records = lineup.Records();
    // Records 1 and 2 before sorting: the own one adds to the foes' width, the other 2 to the friends'.
    const f32 friendWidth = 2.0f;
    // The row starts half the friends' width plus the shift of 0.5 along negative axis 0, and the
    // friends' depth of 1 behind. With axis 0 at -x and axis 2 at -z this is (1.5, 0, 1). The next
    // two stand 2 apart, at x = -0.5 and x = -2.5.
    const CVector3 first = -(friendWidth / 2.0f + 0.5f) * m_ring.axes[0] - 1.0f * m_ring.axes[2];
    ExpectNear(records[0].target, first);
    ExpectNear(records[1].target, first + 2.0f * m_ring.axes[0]);
    ExpectNear(records[2].target, first + 4.0f * m_ring.axes[0]);
}

TEST_F(ChooserLineupTest, TeamsSortOwnFirstAndFoesStartTheirOwnRow)
{
    CQorChooserLineup lineup(0, 0);
    lineup.Add(0, 0, nullptr, nullptr, *m_settings, m_ring);
    lineup.Add(1, 1, nullptr, nullptr, *m_settings, m_ring);
    lineup.Add(2, 0, nullptr, nullptr, *m_settings, m_ring);
    lineup.Add(3, 1, nullptr, nullptr, *m_settings, m_ring);
    // Layout reorders the records as well as placing them, so from here on an entry is identified
    // by its match slot and not by the order it was added in.
    lineup.Layout(*m_settings, m_ring);
    const auto& records = lineup.Records();
    // Own team first with the longer wait first, then the foes with the shorter wait first.
    EXPECT_EQ(records[0].matchSlot, 2);
    EXPECT_EQ(records[1].matchSlot, 0);
    EXPECT_EQ(records[2].matchSlot, 1);
    EXPECT_EQ(records[3].matchSlot, 3);
    // The first foe starts the foes' row at -(enemy shift + foe width / 2) along axis 0, enemy depth back.
    // Foe width: -3 + 3 (slot 1) + 3 (slot 3) = 3; groups 4 (teams 0,1,0,1) = n, so no team gap.
    const CVector3 foeRow = -(0.25f + 1.5f) * m_ring.axes[0] - 4.0f * m_ring.axes[2];
    // In world coordinates this is (1.75, 0, 4), and the second foe stands 3 further along axis 0,
    // at x = -1.25.
    ExpectNear(records[2].target, foeRow);
    ExpectNear(records[3].target, foeRow + 3.0f * m_ring.axes[0]);
    ExpectNear(records[1].target, records[0].target + 2.0f * m_ring.axes[0]);
    CQorChooserLineup empty(0, 0);
    // Laying out an empty lineup must be harmless, with no first record to start a row from.
    empty.Layout(*m_settings, m_ring);
    EXPECT_TRUE(empty.Records().empty());
}

TEST(ChooserScreenTest, CountdownTintRoundTextAndTagAlpha)
{
    struct Case
    {
        f32 total, remaining;
        u32 tint;
        u64 seconds;
    };
    // The alpha is the elapsed share of the total: (1 - 2.5 / 10) * 255 = 191.25, cut to 191 =
    // 0xBF, while 2.5 s shows as 2. The remaining time is first limited to 0 through total, so 25
    // acts like 10 and -3 like 0. A total of 0 gives no alpha and 0 seconds instead of a division
    // by zero.
    const Case cases[] = {{10.0f, 2.5f, 0xBFFFFFFFu, 2},  {10.0f, 10.0f, 0x00FFFFFFu, 10},
                          {10.0f, 0.0f, 0xFFFFFFFFu, 0},  {10.0f, 25.0f, 0x00FFFFFFu, 10},
                          {10.0f, -3.0f, 0xFFFFFFFFu, 0}, {0.0f, 5.0f, 0x00FFFFFFu, 0}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(ChooserCountdownTint(c.total, c.remaining), c.tint) << c.total << " " << c.remaining;
        EXPECT_EQ(ChooserCountdownSeconds(c.total, c.remaining), c.seconds) << c.total << " " << c.remaining;
    }
    // The round index counts from 0 and the text from 1.
    EXPECT_EQ(ChooserRoundText(1, 3), "ROUND 2 OF 3");
    EXPECT_EQ(ChooserTagAlpha(0), 0u);
    EXPECT_EQ(ChooserTagAlpha(128), 128u);
    EXPECT_EQ(ChooserTagAlpha(255), 255u);
}

TEST(ChooserScreenTest, WritesTheGroupOnlyInTheChooserPhase)
{
    CQorScreenValues screens;
    screens.Make("chooser");
    CJson& text = screens.Make("text_data");
    // Entry 1 is left out on purpose: its description must come out as empty text below, while
    // entries 0 and 2 are shown.
    ASSERT_EQ(text.SetString("forms|brute[0]", "BRUTE"), 0);
    ASSERT_EQ(text.SetString("forms|brute[2]", "Hits hard"), 0);
    CJson form;
    const char* formText = R"({"form_name":"brute","form_icon_lg":[3,4]})";
    ASSERT_EQ(form.ParseText(formText, std::strlen(formText)), 0);
    SQorChooserScreenState state;
    // The viewport picks the group that is written, so the results are looked up under
    // "groups[1]".
    state.viewport = 1;
    state.selectedForm = 2;
    state.chosen = true;
    state.teamColor = 0x11223344u;
    state.formConfig = &form;
    SQorChooserCountdown countdown{10.0f, 2.5f, 1, 3};
    for (i32 phase : {kChooserPhaseTransition, kChooserPhasePreshow, kChooserPhaseAwards})
    {
        EXPECT_FALSE(WriteChooserScreen(&screens, phase, state, countdown));
        // A refusal must leave the screen's values empty, not partly filled.
        EXPECT_EQ(screens.Find("chooser")->GetCount(""), 0u) << phase;
    }
    // Stops the test on failure, because the lookups below mean nothing unless the group was
    // written.
    ASSERT_TRUE(WriteChooserScreen(&screens, kChooserPhaseChooser, state, countdown));
    const char* g = "io|groups[1]|data";
    // The fallbacks of -1 here and "?" below differ from the expected results, so a missing key
    // fails instead of passing by accident. The boolean checks pass the opposite of the expected
    // value for the same reason.
    const auto get = [&](const char* key) { return screens.GetInt("chooser", (std::string(g) + key).c_str(), -1); };
    const auto str = [&](const char* key)
    { return std::string(screens.GetString("chooser", (std::string(g) + key).c_str(), "?")); };
    EXPECT_EQ(get("|state"), 1);
    EXPECT_EQ(get("|selected"), 2);
    EXPECT_FALSE(screens.GetBool("chooser", "io|groups[1]|data|choose_it|active", true));
    EXPECT_EQ(get("|form_iconseq_0|tint"), 0x11223344);
    EXPECT_EQ(get("|form_iconseq_2|from[1]"), 4);
    EXPECT_EQ(str("|form_nameseq_2|text"), "BRUTE");
    EXPECT_EQ(str("|descriptionseq_1|text"), "");
    EXPECT_EQ(str("|descriptionseq_2|text"), "Hits hard");
    EXPECT_TRUE(screens.GetBool("chooser", "io|groups[1]|data|imreadyseq_1|disabled", false));
    EXPECT_EQ(get("|countdowntime"), 2);
    EXPECT_EQ(str("|countdownseq_1|text"), "2");
    EXPECT_EQ(get("|countdownseq_1|tint"), 0xBFFFFFFF);
    EXPECT_EQ(str("|countdownseq_2|text"), "ROUND 2 OF 3");
    // The texts are required: without them the writer refuses even in the chooser phase.
    screens.Remove("text_data");
    EXPECT_FALSE(WriteChooserScreen(&screens, kChooserPhaseChooser, state, countdown));
}
TEST(ChooserSolverTest, PullsFormsBackToTheirConstraintCircle)
{
    struct Case
    {
        // The centre is where the form stands and the slot is where it belongs. The correction
        // points from the centre towards the slot and is just long enough to bring the form back
        // to the edge of the circle.
        CVector3 centre, slot;
        f32 radius;
        bool animating;
        CVector3 correction;
        bool apply, endAnimations;
    };
    // For the animating rows r is 2, so a pull may wait up to a length of 1. At a distance of 2.5
    // the pull is 0.5 and is only reported, with apply false. At a distance of 4 it is 2, so it is
    // applied and the animations end.
    const Case cases[] = {
        // 5 away horizontally with r = 1: pulled by 4/5 of the offset, the height ignored.
        {{0.0f, 7.0f, 0.0f}, {3.0f, -2.0f, 4.0f}, 1.0f, false, {2.4f, 0.0f, 3.2f}, true, false},
        {{1.0f, 0.0f, 1.0f}, {1.5f, 9.0f, 1.0f}, 1.0f, false, {0.0f, 0.0f, 0.0f}, true, false}, // inside r
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 2.0f}, 0.0f, false, {0.0f, 0.0f, 2.0f}, true, false}, // held on the slot
        {{0.0f, 0.0f, 0.0f}, {0.00005f, 0.0f, 0.0f}, 0.0f, false, {0.0f, 0.0f, 0.0f}, true, false},
        // Animating: a pull of at most r / 2 waits, a larger one ends the animations.
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 2.5f}, 2.0f, true, {0.0f, 0.0f, 0.5f}, false, false},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 4.0f}, 2.0f, true, {0.0f, 0.0f, 2.0f}, true, true},
    };
    for (const Case& c : cases)
    {
        const SQorChooserPull pull = ComputeChooserPull(c.centre, c.slot, c.radius, c.animating);
        ExpectNear(pull.correction, c.correction);
        EXPECT_EQ(pull.apply, c.apply) << c.slot.z;
        EXPECT_EQ(pull.endAnimations, c.endAnimations) << c.slot.z;
    }
}

TEST(ChooserSolverTest, SolvesEveryChooserOnceAndNothingWithoutPlayers)
{
    // Atomic, because the solver may run the callbacks on several threads.
    std::atomic<u32> calls{0};
    EXPECT_EQ(RunChooserSolver(nullptr, 0, [&calls](u32) { calls.fetch_add(1); }), 0u);
    EXPECT_EQ(calls.load(), 0u);
    // One counter for each index, so an index that is skipped or solved twice shows up even when
    // the total is right.
    std::atomic<u32> seen[4] = {};
    RunChooserSolver(nullptr, 4, [&seen](u32 i) { seen[i].fetch_add(1); });
    for (const auto& count : seen)
        EXPECT_EQ(count.load(), 1u);
}
TEST(ChooserFacingTest, FacesTheCamera)
{
    // The quaternion turns +z into the direction from the first point to the second, here (4, 0,
    // 0), or +x once normalised.
    const CVector4 q = ChooserFacingToward({1.0f, 0.0f, 1.0f}, {5.0f, 0.0f, 1.0f});
    CVector3 forward;
    QuatRotateVector(&forward, kUnitZ, q);
    ExpectNear(forward, {1.0f, 0.0f, 0.0f});
    // Checks that the turn is about the vertical axis alone and does not roll the form.
    CVector3 up;
    QuatRotateVector(&up, kUnitY, q);
    ExpectNear(up, {0.0f, 1.0f, 0.0f});
    // Two equal points leave a zero vector that cannot be normalised, so the result is the
    // identity rotation.
    const CVector4 same = ChooserFacingToward({1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f});
    EXPECT_EQ(same.w, 1.0f) << "no direction: no turn";
}

// Sets up a ring of four slots and the context that StepChooserSlot reads. Smoothing and spin time
// are 0, so a single step reaches each target.
class ChooserSlotMotionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_config = MakeConfig(R"({"distrib_arclen":4.0,"cam_focus":[0,0,0],"away_smooth":0,"away_distfar":2,
                                  "away_distnear":2,"spin_time":0,
                                  "preshow":{"smooth":0,"turnprox":0.5}})");
        m_settings = std::make_unique<CQorChooserSettings>(m_config.get(), "chooser|default|");
        m_settings->SetPhase(kChooserPhaseChooser);
        UpdateChooserRingFrame(&m_ring, {0.0f, 0.0f, 1.0f}, *m_settings, 4);
        // The context holds plain pointers to the fixture's settings and ring, so a later phase
        // change on the settings is seen by the next step without refilling it.
        m_context.settings = m_settings.get();
        m_context.ring = &m_ring;
        m_context.slotCount = 4;
        m_context.cameraPosition = {0.0f, 0.0f, -10.0f};
    }

    std::unique_ptr<CJson> m_config;
    std::unique_ptr<CQorChooserSettings> m_settings;
    SQorChooserRing m_ring;
    SQorSlotContext m_context;
};

TEST_F(ChooserSlotMotionTest, FormSlotsStandOnTheRingAndStepBackWhenAnotherIsChosen)
{
    SQorChooserSlot slot;
    slot.index = 1;
    slot.spin = {0.0f, 3.0f, 0.0f};
    // Slot 0 is chosen and the slot under test is 1, so it is one of those that step back.
    m_context.selected = 0;
    m_context.chosen = true;
    const SQorSlotMotion motion = StepChooserSlot(&slot, m_context, {0.0f, 0.0f, 0.0f}, 0.1f);
    EXPECT_FALSE(motion.waiting);
    EXPECT_FLOAT_EQ(slot.awayBlend, 1.0f);
    ExpectNear(slot.position, GetChooserRingPosition(m_ring, *m_settings, 1, 4, 1.0f));
    // The step reports the spin the slot came in with and then lets it decay. With a spin_time of
    // 0 nothing is left afterwards, so this motion still carries the 3 while the slot's own value
    // is 0.
    ExpectNear(motion.angularVelocity, {0.0f, 3.0f, 0.0f});
    ExpectNear(slot.spin, {0.0f, 0.0f, 0.0f});
}

TEST_F(ChooserSlotMotionTest, LineupEntriesWaitMoveThenTurnAndGetTheirTag)
{
    m_settings->SetPhase(kChooserPhasePreshow);
    SQorChooserSlot entry;
    // An index with all bits set marks a lineup entry, which moves to its own target instead of a
    // place on the ring.
    entry.index = ~0u;
    entry.matchSlot = 2;
    // With steps of 0.1 s, the first ends at 0.1 and still waits, and the second reaches 0.2 and
    // moves. The turn delay begins only then, so the turn comes in the third step.
    entry.interval = 0.15f;
    entry.turnDelay = 0.15f;
    entry.poseTarget = 0.8f;
    entry.target = {3.0f, 0.0f, 0.0f};
    EXPECT_TRUE(StepChooserSlot(&entry, m_context, {0.0f, 0.0f, 0.0f}, 0.1f).waiting);
    ExpectNear(entry.position, {0.0f, 0.0f, 0.0f});
    SQorSlotMotion motion = StepChooserSlot(&entry, m_context, {0.0f, 0.0f, 0.0f}, 0.1f);
    EXPECT_FALSE(motion.waiting);
    ExpectNear(entry.position, {3.0f, 0.0f, 0.0f}); // a smoothing time of 0 jumps
    EXPECT_FALSE(motion.turnedToCamera);
    EXPECT_FALSE(IsLineupEntryTagged(entry));
    // The pose stays at 0 while the entry has moved but not yet turned; it rises in the same step
    // as the turn.
    EXPECT_EQ(entry.poseStrength, 0.0f);
    motion = StepChooserSlot(&entry, m_context, {0.0f, 0.0f, 0.0f}, 0.1f);
    EXPECT_TRUE(motion.turnedToCamera);
    EXPECT_TRUE(IsLineupEntryTagged(entry));
    EXPECT_FLOAT_EQ(entry.poseStrength, 0.8f);
    motion = StepChooserSlot(&entry, m_context, {0.0f, 0.0f, 0.0f}, 0.1f);
    EXPECT_FALSE(motion.turnedToCamera) << "the turn is posted once";
    // A turned entry is still left untagged if its match slot is 8, while slot 2 was accepted
    // above.
    entry.matchSlot = 8;
    EXPECT_FALSE(IsLineupEntryTagged(entry));
}
} // namespace
} // namespace NZyrEngine
