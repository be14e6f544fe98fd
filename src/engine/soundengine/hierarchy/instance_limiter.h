#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuHierarchyNode;

// What to do with an instance that falls below the volume threshold or must give way to a limit.
enum AuBelowThresholdBehaviour : u8
{
    AuBelowThreshold_Continue = 0,
    AuBelowThreshold_Kill = 1,
    AuBelowThreshold_Virtual = 2,
};

// Why an instance was stopped by a limit.
enum AuLimitStopReason : u32
{
    AuLimitStop_None = 0,
    AuLimitStop_NodeOrBus = 1,
    AuLimitStop_VoiceLimit = 2,
    AuLimitStop_Memory = 3,
};

// The part of a playback instance that limits see: its priority and serial number for the order, its state for
// counting, its below-threshold behaviour for giving way. Playback instances derive from it and carry out the stop.
class CAuLimitedInstance
{
public:
    virtual ~CAuLimitedInstance() = default;

    // Effective priority, 0-100 (higher plays first).
    f32 Priority() const { return m_priority; }
    // Increasing with every instance made: the newer instance has the larger serial.
    u32 Serial() const { return m_serial; }
    u64 GameObject() const { return m_gameObject; }
    AuBelowThresholdBehaviour Behaviour() const { return m_behaviour; }
    bool IsStopping() const { return m_stopping; }
    bool IsVirtual() const { return m_virtual; }
    bool IsMadeVirtualByLimit() const { return m_madeVirtualByLimit; }
    bool WasMadeVirtualLastFrame() const { return m_madeVirtualLastFrame; }
    // Whether the instance takes a place under a limit: not stopping, not virtual, not made virtual by a limit.
    bool Counts() const { return !m_stopping && !m_virtual && !m_madeVirtualByLimit; }
    // The node the instance plays (reported as the one that gave way).
    CAuHierarchyNode* Node() const { return m_node; }
    // The reason of the last stop by a limit.
    AuLimitStopReason StopReason() const { return m_stopReason; }

    // Stops the instance because a limit needs its place.
    void StopForLimit(AuLimitStopReason reason);
    // Follows the below-threshold behaviour: kill stops (as StopForLimit), virtual marks the instance made virtual
    // by a limit, continue does nothing.
    void ApplyLimitBehaviour(AuLimitStopReason reason);
    // Start of a frame: made-virtual-by-a-limit moves to made-virtual-in-the-previous-frame.
    void RollLimitFlags();

    // Handles an instance event queued for it (the started-instance set drains the queue); kind 4 then destroys it.
    virtual void HandleInstanceEvent(u32 kind, u32 value, f32 valueF)
    {
        (void)kind;
        (void)value;
        (void)valueF;
    }
    // Ends a started instance for good: called once, after it left the started list (stops, terminates, frees).
    virtual void DestroyStarted() {}

    // Link in the started-instance list.
    CAuLimitedInstance* m_nextStarted = nullptr;

protected:
    // Carries a stop by a limit out (a playback instance fades out and ends); the base only marks the instance.
    virtual void OnStopForLimit() {}

    f32 m_priority = 50.0f;
    u32 m_serial = 0;
    u64 m_gameObject = ~0ull;
    CAuHierarchyNode* m_node = nullptr;
    AuBelowThresholdBehaviour m_behaviour = AuBelowThreshold_Continue;
    AuLimitStopReason m_stopReason = AuLimitStop_None;
    bool m_stopping = false;
    bool m_virtual = false;
    bool m_madeVirtualByLimit = false;
    bool m_madeVirtualLastFrame = false;

    friend class CAuInstanceLimiter;
};

// Kinds of limiter lists.
enum AuLimiterKind : u32
{
    AuLimiterKind_Global = 0,
    AuLimiterKind_Node = 1,
    AuLimiterKind_Bus = 2,
};

// An ordered list of the instances that one limit counts, with its maximum (0: no limit). Order: effective priority,
// highest first; equal priorities newest first, or oldest first when the tie flag is set (the playing instance
// then keeps its place against an equal newcomer). The instances that must give way are always taken from the tail.
// A node or bus list that receives its first instance joins the started-instance set's list of limiters in use,
// and leaves it with its last, so the per-frame pass visits only lists that hold something.
class CAuInstanceLimiter
{
public:
    CAuInstanceLimiter(AuLimiterKind kind, i16 maximum, bool tieFlag, bool useBehaviour)
        : m_kind(kind), m_maximum(maximum), m_tieFlag(tieFlag), m_useBehaviour(useBehaviour)
    {
    }
    ~CAuInstanceLimiter();
    CAuInstanceLimiter(const CAuInstanceLimiter&) = delete;
    CAuInstanceLimiter& operator=(const CAuInstanceLimiter&) = delete;

    // Inserts instance at its place: 1, or 52 when the list can't grow.
    AuResult AddInstance(CAuLimitedInstance* instance);
    // Removes instance (nothing when absent).
    void RemoveInstance(CAuLimitedInstance* instance);
    // Gives instance a new priority (a non-finite one counts as 50) and moves it to its place.
    void Resort(CAuLimitedInstance* instance, f32 priority);
    // Over the maximum: every counting instance past the maximum from the head that is not stopping gives way,
    // by its own behaviour with the use-behaviour flag, else stopped (reason 2 for the global list, else 1).
    void Enforce();
    // Empties the list.
    void Clear();
    u32 Count() const { return m_instances.Count(); }
    CAuLimitedInstance* At(u32 index) const { return m_instances[index]; }
    i16 Maximum() const { return m_maximum; }
    void SetMaximum(i16 maximum) { m_maximum = maximum; }
    bool TieFlag() const { return m_tieFlag; }
    // Changes the tie flag and re-sorts the list in the new order.
    void SetTieFlag(bool tieFlag);
    bool UseBehaviour() const { return m_useBehaviour; }
    void SetUseBehaviour(bool useBehaviour) { m_useBehaviour = useBehaviour; }
    AuLimiterKind Kind() const { return m_kind; }

    // Admission of a newcomer of the given priority: 1 (admitted, maybe after the last instance that may give way
    // was stopped with reason or, with the use-behaviour flag, followed its behaviour; its node goes to displaced),
    // 2 (refused) or 80 (refused, but the newcomer may start virtual: only with the use-behaviour flag). With
    // gameObjectFilter other than ~0, instances of other game objects are not counted. gaveWay tells whether an
    // instance gave way.
    AuResult CheckAdmission(f32 priority, u64 gameObjectFilter, AuLimitStopReason reason, CAuHierarchyNode** displaced,
                            bool* gaveWay = nullptr);

    // Link in the started-instance set's list of limiters in use of this kind.
    CAuInstanceLimiter* m_nextInUse = nullptr;

private:
    // Whether a goes before b in this list's order.
    bool Before(const CAuLimitedInstance* a, const CAuLimitedInstance* b) const;
    u32 FindPlace(const CAuLimitedInstance* instance) const;

    CAuArray<CAuLimitedInstance*> m_instances{8};
    AuLimiterKind m_kind;
    i16 m_maximum;
    bool m_tieFlag;
    bool m_useBehaviour;
};
} // namespace NZyrEngine
