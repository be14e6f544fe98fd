// The procedural particle renderer's grids drawn on the offscreen OpenGL device with the engine's own
// "proceduralparticle" material: each particle covers its CPU-projected rectangle in its colour, and where two
// overlap the nearer one shows, whatever order the system holds them in.
#include "gl_engine_assets_fixture.h"

#include "gs/draw_binding.h"
#include "gs/engine_formats.h"
#include "gs/material.h"
#include "gs/procedural_particle_renderer.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kParticleEdge = 64;
constexpr f32 kNear = 0.1f;
constexpr f32 kFar = 10.0f;

// A camera-facing particle: camera-space centre, half-size and colour as the particle state stores it (bytes red,
// green, blue, alpha: 0xAABBGGRR read as a little-endian word).
struct SParticle
{
    f32 x, y, z, size;
    u32 colour;
};

// Particles of fixed state pairs (previous = current) whose draws use the engine's particle material with a
// projection block of their own.
class CParticleSource : public IGParticleDrawSource
{
public:
    CParticleSource(const std::vector<SParticle>& particles, CGMaterial* material, const CGBuffer* projection)
        : m_states(particles.size() * 2 * kParticleStateWords, 0.0f), m_material(material), m_projection(projection)
    {
        for (u64 i = 0; i < particles.size(); ++i)
            for (u32 k = 0; k < 2; ++k)
            {
                f32* s = &m_states[(i * 2 + k) * kParticleStateWords];
                s[NParticleState::kPosition] = particles[i].x;
                s[NParticleState::kPosition + 1] = particles[i].y;
                s[NParticleState::kPosition + 2] = particles[i].z;
                std::memcpy(&s[NParticleState::kColour], &particles[i].colour, 4);
                s[NParticleState::kSize] = particles[i].size;
                s[NParticleState::kRectMax] = s[NParticleState::kRectMax + 1] = s[NParticleState::kRectScale] = 1.0f;
                s[NParticleState::kRotation + 3] = 1.0f;
            }
    }
    const f32* GetParticleStates(u64* stateCount) const override
    {
        *stateCount = m_states.size() / kParticleStateWords;
        return m_states.data();
    }
    const SGParticleEmitterLook& GetEmitterLook() const override { return m_look; }
    bool IsWorldSpace() const override { return true; }
    void QueueParticleDraw(CGDrawCollector& collector, const SGParticleDrawJob& job) override
    {
        CGDrawPacket packet;
        packet.inputs[0] = job.vertexInput;
        packet.indexBuffer = job.indexBuffer;
        packet.indexCount = job.indexCount;
        packet.material = m_material;
        packet.shaderSet = m_material->FindPermutation(8);
        packet.materialBlend = 1;
        auto binding = std::make_unique<CGDrawBinding>();
        prepared = packet.shaderSet != nullptr && binding->Prepare(packet) == kOk &&
                   binding->AddSharedConstantBuffer(m_projection, kStageBitVertex);
        collector.Add(8, binding.get(), 1, 0, 0xFFFFFFFFu);
        bindings.push_back(std::move(binding));
    }

    std::vector<std::unique_ptr<CGDrawBinding>> bindings;
    bool prepared = false;

private:
    std::vector<f32> m_states;
    SGParticleEmitterLook m_look;
    CGMaterial* m_material;
    const CGBuffer* m_projection;
};

class GlProceduralParticlesTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        if (!m_started)
            return;
        m_raw = GetDefaultRawInterface();
        ASSERT_EQ(m_material.LoadAndActivate(AssetSym("proceduralparticle")), kOk);
        // A perspective projection (row vectors) looking down +z: clip (x, y, z·f/(f−n) − n·f/(f−n), z).
        f32 projection[16] = {};
        projection[0] = projection[5] = 1.0f;
        projection[10] = kFar / (kFar - kNear);
        projection[11] = 1.0f;
        projection[14] = -kNear * kFar / (kFar - kNear);
        m_projection.CreateConstantBuffer(sizeof projection, 0, 0, 3, projection, "test particle projection");
        ASSERT_NE(m_projection.buffer, nullptr);
        ASSERT_EQ(m_target.Create(kEngineFormatR8G8B8A8Unorm, kParticleEdge, kParticleEdge, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
        ASSERT_NE(m_ring.Create(kFrameVertexRingBytes), nullptr);
        ASSERT_EQ(m_renderer.CreateResources(nullptr), kOk);
    }
    void TearDown() override
    {
        if (m_started)
        {
            EXPECT_EQ(m_renderer.ReleaseResources(), kOk);
            m_ring.Release();
            m_projection.Release();
            m_target.Release();
            EXPECT_EQ(m_material.DeactivateAndUnload(), kOk);
        }
        CGlEngineAssetsTest::TearDown();
    }

    // Generates, draws the source's particles over black and reads the target (rows top first, RGBA8).
    std::vector<u8> Draw(CParticleSource& source)
    {
        m_ring.BeginFrame();
        m_renderer.BeginFrame(&m_ring);
        CGDrawCollector queue;
        SGParticleView view{};
        for (u32 i = 0; i < 4; ++i)
            view.cameraToWorld.m[i * 5] = view.view.m[i * 5] = 1.0f;
        EXPECT_TRUE(m_renderer.Submit(queue, source, IdentityMatrix44(), view));
        m_renderer.Finish();
        EXPECT_TRUE(source.prepared);
        EXPECT_EQ(queue.entries.Count(), 1u);
        m_ring.Upload();
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(m_target.mainView);
        m_raw->ClearRenderTargetView(m_target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
        m_raw->SetViewport(0, 0, kParticleEdge, kParticleEdge, 0.0f, 1.0f);
        // Particles are seen from either side: no culling.
        m_raw->SetRasterizerState(2, 0);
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

    CGRawInterface* m_raw = nullptr;
    CGMaterial m_material;
    CGBuffer m_projection;
    CGRenderTexture m_target;
    CGProceduralVertexRing m_ring;
    CGProceduralParticleRenderer m_renderer;
};

// 1 when the pixel centre lies inside the particle's projected square by more than a pixel, 0 when outside by
// more than a pixel, −1 on its rim.
int Covers(const SParticle& p, u32 x, u32 row)
{
    const f32 cx = (2.0f * x + 1.0f) / kParticleEdge - 1.0f;
    const f32 cy = 1.0f - (2.0f * row + 1.0f) / kParticleEdge;
    const f32 dx = std::fabs(cx - p.x / p.z) - p.size / p.z;
    const f32 dy = std::fabs(cy - p.y / p.z) - p.size / p.z;
    const f32 d = dx > dy ? dx : dy;
    const f32 pixel = 2.0f / kParticleEdge;
    return d < -pixel ? 1 : d > pixel ? 0 : -1;
}

TEST_F(GlProceduralParticlesTest, ParticlesCoverTheirProjectedSquaresAndTheNearerOneShows)
{
    // The near green particle first in the system's order, so only the far-to-near sort draws it last.
    const std::vector<SParticle> particles = {{0.05f, 0.05f, 1.0f, 0.1f, 0xFF00FF00u},
                                              {-0.2f, 0.0f, 2.0f, 0.4f, 0xFF0000FFu},
                                              {0.9f, -0.9f, 3.0f, 0.3f, 0xFFFF0000u}};
    CParticleSource source(particles, &m_material, &m_projection);
    const std::vector<u8> pixels = Draw(source);
    ASSERT_EQ(pixels.size(), static_cast<u64>(kParticleEdge) * kParticleEdge * 4);
    const u8 colours[3][3] = {{0, 255, 0}, {255, 0, 0}, {0, 0, 255}};
    u64 wrong = 0, judged = 0;
    std::string first;
    for (u32 row = 0; row < kParticleEdge; ++row)
        for (u32 x = 0; x < kParticleEdge; ++x)
        {
            // The nearest particle covering the pixel decides; a rim anywhere leaves it unjudged.
            int expected = -1;
            bool rim = false;
            for (int i = 2; i >= 0; --i)
            {
                const int covers = Covers(particles[i], x, row);
                rim = rim || covers < 0;
                if (covers == 1)
                    expected = i;
            }
            if (rim && expected != 0)
                continue;
            ++judged;
            const u8* p = &pixels[(static_cast<u64>(row) * kParticleEdge + x) * 4];
            const u8 black[3] = {0, 0, 0};
            const u8* want = expected >= 0 ? colours[expected] : black;
            if (std::memcmp(p, want, 3) != 0 && wrong++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(row) + ") = " + std::to_string(p[0]) + " " +
                        std::to_string(p[1]) + " " + std::to_string(p[2]);
        }
    EXPECT_GT(judged, kParticleEdge * kParticleEdge / 2);
    // The picture as letters (R, G, B, '.') for the failure message.
    std::string picture;
    for (u32 row = 0; row < kParticleEdge; ++row)
    {
        for (u32 x = 0; x < kParticleEdge; ++x)
        {
            const u8* p = &pixels[(static_cast<u64>(row) * kParticleEdge + x) * 4];
            picture += p[0] != 0 ? 'R' : p[1] != 0 ? 'G' : p[2] != 0 ? 'B' : '.';
        }
        picture += '\n';
    }
    EXPECT_EQ(wrong, 0u) << "first wrong pixel " << first << "\n" << picture;
}
} // namespace
} // namespace NZyrEngine
