// The lab's ring of forms: input while browsing and editing, the form count from the script, where forms stand
// and how the ring turns.
#include "game/qorvale/frontend/lab_stage.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Events and ended animations go into one log, so a test can check their order against each other
// and not only their number.
class CLabEvents final : public IQorLabEvents
{
public:
    void Post(const char* event, i64 formIndex) override
    {
        log.push_back(std::string(event) + " " + std::to_string(formIndex));
    }
    void EndAnimations(u64 formIndex) override { log.push_back("end " + std::to_string(formIndex)); }
    int Count(const std::string& entry) const
    {
        int n = 0;
        for (const std::string& e : log)
            n += e == entry ? 1 : 0;
        return n;
    }
    std::vector<std::string> log;
};

void ExpectNear(const CVector3& a, const CVector3& b, f32 tolerance = 1e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

class LabStageTest : public ::testing::Test
{
protected:
    // The numbers are chosen for easy sums: forms stand 3 units apart along the ring, and a move
    // has to wait 0.2 s, which is two of the default steps below.
    void SetUp() override
    {
        const char* text = R"({"cam_focus":[0,1,2],"distrib_dir":[0,0,2],"distrib_arclen":3.0,"cam_orient":0,
            "move_delay":0.2,"move_speed":100,"move_smooth":0.05,"away_distnear":1,"away_distfar":2,
            "away_smooth":0,"pollock":0.5,"polsmooth":0.1,"constraint_radius":0.3,"constraint_maxspeed":100,
            "constraint_smooth":0,"spawn_offset":[0,5,0]})";
        ASSERT_EQ(m_lab.ParseText(text, std::strlen(text)), 0);
        Sync(4);
    }

    // The count has to be set first, since SyncForms makes that many forms. Form i asks for entity
    // 100 + i, and 102 is reported as missing, which leaves form 2 without one.
    void Sync(u64 count)
    {
        m_ring.SetFormCount(count);
        m_ring.SyncForms(
            &m_lab, [](u64 i) { return 100 + i; }, [](u64 id) { return id != 102; });
    }

    // Returns whether the selection moved. The fixed true says that the selected form has its
    // body, without which no enter_front is posted.
    bool Step(const SQorLabInput& input, i64 purchaseState = 0, f32 dt = 0.1f)
    {
        return m_ring.HandleInput(input, &m_lab, purchaseState, dt, true, &m_events);
    }

    CJson m_lab;
    CQorLabRing m_ring;
    CLabEvents m_events;
};

TEST_F(LabStageTest, FormsComeFromTheScriptWithTheirSpawnPoints)
{
    ASSERT_EQ(m_ring.Forms().size(), 4u);
    EXPECT_EQ(m_ring.Forms()[1].entityId, 101u);
    EXPECT_EQ(m_ring.Forms()[2].entityId, ~0ull) << "an entity that does not exist leaves the form empty";
    // The focus (0, 1, 2) plus the spawn offset (0, 5, 0).
    ExpectNear(m_ring.Forms()[0].spawnPosition, {0.0f, 6.0f, 2.0f});
    ExpectNear(m_ring.GetFormGoal(&m_lab, 0), {0.0f, 6.0f, 2.0f});
    ExpectNear(m_ring.GetFormGoal(&m_lab, 4), {0.0f, 5.0f, 0.0f}); // past the forms: only the offset
}

TEST_F(LabStageTest, FormsStandAroundTheRingThroughTheFocus)
{
    // Four forms 3 units apart make a circumference of 12 and a radius of about 1.91. Form 0
    // stands on the focus and form 2 across the ring, at z = 2 - 3.82 = -1.82. Form 1 is a quarter
    // turn away.
    const f32 r = 4.0f * 3.0f / kTwoPi;
    ExpectNear(m_ring.GetFormPosition(&m_lab, 0), {0.0f, 1.0f, 2.0f});
    ExpectNear(m_ring.GetFormPosition(&m_lab, 2), {0.0f, 1.0f, 2.0f - 2.0f * r});
    f32 angle = 0.0f;
    m_ring.GetFormPosition(&m_lab, 1, &angle);
    EXPECT_NEAR(angle, kPi / 2.0f, 1e-4f);
    // With no arc length, or no forms at all, the radius is zero. Every position must then fall on
    // the focus, also for indices past the count, and a division by that zero must not leave NaN
    // or infinity in the coordinates.
    for (u64 count : {0ull, 3ull})
    {
        CJson flat;
        const char* text = R"({"cam_focus":[0,1,2],"distrib_arclen":0})";
        ASSERT_EQ(flat.ParseText(text, std::strlen(text)), 0);
        CQorLabRing ring;
        ring.SetFormCount(count);
        ring.SyncForms(
            &flat, [](u64 i) { return i; }, [](u64) { return true; });
        ring.UpdateForms(&flat, 0.1f);
        for (u64 i = 0; i < 3; ++i)
        {
            const CVector3 p = ring.GetFormPosition(&flat, i);
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.z));
            ExpectNear(p, {0.0f, 1.0f, 2.0f});
        }
    }
}

TEST_F(LabStageTest, TheRingTurnsTheSelectedFormToTheFront)
{
    SQorLabInput right;
    right.nextPressed = true;
    ASSERT_TRUE(Step(right));
    EXPECT_EQ(m_ring.GetSelected(), 1u);
    // 4 s in small steps, long against the smoothing time of 0.05 s, so the ring has come to rest.
    for (int i = 0; i < 200; ++i)
        m_ring.UpdateForms(&m_lab, 0.02f);
    ExpectNear(m_ring.GetFormPosition(&m_lab, 1), {0.0f, 1.0f, 2.0f});
    EXPECT_EQ(m_ring.GetConstraintRadius(), 0.0f) << "held just after a move";
    // An idle second outlasts the move delay, after which the constraint opens again to its 0.3.
    Step(SQorLabInput(), 0, 1.0f);
    m_ring.UpdateForms(&m_lab, 0.02f);
    EXPECT_NEAR(m_ring.GetConstraintRadius(), 0.3f, 1e-4f) << "open again at rest";
}

TEST_F(LabStageTest, MovesWaitTheirDelayAndPostTheirEvents)
{
    SQorLabInput left;
    left.formAxis = -1.0f;
    ASSERT_TRUE(Step(left));
    EXPECT_EQ(m_ring.GetSelected(), 3u) << "left of the first is the last";
    // The order matters as well as the content: the move and the ended animation carry the old
    // index 0, and enter_front comes last with the new index 3.
    EXPECT_EQ(m_events.log,
              (std::vector<std::string>{"events|lab|left 0", "end 0", "events|player|chooser|leave_front 3",
                                        "events|player|chooser|enter_front 3"}));
    EXPECT_FALSE(Step(left)) << "0.1 s since the last left move";
    SQorLabInput right;
    right.nextPressed = true;
    // The delay is kept per direction, so this passes at a moment when another left move is still
    // refused. From 3 the step right wraps round to 0.
    EXPECT_TRUE(Step(right)) << "a right move after a left one waits nothing";
    EXPECT_EQ(m_ring.GetSelected(), 0u);
}

TEST_F(LabStageTest, EditingStopsMovesAndAPurchaseHoldsGoBack)
{
    SQorLabInput edit;
    edit.editPressed = true;
    Step(edit);
    ASSERT_TRUE(m_ring.IsEditing());
    EXPECT_EQ(m_events.Count("events|lab|chosen -1"), 1);
    EXPECT_EQ(m_events.Count("events|player|chooser|select_form 0"), 1);
    EXPECT_FLOAT_EQ(m_ring.GetPoseLockBlend(), 1.0f);
    SQorLabInput right;
    right.nextPressed = true;
    // A step of 1 s rules out the move delay as the reason for the refusal; editing alone blocks
    // it.
    EXPECT_FALSE(Step(right, 0, 1.0f));
    EXPECT_EQ(m_ring.GetSelected(), 0u);
    SQorLabInput back;
    back.goBackPressed = true;
    // The second argument is the purchase state. The same press goes through two lines down with
    // state 0.
    Step(back, 1);
    EXPECT_TRUE(m_ring.IsEditing()) << "a purchase is in progress";
    Step(back, 0);
    EXPECT_FALSE(m_ring.IsEditing());
    EXPECT_EQ(m_events.Count("events|player|chooser|deselect_form 0"), 1);
}

TEST_F(LabStageTest, EnterFrontReachesTheSelectedFormEveryFrame)
{
    SQorLabInput idle;
    // Nothing is pressed and the selection doesn't change, yet each of the five frames has to post
    // the event.
    for (int i = 0; i < 5; ++i)
        Step(idle);
    EXPECT_EQ(m_events.Count("events|player|chooser|enter_front 0"), 5);
    m_events.log.clear();
    m_ring.HandleInput(idle, &m_lab, 0, 0.1f, false, &m_events);
    EXPECT_TRUE(m_events.log.empty()) << "not without the selected form's body";
}

TEST_F(LabStageTest, ANewFormCountSelectsTheFirstAndResetsTheRingOnTheNextSync)
{
    SQorLabInput right;
    right.nextPressed = true;
    Step(right);
    for (int i = 0; i < 20; ++i)
        m_ring.UpdateForms(&m_lab, 0.02f);
    // Makes sure that the ring really is turned; otherwise the check for a w of 1 at the end would
    // prove nothing.
    ASSERT_NE(m_ring.GetDisplayedRotation().w, 1.0f);
    m_ring.SetFormCount(6);
    // The selection and the list of forms are reset at once, while the new forms and the unturned
    // ring are checked after the next SyncForms.
    EXPECT_EQ(m_ring.GetSelected(), 0u);
    EXPECT_TRUE(m_ring.Forms().empty());
    m_ring.SyncForms(
        &m_lab, [](u64 i) { return i; }, [](u64) { return true; });
    EXPECT_EQ(m_ring.Forms().size(), 6u);
    EXPECT_FLOAT_EQ(m_ring.GetDisplayedRotation().w, 1.0f);
}

TEST(LabMouseTest, EditingRotatesOnlyRightOfTheShop)
{
    struct Case
    {
        bool editing;
        f32 x;
        bool want;
    };
    // On a screen 1280 wide the shop's edge lies between 610, which doesn't rotate, and 611, which
    // does. Outside editing even x = 0 rotates.
    const Case cases[] = {{false, 0.0f, true}, {true, 0.0f, false}, {true, 610.0f, false}, {true, 611.0f, true}};
    for (const Case& c : cases)
        EXPECT_EQ(LabMouseRotates(c.editing, c.x, 1280.0f), c.want) << c.editing << " " << c.x;
}
} // namespace
} // namespace NZyrEngine
