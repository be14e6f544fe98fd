/*
 * Carries a play request across its initial delay. Queue wraps the node and request in an action,
 * pairs it with a pending record and hands that record to the audio manager; Execute then replays
 * the request on the node. The action holds the node by reference count from constructor to
 * destructor, while the game object travels in the record.
 */
#include "engine/soundengine/hierarchy/delayed_play.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
CAuDelayedPlay::CAuDelayedPlay(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay)
    : CAuAction(0, kAuActionPlayAndContinue, delay, node->Id()), m_node(node), m_request(request)
{
    m_node->AddRef();
    // The request is kept: its sources with a reference of their own; the game object comes with each record.
    if (m_request.custom.sources)
        m_request.custom.sources->AddRef();
    m_request.gameObject = nullptr;
}

CAuDelayedPlay::~CAuDelayedPlay()
{
    if (m_request.custom.sources)
        m_request.custom.sources->Release();
    m_node->Release();
}

AuResult CAuDelayedPlay::Queue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay)
{
    if (!g_auAudioManager)
        return kAuFail;
    auto* action = AuNew<CAuDelayedPlay>(node, request, delay);
    auto* record = action ? AuNew<AuPendingAction>() : nullptr;
    if (!record)
    {
        // The action may exist without its record; this Release lets its destructor give back the
        // node and source references.
        if (action)
            action->Release();
        return kAuInsufficientMemory;
    }
    record->action = action;
    record->playingId = request.playingId;
    // The copied struct shares the sources pointer, so the record takes a reference separate from
    // the action's.
    record->custom = request.custom;
    if (record->custom.sources)
        record->custom.sources->AddRef();
    if (request.gameObject)
    {
        request.gameObject->AddRef();
        record->gameObject = request.gameObject;
    }
    // The pending record holds its own reference from here; the action goes with the record.
    g_auAudioManager->EnqueueOrExecuteAction(record);
    action->Release();
    return kAuSuccess;
}

void CAuDelayedPlay::Execute(AuPendingAction& record)
{
    // Works on a copy, so m_request keeps its null game object and original flags.
    AuPlayRequest request = m_request;
    request.gameObject = record.gameObject;
    request.frameOffset = static_cast<i32>(record.sampleOffset);
    request.flags = static_cast<u8>(request.flags | kAuPlayDelayRealised);
    m_lastResult = m_node->HandlePlayRequest(request);
}
} // namespace NZyrEngine
