#pragma once

#include "base/types.h"
#include "gs/draw_records.h"
#include "gs/gpu_buffer.h"
#include "gs/particle_vertices.h"
#include "numerics/matrix.h"
#include "gs/vertex_layout.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGDrawCollector;
class CGProceduralVertexRing;
class CTaskScheduler;
struct SGParticleDrawJob;

// What the procedural particle renderer needs of a CPU particle-system instance: its system's states (previous
// and current per particle), the emitter look, whether the particles live in world space, and a way to queue its
// precomputed draw over a job's vertices.
class IGParticleDrawSource
{
public:
    virtual ~IGParticleDrawSource() = default;
    // The state entries (two per particle) and their count.
    virtual const f32* GetParticleStates(u64* stateCount) const = 0;
    virtual const SGParticleEmitterLook& GetEmitterLook() const = 0;
    virtual bool IsWorldSpace() const = 0;
    // Queues the instance's draw of the job's vertices (render thread, after generation).
    virtual void QueueParticleDraw(CGDrawCollector& collector, const SGParticleDrawJob& job) = 0;
};

// The viewport an instance is drawn for: camera to world and world to camera (row vectors).
struct SGParticleView
{
    CMatrix44 cameraToWorld;
    CMatrix44 view;
};

// One instance's work for a frame: what Generate reads and what the draw needs afterwards.
struct SGParticleDrawJob
{
    IGParticleDrawSource* source = nullptr;
    CGDrawCollector* collector = nullptr;
    CMatrix44 transform{};
    SGParticleView view{};
    u32 side = 4;
    // Particles converted and sorted, and the nearest of them that are drawn.
    u32 particleCount = 0;
    u32 drawnCount = 0;
    u32 vertexCount = 0;
    u32 indexCount = 0;
    // The job's slice of the CPU vertex block and its allocation in the frame's vertex ring (null: refused).
    SGProceduralVertex* cpuVertices = nullptr;
    void* ringVertices = nullptr;
    CGVertexInput vertexInput;
    const CGBuffer* indexBuffer = nullptr;
    std::vector<SGParticleRenderRecord> records;
};

// Turns the particles of every submitted instance into camera-sorted grids of s × s vertices (s = 4) each frame:
// one generation job per instance on the task kernel (or at once without one), one indexed draw per instance after
// Finish. An instance draws at most what one draw can hold: 16-bit indices address 65,536 vertices (4,096
// particles at side 4), the index buffers hold 5,000 particles and the vertex ring hands out a quarter of its
// size at most (2,184 particles of 960 bytes from 8 MiB); beyond that the nearest particles that fit are drawn
// and the first frame that drops any logs how many. The CPU vertex block is shared by the frame's instances: one
// that no longer fits is skipped for the frame and the block grows at the next BeginFrame.
class CGProceduralParticleRenderer
{
public:
    static constexpr u32 kMaxJobs = 1024;
    static constexpr u32 kIndexedParticles = 5000;
    static constexpr u64 kInitialBlockBytes = 4800000;

    CGProceduralParticleRenderer() = default;
    ~CGProceduralParticleRenderer() { (void)ReleaseResources(); }
    CGProceduralParticleRenderer(const CGProceduralParticleRenderer&) = delete;
    CGProceduralParticleRenderer& operator=(const CGProceduralParticleRenderer&) = delete;

    // The vertex layout, index buffers for sides 2, 3 and 4 (5,000 particles each), the CPU block and, with a
    // running scheduler, a sync counter. Releases first. 0, or a data error when memory runs out.
    ErrCode CreateResources(CTaskScheduler* scheduler);
    ErrCode ReleaseResources();
    // Starts a frame on the frame's vertex ring (null: nothing is drawn): empties the job list and restarts the
    // block, grown first when the last frame needed more.
    void BeginFrame(CGProceduralVertexRing* ring);
    // Queues one instance for a viewport; false when it was not queued (no particles, 1,024 jobs, no room in the
    // block or not created). Without a scheduler it is generated at once and drawn by Finish.
    bool Submit(CGDrawCollector& collector, IGParticleDrawSource& source, const CMatrix44& transform,
                const SGParticleView& view);
    // Waits for the jobs, then queues each job's draw in submission order (jobs whose ring allocation was refused
    // draw nothing) and empties the list.
    void Finish();

    // The most particles of side s one draw holds with the ring's quarter of quarterBytes bytes.
    static u32 MaxDrawnParticles(u32 side, u64 quarterBytes);
    // Runs one job: convert, key by squared camera distance, sort far to near, generate the nearest that fit and
    // copy them to the ring allocation.
    static void Generate(SGParticleDrawJob& job);

    const SGVertexLayout& GetLayout() const { return m_layout; }
    const CGBuffer& GetIndexBuffer(u32 side) const { return m_indices[side - 2]; }
    u32 GetJobCount() const { return m_jobCount; }
    const SGParticleDrawJob& GetJob(u32 i) const { return *m_jobs[i]; }
    u64 GetQueuedParticles() const { return m_total; }
    u64 GetDroppedParticles() const { return m_dropped; }
    u64 GetBlockBytes() const { return m_blockBytes; }

private:
    SGVertexLayout m_layout;
    CGBuffer m_indices[3];
    std::vector<std::unique_ptr<SGParticleDrawJob>> m_jobs;
    u32 m_jobCount = 0;
    u64 m_total = 0;
    u64 m_dropped = 0;
    bool m_droppedLogged = false;
    std::unique_ptr<u8[]> m_block;
    u64 m_blockBytes = 0;
    u64 m_cursor = 0;
    // Bytes of the instances skipped this frame for want of room.
    u64 m_wantedBytes = 0;
    CGProceduralVertexRing* m_ring = nullptr;
    CTaskScheduler* m_scheduler = nullptr;
    std::atomic<u64>* m_sync = nullptr;
    bool m_created = false;
};
} // namespace NZyrEngine
