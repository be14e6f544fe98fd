// The shadowed scene shared by the shadow frame test and benchmark.
#include "gs/testing/shadow_frame_scene.h"

#include "gs/canvas.h"
#include "gs/gpu_textures.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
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
#define ZYR_TEST_FOG                                                                                                   \
    "layout(std140, binding = 0) uniform FrameConstants { vec4 frame[13]; };\n"                                        \
    "vec3 Fogged(vec3 c, float depth)\n"                                                                               \
    "{\n"                                                                                                              \
    "    vec4 d = frame[12];\n"                                                                                        \
    "    float f = clamp((depth - d.x) / max(d.y - d.x, 1e-6), 0.0, 1.0) * frame[11].a;\n"                             \
    "    return mix(c, frame[11].rgb, f);\n"                                                                           \
    "}\n"
// The ground's pixel stage after the version line and CShadowFrameScene::kCascadeLitGlsl.
const char* const kLitPixel = ZYR_TEST_FOG R"(
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) in vec3 world;
layout(location = 1) in float viewDepth;
layout(location = 0) out vec4 target;
void main() { target = vec4(Fogged(colour.rgb * (0.25 + 0.75 * CascadeLit(world)), viewDepth), 1.0); }
)";
// Pixel stage of the unlit view materials: the material's colour under the fog, with its alpha
// kept. Its input location 1 must match the viewDepth output of kViewVertex.
const char* const kFogColourPixel = "#version 450\n" ZYR_TEST_FOG R"(
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 1) in float viewDepth;
layout(location = 0) out vec4 target;
void main() { target = vec4(Fogged(colour.rgb, viewDepth), colour.a); }
)";

// Both windings of every triangle of a box (the culling state then never matters).
void AddBox(std::vector<f32>* out, const f32 lo[3], const f32 hi[3])
{
    // Bits 0, 1 and 2 of i choose the high side in x, y and z: corner 5 is high x, low y, high z.
    const auto corner = [&](u32 i) {
        return CVector3{i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]};
    };
    // Each row walks round the edge of one face, so neighbouring corners differ in one bit and the
    // cut from the first to the third corner splits the face into two triangles that cover it.
    constexpr u32 kFaces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& f : kFaces)
    {
        const u32 triangles[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
        for (const auto& tri : triangles)
            for (bool flip : {false, true})
                for (u32 k = 0; k < 3; ++k)
                {
                    // The flipped pass reads the triangle's corners backwards. A box comes to 6
                    // faces x 2 triangles x 2 windings x 3 = 72 vertices.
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
    const auto point = [&](u32 ring, u32 segment)
    {
        // Ring 0 is the top of the sphere and ring kRings the bottom, with y as the axis.
        const f32 theta = 3.14159265f * static_cast<f32>(ring) / kRings;
        // Segment kSegments comes round to the angle of segment 0, which closes the sphere.
        const f32 phi = 6.2831853f * static_cast<f32>(segment) / kSegments;
        return centre +
               CVector3{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)} * radius;
    };
    for (u32 r = 0; r < kRings; ++r)
        for (u32 g = 0; g < kSegments; ++g)
        {
            // At the top and bottom rings two of the four points fall together, so one of the
            // quad's triangles there has practically no area and draws nothing. The whole sphere
            // is 12 x 16 quads, or 2304 vertices with both windings.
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

// A main or shadow binding of an object's positions through a material.
ErrCode Prepare(CGDrawBinding* binding, CGMaterial* material, const std::string& name, const SShadowFrameObject& object)
{
    // The material has to be loaded before FindPermutation can look in it.
    if (const ErrCode loaded = material->LoadAndActivate(AssetSym(name.c_str())); loaded != kOk)
        return loaded;
    CGDrawPacket packet;
    packet.material = material;
    // Key 0 is the one permutation AddAssets gives its materials.
    packet.shaderSet = material->FindPermutation(0);
    packet.inputs[0].layout.Clear();
    // One element of three floats, the tightly packed positions that MakeObject uploads; the
    // vertex shaders read nothing else.
    packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    packet.inputs[0].streams[0] = object.vertices.buffer;
    packet.inputs[0].counts[0] = object.vertexCount;
    return binding->Prepare(packet);
}

// An object of a colour's materials (the lit ground material for its main binding when lit).
ErrCode MakeObject(SShadowFrameObject* object, const char* colour, const std::vector<f32>& positions, bool lit = false)
{
    // Three floats make a vertex and four bytes a float: a box of 216 floats is 72 vertices in 864
    // bytes.
    object->vertexCount = static_cast<u32>(positions.size() / 3);
    object->vertices.CreateVertexBuffer(static_cast<u32>(positions.size() * 4), 0, 0, positions.data(), colour);
    if (object->vertices.buffer == nullptr)
        return RaiseError(__FILE__, __LINE__, "CShadowFrameScene", "no vertex buffer for %s", colour);
    // The names must agree with those AddAssets registers: "pole" loads materials/pole and
    // materials/pole_shadow, while the lit ground loads materials/ground_lit and
    // materials/ground_shadow.
    if (const ErrCode code = Prepare(&object->main, &object->mainMaterial,
                                     std::string("materials/") + (lit ? "ground_lit" : colour), *object);
        code != kOk)
        return code;
    return Prepare(&object->shadow, &object->shadowMaterial, std::string("materials/") + colour + "_shadow", *object);
}
} // namespace

// Flat material colour without fog, used by the shadow shader set.
const char* const CShadowFrameScene::kColourPixelGlsl = R"(#version 450
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

// Gives the share of sunlight at a world position, 1 outside the map. The depth is warped as
// exp(5(z - 1)) and compared with the stored mean x and mean square y. With x 0.2, y 0.05 and a
// warped depth of 0.5, the variance is 0.01 and the distance 0.3, giving 0.01 / (0.01 + 0.09) =
// 0.1. The vector stands left of the matrix, so each stored group of four floats yields one
// coordinate. The text has no version line; whoever compiles it must put one in front.
const char* const CShadowFrameScene::kCascadeLitGlsl = R"(
layout(std140, binding = 5) uniform ShadowConstants { mat4 cascadeTexture[2]; };
layout(binding = 0) uniform sampler2DArray cascadeMaps;
float CascadeLit(vec3 world)
{
    vec4 t = vec4(world, 1.0) * cascadeTexture[0];
    if (!all(greaterThanEqual(t.xy, vec2(0.0))) || !all(lessThan(t.xy, vec2(1.0))))
        return 1.0;
    ivec3 size = textureSize(cascadeMaps, 0);
    vec4 m = texelFetch(cascadeMaps, ivec3(t.xy * vec2(size.xy), 0), 0);
    float p = exp(5.0 * (clamp(t.z, 0.0, 1.0) - 1.0));
    float variance = max(m.y - m.x * m.x, 1e-6);
    float d = p - m.x;
    return d <= 2e-3 ? 1.0 : variance / (variance + d * d);
}
)";

SGfxShaderInput CShadowFrameScene::CascadeMapInput()
{
    SGfxShaderInput cascadeMaps;
    cascadeMaps.inputName = CSymbol64::HashString("k_shadow_map_cascade");
    // No asset is named: engineResource marks the texture as one the engine supplies under the
    // input name.
    cascadeMaps.textureAsset = CSymbol64::kEmpty;
    cascadeMaps.engineResource = 1;
    // The binding that kCascadeLitGlsl gives cascadeMaps.
    cascadeMaps.slot = 0;
    return cascadeMaps;
}

// Projects a world position to the index of its pixel in a row-by-row image, so a reader can look
// up what was drawn there; texel is left untouched when the result is false.
bool CShadowFrameScene::TexelOf(const CMatrix44& viewProjection, const CVector3& world, u32 width, u32 height,
                                u64* texel)
{
    CVector4 clip{world.x, world.y, world.z, 1.0f};
    CMatrix44::TransformVector4(&clip, clip, viewProjection);
    // Clip space runs from -1 to 1 with y up, while rows count downwards, hence the minus in y. In
    // a 640 x 360 image the centre gives x 320 and y 180, index 180 x 640 + 320 = 115520.
    const f32 x = (clip.x / clip.w * 0.5f + 0.5f) * static_cast<f32>(width);
    const f32 y = (0.5f - clip.y / clip.w * 0.5f) * static_cast<f32>(height);
    // The test is written as a negated "inside", so a NaN from dividing by a zero w is refused
    // too; the opposite comparisons would let it through to the integer casts.
    if (!(x >= 0.0f && y >= 0.0f && x < static_cast<f32>(width) && y < static_cast<f32>(height)))
        return false;
    *texel = static_cast<u64>(y) * width + static_cast<u64>(x);
    return true;
}

ErrCode CShadowFrameScene::CreateCanvas(CCanvas* canvas, u32 width, u32 height)
{
    // These settings are shared ones, not the canvas's own, and stay changed after the call, so
    // anything run later in the same process sees them.
    GetRenderSettings().preset.prepass = 1;
    GetRenderSettings().preset.ambientOcclusion = 0;
    GetRenderSettings().preset.outlines = 1;
    SetCascadeResolution(512);
    SetShadowResolution(256);
    for (f32& channel : GetRenderSettings().clearColour)
        channel = 0.1f;
    SCanvasSettings settings;
    // Only the third and fourth entries, the extent, are set; the first two keep their defaults.
    settings.windowRect[2] = static_cast<i32>(width);
    settings.windowRect[3] = static_cast<i32>(height);
    if (const ErrCode code = canvas->CreateResources(settings); code != kOk)
        return code;
    canvas->GetRenderParams().shadow.flags = 0;
    SetFog(canvas);
    return kOk;
}

// Registers the shader sets and materials that Create loads by name, so it has to run before
// Create.
void CShadowFrameScene::AddAssets(CTestAssetTable* table)
{
    for (const auto& [set, vertex] : {std::pair{"sets/scene_view", kViewVertex}, {"sets/scene_shadow", kShadowVertex}})
    {
        // Comparing pointers is enough here, as the loop copies the very pointer it is compared
        // with.
        const bool view = vertex == kViewVertex;
        SGfxShaderSet shaders;
        // Index 0 is the vertex stage and 4 the pixel stage, in stages, hashes and inputs alike.
        // Both vertex shaders list slots 1 and 2, though kViewVertex reads only slot 1 and
        // kShadowVertex only slot 2.
        shaders.stages[0] =
            WriteShaderBlob(EGfxStage::Vertex, set, vertex, {{"POSITION", 0, 0}}, {{0, 1, 1}, {0, 2, 2}});
        shaders.stages[4] =
            view ? WriteShaderBlob(EGfxStage::Pixel, "fog_colour_ps", kFogColourPixel, {}, {{0, 0, 0}, {0, 7, 7}})
                 : WriteShaderBlob(EGfxStage::Pixel, "colour_ps", CShadowFrameScene::kColourPixelGlsl, {}, {{0, 7, 7}});
        shaders.hashes[0] = CSymbol64::HashString(set) & 0xFFFF;
        shaders.hashes[4] = view ? 0x72 : 0x71;
        CGfxBytes primary, gpu;
        WriteShaderSet(shaders, &primary, &gpu);
        table->Add(CGShaderSetResource::kTypeSymbol, AssetSym(set), primary, gpu);
    }
    {
        SGfxShaderSet shaders;
        shaders.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "lit_vs", kLitVertex, {{"POSITION", 0, 0}}, {{0, 1, 1}});
        // The pieces must keep this order: GLSL wants the version line first, and CascadeLit has
        // to be defined before the main function in kLitPixel calls it.
        shaders.stages[4] =
            WriteShaderBlob(EGfxStage::Pixel, "lit_ps",
                            std::string("#version 450\n") + CShadowFrameScene::kCascadeLitGlsl + kLitPixel, {},
                            {{0, 0, 0}, {0, 5, 5}, {0, 7, 7}, {1, 0, 0}});
        shaders.hashes[0] = 0x81;
        shaders.hashes[4] = 0x82;
        // The pixel stage is the one that samples the cascade map, so the input goes to index 4.
        shaders.inputs[4].push_back(CascadeMapInput());
        CGfxBytes primary, gpu;
        WriteShaderSet(shaders, &primary, &gpu);
        table->Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/scene_lit"), primary, gpu);
        SGfxMaterial material;
        // The shaders' vec4 colour is supplied as four scalar parameters, one for each channel.
        for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
            material.parameters.emplace_back(CSymbol64::HashString(channel), 0.8f);
        material.permutations = {{0, CSymbol64::HashString("sets/scene_lit")}};
        WriteMaterial(material, &primary);
        table->Add(CGMaterialResource::kTypeSymbol, AssetSym("materials/ground_lit"), primary);
    }
    const std::pair<const char*, std::array<f32, 4>> colours[] = {{"ground", {0.35f, 0.35f, 0.35f, 0.35f}},
                                                                  {"pole", {0.9f, 0.9f, 0.9f, 0.9f}},
                                                                  {"box", {0.6f, 0.6f, 0.6f, 0.6f}},
                                                                  {"emissive", kEmissive}};
    // Makes two materials of each colour, eight in all: "box" becomes materials/box on the view
    // set and materials/box_shadow on the shadow set.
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
            table->Add(CGMaterialResource::kTypeSymbol, AssetSym((std::string("materials/") + name + suffix).c_str()),
                       primary);
        }
}

// Sets only the first distance pair, the one ZYR_TEST_FOG reads. The copy takes its length from
// fog.colour, so kFogColour must hold at least that many bytes.
void CShadowFrameScene::SetFog(CCanvas* canvas)
{
    CFogParams& fog = canvas->GetRenderParams().fog;
    std::memcpy(fog.colour, kFogColour.data(), sizeof fog.colour);
    fog.intensity = 1.0f;
    fog.distances[0] = kFogStart;
    fog.distances[1] = kFogEnd;
}

void CShadowFrameScene::SetView(CGRenderer* renderer, u32 width, u32 height, u32 frame)
{
    CMatrix44 projection;
    // The near and far distances 1 and 101 are passed again to SetMonoView below; change them
    // together.
    MakePerspectiveFov(&projection, 1.0f, static_cast<f32>(width) / static_cast<f32>(height), 1.0f, 101.0f);
    CMatrix33 look{};
    // Elements 0, 4 and 8 are the diagonal: an unrotated camera, looking along +z towards the
    // objects.
    look.m[0] = look.m[4] = look.m[8] = 1.0f;
    CMatrix44 view;
    // The eye slides 0.25 units along x each frame, so frame 4 stands at x = 1. Consecutive frames
    // therefore differ, while the same frame number gives the same view again.
    MakeViewMatrix(&view, look, CVector3{0.25f * static_cast<f32>(frame), 1.5f, -8.0f});
    renderer->SetMonoView(0, view, projection, 1.0f, 101.0f);
}

ErrCode CShadowFrameScene::Create(bool blurShadows)
{
    std::vector<f32> ground;
    // The top of the ground lies at y = 0, where the pole and both boxes stand.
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
    std::vector<f32> sphere;
    AddSphere(&sphere, CVector3{kSphereCentre[0], kSphereCentre[1], kSphereCentre[2]}, kSphereRadius);
    // The order fixes the indices in objects: entry 0 gets the lit material below, and AddDraws
    // leaves the sphere out of the shadow passes by its index.
    const std::pair<const char*, const std::vector<f32>*> made[5] = {
        {"ground", &ground}, {"pole", &pole}, {"box", &nearBox}, {"box", &farBox}, {"emissive", &sphere}};
    // Stops at the first failure and leaves the objects made so far in place; Release goes over
    // the whole array.
    for (u32 i = 0; i < 5; ++i)
        if (const ErrCode code = MakeObject(&objects[i], made[i].first, *made[i].second, i == 0); code != kOk)
            return code;

    // The sun, slanting so that the pole throws a long shadow; a spot light straight above the near box.
    InitDefaultLightRecord(sunRecord);
    InitDefaultLightRecord(spotRecord);
    if (!blurShadows)
    {
        // The records are plain bytes, so the zero width is copied to its offset over the default
        // one.
        const f32 noBlur = 0.0f;
        std::memcpy(sunRecord + kLightShadowBlurWidth, &noBlur, 4);
        std::memcpy(spotRecord + kLightShadowBlurWidth, &noBlur, 4);
    }
    // The light points at the scene's own record, so the scene must stay where it is while the
    // light is in use; the same holds for the spot light.
    sun.record = sunRecord;
    // Divides by the vector's length, the root of 1.01, to make it a unit vector. The light falls
    // 0.7 while moving 0.6 in x and 0.4 in z, so the top of the 3-unit pole is shadowed on the
    // ground near x 2.6, z 1.7.
    sun.localDirection = CVector3{0.6f, -0.7f, 0.4f} * (1.0f / std::sqrt(0.36f + 0.49f + 0.16f));
    sun.flags |= kLightInstanceSubmitted;
    sun.shadowFade = 1.0f;
    spot.record = spotRecord;
    spot.flags |= kLightInstanceSubmitted;
    spot.shadowFade = 1.0f;
    spot.shadowSize = 1.0f;
    {
        // Looking straight down from 6 units above the near box: rows of the rotation are the light's axes.
        CMatrix33 rotation{};
        // The rows become +x, +z and -y; the third is the direction of view, straight down.
        rotation.m[0] = 1.0f;
        rotation.m[5] = 1.0f;
        rotation.m[7] = -1.0f;
        CMatrix44 view;
        // x -2.5 and z 2.5 are the centre of the near box. From y 6 its top is 5 units away and
        // the ground 6, both inside the 1 to 40 depth range below.
        MakeViewMatrix(&view, rotation, CVector3{-2.5f, 6.0f, 2.5f});
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.2f, 1.0f, 1.0f, 40.0f);
        // View first, then projection: points are row vectors here, multiplied from the left, so
        // swapping the two would give a wrong matrix.
        CMatrix44::Multiply(&spot.viewProjection, view, projection);
    }

    const u8 opaqueWhite[4] = {255, 255, 255, 255};
    u64 whiteBytes = 0;
    CreateTexture2D(&white, 1, 1, &whiteBytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, opaqueWhite);
    if (white == nullptr)
        return RaiseError(__FILE__, __LINE__, "CShadowFrameScene", "no decal texture");
    scorch = SDecal{};
    // Sets the decal's axes as rows: local x runs along world x and local y along world z, both
    // scaled by 2, and local z points down. The last row is the origin, (3, 0.5, 7), so the local
    // point (0, 0, 0.5) lies on the ground at (3, 0, 7).
    scorch.matrix.m[0] = 2.0f;
    scorch.matrix.m[6] = 2.0f;
    scorch.matrix.m[9] = -1.0f;
    scorch.matrix.m[12] = 3.0f;
    scorch.matrix.m[13] = 0.5f;
    scorch.matrix.m[14] = 7.0f;
    scorch.matrix.m[15] = 1.0f;
    // Taken after the last element of matrix is set; a later change to matrix needs a new inverse.
    CMatrix44::Inverse(scorch.matrix, &scorch.inverse);
    // The decal gets the address of the member, not the texture itself, so the scene must outlive
    // its use.
    scorch.texture = &white;
    scorch.parameter1 = 0.75f;
    scorch.viewportMask = 0xFFFF;
    return kOk;
}

// Queues two main items for each of the five objects and, with casters, two shadow items for all
// but the sphere: 10 items without casters and 18 with them. A refused item ends the call with
// false, leaving earlier items queued and the decal not added.
bool CShadowFrameScene::AddDraws(CGDrawJob* job, CGDecalRenderer* decals, bool casters)
{
    for (u32 i = 0; i < 5; ++i)
    {
        SShadowFrameObject& object = objects[i];
        // The prepass draws the main bindings for their depth (their colour goes nowhere).
        if (!AddDrawItem(job, {&object.main, 0, 0x1, 0, 0}) || !AddDrawItem(job, {&object.main, 6, 0x1, 0, 0}))
            return false;
        if (!casters || i == kSphere)
            continue; // the emissive sphere casts no shadow
        // Both shadow items use the shadow binding. The second carries spot.shadowSlot as it
        // stands at this moment, so with casters the slot must have been assigned before the call.
        if (!AddDrawItem(job, {&object.shadow, 30, 0x1, 0, 0}) ||
            !AddDrawItem(job, {&object.shadow, 37, 0x1, 0, static_cast<u64>(spot.shadowSlot)}))
            return false;
    }
    decals->AddScorchDecal(scorch);
    return true;
}

// Carries on past failures so that one bad object does not keep the others loaded. The first error
// is returned, and later ones are reported here because only one can be handed back.
ErrCode CShadowFrameScene::Release()
{
    ErrCode result = kOk;
    // The braced list runs its four calls from left to right before the loop body sees a code, so
    // both bindings are released before the materials they were prepared from.
    for (SShadowFrameObject& object : objects)
        for (const ErrCode code :
             {object.main.Release(), object.shadow.Release(), object.mainMaterial.DeactivateAndUnload(),
              object.shadowMaterial.DeactivateAndUnload()})
            if (code != kOk && result == kOk)
                result = code;
            else if (code != kOk)
                ReportError(code);
    // The vertex buffers go in a second pass, once no binding refers to them any more.
    for (SShadowFrameObject& object : objects)
        object.vertices.Release();
    SafeRelease(&white);
    return result;
}
} // namespace NZyrEngine
