// The replay paths against plain loops doing the same work, each pair in one run:
// - CaptureFrame over 100, 500 and 2,000 entities (a 14-particle body and a pose body each) with 1, 2 and 4
//   workers, against the same capture with no task kernel (one thread writing every record in a loop); bytes per
//   frame as a counter;
// - the writer thread writing 64 queued blocks of ~100 KB, against a plain pwrite loop of the same blocks;
// - ReadFrame at 500 entities (one frame applied and blended towards the next), against setting the same poses and
//   particles from an array;
// - finding the frame of a time in a 10-minute clip of 36,000 frames: the linear walk from the clip's first frame
//   against the time index;
// - the path ribbon mesh of 8 players over 6 s at 60 frames per second, against fixed-step Catmull-Rom sampling of
//   the same paths to the same vertex count;
// - the performance panel's collection per frame over a 6 s window (frame headers, window peaks, bandwidth rates).
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/replay/replay_overlays.h"
#include "game/qorvale/replay/replay_particles.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kParticles = 14;

// count entities, each with a 14-particle body and a pose body, drifting with the step.
class CBenchSource : public IQorReplaySource
{
public:
    explicit CBenchSource(u64 count) : entities(count)
    {
        for (u64 i = 0; i < kParticles; ++i)
            reference.push_back({std::cos(0.45f * f32(i)) * 0.5f, 0.1f * f32(i % 5), std::sin(0.45f * f32(i)) * 0.5f});
        for (u64 e = 0; e < count; ++e)
        {
            SEntity& entity = entities[e];
            entity.positions = reference;
            entity.bodies.resize(2);
            entity.bodies[0].index = 0;
            entity.bodies[0].kind = EQorReplayBodyKind::kParticles;
            entity.bodies[0].particleCount = kParticles;
            entity.bodies[1].index = 1;
            entity.bodies[1].kind = EQorReplayBodyKind::kPose;
            entity.snapshot.id = e + 1;
            entity.snapshot.archive = 77;
        }
        Step(0);
    }
    void Step(u64 k)
    {
        const f32 t = f32(k) / 60.0f;
        for (u64 e = 0; e < entities.size(); ++e)
        {
            SEntity& entity = entities[e];
            entity.snapshot.position = {f32(e % 50) * 2.0f + t, 1.0f, f32(e / 50) * 2.0f};
            QuatFromRotationVector(&entity.snapshot.rotation, {0.0f, t, 0.0f});
            for (SQorReplayBodyView& body : entity.bodies)
            {
                body.centre = entity.snapshot.position;
                body.orientation = entity.snapshot.rotation;
            }
            const SQorParticleFrame frame = {1.0f, entity.bodies[0].centre, entity.bodies[0].orientation};
            for (u64 i = 0; i < kParticles; ++i)
                entity.positions[i] =
                    PredictParticle(frame, reference[i]) + CVector3{0.02f * std::sin(t + f32(i)), 0.0f, 0.01f};
            entity.bodies[0].positions = entity.positions.data();
            entity.bodies[0].reference = reference.data();
            entity.snapshot.bodies = entity.bodies.data();
            entity.snapshot.bodyCount = entity.bodies.size();
        }
    }
    const char* GetRecordedBy() override { return "bench"; }
    void GetClipFacts(SQorReplayClipFacts*) override {}
    void GetPlayerFacts(u64, SQorReplayPlayerFacts*) override {}
    u64 PrepareFrame() override { return entities.size(); }
    const SQorReplayEntitySnapshot* GetEntity(u64 index) override { return &entities[index].snapshot; }
    void ClearTeleport(u64) override {}
    u64 GetEffectCount() override { return 0; }
    void GetEffect(u64, SQorReplayEffectRecord*) override {}
    void GetZoneTransform(CVector3* translation, CVector4* rotation) override
    {
        *translation = {0.0f, 0.0f, 0.0f};
        *rotation = kQuatIdentity;
    }
    void GetPlayerRecord(u64, SQorReplayPlayerRecord* out) override { *out = {}; }

    struct SEntity
    {
        SQorReplayEntitySnapshot snapshot;
        std::vector<SQorReplayBodyView> bodies;
        std::vector<CVector3> positions;
    };
    std::vector<SEntity> entities;
    std::vector<CVector3> reference;
};

class CBenchShapes : public IQorViewerShapes
{
public:
    explicit CBenchShapes(const std::vector<CVector3>& shape) : reference(shape) {}
    bool GetBodyShape(u64, u64 index, std::vector<CVector3>* out) override
    {
        if (index != 0)
            return false;
        *out = reference;
        return true;
    }
    std::vector<CVector3> reference;
};

std::string BenchPath(const char* name)
{
    return "/tmp/replay_bench_" + std::to_string(getpid()) + "_" + name + ".qrpl";
}

// Records frames of source (stepped k = 0..frames-1 at k/60 s) into one clip and saves it at path.
void RecordFile(CBenchSource* source, u64 frames, const std::string& path)
{
    CQorRecorder recorder(source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    for (u64 k = 0; k < frames; ++k)
    {
        source->Step(k);
        while (!recorder.CaptureFrame({}, f32(k) / 60.0f))
            CSysThread::YieldSlice();
    }
    recorder.StopRecording();
    if (recorder.SaveAs(path.c_str(), nullptr) != kOk)
        std::abort();
}

void BM_CaptureFrame(benchmark::State& state)
{
    CBenchWorld world(static_cast<u32>(state.range(1)));
    CBenchSource source(static_cast<u64>(state.range(0)));
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    u64 k = 0, bytes = 0, frames = 0;
    for (auto _ : state)
    {
        const u64 before = recorder.GetWriteOffset();
        if (recorder.CaptureFrame({}, f32(k++) / 60.0f))
        {
            bytes += recorder.GetWriteOffset() - before;
            ++frames;
        }
        // Keep the ring from filling: wait for the writer outside the timing.
        state.PauseTiming();
        while (recorder.GetWrittenFrames() + 8 < recorder.GetSubmittedFrames())
            CSysThread::YieldSlice();
        state.ResumeTiming();
    }
    state.counters["bytes_per_frame"] = frames != 0 ? f64(bytes) / f64(frames) : 0.0;
    recorder.StopRecording();
}
BENCHMARK(BM_CaptureFrame)
    ->ArgsProduct({{100, 500, 2000}, {0, 1, 2, 4}})
    ->ArgNames({"entities", "workers"})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

constexpr u64 kWriterBlocks = 64;

void BM_WriterThread(benchmark::State& state)
{
    CBenchWorld world(0);
    CBenchSource source(500);
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    u64 written = 0, k = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        recorder.HoldWriter(true);
        const u64 start = recorder.GetWriteOffset();
        for (u64 i = 0; i < kWriterBlocks; ++i)
            (void)recorder.CaptureFrame({}, f32(k++) / 60.0f);
        written += recorder.GetWriteOffset() - start;
        state.ResumeTiming();
        recorder.HoldWriter(false);
        while (recorder.GetWrittenFrames() < recorder.GetSubmittedFrames())
            CSysThread::YieldSlice();
        state.PauseTiming();
        recorder.EndClip();
        recorder.WriteClipHeader("ROUND", 0);
        k = 0;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<i64>(written));
    recorder.StopRecording();
}
BENCHMARK(BM_WriterThread)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PwriteLoop(benchmark::State& state)
{
    // The same block size as the writer's blocks of 500 entities.
    const u64 blockBytes = 336 + 500 * (64 + 24 + 8 * GetParticleRecordUnits(kParticles) + 24);
    std::vector<u8> block(blockBytes, 0x5A);
    const std::string path = BenchPath("pwrite");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    u64 written = 0, offset = 16;
    for (auto _ : state)
    {
        for (u64 i = 0; i < kWriterBlocks; ++i)
        {
            if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(block.size()))
                std::abort();
            offset += block.size();
            written += block.size();
        }
    }
    state.SetBytesProcessed(static_cast<i64>(written));
    ::close(fd);
    ::unlink(path.c_str());
}
BENCHMARK(BM_PwriteLoop)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFrame(benchmark::State& state)
{
    CBenchWorld world(static_cast<u32>(state.range(0)));
    CBenchSource source(500);
    const std::string path = BenchPath("read");
    RecordFile(&source, 8, path);
    CBenchShapes shapes(source.reference);
    CQorViewer viewer(path.c_str(), 0, 0.0f, 1000.0f, 1.0f, &shapes);
    viewer.viewerFlags &= ~CQorViewer::kPlaying;
    for (u32 i = 0; i < 100000 && !viewer.IsReady(); ++i)
        viewer.Update(1.0f / 60.0f);
    u64 k = 0;
    for (auto _ : state)
    {
        viewer.SetTime((f32(k++ % 6) + 0.5f) / 60.0f);
        viewer.Update(0.0f);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(2)->Arg(4)->ArgName("workers")->Unit(benchmark::kMicrosecond);

void BM_SetPosesFromArray(benchmark::State& state)
{
    CBenchSource source(500);
    std::vector<SQorViewerEntity> entities(500);
    for (SQorViewerEntity& entity : entities)
    {
        entity.bodies.resize(2);
        entity.bodies[0].particles.resize(kParticles);
    }
    for (auto _ : state)
    {
        for (u64 e = 0; e < 500; ++e)
        {
            const CBenchSource::SEntity& from = source.entities[e];
            SQorViewerEntity& to = entities[e];
            to.position = from.snapshot.position;
            to.rotation = from.snapshot.rotation;
            for (u64 b = 0; b < 2; ++b)
            {
                to.bodies[b].centre = from.bodies[b].centre;
                to.bodies[b].orientation = from.bodies[b].orientation;
            }
            for (u64 i = 0; i < kParticles; ++i)
                to.bodies[0].particles[i] = from.positions[i];
        }
        benchmark::DoNotOptimize(entities.data());
    }
}
BENCHMARK(BM_SetPosesFromArray)->Unit(benchmark::kMicrosecond);

// Finding frames in a 10-minute clip of one entity at 60 frames per second (recorded before the timing): the walk
// from the clip's first frame (time_index 0) against the walk started from the time index (time_index 1). The
// answers agree (checked after the timing).
void BM_FindFrame(benchmark::State& state)
{
    CBenchWorld world(0);
    CBenchSource source(1);
    const std::string path = BenchPath("long");
    RecordFile(&source, 36000, path);
    CQorViewer viewer(path.c_str(), 0, 0.0f, 1000.0f, 1.0f);
    viewer.viewerFlags &= ~CQorViewer::kPlaying;
    for (u32 i = 0; i < 100000 && !viewer.IsReady(); ++i)
        viewer.Update(1.0f / 60.0f);
    ::unlink(path.c_str());
    const bool linear = state.range(0) == 0;
    u64 k = 0;
    for (auto _ : state)
    {
        const f32 t = f32((k++ * 7919) % 36000) / 60.0f + 0.004f;
        benchmark::DoNotOptimize(linear ? viewer.FindFrameLinear(t, false, true) : viewer.FindFrame(t, false, true));
    }
    u64 mismatches = 0;
    for (u64 i = 0; i < 2000; ++i)
    {
        const f32 t = f32((i * 7919) % 36000) / 60.0f + 0.004f * f32(i % 3);
        mismatches += viewer.FindFrame(t, false, true) != viewer.FindFrameLinear(t, false, true) ? 1 : 0;
    }
    state.counters["mismatches"] = f64(mismatches);
}
BENCHMARK(BM_FindFrame)->Arg(0)->Arg(1)->ArgName("time_index")->Unit(benchmark::kMicrosecond);

// Eight players' paths over 6 s at 60 keys per second, each a loop of its own radius with a rise and fall.
void MakeBenchPaths(std::vector<SQorPathKey> (&paths)[8])
{
    for (u64 slot = 0; slot < 8; ++slot)
    {
        paths[slot].clear();
        const f32 radius = 2.0f + f32(slot);
        for (u64 k = 0; k < 360; ++k)
        {
            const f32 t = f32(k) / 60.0f;
            paths[slot].push_back({t, {radius * std::cos(t + f32(slot)), std::sin(3.0f * t) * 0.5f,
                                       radius * std::sin(t + f32(slot))}});
        }
    }
}

CVector3 CatmullRom(const CVector3& p0, const CVector3& p1, const CVector3& p2, const CVector3& p3, f32 u)
{
    const f32 u2 = u * u;
    const f32 u3 = u2 * u;
    return 0.5f * ((2.0f * p1) + (p2 - p0) * u + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * u2 +
                   (3.0f * p1 - p0 - 3.0f * p2 + p3) * u3);
}

// Fixed-step Catmull-Rom sampling of the paths, perPath samples each, two vertices per sample, into out.
[[gnu::noinline]] void SampleCatmullRom(const std::vector<SQorPathKey> (&paths)[8], u64 perPath,
                                        std::vector<SQorRibbonVertex>* out)
{
    u64 v = 0;
    for (u64 slot = 0; slot < 8 && perPath > 1; ++slot)
    {
        const std::vector<SQorPathKey>& keys = paths[slot];
        for (u64 i = 0; i < perPath; ++i)
        {
            const f32 s = f32(i) * f32(keys.size() - 1) / f32(perPath - 1);
            const u64 k = std::min<u64>(u64(s), keys.size() - 2);
            const CVector3 p = CatmullRom(keys[k > 0 ? k - 1 : 0].position, keys[k].position, keys[k + 1].position,
                                          keys[std::min<u64>(k + 2, keys.size() - 1)].position, s - f32(k));
            for (f32 side : {-0.1f, 0.1f})
            {
                SQorRibbonVertex& vertex = (*out)[v++];
                vertex.position[0] = p.x;
                vertex.position[1] = p.y + side;
                vertex.position[2] = p.z;
            }
        }
    }
}

// The viewer's ribbon mesh (mesh 0) against fixed-step Catmull-Rom sampling to the same number of vertices, two per
// sample (mesh 1). Vertices per build as a counter.
void BM_PathRibbonMesh(benchmark::State& state)
{
    std::vector<SQorPathKey> paths[8];
    MakeBenchPaths(paths);
    CQorViewer viewer("/nonexistent/replay_bench.qrpl", 0, 0.0f, 1.0f, 1.0f);
    viewer.BuildPathRibbonMesh(paths, 0.0f, 6.0f, 3.0f);
    const u64 vertices = viewer.pathVertices.size();
    const bool baseline = state.range(0) == 1;
    std::vector<SQorRibbonVertex> out(vertices);
    for (auto _ : state)
    {
        if (!baseline)
        {
            viewer.BuildPathRibbonMesh(paths, 0.0f, 6.0f, 3.0f);
            benchmark::DoNotOptimize(viewer.pathVertices.data());
            continue;
        }
        SampleCatmullRom(paths, vertices / 16, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["vertices"] = f64(vertices);
}
BENCHMARK(BM_PathRibbonMesh)->Arg(0)->Arg(1)->ArgName("catmull_rom")->Unit(benchmark::kMicrosecond);

// The performance panel's work for one frame of a 6-s window in a 60-s clip at 60 frames per second: the frame
// headers around the time, their peaks and the bandwidth rates.
void BM_PerformanceCollection(benchmark::State& state)
{
    CBenchWorld world(0);
    CBenchSource source(1);
    const std::string path = BenchPath("perf");
    RecordFile(&source, 3600, path);
    CQorViewer viewer(path.c_str(), 0, 0.0f, 1000.0f, 1.0f);
    viewer.viewerFlags &= ~CQorViewer::kPlaying;
    for (u32 i = 0; i < 100000 && !viewer.IsReady(); ++i)
        viewer.Update(1.0f / 60.0f);
    ::unlink(path.c_str());
    std::vector<SQorOverlayFrame> frames;
    u64 k = 0;
    for (auto _ : state)
    {
        const f32 t = 3.0f + f32((k++ * 7919) % 3240) / 60.0f;
        frames.clear();
        CollectOverlayFrames(viewer, t - 3.0f, t + 3.0f, &frames);
        const SQorFrameStats peaks = FoldPeaks(frames);
        u64 rates[8];
        ComputeWindowRates(frames, rates);
        benchmark::DoNotOptimize(peaks);
        benchmark::DoNotOptimize(rates);
    }
    state.counters["frames"] = f64(frames.size());
}
BENCHMARK(BM_PerformanceCollection)->Unit(benchmark::kMicrosecond);
} // namespace
