// Characters evaluated per second: each character samples two looping clips
// of a 60-joint skeleton, blends them half and half, goes to model space and
// runs a two-bone IK on a limb, through a command list over its own pose stack
// (the per-frame pose buffer shared). Characters are split over worker
// threads, each with its own stack allocator. The peer is Cal3D: as many
// models mixing two cycles of the same keyframes (no IK), updated on the same
// workers. Also the optimiser's gain: a blend of weight 0 over 30, 60 and 120
// joints with the optimiser on and off.
#include "animation/anim_command_list.h"
#include "animation/anim_set_resource.h"
#include "animation/bench/anim_bench_support.h"
#include "animation/local_linear_allocator.h"
#include "animation/pose_stack.h"
#include "animation/skeleton_resource.h"
#include "containers/error_db.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>


using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;
using NZyrEngine::NAnimBench::EnsureErrorDb;
using NZyrEngine::NAnimBench::SLoaded;

namespace
{
constexpr u32 kJoints = 60;
constexpr u32 kFrames = 30;

SAnimSet TwoClips(u32 joints)
{
    SAnimSet two = MakeBenchSet(joints, kFrames, 0, 1);
    two.clips.push_back(MakeBenchSet(joints, kFrames, 0, 2).clips[0]);
    two.lookup.push_back({two.clips[1].name + 1, 1});
    return two;
}

SClipSampleRequest Request(const u8* clip, u32 frame)
{
    static const u32 skips[13] = {};
    SClipSampleRequest r;
    r.skipCounts = skips;
    r.mode = 1;
    r.frame = frame % kFrames;
    r.nextFrame = (frame + 1) % kFrames;
    r.fraction = 0.37f;
    r.clip = clip;
    return r;
}

class CFixedTarget : public CAnimTransformSource
{
public:
    void GetTransform(CTransform& out) override { out.translation = {0.5f, 0.8f, 0.3f}; }
};

// A thread pool that runs one function per worker and waits for all of them, once per call.
class CWorkers
{
public:
    explicit CWorkers(u32 count) : m_start(count + 1), m_done(count + 1)
    {
        for (u32 w = 0; w < count; ++w)
            m_threads.emplace_back([this, w] { Loop(w); });
    }
    ~CWorkers()
    {
        m_stop = true;
        m_start.arrive_and_wait();
        for (std::thread& t : m_threads)
            t.join();
    }
    void Run(const std::function<void(u32)>& job)
    {
        m_job = &job;
        m_start.arrive_and_wait();
        m_done.arrive_and_wait();
    }

private:
    void Loop(u32 w)
    {
        std::vector<u8> bytes(1 << 20);
        CStackAllocator stack;
        stack.Init(bytes.data(), nullptr, GetStandardAllocator(0), bytes.size(), "bench worker", 256);
        SetThreadStackAllocator(&stack);
        for (;;)
        {
            m_start.arrive_and_wait();
            if (m_stop)
                break;
            (*m_job)(w);
            m_done.arrive_and_wait();
        }
        SetThreadStackAllocator(nullptr);
    }

    std::barrier<> m_start;
    std::barrier<> m_done;
    std::vector<std::thread> m_threads;
    const std::function<void(u32)>* m_job = nullptr;
    bool m_stop = false;
};

// One character of ours: its pose stack over the shared skeleton.
struct SCharacter
{
    CPoseStack stack;
    u32 frame = 0;
};

void BM_Characters_Ours(benchmark::State& state)
{
    EnsureErrorDb();
    const u32 count = static_cast<u32>(state.range(0));
    const u32 workers = static_cast<u32>(state.range(1));
    static SLoaded loaded(MakeSkeleton(kJoints, 7, false), TwoClips(kJoints));
    CLocalLinearAllocator buffer;
    buffer.Setup(GetCurrentAllocator(), 16 << 20);
    std::vector<std::unique_ptr<SCharacter>> characters;
    for (u32 i = 0; i < count; ++i)
    {
        auto c = std::make_unique<SCharacter>();
        c->stack.SetPoseBuffer(&buffer);
        c->stack.Init(&loaded.skeleton.GetData());
        c->frame = i;
        characters.push_back(std::move(c));
    }
    // A limb: a joint with a child that has a child.
    const SSkeletonData& data = loaded.skeleton.GetData();
    u32 end = 0;
    for (u32 j = 0; j < kJoints; ++j)
    {
        const i32 p = data.GetParent(j);
        if (p > 0 && data.GetParent(static_cast<u64>(p)) >= 0)
        {
            end = j;
            break;
        }
    }
    CFixedTarget target;
    SAnimTwoBoneIKOp ik;
    ik.end = end;
    ik.middle = static_cast<u32>(data.GetParent(end));
    ik.root = static_cast<u32>(data.GetParent(ik.middle));
    ik.positionWeight = 1.0f;
    ik.rotationWeight = 0.5f;
    ik.target = &target;
    CWorkers pool(workers);
    std::atomic<bool> failed{false};
    const std::function<void(u32)> job = [&](u32 w) {
        for (u32 i = w; i < count; i += workers)
        {
            SCharacter& c = *characters[i];
            // The list's tables live on the worker's stack allocator, as in an evaluation.
            std::optional<CAnimCommandList> storage;
            {
                CAllocatorScope scope(GetThreadStackAllocator());
                storage.emplace();
            }
            CAnimCommandList& list = *storage;
            list.AppendSample(Request(loaded.set.GetClip(0), c.frame), -1);
            list.AppendPush(1);
            list.AppendSample(Request(loaded.set.GetClip(1), c.frame + 7), -1);
            list.AppendBlend(kAnimBlend, SBlendPayload{0.5f, 0, -1, 1, 0}, -2);
            list.AppendPoseSpace(-1);
            list.AppendTwoBoneIK(ik, -1);
            c.stack.GetBaseView().channels.space = kPoseSpaceLocal;
            if (list.GetCommands().Count() != 6)
                failed = true;
            list.Execute(c.stack, SAnimEvaluateRequest());
            ++c.frame;
        }
    };
    for (auto _ : state)
    {
        pool.Run(job);
        buffer.Reset();
    }
    if (failed)
        state.SkipWithError("a command list could not be built");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Characters_Ours)->ArgsProduct({{100, 1000}, {1, 2, 4}})->UseRealTime();

#if ZYR_HAVE_CAL3D
void BM_Characters_Cal3D(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 workers = static_cast<u32>(state.range(1));
    static NAnimBench::SCal3DPeer world(kJoints, kFrames);
    std::vector<std::unique_ptr<CalModel>> models;
    for (u32 i = 0; i < count; ++i)
    {
        auto model = std::make_unique<CalModel>(&world.core);
        model->getMixer()->blendCycle(world.cycles[0], 0.5f, 0.0f);
        model->getMixer()->blendCycle(world.cycles[1], 0.5f, 0.0f);
        models.push_back(std::move(model));
    }
    CWorkers pool(workers);
    const std::function<void(u32)> job = [&](u32 w) {
        for (u32 i = w; i < count; i += workers)
        {
            models[i]->getMixer()->updateAnimation(1.0f / 60.0f);
            models[i]->getMixer()->updateSkeleton();
        }
    };
    for (auto _ : state)
        pool.Run(job);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Characters_Cal3D)->ArgsProduct({{100, 1000}, {1, 2, 4}})->UseRealTime();
#endif

// [X, push 1, Y, blend 0 (pop)] over joints joints, with the optimiser (range 1 = 1) or without (a request filter
// turns it off); items are evaluations.
void BM_BlendWeightZero(benchmark::State& state)
{
    EnsureErrorDb();
    const u32 joints = static_cast<u32>(state.range(0));
    const bool optimise = state.range(1) != 0;
    SLoaded loaded(MakeSkeleton(joints, 7, false), TwoClips(joints));
    CLocalLinearAllocator buffer;
    buffer.Setup(GetCurrentAllocator(), 1 << 20);
    std::vector<u8> bytes(1 << 20);
    CStackAllocator stackAllocator;
    stackAllocator.Init(bytes.data(), nullptr, GetStandardAllocator(0), bytes.size(), "bench", 256);
    SetThreadStackAllocator(&stackAllocator);
    CPoseStack stack;
    stack.SetPoseBuffer(&buffer);
    stack.Init(&loaded.skeleton.GetData());
    SChannelFilter off;
    SAnimEvaluateRequest request;
    request.filter = optimise ? nullptr : &off;
    u32 frame = 0;
    for (auto _ : state)
    {
        CAnimCommandList list;
        list.AppendSample(Request(loaded.set.GetClip(0), frame), -1);
        list.AppendPush(1);
        list.AppendSample(Request(loaded.set.GetClip(1), frame + 7), -1);
        list.AppendBlend(kAnimBlend, SBlendPayload{0.0f, 0, -1, 1, 0}, -2);
        list.Execute(stack, request);
        buffer.Reset();
        ++frame;
    }
    stack.Release();
    SetThreadStackAllocator(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlendWeightZero)->ArgsProduct({{30, 60, 120}, {0, 1}});
} // namespace
