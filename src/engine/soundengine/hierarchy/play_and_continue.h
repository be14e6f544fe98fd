#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/hierarchy/play_request.h"

namespace NZyrEngine
{
class CAuContinuationStack;
class CAuHierarchyNode;
class CAuSoundInstance;

// A play that waits: the action the audio manager schedules for a node's initial delay and for the next item of a
// continuous chain. It keeps its target node, a copy of the request (its owner and sources with references of their
// own) and the chain's continuation stack; when its frame comes it hands the request back to the target's play
// entry, the remainder of the delay within the frame as the frame offset. A cross-fade source is the item that
// fades out while this one fades in: it is told to stop with the cross-fade time when the action runs, and forgets
// itself here when it goes first. The action is never indexed (id 0) and lives as long as its pending record.
class CAuPlayAndContinue final : public CAuAction
{
public:
    // Queues a play of node for request after delay samples (at once when that is within this frame), carrying
    // stack (null: none) on: 1, or 52 when memory runs out. pending (when given) receives the action while its
    // record waits (it stays valid until it runs or is dropped), else null.
    static AuResult Queue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay, CAuContinuationStack* stack,
                          CAuPlayAndContinue** pending = nullptr);
    ~CAuPlayAndContinue() override;

    void Execute(AuPendingAction& record) override;
    // The item that fades out over timeMs (curve: 1 for sine cross-fades, else 4) when this one starts.
    void SetCrossFadeSource(CAuSoundInstance* instance, u32 timeMs, u32 curve);
    void ForgetCrossFadeSource(const CAuSoundInstance* instance);
    // A break reached the chain through broken: the chain's levels within it end. True when nothing is left to
    // continue (the play is then dropped); a play that continues no chain is kept.
    bool BreakWithin(const CAuHierarchyNode* broken);
    // The result of the play once launched, for tests.
    AuResult LastResult() const { return m_lastResult; }

    // Use Queue; public for AuNew.
    CAuPlayAndContinue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay, CAuContinuationStack* stack);

private:
    CAuHierarchyNode* m_node;
    AuPlayRequest m_request;
    CAuContinuationStack* m_stack;
    CAuPathHandOver m_path; // the path handed to the next item, held while the play waits
    CAuSoundInstance* m_crossFadeSource = nullptr;
    u32 m_crossFadeMs = 0;
    u32 m_crossFadeCurve = 4;
    AuResult m_lastResult = kAuSuccess;
};
} // namespace NZyrEngine
