#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"

namespace NZyrEngine
{
// Frames by which a chain that looks for its next item after a level played nothing queues it; an item that ended
// after its reported length adds the continuous look-ahead to them.
constexpr u32 kAuChainMarginFrames = 10;
// A time in ms as output samples, rounded half away from zero and held to the u32 range (negative: 0).
u32 AuMsToSamples(f64 ms);
// The chain margin in samples, with or without the look-ahead frames.
u32 AuChainMarginSamples(bool withLookAhead);

class CAuBranchTracker;
class CAuContinuationStack;

// One level of a continuous walk: the container walking its playlist, where it stands and the loops it has left;
// or a branch level, where a node that plays several children at once (a layer, a switch value with several
// children) gave one child a chain of its own that continues into the chain the node was played in.
struct AuContinuationEntry
{
    CAuRandomSequenceContainer* container; // holds a reference (null on a branch level)
    CAuPlaylistState* state;               // owned
    AuLoopCounter loops;
    CAuHierarchyNode* branchNode;          // holds a reference (branch levels only)
    CAuBranchTracker* tracker;             // the branch node's tracker
    CAuContinuationStack* into;            // holds a reference: the chain the branch continues into
};

// The branches a node that plays several children at once has given out, per chain they continue into: how many
// still use it. The last branch to finish resumes that chain; the others end where they are. Audio thread only.
class CAuBranchTracker
{
public:
    ~CAuBranchTracker();
    // One more branch continues into stack: 1, or 52.
    AuResult AddBranch(CAuContinuationStack* stack);
    // A branch is done: the last one gets stack back (with a reference) to go on with, the others null.
    CAuContinuationStack* Resume(CAuContinuationStack* stack);
    // A branch went without finishing (stopped, or its child never started).
    void Forget(CAuContinuationStack* stack);
    // Chains with branches out.
    u32 Count() const { return m_entries.Count(); }

private:
    struct SEntry
    {
        CAuContinuationStack* stack;
        u32 uses;
    };
    CAuArray<SEntry> m_entries{1};
};

// Plays one child of owner as a branch of the chain request carries: the child gets a chain of its own whose only
// level is a branch level continuing into the request's. The child's result; 52 when the branch can't be made.
AuResult AuPlayBranch(CAuHierarchyNode* owner, CAuBranchTracker& tracker, CAuHierarchyNode* child,
                      const AuPlayRequest& request);

// The levels of one continuous chain, innermost last. Whoever carries the chain on (a queued play-and-continue
// action, a continuous instance) holds a reference; the last release releases the containers and destroys their
// states. Audio thread only.
class CAuContinuationStack
{
public:
    // A stack with one reference, or null when memory runs out.
    static CAuContinuationStack* Create();
    void AddRef() { ++m_refCount; }
    void Release();

    // Pushes a level for container (taking a reference) with a fresh loop counter: the entry, or null.
    AuContinuationEntry* Push(CAuRandomSequenceContainer* container);
    // Pushes a branch level of node continuing into stack (counted by tracker): false when memory runs out.
    bool PushBranch(CAuHierarchyNode* node, CAuBranchTracker* tracker, CAuContinuationStack* into);
    // Drops the innermost level; a branch level that was not resumed is forgotten by its tracker.
    void Pop(bool resumed = false);
    AuContinuationEntry* Top() { return m_entries.Count() ? &m_entries[m_entries.Count() - 1] : nullptr; }
    u32 Count() const { return m_entries.Count(); }
    const AuContinuationEntry& At(u32 index) const { return m_entries[index]; }

    // Use Create and Release.
    CAuContinuationStack() = default;
    ~CAuContinuationStack();
    CAuContinuationStack(const CAuContinuationStack&) = delete;
    CAuContinuationStack& operator=(const CAuContinuationStack&) = delete;

private:
    CAuArray<AuContinuationEntry> m_entries{2};
    i32 m_refCount = 1;
};
} // namespace NZyrEngine
