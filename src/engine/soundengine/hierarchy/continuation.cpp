/*
 * Holds the levels a continuous chain has still to walk and counts the branches that split off
 * from a chain and later rejoin it. AuPlayBranch gives a child a new stack whose one branch level
 * points back to the original chain, while the tracker keeps one reference and a use count per
 * such chain. Resume hands that reference to the last branch to finish; Pop on an unresumed level
 * goes through Forget, which drops it. The counts are plain integers, so all calls belong on one
 * thread.
 */
#include "engine/soundengine/hierarchy/continuation.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"

#include <cmath>

namespace NZyrEngine
{
u32 AuMsToSamples(f64 ms)
{
    const f64 samples = static_cast<f64>(AuEngine().sampleRate) * ms * 0.001;
    // Written as a negation so that a NaN ends here too and never reaches the cast.
    if (!(samples > 0.0))
        return 0;
    const f64 rounded = std::trunc(samples + 0.5);
    // Held to the limit before the cast, which is undefined for values beyond u32. At 48000 Hz,
    // 0.02 ms is 0.96 samples and gives 1; 0.01 ms is 0.48 and gives 0.
    return rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(rounded);
}

u32 AuChainMarginSamples(bool withLookAhead)
{
    const u32 frames = kAuChainMarginFrames + (withLookAhead ? AuEngine().settings.continuousLookAhead : 0);
    return frames * AuEngine().samplesPerFrame;
}

CAuContinuationStack* CAuContinuationStack::Create()
{
    return AuNew<CAuContinuationStack>();
}

CAuContinuationStack::~CAuContinuationStack()
{
    while (m_entries.Count() > 0)
        Pop();
    m_entries.Term();
}

void CAuContinuationStack::Release()
{
    if (--m_refCount == 0)
        AuDelete(this);
}

AuContinuationEntry* CAuContinuationStack::Push(CAuRandomSequenceContainer* container)
{
    AuContinuationEntry* entry = m_entries.AddLast();
    if (!entry)
        return nullptr;
    container->AddRef();
    *entry = {container, nullptr, container->NewLoopCounter(), nullptr, nullptr, nullptr};
    return entry;
}

bool CAuContinuationStack::PushBranch(CAuHierarchyNode* node, CAuBranchTracker* tracker, CAuContinuationStack* into)
{
    AuContinuationEntry* entry = m_entries.AddLast();
    if (!entry)
        return false;
    // The slot is taken before the tracker counts the branch, so a failure here has only the slot
    // to undo.
    if (tracker->AddBranch(into) != kAuSuccess)
    {
        m_entries.RemoveAt(m_entries.Count() - 1);
        return false;
    }
    node->AddRef();
    into->AddRef();
    *entry = {nullptr, nullptr, AuLoopCounter{}, node, tracker, into};
    return true;
}

void CAuContinuationStack::Pop(bool resumed)
{
    if (m_entries.Count() == 0)
        return;
    const AuContinuationEntry entry = m_entries[m_entries.Count() - 1];
    m_entries.RemoveAt(m_entries.Count() - 1);
    if (entry.state)
        entry.state->Destroy();
    if (entry.container)
        entry.container->Release();
    if (entry.tracker)
    {
        // Resume has already taken a resumed branch off the count; forgetting it again would count
        // it twice. The node goes last, as its release may end the tracker used here.
        if (!resumed)
            entry.tracker->Forget(entry.into);
        entry.into->Release();
        entry.branchNode->Release();
    }
}

CAuBranchTracker::~CAuBranchTracker()
{
    for (SEntry& entry : m_entries)
        entry.stack->Release();
    m_entries.Term();
}

AuResult CAuBranchTracker::AddBranch(CAuContinuationStack* stack)
{
    for (SEntry& entry : m_entries)
    {
        if (entry.stack == stack)
        {
            ++entry.uses;
            return kAuSuccess;
        }
    }
    SEntry* entry = m_entries.AddLast();
    if (!entry)
        return kAuInsufficientMemory;
    stack->AddRef();
    *entry = {stack, 1};
    return kAuSuccess;
}

CAuContinuationStack* CAuBranchTracker::Resume(CAuContinuationStack* stack)
{
    for (u32 i = 0; i < m_entries.Count(); ++i)
    {
        if (m_entries[i].stack != stack)
            continue;
        // With three branches out, the first two calls leave 2 and 1 and return null; the third
        // reaches 0 and gets the chain.
        if (--m_entries[i].uses > 0)
            return nullptr;
        // The tracker's reference goes to the caller.
        m_entries.RemoveAt(i);
        return stack;
    }
    return nullptr;
}

void CAuBranchTracker::Forget(CAuContinuationStack* stack)
{
    if (CAuContinuationStack* last = Resume(stack))
        last->Release();
}

AuResult AuPlayBranch(CAuHierarchyNode* owner, CAuBranchTracker& tracker, CAuHierarchyNode* child,
                      const AuPlayRequest& request)
{
    CAuContinuationStack* branch = CAuContinuationStack::Create();
    if (!branch)
        return kAuInsufficientMemory;
    // The request must carry a chain, since references are taken on it unchecked.
    if (!branch->PushBranch(owner, &tracker, request.continuation))
    {
        branch->Release();
        return kAuInsufficientMemory;
    }
    AuPlayRequest copy = request;
    copy.continuation = branch;
    // With 0, a continuous instance draws a chain id of its own instead of sharing the parent
    // chain's.
    copy.chainId = 0;
    const AuResult result = child->HandlePlayRequest(copy);
    // The branch lives on in the instance that took it; a child that did not start forgets it here.
    branch->Release();
    return result;
}
} // namespace NZyrEngine
