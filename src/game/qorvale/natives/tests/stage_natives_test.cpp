// The lab's and the credits' natives in the entity namespace, with and without a lab or credits.
#include "game/qorvale/frontend/lab_session.h"
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/frontend/stage_flow.h"
#include "game/qorvale/natives/tests/native_test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
// Runs the entity namespace's natives from script text and checks their effects from C++. The
// fixture installs the natives for each test. A test then makes a camera pose or lab session
// active, runs a script, and reads the outcome from the script's global table or from the
// session's ring. The same natives are first run with nothing active, when script values must stay
// as they were. The quiet host lets a session exist without a scene: its queries answer true and
// its actions do nothing except note posted events.
class CQuietLabHost final : public IQorLabHost
{
public:
    bool IsFaderWaiting() override { return true; }
    void FadeIn() override {}
    void FadeOut() override {}
    void PostSound(const char*) override {}
    void StopMenuReplay() override {}
    void QueueScript() override {}
    void ApplyLevelSettings() override {}
    void StepScene(f32) override {}
    void SyncScene(f32) override {}
    void Post(const char* event, i64) override { posted.push_back(event); }
    void EndAnimations(u64) override {}
    bool IsEntityAlive(u64) override { return true; }
    bool HasRootBody(u64) override { return true; }
    std::vector<std::string> posted;
};

class StageNativesTest : public ::testing::Test
{
protected:
    void SetUp() override { m_natives.Install(); }
    void TearDown() override
    {
        // The session and the pose that tests make active are locals of the test body, so both
        // pointers are reset here and cannot reach the next test.
        SetActiveLabSession(nullptr);
        SetCreditsCameraPose(nullptr);
        m_natives.Uninstall();
    }
    CNativeTestHost m_natives;
};

TEST_F(StageNativesTest, CreditsCameraFillsItsTableOnlyWhileThereAreCredits)
{
    m_natives.Run("::t <- {keep = 1}; entity.credits_camera(::t);");
    CSquirrelScript* g = m_natives.Global();
    EXPECT_EQ(g->GetSize("global|t"), 1u) << "no credits: the table is left alone";
    const f32 position[3] = {1.0f, 2.0f, 3.0f};
    const f32 q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // The identity quaternion leaves the axes unturned, so r, u and f come out as x, y and z, with
    // a 1 at r[0], u[1] and f[2].
    const SQorCreditsCameraPose pose = MakeCreditsCameraPose(position, q);
    SetCreditsCameraPose(&pose);
    m_natives.Run("::t <- {}; entity.credits_camera(::t);");
    EXPECT_FLOAT_EQ(g->GetFloat("global|t|p[1]", 0.0f, true), 2.0f);
    EXPECT_FLOAT_EQ(g->GetFloat("global|t|r[0]", 0.0f, true), 1.0f);
    EXPECT_FLOAT_EQ(g->GetFloat("global|t|u[1]", 0.0f, true), 1.0f);
    EXPECT_FLOAT_EQ(g->GetFloat("global|t|f[2]", 0.0f, true), 1.0f);
}

TEST_F(StageNativesTest, LabNativesReachTheActiveLab)
{
    m_natives.Run("entity.lab_setformcount(3); entity.lab_startediting();"); // no lab: nothing happens
    CQorScreenValues screens;
    screens.Make("lab");
    CQuietLabHost host;
    CQorLabSession lab(&screens, &host, nullptr, nullptr, nullptr);
    SetActiveLabSession(&lab);
    m_natives.Run("entity.lab_setformcount(3);");
    EXPECT_EQ(lab.Ring().GetRequestedCount(), 3u);
    m_natives.Run("entity.lab_startediting();");
    EXPECT_TRUE(lab.Ring().IsEditing());
    // A negative count from the script becomes 0; carried over unchanged into an unsigned 32-bit
    // count, -2 would be 4294967294.
    m_natives.Run("entity.lab_setformcount(-2);");
    EXPECT_EQ(lab.Ring().GetRequestedCount(), 0u);
}
TEST_F(StageNativesTest, LabFormGoalIsTheRingPlacePlusTheScriptsSpawnOffset)
{
    m_natives.Run("::g <- [7.0, 7.0, 7.0]; entity.lab_formgoal(::g, 0);");
    CSquirrelScript* g = m_natives.Global();
    EXPECT_FLOAT_EQ(g->GetFloat("global|g[0]", 0.0f, true), 7.0f) << "no lab: nothing written";

    CQorScreenValues screens;
    screens.Make("lab");
    // Four forms on a ring of radius 1 (arc length pi/2 each) through the focus (1, 2, 3) along +z.
    const char* text = R"({"cam_focus": [1.0, 2.0, 3.0], "distrib_arclen": 1.5707963})";
    ASSERT_EQ(screens.Find("lab")->ParseText(text, std::strlen(text)), kOk);
    CQuietLabHost host;
    CQorLabSession lab(&screens, &host, nullptr, nullptr, nullptr);
    SetActiveLabSession(&lab);
    // The count sets the ring's size: 4 forms times pi/2 is a circumference of 2 pi, hence radius
    // 1. It can be set only now because the native acts on the active session.
    m_natives.Run("entity.lab_setformcount(4);");
    // The ring's centre is one radius behind the focus, at (1, 2, 2). Index 2 stands opposite the
    // focus at (1, 2, 1), and adding the offset (0.5, 0.25, 0) gives (1.5, 2.25, 1). Index 1
    // stands at (2, 2, 2), which gives (2.5, 2.25, 2).
    const struct
    {
        const char* call;
        f32 x, y, z;
    } cases[] = {
        {"entity.lab_formgoal(::g, 0);", 1.5f, 2.25f, 3.0f},  // the selected form stands at the focus
        {"entity.lab_formgoal(::g);", 1.5f, 2.25f, 3.0f},     // index 0 by default
        {"entity.lab_formgoal(::g, 2);", 1.5f, 2.25f, 1.0f},  // half-way round: across the ring
        {"entity.lab_formgoal(::g, 1);", 2.5f, 2.25f, 2.0f},  // a quarter round
        {"entity.lab_formgoal(::g, 4);", 0.5f, 0.25f, 0.0f},  // past the count: the offset alone
        {"entity.lab_formgoal(::g, -1);", 0.5f, 0.25f, 0.0f}, // negative: the offset alone
    };
    for (const auto& c : cases)
    {
        // The offset is the calling script's own member.
        m_natives.Run((std::string("spawn_offset <- [0.5, 0.25, 0.0]; ::g <- [];") + c.call).c_str());
        // No expected coordinate is -9, and ::g starts empty in each case, so a match must come
        // from this call. The tolerance covers the rounded pi/2 in the screen text.
        EXPECT_NEAR(g->GetFloat("global|g[0]", -9.0f, true), c.x, 1e-5f) << c.call;
        EXPECT_NEAR(g->GetFloat("global|g[1]", -9.0f, true), c.y, 1e-5f) << c.call;
        EXPECT_NEAR(g->GetFloat("global|g[2]", -9.0f, true), c.z, 1e-5f) << c.call;
    }
}
} // namespace
} // namespace NZyrQorTest
