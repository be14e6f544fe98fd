#pragma once

#include "base/types.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
class CResourceInstance;
struct SAnimEvalContext;

// The evaluator root of an animation tree, made by the tree's builder. The
// tree groups advance it, ask it for root motion and evaluate it into the
// command list.
class CAnimTreeInstance
{
public:
    // Instance flag bit 0: the tree has played out.
    static constexpr u32 kDone = 1u << 0;

    virtual ~CAnimTreeInstance() = default;
    // Flag bit 4: the tree has been evaluated. Flag bit 7: a root-motion query that is not quiet is running.
    static constexpr u32 kEvaluated = 1u << 4;
    static constexpr u32 kRootMotionLoud = 1u << 7;

    // Advances the tree by microseconds; state is the group's advance state. Non-zero when the tree changed
    // (so the controller evaluates again).
    virtual i32 Advance(i64 microseconds, u64& state) = 0;
    // Extracts the root motion of joint into rootMotion; the result goes back to the caller.
    virtual i32 ComputeRootMotion(i32 joint) = 0;
    // Appends the tree's commands for one evaluation.
    virtual void Evaluate(SAnimEvalContext& context) = 0;
    // Sets (on) or clears the bits of mask in the flags.
    void SetFlags(u32 mask, bool on) { flags = on ? (flags | mask) : (flags & ~mask); }

    u32 flags = 0;
    // The root motion of the last ComputeRootMotion.
    CTransform rootMotion;
};

// One animation tree as the tree groups hold it: the resource instance of its
// set, its evaluator root (null when none was made), its state and flags. Trees
// live in the "Animation Trees SBA" and go back to it with ReleaseAnimTree.
class CAnimTree
{
public:
    // State of a tree that is running out.
    static constexpr i32 kRunningOut = 2;
    // Flag bit 0: the tree has finished.
    static constexpr u32 kFinished = 1u << 0;

    virtual ~CAnimTree() = default;

    CResourceInstance* resource = nullptr;
    CAnimTreeInstance* instance = nullptr;
    i32 state = 0;
    u32 flags = 0;
};

// Releases tree with the "Animation Trees SBA" current: destroys its evaluator root in place, deactivates and
// unloads its resource instance (a failure is reported at error level and the release goes on), destroys the tree
// and frees it to the SBA, then restores the caller's allocator. Null is ignored.
void ReleaseAnimTree(CAnimTree* tree);
} // namespace NZyrEngine
