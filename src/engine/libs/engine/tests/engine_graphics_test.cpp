// The engine's graphics device and output on the recording null device.
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/engine_graphics.h"
#include "engine/tests/engine_test_support.h"
#include "archive/archive_toc.h"
#include "gs/graphics_globals.h"
#include "gs/graphics_resources.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/texture_streamer.h"

#include "nodes/level_effects.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// An engine whose window functions answer a fixed client area.
class CDeviceEngine : public CEngine
{
public:
    // The window functions are set before Init, which needs the client area for the output size.
    // The window belongs to the test fixture, not to the engine.
    explicit CDeviceEngine(CEngineWindow* windowOps) { m_windowOps = windowOps; }
    // These getters open up protected members to the tests. The canvas pointer is null again after
    // a shutdown.
    CEngineCanvas* Canvas() const { return m_canvas; }
    CEngineGraphicsDevice* Device() const { return m_graphicsDevice; }
    CEngineGraphicsLayer* Layer() const { return m_graphicsLayer; }
};

// Runs real engine graphics code on a null platform that records device calls and counts live
// objects. The platform and the render settings are global, so they are set before each test and
// put back after it.
class EngineGraphicsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        // The engine copies its own settings into this global, and a test writes the clear colour
        // to it, so each test starts from the defaults.
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(&m_null);
        // The same 64 by 48 as the windows that the tests add to the null platform.
        m_window.client[2] = 64.0f;
        m_window.client[3] = 48.0f;
    }
    void TearDown() override
    {
        SetGraphicsPlatform(nullptr);
        // Each test must shut its engine down before it ends, since a device object still alive
        // here fails the test.
        EXPECT_EQ(m_null.LiveObjects(), 0) << "a device object outlived the engine";
        GetRenderSettings() = SRenderSettings{};
        CErrorDbTest::TearDown();
    }

    SEngineSettings DeviceSettings() const
    {
        // With this mode flag, Init creates the device and canvas itself, where the frame tests
        // link fakes.
        SEngineSettings settings = TestSettings(kEngineModeCreateDevice, 0, true);
        settings.vsync = 2;
        settings.displayIndex = 1;
        settings.renderPreset.adapterIndex = 0;
        return settings;
    }

    CGsNullPlatform m_null;
    CallLog m_log;
    CFakeWindow m_window{&m_log};
};

TEST_F(EngineGraphicsTest, InitMakesTheDeviceAndACanvasThatRendersAndPresentsEachFrame)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    m_null.AddMode(0, 0, 1920, 1080, 60, 1);
    m_null.AddMode(0, 1, 1280, 720, 60, 1);
    void* window = m_null.AddWindow(0, 0, 64, 48);
    CDeviceEngine engine(&m_window);
    SEngineSettings settings = DeviceSettings();
    settings.renderPreset.warpDevice = 1;
    ASSERT_EQ(engine.Init(&settings, reinterpret_cast<u64>(window)), kOk);
    ASSERT_NE(gContext.device, nullptr);
    EXPECT_TRUE(AreGraphicsResourceClassesInstalled());
    EXPECT_EQ(gContext.graphicsready, 1u);
    // The render settings come from the engine settings: the preset (here the software device) and the rest.
    EXPECT_EQ(m_null.LastCall("CreateDevice")->args[1], kGsDriverSoftware);
    EXPECT_EQ(GetDisplayIndex(), 1u);
    EXPECT_EQ(GetVSync(), 2u);
    // Display index 1 picks the mode added for the second output, 1280 by 720, and not the 1920 by
    // 1080 of the first.
    EXPECT_EQ(GetDisplayMode(), (SGDisplayMode{1280, 720, 60, 1}));
    const SGsCall* chain = m_null.LastCall("CreateSwapChain");
    ASSERT_NE(chain, nullptr);
    // The swap chain takes the window's 64 by 48, not the size of the display mode.
    EXPECT_EQ(chain->args[1], 64u);
    EXPECT_EQ(chain->args[2], 48u);
    ASSERT_NE(engine.Canvas(), nullptr);

    // Each frame runs the canvas's passes: the prepass clears the depth in the viewport, the viewport composite
    // pass binds the window's back buffer and fills it with the clear colour (without the engine's composite
    // shaders here it draws nothing over it), and the 2-D passes bind it after.
    GetRenderSettings().clearColour[0] = 16.0f / 255.0f;
    GetRenderSettings().clearColour[1] = 16.0f / 255.0f;
    GetRenderSettings().clearColour[2] = 16.0f / 255.0f;
    // The frame counter is global, so only its growth over the two frames is compared.
    const u64 frames = gContext.framecount;
    // Drops the calls made during Init, so that the counts below belong to the two frames alone.
    m_null.ClearCalls();
    engine.RunFrames(2);
    EXPECT_EQ(m_null.CountCalls("Present"), 2u);
    EXPECT_EQ(m_null.CountCalls("ClearState"), 2u);
    EXPECT_EQ(gContext.framecount, frames + 2);
    EXPECT_EQ(m_null.CountCalls("ClearDepthStencilView"), 2u);
    const CGRenderTarget* backBuffer =
        engine.Layer()->GetCanvas().FindOutputTarget(ZYR_SYM("k_back_buffer"));
    ASSERT_NE(backBuffer, nullptr);
    u32 backBufferBinds = 0;
    // Counts only binds of a single target whose view is the back buffer's. Three passes bind it
    // in each frame, so two frames give 6.
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "OMSetRenderTargets") == 0 && call.args[0] == 1 &&
            call.args[1] == reinterpret_cast<u64>(backBuffer->mainView))
            ++backBufferBinds;
    EXPECT_EQ(backBufferBinds, 6u) << "the viewport composite and the two 2-D passes, each frame";
    const SGsCall* clear = m_null.LastCall("ClearRenderTargetView");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->args[0], reinterpret_cast<u64>(backBuffer->mainView));
    // The recorded clear holds the colour as bytes after the view: 16/255 comes back as 16 in the
    // first channel, and the alpha, which the test does not set, as 255.
    EXPECT_EQ(clear->args[1], 16u);
    EXPECT_EQ(clear->args[4], 255u);
    EXPECT_EQ(m_null.LastCall("Present")->args[0], 1u); // vsync 2 presents windowed with interval 1

    ASSERT_EQ(engine.Shutdown(), kOk);
    // The device pointer is global, so the shutdown must reset it or the next test would find a
    // stale one.
    EXPECT_EQ(gContext.device, nullptr);
    EXPECT_EQ(engine.Canvas(), nullptr);
    EXPECT_FALSE(AreGraphicsResourceClassesInstalled());
}

TEST_F(EngineGraphicsTest, ACaptureToAFileWritesTheTargetsTexelsUnderItsFormatName)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    m_null.AddMode(0, 0, 1920, 1080, 60, 1);
    void* window = m_null.AddWindow(0, 0, 64, 48);
    CDeviceEngine engine(&m_window);
    SEngineSettings settings = DeviceSettings();
    ASSERT_EQ(engine.Init(&settings, reinterpret_cast<u64>(window)), kOk);
    // The renderer is no separate object: it is the graphics layer seen through its
    // CEngineRenderer base.
    ASSERT_EQ(engine.GetRenderer(), static_cast<CEngineRenderer*>(engine.Layer()));
    const CGRenderTarget* target = engine.Layer()->GetCanvas().FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(target, nullptr);
    u32 width = 0, height = 0, bytes = 0, format = 0;
    ASSERT_TRUE(engine.GetRenderer()->QueryTarget(target, &width, &height, &bytes, &format));
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(height, 48u);
    // Bytes per texel: four channels of 16 bits each make 8.
    EXPECT_EQ(bytes, 8u);
    EXPECT_FALSE(engine.GetRenderer()->QueryTarget(nullptr, &width, &height, &bytes, &format));

    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string base = folder / "frame";
    // The path has no extension; the capture appends the format, the bit depth, the size and the
    // channel order, which gives the name opened below.
    ASSERT_EQ(engine.GetEvents()->CaptureRenderTargetToFile(base.c_str(), 0, target), kOk);
    FILE* file = std::fopen((base + ".float.16.64x48.abgr.rgba").c_str(), "rb");
    ASSERT_NE(file, nullptr) << "the file is named by the target's format and the output size";
    std::fseek(file, 0, SEEK_END);
    // 64 * 48 * 8 is 24576 bytes, so the file holds texels only, and a header or row padding would
    // change its size.
    EXPECT_EQ(std::ftell(file), 64 * 48 * 8) << "every texel of the target";
    std::fclose(file);
    // A target the canvas does not know is refused.
    const ErrCode refused = engine.GetRenderer()->QueueCapture(nullptr, 0, nullptr);
    EXPECT_TRUE(IsError(refused, kCodeError));
    // ReleaseError takes a pointer to a code it can change, so the constant gets a copy.
    ErrCode released = refused;
    ReleaseError(&released);
    ASSERT_EQ(engine.Shutdown(), kOk);
}

TEST_F(EngineGraphicsTest, LevelsGetARendererForTheirEffectsWhileTheCanvasExists)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    m_null.AddMode(0, 0, 1280, 720, 60, 1);
    void* window = m_null.AddWindow(0, 0, 64, 48);
    CDeviceEngine engine(&m_window);
    SEngineSettings settings = DeviceSettings();
    settings.displayIndex = 0;
    ASSERT_EQ(engine.Init(&settings, reinterpret_cast<u64>(window)), kOk);
    // The level renderer is reached through a global that is set while the canvas exists and is
    // null again after the shutdown.
    ILevelRenderer* renderer = GetLevelRenderer();
    ASSERT_NE(renderer, nullptr);
    ILevelEffects* effects = renderer->CreateEffects();
    ASSERT_NE(effects, nullptr);
    // A failed load hands the caller an error to release and leaves the effects object valid but
    // not loaded.
    ErrCode code = effects->Load(ZYR_SYM("levels/no_such_effects"));
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    EXPECT_FALSE(effects->IsLoaded());

    // Without loaded effects the canvas's parameters go back to the defaults.
    SRenderParams* params = GetCurrentRenderParams();
    ASSERT_NE(params, nullptr);
    // Any value other than the default 2 would do here; it shows that applying no effects really
    // writes the defaults back.
    params->toneMapping.op = 5;
    renderer->ApplyRenderParams(nullptr);
    EXPECT_EQ(params->toneMapping.op, 2);
    // The effects go back to the renderer that made them, which must happen before the shutdown
    // takes that renderer away.
    renderer->DestroyEffects(effects);

    ASSERT_EQ(engine.Shutdown(), kOk);
    EXPECT_EQ(GetLevelRenderer(), nullptr);
}

TEST_F(EngineGraphicsTest, WithoutUsableAdapterInitFailsWithTheNoDeviceCategory)
{
    // The only adapter on offer is Windows' software renderer, which the adapter choice passes
    // over, so Init finds none to use.
    m_null.AddAdapter("Microsoft Basic Render Driver", 0x1414, 0x8C);
    CDeviceEngine engine(&m_window);
    const SEngineSettings settings = DeviceSettings();
    EXPECT_TRUE(IsError(engine.Init(&settings, 0), "NoD3D11Device", "No valid DXGI adapters found!"));
    EXPECT_TRUE(AreGraphicsResourceClassesInstalled()) << "the classes come before the device";
    // A failed Init still needs a shutdown: the DXGI factory and the resource classes exist by
    // then and are removed here.
    ASSERT_EQ(engine.Shutdown(), kOk);
    EXPECT_EQ(gContext.dxgifactory, nullptr);
    EXPECT_FALSE(AreGraphicsResourceClassesInstalled());
}

// Without a device the graphics classes are not installed, and archives may hold their assets without a class.
TEST_F(EngineGraphicsTest, WithoutADeviceTheGraphicsPrimaryTypesAreIgnored)
{
    // The list of ignored types is shared by the whole process. Clearing it first keeps older
    // entries from passing the checks, and clearing it last keeps this test's entries from
    // reaching others.
    ClearIgnoredAssetTypes();
    CDeviceEngine engine(&m_window);
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), kOk);
    EXPECT_FALSE(AreGraphicsResourceClassesInstalled());
    EXPECT_TRUE(IsIgnoredAssetType(CGMaterialResource::GetFileTypeOf(kAssetVariantPrimary)));
    EXPECT_TRUE(IsIgnoredAssetType(CGSceneResource::GetFileTypeOf(kAssetVariantPrimary)));
    // Only primary types are put on the list; the GPU variant of a texture stays off it.
    EXPECT_FALSE(IsIgnoredAssetType(CGTextureResource::GetFileTypeOf(kAssetVariantGpu)));
    ASSERT_EQ(engine.Shutdown(), kOk);
    ClearIgnoredAssetTypes();
}

// A graphics shutdown that fails ends the engine's shutdown with its code and keeps the classes installed.
TEST_F(EngineGraphicsTest, AFailedGraphicsShutdownKeepsTheResourceClasses)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    m_null.AddMode(0, 0, 1920, 1080, 60, 1);
    void* window = m_null.AddWindow(0, 0, 64, 48);
    CDeviceEngine engine(&m_window);
    const SEngineSettings settings = DeviceSettings();
    ASSERT_EQ(engine.Init(&settings, reinterpret_cast<u64>(window)), kOk);
    ErrCode injected = ZYR_RAISE("GS: System Error", "injected release failure");
    InjectRawInterfaceReleaseFailure(injected);
    // The shutdown returns the very code that was injected, not a new error wrapped around it, so
    // the test can still release it below.
    EXPECT_EQ(engine.Shutdown(), injected);
    ReleaseError(&injected);
    EXPECT_TRUE(AreGraphicsResourceClassesInstalled());
    // The device is still there, and so are its classes: the engine stops at the failed step and
    // does not go on to remove them.
    EXPECT_NE(gContext.device, nullptr);
    // A second graphics shutdown and the classes' removal, then the engine's shutdown finishes the rest.
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
    // The classes go after the graphics system, the reverse of Init, which installs them before it
    // makes the device.
    UninstallGraphicsResourceClasses();
    ASSERT_EQ(engine.Shutdown(), kOk);
}

TEST_F(EngineGraphicsTest, OutputChoiceFollowsTheMonitorUnderTheWindow)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    CDeviceEngine engine(&m_window);
    // The device is made without a full Init, and the engine's shutdown must cope with that as
    // well.
    ASSERT_EQ(engine.CreateGraphicsDevice(), kOk);
    ASSERT_NE(engine.Device(), nullptr);
    const f32 rect[4] = {1950.0f, 0.0f, 2500.0f, 400.0f};
    // Monitor 2 belongs to the adapter's second output, which has display index 1.
    m_null.SetNearestMonitor(2);
    EXPECT_TRUE(engine.Device()->SelectOutputContaining(rect));
    EXPECT_EQ(GetDisplayIndex(), 1u);
    // No output has monitor 77, so the call reports false and the earlier choice of display 1
    // stays in force.
    m_null.SetNearestMonitor(77);
    EXPECT_FALSE(engine.Device()->SelectOutputContaining(rect));
    EXPECT_EQ(GetDisplayIndex(), 1u);
    ASSERT_EQ(engine.Shutdown(), kOk);
}
} // namespace

namespace
{
TEST_F(EngineGraphicsTest, TheDeviceMakesTheTextureStreamerAndShutdownEndsIt)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    CDeviceEngine engine(&m_window);
    ASSERT_EQ(engine.CreateGraphicsDevice(), kOk);
    // The device interface does not offer the streamer, so the test casts to the layer that
    // implements it.
    auto* layer = dynamic_cast<CEngineGraphicsLayer*>(engine.Device());
    ASSERT_NE(layer, nullptr);
    CGTextureStreamer* streamer = layer->GetTextureStreamer();
    ASSERT_NE(streamer, nullptr);
    // Streaming is off (as in the game): the frame's calls return at once and no set is registered.
    SetTextureStreaming(0, 0);
    engine.Device()->UpdateTextureStreaming();
    engine.Device()->SyncTextureStreaming();
    // Starts at 3 so that the -1 below must have been written by RegisterSet, which succeeds
    // without giving the set a row while streaming is off.
    i64 row = 3;
    CGTextureStreamingData empty;
    EXPECT_EQ(streamer->RegisterSet(&empty, &row), kOk);
    EXPECT_EQ(row, -1);
    // With streaming on, a frame's pass runs and ends.
    SetTextureStreaming(1, 1);
    const f32 viewer[3] = {}, sphere[4] = {};
    engine.Device()->UpdateTextureStreaming();
    // The request falls between the update and the sync of one frame and names row -1, which
    // stands for no set. It must be ignored, so the count of issued loads stays 0 after two full
    // passes.
    streamer->AddRequest(-1, 0, viewer, sphere, 0);
    engine.Device()->SyncTextureStreaming();
    engine.Device()->UpdateTextureStreaming();
    engine.Device()->SyncTextureStreaming();
    EXPECT_EQ(streamer->GetLoadsIssued(), 0u);
    // Streaming is switched off again before the shutdown ends the streamer, with no pass left
    // open.
    SetTextureStreaming(0, 1);
    ASSERT_EQ(engine.Shutdown(), kOk);
}
} // namespace
