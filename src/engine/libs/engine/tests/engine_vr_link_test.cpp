/*
 * Checks when CEngine connects and disconnects a headset through the published VR link, and how
 * the eye size reaches the window and the swap chain. The link holds plain function pointers, so
 * its fakes reach the running test through two globals, the log and the result of the connection.
 * Each test sets both globals, publishes a link that lives on its own stack, then runs Init and
 * Shutdown and compares the log.
 */
#include "engine/vr_link.h"
#include "engine_test_support.h"

#include "containers/testing/test_support.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_settings.h"

#include <algorithm>

namespace NZyrEngineTest
{
namespace
{
using namespace NZyrEngine;

CallLog* g_vrLog = nullptr;
ErrCode g_vrInitResult = 0;

// Logs before it decides, so a refused connection shows up too. The global result only switches
// the failure on: whatever its non-zero value, the error raised is kCodeError.
ErrCode FakeVrInit()
{
    g_vrLog->push_back("vr.Init");
    return g_vrInitResult != kOk ? ZYR_RAISE(kCodeError, "headset refused") : kOk;
}

void FakeVrShutdown()
{
    g_vrLog->push_back("vr.Shutdown");
}

// Differs from the 64x48 window of the last test in both directions, so the swap chain's size
// tells which one was used.
void FakeEyeSize(i32* width, i32* height)
{
    *width = 96;
    *height = 80;
}

class EngineVrLinkTest : public CErrorDbTest
{
protected:
    // Runs even when an ASSERT leaves a test early, so the pointer to that test's local link is
    // not carried into the next test.
    void TearDown() override
    {
        SetEngineVrLink(nullptr);
        CErrorDbTest::TearDown();
    }
};

TEST_F(EngineVrLinkTest, TheLinkConnectsOnlyWithTheVrFlag)
{
    CallLog log;
    g_vrLog = &log;
    g_vrInitResult = kOk;
    CFakeVr frames(&log);
    const SEngineVrLink link{&FakeVrInit, &FakeVrShutdown, &frames, &FakeEyeSize};
    SetEngineVrLink(&link);
    for (const u32 vr : {0u, 1u})
    {
        // Both passes share one log; clearing it makes the comparison cover one engine only.
        log.clear();
        CEngine engine;
        SEngineSettings settings = TestSettings(0, 0, false);
        settings.renderPreset.vr = vr;
        ASSERT_EQ(engine.Init(&settings, 0), kOk);
        EXPECT_EQ(engine.Shutdown(), kOk);
        const CallLog expected = vr != 0 ? CallLog{"vr.Init", "vr.Shutdown"} : CallLog{};
        EXPECT_EQ(log, expected) << vr;
    }
}

TEST_F(EngineVrLinkTest, AFailingConnectionEndsInitWithItsCode)
{
    CallLog log;
    g_vrLog = &log;
    g_vrInitResult = 1;
    CFakeVr frames(&log);
    const SEngineVrLink link{&FakeVrInit, &FakeVrShutdown, &frames, &FakeEyeSize};
    SetEngineVrLink(&link);
    CEngine engine;
    SEngineSettings settings = TestSettings(0, 0, false);
    settings.renderPreset.vr = 1;
    ErrCode code = engine.Init(&settings, 0);
    // Only the fact of an error is checked, not its exact code. The raised error is then released.
    EXPECT_GE(code, 1);
    ReleaseError(&code);
    // Shutdown after the failed start still disconnects (a no-op for a runtime that never connected).
    EXPECT_EQ(engine.Shutdown(), kOk);
    EXPECT_EQ(log, (CallLog{"vr.Init", "vr.Shutdown"}));
}
// With the window-size feature the window's client area takes the headset's eye size before the output is made
// (without it the output keeps the window's size, as the graphics tests show).
TEST_F(EngineVrLinkTest, TheWindowTakesTheEyeSizeWithTheFeature)
{
    {
        const u64 feature = kEngineFeatureVrWindowSize;
        CallLog log;
        g_vrLog = &log;
        g_vrInitResult = kOk;
        CFakeVr frames(&log);
        const SEngineVrLink link{&FakeVrInit, &FakeVrShutdown, &frames, &FakeEyeSize};
        SetEngineVrLink(&link);
        CGsNullPlatform null;
        null.AddAdapter("GPU", 0x10DE, 1, 1);
        null.AddMode(0, 0, 1280, 720, 60, 1);
        SetGraphicsPlatform(&null);
        // The render settings are shared by the whole process, so they are reset before and after
        // the test.
        GetRenderSettings() = SRenderSettings{};
        void* window = null.AddWindow(0, 0, 64, 48);
        CFakeWindow windowOps(&log);
        // Gives the fake the same 64x48 client area as the window of the null platform.
        windowOps.client[2] = 64.0f;
        windowOps.client[3] = 48.0f;

        class CWindowEngine : public CEngine
        {
        public:
            // The fake must be in place before Init, because Init itself resizes the window.
            explicit CWindowEngine(CEngineWindow* ops) { m_windowOps = ops; }
        } engine(&windowOps);
        SEngineSettings settings = TestSettings(kEngineModeCreateDevice, feature, true);
        settings.renderPreset.vr = 1;
        ASSERT_EQ(engine.Init(&settings, reinterpret_cast<u64>(window)), kOk);
        // Arguments 1 and 2 of the recorded call are the width and height, expected to be 96 and
        // 80.
        const SGsCall* chain = null.LastCall("CreateSwapChain");
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->args[1], feature != 0 ? 96u : 64u);
        EXPECT_EQ(chain->args[2], feature != 0 ? 80u : 48u);
        EXPECT_EQ(std::count(log.begin(), log.end(), "window.SetClientSize 96x80"), feature != 0 ? 1 : 0);
        EXPECT_EQ(engine.Shutdown(), kOk);
        SetGraphicsPlatform(nullptr);
        GetRenderSettings() = SRenderSettings{};
        SetEngineVrLink(nullptr);
    }
}
} // namespace
} // namespace NZyrEngineTest
