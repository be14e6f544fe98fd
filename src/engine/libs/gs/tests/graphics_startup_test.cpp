/*
 * Drives graphics start-up on the recording null platform and checks which adapter, output, mode
 * and device come out of it. A test first describes the machine with AddAdapter and AddModes and
 * writes its overrides into GetRenderSettings, because InitGraphicsSystem reads both. It then
 * looks at gContext, the name tables, the getters and the recorded calls. Where a test starts more
 * than once, ShutdownGraphicsSystem runs in between; the last start is left to the fixture's
 * TearDown.
 */
#include "gs_test_support.h"

#include <string>

namespace NZyrEngine
{
namespace
{
using GraphicsStartupTest = CNullGraphicsTest;

// Asking for the software device does not skip the adapter check: both starts end before
// CreateDevice, so its count over the two is still 0.
TEST_F(GraphicsStartupTest, OnlyTheBasicRenderDriverIsNoAdapterEvenForTheSoftwareDevice)
{
    m_null.AddAdapter("Microsoft Basic Render Driver", 0x1414, 0x8C);
    AddModes(0, 0);
    EXPECT_TRUE(IsError(InitGraphicsSystem(), "NoD3D11Device", "No valid DXGI adapters found!"));
    EXPECT_EQ(gContext.adaptercount, 0u);
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
    GetRenderSettings().preset.warpDevice = 1;
    EXPECT_TRUE(IsError(InitGraphicsSystem(), "NoD3D11Device", "No valid DXGI adapters found!"));
    EXPECT_EQ(m_null.CountCalls("CreateDevice"), 0u);
}

TEST_F(GraphicsStartupTest, AdapterWithoutOutputIsNeitherCountedNorNamed)
{
    m_null.AddAdapter("Headless", 0x10DE, 1, 0);
    m_null.AddAdapter("Desk GPU", 0x1002, 2);
    m_null.AddAdapter("Microsoft Basic Render Driver", 0x1414, 0x8C);
    // The null platform numbers the headless adapter too, so "Desk GPU" is adapter 1 here, while
    // the engine lists it at 0.
    AddModes(1, 0);
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    EXPECT_EQ(gContext.adaptercount, 1u);
    EXPECT_STREQ(gAdapterNames[0], "Desk GPU");
    SGsAdapterDesc desc{};
    gContext.adapter->GetDesc(&desc);
    EXPECT_EQ(desc.vendorId, 0x1002u);
}

TEST_F(GraphicsStartupTest, IndexesPastWhatExistsFallBackToTheFirst)
{
    m_null.AddAdapter("First", 0x10DE, 1);
    m_null.AddAdapter("Second", 0x10DE, 2);
    AddModes(0, 0);
    AddModes(1, 0);
    // Settings count from 0. With two adapters the last index is 1, so 2 is out of range; with one
    // output each, display 1 is too.
    GetRenderSettings().preset.adapterIndex = 2; // -gpu 3
    GetRenderSettings().displayIndex = 1; // -display 2
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    EXPECT_EQ(GetAdapterIndex(), 0u);
    EXPECT_EQ(GetDisplayIndex(), 0u);
    SGsAdapterDesc desc{};
    gContext.adapter->GetDesc(&desc);
    EXPECT_EQ(desc.deviceId, 1u);
    EXPECT_STREQ(gAdapterNames[1], "Second");
}

// An adapter must still be present for start-up to get this far, but the device call receives none
// and names the software driver instead.
TEST_F(GraphicsStartupTest, TheSoftwareDeviceIsMadeWithoutAnAdapter)
{
    m_null.AddAdapter("GPU", 0x10DE, 1);
    GetRenderSettings().preset.warpDevice = 1;
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    const SGsCall* call = m_null.LastCall("CreateDevice");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args[0], 0u);
    EXPECT_EQ(call->args[1], kGsDriverSoftware);
}

TEST_F(GraphicsStartupTest, DeviceFailuresAreReportedWithTheirCategories)
{
    m_null.AddAdapter("GPU", 0x10DE, 1);
    m_null.SetFeatureLevel(kGsFeatureLevel10_1);
    EXPECT_TRUE(IsError(InitGraphicsSystem(), kCodeError, "GPU does not support FEATURE_LEVEL_11_0!"));
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);

    // The level goes back to 11.0 so that the next error comes from CreateDevice and not from the
    // level check.
    m_null.SetFeatureLevel(kGsFeatureLevel11_0);
    m_null.FailCall("CreateDevice", 1, kGsErrUnsupported);
    EXPECT_TRUE(IsError(InitGraphicsSystem(), "NoD3D11Device",
                        "Failed to create a D3D11 device! (DXGI_ERROR_UNSUPPORTED)"));
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);

    m_null.FailCall("SetMaximumFrameLatency", 1, kGsErrFail);
    EXPECT_TRUE(IsError(InitGraphicsSystem(), "GS: System Error",
                        "DX Call [dxgidevice->SetMaximumFrameLatency(2)] failed with result [E_FAIL]"));
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);

    m_null.FailCall("CreateFactory", 1, kGsErrOutOfMemory);
    // Matched by two fragments, leaving the text between them open.
    EXPECT_TRUE(IsError(InitGraphicsSystem(), "GS: System Error", "CreateDXGIFactory1(", "E_OUTOFMEMORY"));
}

// The order is width, then height, then rate. 60000/1001 is about 59.94, so it sorts before 60/1
// although its numerator is larger. Six modes are added to output 0 and five remain, because the
// two 1280×720 entries differ only in scanline order and scaling.
TEST_F(GraphicsStartupTest, ModesAreSortedByRateQuotientAndListedOnce)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    m_null.AddMode(0, 0, 1920, 1080, 60, 1);
    m_null.AddMode(0, 0, 1920, 1080, 60000, 1001);
    m_null.AddMode(0, 0, 1280, 720, 60, 1, /*scanline*/ 1, /*scaling*/ 0);
    m_null.AddMode(0, 0, 1280, 720, 60, 1, /*scanline*/ 2, /*scaling*/ 1);
    m_null.AddMode(0, 0, 1920, 720, 60, 1);
    m_null.AddMode(0, 0, 1280, 1024, 75, 1);
    m_null.AddMode(0, 1, 800, 600, 60, 1);
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    ASSERT_EQ(GetDisplayOutputCount(), 2u);
    const SGDisplayMode* modes = nullptr;
    ASSERT_EQ(GetDisplayOutputModes(0, &modes), 5u);
    const SGDisplayMode expected[] = {{1280, 720, 60, 1},
                                      {1280, 1024, 75, 1},
                                      {1920, 720, 60, 1},
                                      {1920, 1080, 60000, 1001},
                                      {1920, 1080, 60, 1}};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(modes[i], expected[i]) << "mode " << i;
    ASSERT_EQ(GetDisplayOutputModes(1, &modes), 1u);
    EXPECT_EQ(modes[0], (SGDisplayMode{800, 600, 60, 1}));
    EXPECT_STREQ(gDisplayNames[1], "Monitor 0.1");
}

TEST_F(GraphicsStartupTest, NoRequestedModeStoresTheOutputsDefault)
{
    StartWithOneOutput();
    // The default is neither the first nor the largest of the three listed modes.
    EXPECT_EQ(GetDisplayMode(), (SGDisplayMode{1920, 1080, 60, 1}));
    EXPECT_EQ(gContext.videomemory, 256ull << 20);
    EXPECT_EQ(GetDefaultRawInterface()->context, gContext.context);
}

// No listed mode runs at 50 Hz, so the request is stored as given and not matched against the
// output's list.
TEST_F(GraphicsStartupTest, ARequestedModeIsKept)
{
    GetRenderSettings().displayMode = SGDisplayMode{1280, 720, 50, 1};
    StartWithOneOutput();
    EXPECT_EQ(GetDisplayMode(), (SGDisplayMode{1280, 720, 50, 1}));
}

// The same rectangle gives 1 and then -1: the answer follows the monitor the platform reports, and
// a monitor that belongs to no output gives -1.
TEST_F(GraphicsStartupTest, FindsTheOutputOfTheNearestMonitor)
{
    m_null.AddAdapter("GPU", 0x10DE, 1, 2);
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    const i32 rect[4] = {2000, 10, 2600, 500};
    m_null.SetNearestMonitor(2); // the second output's monitor
    EXPECT_EQ(FindDisplayOfRect(rect), 1);
    m_null.SetNearestMonitor(99);
    EXPECT_EQ(FindDisplayOfRect(rect), -1);
}

TEST_F(GraphicsStartupTest, FrameMarksCountFramesAndTimeThem)
{
    StartWithOneOutput();
    // Counted from the value after start-up, which need not be 0.
    const u64 before = gContext.framecount;
    MarkGraphicsFrame();
    MarkGraphicsFrame();
    EXPECT_EQ(gContext.framecount, before + 2);
    EXPECT_EQ(GetGraphicsFrameTime(), gContext.frametime);
}
} // namespace
} // namespace NZyrEngine
