#pragma once

#include "base/types.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

namespace NZyrEngine
{
class CAuContinuationStack;

// An item of a continuous chain: a playback instance that carries the chain's continuation stack and, while it
// plays, works out the next item and queues its play with the transition of the container that chose it.
//
// When the voice reports the item's length x (ms), cross-fade modes queue the next item (x - f) ms ahead with
// f = min(transition time, x / 2), naming this instance as the source that fades out over f; under 50 ms nothing
// is queued then. Trigger-rate mode queues the next item one transition time (at least one frame) ahead. Every
// other mode (and a cross-fade that was not queued) chains when the instance ends: delay mode after the
// transition time, the others at once when the item ended early, and after the chain margin of the look-ahead
// plus 10 frames (at least the transition time in delay and trigger-rate modes) when it ended after its reported
// length. A stop carried out ends the chain. Seeks are refused while a container of the chain cross-fades or
// triggers by rate. The length comes from the voice when it starts: the lower engine reports its source's length
// with its loops (none for a source that loops forever, which chains only once it is stopped), so cross-fades and
// trigger rates are heard overlapping there too; an item of mode "none" that plays to its reported end is followed
// after the chain margin, as in the null pipeline. Audio thread only.
class CAuContinuousInstance final : public CAuSoundInstance
{
public:
    // An item for request (its continuation stack and chain id; a new chain id when it has none).
    CAuContinuousInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                          IAuVoiceCommandSink* sink, const AuPlayRequest& request);
    ~CAuContinuousInstance() override;

    // Event 3 (the length is known) runs the timed hook.
    void HandleInstanceEvent(u32 kind, u32 value, f32 valueF) override;
    // Chains on at the end, then leaves as any instance does.
    void DestroyStarted() override;
    void ForgetFollowUp(CAuPlayAndContinue* action) override;
    bool AcceptsSeek() const override;

    u32 ChainId() const { return m_chainId; }
    u32 SampleAccurateChain() const override { return m_sampleAccurate ? m_chainId : 0; }
    // Whether the next item was queued while this one played.
    bool FollowUpQueued() const { return m_followUpQueued; }

protected:
    void OnStopCarriedOut() override;
    // Unless the next item is already on its way, the chain's levels within the broken node end: the chain goes on
    // past it, or ends with this item.
    void OnBreak(const CAuHierarchyNode* broken) override;

private:
    // Finds the next item once per item: the innermost level with a child left gives it; finished levels go.
    void ResolveNext();
    void ReleaseStack();
    // At a branch level on top: takes the resumed chain in place of this one (false when the branch ends here).
    bool AdoptResumed();
    // Queues the next item after delay samples; crossFadeMs > 0 names this instance as its fading source.
    void QueueNext(u32 delay, u32 crossFadeMs);

    CAuContinuationStack* m_stack;
    CAuHierarchyNode* m_owner;
    AuCustomParams m_custom;
    CAuPlayAndContinue* m_followUp = nullptr;
    u32 m_chainId;
    u32 m_nextNode = 0;
    u32 m_transitionMode = 0;
    f32 m_transitionMs = 0.0f;
    u32 m_startOffset;
    bool m_resolved = false;
    bool m_followUpQueued = false;
    bool m_refusesSeeks = false;
    bool m_sampleAccurate = false;
};
} // namespace NZyrEngine
