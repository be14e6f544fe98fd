// A lit level with a skinned, animated character among CPU and GPU particles on the offscreen OpenGL device, at
// 1280 × 720: a floor and a back wall under a point light and a spot light, a tube skinned to a chain of three
// joints that a clip (sampled by the animation library) bends, a CPU fountain of the "proceduralparticle" material,
// and GPU point sprites and billboards from the GPU particle manager, drawn over a depth buffer in that order. The
// frame is written to the test's temporary folder for looking at; the character's side that faces the point light
// is brighter than its back, the character leans as its clip bends it, and each kind of effect changes the pixels
// where it is.
#include "gl_engine_assets_fixture.h"

#include "animation/anim_set_resource.h"
#include "animation/channel_decoders.h"
#include "gs/draw_binding.h"
#include "gs/engine_formats.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_manager.h"
#include "gs/particle_cycle_pool.h"
#include "gs/particle_system_instance.h"
#include "gs/particle_system_resource.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "gs/standalone_shader.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs/tests/png_writer.h"
#include "gs/vertex_layout.h"
#include "io/mem_stream.h"
#include "particle_def_writer.h"
#include "tools/anim_writer/anim_writer.h"
#include "tools/gfx_writer/particle_effect_writer.h"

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
constexpr f32 kSceneStep = 1.0f / 60.0f;
constexpr f32 kBoneLength = 0.8f;
constexpr u32 kSceneBones = 3;

// Scene constants (slot 4): view-projection (row vectors), ambient light, the point light (position; colour with
// its range in w), the spot light (position; direction with the cosine of its cone in w; colour with its range in
// w), the object's colour and the skinning matrices of three bones (row vectors; the level uses bone 0 alone).
struct SSceneBlock
{
    CMatrix44 viewProjection;
    f32 ambient[4];
    f32 pointPosition[4];
    f32 pointColour[4];
    f32 spotPosition[4];
    f32 spotDirection[4];
    f32 spotColour[4];
    f32 colour[4];
    CMatrix44 bones[kSceneBones];
};

const char* const kSceneVertex = R"(#version 450
layout(std140, binding = 4) uniform Scene { mat4 viewProjection; vec4 ambient; vec4 pointPosition; vec4 pointColour;
    vec4 spotPosition; vec4 spotDirection; vec4 spotColour; vec4 colour; mat4 bones[3]; };
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 weights;
layout(location = 0) out vec3 world;
layout(location = 1) out vec3 worldNormal;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    mat4 skin = bones[0] * weights.x + bones[1] * weights.y + bones[2] * weights.z;
    world = (skin * vec4(position, 1.0)).xyz;
    worldNormal = (skin * vec4(normal, 0.0)).xyz;
    gl_Position = viewProjection * vec4(world, 1.0);
}
)";
// Lambert light from both lights, each fading as (1 − distance / range)²; the spot's cone softens over its inner
// third.
const char* const kScenePixel = R"(#version 450
layout(std140, binding = 4) uniform Scene { mat4 viewProjection; vec4 ambient; vec4 pointPosition; vec4 pointColour;
    vec4 spotPosition; vec4 spotDirection; vec4 spotColour; vec4 colour; mat4 bones[3]; };
layout(location = 0) in vec3 world;
layout(location = 1) in vec3 worldNormal;
layout(location = 0) out vec4 target;
float Reach(vec3 toLight, float range)
{
    float k = clamp(1.0 - length(toLight) / range, 0.0, 1.0);
    return k * k;
}
void main()
{
    vec3 n = normalize(worldNormal);
    vec3 toPoint = pointPosition.xyz - world;
    vec3 light = ambient.rgb + pointColour.rgb * max(dot(n, normalize(toPoint)), 0.0) * Reach(toPoint, pointColour.w);
    vec3 toSpot = spotPosition.xyz - world;
    float cone = smoothstep(spotDirection.w, mix(spotDirection.w, 1.0, 0.3), dot(-normalize(toSpot), spotDirection.xyz));
    light += spotColour.rgb * max(dot(n, normalize(toSpot)), 0.0) * Reach(toSpot, spotColour.w) * cone;
    target = vec4(colour.rgb * light, 1.0);
}
)";

// Vertices: position, normal, weights of bones 0-2.
using SSceneVertex = std::array<f32, 9>;

void AddQuad(std::vector<SSceneVertex>* out, const CVector3& origin, const CVector3& u, const CVector3& v,
             const CVector3& normal)
{
    const CVector3 corners[4] = {origin, origin + u, origin + u + v, origin + v};
    for (u32 k : {0u, 1u, 2u, 0u, 2u, 3u})
        out->push_back({corners[k].x, corners[k].y, corners[k].z, normal.x, normal.y, normal.z, 1.0f, 0.0f, 0.0f});
}

// A closed tube of radius r along +y over the three bones (each kBoneLength long), weighted by height: each bone
// pulls hardest at its middle and hands over to its neighbour linearly.
std::vector<SSceneVertex> MakeActor(f32 r)
{
    constexpr u32 kAround = 24, kRings = 24;
    const f32 height = kBoneLength * kSceneBones;
    const auto vertex = [&](u32 ring, u32 side) {
        const f32 y = height * static_cast<f32>(ring) / kRings;
        const f32 a = 6.2831853f * static_cast<f32>(side) / kAround;
        f32 w[kSceneBones], sum = 0.0f;
        for (u32 b = 0; b < kSceneBones; ++b)
        {
            w[b] = std::max(0.0f, 1.0f - std::fabs(y - kBoneLength * (static_cast<f32>(b) + 0.5f)) / kBoneLength);
            sum += w[b];
        }
        return SSceneVertex{r * std::cos(a), y, r * std::sin(a), std::cos(a), 0.0f, std::sin(a),
                            w[0] / sum, w[1] / sum, w[2] / sum};
    };
    std::vector<SSceneVertex> out;
    for (u32 ring = 0; ring < kRings; ++ring)
        for (u32 side = 0; side < kAround; ++side)
        {
            const SSceneVertex a = vertex(ring, side), b = vertex(ring, side + 1), c = vertex(ring + 1, side + 1),
                               d = vertex(ring + 1, side);
            out.insert(out.end(), {a, b, c, a, c, d});
        }
    // The top cap, facing up, with the top's weights.
    const SSceneVertex top = vertex(kRings, 0);
    for (u32 side = 0; side < kAround; ++side)
    {
        SSceneVertex centre = top, a = vertex(kRings, side), b = vertex(kRings, side + 1);
        for (SSceneVertex* p : {&centre, &a, &b})
        {
            (*p)[3] = 0.0f;
            (*p)[4] = 1.0f;
            (*p)[5] = 0.0f;
        }
        centre[0] = centre[2] = 0.0f;
        out.insert(out.end(), {centre, a, b});
    }
    return out;
}

// A clip of nine frames that bends joints 1 and 2 about z, up to about 26 and 31 degrees at frame 4 and back: raw
// rotation-only channels; their constants give each joint its bone up its parent. One rig animates transform slots
// 1 and 2 of three.
NAnimWriter::SAnimSet MakeBendClip()
{
    using namespace NAnimWriter;
    SClip c;
    c.name = 0xBE0D;
    c.frameCount = 9;
    c.frameSize = 32;
    c.skeleton = 0xB0DE;
    c.data.assign(size_t{c.frameCount} * c.frameSize, '\0');
    for (u32 f = 0; f < c.frameCount; ++f)
        for (u32 joint = 0; joint < 2; ++joint)
        {
            const f32 angle = (0.45f + 0.1f * static_cast<f32>(joint)) * std::sin(3.14159265f * static_cast<f32>(f) / 8.0f);
            const f32 q[4] = {0.0f, 0.0f, std::sin(0.5f * angle), std::cos(0.5f * angle)};
            std::memcpy(c.data.data() + size_t{f} * c.frameSize + 16 * joint, q, sizeof q);
        }
    const std::vector<f32> bone = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, kBoneLength, 0.0f, 1.0f};
    c.transformChannels = {{0x4 | 0x10, 0, bone}, {0x4 | 0x10, 16, bone}};
    c.chnlIndices = {0xFFFF, 0, 1};
    c.usageGroups = {{0, 3, 0}};
    c.usageOffsets.assign(13, 0);
    SClipRig rig{0xA0, {0, 0, 0, 0}, {0, 1, 0, 0}, {}};
    rig.usageCounts[0] = 3;
    c.rigs = {rig};
    SAnimSet set;
    set.lookup = {{c.name, 0}};
    set.clips = {std::move(c)};
    set.trees = {0x77};
    set.treeSizes = {{}};
    set.treeSizes[0][1] = 1;
    set.treeOffsets = {0};
    set.treeMem = "tree";
    set.triggers = "trig";
    return set;
}

// The row-vector matrix of a uniformly scaled transform: rotated and scaled axes, then the translation.
CMatrix44 MatrixOf(const CTransform& t)
{
    const f32 x = t.rotation.x, y = t.rotation.y, z = t.rotation.z, w = t.rotation.w, s = t.scale;
    CMatrix44 m{{(1 - 2 * (y * y + z * z)) * s, 2 * (x * y + z * w) * s, 2 * (x * z - y * w) * s, 0,
                 2 * (x * y - z * w) * s, (1 - 2 * (x * x + z * z)) * s, 2 * (y * z + x * w) * s, 0,
                 2 * (x * z + y * w) * s, 2 * (y * z - x * w) * s, (1 - 2 * (x * x + y * y)) * s, 0,
                 t.translation.x, t.translation.y, t.translation.z, 1}};
    return m;
}

CMatrix44 Translation(f32 x, f32 y, f32 z)
{
    return CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}};
}

class GlLitParticleScene : public CGlEngineAssetsTest, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
protected:
    void TearDown() override
    {
        if (m_started)
        {
            for (auto& effect : m_effects)
                if (effect != nullptr)
                {
                    EXPECT_EQ(effect->DeactivateAndUnload(), kOk);
                }
            m_effects.clear();
            m_manager.ReleaseResources();
            EXPECT_EQ(m_vertex.Release(), kOk);
            EXPECT_EQ(m_pixel.Release(), kOk);
            SafeRelease(&m_layout);
        }
        CGlEngineAssetsTest::TearDown();
    }

    // A GPU effect of its emitters over the engine's iris texture, placed at translation.
    CGGPUParticleEffectInstance* AddEffect(const char* name, std::vector<SEmitterDef> defs, const CVector3& at)
    {
        SGfxParticleEffect effect;
        for (SEmitterDef& def : defs)
        {
            def.Set<u32>(kGEmitCommonTexture, 0);
            effect.emitters.push_back(def.bytes);
        }
        effect.textures.push_back(AssetSym("iris_irradiance").Value());
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym(name), WriteParticleEffect(effect));
        m_effects.push_back(std::make_unique<CGGPUParticleEffectInstance>());
        CGGPUParticleEffectInstance* instance = m_effects.back().get();
        EXPECT_EQ(instance->LoadAndActivate(AssetSym(name)), kOk);
        CTransformRTS placement;
        placement.translation = at;
        instance->SetPlacement(placement);
        m_placements.push_back(placement);
        return instance;
    }

    // The scene programs from our GLSL, and the vertex layout they read.
    void LoadScenePrograms()
    {
        const std::vector<SGfxBlobBinding> scene = {{0, 4, 4}};
        for (const SGfxAssetFiles& asset :
             {StandaloneAsset("scene_lit_vs", EGfxStage::Vertex, kSceneVertex,
                              {{"POSITION", 0, 0}, {"NORMAL", 0, 1}, {"TEXCOORD", 0, 2}}, scene),
              StandaloneAsset("scene_lit_ps", EGfxStage::Pixel, kScenePixel, {}, scene)})
            m_table.Add(CSymbol64(CSymbol64::HashString(asset.className.c_str())),
                        CSymbol64(CSymbol64::HashString(asset.name.c_str())), asset.primary, asset.gpu);
        ASSERT_EQ(m_vertex.Load("scene_lit_vs", EGsStage::Vertex), kOk);
        ASSERT_EQ(m_pixel.Load("scene_lit_ps", EGsStage::Pixel), kOk);
        m_sceneLayout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        m_sceneLayout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
        m_sceneLayout.AddElement(kVertexTexCoord, kVertexFormatFloat, 3, 0, 0, 0);
        const SGVertexShaderObject* vertex = m_vertex.GetVertex();
        m_layout = m_sceneLayout.CreateInputLayout(gContext.device, vertex->bytecode, vertex->bytecodeSize);
        ASSERT_NE(m_layout, nullptr);
    }

    // Draws count vertices of buffer with the scene programs under block.
    void DrawScene(const CGBuffer& constants, const SSceneBlock& block, const CGBuffer& vertices, u32 count)
    {
        CGRawInterface* raw = GetDefaultRawInterface();
        if (void* to = constants.MapDiscard(); to != nullptr)
        {
            std::memcpy(to, &block, sizeof block);
            constants.Unmap();
        }
        raw->InvalidateStateCache();
        constants.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
        raw->SetPrimitiveTopology(4);
        raw->SetBlendState(0);
        raw->SetDepthStencilState(2);
        raw->SetRasterizerState(2, 0);
        raw->SetVertexShader(m_vertex.GetVertex());
        raw->SetPixelShader(m_pixel.GetShader());
        raw->SetInputLayoutCached(m_layout);
        IGsResource* const buffers[CGRawInterface::kVertexStreams] = {vertices.buffer, nullptr, nullptr, nullptr};
        const u32 offsets[CGRawInterface::kVertexStreams] = {};
        const u32 strides[CGRawInterface::kVertexStreams] = {m_sceneLayout.GetStride(0), 0, 0, 0};
        raw->SetVertexBuffersCached(buffers, offsets, strides);
        raw->Draw(count);
        raw->ClearInputAssembler();
        raw->InvalidateStateCache();
    }

    CGGPUParticleManager m_manager;
    std::vector<std::unique_ptr<CGGPUParticleEffectInstance>> m_effects;
    std::vector<CTransformRTS> m_placements;
    CGStandaloneShader m_vertex;
    CGStandaloneShader m_pixel;
    SGVertexLayout m_sceneLayout;
    IGsState* m_layout = nullptr;
};

TEST_P(GlLitParticleScene, ASkinnedCharacterAmongCpuAndGpuParticles)
{
    if (!m_started)
        return;
    const u32 width = GetParam().first, height = GetParam().second;
    ASSERT_EQ(m_manager.CreateResources(), kOk);
    LoadScenePrograms();

    // The character's pose at 1.1 s of its clip at 4 frames a second: between frames 4 and 5, nearly fully bent.
    // The set borrows the image: it goes after the set.
    std::string image = NAnimWriter::WriteAnimSet(MakeBendClip());
    CAnimSetResource set;
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    ASSERT_EQ(set.LoadImage(&stream), kOk);
    CTransform pose[kSceneBones];
    pose[1].translation = pose[2].translation = {0.0f, kBoneLength, 0.0f};
    u32 masks[kPoseMaskCount] = {};
    u32 skips[13] = {};
    SClipSampleRequest request;
    request.skipCounts = skips;
    request.mode = 1;
    request.frame = 4;
    request.nextFrame = 5;
    request.curveFrame = 4;
    request.fraction = 0.4f;
    request.clip = set.GetClip(0);
    SPoseTarget target;
    target.transforms = reinterpret_cast<u8*>(pose);
    target.transformCount = kSceneBones;
    for (u32 m = 0; m < kPoseMaskCount; ++m)
        target.masks[m] = &masks[m];
    SampleClip(request, target);
    ASSERT_EQ(masks[kMaskRotation], 6u) << "the clip animates joints 1 and 2";
    ASSERT_GT(std::fabs(pose[1].rotation.z), 0.2f) << "joint 1 is bent";

    // Joint frames: the root stands at the character's place; each joint hangs off its parent. Bone b's skinning
    // matrix takes a bind-pose point (bone b's joint at b bone lengths up) to the world.
    const CVector3 actorAt = {0.0f, 0.0f, 1.0f};
    CMatrix44 joints[kSceneBones];
    joints[0] = Translation(actorAt.x, actorAt.y, actorAt.z);
    for (u32 b = 1; b < kSceneBones; ++b)
        CMatrix44::Multiply(&joints[b], MatrixOf(pose[b]), joints[b - 1]);
    SSceneBlock block{};
    for (u32 b = 0; b < kSceneBones; ++b)
        CMatrix44::Multiply(&block.bones[b], Translation(0.0f, -kBoneLength * static_cast<f32>(b), 0.0f), joints[b]);

    // Camera at (0, 1.5, -5.5) looking down +z, 60 degrees of vertical view.
    const CVector3 eye = {0.0f, 1.5f, -5.5f};
    const f32 f = 1.0f / std::tan(0.5236f), aspect = static_cast<f32>(width) / static_cast<f32>(height);
    const f32 nearZ = 0.1f, farZ = 100.0f;
    const CMatrix44 view = Translation(-eye.x, -eye.y, -eye.z);
    const CMatrix44 projection{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, farZ / (farZ - nearZ), 1, 0, 0,
                                -nearZ * farZ / (farZ - nearZ), 0}};
    CMatrix44::Multiply(&block.viewProjection, view, projection);
    const f32 ambient[4] = {0.1f, 0.1f, 0.12f, 0.0f};
    // The point light stands right of the character and a little in front; the spot light looks down at the floor
    // on the left.
    const f32 pointAt[4] = {2.2f, 1.4f, 0.2f, 0.0f}, pointColour[4] = {1.6f, 1.35f, 1.0f, 11.0f};
    const f32 spotAt[4] = {-3.0f, 5.0f, 1.0f, 0.0f}, spotColour[4] = {0.5f, 0.8f, 1.6f, 10.0f};
    const CVector3 spotVector = {-0.5f, -5.0f, 2.5f};
    const CVector3 spotAim = spotVector * (1.0f / Length(spotVector));
    const f32 spotDirection[4] = {spotAim.x, spotAim.y, spotAim.z, std::cos(0.45f)};
    std::memcpy(block.ambient, ambient, sizeof ambient);
    std::memcpy(block.pointPosition, pointAt, sizeof pointAt);
    std::memcpy(block.pointColour, pointColour, sizeof pointColour);
    std::memcpy(block.spotPosition, spotAt, sizeof spotAt);
    std::memcpy(block.spotDirection, spotDirection, sizeof spotDirection);
    std::memcpy(block.spotColour, spotColour, sizeof spotColour);
    SSceneBlock levelBlock = block;
    levelBlock.bones[0] = Translation(0.0f, 0.0f, 0.0f);
    const f32 stone[4] = {0.7f, 0.68f, 0.62f, 1.0f}, skin[4] = {0.85f, 0.6f, 0.45f, 1.0f};
    std::memcpy(levelBlock.colour, stone, sizeof stone);
    std::memcpy(block.colour, skin, sizeof skin);

    std::vector<SSceneVertex> level;
    AddQuad(&level, {-9.0f, 0.0f, -6.0f}, {0.0f, 0.0f, 16.0f}, {18.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    AddQuad(&level, {-9.0f, 0.0f, 10.0f}, {18.0f, 0.0f, 0.0f}, {0.0f, 9.0f, 0.0f}, {0.0f, 0.0f, -1.0f});
    const std::vector<SSceneVertex> actor = MakeActor(0.35f);
    CGBuffer levelVertices, actorVertices, constants;
    levelVertices.CreateVertexBuffer(static_cast<u32>(level.size() * sizeof(SSceneVertex)), 0, 0, level.data(), "level");
    actorVertices.CreateVertexBuffer(static_cast<u32>(actor.size() * sizeof(SSceneVertex)), 0, 0, actor.data(), "actor");
    constants.CreateConstantBuffer(sizeof(SSceneBlock), 1, 0, 4, nullptr, "scene constants");
    ASSERT_NE(levelVertices.buffer, nullptr);
    ASSERT_NE(actorVertices.buffer, nullptr);
    ASSERT_NE(constants.buffer, nullptr);

    // GPU effects: a fountain of blue point sprites on the left, a slow column of orange billboards on the right.
    SEmitterDef fountain(300.0f, 1.6f);
    SetParticleScalar(fountain.bytes, 0, 0.2f, 0.2f, 0, 0, 0, kNoIndex);
    SetParticleScalar(fountain.bytes, 24, 0.08f, 0.08f, 0, 0, 0, kNoIndex);
    SetParticleScalar(fountain.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex); // direction up
    SetParticleScalar(fountain.bytes, 648, 15.0f, 15.0f, 0, 0, 0, kNoIndex);    // cone, degrees
    SetParticleScalar(fountain.bytes, 696, 4.0f, 4.0f, 0, 0, 0, kNoIndex);      // speeds
    SetParticleScalar(fountain.bytes, 720, 5.5f, 5.5f, 0, 0, 0, kNoIndex);
    SetParticleScalar(fountain.bytes, 264 + 24, -9.8f, -9.8f, 0, 0, 0, kNoIndex); // gravity
    const f32 blue[4] = {0.4f, 0.7f, 1.0f, 1.0f}, white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    SetParticleColour(fountain.bytes, blue, white, 0, 0, 0, kNoIndex);
    SEmitterDef column(30.0f, 2.5f);
    column.Set<u32>(kGEmitType, 2);
    SetParticleScalar(column.bytes, 0, 0.5f, 0.5f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 696, 0.8f, 0.8f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 720, 1.2f, 1.2f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 48, 0.3f, 0.3f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 96, 0.3f, 0.3f, 0, 0, 0, kNoIndex);
    const f32 orange[4] = {1.0f, 0.5f, 0.1f, 0.7f};
    SetParticleColour(column.bytes, orange, orange, 0, 0, 0, kNoIndex);
    AddEffect("fx/scene_fountain", {fountain}, {-3.0f, 0.0f, 3.0f});
    AddEffect("fx/scene_column", {column}, {2.8f, 0.0f, 3.0f});

    // The CPU fountain: a cone of white-green particles thrown up (the system's z turned to the world's y) under
    // gravity, left of the character.
    CCyclePool pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    SetGlobalCyclePool(&pool);
    CParticleDefWriter def;
    def.Flags(kParticleDefCone).F32(NParticleDef::kRate, 120.0f).F32(NParticleDef::kSpread, 0.25f);
    def.Range(NParticleDef::kDuration, 100.0f, 100.0f).Range(NParticleDef::kLifetime, 1.2f, 1.4f);
    def.Range(NParticleDef::kSpeed, 0.09f, 0.12f).Range(NParticleDef::kSize, 0.03f, 0.05f);
    def.F32(NParticleDef::kForce + 8, -2.5f);
    def.Range(NParticleDef::kRed, 0.7f, 0.8f).Range(NParticleDef::kGreen, 1.0f, 1.0f).Range(NParticleDef::kBlue, 0.7f, 0.8f);
    def.U64(NParticleDef::kMaterial, AssetSym("proceduralparticle").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/scene_cpu_fountain"), def.bytes);
    CGParticleSystemInstance cpuFountain;
    ASSERT_EQ(cpuFountain.Load(AssetSym("fx/scene_cpu_fountain"), true), kOk);
    ASSERT_EQ(cpuFountain.Activate(), kOk);
    const CMatrix44 cpuFountainAt{{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, -1.4f, 0.0f, 0.5f, 1}};
    SParticleUpdateSync sync;
    sync.Create(nullptr);

    // Two seconds of frames: effects update and hand over, the manager runs its frame and the GPU simulates.
    SGParticleCamera camera;
    camera.position = eye;
    for (u32 frame = 0; frame < 120; ++frame)
    {
        for (size_t i = 0; i < m_effects.size(); ++i)
        {
            m_effects[i]->UpdateFrame(kSceneStep, m_placements[i], &eye, 1);
            m_effects[i]->AttachToSimulation(&m_manager);
        }
        m_manager.BeginFrame(kSceneStep);
        m_manager.CollectFrameSystems();
        m_manager.Update(&camera, 1);
        m_manager.Driver(&camera, 1);
        cpuFountain.Update(sync, kSceneStep, cpuFountainAt);
        sync.Wait();
    }
    ASSERT_GT(cpuFountain.GetSystem().GetParticleCount(), 50u);

    // The CPU fountain's draws for the camera.
    CGProceduralVertexRing ring;
    ASSERT_NE(ring.Create(kFrameVertexRingBytes), nullptr);
    CGProceduralParticleRenderer renderer;
    ASSERT_EQ(renderer.CreateResources(nullptr), kOk);
    ring.BeginFrame();
    renderer.BeginFrame(&ring);
    SGParticleView particleView{};
    particleView.view = view;
    particleView.cameraToWorld = Translation(eye.x, eye.y, eye.z);
    CGDrawCollector queue;
    ASSERT_TRUE(cpuFountain.PrepareDraw(renderer, queue, cpuFountainAt, particleView, projection));
    renderer.Finish();
    ring.Upload();
    ASSERT_GT(queue.entries.Count(), 0u);

    SGParticleDrawView drawView;
    drawView.viewProjection = block.viewProjection;
    drawView.eye = eye;
    CGRenderTexture colour;
    ASSERT_EQ(colour.Create(kEngineFormatR8G8B8A8Unorm, width, height, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
    CGDepthBuffer depth;
    ASSERT_EQ(depth.CreateDepth(64, width, height, 1, 0, 0, 0, 0, ZYR_SYM("scene depth")), kOk);
    CGRawInterface* raw = GetDefaultRawInterface();
    enum EPart : u32
    {
        kActor = 1,
        kCpuFountain = 2,
        kGpuEffects = 4,
    };
    const auto render = [&](u32 parts) {
        raw->BeginFrame(nullptr, false);
        IGsView* targets[1] = {colour.mainView};
        raw->context->OMSetRenderTargets(1, targets, depth.depthStencilView);
        raw->ClearRenderTargetView(colour.mainView, 0.02f, 0.02f, 0.04f, 1.0f);
        raw->context->ClearDepthStencilView(depth.depthStencilView, kGsClearDepth, 1.0f, 0);
        raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);
        DrawScene(constants, levelBlock, levelVertices, static_cast<u32>(level.size()));
        if ((parts & kActor) != 0)
            DrawScene(constants, block, actorVertices, static_cast<u32>(actor.size()));
        if ((parts & kCpuFountain) != 0)
        {
            for (u64 i = 0; i < queue.entries.Count(); ++i)
                static_cast<CGDrawBinding*>(queue.entries[i].item)->Apply(raw, 0, 0);
            raw->InvalidateStateCache();
        }
        if ((parts & kGpuEffects) != 0)
            m_manager.DrawSprites(drawView, false);
        IGsResource* resource = nullptr;
        colour.mainView->GetResource(&resource);
        std::vector<u8> pixels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
        SafeRelease(&resource);
        raw->BeginFrame(nullptr, false);
        return pixels;
    };
    const std::vector<u8> frame = render(kActor | kCpuFountain | kGpuEffects);
    const std::vector<u8> levelOnly = render(0);
    const std::vector<u8> withActor = render(kActor);
    const std::vector<u8> withCpu = render(kActor | kCpuFountain);
    const u64 pixelCount = static_cast<u64>(width) * height;
    ASSERT_EQ(frame.size(), pixelCount * 4);
    ASSERT_EQ(levelOnly.size(), frame.size());
    ASSERT_EQ(withActor.size(), frame.size());
    ASSERT_EQ(withCpu.size(), frame.size());
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "lit_particle_scene_" + std::to_string(width) + "x" +
                                 std::to_string(height) + ".png",
                             width, height, frame));

    const auto differ = [&](const std::vector<u8>& a, const std::vector<u8>& b, u64 i) {
        return a[4 * i] != b[4 * i] || a[4 * i + 1] != b[4 * i + 1] || a[4 * i + 2] != b[4 * i + 2];
    };
    const auto changed = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
        u64 n = 0;
        for (u64 i = 0; i < pixelCount; ++i)
            n += differ(a, b, i) ? 1 : 0;
        return n;
    };
    const auto luminance = [&](const std::vector<u8>& p, u64 i) {
        return 0.2126f * p[4 * i] + 0.7152f * p[4 * i + 1] + 0.0722f * p[4 * i + 2];
    };
    // Each kind of effect changes some of the frame but not most of it.
    const u64 cpuPixels = changed(withCpu, withActor), gpuPixels = changed(frame, withCpu);
    EXPECT_GT(cpuPixels, pixelCount / 2000) << "the CPU fountain shows";
    EXPECT_GT(gpuPixels, pixelCount / 400) << "the GPU effects show";
    EXPECT_LT(cpuPixels + gpuPixels, pixelCount / 2);
    EXPECT_FALSE(differ(frame, withActor, 2 * static_cast<u64>(width) + 2)) << "a corner stays the level";

    // The character: the pixels it changes. Row by row, its quarter towards the point light (right on screen) is
    // brighter than the quarter away from it; its top leans left of its base as the clip bends it about z.
    u64 actorPixels = 0, litRows = 0, rows = 0;
    f32 topCentre = 0.0f, baseCentre = 0.0f;
    u32 topRow = height, baseRow = 0;
    for (u32 y = 0; y < height; ++y)
    {
        u32 lo = width, hi = 0;
        for (u32 x = 0; x < width; ++x)
            if (differ(withActor, levelOnly, static_cast<u64>(y) * width + x))
            {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
                ++actorPixels;
            }
        if (lo >= hi || hi - lo < 8)
            continue;
        topRow = std::min(topRow, y);
        baseRow = std::max(baseRow, y);
        const u32 quarter = (hi - lo) / 4;
        f32 left = 0.0f, right = 0.0f;
        for (u32 k = 0; k < quarter; ++k)
        {
            left += luminance(withActor, static_cast<u64>(y) * width + lo + k);
            right += luminance(withActor, static_cast<u64>(y) * width + hi - k);
        }
        ++rows;
        litRows += right > left * 1.2f ? 1 : 0;
    }
    ASSERT_GT(actorPixels, pixelCount / 200) << "the character is in view";
    ASSERT_GT(rows, 40u);
    EXPECT_GT(litRows, rows * 9 / 10) << "its lit side is brighter than its back";
    const auto rowCentre = [&](u32 y) {
        u32 lo = width, hi = 0;
        for (u32 x = 0; x < width; ++x)
            if (differ(withActor, levelOnly, static_cast<u64>(y) * width + x))
            {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        return 0.5f * static_cast<f32>(lo + hi);
    };
    topCentre = rowCentre(topRow + 4);
    baseCentre = rowCentre(baseRow - 4);
    EXPECT_LT(topCentre, baseCentre - 0.05f * static_cast<f32>(height)) << "it bends to the left";

    EXPECT_EQ(renderer.ReleaseResources(), kOk);
    ring.Release();
    sync.Release();
    EXPECT_EQ(cpuFountain.Deactivate(), kOk);
    EXPECT_EQ(cpuFountain.Unload(), kOk);
    SetGlobalCyclePool(nullptr);
    levelVertices.Release();
    actorVertices.Release();
    constants.Release();
}
INSTANTIATE_TEST_SUITE_P(Long, GlLitParticleScene, ::testing::Values(std::pair<u32, u32>{1280, 720}));
} // namespace
} // namespace NZyrEngine
