/*
 * Turns submitted particle instances into camera-sorted vertex grids and queues one indexed draw
 * for each job that got ring memory. A frame runs BeginFrame, then Submit per instance, then
 * Finish. Submit reserves a slice of the shared CPU block and of the vertex ring on the calling
 * thread, then hands the job to the task scheduler or runs Generate at once. Generate works on its
 * own job, so jobs need no locks between them. Finish must come before the ring's Upload, because
 * Generate writes through ring pointers that are valid only until then.
 */
#include "gs/procedural_particle_renderer.h"

#include "containers/error.h"
#include "containers/logging.h"
#include "gs/procedural_vertex_ring.h"
#include "os/thread.h"
#include "os/task_kernel.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u32 kTaskColour = 0x800000ffu;
const char* const kTaskLabel = "<task>";
const char* const kSyncLabel = "<sync>";
// A 16-bit index reaches vertices 0 to 65,535.
constexpr u32 kMaxIndexedVertices = 65536;

// Adapts Generate to the task signature; data is the job address that Submit passed, which must
// stay valid until the counter drops to zero.
void GenerateEntry(CTaskKernel*, STaskDesc* task)
{
    CGProceduralParticleRenderer::Generate(*static_cast<SGParticleDrawJob*>(task->data));
}
} // namespace

// Takes the smallest of three limits. For side 4 and a 2 MiB quarter: 65,536 / 16 = 4,096 by index
// width, 5,000 by index buffer, 2,097,152 / 960 = 2,184 by ring, so 2,184. A quarter of 0 gives 0.
u32 CGProceduralParticleRenderer::MaxDrawnParticles(u32 side, u64 quarterBytes)
{
    const u64 perParticle = static_cast<u64>(side) * side;
    u64 most = kMaxIndexedVertices / perParticle;
    most = most < kIndexedParticles ? most : kIndexedParticles;
    const u64 ringMost = quarterBytes / (perParticle * sizeof(SGProceduralVertex));
    return static_cast<u32>(most < ringMost ? most : ringMost);
}

ErrCode CGProceduralParticleRenderer::CreateResources(CTaskScheduler* scheduler)
{
    (void)ReleaseResources();
    // Cleared first, as a second CreateResources would otherwise append the elements again. Their
    // sizes, 12 + 12 + 8 + 8 + 4 + 16 = 60 bytes, must stay in step with SGProceduralVertex, which
    // Generate copies raw into the ring.
    m_layout.Clear();
    m_layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    m_layout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
    m_layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
    m_layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 5, 0, 0);
    m_layout.AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);
    m_layout.AddElement(kVertexTangent, kVertexFormatFloat, 4, 0, 0, 0);
    for (u32 side = 2; side <= 4; ++side)
    {
        // Two triangles per grid cell: side 4 has 9 cells, so 54 indices per particle and 270,000
        // in the buffer.
        const u32 count = 6 * (side - 1) * (side - 1) * kIndexedParticles;
        std::unique_ptr<u16[]> indices(new (std::nothrow) u16[count]);
        if (indices == nullptr)
            return ZYR_RAISE(kDataError, "No memory for the particle index lists");
        // Past vertex 65,535 the 16-bit indices wrap; draws never reach that far (MaxDrawnParticles).
        BuildParticleGridIndices(side, kIndexedParticles, indices.get());
        m_indices[side - 2].CreateIndexBuffer(count, 2, 0, 0, indices.get(), "Procedural_Particle");
    }
    m_block.reset(new (std::nothrow) u8[kInitialBlockBytes]);
    if (m_block == nullptr)
        return ZYR_RAISE(kDataError, "No memory for the particle vertex block");
    m_blockBytes = kInitialBlockBytes;
    m_jobs.clear();
    for (u32 i = 0; i < kMaxJobs; ++i)
        m_jobs.push_back(std::make_unique<SGParticleDrawJob>());
    m_scheduler = scheduler;
    if (scheduler != nullptr && scheduler->IsInitialised())
        m_sync = scheduler->AllocSyncCounter();
    // Set last, so that after an early error return Submit keeps refusing instances.
    m_created = true;
    return kOk;
}

ErrCode CGProceduralParticleRenderer::ReleaseResources()
{
    if (m_sync != nullptr && m_scheduler != nullptr)
    {
        // Running tasks still write to the block and the job records, so both may be freed only
        // after the counter reaches zero.
        while (m_sync->load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
        m_scheduler->FreeSyncCounter(m_sync);
    }
    m_sync = nullptr;
    m_scheduler = nullptr;
    for (CGBuffer& b : m_indices)
        b.Release();
    m_block.reset();
    m_blockBytes = m_cursor = m_wantedBytes = 0;
    m_jobs.clear();
    m_jobCount = 0;
    m_created = false;
    return kOk;
}

void CGProceduralParticleRenderer::BeginFrame(CGProceduralVertexRing* ring)
{
    m_ring = ring;
    m_jobCount = 0;
    m_total = 0;
    // Room for everything the last frame asked for: what it placed and what it had to skip.
    m_wantedBytes += m_cursor;
    // The cursor restarts only after it was added to the wanted bytes: 4,000,000 placed and
    // 2,096,640 skipped ask for a block of 6,096,640.
    m_cursor = 0;
    if (m_created && m_wantedBytes > m_blockBytes)
    {
        std::unique_ptr<u8[]> grown(new (std::nothrow) u8[m_wantedBytes]);
        if (grown != nullptr)
        {
            // The old block is dropped without copying, since its vertices belong to the last
            // frame; no job may still be running here. If the allocation fails, the smaller block
            // stays in use.
            m_block = std::move(grown);
            m_blockBytes = m_wantedBytes;
        }
    }
    m_wantedBytes = 0;
}

bool CGProceduralParticleRenderer::Submit(CGDrawCollector& collector, IGParticleDrawSource& source,
                                          const CMatrix44& transform, const SGParticleView& view)
{
    u64 stateCount = 0;
    const f32* states = source.GetParticleStates(&stateCount);
    // Two state entries make one particle, so an odd last entry is ignored.
    const u64 n = states != nullptr ? stateCount / 2 : 0;
    if (!m_created || n == 0 || m_jobCount >= kMaxJobs || n > 0xFFFFFFFFull)
        return false;
    const u32 side = 4;
    // Without a ring the quarter is 0, so nothing is drawn, yet the job is still made and Finish
    // passes over it.
    const u64 quarter = m_ring != nullptr ? m_ring->totalSize / CGProceduralVertexRing::kBufferCount : 0;
    const u32 fit = MaxDrawnParticles(side, quarter);
    const u32 drawn = static_cast<u32>(n < fit ? n : fit);
    if (drawn < n)
    {
        m_dropped += n - drawn;
        if (!m_droppedLogged)
        {
            m_droppedLogged = true;
            LogLevel(kLogWarning, "Procedural particles: an instance of %llu particles draws its nearest %u",
                     static_cast<unsigned long long>(n), drawn);
        }
    }
    const u64 bytes = static_cast<u64>(drawn) * side * side * sizeof(SGProceduralVertex);
    // Tested before the ring allocation, so a skipped instance uses up no ring space.
    if (m_cursor + bytes > m_blockBytes)
    {
        // Skipped this frame; the block grows before the next one.
        m_wantedBytes += bytes;
        return false;
    }
    SGParticleDrawJob& job = *m_jobs[m_jobCount];
    job.source = &source;
    job.collector = &collector;
    job.transform = transform;
    job.view = view;
    job.side = side;
    job.particleCount = static_cast<u32>(n);
    job.drawnCount = drawn;
    job.vertexCount = drawn * side * side;
    job.indexCount = 6 * (side - 1) * (side - 1) * drawn;
    job.cpuVertices = reinterpret_cast<SGProceduralVertex*>(m_block.get() + m_cursor);
    m_cursor += bytes;
    m_total += n;
    job.indexBuffer = &m_indices[side - 2];
    job.vertexInput = CGVertexInput{};
    job.ringVertices = m_ring != nullptr && drawn != 0 ? m_ring->Allocate(m_layout, job.vertexCount, &job.vertexInput, 1)
                                                      : nullptr;
    // Grows only, so later frames reuse the memory. It happens before the job is queued because
    // Generate writes to the records without resizing them.
    if (job.records.size() < n)
        job.records.resize(n);
    ++m_jobCount;

    const bool queued = m_sync != nullptr && m_scheduler != nullptr && m_scheduler->IsInitialised() &&
                        m_scheduler->Submit(&GenerateEntry, &job, 0, m_sync, nullptr, kTaskNoWorker, kTaskAnyWorker, 1,
                                            kTaskLabel, kTaskColour) != 0;
    // Reached without a running scheduler and also when the scheduler refuses the task, so an
    // accepted instance is generated either way.
    if (!queued)
        Generate(job);
    return true;
}

void CGProceduralParticleRenderer::Generate(SGParticleDrawJob& job)
{
    u64 stateCount = 0;
    const f32* states = job.source->GetParticleStates(&stateCount);
    // The states are fetched again here, so their count is capped at twice particleCount, the
    // number of records Submit made room for.
    const u64 n = ConvertParticleStates(1.0f, states, stateCount < job.particleCount * 2ull ? stateCount
                                                                                              : job.particleCount * 2ull,
                                        job.records.data());
    // With row vectors, elements 12 to 14 hold the translation, here the camera's world position.
    const f32* camera = job.view.cameraToWorld.m + 12;
    for (u64 i = 0; i < n; ++i)
    {
        SGParticleRenderRecord& r = job.records[i];
        const f32 dx = r.position[0] - camera[0], dy = r.position[1] - camera[1], dz = r.position[2] - camera[2];
        r.sortKey = dx * dx + dy * dy + dz * dz;
    }
    SortParticleRecords(job.records.data(), n);
    // Cut down only after the sort; cutting earlier would keep arbitrary particles instead of the
    // nearest.
    const u64 drawn = job.drawnCount < n ? job.drawnCount : n;
    CMatrix44 modelView;
    if (job.source->IsWorldSpace())
        modelView = job.view.view;
    else
        CMatrix44::Multiply(&modelView, job.transform, job.view.view);
    SGParticleGenContext context;
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 3; ++c)
            context.rows[r][c] = modelView.m[r * 4 + c];
    for (u32 c = 0; c < 3; ++c)
    {
        context.translation[c] = modelView.m[12 + c];
        context.camera[c] = camera[c];
    }
    context.side = job.side;
    context.look = job.source->GetEmitterLook();
    // The nearest particles are at the end of the far-to-near order.
    context.records = job.records.data() + (n - drawn);
    // With 5,000 records and 2,184 drawn, generation starts at record 2,816 and still runs far to
    // near.
    context.count = drawn;
    context.out = job.cpuVertices;
    GenerateParticleVertices(context);
    if (job.ringVertices != nullptr)
        std::memcpy(job.ringVertices, job.cpuVertices, drawn * job.side * job.side * sizeof(SGProceduralVertex));
}

void CGProceduralParticleRenderer::Finish()
{
    if (m_sync != nullptr)
    {
        CTaskKernel* kernel = GetThreadTaskKernel();
        // A thread that has a kernel of this scheduler waits through it; other threads poll the
        // counter and yield.
        if (kernel != nullptr && kernel->GetScheduler() == m_scheduler)
            kernel->WaitForCounter(m_sync, kSyncLabel);
        else
            while (m_sync->load(std::memory_order_acquire) != 0)
                CSysThread::YieldSlice();
    }
    for (u32 i = 0; i < m_jobCount; ++i)
    {
        SGParticleDrawJob& job = *m_jobs[i];
        // Draws are queued here and not in the tasks, so their order is the submission order
        // whichever job finished first.
        if (job.ringVertices != nullptr && job.drawnCount != 0)
            job.source->QueueParticleDraw(*job.collector, job);
    }
    m_jobCount = 0;
}
} // namespace NZyrEngine
