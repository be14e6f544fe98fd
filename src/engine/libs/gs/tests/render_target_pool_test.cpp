/*
 * Exercises a pool of named render targets on the null device, from creation through lookup and
 * resizing to failure. Names lead to slots, which are pointers to view pointers: a slot can be
 * kept across a resize, while the view it holds is replaced and must be read again. Settings such
 * as ambient occlusion, viewport layout and MSAA are changed before CreateTargets or Resize, since
 * those calls turn them into sizes, sample counts and default textures.
 */
#include "gs/gpu_buffer.h"
#include "gs/render_target_pool.h"
#include "gs/tests/gs_test_support.h"
#include "gs/viewport_layout.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
class RenderTargetPoolTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    void TearDown() override
    {
        // The pool lets go of its targets before the base fixture takes its part down, the reverse
        // of the order in SetUp.
        m_pool.DestroyTargets();
        CNullGraphicsTest::TearDown();
    }

    // The size of the texture behind a view.
    static SGsTextureDesc DescOf(IGsView* view)
    {
        // Stays zeroed when the view is null, so an absent texture shows up as a failed comparison
        // with 0 and not as a crash.
        SGsTextureDesc desc{};
        IGsResource* resource = nullptr;
        if (view != nullptr)
            view->GetResource(&resource);
        if (resource != nullptr)
        {
            // GetResource hands out a counted reference, so it is given back once the description
            // has been copied.
            resource->GetTextureDesc(&desc);
            resource->Release();
        }
        return desc;
    }
    // Null for a name without a render texture; tests that dereference the result directly rely on
    // the target having been created.
    const CGRenderTexture* Texture(const char* name) const
    {
        return m_pool.FindRenderTexture(CSymbol64(CSymbol64::HashString(name)));
    }

    CGRenderTargetPool m_pool;
};

TEST_F(RenderTargetPoolTest, SwitchedOffFeaturesReadOneTexelDefaults)
{
    // Set before creation, because CreateTargets decides then whether the name gets a texture or
    // only a default. Either way the slot holds a view, so a shader can be bound without asking if
    // the feature is on.
    GetRenderSettings().preset.ambientOcclusion = 0;
    ASSERT_EQ(m_pool.CreateTargets(64, 32), kOk);
    EXPECT_EQ(m_pool.FindRenderTexture(ZYR_SYM("k_ambient_occlusion")), nullptr);
    IGsView* const* slot = m_pool.FindTextureSlot(ZYR_SYM("k_ambient_occlusion"));
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(*slot, nullptr);
    // The same slot address, not just an equal view: both names share one entry and cannot drift
    // apart.
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("k_vtx_normals_map")), slot);
    // A 1 × 1 two-channel texture made with its texel (the null device keeps no initial bytes of textures).
    EXPECT_EQ(DescOf(*slot).format, GsFormat::R8G8Unorm);
    EXPECT_EQ(DescOf(*slot).usage, kGsUsageImmutable);
    EXPECT_EQ(DescOf(*slot).width, 1u);
    // The alternate-effects map needs AO: its default is the zero texture.
    EXPECT_EQ(m_pool.FindRenderTexture(ZYR_SYM("k_alt_fx_map")), nullptr);
    EXPECT_NE(m_pool.FindTextureSlot(ZYR_SYM("k_alt_fx_map")), nullptr);
    // The solid-transparent depth falls back to the default depth.
    EXPECT_EQ(m_pool.FindDepthTarget(ZYR_SYM("k_solid_transparent_depth")),
              m_pool.FindDepthTarget(ZYR_SYM("k_default_depth")));
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("no such name")), nullptr);
}

TEST_F(RenderTargetPoolTest, PreviousFrameMapsFollowTheViewportCountAcrossResize)
{
    // Room for four viewports while the layout does not yet use them all: map 1 has the full 400
    // texels, while maps 2 and 3 exist but are only a few texels in size.
    GetRenderSettings().preset.maxViewports = 4;
    ASSERT_EQ(m_pool.CreateTargets(400, 200), kOk);
    EXPECT_EQ(Texture("k_prev_frame_map1")->width, 400u);
    EXPECT_EQ(Texture("k_prev_frame_map2")->width, 4u);
    EXPECT_EQ(Texture("k_prev_frame_map3")->height, 2u);
    // Layout 8 has four viewports. Resize gets the same 400 × 200 output again, so the new sizes
    // come from the layout alone: half on each axis, 200 × 100, and map 3 grows to that.
    SetViewportLayout(8);
    ASSERT_EQ(m_pool.Resize(400, 200), kOk);
    EXPECT_EQ(m_pool.GetRenderWidth(), 200u);
    EXPECT_EQ(Texture("k_prev_frame_map3")->width, 200u);
    EXPECT_EQ(Texture("k_prev_frame_map3")->height, 100u);
}

TEST_F(RenderTargetPoolTest, SizesScalesMipsAndZeroResize)
{
    ASSERT_EQ(m_pool.CreateTargets(40, 20), kOk);
    EXPECT_EQ(Texture("k_velocity_tiles")->width, 1u) << "1/32 of 40 truncates to 1";
    EXPECT_EQ(Texture("k_bloom_src")->width, 20u);
    // A full mip chain: 256 halves eight times down to 1, which makes 9 levels. The count is
    // checked in the pool's object and in the device's texture.
    EXPECT_EQ(Texture("k_flare_map")->GetMipCount(), 9u);
    EXPECT_EQ(DescOf(Texture("k_flare_map")->shaderResourceView).mipLevels, 9u);
    EXPECT_EQ(Texture("k_flare_input_map")->width, 256u);
    // A texture cannot have a width of 0, so an empty output is raised to 1 × 1. Targets sized
    // from the output follow it, fixed ones do not.
    ASSERT_EQ(m_pool.Resize(0, 0), kOk);
    EXPECT_EQ(m_pool.GetOutputWidth(), 1u);
    EXPECT_EQ(m_pool.GetRenderHeight(), 1u);
    EXPECT_EQ(Texture("k_main_pass_map")->width, 1u);
    EXPECT_EQ(Texture("k_flare_map")->width, 256u) << "fixed sizes keep their size";
}

TEST_F(RenderTargetPoolTest, MsaaTargetsGetCompanionsAndNoUavOfTheirOwn)
{
    // The setting is a level, not a count: level 2 means 1 << 2 = 4 samples, as the description of
    // the normals map confirms below.
    SetMsaa(2);
    ASSERT_EQ(m_pool.CreateTargets(32, 16), kOk);
    const CGRenderTexture* main = Texture("k_main_pass_map");
    EXPECT_EQ(main->sampleCountIndex, 2u);
    EXPECT_EQ(main->resolveView, nullptr);
    EXPECT_EQ(main->unorderedAccessView, nullptr);
    const CGRenderTexture* normals = Texture("k_normals_map");
    ASSERT_NE(normals->resolveShaderResourceView, nullptr);
    // The slot leads to the single-sample companion, since a shader that declares an ordinary
    // texture cannot read a multisampled view.
    EXPECT_EQ(*m_pool.FindTextureSlot(ZYR_SYM("k_normals_map")), normals->resolveShaderResourceView);
    EXPECT_EQ(DescOf(normals->mainView).sampleCount, 4u);
    EXPECT_EQ(DescOf(normals->resolveShaderResourceView).sampleCount, 1u);
    EXPECT_EQ(Texture("k_resolve_map")->sampleCountIndex, 0u);
    EXPECT_NE(Texture("k_resolve_map")->unorderedAccessView, nullptr);
    // The pointer in normals is used again after the resize: the pool keeps its texture objects
    // and replaces only the views inside them. The slot then returns to the texture's own view.
    SetMsaa(0);
    ASSERT_EQ(m_pool.Resize(32, 16), kOk);
    EXPECT_EQ(normals->resolveView, nullptr) << "single-sample: no companion";
    EXPECT_EQ(*m_pool.FindTextureSlot(ZYR_SYM("k_normals_map")), normals->shaderResourceView);
}

TEST_F(RenderTargetPoolTest, SlotsAndTheLowResolutionPingPongFollowTheTargets)
{
    ASSERT_EQ(m_pool.CreateTargets(64, 32), kOk);
    // Both slots are fetched before the resize and read after it, which shows that the slot stays
    // put while its content is renewed.
    IGsView* const* slot = m_pool.FindTextureSlot(ZYR_SYM("k_main_pass_map"));
    IGsView* const* alias = m_pool.FindTextureSlot(ZYR_SYM("k_highres_map"));
    ASSERT_EQ(m_pool.Resize(48, 24), kOk);
    EXPECT_EQ(*slot, Texture("k_main_pass_map")->shaderResourceView);
    EXPECT_EQ(DescOf(*slot).width, 48u);
    EXPECT_EQ(*alias, *m_pool.FindTextureSlot(ZYR_SYM("k_resolve_map")));

    // This slot is an alias that moves between the two depth buffers on each swap, so code bound
    // to it needs no knowledge of which one is current.
    IGsView* const* lowres = m_pool.FindTextureSlot(ZYR_SYM("k_lowres_depth"));
    IGsView* depth0 = *m_pool.FindTextureSlot(ZYR_SYM("k_lowres_depth0"));
    IGsView* depth1 = *m_pool.FindTextureSlot(ZYR_SYM("k_lowres_depth1"));
    ASSERT_NE(depth0, depth1);
    EXPECT_EQ(*lowres, depth0);
    m_pool.SwapLowResDepth();
    EXPECT_EQ(*lowres, depth1);
    EXPECT_EQ(m_pool.FindDepthTarget(ZYR_SYM("k_lowres_depth")), m_pool.FindDepthTarget(ZYR_SYM("k_lowres_depth1")));
    m_pool.SwapLowResDepth();
    EXPECT_EQ(*lowres, depth0);
    // The third swap leaves the alias on buffer 1, so a resize that put it back to buffer 0 would
    // be noticed.
    m_pool.SwapLowResDepth();
    ASSERT_EQ(m_pool.Resize(40, 20), kOk);
    EXPECT_EQ(*lowres, *m_pool.FindTextureSlot(ZYR_SYM("k_lowres_depth1"))) << "a resize keeps the alias's source";
    // Depth targets bring their stencil views.
    EXPECT_NE(m_pool.FindTextureSlot(CSymbol64::Extend(ZYR_SYM("k_default_depth"), "_stencil")), nullptr);
}

TEST_F(RenderTargetPoolTest, ExternalTargetsHaveNoSlotAndFixedSizeChangesMarkDirty)
{
    // The target remains the caller's, here a local object. The pool finds it by name but offers
    // no texture slot for it.
    CGRenderTarget external;
    m_pool.RegisterExternalTarget(ZYR_SYM("outside"), &external);
    EXPECT_EQ(m_pool.FindTarget(ZYR_SYM("outside")), &external);
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("outside")), nullptr);
    EXPECT_EQ(m_pool.FindRenderTexture(ZYR_SYM("outside")), nullptr);
    ASSERT_EQ(m_pool.AddFixedTarget(ZYR_SYM("fixed"), 8, 8, 1, 9, 0, 0, 0, 0), kOk);
    // True means only that the name was found. Asking for the size it already has leaves the pool
    // clean; 16 × 8 marks it dirty until the next Resize.
    EXPECT_TRUE(m_pool.SetFixedTargetSize(ZYR_SYM("fixed"), 8, 8, 0));
    EXPECT_FALSE(m_pool.IsDirty());
    EXPECT_TRUE(m_pool.SetFixedTargetSize(ZYR_SYM("fixed"), 16, 8, 0));
    EXPECT_TRUE(m_pool.IsDirty());
    EXPECT_FALSE(m_pool.SetFixedTargetSize(ZYR_SYM("unknown"), 16, 8, 0));
    // The pending change is carried out here, and the fixed target takes its own width of 16, not
    // the output's 4.
    ASSERT_EQ(m_pool.Resize(4, 4), kOk);
    EXPECT_FALSE(m_pool.IsDirty());
    EXPECT_EQ(m_pool.FindRenderTexture(ZYR_SYM("fixed"))->width, 16u);
}

TEST_F(RenderTargetPoolTest, BuffersAndCopiesByName)
{
    CGBuffer buffer;
    buffer.CreateStructuredBuffer(16, 8, 0, 0, 0, 0, 0, nullptr, "lights");
    ASSERT_NE(buffer.srv, nullptr);
    ASSERT_TRUE(m_pool.RegisterBuffer(ZYR_SYM("k_lights"), &buffer));
    EXPECT_EQ(m_pool.FindBuffer(ZYR_SYM("k_lights")), &buffer);
    IGsView* const* slot = m_pool.FindBufferSlot(ZYR_SYM("k_lights"));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, buffer.srv);
    EXPECT_EQ(m_pool.FindBufferSlot(ZYR_SYM("k_other")), nullptr);

    // At level 1 the normals map has two samples and a companion. CopyResource needs equal sample
    // counts on both sides, so only the companion fits the single-sample destination.
    SetMsaa(1);
    ASSERT_EQ(m_pool.CreateTargets(8, 8), kOk);
    IGsResource* destination = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture(
                  {2, 8, 8, 1, 1, 1, GsFormat::R10G10B10A2Unorm, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0},
                  nullptr, &destination),
              kGsOk);
    m_null.ClearCalls();
    EXPECT_TRUE(m_pool.CopyTarget(GetDefaultRawInterface(), ZYR_SYM("k_normals_map"), destination));
    const SGsCall* copy = m_null.LastCall("CopyResource");
    ASSERT_NE(copy, nullptr);
    IGsResource* companion = nullptr;
    Texture("k_normals_map")->resolveView->GetResource(&companion);
    EXPECT_EQ(copy->args[1], reinterpret_cast<u64>(companion)) << "the single-sample companion is copied";
    companion->Release();
    EXPECT_FALSE(m_pool.CopyTarget(GetDefaultRawInterface(), ZYR_SYM("unknown"), destination));
    destination->Release();
    buffer.Release();
}

TEST_F(RenderTargetPoolTest, CaptureNamesUseTheOutputSize)
{
    ASSERT_EQ(m_pool.AddFixedTarget(ZYR_SYM("half"), 4, 4, 1, 32, 0, 0, 0, 0), kOk);
    ASSERT_EQ(m_pool.AddFixedTarget(ZYR_SYM("wide"), 4, 4, 1, 44, 0, 0, 0, 0), kOk);
    // The output size differs from the 4 × 4 targets on purpose: 1920x1080 in the names can come
    // only from the output.
    ASSERT_EQ(m_pool.Resize(1920, 1080), kOk);
    char buffer[512] = "shot";
    ASSERT_TRUE(m_pool.GetCaptureName(buffer, sizeof buffer, ZYR_SYM("half"), true));
    EXPECT_STREQ(buffer, "shot.RGBA_F16.1920x1080");
    // The name is appended to the text already in the buffer, so the stem is written afresh before
    // the next call.
    std::strcpy(buffer, "shot");
    ASSERT_TRUE(m_pool.GetCaptureName(buffer, sizeof buffer, ZYR_SYM("half"), false));
    EXPECT_STREQ(buffer, "shot.float.16.1920x1080.abgr.rgba");
    std::strcpy(buffer, "shot");
    // The long form has no name for this format. The call fails without touching the buffer, so
    // the next one can start from the same stem.
    EXPECT_FALSE(m_pool.GetCaptureName(buffer, sizeof buffer, ZYR_SYM("wide"), false));
    EXPECT_STREQ(buffer, "shot");
    EXPECT_TRUE(m_pool.GetCaptureName(buffer, sizeof buffer, ZYR_SYM("wide"), true));
    EXPECT_STREQ(buffer, "shot.RGBA_F32.1920x1080");
    // The full name takes 23 characters plus the terminator and only 8 bytes are there; the call
    // refuses and leaves the stem whole instead of cutting the name.
    char tiny[8] = "shot";
    EXPECT_FALSE(m_pool.GetCaptureName(tiny, sizeof tiny, ZYR_SYM("half"), true));
    EXPECT_STREQ(tiny, "shot");
    EXPECT_FALSE(m_pool.GetCaptureName(buffer, sizeof buffer, ZYR_SYM("unknown"), true));
}

TEST_F(RenderTargetPoolTest, SamplersAreRegisteredOncePerName)
{
    ASSERT_EQ(m_pool.CreateTargets(8, 8), kOk);
    IGsState* const* linear = m_pool.FindSampler(ZYR_SYM("k_linear_clamp_sampler"));
    ASSERT_NE(linear, nullptr);
    EXPECT_NE(*linear, nullptr);
    IGsState* const* aniso = m_pool.FindSampler(ZYR_SYM("k_aniso4x_sampler"));
    ASSERT_NE(aniso, nullptr);
    ASSERT_NE(*aniso, nullptr);
    // The null platform keeps the description a state was made from, so the test can check what
    // the sampler asks for.
    const auto* desc = static_cast<const SGsSamplerDesc*>(CGsNullPlatform::StateDesc(*aniso, EGsStateKind::Sampler));
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->maxAnisotropy, 4u);
    EXPECT_EQ(desc->filter, kGsFilterAnisotropic);
    EXPECT_EQ(desc->addressW, kGsAddressClamp);
    // Creating the targets again meets names that are already registered; the slot held from the
    // first time must still agree with a new lookup.
    ASSERT_EQ(m_pool.CreateTargets(8, 8), kOk);
    EXPECT_EQ(*m_pool.FindSampler(ZYR_SYM("k_linear_clamp_sampler")), *linear);
}

// The call to fail is given by its number since the device started, so the count so far plus 2
// hits the second texture of this pool, whatever set-up has created before.
TEST_F(RenderTargetPoolTest, FailedCreationReportsAndKeepsWhatWasMade)
{
    // The second texture of the set fails.
    m_null.FailCall("CreateTexture", m_null.CountCalls("CreateTexture") + 2, kGsErrOutOfMemory);
    ErrCode code = m_pool.CreateTargets(16, 16);
    EXPECT_NE(code, kOk);
    // A failure code has to be released by whoever receives it. The pool itself is not rolled
    // back: the first texture stays owned and is destroyed in TearDown.
    ReleaseError(&code);
    EXPECT_EQ(m_pool.GetOwnedCount(), 1u);
    EXPECT_NE(Texture("k_main_pass_map"), nullptr);
    EXPECT_EQ(Texture("k_resolve_map"), nullptr);
}
} // namespace
} // namespace NZyrEngine
