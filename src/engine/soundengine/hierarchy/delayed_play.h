#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/hierarchy/play_request.h"

namespace NZyrEngine
{
class CAuHierarchyNode;

// A play that waits: the action the audio manager schedules for a node's initial delay. It keeps the node and a
// copy of the request (with its own reference on the post's sources) and, when its frame comes, hands the request
// back to the node's play entry with the delay marked as realised and the remainder of the delay within the frame
// as the frame offset. It is never indexed (id 0) and lives as long as its pending record.
class CAuDelayedPlay final : public CAuAction
{
public:
    // Queues a play of node for request after delay samples: 1, or 52 when memory runs out.
    static AuResult Queue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay);
    ~CAuDelayedPlay() override;

    void Execute(AuPendingAction& record) override;
    // The result of the play once launched, for tests.
    AuResult LastResult() const { return m_lastResult; }

    // Use Queue; public for AuNew.
    CAuDelayedPlay(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay);

private:

    CAuHierarchyNode* m_node;
    AuPlayRequest m_request;
    AuResult m_lastResult = kAuSuccess;
};
} // namespace NZyrEngine
