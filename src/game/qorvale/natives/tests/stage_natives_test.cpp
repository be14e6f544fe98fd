// The lab's and the credits' natives in the entity namespace, with and without a lab or credits.
#include "game/qorvale/frontend/lab_session.h"
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/frontend/stage_flow.h"
#include "game/qorvale/natives/tests/native_test_host.h"

#include <gtest/gtest.h>

namespace NZyrQorTest
{
namespace
{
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
    m_natives.Run("entity.lab_setformcount(-2);");
    EXPECT_EQ(lab.Ring().GetRequestedCount(), 0u);
}
} // namespace
} // namespace NZyrQorTest
