// The engine's "litsurface" material on the offscreen OpenGL device, drawn through the canvas's passes without a
// prepass: a white ground lit by the frame's primary directional light with cascaded shadows, and by a clustered
// spot light with a shadow slot. Shadowed ground is darker than open ground where the CPU projects the occluders'
// shadows, and the open ground carries the light the material's formula gives.
#include "gl_engine_assets_fixture.h"
#include "lighting_test_lights.h"

#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/material.h"
#include "gs/render_target.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "gs/shadow_system.h"
#include "gs/viewport_layout.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMainList = 6;
constexpr u32 kCascadeList = 30;
constexpr u32 kLocalShadowList = 37;

struct SMesh
{
    CGBuffer vertices;
    CGMaterial material;
    CGDrawBinding binding;
};

// Both windings of a box's triangles, each vertex followed by its face normal when normals is set.
std::vector<f32> BoxVertices(const CVector3& lo, const CVector3& hi, bool normals)
{
    const auto corner = [&](u32 i) { return CVector3{i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z}; };
    constexpr u32 kFaces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    const CVector3 kNormals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    std::vector<f32> out;
    for (u32 f = 0; f < 6; ++f)
    {
        const u32 triangles[2][3] = {{kFaces[f][0], kFaces[f][1], kFaces[f][2]}, {kFaces[f][0], kFaces[f][2], kFaces[f][3]}};
        for (const auto& tri : triangles)
            for (bool flip : {false, true})
                for (u32 k = 0; k < 3; ++k)
                {
                    const CVector3 p = corner(tri[flip ? 2 - k : k]);
                    out.insert(out.end(), {p.x, p.y, p.z});
                    if (normals)
                        out.insert(out.end(), {kNormals[f].x, kNormals[f].y, kNormals[f].z});
                }
    }
    return out;
}

class GlLitSurfaceTest : public CGlEngineAssetsTest
{
protected:
    void TearDown() override
    {
        for (SMesh* mesh : {&m_ground, &m_occluder})
        {
            EXPECT_EQ(mesh->binding.Release(), kOk);
            EXPECT_EQ(mesh->material.DeactivateAndUnload(), kOk);
            mesh->vertices.Release();
        }
        CGlEngineAssetsTest::TearDown();
    }

    void StartCanvas()
    {
        GetRenderSettings().preset.prepass = 0;
        GetRenderSettings().preset.ambientOcclusion = 0;
        SetCascadeResolution(512);
        SetShadowResolution(256);
        for (f32& channel : GetRenderSettings().clearColour)
            channel = 0.0f;
        SCanvasSettings settings;
        settings.windowRect[2] = static_cast<i32>(kWidth);
        settings.windowRect[3] = static_cast<i32>(kHeight);
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        m_canvas.GetRenderParams().shadow.flags = 0;
        ASSERT_TRUE(m_canvas.GetSceneServices().HasLighting());
    }

    // An engine material over a vertex buffer of positions (and normals).
    void MakeMesh(SMesh* mesh, const char* material, const std::vector<f32>& vertices, bool normals)
    {
        const u32 floats = normals ? 6 : 3;
        mesh->vertices.CreateVertexBuffer(static_cast<u32>(vertices.size() * 4), 0, 0, vertices.data(), material);
        ASSERT_NE(mesh->vertices.buffer, nullptr);
        const ErrCode loaded = mesh->material.LoadAndActivate(AssetSym(material));
        ASSERT_EQ(loaded, kOk) << material << ": " << (Record(loaded) != nullptr ? Record(loaded)->GetMessage() : "");
        CGDrawPacket packet;
        packet.material = &mesh->material;
        packet.shaderSet = mesh->material.FindPermutation(8);
        ASSERT_NE(packet.shaderSet, nullptr);
        packet.inputs[0].layout.Clear();
        packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        if (normals)
            packet.inputs[0].layout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
        packet.inputs[0].streams[0] = mesh->vertices.buffer;
        packet.inputs[0].counts[0] = static_cast<u32>(vertices.size() / floats);
        const ErrCode code = mesh->binding.Prepare(packet);
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
    }

    // The ground (lit, in the main list) and an occluder box (depth only, in the cascade list and, with a shadow
    // slot, the local shadow list).
    void MakeScene(const CVector3& occluderLo, const CVector3& occluderHi)
    {
        MakeMesh(&m_ground, "litsurface", BoxVertices({-30.0f, -0.1f, -20.0f}, {30.0f, 0.0f, 60.0f}, true), true);
        MakeMesh(&m_occluder, "depthonly", BoxVertices(occluderLo, occluderHi, false), false);
    }

    // Three frames of a camera 1.5 above the ground looking along +z; lights(frame) registers the frame's lights
    // after the canvas's frame start and returns the local shadow slot of the occluder (−1: none).
    // Reads the presented main pass target into m_pixels with its size and the view-projection of the view at
    // viewIndex (the matrix LitAt projects with).
    void ReadMainPass(u32 viewIndex)
    {
        const CGRenderTarget* main = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
        ASSERT_NE(main, nullptr);
        IGsResource* colour = nullptr;
        main->mainView->GetResource(&colour);
        const bool read = CGsGlPlatform::ReadTextureFloats(colour, &m_pixels);
        SafeRelease(&colour);
        ASSERT_TRUE(read);
        m_viewProjection = *m_canvas.GetRenderer().GetViewProjectionMatrix(viewIndex, 2);
        m_mainWidth = static_cast<u32>(main->width);
        m_mainHeight = static_cast<u32>(main->height);
    }

    void RenderFrames(const std::function<i32(u32)>& lights)
    {
        CGRenderer& renderer = m_canvas.GetRenderer();
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, static_cast<f32>(kWidth) / static_cast<f32>(kHeight), 1.0f, 101.0f);
        CMatrix33 look{};
        look.m[0] = look.m[4] = look.m[8] = 1.0f;
        for (u32 frame = 0; frame < 3; ++frame)
        {
            CMatrix44 view;
            MakeViewMatrix(&view, look, CVector3{0.0f, 1.5f, -8.0f});
            renderer.SetMonoView(0, view, projection, 1.0f, 101.0f);
            m_canvas.BeginFrame();
            const i32 slot = lights(frame);
            CGDrawJob* job = renderer.AcquireJobRecord();
            ASSERT_TRUE(AddDrawItem(job, {&m_ground.binding, kMainList, 0x1, 0, 0}));
            ASSERT_TRUE(AddDrawItem(job, {&m_occluder.binding, kCascadeList, 0x1, 0, 0}));
            if (slot >= 0)
            {
                ASSERT_TRUE(AddDrawItem(job, {&m_occluder.binding, kLocalShadowList, 0x1, 0, static_cast<u64>(slot)}));
            }
            m_canvas.Present();
        }
        ASSERT_NO_FATAL_FAILURE(ReadMainPass(0));
    }

    // The red channel of the final frame's pixel showing a world point; NaN off screen.
    f32 PixelAt(const CVector3& world) const
    {
        CVector4 clip{world.x, world.y, world.z, 1.0f};
        CMatrix44::TransformVector4(&clip, clip, m_viewProjection);
        const f32 x = (clip.x / clip.w * 0.5f + 0.5f) * static_cast<f32>(m_mainWidth);
        const f32 y = (0.5f - clip.y / clip.w * 0.5f) * static_cast<f32>(m_mainHeight);
        if (!(x >= 0.0f && y >= 0.0f && x < static_cast<f32>(m_mainWidth) && y < static_cast<f32>(m_mainHeight)))
            return std::nanf("");
        return m_pixels[(static_cast<u64>(y) * m_mainWidth + static_cast<u64>(x)) * 4];
    }

    static constexpr u32 kWidth = 320;
    static constexpr u32 kHeight = 180;
    SMesh m_ground;
    SMesh m_occluder;
    std::vector<f32> m_pixels;
    CMatrix44 m_viewProjection{};
    u32 m_mainWidth = 0;
    u32 m_mainHeight = 0;
};

TEST_F(GlLitSurfaceTest, ThePrimaryLightsCascadedShadowDarkensTheGroundWhereThePoleThrowsIt)
{
    StartCanvas();
    ASSERT_FALSE(HasFatalFailure());
    MakeScene({-0.15f, 0.0f, -0.15f}, {0.15f, 3.0f, 0.15f});
    ASSERT_FALSE(HasFatalFailure());

    // The sun slants so that the pole's shadow runs over the ground ahead of the camera; white, intensity 0.75.
    const CVector3 travel = CVector3{0.6f, -0.7f, 0.4f} * (1.0f / std::sqrt(0.36f + 0.49f + 0.16f));
    STestLight sun(kLightFlagClustered, kLightDirectional, {0.0f, 50.0f, 0.0f}, 1000.0f, travel, 0.0f);
    for (u32 c = 0; c < 3; ++c)
        WriteAt<f32>(sun.record.data(), kLightColour + 4 * c, 0.75f);
    sun.instance.localDirection = travel;
    const f32 noBlur = 0.0f;
    std::memcpy(sun.record.data() + kLightShadowBlurWidth, &noBlur, 4);
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    CGLightingManager& lighting = m_canvas.GetSceneServices().GetLightingManager();
    RenderFrames([&](u32 frame) {
        sun.instance.flags |= kLightInstanceSubmitted;
        sun.instance.shadowFade = 1.0f;
        EXPECT_EQ(shadows.RequestCascadeShadow(&sun.instance), 1u);
        shadows.CollectShadowLights(&sun.instance, frame);
        lighting.AddPrimaryLightCandidate(&sun.instance);
        EXPECT_EQ(lighting.SelectPrimaryLight(), &sun.instance);
        return -1;
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sun.instance.shadowSlot, 0) << "the sun holds cascade set 0";

    // Open ground takes the ambient and the sun at its angle (N·L = 0.7 / |d|); the ground along the sun's rays
    // through the pole keeps the ambient only (nearly: the filtered edge lets a little through).
    const f32 open = 0.75f * 0.7f / std::sqrt(1.01f);
    u32 checked = 0;
    for (f32 h = 1.0f; h <= 2.75f; h += 0.25f)
    {
        SCOPED_TRACE(h);
        const CVector3 shadowed = CVector3{0.0f, h, 0.0f} + travel * (h / 0.7f * std::sqrt(1.01f));
        const f32 inShadow = PixelAt(shadowed);
        const f32 beside = PixelAt(shadowed + CVector3{1.5f, 0.0f, 0.0f});
        if (std::isnan(inShadow) || std::isnan(beside))
            continue;
        ++checked;
        EXPECT_LT(inShadow, beside - 0.5f * open) << "the pole's shadow";
        // The ambient is the same at both points: the difference is the sun's share the shadow took.
        EXPECT_NEAR(beside - inShadow, open, 0.2f * open);
    }
    EXPECT_GE(checked, 4u);
}

TEST_F(GlLitSurfaceTest, AClusteredSpotLightShadowsTheGroundUnderABoxThroughItsSlot)
{
    StartCanvas();
    ASSERT_FALSE(HasFatalFailure());
    // A box floating 3.0-3.6 above the ground under a spot light 6 above it, shining straight down.
    MakeScene({-3.0f, 3.0f, 2.0f}, {-2.0f, 3.6f, 3.0f});
    ASSERT_FALSE(HasFatalFailure());

    const CVector3 apex{-2.5f, 6.0f, 2.5f};
    const f32 halfAngle = 0.6f;
    auto spot = MakeTestLight(kLightFlagClustered, kLightSpot, apex, 12.0f, {0.0f, -1.0f, 0.0f}, std::cos(halfAngle));
    // The cone's mesh turned from +z to −y: a quarter turn about x.
    WriteAt<f32>(spot->record.data(), kLightRotation, std::sqrt(0.5f));
    WriteAt<f32>(spot->record.data(), kLightRotation + 12, std::sqrt(0.5f));
    WriteAt<f32>(spot->record.data(), kLightShadowNear, 1.0f);
    WriteAt<f32>(spot->record.data(), kLightShadowFar, 40.0f);
    const f32 noBlur = 0.0f;
    std::memcpy(spot->record.data() + kLightShadowBlurWidth, &noBlur, 4);
    spot->instance.Attach(spot->record.data());
    // Its shadow projection looks straight down from the apex; its map covers half of the slot's side.
    {
        CMatrix33 rotation{};
        rotation.m[0] = 1.0f;
        rotation.m[5] = 1.0f;
        rotation.m[7] = -1.0f;
        CMatrix44 view;
        MakeViewMatrix(&view, rotation, apex);
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 2.0f * halfAngle, 1.0f, 1.0f, 40.0f);
        CMatrix44::Multiply(&spot->instance.viewProjection, view, projection);
    }
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    CGLightingManager& lighting = m_canvas.GetSceneServices().GetLightingManager();
    RenderFrames([&](u32 frame) {
        spot->instance.flags |= kLightInstanceSubmitted;
        spot->instance.shadowFade = 1.0f;
        spot->instance.shadowSize = 0.5f;
        EXPECT_EQ(shadows.RequestLocalShadow(&spot->instance), 1u);
        shadows.CollectShadowLights(nullptr, frame);
        lighting.AddLight(&spot->instance, 0x1);
        return spot->instance.shadowSlot;
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(spot->instance.shadowSlot, 0);
    const f32* params = shadows.GetSlotParams(0);
    EXPECT_FLOAT_EQ(params[0], 128.0f / 256.0f) << "the share of the map the slot's viewport covers";
    EXPECT_FLOAT_EQ(params[1], 1.0f);
    EXPECT_FLOAT_EQ(params[2], 40.0f);

    // The ground right under the box is in its shadow; ground as far from the apex outside the box's shadow is
    // lit by the spot: white × max(N·L, 0) × (1 − d / 12)² over the ambient, which ground outside the cone shows.
    const f32 ambient = PixelAt({-2.5f + 8.0f, 0.0f, 2.5f});
    const f32 under = PixelAt({-2.5f, 0.0f, 2.5f});
    const CVector3 litPoint{-2.5f, 0.0f, 0.5f};
    const f32 lit = PixelAt(litPoint);
    ASSERT_FALSE(std::isnan(ambient) || std::isnan(under) || std::isnan(lit));
    const CVector3 toLight = apex - litPoint;
    const f32 d = std::sqrt(toLight.x * toLight.x + toLight.y * toLight.y + toLight.z * toLight.z);
    const f32 expected = (toLight.y / d) * (1.0f - d / 12.0f) * (1.0f - d / 12.0f);
    EXPECT_NEAR(lit - ambient, expected, 0.1f * expected) << "the spot's light on open ground";
    EXPECT_LT(under - ambient, 0.25f * expected) << "the box's shadow through the spot's slot";
}
// Two viewports side by side see the same ground under a clustered point light. Each view renders at the origin of
// its own viewport-sized targets, where the cluster pass drew that viewport's grid: registered for the right
// viewport the light lands on the ground around it there; registered for the left one only, the right viewport
// shows the ambient.
TEST_F(GlLitSurfaceTest, ASplitScreenViewportsClusteredLightLandsWhereItShinesInThatViewportOnly)
{
    GetRenderSettings().preset.maxViewports = 2;
    SetViewportLayout(5);
    StartCanvas();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(GetViewportCount(), 2u);
    // The occluder stays far out of sight.
    MakeScene({100.0f, 0.0f, 100.0f}, {101.0f, 1.0f, 101.0f});
    ASSERT_FALSE(HasFatalFailure());
    const CVector3 at{1.5f, 1.0f, 4.0f};
    auto point = MakeTestLight(kLightFlagClustered, kLightPoint, at, 4.0f);
    point->instance.Attach(point->record.data());

    CGRenderer& renderer = m_canvas.GetRenderer();
    const SGSize output{static_cast<i32>(kWidth), static_cast<i32>(kHeight)};
    ASSERT_GT(GetViewportRect(1, output).x, 0) << "side by side";
    CGLightingManager& lighting = m_canvas.GetSceneServices().GetLightingManager();
    // Three frames with the light in the viewports of mask; the right viewport (drawn last) is read back.
    const auto render = [&](u32 mask) {
        for (u32 frame = 0; frame < 3; ++frame)
        {
            for (u32 v = 0; v < 2; ++v)
            {
                const SGRect rect = GetViewportRect(v, output);
                CMatrix44 projection;
                MakePerspectiveFov(&projection, 1.0f, static_cast<f32>(rect.width) / static_cast<f32>(rect.height),
                                   1.0f, 101.0f);
                CMatrix33 look{};
                look.m[0] = look.m[4] = look.m[8] = 1.0f;
                CMatrix44 view;
                MakeViewMatrix(&view, look, CVector3{0.0f, 1.5f, -8.0f});
                renderer.SetMonoView(v, view, projection, 1.0f, 101.0f);
            }
            m_canvas.BeginFrame();
            lighting.AddLight(&point->instance, mask);
            CGDrawJob* job = renderer.AcquireJobRecord();
            ASSERT_TRUE(AddDrawItem(job, {&m_ground.binding, kMainList, 0x3, 0, 0}));
            m_canvas.Present();
        }
        ASSERT_NO_FATAL_FAILURE(ReadMainPass(1));
    };
    const CVector3 under{at.x, 0.0f, at.z};
    const CVector3 away{at.x - 6.0f, 0.0f, at.z + 2.0f};

    render(0x2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(m_mainWidth, static_cast<u32>(GetViewportRect(1, output).width)) << "a target of the viewport's size";
    const f32 lit = PixelAt(under), ambient = PixelAt(away);
    ASSERT_FALSE(std::isnan(lit) || std::isnan(ambient));
    // Straight under the light: N·L = 1, d = 1, (1 − 1/4)².
    EXPECT_NEAR(lit - ambient, 0.5625f, 0.1f) << "the light on the ground under it";

    render(0x1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NEAR(PixelAt(under), PixelAt(away), 0.02f) << "the left viewport's light stays out of the right one";
}
} // namespace
} // namespace NZyrEngine
