// A lit level with a skinned, animated character among CPU and GPU particles on the offscreen OpenGL device, at
// 1280 × 720: a floor and a back wall under a point light and a spot light, a tube skinned to a chain of three
// joints that a clip (sampled by the animation library) bends, a CPU fountain of the "proceduralparticle" material,
// and GPU point sprites and billboards from the GPU particle manager, drawn over a depth buffer in that order. The
// frame is written to the test's temporary folder for looking at; the character's side that faces the point light
// is brighter than its back, the character leans as its clip bends it, and each kind of effect changes the pixels
// where it is. The same character also goes through the canvas's passes, lit and shadowed (see below).
#include "gl_engine_assets_fixture.h"

#include "animation/anim_set_resource.h"
#include "animation/channel_decoders.h"
#include "gs/draw_binding.h"
#include "gs/engine_formats.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_gpu.h"
#include "gs/gpu_particle_manager.h"
#include "gs/particle_cycle_pool.h"
#include "gs/particle_system_instance.h"
#include "gs/particle_system_resource.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "gs/renderer.h"
#include "gs/shader_set.h"
#include "gs/shadow_system.h"
#include "gs/standalone_shader.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs/testing/shadow_frame_scene.h"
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
#include <tuple>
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

// A GPU fountain of blue point sprites thrown up in a cone under gravity.
SEmitterDef FountainEmitter()
{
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
    return fountain;
}

// A slow GPU column of orange billboards rising.
SEmitterDef ColumnEmitter()
{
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
    return column;
}

// A CPU fountain of the "proceduralparticle" material: a cone of white-green particles thrown up along the
// system's z under gravity, added to the table as asset name.
void AddCpuFountain(CTestAssetTable* table, const char* name)
{
    CParticleDefWriter def;
    def.Flags(kParticleDefCone).F32(NParticleDef::kRate, 120.0f).F32(NParticleDef::kSpread, 0.25f);
    def.Range(NParticleDef::kDuration, 100.0f, 100.0f).Range(NParticleDef::kLifetime, 1.2f, 1.4f);
    def.Range(NParticleDef::kSpeed, 0.09f, 0.12f).Range(NParticleDef::kSize, 0.03f, 0.05f);
    def.F32(NParticleDef::kForce + 8, -2.5f);
    def.Range(NParticleDef::kRed, 0.7f, 0.8f).Range(NParticleDef::kGreen, 1.0f, 1.0f).Range(NParticleDef::kBlue, 0.7f, 0.8f);
    def.U64(NParticleDef::kMaterial, AssetSym("proceduralparticle").Value());
    table->Add(CParticleSystemResource::kTypeSymbol, AssetSym(name), def.bytes);
}

// The placement of a CPU fountain standing at (x, 0, z): the system's z turned to the world's y.
CMatrix44 CpuFountainAt(f32 x, f32 z)
{
    return CMatrix44{{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, x, 0.0f, z, 1}};
}

// The skinning matrices (row vectors) of the character standing at actorAt in its pose at 1.1 s of its clip at 4
// frames a second: between frames 4 and 5, nearly fully bent. Bone b's matrix takes a bind-pose point (bone b's
// joint at b bone lengths up) to the world.
void BentSkinning(const CVector3& actorAt, CMatrix44 bones[kSceneBones])
{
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
    // Joint frames: the root stands at the character's place; each joint hangs off its parent.
    CMatrix44 joints[kSceneBones];
    joints[0] = Translation(actorAt.x, actorAt.y, actorAt.z);
    for (u32 b = 1; b < kSceneBones; ++b)
        CMatrix44::Multiply(&joints[b], MatrixOf(pose[b]), joints[b - 1]);
    for (u32 b = 0; b < kSceneBones; ++b)
        CMatrix44::Multiply(&bones[b], Translation(0.0f, -kBoneLength * static_cast<f32>(b), 0.0f), joints[b]);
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

    const CVector3 actorAt = {0.0f, 0.0f, 1.0f};
    SSceneBlock block{};
    BentSkinning(actorAt, block.bones);
    if (HasFatalFailure())
        return;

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
    const SEmitterDef fountain = FountainEmitter(), column = ColumnEmitter();
    AddEffect("fx/scene_fountain", {fountain}, {-3.0f, 0.0f, 3.0f});
    AddEffect("fx/scene_column", {column}, {2.8f, 0.0f, 3.0f});

    // The CPU fountain: a cone of white-green particles thrown up (the system's z turned to the world's y) under
    // gravity, left of the character.
    CCyclePool pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    SetGlobalCyclePool(&pool);
    AddCpuFountain(&m_table, "fx/scene_cpu_fountain");
    CGParticleSystemInstance cpuFountain;
    ASSERT_EQ(cpuFountain.Load(AssetSym("fx/scene_cpu_fountain"), true), kOk);
    ASSERT_EQ(cpuFountain.Activate(), kOk);
    const CMatrix44 cpuFountainAt = CpuFountainAt(-1.4f, 0.5f);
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

// The skinned character through the canvas's passes: the shadowed scene of the shadow frame test (a sun with four
// cascades, a spot light with a shadow slot, a lit ground that reads cascade 0, a pole, two boxes and an emissive
// sphere) with the character bent by its clip drawn through a skinned shader set whose vertex stage reads its
// bone matrices from the draw's skinning source: into the prepass and the main pass lit by the sun (Lambert, with
// cascade 0's shadow), and as a caster into cascade 0. The GPU effects draw from the canvas's own particle manager
// in its transparent pass, their sprites binned as shadow casters by the cascade pass; a CPU fountain's quads go
// through the canvas's vertex ring into its particle list. The main pass map is written as a PNG file in the test's temporary folder.
const char* const kSkinGlsl = R"(
layout(std430, binding = 3) readonly buffer Bones { vec4 boneRows[]; };
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 weights;
// Bone b's 3 x 4 matrix is rows 3b to 3b + 2: world = sum of weight x (row . point).
vec3 Skin(vec4 p)
{
    vec3 sum = vec3(0.0);
    for (int b = 0; b < 3; ++b)
        sum += weights[b] * vec3(dot(boneRows[3 * b], p), dot(boneRows[3 * b + 1], p), dot(boneRows[3 * b + 2], p));
    return sum;
}
)";
const char* const kSkinnedMainVertex = R"(
layout(std140, binding = 1) uniform ViewConstants { vec4 head[5]; mat4 eyeMatrices[33]; };
layout(location = 0) out vec3 world;
layout(location = 1) out vec3 worldNormal;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    world = Skin(vec4(position, 1.0));
    worldNormal = Skin(vec4(normal, 0.0));
    gl_Position = eyeMatrices[4] * vec4(world, 1.0);
}
)";
const char* const kSkinnedShadowVertex = R"(
layout(std140, binding = 2) uniform PassConstants { vec4 head[4]; mat4 viewProjection; };
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = viewProjection * vec4(Skin(vec4(position, 1.0)), 1.0); }
)";
// Ambient 0.1 and the sun (towards it: SUN) by Lambert where cascade 0's EVSM map does not hide it (after the
// version line, SUN and CShadowFrameScene::kCascadeLitGlsl).
const char* const kSkinnedPixel = R"(
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) in vec3 world;
layout(location = 1) in vec3 worldNormal;
layout(location = 0) out vec4 target;
void main()
{
    float sun = max(dot(normalize(worldNormal), SUN), 0.0) * CascadeLit(world);
    target = vec4(colour.rgb * (0.1 + 0.6 * sun), 1.0);
}
)";

// The world point a bind-pose vertex of the character lands on and, when normal is given, its unit normal (as the
// skinned shaders place and turn them).
CVector3 SkinVertex(const SSceneVertex& v, const CMatrix44 bones[kSceneBones], CVector3* normal)
{
    CVector3 sum{0.0f, 0.0f, 0.0f}, n{0.0f, 0.0f, 0.0f};
    for (u32 b = 0; b < kSceneBones; ++b)
    {
        CVector3 p;
        CMatrix44::TransformPoint(&p, CVector3{v[0], v[1], v[2]}, bones[b]);
        sum = sum + p * v[6 + b];
        CVector4 turned;
        CMatrix44::TransformVector4(&turned, CVector4{v[3], v[4], v[5], 0.0f}, bones[b]);
        n = n + CVector3{turned.x, turned.y, turned.z} * v[6 + b];
    }
    if (normal != nullptr)
        *normal = n * (1.0f / Length(n));
    return sum;
}

class GlSkinnedActorFrame : public CGlEngineAssetsTest, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
protected:
    void TearDown() override
    {
        if (m_started)
        {
            for (CGDrawBinding* binding : {&m_main, &m_shadow})
                EXPECT_EQ(binding->Release(), kOk);
            for (CGMaterial* material : {&m_mainMaterial, &m_shadowMaterial})
                EXPECT_EQ(material->DeactivateAndUnload(), kOk);
            for (CGBuffer* buffer : {&m_vertices, &m_skinning.current, &m_skinning.previous, &m_skinning.vector})
                buffer->Release();
            for (auto& effect : m_effects)
                EXPECT_EQ(effect->DeactivateAndUnload(), kOk);
            m_effects.clear();
            EXPECT_EQ(m_scene.Release(), kOk);
        }
        CGlEngineAssetsTest::TearDown();
    }

    // The character's shader sets and materials: "sets/actor_skinned" lit by the sun (towards it: sunward) and
    // "sets/actor_skinned_shadow" for its casters; both read the bone rows at vertex slot 0 ("k_bone_cache_curr").
    void AddActorAssets(const CVector3& sunward)
    {
        const std::string sun = "#define SUN vec3(" + std::to_string(sunward.x) + ", " + std::to_string(sunward.y) +
                                ", " + std::to_string(sunward.z) + ")\n";
        const std::vector<SGfxBlobInput> inputs = {{"POSITION", 0, 0}, {"NORMAL", 0, 1}, {"BLENDWEIGHT", 0, 2}};
        SGfxShaderInput bones;
        bones.inputName = CSymbol64::HashString("k_bone_cache_curr");
        bones.textureAsset = CSymbol64::kEmpty;
        bones.slot = 0;
        for (const bool shadow : {false, true})
        {
            const std::string set = shadow ? "sets/actor_skinned_shadow" : "sets/actor_skinned";
            const u32 viewSlot = shadow ? 2 : 1;
            SGfxShaderSet shaders;
            shaders.stages[0] = WriteShaderBlob(
                EGfxStage::Vertex, set,
                std::string("#version 450\n") + kSkinGlsl + (shadow ? kSkinnedShadowVertex : kSkinnedMainVertex),
                inputs, {{0, viewSlot, viewSlot}, {1, 0, 3}});
            if (shadow)
                shaders.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "actor_flat_ps", CShadowFrameScene::kColourPixelGlsl,
                                                    {}, {{0, 7, 7}});
            else
            {
                shaders.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "actor_lit_ps",
                                                    std::string("#version 450\n") + sun +
                                                        CShadowFrameScene::kCascadeLitGlsl + kSkinnedPixel,
                                                    {},
                                                    {{0, 5, 5}, {0, 7, 7}, {1, 0, 0}});
                shaders.inputs[4].push_back(CShadowFrameScene::CascadeMapInput());
            }
            shaders.inputs[0].push_back(bones);
            shaders.vertexTypeFlags = kShaderTypeSkinned;
            shaders.hashes[0] = shadow ? 0x91 : 0x93;
            shaders.hashes[4] = shadow ? 0x92 : 0x94;
            CGfxBytes primary, gpu;
            WriteShaderSet(shaders, &primary, &gpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym(set.c_str()), primary, gpu);
            SGfxMaterial material;
            const char* const channels[4] = {"colour_r", "colour_g", "colour_b", "colour_a"};
            for (u32 c = 0; c < 4; ++c)
                material.parameters.emplace_back(CSymbol64::HashString(channels[c]), kSkin[c]);
            material.permutations = {{0, CSymbol64::HashString(set.c_str())}};
            WriteMaterial(material, &primary);
            m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym(shadow ? "materials/actor_shadow" : "materials/actor"),
                        primary);
        }
    }

    // The character's vertices, its bone matrices as the skinning source's rows and its main and caster bindings.
    void BuildActor(const CMatrix44 bones[kSceneBones])
    {
        m_actor = MakeActor(kActorRadius);
        m_vertices.CreateVertexBuffer(static_cast<u32>(m_actor.size() * sizeof(SSceneVertex)), 0, 0, m_actor.data(),
                                      "actor");
        ASSERT_NE(m_vertices.buffer, nullptr);
        // Rows of bone b's 3 x 4 matrix (column vectors): row r holds column r of the row-vector matrix.
        std::vector<CVector4> rows;
        for (u32 b = 0; b < kSceneBones; ++b)
            for (u32 r = 0; r < 3; ++r)
                rows.push_back({bones[b].m[r], bones[b].m[4 + r], bones[b].m[8 + r], bones[b].m[12 + r]});
        for (CGBuffer* buffer : {&m_skinning.current, &m_skinning.previous, &m_skinning.vector})
        {
            buffer->CreateStructuredBuffer(16, static_cast<u32>(rows.size()), 0, 0, 0, 0, 0, rows.data(), "bones");
            ASSERT_NE(buffer->srv, nullptr);
        }
        for (const auto& [binding, material, name] :
             {std::tuple{&m_main, &m_mainMaterial, "materials/actor"},
              std::tuple{&m_shadow, &m_shadowMaterial, "materials/actor_shadow"}})
        {
            ASSERT_EQ(material->LoadAndActivate(AssetSym(name)), kOk);
            CGDrawPacket packet;
            packet.material = material;
            packet.shaderSet = material->FindPermutation(0);
            packet.skinning = &m_skinning;
            packet.inputs[0].layout.Clear();
            packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
            packet.inputs[0].layout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
            packet.inputs[0].layout.AddElement(kVertexSkinWeights, kVertexFormatFloat, 3, 0, 0, 0);
            packet.inputs[0].streams[0] = m_vertices.buffer;
            packet.inputs[0].counts[0] = static_cast<u32>(m_actor.size());
            const ErrCode prepared = binding->Prepare(packet);
            ASSERT_EQ(prepared, kOk) << (Record(prepared) != nullptr ? Record(prepared)->GetMessage() : "");
            EXPECT_EQ(binding->GetVertexDraw().boneCache, 1u) << name;
        }
    }

    // A GPU effect of one emitter over the engine's iris texture, placed at at.
    void AddEffect(const char* name, SEmitterDef def, const CVector3& at)
    {
        SGfxParticleEffect effect;
        def.Set<u32>(kGEmitCommonTexture, 0);
        effect.emitters.push_back(def.bytes);
        effect.textures.push_back(AssetSym("iris_irradiance").Value());
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym(name), WriteParticleEffect(effect));
        m_effects.push_back(std::make_unique<CGGPUParticleEffectInstance>());
        ASSERT_EQ(m_effects.back()->LoadAndActivate(AssetSym(name)), kOk);
        CTransformRTS placement;
        placement.translation = at;
        m_placements.push_back(placement);
    }

    static constexpr f32 kActorRadius = 0.35f;
    static constexpr f32 kSkin[4] = {0.85f, 0.6f, 0.45f, 1.0f};
    CShadowFrameScene m_scene;
    std::vector<SSceneVertex> m_actor;
    CGBuffer m_vertices;
    CGSkinningSource m_skinning;
    CGMaterial m_mainMaterial, m_shadowMaterial;
    CGDrawBinding m_main, m_shadow;
    std::vector<std::unique_ptr<CGGPUParticleEffectInstance>> m_effects;
    std::vector<CTransformRTS> m_placements;
};

TEST_P(GlSkinnedActorFrame, ASkinnedCharacterLitAndShadowedThroughTheCanvasPasses)
{
    if (!m_started)
        return;
    const u32 width = GetParam().first, height = GetParam().second;
    ASSERT_EQ(CShadowFrameScene::CreateCanvas(&m_canvas, width, height), kOk);
    CShadowFrameScene::AddAssets(&m_table);
    const ErrCode made = m_scene.Create(false);
    ASSERT_EQ(made, kOk) << (Record(made) != nullptr ? Record(made)->GetMessage() : "");
    const CVector3 sunward = m_scene.sun.localDirection * -1.0f;
    AddActorAssets(sunward);

    // The character stands beside the pole, nearer the camera, with the sun on its −x side.
    const CVector3 actorAt = {-1.6f, 0.0f, -0.5f};
    CMatrix44 bones[kSceneBones];
    BentSkinning(actorAt, bones);
    if (HasFatalFailure())
        return;
    BuildActor(bones);
    if (HasFatalFailure())
        return;
    // The fountain's sprites cast shadows and are binned again for cascades kept from earlier frames; the
    // column's cast shadows only.
    SEmitterDef updatedCaster = FountainEmitter(), caster = ColumnEmitter();
    updatedCaster.Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows | kGEmitUpdatesShadows);
    caster.Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows);
    AddEffect("fx/frame_fountain", updatedCaster, {3.5f, 0.0f, 3.0f});
    AddEffect("fx/frame_column", caster, {5.5f, 0.0f, 4.0f});
    if (HasFatalFailure())
        return;
    // The CPU fountain right of the pole, its particles drawn through the canvas's vertex ring into the
    // transparent list.
    AddCpuFountain(&m_table, "fx/frame_cpu_fountain");
    CCyclePool pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    SetGlobalCyclePool(&pool);
    CGParticleSystemInstance cpuFountain;
    ASSERT_EQ(cpuFountain.Load(AssetSym("fx/frame_cpu_fountain"), true), kOk);
    ASSERT_EQ(cpuFountain.Activate(), kOk);
    const CVector3 cpuFountainBase = {1.2f, 0.0f, -1.0f};
    const CMatrix44 cpuFountainAt = CpuFountainAt(cpuFountainBase.x, cpuFountainBase.z);
    SParticleUpdateSync sync;
    sync.Create(nullptr);
    CGProceduralParticleRenderer cpuRenderer;
    ASSERT_EQ(cpuRenderer.CreateResources(nullptr), kOk);

    // Two seconds of particle frames on the canvas's manager, then canvas frames with and without the character and
    // the effects.
    CGGPUParticleManager& particles = m_canvas.GetGpuParticleManager();
    if (!particles.HasResources())
    {
        ASSERT_EQ(particles.CreateResources(), kOk);
    }
    CGRenderer& renderer = m_canvas.GetRenderer();
    CShadowFrameScene::SetView(&renderer, width, height, 0);
    const CMatrix44 eyeMatrix = *renderer.GetCameraMatrix(0, 2);
    const CVector3 eye = {eyeMatrix.m[12], eyeMatrix.m[13], eyeMatrix.m[14]};
    SGParticleCamera camera;
    camera.position = eye;
    const auto stepEffects = [&](u32 visibility) {
        for (size_t i = 0; i < m_effects.size(); ++i)
        {
            m_effects[i]->visibility = visibility;
            m_effects[i]->UpdateFrame(kSceneStep, m_placements[i], &eye, 1);
            m_effects[i]->AttachToSimulation(&particles);
        }
    };
    for (u32 frame = 0; frame < 120; ++frame)
    {
        stepEffects(3);
        particles.BeginFrame(kSceneStep);
        particles.CollectFrameSystems();
        particles.Update(&camera, 1);
        particles.Driver(&camera, 1);
        cpuFountain.Update(sync, kSceneStep, cpuFountainAt);
        sync.Wait();
    }
    ASSERT_GT(cpuFountain.GetSystem().GetParticleCount(), 50u);

    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    CGDecalRenderer* decals = GetCurrentDecalRenderer();
    ASSERT_NE(decals, nullptr);
    const CGRenderTarget* mainMap = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(mainMap, nullptr);
    ASSERT_EQ(mainMap->width, width);
    ASSERT_EQ(mainMap->height, height);
    enum EPart : u32
    {
        kActor = 1,
        kEffects = 2,
        kCpuFountain = 4,
    };
    // After each frame with the effects: whether the last cascade was drawn, and the caster counts its shadow
    // step left (point sprites, billboards).
    struct SCasterFrame
    {
        bool refreshed;
        u32 counts[2];
    };
    std::vector<SCasterFrame> casterFrames;
    // Whether the last cascade is drawn is read inside the frame, when the shadow pass hands its views over (a
    // reset of the view's history, which redraws every cascade, ends with the frame).
    struct SRefreshProbe
    {
        CGShadowSystem* shadows;
        bool refreshed;
    } probe{&shadows, false};
    SGShadowPassHooks hooks;
    hooks.renderViews = [](void* argument, u32, const u32*, const CMatrix44*) {
        SRefreshProbe* p = static_cast<SRefreshProbe*>(argument);
        p->refreshed = p->shadows->IsCascadeRefreshed(CGShadowSystem::GetCascadeCount(0) - 1) != 0;
    };
    hooks.argument = &probe;
    SetShadowPassHooks(hooks);
    struct SHooksReset
    {
        ~SHooksReset() { SetShadowPassHooks(SGShadowPassHooks{}); }
    } hooksReset;
    const auto readCasterCounts = [&](SCasterFrame* out) {
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, 8);
        ASSERT_NE(staging, nullptr);
        CGRawInterface* raw = GetDefaultRawInterface();
        raw->context->CopyResource(staging, particles.GetGpu()->casterCounts.buffer);
        SGsMapped mapped{};
        ASSERT_FALSE(GsFailed(raw->context->Map(staging, 0, kGsMapRead, &mapped)));
        std::memcpy(out->counts, mapped.data, sizeof out->counts);
        raw->context->Unmap(staging, 0);
        SafeRelease(&staging);
    };
    // One canvas frame of the level with those parts: the main pass map's texels (RGBA floats).
    const auto render = [&](u32 parts, u32 frame) {
        CShadowFrameScene::SetView(&renderer, width, height, 0);
        m_canvas.BeginFrame();
        shadows.RequestCascadeShadow(&m_scene.sun);
        EXPECT_EQ(shadows.RequestLocalShadow(&m_scene.spot), 1u);
        shadows.CollectShadowLights(&m_scene.sun, frame);
        CGDrawJob* job = renderer.AcquireJobRecord();
        EXPECT_TRUE(m_scene.AddDraws(job, decals));
        if ((parts & kActor) != 0)
        {
            EXPECT_TRUE(AddDrawItem(job, {&m_main, 0, 0x1, 0, 0}));
            EXPECT_TRUE(AddDrawItem(job, {&m_main, 6, 0x1, 0, 0}));
            EXPECT_TRUE(AddDrawItem(job, {&m_shadow, 30, 0x1, 0, 0}));
        }
        stepEffects((parts & kEffects) != 0 ? 3 : 1);
        // The fountain's frame: its update, then its quads written to the canvas's ring (uploaded by Present).
        cpuFountain.Update(sync, kSceneStep, cpuFountainAt);
        sync.Wait();
        if ((parts & kCpuFountain) != 0)
        {
            cpuRenderer.BeginFrame(&m_canvas.GetVertexRing());
            SGParticleView view;
            view.cameraToWorld = *renderer.GetCameraMatrix(0, 2);
            view.view = *renderer.GetViewMatrix(0, 2);
            EXPECT_TRUE(cpuFountain.PrepareDraw(cpuRenderer, *job, cpuFountainAt, view,
                                                *renderer.GetProjectionMatrix(0, 2)));
            cpuRenderer.Finish();
            EXPECT_GT(cpuFountain.GetQueuedDrawCount(), 0u);
        }
        m_canvas.Present();
        if ((parts & kEffects) != 0)
        {
            SCasterFrame caster{probe.refreshed, {}};
            readCasterCounts(&caster);
            casterFrames.push_back(caster);
        }
        std::vector<f32> texels;
        IGsResource* colour = nullptr;
        mainMap->mainView->GetResource(&colour);
        EXPECT_TRUE(CGsGlPlatform::ReadTextureFloats(colour, &texels));
        SafeRelease(&colour);
        return texels;
    };
    // Two frames of each: the shadow maps settle.
    render(kActor | kEffects | kCpuFountain, 0);
    const std::vector<f32> frame = render(kActor | kEffects | kCpuFountain, 1);
    // The outer cascades are drawn on alternate frames: after a frame that drew the last one its caster lists hold
    // both effects' sprites; after a frame that kept it, the cascade pass binned only the fountain's, marked for
    // shadow updates, for it.
    const auto seen = [&](bool refreshed) {
        return std::any_of(casterFrames.begin(), casterFrames.end(),
                           [refreshed](const SCasterFrame& f) { return f.refreshed == refreshed; });
    };
    // A frame that redraws every cascade (its view's history reset) can break the alternation: a few more frames.
    for (u32 extra = 0; extra < 4 && !(seen(true) && seen(false)); ++extra)
        render(kActor | kEffects, 6 + extra);
    ASSERT_TRUE(seen(true) && seen(false)) << "the outer cascades are drawn on alternate frames";
    for (const SCasterFrame& f : casterFrames)
    {
        SCOPED_TRACE(f.refreshed ? "drawn" : "kept");
        EXPECT_GT(f.counts[0], 20u) << "the fountain's sprites are listed";
        if (f.refreshed)
            EXPECT_GT(f.counts[1], 5u) << "the column's billboards are listed";
        else
            EXPECT_EQ(f.counts[1], 0u) << "only casters marked for updates are binned for a kept cascade";
    }
    render(0, 2);
    const std::vector<f32> levelOnly = render(0, 3);
    render(kActor, 4);
    const std::vector<f32> withActor = render(kActor, 5);
    const u64 pixelCount = static_cast<u64>(width) * height;
    ASSERT_EQ(frame.size(), pixelCount * 4);
    ASSERT_EQ(levelOnly.size(), frame.size());
    ASSERT_EQ(withActor.size(), frame.size());

    // The frame for looking at: the main pass map's linear colour, clamped and gamma-encoded.
    std::vector<u8> picture(pixelCount * 4);
    for (u64 i = 0; i < pixelCount * 4; ++i)
        picture[i] = (i & 3) == 3 ? 255
                                  : static_cast<u8>(std::lround(
                                        255.0f * std::pow(std::clamp(frame[i], 0.0f, 1.0f), 1.0f / 2.2f)));
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "skinned_actor_frame_" + std::to_string(width) + "x" +
                                 std::to_string(height) + ".png",
                             width, height, picture));

    const CMatrix44& viewProjection = *renderer.GetViewProjectionMatrix(0, 2);
    const auto texelOf = [&](const CVector3& world, u64* texel) {
        return CShadowFrameScene::TexelOf(viewProjection, world, width, height, texel);
    };
    const auto luminance = [&](const std::vector<f32>& p, u64 i) {
        return 0.2126f * p[4 * i] + 0.7152f * p[4 * i + 1] + 0.0722f * p[4 * i + 2];
    };
    // The character's hue: red over green over blue, as its colour (the level is grey, the sky dark).
    const auto isSkin = [&](const std::vector<f32>& p, u64 i) {
        return p[4 * i] > 0.05f && p[4 * i] > 1.25f * p[4 * i + 2] && p[4 * i + 1] > 1.15f * p[4 * i + 2];
    };
    // A point of the tube's surface at height y and angle a round its axis, skinned as the shader skins it.
    const auto surface = [&](f32 y, f32 a, CVector3* normal) {
        SSceneVertex v{kActorRadius * std::cos(a), y, kActorRadius * std::sin(a), std::cos(a), 0.0f, std::sin(a)};
        f32 sum = 0.0f;
        for (u32 b = 0; b < kSceneBones; ++b)
        {
            v[6 + b] = std::max(0.0f, 1.0f - std::fabs(y - kBoneLength * (static_cast<f32>(b) + 0.5f)) / kBoneLength);
            sum += v[6 + b];
        }
        for (u32 b = 0; b < kSceneBones; ++b)
            v[6 + b] /= sum;
        return SkinVertex(v, bones, normal);
    };

    // Known pixels of the character, all up the bent tube: two points facing the camera (−z) at each height, one
    // towards −x and one towards +x, land on its colour where the level alone has none, and the one whose skinned
    // normal takes clearly more sun is the brighter.
    const auto sunOn = [&](const CVector3& n) { return std::max(Dot(n, sunward), 0.0f); };
    u32 pairs = 0, brighter = 0;
    for (f32 y = 0.2f; y <= 2.2f; y += 0.2f)
    {
        SCOPED_TRACE(y);
        CVector3 n[2];
        u64 texel[2] = {};
        for (u32 k = 0; k < 2; ++k)
        {
            ASSERT_TRUE(texelOf(surface(y, 3.14159265f * (k == 0 ? 1.25f : 1.75f), &n[k]), &texel[k]));
            EXPECT_TRUE(isSkin(withActor, texel[k])) << "the character's colour";
            EXPECT_FALSE(isSkin(levelOnly, texel[k]));
        }
        if (std::fabs(sunOn(n[0]) - sunOn(n[1])) < 0.25f)
            continue;
        const u32 lit = sunOn(n[0]) > sunOn(n[1]) ? 0 : 1;
        ++pairs;
        brighter += luminance(withActor, texel[lit]) > 1.3f * luminance(withActor, texel[1 - lit]) ? 1 : 0;
    }
    ASSERT_GE(pairs, 5u);
    EXPECT_EQ(brighter, pairs) << "its lit side is brighter than its back";

    // Bent by its clip: its top, where the CPU skins it, lies well to the side of its base and shows the
    // character, and the top of the unbent pose does not.
    const CVector3 top = surface(kBoneLength * kSceneBones - 0.05f, 3.14159265f * 1.5f, nullptr);
    ASSERT_LT(top.x, actorAt.x - 0.5f);
    u64 bentTop = 0, straightTop = 0;
    ASSERT_TRUE(texelOf(top, &bentTop));
    ASSERT_TRUE(texelOf(actorAt + CVector3{0.0f, kBoneLength * kSceneBones - 0.05f, -kActorRadius}, &straightTop));
    EXPECT_TRUE(isSkin(withActor, bentTop));
    EXPECT_FALSE(isSkin(withActor, straightTop));

    // Shadowed: the ground where the sun's ray through the bent top meets it is darker with the character than
    // without it (it casts into the cascade through its skinned caster binding).
    const CVector3 down = m_scene.sun.localDirection;
    u64 shaded = 0;
    ASSERT_TRUE(texelOf(top + down * (-top.y / down.y), &shaded));
    EXPECT_LT(luminance(withActor, shaded), 0.7f * luminance(levelOnly, shaded)) << "the character's shadow";

    // The effects: pixels where they are differ from the same frame without them, and not most of the frame; some
    // of them round the fountain, a metre above its emitter.
    const auto differ = [&](u64 i) {
        return frame[4 * i] != withActor[4 * i] || frame[4 * i + 1] != withActor[4 * i + 1] ||
               frame[4 * i + 2] != withActor[4 * i + 2];
    };
    u64 changed = 0;
    for (u64 i = 0; i < pixelCount; ++i)
        changed += differ(i) ? 1 : 0;
    EXPECT_GT(changed, pixelCount / 400) << "the effects show";
    EXPECT_LT(changed, pixelCount / 3);
    u64 fountain = 0;
    ASSERT_TRUE(texelOf({3.5f, 1.0f, 3.0f}, &fountain));
    u64 nearFountain = 0;
    for (i64 dy = -20; dy <= 20; ++dy)
        for (i64 dx = -20; dx <= 20; ++dx)
        {
            const i64 i = static_cast<i64>(fountain) + dy * static_cast<i64>(width) + dx;
            nearFountain += i >= 0 && static_cast<u64>(i) < pixelCount && differ(static_cast<u64>(i)) ? 1 : 0;
        }
    EXPECT_GT(nearFountain, 20u) << "the GPU fountain shows";

    // The CPU fountain: round its base, pixels turn greener than the same frame without it.
    u64 cpuBase = 0;
    ASSERT_TRUE(texelOf(cpuFountainBase, &cpuBase));
    u64 greener = 0;
    for (i64 dy = -60; dy <= 20; ++dy)
        for (i64 dx = -30; dx <= 30; ++dx)
        {
            const i64 i = static_cast<i64>(cpuBase) + dy * static_cast<i64>(width) + dx;
            if (i < 0 || static_cast<u64>(i) >= pixelCount)
                continue;
            const u64 t = static_cast<u64>(i);
            greener += frame[4 * t + 1] - withActor[4 * t + 1] > 0.02f &&
                               frame[4 * t + 1] - withActor[4 * t + 1] > frame[4 * t + 2] - withActor[4 * t + 2]
                           ? 1
                           : 0;
        }
    EXPECT_GT(greener, 20u) << "the CPU fountain shows";
    EXPECT_EQ(cpuRenderer.ReleaseResources(), kOk);
    sync.Release();
    EXPECT_EQ(cpuFountain.Deactivate(), kOk);
    EXPECT_EQ(cpuFountain.Unload(), kOk);
    SetGlobalCyclePool(nullptr);
}
INSTANTIATE_TEST_SUITE_P(Long, GlSkinnedActorFrame, ::testing::Values(std::pair<u32, u32>{1280, 720}));
} // namespace
} // namespace NZyrEngine
