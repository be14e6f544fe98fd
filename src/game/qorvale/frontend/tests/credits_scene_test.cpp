// The credits' scene: its camera from the "credits" screen, the camera's wandering and the pose the
// scripts read while it runs.
#include "game/qorvale/frontend/credits_scene.h"
#include "game/qorvale/frontend/screen_values.h"
#include "numerics/random.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace NZyrEngine
{
namespace
{
void ExpectNear(const CVector3& a, const CVector3& b, const char* what)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
}

// A seeded generator for the calling thread while the scope lives.
class CThreadRandomScope
{
public:
    CThreadRandomScope()
    {
        (void)m_random.Seed(7);
        EXPECT_TRUE(SetThreadRandom(&m_random));
    }
    ~CThreadRandomScope() { (void)SetThreadRandom(m_previous); }

private:
    CRandom m_random;
    CRandom* m_previous = GetThreadRandom();
};

class CreditsSceneTest : public ::testing::Test
{
protected:
    void SetUp() override { SetCreditsCameraPose(nullptr); }
    void TearDown() override { SetCreditsCameraPose(nullptr); }

    // The screen as the credits script leaves it: a camera 10 back from (1, 2, 3), turned 90 degrees.
    CJson& Screen(const char* extra = "")
    {
        CJson& values = m_screens.Make("credits");
        const std::string text = std::string(R"({"gravity":9.5,"cam_focus":[1,2,3],"cam_distance":10,)") +
                                 R"("cam_orient":90,"cam_pitch":0,"ready_delay":0)" + extra + "}";
        EXPECT_EQ(values.ParseText(text.c_str(), text.size()), kOk);
        return values;
    }

    CQorScreenValues m_screens;
    CJson m_clientConfig;
};
} // namespace

// Yaw turns about +Y first, pitch about +X after it (the pitch is applied to the view before the yaw turns it).
TEST(CreditsViewerPoseTest, YawThenPitchBackFromTheFocus)
{
    const CVector3 focus = {1.0f, 2.0f, 3.0f};
    const struct
    {
        f32 yaw;
        f32 pitch;
        CVector3 position;
    } cases[] = {
        {0.0f, 0.0f, {1.0f, 2.0f, -1.0f}},  // looks along +Z
        {90.0f, 0.0f, {-3.0f, 2.0f, 3.0f}}, // looks along +X
        {0.0f, 90.0f, {1.0f, 6.0f, 3.0f}},  // looks down
        {90.0f, 90.0f, {1.0f, 6.0f, 3.0f}}, // still down: the yaw turns about the view's own axis
        {90.0f, 45.0f, {1.0f - 2.828427f, 2.0f + 2.828427f, 3.0f}},
    };
    for (const auto& c : cases)
    {
        CVector3 position;
        CVector4 rotation;
        MakeCreditsViewerPose(focus, 4.0f, c.yaw, c.pitch, &position, &rotation);
        ExpectNear(position, c.position, "position");
        EXPECT_NEAR(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z +
                        rotation.w * rotation.w,
                    1.0f, 1e-5f);
    }
}

TEST_F(CreditsSceneTest, SetsUpTheCameraFromTheScreen)
{
    Screen();
    CQorCreditsScene scene(nullptr, &m_screens, m_clientConfig);
    ASSERT_NE(scene.GetCamera(), nullptr);
    ExpectNear(scene.GetCamera()->freePosition, {-9.0f, 2.0f, 3.0f}, "camera");
    ExpectNear(scene.viewPosition[0], {1.0f, 2.0f, 3.0f}, "first view position");
    ExpectNear(scene.viewDirection[0], {0.0f, 0.0f, 1.0f}, "first view direction");
    EXPECT_NE(scene.AsCredits(), nullptr);
    EXPECT_EQ(GetCreditsCameraPose(), nullptr) << "the pose reaches scripts only once the scene steps";
}

TEST_F(CreditsSceneTest, WithoutItsScreenTheSceneStaysIdle)
{
    CQorCreditsScene scene(nullptr, &m_screens, m_clientConfig);
    EXPECT_EQ(scene.GetCamera(), nullptr);
    scene.Step(0.1f);
    scene.Sync(0.1f);
    EXPECT_EQ(GetCreditsCameraPose(), nullptr);
    EXPECT_EQ(scene.GetView().applied, 0u);
}

TEST_F(CreditsSceneTest, StepsHandTheCameraPoseToScriptsUntilTheSceneGoes)
{
    Screen();
    {
        CQorCreditsScene scene(nullptr, &m_screens, m_clientConfig);
        scene.Step(0.1f);
        const SQorCreditsCameraPose* pose = GetCreditsCameraPose();
        ASSERT_NE(pose, nullptr);
        // No speed ranges: the camera stands still at its start, looking along +X.
        ExpectNear({pose->p[0], pose->p[1], pose->p[2]}, {-9.0f, 2.0f, 3.0f}, "p");
        ExpectNear({pose->f[0], pose->f[1], pose->f[2]}, {1.0f, 0.0f, 0.0f}, "f");
        ExpectNear({pose->u[0], pose->u[1], pose->u[2]}, {0.0f, 1.0f, 0.0f}, "u");
        scene.Sync(0.1f);
        EXPECT_EQ(scene.GetView().applied, 1u);
        ExpectNear(scene.GetView().position, {-9.0f, 2.0f, 3.0f}, "view");
    }
    EXPECT_EQ(GetCreditsCameraPose(), nullptr) << "a gone scene's pose is never read";
}

TEST_F(CreditsSceneTest, TheCameraWandersWithinItsRanges)
{
    Screen(R"(,"anim_orbitr":[8,12],"anim_polarr":[60,120],"anim_azimtr":[-10,10],)"
           R"("anim_velocity":[0.05,0.2],"anim_acceleration":[0.01,0.02])");
    // The animations draw from the thread's generator, as on the game's main thread.
    CThreadRandomScope random;
    CQorCreditsScene scene(nullptr, &m_screens, m_clientConfig);
    const SQorCamera* camera = scene.GetCamera();
    ASSERT_NE(camera, nullptr);
    bool moved = false;
    for (int frame = 0; frame < 600; ++frame)
    {
        scene.Step(1.0f / 60.0f);
        const f32 distance = camera->radiusMotion.current;
        const f32 yaw = camera->azimuthMotion.current;
        const f32 pitch = camera->elevationMotion.current;
        ASSERT_GE(distance, 8.0f - 1e-3f);
        ASSERT_LE(distance, 12.0f + 1e-3f);
        ASSERT_GE(yaw, 60.0f - 1e-3f);
        ASSERT_LE(yaw, 120.0f + 1e-3f);
        ASSERT_GE(pitch, -10.0f - 1e-3f);
        ASSERT_LE(pitch, 10.0f + 1e-3f);
        moved = moved || distance != 10.0f || yaw != 90.0f || pitch != 0.0f;
        // The camera stays on the sphere of its distance round the focus.
        const CVector3 offset = camera->freePosition - CVector3{1.0f, 2.0f, 3.0f};
        ASSERT_NEAR(std::sqrt(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z), distance, 1e-3f);
    }
    EXPECT_TRUE(moved);
}
} // namespace NZyrEngine
