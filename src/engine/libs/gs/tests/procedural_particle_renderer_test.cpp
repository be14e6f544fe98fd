// The procedural particle renderer on the null device over particle sources of fixed state pairs: job sizes, the
// nearest particles that fit one draw, the job and block limits, refused ring allocations, and generation inline
// or on task-kernel workers.
#include "gs/procedural_particle_renderer.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_work_records.h"
#include "gs/tests/gs_test_support.h"
#include "os/task_kernel.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// n particles on the z axis at distances first, first + 1, ... (previous state = current state).
class CLineOfParticles : public IGParticleDrawSource
{
public:
    // Each particle takes two consecutive states, so n particles need n * 2 states. With n = 0 the
    // array is empty and the reported state count is 0, which Submit answers with false.
    CLineOfParticles(u32 n, f32 first = 1.0f) : m_states(n * 2 * kParticleStateWords, 0.0f)
    {
        for (u32 i = 0; i < n; ++i)
            for (u32 k = 0; k < 2; ++k)
            {
                // Pairs are interleaved: the second state of particle 3 is state 3 * 2 + 1 = 7 and
                // starts at word 7 * kParticleStateWords.
                f32* s = &m_states[(i * 2 + k) * kParticleStateWords];
                s[NParticleState::kPosition + 2] = first + static_cast<f32>(i);
                const u32 colour = i;
                // The colour is a raw 32-bit pattern inside a float array. Assigning the number as
                // a float would convert it and change its bits, and GridColours could no longer
                // read the particle number back.
                std::memcpy(&s[NParticleState::kColour], &colour, 4);
                s[NParticleState::kSize] = 0.25f;
                s[NParticleState::kRectMax] = s[NParticleState::kRectMax + 1] = s[NParticleState::kRectScale] = 1.0f;
                // The other three components stay 0 from the fill, giving (0, 0, 0, 1), the
                // identity when read as a quaternion.
                s[NParticleState::kRotation + 3] = 1.0f;
            }
    }
    const f32* GetParticleStates(u64* stateCount) const override
    {
        *stateCount = m_states.size() / kParticleStateWords;
        // The count given out is in states, not particles: 2,500 particles report 5,000.
        return m_states.data();
    }
    const SGParticleEmitterLook& GetEmitterLook() const override { return m_look; }
    bool IsWorldSpace() const override { return true; }
    void QueueParticleDraw(CGDrawCollector& collector, const SGParticleDrawJob& job) override
    {
        // The job is kept by address and not copied, so tests read it before they release the
        // renderer's resources.
        draws.push_back(&job);
        collector.Add(8, this, 1, 0, 0xFFFFFFFFu);
    }

    std::vector<const SGParticleDrawJob*> draws;

private:
    std::vector<f32> m_states;
    SGParticleEmitterLook m_look;
};

SGParticleView Identity()
{
    SGParticleView v{};
    // Index i * 5 walks the diagonal of a 4 × 4 matrix: 0, 5, 10 and 15. With both matrices at
    // identity the camera sits at the origin, and a particle's z is its distance.
    for (u32 i = 0; i < 4; ++i)
        v.cameraToWorld.m[i * 5] = v.view.m[i * 5] = 1.0f;
    return v;
}

class ParticleRendererTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        ASSERT_NE(m_ring.Create(kFrameVertexRingBytes), nullptr);
        // The ring refuses allocations outside a frame, so a frame is opened before a test submits
        // anything.
        m_ring.BeginFrame();
    }
    void TearDown() override
    {
        // The renderer goes first because it was handed the ring in BeginFrame, and both go before
        // the device. A test may already have released the renderer, so a repeated release must
        // return kOk.
        EXPECT_EQ(m_renderer.ReleaseResources(), kOk);
        m_ring.Release();
        CNullGraphicsTest::TearDown();
    }
    // The colours (particle numbers) of a job's grids in the ring, one per particle.
    static std::vector<u32> GridColours(const SGParticleDrawJob& job)
    {
        std::vector<u32> out;
        const auto* v = static_cast<const SGProceduralVertex*>(job.ringVertices);
        // A particle owns 16 consecutive vertices, so vertex p * 16 is the first of its grid. The
        // job needs its ring vertices by now; a job that was refused them has none to read.
        for (u32 p = 0; p < job.drawnCount; ++p)
            out.push_back(v[p * 16].colour);
        return out;
    }

    CGProceduralVertexRing m_ring;
    CGProceduralParticleRenderer m_renderer;
    CGDrawCollector m_collector;
};

TEST_F(ParticleRendererTest, OneParticleMakesSixteenVerticesAndFiftyFourIndices)
{
    ASSERT_EQ(m_renderer.CreateResources(nullptr), kOk);
    EXPECT_EQ(m_renderer.GetLayout().GetStride(0), 60u);
    m_renderer.BeginFrame(&m_ring);
    CLineOfParticles one(1);
    ASSERT_TRUE(m_renderer.Submit(m_collector, one, Identity().view, Identity()));
    const SGParticleDrawJob& job = m_renderer.GetJob(0);
    EXPECT_EQ(job.vertexCount, 16u);
    // Sixteen vertices form a 4 × 4 grid with 3 × 3 cells; two triangles of three indices per cell
    // make 9 * 6 = 54.
    EXPECT_EQ(job.indexCount, 54u);
    // Generated inside Submit without a kernel: the ring already holds the grid.
    ASSERT_NE(job.ringVertices, nullptr);
    EXPECT_EQ(std::memcmp(job.ringVertices, job.cpuVertices, 16 * sizeof(SGProceduralVertex)), 0);
    EXPECT_FLOAT_EQ(static_cast<const SGProceduralVertex*>(job.ringVertices)[0].position[2], 1.0f);
    EXPECT_TRUE(one.draws.empty()) << "drawn by Finish";
    m_renderer.Finish();
    ASSERT_EQ(one.draws.size(), 1u);
    EXPECT_EQ(m_collector.entries.Count(), 1u);
    CLineOfParticles none(0);
    EXPECT_FALSE(m_renderer.Submit(m_collector, none, Identity().view, Identity()));
}

TEST_F(ParticleRendererTest, AnInstanceTooBigForOneDrawDrawsItsNearestParticles)
{
    // A particle takes 16 vertices of 60 bytes, 960 in all. A quarter of the ring holds 2,184 of
    // them (2,096,640 bytes) but not 2,185 (2,097,600 bytes).
    EXPECT_EQ(CGProceduralParticleRenderer::MaxDrawnParticles(4, kFrameVertexRingBytes / 4), 2184u);
    // A budget of 2^40 bytes takes memory out of the question. What remains is 4,096 * 16 = 65,536
    // vertices, the most that 16-bit indices can address, and in the next case a cap of 5,000.
    EXPECT_EQ(CGProceduralParticleRenderer::MaxDrawnParticles(4, 1ull << 40), 4096u);
    EXPECT_EQ(CGProceduralParticleRenderer::MaxDrawnParticles(2, 1ull << 40), 5000u);
    ASSERT_EQ(m_renderer.CreateResources(nullptr), kOk);
    m_renderer.BeginFrame(&m_ring);
    CLineOfParticles many(2500);
    ASSERT_TRUE(m_renderer.Submit(m_collector, many, Identity().view, Identity()));
    const SGParticleDrawJob& job = m_renderer.GetJob(0);
    EXPECT_EQ(job.drawnCount, 2184u);
    EXPECT_EQ(job.indexCount, 2184u * 54u);
    // 2,500 particles less the 2,184 drawn leaves 316, the farthest ones.
    EXPECT_EQ(m_renderer.GetDroppedParticles(), 316u);
    // Far to near: particle 2183 first, the nearest (particle 0) last.
    const std::vector<u32> colours = GridColours(job);
    EXPECT_EQ(colours.front(), 2183u);
    EXPECT_EQ(colours.back(), 0u);
    for (u32 i = 1; i < colours.size(); ++i)
        ASSERT_EQ(colours[i], colours[i - 1] - 1);
}

TEST_F(ParticleRendererTest, JobAndBlockLimits)
{
    ASSERT_EQ(m_renderer.CreateResources(nullptr), kOk);
    m_renderer.BeginFrame(&m_ring);
    CLineOfParticles one(1);
    // These jobs need 1,024 * 960 = 983,040 bytes together, far below the block size named further
    // down, so the refusal after them comes from the job limit and not from memory.
    for (u32 i = 0; i < 1024; ++i)
        ASSERT_TRUE(m_renderer.Submit(m_collector, one, Identity().view, Identity())) << i;
    EXPECT_FALSE(m_renderer.Submit(m_collector, one, Identity().view, Identity())) << "the 1,025th is skipped";
    m_renderer.Finish();
    EXPECT_EQ(one.draws.size(), 1024u);

    // Two full draws (2,096,640 bytes each) fill the 4,800,000-byte block; the other three wait for the block
    // to grow at the next frame.
    CLineOfParticles big(2184);
    m_ring.BeginFrame();
    m_renderer.BeginFrame(&m_ring);
    // Two draws take 4,193,280 bytes; a third would need 6,289,920, more than the block has.
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(m_renderer.Submit(m_collector, big, Identity().view, Identity()), i < 2) << i;
    m_renderer.Finish();
    m_ring.BeginFrame();
    m_renderer.BeginFrame(&m_ring);
    // The refused draws count towards the growth as well: the new block has room for all five that
    // were asked for, 10,483,200 bytes.
    EXPECT_EQ(m_renderer.GetBlockBytes(), 5u * 2096640u);
    // The ring holds one such draw per quarter: the fifth gets no allocation and is neither written nor drawn.
    for (u32 i = 0; i < 5; ++i)
        EXPECT_TRUE(m_renderer.Submit(m_collector, big, Identity().view, Identity())) << i;
    EXPECT_NE(m_renderer.GetJob(3).ringVertices, nullptr);
    EXPECT_EQ(m_renderer.GetJob(4).ringVertices, nullptr);
    // The first frame's Finish already recorded two draws on this source; without clearing, they
    // would be added to the four expected here.
    big.draws.clear();
    m_renderer.Finish();
    EXPECT_EQ(big.draws.size(), 4u);
}

TEST_F(ParticleRendererTest, JobsOnTheKernelMatchInlineGeneration)
{
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(256, 256, 64, 8, 2, true), kOk);
    ASSERT_EQ(m_renderer.CreateResources(&scheduler), kOk);
    m_renderer.BeginFrame(&m_ring);
    // The sources are held by pointer because a job refers to its source until it is drawn and
    // generated. Stored by value, they would move whenever the vector grows.
    std::vector<std::unique_ptr<CLineOfParticles>> sources;
    for (u32 i = 0; i < 40; ++i)
    {
        // Sizes and distances differ from job to job, so output written to the wrong job's place
        // would not compare equal.
        sources.push_back(std::make_unique<CLineOfParticles>(20 + i, static_cast<f32>(i)));
        ASSERT_TRUE(m_renderer.Submit(m_collector, *sources.back(), Identity().view, Identity()));
    }
    m_renderer.Finish();
    for (u32 i = 0; i < 40; ++i)
    {
        ASSERT_EQ(sources[i]->draws.size(), 1u);
        const SGParticleDrawJob& job = *sources[i]->draws[0];
        // The same job generated here again gives the same bytes.
        std::vector<SGProceduralVertex> again(job.vertexCount);
        SGParticleDrawJob copy;
        copy.source = job.source;
        copy.view = job.view;
        copy.transform = job.transform;
        copy.particleCount = job.particleCount;
        copy.drawnCount = job.drawnCount;
        // One record per particle, not per drawn particle, since the nearest are chosen from among
        // all of them.
        copy.records.resize(job.particleCount);
        // The copy writes to its own array, leaving the job's vertices intact for the comparison.
        copy.cpuVertices = again.data();
        CGProceduralParticleRenderer::Generate(copy);
        EXPECT_EQ(std::memcmp(again.data(), job.ringVertices, job.vertexCount * sizeof(SGProceduralVertex)), 0) << i;
    }
    // The renderer was given the scheduler, so it lets go of its resources before the scheduler
    // shuts down. TearDown releases the renderer once more.
    EXPECT_EQ(m_renderer.ReleaseResources(), kOk);
    scheduler.Shutdown();
}
} // namespace
} // namespace NZyrEngine
