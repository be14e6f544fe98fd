/*
 * Checks a window's display from creation to presenting: the swap chain and back-buffer view, the
 * changes between windowed, borderless and exclusive mode, the present interval, and failures. The
 * null platform stands for both the device and the window system and logs their calls, so the
 * tests judge results by call counts, arguments and order. Render settings and the requested
 * display mode are global and are set before the display call that reads them.
 */
#include "gs/display.h"
#include "gs_test_support.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
class DisplayTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        // The adapter and the modes of its two outputs are added before the graphics system
        // starts, so that start-up finds them. The window's rectangle further down, 100 to 1380 by
        // 50 to 770, gives the 1280 × 720 that most tests ask for.
        m_null.AddAdapter("GPU", 0x10DE, 1, 2);
        AddModes(0, 0);
        AddModes(0, 1);
        ASSERT_EQ(InitGraphicsSystem(), kOk);
        m_window = m_null.AddWindow(100, 50, 1380, 770);
    }
    void TearDown() override
    {
        // The display goes before the graphics system it was made on. This must return kOk even
        // after the test in which creation failed.
        EXPECT_EQ(m_display.Release(), kOk);
        CNullGraphicsTest::TearDown();
    }

    // Index of the first recorded call of a name at or after position from; the call count when none.
    u64 FindCall(const char* name, u64 from = 0) const
    {
        const std::vector<SGsCall>& calls = m_null.Calls();
        for (u64 i = from; i < calls.size(); ++i)
            if (std::strcmp(calls[i].name, name) == 0)
                return i;
        return calls.size();
    }

    CGDisplay m_display;
    void* m_window = nullptr;
};

TEST_F(DisplayTest, WindowedDisplayDrawsIntoItsBackBuffer)
{
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed), kOk);
    EXPECT_NE(m_display.mainView, nullptr);
    EXPECT_EQ(m_display.format, kEngineFormatR8G8B8A8Unorm);
    // Four bytes for each pixel, times the two buffers of the swap chain.
    EXPECT_EQ(m_display.byteSize, 1280u * 720u * 4u * 2u);
    const SGsCall* made = m_null.LastCall("CreateSwapChain");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->args[1], 1280u);
    EXPECT_EQ(made->args[4], 2u); // two buffers
    EXPECT_EQ(m_null.LastCall("MakeWindowAssociation")->args[1], kGsWindowAssociationNoAltEnter);
    EXPECT_EQ(m_null.CountCalls("SetFullscreenState"), 0u);
    // The 1 × 1 texture is black with alpha 0.
    const std::vector<u8>* texel = CGsNullPlatform::TextureBytes(m_display.GetSwapChain().blackTexel);
    ASSERT_NE(texel, nullptr);
    EXPECT_EQ(*texel, (std::vector<u8>{0, 0, 0, 0}));
}

TEST_F(DisplayTest, ExclusiveWithoutRequestedModeTakesTheDefaultMode)
{
    // An all-zero mode counts as no request. The display then takes the default mode, and the 640
    // × 480 passed to Create is replaced.
    SetDisplayMode(SGDisplayMode{});
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 640, 480, kDisplayExclusive), kOk);
    EXPECT_EQ(GetDisplayMode(), (SGDisplayMode{1920, 1080, 60, 1}));
    EXPECT_EQ(m_display.width, 1920u);
    EXPECT_EQ(m_display.height, 1080u);
    const SGsCall* fullscreen = m_null.LastCall("SetFullscreenState");
    ASSERT_NE(fullscreen, nullptr);
    EXPECT_EQ(fullscreen->args[0], 1u);
    EXPECT_EQ(fullscreen->args[1], reinterpret_cast<u64>(gContext.outputs[0]));
    EXPECT_EQ(m_null.LastCall("ResizeTarget")->args[0], 1920u);
}

TEST_F(DisplayTest, BorderlessAndBackRestoresSizePositionAndFrame)
{
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed), kOk);
    // Width and height go in as the wanted size and come back as the size in effect.
    u64 width = 1280, height = 720;
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayBorderless), kOk);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    EXPECT_TRUE(m_null.IsBorderless(m_window));
    i32 rect[4];
    ASSERT_TRUE(m_null.GetWindowRect(m_window, rect));
    EXPECT_EQ(rect[0], 0);
    EXPECT_EQ(rect[2], 1920);
    // Both variables still hold 1920 × 1080 from the borderless step, yet 1280 × 720 comes back:
    // leaving borderless mode restores the remembered window size and ignores the one passed in.
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayWindowed), kOk);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
    EXPECT_FALSE(m_null.IsBorderless(m_window));
    ASSERT_TRUE(m_null.GetWindowRect(m_window, rect));
    EXPECT_EQ(rect[0], 100);
    EXPECT_EQ(rect[1], 50);
    EXPECT_EQ(rect[2] - rect[0], 1280);
    EXPECT_EQ(m_null.LastCall("ResizeBuffers")->args[1], 1280u);
    EXPECT_NE(m_display.mainView, nullptr);
}

TEST_F(DisplayTest, ExclusiveToBorderlessLeavesFullScreenFirst)
{
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayExclusive), kOk);
    // Create has already entered full screen, and its call must not be the first one found below.
    m_null.ClearCalls();
    u64 width = m_display.width, height = m_display.height;
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayBorderless), kOk);
    const u64 leave = FindCall("SetFullscreenState");
    // The search returns the number of calls when it finds nothing, so this check has to pass
    // before the result is used as an index.
    ASSERT_LT(leave, m_null.Calls().size());
    EXPECT_EQ(m_null.Calls()[leave].args[0], 0u);
    EXPECT_LT(leave, FindCall("SetBorderless"));
    EXPECT_EQ(m_display.GetSwapChain().windowMode, kDisplayBorderless);
}

TEST_F(DisplayTest, UnchangedResizeTouchesNothing)
{
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed), kOk);
    u64 width = 1280, height = 720;
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayWindowed), kOk); // records the display index
    IGsView* target = m_display.mainView;
    m_null.ClearCalls();
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayWindowed), kOk);
    // An unchanged resize must not even release and make the view again, so both the call log and
    // the view pointer are checked.
    EXPECT_TRUE(m_null.Calls().empty());
    EXPECT_EQ(m_display.mainView, target);
    EXPECT_EQ(m_display.NeedsRecreate(1280, 720, kDisplayWindowed), 0u);
    // One pixel of height, or another window mode, is enough to need a new chain.
    EXPECT_EQ(m_display.NeedsRecreate(1280, 721, kDisplayWindowed), 1u);
    EXPECT_EQ(m_display.NeedsRecreate(1280, 720, kDisplayBorderless), 1u);
}

TEST_F(DisplayTest, PresentIntervalFollowsVsyncModeAndVr)
{
    // The same setting of 2 gives three intervals: 1 in a window, 2 in exclusive mode, and 0 once
    // VR is on.
    GetRenderSettings().vsync = 2;
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed), kOk);
    m_display.Present(0);
    EXPECT_EQ(m_null.LastCall("Present")->args[0], 1u);
    u64 width = 1280, height = 720;
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayExclusive), kOk);
    m_display.Present(0);
    EXPECT_EQ(m_null.LastCall("Present")->args[0], 2u);
    GetRenderSettings().preset.vr = 1;
    m_display.Present(0);
    EXPECT_EQ(m_null.LastCall("Present")->args[0], 0u);
}

TEST_F(DisplayTest, DisplayForAnotherOutputNeedsRecreatingAtFirstCheck)
{
    // Size and mode match after creation, but the display index does not count as recorded until a
    // resize has run, so the first check asks for one.
    GetRenderSettings().displayIndex = 1;
    ASSERT_EQ(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed), kOk);
    EXPECT_EQ(m_display.NeedsRecreate(1280, 720, kDisplayWindowed), 1u);
    u64 width = 1280, height = 720;
    ASSERT_EQ(m_display.Resize(&width, &height, kDisplayWindowed), kOk);
    EXPECT_EQ(m_display.NeedsRecreate(1280, 720, kDisplayWindowed), 0u);
}

TEST_F(DisplayTest, CreationFailuresAreReported)
{
    // The armed failure is used up by this one attempt: the next Create on the same object gets
    // past the swap chain and reaches the failing view.
    m_null.FailCall("CreateSwapChain", 1, kGsErrOutOfMemory);
    const ErrCode noChain = m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed);
    ASSERT_GT(noChain, 0);
    EXPECT_EQ(Record(noChain)->errorcode.Value(), CSymbol64::HashString("GS: Failed creating COM interface"));
    EXPECT_EQ(m_display.mainView, nullptr);

    m_null.FailCall("CreateRenderTargetView", 1, kGsErrOutOfMemory);
    EXPECT_TRUE(IsError(m_display.Create(m_window, ZYR_SYM("main display"), 1280, 720, kDisplayWindowed),
                        kCodeError, "Failed to create display render targets"));
    // Here the swap chain was made and only its view failed, and still no view may be left behind.
    EXPECT_EQ(m_display.mainView, nullptr);
}
} // namespace
} // namespace NZyrEngine
