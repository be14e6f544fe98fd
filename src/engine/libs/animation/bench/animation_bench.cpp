// Animation benchmarks. Whole poses: 60 joints, two clips of the same 30
// keyframes sampled, blended and made model-space, against Cal3D's mixer (two cycles blended, animation and
// skeleton updated) when it is installed. Per channel: SampleClip of each
// encoding at 30 and 300 keys against a plain loop over the same values in
// native arrays; Blend and SetSpace per joint against plain loops.
#include "animation/anim_set_resource.h"
#include "animation/bench/anim_bench_support.h"
#include "animation/animation_system.h"
#include "animation/local_linear_allocator.h"
#include "animation/pose_stack.h"
#include "animation/skeleton_resource.h"
#include "containers/error_db.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "numerics/interpolation.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;
using NZyrEngine::NAnimBench::EnsureErrorDb;
using NZyrEngine::NAnimBench::SLoaded;

namespace
{
constexpr u32 kJoints = 60;

// Builds a request that moves one keyframe per call and loops: of 30 frames, call 29 blends frame
// 29 with frame 0, and call 30 starts again at frame 0. The returned request holds the caller's
// clip and cursor pointers, so both have to outlive its use.
SClipSampleRequest Request(const u8* clip, u16* cursors, u32 frame, u32 frames)
{
    // Static because the request keeps a pointer to the table after this function returns. The
    // zeros mean that no pose slots are skipped after a group; the decoder indexes the table with
    // a number stored in the clip, so that number has to stay below 13 here.
    static const u32 skips[13] = {};
    SClipSampleRequest r;
    r.skipCounts = skips;
    r.cursors = cursors;
    // Raw channels are interpolated only in mode 1; in another mode the decoder would return the
    // current frame and the benchmark would miss the cost of the second read and the blend.
    r.mode = 1;
    r.frame = frame % frames;
    r.nextFrame = (frame + 1) % frames;
    r.curveFrame = static_cast<u16>(frame % frames);
    r.fraction = 0.37f;
    r.clip = clip;
    return r;
}

// Times a whole pose per round: two clips sampled into pushed poses, blended half and half, moved
// into the base pose and converted to model space. Negative indexes count back from the top of the
// stack, and 0 is the base.
void BM_Pose60_Ours(benchmark::State& state)
{
    EnsureErrorDb();
    // The same keyframes as the Cal3D peer's two cycles: raw frames of seeds 1 and 2.
    SAnimSet two = MakeBenchSet(kJoints, 30, 0, 1);
    two.clips.push_back(MakeBenchSet(kJoints, 30, 0, 2).clips[0]);
    two.lookup.push_back({two.clips[1].name + 1, 1});
    SLoaded loaded(MakeSkeleton(kJoints, 7, false), two);
    CLocalLinearAllocator buffer;
    buffer.Setup(GetCurrentAllocator(), 1 << 20);
    CPoseStack stack;
    stack.SetPoseBuffer(&buffer);
    stack.Init(&loaded.skeleton.GetData());
    // One cursor array per clip, since cursors are indexed by curve number and two clips sharing
    // an array would overwrite each other's positions. These raw clips hold no curves to search,
    // so the arrays go unread in this run.
    std::vector<u16> cursorsA(4096), cursorsB(4096);
    u32 frame = 0;
    for (auto _ : state)
    {
        // The buffer and the stack are both put back at the start of a round, so that the two
        // pushes begin from the same state however many iterations the library asks for.
        buffer.Reset();
        stack.ResetToBase();
        stack.PushPoses(2);
        stack.SampleClip(Request(loaded.set.GetClip(0), cursorsA.data(), frame, 30), -2);
        // The offset of 7 keeps the two clips at different phases: at frame 25 the first clip
        // reads frames 25 and 26 while the second reads 32 % 30 = 2 and 3.
        stack.SampleClip(Request(loaded.set.GetClip(1), cursorsB.data(), frame + 7, 30), -1);
        stack.Blend(0.5f, -2, -1);
        // Weight 1 carries the blended result from the lower pushed pose into the base, which has
        // to happen before Pop drops both pushed poses.
        stack.Blend(1.0f, 0, -2);
        stack.Pop(2);
        CAnimPose& base = stack.GetBaseView();
        // The space is set directly, without converting anything, so that SetSpace below meets a
        // local pose and does the full conversion in each round.
        base.channels.space = kPoseSpaceLocal;
        base.SetSpace(kPoseSpaceModel);
        benchmark::DoNotOptimize(stack.Entry(0)->transforms[100]);
        ++frame;
    }
    // An item is a whole pose here, unlike the per-channel benchmarks below, which multiply by
    // kJoints.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pose60_Ours);

#if ZYR_HAVE_CAL3D
void BM_Pose60_Cal3D(benchmark::State& state)
{
    // Static, so the peer is built once although the library may call this function several times
    // while it settles on an iteration count. The model and its mixer state are made anew for each
    // call.
    static NAnimBench::SCal3DPeer peer(kJoints, 30);
    CalCoreModel& core = peer.core;
    const int* cycles = peer.cycles;
    CalModel model(&core);
    // Both cycles get weight 0.5 and a delay of zero, so the equal mix holds from the first update
    // and no fade is timed.
    model.getMixer()->blendCycle(cycles[0], 0.5f, 0.0f);
    model.getMixer()->blendCycle(cycles[1], 0.5f, 0.0f);
    for (auto _ : state)
    {
        // The animation has to advance before the skeleton is updated, because the skeleton pose
        // is made from the mixer's current state.
        model.getMixer()->updateAnimation(1.0f / 60.0f);
        model.getMixer()->updateSkeleton();
        benchmark::DoNotOptimize(model.getSkeleton()->getBone(kJoints - 1)->getTranslationAbsolute().x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pose60_Cal3D);
#endif

// SampleClip of one clip of kJoints transform channels; items are channels.
void BM_SampleClip(benchmark::State& state)
{
    EnsureErrorDb();
    // The first argument picks the encoding passed to MakeBenchSet, the second the number of keys;
    // the plain loop below takes the same pair, so rows with equal arguments compare directly.
    const u32 encoding = static_cast<u32>(state.range(0));
    const u32 keys = static_cast<u32>(state.range(1));
    SLoaded loaded(MakeSkeleton(kJoints, 7, false), MakeBenchSet(kJoints, keys, encoding, 3));
    std::vector<u8> transforms(kJoints * kTransformBytes);
    // Two words give 64 bits per mask, enough for 60 slots: slot 59 lands in word 1, bit 27.
    // Raising kJoints above 64 needs a third word, or the decoder would set bits past the end.
    u32 masks[kPoseMaskCount][2] = {};
    SPoseTarget target;
    target.transforms = transforms.data();
    target.transformCount = kJoints;
    for (u32 m = 0; m < kPoseMaskCount; ++m)
        target.masks[m] = masks[m];
    // The cursors live across iterations, so with frames rising by one a curve search usually ends
    // at the old interval or the next one. Clearing them inside the loop would time a different
    // access pattern.
    std::vector<u16> cursors(8192);
    u32 frame = 0;
    for (auto _ : state)
    {
        SampleClip(Request(loaded.set.GetClip(0), cursors.data(), frame++, keys), target);
        benchmark::DoNotOptimize(transforms[40]);
    }
    state.SetItemsProcessed(state.iterations() * kJoints);
}
BENCHMARK(BM_SampleClip)->ArgsProduct({{4, 8, 0}, {30, 300}});

// The plain loop over the same clip's values in native arrays: Hermite curves with cursors, quantised bytes or
// raw frames, blended and written to aligned transforms.
void BM_SampleClipPlain(benchmark::State& state)
{
    const u32 encoding = static_cast<u32>(state.range(0));
    const u32 keys = static_cast<u32>(state.range(1));
    const SClip clip = MakeBenchSet(kJoints, keys, encoding, 3).clips[0];
    struct SKey
    {
        f32 value, tangent;
        u32 time;
    };
    // The interval of frame f, scanning forward from the last one and wrapping, as the decoder does.
    auto FindKey = [](const std::vector<SKey>& k, u32 f, u32 e) -> u32 {
        if (f >= k.back().time || f < k.front().time)
            return 0;
        // The last key starts no interval, so a cursor that has reached it goes back to the first.
        if (e + 1 >= k.size())
            e = 0;
        // With 4 keys e runs 0, 1, 2 and then back to 0. The loop ends because the test above has
        // already sent away frames outside the key range, so some interval has to contain f.
        while (!(k[e].time <= f && f < k[e + 1].time))
            e = e + 2 < k.size() ? e + 1 : 0;
        return e;
    };
    // The keys are unpacked into one vector per curve before timing starts, so the loop pays for
    // evaluation and not for reading the clip's format.
    std::vector<std::vector<SKey>> curves;
    for (const auto& [start, count] : clip.vreals)
    {
        std::vector<SKey> c;
        for (u32 k = start; k < start + count; ++k)
            c.push_back({clip.keys32[k].value, clip.keys32[k].tangent, clip.keys32[k].time});
        curves.push_back(c);
    }
    std::vector<u32> cursor(curves.size(), 0);
    std::vector<CTransform> out(kJoints);
    const f32 k255 = 1.0f / 255.0f;
    u32 frame = 0;
    for (auto _ : state)
    {
        const u32 f = frame % keys, n = (frame + 1) % keys;
        const f32 x = 0.37f;
        for (u32 j = 0; j < kJoints; ++j)
        {
            CTransform t;
            if (encoding == 4)
            {
                f32 v[8];
                {
                    // Index 3 is the x component of the rotation. Its interval is searched once
                    // and then serves the four rotation components, which therefore need keys at
                    // the same times.
                    const std::vector<SKey>& rx = curves[clip.transforms[j].index[3]];
                    u32& e = cursor[clip.transforms[j].index[3]];
                    e = FindKey(rx, f, e);
                }
                // Indexes 0 to 2 are the translation and 7 is the scale; the rotation at 3 to 6 is
                // handled apart below.
                for (u32 c : {0u, 1u, 2u, 7u})
                {
                    const std::vector<SKey>& keysOf = curves[clip.transforms[j].index[c]];
                    u32& e = cursor[clip.transforms[j].index[c]];
                    e = FindKey(keysOf, f, e);
                    const SKey& a = keysOf[e];
                    const SKey& b = keysOf[e + 1 < keysOf.size() ? e + 1 : e];
                    const f32 d = static_cast<f32>(b.time - a.time) + 1e-9f;
                    const f32 u = (static_cast<f32>(f - a.time) + x) / d;
                    // Cubic Hermite between a and b, with the tangents scaled by the span d
                    // because they are stored per frame. For keys one frame apart u is 0.37, and
                    // the two values are weighted by about 0.691 and 0.309.
                    v[c] = (2 * u * u * u - 3 * u * u + 1) * a.value + (u * u * u - 2 * u * u + u) * d * a.tangent +
                           (3 * u * u - 2 * u * u * u) * b.value + (u * u * u - u * u) * d * b.tangent;
                }
                // Rotation keys one frame apart are slerped, as the decoder does.
                const u32 e = cursor[clip.transforms[j].index[3]];
                // The number of keys per clip stands in for the curve's length, so the rotation
                // curves have to hold that many keys.
                const u32 e1 = e + 1 < keys ? e + 1 : e;
                const CVector4 qa = {curves[clip.transforms[j].index[3]][e].value,
                                     curves[clip.transforms[j].index[4]][e].value,
                                     curves[clip.transforms[j].index[5]][e].value,
                                     curves[clip.transforms[j].index[6]][e].value};
                const CVector4 qb = {curves[clip.transforms[j].index[3]][e1].value,
                                     curves[clip.transforms[j].index[4]][e1].value,
                                     curves[clip.transforms[j].index[5]][e1].value,
                                     curves[clip.transforms[j].index[6]][e1].value};
                QuatSlerp(&t.rotation, x, qa, qb);
                QuatNormalize(&t.rotation);
                t.translation = {v[0], v[1], v[2]};
                t.scale = v[7];
            }
            else if (encoding == 8)
            {
                // Each component has its own run of keys bytes, so component c at frame f is byte
                // c * keys + f. A byte spans base to base + delta: 0 gives base, 51 gives base +
                // 0.2 * delta and 255 gives base + delta.
                const SQuantised& q = clip.qtransforms[j];
                const u8* s = reinterpret_cast<const u8*>(clip.qdata.data()) + q.offset;
                f32 a[7], b[7];
                for (u32 c = 0; c < 7; ++c)
                {
                    a[c] = s[c * keys + f] * k255 * q.delta[c] + q.base[c];
                    b[c] = s[c * keys + n] * k255 * q.delta[c] + q.base[c];
                }
                // The fourth component is not stored and follows from unit length. The fmax keeps
                // the root's argument from going below zero when quantisation makes the other
                // three slightly too long.
                const CVector4 qa = {a[0], a[1], a[2], std::sqrt(std::fmax(0.0f, 1 - a[0] * a[0] - a[1] * a[1] - a[2] * a[2]))};
                const CVector4 qb = {b[0], b[1], b[2], std::sqrt(std::fmax(0.0f, 1 - b[0] * b[0] - b[1] * b[1] - b[2] * b[2]))};
                QuatSlerp(&t.rotation, x, qa, qb);
                t.translation = {a[3] + (b[3] - a[3]) * x, a[4] + (b[4] - a[4]) * x, a[5] + (b[5] - a[5]) * x};
                t.scale = a[6] + (b[6] - a[6]) * x;
            }
            else
            {
                f32 a[8], b[8];
                // A joint takes 32 bytes in a frame: three floats of translation, four of rotation
                // and one of scale. Joint 2 of frame f thus begins at f * frameSize + 64.
                std::memcpy(a, clip.data.data() + f * clip.frameSize + 32 * j, 32);
                std::memcpy(b, clip.data.data() + n * clip.frameSize + 32 * j, 32);
                t.translation = {a[0] + (b[0] - a[0]) * x, a[1] + (b[1] - a[1]) * x, a[2] + (b[2] - a[2]) * x};
                QuatSlerp(&t.rotation, x, {a[3], a[4], a[5], a[6]}, {b[3], b[4], b[5], b[6]});
                t.scale = a[7] + (b[7] - a[7]) * x;
            }
            out[j] = t;
        }
        benchmark::DoNotOptimize(out.data());
        ++frame;
    }
    state.SetItemsProcessed(state.iterations() * kJoints);
}
BENCHMARK(BM_SampleClipPlain)->ArgsProduct({{4, 8, 0}, {30, 300}});

// Blend of two fully valid poses per joint, and the plain loop over aligned transforms. Both start each round
// from the same two sampled poses (frames 1 and 9 of a raw clip), so that neither converges to equal values.
void BM_BlendPerJoint(benchmark::State& state)
{
    EnsureErrorDb();
    SLoaded loaded(MakeSkeleton(kJoints, 7, false), MakeBenchSet(kJoints, 30, 0, 3));
    CLocalLinearAllocator buffer;
    buffer.Setup(GetCurrentAllocator(), 1 << 20);
    CPoseStack stack;
    stack.SetPoseBuffer(&buffer);
    stack.Init(&loaded.skeleton.GetData());
    // The three pushed poses have fixed roles: -3 keeps the untouched source, -2 is blended into,
    // and -1 is the other input.
    stack.PushPoses(3);
    std::vector<u16> cursors(64);
    stack.SampleClip(Request(loaded.set.GetClip(0), cursors.data(), 1, 30), -3);
    stack.SampleClip(Request(loaded.set.GetClip(0), cursors.data(), 9, 30), -1);
    const u64 bytes = stack.GetEntrySize();
    for (auto _ : state)
    {
        // Blend writes its result into pose -2, so that pose is restored from -3 first. The copy
        // is part of the timed work, and the plain loop makes a matching one.
        std::memcpy(stack.Entry(-2)->data, stack.Entry(-3)->data, bytes);
        stack.Blend(0.4f, -2, -1);
        benchmark::DoNotOptimize(stack.Entry(-2)->transforms[4]);
    }
    state.SetItemsProcessed(state.iterations() * kJoints);
}
BENCHMARK(BM_BlendPerJoint);

void BM_BlendPlain(benchmark::State& state)
{
    const SClip clip = MakeBenchSet(kJoints, 30, 0, 3).clips[0];
    std::vector<CTransform> source(kJoints), a(kJoints), c(kJoints);
    for (u32 j = 0; j < kJoints; ++j)
    {
        // Raw frames store the translation first while CTransform begins with the rotation, so the
        // floats are reordered: 3 to 6, then 0 to 2, then 7.
        f32 v[8];
        std::memcpy(v, clip.data.data() + 1 * clip.frameSize + 32 * j, 32);
        source[j] = {{v[3], v[4], v[5], v[6]}, {v[0], v[1], v[2]}, v[7]};
        std::memcpy(v, clip.data.data() + 9 * clip.frameSize + 32 * j, 32);
        c[j] = {{v[3], v[4], v[5], v[6]}, {v[0], v[1], v[2]}, v[7]};
    }
    const f32 w = 0.4f;
    for (auto _ : state)
    {
        std::memcpy(static_cast<void*>(a.data()), source.data(), kJoints * sizeof(CTransform));
        for (u32 j = 0; j < kJoints; ++j)
        {
            a[j].translation = a[j].translation * (1 - w) + c[j].translation * w;
            // The slerp writes to a separate quaternion, so its output does not overlap an input
            // that it may still have to read.
            CVector4 r;
            QuatSlerp(&r, w, a[j].rotation, c[j].rotation);
            a[j].rotation = r;
            a[j].scale = a[j].scale * (1 - w) + c[j].scale * w;
        }
        benchmark::DoNotOptimize(a.data());
    }
    state.SetItemsProcessed(state.iterations() * kJoints);
}
BENCHMARK(BM_BlendPlain);

// Times the conversion to model space and back as a pair, which returns the pose to its starting
// values up to rounding and lets each round do the same work. An item is one joint in one
// direction, hence the factor of 2.
void BM_SetSpacePerJoint(benchmark::State& state)
{
    EnsureErrorDb();
    SLoaded loaded(MakeSkeleton(kJoints, 7, false), MakeBenchSet(kJoints, 30, 0, 3));
    const SSkeletonData& d = loaded.skeleton.GetData();
    CAnimPose pose;
    pose.Allocate(d.reference.reals.count, d.reference.transforms.count, 0, d.reference.symbols.count);
    // The pose needs its skeleton before SetSpace is called, since the parent of each joint comes
    // from there.
    pose.skeleton = &d;
    pose.CopyFrom(loaded.skeleton.GetDefaultPose());
    for (auto _ : state)
    {
        pose.SetSpace(kPoseSpaceModel);
        pose.SetSpace(kPoseSpaceLocal);
        benchmark::DoNotOptimize(pose.channels.transforms.mem[4]);
    }
    state.SetItemsProcessed(state.iterations() * kJoints * 2);
}
BENCHMARK(BM_SetSpacePerJoint);

void BM_SetSpacePlain(benchmark::State& state)
{
    const SSkeleton source = MakeSkeleton(kJoints, 7, false);
    std::vector<CTransform> t(kJoints);
    std::vector<i32> parent(kJoints);
    for (u32 j = 0; j < kJoints; ++j)
    {
        // The 32 bytes are copied straight into the object, which relies on the skeleton's
        // transforms having the same field order as CTransform.
        std::memcpy(static_cast<void*>(&t[j]), source.transforms[j].data(), 32);
        parent[j] = source.joints[j].parent;
    }
    for (auto _ : state)
    {
        // Going up, a parent is already in model space when its child is multiplied by it. This
        // needs each parent to have a lower index than its children.
        for (u32 j = 0; j < kJoints; ++j)
            if (parent[j] >= 0)
                t[j].PreMultiply(t[static_cast<u32>(parent[j])]);
        // Going down, a child is made local while its parent is still in model space; the rising
        // order would use parents already converted. Testing before the decrement visits 59 to 0
        // without the unsigned index wrapping past zero inside the loop.
        for (u32 j = kJoints; j-- > 0;)
            if (parent[j] >= 0)
            {
                CTransform inverse = t[static_cast<u32>(parent[j])];
                inverse.Invert();
                t[j].PreMultiply(inverse);
            }
        benchmark::DoNotOptimize(t.data());
    }
    state.SetItemsProcessed(state.iterations() * kJoints * 2);
}
BENCHMARK(BM_SetSpacePlain);
} // namespace

