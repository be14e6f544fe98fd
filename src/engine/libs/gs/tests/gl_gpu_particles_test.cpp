// The GPU particle manager on the offscreen OpenGL device: effects written by our writer emit, age and die on
// the GPU; the tests read the GPU's buffers back to compare them with what the CPU expects.
#include "gl_engine_assets_fixture.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_gpu.h"
#include "gs/gpu_particle_manager.h"
#include "gs/engine_formats.h"
#include "gs/render_target.h"
#include "gs/tests/gpu_emitter_def.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <cmath>
#include <cstring>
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
        EXPECT_EQ(m_manager.GetLoadedShaderCount(), 61u);
    }
    void TearDown() override
    {
        if (m_started)
        {
            if (m_effect != nullptr)
                EXPECT_EQ(m_effect->DeactivateAndUnload(), kOk);
            m_effect.reset();
            m_manager.ReleaseResources();
        }
        CGlEngineAssetsTest::TearDown();
    }
    // An effect of one emitter over the engine's iris texture, loaded and activated.
    void LoadEffect(SEmitterDef def)
    {
        def.Set<u32>(kGEmitCommonTexture, 0);
        SGfxParticleEffect effect;
        effect.emitters.push_back(def.bytes);
        effect.textures.push_back(AssetSym("iris_irradiance").Value());
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym("fx/gpu"), WriteParticleEffect(effect));
        m_effect = std::make_unique<CGGPUParticleEffectInstance>();
        ASSERT_EQ(m_effect->LoadAndActivate(AssetSym("fx/gpu")), kOk);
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
    u32 DrawCount(u32 type = 0)
    {
        const SGPUEmitter& e = m_effect->GetEmitter(0);
        const u32 slot = static_cast<u32>(e.simulationHandle);
        const std::vector<u8> args = Read(m_manager.GetGpu()->types[type].drawArgs, 1024 * 16);
        u32 count = 0;
        std::memcpy(&count, args.data() + 16 * slot + 4, 4);
        return count;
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
    IGsResource* resource = nullptr;
    target.mainView->GetResource(&resource);
    std::vector<u8> pixels;
    EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
    SafeRelease(&resource);
    m_raw->BeginFrame(nullptr, false);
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
    target.mainView->GetResource(&resource);
    EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
    SafeRelease(&resource);
    m_raw->BeginFrame(nullptr, false);
    EXPECT_EQ(at(32, 32), 0u);
}
} // namespace NZyrEngine
