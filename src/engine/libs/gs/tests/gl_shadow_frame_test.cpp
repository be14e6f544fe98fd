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
// World positions through the view's centre-eye view-projection (view constants, slot 1: 80 bytes, then eleven
// matrices per eye; the view-projection is the fifth).
const char* const kViewVertex = R"(#version 450
layout(std140, binding = 1) uniform ViewConstants { vec4 head[5]; mat4 eyeMatrices[33]; };
layout(location = 0) in vec3 position;
layout(location = 1) out float viewDepth;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    gl_Position = eyeMatrices[4] * vec4(position, 1.0);
    viewDepth = gl_Position.w;
}
)";
// World positions through the shadow map's matrix (pass constants, slot 2, at byte 64).
const char* const kShadowVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants { vec4 head[4]; mat4 viewProjection; };
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = viewProjection * vec4(position, 1.0); }
)";
// The ground: lit by the sun except where cascade 0's EVSM map (the shadow constants at slot 5, the map as
// "k_shadow_map_cascade") says an occluder lies nearer the sun (a one-sided Chebyshev test on the positive warp).
const char* const kLitVertex = R"(#version 450
layout(std140, binding = 1) uniform ViewConstants { vec4 head[5]; mat4 eyeMatrices[33]; };
layout(location = 0) in vec3 position;
layout(location = 0) out vec3 world;
layout(location = 1) out float viewDepth;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    world = position;
    gl_Position = eyeMatrices[4] * vec4(position, 1.0);
    viewDepth = gl_Position.w;
}
)";
// Our fog: the frame constants' fog colour (byte 176, alpha its strength) mixed in by the view depth's place
// between the first distance pair (byte 192).
#define ZYR_TEST_FOG                                                                                               \
    "layout(std140, binding = 0) uniform FrameConstants { vec4 frame[13]; };\n"                                  \
    "vec3 Fogged(vec3 c, float depth)\n"                                                                           \
    "{\n"                                                                                                         \
    "    vec4 d = frame[12];\n"                                                                                   \
    "    float f = clamp((depth - d.x) / max(d.y - d.x, 1e-6), 0.0, 1.0) * frame[11].a;\n"                         \
    "    return mix(c, frame[11].rgb, f);\n"                                                                      \
    "}\n"
const char* const kLitPixel = "#version 450\n" ZYR_TEST_FOG R"(
layout(std140, binding = 5) uniform ShadowConstants { mat4 cascadeTexture[2]; };
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(binding = 0) uniform sampler2DArray cascadeMaps;
layout(location = 0) in vec3 world;
layout(location = 1) in float viewDepth;
layout(location = 0) out vec4 target;
void main()
{
    vec4 t = vec4(world, 1.0) * cascadeTexture[0];
    float lit = 1.0;
    if (all(greaterThanEqual(t.xy, vec2(0.0))) && all(lessThan(t.xy, vec2(1.0))))
    {
        ivec3 size = textureSize(cascadeMaps, 0);
        vec4 m = texelFetch(cascadeMaps, ivec3(t.xy * vec2(size.xy), 0), 0);
        float p = exp(5.0 * (clamp(t.z, 0.0, 1.0) - 1.0));
        float variance = max(m.y - m.x * m.x, 1e-6);
        float d = p - m.x;
        lit = d <= 2e-3 ? 1.0 : variance / (variance + d * d);
    }
    target = vec4(Fogged(colour.rgb * (0.25 + 0.75 * lit), viewDepth), 1.0);
}
)";
const char* const kColourPixel = R"(#version 450
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";
const char* const kFogColourPixel = "#version 450\n" ZYR_TEST_FOG R"(
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 1) in float viewDepth;
layout(location = 0) out vec4 target;
void main() { target = vec4(Fogged(colour.rgb, viewDepth), colour.a); }
)";

struct SObject
{
    CGBuffer vertices;
    CGMaterial mainMaterial;
    CGMaterial shadowMaterial;
    CGDrawBinding main;
    CGDrawBinding shadow;
    u32 vertexCount = 0;
};

// Both windings of every triangle of a box (the culling state then never matters).
// The texel of a width x height target that a world point lands on through viewProjection (false: off the target).
bool TexelOf(const CMatrix44& viewProjection, const CVector3& world, u32 width, u32 height, u64* texel)
{
    CVector4 clip{world.x, world.y, world.z, 1.0f};
    CMatrix44::TransformVector4(&clip, clip, viewProjection);
    const f32 x = (clip.x / clip.w * 0.5f + 0.5f) * static_cast<f32>(width);
    const f32 y = (0.5f - clip.y / clip.w * 0.5f) * static_cast<f32>(height);
    if (!(x >= 0.0f && y >= 0.0f && x < static_cast<f32>(width) && y < static_cast<f32>(height)))
        return false;
    *texel = static_cast<u64>(y) * width + static_cast<u64>(x);
    return true;
}

void AddBox(std::vector<f32>* out, const f32 lo[3], const f32 hi[3])
{
    const auto corner = [&](u32 i) { return CVector3{i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]}; };
    constexpr u32 kFaces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& f : kFaces)
    {
        const u32 triangles[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
        for (const auto& tri : triangles)
            for (bool flip : {false, true})
                for (u32 k = 0; k < 3; ++k)
                {
                    const CVector3 p = corner(tri[flip ? 2 - k : k]);
                    out->insert(out->end(), {p.x, p.y, p.z});
                }
    }
}

// Both windings of a sphere's triangles (rings × segments quads).
void AddSphere(std::vector<f32>* out, const CVector3& centre, f32 radius)
{
    constexpr u32 kRings = 12;
    constexpr u32 kSegments = 16;
    const auto point = [&](u32 ring, u32 segment) {
        const f32 theta = 3.14159265f * static_cast<f32>(ring) / kRings;
        const f32 phi = 6.2831853f * static_cast<f32>(segment) / kSegments;
        return centre + CVector3{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)} *
                            radius;
    };
    for (u32 r = 0; r < kRings; ++r)
        for (u32 g = 0; g < kSegments; ++g)
        {
            const CVector3 quad[4] = {point(r, g), point(r + 1, g), point(r + 1, g + 1), point(r, g + 1)};
            const u32 triangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
            for (const auto& tri : triangles)
                for (bool flip : {false, true})
                    for (u32 k = 0; k < 3; ++k)
                    {
                        const CVector3& p = quad[tri[flip ? 2 - k : k]];
                        out->insert(out->end(), {p.x, p.y, p.z});
                    }
        }
}

class GlShadowFrameTest : public CGlEngineAssetsTest, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
protected:
    void TearDown() override
    {
        for (SObject& object : m_objects)
        {
            EXPECT_EQ(object.main.Release(), kOk);
            EXPECT_EQ(object.shadow.Release(), kOk);
            EXPECT_EQ(object.mainMaterial.DeactivateAndUnload(), kOk);
            EXPECT_EQ(object.shadowMaterial.DeactivateAndUnload(), kOk);
            object.vertices.Release();
        }
        CGlEngineAssetsTest::TearDown();
    }

    void AddSceneAssets()
    {
        for (const auto& [set, vertex] : {std::pair{"sets/scene_view", kViewVertex}, {"sets/scene_shadow", kShadowVertex}})
        {
            const bool view = vertex == kViewVertex;
            SGfxShaderSet shaders;
            shaders.stages[0] = WriteShaderBlob(EGfxStage::Vertex, set, vertex, {{"POSITION", 0, 0}}, {{0, 1, 1}, {0, 2, 2}});
            shaders.stages[4] = view ? WriteShaderBlob(EGfxStage::Pixel, "fog_colour_ps", kFogColourPixel, {},
                                                       {{0, 0, 0}, {0, 7, 7}})
                                     : WriteShaderBlob(EGfxStage::Pixel, "colour_ps", kColourPixel, {}, {{0, 7, 7}});
            shaders.hashes[0] = CSymbol64::HashString(set) & 0xFFFF;
            shaders.hashes[4] = view ? 0x72 : 0x71;
            CGfxBytes primary, gpu;
            WriteShaderSet(shaders, &primary, &gpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym(set), primary, gpu);
        }
        {
            SGfxShaderSet shaders;
            shaders.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "lit_vs", kLitVertex, {{"POSITION", 0, 0}}, {{0, 1, 1}});
            shaders.stages[4] =
                WriteShaderBlob(EGfxStage::Pixel, "lit_ps", kLitPixel, {}, {{0, 0, 0}, {0, 5, 5}, {0, 7, 7}, {1, 0, 0}});
            shaders.hashes[0] = 0x81;
            shaders.hashes[4] = 0x82;
            SGfxShaderInput cascadeMaps;
            cascadeMaps.inputName = CSymbol64::HashString("k_shadow_map_cascade");
            cascadeMaps.textureAsset = CSymbol64::kEmpty;
            cascadeMaps.engineResource = 1;
            cascadeMaps.slot = 0;
            shaders.inputs[4].push_back(cascadeMaps);
            CGfxBytes primary, gpu;
            WriteShaderSet(shaders, &primary, &gpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/scene_lit"), primary, gpu);
            SGfxMaterial material;
            for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
                material.parameters.emplace_back(CSymbol64::HashString(channel), 0.8f);
            material.permutations = {{0, CSymbol64::HashString("sets/scene_lit")}};
            WriteMaterial(material, &primary);
            m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("materials/ground_lit"), primary);
        }
        const std::pair<const char*, std::array<f32, 4>> colours[] = {{"ground", {0.35f, 0.35f, 0.35f, 0.35f}},
                                                                       {"pole", {0.9f, 0.9f, 0.9f, 0.9f}},
                                                                       {"box", {0.6f, 0.6f, 0.6f, 0.6f}},
                                                                       {"emissive", kEmissive}};
        for (const auto& [name, value] : colours)
            for (const auto& [set, suffix] : {std::pair{"sets/scene_view", ""}, {"sets/scene_shadow", "_shadow"}})
            {
                SGfxMaterial material;
                const char* const channels[4] = {"colour_r", "colour_g", "colour_b", "colour_a"};
                for (u32 c = 0; c < 4; ++c)
                    material.parameters.emplace_back(CSymbol64::HashString(channels[c]), value[c]);
                material.permutations = {{0, CSymbol64::HashString(set)}};
                CGfxBytes primary;
                WriteMaterial(material, &primary);
                m_table.Add(CGMaterialResource::kTypeSymbol,
                            AssetSym((std::string("materials/") + name + suffix).c_str()), primary);
            }
    }

    void Prepare(CGDrawBinding* binding, CGMaterial* material, const std::string& name, SObject* object)
    {
        const ErrCode loaded = material->LoadAndActivate(AssetSym(name.c_str()));
        ASSERT_EQ(loaded, kOk) << name << ": " << (Record(loaded) != nullptr ? Record(loaded)->GetMessage() : "");
        CGDrawPacket packet;
        packet.material = material;
        packet.shaderSet = material->FindPermutation(0);
        packet.inputs[0].layout.Clear();
        packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        packet.inputs[0].streams[0] = object->vertices.buffer;
        packet.inputs[0].counts[0] = object->vertexCount;
        const ErrCode code = binding->Prepare(packet);
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
    }

    void MakeObject(SObject* object, const char* colour, const std::vector<f32>& positions, bool lit = false)
    {
        object->vertexCount = static_cast<u32>(positions.size() / 3);
        object->vertices.CreateVertexBuffer(static_cast<u32>(positions.size() * 4), 0, 0, positions.data(), colour);
        ASSERT_NE(object->vertices.buffer, nullptr);
        Prepare(&object->main, &object->mainMaterial, std::string("materials/") + (lit ? "ground_lit" : colour), object);
        Prepare(&object->shadow, &object->shadowMaterial, std::string("materials/") + colour + "_shadow", object);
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

    static constexpr std::array<f32, 4> kEmissive = {4.0f, 3.0f, 1.5f, 1.0f};
    SObject m_objects[5];
};

TEST_P(GlShadowFrameTest, ThePolesShadowLandsWhereTheCpuProjectsIt)
{
    const auto [width, height] = GetParam();
    GetRenderSettings().preset.prepass = 1;
    GetRenderSettings().preset.ambientOcclusion = 0;
    GetRenderSettings().preset.outlines = 1;
    SetCascadeResolution(512);
    SetShadowResolution(256);
    for (f32& channel : GetRenderSettings().clearColour)
        channel = 0.1f;
    SCanvasSettings settings;
    settings.windowRect[2] = static_cast<i32>(width);
    settings.windowRect[3] = static_cast<i32>(height);
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    m_canvas.GetRenderParams().shadow.flags = 0;
    // Fog from 20 to 60 units of view depth towards a pale blue.
    CFogParams& fog = m_canvas.GetRenderParams().fog;
    const f32 fogColour[4] = {0.5f, 0.6f, 0.8f, 1.0f};
    std::memcpy(fog.colour, fogColour, sizeof fogColour);
    fog.intensity = 1.0f;
    fog.distances[0] = 20.0f;
    fog.distances[1] = 60.0f;
    AddSceneAssets();

    std::vector<f32> ground;
    const f32 groundLo[3] = {-30.0f, -0.1f, -20.0f};
    const f32 groundHi[3] = {30.0f, 0.0f, 60.0f};
    AddBox(&ground, groundLo, groundHi);
    std::vector<f32> pole;
    const f32 poleLo[3] = {-0.15f, 0.0f, -0.15f};
    const f32 poleHi[3] = {0.15f, 3.0f, 0.15f};
    AddBox(&pole, poleLo, poleHi);
    std::vector<f32> nearBox;
    const f32 nearLo[3] = {-3.0f, 0.0f, 2.0f};
    const f32 nearHi[3] = {-2.0f, 1.0f, 3.0f};
    AddBox(&nearBox, nearLo, nearHi);
    std::vector<f32> farBox;
    const f32 farLo[3] = {4.0f, 0.0f, 40.0f};
    const f32 farHi[3] = {8.0f, 4.0f, 44.0f};
    AddBox(&farBox, farLo, farHi);
    MakeObject(&m_objects[0], "ground", ground, true);
    MakeObject(&m_objects[1], "pole", pole);
    MakeObject(&m_objects[2], "box", nearBox);
    MakeObject(&m_objects[3], "box", farBox);
    std::vector<f32> sphere;
    const CVector3 sphereCentre = {-1.5f, 1.2f, 7.0f};
    AddSphere(&sphere, sphereCentre, 0.6f);
    MakeObject(&m_objects[4], "emissive", sphere);
    ASSERT_FALSE(HasFatalFailure());

    // The sun, slanting so that the pole throws a long shadow; a spot light straight above the near box.
    alignas(16) u8 sunRecord[kLightRecordCopyBytes] = {};
    alignas(16) u8 spotRecord[kLightRecordCopyBytes] = {};
    InitDefaultLightRecord(sunRecord);
    InitDefaultLightRecord(spotRecord);
    const f32 noBlur = 0.0f;
    std::memcpy(sunRecord + kLightShadowBlurWidth, &noBlur, 4);
    std::memcpy(spotRecord + kLightShadowBlurWidth, &noBlur, 4);
    CGLightInstance sun;
    sun.record = sunRecord;
    sun.localDirection = CVector3{0.6f, -0.7f, 0.4f} * (1.0f / std::sqrt(0.36f + 0.49f + 0.16f));
    sun.flags |= kLightInstanceSubmitted;
    sun.shadowFade = 1.0f;
    CGLightInstance spot;
    spot.record = spotRecord;
    spot.flags |= kLightInstanceSubmitted;
    spot.shadowFade = 1.0f;
    spot.shadowSize = 1.0f;
    {
        // Looking straight down from 6 units above the near box: rows of the rotation are the light's axes.
        CMatrix33 rotation{};
        rotation.m[0] = 1.0f;
        rotation.m[5] = 1.0f;
        rotation.m[7] = -1.0f;
        CMatrix44 view;
        MakeViewMatrix(&view, rotation, CVector3{-2.5f, 6.0f, 2.5f});
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.2f, 1.0f, 1.0f, 40.0f);
        CMatrix44::Multiply(&spot.viewProjection, view, projection);
    }

    // A scorch decal of strength 0.75 on the open ground: decal x along world x over [2, 4], decal y along world z
    // over [6, 8], its depth axis straight down from 0.5 above the ground to 0.5 below.
    CGDecalRenderer* decals = GetCurrentDecalRenderer();
    ASSERT_NE(decals, nullptr);
    const u8 white[4] = {255, 255, 255, 255};
    u64 whiteBytes = 0;
    CreateTexture2D(&m_white, 1, 1, &whiteBytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, white);
    ASSERT_NE(m_white, nullptr);
    SDecal scorch{};
    scorch.matrix.m[0] = 2.0f;
    scorch.matrix.m[6] = 2.0f;
    scorch.matrix.m[9] = -1.0f;
    scorch.matrix.m[12] = 3.0f;
    scorch.matrix.m[13] = 0.5f;
    scorch.matrix.m[14] = 7.0f;
    scorch.matrix.m[15] = 1.0f;
    CMatrix44::Inverse(scorch.matrix, &scorch.inverse);
    scorch.texture = &m_white;
    scorch.parameter1 = 0.75f;
    scorch.viewportMask = 0xFFFF;

    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    CGRenderer& renderer = m_canvas.GetRenderer();
    CMatrix44 projection;
    MakePerspectiveFov(&projection, 1.0f, static_cast<f32>(width) / static_cast<f32>(height), 1.0f, 101.0f);
    CMatrix33 look{};
    look.m[0] = look.m[4] = look.m[8] = 1.0f;
    // The camera moves along x a little each frame.
    for (u32 frame = 0; frame < 3; ++frame)
    {
        SCOPED_TRACE(frame);
        CMatrix44 view;
        MakeViewMatrix(&view, look, CVector3{0.25f * static_cast<f32>(frame), 1.5f, -8.0f});
        renderer.SetMonoView(0, view, projection, 1.0f, 101.0f);
        m_canvas.BeginFrame();
        shadows.RequestCascadeShadow(&sun);
        ASSERT_EQ(shadows.RequestLocalShadow(&spot), 1u);
        shadows.CollectShadowLights(&sun, frame);
        ASSERT_EQ(spot.shadowSlot, 0);
        CGDrawJob* job = renderer.AcquireJobRecord();
        for (SObject& object : m_objects)
        {
            // The prepass draws the main bindings for their depth (their colour goes nowhere).
            ASSERT_TRUE(AddDrawItem(job, {&object.main, 0, 0x1, 0, 0}));
            ASSERT_TRUE(AddDrawItem(job, {&object.main, 6, 0x1, 0, 0}));
            if (&object == &m_objects[4])
                continue; // the emissive sphere casts no shadow
            ASSERT_TRUE(AddDrawItem(job, {&object.shadow, 30, 0x1, 0, 0}));
            ASSERT_TRUE(AddDrawItem(job, {&object.shadow, 37, 0x1, 0, static_cast<u64>(spot.shadowSlot)}));
        }
        decals->AddScorchDecal(scorch);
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
            if (!TexelOf(viewProjection, world, mainMap->width, mainMap->height, &texel))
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
            EXPECT_NEAR(value, kEmissive[channel], 0.01f) << "sphere, channel " << channel;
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
            ASSERT_TRUE(TexelOf(viewProjection, CVector3{x, 0.0f, z}, damage->width, damage->height, &texel));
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
