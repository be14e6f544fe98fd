/*
 * Tests the viewer camera in two parts: the camera driven by mouse changes that are dispatched
 * straight into the registry, and the trackball camera that is given boxes or pixels directly.
 * Most mouse tests let an Update take in a starting cursor position, then change buttons and
 * cursor, and Step turns the difference into yaw, pan or dolly inputs. Those inputs add up until
 * an Update applies them, so they are read right after Step. The trackball tests look at the
 * distance, target and transform that result.
 */
#include "engine/input_change_registry.h"
#include "engine/input_device_set.h"
#include "engine/input_devices.h"
#include "input/viewer_tumble_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
using namespace NZyrEngine;

// Back-ends whose connected devices a test sets; reads change nothing.
class CStillBackends : public CInputBackends
{
public:
    void RefreshGamepads() override {}
    void RefreshTouchPads() override {}
    // Reporting a successful read keeps a device bound, while its values come from the test's own
    // dispatches.
    i32 Update(i32, i64, void*) override { return kInputUpdateRead; }
    i32 UpdateKeyboard(i64, u64 (&)[2], void*) override { return kInputUpdateRead; }
    void SetCooperativeWindow(i32, i64, void*, bool) override {}
    void SetGamepadVibration(i64, f32, f32) override {}
    bool IsGamepadPresent(i64) override { return false; }
    u32 GetGamepadFamily(i64) override { return 0; }
    void SetGamepadConnectionCallback(GamepadConnectionCallback, void*) override {}
};

// An output of a size whose window covers (100, 100)-(100 + width, 100 + height).
class CStandInOutput : public IViewerOutput
{
public:
    CStandInOutput(u32 w, u32 h) : width(w), height(h) {}
    u32 GetWidth() const override { return width; }
    u32 GetHeight() const override { return height; }
    bool GetRect(f32 rect[4]) const override
    {
        // The window does not start at the desktop's origin, so a cursor at (50, 50) lies outside
        // it and a mix-up of desktop and window coordinates would show.
        rect[0] = 100.0f;
        rect[1] = 100.0f;
        rect[2] = 100.0f + static_cast<f32>(width);
        rect[3] = 100.0f + static_cast<f32>(height);
        return true;
    }
    f32 GetViewportAspect(i32) const override { return static_cast<f32>(width) / static_cast<f32>(height); }
    u32 width;
    u32 height;
};

// A device set with mouse 1 connected (mouse 0 is not), published for the test.
class CViewerCameraTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The registry and back-ends are published before the device set is built and cleared
        // after it is destroyed, so the set has both for its whole life. The mask has to be set
        // before the poll, which is what connects the mouse.
        SetInputChangeRegistry(&m_registry);
        SetInputBackends(&m_backends);
        m_set = std::make_unique<CInputDeviceSet>();
        SetInputDeviceSet(m_set.get());
        m_backends.SetConnectedMask(kInputChangeMouse, 0x1);
        m_set->PollInputDevices();
    }
    void TearDown() override
    {
        SetInputDeviceSet(nullptr);
        m_set.reset();
        SetInputBackends(nullptr);
        SetInputChangeRegistry(nullptr);
    }
    void Mouse(const char* control, f32 value)
    {
        CInputDevice* mouse = m_set->GetMouse(0);
        const i32 index = mouse->FindControl(CSymbol64(CSymbol64::HashString(control)));
        ASSERT_GE(index, 0) << control;
        m_registry.Dispatch(SInputChange{kInputChangeMouse, value, 0, static_cast<u64>(index), nullptr});
    }
    void Cursor(f32 x, f32 y)
    {
        Mouse("XAbsolute", x);
        Mouse("YAbsolute", y);
    }
    // The map's read of the buttons, then one step of input handling (inputs stay for inspection).
    static void Step(CViewerTumbleInputCam& cam)
    {
        // HandleInput works from the buttons the map has read, so with the two calls swapped it
        // would act on those of the step before.
        cam.GetActionMap().Update(1000);
        cam.HandleInput();
    }

    CInputChangeRegistry m_registry;
    CStillBackends m_backends;
    std::unique_ptr<CInputDeviceSet> m_set;
};

TEST_F(CViewerCameraTest, ACursorJumpCountsAsAtMostTwoHundredPixels)
{
    CViewerTumbleInputCam cam(0);
    CStandInOutput output(800, 600);
    cam.SetOutput(&output);
    // The following Update takes this position as the start. The jump is then +500 in x and -500
    // in y, and each axis is limited to 200 on its own with its sign kept.
    Cursor(150, 650);
    cam.Update(false);
    Mouse("LeftButton", 1);
    Cursor(650, 150);
    Step(cam);
    EXPECT_TRUE(cam.IsDragging());
    EXPECT_EQ(cam.GetState(), 9u);
    EXPECT_FLOAT_EQ(cam.GetYawInput(), 200.0f);
    EXPECT_FLOAT_EQ(cam.GetPitchInput(), -200.0f);
}

TEST_F(CViewerCameraTest, LeftAndRightTogetherStayIdleAndStill)
{
    CViewerTumbleInputCam cam(0);
    CStandInOutput output(800, 600);
    cam.SetOutput(&output);
    Cursor(200, 200);
    cam.Update(false);
    SViewerTransform before;
    cam.GetTransform(&before);
    Mouse("LeftButton", 1);
    Mouse("RightButton", 1);
    // The cursor moves by (60, 40) and Update(true) would apply any input, so an unchanged
    // position shows that this pair of buttons produced none.
    Cursor(260, 240);
    cam.Update(true);
    EXPECT_FALSE(cam.IsDragging());
    EXPECT_EQ(cam.GetState(), 8u + 1u + 4u + CViewerTumbleInputCam::kIdle);
    SViewerTransform after;
    cam.GetTransform(&after);
    EXPECT_FLOAT_EQ(after.position.x, before.position.x);
    EXPECT_FLOAT_EQ(after.position.y, before.position.y);
    EXPECT_FLOAT_EQ(after.position.z, before.position.z);
    EXPECT_FLOAT_EQ(cam.GetDistance(), 5.0f);
}

TEST_F(CViewerCameraTest, ADragStartsOnlyInsideTheWindowAndGoesOnOutside)
{
    CViewerTumbleInputCam cam(0);
    CStandInOutput output(800, 600);
    cam.SetOutput(&output);
    Cursor(50, 50);
    cam.Update(false);
    Mouse("LeftButton", 1);
    Cursor(60, 60);
    Step(cam);
    EXPECT_FALSE(cam.IsDragging()) << "pressed outside the window";
    EXPECT_FLOAT_EQ(cam.GetYawInput(), 0.0f);
    // The release gets a Step of its own, so that the camera sees the button up before the next
    // press. The 90 pixels moved here with no button down add nothing to the yaw.
    Mouse("LeftButton", 0);
    Cursor(150, 150);
    Step(cam);
    Mouse("LeftButton", 1);
    Cursor(160, 150);
    Step(cam);
    EXPECT_TRUE(cam.IsDragging());
    Cursor(60, 150);
    Step(cam);
    EXPECT_TRUE(cam.IsDragging()) << "the drag goes on outside";
    // The +10 of the pressing step and the -100 of the move outside are summed, since Step does
    // not clear the inputs.
    EXPECT_FLOAT_EQ(cam.GetYawInput(), 10.0f - 100.0f);
}

TEST_F(CViewerCameraTest, WheelNotchAndDragModes)
{
    CViewerTumbleInputCam cam(0);
    CStandInOutput output(1920, 1080);
    cam.SetOutput(&output);
    Cursor(500, 500);
    cam.Update(false);
    Mouse("Wheel", 1);
    Step(cam);
    // One wheel notch counts as 100 pixels of dolly, scaled by half the output's height.
    EXPECT_NEAR(cam.GetDollyInputY(), 2.0f * 100.0f / 540.0f, 1e-5f);
    EXPECT_NEAR(cam.GetDollyInputY(), 0.37037f, 1e-5f);
    EXPECT_FALSE(cam.IsDragging());
    cam.Update(false);
    Mouse("Wheel", 0);

    // Middle button tracks; middle and right dolly; each with its screen-half scaling.
    struct SCase
    {
        const char* buttons[2];
        u32 state;
        f32 panX, panY, dollyX, dollyY;
    };
    // The cursor moves by (96, 54), a tenth of each half screen, so a pan is 0.1 in size and a
    // dolly, which is doubled, 0.2; x is negated in both. The state is 8 plus 1 for left, 2 for
    // centre and 4 for right: centre and right give 8 + 2 + 4 = 14.
    const SCase cases[] = {
        {{"CenterButton", nullptr}, 10, -96.0f / 960.0f, 54.0f / 540.0f, 0, 0},
        {{"CenterButton", "RightButton"}, 14, 0, 0, -2 * 96.0f / 960.0f, 2 * 54.0f / 540.0f},
        {{"LeftButton", "CenterButton"}, 11, 0, 0, -2 * 96.0f / 960.0f, 2 * 54.0f / 540.0f},
        {{"RightButton", nullptr}, 12, 0, 0, -2 * 96.0f / 960.0f, 2 * 54.0f / 540.0f},
    };
    f32 x = 500.0f;
    for (const SCase& c : cases)
    {
        // A new camera for each case keeps the inputs of the previous one from adding to these.
        CViewerTumbleInputCam fresh(0);
        fresh.SetOutput(&output);
        Cursor(x, 500);
        fresh.Update(false);
        for (const char* button : c.buttons)
            if (button != nullptr)
                Mouse(button, 1);
        Cursor(x + 96, 554);
        Step(fresh);
        EXPECT_EQ(fresh.GetState(), c.state);
        EXPECT_NEAR(fresh.GetPanInputX(), c.panX, 1e-6f) << c.state;
        EXPECT_NEAR(fresh.GetPanInputY(), c.panY, 1e-6f) << c.state;
        EXPECT_NEAR(fresh.GetDollyInputX(), c.dollyX, 1e-6f) << c.state;
        EXPECT_NEAR(fresh.GetDollyInputY(), c.dollyY, 1e-6f) << c.state;
        for (const char* button : c.buttons)
            if (button != nullptr)
                Mouse(button, 0);
    }
}

TEST_F(CViewerCameraTest, WithoutAConnectedMouseTheCameraNeverReacts)
{
    // The camera looks for its mouse while it is constructed, so the mouse has to be missing at
    // that point. Connecting it right afterwards changes nothing, as the camera does not look
    // again.
    m_backends.SetConnectedMask(kInputChangeMouse, 0);
    CViewerTumbleInputCam cam(0);
    m_backends.SetConnectedMask(kInputChangeMouse, 0x1);
    Cursor(200, 200);
    Mouse("LeftButton", 1);
    Mouse("Wheel", 1);
    Cursor(300, 300);
    Step(cam);
    EXPECT_FLOAT_EQ(cam.GetYawInput(), 0.0f);
    EXPECT_FLOAT_EQ(cam.GetDollyInputY(), 0.0f);
    EXPECT_FALSE(cam.IsDragging());
}

TEST(ViewerTrackballCam, FramingAndReset)
{
    CViewerTrackballCam cam(0);
    EXPECT_FLOAT_EQ(cam.GetDistance(), 5.0f);
    cam.Frame({{-1, -1, -1}, {1, 1, 1}});
    EXPECT_NEAR(cam.GetDistance(), 5.6049f, 1e-4f);
    EXPECT_FLOAT_EQ(cam.GetTarget().x, 0.0f);
    cam.Frame({{2, 4, 6}, {4, 6, 8}});
    EXPECT_FLOAT_EQ(cam.GetTarget().x, 3.0f);
    EXPECT_FLOAT_EQ(cam.GetTarget().z, 7.0f);
    // A tiny box is framed at the near distance.
    cam.Frame({{0, 0, 0}, {0.01f, 0.01f, 0.01f}});
    EXPECT_FLOAT_EQ(cam.GetDistance(), cam.GetNear());
    for (const SViewerBox& bad : {SViewerBox{{1, 1, 1}, {-1, -1, -1}}, SViewerBox{{0, 0, 0}, {0, 0, 0}},
                                  SViewerBox{{0, 0, 0}, {NAN, 1, 1}}})
    {
        // Framing a good box first moves the camera off its defaults, so the 5 and the zeros below
        // must come from the reset that a bad box causes. The bad boxes are inverted, of zero
        // size, and with a NaN corner.
        cam.Frame({{2, 4, 6}, {4, 6, 8}});
        cam.Frame(bad);
        EXPECT_FLOAT_EQ(cam.GetDistance(), 5.0f);
        EXPECT_FLOAT_EQ(cam.GetTarget().x, 0.0f);
        EXPECT_FLOAT_EQ(cam.GetTarget().z, 0.0f);
    }
    // After reset and apply: 5 units from the origin, tilted 10 degrees, looking at it.
    SViewerTransform t;
    cam.GetTransform(&t);
    EXPECT_NEAR(std::sqrt(t.position.x * t.position.x + t.position.y * t.position.y + t.position.z * t.position.z),
                5.0f, 1e-5f);
    EXPECT_NEAR(std::atan2(std::fabs(t.position.y), std::fabs(t.position.z)), 0.1745329f, 1e-5f);
}

// A trackball whose pan and dolly inputs a test sets directly.
class CDrivenTrackball : public CViewerTrackballCam
{
public:
    CDrivenTrackball() : CViewerTrackballCam(0) {}
    void Dolly(f32 dx, f32 dy) { DollyPixels(dx, dy); }
    void Pan(f32 dx, f32 dy) { PanPixels(dx, dy); }
};

TEST(ViewerTrackballCam, DollyingPastNearPushesTheTargetAway)
{
    CDrivenTrackball cam;
    CStandInOutput output(800, 600);
    cam.SetOutput(&output);
    cam.Update(true);
    const CVector3 before = cam.GetTarget();
    SViewerTransform t0;
    cam.GetTransform(&t0);
    // A long dolly in (the cursor moving down the screen, as the wheel rolled forward).
    for (u32 i = 0; i < 10; ++i)
    {
        cam.Dolly(0, 200);
        cam.Update(true);
    }
    // The distance cannot go below near, so once that is reached the rest of the dolly moves the
    // target forward instead.
    EXPECT_FLOAT_EQ(cam.GetDistance(), cam.GetNear());
    SViewerTransform t1;
    cam.GetTransform(&t1);
    const CVector3 moved{cam.GetTarget().x - before.x, cam.GetTarget().y - before.y, cam.GetTarget().z - before.z};
    // Points from the camera's first position to its first target. A positive dot product with the
    // target's shift means that the shift goes forward along this line.
    const CVector3 view{before.x - t0.position.x, before.y - t0.position.y, before.z - t0.position.z};
    // The target went on along the view direction, away from where the camera started.
    EXPECT_GT(moved.x * view.x + moved.y * view.y + moved.z * view.z, 0.0f);
    EXPECT_TRUE(std::isfinite(t1.position.x) && std::isfinite(t1.position.z));
}

TEST(ViewerTrackballCam, DistanceBoundsAndPan)
{
    CDrivenTrackball cam;
    CStandInOutput output(800, 600);
    cam.SetOutput(&output);
    cam.SetMaxDistance(6.0f);
    cam.Dolly(0, -300);
    cam.Update(true);
    EXPECT_FLOAT_EQ(cam.GetDistance(), 6.0f);
    cam.SetMinDistance(5.5f);
    // The upper bound is raised out of the way so that the lower one is tested alone: the dolly in
    // from 6 would end below 5.5 and is held there.
    cam.SetMaxDistance(100.0f);
    cam.Dolly(0, 30);
    cam.Update(true);
    EXPECT_FLOAT_EQ(cam.GetDistance(), 5.5f);

    // A pan moves the target across the view and keeps its distance; the aspect follows the output.
    const CVector3 before = cam.GetTarget();
    cam.Pan(40, 0);
    cam.Update(true);
    EXPECT_GT(std::fabs(cam.GetTarget().x - before.x), 0.01f);
    EXPECT_FLOAT_EQ(cam.GetDistance(), 5.5f);
    EXPECT_FLOAT_EQ(cam.GetAspect(), 800.0f / 600.0f);
    // An output below 2 × 2 pixels takes no pan or dolly.
    CStandInOutput tiny(1, 600);
    cam.SetOutput(&tiny);
    cam.Dolly(0, 100);
    cam.Pan(100, 0);
    EXPECT_FLOAT_EQ(cam.GetDollyInputY(), 0.0f);
    EXPECT_FLOAT_EQ(cam.GetPanInputX(), 0.0f);
}
} // namespace
