// Frame captures and the dynamic-resolution controller of the renderer, on the recording null device.
#include "gs/canvas.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/tests/gs_test_support.h"
#include "io/mem_stream.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kWidth = 160;
constexpr u32 kHeight = 90;

// A stream over a buffer large enough for one capture, with what was written kept.
struct SCaptureSink
{
    // Sixteen bytes a texel is twice what the eight-byte targets here need. The stream points into
    // this buffer, so a sink must not be copied and its bytes must not be resized.
    std::vector<u8> bytes = std::vector<u8>(kWidth * kHeight * 16, 0xEE);
    CMemStream stream;
    SCaptureSink() { stream.Bind(bytes.data(), bytes.size(), false); }
    // The stream position is the number of bytes written; the filler behind it is left out.
    std::vector<u8> Written() const { return {bytes.begin(), bytes.begin() + static_cast<i64>(stream.position)}; }
};

// Fills a texture's texels with a pattern of a seed; its bytes.
std::vector<u8> FillTexels(IGsView* view, u8 seed)
{
    // GetResource hands out a reference that SafeRelease gives back below. The texels stay valid
    // after that because the view still holds the resource.
    IGsResource* resource = nullptr;
    view->GetResource(&resource);
    // Writes straight into the null device's stored bytes, past the device interface. A resource
    // without stored bytes gives an empty result.
    auto* texels = const_cast<std::vector<u8>*>(CGsNullPlatform::TextureBytes(resource));
    SafeRelease(&resource);
    if (texels == nullptr)
        return {};
    for (u64 i = 0; i < texels->size(); ++i)
        (*texels)[i] = static_cast<u8>(i * 7 + seed);
    return *texels;
}

// A pass that rewrites the resolve target's texels with the pattern of seed 5 when it runs.
class CRewritePass : public CGRenderPass
{
public:
    CRewritePass()
    {
        phase = kPassPhasePerView;
        // Render changes the texels directly and draws nothing, so there is nothing to bind when
        // the pass begins.
        flags &= ~kPassBindsInBegin;
        SetName("Rewrite");
    }
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CRewritePass"); }
    void Render(CGRenderer*, CGRawInterface*, CGRawInterface*, u32) override
    {
        // If the target is not found, written stays empty, and the test that needs this pass
        // checks for that.
        if (CGRenderTarget* target = GetCurrentRenderTargetPool()->FindTarget(ZYR_SYM("k_resolve_map")))
            written = FillTexels(target->mainView, 5);
    }
    std::vector<u8> written;
};

// Runs a whole canvas with a 160 × 90 window on the null device and adds the rewriting pass to its
// usual ones. Tests queue their requests between frames, and Frame then carries them out.
class FrameCaptureTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        SCanvasSettings settings;
        settings.window = m_null.AddWindow(0, 0, kWidth, kHeight);
        settings.windowRect[2] = kWidth;
        settings.windowRect[3] = kHeight;
        // The symbol names the class of the pass to follow, here the shadow pass. The pass and its
        // entry are members so that the pointers given to the canvas stay valid until TearDown
        // releases it.
        m_extra = {&m_rewrite, ZYR_SYM("CGRenderPassShadows")};
        settings.extraPasses = &m_extra;
        settings.extraPassCount = 1;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        CNullGraphicsTest::TearDown();
    }
    void Frame()
    {
        m_canvas.BeginFrame();
        m_canvas.Present();
    }
    CGRenderer& Renderer() { return m_canvas.GetRenderer(); }
    // Fills a pool target's texels with a counting pattern; its bytes.
    std::vector<u8> FillTarget(const char* name)
    {
        CGRenderTarget* target = m_canvas.GetTargetPool().FindTarget(CSymbol64(CSymbol64::HashString(name)));
        EXPECT_NE(target, nullptr);
        return target != nullptr ? FillTexels(target->mainView, 3) : std::vector<u8>{};
    }

    CRewritePass m_rewrite;
    SCanvasExtraPass m_extra{};
    CCanvasDisplay m_canvas;
};

TEST_F(FrameCaptureTest, ASeventeenthRequestInAFrameIsRefusedAndTheSixteenStay)
{
    SCaptureSink sink;
    // The requests are all alike and still count one by one, so equal requests are not merged.
    for (u32 i = 0; i < kMaxCaptureRequests; ++i)
        ASSERT_EQ(Renderer().RequestCapture(&sink.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_main_pass_map"), 1), kOk);
    ErrCode code = Renderer().RequestCapture(&sink.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_main_pass_map"), 1);
    ASSERT_NE(code, kOk);
    ASSERT_NE(Record(code), nullptr);
    EXPECT_STREQ(Record(code)->GetMessage(), "Too many capture requests");
    ReleaseError(&code);
    EXPECT_EQ(Renderer().GetCaptures().GetCount(), kMaxCaptureRequests);
    Frame();
    EXPECT_EQ(Renderer().GetCaptures().GetCount(), 0u) << "requests never outlive their frame";
    // The frame emptied the list, so a request that would have been the seventeenth is accepted
    // again.
    EXPECT_EQ(Renderer().RequestCapture(&sink.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_main_pass_map"), 1), kOk);
}

TEST_F(FrameCaptureTest, RequestsAfterAPassThatRanWriteTheTargetsBytesAndTheOthersNothing)
{
    const std::vector<u8> texels = FillTarget("k_main_pass_map");
    // 160 × 90 × 8 gives 115,200 bytes. The null device draws no pixels, so this pattern is still
    // in the target when the main pass has run.
    ASSERT_EQ(texels.size(), kWidth * kHeight * 8u) << "four half floats a texel";
    SCaptureSink first, second, noPass, noTarget;
    ASSERT_EQ(Renderer().RequestCapture(&first.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_main_pass_map"), 1), kOk);
    ASSERT_EQ(Renderer().RequestCapture(&second.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_main_pass_map"), 1), kOk);
    // Unknown pass and target names are accepted at this point. They simply match nothing during
    // the frame and leave their streams empty.
    ASSERT_EQ(Renderer().RequestCapture(&noPass.stream, ZYR_SYM("No Such Pass"), ZYR_SYM("k_main_pass_map"), 1),
              kOk);
    ASSERT_EQ(Renderer().RequestCapture(&noTarget.stream, ZYR_SYM("Main Pass"), ZYR_SYM("k_no_such_target"), 1),
              kOk);
    Frame();
    EXPECT_EQ(first.Written(), texels);
    EXPECT_EQ(second.Written(), texels);
    EXPECT_TRUE(noPass.Written().empty());
    EXPECT_TRUE(noTarget.Written().empty());

    // The next frame writes nothing more: the requests were for one frame.
    Frame();
    // A stream writes on from its position, so a second copy would have doubled this size.
    EXPECT_EQ(first.Written().size(), texels.size());
}

TEST_F(FrameCaptureTest, TheCopyIsTakenRightAfterItsPass)
{
    // The rewriting pass runs right behind the shadow pass: a copy after the shadow pass holds what the frame
    // began with, a copy after the rewrite what it wrote.
    const std::vector<u8> before = FillTarget("k_resolve_map");
    SCaptureSink early, late;
    // Requests go by the display name of a pass, such as "Shadow Pass" or the name given with
    // SetName, and not by its class symbol.
    ASSERT_EQ(Renderer().RequestCapture(&early.stream, ZYR_SYM("Shadow Pass"), ZYR_SYM("k_resolve_map"), 1), kOk);
    ASSERT_EQ(Renderer().RequestCapture(&late.stream, ZYR_SYM("Rewrite"), ZYR_SYM("k_resolve_map"), 1), kOk);
    Frame();
    // Without this check, a rewrite that never ran would leave an empty list that an empty late
    // capture would match.
    ASSERT_FALSE(m_rewrite.written.empty());
    EXPECT_NE(before, m_rewrite.written);
    EXPECT_EQ(early.Written(), before);
    EXPECT_EQ(late.Written(), m_rewrite.written);
}

TEST_F(FrameCaptureTest, DynamicResolutionSteersTheScaleTowardsTheTargetFrameTime)
{
    SRenderSettings& settings = GetRenderSettings();
    // Defaults: 60 frames a second less 5 % headroom.
    const f32 target = (1.0f / 60.0f) * (1.0f - 0.05f);
    EXPECT_NEAR(target, 0.0158333f, 1e-7f);
    struct SCase
    {
        const char* name;
        u32 enabled;
        f32 scale;
        f32 gpuSeconds;
        f32 expected;
    };
    // The result is cut down to a multiple of 1/40 and kept between 0.5 and 1: 0.749 × 40 = 29.96
    // becomes 29, which is 0.725. When the controller is off, the measured time has no effect and
    // resolutionScale is taken as it is.
    const SCase cases[] = {
        {"on target: kept", 1, 1.0f, target, 1.0f},
        {"on target: quantised down to 1/40", 1, 0.749f, target, 0.725f},
        {"twice the target: 20 % less", 1, 1.0f, 2.0f * target, 0.8f},
        {"no time (a lost timer): up, clamped", 1, 0.9f, 0.0f, 1.0f},
        {"far too slow: clamped to the minimum", 1, 0.6f, 10.0f * target, 0.5f},
        {"off: the fixed scale", 0, 0.7f, 2.0f * target, 0.85f},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        settings.dynamicResolution = c.enabled;
        settings.resolutionScale = 0.85f;
        // dynamicScale is both the input and the result of an update, so each case has to set it
        // again.
        settings.dynamicScale = c.scale;
        Renderer().UpdateDynamicResolution(c.gpuSeconds);
        EXPECT_FLOAT_EQ(settings.dynamicScale, c.expected);
        // The measured time is recorded in all cases, including the one with the controller off.
        EXPECT_EQ(Renderer().GetLastGpuSeconds(), c.gpuSeconds);
    }
}

TEST_F(FrameCaptureTest, EachFrameFeedsTheMeasuredTimeToTheController)
{
    // Every timestamp is 40,000 ticks of a 1 MHz clock after the one before: 40 ms a frame, far too slow.
    m_null.SetTimestamps(1000000, 40000);
    GetRenderSettings().dynamicResolution = 1;
    GetRenderSettings().dynamicScale = 1.0f;
    Frame();
    // A time of zero would raise the scale, but it already stands at its maximum of 1.
    EXPECT_EQ(GetRenderSettings().dynamicScale, 1.0f) << "no time before the second frame reads as fast";
    Frame();
    // 40,000 ticks at 1,000,000 a second are 0.04 s, about two and a half times the target of
    // 0.0158 s, so the scale must fall.
    EXPECT_FLOAT_EQ(Renderer().GetLastGpuSeconds(), 0.04f);
    EXPECT_LT(GetRenderSettings().dynamicScale, 1.0f);
}
} // namespace
} // namespace NZyrEngine
