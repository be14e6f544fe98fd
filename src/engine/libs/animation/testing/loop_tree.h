#pragma once

#include "animation/anim_command_list.h"
#include "animation/anim_tree.h"
#include "animation/pose_stack.h"
#include "containers/presence_tagged.h"

#include <cmath>
#include <new>

// A tree that loops two raw clips blended half and half, for the tests and
// benchmarks that animate models: the clips are sampled at 30 frames a second
// over 30 frames.
namespace NZyrEngine
{
inline constexpr u32 kLoopClipFrames = 30;
// Frames per second the looper plays its clips at.
inline constexpr f64 kLoopClipRate = 30.0;

// A sample of clip at the accumulated time: the raw frames around it and the fraction between them, looping.
inline SClipSampleRequest LoopSample(const u8* clip, i64 microseconds, u16* cursors)
{
    static const u32 skips[kChannelUsageCount] = {};
    const f64 position = static_cast<f64>(microseconds) * kLoopClipRate / 1e6;
    const f64 whole = std::floor(position);
    const u32 frame = static_cast<u32>(static_cast<u64>(whole) % kLoopClipFrames);
    SClipSampleRequest r;
    r.skipCounts = skips;
    r.cursors = cursors;
    r.mode = 1;
    r.frame = frame;
    r.nextFrame = (frame + 1) % kLoopClipFrames;
    r.curveFrame = static_cast<u16>(frame);
    r.fraction = static_cast<f32>(position - whole);
    r.clip = clip;
    return r;
}

// The evaluator root of a tree that loops two clips blended half and half.
class CLooper : public CAnimTreeInstance
{
public:
    CLooper(const u8* x, const u8* y) : m_x(x), m_y(y) {}
    i32 Advance(i64 microseconds, u64&) override
    {
        time += microseconds;
        return 1;
    }
    i32 ComputeRootMotion(i32) override { return 0; }
    void Evaluate(SAnimEvalContext& context) override
    {
        CAnimCommandList& list = *context.list;
        list.AppendSample(LoopSample(m_x, time, m_cursorsX), -1);
        list.AppendPush(1);
        list.AppendSample(LoopSample(m_y, time, m_cursorsY), -1);
        list.AppendBlend(kAnimBlend, SBlendPayload{0.5f, 0, -1, 1, 0}, -2);
    }

    i64 time = 0;

private:
    const u8* m_x;
    const u8* m_y;
    u16 m_cursorsX[512] = {};
    u16 m_cursorsY[512] = {};
};

// The tree: a tagged presence (so the group's main-tree handle resolves) with its looper in its own storage.
class CLoopTree : public CAnimTree, public CPresenceTagged
{
public:
    CLoopTree(const u8* x, const u8* y) : looper(*new (m_storage) CLooper(x, y)) { instance = &looper; }
    CLooper& looper;

private:
    alignas(CLooper) u8 m_storage[sizeof(CLooper)];
};

} // namespace NZyrEngine
