// The GPU particle manager on the offscreen OpenGL device: effects written by our writer emit, age and die on
// the GPU; the tests read the GPU's buffers back to compare them with what the CPU expects.
#include "gl_engine_assets_fixture.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_gpu.h"
#include "gs/gpu_particle_manager.h"
#include "gs/gpu_textures.h"
#include "gs/engine_formats.h"
#include "gs/half_vectors.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "gs/scene_services.h"
#include "gs/stored_fields.h"
#include "gs/volume_light_slots.h"
#include "io/render_params.h"
#include "numerics/frustum.h"
#include "gs/tests/dyn_instance_fixture.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs/tests/lighting_test_lights.h"
#include "gs/tests/png_writer.h"
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f32 kStep = 1.0f / 60.0f;
// Copies read whole buffers: the point sprites' is 1,048,576 sprites of 36 bytes.
constexpr u32 kSpriteBufferBytes = 1048576 * 36;

class GlGpuParticlesTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        if (!m_started)
            return;
        m_raw = GetDefaultRawInterface();
        ASSERT_EQ(m_manager.CreateResources(), kOk);
        EXPECT_EQ(m_manager.GetLoadedShaderCount(), 74u);
    }
    void TearDown() override
    {
        if (m_started)
        {
            if (m_effect != nullptr)
            {
                EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
            }
            m_effect.reset();
            m_manager.ReleaseResources();
        }
        CGlEngineAssetsTest::TearDown();
    }
    // The texels of view's resource as bytes (or, below, as floats), read back (a failed read is recorded and gives
    // nothing); then the frame ends.
    template <typename T>
    std::vector<T> ReadViewThenEndFrame(IGsView* view, bool (*read)(IGsResource*, std::vector<T>*))
    {
        IGsResource* resource = nullptr;
        view->GetResource(&resource);
        std::vector<T> texels;
        EXPECT_TRUE(read(resource, &texels));
        SafeRelease(&resource);
        m_raw->BeginFrame(nullptr, false);
        return texels;
    }
    std::vector<u8> ReadViewAndEndFrame(IGsView* view) { return ReadViewThenEndFrame(view, &CGsGlPlatform::ReadTexture); }
    std::vector<f32> ReadViewFloatsAndEndFrame(IGsView* view)
    {
        return ReadViewThenEndFrame(view, &CGsGlPlatform::ReadTextureFloats);
    }
    // An effect of one emitter over the engine's iris texture (texture 0; the definitions' indices name it unless
    // they name one of textures, which follow it), loaded under name and activated.
    void LoadEffect(SEmitterDef def) { LoadEffect(std::vector<SEmitterDef>{def}); }
    void LoadEffect(std::vector<SEmitterDef> defs, std::vector<u64> meshInstances = {}, std::vector<u64> textures = {},
                    const char* name = "fx/gpu")
    {
        SGfxParticleEffect effect;
        for (SEmitterDef& def : defs)
            effect.emitters.push_back(def.bytes);
        effect.textures.push_back(AssetSym("iris_irradiance").Value());
        effect.textures.insert(effect.textures.end(), textures.begin(), textures.end());
        effect.dynamicInstances = std::move(meshInstances);
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym(name), WriteParticleEffect(effect));
        m_effect = std::make_unique<CGGPUParticleEffectInstance>();
        ASSERT_EQ(m_effect->LoadAndActivate(AssetSym(name)), kOk);
    }
    // One frame as the scene and the canvas run it: effect update and hand-over, manager frame, driver.
    void Frame()
    {
        const CVector3 eye = m_camera.position;
        m_effect->UpdateFrame(kStep, CTransformRTS{}, &eye, 1);
        m_effect->AttachToSimulation(&m_manager);
        m_manager.BeginFrame(kStep);
        m_manager.CollectFrameSystems();
        m_manager.Update(&m_camera, 1);
        m_manager.Driver(&m_camera, 1);
    }
    // An RGBA8 texture asset of edge × edge texels, texel(x, y) each; its symbol.
    u64 AddTexture(const char* name, u32 edge, const std::function<std::array<u8, 4>(u32, u32)>& texel)
    {
        std::vector<u8> rgba(static_cast<size_t>(edge) * edge * 4);
        for (u32 y = 0; y < edge; ++y)
            for (u32 x = 0; x < edge; ++x)
            {
                const std::array<u8, 4> t = texel(x, y);
                std::memcpy(&rgba[(static_cast<size_t>(y) * edge + x) * 4], t.data(), 4);
            }
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), edge, edge, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, AssetSym(name), primary, gpu);
        return AssetSym(name).Value();
    }
    // The dynamic-instance asset "dyn/square" (a square of half-size 1 in the xy plane, two triangles) for mesh
    // particles; its symbol.
    u64 AddSquareMesh()
    {
        AddDynInstanceShaderSet(m_table);
        AddDynInstanceMesh(m_table, "dyn/unused", 2);
        SGfxMeshData data;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}};
        const f32 corners[12] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
        stream.vertices.resize(sizeof corners);
        std::memcpy(stream.vertices.data(), corners, sizeof corners);
        data.vertexStreams.push_back(stream);
        data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
        data.meshes.resize(1);
        data.subMeshRecords.resize(1);
        CGfxBytes primary, gpu;
        WriteDynamicInstance(data, {AssetSym("dyn/material2").Value()}, {AssetSym("dyn/set").Value()}, &primary, &gpu);
        m_table.Add(CGDynamicInstanceResource::kTypeSymbol, AssetSym("dyn/square"), primary, gpu);
        return AssetSym("dyn/square").Value();
    }
    // The bytes of a whole buffer (copies take whole buffers).
    std::vector<u8> Read(IGsResource* buffer, u32 bytes)
    {
        std::vector<u8> out(bytes);
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, bytes);
        if (staging == nullptr)
            return {};
        m_raw->context->CopyResource(staging, buffer);
        SGsMapped mapped{};
        if (!GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(out.data(), mapped.data, bytes);
            m_raw->context->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }
    // The instance count of the emitter's draw arguments.
    u32 DrawCount(u32 type = 0, u32 emitter = 0)
    {
        const SGPUEmitter& e = m_effect->GetEmitter(emitter);
        const u32 slot = static_cast<u32>(e.simulationHandle);
        const std::vector<u8> args = Read(m_manager.GetGpu()->types[type].drawArgs, 1024 * 16);
        u32 count = 0;
        std::memcpy(&count, args.data() + 16 * slot + 4, 4);
        return count;
    }

    // The pixels (RGBA8) of a square target of that edge, cleared to black, after draw ran into it.
    std::vector<u8> DrawInto(u32 edge, const std::function<void()>& draw)
    {
        CGRenderTexture target;
        EXPECT_EQ(target.Create(kEngineFormatR8G8B8A8Unorm, edge, edge, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(target.mainView);
        m_raw->ClearRenderTargetView(target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
        m_raw->SetViewport(0, 0, edge, edge, 0.0f, 1.0f);
        draw();
        return ReadViewAndEndFrame(target.mainView);
    }
    // A camera 2 behind the origin looking down +z: (x, y, z) lands at (x, y) / (z + 2) in clip space.
    static SGParticleDrawView FrontView()
    {
        SGParticleDrawView view;
        view.viewProjection = CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1, 0, 0, 0, 2}};
        view.eye = {0.0f, 0.0f, -2.0f};
        return view;
    }
    // One still particle of size 1 at the origin, white and opaque, of an emitter type.
    static SEmitterDef OneStillParticle(u32 emitterType)
    {
        SEmitterDef def(0.0f, 50.0f);
        def.Set<i32>(kGEmitBursts, 1).Set<f32>(kGEmitBurstCount, 1.0f).Set<u32>(kGEmitType, emitterType);
        SetParticleScalar(def.bytes, 0, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
        const f32 white[4] = {1, 1, 1, 1};
        SetParticleColour(def.bytes, white, white, 0, 0, 0, kNoIndex);
        return def;
    }

    // A ribbon whose white points, of size 0.2, are born at the origin 30 times a second and rise at 1 unit a
    // second for 5 seconds.
    static SEmitterDef RisingRibbon()
    {
        SEmitterDef def(30.0f, 5.0f);
        def.Set<u32>(kGEmitType, 4);
        SetParticleScalar(def.bytes, 0, 0.2f, 0.2f, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 24, 0.2f, 0.2f, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex); // direction up
        SetParticleScalar(def.bytes, 696, 1.0f, 1.0f, 0, 0, 0, kNoIndex);      // speed 1
        SetParticleScalar(def.bytes, 720, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
        const f32 white[4] = {1, 1, 1, 1};
        SetParticleColour(def.bytes, white, white, 0, 0, 0, kNoIndex);
        return def;
    }

    CGRawInterface* m_raw = nullptr;
    CGGPUParticleManager m_manager;
    std::unique_ptr<CGGPUParticleEffectInstance> m_effect;
    SGParticleCamera m_camera;
};
} // namespace

// {frames, particle lifetime in seconds}, at 600 particles a second.
class GlGpuParticleCountTest : public GlGpuParticlesTest, public ::testing::WithParamInterface<std::pair<u32, f32>>
{
};

TEST_P(GlGpuParticleCountTest, PointSpritesHoldEmittedMinusExpired)
{
    if (!m_started)
        return;
    const auto [frames, lifetime] = GetParam();
    LoadEffect(SEmitterDef(600.0f, lifetime));
    // Each frame's new particles, and the age (in the GPU's f32 steps) of each frame's batch.
    std::vector<u32> emitted;
    std::vector<f32> ages;
    for (u32 frame = 0; frame < frames; ++frame)
    {
        Frame();
        for (f32& age : ages)
            age += kStep;
        emitted.push_back(m_effect->GetEmitter(0).GetEmissionCount());
        ages.push_back(0.0f);
        u32 expected = 0;
        for (size_t k = 0; k < ages.size(); ++k)
            expected += ages[k] < lifetime ? emitted[k] : 0;
        ASSERT_EQ(DrawCount(), expected) << "frame " << frame;
    }
    EXPECT_GT(emitted.back(), 0u);
    EXPECT_GT(static_cast<f32>(frames) * kStep, lifetime) << "some particles have died";

    // Paused frames change nothing the GPU holds.
    const std::vector<u8> before = Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes);
    const u32 count = DrawCount();
    m_manager.paused = true;
    for (u32 frame = 0; frame < 5; ++frame)
        Frame();
    EXPECT_EQ(DrawCount(), count);
    EXPECT_TRUE(Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes) == before);
    EXPECT_TRUE(m_manager.GetTrace().empty());
}
INSTANTIATE_TEST_SUITE_P(Short, GlGpuParticleCountTest, ::testing::Values(std::pair<u32, f32>{40, 0.25f}));
INSTANTIATE_TEST_SUITE_P(Long, GlGpuParticleCountTest, ::testing::Values(std::pair<u32, f32>{180, 2.0f}));

TEST_F(GlGpuParticlesTest, ARestartRequestReachesTheGpuOnce)
{
    if (!m_started)
        return;
    LoadEffect(SEmitterDef(600.0f, 2.0f));
    for (u32 frame = 0; frame < 20; ++frame)
        Frame();
    ASSERT_GT(DrawCount(), 150u);
    // The restarted system drops what it held: only the frame's new particles are left.
    m_effect->MarkEmitterSlots();
    Frame();
    const u32 fresh = m_effect->GetEmitter(0).GetEmissionCount();
    EXPECT_EQ(DrawCount(), fresh);
    // The request is handed over once: the next frame keeps those and adds its own.
    Frame();
    EXPECT_EQ(DrawCount(), fresh + m_effect->GetEmitter(0).GetEmissionCount());
    EXPECT_EQ(LoadStored<u32>(m_manager.GetType(0).table.Constants(
                                  static_cast<u32>(m_effect->GetEmitter(0).simulationHandle)),
                              kGSysFlags) &
                  kGSysRestart,
              0u);

    // Asked while paused, it waits for the first frame that runs.
    m_manager.paused = true;
    m_effect->MarkEmitterSlots();
    Frame();
    Frame();
    m_manager.paused = false;
    Frame();
    EXPECT_EQ(DrawCount(), m_effect->GetEmitter(0).GetEmissionCount());
}

TEST_F(GlGpuParticlesTest, PositionsFollowTheUpdateUnderAConstantForce)
{
    if (!m_started)
        return;
    // One burst of 20 still particles at the origin that live long; a push of 2 along +x reaches everything here.
    SEmitterDef def(0.0f, 50.0f);
    def.Set<i32>(kGEmitBursts, 1).Set<f32>(kGEmitBurstCount, 20.0f);
    LoadEffect(def);
    SGParticleForceField push;
    push.start = {-5.0f, 0.0f, 0.0f};
    push.end = {5.0f, 0.0f, 0.0f};
    push.radiusA = 30.0f;
    push.strength = 2.0f;
    m_manager.GetForceFields().push_back(push);
    f32 p = 0.0f, v = 0.0f;
    for (u32 frame = 0; frame < 30; ++frame)
    {
        Frame();
        if (frame > 0)
        {
            // Our update: v' = (v + a·t) × max(0, 1 − drag·t) + impulse; p' = p + v'·t (drag and impulse 0).
            v = v + 2.0f * kStep;
            p = p + v * kStep;
        }
    }
    ASSERT_EQ(DrawCount(), 20u);
    const std::vector<u8> sprites = Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes);
    for (u32 i = 0; i < 20; ++i)
    {
        f32 xyz[3];
        std::memcpy(xyz, sprites.data() + 36 * i, 12);
        EXPECT_NEAR(xyz[0], p, 1e-4f) << i;
        EXPECT_NEAR(xyz[1], 0.0f, 1e-4f) << i;
        EXPECT_NEAR(xyz[2], 0.0f, 1e-4f) << i;
    }
    EXPECT_GT(p, 0.2f);
}

TEST_F(GlGpuParticlesTest, ChildrenAreBornWhereTheirParentsAre)
{
    if (!m_started)
        return;
    // Still parents scattered in a box; still children of the parents' particles, one per parent each frame.
    SEmitterDef parent(120.0f, 5.0f);
    SetParticleScalar(parent.bytes, 48, 3.0f, 3.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(parent.bytes, 72, 3.0f, 3.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(parent.bytes, 96, 3.0f, 3.0f, 0, 0, 0, kNoIndex);
    SEmitterDef child(60.0f, 5.0f);
    child.Set<u32>(kGEmitParent, 0);
    LoadEffect({parent, child});
    for (u32 frame = 0; frame < 6; ++frame)
        Frame();
    const SGPUEmitter& p = m_effect->GetEmitter(0);
    const SGPUEmitter& c = m_effect->GetEmitter(1);
    ASSERT_EQ(c.parent, &p);
    ASSERT_TRUE(c.HasKey());
    const std::vector<u8> args = Read(m_manager.GetGpu()->types[0].drawArgs, 1024 * 16);
    u32 parents = 0, children = 0;
    std::memcpy(&parents, args.data() + 16 * static_cast<u32>(p.simulationHandle) + 4, 4);
    std::memcpy(&children, args.data() + 16 * static_cast<u32>(c.simulationHandle) + 4, 4);
    ASSERT_GE(parents, 10u);
    ASSERT_GT(children, 0u);
    // Sprite runs: the parent's at its base, the child's at its own (system constants word 11).
    const auto base = [&](const SGPUEmitter& e) {
        return LoadStored<u32>(m_manager.GetType(0).table.Constants(static_cast<u32>(e.simulationHandle)), 44);
    };
    const std::vector<u8> sprites = Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes);
    const auto position = [&](u32 index, f32 out[3]) { std::memcpy(out, sprites.data() + 36ull * index, 12); };
    std::vector<std::array<f32, 3>> parentPlaces(parents);
    for (u32 i = 0; i < parents; ++i)
        position(base(p) + i, parentPlaces[i].data());
    for (u32 i = 0; i < children; ++i)
    {
        f32 at[3];
        position(base(c) + i, at);
        bool found = false;
        for (const auto& q : parentPlaces)
            found = found || (std::fabs(q[0] - at[0]) < 1e-5f && std::fabs(q[1] - at[1]) < 1e-5f &&
                              std::fabs(q[2] - at[2]) < 1e-5f);
        ASSERT_TRUE(found) << "child " << i << " at " << at[0] << " " << at[1] << " " << at[2];
    }
}

TEST_F(GlGpuParticlesTest, SpritesDrawWhereTheParticlesAre)
{
    if (!m_started)
        return;
    // Still white particles of size 1 in a burst, one unit ahead of a camera looking down +z.
    SEmitterDef def(0.0f, 50.0f);
    def.Set<i32>(kGEmitBursts, 1).Set<f32>(kGEmitBurstCount, 8.0f);
    SetParticleScalar(def.bytes, 0, 1.0f, 1.0f, 0, 0, 0, kNoIndex);  // start size
    SetParticleScalar(def.bytes, 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex); // end size
    const f32 white[4] = {1, 1, 1, 1};
    SetParticleColour(def.bytes, white, white, 0, 0, 0, kNoIndex);
    LoadEffect(def);
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    ASSERT_EQ(DrawCount(), 8u);

    constexpr u32 kEdge = 64;
    CGRenderTexture target;
    ASSERT_EQ(target.Create(kEngineFormatR8G8B8A8Unorm, kEdge, kEdge, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
    SGParticleDrawView view;
    // Row vectors: x and y unchanged, w = z + 2 (the camera 2 behind), depth kept in range.
    view.viewProjection = CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1, 0, 0, 0, 2}};
    m_raw->BeginFrame(nullptr, false);
    m_raw->SetRenderTarget(target.mainView);
    m_raw->ClearRenderTargetView(target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
    m_raw->SetViewport(0, 0, kEdge, kEdge, 0.0f, 1.0f);
    m_manager.DrawSprites(view, false);
    std::vector<u8> pixels = ReadViewAndEndFrame(target.mainView);
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEdge) * kEdge * 4);
    // The sprites cover the middle (a quarter of the view each way); the corners stay black.
    const auto at = [&](u32 x, u32 y) { return pixels[(static_cast<u64>(y) * kEdge + x) * 4]; };
    EXPECT_GT(at(32, 32), 0u);
    EXPECT_EQ(at(1, 1), 0u);
    EXPECT_EQ(at(62, 62), 0u);

    // A hidden effect draws nothing.
    m_effect->visibility = 1;
    Frame();
    m_raw->SetRenderTarget(target.mainView);
    m_raw->ClearRenderTargetView(target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
    m_raw->SetViewport(0, 0, kEdge, kEdge, 0.0f, 1.0f);
    m_manager.DrawSprites(view, false);
    pixels = ReadViewAndEndFrame(target.mainView);
    EXPECT_EQ(at(32, 32), 0u);
}

namespace
{
// A 64 × 64 canvas whose frames look from 2 behind the origin down +z; a frame of it gives the red of its main pass
// map's centre and (for the low-resolution pass) the composited result's.
class GlGpuParticleCanvasTest : public GlGpuParticlesTest
{
protected:
    void StartCanvas()
    {
        SCanvasSettings settings;
        settings.windowRect[2] = 64;
        settings.windowRect[3] = 64;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        CMatrix33 look{};
        look.m[0] = look.m[4] = look.m[8] = 1.0f;
        MakeViewMatrix(&m_view, look, kEye);
        MakePerspectiveFov(&m_projection, 1.0f, 1.0f, 0.1f, 100.0f);
    }
    // One canvas frame with the effect at that visibility; before runs after the canvas's frame start.
    f32 FrameCentreRed(u32 visibility, const std::function<void()>& before = {})
    {
        m_effect->visibility = visibility;
        m_canvas.GetRenderer().SetMonoView(0, m_view, m_projection, 0.1f, 100.0f);
        m_canvas.BeginFrame();
        if (before)
            before();
        m_effect->UpdateFrame(kStep, CTransformRTS{}, &kEye, 1);
        m_effect->AttachToSimulation(&m_canvas.GetGpuParticleManager());
        m_canvas.Present();
        return CentreRed(ZYR_SYM("k_main_pass_map"));
    }
    // The red of the centre texel of one of the canvas's RGBA16F targets, read back (-1 when it cannot be read).
    f32 CentreRed(CSymbol64 name)
    {
        const CGRenderTarget* target = m_canvas.FindOutputTarget(name);
        EXPECT_NE(target, nullptr);
        if (target == nullptr)
            return -1.0f;
        IGsResource* resource = nullptr;
        target->mainView->GetResource(&resource);
        std::vector<u8> texels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &texels));
        SafeRelease(&resource);
        const u64 at = (static_cast<u64>(target->height / 2) * target->width + target->width / 2) * 8;
        if (texels.size() < at + 8)
            return -1.0f;
        u16 red = 0;
        std::memcpy(&red, texels.data() + at, 2);
        return HalfValue(red);
    }

    static constexpr CVector3 kEye = {0.0f, 0.0f, -2.0f};
    CMatrix44 m_view, m_projection;
};
} // namespace

TEST_F(GlGpuParticleCanvasTest, TheCanvasDrawsItsEffectsInTheTransparentPass)
{
    if (!m_started)
        return;
    StartCanvas();
    LoadEffect(OneStillParticle(1));
    const f32 shown = FrameCentreRed(3);
    EXPECT_EQ(m_canvas.GetGpuParticleManager().GetType(0).effects.size(), 1u);
    const f32 hidden = FrameCentreRed(1);
    EXPECT_GE(hidden, 0.0f);
    EXPECT_GT(shown, hidden + 0.25f) << "the particle covers the centre";
}

// A canvas frame's low-resolution pass draw of a viewport: the volumetric particles come with it (the full-resolution
// draw leaves them out), lit by the scene's ambient light.
TEST_F(GlGpuParticleCanvasTest, ThePassDrawsVolumetricParticlesAtLowResolution)
{
    if (!m_started)
        return;
    StartCanvas();
    LoadEffect(OneStillParticle(5));
    FrameCentreRed(3);
    CGGPUParticleManager& particles = m_canvas.GetGpuParticleManager();
    ASSERT_EQ(particles.GetType(4).effects.size(), 1u);
    EXPECT_GT(CentreRed(ZYR_SYM("k_lowres_transparents")), 0.5f) << "the frame's low-resolution target holds it";
    constexpr u32 kEdge = 64;
    const auto centreRed = [&](bool lowRes) {
        const std::vector<u8> pixels =
            DrawInto(kEdge, [&] { particles.DrawForPass(m_canvas.GetRenderer(), 0, lowRes); });
        EXPECT_EQ(pixels.size(), static_cast<u64>(kEdge) * kEdge * 4);
        return pixels.size() == static_cast<u64>(kEdge) * kEdge * 4 ? pixels[(32 * kEdge + 32) * 4] : 0;
    };
    const u8 fullRes = centreRed(false);
    const u8 lowRes = centreRed(true);
    m_canvas.GetRenderParams().ambient.colours[3] = 0.25f;
    const u8 dim = centreRed(true);
    m_canvas.GetRenderParams().ambient.colours[3] = 1.0f;
    EXPECT_EQ(fullRes, 0u);
    EXPECT_GT(lowRes, 200u) << "the sphere's dense middle, white";
    EXPECT_NEAR(dim, 0.25f * lowRes, 3.0f) << "a quarter of the ambient light";
}

// A whole canvas frame with a point sprite marked for low resolution: the low-resolution pass draws it into its
// half-size target (the full-resolution draw leaves it out) and the transparent pass composites that target over
// the scene.
TEST_F(GlGpuParticleCanvasTest, TheLowResolutionPassDrawsIntoItsTargetAndIsComposited)
{
    if (!m_started)
        return;
    StartCanvas();
    SEmitterDef def = OneStillParticle(1);
    def.Set<u32>(kGEmitFlags, 1u | 0x40000000u);
    LoadEffect(def);
    const f32 hiddenScene = FrameCentreRed(1);
    const f32 hiddenLowRes = CentreRed(ZYR_SYM("k_lowres_transparents"));
    const f32 shownScene = FrameCentreRed(3);
    const f32 shownLowRes = CentreRed(ZYR_SYM("k_lowres_transparents"));
    ASSERT_EQ(m_canvas.GetGpuParticleManager().GetType(0).effects.size(), 1u);
    const CGRenderTarget* lowRes = m_canvas.FindOutputTarget(ZYR_SYM("k_lowres_transparents"));
    const CGRenderTarget* scene = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(lowRes, nullptr);
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(lowRes->width * 2, scene->width);
    EXPECT_EQ(hiddenLowRes, 0.0f) << "the pass clears its target";
    EXPECT_GT(shownLowRes, 0.5f) << "the sprite covers the low-resolution target's centre";
    EXPECT_GE(hiddenScene, 0.0f);
    EXPECT_GT(shownScene, hiddenScene + 0.25f) << "the composite brings the sprite into the scene";

    // A scene depth nearer than the sprite everywhere (the prepass clears to 0.25): the low-resolution depth comes
    // from the prepass's single-sample copy of it and hides the sprite.
    CGRenderPass* prepass = nullptr;
    for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
        if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassPrepass"))
            prepass = m_canvas.GetRenderer().GetPass(i);
    ASSERT_NE(prepass, nullptr);
    ASSERT_TRUE(static_cast<CGRenderPassPrepass*>(prepass)->CanFillNonMsaaDepth());
    prepass->targetDescription.clearDepth = 0.25f;
    ASSERT_EQ(prepass->binding.Create(prepass->targetDescription, &m_canvas.GetTargetPool(), "Prepass"), kOk);
    FrameCentreRed(3);
    EXPECT_EQ(CentreRed(ZYR_SYM("k_lowres_transparents")), 0.0f) << "behind the scene";
}

// A lit billboard in the canvas's transparent pass takes the render parameters' ambient light and the lighting
// manager's particle lights of its viewport.
TEST_F(GlGpuParticleCanvasTest, LitBillboardsInThePassTakeTheSceneLight)
{
    if (!m_started)
        return;
    StartCanvas();
    ASSERT_NE(GetCurrentSceneServices(), nullptr);
    ASSERT_TRUE(GetCurrentSceneServices()->HasLighting());
    SEmitterDef def = OneStillParticle(2);
    def.Set<u32>(kGEmitBillboardLighting, 1);
    LoadEffect(def);
    const f32 background = FrameCentreRed(1);
    const f32 ambientOne = FrameCentreRed(3) - background;
    f32* ambient = m_canvas.GetRenderParams().ambient.colours;
    ambient[3] = 0.25f;
    const f32 ambientQuarter = FrameCentreRed(3) - background;
    // A white point light that lights particles, at the billboard.
    const std::unique_ptr<STestLight> light = MakeTestLight(kLightFlagLightsParticles, 0, {0.0f, 0.0f, 0.0f}, 4.0f);
    const f32 lit = FrameCentreRed(3, [&] { GetCurrentSceneServices()->GetLightingManager().AddLight(&light->instance, 1); }) -
                    background;
    ambient[3] = 1.0f;
    ASSERT_GT(ambientOne, 0.2f) << "the billboard covers the centre";
    EXPECT_NEAR(ambientQuarter, 0.25f * ambientOne, 0.05f * ambientOne);
    EXPECT_GT(lit, ambientQuarter + 0.5f * ambientOne) << "the light adds to the ambient";
}

namespace
{
// Lights of a canvas frame for point sprites and volumetrics facing a camera down +z: a volume light (a 2-unit cube
// centred at the particle, or 5 to its side) shining towards the camera, and the primary light (a clustered point
// light 1 in front of the particle, range 4: (1 − 1/4)² of its colour reaches it, facing it straight on).
struct SSceneLightCase
{
    const char* what;
    bool volume;
    f32 volumeX;
    bool primary;
    CVector3 added;
};
constexpr SSceneLightCase kSceneLightCases[] = {
    {"a red volume light holding the particle", true, 0.0f, false, {0.3f, 0.0f, 0.0f}},
    {"a volume light beside the particle", true, 5.0f, false, {0.0f, 0.0f, 0.0f}},
    {"the primary light in front", false, 0.0f, true, {0.16875f, 0.16875f, 0.16875f}},
    {"both", true, 0.0f, true, {0.46875f, 0.16875f, 0.16875f}}};
} // namespace

// The sprites' light from the point-sprite pass of the canvas's lighting manager, for a draw of the pass: each
// case's centre pixel against the ambient-only one scaled by (ambient + the case's light) / ambient.
void ExpectSceneLight(CCanvas& canvas, const std::function<f32(const std::function<void()>&)>& frame,
                      const std::function<std::vector<u8>()>& draw)
{
    constexpr f32 kAmbient = 0.3f;
    f32* ambient = canvas.GetRenderParams().ambient.colours;
    ambient[3] = kAmbient;
    const auto centre = [&](const std::vector<u8>& pixels)
    {
        const u64 at = (32 * 64 + 32) * 4;
        return pixels.size() >= at + 4 ? CVector3{static_cast<f32>(pixels[at]), static_cast<f32>(pixels[at + 1]),
                                                  static_cast<f32>(pixels[at + 2])}
                                       : CVector3{-1.0f, -1.0f, -1.0f};
    };
    // The manager keeps its primary light from frame to frame: each frame chooses again, and the light is let go
    // before it is destroyed.
    CGLightingManager& lighting = GetCurrentSceneServices()->GetLightingManager();
    const std::unique_ptr<STestLight> primary = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, -1.0f}, 4.0f);
    for (u32 k = 0; k < 3; ++k)
        WriteAt<f32>(primary->record.data(), kLightColour + 4 * k, 0.3f);
    frame([&] { lighting.SelectPrimaryLight(); });
    const CVector3 base = centre(draw());
    ASSERT_GT(base.x, 20.0f) << "the particle covers the centre";
    for (const SSceneLightCase& c : kSceneLightCases)
    {
        frame(
            [&]
            {
                if (c.volume)
                {
                    SGVolumeDirLight volume;
                    volume.transform.m[0] = volume.transform.m[5] = volume.transform.m[10] = volume.transform.m[15] =
                        1.0f;
                    volume.transform.m[12] = -c.volumeX;
                    volume.extent[0] = volume.extent[1] = volume.extent[2] = 1.0f;
                    const u16 red[4] = {FloatToHalf(0.3f), 0, 0, 0};
                    const u16 toward[4] = {0, 0, FloatToHalf(-1.0f), 0};
                    std::memcpy(reinterpret_cast<u8*>(volume.parameters) + 16, red, sizeof red);
                    std::memcpy(reinterpret_cast<u8*>(volume.parameters) + 32, toward, sizeof toward);
                    lighting.AddVolumeDirLight(volume);
                }
                if (c.primary)
                    lighting.AddPrimaryLightCandidate(&primary->instance);
                lighting.SelectPrimaryLight();
            });
        const CVector3 got = centre(draw());
        const CVector3 expected = {base.x * (kAmbient + c.added.x) / kAmbient,
                                   base.y * (kAmbient + c.added.y) / kAmbient,
                                   base.z * (kAmbient + c.added.z) / kAmbient};
        EXPECT_NEAR(got.x, expected.x, 2.0f + 0.03f * expected.x) << c.what;
        EXPECT_NEAR(got.y, expected.y, 2.0f + 0.03f * expected.y) << c.what;
        EXPECT_NEAR(got.z, expected.z, 2.0f + 0.03f * expected.z) << c.what;
    }
    lighting.SelectPrimaryLight();
    ambient[3] = 1.0f;
}

// Each kind of lit particle drawn by the passes takes the primary light and the volume lights that hold it: a lit
// point sprite, a lit billboard and a volumetric particle from the point-sprite pass, a tessellated lit billboard at
// each vertex of its draw.
TEST_F(GlGpuParticleCanvasTest, LitParticlesInThePassTakeThePrimaryAndVolumeLights)
{
    if (!m_started)
        return;
    StartCanvas();
    SEmitterDef point = OneStillParticle(1), billboard = OneStillParticle(2), tessellated = OneStillParticle(2);
    point.Set<u32>(kGEmitBillboardLighting, 1);
    billboard.Set<u32>(kGEmitBillboardLighting, 1);
    tessellated.Set<u32>(kGEmitBillboardLighting, 1 | kGEmitBillboardTessellate)
        .Set<f32>(kGEmitTessellationFactor, 16.0f);
    const struct
    {
        const char* name;
        SEmitterDef def;
        bool lowRes;
    } kinds[] = {{"fx/lit_point", point, false},
                 {"fx/lit_billboard", billboard, false},
                 {"fx/tessellated", tessellated, false},
                 {"fx/volumetric", OneStillParticle(5), true}};
    CGGPUParticleManager& particles = m_canvas.GetGpuParticleManager();
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        if (m_effect != nullptr)
        {
            EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
        }
        LoadEffect({kind.def}, {}, {}, kind.name);
        EXPECT_EQ(CGGPUParticleManager::ChooseBillboardVariant(m_effect->GetEmitter(0), kEye).tessellated,
                  kind.def.bytes == tessellated.bytes);
        const auto draw = [&]
        { return DrawInto(64, [&] { particles.DrawForPass(m_canvas.GetRenderer(), 0, kind.lowRes); }); };
        const auto frame = [&](const std::function<void()>& before) { return FrameCentreRed(3, before); };
        ExpectSceneLight(m_canvas, frame, draw);
    }
}

// The writer of the lit particle programs maps the slots the engine binds the volume lights' textures at (it cannot
// include the engine's header, so the two definitions are held equal here).
static_assert(kGfxVolumeTexturedLights == kVolumeTexturedLights && kGfxVolumeTextureSlotA == kVolumeTextureSlotA &&
                  kGfxVolumeTextureSlotB == kVolumeTextureSlotB,
              "the programs' volume-texture slots differ from the engine's");

// A volume light's textures filter the light of every kind of lit particle it holds (from the point-sprite pass, at
// each vertex of a tessellated billboard, at a mesh particle's centre): texture A's colour times texture B's red at
// the particle's place across the volume's box (local x and y from -1..1 over the texture, nearest texel); a light
// without textures is not filtered. The volume spans 10 units, so the particle at local (0.25, 0.25) and every
// vertex of its draw near it read texel (2, 2) of the 4 × 4 textures, whose neighbours hold other values.
TEST_F(GlGpuParticleCanvasTest, VolumeLightTexturesFilterEachLitKind)
{
    if (!m_started)
        return;
    StartCanvas();
    constexpr u32 kEdge = 4;
    std::array<u8, kEdge * kEdge * 4> colours{};
    std::array<u8, kEdge * kEdge> masks{};
    for (u32 i = 0; i < kEdge * kEdge; ++i)
    {
        colours[4 * i] = 255;
        colours[4 * i + 3] = 255;
        masks[i] = 255;
    }
    const u32 texel = 2 * kEdge + 2;
    const u8 tint[4] = {64, 255, 128, 255};
    std::memcpy(&colours[4 * texel], tint, sizeof tint);
    masks[texel] = 128;
    IGsView* textureA = nullptr;
    IGsView* textureB = nullptr;
    u64 bytes = 0;
    CreateTexture2D(&textureA, kEdge, kEdge, &bytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                    colours.data());
    CreateTexture2D(&textureB, kEdge, kEdge, &bytes, kEngineFormatR8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, masks.data());
    ASSERT_NE(textureA, nullptr);
    ASSERT_NE(textureB, nullptr);

    SEmitterDef point = OneStillParticle(1), billboard = OneStillParticle(2), tessellated = OneStillParticle(2);
    point.Set<u32>(kGEmitBillboardLighting, 1);
    billboard.Set<u32>(kGEmitBillboardLighting, 1);
    tessellated.Set<u32>(kGEmitBillboardLighting, 1 | kGEmitBillboardTessellate)
        .Set<f32>(kGEmitTessellationFactor, 16.0f);
    const u64 square = AddSquareMesh();
    SEmitterDef mesh = OneStillParticle(3);
    mesh.Set<u32>(kGEmitMeshCount, 1).Set<u32>(kGEmitMeshIndices, 0);
    const struct
    {
        const char* name;
        SEmitterDef def;
        std::vector<u64> meshes;
        bool lowRes;
    } kinds[] = {{"fx/lit_point", point, {}, false},
                 {"fx/lit_billboard", billboard, {}, false},
                 {"fx/tessellated", tessellated, {}, false},
                 {"fx/mesh", mesh, {square}, false},
                 {"fx/volumetric", OneStillParticle(5), {}, true}};

    constexpr f32 kAmbient = 0.3f, kLight = 0.6f;
    m_canvas.GetRenderParams().ambient.colours[3] = kAmbient;
    CGLightingManager& lighting = GetCurrentSceneServices()->GetLightingManager();
    CGGPUParticleManager& particles = m_canvas.GetGpuParticleManager();
    const f32 mask = 128.0f / 255.0f;
    const struct
    {
        const char* what;
        bool textured;
        CVector3 added;
    } cases[] = {{"without textures", false, {kLight, kLight, kLight}},
                 {"filtered by texel (2, 2)", true,
                  {kLight * mask * 64.0f / 255.0f, kLight * mask, kLight * mask * 128.0f / 255.0f}}};
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        if (m_effect != nullptr)
        {
            EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
        }
        LoadEffect({kind.def}, kind.meshes, {}, kind.name);
        const auto centre = [&](bool volume, bool textured)
        {
            FrameCentreRed(3,
                           [&]
                           {
                               if (!volume)
                                   return;
                               SGVolumeDirLight light;
                               light.transform.m[0] = light.transform.m[5] = light.transform.m[10] = 0.2f;
                               light.transform.m[15] = 1.0f;
                               light.transform.m[12] = light.transform.m[13] = 0.25f;
                               light.extent[0] = light.extent[1] = light.extent[2] = 5.0f;
                               const u16 colour[4] = {FloatToHalf(kLight), FloatToHalf(kLight), FloatToHalf(kLight),
                                                      0};
                               const u16 toward[4] = {0, 0, FloatToHalf(-1.0f), 0};
                               std::memcpy(reinterpret_cast<u8*>(light.parameters) + 16, colour, sizeof colour);
                               std::memcpy(reinterpret_cast<u8*>(light.parameters) + 32, toward, sizeof toward);
                               light.textureA = textured ? textureA : nullptr;
                               light.textureB = textured ? textureB : nullptr;
                               lighting.AddVolumeDirLight(light);
                           });
            const std::vector<u8> pixels =
                DrawInto(64, [&] { particles.DrawForPass(m_canvas.GetRenderer(), 0, kind.lowRes); });
            const u64 at = (32 * 64 + 32) * 4;
            return pixels.size() >= at + 4 ? CVector3{static_cast<f32>(pixels[at]), static_cast<f32>(pixels[at + 1]),
                                                      static_cast<f32>(pixels[at + 2])}
                                           : CVector3{-1.0f, -1.0f, -1.0f};
        };
        const CVector3 base = centre(false, false);
        ASSERT_GT(base.x, 20.0f) << "the particle covers the centre";
        for (const auto& c : cases)
        {
            const CVector3 got = centre(true, c.textured);
            const f32 expected[3] = {base.x * (kAmbient + c.added.x) / kAmbient,
                                     base.y * (kAmbient + c.added.y) / kAmbient,
                                     base.z * (kAmbient + c.added.z) / kAmbient};
            EXPECT_NEAR(got.x, expected[0], 2.0f + 0.03f * expected[0]) << c.what;
            EXPECT_NEAR(got.y, expected[1], 2.0f + 0.03f * expected[1]) << c.what;
            EXPECT_NEAR(got.z, expected[2], 2.0f + 0.03f * expected[2]) << c.what;
        }
    }
    m_canvas.GetRenderParams().ambient.colours[3] = 1.0f;
    SafeRelease(&textureA);
    SafeRelease(&textureB);
}

// {width, height} of a frame of GPU effects: a fountain of point sprites thrown up and falling back under gravity
// and a slow column of billboards, after two seconds, over a dark background. The picture is written to the test's
// temporary folder for looking at; pixels where the effects are differ from the same frame without them.
class GlGpuParticleSceneTest : public GlGpuParticlesTest, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
};

TEST_P(GlGpuParticleSceneTest, EffectsOverTheFrame)
{
    if (!m_started)
        return;
    const u32 width = GetParam().first, height = GetParam().second;
    SEmitterDef fountain(400.0f, 1.8f);
    SetParticleScalar(fountain.bytes, 0, 0.25f, 0.25f, 0, 0, 0, kNoIndex);   // size
    SetParticleScalar(fountain.bytes, 24, 0.1f, 0.1f, 0, 0, 0, kNoIndex);
    SetParticleScalar(fountain.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex); // direction up
    SetParticleScalar(fountain.bytes, 648, 20.0f, 20.0f, 0, 0, 0, kNoIndex);    // cone, degrees
    SetParticleScalar(fountain.bytes, 696, 6.0f, 6.0f, 0, 0, 0, kNoIndex);      // speeds
    SetParticleScalar(fountain.bytes, 720, 8.0f, 8.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(fountain.bytes, 264 + 24, -9.8f, -9.8f, 0, 0, 0, kNoIndex); // gravity
    const f32 blue[4] = {0.4f, 0.7f, 1.0f, 1.0f};
    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    SetParticleColour(fountain.bytes, blue, white, 0, 0, 0, kNoIndex);
    SEmitterDef column(40.0f, 3.0f);
    column.Set<u32>(kGEmitType, 2); // billboards
    column.Set<f32>(kGEmitOffset, 3.0f);
    SetParticleScalar(column.bytes, 0, 0.8f, 0.8f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 24, 1.6f, 1.6f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 696, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 720, 1.5f, 1.5f, 0, 0, 0, kNoIndex);
    SetParticleScalar(column.bytes, 48, 0.5f, 0.5f, 0, 0, 0, kNoIndex); // extents
    SetParticleScalar(column.bytes, 96, 0.5f, 0.5f, 0, 0, 0, kNoIndex);
    const f32 orange[4] = {1.0f, 0.5f, 0.1f, 0.6f};
    SetParticleColour(column.bytes, orange, orange, 0, 0, 0, kNoIndex);
    LoadEffect({fountain, column});
    m_camera.position = {0.0f, 2.0f, -12.0f};
    for (u32 frame = 0; frame < 120; ++frame)
        Frame();
    ASSERT_GT(DrawCount(0), 500u);
    ASSERT_GT(m_manager.GetType(1).effects.size(), 0u);

    // Camera at (0, 2, -12) looking down +z, 60 degrees of vertical view.
    const f32 f = 1.0f / std::tan(0.5236f), aspect = static_cast<f32>(width) / static_cast<f32>(height);
    const f32 nearZ = 0.1f, farZ = 100.0f;
    CMatrix44 view{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2.0f, 12.0f, 1}};
    CMatrix44 projection{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, farZ / (farZ - nearZ), 1, 0, 0,
                          -nearZ * farZ / (farZ - nearZ), 0}};
    SGParticleDrawView drawView;
    CMatrix44::Multiply(&drawView.viewProjection, view, projection);

    CGRenderTexture target;
    ASSERT_EQ(target.Create(kEngineFormatR8G8B8A8Unorm, width, height, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
    const auto render = [&](bool effects) {
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(target.mainView);
        m_raw->ClearRenderTargetView(target.mainView, 0.05f, 0.06f, 0.1f, 1.0f);
        m_raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);
        if (effects)
            m_manager.DrawSprites(drawView, false);
        return ReadViewAndEndFrame(target.mainView);
    };
    const std::vector<u8> with = render(true);
    const std::vector<u8> without = render(false);
    ASSERT_EQ(with.size(), static_cast<u64>(width) * height * 4);
    ASSERT_EQ(without.size(), with.size());
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "gpu_particles_" + std::to_string(width) + "x" +
                                 std::to_string(height) + ".png",
                             width, height, with));
    // The fountain rises over its emitter at the centre of the frame; the billboards stand to its right.
    const auto differs = [&](f32 x, f32 y) {
        const u64 at = (static_cast<u64>(y * height) * width + static_cast<u64>(x * width)) * 4;
        return with[at] != without[at] || with[at + 1] != without[at + 1] || with[at + 2] != without[at + 2];
    };
    u64 changed = 0;
    for (u64 i = 0; i < with.size(); i += 4)
        changed += with[i] != without[i] || with[i + 1] != without[i + 1] || with[i + 2] != without[i + 2];
    EXPECT_GT(changed, static_cast<u64>(width) * height / 100) << "the effects cover some of the frame";
    EXPECT_LT(changed, static_cast<u64>(width) * height / 2);
    EXPECT_TRUE(differs(0.5f, 0.5f) || differs(0.5f, 0.45f)) << "the fountain's stem";
    EXPECT_FALSE(differs(0.02f, 0.02f)) << "a corner stays background";
}
INSTANTIATE_TEST_SUITE_P(Long, GlGpuParticleSceneTest, ::testing::Values(std::pair<u32, u32>{1280, 720}));

namespace
{
// A particle-light record: position, colour halves, range half.
void PutLight(std::vector<u32>& records, u32 index, const CVector3& at, const CVector3& colour, f32 range)
{
    u32* r = records.data() + 12 * index;
    std::memcpy(r, &at, 12);
    r[4] = FloatToHalf(colour.x) | static_cast<u32>(FloatToHalf(colour.y)) << 16;
    r[5] = FloatToHalf(colour.z);
    r[7] = FloatToHalf(range);
}
} // namespace

TEST_F(GlGpuParticlesTest, LitBillboardsTakeTheLightAtTheirCentre)
{
    if (!m_started)
        return;
    SEmitterDef def = OneStillParticle(2);
    def.Set<u32>(kGEmitBillboardLighting, 1);
    LoadEffect(def);
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    ASSERT_EQ(DrawCount(1), 1u);

    // A light half a unit to the side reaches the centre at (1 - 0.5 / 2)^2; one far away reaches nothing.
    std::vector<u32> records(24, 0);
    PutLight(records, 0, {0.5f, 0.0f, 0.0f}, {0.5f, 0.25f, 0.0f}, 2.0f);
    PutLight(records, 1, {40.0f, 0.0f, 0.0f}, {8.0f, 8.0f, 8.0f}, 1.0f);
    CGBuffer lights;
    lights.CreateStructuredBuffer(48, 2, 0, 0, 0, 0, 0, records.data(), "test particle lights");
    ASSERT_NE(lights.srv, nullptr);
    SGParticleLighting lighting;
    lighting.lights = lights.srv;
    lighting.count = 2;
    lighting.ambient = {0.25f, 0.25f, 0.25f};
    const f32 reach = (1.0f - 0.5f / 2.0f) * (1.0f - 0.5f / 2.0f);
    const f32 expected[3] = {0.25f + 0.5f * reach, 0.25f + 0.25f * reach, 0.25f};

    constexpr u32 kEdge = 64;
    const SGParticleDrawView view = FrontView();
    // Without lights a lit billboard gets ambient 1: the plain colour.
    const std::vector<u8> plain = DrawInto(kEdge, [&] { m_manager.DrawSprites(view, false); });
    const std::vector<u8> lit = DrawInto(kEdge, [&] { m_manager.DrawSprites(view, false, &lighting); });
    ASSERT_EQ(plain.size(), static_cast<u64>(kEdge) * kEdge * 4);
    ASSERT_EQ(lit.size(), plain.size());
    u32 checked = 0;
    for (u32 y = 28; y < 36; ++y)
        for (u32 x = 28; x < 36; ++x)
            for (u32 c = 0; c < 3; ++c)
            {
                const u64 at = (static_cast<u64>(y) * kEdge + x) * 4 + c;
                if (plain[at] < 24)
                    continue;
                ++checked;
                EXPECT_NEAR(lit[at], plain[at] * expected[c], 1.5f) << x << " " << y << " channel " << c;
            }
    EXPECT_GT(checked, 32u) << "the billboard's middle is bright enough to compare";
}

namespace
{
// A camera 2 behind the origin looking down +z that sees x and y from −4 to 4 on the plane z = 0: (x, y, z) lands at
// (x, y) / (2 (z + 2)) in clip space.
SGParticleDrawView WideView()
{
    SGParticleDrawView view;
    view.viewProjection = CMatrix44{{0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 1, 0, 0, 0, 2}};
    view.eye = {0.0f, 0.0f, -2.0f};
    return view;
}
} // namespace

// Four lit billboards of size 1 at x = −3, −1, 1 and 3, each with a light half a unit to its right that reaches one
// unit: asked to tessellate with factor 16, asked with factor 1, asked with factor 16 but only within 1 unit of the
// camera, and not asked.
TEST_F(GlGpuParticlesTest, TessellatedLitBillboardsTakeTheLightAtEachVertex)
{
    if (!m_started)
        return;
    const f32 places[4] = {-3.0f, -1.0f, 1.0f, 3.0f};
    const struct
    {
        u32 bits;
        f32 factor, limit;
    } asks[4] = {{1 | kGEmitBillboardTessellate, 16.0f, 0.0f},
                 {1 | kGEmitBillboardTessellate, 1.0f, 0.0f},
                 {1 | kGEmitBillboardTessellate, 16.0f, 1.0f},
                 {1, 16.0f, 0.0f}};
    std::vector<SEmitterDef> defs;
    std::vector<u32> records(48, 0);
    for (u32 k = 0; k < 4; ++k)
    {
        defs.push_back(OneStillParticle(2));
        defs.back().Set<f32>(kGEmitOffset, places[k]).Set<u32>(kGEmitBillboardLighting, asks[k].bits);
        defs.back().Set<f32>(kGEmitTessellationFactor, asks[k].factor);
        defs.back().Set<f32>(kGEmitTessellationDistance, asks[k].limit);
        PutLight(records, k, {places[k] + 0.5f, 0.0f, 0.0f}, {0.75f, 0.75f, 0.75f}, 1.0f);
    }
    LoadEffect(defs);
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    CGBuffer lights;
    lights.CreateStructuredBuffer(48, 4, 0, 0, 0, 0, 0, records.data(), "test particle lights");
    ASSERT_NE(lights.srv, nullptr);
    SGParticleLighting lighting;
    lighting.lights = lights.srv;
    lighting.count = 4;
    lighting.ambient = {0.25f, 0.25f, 0.25f};

    constexpr u32 kEdge = 128;
    const SGParticleDrawView view = WideView();
    // Without lights every lit billboard gets ambient 1: its plain colour.
    const std::vector<u8> plain = DrawInto(kEdge, [&] { m_manager.DrawSprites(view, false); });
    const std::vector<u8> lit = DrawInto(kEdge, [&] { m_manager.DrawSprites(view, false, &lighting); });
    ASSERT_EQ(plain.size(), static_cast<u64>(kEdge) * kEdge * 4);
    ASSERT_EQ(lit.size(), plain.size());
    // Billboard k's pixels lie round column 16 + 32 k; a pixel's place on the plane z = 0.
    const auto at = [&](u32 x, u32 y) { return (static_cast<u64>(y) * kEdge + x) * 4; };
    const auto world = [](u32 x, u32 y) {
        return CVector3{((static_cast<f32>(x) + 0.5f) / 64.0f - 1.0f) * 4.0f,
                        (1.0f - (static_cast<f32>(y) + 0.5f) / 64.0f) * 4.0f, 0.0f};
    };
    const auto light = [](const CVector3& p, f32 place) {
        const f32 reach = std::max(0.0f, 1.0f - Length(p - CVector3{place + 0.5f, 0.0f, 0.0f}));
        return 0.25f + 0.75f * reach * reach;
    };
    u32 checked = 0;
    for (u32 y = 58; y < 70; ++y)
        for (u32 dx = 0; dx < 14; ++dx)
        {
            const u32 x = 9 + dx;
            if (plain[at(x, y)] < 24)
                continue;
            ++checked;
            // Tessellated: the light of the pixel's own place.
            EXPECT_NEAR(lit[at(x, y)], plain[at(x, y)] * light(world(x, y), places[0]), 3.0f) << x << " " << y;
            // Factor 1, out of reach and not asked: the light of the centre, the same pixels as each other.
            for (u32 k = 1; k < 4; ++k)
                for (u32 c = 0; c < 4; ++c)
                    EXPECT_EQ(lit[at(x + 32 * k, y) + c], lit[at(x + 96, y) + c]) << "billboard " << k << " " << x;
            EXPECT_NEAR(lit[at(x + 96, y)], plain[at(x + 96, y)] * light({places[3], 0.0f, 0.0f}, places[3]), 1.5f);
        }
    EXPECT_GT(checked, 40u) << "the billboards' middles are bright enough to compare";
    const auto ratio = [&](u32 x) { return static_cast<f32>(lit[at(x, 64)]) / std::max<f32>(plain[at(x, 64)], 1.0f); };
    EXPECT_GT(ratio(18), ratio(14) + 0.15f) << "the side near the light is brighter";
}

// Four billboards of size 0.8 at x = −1.5, −0.5, 0.5 and 1.5 with a white-to-red gradient colour texture (red 4 × the
// texel column): one flowing to the right, one with the gradient shifted by 16 texels, one plain and one with a blue
// emissive texture.
TEST_F(GlGpuParticlesTest, FlowMapsMoveTheColourTextureAndEmissiveTexturesGlow)
{
    if (!m_started)
        return;
    constexpr u32 kTexels = 64;
    const u64 gradient = AddTexture("fx/gradient", kTexels, [](u32 x, u32) {
        return std::array<u8, 4>{static_cast<u8>(4 * x), 255, 64, 255};
    });
    const u64 shifted = AddTexture("fx/shifted", kTexels, [](u32 x, u32) {
        return std::array<u8, 4>{static_cast<u8>(4 * std::min(x + 16, kTexels - 1)), 255, 64, 255};
    });
    const u64 flow = AddTexture("fx/flow", kTexels, [](u32, u32) { return std::array<u8, 4>{255, 128, 128, 255}; });
    const u64 glow = AddTexture("fx/glow", kTexels, [](u32, u32) { return std::array<u8, 4>{0, 0, 128, 255}; });
    // Textures 1-4 follow the iris.
    const f32 places[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
    const u32 colours[4] = {1, 2, 1, 1};
    std::vector<SEmitterDef> defs;
    for (u32 k = 0; k < 4; ++k)
    {
        defs.push_back(OneStillParticle(2));
        SetParticleScalar(defs.back().bytes, 0, 0.8f, 0.8f, 0, 0, 0, kNoIndex);
        SetParticleScalar(defs.back().bytes, 24, 0.8f, 0.8f, 0, 0, 0, kNoIndex);
        defs.back().Set<f32>(kGEmitOffset, places[k]).Set<u32>(kGEmitCommonTexture, colours[k]);
    }
    // A phase of 0 (the particles are new) takes the second phase alone: half a cycle of strength 0.5 moves the
    // texture a quarter of its width, 16 texels.
    defs[0].Set<u32>(kGEmitBillboardTextures + 36, 3).Set<f32>(kGEmitFlowCycles, 1.0f).Set<f32>(kGEmitFlowStrength, 0.5f);
    defs[3].Set<u32>(kGEmitBillboardTextures, 4);
    LoadEffect(defs, {}, {gradient, shifted, flow, glow});
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    for (u32 k = 0; k < 4; ++k)
        ASSERT_EQ(DrawCount(1, k), 1u) << k;

    constexpr u32 kEdge = 128;
    const std::vector<u8> pixels = DrawInto(kEdge, [&] { m_manager.DrawSprites(FrontView(), false); });
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEdge) * kEdge * 4);
    // Billboard k's middle is at column 16 + 32 k; they are 25.6 pixels wide.
    const auto at = [&](u32 x, u32 y, u32 c) { return pixels[(static_cast<u64>(y) * kEdge + x) * 4 + c]; };
    u32 checked = 0;
    for (u32 y = 56; y < 72; ++y)
        for (u32 x = 6; x < 26; ++x)
        {
            if (at(x + 64, y, 1) < 24)
                continue;
            ++checked;
            for (u32 c = 0; c < 4; ++c)
                EXPECT_NEAR(at(x, y, c), at(x + 32, y, c), 2.0f) << "the flow moved the gradient " << x << " " << y;
            for (u32 c = 0; c < 2; ++c)
                EXPECT_NEAR(at(x + 96, y, c), at(x + 64, y, c), 1.0f) << "emissive leaves red and green " << x;
            EXPECT_GT(at(x + 96, y, 2), at(x + 64, y, 2)) << "emissive adds blue " << x << " " << y;
        }
    EXPECT_GT(checked, 100u);
    EXPECT_GT(at(16, 64, 0), at(80, 64, 0) + 20) << "the flow made the middle redder than the plain gradient";
    EXPECT_GT(at(112, 64, 2), at(80, 64, 2) + 40) << "the glow is strong in the middle";
}

TEST_F(GlGpuParticlesTest, RibbonsJoinTheirPointsOldestFirst)
{
    if (!m_started)
        return;
    // Points born at the origin every other frame rise at 1 unit a second: the oldest is the highest.
    LoadEffect(RisingRibbon());
    m_camera.position = {0.0f, 0.0f, -2.0f};
    u32 emitted = 0;
    for (u32 frame = 0; frame < 40; ++frame)
    {
        Frame();
        emitted += m_effect->GetEmitter(0).GetEmissionCount();
    }
    ASSERT_GT(emitted, 10u);
    const u32 segments = DrawCount(3);
    ASSERT_EQ(segments, emitted - 1) << "n points, n - 1 segments";

    const SGPUEmitter& e = m_effect->GetEmitter(0);
    const u32 base = LoadStored<u32>(m_manager.GetType(3).table.Constants(static_cast<u32>(e.simulationHandle)), 44);
    const SGPUParticleTypeGpu& g = m_manager.GetGpu()->types[3];
    const std::vector<u8> sprites = Read(g.sprites.buffer, 16384 * 36);
    const std::vector<u8> order = Read(g.ribbonOrder.buffer, 16384 * 4);
    ASSERT_FALSE(sprites.empty());
    ASSERT_FALSE(order.empty());
    std::vector<bool> seen(emitted, false);
    f32 previous = INFINITY;
    for (u32 i = 0; i < emitted; ++i)
    {
        u32 index = 0;
        std::memcpy(&index, order.data() + 4ull * (base + i), 4);
        ASSERT_LT(index, emitted) << i;
        ASSERT_FALSE(seen[index]) << "each point once";
        seen[index] = true;
        f32 y = 0.0f;
        std::memcpy(&y, sprites.data() + 36ull * (base + index) + 4, 4);
        EXPECT_LT(y, previous) << "point " << i << " is lower (younger) than the one before";
        previous = y;
    }

    // The ribbon stands up from the origin: the column above the middle is covered, the sides are not.
    constexpr u32 kEdge = 64;
    const std::vector<u8> pixels = DrawInto(kEdge, [&] { m_manager.DrawSprites(FrontView(), false); });
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEdge) * kEdge * 4);
    const auto at = [&](u32 x, u32 y) { return pixels[(static_cast<u64>(y) * kEdge + x) * 4 + 3]; };
    // Heights 0.1 and 0.4 of the ribbon (which reaches about 0.65) land at rows 32 − 16 h (row 0 at the top).
    EXPECT_GT(at(32, 30), 0u);
    EXPECT_GT(at(32, 25), 0u);
    EXPECT_EQ(at(20, 25), 0u);
    EXPECT_EQ(at(44, 25), 0u);
    EXPECT_EQ(at(32, 4), 0u) << "nothing above the oldest point";
    EXPECT_EQ(at(32, 40), 0u) << "nothing below the youngest";
}

TEST_F(GlGpuParticlesTest, VolumetricParticlesAreLitSoftSpheres)
{
    if (!m_started)
        return;
    LoadEffect(OneStillParticle(5));
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    ASSERT_EQ(DrawCount(4), 1u);
    SGParticleLighting lighting;
    lighting.ambient = {0.5f, 0.25f, 1.0f};

    constexpr u32 kEdge = 64;
    const SGParticleDrawView view = FrontView();
    const std::vector<u8> sprites = DrawInto(kEdge, [&] { m_manager.DrawSprites(view, false, &lighting); });
    ASSERT_EQ(sprites.size(), static_cast<u64>(kEdge) * kEdge * 4);
    EXPECT_TRUE(std::all_of(sprites.begin(), sprites.end(), [](u8 v) { return v == 0; }))
        << "the sprite draws leave volumetrics alone";
    const std::vector<u8> pixels = DrawInto(kEdge, [&] { m_manager.DrawVolumetric(view, &lighting); });
    ASSERT_EQ(pixels.size(), sprites.size());
    // The quad of half-size 0.5 at depth 2 spans clip ±0.25, pixels 24-40. Alpha blending over black: the light
    // times the density 1 − r² at the pixel's centre, r its distance from the middle in half-sizes.
    for (u32 y = 16; y < 48; y += 3)
        for (u32 x = 16; x < 48; ++x)
        {
            const f32 px = (static_cast<f32>(x) + 0.5f) / 32.0f - 1.0f, py = (static_cast<f32>(y) + 0.5f) / 32.0f - 1.0f;
            const f32 dx = px * 2.0f / 0.5f, dy = py * 2.0f / 0.5f;
            const f32 density = std::clamp(1.0f - dx * dx - dy * dy, 0.0f, 1.0f);
            const bool inside = std::fabs(dx) < 1.0f && std::fabs(dy) < 1.0f;
            const u64 at = (static_cast<u64>(y) * kEdge + x) * 4;
            EXPECT_NEAR(pixels[at], inside ? 255.0f * 0.5f * density : 0.0f, 2.0f) << x << " " << y;
            EXPECT_NEAR(pixels[at + 1], inside ? 255.0f * 0.25f * density : 0.0f, 2.0f) << x << " " << y;
            EXPECT_NEAR(pixels[at + 2], inside ? 255.0f * density : 0.0f, 2.0f) << x << " " << y;
        }

    // A hidden effect draws none.
    m_effect->visibility = 1;
    Frame();
    const std::vector<u8> hidden = DrawInto(kEdge, [&] { m_manager.DrawVolumetric(view, &lighting); });
    EXPECT_TRUE(std::all_of(hidden.begin(), hidden.end(), [](u8 v) { return v == 0; }));
}

TEST_F(GlGpuParticlesTest, MeshParticlesDrawTheirMeshAtEachParticle)
{
    if (!m_started)
        return;
    // A square of half-size 1 in the xy plane, drawn at three particles scattered along x at size 0.25.
    const u64 square = AddSquareMesh();
    SEmitterDef def = OneStillParticle(3);
    def.Set<f32>(kGEmitBurstCount, 3.0f).Set<u32>(kGEmitMeshCount, 1).Set<u32>(kGEmitMeshIndices, 0);
    SetParticleScalar(def.bytes, 0, 0.25f, 0.25f, 0, 0, 0, kNoIndex);
    SetParticleScalar(def.bytes, 24, 0.25f, 0.25f, 0, 0, 0, kNoIndex);
    SetParticleScalar(def.bytes, 48, 1.2f, 1.2f, 0, 0, 0, kNoIndex); // extents along x
    LoadEffect({def}, {square});
    ASSERT_EQ(m_effect->GetEmitter(0).particleType, 2u);
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    ASSERT_EQ(m_manager.GetMeshParticleList().size(), 1u);
    const std::vector<u8> args = Read(m_manager.GetGpu()->meshArgs, kGMaxMeshParticleEntries * 20);
    ASSERT_FALSE(args.empty());
    u32 words[5];
    std::memcpy(words, args.data(), sizeof words);
    EXPECT_EQ(words[0], 6u) << "the part's indices";
    ASSERT_EQ(words[1], 3u) << "once per particle";

    const SGPUEmitter& e = m_effect->GetEmitter(0);
    const u32 base = LoadStored<u32>(m_manager.GetType(2).table.Constants(static_cast<u32>(e.simulationHandle)), 44);
    const std::vector<u8> sprites = Read(m_manager.GetGpu()->types[2].sprites.buffer, 8192 * 36);
    f32 xs[3];
    for (u32 i = 0; i < 3; ++i)
    {
        f32 p[3];
        std::memcpy(p, sprites.data() + 36ull * (base + i), 12);
        xs[i] = p[0];
        ASSERT_EQ(p[1], 0.0f);
        ASSERT_EQ(p[2], 0.0f);
    }
    SGParticleLighting lighting;
    lighting.ambient = {0.5f, 1.0f, 0.25f};
    constexpr u32 kEdge = 64;
    const std::vector<u8> pixels = DrawInto(kEdge, [&] { m_manager.DrawMeshes(FrontView(), false, &lighting); });
    ASSERT_EQ(pixels.size(), static_cast<u64>(kEdge) * kEdge * 4);
    // Pixel (x, y) sees the plane z = 0 at world (2 × clip x, 2 × clip y), row 0 at the top; pixels within a
    // hundredth of a square's edge are left out.
    u32 covered = 0;
    for (u32 y = 0; y < kEdge; ++y)
        for (u32 x = 0; x < kEdge; ++x)
        {
            const f32 wx = 2.0f * ((static_cast<f32>(x) + 0.5f) / 32.0f - 1.0f);
            const f32 wy = 2.0f * (1.0f - (static_cast<f32>(y) + 0.5f) / 32.0f);
            bool inside = false, edge = false;
            for (f32 px : xs)
            {
                const f32 d = std::fmax(std::fabs(wx - px), std::fabs(wy));
                inside = inside || d < 0.25f;
                edge = edge || std::fabs(d - 0.25f) < 0.01f;
            }
            if (edge)
                continue;
            const u64 at = (static_cast<u64>(y) * kEdge + x) * 4;
            covered += inside ? 1 : 0;
            EXPECT_EQ(pixels[at], inside ? 128 : 0) << x << " " << y;
            EXPECT_EQ(pixels[at + 1], inside ? 255 : 0) << x << " " << y;
            EXPECT_EQ(pixels[at + 2], inside ? 64 : 0) << x << " " << y;
        }
    EXPECT_GT(covered, 40u);
}

TEST_F(GlGpuParticlesTest, AWarmUpStartsWithTheParticlesOfTheWarmUpTime)
{
    if (!m_started)
        return;
    // 60 particles a second rising at 1 unit a second, living 2 s; a warm-up of 1 s on the first hand-over.
    SEmitterDef def(60.0f, 2.0f);
    SetParticleScalar(def.bytes, 576 + 24, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(def.bytes, 696, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    SetParticleScalar(def.bytes, 720, 1.0f, 1.0f, 0, 0, 0, kNoIndex);
    LoadEffect(def);
    const CVector3 eye = m_camera.position;
    const auto frame = [&](bool warmUp) {
        m_manager.BeginFrame(kStep);
        m_effect->UpdateFrame(kStep, CTransformRTS{}, &eye, 1);
        if (warmUp)
            m_effect->RequestWarmUp(1.0f);
        m_effect->AttachToSimulation(&m_manager);
        m_manager.CollectFrameSystems();
        m_manager.Update(&m_camera, 1);
        m_manager.Driver(&m_camera, 1);
        return m_effect->GetEmitter(0).GetEmissionCount();
    };
    const u32 first = frame(true);
    EXPECT_EQ(m_effect->GetEmitter(0).warmUpCount, 0u) << "handed over once";
    ASSERT_EQ(DrawCount(), first + 60u);

    // Every sprite stands at the height its age gives (speed 1): warm-up ones (k + 1/2) / 60 s old.
    const SGPUEmitter& e = m_effect->GetEmitter(0);
    const u32 base = LoadStored<u32>(m_manager.GetType(0).table.Constants(static_cast<u32>(e.simulationHandle)), 44);
    std::vector<u8> sprites = Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes);
    std::vector<f32> ages;
    for (u32 i = 0; i < first + 60u; ++i)
    {
        f32 y = 0.0f, u = 0.0f;
        std::memcpy(&y, sprites.data() + 36ull * (base + i) + 4, 4);
        std::memcpy(&u, sprites.data() + 36ull * (base + i) + 24, 4);
        EXPECT_NEAR(y, u * 2.0f, 1e-4f) << i;
        ages.push_back(u * 2.0f);
    }
    std::sort(ages.begin(), ages.end());
    for (u32 k = 0; k < 60; ++k)
        EXPECT_NEAR(ages[first + k], (static_cast<f32>(k) + 0.5f) / 60.0f, 1e-5f) << k;

    // The next frame ages everyone and adds only its own births.
    const u32 second = frame(false);
    EXPECT_EQ(DrawCount(), first + 60u + second);
}

TEST_F(GlGpuParticlesTest, AWarmUpMovesItsParticlesUnderTheForceFields)
{
    if (!m_started)
        return;
    // Still particles living long; a push of 2 along +x reaches everything here. A warm-up of 0.5 s: each particle
    // has run our update under the push in steps of at most 1/60 s since its birth.
    SEmitterDef def(60.0f, 50.0f);
    LoadEffect(def);
    SGParticleForceField push;
    push.start = {-5.0f, 0.0f, 0.0f};
    push.end = {5.0f, 0.0f, 0.0f};
    push.radiusA = 30.0f;
    push.strength = 2.0f;
    m_manager.GetForceFields().push_back(push);
    const CVector3 eye = m_camera.position;
    m_manager.BeginFrame(kStep);
    m_effect->UpdateFrame(kStep, CTransformRTS{}, &eye, 1);
    m_effect->RequestWarmUp(0.5f);
    const u32 warm = m_effect->GetEmitter(0).warmUpCount;
    m_effect->AttachToSimulation(&m_manager);
    m_manager.CollectFrameSystems();
    m_manager.Update(&m_camera, 1);
    m_manager.Driver(&m_camera, 1);
    const u32 fresh = m_effect->GetEmitter(0).GetEmissionCount();
    ASSERT_EQ(warm, 30u);
    ASSERT_EQ(DrawCount(), fresh + warm);

    // Our update over an age: v' = v + 2t, x' = x + v't per step.
    const auto pushed = [](f32 age) {
        f32 x = 0.0f, v = 0.0f;
        for (f32 left = age; left > 0.0f;)
        {
            const f32 t = std::min(left, 1.0f / 60.0f);
            v += 2.0f * t;
            x += v * t;
            left -= t;
        }
        return x;
    };
    const SGPUEmitter& e = m_effect->GetEmitter(0);
    const u32 base = LoadStored<u32>(m_manager.GetType(0).table.Constants(static_cast<u32>(e.simulationHandle)), 44);
    const std::vector<u8> sprites = Read(m_manager.GetGpu()->types[0].sprites.buffer, kSpriteBufferBytes);
    f32 farthest = 0.0f;
    for (u32 i = 0; i < fresh + warm; ++i)
    {
        f32 x = 0.0f, u = 0.0f;
        std::memcpy(&x, sprites.data() + 36ull * (base + i), 4);
        std::memcpy(&u, sprites.data() + 36ull * (base + i) + 24, 4);
        const f32 age = u * 50.0f;
        EXPECT_NEAR(x, pushed(age), 2e-4f) << i << " of age " << age;
        farthest = std::max(farthest, x);
    }
    EXPECT_GT(farthest, 0.2f) << "the oldest have been pushed about a quarter of a unit";
}

// Every draw step skips an effect that is hidden (its systems' flag 0x400) or not shown in the viewport drawn
// (the shadow casters have no viewport), whatever its particle type; the same effect shown draws. An effect
// without casters leaves the cascade targets as they were.
TEST_F(GlGpuParticlesTest, HiddenOrUnseenEffectsAreSkippedByEveryDraw)
{
    if (!m_started)
        return;
    const u64 square = AddSquareMesh();
    SEmitterDef mesh = OneStillParticle(3);
    mesh.Set<u32>(kGEmitMeshCount, 1).Set<u32>(kGEmitMeshIndices, 0);
    SEmitterDef caster = OneStillParticle(1);
    caster.Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows).Set<f32>(kGEmitOffset + 8, 1.0f);
    SEmitterDef litBillboard = OneStillParticle(2);
    litBillboard.Set<u32>(kGEmitBillboardLighting, 1);
    SEmitterDef plain = OneStillParticle(1);
    plain.Set<f32>(kGEmitOffset + 8, 1.0f);

    enum class EDraw
    {
        Sprites,
        Meshes,
        Volumetric,
        Casters
    };
    const struct
    {
        const char* what;
        SEmitterDef def;
        u32 frames;
        EDraw draw;
        // Whether the shown effect covers pixels (an effect without casters draws none into the cascades).
        bool draws;
    } kinds[] = {{"point sprites", OneStillParticle(1), 1, EDraw::Sprites, true},
                 {"billboards", OneStillParticle(2), 1, EDraw::Sprites, true},
                 {"lit billboards", litBillboard, 1, EDraw::Sprites, true},
                 {"ribbons", RisingRibbon(), 20, EDraw::Sprites, true},
                 {"mesh particles", mesh, 1, EDraw::Meshes, true},
                 {"volumetric particles", OneStillParticle(5), 1, EDraw::Volumetric, true},
                 {"shadow casters", caster, 1, EDraw::Casters, true},
                 {"an effect without casters", plain, 1, EDraw::Casters, false}};
    m_camera.position = {0.0f, 0.0f, -2.0f};
    SGParticleLighting lighting;
    lighting.ambient = {1.0f, 1.0f, 1.0f};
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.what);
        if (m_effect != nullptr)
        {
            EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
        }
        LoadEffect({kind.def}, {square});
        // Pixels the draw covers after the frames, with the effect at that visibility and viewport mask.
        const auto covered = [&](u32 visibility, u32 viewportMask)
        {
            m_effect->visibility = visibility;
            m_effect->viewportMask = viewportMask;
            for (u32 f = 0; f < kind.frames; ++f)
                Frame();
            const SGParticleDrawView view = FrontView();
            const SGParticleRect rect = {0, 0, 64, 64};
            const std::vector<u8> pixels = DrawInto(64,
                                                    [&]
                                                    {
                                                        switch (kind.draw)
                                                        {
                                                        case EDraw::Sprites:
                                                            m_manager.DrawSprites(view, false, &lighting);
                                                            break;
                                                        case EDraw::Meshes:
                                                            m_manager.DrawMeshes(view, false, &lighting);
                                                            break;
                                                        case EDraw::Volumetric:
                                                            m_manager.DrawVolumetric(view, &lighting);
                                                            break;
                                                        case EDraw::Casters:
                                                            m_manager.RenderShadowCasters(&view, &rect, 1);
                                                            break;
                                                        }
                                                    });
            EXPECT_EQ(pixels.size(), 64u * 64u * 4u);
            return static_cast<u32>(std::count_if(pixels.begin(), pixels.end(), [](u8 v) { return v != 0; }));
        };
        if (kind.draws)
        {
            EXPECT_GT(covered(3, ~0u), 0u) << "shown";
        }
        else
        {
            EXPECT_EQ(covered(3, ~0u), 0u) << "no casters: the targets keep their clear";
        }
        EXPECT_EQ(covered(1, ~0u), 0u) << "hidden";
        EXPECT_EQ(covered(2, ~0u), 0u) << "hidden";
        if (kind.draw != EDraw::Casters)
        {
            EXPECT_EQ(covered(3, 2u), 0u) << "shown in viewport 1 only";
        }
        EXPECT_EQ(kind.draws, covered(3, 1u) != 0) << "shown again, in viewport 0";
    }
}

// The GPU binning of a cascade's casters lists exactly the sprites a CPU reference keeps: those whose sphere (radius
// |size| × √2 / 2) lies at most its radius outside each far and side plane of the cascade, point sprites and
// billboards in their own lists. 24 point sprites and 16 billboards scattered over a square 3 units either side of
// the middle, of which the cascade sees 2 either side. With the casters gone the step only clears the counts.
TEST_F(GlGpuParticlesTest, ShadowBinningListsTheSpritesACpuReferenceKeeps)
{
    if (!m_started)
        return;
    const auto scattered = [](u32 emitterType, f32 count, f32 size)
    {
        SEmitterDef def = OneStillParticle(emitterType);
        def.Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows).Set<f32>(kGEmitBurstCount, count);
        SetParticleScalar(def.bytes, 0, size, size, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 24, size, size, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 48, 3.0f, 3.0f, 0, 0, 0, kNoIndex); // extents along x and y
        SetParticleScalar(def.bytes, 72, 3.0f, 3.0f, 0, 0, 0, kNoIndex);
        return def;
    };
    LoadEffect({scattered(1, 24.0f, 0.5f), scattered(2, 16.0f, 0.8f)});
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    const SGParticleDrawView cascade = FrontView();
    m_raw->BeginFrame(nullptr, false);
    ASSERT_TRUE(m_manager.BinShadowCasters(cascade.viewProjection));
    const SGPUParticleGpu& gpu = *m_manager.GetGpu();
    const std::vector<u8> counts = Read(gpu.casterCounts.buffer, 8);
    const std::vector<u8> lists = Read(gpu.casterLists.buffer, 2 * kGCasterListCapacity * 4);
    ASSERT_EQ(counts.size(), 8u);
    ASSERT_EQ(lists.size(), 2u * kGCasterListCapacity * 4);

    CFrustum frustum;
    frustum.SetFromMatrix(cascade.viewProjection, false);
    CVector4 planes[6];
    frustum.ExportPlanes(planes);
    for (u32 list = 0; list < 2; ++list)
    {
        SCOPED_TRACE(list == 0 ? "point sprites" : "billboards");
        const SGPUEmitter& e = m_effect->GetEmitter(list);
        ASSERT_EQ(e.particleType, list);
        const u32 slot = static_cast<u32>(e.simulationHandle);
        const u32 base = LoadStored<u32>(m_manager.GetType(list).table.Constants(slot), 44);
        const u32 live = DrawCount(list, list);
        ASSERT_EQ(live, list == 0 ? 24u : 16u);
        const std::vector<u8> sprites = Read(gpu.types[list].sprites.buffer, m_manager.GetType(list).capacity * 36);
        ASSERT_FALSE(sprites.empty());
        std::vector<u32> expected;
        for (u32 i = base; i < base + live; ++i)
        {
            f32 p[4];
            std::memcpy(p, sprites.data() + 36ull * i, sizeof p);
            const f32 radius = std::fabs(p[3]) * 0.70710678f;
            bool inside = true;
            for (u32 k = 1; k < 6; ++k)
                inside = inside && CFrustum::Distance(planes[k], {p[0], p[1], p[2]}) >= -radius;
            if (inside)
                expected.push_back(i);
        }
        ASSERT_GT(expected.size(), 0u);
        ASSERT_LT(expected.size(), live) << "the cascade leaves some out";
        u32 count = 0;
        std::memcpy(&count, counts.data() + 4 * list, 4);
        ASSERT_EQ(count, expected.size());
        std::vector<u32> got(count);
        std::memcpy(got.data(), lists.data() + 4ull * list * kGCasterListCapacity, 4ull * count);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        const std::vector<u8> args = Read(gpu.casterArgs, 32);
        u32 draw[4];
        std::memcpy(draw, args.data() + 16 * list, sizeof draw);
        EXPECT_EQ(draw[0], 6u);
        EXPECT_EQ(draw[1], count) << "one quad per listed sprite";
        // The binning was dispatched from the system's arguments: groups of 64 over its live sprites.
        const std::vector<u8> binArgs = Read(gpu.types[list].binArgs, kGParticleTypeMaxSystems[list] * 12);
        ASSERT_GE(binArgs.size(), 12ull * (slot + 1));
        u32 groups[3];
        std::memcpy(groups, binArgs.data() + 12ull * slot, sizeof groups);
        EXPECT_EQ(groups[0], (live + 63) / 64);
        EXPECT_EQ(groups[1], 1u);
        EXPECT_EQ(groups[2], 1u);
    }

    // Hidden, the effect has no casters: the counts are cleared and nothing reaches the target.
    m_effect->visibility = 1;
    Frame();
    const SGParticleRect rect = {0, 0, 64, 64};
    const std::vector<u8> pixels = DrawInto(64, [&] { m_manager.RenderShadowCasters(&cascade, &rect, 1); });
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](u8 v) { return v == 0; }));
    const std::vector<u8> cleared = Read(gpu.casterCounts.buffer, 8);
    EXPECT_EQ(cleared, std::vector<u8>(8, 0));
}

// Each cascade first culls its caster emitters on the GPU by the sphere round the box of their particle bounds: an
// emitter whose sphere lies more than its radius outside a far or side plane is culled, and none of its sprites is
// listed or drawn even where they lie in the cascade. Every particle here sits at the origin, inside the cascade;
// the emitters' frames are then moved so that only their spheres decide. The GPU's word per caster matches the
// frustum's sphere test over the five planes.
TEST_F(GlGpuParticlesTest, TheCascadeCullDropsTheCastersWhoseSphereLiesOutsideIt)
{
    if (!m_started)
        return;
    const struct
    {
        const char* what;
        u32 emitterType;
        CVector3 position, boundsMin, boundsMax;
        bool kept;
    } cases[] = {
        {"inside", 1, {0, 0, 0}, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, true},
        {"beside it", 1, {10, 0, 0}, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, false},
        {"its centre beyond the right plane, its sphere across it", 1, {2.5f, 0, 0}, {-0.5f, -0.5f, -0.5f},
         {0.5f, 0.5f, 0.5f}, true},
        {"the corner of a cube round the emitter would reach in, the sphere does not", 1, {5, 0, 0}, {-1, -1, -1},
         {1, 1, 1}, false},
        {"the box off to one side of the emitter", 1, {0, 0, 0}, {6, -0.5f, -0.5f}, {7, 0.5f, 0.5f}, false},
        {"between the light and the near plane", 1, {0, 0, -1}, {-0.25f, -0.25f, -0.25f}, {0.25f, 0.25f, 0.25f},
         true},
        {"no bounds", 1, {10, 0, 0}, {0, 0, 0}, {0, 0, 0}, true},
        {"the only billboard caster, beside it", 2, {10, 0, 0}, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, false},
    };
    std::vector<SEmitterDef> defs;
    for (const auto& c : cases)
    {
        defs.push_back(OneStillParticle(c.emitterType));
        defs.back().Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows);
    }
    LoadEffect(defs);
    Frame();
    for (u32 i = 0; i < std::size(cases); ++i)
    {
        SGPUEmitter& e = m_effect->GetEmitter(i);
        ASSERT_EQ(DrawCount(e.particleType, i), 1u) << cases[i].what;
        e.frame.position = cases[i].position;
        e.frame.xAxis = {1, 0, 0};
        e.frame.zAxis = {0, 0, 1};
        e.frame.boundsMin = cases[i].boundsMin;
        e.frame.boundsMax = cases[i].boundsMax;
    }
    const SGParticleDrawView cascade = FrontView();
    std::vector<const SGPUEmitter*> casters;
    m_manager.GetShadowCasters(&casters);
    ASSERT_EQ(casters.size(), std::size(cases));
    m_raw->BeginFrame(nullptr, false);
    ASSERT_TRUE(m_manager.BinShadowCasters(cascade.viewProjection));
    const SGPUParticleGpu& gpu = *m_manager.GetGpu();
    const std::vector<u8> kept = Read(gpu.casterKept.buffer, kGMaxCasterEmitters * 4);
    ASSERT_EQ(kept.size(), kGMaxCasterEmitters * 4u);
    CFrustum frustum;
    frustum.SetFromMatrix(cascade.viewProjection, false);
    u32 keptSprites = 0;
    for (u32 i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const SGPUEmitter* e = &m_effect->GetEmitter(i);
        const size_t at = std::find(casters.begin(), casters.end(), e) - casters.begin();
        ASSERT_LT(at, casters.size());
        u32 word = 2;
        std::memcpy(&word, kept.data() + 4 * at, 4);
        EXPECT_EQ(word, cases[i].kept ? 1u : 0u);
        const CSphere sphere = CGGPUParticleManager::GetCasterSphere(*e);
        if (sphere.radius >= 0.0f)
        {
            // The near plane left out: the five far and side planes against the frustum's sphere test.
            CVector4 planes[6];
            frustum.ExportPlanes(planes);
            bool inside = true;
            for (u32 k = 1; k < 6; ++k)
                inside = inside && CFrustum::Distance(planes[k], sphere.centre) >= -sphere.radius;
            EXPECT_EQ(inside, cases[i].kept);
        }
        if (cases[i].kept)
            ++keptSprites;
    }
    const std::vector<u8> counts = Read(gpu.casterCounts.buffer, 8);
    const std::vector<u8> args = Read(gpu.casterArgs, 32);
    ASSERT_EQ(counts.size(), 8u);
    ASSERT_EQ(args.size(), 32u);
    u32 listed[2], draws[8];
    std::memcpy(listed, counts.data(), sizeof listed);
    std::memcpy(draws, args.data(), sizeof draws);
    EXPECT_EQ(listed[0], keptSprites) << "one sprite of each kept point-sprite caster";
    EXPECT_EQ(draws[1], keptSprites);
    EXPECT_EQ(listed[1], 0u) << "the culled billboard caster's sprite is not listed";
    EXPECT_EQ(draws[5], 0u) << "nor drawn";
}

// The binning step alone, for the casters that also mark shadow updates: of a caster of 5 still point sprites, a
// caster of 7 marked for updates and an emitter of 3 marked for updates that casts no shadow (all in the cascade),
// UpdateShadowCasters lists exactly the marked caster's 7, writes their draw arguments and draws nothing, where the
// full binning lists the 12 of both casters. Without a caster marked for updates it only clears the counts.
TEST_F(GlGpuParticlesTest, UpdatingShadowCastersBinsOnlyTheCastersMarkedForUpdates)
{
    if (!m_started)
        return;
    const auto still = [](u32 flags, f32 count)
    {
        SEmitterDef def = OneStillParticle(1);
        def.Set<u32>(kGEmitFlags, 1u | flags).Set<f32>(kGEmitBurstCount, count);
        SetParticleScalar(def.bytes, 0, 0.2f, 0.2f, 0, 0, 0, kNoIndex);
        SetParticleScalar(def.bytes, 24, 0.2f, 0.2f, 0, 0, 0, kNoIndex);
        return def;
    };
    LoadEffect({still(kGEmitCastsShadows, 5.0f), still(kGEmitCastsShadows | kGEmitUpdatesShadows, 7.0f),
                still(kGEmitUpdatesShadows, 3.0f)});
    m_camera.position = {0.0f, 0.0f, -2.0f};
    Frame();
    const SGParticleDrawView cascade = FrontView();
    const SGPUParticleGpu& gpu = *m_manager.GetGpu();
    // The point-sprite caster list, sorted, and the sprites of an emitter.
    const auto listed = [&]
    {
        const std::vector<u8> counts = Read(gpu.casterCounts.buffer, 8);
        // Whole buffers: a copy takes the whole resource.
        const std::vector<u8> lists = Read(gpu.casterLists.buffer, 2 * kGCasterListCapacity * 4);
        u32 count = 0;
        if (counts.size() == 8)
            std::memcpy(&count, counts.data(), 4);
        std::vector<u32> got(std::min(count, kGCasterListCapacity));
        if (!got.empty() && lists.size() == 2 * kGCasterListCapacity * 4)
            std::memcpy(got.data(), lists.data(), 4ull * got.size());
        std::sort(got.begin(), got.end());
        return got;
    };
    const auto spritesOf = [&](u32 emitter)
    {
        const u32 slot = static_cast<u32>(m_effect->GetEmitter(emitter).simulationHandle);
        const u32 base = LoadStored<u32>(m_manager.GetType(0).table.Constants(slot), 44);
        std::vector<u32> out(DrawCount(0, emitter));
        for (u32 i = 0; i < out.size(); ++i)
            out[i] = base + i;
        return out;
    };
    ASSERT_EQ(spritesOf(0).size(), 5u);
    ASSERT_EQ(spritesOf(1).size(), 7u);
    std::vector<u32> both = spritesOf(0);
    const std::vector<u32> marked = spritesOf(1);
    both.insert(both.end(), marked.begin(), marked.end());
    std::sort(both.begin(), both.end());

    m_raw->BeginFrame(nullptr, false);
    ASSERT_TRUE(m_manager.BinShadowCasters(cascade.viewProjection));
    EXPECT_EQ(listed(), both);
    bool binned = false;
    const std::vector<u8> pixels =
        DrawInto(64, [&] { binned = m_manager.UpdateShadowCasters(cascade.viewProjection); });
    EXPECT_TRUE(binned);
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](u8 v) { return v == 0; })) << "nothing is drawn";
    EXPECT_EQ(listed(), marked);
    const std::vector<u8> args = Read(gpu.casterArgs, 32);
    ASSERT_EQ(args.size(), 32u);
    u32 draw[4];
    std::memcpy(draw, args.data(), sizeof draw);
    EXPECT_EQ(draw[0], 6u);
    EXPECT_EQ(draw[1], 7u) << "one quad per listed sprite";

    // No caster marked for updates: the counts the full binning left are cleared and nothing is listed.
    EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
    LoadEffect({still(kGEmitCastsShadows, 5.0f)}, {}, {}, "fx/gpu_unmarked");
    Frame();
    m_raw->BeginFrame(nullptr, false);
    ASSERT_TRUE(m_manager.BinShadowCasters(cascade.viewProjection));
    ASSERT_EQ(listed().size(), 5u);
    EXPECT_FALSE(m_manager.UpdateShadowCasters(cascade.viewProjection));
    EXPECT_EQ(Read(gpu.casterCounts.buffer, 8), std::vector<u8>(8, 0));
}

TEST_F(GlGpuParticlesTest, ShadowCastersWriteTheirDepthIntoEachCascade)
{
    if (!m_started)
        return;
    // A casting particle of size 1 one unit ahead of the origin and one that casts none at x = 1.2.
    SEmitterDef caster = OneStillParticle(0);
    caster.Set<u32>(kGEmitFlags, 1u | kGEmitCastsShadows).Set<f32>(kGEmitOffset + 8, 1.0f);
    SEmitterDef plain = OneStillParticle(0);
    plain.Set<f32>(kGEmitOffset, 1.2f);
    LoadEffect({caster, plain});
    Frame();
    std::vector<const SGPUEmitter*> casters;
    m_manager.GetShadowCasters(&casters);
    ASSERT_EQ(casters.size(), 1u);
    EXPECT_EQ(casters[0], &m_effect->GetEmitter(0));

    // Two cascades side by side in one 128 × 64 target: the second sees the scene from twice as far.
    constexpr u32 kWidth = 128, kHeight = 64;
    CGRenderTexture target;
    ASSERT_EQ(target.Create(kEngineFormatR32Float, kWidth, kHeight, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
    SGParticleDrawView cascades[2] = {FrontView(), FrontView()};
    cascades[1].viewProjection = CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1, 0, 0, 0, 5}};
    const SGParticleRect rects[2] = {{0, 0, 64, 64}, {64, 0, 64, 64}};
    const auto render = [&](bool hidden) {
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(target.mainView);
        m_raw->ClearRenderTargetView(target.mainView, 1.0f, 1.0f, 1.0f, 1.0f);
        if (hidden)
        {
            m_effect->visibility = 1;
            Frame();
        }
        m_manager.RenderShadowCasters(cascades, rects, 2);
        return ReadViewFloatsAndEndFrame(target.mainView);
    };
    const std::vector<f32> depths = render(false);
    ASSERT_GE(depths.size(), static_cast<u64>(kWidth) * kHeight);
    const u64 channels = depths.size() / (static_cast<u64>(kWidth) * kHeight);
    const auto at = [&](u32 x, u32 y) { return depths[(static_cast<u64>(y) * kWidth + x) * channels]; };
    // z = 1: depth 0.5 / (1 + 2) in the first cascade, 0.5 / (1 + 5) in the second; the caster's quad spans a sixth
    // of the first view (an eighth of the second) around the middle, its mask cut at half its radius.
    EXPECT_NEAR(at(32, 32), 0.5f / 3.0f, 1e-5f);
    EXPECT_NEAR(at(96, 32), 0.5f / 6.0f, 1e-5f);
    EXPECT_EQ(at(32 + 9, 32), 1.0f) << "outside the mask's half";
    EXPECT_EQ(at(2, 2), 1.0f);
    EXPECT_EQ(at(51, 32), 1.0f) << "the non-caster at x = 1.2 leaves no shadow";
    EXPECT_EQ(at(104, 32), 1.0f);
    const std::vector<f32> none = render(true);
    ASSERT_EQ(none.size(), depths.size());
    EXPECT_EQ(none[(32ull * kWidth + 32) * channels], 1.0f) << "a hidden effect casts nothing";
}
} // namespace NZyrEngine
