#pragma once

#include "base/types.h"
#include "engine/soundengine/core/decision_tree.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
// A dialogue event: a decision tree from argument values (state or switch ids) to the audio node to play, with a
// probability and a selection mode, shared by id in the dialogue-event table of the object index.
class CAuDialogueEvent final : public CAuIndexable
{
public:
    // A new event in its table (reference count 1), or null when memory runs out.
    static CAuDialogueEvent* Create(u32 id);
    ~CAuDialogueEvent() override;
    // Reads {u32 id; u8 probability; u32 argument count n; n x {u32 group; u8 type}; u32 tree size; u8 mode; tree}:
    // 1; 7 for a record that ends early or a tree that does not hold together; 52 out of memory.
    AuResult ReadBankRecord(const u8* payload, u32 size);
    // The audio node id for the argument values, or 0 (see AuDecisionTree::ResolvePath).
    u32 Resolve(const u32* values, u32 count) const { return m_tree.ResolvePath(values, count); }
    const AuDecisionTree& Tree() const { return m_tree; }

private:
    explicit CAuDialogueEvent(u32 id) : CAuIndexable(id, EAuIndexKind::DialogueEvent) { m_tree.Init(); }

    AuDecisionTree m_tree;
};
} // namespace NZyrEngine
