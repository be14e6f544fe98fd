// A whole frame with shadows on the offscreen OpenGL device: a ground plane, a pole, a near and a far box and an
// emissive sphere seen by a moving camera under a directional light with four cascades and a spot light with a
// shadow slot, with fog. Every object is drawn into the prepass and the main pass
// (the ground through a lit shader that reads cascade 0's EVSM map; every main shader fogs by the frame constants'
// fog colour and distances) and the casters into the cascade and local shadow lists; the frames go through the
// canvas's passes. The pole's footprint in cascade 0's filtered map is where the CPU projects it, the ground is
// darker where the CPU projects the pole's shadow in the final picture, the spot light's map holds the box under
// it, the far box carries the fog the CPU computes at its depth while the near one carries none, the sphere keeps
// its emissive colour above 1, a scorch decal projected straight down onto the ground marks the damage map exactly
// over its footprint, and the main pass map and cascade 0's map are written as PNG files in the test's temporary
// folder.
#include "gl_engine_assets_fixture.h"

#include "gs/decal_renderer.h"
#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/gpu_textures.h"
#include "gs/material.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "gs/testing/shadow_frame_scene.h"
#include "gs/tests/png_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
class GlShadowFrameTest : public CGlEngineAssetsTest, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(m_scene.Release(), kOk);
        CGlEngineAssetsTest::TearDown();
    }

    std::vector<f32> ReadSlice(const char* arrayName, const char* scratchName, u32 slice)
    {
        const CGRenderTarget* array = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(arrayName)));
        const CGRenderTarget* scratch = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(scratchName)));
        std::vector<f32> texels;
        if (array == nullptr || scratch == nullptr)
            return texels;
        IGsResource* source = nullptr;
        array->mainView->GetResource(&source);
        GetDefaultRawInterface()->CopySubresource(source, scratch->mainView, slice, 0, 0, 0);
        SafeRelease(&source);
        IGsResource* copy = nullptr;
        scratch->mainView->GetResource(&copy);
        EXPECT_TRUE(CGsGlPlatform::ReadTextureFloats(copy, &texels));
        SafeRelease(&copy);
        return texels;
    }

    CShadowFrameScene m_scene;
};

TEST_P(GlShadowFrameTest, ThePolesShadowLandsWhereTheCpuProjectsIt)
{
    const auto [width, height] = GetParam();
    // Fog from 20 to 60 units of view depth towards a pale blue.
    ASSERT_EQ(CShadowFrameScene::CreateCanvas(&m_canvas, width, height), kOk);
    const std::array<f32, 4>& fogColour = CShadowFrameScene::kFogColour;
    CShadowFrameScene::AddAssets(&m_table);
    const ErrCode made = m_scene.Create(false);
    ASSERT_EQ(made, kOk) << (Record(made) != nullptr ? Record(made)->GetMessage() : "");
    const CVector3 sphereCentre = {CShadowFrameScene::kSphereCentre[0], CShadowFrameScene::kSphereCentre[1],
                                   CShadowFrameScene::kSphereCentre[2]};
    CGLightInstance& sun = m_scene.sun;
    CGLightInstance& spot = m_scene.spot;
    CGDecalRenderer* decals = GetCurrentDecalRenderer();
    ASSERT_NE(decals, nullptr);

    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    CGRenderer& renderer = m_canvas.GetRenderer();
    // The camera moves along x a little each frame.
    for (u32 frame = 0; frame < 3; ++frame)
    {
        SCOPED_TRACE(frame);
        CShadowFrameScene::SetView(&renderer, width, height, frame);
        m_canvas.BeginFrame();
        shadows.RequestCascadeShadow(&sun);
        ASSERT_EQ(shadows.RequestLocalShadow(&spot), 1u);
        shadows.CollectShadowLights(&sun, frame);
        ASSERT_EQ(spot.shadowSlot, 0);
        ASSERT_TRUE(m_scene.AddDraws(renderer.AcquireJobRecord(), decals));
        m_canvas.Present();
    }

    // Cascade 0 of the last frame: the pole's texels hold a depth nearer the sun than the ground's beside them.
    const u32 cascadeSize = GetCascadeResolution();
    const std::vector<f32> cascade = ReadSlice("k_shadow_map_cascade", "k_temp_cascade_evsm_texture", 0);
    ASSERT_EQ(cascade.size(), static_cast<u64>(cascadeSize) * cascadeSize * 4);
    const CMatrix44& matrix = *shadows.GetCascadeMatrix(0, 0, 0);
    const auto texelOf = [&](const CVector3& world, u32* x, u32* y) {
        CVector3 clip;
        CMatrix44::TransformPoint(&clip, world, matrix);
        const f32 u = clip.x * 0.5f + 0.5f;
        const f32 v = 0.5f - clip.y * 0.5f;
        if (u < 0.0f || u >= 1.0f || v < 0.0f || v >= 1.0f)
            return false;
        *x = static_cast<u32>(u * static_cast<f32>(cascadeSize));
        *y = static_cast<u32>(v * static_cast<f32>(cascadeSize));
        return true;
    };
    const auto moment = [&](u32 x, u32 y) { return cascade[(static_cast<u64>(y) * cascadeSize + x) * 4]; };
    u32 covered = 0;
    u32 samples = 0;
    for (f32 h = 0.25f; h <= 2.75f; h += 0.25f)
    {
        u32 x = 0;
        u32 y = 0;
        ASSERT_TRUE(texelOf({0.0f, h, 0.0f}, &x, &y)) << "the pole lies in cascade 0";
        // The ground right under the same texel of the map lies along the sun's ray through the pole's point.
        const f32 t = h / 0.7f * std::sqrt(1.01f);
        const CVector3 groundPoint = CVector3{0.0f, h, 0.0f} + sun.localDirection * t;
        u32 gx = 0;
        u32 gy = 0;
        ASSERT_TRUE(texelOf(groundPoint, &gx, &gy));
        EXPECT_LE(std::max(gx, x) - std::min(gx, x), 1u) << "the ray's ground point shares the pole's texel";
        ++samples;
        // EVSM's first moment grows with the depth from the sun: the pole's texel is nearer than the open ground
        // beside it (the pole is about 8 texels wide here).
        if (moment(x, y) < moment(std::min(x + 24, cascadeSize - 1), y) - 1e-3f)
            ++covered;
    }
    EXPECT_EQ(covered, samples);

    // The spot light's map: the near box's top (5 below the light) is nearer than the ground (6 below).
    const std::vector<f32> local = ReadSlice("k_shadow_map", "k_temp_evsm_texture", 0);
    const u32 localSize = GetShadowResolution();
    ASSERT_EQ(local.size(), static_cast<u64>(localSize) * localSize * 4);
    const f32 centre = local[(static_cast<u64>(localSize / 2) * localSize + localSize / 2) * 4];
    const f32 edge = local[(static_cast<u64>(localSize / 2) * localSize + 2) * 4];
    EXPECT_LT(centre, edge);

    // The final picture: the ground where the CPU projects the pole's shadow is darker than the open ground
    // beside it (the lit ground shader reads cascade 0's map through the view's shadow constants).
    {
        const CGRenderTarget* mainMap = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
        ASSERT_NE(mainMap, nullptr);
        IGsResource* colour = nullptr;
        mainMap->mainView->GetResource(&colour);
        std::vector<f32> pixels;
        const bool readColour = CGsGlPlatform::ReadTextureFloats(colour, &pixels);
        SafeRelease(&colour);
        ASSERT_TRUE(readColour);
        const CMatrix44& viewProjection = *renderer.GetViewProjectionMatrix(0, 2);
        const auto pixelAt = [&](const CVector3& world, u32 channel, f32* value) {
            u64 texel = 0;
            if (!CShadowFrameScene::TexelOf(viewProjection, world, mainMap->width, mainMap->height, &texel))
                return false;
            *value = pixels[texel * 4 + channel];
            return true;
        };
        u32 darker = 0;
        u32 checked = 0;
        for (f32 h = 1.0f; h <= 2.75f; h += 0.25f)
        {
            const CVector3 shadowPoint = CVector3{0.0f, h, 0.0f} + sun.localDirection * (h / 0.7f * std::sqrt(1.01f));
            f32 shaded = 0.0f;
            f32 open = 0.0f;
            if (!pixelAt(shadowPoint, 0, &shaded) || !pixelAt(shadowPoint + CVector3{1.5f, 0.0f, 0.0f}, 0, &open))
                continue;
            ++checked;
            if (shaded < 0.6f * open)
                ++darker;
        }
        EXPECT_GE(checked, 4u);
        EXPECT_EQ(darker, checked) << "the pole's shadow on the ground";

        // Fog: the far box's front face carries the fog colour by the share the CPU computes at its view depth;
        // the near box's (nearer than the fog's start) none.
        const auto fogged = [&](const CVector3& world, u32 channel, f32 colour) {
            CVector4 clip{world.x, world.y, world.z, 1.0f};
            CMatrix44::TransformVector4(&clip, clip, viewProjection);
            const f32 share = std::clamp((clip.w - 20.0f) / 40.0f, 0.0f, 1.0f);
            return colour + (fogColour[channel] - colour) * share;
        };
        const CVector3 farFace = {6.0f, 2.0f, 40.0f};
        EXPECT_LT(fogged(farFace, 0, 0.6f), 0.55f) << "the far box lies well inside the fog";
        const CVector3 nearFace = {-2.5f, 0.5f, 2.0f};
        for (u32 channel = 0; channel < 3; ++channel)
        {
            f32 value = 0.0f;
            ASSERT_TRUE(pixelAt(farFace, channel, &value));
            EXPECT_NEAR(value, fogged(farFace, channel, 0.6f), 0.01f) << "far box, channel " << channel;
            ASSERT_TRUE(pixelAt(nearFace, channel, &value));
            EXPECT_NEAR(value, 0.6f, 0.005f) << "near box, channel " << channel;
            // The emissive sphere's centre keeps its colour above 1 (it is nearer than the fog too).
            ASSERT_TRUE(pixelAt(sphereCentre + CVector3{0.0f, 0.0f, -0.6f}, channel, &value));
            EXPECT_NEAR(value, CShadowFrameScene::kEmissive[channel], 0.01f) << "sphere, channel " << channel;
        }
    }

    // The damage map: 0.75 in every channel on the ground inside the decal's footprint, 0 on the ground around it.
    {
        const CGRenderTarget* damage = m_canvas.FindOutputTarget(ZYR_SYM("k_damage_map"));
        ASSERT_NE(damage, nullptr);
        IGsResource* resource = nullptr;
        damage->mainView->GetResource(&resource);
        std::vector<u8> texels;
        const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
        SafeRelease(&resource);
        ASSERT_TRUE(read);
        ASSERT_EQ(texels.size(), static_cast<u64>(damage->width) * damage->height * 8);
        const CMatrix44& viewProjection = *renderer.GetViewProjectionMatrix(0, 2);
        const auto expectDamage = [&](f32 x, f32 z, f32 expected) {
            u64 texel = 0;
            ASSERT_TRUE(CShadowFrameScene::TexelOf(viewProjection, CVector3{x, 0.0f, z}, damage->width, damage->height, &texel));
            u16 halves[4];
            std::memcpy(halves, texels.data() + texel * 8, 8);
            for (u32 c = 0; c < 4; ++c)
                EXPECT_EQ(HalfValue(halves[c]), expected) << "ground (" << x << ", " << z << ") channel " << c;
        };
        for (f32 x = 2.25f; x < 4.0f; x += 0.5f)
            for (f32 z = 6.25f; z < 8.0f; z += 0.5f)
                expectDamage(x, z, 0.75f);
        for (const auto& [x, z] : {std::pair{1.5f, 7.0f}, {4.5f, 7.0f}, {3.0f, 5.5f}, {3.0f, 8.5f}, {1.5f, 5.5f}})
            expectDamage(x, z, 0.0f);
    }

    // The pictures.
    const CGRenderTarget* main = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(main, nullptr);
    IGsResource* resource = nullptr;
    main->mainView->GetResource(&resource);
    std::vector<u8> halves;
    const bool read = CGsGlPlatform::ReadTexture(resource, &halves);
    SafeRelease(&resource);
    ASSERT_TRUE(read);
    std::vector<u8> image(static_cast<u64>(main->width) * main->height * 4);
    for (u64 i = 0; i < image.size(); ++i)
    {
        u16 half;
        std::memcpy(&half, halves.data() + i * 2, 2);
        image[i] = static_cast<u8>(std::clamp(HalfValue(half) * 255.0f, 0.0f, 255.0f));
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "shadow_frame_" + size + ".png", static_cast<u32>(main->width),
                             static_cast<u32>(main->height), image));
    std::vector<u8> map(static_cast<u64>(cascadeSize) * cascadeSize * 4);
    for (u64 i = 0; i < static_cast<u64>(cascadeSize) * cascadeSize; ++i)
    {
        const u8 grey = static_cast<u8>(std::clamp(cascade[i * 4] * 255.0f, 0.0f, 255.0f));
        map[i * 4] = map[i * 4 + 1] = map[i * 4 + 2] = grey;
        map[i * 4 + 3] = 255;
    }
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "shadow_cascade0_" + size + ".png", cascadeSize, cascadeSize, map));
}

INSTANTIATE_TEST_SUITE_P(Small, GlShadowFrameTest, ::testing::Values(std::pair<u32, u32>{320, 180}));
INSTANTIATE_TEST_SUITE_P(Long, GlShadowFrameTest, ::testing::Values(std::pair<u32, u32>{1920, 1080}));
} // namespace
} // namespace NZyrEngine
