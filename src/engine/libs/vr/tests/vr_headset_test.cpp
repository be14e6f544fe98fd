/*
 * Runs the headset against the simulated runtime and a graphics platform that records its calls.
 * The tests follow a session from start-up through target creation and frames to shutdown, and
 * compare error reports, the runtime's call log, recorded graphics calls and counts of live
 * objects. Submissions finish on a separate thread, so tests wait for that thread before checking
 * what a submission did. Where the runtime holds a submission, a helper thread has to release it,
 * because the main thread is blocked in the call under test.
 */
#include "vr_test_support.h"

#include "containers/error.h"
#include "containers/sound_symbol.h"
#include "gs/context_lock.h"
#include "gs/render_settings.h"
#include "gs/vr_hooks.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace NZyrEngine
{
namespace
{
using CVrHeadsetTest = CVrFixture;

// The hints that end each start-up failure report; the adjacent literals join into one string.
const char kTroubleshooting[] =
    "\t    1) Is the service running?\n\t    2) Do you have the proper runtime installed?\n\t    3) Is your headset "
    "powered on and running?\n\t    4) Can you run the demo scene in the configuration utility?\n\t    5) Are your "
    "display drivers up to date?\n";

TEST_F(CVrHeadsetTest, WithoutInitNoRuntimeCallAndTheFallbackEyeSize)
{
    EXPECT_FALSE(CVrHeadset::IsVRActive());
    // Without a session there are no eye tangents to build from, and both projections are expected
    // to be the identity.
    const f32 identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (const SVrMatrix& m : {CVrHeadset::GetVREyeProjection(0, 0.1f, 100.0f),
                               CVrHeadset::GetVRCombinedProjection(0.1f, 100.0f)})
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                EXPECT_EQ(m.m[r][c], identity[r][c]);
    // Half of the fallback 1329 × 1605 is 664.5 × 802.5, truncated to 664 × 802. The density of 3
    // below gives the plain 1329 × 1605, so it does not enlarge the fallback.
    const SVrSize half = CVrHeadset::GetVREyeTextureSize(0.5f);
    EXPECT_EQ(half.width, 664);
    EXPECT_EQ(half.height, 802);
    const SVrSize full = CVrHeadset::GetVREyeTextureSize(3.0f);
    EXPECT_EQ(full.width, 1329);
    EXPECT_EQ(full.height, 1605);
    // Arbitrary start values: they must come back unchanged, which shows that the call wrote to
    // neither output.
    u32 api = 7;
    u32 device = 99;
    CVrHeadset::SelectHeadsetAudioOutput(&api, &device);
    EXPECT_EQ(api, 7u);
    EXPECT_EQ(device, 99u);
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    EXPECT_EQ(SimControls().Log(), "");
}

// No module, or a module without the runtime's entry points (the maths library), fails as a runtime that does not
// start.
TEST_F(CVrHeadsetTest, MissingModuleFailsWithTheInitializeReport)
{
    for (const char* module : {"/nonexistent/libno_runtime.so", "libm.so.6", ""})
    {
        CVrHeadset::SetRuntimeModule(module);
        std::string file;
        const std::string message = RaisedMessage(CVrHeadset::InitVR(), &file);
        // The code is -3000 in hexadecimal, the same report as when the runtime's own Initialize
        // answers -3000 in the next test.
        EXPECT_EQ(message, std::string("Failed to initialize Oculus API (fffff448) - \n\n ") + kTroubleshooting)
            << module;
        EXPECT_EQ(file, "src/engine/libs/vr/cvr_win");
        EXPECT_FALSE(CVrHeadset::IsVRActive());
    }
}

// Start-up failures: the report, and the calls the runtime saw (nothing left open).
TEST_F(CVrHeadsetTest, StartUpFailuresReportAndCleanUp)
{
    // One failing start: either an entry point that answers with an error, or a field of view the
    // headset must refuse although each runtime call succeeds. The log field is the exact sequence
    // of calls expected.
    struct SCase
    {
        const char* failCall;
        i32 result;
        SVrFovPort fov;
        const char* message;
        const char* log;
    };
    const SVrFovPort ones{1, 1, 1, 1};
    const f32 nan = std::nanf("");
    // Tangents stand in the order up, down, left, right. The refused ones have a left and right or
    // an up and down that sum to zero, a value that is not a number, an infinity, a negative sum
    // (-1 - 0.5 = -1.5), or a sum beyond the float range (3e38 + 3e38). The logs show the
    // unwinding: a failed Initialize needs no Shutdown, a failed Create needs Shutdown alone, and
    // a refused view needs Destroy before Shutdown.
    const SCase cases[] = {
        {"Initialize", -3000, ones, "Failed to initialize Oculus API (fffff448) - \n\n ",
         "Initialize GetLastErrorInfo"},
        {"Create", -3001, ones, "Failed to find/create the VR Device (fffff447) \n\n ", "Initialize Create Shutdown"},
        {"", 0, {1, 1, 0, 0}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
        {"", 0, {0, 0, 1, 1}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
        {"", 0, {nan, 1, 1, 1}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
        {"", 0, {1, 1, INFINITY, 1}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
        {"", 0, {1, 1, -1, -0.5f}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
        {"", 0, {3e38f, 3e38f, 1, 1}, "Failed to find/create the VR Device (ffffffff) \n\n ",
         "Initialize Create GetHmdDesc Destroy Shutdown"},
    };
    for (const SCase& c : cases)
    {
        SVrSimConfig config = SmallConfig();
        std::snprintf(config.failCall, sizeof(config.failCall), "%s", c.failCall);
        config.failResult = c.result;
        // Only the second eye gets the case's tangents, so checking the first eye alone would not
        // pass.
        config.fov[1] = c.fov;
        Configure(config);
        EXPECT_EQ(RaisedMessage(CVrHeadset::InitVR()), std::string(c.message) + kTroubleshooting) << c.failCall;
        EXPECT_FALSE(CVrHeadset::IsVRActive());
        EXPECT_EQ(SimControls().Log(), c.log);
        // Neither a session nor a chain may outlive the failed start.
        EXPECT_EQ(SimControls().live(), 0u);
    }
}

TEST_F(CVrHeadsetTest, EyeTargetsOfTwoEyesSideBySide)
{
    Configure(MakeDefaultSimConfig());
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    EXPECT_TRUE(CVrHeadset::IsVRActive());
    // The eyes share one target side by side: the widths add up, 1344 + 1344 = 2688, and the
    // height stays 1600.
    const SVrSize both = CVrHeadset::GetVRRenderTargetSize(1.0f);
    EXPECT_EQ(both.width, 2688);
    EXPECT_EQ(both.height, 1600);
    // Clears the record so that the counts below cover target creation alone.
    m_platform.ClearCalls();
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);

    const SGsCall* texture = m_platform.LastCall("CreateTexture");
    ASSERT_NE(texture, nullptr);
    // One texture, one render-target view and one shader-resource view for each of the three
    // buffers in the chain.
    EXPECT_EQ(m_platform.CountCalls("CreateTexture"), 3u);
    SGsTextureDesc desc{};
    EXPECT_EQ(m_platform.CountCalls("CreateRenderTargetView"), 3u);
    EXPECT_EQ(m_platform.CountCalls("CreateTextureView"), 3u);
    IGsResource* resource = nullptr;
    CVrHeadset::GetEyeTarget()->mainView->GetResource(&resource);
    ASSERT_NE(resource, nullptr);
    resource->GetTextureDesc(&desc);
    // GetResource handed out a reference; it goes back here so that it does not distort the
    // live-object counts further down.
    resource->Release();
    EXPECT_EQ(desc.width, 2688u);
    EXPECT_EQ(desc.height, 1600u);
    EXPECT_EQ(desc.format, kVrFormatRgba16Float);
    EXPECT_EQ(desc.mipLevels, 1u);
    EXPECT_EQ(desc.sampleCount, 1u);

    const SVrLayerEyeFov& layer = CVrHeadset::GetEyeLayer();
    EXPECT_EQ(layer.header.type, kVrLayerTypeEyeFov);
    EXPECT_EQ(layer.header.flags, 0u);
    EXPECT_NE(layer.colorTexture[0], nullptr);
    // Both eyes read the same chain and differ only in their viewports: the left starts at x = 0,
    // the right at x = 1344.
    EXPECT_EQ(layer.colorTexture[0], layer.colorTexture[1]);
    const SVrRect expected[2] = {{0, 0, 1344, 1600}, {1344, 0, 1344, 1600}};
    for (u32 e = 0; e < 2; ++e)
    {
        EXPECT_EQ(layer.viewport[e].x, expected[e].x);
        EXPECT_EQ(layer.viewport[e].y, expected[e].y);
        EXPECT_EQ(layer.viewport[e].width, expected[e].width);
        EXPECT_EQ(layer.viewport[e].height, expected[e].height);
    }
    CVRTarget* eye = CVrHeadset::GetEyeTarget();
    EXPECT_EQ(eye->width, 2688u);
    EXPECT_EQ(eye->height, 1600u);
    EXPECT_EQ(eye->flagsWord, 32u);
    ASSERT_EQ(m_canvas.added.size(), 1u);
    // Creation also registers the eye target with the canvas under this symbol, once.
    EXPECT_EQ(m_canvas.added[0].first, ZYR_SYM("k_viewport_target"));
    EXPECT_EQ(m_canvas.added[0].second, eye);
    EXPECT_NE(CVrHeadset::GetVREyeTextureView(), nullptr);

    const i64 live = m_platform.LiveObjects();
    CVrHeadset::ReleaseVREyeTargets();
    EXPECT_EQ(eye->mainView, nullptr);
    EXPECT_EQ(CVrHeadset::GetVREyeTextureView(), nullptr);
    // Three textures, three render-target views and three shader-resource views go.
    EXPECT_EQ(live - m_platform.LiveObjects(), 9);
    EXPECT_EQ(SimControls().callCount("DestroyTextureSwapChain"), 1u);
    // A second release finds nothing left to free, so the count of destroyed chains stays at 1.
    CVrHeadset::ReleaseVREyeTargets();
    EXPECT_EQ(SimControls().callCount("DestroyTextureSwapChain"), 1u);
}

// Longer chains get a view pair per buffer; an empty chain fails like the length query and leaves nothing.
TEST_F(CVrHeadsetTest, ViewTablesFollowTheChainLength)
{
    // Each round runs a whole session, from start to shutdown, so the view tables are built anew
    // for every length.
    for (i32 length : {1, 4, 8})
    {
        SVrSimConfig config = SmallConfig();
        config.chainLength = length;
        Configure(config);
        ASSERT_EQ(CVrHeadset::InitVR(), kOk);
        ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
        EXPECT_EQ(CVrHeadset::GetEyeBufferCount(), static_cast<u32>(length));
        // Every buffer is reachable as the current one.
        for (i32 frame = 0; frame < length + 1; ++frame)
        {
            // One frame more than the chain has buffers: with a length of 4, the fifth frame comes
            // round to a buffer used before, and its view must still be there.
            CVrHeadset::BeginVRFrame();
            EXPECT_NE(CVrHeadset::GetEyeTarget()->mainView, nullptr);
            CVrHeadset::SubmitVRFrame();
        }
        CVrHeadset::ShutdownVR();
        EXPECT_EQ(SimControls().live(), 0u);
    }
    SVrSimConfig config = SmallConfig();
    // The runtime does make this chain and only its length is unusable, so the failure path has to
    // destroy it; the last check counts that one call.
    config.chainLength = 0;
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    const i64 live = m_platform.LiveObjects();
    EXPECT_EQ(RaisedMessage(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output)),
              "Failed to get OVR swap chain length");
    EXPECT_EQ(m_platform.LiveObjects(), live);
    EXPECT_EQ(CVrHeadset::GetEyeTarget()->mainView, nullptr);
    EXPECT_EQ(SimControls().callCount("DestroyTextureSwapChain"), 1u);
}

TEST_F(CVrHeadsetTest, TargetCreationFailuresReportAndLeaveNothing)
{
    struct SCase
    {
        const char* failCall;
        const char* message;
    };
    const SCase cases[] = {
        {"CreateTextureSwapChainDX", "Failed to create eye render targets for VR"},
        {"GetTextureSwapChainLength", "Failed to get OVR swap chain length"},
        {"GetTextureSwapChainBufferDX", "Failed to get OVR swap chain texture"},
    };
    // One start serves all the cases: the headset stays active while Configure replaces the
    // runtime's answers, and a failed creation must leave it able to try again.
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    for (const SCase& c : cases)
    {
        SVrSimConfig config = SmallConfig();
        std::snprintf(config.failCall, sizeof(config.failCall), "%s", c.failCall);
        config.failResult = -1005;
        Configure(config);
        // Counted just before the attempt, so views and textures made ahead of the failing step
        // show up as a difference afterwards.
        const i64 live = m_platform.LiveObjects();
        EXPECT_EQ(RaisedMessage(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output)), c.message);
        EXPECT_EQ(m_platform.LiveObjects(), live) << c.failCall;
        EXPECT_EQ(CVrHeadset::GetEyeTarget()->mainView, nullptr);
    }
    // Sizes no device texture can have.
    SVrSimConfig config = SmallConfig();
    // One eye without width is enough for a refusal, and the report is the same as for a chain the
    // runtime fails to create.
    config.eyeSize[1] = {0, 4};
    Configure(config);
    EXPECT_EQ(RaisedMessage(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output)),
              "Failed to create eye render targets for VR");
    config.eyeSize[1] = {65535, 65535};
    Configure(config);
    EXPECT_EQ(RaisedMessage(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output)),
              "Failed to create eye render targets for VR");
}

// Compares all sixteen elements within 1e-6, since the expected values are rounded decimals. The
// array is taken by reference, so the compiler accepts only a 4 × 4 table.
void ExpectRows(const SVrMatrix& m, const f32 (&rows)[4][4])
{
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_NEAR(m.m[r][c], rows[r][c], 1e-6f) << r << "," << c;
}

TEST_F(CVrHeadsetTest, ProjectionsAndOffsets)
{
    SVrSimConfig config = SmallConfig();
    config.fov[0] = {1, 1, 1, 1};
    config.fov[1] = {1, 1, 1, 1};
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    // With all tangents 1 the scales are 2 / (1 + 1) = 1, with x negated. The depth terms for near
    // 0.1 and far 100 are 100 / 99.9 = 1.001001 and -0.1 × 1.001001 = -0.1001001.
    const f32 symmetric[4][4] = {{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1.001001f, 1}, {0, 0, -0.1001001f, 0}};
    ExpectRows(CVrHeadset::GetVREyeProjection(0, 0.1f, 100.0f), symmetric);
    ExpectRows(CVrHeadset::GetVREyeProjection(1, 0.1f, 100.0f), symmetric);
    const SVrVector3 left = CVrHeadset::GetVREyeOffset(0);
    const SVrVector3 right = CVrHeadset::GetVREyeOffset(1);
    // The runtime's left offset is -0.032 and comes back as 0.032: x changes sign here, as it does
    // in the projection.
    EXPECT_FLOAT_EQ(left.x, 0.032f);
    EXPECT_FLOAT_EQ(right.x, -0.032f);
    EXPECT_FLOAT_EQ(right.y, 0.0f);
    EXPECT_FLOAT_EQ(right.z, 0.0f);
    // The session has to end before the tangents change, because the headset description is
    // queried during start-up.
    CVrHeadset::ShutdownVR();

    // Asymmetric eyes: up 1, down 0.5, left 2, right 1 and its mirror; the combined view takes the larger tangents.
    config.fov[0] = {1.0f, 0.5f, 2.0f, 1.0f};
    config.fov[1] = {0.5f, 1.0f, 1.0f, 2.0f};
    config.eyeOffset[1] = {0.032f, 0.01f, 0.02f};
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    // sx = 2/3, ox = (2-1)/3 = 1/3; sy = 2/1.5, oy = 0.5/1.5 = 1/3; depth for near 1, far 11: 1.1, -1.1.
    const f32 leftRows[4][4] = {
        {-2.0f / 3, 0, 0, 0}, {0, 4.0f / 3, 0, 0}, {1.0f / 3, -1.0f / 3, 1.1f, 1}, {0, 0, -1.1f, 0}};
    ExpectRows(CVrHeadset::GetVREyeProjection(0, 1.0f, 11.0f), leftRows);
    // The larger tangents are 1 up, 1 down, 2 left and 2 right, so the scales are 2 / 4 = 0.5 and
    // 2 / 2 = 1, and the off-centre terms cancel to 0.
    const f32 combined[4][4] = {{-0.5f, 0, 0, 0}, {0, 1.0f, 0, 0}, {0, 0, 1.1f, 1}, {0, 0, -1.1f, 0}};
    ExpectRows(CVrHeadset::GetVRCombinedProjection(1.0f, 11.0f), combined);
    // From (0.032, 0.01, 0.02) x and z change sign while y is kept.
    const SVrVector3 offset = CVrHeadset::GetVREyeOffset(1);
    EXPECT_FLOAT_EQ(offset.x, -0.032f);
    EXPECT_FLOAT_EQ(offset.y, 0.01f);
    EXPECT_FLOAT_EQ(offset.z, -0.02f);
}

TEST_F(CVrHeadsetTest, HeadsetAudioOutput)
{
    SVrSimConfig config = SmallConfig();
    std::snprintf(config.audioDevice, sizeof(config.audioDevice), "{0.0.0.00000000}.{Rift-Audio}");
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    u32 api = 7;
    u32 device = 0;
    CVrHeadset::SelectHeadsetAudioOutput(&api, &device);
    EXPECT_EQ(api, 4u);
    // The configured string has capitals and the expected symbol is built from lower case, so the
    // case of the letters must not change the result.
    EXPECT_EQ(device, MakeSoundSymbol("{0.0.0.00000000}.{rift-audio}"));

    // Now the audio query fails, and the caller's previous choice, 7 and 5, must survive
    // untouched.
    config.audioDevice[0] = '\0';
    Configure(config);
    api = 7;
    device = 5;
    CVrHeadset::SelectHeadsetAudioOutput(&api, &device);
    EXPECT_EQ(api, 7u);
    EXPECT_EQ(device, 5u);
}

TEST_F(CVrHeadsetTest, FramesSubmitInOrderAndMirrorIntoTheWindow)
{
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    for (u32 frame = 0; frame < 3; ++frame)
    {
        // Only the middle frame turns the sync setting off, so a value cached from the first frame
        // would fail the check on Present.
        m_canvas.vsync = frame == 1 ? 0 : 1;
        CVrHeadset::BeginVRFrame();
        CVrHeadset::SubmitVRFrame();
        // Present is issued on the submission thread; without this wait LastCall could still
        // return the previous frame's call.
        CVrHeadset::WaitVRSubmission();
        const SGsCall* present = m_platform.LastCall("Present");
        ASSERT_NE(present, nullptr);
        EXPECT_EQ(present->args[0], frame == 1 ? 0u : 1u);
        EXPECT_EQ(present->args[1], 0u);
    }
    for (u32 n = 0; n < 3; ++n)
        EXPECT_EQ(SimControls().submittedIndex(n), static_cast<i64>(n));
    // Only three frames were submitted, so asking for a fourth answers -1.
    EXPECT_EQ(SimControls().submittedIndex(3), -1);
    EXPECT_EQ(SimControls().callCount("CommitTextureSwapChain"), 3u);
    EXPECT_EQ(SimControls().callCount("SetBool"), 3u);
    // The destination comes first in the recorded arguments and the source second: the mirror
    // texture goes onto the back buffer.
    const SGsCall* copy = m_platform.LastCall("CopyResource");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->args[0], reinterpret_cast<u64>(m_backBuffer));
    EXPECT_EQ(copy->args[1], reinterpret_cast<u64>(m_mirrorTexture));

    // A mirror source with a second view copies from that one.
    IGsResource* resolved = nullptr;
    const SGsTextureDesc desc{2, 16, 4, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                              kGsBindRenderTarget | kGsBindShaderResource, 0, 0};
    ASSERT_EQ(m_device->CreateTexture(desc, nullptr, &resolved), kGsOk);
    // From here the mirror has both a main view and a resolve view, and the next frame's copy must
    // take its source from the latter.
    ASSERT_EQ(m_device->CreateRenderTargetView(resolved, &m_mirror.resolveView), kGsOk);
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    CVrHeadset::WaitVRSubmission();
    EXPECT_EQ(m_platform.LastCall("CopyResource")->args[1], reinterpret_cast<u64>(resolved));
    resolved->Release();
    // Three frames in the loop and one after it.
    EXPECT_EQ(CVrHeadset::GetFrameCounter(), 4u);
}

// The second frame's start waits for the first submission before it asks for the buffer to render into.
TEST_F(CVrHeadsetTest, NextFrameWaitsForTheHeldSubmission)
{
    SVrSimConfig config = SmallConfig();
    config.holdFirstSubmission = 1;
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    // The main thread is about to block in BeginVRFrame, so the release has to come from another
    // thread.
    std::thread releaser([] {
        // Lets the held submission go only after it has started.
        while (SimControls().callCount("SubmitFrame") == 0)
            std::this_thread::yield();
        // The pause gives the main thread time to reach its wait. Without it the submission could
        // end first, and the order would look right even if BeginVRFrame did not wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SimControls().releaseHeld();
    });
    CVrHeadset::BeginVRFrame();
    releaser.join();
    const std::string log = SimControls().Log();
    const u64 end = log.find("SubmitFrameEnd");
    // The last query of the current index belongs to the second frame, so searching from the end
    // skips the one made by the first.
    const u64 secondIndex = log.rfind("GetTextureSwapChainCurrentIndex");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(end, secondIndex) << log;
}

// Shutting down with a frame still held by the runtime waits for it, then ends the thread.
TEST_F(CVrHeadsetTest, ShutdownWithAPendingFrameJoinsTheThread)
{
    SVrSimConfig config = SmallConfig();
    config.holdFirstSubmission = 1;
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    std::thread releaser([] {
        while (SimControls().callCount("SubmitFrame") == 0)
            std::this_thread::yield();
        SimControls().releaseHeld();
    });
    // Blocks until the helper lets the submission go; the helper can be joined only after this
    // returns.
    CVrHeadset::ShutdownVR();
    releaser.join();
    const std::string log = SimControls().Log();
    // The trailing space keeps the search from matching DestroyTextureSwapChain. If the
    // submission's end were not logged, find would return npos, the largest value, and the
    // comparison would fail.
    EXPECT_LT(log.find("SubmitFrameEnd"), log.find("Destroy ")) << log;
    EXPECT_FALSE(CVrHeadset::IsVRActive());
    // A second shutdown and frame calls after it do nothing.
    CVrHeadset::ShutdownVR();
    CVrHeadset::BeginVRFrame();
    CVrHeadset::WaitVRSubmission();
}

// Releasing the eye targets with a frame still held by the runtime waits for it before the chain goes.
TEST_F(CVrHeadsetTest, ReleasingTheTargetsWaitsForThePendingFrame)
{
    SVrSimConfig config = SmallConfig();
    config.holdFirstSubmission = 1;
    Configure(config);
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    std::thread releaser([] {
        while (SimControls().callCount("SubmitFrame") == 0)
            std::this_thread::yield();
        SimControls().releaseHeld();
    });
    // Called with the submission still held: the runtime may be reading the chain, so destroying
    // it has to wait for the submission's end.
    CVrHeadset::ReleaseVREyeTargets();
    releaser.join();
    const std::string log = SimControls().Log();
    EXPECT_LT(log.find("SubmitFrameEnd"), log.find("DestroyTextureSwapChain")) << log;
    EXPECT_EQ(CVrHeadset::GetEyeTarget()->mainView, nullptr);
}

// Many frames while the main thread keeps using the context under its lock (ThreadSanitizer checks the sharing).
TEST_F(CVrHeadsetTest, FramesAlongsideMainThreadContextWork)
{
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&m_canvas, m_output), kOk);
    const f32 colour[4] = {0, 0, 0, 1};
    for (u32 frame = 0; frame < 200; ++frame)
    {
        CVrHeadset::BeginVRFrame();
        CVrHeadset::SubmitVRFrame();
        // Work of the next frame while the submission runs.
        std::lock_guard<std::mutex> hold(GetGsContextLock());
        // The lock is held only to the end of this iteration. Keeping it across BeginVRFrame would
        // deadlock, because that call waits for the submission thread, which needs the same lock
        // for its mirror copy.
        m_context->ClearRenderTargetView(m_mirror.mainView, colour);
        m_context->CopyResource(m_mirrorTexture, m_mirrorTexture);
    }
    CVrHeadset::WaitVRSubmission();
    // No frame may be lost or doubled under contention: 200 submissions, the last with index 199,
    // and as many presents.
    EXPECT_EQ(SimControls().callCount("SubmitFrame"), 200u);
    EXPECT_EQ(SimControls().submittedIndex(199), 199);
    EXPECT_EQ(m_platform.CountCalls("Present"), 200u);
}

// The graphics layer's hooks answer through the headset once installed, and the stand-ins after.
TEST_F(CVrHeadsetTest, GraphicsHooksReachTheHeadset)
{
    ASSERT_EQ(CVrHeadset::InitVR(), kOk);
    CVrHeadset::InstallGraphicsHooks();
    i32 width = 0;
    i32 height = 0;
    // This is the graphics layer's function, which reaches the headset through the installed
    // hooks.
    GetVREyeSize(1, &width, &height);
    // The density of the render settings decides the size; the headset answers it.
    const SVrSize expected = CVrHeadset::GetEyeSize(1, GetVREyeScale());
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    EXPECT_EQ(GetVREyeTarget(), CVrHeadset::GetEyeTarget());
    // Removing the hooks restores the default answer, a null target, although the headset itself
    // is still active.
    InstallVRHooks(nullptr);
    EXPECT_EQ(GetVREyeTarget(), nullptr);
}
} // namespace
} // namespace NZyrEngine
