// A CPU particle-system instance drawn on the offscreen OpenGL device with the engine's "proceduralparticle"
// material: its one camera-facing particle covers the rectangle its generated vertices project to, in its colour.
#include "gl_engine_assets_fixture.h"

#include "gs/engine_formats.h"
#include "gs/particle_system_instance.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "particle_def_writer.h"

#include <algorithm>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kInstanceEdge = 64;
constexpr f32 kInstanceNear = 0.1f;
constexpr f32 kInstanceFar = 10.0f;

CMatrix44 Placed(f32 x, f32 y, f32 z)
{
    CMatrix44 m{};
    for (u32 i = 0; i < 4; ++i)
        m.m[i * 5] = 1.0f;
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

using GlParticleInstanceTest = CGlEngineAssetsTest;

TEST_F(GlParticleInstanceTest, TheParticleCoversItsProjectedRectangleInItsColour)
{
    if (!m_started)
        return;
    CCyclePool pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    SetGlobalCyclePool(&pool);
    // One particle burst at the emitter, still, of size 0.5, opaque magenta (red and blue full, green none: the
    // system's colour bytes run red first while the material's shader reads the word as 0xAARRGGBB, so only a
    // colour with red = blue reads the same both ways).
    CParticleDefWriter def;
    def.Flags(1ull << 9).F32(1068, 1.0f).U32(1324, 1).Range(1028, 100.0f, 100.0f).Range(1116, 0.5f, 0.5f);
    def.Range(1132, 0.0f, 0.0f);
    def.U64(1000, AssetSym("proceduralparticle").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/red"), def.bytes);

    {
        CGParticleSystemInstance instance;
        ASSERT_EQ(instance.Load(AssetSym("fx/red"), true), kOk);
        ASSERT_EQ(instance.Activate(), kOk);
        SParticleUpdateSync sync;
        sync.Create(nullptr);
        instance.Update(sync, 0.05f, Placed(0.0f, 0.0f, 0.0f));
        ASSERT_EQ(instance.GetSystem().GetParticleCount(), 1u);

        CGRenderTexture target;
        ASSERT_EQ(target.Create(kEngineFormatR8G8B8A8Unorm, kInstanceEdge, kInstanceEdge, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
        CGProceduralVertexRing ring;
        ASSERT_NE(ring.Create(kFrameVertexRingBytes), nullptr);
        CGProceduralParticleRenderer renderer;
        ASSERT_EQ(renderer.CreateResources(nullptr), kOk);
        ring.BeginFrame();
        renderer.BeginFrame(&ring);
        // Camera at the origin looking down +z; the system placed 2 units ahead, a little up and right.
        SGParticleView view{};
        view.cameraToWorld = view.view = Placed(0.0f, 0.0f, 0.0f);
        CMatrix44 projection{};
        projection.m[0] = projection.m[5] = 1.0f;
        projection.m[10] = kInstanceFar / (kInstanceFar - kInstanceNear);
        projection.m[11] = 1.0f;
        projection.m[14] = -kInstanceNear * kInstanceFar / (kInstanceFar - kInstanceNear);
        CGDrawCollector queue;
        ASSERT_TRUE(instance.PrepareDraw(renderer, queue, Placed(0.3f, 0.2f, 2.0f), view, projection));
        renderer.Finish();
        ASSERT_EQ(queue.entries.Count(), 1u);

        // The rectangle the CPU vertices (in the system's space) project to once placed, in normalised device
        // coordinates.
        const SGParticleDrawJob& job = renderer.GetJob(0);
        ASSERT_EQ(job.vertexCount, 16u);
        const f32 placed[3] = {0.3f, 0.2f, 2.0f};
        f32 lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
        for (u32 i = 0; i < job.vertexCount; ++i)
        {
            const SGProceduralVertex& v = job.cpuVertices[i];
            const f32 z = v.position[2] + placed[2];
            for (u32 a = 0; a < 2; ++a)
            {
                lo[a] = std::min(lo[a], (v.position[a] + placed[a]) / z);
                hi[a] = std::max(hi[a], (v.position[a] + placed[a]) / z);
            }
        }
        EXPECT_GT(hi[0] - lo[0], 0.2f) << "a particle of some size";

        ring.Upload();
        CGRawInterface* raw = GetDefaultRawInterface();
        raw->BeginFrame(nullptr, false);
        raw->SetRenderTarget(target.mainView);
        raw->ClearRenderTargetView(target.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
        raw->SetViewport(0, 0, kInstanceEdge, kInstanceEdge, 0.0f, 1.0f);
        raw->SetRasterizerState(2, 0);
        static_cast<CGDrawBinding*>(queue.entries[0].item)->Apply(raw, 0, 0);
        IGsResource* resource = nullptr;
        target.mainView->GetResource(&resource);
        std::vector<u8> pixels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
        SafeRelease(&resource);
        raw->BeginFrame(nullptr, false);
        ASSERT_EQ(pixels.size(), static_cast<u64>(kInstanceEdge) * kInstanceEdge * 4);

        // Pixels a pixel or more inside are magenta, a pixel or more outside black; the rim is not judged.
        const f32 pixel = 2.0f / kInstanceEdge;
        u64 inside = 0, wrong = 0;
        std::string first;
        for (u32 row = 0; row < kInstanceEdge; ++row)
            for (u32 x = 0; x < kInstanceEdge; ++x)
            {
                const f32 cx = (2.0f * x + 1.0f) / kInstanceEdge - 1.0f;
                const f32 cy = 1.0f - (2.0f * row + 1.0f) / kInstanceEdge;
                const f32 d = std::max(std::max(lo[0] - cx, cx - hi[0]), std::max(lo[1] - cy, cy - hi[1]));
                if (d > -pixel && d < pixel)
                    continue;
                const u8* p = &pixels[(static_cast<u64>(row) * kInstanceEdge + x) * 4];
                const bool magenta = p[0] == 255 && p[1] == 0 && p[2] == 255;
                const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
                inside += d < 0.0f ? 1 : 0;
                if ((d < 0.0f ? !magenta : !black) && wrong++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(row) + ") = " + std::to_string(p[0]) +
                            " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
            }
        EXPECT_GT(inside, 20u);
        EXPECT_EQ(wrong, 0u) << "first wrong pixel " << first;

        EXPECT_EQ(renderer.ReleaseResources(), kOk);
        ring.Release();
        target.Release();
        sync.Release();
        EXPECT_EQ(instance.Deactivate(), kOk);
        EXPECT_EQ(instance.Unload(), kOk);
    }
    SetGlobalCyclePool(nullptr);
}
} // namespace
} // namespace NZyrEngine
