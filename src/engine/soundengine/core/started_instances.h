#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/hierarchy/instance_limiter.h"

namespace NZyrEngine
{
// Instance event kind that destroys the instance once its handler has seen it.
constexpr u32 kAuInstanceEventDestroy = 4;

// A request of a playback instance carried out after the code that raised it has returned.
struct AuInstanceEvent
{
    CAuLimitedInstance* instance;
    u32 kind;
    u32 value;
    f32 valueF;
};

// Every playback instance that has started, in start order, with the global voice limit over them, the node and
// bus limiters that hold instances, and the instance event queue. Everything runs on the audio thread.
//
// The voice limit admits a play while the non-virtual instances leave room; else the last instance of the global
// list (lowest priority, newest last) that may give way (its below-threshold behaviour is not "continue") and whose
// priority is strictly below the newcomer's is killed when its behaviour is "kill"; instances that continue below
// the threshold and sit within the maximum let the newcomer in beside them. Event queue nodes come from a block of
// 64 made at Init; a burst beyond it allocates, and when that fails the queue is drained in place first.
class CAuStartedInstances
{
public:
    CAuStartedInstances();
    ~CAuStartedInstances();
    CAuStartedInstances(const CAuStartedInstances&) = delete;
    CAuStartedInstances& operator=(const CAuStartedInstances&) = delete;

    // Makes the 64 queue nodes: 1, or 52.
    AuResult Init();
    // Destroys every started instance in list order, frees the queue and the global list, empties the limiter lists.
    void Term();

    // Appends a started instance at the tail.
    void AppendStarted(CAuLimitedInstance* instance);
    // Takes instance out of the started list (nothing when absent).
    void RemoveStarted(CAuLimitedInstance* instance);
    u32 StartedCount() const { return m_startedCount; }
    // Virtual instances among the started ones.
    u32 VirtualCount() const { return m_virtualCount; }
    // An instance became virtual.
    void EnterVirtual() { ++m_virtualCount; }
    // An instance came back from virtual; with allowLimit the voice limit is applied again at priority 101.
    void LeaveVirtual(bool allowLimit);

    // The voice-limit admission of a newcomer of priority: 1, or 80.
    AuResult CheckVoiceLimit(f32 priority);
    // The memory admission: while the default pool or the lower engine's pool is used above its threshold (a
    // used/reserved ratio below 1.0 in the settings), a newcomer plays only by stopping (reason 3) the started
    // instance of lowest priority (the later one among equals) that counts, when its own priority is strictly
    // higher. True when admitted.
    bool CheckMemory(f32 priority);
    // The instances under the voice limit, in limit order.
    CAuInstanceLimiter& GlobalLimiter() { return m_global; }

    // Per-frame pass: rolls the made-virtual-by-a-limit flags, then every node limiter, bus limiter and the global
    // voice limiter enforces its maximum.
    void EnforceLimits();
    // Limiter lists that hold instances (node and bus limiters call these for their first and last instance).
    void AddLimiterInUse(CAuInstanceLimiter* limiter);
    void RemoveLimiterInUse(CAuInstanceLimiter* limiter);
    // Number of limiters in use of a kind.
    u32 LimitersInUse(AuLimiterKind kind) const;

    // Appends an event for instance: 1, or 52 when no node could be had even after draining.
    AuResult QueueInstanceEvent(CAuLimitedInstance* instance, u32 kind, u32 value, f32 valueF);
    // Hands every queued event to its instance; a destroy event then unlinks and destroys the instance.
    void ProcessInstanceEvents();
    u32 QueuedEvents() const { return m_queued; }

private:
    struct SEventNode
    {
        SEventNode* next;
        AuInstanceEvent event;
    };
    static constexpr u32 kPreallocatedEvents = 64;
    // Kills the last candidate of the voice limit when one is due; step shared by admission and LeaveVirtual.
    struct SVoiceScan
    {
        u32 counted;
        bool tolerated;
        CAuLimitedInstance* chosen;
    };
    SVoiceScan ScanVoiceLimit(f32 priority, u32 maximum);
    SEventNode* TakeNode();
    void FreeNode(SEventNode* node);

    CAuLimitedInstance* m_startedHead = nullptr;
    CAuLimitedInstance* m_startedTail = nullptr;
    u32 m_startedCount = 0;
    u32 m_virtualCount = 0;
    CAuInstanceLimiter m_global;
    CAuInstanceLimiter* m_nodeLimiters = nullptr;
    CAuInstanceLimiter* m_busLimiters = nullptr;
    SEventNode* m_block = nullptr;
    SEventNode* m_free = nullptr;
    SEventNode* m_head = nullptr;
    SEventNode* m_tail = nullptr;
    u32 m_queued = 0;
    bool m_draining = false;
};

// The started instances of the running engine (null while it is not running).
extern CAuStartedInstances* g_auStartedInstances;
} // namespace NZyrEngine
