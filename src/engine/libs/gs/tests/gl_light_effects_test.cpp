// Light effects drawn on the offscreen OpenGL device with the engine's own "airlight", "lightshaft" and
// "volumelight" materials: every permutation the effects ask for exists, an air light and a light shaft change the
// pixels inside their footprint and none outside, and a volumetric light gives the value its formula states.
#include "gl_engine_assets_fixture.h"
#include "test_views.h"

#include "gs/draw_lists.h"
#include "gs/engine_formats.h"
#include "gs/light_effects.h"
#include "gs/light_instance.h"
#include "gs/pass_resources.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "gs/stored_fields.h"
#include "gs/texture_resource.h"
#include "gs/volumetric_light.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
using namespace NLightEffectField;

constexpr u32 kEffectEdge = 64;
constexpr f32 kShaftLength = 0.8f;

// A light record of the type and flags over the defaults.
std::vector<u8> LightRecord(u32 type, u32 flags)
{
    std::vector<u8> r(kLightRecordCopyBytes);
    InitDefaultLightRecord(r.data());
    ApplyLightRecordDefaults(r.data());
    StoreStored<u32>(r.data(), kLightFlags, flags);
    StoreStored<u32>(r.data(), kLightType, type);
    return r;
}

class GlLightEffectsTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        if (!m_started)
            return;
        ASSERT_EQ(m_resources.CreateResources(), kOk);
        m_resources.FillLightEffectResources(&m_effects);
        SetLightEffectResources(&m_effects);
        m_raw = GetDefaultRawInterface();
        // Identity view-projection: world positions are clip positions.
        f32 pass[48] = {kEffectEdge, kEffectEdge, 1.0f / kEffectEdge, 1.0f / kEffectEdge};
        for (u32 m = 0; m < 2; ++m)
            for (u32 i = 0; i < 4; ++i)
                pass[16 + m * 16 + i * 5] = 1.0f;
        m_pass.CreateConstantBuffer(sizeof pass, 0, 0, kPassConstantSlot, pass, "test pass constants");
        ASSERT_NE(m_pass.buffer, nullptr);
        ASSERT_EQ(m_target.Create(kEngineFormatR8G8B8A8Unorm, kEffectEdge, kEffectEdge, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
        // One viewport whose camera is far from everything drawn.
        m_views.count = 1;
        m_views.inverseProjection[0] = IdentityMatrix44();
        m_views.camera[0] = {0.0f, 0.0f, -50.0f};
    }
    void TearDown() override
    {
        if (m_started)
        {
            SetLightEffectResources(nullptr);
            m_pass.Release();
            m_target.Release();
            EXPECT_EQ(m_resources.ReleaseResources(), kOk);
        }
        CGlEngineAssetsTest::TearDown();
    }

public:
    const SGEffectViews& Views() const { return m_views; }
    std::vector<u8> DrawQueue(const CGDrawCollector& queue) { return Draw(queue); }
    std::string ErrorMessage(ErrCode code)
    {
        return code > 0 && Record(code) != nullptr ? std::string(Record(code)->GetMessage()) : std::string();
    }

protected:
    static CMatrix44 ScaleTranslate(f32 scale, f32 x, f32 y, f32 z)
    {
        CMatrix44 m = IdentityMatrix44();
        m.m[0] = m.m[5] = m.m[10] = scale;
        m.m[12] = x;
        m.m[13] = y;
        m.m[14] = z;
        return m;
    }
    // Clears the target to black, draws every queued entry and reads the pixels back (rows top first, RGBA8).
    std::vector<u8> Draw(const CGDrawCollector& queue)
    {
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(m_target.mainView);
        m_raw->ClearRenderTargetView(m_target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
        m_raw->SetViewport(0, 0, kEffectEdge, kEffectEdge, 0.0f, 1.0f);
        m_pass.BindConstantBuffer(m_raw, kStageBitVertex | kStageBitPixel);
        for (u64 i = 0; i < queue.entries.Count(); ++i)
            static_cast<CGDrawBinding*>(queue.entries[i].item)->Apply(m_raw, 0, 0);
        IGsResource* resource = nullptr;
        m_target.mainView->GetResource(&resource);
        std::vector<u8> pixels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
        SafeRelease(&resource);
        m_raw->BeginFrame(nullptr, false);
        return pixels;
    }
    // The clip-space centre of pixel (x, row).
    static void PixelCentre(u32 x, u32 row, f32* cx, f32* cy)
    {
        *cx = (2.0f * x + 1.0f) / kEffectEdge - 1.0f;
        *cy = 1.0f - (2.0f * row + 1.0f) / kEffectEdge;
    }
    // Counts pixels that break the rule: lit (any channel above 0) where inside says so, black elsewhere; pixels
    // where inside answers -1 (the footprint's rim) are not judged.
    template <class TInside> static std::string CheckFootprint(const std::vector<u8>& pixels, TInside inside)
    {
        u64 wrong = 0, lit = 0;
        std::string first;
        for (u32 row = 0; row < kEffectEdge; ++row)
            for (u32 x = 0; x < kEffectEdge; ++x)
            {
                f32 cx, cy;
                PixelCentre(x, row, &cx, &cy);
                const int expected = inside(cx, cy);
                const u8* p = &pixels[(static_cast<u64>(row) * kEffectEdge + x) * 4];
                const bool isLit = p[0] != 0 || p[1] != 0 || p[2] != 0;
                lit += isLit ? 1 : 0;
                if (expected >= 0 && isLit != (expected == 1) && wrong++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(row) + ") is " +
                            (isLit ? "lit" : "dark");
            }
        if (lit == 0)
            return "nothing drawn";
        return wrong == 0 ? std::string() : std::to_string(wrong) + " wrong pixels, first " + first;
    }

    CGPassResources m_resources;
    SGLightEffectResources m_effects;
    CGRawInterface* m_raw = nullptr;
    CGBuffer m_pass;
    CGRenderTexture m_target;
    SGEffectViews m_views;
};

TEST_F(GlLightEffectsTest, EveryPermutationTheEffectsAskForExists)
{
    // Shafts at each quality tier, with the shadowed bindings; point and directional air lights; a volume.
    for (f32 quality : {0.5f, 1.5f, 2.5f, 3.5f})
    {
        std::vector<u8> light = LightRecord(kLightSpot, kLightFlagShaft);
        StoreStored<f32>(light.data(), kShaftQuality, quality);
        CGLightShaft shaft;
        EXPECT_EQ(shaft.Create(light.data()), kOk) << quality;
        EXPECT_EQ(shaft.GetBuiltCount(), 4u) << quality;
    }
    for (u32 type : {kLightPoint, kLightDirectional})
    {
        std::vector<u8> light = LightRecord(type, kLightFlagAirLight);
        CGAirLight air;
        EXPECT_EQ(air.Create(light.data()), kOk) << type;
        EXPECT_TRUE(air.IsReady()) << type;
    }
    SGVolumetricLightParams params{};
    CGVolumetricLight volume;
    EXPECT_EQ(volume.Create(params), kOk);
    EXPECT_EQ(volume.GetBuiltCount(), 3u);
}

TEST_F(GlLightEffectsTest, APointAirLightLightsItsSphereAndNothingElse)
{
    std::vector<u8> light = LightRecord(kLightPoint, kLightFlagAirLight);
    const f32 colour[3] = {0.5f, 0.25f, 1.0f};
    std::memcpy(light.data() + kLightColour, colour, sizeof colour);
    StoreStored<f32>(light.data(), kAirLightParam, 0.5f);
    CGAirLight air;
    ASSERT_EQ(air.Create(light.data()), kOk);
    CGDrawCollector queue;
    // A sphere of radius 0.3 (the mesh is enlarged so that it holds the sphere) around (0.25, -0.25, 0.5).
    air.Render(queue, m_views, ScaleTranslate(0.3f, 0.25f, -0.25f, 0.5f), 1);
    ASSERT_EQ(queue.entries.Count(), 1u);
    const std::vector<u8> pixels = Draw(queue);
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
    const f32 outer = 0.3f * m_effects.pointAirScale + 2.0f / kEffectEdge;
    EXPECT_EQ(CheckFootprint(pixels,
                             [&](f32 x, f32 y) {
                                 const f32 r = std::hypot(x - 0.25f, y + 0.25f);
                                 return r < 0.3f ? 1 : r > outer ? 0 : -1;
                             }),
              "");
    // Inside: colour × airLightParam.
    const u8* centre = &pixels[(static_cast<u64>(40) * kEffectEdge + 40) * 4];
    EXPECT_NEAR(centre[0], 0.25 * 255, 2.0);
    EXPECT_NEAR(centre[1], 0.125 * 255, 2.0);
    EXPECT_NEAR(centre[2], 0.5 * 255, 2.0);
}

// A white 45° spot light's shaft (optionally with a gobo texture asset) drawn with its apex at (−0.5, 0, 0.5)
// and its axis along +x, 0.8 long: the cone's mesh z → world x, mesh y → world y, mesh x → world z squeezed to a
// tenth so that the cone stays inside the clip depth range (row vectors).
std::vector<u8> DrawShaft(GlLightEffectsTest* test, u64 gobo)
{
    std::vector<u8> light = LightRecord(kLightSpot, kLightFlagShaft);
    const f32 colour[3] = {1.0f, 1.0f, 1.0f};
    std::memcpy(light.data() + kLightColour, colour, sizeof colour);
    StoreStored<f32>(light.data(), kIntensity, 1.0f);
    StoreStored<f32>(light.data(), kLightRange, 1.0f);
    StoreStored<f32>(light.data(), kConeCos, std::cos(0.7853982f));
    StoreStored<u64>(light.data(), kGoboTexture, gobo);
    const f32 position[3] = {-0.5f, 0.0f, 0.5f};
    std::memcpy(light.data() + kLightPosition, position, sizeof position);
    CGLightShaft shaft;
    const ErrCode created = shaft.Create(light.data());
    EXPECT_EQ(created, kOk) << test->ErrorMessage(created);
    CMatrix44 world{};
    world.m[2] = 0.1f * kShaftLength;
    world.m[5] = kShaftLength;
    world.m[8] = kShaftLength;
    world.m[12] = -0.5f;
    world.m[14] = 0.5f;
    world.m[15] = 1.0f;
    CGDrawCollector queue;
    const CVector3 segStart{-0.5f, 0.0f, 0.5f};
    const CVector3 segEnd{0.3f, 0.0f, 0.5f};
    // The identity shadow matrix puts the gobo over the target: its left half left of x = 0.
    shaft.Render(queue, test->Views(), segStart, segEnd, 0.0f, -1, IdentityMatrix44(), 0.0f, world, 1);
    EXPECT_EQ(queue.entries.Count(), 1u);
    std::vector<u8> pixels = test->DrawQueue(queue);
    EXPECT_EQ(shaft.Release(), kOk);
    return pixels;
}

// Seen along z the cone is the triangle between the apex and its base segment (enlarged by the mesh's scale k):
// 1 well inside, 0 well outside, −1 near its edges.
int InsideShaft(f32 x, f32 y, f32 k)
{
    const f32 rim = 2.0f / kEffectEdge;
    const f32 along = x + 0.5f;
    if (along > 0.05f && along < kShaftLength - 0.05f && std::fabs(y) < along * 0.9f)
        return 1;
    if (along < -rim || along > kShaftLength * k + rim || std::fabs(y) > along * k + rim)
        return 0;
    return -1;
}

TEST_F(GlLightEffectsTest, ALightShaftLightsItsConeAndNothingElse)
{
    const std::vector<u8> pixels = DrawShaft(this, ~0ull);
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
    const f32 k = m_effects.shaftScale;
    EXPECT_EQ(CheckFootprint(pixels, [&](f32 x, f32 y) { return InsideShaft(x, y, k); }), "");
}

TEST_F(GlLightEffectsTest, AGoboShaftIsDarkWhereItsTextureIsBlack)
{
    // A 64 × 64 gobo whose left half is white and right half black.
    std::vector<u8> rgba(64 * 64 * 4, 0);
    for (u32 y = 0; y < 64; ++y)
        for (u32 x = 0; x < 32; ++x)
            for (u32 c = 0; c < 4; ++c)
                rgba[(y * 64 + x) * 4 + c] = 255;
    CGfxBytes primary, gpu, packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), 64, 64, 1, 1), &primary, &gpu, &packfile);
    const CSymbol64 gobo = AssetSym("gobos/half");
    m_table.Add(CGTextureResource::kTypeSymbol, gobo, primary, gpu);
    const std::vector<u8> pixels = DrawShaft(this, gobo.Value());
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
    const f32 k = m_effects.shaftScale;
    EXPECT_EQ(CheckFootprint(pixels,
                             [&](f32 x, f32 y) {
                                 const int cone = InsideShaft(x, y, k);
                                 if (x > 0.1f)
                                     return 0;
                                 return x < -0.1f ? cone : -1;
                             }),
              "");
}

// A volumetric light of the given colour filling the box x, y in [lo, hi], z in [z0, z1], its corners in the order
// of the shared unit cube's vertices; no distance fade.
SGVolumetricLightParams BoxLight(const f32 colour[4], f32 lo, f32 hi, f32 z0, f32 z1)
{
    SGVolumetricLightParams params{};
    std::memcpy(params.colour, colour, sizeof params.colour);
    params.centre[2] = (z0 + z1) * 0.5f;
    params.centre[3] = 0.5f;
    params.axis0[0] = 1.0f;
    params.axis1[1] = 1.0f;
    params.axis2[2] = z1 - z0;
    static const f32 unit[8][3] = {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0},
                                   {0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
    for (u32 i = 0; i < 8; ++i)
    {
        params.corners[i][0] = lo + (hi - lo) * unit[i][0];
        params.corners[i][1] = lo + (hi - lo) * unit[i][1];
        params.corners[i][2] = z0 + (z1 - z0) * unit[i][2];
    }
    params.fade = SGDistanceFade{};
    return params;
}

TEST_F(GlLightEffectsTest, AVolumetricLightGivesTheRayLengthInsideTheBox)
{
    // The box x, y in [−0.5, 0.5], z in [0.25, 0.75]: every ray through it (from clip depth 0 to 1) runs 0.5
    // inside; the diagonal is 1.5, so the pixel is colour / 3.
    const f32 colour[4] = {0.9f, 0.6f, 0.3f, 1.0f};
    const SGVolumetricLightParams params = BoxLight(colour, -0.5f, 0.5f, 0.25f, 0.75f);
    CGVolumetricLight volume;
    ASSERT_EQ(volume.Create(params), kOk);
    volume.UpdateTransform(IdentityMatrix44());
    CGDrawCollector queue;
    u32 drawn = 0;
    volume.Render(queue, m_views, 1, drawn);
    ASSERT_EQ(drawn, 1u);
    ASSERT_EQ(queue.entries.Count(), 1u);
    const std::vector<u8> pixels = Draw(queue);
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
    // Three probed pixels inside, one outside (exactly the background).
    for (const auto& [x, row] : {std::pair<u32, u32>{32, 32}, {20, 40}, {44, 18}})
    {
        const u8* p = &pixels[(static_cast<u64>(row) * kEffectEdge + x) * 4];
        for (u32 c = 0; c < 3; ++c)
            EXPECT_NEAR(p[c], colour[c] / 3.0f * 255.0f, 2.0) << x << ", " << row << " channel " << c;
    }
    const u8* outside = &pixels[(static_cast<u64>(4) * kEffectEdge + 4) * 4];
    EXPECT_EQ(outside[0] + outside[1] + outside[2] + outside[3], 0);
}
// The light-effect lists' states as the low-resolution pass sets them (culled backs for the lists drawn with the
// camera outside, culled fronts for those drawn from inside; no depth target here), kept until the end of a test.
class CEffectListStates
{
public:
    CEffectListStates()
    {
        for (u32 i = 0; i < 4; ++i)
        {
            m_kept[i] = *GetPipelineStatePreset(kLists[i]);
            SGPipelineState state = m_kept[i];
            state.rasterizerState = i % 2 == 0 ? 1 : 0;
            state.depthStencilState = 0;
            SetPipelineStatePreset(kLists[i], state);
        }
    }
    ~CEffectListStates()
    {
        for (u32 i = 0; i < 4; ++i)
            SetPipelineStatePreset(kLists[i], m_kept[i]);
    }
    CEffectListStates(const CEffectListStates&) = delete;
    CEffectListStates& operator=(const CEffectListStates&) = delete;

private:
    // Shafts from inside, shafts from outside, air lights from inside, air lights from outside.
    static constexpr u32 kLists[4] = {20, 21, 22, 23};
    SGPipelineState m_kept[4];
};

// Light effects seen through a camera the engine makes: at the origin looking down +z (90°, depth 1 to 100), view
// x mirrored into clip x, under the lists' culling states.
class GlLightEffectsCameraTest : public GlLightEffectsTest
{
protected:
    void SetUp() override
    {
        GlLightEffectsTest::SetUp();
        if (!m_started || HasFatalFailure())
            return;
        CMatrix44 view, projection;
        LookFromOrigin(false, 1.5707964f, &view, &projection);
        CMatrix44 viewProjection;
        CMatrix44::Multiply(&viewProjection, view, projection);
        f32 pass[48] = {kEffectEdge, kEffectEdge, 1.0f / kEffectEdge, 1.0f / kEffectEdge};
        std::memcpy(pass + 16, viewProjection.m, sizeof viewProjection.m);
        std::memcpy(pass + 32, viewProjection.m, sizeof viewProjection.m);
        m_pass.Release();
        m_pass.CreateConstantBuffer(sizeof pass, 0, 0, kPassConstantSlot, pass, "engine camera pass constants");
        ASSERT_NE(m_pass.buffer, nullptr);
        CMatrix44::Inverse(projection, &m_views.inverseProjection[0]);
        m_views.camera[0] = {0.0f, 0.0f, 0.0f};
        m_states = std::make_unique<CEffectListStates>();
    }
    void TearDown() override
    {
        m_states.reset();
        GlLightEffectsTest::TearDown();
    }

    std::unique_ptr<CEffectListStates> m_states;
};

// Seen from inside, every ray runs inside the box to its far side, so every pixel is lit; seen from outside the
// box's silhouette is (the near face's square of clip half-width 1/3: the far face is smaller).
TEST_F(GlLightEffectsCameraTest, AVolumetricLightLightsItsBoxFromOutsideAndFromInside)
{
    struct SCase
    {
        const char* label;
        f32 half, z0, z1;
        bool inside;
    };
    const SCase cases[] = {{"camera outside the box", 1.0f, 3.0f, 5.0f, false},
                           {"camera inside the box", 3.0f, -1.0f, 9.0f, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        const f32 colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        const SGVolumetricLightParams params = BoxLight(colour, -c.half, c.half, c.z0, c.z1);
        CGVolumetricLight volume;
        ASSERT_EQ(volume.Create(params), kOk);
        volume.UpdateTransform(IdentityMatrix44());
        CGDrawCollector queue;
        u32 drawn = 0;
        volume.Render(queue, m_views, 1, drawn);
        ASSERT_EQ(drawn, 1u);
        ASSERT_EQ(queue.entries.Count(), 1u);
        EXPECT_EQ(queue.entries[0].bucket, c.inside ? kBucketLightShaftsBack : kBucketLightShaftsFront);
        const std::vector<u8> pixels = Draw(queue);
        ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
        const f32 edge = 1.0f / 3.0f, rim = 2.0f / kEffectEdge;
        EXPECT_EQ(CheckFootprint(pixels,
                                 [&](f32 x, f32 y) {
                                     if (c.inside)
                                         return 1;
                                     const f32 r = std::max(std::fabs(x), std::fabs(y));
                                     return r < edge - rim ? 1 : r > edge + rim ? 0 : -1;
                                 }),
                  "");
        EXPECT_EQ(volume.Release(), kOk);
    }
}

// A point air light's sphere: radius 1 at depth 4 covers the disc of clip radius about 1/4 from outside; radius 10
// around the camera covers every pixel from inside.
TEST_F(GlLightEffectsCameraTest, APointAirLightLightsItsSphereFromOutsideAndFromInside)
{
    std::vector<u8> light = LightRecord(kLightPoint, kLightFlagAirLight);
    const f32 colour[3] = {1.0f, 1.0f, 1.0f};
    std::memcpy(light.data() + kLightColour, colour, sizeof colour);
    StoreStored<f32>(light.data(), kAirLightParam, 1.0f);
    CGAirLight air;
    ASSERT_EQ(air.Create(light.data()), kOk);
    for (const bool inside : {false, true})
    {
        SCOPED_TRACE(inside ? "camera inside the sphere" : "camera outside the sphere");
        CGDrawCollector queue;
        air.Render(queue, m_views, inside ? ScaleTranslate(10.0f, 0.0f, 0.0f, 0.0f) : ScaleTranslate(1.0f, 0.0f, 0.0f, 4.0f),
                   1);
        ASSERT_EQ(queue.entries.Count(), 1u);
        const std::vector<u8> pixels = Draw(queue);
        ASSERT_EQ(pixels.size(), static_cast<u64>(kEffectEdge) * kEffectEdge * 4);
        // The silhouette of a unit sphere at distance 4 has clip radius tan(asin(1/4)) = 1/sqrt(15); the mesh
        // encloses the sphere, so the rim runs out to its scale.
        const f32 inner = 1.0f / std::sqrt(15.0f) - 2.0f / kEffectEdge;
        const f32 outer = m_effects.pointAirScale / std::sqrt(16.0f - m_effects.pointAirScale * m_effects.pointAirScale) +
                          2.0f / kEffectEdge;
        EXPECT_EQ(CheckFootprint(pixels,
                                 [&](f32 x, f32 y) {
                                     if (inside)
                                         return 1;
                                     const f32 r = std::hypot(x, y);
                                     return r < inner ? 1 : r > outer ? 0 : -1;
                                 }),
                  "");
    }
    EXPECT_EQ(air.Release(), kOk);
}
} // namespace
} // namespace NZyrEngine
