// The platform preview's load fiber, fades and reloads, and its pivot and activation rules.
#include "game/qorvale/frontend/platform_preview.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A scene whose load takes a given number of forced yields and records what the preview did.
class CPreviewScene final : public IQorPreviewScene
{
public:
    void FadeOut() override
    {
        log.push_back("fade out");
        // The fade does not end by itself. A test clears this flag to choose the frame in which
        // the preview may move on.
        fadingOut = true;
    }
    void FadeIn() override { log.push_back("fade in"); }
    bool IsFadingOut() override { return fadingOut; }
    void ClearScene() override { log.push_back("clear"); }
    void ShowScene() override { log.push_back("show"); }
    // Plays a slow load inside the preview's fiber. The flag is read again before each yield
    // because it can be set while the load is suspended. An aborted load returns before it is
    // added to the loaded list, so that list holds completed loads only.
    void LoadPlatform(CSymbol64 platform, const volatile bool* abort) override
    {
        ++loadsStarted;
        for (int i = 0; i < yields; ++i)
        {
            if (*abort)
            {
                ++loadsAborted;
                return;
            }
            // Suspends the load until the fiber is resumed, which spreads it over several resumes.
            CFiber::Yield(true);
        }
        loaded.push_back(platform.Value());
    }
    void PollCamera(f32) override { ++polls; }

    // Suspensions per load. Tests that interrupt a load raise this to 10 so that it is still
    // running when they act.
    int yields = 3;
    bool fadingOut = false;
    int loadsStarted = 0;
    int loadsAborted = 0;
    int polls = 0;
    std::vector<u64> loaded;
    std::vector<std::string> log;
};

const CSymbol64 kArena(CSymbol64::HashString("arena"));
const CSymbol64 kDocks(CSymbol64::HashString("docks"));

// Updates until the preview shows its scene (at most a few dozen frames).
void UpdateUntilShown(CQorPlatformPreview* preview)
{
    // The bound turns a load that never finishes into a failed assertion instead of an endless
    // loop.
    for (int i = 0; i < 50 && !preview->IsShown(); ++i)
        preview->Update(0.016f);
    // A fatal assertion leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(preview->IsShown());
}

TEST(PlatformPreviewTest, LoadsBehindTheFiberThenShowsAndFadesIn)
{
    CPreviewScene scene;
    CQorPlatformPreview preview(&scene);
    EXPECT_TRUE(preview.AbortLoad()) << "nothing to abort";
    preview.SetPlatform(kArena);
    EXPECT_TRUE(preview.IsLoading());
    EXPECT_FALSE(preview.IsShown());
    UpdateUntilShown(&preview);
    EXPECT_EQ(scene.loaded, (std::vector<u64>{kArena.Value()}));
    EXPECT_EQ(scene.log, (std::vector<std::string>{"clear", "show", "fade in"}));
    EXPECT_FALSE(preview.IsLoading());
    preview.Update(0.016f);
    EXPECT_GT(scene.polls, 0);
}

TEST(PlatformPreviewTest, TheSamePlatformAgainWhileShownFadesOutAndReloads)
{
    CPreviewScene scene;
    CQorPlatformPreview preview(&scene);
    preview.SetPlatform(kArena);
    UpdateUntilShown(&preview);
    // Drops the entries of the first load, so the comparisons below cover the reload alone.
    scene.log.clear();
    preview.SetPlatform(kArena);
    EXPECT_TRUE(preview.IsFadeOutPending());
    // Two updates, because the second must neither start the fade again nor clear the scene while
    // the fade is running.
    preview.Update(0.016f);
    preview.Update(0.016f);
    EXPECT_TRUE(preview.IsShown()) << "the old scene stays while the fade-out runs";
    EXPECT_EQ(scene.log, (std::vector<std::string>{"fade out"}));
    scene.fadingOut = false;
    preview.Update(0.016f);
    EXPECT_FALSE(preview.IsShown());
    UpdateUntilShown(&preview);
    // The platform is listed twice, so an equal symbol does not skip the reload.
    EXPECT_EQ(scene.loaded, (std::vector<u64>{kArena.Value(), kArena.Value()}));
    EXPECT_EQ(scene.log, (std::vector<std::string>{"fade out", "clear", "show", "fade in"}));
}

TEST(PlatformPreviewTest, SwitchingDuringALoadRestartsItWithoutFade)
{
    CPreviewScene scene;
    scene.yields = 10;
    CQorPlatformPreview preview(&scene);
    preview.SetPlatform(kArena);
    preview.Update(0.016f);
    preview.Update(0.016f);
    ASSERT_FALSE(preview.IsShown());
    preview.SetPlatform(kDocks);
    EXPECT_FALSE(preview.IsFadeOutPending());
    // The count is already 1 with no Update since the switch, so SetPlatform itself let the
    // suspended load run on to its next look at the flag.
    EXPECT_EQ(scene.loadsAborted, 1) << "the running load saw its abort flag";
    UpdateUntilShown(&preview);
    EXPECT_EQ(scene.loaded, (std::vector<u64>{kDocks.Value()}));
    for (const std::string& entry : scene.log)
        EXPECT_NE(entry, "fade out");
}

TEST(PlatformPreviewTest, AbortLoadStopsARunningLoadCooperatively)
{
    CPreviewScene scene;
    scene.yields = 10;
    CQorPlatformPreview preview(&scene);
    preview.SetPlatform(kArena);
    EXPECT_TRUE(preview.AbortLoad()) << "a fiber that never started ends at once";
    EXPECT_EQ(scene.loadsStarted, 0);
    preview.SetPlatform(kArena);
    preview.Update(0.016f);
    ASSERT_EQ(scene.loadsStarted, 1);
    // A started load has to end by itself. The first call returns false while the load is still
    // suspended, and the second finds it finished, so a caller repeats AbortLoad until it returns
    // true.
    EXPECT_FALSE(preview.AbortLoad());
    EXPECT_TRUE(preview.AbortLoad());
    EXPECT_EQ(scene.loadsAborted, 1);
    EXPECT_FALSE(preview.IsLoading());
    EXPECT_TRUE(scene.loaded.empty());
}

TEST(PlatformPreviewTest, NoPlatformShowsNothing)
{
    CPreviewScene scene;
    CQorPlatformPreview preview(&scene);
    preview.SetPlatform(CSymbol64());
    EXPECT_FALSE(preview.IsLoading());
    preview.Update(0.016f);
    EXPECT_FALSE(preview.IsShown());
}

TEST(PlatformPreviewTest, PivotNeedsExactlyThreeElements)
{
    CJson data;
    const char* text = R"({"platforms":{"#1":{"preview_camera":{"pivot":[1,2.5,3]}},
                                        "#2":{"preview_camera":{"pivot":[1,2]}},
                                        "#3":{"preview_camera":{"pivot":[1,2,3,4]}}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), 0);
    // The fallback shares no value with any pivot list, so a partly read pivot would show up.
    const CVector3 com = {9.0f, 8.0f, 7.0f};
    struct Case
    {
        const char* key;
        CVector3 want;
    };
    // Lists of 2 or 4 elements and the absent entry #4 give the fallback (9, 8, 7). Entry #1 has
    // exactly three and gives (1, 2.5, 3).
    const Case cases[] = {
        {"platforms|#1", {1.0f, 2.5f, 3.0f}}, {"platforms|#2", com}, {"platforms|#3", com}, {"platforms|#4", com}};
    for (const Case& c : cases)
    {
        const CVector3 got = SelectPreviewPivot(&data, c.key, com);
        EXPECT_FLOAT_EQ(got.x, c.want.x) << c.key;
        EXPECT_FLOAT_EQ(got.y, c.want.y) << c.key;
        EXPECT_FLOAT_EQ(got.z, c.want.z) << c.key;
    }
}

TEST(PlatformPreviewTest, PlayerPowerCompoundsWaitForShowPlayerPower)
{
    CJson common;
    const char* text = R"({"assets":{"power_orb":{"compound":{"player_power":{}}},"rock":{"compound":{}}}})";
    ASSERT_EQ(common.ParseText(text, std::strlen(text)), 0);
    // The player_power member marks the instance even as an empty object, so the last argument
    // decides for power_orb. The compound of rock lacks it, and rock is active with false.
    EXPECT_FALSE(IsPreviewInstanceActive(&common, "power_orb", false));
    EXPECT_TRUE(IsPreviewInstanceActive(&common, "power_orb", true));
    EXPECT_TRUE(IsPreviewInstanceActive(&common, "rock", false));
}
} // namespace
} // namespace NZyrEngine
