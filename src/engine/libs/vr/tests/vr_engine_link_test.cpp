/*
 * Checks that the engine can run the headset through its link alone: the tests fetch the link,
 * start the headset, drive frames through its frames object and read the results back from the
 * simulated runtime. The link and the graphics hooks are process-wide registrations, so the
 * fixture sets them up around each test and clears them before the base fixture tears down.
 */
#include "vr_test_support.h"

#include "engine/engine_services.h"
#include "engine/vr_link.h"

namespace NZyrEngine
{
namespace
{
class CVrEngineLinkTest : public CVrFixture
{
protected:
    void SetUp() override
    {
        CVrFixture::SetUp();
        CVrHeadset::InstallEngineLink();
    }
    void TearDown() override
    {
        SetEngineVrLink(nullptr);
        InstallVRHooks(nullptr);
        CVrFixture::TearDown();
    }
};

// The engine reaches the headset only through the link: connection, frames, the window size and shutdown.
TEST_F(CVrEngineLinkTest, TheLinkDrivesTheHeadset)
{
    const SEngineVrLink* link = GetEngineVrLink();
    ASSERT_NE(link, nullptr);
    ASSERT_NE(link->frames, nullptr);
    EXPECT_FALSE(link->frames->IsActive());
    ASSERT_EQ(link->init(), kOk);
    EXPECT_TRUE(link->frames->IsActive());
    // This is the graphics layer's function, not the headset's method of the same name; the next
    // check shows that it arrives at the headset's target.
    ASSERT_EQ(CreateVREyeTargets(nullptr), kOk);
    EXPECT_EQ(GetVREyeTarget(), CVrHeadset::GetEyeTarget());
    for (u32 frame = 0; frame < 2; ++frame)
    {
        link->frames->BeginFrame();
        link->frames->SubmitFrame();
    }
    WaitVRSubmission();
    // Submissions run on another thread, hence the wait above. Frame indices start at 0, so the
    // second submission carries 1.
    EXPECT_EQ(SimControls().submittedIndex(1), 1);
    i32 width = 0;
    i32 height = 0;
    link->eyeTextureSize(&width, &height);
    const SVrSize expected = CVrHeadset::GetVREyeTextureSize(GetVREyeScale());
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    ReleaseVREyeTargets();
    link->shutdown();
    EXPECT_FALSE(link->frames->IsActive());
}

TEST_F(CVrEngineLinkTest, AFailingStartReportsThroughTheLink)
{
    SVrSimConfig config = SmallConfig();
    std::snprintf(config.failCall, sizeof(config.failCall), "Initialize");
    // -3000 read as an unsigned 32-bit number is fffff448, the code in the message below.
    config.failResult = -3000;
    Configure(config);
    std::string file;
    EXPECT_EQ(RaisedMessage(GetEngineVrLink()->init(), &file).rfind("Failed to initialize Oculus API (fffff448)", 0),
              0u);
    EXPECT_EQ(file, "src/engine/libs/vr/cvr_win");
    EXPECT_FALSE(GetEngineVrLink()->frames->IsActive());
}
} // namespace
} // namespace NZyrEngine
